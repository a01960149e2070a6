// The dial as first written, step for step, over a scripted modem in virtual time: the oracle
// that the driver's dial must agree with. It starts where the dial command is written and ends
// where the attempt is decided. Nothing in it reads the modem's output early: the command's reply
// is one read of 16 bytes within the dial time-out, the rest of a cut line is drained, the input
// is purged, the signals are looked at once a second while the output piles up unread, and a poll
// that saw no carrier is followed by a search of that output for "N","O".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/virtual_modem.h"

namespace oracle {

enum class End {
    kConnected,  // the carrier came: status 0
    kNoCarrier,  // status 12, the modem hung up (escape, ATH0, DTR) and no other modem tried
    kNextModem,  // "N","O" found: no hang-up, the next modem is dialled
};

inline const char* Name(End end) {
    switch (end) {
        case End::kConnected:
            return "connected";
        case End::kNoCarrier:
            return "no carrier (12)";
        case End::kNextModem:
            return "next modem";
    }
    return "?";
}

struct Dial {
    std::string command = "ATDT666\r";
    bool echo = true;
    uint16_t seconds = 30;             // the dial time-out
    uint32_t commandTimeoutMs = 1000;  // MODEM_COMMAND_TIMEOUT
    bool ignoreDsr = false;
    bool ignoreCts = false;
};

struct Decision {
    End end;
    uint64_t atMs;  // when it was decided, from the dial command
};

// The serial input as the reads see it: bytes arrive at their times and wait in the input.
class Input {
  public:
    explicit Input(const ScriptedDial& script) {
        for (const ScriptedDial::Output& output : script.output)
            for (char c : output.bytes)
                pending_.push_back({output.atMs, c});
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const Byte& a, const Byte& b) { return a.atMs < b.atMs; });
    }
    uint64_t now = 0;

    // A read of up to `count` bytes: returns when they are there or `timeoutMs` has passed;
    // false when no byte came.
    bool Read(size_t count, uint64_t timeoutMs, std::string* got) {
        const uint64_t deadline = now + timeoutMs;
        for (;;) {
            Arrive();
            if (buffered_.size() >= count) break;
            if (next_ < pending_.size() && pending_[next_].atMs <= deadline) {
                now = pending_[next_].atMs;
                continue;
            }
            now = deadline;
            break;
        }
        const size_t take = std::min(count, buffered_.size());
        *got = buffered_.substr(0, take);
        buffered_.erase(0, take);
        return take > 0;
    }
    void Purge() {
        Arrive();
        buffered_.clear();
    }

  private:
    struct Byte {
        uint64_t atMs;
        char c;
    };
    void Arrive() {
        while (next_ < pending_.size() && pending_[next_].atMs <= now)
            buffered_ += pending_[next_++].c;
    }
    std::vector<Byte> pending_;
    size_t next_ = 0;
    std::string buffered_;
};

inline bool At(uint32_t eventMs, uint64_t now) {
    return eventMs != UINT32_MAX && now >= eventMs;
}

inline Decision PartsDial(const ScriptedDial& modem, const Dial& dial) {
    ScriptedDial script = modem;
    // The echo of the command comes back as it is written.
    if (dial.echo) script.output.insert(script.output.begin(), {0, dial.command});
    Input input(script);
    const uint64_t timeoutMs = uint64_t{dial.seconds} * 1000;
    std::string got;

    // The dial command's reply handling: the echo read, then (only if it brought a byte) the
    // reply read of 16 bytes, the drain of a cut line, and the purge.
    if (input.Read(dial.command.size(), timeoutMs, &got)) {
        std::string reply;
        input.Read(16, timeoutMs, &reply);
        if (!reply.empty() && reply.back() != '\n') {
            while (input.Read(1, 2500, &got) && got != "\n") {
            }
        }
        input.Purge();
    }

    // The signal poll.
    uint16_t counter = dial.seconds;
    bool carrier = false;
    do {
        input.now += 1000;
        if (At(script.carrierAtMs, input.now)) {
            input.Purge();
            carrier = true;
        }
        if (At(script.dsrOffAtMs, input.now) && !dial.ignoreDsr) counter = 1;
        if (At(script.ctsOffAtMs, input.now) && !dial.ignoreCts) counter = 1;
        --counter;
    } while (counter != 0 && !carrier);
    if (carrier) return {End::kConnected, input.now};

    // The search for "N","O".
    char previous = 0;
    char current = 0;
    while (input.Read(1, dial.commandTimeoutMs, &got)) {
        previous = current;
        current = got[0];
        if (previous == 'N' && current == 'O') return {End::kNextModem, input.now};
    }
    return {End::kNoCarrier, input.now};
}

// What the driver does to the modem after the dial command, for each end.
inline std::vector<std::string> StepsAfterDial(End end) {
    if (end == End::kNoCarrier) return {"+++", "ATH0\r", "DTR off", "DTR on"};
    return {};
}

}  // namespace oracle
