// A bounded wait on a condition variable, the same on both systems. On Windows the standard
// library's timed waits read the clock through the threads library's clock functions, which
// would add clock-setting imports to KORVA.DLL; the threads library's relative wait reads none.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Waits until `condition` is notified or `realNs` real nanoseconds have passed (or spuriously);
// `lock` holds the mutex before and after.
void WaitAtMost(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                uint64_t realNs);

}  // namespace platform
