// What supervising an idle pool costs: the CPU time of one supervision cycle's work
// (CheckIncomingCalls, CheckConnections and CheckDevices, without the cycle's one-second pause)
// with 1, 8 and 32 idle answering ports, on simulated modems and on pseudo-terminals through the
// tty backend; the periodic reset of all answering modems; and the CPU time of the whole idle
// process, cold-started on pseudo-terminals with modem lines, with the task thread running at
// time scale 1.
//
// The simulated modems answer inside the driver's serial calls, so their work is counted with
// the driver's: those figures are an upper bound for the driver alone.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/lifecycle.h"
#include "korva/korva.h"
#include "platform/platform.h"
#include "ptylines.h"
#include "pool/pool.h"
#include "serial/serial.h"
#include "sim/sim.h"
#include "state/state.h"
#include "supervision/supervision.h"
#include "support.h"
#include "zunpro_host.h"

namespace {

// The time scale for the modem dialogues of port initialisation: a second becomes a millisecond.
constexpr double kInitScale = 0.001;
// The same for modems on pseudo-terminals, answered by another thread, which needs real time:
// a reply takes some milliseconds to be scheduled on a busy machine, so a command's time-out of
// a second may not shrink below a tenth of it. The 32 bring-ups then run at once.
constexpr double kPtyInitScale = 0.1;

enum class Backend { kSimulated, kTty };

// `count` idle answering ports, opened as at cold start: on simulated modems, with their modem
// dialogues run; or on pseudo-terminals through the tty backend, where nobody answers and the
// dialogues are left out (the supervision of an idle port needs none).
class IdlePool {
  public:
    IdlePool(unsigned count, Backend backend) {
        ResetStateForTest();
        ZunHostReset();
        InitTables();
        for (uint8_t i = 0; i < count; ++i)
            bench::DefinePort(i, kINP);
        if (backend == Backend::kSimulated) {
            for (uint8_t i = 0; i < count; ++i)
                world_.AddModem(Ports[i].deviceName, std::to_string(200 + i).c_str());
            world_.Install();
            const double scale = platform::TimeScale();
            platform::SetTimeScale(kInitScale);
            InitPortsAndModems();
            platform::SetTimeScale(scale);
        } else {
            scratch_ = std::make_unique<bench::Scratch>();
            for (uint8_t i = 0; i < count; ++i) {
                ptys_.push_back(std::make_unique<bench::Pty>());
                scratch_->Link(i + 1u, ptys_.back()->SlavePath());
                Ports[i].device = MMOpenCom(Ports[i]);
                Ports[i].flags.fetch_or(kOPN);
            }
        }
        Settings.ready = 1;
    }
    ~IdlePool() {
        bench::CloseAllPorts();
        world_.Uninstall();
    }

  private:
    sim::World world_;
    std::unique_ptr<bench::Scratch> scratch_;
    std::vector<std::unique_ptr<bench::Pty>> ptys_;
};

void BM_SupervisionCycle(benchmark::State& state, Backend backend) {
    IdlePool pool(static_cast<unsigned>(state.range(0)), backend);
    for (auto _ : state) {
        CheckIncomingCalls();
        CheckConnections();
        CheckDevices();
    }
}
// The simulated modems' own work grows with their number (every serial call brings every
// modem's clock up to date); the tty backend shows the driver's own growth.
BENCHMARK_CAPTURE(BM_SupervisionCycle, simulated, Backend::kSimulated)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SupervisionCycle, tty, Backend::kTty)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMicrosecond);

