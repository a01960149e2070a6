// The data path against the bare line, for both kinds of port:
// - tty: KORVA_Send and KORVA_Receive on a connection whose port is a pseudo-terminal reached
//   through the tty backend, against write, read and poll on a second pseudo-terminal opened raw;
// - rfc2217: the same calls on a port served as a network serial port over loopback TCP, against
//   write, read and poll on a plain loopback TCP connection.
// A thread plays the far end of the lines.
//
// Throughput: one benchmark per direction and block size, driver and raw in alternating slices;
// the far end keeps the line full (receive) or empty (send), so the side under test is the one
// that limits the rate.
// Wake-up: the time from a byte written on the far end to the receiving call returning it,
// driver and raw samples taken in turn so that both see the same machine.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "korva/korva.h"
#include "platform/net/socket.h"
#include "platform/platform.h"
#include "platform/rfc2217/telnet_parser.h"
#include "state/state.h"
#include "support.h"

namespace {

constexpr uint64_t kReadTimeoutNs = 10000000000u;  // 10 s: every read ends by its count
constexpr int32_t kReadTimeoutUnits = 1000;        // the same, in the driver's 10 ms units
constexpr std::size_t kFeedChunk = 4096;

enum class Backend { kTty, kRfc2217 };
enum class Path { kDriver, kRaw };

// A network serial port server reduced to what the data path needs: it accepts the driver's
// connection and answers its Telnet negotiation, then steps aside; from then on its socket is
// the far end of the line, used as plainly as the raw connection's far end.
class NetworkPeer {
  public:
    NetworkPeer() : listener_(platform::net::ListenLoopback(0, &port_)) {
        if (listener_ == platform::net::kNoSocket) Fail("listen");
        thread_ = std::thread([this] { Serve(); });
    }
    ~NetworkPeer() {
        Settle();
        platform::net::Close(listener_);
        if (socket_ != platform::net::kNoSocket) platform::net::Close(socket_);
    }
    uint16_t Port() const { return port_; }
    // Waits until the driver's open and line settings have been answered or taken; after
    // this the socket carries only data.
    int Settle() {
        if (thread_.joinable()) {
            bench::SleepNs(50000000);  // the settings that follow the open
            stop_.store(true);
            thread_.join();
        }
        return static_cast<int>(socket_);
    }

  private:
    static void Fail(const char* what) {
        std::fprintf(stderr, "data path: network peer: %s failed\n", what);
        std::exit(1);
    }
    void Serve() {
        using namespace platform::telnet;
        Parser parser;
        Negotiator negotiator;
        negotiator.Support(kOptionBinary, true, true);
        negotiator.Support(kOptionComPort, false, true);  // the client performs it
        uint8_t buffer[4096];
        while (!stop_.load()) {
            const platform::net::Socket wanted =
                socket_ == platform::net::kNoSocket ? listener_ : socket_;
            if (platform::net::Wait(wanted, platform::net::kReadable,
                                    platform::net::DeadlineAfterMs(10)) == 0)
                continue;
            if (socket_ == platform::net::kNoSocket) {
                socket_ = platform::net::Accept(listener_);
                continue;
            }
            const std::ptrdiff_t n = platform::net::Receive(socket_, buffer, sizeof buffer);
            if (n == 0 || n == platform::net::kFailed) Fail("the driver's connection");
            for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
                Event event;
                FeedResult fed = parser.Feed(buffer + at, static_cast<std::size_t>(n) - at,
                                             buffer + at, &event);
                at += fed.consumed;
                uint8_t reply[3];
                const std::size_t length = fed.event ? negotiator.Answer(event, reply) : 0;
                if (length > 0 && platform::net::Send(socket_, reply, length) !=
                                      static_cast<std::ptrdiff_t>(length))
                    Fail("answer");
            }
        }
    }

