// The host's "COM" while the supervision runs: the port being re-initialised is reserved for its
// modem's dialogue rather than locked through it, so that the supervision's cycle goes on and
// never waits out the port lock.
#include <atomic>
#include <string>
#include <thread>

#include "korva/vpi.h"
#include "support/supervision_fixture.h"

namespace {

class ReinitialisationTest : public SupervisionTest {};

TEST_F(ReinitialisationTest, ComLetsTheSupervisionCycleOn) {
    sim::Modem& modem = AddPort(1, Direction::kIn, "201");
    InitPortsAndModems();
    StartSupervision();
    RunCycles(1);
    // A modem that says nothing makes every command of its initialisation wait its time-out:
    // the dialogue takes far longer than the port lock's bound.
    Settings.modemCommandTimeout = 500;
    modem.SetFault(sim::Fault::kSilent);
    ZunHostClearLog();

    std::atomic<bool> done{false};
    std::thread host([&] {
        KorvaRequest request{};
        request.function = KORVA_FN_CHANGE_PARAMS;
        request.block = const_cast<char*>("COM");
        EXPECT_EQ(ChangeVpiParams(&request), 0);
        done = true;
    });
    // Cycles run while the modem is being initialised, and after.
    while (!done.load())
        RunCycles(1);
    host.join();
    RunCycles(1);

    for (const std::string& line : CapturedTexts())
        EXPECT_EQ(line.find("time-out waiting for COM1 sem"), std::string::npos) << line;
    EXPECT_TRUE(LogContains("KORVA> InitPortsAndModems() Warning: modem COM1 not responding!"));
    EXPECT_FALSE(HasFlag(1, kRSV));
    EXPECT_NE(Ports[0].device.load(), nullptr);
}

}  // namespace
