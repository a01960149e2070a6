// MODEM_INIT_PARALLEL at cold start and at the host's "COM": every port's bring-up at once gives
// each port the same log lines, flags and modem dialogue as the bring-up one port after another;
// and the stop while workers are in the middle of a dialogue ends every thread.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pool/hooked_device.h"
#include "pool/pool.h"
#include "support/supervision_fixture.h"
#include "support/temporary_directory.h"

namespace {

enum class Kind { kWorks, kSilent, kResetWriteFails, kNoModem };

struct PortSpec {
    unsigned com;
    const char* direction;  // "I", "O" or "IO"
    Kind kind;
};

struct Mix {
    const char* name;
    std::vector<PortSpec> ports;
};

void PrintTo(const Mix& mix, std::ostream* out) {
    *out << mix.name;
}

// What one cold start left, per port.
struct Outcome {
    std::map<unsigned, std::vector<std::string>> lines;  // by the COM number each line names
    std::vector<std::string> otherLines;                 // lines naming no port, in order
    std::map<unsigned, uint32_t> flags;
    std::map<unsigned, std::vector<std::string>> commands;
};

class ParallelColdStartTest : public SupervisionTest {
  protected:
    void SetUp() override {
        SupervisionTest::SetUp();
        world.Uninstall();  // every run brings its own world
        directory_ = TemporaryDirectory("korva_parallel_");
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(directory_);
    }
    void TearDown() override {
        SupervisionTest::TearDown();
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(directory_);
    }

    // Load-time state, a fresh host stand-in and world, and the file for `mix`.
    void Prepare(sim::World& runWorld, const Mix& mix, bool parallel) {
        ResetStateForTest();
        ZunHostReset();
        ZunHostCaptureLog(1);
        ZunHostSetStepMode(1);
        std::ofstream file("KORVA03.INT");
        if (parallel) file << "MODEM_INIT_PARALLEL = Y\n";
        for (const PortSpec& port : mix.ports) {
            file << "COM " << port.com << " = " << port.direction << " 2400 , N , 8 , 1\n";
            if (port.kind == Kind::kNoModem) continue;
            sim::Modem& modem = runWorld.AddModem(DeviceName(port.com).c_str(),
                                                  std::to_string(200 + port.com).c_str());
            // "+++", "ATH0" and "AT" are written first; the fourth write is the reset.
            if (port.kind == Kind::kSilent) modem.SetFault(sim::Fault::kSilent, 0, 0);
            if (port.kind == Kind::kResetWriteFails) modem.SetFault(sim::Fault::kWriteFails, 3, 1);
        }
        file.close();
        runWorld.Install();
    }

    static int32_t ColdStart() {
        KorvaColdStart block{};
        block.service = 1;
        KorvaRequest request{};
        request.function = KORVA_FN_COLD_START;
        request.vpi = 3;
        request.block = &block;
        return VpiMain(&request);
    }

    static Outcome Collect(sim::World& runWorld, const Mix& mix) {
        Outcome outcome;
        const std::regex port("COM([0-9]+)");
        for (const std::string& line : CapturedTexts()) {
            std::smatch match;
            if (std::regex_search(line, match, port))
                outcome.lines[std::stoul(match[1])].push_back(line);
            else
                outcome.otherLines.push_back(line);
        }
        for (const PortSpec& spec : mix.ports) {
            outcome.flags[spec.com] = Ports[spec.com - 1].flags.load();
            if (spec.kind != Kind::kNoModem)
                outcome.commands[spec.com] =
                    runWorld.FindModem(DeviceName(spec.com).c_str())->Commands();
        }
        return outcome;
    }

    // One cold start of `mix` and a "COM" after it, stopped again; what cold start left, and in
    // `afterCom` what the "COM" left.
    Outcome Run(const Mix& mix, bool parallel, Outcome* afterCom) {
        sim::World runWorld;
        Prepare(runWorld, mix, parallel);
        EXPECT_EQ(ColdStart(), 0);
        Outcome outcome = Collect(runWorld, mix);
        SupervisionStarted();
        ZunHostClearLog();
        KorvaRequest request{};
        request.function = KORVA_FN_CHANGE_PARAMS;
        request.block = const_cast<char*>("COM");
        EXPECT_EQ(VpiMain(&request), 0);
        *afterCom = Collect(runWorld, mix);
        StopSupervision();
        ClosePorts();
        runWorld.Uninstall();
        return outcome;
    }