    uint16_t port_ = 0;
    platform::net::Socket listener_;
    platform::net::Socket socket_ = platform::net::kNoSocket;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A plain loopback TCP connection: the raw baseline of the network port.
struct TcpPair {
    int near = -1;
    int far = -1;
    TcpPair() {
        uint16_t port = 0;
        const platform::net::Socket listener = platform::net::ListenLoopback(0, &port);
        near = static_cast<int>(
            platform::net::Connect("127.0.0.1", port, platform::net::DeadlineAfterMs(3000)));
        platform::net::Wait(listener, platform::net::kReadable,
                            platform::net::DeadlineAfterMs(3000));
        far = static_cast<int>(platform::net::Accept(listener));
        platform::net::Close(listener);
        if (near < 0 || far < 0) {
            std::fprintf(stderr, "data path: no loopback TCP connection\n");
            std::exit(1);
        }
    }
    ~TcpPair() {
        close(near);
        close(far);
    }
};

// The lines: COM1 a pseudo-terminal through the tty backend and its raw twin; COM2 a network
// serial port and a raw TCP connection. Made once, on first use.
struct Lines {
    bench::Scratch scratch;
    bench::Pty driverPty;
    bench::Pty rawPty;
    NetworkPeer peer;
    TcpPair rawTcp;
    uint16_t reference[2] = {kNoReference, kNoReference};
    int rawFd[2] = {-1, -1};
    int farFd[2][2] = {{-1, -1}, {-1, -1}};  // [backend][path]

    Lines() {
        scratch.Link(1, driverPty.SlavePath());
        scratch.WriteMapFile(2, "rfc2217://127.0.0.1:" + std::to_string(peer.Port()) + "\n");
        InitTables();
        for (uint8_t index = 0; index < 2; ++index) {
            if (!bench::ConnectWithoutModem(index, &reference[index]) ||
                KORVA_Timeout(reference[index], kReadTimeoutUnits) != KORVA_STATUS_OK) {
                std::fprintf(stderr, "data path: COM%u did not open\n", index + 1u);
                std::exit(1);
            }
        }
        rawFd[0] = rawPty.OpenSlaveRaw();
        rawFd[1] = rawTcp.near;
        farFd[0][0] = driverPty.Master();
        farFd[0][1] = rawPty.Master();
        farFd[1][0] = peer.Settle();
        farFd[1][1] = rawTcp.far;
    }
    ~Lines() {
        bench::CloseAllPorts();
        close(rawFd[0]);
    }
};

std::unique_ptr<Lines> g_lines;

Lines& TheLines() {
    if (!g_lines) g_lines = std::make_unique<Lines>();
    return *g_lines;
}

int Index(Backend backend) {
    return backend == Backend::kTty ? 0 : 1;
}

// The far end of a path's line.
int Far(Backend backend, Path path) {
    return g_lines->farFd[Index(backend)][path == Path::kDriver ? 0 : 1];
}

bool Send(Backend backend, Path path, const void* data, std::size_t count) {
    if (path == Path::kDriver)
        return KORVA_Send(g_lines->reference[Index(backend)], data,
                          static_cast<int32_t>(count)) == KORVA_STATUS_OK;
    return bench::RawWriteAll(g_lines->rawFd[Index(backend)], data, count) == count;
}

std::size_t Receive(Backend backend, Path path, void* buffer, std::size_t count) {
    if (path == Path::kDriver) {
        int32_t received = 0;
        KORVA_Receive(g_lines->reference[Index(backend)], buffer, static_cast<int32_t>(count),
                      &received);
        return static_cast<std::size_t>(received);
    }
    return bench::RawReadUpTo(g_lines->rawFd[Index(backend)], buffer, count, kReadTimeoutNs);
}

// Throws away what is left on the port side after a receive run.
void DiscardPortInput(Backend backend, Path path) {
    if (path == Path::kRaw) {
        bench::RawDiscard(g_lines->rawFd[Index(backend)]);
        return;
    }
    const uint16_t reference = g_lines->reference[Index(backend)];
    KORVA_Timeout(reference, 2);  // 20 ms: the pty hands over the last bytes late
    uint8_t scratch[4096];
    int32_t received = 0;
    while (KORVA_Receive(reference, scratch, sizeof scratch, &received) == KORVA_STATUS_OK) {
    }
    KORVA_Timeout(reference, kReadTimeoutUnits);
}

// The far end of both lines of a backend, one thread for the two: drains everything the ports
// send, or keeps their input full. One thread, so that both lines are served from the same place
// on the machine.
class FarEnd {
  public:
    FarEnd(Backend backend, bool feed) : stop_(eventfd(0, EFD_CLOEXEC)) {
        fds_[0] = Far(backend, Path::kDriver);
        fds_[1] = Far(backend, Path::kRaw);
        thread_ = std::thread([this, feed] { feed ? Feed() : Drain(); });
    }
    ~FarEnd() {
        uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) std::perror("eventfd");
        thread_.join();
        close(stop_);
    }
    // Waits until `total` bytes have arrived from the path's port (false after 10 s).
    bool WaitDrained(Path path, uint64_t total) const {
        const std::atomic<uint64_t>& drained = drained_[PathIndex(path)];
        for (int i = 0; i < 10000 && drained.load() < total; ++i)
            bench::SleepNs(1000000);
        return drained.load() >= total;
    }

