// Every port that does not open says which device the driver tried and why, in one line after
// the specified "Error: opening" line; a device map that is named but missing is said once, and
// no port falls through to the machine's own /dev/ttyS ports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/lifecycle.h"
#include "serial/serial.h"
#include "support/driver_test.h"
#include "support/modem_port.h"
#include "support/pty_pair.h"

namespace {

class OpenFailureTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(InitTables(), 0);
    }
    void TearDown() override {
        for (uint8_t i = 0; i < kPortCount; ++i)
            if (Ports[i].device.load() != nullptr) MMCloseCom(i);
        DriverTest::TearDown();
    }
    // The line after "Error: opening COMn", or "" when there is none.
    static std::string ReasonFor(unsigned com) {
        const std::vector<std::string> lines = CapturedTexts();
        const std::string error =
            "KORVA> InitPortsAndModems() Error: opening COM" + std::to_string(com);
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i] == error) return lines[i + 1];
        return "";
    }
    static std::string Tried(unsigned com, const std::string& what) {
        return "KORVA> InitPortsAndModems() COM" + std::to_string(com) + " tried " + what;
    }

    SerialDirs dirs_;
};

TEST_F(OpenFailureTest, EachPortSaysWhatItTriedAndWhy) {
    PtyPair locked;
    const std::string map = dirs_.MapDir();
    dirs_.Link(1, map + "/nothing-there");
    dirs_.WriteEntry(2, "garbage\n");
    mkdir((map + "/COM3").c_str(), 0700);
    dirs_.WriteEntry(4, "rfc2217://127.0.0.1:1\n");  // nothing listens on port 1
    dirs_.Link(5, locked.SlavePath());
    const std::string base = locked.SlavePath().substr(locked.SlavePath().rfind('/') + 1);
    dirs_.WriteLock(base, LockTextOf(1));  // process 1 is alive
    for (uint8_t index = 0; index < 6; ++index)
        DefineModemPort(index, Direction::kOut);

    InitPortsAndModems();

    // Process 1's name as /proc tells it: init, systemd, or a container's first program.
    auto InitName = [] {
        std::ifstream in("/proc/1/comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    struct Case {
        unsigned com;
        std::string reason;
    };
    const Case cases[] = {
        {1, map + "/COM1: No such file or directory"},
        {2, map + "/COM2: names no device (a link to a tty, a tty, or an rfc2217:// URL)"},
        {3, map + "/COM3: names no device (a link to a tty, a tty, or an rfc2217:// URL)"},
        {4, "rfc2217://127.0.0.1:1: no connection: refused (nothing listens on that port)"},
        {5, locked.SlavePath() + ": locked by process 1 \"" + InitName() + "\" (" +
                dirs_.LockPath(base) + ")"},
        {6, map + "/COM6: no entry for COM6 in the device map"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReasonFor(c.com), Tried(c.com, c.reason)) << "COM" << c.com;
        EXPECT_EQ(Ports[c.com - 1].device.load(), nullptr) << "COM" << c.com;
    }
}

TEST_F(OpenFailureTest, AnUnusableLockDirectoryIsNamed) {
    PtyPair pty;
    dirs_.Link(3, pty.SlavePath());
    const std::string notADirectory = dirs_.MapDir() + "/../lockfile";
    std::ofstream(notADirectory) << "x";
    setenv("KORVA_LOCK_DIR", notADirectory.c_str(), 1);
    DefineModemPort(2, Direction::kOut);

    InitPortsAndModems();

    const std::string base = pty.SlavePath().substr(pty.SlavePath().rfind('/') + 1);
    EXPECT_EQ(ReasonFor(3), Tried(3, notADirectory + "/LCK.." + base +
                                         ": Not a directory (the lock directory, KORVA_LOCK_DIR)"));
}

TEST_F(OpenFailureTest, AMissingMapIsSaidOnceAndNoPortFallsThroughToTheMachinesOwn) {
    const std::string missing = dirs_.MapDir() + "/gone";
    setenv("KORVA_DEVICE_DIR", missing.c_str(), 1);
    DefineModemPort(0, Direction::kOut);  // COM1 would be /dev/ttyS0 without a map
    DefineModemPort(1, Direction::kIn);

    InitPortsAndModems();

    const std::string once =
        "KORVA> InitPortsAndModems() device map " + missing + ": does not exist: no port opens";
    const std::vector<std::string> lines = CapturedTexts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), once), 1);
    for (unsigned com : {1u, 2u}) {
        EXPECT_EQ(ReasonFor(com),
                  Tried(com, missing + ": the device map (KORVA_DEVICE_DIR) does not exist"));
        EXPECT_EQ(Ports[com - 1].device.load(), nullptr);
    }
}

}  // namespace
