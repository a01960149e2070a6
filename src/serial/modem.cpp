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

DialResult Classify(const char* text) {
    if (StartsWith(text, "CONNECT")) return DialResult::kConnect;
    if (StartsWith(text, "BUSY")) return DialResult::kBusy;
    if (StartsWith(text, "NO")) return DialResult::kNo;  // as the scan after the carrier poll
    if (StartsWith(text, "ERROR") || StartsWith(text, "DELAYED") || StartsWith(text, "BLACKLISTED"))
        return DialResult::kFailed;
    return DialResult::kNone;
}

// Reads single bytes into `line` until it completes a line, `limit` bytes have been read or the
// driver clock reaches `deadlineMs`; true when a line was completed. Each read waits for the time
// left, so the first byte ends it at once. A device that fails its reads at once is given the
// rest of the time all the same, so that the caller's pace does not change with it; a device
// being closed is not.
//
// A read waits one second at most and the next one takes over, so that a long wait (a dial's
// reply) sees the stop within a second; what a single thread sees does not change.
bool ReadResultLine(ComHandle handle, uint64_t deadlineMs, ResultLine& line, unsigned limit,
                    unsigned* count, uint8_t* last) {
    constexpr uint64_t kSliceMs = 1000;
    while (*count < limit) {
        const uint64_t now = platform::ClockMs();
        if (now >= deadlineMs) return false;
        const uint64_t sliceEnd = deadlineMs - now > kSliceMs ? now + kSliceMs : deadlineMs;
        // Rounded up to whole 10 ms units: a read time-out of 0 asks for no time at all.
        const uint64_t units = (sliceEnd - now + 9) / 10;
        ComSetReadTimeout(handle, static_cast<int32_t>(units));
        uint8_t byte = 0;
        if (ComRead(handle, &byte, 1, nullptr) != 0) {
            const uint64_t after = platform::ClockMs();
            // A read that ran out its time came back late in its slice; one that failed, at once.
            const bool failed = after < now + (sliceEnd - now) / 2;
            if (failed || Closing(handle)) {
                if (after < deadlineMs) PauseOn(handle, static_cast<uint32_t>(deadlineMs - after));
                return false;
            }
            if (StopFlag.load() == 1) return false;
            continue;
        }
        ++*count;
        *last = byte;
        if (line.Take(byte)) return true;
    }
    return false;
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
    if (byte == '\r' || byte == '\n') {
        if (byte == '\n' && length > 0) complete = true;
        return complete;
    }
    if (complete) *this = ResultLine{};  // a new line begins
    if (length < kTextBytes) text[length++] = static_cast<char>(byte);
    return false;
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

    ResultLine line;
    unsigned count = 0;
    uint8_t last = 0;
    const uint64_t deadline = platform::ClockMs() + static_cast<uint64_t>(timeout) * 10u;
    const bool complete = ReadResultLine(handle, deadline, line, kDialReplyBytes, &count, &last);
    if (count > 0 && last != '\n') DrainReplyLine(handle);
    ComPurgeInput(handle);
    return complete ? Classify(line.text) : DialResult::kNone;
}

DialResult WatchForResult(ComHandle handle, uint64_t deadlineMs, ResultLine& line) {
    unsigned count = 0;
    uint8_t last = 0;
    // The time bounds the reads: a modem that sends without end is read until the deadline.
    if (!ReadResultLine(handle, deadlineMs, line, UINT32_MAX, &count, &last))
        return DialResult::kNone;
    return Classify(line.text);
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

void HangUpAfterResult(uint8_t index) {
    if (index >= kPortCount) return;
    DialogueTrace trace(index);
    DeviceUse use(index);
    ComHandle handle = use.handle();
    if (handle == nullptr) return;
    ComPurgeInput(handle);
    DropDtrAndPurge(handle);
}
