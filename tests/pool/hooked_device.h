// A port's serial device with a hand in it: it stands in front of the device the driver opened
// and forwards every call, but lets a test act at a chosen moment of the driver's dialogue (on a
// status read) or hold the driver in the middle of it (a write of a given text waits until the
// test lets it go). What the test does there happens at that point of the dialogue, whatever
// the time scale.
//
//     HookedDevice device(0);                  // in front of COM1's device
//     device.HoldWritesOf("ATH0");             // a hang-up stops before its "ATH0"
//     std::thread a([&] { KORVA_Disconnect(reference); });
//     device.WaitUntilHeld();                  // the disconnect is in the middle of its hang-up
//     ...
//     device.LetGo();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "state/state.h"
#include "support/forwarding_device.h"

class HookedDevice final : public ForwardingDevice {
  public:
    explicit HookedDevice(uint8_t index)
        : ForwardingDevice(Ports[index].device.load()), index_(index) {
        Ports[index_].device.store(this);
    }
    // Gives the port its own device back (unless the port was closed meanwhile), after letting
    // any held writer go.
    ~HookedDevice() {
        LetGo();
        platform::SerialDevice* self = this;
        Ports[index_].device.compare_exchange_strong(self, inner());
    }
    HookedDevice(const HookedDevice&) = delete;
    HookedDevice& operator=(const HookedDevice&) = delete;

    // Called with the status bits (platform::kMs*) of every successful status read; what the
    // hook leaves in them is what the driver reads.
    void OnStatus(std::function<void(uint32_t&)> hook) {
        std::lock_guard<std::mutex> lock(lock_);
        onStatus_ = std::move(hook);
    }
    // From now on a write whose bytes contain `text` waits, before it reaches the modem, until
    // LetGo().
    void HoldWritesOf(std::string text) {
        std::lock_guard<std::mutex> lock(lock_);
        holdText_ = std::move(text);
        holding_ = true;
    }
    // Until a writer is held.
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [this] { return held_ > 0; });
    }
    // Lets held writers go and holds no more.
    void LetGo() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            holding_ = false;
        }
        changed_.notify_all();
    }

    bool Write(const void* data, uint32_t count, uint32_t* written) override {
        {
            std::unique_lock<std::mutex> lock(lock_);
            const std::string bytes(static_cast<const char*>(data), count);
            if (holding_ && bytes.find(holdText_) != std::string::npos) {
                ++held_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !holding_; });
            }
        }
        return inner()->Write(data, count, written);
    }
    bool GetModemStatus(uint32_t* status) override {
        if (!inner()->GetModemStatus(status)) return false;
        std::function<void(uint32_t&)> hook;
        {
            std::lock_guard<std::mutex> lock(lock_);
            hook = onStatus_;
        }
        if (hook) hook(*status);
        return true;
    }

  private:
    uint8_t index_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void(uint32_t&)> onStatus_;
    std::string holdText_;
    bool holding_ = false;
    int held_ = 0;
};
