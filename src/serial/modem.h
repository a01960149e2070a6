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
// HangUpModem for a modem that has just given a final result code to a dial: it is on-hook and in
// command state already. The same commands go to it, without the waits that only a modem online
// needs (the escape's guard time, the wait for more after its "OK"), so that a busy number is
// reported within a second of its BUSY.
void HangUpIdleModem(uint8_t index);

// A modem's result code to a dial, as far as the dial tells them apart.
enum class DialResult {
    kNone,     // nothing, or nothing that ends a dial (the echo, RING, RINGING, reports, OK)
    kConnect,  // CONNECT ... (the carrier still decides)
    kBusy,     // BUSY
    kNo,       // NO CARRIER, NO ANSWER, NO DIALTONE, NO DIAL TONE, ...
    kFailed,   // ERROR, DELAYED, BLACKLISTED, +CME ERROR: another final result code
};
// A final result code that is not CONNECT: the modem has ended the dial and is on-hook.
inline bool EndsTheDial(DialResult result) {
    return result == DialResult::kBusy || result == DialResult::kNo ||
           result == DialResult::kFailed;
}

// A result line being read, kept between reads of the modem's output. A verbose line ends with
// its line feed, a numeric code (ATV0: the digits and a carriage return) with its carriage return.
struct ResultLine {
    static constexpr unsigned kTextBytes = 40;  // more than any result code; the rest is dropped
    char text[kTextBytes + 1] = {};
    unsigned length = 0;
    bool complete = false;
    // Takes one byte of the modem's output; true only for the byte that completes a line holding
    // text. Line ends (CR, LF) are not kept, and empty lines are skipped.
    bool Take(uint8_t byte);
    // The result code of the completed line (kNone while it is not complete).
    DialResult Result() const;
};

// The modem's output after the dial command's reply, as the carrier poll and the search after it
// read it: the line being read, and the search for the letters "N","O" next to each other anywhere
// in that output, which is how a "NO ..." reply (and anything else holding them) is told.
struct DialOutput {
    ResultLine line;
    uint8_t previous = 0;
    bool sawNo = false;  // "N","O" came, in a result code or in any other line
    // Takes one byte; the result code of the line it completed, or kNone.
    DialResult Take(uint8_t byte);
};

// The dial command as ModemCommand sends it in mode 0: the echo read, a reply read of at most 16
// bytes, the drain of a reply line cut by that read, and the purge. `timeout` (10 ms units)
// bounds the echo read and the reply read, as the caller's read time-out does for ModemCommand.
// The reply read ends early only on a result code that decides the dial: CONNECT (the carrier
// then decides) or a final result code (the modem is on-hook). Returns the result code of the
// last line the reply read took (kNone when no line it took decides anything).
DialResult DialCommand(const char* command, int32_t timeout, ComHandle handle);
// Reads the modem's output into `output` until the driver clock reaches `deadlineMs` or a line
// with a final result code other than CONNECT is complete; returns that code, or kNone.
DialResult WatchForResult(ComHandle handle, uint64_t deadlineMs, DialOutput& output);
// The search after the carrier poll: reads the modem's output one byte at a time, each waiting
// the modem command time-out, until "N","O" has come (in what `output` has seen already, or now)
// or nothing more comes; true when it has. At most `limit` bytes are read: a modem that sends
// without pause would keep the search going for ever.
bool SearchForNo(ComHandle handle, DialOutput& output, unsigned limit);
// Brings port `index`'s freshly opened modem into a known state: hang-up, "AT", the global reset
// and, for an answering modem, auto-answer; each modem that does not respond is logged.
void InitModem(uint8_t index);