// The supervision cycle's wall time (median and 99th percentile) with 32 lines carrying data at
// full speed and a client read waiting on each (time-out 0, 4 KiB at a time), against the same
// cycle over 32 idle answering ports. Ptys through the tty backend, their carrier raised by the
// preloaded library. The cycle takes each port's lock and reads its lines while the reads run:
// it must never wait for one.
void BM_CycleWithBusyLines(benchmark::State& state) {
    constexpr unsigned kPorts = 32;
    const bool busy = state.range(0) != 0;
    if (ptylines_preloaded() != 1) {
        state.SkipWithError("pseudo-terminals without modem lines: run with "
                            "LD_PRELOAD=libkorva_ptylines_preload.so (bench/run does)");
        return;
    }
    ResetStateForTest();
    ZunHostReset();
    InitTables();
    bench::Scratch scratch;
    std::vector<std::unique_ptr<bench::Pty>> ptys;
    std::vector<uint16_t> references(kPorts, kNoReference);
    for (uint8_t i = 0; i < kPorts; ++i) {
        ptys.push_back(std::make_unique<bench::Pty>());
        scratch.Link(i + 1u, ptys.back()->SlavePath());
        const int pty = ptylines_number(ptys.back()->SlavePath().c_str());
        if (pty < 0 || ptylines_reset(pty) != 0 ||
            ptylines_raise(pty, PTYLINES_DSR | PTYLINES_CTS | (busy ? PTYLINES_DCD : 0u)) != 0) {
            state.SkipWithError("pty modem lines");
            return;
        }
        if (busy) {
            if (!bench::ConnectWithoutModem(i, &references[i])) {
                state.SkipWithError("line not connected");
                return;
            }
        } else {
            bench::DefinePort(i, kINP);
            Ports[i].device = MMOpenCom(Ports[i]);
            Ports[i].flags.fetch_or(kOPN);
        }
    }
    Settings.ready = 1;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    if (busy) {
        for (uint16_t reference : references)
            threads.emplace_back([reference] {
                KORVA_Timeout(reference, 0);
                static thread_local char buffer[4096];
                int32_t received = 0;
                while (KORVA_Receive(reference, buffer, sizeof buffer, &received) ==
                       KORVA_STATUS_OK) {
                }
            });
        threads.emplace_back([&ptys, &stop] {
            static const std::string block(4096, 'd');
            while (!stop.load())
                for (const auto& pty : ptys) {
                    pollfd wait{pty->Master(), POLLOUT, 0};
                    if (poll(&wait, 1, 1) > 0 && (wait.revents & POLLOUT) != 0)
                        (void)!write(pty->Master(), block.data(), block.size());
                }
        });
        bench::SleepNs(200000000u);  // every reader inside its line
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const uint64_t start = bench::NowNs();
        CheckIncomingCalls();
        CheckConnections();
        CheckDevices();
        samples.push_back(static_cast<double>(bench::NowNs() - start) / 1000.0);
    }
    // The lines end under their reads; nobody answers the hang-ups, so their waits are made short.
    const double scale = platform::TimeScale();
    platform::SetTimeScale(kInitScale);
    for (uint16_t reference : references)
        if (reference != kNoReference) KORVA_Disconnect(reference);
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    bench::CloseAllPorts();
    platform::SetTimeScale(scale);
    state.counters["median_us"] = bench::Median(samples);
    state.counters["p99_us"] = bench::Percentile(samples, 0.99);
    state.counters["lines_still_up"] = 0;
    for (unsigned i = 0; i < kPorts; ++i)
        if (busy && (Ports[i].flags.load() & kCON) != 0) state.counters["lines_still_up"] += 1;
}
BENCHMARK(BM_CycleWithBusyLines)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The reset of every idle answering modem, which the task runs every 602 cycles: two command
// exchanges per modem whose reply drains wait out their time-outs, so it runs at a small time
// scale; its CPU time does not depend on the scale.
void BM_PeriodicReset(benchmark::State& state) {
    IdlePool pool(32, Backend::kSimulated);
    const double scale = platform::TimeScale();
    platform::SetTimeScale(kInitScale);
    for (auto _ : state)
        ResetPassiveModems(kAllPorts);
    platform::SetTimeScale(scale);
}
BENCHMARK(BM_PeriodicReset)->Iterations(3)->Unit(benchmark::kMillisecond);

std::string IdleInitFile(unsigned ports) {
    std::string text = "DIAGNOSE = N\n";
    for (unsigned com = 1; com <= ports; ++com)
        text += "COM " + std::to_string(com) + " = I 2400 , N , 8 , 1\n";
    return text;
}

double IdleWindowSeconds() {
    const char* text = std::getenv("KORVA_BENCH_IDLE_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0;
    return seconds > 0 ? seconds : 60;
}

// Idle modems on the far ends of pseudo-terminals: DSR and CTS up, no carrier, no ring, every
// byte echoed and "OK" after every command line, which is all the bring-up asks of them. One thread for all.
class IdleModems {
  public:
    explicit IdleModems(unsigned count) : stop_(eventfd(0, EFD_CLOEXEC)) {
        for (unsigned i = 0; i < count; ++i) {
            ptys_.push_back(std::make_unique<bench::Pty>());
            const int pty = ptylines_number(ptys_.back()->SlavePath().c_str());
            if (pty < 0 || ptylines_reset(pty) != 0 ||
                ptylines_raise(pty, PTYLINES_DSR | PTYLINES_CTS) != 0) {
                std::perror("pty modem lines");
                std::exit(1);
            }
        }
        thread_ = std::thread([this] { Answer(); });
    }
    ~IdleModems() {
        const uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) std::perror("eventfd");
        thread_.join();
        close(stop_);
    }
    const std::string& SlavePath(unsigned i) const { return ptys_[i]->SlavePath(); }

  private:
    void Answer() {
        std::vector<pollfd> waits;
        for (const auto& pty : ptys_)
            waits.push_back({pty->Master(), POLLIN, 0});
        waits.push_back({stop_, POLLIN, 0});
        char buffer[256];
        static constexpr char kOk[] = "\r\nOK\r\n";
        for (;;) {
            if (poll(waits.data(), waits.size(), -1) < 0) continue;
            if (waits.back().revents != 0) return;
            for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
                if ((waits[i].revents & POLLIN) == 0) continue;
                const ssize_t n = read(waits[i].fd, buffer, sizeof buffer);
                for (ssize_t j = 0; j < n; ++j) {
                    bench::RawWriteAll(waits[i].fd, &buffer[j], 1);  // the echo
                    if (buffer[j] == '\r') bench::RawWriteAll(waits[i].fd, kOk, sizeof kOk - 1);
                }
            }
        }
    }

    std::vector<std::unique_ptr<bench::Pty>> ptys_;
    int stop_;
    std::thread thread_;
};

