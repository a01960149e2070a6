// Bring-up, dial-out and hang-up against the time the modem dialogue itself prescribes: the
// pauses, the reply drains that wait out their read time-out, the simulated exchange's connect
// delay and the one-second carrier polls. Whatever the driver spends beyond their sum is its
// own. Runs on simulated modems at a time scale of 0.1; all figures are in driver milliseconds.
#include <benchmark/benchmark.h>

#include <string>

#include "korva/korva.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "state/state.h"
#include "support.h"
#include "zunpro_host.h"

namespace {

constexpr double kScale = 0.1;

// The dialogue's own waits, in driver milliseconds, for modems that echo every command and
// answer "OK" at once: each expect-OK exchange then waits out its drain read of 2500 ms for a
// byte after the reply line.
constexpr double kDrain = 2500;
// Escape, 1500 ms guard, "ATH0" (drained), DTR low 200 ms, 250 ms settling.
constexpr double kHangUp = 1500 + kDrain + 200 + 250;
// Cold start of one port: hang-up, "AT", 100 ms, the reset command, 100 ms, and for an
// answering port the auto-answer command.
constexpr double kInitDialOnly = kHangUp + kDrain + 100 + kDrain + 100;
constexpr double kInitAnswering = kInitDialOnly + kDrain;
// Dial-out: hang-up, "AT", 100 ms, the reset command, 100 ms, the dial command whose CONNECT
// comes after the exchange's connect delay, and the first one-second poll that sees the carrier.
constexpr double kConnectDelay = 1000;
constexpr double kDial = kHangUp + kDrain + 100 + kDrain + 100 + kConnectDelay + 1000;
// Disconnect of a dial-only port in data mode: the escape "+++" is not echoed on line, and its
// echo read ends when the modem answers "OK" after its escape guard time (S12 = 50, 1 s), which
// is also the command time-out; then the hang-up's own waits and the 400 ms pause (no
// re-arming without auto-answer).
constexpr double kEscapeGuard = 1000;
constexpr double kDisconnect = kEscapeGuard + kHangUp + 400;
// A busy number: the dial's preparation as above, then BUSY comes kBusyAfter after the dial
// command; the call must end within 2 s of it (the dial entry's time-out is 60 s).
constexpr double kBusyAfter = 2000;
constexpr double kBeforeTheDialCommand = kHangUp + kDrain + 100 + kDrain + 100;

// COM1 and COM2 dial only, COM3 and COM4 dial and answer.
constexpr const char* kInitFile =
    "DIAGNOSE = N\n"
    "COM 1 = O 2400 , N , 8 , 1\n"
    "COM 2 = O 2400 , N , 8 , 1\n"
    "COM 3 = IO 2400 , N , 8 , 1\n"
    "COM 4 = IO 2400 , N , 8 , 1\n"
    "DIAL 1 = ATDT555 30\n"
    "DIAL 2 = ATDT666 60\n";
constexpr double kColdStart = 2 * kInitDialOnly + 2 * kInitAnswering;

double DriverMs(uint64_t ns) {
    return static_cast<double>(ns) / 1e6 / kScale;
}

void BM_DialogueTimes(benchmark::State& state) {
    const double scale = platform::TimeScale();
    platform::SetTimeScale(kScale);
    for (auto _ : state) {
        ResetStateForTest();
        ZunHostReset();
        ZunHostSetStepMode(1);  // the task waits: nothing but the calls measured here runs
        bench::Scratch scratch;
        scratch.WriteInitFile(1, kInitFile);
        sim::World world;
        world.SetConnectDelay(static_cast<uint32_t>(kConnectDelay));
        for (unsigned com = 1; com <= 4; ++com)
            world.AddModem(("COM" + std::to_string(com)).c_str(),
                           std::to_string(200 + com).c_str());
        world.AddStation("555");
        world.SetOutcome("666", sim::Outcome::kBusy, static_cast<uint32_t>(kBusyAfter));
        world.Install();

        uint64_t t0 = bench::NowNs();
        const int32_t started = bench::ColdStartDriver();
        uint64_t t1 = bench::NowNs();
        uint16_t reference = kNoReference;
        const int32_t dialled = KORVA_Connect(1, 500, &reference);
        uint64_t t2 = bench::NowNs();
        const int32_t ended = KORVA_Disconnect(reference);
        uint64_t t3 = bench::NowNs();
        uint16_t none = kNoReference;
        const int32_t busy = KORVA_Connect(2, 500, &none);
        uint64_t t4 = bench::NowNs();

        bench::StopDriver(10000);
        bench::CloseAllPorts();
        world.Uninstall();
        if (started != 0 || dialled != KORVA_STATUS_OK || ended != KORVA_STATUS_OK ||
            busy != KORVA_STATUS_NO_CARRIER) {
            state.SkipWithError("cold start, dial, disconnect or the busy dial failed");
            break;
        }
        state.counters["coldstart_ms"] = DriverMs(t1 - t0);
        state.counters["coldstart_required_ms"] = kColdStart;
        state.counters["dial_ms"] = DriverMs(t2 - t1);
        state.counters["dial_required_ms"] = kDial;
        state.counters["disconnect_ms"] = DriverMs(t3 - t2);
        state.counters["disconnect_required_ms"] = kDisconnect;
        // From the BUSY result to the status: what the driver still does after the modem said it.
        state.counters["busy_after_result_ms"] =
            DriverMs(t4 - t3) - kBeforeTheDialCommand - kBusyAfter;
    }
    platform::SetTimeScale(scale);
}
BENCHMARK(BM_DialogueTimes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One cold start of the ports `first`..`last`, all dialling and answering, with or without
// MODEM_INIT_PARALLEL; its time in real nanoseconds, or 0 when it failed.
uint64_t TimedColdStart(unsigned first, unsigned last, bool parallel) {
    ResetStateForTest();
    ZunHostReset();
    ZunHostSetStepMode(1);
    std::string file = parallel ? "MODEM_INIT_PARALLEL = Y\n" : "";
    sim::World world;
    for (unsigned com = first; com <= last; ++com) {
        file += "COM " + std::to_string(com) + " = IO 2400 , N , 8 , 1\n";
        const std::string name = (com < 10 ? "COM" : "//./COM") + std::to_string(com);
        world.AddModem(name.c_str(), std::to_string(200 + com).c_str());
    }
    bench::Scratch scratch;
    scratch.WriteInitFile(1, file);
    world.Install();
    const uint64_t t0 = bench::NowNs();
    const int32_t started = bench::ColdStartDriver();
    const uint64_t t1 = bench::NowNs();
    bench::StopDriver(10000);
    platform::WaitThreadsEnded(10000);  // the workers too, before the next start
    bench::CloseAllPorts();
    world.Uninstall();
    return started == 0 ? t1 - t0 : 0;
}

// 32 ports brought up at once against one port brought up alone: the workers should cost little
// beyond the one dialogue they each run.
void BM_ParallelColdStart(benchmark::State& state) {
    const double scale = platform::TimeScale();
    platform::SetTimeScale(kScale);
    for (auto _ : state) {
        const uint64_t one = TimedColdStart(1, 1, false);
        const uint64_t all = TimedColdStart(1, kPortCount, true);
        if (one == 0 || all == 0) {
            state.SkipWithError("cold start failed");
            break;
        }
        state.counters["parallel32_ms"] = DriverMs(all);
        state.counters["sequential1_ms"] = DriverMs(one);
        state.counters["required_ms"] = kInitAnswering;
    }
    platform::SetTimeScale(scale);
}
BENCHMARK(BM_ParallelColdStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::PrepareProcess("dial");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::FinishProcess();
    return 0;
}
