// The periodic reset under MODEM_INIT_PARALLEL: the supervision hands the idle answering ports to
// the bring-up workers and goes on, so a ring on one port is seen while another is still being
// reset; the port being reset is held by its lock and passed over meanwhile.
#include "pool/hooked_device.h"
#include "pool/pool.h"
#include "support/supervision_fixture.h"

namespace {

class ParallelResetTest : public SupervisionTest {
  protected:
    void SetUp() override {
        SupervisionTest::SetUp();
        // COM1 is the one held in its reset, COM2 the one that rings: the supervision visits
        // COM1 first, so a wait for its lock would come before the ring.
        AddPort(1, Direction::kIn, "201");
        com2 = &AddPort(2, Direction::kIn, "202");
        station = &world.AddStation("555");
        Settings.modemInitParallel = 1;
        InitPortsAndModems();
        StartSupervision();
        Settings.resetPeriod = 0;  // the reset runs on the second cycle and every second one after
    }

    sim::Modem* com2 = nullptr;
    sim::Station* station = nullptr;
};

TEST_F(ParallelResetTest, ARingIsSeenWhileAnotherPortIsReset) {
    HookedDevice device(0);
    device.HoldWritesOf(Settings.modemReset);
    const long com2Resets = CountCommand(*com2, Settings.modemReset);
    ZunHostClearLog();
    RunCycles(2);
    device.WaitUntilHeld();
    ASSERT_TRUE(WaitUntil([] { return !PortJobPending(1); }));  // COM2's reset is done
    EXPECT_EQ(CountCommand(*com2, Settings.modemReset), com2Resets + 1);

    ASSERT_TRUE(station->Call("202"));
    RunCyclesUntil([] { return Ports[1].ringCountdown != 0 || HasFlag(2, kCON); }, 20);
    EXPECT_TRUE(Ports[1].ringCountdown != 0 || HasFlag(2, kCON));
    // Still in COM1's reset, and nobody waited for its lock.
    EXPECT_TRUE(PortJobPending(0));
    for (const std::string& line : CapturedTexts())
        EXPECT_EQ(line.find("time-out waiting"), std::string::npos) << line;

    device.LetGo();
    EXPECT_TRUE(WaitUntil([] { return !PortJobPending(0); }));
}

}  // namespace
