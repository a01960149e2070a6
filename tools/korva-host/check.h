// The configuration check: the initialisation file as the driver's cold start read it, and for
// every port the file defines, where the device map sends it, its lock file and whether it
// opens. Nothing is said to a modem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver.h"

// What the cold start said, captured from the host's log.
struct ColdStartLog {
    int32_t result = 0;
    std::vector<std::string> complaints;  // about the file, or why the cold start failed
    bool taskThreadFailed = false;        // asked for the service, but no supervision runs
};

// Runs the cold start with the host's log captured (the log still goes out as usual).
ColdStartLog ColdStartCaptured(const Driver& driver, bool service);

// Prints the check of the running driver's configuration; the number of problems found.
// `takeSignals`: the stop signals are taken here, between ports (korva-host --check, where no
// thread waits for them); one ends the program before the next port.
unsigned CheckConfiguration(const Driver& driver, const ColdStartLog& coldStart,
                            bool takeSignals = false);
