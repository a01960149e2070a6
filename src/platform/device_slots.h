// The devices of a backend: a fixed pool in static storage, there from load time on. Opening a
// port claims a free slot and closing gives it back, so nothing is allocated, and a device
// object is never freed: a handle outlives its open only as a slot that refuses every call (the
// driver closes a device only when no call is inside it).
#pragma once

#include <atomic>
#include <cstddef>

namespace platform {

// What a device in a pool carries: whether it is claimed.
class DeviceSlot {
  public:
    // True when the slot was free and is now the caller's.
    bool Claim() {
        bool free = false;
        return used_.compare_exchange_strong(free, true);
    }
    void Release() { used_.store(false); }

  private:
    std::atomic<bool> used_{false};
};

template <class Device, std::size_t kCount>
class DevicePool {
  public:
    // A free device, now the caller's to open; nullptr when every one is in use.
    Device* Claim() {
        for (Device& device : devices_)
            if (device.Claim()) return &device;
        return nullptr;
    }
    Device* begin() { return devices_; }
    Device* end() { return devices_ + kCount; }

  private:
    Device devices_[kCount];
};

}  // namespace platform
