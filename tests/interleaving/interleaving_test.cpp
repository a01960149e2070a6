// Parties meeting on the pool in random interleavings, each run from a fixed seed: clients dial,
// send, read with and without a time-out and disconnect (sometimes from two threads at once);
// stations call the answering modems and a host-side thread takes the hand-overs; carriers drop,
// devices vanish and come back, the host writes "NUL" and "COM"; the supervision runs freely.
// Every exported call is timed against its bound, and every line checks that what it read is
// what its own station echoed. Between rounds the pool settles and is checked: every port back
// in the pool, no connection entry left. After the stop every modem is on-hook.
//
// KORVA_INTERLEAVING_SECONDS sets the load per seed (real seconds, default 1); bench/soak runs it
// long and reports the simulated pool time covered.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/lifecycle.h"
#include "korva/korva.h"
#include "korva/vpi.h"
#include "korva/zunpro.h"
#include "serial/serial.h"
#include "sim/sim.h"
#include "state/state.h"
#include "supervision/supervision.h"
#include "support/calling_stations.h"
#include "support/driver_test.h"
#include "support/watchdog.h"
#include "zunpro_host.h"

namespace {

constexpr unsigned kDialPorts = 2;       // COM1, COM2 dial out
constexpr unsigned kAnswerPorts = 2;     // COM3, COM4 answer and dial out
constexpr unsigned kStations = 3;        // dial entries 1..3 reach echoing stations
constexpr unsigned kClients = 3;
constexpr uint16_t kDialSeconds = 5;
constexpr double kTimeScale = 0.02;

// The bounds, in driver milliseconds, that no call may pass. They are far above what the calls
// take and far below what the faults they guard against take (a read or a close held for the
// rest of a dial or for ever, a stop that runs out its whole wait).
constexpr uint64_t kSlackMs = 30000;
constexpr uint64_t kConnectBoundMs = kDialPorts * 2 * (kDialSeconds * 2000 + 15000) + kSlackMs;

double RunSeconds() {
    const char* text = std::getenv("KORVA_INTERLEAVING_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0;
    return seconds > 0 ? seconds : 1.0;
}

// What went wrong, gathered from every thread and reported by the test's own thread.
class Faults {
  public:
    void Note(const std::string& fault) {
        std::lock_guard<std::mutex> guard(lock_);
        if (faults_.size() < 20) faults_.push_back(fault);
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::move(faults_);
    }

  private:
    std::mutex lock_;
    std::vector<std::string> faults_;
};

// A line's traffic as its client sees it: the stations echo, so everything read must continue
// what was sent, apart from the modem's own "NO CARRIER" once the carrier has gone (it may come
// in pieces, split between reads). Telegrams are lower case, digits and punctuation, so the
// modem's words can never be taken for an echo.
class LineLedger {
  public:
    void Sent(const char* bytes, int32_t count) { sent_.append(bytes, static_cast<size_t>(count)); }
    // False when the bytes cannot have come from this line.
    bool Read(const char* bytes, int32_t count) {
        for (int32_t i = 0; i < count; ++i)
            if (bytes[i] != '\r' && bytes[i] != '\n') read_ += bytes[i];
        const size_t modem = read_.find_first_of("NO CARIE");
        const std::string echo = read_.substr(0, modem);
        if (modem != std::string::npos &&
            read_.find_first_not_of("NO CARIE", modem) != std::string::npos)
            return false;  // something after the modem's words
        return sent_.compare(0, echo.size(), echo) == 0;
    }
    const std::string& read() const { return read_; }

  private:
    std::string sent_;
    std::string read_;
};

class InterleavingTest : public DriverTest, public ::testing::WithParamInterface<unsigned> {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        previousScale_ = platform::TimeScale();
        platform::SetTimeScale(kTimeScale);
        ZunHostCaptureLog(0);
        ASSERT_EQ(InitTables(), 0);
        world.Install();
        Settings.resetPeriod = 3;
        Settings.callerIdTimeout = 100;
        for (unsigned i = 0; i < kDialPorts + kAnswerPorts; ++i) {
            PortEntry& port = Ports[i];
            std::snprintf(port.deviceName, sizeof port.deviceName, "COM%u", i + 1);
            port.baudRate = 2400;
            port.dataBits = 8;
            port.options = 0x0303;
            const bool answering = i >= kDialPorts;
            port.flags = kDEF | kOUT | (answering ? kINP : 0u);
            modems[i] = &world.AddModem(port.deviceName,
                                        answering ? ("20" + std::to_string(i)).c_str() : "");
        }
        for (unsigned i = 1; i <= kStations; ++i) {
            const std::string number = "555" + std::to_string(i);
            world.AddStation(number.c_str()).SetEcho(true);
            DialEntry& entry = DialEntries[i - 1];
            std::snprintf(entry.dial, sizeof entry.dial, "ATDT%s", number.c_str());
            entry.timeout = kDialSeconds;
            entry.defined = 1;
        }
        calling::ArmModSequence();
        for (unsigned k = 0; k < kAnswerPorts; ++k) {
            Caller& caller = callers[k];
            caller.number = "20" + std::to_string(kDialPorts + k);
            caller.gate = calling::AddCallingStation(world, "30" + std::to_string(k),
                                                     static_cast<uint8_t>(k + 1), &caller.station);
        }
        InitPortsAndModems();
        uint8_t client = 0;
        ASSERT_EQ(ZunMkClient("KORVA_CLIENT", 1, 0, &client), 0);
        HostClientId = client;
        Settings.ready = 1;
        ASSERT_EQ(StartTasks(), 0);
        running_ = true;
    }

    void TearDown() override {
        Stop();
        for (uint8_t i = 0; i < kPortCount; ++i)
            if (Ports[i].device.load() != nullptr) MMCloseCom(i);
        world.Uninstall();
        platform::SetTimeScale(previousScale_);
        DriverTest::TearDown();
    }

    void Stop() {
        if (!running_) return;
        running_ = false;
        ZunHostRequestStop();
        const uint64_t started = platform::ClockMs();
        while (StopFlag.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(platform::WaitThreadsEnded(60000));
        // The wait for connections (10 s) and the hang-ups of whatever was still up.
        EXPECT_LT(platform::ClockMs() - started, 12000 + 4 * 10000 + kSlackMs) << "stop, driver ms";
    }

    // Runs `call`, noting a fault when it took longer than `boundMs` of driver time.
    template <class Call>
    auto Timed(const char* name, uint64_t boundMs, Call call) {
        const uint64_t started = platform::ClockMs();
        auto result = call();
        const uint64_t took = platform::ClockMs() - started;
        if (took > boundMs)
            faults.Note(std::string(name) + " took " + std::to_string(took) + " driver ms");
        return result;
    }

    // One exchange on a line: a tagged telegram out, its echo back with or without a time-out.
    void Exchange(uint32_t reference, LineLedger& ledger, std::mt19937& random, unsigned tag) {
        char telegram[24];
        const int length = std::snprintf(telegram, sizeof telegram, "t%u-%u;", tag,
                                         static_cast<unsigned>(random() % 1000));
        if (Timed("KORVA_Send", kSlackMs,
                  [&] { return KORVA_Send(reference, telegram, length); }) != KORVA_STATUS_OK)
            return;
        ledger.Sent(telegram, length);
        const int32_t timeout = static_cast<int32_t>(1 + random() % 100);
        KORVA_Timeout(reference, timeout);
        char back[32];
        int32_t received = 0;
        Timed("KORVA_Receive", static_cast<uint64_t>(timeout) * 10 + kSlackMs,
              [&] { return KORVA_Receive(reference, back, length, &received); });
        if (!ledger.Read(back, received))
            faults.Note("line " + std::to_string(reference) + " read bytes it never sent: " +
                        ledger.read());
    }

    // A client: dials, exchanges, sometimes leaves a reader waiting without a time-out, and
    // disconnects, sometimes from two threads.
    void RunClient(unsigned seed) {
        std::mt19937 random(seed);
        while (!stopClients) {
            const auto entry = static_cast<uint16_t>(1 + random() % kStations);
            uint16_t reference = kNoReference;
            const int32_t dialled = Timed("KORVA_Connect", kConnectBoundMs,
                                          [&] { return KORVA_Connect(entry, 100, &reference); });
            if (dialled != KORVA_STATUS_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
                continue;
            }
            LineLedger ledger;
            const unsigned exchanges = random() % 4;
            for (unsigned n = 0; n < exchanges && !stopClients; ++n)
                Exchange(reference, ledger, random, seed);
            const bool waitingReader = random() % 3 == 0;
            const bool twice = random() % 4 == 0;
            std::atomic<bool> readerDone{false};
            std::atomic<uint64_t> readerEnded{0};
            std::thread reader;
            if (waitingReader) {
                KORVA_Timeout(reference, 0);
                reader = std::thread([&] {
                    char buffer[64];
                    int32_t received = 0;
                    KORVA_Receive(reference, buffer, sizeof buffer, &received);
                    readerEnded = platform::ClockMs();
                    readerDone = true;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
            }
            std::thread second;
            if (twice)
                second = std::thread([&] {
                    Timed("KORVA_Disconnect (second)", kSlackMs,
                          [&] { return KORVA_Disconnect(reference); });
                });
            const int32_t ended = Timed("KORVA_Disconnect", kSlackMs,
                                        [&] { return KORVA_Disconnect(reference); });
            if (ended != KORVA_STATUS_OK)
                faults.Note("KORVA_Disconnect of a fresh reference gave " + std::to_string(ended));
            const uint64_t disconnected = platform::ClockMs();
            if (second.joinable()) second.join();
            if (reader.joinable()) {
                // The line has ended: a reader still inside it must come out within the bound.
                // One that never does is named here; the watchdog then ends the run.
                while (!readerDone.load() && platform::ClockMs() <= disconnected + kSlackMs)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!readerDone.load()) {
                    std::fprintf(stderr, "a waiting read outlived its line (seed %u)\n", seed);
                    std::fflush(stderr);
                }
                reader.join();
                if (readerEnded.load() > disconnected + kSlackMs)
                    faults.Note("a waiting read outlived its line by " +
                                std::to_string(readerEnded.load() - disconnected) + " driver ms");
            }
        }
    }

    // The destination drivers: take every hand-over, exchange once, disconnect.
    void RunAnswerHost(unsigned seed) {
        std::mt19937 random(seed);
        std::array<unsigned, kAnswerPorts> consumed{};
        while (!stopAnswerHost) {
            bool any = false;
            for (unsigned k = 0; k < kAnswerPorts; ++k) {
                double value = 0;
                unsigned writes = 0;
                ZunHostGateValue(callers[k].gate, &value, &writes);
                if (writes == consumed[k]) continue;
                consumed[k] = writes;
                any = true;
                const auto reference = static_cast<uint32_t>(value);
                LineLedger ledger;
                Exchange(reference, ledger, random, 900 + k);
                Timed("KORVA_Disconnect (hand-over)", kSlackMs,
                      [&] { return KORVA_Disconnect(reference); });
            }
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Stations call and hang up; carriers drop; devices vanish and return; "NUL" and "COM".
    void RunWorld(unsigned seed) {
        std::mt19937 random(seed);
        std::array<bool, kAnswerPorts> calling{};
        std::array<bool, kDialPorts + kAnswerPorts> unplugged{};
        while (!stopWorld) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 15));
            const unsigned what = random() % 100;
            const unsigned k = random() % kAnswerPorts;
            const unsigned port = random() % (kDialPorts + kAnswerPorts);
            if (what < 40) {
                if (calling[k]) {
                    callers[k].station->HangUp();
                    calling[k] = false;
                } else {
                    calling[k] = callers[k].station->Call(callers[k].number.c_str());
                }
            } else if (what < 70) {
                if (modems[port]->State() == sim::ModemState::kOnline) modems[port]->DropCarrier();
            } else if (what < 85) {
                if (unplugged[port]) {
                    modems[port]->PlugIn();
                } else {
                    modems[port]->Unplug();
                }
                unplugged[port] = !unplugged[port];
            } else if (what < 92) {
                Timed("\"NUL\"", kSlackMs, [] { return ChangeParams("NUL"); });
            } else {
                Timed("\"COM\"", kSlackMs + 4 * 20000, [] { return ChangeParams("COM"); });
            }
        }
        for (unsigned i = 0; i < kAnswerPorts; ++i)
            if (calling[i]) callers[i].station->HangUp();
        for (unsigned i = 0; i < kDialPorts + kAnswerPorts; ++i)
            if (unplugged[i]) modems[i]->PlugIn();
    }

    static int32_t ChangeParams(const char* parameter) {
        KorvaRequest request{};
        request.function = KORVA_FN_CHANGE_PARAMS;
        request.block = const_cast<char*>(parameter);
        return ChangeVpiParams(&request);
    }

    // Every port open and back in the pool, every connection entry free.
    static bool Settled() {
        for (unsigned i = 0; i < kDialPorts + kAnswerPorts; ++i) {
            const PortEntry& port = Ports[i];
            if (port.device.load() == nullptr) return false;
            if ((port.flags.load() & (kRSV | kCON | kRIN)) != 0 || port.ringCountdown != 0)
                return false;
        }
        for (const ConnectionEntry& entry : Connections)
            if (entry.flags.load() != 0) return false;
        return true;
    }

    static std::string PoolState() {
        std::string state;
        for (unsigned i = 0; i < kDialPorts + kAnswerPorts; ++i) {
            char text[96];
            std::snprintf(text, sizeof text, "COM%u %s flags %x ring %u; ", i + 1,
                          Ports[i].device.load() != nullptr ? "open" : "closed",
                          Ports[i].flags.load(), Ports[i].ringCountdown.load());
            state += text;
        }
        for (unsigned i = 0; i < kConnectionCount; ++i)
            if (Connections[i].flags.load() != 0)
                state += "entry " + std::to_string(i) + " flags " +
                         std::to_string(Connections[i].flags.load()) + "; ";
        return state;
    }

    struct Caller {
        sim::Station* station = nullptr;
        std::string number;
        uint32_t gate = 0;
    };

    sim::World world;
    std::array<sim::Modem*, kDialPorts + kAnswerPorts> modems{};
    std::array<Caller, kAnswerPorts> callers;
    Faults faults;
    std::atomic<bool> stopClients{false};
    std::atomic<bool> stopWorld{false};
    std::atomic<bool> stopAnswerHost{false};

  private:
    double previousScale_ = 1;
    bool running_ = false;
};

TEST_P(InterleavingTest, EveryCallEndsInTimeNoByteCrossesLinesAndThePoolComesBack) {
    const unsigned seed = GetParam();
    const double seconds = RunSeconds();
    const auto begun = std::chrono::steady_clock::now();
    const unsigned rounds = 2;
    Watchdog watchdog(std::chrono::seconds(static_cast<long>(seconds * 3) + 180));
    for (unsigned round = 0; round < rounds; ++round) {
        watchdog.Phase("load");
        SCOPED_TRACE("round " + std::to_string(round));
        stopClients = stopWorld = stopAnswerHost = false;
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < kClients; ++c)
            threads.emplace_back([this, seed, round, c] { RunClient(seed * 1000 + round * 10 + c); });
        std::thread answerHost([this, seed, round] { RunAnswerHost(seed * 1000 + round + 500); });
        std::thread chaos([this, seed, round] { RunWorld(seed * 1000 + round + 700); });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / rounds));
        watchdog.Phase("stopping the clients");
        stopWorld = true;
        chaos.join();
        stopClients = true;
        for (std::thread& thread : threads)
            thread.join();
        watchdog.Phase("settling");

        // Settling: lost lines ended by the supervision, lost devices reopened by it (within a
        // minute of driver time), ports closed by "NUL" opened by a "COM".
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Settled() && std::chrono::steady_clock::now() < deadline) {
            bool closedForGood = false;
            for (unsigned i = 0; i < kDialPorts + kAnswerPorts; ++i)
                closedForGood |= Ports[i].device.load() == nullptr &&
                                 Ports[i].reopen.load() == kReopenNone;
            if (closedForGood) ChangeParams("COM");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stopAnswerHost = true;
        answerHost.join();
        EXPECT_TRUE(Settled()) << PoolState();
        for (const std::string& fault : faults.Take())
            ADD_FAILURE() << fault;
    }
    watchdog.Phase("stopping the supervision");
    Stop();
    for (unsigned i = 0; i < kDialPorts + kAnswerPorts; ++i)
        EXPECT_FALSE(modems[i]->OffHook()) << "COM" << i + 1 << " off-hook after the stop";
    const double real =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::printf("interleaving seed %u: %.3f h of simulated pool time\n", seed,
                real / kTimeScale / 3600.0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, InterleavingTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
