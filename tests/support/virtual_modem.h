// A Hayes modem on a clock of the test's own, for dialogues that must be followed exactly.
//
// The driver's clock is overridden (platform::OverrideClock) by a VirtualClock, and the modem's
// reads pass its time: a read that has to wait moves the clock on to the next byte's arrival or
// to the end of its time-out, a pause passes its span. A minute of dialling costs nothing, and
// every byte arrives at the millisecond its script gives, whatever the machine's load.
//
//     VirtualClock clock;                 // installed while it lives; time scale 1
//     VirtualModem modem(clock);
//     modem.ScriptDial({{{3000, "\r\nRINGING\r\n"}, {9000, "\r\nCONNECT 9600\r\n"}}, 9000});
//     // ... the driver opens it (an opener that returns &modem) and dials:
//     // "ATDT...\r" starts the script; DCD comes at 9 s after the dial.
//     modem.AfterDial();                  // what the driver wrote and did after the dial
//
// In command state the modem echoes what it is sent (E1) and answers each "AT" line with OK. Its
// dial plays the next scripted dial; anything the driver writes during a dial, or a DTR drop,
// ends the dial (the modem goes on-hook, nothing more of the script comes). Only one thread may
// use it: the clock passes time instead of waiting, so no other party could end a wait.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/platform.h"

class VirtualClock final : public platform::ClockOverride {
  public:
    VirtualClock() : scale_(platform::TimeScale()) {
        platform::SetTimeScale(1.0);  // a nanosecond of the clock is a nanosecond of driver time
        platform::OverrideClock(this);
    }
    ~VirtualClock() {
        platform::OverrideClock(nullptr);
        platform::SetTimeScale(scale_);
    }
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    uint64_t NowNs() override { return ns_; }
    void PassNs(uint64_t ns) override { ns_ += ns; }
    uint64_t NowMs() const { return ns_ / kNsPerMs; }
    void MoveTo(uint64_t ns) { ns_ = std::max(ns_, ns); }

    static constexpr uint64_t kNsPerMs = 1000000;

  private:
    const double scale_;
    uint64_t ns_ = 1000 * 1000 * kNsPerMs;  // not 0: a deadline of 0 must not look reached
};

// What the modem does after a dial command, in milliseconds after the command's carriage return.
struct ScriptedDial {
    struct Output {
        uint32_t atMs;
        std::string bytes;
    };
    std::vector<Output> output;
    uint32_t carrierAtMs = UINT32_MAX;  // DCD rises and stays up
    uint32_t dsrOffAtMs = UINT32_MAX;   // DSR drops and stays down
    uint32_t ctsOffAtMs = UINT32_MAX;
};

class VirtualModem final : public platform::SerialDevice {
  public:
    explicit VirtualModem(VirtualClock& clock) : clock_(clock) {}

    // One script per dial, in order; a dial without one rings for ever.
    void ScriptDial(ScriptedDial dial) { dials_.push_back(std::move(dial)); }
    void ClearScripts() { dials_.clear(); }
    void SetEcho(bool on) { echo_ = on; }

    // A step of the driver's side of the dialogue: a write, or a DTR change.
    struct Step {
        uint64_t atMs;
        std::string text;  // the bytes written, or "DTR off" / "DTR on"
        bool operator==(const Step& other) const { return text == other.text; }
    };
    const std::vector<Step>& Steps() const { return steps_; }
    // The steps from the last dial command on, without it; empty when the modem never dialled.
    std::vector<std::string> AfterDial() const {
        std::vector<std::string> after;
        if (dialStep_ == SIZE_MAX) return after;
        for (size_t i = dialStep_ + 1; i < steps_.size(); ++i)
            after.push_back(steps_[i].text);
        return after;
    }
    unsigned Dials() const { return dialCount_; }
    uint64_t DialedAtMs() const { return dialAtNs_ / VirtualClock::kNsPerMs; }

    // --- SerialDevice ---------------------------------------------------------------------------

    bool GetState(platform::Dcb& dcb) override {
        dcb = dcb_;
        return true;
    }
    bool SetState(const platform::Dcb& dcb) override {
        dcb_ = dcb;
        return true;
    }
    bool GetTimeouts(platform::CommTimeouts& timeouts) override {
        timeouts = timeouts_;
        return true;
    }
    bool SetTimeouts(const platform::CommTimeouts& timeouts) override {
        timeouts_ = timeouts;
        return true;
    }
    bool Setup(uint32_t, uint32_t) override { return true; }

    bool Read(void* buffer, uint32_t count, uint32_t* received) override {
        const uint64_t limitNs = (uint64_t{timeouts_.readTotalTimeoutMultiplier} * count +
                                  timeouts_.readTotalTimeoutConstant) *
                                 VirtualClock::kNsPerMs;
        const uint64_t deadline = clock_.NowNs() + limitNs;
        for (;;) {
            Arrive();
            if (input_.size() >= count) break;
            const uint64_t next = NextArrival();
            if (next != UINT64_MAX && (limitNs == 0 || next <= deadline)) {
                clock_.MoveTo(next);
                continue;
            }
            if (limitNs != 0) clock_.MoveTo(deadline);
            break;  // with no time-out and nothing to come, a read returns what there is
        }
        const size_t take = std::min<size_t>(count, input_.size());
        std::memcpy(buffer, input_.data(), take);
        input_.erase(0, take);
        *received = static_cast<uint32_t>(take);
        return true;
    }

