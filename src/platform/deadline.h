// Deadlines on the monotonic clock (MonotonicNs), for every wait of the driver, its backends and
// the simulator: the one place where a span is added to a point in time. The sum saturates at
// kNever, so a span too long to represent means "no limit" instead of wrapping into the past.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

inline constexpr uint64_t kNever = UINT64_MAX;  // a deadline that never passes

// `at` plus `spanNs`, or kNever when the sum would not fit.
constexpr uint64_t DeadlineAt(uint64_t at, uint64_t spanNs) {
    return spanNs >= kNever - at ? kNever : at + spanNs;
}
// `spanNs` real nanoseconds from now.
inline uint64_t DeadlineAfterNs(uint64_t spanNs) {
    return spanNs == kNever ? kNever : DeadlineAt(MonotonicNs(), spanNs);
}
// `driverMs` of driver time (under the time scale) after `at`.
inline uint64_t DriverDeadlineAt(uint64_t at, uint64_t driverMs) {
    return DeadlineAt(at, ScaledNs(driverMs));
}
// `driverMs` of driver time from now.
inline uint64_t DriverDeadline(uint64_t driverMs) {
    return DriverDeadlineAt(MonotonicNs(), driverMs);
}
inline bool Passed(uint64_t deadline) {
    return deadline != kNever && MonotonicNs() >= deadline;
}
// What is left of the wait, 0 once it has passed (kNever for none).
inline uint64_t LeftNs(uint64_t deadline) {
    if (deadline == kNever) return kNever;
    const uint64_t now = MonotonicNs();
    return now >= deadline ? 0 : deadline - now;
}

}  // namespace platform