  private:
    std::filesystem::path directory_;
    std::filesystem::path previous_;
};

class PortMixTest : public ParallelColdStartTest, public ::testing::WithParamInterface<Mix> {};

void ExpectSame(const Mix& mix, const Outcome& parallel, const Outcome& sequential) {
    // Each port of the mix logged something, so the comparison below compares something.
    for (const PortSpec& spec : mix.ports)
        EXPECT_FALSE(sequential.lines.at(spec.com).empty()) << spec.com;
    EXPECT_EQ(parallel.lines, sequential.lines);
    EXPECT_EQ(parallel.otherLines, sequential.otherLines);
    EXPECT_EQ(parallel.flags, sequential.flags);
    EXPECT_EQ(parallel.commands, sequential.commands);
}

TEST_P(PortMixTest, EveryPortEndsAsInSequence) {
    const Mix& mix = GetParam();
    Outcome sequentialCom;
    Outcome parallelCom;
    const Outcome sequential = Run(mix, false, &sequentialCom);
    const Outcome parallel = Run(mix, true, &parallelCom);
    {
        SCOPED_TRACE("cold start");
        ExpectSame(mix, parallel, sequential);
    }
    {
        SCOPED_TRACE("\"COM\"");
        ExpectSame(mix, parallelCom, sequentialCom);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, PortMixTest,
    ::testing::Values(
        Mix{"DialOnly", {{1, "O", Kind::kWorks}, {2, "O", Kind::kWorks}, {3, "O", Kind::kWorks}}},
        Mix{"Answering", {{1, "I", Kind::kWorks}, {2, "IO", Kind::kWorks}, {4, "I", Kind::kWorks}}},
        Mix{"OneSilent",
            {{1, "O", Kind::kWorks}, {2, "I", Kind::kSilent}, {3, "IO", Kind::kWorks}}},
        Mix{"ResetFailsAndNoModem",
            {{1, "I", Kind::kResetWriteFails},
             {2, "IO", Kind::kWorks},
             {12, "I", Kind::kNoModem},
             {20, "O", Kind::kSilent}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The host's stop while a worker is in the middle of its port's periodic reset: the supervision
// waits for the worker, and every thread ends; the port's lock is free again.
TEST_F(ParallelColdStartTest, StopDuringAParallelResetEndsEveryThread) {
    const Mix mix{"Two", {{1, "I", Kind::kWorks}, {2, "I", Kind::kWorks}}};
    sim::World runWorld;
    Prepare(runWorld, mix, true);
    ASSERT_EQ(ColdStart(), 0);
    SupervisionStarted();
    Settings.resetPeriod = 0;  // the reset runs on the second cycle and every second one after
    {
        HookedDevice device(1);
        device.HoldWritesOf(Settings.modemReset);
        RunCycles(2);
        device.WaitUntilHeld();
        ZunHostRequestStop();
        EXPECT_TRUE(WaitUntil([] { return StopFlag.load() == 1; }));
        // The supervision cannot have ended: its worker is held.
        EXPECT_FALSE(platform::WaitThreadsEnded(0));
        device.LetGo();
        EXPECT_TRUE(platform::WaitThreadsEnded(kGuardMs));
    }
    StopSupervision();  // already stopped: only the bookkeeping of the fixture
    EXPECT_FALSE(PortJobPending(1));
    ASSERT_EQ(LockPort(1, "test"), 0u);
    EXPECT_EQ(UnlockPort(1, "test"), 0);
    EXPECT_EQ(Ports[1].flags & (kRSV | kCON | kRIN), 0u);
    ClosePorts();
    runWorld.Uninstall();
}

// A cold start whose client the host refuses starts no supervision, which would have ended the
// workers at the stop: they end before cold start returns, and the next "COM" goes port by port.
TEST_F(ParallelColdStartTest, RefusedRegistrationEndsTheWorkers) {
    const Mix mix{"Two", {{1, "I", Kind::kWorks}, {2, "O", Kind::kWorks}}};
    sim::World runWorld;
    Prepare(runWorld, mix, true);
    ZunHostFailMkClient(9);
    ASSERT_EQ(ColdStart(), 2);
    EXPECT_TRUE(platform::WaitThreadsEnded(kGuardMs));
    EXPECT_FALSE(HandToPortWorkers([](uint8_t) {}, PortBit(0)));
    ClosePorts();
    runWorld.Uninstall();
}

}  // namespace
