// The 64-bit tick the DLL gives winpthreads in place of GetTickCount64 (which XP lacks).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/win32/tick_count.h"

namespace {

struct Widening {
    uint64_t last;
    uint32_t now;
    uint64_t expected;
};

TEST(TickCountTest, WidensTheThirtyTwoBitTickAcrossItsWrap) {
    const Widening cases[] = {
        {0, 5, 5},                                      // first call
        {1000, 1000, 1000},                             // no time passed
        {0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFFFu},        // just before the wrap
        {0xFFFFFFF0u, 0x10u, 0x100000010u},             // across the first wrap
        {0x100000010u, 0x20u, 0x100000020u},            // after it, no second wrap
        {0x1FFFFFFFFu, 0u, 0x200000000u},               // across the second wrap
        {0x300000000u + 7, 0xFFFFFFFFu, 0x3FFFFFFFFu},  // a long step within an epoch
    };
    for (const Widening& c : cases)
        EXPECT_EQ(platform::WidenTick(c.last, c.now), c.expected)
            << std::hex << "last " << c.last << " now " << c.now;
}

// winpthreads' timed waits read GetTickCount64 through the import that this file's link binds to
// the driver's own tick: a timed wait that nobody ends still ends, by its time-out.
TEST(TickCountTest, ATimedWaitOnTheBoundTickEnds) {
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock<std::mutex> guard(lock);
    EXPECT_EQ(never.wait_for(guard, std::chrono::milliseconds(20)), std::cv_status::timeout);
}

}  // namespace