// The worst mean over `span` consecutive samples.
double WorstWindow(const std::vector<double>& samples, std::size_t span) {
    double worst = 0;
    for (std::size_t i = 0; i + span <= samples.size(); ++i) {
        double sum = 0;
        for (std::size_t j = i; j < i + span; ++j)
            sum += samples[j];
        worst = std::max(worst, sum / static_cast<double>(span));
    }
    return worst;
}

// The idle driver as a real pool runs it: cold start of 32 answering ports on pseudo-terminals
// through the tty backend, whose modem lines the preloaded library supplies (so every cycle reads
// them with TIOCMGET as on real ports), the bring-up dialogues at a small time scale; then the
// task thread at time scale 1 while this thread sleeps. The CPU time of the whole process, taken
// each second over the window: its mean, the median second and the worst ten seconds, each as a
// share of one core.
void BM_IdleDriver(benchmark::State& state) {
    constexpr unsigned kPorts = 32;
    if (ptylines_preloaded() != 1) {
        state.SkipWithError("pseudo-terminals without modem lines: run with "
                            "LD_PRELOAD=libkorva_ptylines_preload.so (bench/run does)");
        return;
    }
    const double scale = platform::TimeScale();
    for (auto _ : state) {
        ResetStateForTest();
        ZunHostReset();
        bench::Scratch scratch;
        IdleModems modems(kPorts);
        for (unsigned i = 0; i < kPorts; ++i)
            scratch.Link(i + 1, modems.SlavePath(i));
        scratch.WriteInitFile(1, "MODEM_INIT_PARALLEL = Y\n" + IdleInitFile(kPorts));
        platform::SetTimeScale(kPtyInitScale);
        if (bench::ColdStartDriver() != 0) {
            state.SkipWithError("cold start failed");
            return;
        }
        platform::SetTimeScale(1.0);
        bench::SleepNs(1500000000u);  // the task finishes the pause it began at the small scale

        const uint64_t cycles0 = ZunHostWaitCount();
        const uint64_t wall0 = bench::NowNs();
        const auto seconds = static_cast<unsigned>(IdleWindowSeconds());
        std::vector<double> shares;
        uint64_t cpu = bench::ProcessCpuNs();
        uint64_t wall = wall0;
        for (unsigned s = 0; s < seconds; ++s) {
            bench::SleepNs(1000000000u);
            const uint64_t cpuNow = bench::ProcessCpuNs();
            const uint64_t wallNow = bench::NowNs();
            shares.push_back(static_cast<double>(cpuNow - cpu) /
                             static_cast<double>(wallNow - wall));
            cpu = cpuNow;
            wall = wallNow;
        }
        double total = 0;
        for (double share : shares)
            total += share;
        const double mean = total / static_cast<double>(shares.size());
        const double cycles = static_cast<double>(ZunHostWaitCount() - cycles0);
        const double elapsed = static_cast<double>(wall - wall0);

        platform::SetTimeScale(kInitScale);
        if (!bench::StopDriver(10000)) state.SkipWithError("the task did not stop");
        bench::CloseAllPorts();

        state.counters["mean_core_fraction"] = mean;
        state.counters["worst10s_core_fraction"] = WorstWindow(shares, 10);
        state.counters["median_core_fraction"] = bench::Median(shares);
        state.counters["cpu_ms_per_minute"] = mean * 60000.0;
        state.counters["cycles_per_second"] = cycles / elapsed * 1e9;
        state.counters["window_s"] = static_cast<double>(shares.size());
    }
    platform::SetTimeScale(scale);
}
// One run: its window is long already (a minute by default).
BENCHMARK(BM_IdleDriver)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::PrepareProcess("supervision");
    platform::SetTimeScale(1.0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::FinishProcess();
    return 0;
}