  private:
    static int PathIndex(Path path) { return path == Path::kDriver ? 0 : 1; }

    // Waits until a far end is ready for `events`; false when asked to stop.
    bool Await(short events, pollfd (&waits)[3]) {
        waits[0] = {fds_[0], events, 0};
        waits[1] = {fds_[1], events, 0};
        waits[2] = {stop_, POLLIN, 0};
        while (poll(waits, 3, -1) < 0) {
        }
        return (waits[2].revents & POLLIN) == 0;
    }
    void Drain() {
        std::vector<uint8_t> buffer(1 << 16);
        pollfd waits[3];
        while (Await(POLLIN, waits)) {
            for (int i = 0; i < 2; ++i) {
                if ((waits[i].revents & POLLIN) == 0) continue;
                ssize_t n = read(fds_[i], buffer.data(), buffer.size());
                if (n > 0) drained_[i].fetch_add(static_cast<uint64_t>(n));
            }
        }
    }
    void Feed() {
        std::vector<uint8_t> chunk(kFeedChunk, 0xA5);  // no Telnet command byte among them
        pollfd waits[3];
        while (Await(POLLOUT, waits)) {
            for (int i = 0; i < 2; ++i) {
                if ((waits[i].revents & POLLOUT) == 0) continue;
                if (write(fds_[i], chunk.data(), chunk.size()) < 0 && errno != EAGAIN) return;
            }
        }
    }

    int fds_[2];
    int stop_;
    std::atomic<uint64_t> drained_[2] = {0, 0};
    std::thread thread_;
};

// Bytes moved and time taken on one path.
struct Tally {
    uint64_t bytes = 0;
    uint64_t ns = 0;
    double MegabytesPerSecond() const {
        return ns == 0 ? 0 : static_cast<double>(bytes) * 1e3 / static_cast<double>(ns);
    }
};

constexpr int kSlicePairs = 40;
constexpr uint64_t kSliceNs = 20000000;  // 20 ms

// Moves blocks on one path for one slice of time; the slice's tally, or nothing moved when a
// call failed.
Tally RunSlice(Backend backend, Path path, bool sending, std::vector<uint8_t>& block) {
    Tally slice;
    const uint64_t start = bench::NowNs();
    uint64_t now = start;
    while (now - start < kSliceNs) {
        const std::size_t moved =
            sending ? (Send(backend, path, block.data(), block.size()) ? block.size() : 0)
                    : Receive(backend, path, block.data(), block.size());
        if (moved == 0) return Tally{};
        slice.bytes += moved;
        now = bench::NowNs();
    }
    slice.ns = now - start;
    return slice;
}

// One pair of slices, driver and raw, taken back to back.
struct SlicePair {
    double driverMBps;
    double rawMBps;
    double Ratio() const { return driverMBps / rawMBps; }
};

