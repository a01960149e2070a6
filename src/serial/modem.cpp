// The Hayes command dialogue: write a command, consume its echo, judge the verbose result code and
// leave the line's input empty; and the hang-up that brings a modem on-hook from any state.
#include "serial/modem.h"

#include <cstdint>
#include <cstring>

#include "serial/trace.h"

namespace {

constexpr uint32_t kMaxCommand = 256;  // the reply buffer holds the echo of the longest command
constexpr uint32_t kOkReplyBytes = 6;  // CR LF O K CR LF
constexpr uint32_t kDialReplyBytes = 16;
constexpr int32_t kDrainTimeout = 250;  // 2500 ms
constexpr unsigned kDrainLimit = 256;
constexpr uint32_t kEscapeGuardMs = 1500;
constexpr uint32_t kDtrDropMs = 200;
constexpr uint32_t kDtrSettleMs = 250;

// Reads the rest of a reply line one byte at a time, up to its line feed or until nothing more
// comes within the drain time-out. At least one byte is always asked for. A reply line is short;
// a line that sends without end is drained no further than one reply buffer, so that a garbled
// modem cannot hold the calling thread for ever.
void DrainReplyLine(ComHandle handle) {
    ComSetReadTimeout(handle, kDrainTimeout);
    char byte = 0;
    uint32_t received = 0;
    for (unsigned count = 0; count < kDrainLimit; ++count) {
        if (ComRead(handle, &byte, 1, &received) != 0 || byte == '\n') return;
    }
}

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A numeric result code (ATV0): one to three digits.
bool IsNumericCode(const char* text, unsigned length) {
    if (length == 0 || length > 3) return false;
    for (unsigned i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The basic numeric codes that every Hayes modem shares. Higher numbers differ between
// families (11 is RINGING on some, CONNECT 4800 on others): they decide nothing.
DialResult ClassifyNumeric(const char* text) {
    unsigned code = 0;
    for (const char* digit = text; *digit != '\0'; ++digit)
        code = code * 10 + static_cast<unsigned>(*digit - '0');
    switch (code) {
        case 1:
        case 5:
        case 10:
            return DialResult::kConnect;
        case 3:  // NO CARRIER
        case 6:  // NO DIALTONE
        case 8:  // NO ANSWER
            return DialResult::kNo;
        case 7:
            return DialResult::kBusy;
        case 4:
            return DialResult::kFailed;
        default:
            return DialResult::kNone;
    }
}

// A verbose line by how it begins. Reports that come while a call is set up (RINGING, CARRIER,
// PROTOCOL:, COMPRESSION:, RING, +CRING, caller-number lines) decide nothing.
DialResult Classify(const char* text) {
    if (StartsWith(text, "CONNECT")) return DialResult::kConnect;
    if (StartsWith(text, "BUSY")) return DialResult::kBusy;
    if (StartsWith(text, "NO ")) return DialResult::kNo;
    if (StartsWith(text, "ERROR") || StartsWith(text, "+CME ERROR") ||
        StartsWith(text, "DELAYED") || StartsWith(text, "BLACKLISTED"))
        return DialResult::kFailed;
    return DialResult::kNone;
}

// Reads one byte of the modem's output, waiting until the driver clock reaches `deadlineMs` at
// most; false when none came. A device that fails its reads at once is given the rest of the time
// all the same, so that the caller's pace does not change with it; a device being closed is not.
//
// A read waits one second at most and the next one takes over, so that a long wait (a dial's
// reply) sees the stop within a second; what a single thread sees does not change.
bool ReadByteBy(ComHandle handle, uint64_t deadlineMs, uint8_t* byte) {
    constexpr uint64_t kSliceMs = 1000;
    for (;;) {
        const uint64_t now = platform::ClockMs();
        if (now >= deadlineMs) return false;
        const uint64_t sliceEnd = deadlineMs - now > kSliceMs ? now + kSliceMs : deadlineMs;
        // Rounded up to whole 10 ms units: a read time-out of 0 asks for no time at all.
        const uint64_t units = (sliceEnd - now + 9) / 10;
        ComSetReadTimeout(handle, static_cast<int32_t>(units));
        if (ComRead(handle, byte, 1, nullptr) == 0) return true;
        const uint64_t after = platform::ClockMs();
        // A read that ran out its time came back late in its slice; one that failed, at once.
        const bool failed = after < now + (sliceEnd - now) / 2;
        if (failed || Closing(handle)) {
            if (after < deadlineMs) PauseOn(handle, static_cast<uint32_t>(deadlineMs - after));
            return false;
        }
        if (StopFlag.load() == 1) return false;
    }
}

// The drain of a reply line that the dial's reply read cut, as DrainReplyLine, with the bytes
// going into `line`; ends early when they complete a line that decides the dial.
DialResult DrainIntoLine(ComHandle handle, ResultLine& line) {
    ComSetReadTimeout(handle, kDrainTimeout);
    uint8_t byte = 0;
    for (unsigned count = 0; count < kDrainLimit; ++count) {
        if (ComRead(handle, &byte, 1, nullptr) != 0) return DialResult::kNone;
        if (line.Take(byte) && line.Result() != DialResult::kNone) return line.Result();
        if (byte == '\n') return DialResult::kNone;
    }
    return DialResult::kNone;
}

// Sends a command to a modem in command state and reads its echo and its result line, without
// the wait for more that ModemCommand's drain makes. The input is purged after it.
void ExchangeLine(ComHandle handle, const char* command) {
    const auto len = static_cast<uint32_t>(std::strlen(command));
    uint32_t written = 0;
    if (ComWrite(handle, command, len, &written) != 0 || written < len) return;
    char echo[kMaxCommand + 1] = {};
    uint32_t received = 0;
    if (ComRead(handle, echo, len, &received) != 0) return;
    const uint64_t deadline =
        platform::ClockMs() + static_cast<uint64_t>(Settings.modemCommandTimeout) * 10u;
    ResultLine line;
    uint8_t byte = 0;
    while (ReadByteBy(handle, deadline, &byte) && !line.Take(byte)) {
    }
    ComPurgeInput(handle);
}

// The end of every hang-up: a DTR drop, which a modem set to &D2 takes as "hang up", then the
// purge of whatever it said meanwhile.
void DropDtrAndPurge(ComHandle handle) {
    handle->Escape(platform::kClrDtr);
    PauseOn(handle, kDtrDropMs);
    handle->Escape(platform::kSetDtr);
    PauseOn(handle, kDtrSettleMs);
    ComPurgeInput(handle);
}

}  // namespace

bool ResultLine::Take(uint8_t byte) {
    if (complete) *this = ResultLine{};  // the line was reported: a new one begins
    if (byte == '\n') {
        complete = length > 0;
        return complete;
    }
    if (byte == '\r') {
        // A verbose line goes on to its line feed; a numeric code ends here.
        complete = IsNumericCode(text, length);
        return complete;
    }
    if (length < kTextBytes) text[length++] = static_cast<char>(byte);
    return false;
}

DialResult ResultLine::Result() const {
    if (!complete) return DialResult::kNone;
    return IsNumericCode(text, length) ? ClassifyNumeric(text) : Classify(text);
}

DialResult DialOutput::Take(uint8_t byte) {
    if (previous == 'N' && byte == 'O') sawNo = true;
    previous = byte;
    return line.Take(byte) ? line.Result() : DialResult::kNone;
}

int ModemCommand(const char* command, uint8_t mode, ComHandle handle) {
    uint32_t len = static_cast<uint32_t>(std::strlen(command));
    // An echo longer than the reply buffer cannot be consumed; such a command is refused before
    // anything goes to the modem, as if it could not be written.
    if (len > kMaxCommand) return kModemNotWritten;
    uint32_t written = 0;
    if (ComWrite(handle, command, len, &written) != 0 || written < len) return kModemNotWritten;

    // One byte more than the longest echo, so the buffer always ends in NUL for the searches.
    char reply[kMaxCommand + 1] = {};
    uint32_t received = 0;
    if (ComRead(handle, reply, len, &received) != 0) return kModemRejected;

    bool accepted = false;
    if (mode != 0) {
        std::memset(reply, 0, sizeof reply);
        if (ComRead(handle, reply, kOkReplyBytes, &received) == 0) {
            accepted = std::strstr(reply, "OK") != nullptr;
            DrainReplyLine(handle);
        } else {
            accepted = true;  // echoed, and no result code: the modem took the command
        }
    } else if (std::strstr(command, "ATDT") != nullptr) {
        std::memset(reply, 0, sizeof reply);
        received = 0;
        ComRead(handle, reply, kDialReplyBytes, &received);
        accepted = received > 2 && std::strstr(reply, "CONNECT") != nullptr;
        if (received > 0 && reply[received - 1] != '\n') DrainReplyLine(handle);
    } else if (std::strstr(command, "+++") != nullptr) {
        accepted = true;
    }
    ComPurgeInput(handle);
    return accepted ? kModemAccepted : kModemRejected;
}

DialResult DialCommand(const char* command, int32_t timeout, ComHandle handle) {
    const uint32_t len = static_cast<uint32_t>(std::strlen(command));
    if (len > kMaxCommand) return DialResult::kNone;
    uint32_t written = 0;
    if (ComWrite(handle, command, len, &written) != 0 || written < len) return DialResult::kNone;
    ComSetReadTimeout(handle, timeout);
    char echo[kMaxCommand + 1] = {};
    uint32_t received = 0;
    if (ComRead(handle, echo, len, &received) != 0) return DialResult::kNone;

    // The reply read: up to 16 bytes within the time-out, one at a time so that a line that
    // decides the dial ends it. A line that only reports (RINGING, CARRIER ...) does not: ending
    // there would hand the next bytes, which the reply read takes, to the carrier poll instead.
    const uint64_t deadline = platform::ClockMs() + static_cast<uint64_t>(timeout) * 10u;
    ResultLine line;
    DialResult decided = DialResult::kNone;
    unsigned count = 0;
    uint8_t byte = 0;
    while (decided == DialResult::kNone && count < kDialReplyBytes &&
           ReadByteBy(handle, deadline, &byte)) {
        ++count;
        if (line.Take(byte)) decided = line.Result();
    }
    // A stop needs no drain: the caller hangs up at once.
    if (decided == DialResult::kNone && count > 0 && byte != '\n' && StopFlag.load() != 1)
        decided = DrainIntoLine(handle, line);
    ComPurgeInput(handle);
    return decided;
}

DialResult WatchForResult(ComHandle handle, uint64_t deadlineMs, DialOutput& output) {
    uint8_t byte = 0;
    // The time bounds the reads: a modem that sends without end is read until the deadline.
    while (ReadByteBy(handle, deadlineMs, &byte)) {
        const DialResult said = output.Take(byte);
        if (EndsTheDial(said)) return said;
    }
    return DialResult::kNone;
}

bool SearchForNo(ComHandle handle, DialOutput& output, unsigned limit) {
    if (output.sawNo) return true;
    ComSetReadTimeout(handle, Settings.modemCommandTimeout);
    for (unsigned count = 0; count < limit; ++count) {
        uint8_t byte = 0;
        if (ComRead(handle, &byte, 1, nullptr) != 0) return false;
        output.Take(byte);
        if (output.sawNo) return true;
    }
    return false;
}

void HangUpModem(uint8_t index) {
    if (index >= kPortCount) return;
    DialogueTrace trace(index);
    DeviceUse use(index);
    ComHandle handle = use.handle();
    // A port without a device has no modem to hang up.
    if (handle == nullptr) return;
    ComPurgeInput(handle);
    ComSetReadTimeout(handle, Settings.modemCommandTimeout);
    ModemCommand("+++", 0, handle);
    PauseOn(handle, kEscapeGuardMs);
    ModemCommand("ATH0\r", 1, handle);
    DropDtrAndPurge(handle);
}

void HangUpIdleModem(uint8_t index) {
    if (index >= kPortCount) return;
    DialogueTrace trace(index);
    DeviceUse use(index);
    ComHandle handle = use.handle();
    if (handle == nullptr) return;
    ComPurgeInput(handle);
    ComSetReadTimeout(handle, Settings.modemCommandTimeout);
    // In command state "+++" is three typed characters that the modem echoes and drops (a
    // command line begins with "AT"): it needs no guard time.
    ModemCommand("+++", 0, handle);
    ExchangeLine(handle, "ATH0\r");
    DropDtrAndPurge(handle);
}
