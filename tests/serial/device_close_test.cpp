// Closing a port while calls still hold its device: the close waits for the last of them and is
// woken by it. Built for every target, because the wake-up is the part that differs by platform
// (a lost one leaves the close, and with it the parameter change or the stop, waiting for ever).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "serial/serial.h"
#include "support/driver_test.h"

namespace {

constexpr uint8_t kPort = 4;

// A device that answers nothing and notes whether it was closed while a call still held it.
class CountingDevice final : public platform::SerialDevice {
  public:
    bool GetState(platform::Dcb&) override { return false; }
    bool SetState(const platform::Dcb&) override { return false; }
    bool GetTimeouts(platform::CommTimeouts&) override { return false; }
    bool SetTimeouts(const platform::CommTimeouts&) override { return false; }
    bool Setup(uint32_t, uint32_t) override { return false; }
    bool Read(void*, uint32_t, uint32_t*) override { return false; }
    bool Write(const void*, uint32_t, uint32_t*) override { return false; }
    bool ClearError(uint32_t*) override { return false; }
    bool GetModemStatus(uint32_t*) override { return false; }
    bool Escape(int) override { return false; }
    bool Close() override {
        if (holders.load() != 0) closedUnderAUser = true;
        closed = true;
        return true;
    }

    // Callers that hold this device's handle now. (The port's use count is no measure of that: a
    // caller that came after the device was taken away is counted there until it has seen that
    // there is none.)
    std::atomic<int> holders{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> closedUnderAUser{false};
};

using DeviceCloseTest = DriverTest;

// Round after round, three callers take and give back the device while the port is closed under
// them. Every close returns (the test would hang otherwise), and none closes under a caller.
TEST_F(DeviceCloseTest, WaitsForTheLastUserAndIsWokenByIt) {
    constexpr int kRounds = 5000;
    constexpr int kUsers = 3;
    std::atomic<int> round{-1};   // the round whose device the users take; kRounds: done
    std::atomic<int> arrived{0};  // users that have held this round's device
    std::atomic<int> left{0};     // users that have found it gone
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers; ++u) {
        users.emplace_back([&] {
            for (int seen = -1; seen < kRounds;) {
                const int now = round.load();
                if (now == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = now;
                if (now == kRounds) return;
                bool counted = false;
                for (;;) {  // until the close takes the device away
                    DeviceUse use(kPort);
                    if (use.handle() == nullptr) break;
                    auto* held = static_cast<CountingDevice*>(use.handle());
                    ++held->holders;
                    if (!counted) ++arrived, counted = true;
                    std::this_thread::yield();
                    --held->holders;
                }
                ++left;
            }
        });
    }
    for (int r = 0; r < kRounds; ++r) {
        CountingDevice device;
        Ports[kPort].device = &device;
        arrived = 0;
        left = 0;
        round = r;
        while (arrived.load() < kUsers)
            std::this_thread::yield();
        const bool closed = MMCloseCom(kPort) == 0 && device.closed;
        EXPECT_TRUE(closed) << "round " << r;
        EXPECT_FALSE(device.closedUnderAUser) << "round " << r;
        if (!closed || device.closedUnderAUser) {
            // Let the users go before the device does.
            Ports[kPort].device = nullptr;
            while (Ports[kPort].deviceUsers.load() != 0)
                std::this_thread::yield();
            break;
        }
        while (left.load() < kUsers)  // before the next device is put in
            std::this_thread::yield();
    }
    round = kRounds;
    for (std::thread& user : users)
        user.join();
}

}  // namespace