// Throughput of both paths in alternating slices of 20 ms, so that both see the same load on
// the machine; each pair of slices changes which path goes first. The far end of each line
// drains it (send) or keeps it full (receive) the whole time. Reported: the pair whose ratio is
// the median of all pairs' ratios, which a burst of other work on the machine during one slice
// does not move; its two rates are reported with it, so that rates and ratio agree.
void BM_Throughput(benchmark::State& state, Backend backend, bool sending) {
    TheLines();
    std::vector<uint8_t> block(static_cast<std::size_t>(state.range(0)), 0x5A);
    Tally driver;
    Tally raw;
    std::vector<SlicePair> pairs;
    bool ok = true;
    {
        FarEnd far(backend, !sending);
        for (auto _ : state) {
            for (int pair = 0; pair < kSlicePairs && ok; ++pair) {
                Tally driverSlice;
                Tally rawSlice;
                if (pair % 2 == 0) {
                    driverSlice = RunSlice(backend, Path::kDriver, sending, block);
                    rawSlice = RunSlice(backend, Path::kRaw, sending, block);
                } else {
                    rawSlice = RunSlice(backend, Path::kRaw, sending, block);
                    driverSlice = RunSlice(backend, Path::kDriver, sending, block);
                }
                ok = driverSlice.bytes != 0 && rawSlice.bytes != 0;
                driver.bytes += driverSlice.bytes;
                raw.bytes += rawSlice.bytes;
                if (ok)
                    pairs.push_back(
                        {driverSlice.MegabytesPerSecond(), rawSlice.MegabytesPerSecond()});
            }
        }
        if (sending && !(far.WaitDrained(Path::kDriver, driver.bytes) &&
                         far.WaitDrained(Path::kRaw, raw.bytes)))
            ok = false;
    }
    if (!sending) {
        DiscardPortInput(backend, Path::kDriver);
        DiscardPortInput(backend, Path::kRaw);
    }
    if (!ok || pairs.empty()) {
        state.SkipWithError(sending ? "send failed or bytes lost" : "receive failed");
        return;
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const SlicePair& a, const SlicePair& b) { return a.Ratio() < b.Ratio(); });
    const SlicePair& median = pairs[(pairs.size() - 1) / 2];
    state.counters["driver_MBps"] = median.driverMBps;
    state.counters["raw_MBps"] = median.rawMBps;
    state.counters["ratio"] = median.Ratio();
}

// 64 KiB: a send takes 65536 bytes; a receive asks for at most 65535 (its count is 16 bits).
#define KORVA_THROUGHPUT(name, backend, sending, largest)                                   \
    BENCHMARK_CAPTURE(BM_Throughput, name, backend, sending)                                \
        ->Arg(1)                                                                            \
        ->Arg(64)                                                                           \
        ->Arg(4096)                                                                         \
        ->Arg(largest)                                                                      \
        ->Iterations(1)                                                                     \
        ->UseRealTime()                                                                     \
        ->Unit(benchmark::kMillisecond)
KORVA_THROUGHPUT(tty_send, Backend::kTty, true, 65536);
KORVA_THROUGHPUT(tty_receive, Backend::kTty, false, 65535);
KORVA_THROUGHPUT(rfc2217_send, Backend::kRfc2217, true, 65536);
KORVA_THROUGHPUT(rfc2217_receive, Backend::kRfc2217, false, 65535);

// ---------------------------------------------------------------------------------------------
// CPU time per call, for one-byte calls that never wait: the receive finds its byte queued, the
// send finds room. This is what each call adds on top of the system call, without the far end's
// scheduling in the figure; it explains the small-block throughput.

constexpr int kCostRounds = 100;
constexpr int kCostCalls = 2000;

// Bytes waiting on the port side of `path`.
uint32_t Queued(Backend backend, Path path) {
    uint32_t queued = 0;
    if (path == Path::kDriver) {
        Ports[Index(backend)].device.load()->ClearError(&queued);
    } else {
        int count = 0;
        ioctl(g_lines->rawFd[Index(backend)], FIONREAD, &count);
        queued = static_cast<uint32_t>(count);
    }
    return queued;
}

