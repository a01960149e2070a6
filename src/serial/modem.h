// The Hayes command dialogue and the hang-up.
#pragma once

#include <cstdint>

#include "serial/serial.h"

enum : int { kModemAccepted = 0, kModemNotWritten = 3, kModemRejected = 4 };

// Sends `command` (already ended by "\r", or "+++"), consumes its echo and judges the reply.
// Mode non-zero: the reply must hold "OK". Mode 0: dial command ("ATDT") or escape ("+++").
int ModemCommand(const char* command, uint8_t mode, ComHandle handle);
// Escape, "ATH0", a 200 ms DTR drop and two purges, on port `index`'s device.
void HangUpModem(uint8_t index);
// For a modem that has just given a final result code to a dial: it is on-hook and in command
// state already, so only HangUpModem's DTR drop and purges are needed to make sure of it.
void HangUpAfterResult(uint8_t index);

// A modem's result code to a dial, as far as the dial tells them apart.
enum class DialResult {
    kNone,     // nothing, or nothing that ends a dial (the echo, RING, OK)
    kConnect,  // CONNECT ... (the carrier still decides)
    kBusy,     // BUSY
    kNo,       // NO CARRIER, NO ANSWER, NO DIALTONE, ...
    kFailed,   // ERROR, DELAYED, BLACKLISTED: another final result code
};
// A final result code that is not CONNECT: the dial is over.
inline bool EndsTheDial(DialResult result) {
    return result == DialResult::kBusy || result == DialResult::kNo ||
           result == DialResult::kFailed;
}

// A result line being read, kept between reads of the modem's output.
struct ResultLine {
    static constexpr unsigned kTextBytes = 40;  // more than any result code; the rest is dropped
    char text[kTextBytes + 1] = {};
    unsigned length = 0;
    bool complete = false;
    // Takes one byte of the modem's output; true when it ended a line that holds text. Line
    // ends (CR, LF) are not kept, and empty lines are skipped.
    bool Take(uint8_t byte);
};

// The dial command as ModemCommand sends it in mode 0 (the echo read, a reply read of at most 16
// bytes, the drain of a cut reply line and the purge), except that the reply read ends with the
// first result line instead of waiting out the read time-out for 16 bytes. `timeout` (10 ms
// units) bounds the echo read and the reply read, as the caller's read time-out does for
// ModemCommand. Returns the result code read, kNone if none came.
DialResult DialCommand(const char* command, int32_t timeout, ComHandle handle);
// Reads the modem's output until the driver clock reaches `deadlineMs` or a result line is
// complete; returns that line's result code (kNone when none came). `line` carries a line begun
// in an earlier call.
DialResult WatchForResult(ComHandle handle, uint64_t deadlineMs, ResultLine& line);
// Brings port `index`'s freshly opened modem into a known state: hang-up, "AT", the global reset
// and, for an answering modem, auto-answer; each modem that does not respond is logged.
void InitModem(uint8_t index);