    bool Write(const void* data, uint32_t count, uint32_t* written) override {
        const std::string bytes(static_cast<const char*>(data), count);
        steps_.push_back(Step{clock_.NowMs(), bytes});
        *written = count;
        if (Online()) return true;  // data for the far end; DTR ends the line
        if (InDial()) EndDial();    // a key pressed during a dial ends it
        if (echo_) Send(0, bytes);
        for (char c : bytes)
            Type(c);
        return true;
    }

    bool ClearError(uint32_t* inQueue) override {
        Arrive();
        *inQueue = static_cast<uint32_t>(input_.size());
        return true;
    }
    bool GetModemStatus(uint32_t* status) override {
        const uint64_t now = clock_.NowNs();
        *status = 0;
        if (now < At(dsrOffAtMs_)) *status |= platform::kMsDsrOn;
        if (now < At(ctsOffAtMs_)) *status |= platform::kMsCtsOn;
        if (now >= At(carrierAtMs_)) *status |= platform::kMsRlsdOn;
        return true;
    }
    bool Escape(int function) override {
        if (function == platform::kClrDtr) {
            steps_.push_back(Step{clock_.NowMs(), "DTR off"});
            EndDial();  // &D2
        } else if (function == platform::kSetDtr) {
            steps_.push_back(Step{clock_.NowMs(), "DTR on"});
        }
        return true;
    }
    bool Close() override { return true; }

  private:
    struct Chunk {
        uint64_t atNs;
        std::string bytes;
    };

    uint64_t At(uint32_t ms) const {
        return ms == UINT32_MAX ? UINT64_MAX : dialAtNs_ + uint64_t{ms} * VirtualClock::kNsPerMs;
    }
    bool InDial() const { return dialing_; }
    bool Online() { return dialing_ && clock_.NowNs() >= At(carrierAtMs_); }

    void Send(uint64_t delayNs, const std::string& bytes) {
        chunks_.push_back(Chunk{clock_.NowNs() + delayNs, bytes});
        std::stable_sort(chunks_.begin(), chunks_.end(),
                         [](const Chunk& a, const Chunk& b) { return a.atNs < b.atNs; });
    }
    void Arrive() {
        const uint64_t now = clock_.NowNs();
        while (!chunks_.empty() && chunks_.front().atNs <= now) {
            input_ += chunks_.front().bytes;
            chunks_.pop_front();
        }
    }
    uint64_t NextArrival() const { return chunks_.empty() ? UINT64_MAX : chunks_.front().atNs; }

    // The command line: everything before "AT" is dropped, as a Hayes modem does.
    void Type(char c) {
        if (c != '\r') {
            line_ += c;
            return;
        }
        const size_t at = line_.find("AT");
        const std::string command = at == std::string::npos ? "" : line_.substr(at);
        line_.clear();
        if (command.empty()) return;
        if (command.find("ATD") == 0) {
            StartDial();
        } else {
            Send(0, "\r\nOK\r\n");
        }
    }

    void StartDial() {
        dialStep_ = steps_.size() - 1;
        ++dialCount_;
        dialAtNs_ = clock_.NowNs();
        dialing_ = true;
        ScriptedDial dial;
        if (!dials_.empty()) {
            dial = std::move(dials_.front());
            dials_.pop_front();
        }
        for (const ScriptedDial::Output& output : dial.output)
            Send(uint64_t{output.atMs} * VirtualClock::kNsPerMs, output.bytes);
        carrierAtMs_ = dial.carrierAtMs;
        dsrOffAtMs_ = dial.dsrOffAtMs;
        ctsOffAtMs_ = dial.ctsOffAtMs;
    }
    // On-hook: what the dial had still to say is not said, the carrier goes.
    void EndDial() {
        if (!dialing_) return;
        dialing_ = false;
        const uint64_t now = clock_.NowNs();
        chunks_.erase(std::remove_if(chunks_.begin(), chunks_.end(),
                                     [now](const Chunk& c) { return c.atNs > now; }),
                      chunks_.end());
        carrierAtMs_ = UINT32_MAX;
    }

    VirtualClock& clock_;
    platform::Dcb dcb_{};
    platform::CommTimeouts timeouts_{};
    std::deque<Chunk> chunks_;
    std::string input_;
    std::string line_;
    bool echo_ = true;
    std::deque<ScriptedDial> dials_;
    bool dialing_ = false;
    uint64_t dialAtNs_ = 0;
    uint32_t carrierAtMs_ = UINT32_MAX;
    uint32_t dsrOffAtMs_ = UINT32_MAX;
    uint32_t ctsOffAtMs_ = UINT32_MAX;
    std::vector<Step> steps_;
    size_t dialStep_ = SIZE_MAX;
    unsigned dialCount_ = 0;
};