uint64_t CallsCpuNs(Backend backend, Path path, bool sending) {
    char byte = 'c';
    const int far = Far(backend, path);
    if (!sending) {
        std::vector<char> fill(kCostCalls, 'c');
        bench::RawWriteAll(far, fill.data(), fill.size());
        while (Queued(backend, path) < kCostCalls)
            bench::SleepNs(100000);
    }
    const uint64_t start = bench::ThreadCpuNs();
    for (int i = 0; i < kCostCalls; ++i) {
        if (sending)
            Send(backend, path, &byte, 1);
        else
            Receive(backend, path, &byte, 1);
    }
    const uint64_t spent = bench::ThreadCpuNs() - start;
    if (sending) {
        std::vector<char> sent(kCostCalls);
        bench::RawReadUpTo(far, sent.data(), sent.size(), 1000000000u);
    }
    return spent;
}

void BM_CallCost(benchmark::State& state, Backend backend, bool sending) {
    TheLines();
    uint64_t driver = 0;
    uint64_t raw = 0;
    for (auto _ : state) {
        for (int round = 0; round < kCostRounds; ++round) {
            if (round % 2 == 0) {
                driver += CallsCpuNs(backend, Path::kDriver, sending);
                raw += CallsCpuNs(backend, Path::kRaw, sending);
            } else {
                raw += CallsCpuNs(backend, Path::kRaw, sending);
                driver += CallsCpuNs(backend, Path::kDriver, sending);
            }
        }
    }
    const double calls = double{kCostRounds} * kCostCalls;
    state.counters["driver_ns"] = static_cast<double>(driver) / calls;
    state.counters["raw_ns"] = static_cast<double>(raw) / calls;
}
BENCHMARK_CAPTURE(BM_CallCost, tty_send, Backend::kTty, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallCost, tty_receive, Backend::kTty, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallCost, rfc2217_send, Backend::kRfc2217, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallCost, rfc2217_receive, Backend::kRfc2217, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Wake-up latency.

constexpr int kWakeSamples = 1500;          // per path
constexpr uint64_t kWriteDelayNs = 400000;  // the receiver is asleep in its wait by then

// Writes one byte on the far end of the line named by each request, after the receiver has had
// time to block, and publishes when it wrote it.
class Pinger {
  public:
    Pinger() : thread_([this] { Run(); }) {}
    ~Pinger() {
        far_.store(-1);
        go_.release();
        thread_.join();
    }
    void Request(int far) {
        written_.store(0);
        far_.store(far);
        go_.release();
    }
    uint64_t WrittenAt() const { return written_.load(); }

  private:
    void Run() {
        for (;;) {
            go_.acquire();
            const int far = far_.load();
            if (far < 0) return;
            bench::SleepNs(kWriteDelayNs);
            const char byte = 'x';
            written_.store(bench::NowNs());
            if (write(far, &byte, 1) != 1) std::perror("ping");
        }
    }
    std::binary_semaphore go_{0};
    std::atomic<int> far_{-1};
    std::atomic<uint64_t> written_{0};
    std::thread thread_;
};

void BM_WakeUp(benchmark::State& state, Backend backend) {
    TheLines();
    std::vector<double> driver;
    std::vector<double> raw;
    Pinger pinger;
    for (auto _ : state) {
        for (int i = 0; i < 2 * kWakeSamples; ++i) {
            const Path path = i % 2 == 0 ? Path::kDriver : Path::kRaw;
            char byte = 0;
            pinger.Request(Far(backend, path));
            if (Receive(backend, path, &byte, 1) != 1) {
                state.SkipWithError("no byte");
                return;
            }
            const double us = static_cast<double>(bench::NowNs() - pinger.WrittenAt()) / 1000.0;
            (path == Path::kDriver ? driver : raw).push_back(us);
        }
    }
    state.counters["driver_median_us"] = bench::Median(driver);
    state.counters["driver_p99_us"] = bench::Percentile(driver, 0.99);
    state.counters["driver_max_us"] = bench::Percentile(driver, 1.0);
    state.counters["raw_median_us"] = bench::Median(raw);
    state.counters["raw_p99_us"] = bench::Percentile(raw, 0.99);
    state.counters["raw_max_us"] = bench::Percentile(raw, 1.0);
}
BENCHMARK_CAPTURE(BM_WakeUp, tty, Backend::kTty)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WakeUp, rfc2217, Backend::kRfc2217)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::PrepareProcess("data_path");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_lines.reset();
    bench::FinishProcess();
    return 0;
}
