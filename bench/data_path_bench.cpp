// The data path against the bare line, for both kinds of port:
// - tty: KORVA_Send and KORVA_Receive on a connection whose port is a pseudo-terminal reached
//   through the tty backend, against write, read and poll on a second pseudo-terminal opened raw;
// - rfc2217: the same calls on a port served as a network serial port over loopback TCP, against
//   write, read and poll on a plain loopback TCP connection.
// A thread plays the far end of the lines.
//
// Throughput: one benchmark per direction, block size and kind of data (text; random bytes;
// Modbus RTU frames of 8 and 256 bytes; all 0xFF, the byte a network port doubles), driver and
// raw in alternating slices; the far end keeps the line full (receive) or empty (send), so the
// side under test is the one that limits the rate.
// Segments per frame: how many TCP segments one KORVA_Send of a frame with IAC bytes becomes.
// Wake-up: the time from a byte written on the far end to the receiving call returning it,
// driver and raw samples taken in turn so that both see the same machine.
#include <benchmark/benchmark.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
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

// ---------------------------------------------------------------------------------------------
// What the lines carry. Each kind of data is one period of kStreamLength payload bytes, repeated:
// sends take successive blocks of it, and the far end feeds it to receives. A network port's far
// end plays a device server, so the driver's line carries the period with every IAC (0xFF)
// doubled; the raw line, and both pseudo-terminals, carry the plain bytes.

enum class Data { kText, kRandom, kModbus8, kModbus256, kAllIac };

constexpr std::size_t kStreamLength = 65536;  // a whole number of 8- and 256-byte frames
constexpr std::size_t kLargestBlock = 65536;
constexpr uint8_t kIacValue = 0xFF;

// Modbus RTU's CRC-16 (reflected polynomial 0xA001, initial value 0xFFFF), sent low byte first.
uint16_t ModbusCrc(const uint8_t* bytes, std::size_t count) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u)
                                  : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Appends one RTU frame of `size` bytes (8, or more): a slave address (1-247), then for 8 bytes a
// read of holding registers (function 3, a start address and 1-125 registers), for more a
// user-defined function (65) whose data are register values, since no standard frame is exactly
// 256 bytes long; the CRC last. Start addresses, values and CRCs hold 0xFF as often as chance
// makes them.
void AppendModbusFrame(std::vector<uint8_t>& out, std::size_t size, std::mt19937& random) {
    const std::size_t at = out.size();
    out.push_back(static_cast<uint8_t>(1 + random() % 247));
    if (size == 8) {
        out.push_back(0x03);
        const uint32_t start = random() & 0xFFFFu;
        const uint32_t quantity = 1 + random() % 125;
        for (uint32_t word : {start, quantity}) {
            out.push_back(static_cast<uint8_t>(word >> 8));
            out.push_back(static_cast<uint8_t>(word));
        }
    } else {
        out.push_back(0x41);
        while (out.size() - at < size - 2)
            out.push_back(static_cast<uint8_t>(random()));
    }
    const uint16_t crc = ModbusCrc(out.data() + at, size - 2);
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
}

// The CRC's published example ("01 03 00 00 00 0A" ends in C5 CD); a wrong CRC would leave
// the Modbus rows measuring frames no device would take.
void CheckModbusCrc() {
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    if (ModbusCrc(request, sizeof request) != 0xCDC5) {
        std::fprintf(stderr, "data path: Modbus CRC-16 is wrong\n");
        std::exit(1);
    }
}

struct Stream {
    // One period followed by its first kLargestBlock bytes again, so that a block starting
    // anywhere in the period lies in one piece.
    std::vector<uint8_t> payload;
    // iacsBefore[i]: IAC bytes in payload[0, i), for the wire length of any block.
    std::vector<uint32_t> iacsBefore;
    // The period as a device server sends it (IAC doubled), and for each of its positions
    // whether it is the second half of a doubled IAC.
    std::vector<uint8_t> escaped;
    std::vector<bool> secondHalf;

    // Bytes on a network port's line for `count` payload bytes from `offset` (< kStreamLength).
    std::size_t WireBytes(std::size_t offset, std::size_t count) const {
        return count + iacsBefore[offset + count] - iacsBefore[offset];
    }
};

Stream MakeStream(Data data) {
    std::vector<uint8_t> period;
    period.reserve(kStreamLength);
    std::mt19937 random(static_cast<uint32_t>(data) + 2217u);  // the same bytes every run
    while (period.size() < kStreamLength) {
        switch (data) {
            case Data::kText:
                period.push_back(0x5A);
                break;
            case Data::kRandom:  // 0xFF one byte in 256
                period.push_back(static_cast<uint8_t>(random()));
                break;
            case Data::kModbus8:
                AppendModbusFrame(period, 8, random);
                break;
            case Data::kModbus256:
                AppendModbusFrame(period, 256, random);
                break;
            case Data::kAllIac:
                period.push_back(kIacValue);
                break;
        }
    }
    Stream stream;
    stream.payload = period;
    stream.payload.insert(stream.payload.end(), period.begin(), period.begin() + kLargestBlock);
    stream.iacsBefore.resize(stream.payload.size() + 1, 0);
    for (std::size_t i = 0; i < stream.payload.size(); ++i)
        stream.iacsBefore[i + 1] = stream.iacsBefore[i] + (stream.payload[i] == kIacValue);
    for (uint8_t byte : period) {
        stream.escaped.push_back(byte);
        stream.secondHalf.push_back(false);
        if (byte == kIacValue) {
            stream.escaped.push_back(byte);
            stream.secondHalf.push_back(true);
        }
    }
    return stream;
}

const Stream& TheStream(Data data) {
    static const Stream streams[] = {MakeStream(Data::kText), MakeStream(Data::kRandom),
                                     MakeStream(Data::kModbus8), MakeStream(Data::kModbus256),
                                     MakeStream(Data::kAllIac)};
    return streams[static_cast<int>(data)];
}

// Whether the driver's line of `backend` doubles IAC.
bool Escaped(Backend backend, Path path) {
    return backend == Backend::kRfc2217 && path == Path::kDriver;
}

// Compares the first payload bytes that reach one far end with the period, undoing the doubled
// IACs of a network port's line: a driver that lost, kept or added an IAC shows here.
class Checker {
  public:
    Checker(const Stream& stream, bool escaped, std::size_t count)
        : expected_(stream.payload.data()), escaped_(escaped), left_(count) {}
    void Feed(const uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count && left_ > 0 && !bad_; ++i) {
            const uint8_t byte = bytes[i];
            if (escaped_ && byte == kIacValue && !pendingIac_) {
                pendingIac_ = true;
                continue;
            }
            if (pendingIac_ && byte != kIacValue) bad_ = true;  // a command inside the data
            pendingIac_ = false;
            if (byte != expected_[offset_]) bad_ = true;
            offset_ = (offset_ + 1) % kStreamLength;
            --left_;
        }
    }
    bool Bad() const { return bad_; }

  private:
    const uint8_t* expected_;
    bool escaped_;
    std::size_t left_;
    std::size_t offset_ = 0;
    bool pendingIac_ = false;
    bool bad_ = false;
};

// Payload bytes checked at the start of every run, on each path.
constexpr std::size_t kCheckBytes = 16384;

// The far end of both lines of a backend, one thread for the two: drains everything the ports
// send, or keeps their input full with the data's stream. One thread, so that both lines are
// served from the same place on the machine.
class FarEnd {
  public:
    FarEnd(Backend backend, bool feed, Data data) : stop_(eventfd(0, EFD_CLOEXEC)) {
        const Stream& stream = TheStream(data);
        for (int i = 0; i < 2; ++i) {
            const Path path = i == 0 ? Path::kDriver : Path::kRaw;
            lines_[i].fd = Far(backend, path);
            lines_[i].escaped = Escaped(backend, path);
            lines_[i].wire = lines_[i].escaped ? stream.escaped.data() : stream.payload.data();
            lines_[i].length = lines_[i].escaped ? stream.escaped.size() : kStreamLength;
            lines_[i].secondHalf = &stream.secondHalf;
            checkers_.emplace_back(stream, lines_[i].escaped, kCheckBytes);
        }
        thread_ = std::thread([this, feed] { feed ? Feed() : Drain(); });
    }
    ~FarEnd() { Stop(); }
    // Asks the thread to end. A feeding far end first completes a doubled IAC it had half
    // written, so the receiver must go on reading until Stop.
    void Signal() {
        uint64_t one = 1;
        if (!signalled_ && write(stop_, &one, sizeof one) < 0) std::perror("eventfd");
        signalled_ = true;
    }
    void Stop() {
        Signal();
        if (thread_.joinable()) thread_.join();
        if (stop_ >= 0) close(stop_);
        stop_ = -1;
    }
    // Waits until `total` bytes have arrived on the path's line (false after 10 s).
    bool WaitDrained(Path path, uint64_t total) const {
        const std::atomic<uint64_t>& drained = lines_[PathIndex(path)].drained;
        for (int i = 0; i < 10000 && drained.load() < total; ++i)
            bench::SleepNs(1000000);
        return drained.load() >= total;
    }
    // After Stop: whether the first bytes drained from each line were the data sent.
    bool DrainedIntact() const { return !checkers_[0].Bad() && !checkers_[1].Bad(); }

  private:
    struct Line {
        int fd = -1;
        bool escaped = false;
        const uint8_t* wire = nullptr;  // what the line carries, one period
        std::size_t length = 0;
        std::size_t offset = 0;  // where the next write starts in `wire`
        const std::vector<bool>* secondHalf = nullptr;
        std::atomic<uint64_t> drained{0};
    };

    static int PathIndex(Path path) { return path == Path::kDriver ? 0 : 1; }

    // Waits until a far end is ready for `events`; false when asked to stop.
    bool Await(short events, pollfd (&waits)[3]) {
        waits[0] = {lines_[0].fd, events, 0};
        waits[1] = {lines_[1].fd, events, 0};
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
                ssize_t n = read(lines_[i].fd, buffer.data(), buffer.size());
                if (n <= 0) continue;
                checkers_[i].Feed(buffer.data(), static_cast<std::size_t>(n));
                lines_[i].drained.fetch_add(static_cast<uint64_t>(n));
            }
        }
    }
    // Writes up to `most` bytes of the line's stream where it left off; false on a failure.
    static bool Write(Line& line, std::size_t most) {
        const std::size_t count = std::min(most, line.length - line.offset);
        const ssize_t n = write(line.fd, line.wire + line.offset, count);
        if (n < 0) return errno == EAGAIN;
        line.offset = (line.offset + static_cast<std::size_t>(n)) % line.length;
        return true;
    }
    void Feed() {
        pollfd waits[3];
        bool ok = true;
        while (ok && Await(POLLOUT, waits)) {
            for (int i = 0; i < 2 && ok; ++i)
                if ((waits[i].revents & POLLOUT) != 0) ok = Write(lines_[i], kFeedChunk);
        }
        // A line left inside a doubled IAC would have the next run's first byte taken for a
        // command; the receiver reads on until Stop, so room comes.
        for (Line& line : lines_) {
            while (ok && line.escaped && (*line.secondHalf)[line.offset]) {
                pollfd wait{line.fd, POLLOUT, 0};
                ok = poll(&wait, 1, 1000) == 1 && Write(line, 1);
            }
        }
    }

    Line lines_[2];
    std::vector<Checker> checkers_;
    int stop_;
    bool signalled_ = false;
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

// Where a path is in its stream, and what it has put on its line.
struct Cursor {
    std::size_t offset = 0;
    uint64_t wireBytes = 0;
};

// Moves blocks on one path for one slice of time; the slice's tally in payload bytes, or nothing
// moved when a call failed. Sends take successive blocks of the stream; receives land in `block`.
Tally RunSlice(Backend backend, Path path, bool sending, const Stream& stream,
               std::vector<uint8_t>& block, Cursor& cursor) {
    const std::size_t size = block.size();
    const bool escaped = Escaped(backend, path);
    Tally slice;
    const uint64_t start = bench::NowNs();
    uint64_t now = start;
    while (now - start < kSliceNs) {
        std::size_t moved = 0;
        if (sending) {
            const uint8_t* data = stream.payload.data() + cursor.offset;
            moved = Send(backend, path, data, size) ? size : 0;
            cursor.wireBytes += escaped ? stream.WireBytes(cursor.offset, moved) : moved;
            cursor.offset = (cursor.offset + moved) % kStreamLength;
        } else {
            moved = Receive(backend, path, block.data(), size);
        }
        if (moved == 0) return Tally{};
        slice.bytes += moved;
        now = bench::NowNs();
    }
    slice.ns = now - start;
    return slice;
}

// Receives the first kCheckBytes (whole blocks) of a fed line and compares them with the stream;
// nullptr when they match, else what went wrong (the details on stderr).
const char* CheckReceived(Backend backend, Path path, const Stream& stream,
                          std::vector<uint8_t>& block) {
    const char* name = path == Path::kDriver ? "driver" : "raw";
    for (std::size_t got = 0; got < kCheckBytes; got += block.size()) {
        const std::size_t n = Receive(backend, path, block.data(), block.size());
        if (n != block.size()) {
            std::fprintf(stderr, "data path: %s receive of %zu at stream byte %zu got %zu\n", name,
                         block.size(), got, n);
            return "a receive came back short";
        }
        for (std::size_t i = 0; i < n; ++i) {
            const uint8_t expected = stream.payload[(got + i) % kStreamLength];
            if (block[i] != expected) {
                std::fprintf(stderr,
                             "data path: %s received 0x%02X at stream byte %zu, 0x%02X was fed\n",
                             name, block[i], got + i, expected);
                return "received bytes differ from those fed";
            }
        }
    }
    return nullptr;
}

// One pair of slices, driver and raw, taken back to back.
struct SlicePair {
    double driverMBps;
    double rawMBps;
    double Ratio() const { return driverMBps / rawMBps; }
};

// Throughput of both paths in alternating slices of 20 ms, so that both see the same load on
// the machine; each pair of slices changes which path goes first. The far end of each line
// drains it (send) or keeps it full (receive) the whole time. Rates count payload bytes, so a
// network port's doubled IACs are the driver's cost. Reported: the pair whose ratio is the
// median of all pairs' ratios, which a burst of other work on the machine during one slice does
// not move; its two rates are reported with it, so that rates and ratio agree. The first bytes
// of every run are compared with what was sent; a run whose bytes differ fails.
void BM_Throughput(benchmark::State& state, Backend backend, bool sending, Data data) {
    TheLines();
    const Stream& stream = TheStream(data);
    std::vector<uint8_t> block(static_cast<std::size_t>(state.range(0)));
    Tally driver;
    Tally raw;
    Cursor cursors[2];
    std::vector<SlicePair> pairs;
    bool ok = true;
    const char* failure = sending ? "send failed or bytes lost" : "receive failed";
    {
        FarEnd far(backend, !sending, data);
        if (!sending) {
            const char* driverFault = CheckReceived(backend, Path::kDriver, stream, block);
            const char* rawFault = CheckReceived(backend, Path::kRaw, stream, block);
            ok = driverFault == nullptr && rawFault == nullptr;
            if (!ok) failure = driverFault != nullptr ? driverFault : rawFault;
        }
        for (auto _ : state) {
            for (int pair = 0; pair < kSlicePairs && ok; ++pair) {
                Tally driverSlice;
                Tally rawSlice;
                const bool driverFirst = pair % 2 == 0;
                for (int turn = 0; turn < 2; ++turn) {
                    const bool driverTurn = (turn == 0) == driverFirst;
                    (driverTurn ? driverSlice : rawSlice) =
                        RunSlice(backend, driverTurn ? Path::kDriver : Path::kRaw, sending, stream,
                                 block, cursors[driverTurn ? 0 : 1]);
                }
                ok = driverSlice.bytes != 0 && rawSlice.bytes != 0;
                driver.bytes += driverSlice.bytes;
                raw.bytes += rawSlice.bytes;
                if (ok)
                    pairs.push_back(
                        {driverSlice.MegabytesPerSecond(), rawSlice.MegabytesPerSecond()});
            }
        }
        if (sending && !(far.WaitDrained(Path::kDriver, cursors[0].wireBytes) &&
                         far.WaitDrained(Path::kRaw, cursors[1].wireBytes)))
            ok = false;
        if (!sending) {
            far.Signal();
            DiscardPortInput(backend, Path::kDriver);
            DiscardPortInput(backend, Path::kRaw);
        }
        far.Stop();
        if (sending && ok && !far.DrainedIntact()) {
            ok = false;
            failure = "sent bytes arrived changed";
        }
    }
    if (!sending) {
        DiscardPortInput(backend, Path::kDriver);
        DiscardPortInput(backend, Path::kRaw);
    }
    if (!ok || pairs.empty()) {
        state.SkipWithError(failure);
        return;
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const SlicePair& a, const SlicePair& b) { return a.Ratio() < b.Ratio(); });
    const SlicePair& median = pairs[(pairs.size() - 1) / 2];
    state.counters["driver_MBps"] = median.driverMBps;
    state.counters["raw_MBps"] = median.rawMBps;
    state.counters["ratio"] = median.Ratio();
    // Bytes on the driver's line per payload byte: above 1 where IACs go doubled.
    state.counters["wire_per_payload"] =
        Escaped(backend, Path::kDriver)
            ? static_cast<double>(stream.WireBytes(0, kStreamLength)) / kStreamLength
            : 1.0;
}

// 64 KiB: a send takes 65536 bytes; a receive asks for at most 65535 (its count is 16 bits).
#define KORVA_THROUGHPUT(name, backend, sending, data, largest)    \
    BENCHMARK_CAPTURE(BM_Throughput, name, backend, sending, data) \
        ->Arg(1)                                                   \
        ->Arg(64)                                                  \
        ->Arg(4096)                                                \
        ->Arg(largest)                                             \
        ->Iterations(1)                                            \
        ->UseRealTime()                                            \
        ->Unit(benchmark::kMillisecond)
// Text keeps its names: name_random, name_modbus8, name_modbus256 and name_allff beside it.
#define KORVA_THROUGHPUT_ALL(name, backend, sending, largest)                        \
    KORVA_THROUGHPUT(name, backend, sending, Data::kText, largest);                  \
    KORVA_THROUGHPUT(name##_random, backend, sending, Data::kRandom, largest);       \
    KORVA_THROUGHPUT(name##_modbus8, backend, sending, Data::kModbus8, largest);     \
    KORVA_THROUGHPUT(name##_modbus256, backend, sending, Data::kModbus256, largest); \
    KORVA_THROUGHPUT(name##_allff, backend, sending, Data::kAllIac, largest)
KORVA_THROUGHPUT_ALL(tty_send, Backend::kTty, true, 65536);
KORVA_THROUGHPUT_ALL(tty_receive, Backend::kTty, false, 65535);
KORVA_THROUGHPUT_ALL(rfc2217_send, Backend::kRfc2217, true, 65536);
KORVA_THROUGHPUT_ALL(rfc2217_receive, Backend::kRfc2217, false, 65535);

// ---------------------------------------------------------------------------------------------
// Receive calls per 4 KiB KORVA_Receive on the network port, with the line kept full: how many
// recv and recvmsg calls the driver's input path makes for binary data against text. The program
// is linked with --wrap for both (bench/CMakeLists.txt); the wrappers count the calls of the
// calling thread. (/proc/self/io counts read calls only, not recv or recvmsg.)

thread_local uint64_t t_receiveCalls = 0;

}  // namespace

extern "C" {
ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
ssize_t __real_recvmsg(int fd, msghdr* message, int flags);
ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags) {
    ++t_receiveCalls;
    return __real_recv(fd, buffer, length, flags);
}
ssize_t __wrap_recvmsg(int fd, msghdr* message, int flags) {
    ++t_receiveCalls;
    return __real_recvmsg(fd, message, flags);
}
}

namespace {

constexpr int kCountedReceives = 2000;

void BM_ReceiveCalls(benchmark::State& state, Data data) {
    TheLines();
    const Stream& stream = TheStream(data);
    std::vector<uint8_t> block(4096);
    uint64_t calls = 0;
    bool ok = true;
    {
        FarEnd far(Backend::kRfc2217, true, data);
        ok = CheckReceived(Backend::kRfc2217, Path::kDriver, stream, block) == nullptr;
        for (auto _ : state) {
            const uint64_t before = t_receiveCalls;
            for (int i = 0; i < kCountedReceives && ok; ++i)
                ok = Receive(Backend::kRfc2217, Path::kDriver, block.data(), block.size()) ==
                     block.size();
            calls = t_receiveCalls - before;
        }
        far.Signal();
        DiscardPortInput(Backend::kRfc2217, Path::kDriver);
        DiscardPortInput(Backend::kRfc2217, Path::kRaw);
    }
    DiscardPortInput(Backend::kRfc2217, Path::kDriver);
    DiscardPortInput(Backend::kRfc2217, Path::kRaw);
    if (!ok || calls == 0) {
        state.SkipWithError(calls == 0 ? "receive calls not counted" : "receive failed");
        return;
    }
    state.counters["receive_calls_per_read"] = static_cast<double>(calls) / kCountedReceives;
}
BENCHMARK_CAPTURE(BM_ReceiveCalls, text, Data::kText)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReceiveCalls, random, Data::kRandom)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReceiveCalls, modbus8, Data::kModbus8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReceiveCalls, modbus256, Data::kModbus256)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReceiveCalls, allff, Data::kAllIac)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Segments per frame: Modbus RTU frames holding IAC bytes, one KORVA_Send each on the network
// port, against one write each on raw TCP; the far socket counts the segments that came in
// (tcpi_segs_in). The far end reads each frame whole before the next one goes, so frames never
// share a segment. A device server that passes each segment to its UART as it comes puts a gap
// wherever a frame is split, and a Modbus slave takes a gap for the frame's end.

constexpr int kSegmentFrames = 100;

uint64_t SegmentsIn(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        std::perror("TCP_INFO");
        std::exit(1);
    }
    return info.tcpi_segs_in;
}

void BM_SegmentsPerFrame(benchmark::State& state) {
    TheLines();
    const auto size = static_cast<std::size_t>(state.range(0));
    // Frames with at least one IAC, as chance makes them.
    std::mt19937 random(static_cast<uint32_t>(size));
    std::vector<std::vector<uint8_t>> frames;
    std::size_t iacs = 0;
    while (frames.size() < kSegmentFrames) {
        std::vector<uint8_t> frame;
        AppendModbusFrame(frame, size, random);
        const auto held = static_cast<std::size_t>(std::count(frame.begin(), frame.end(), 0xFF));
        if (held == 0) continue;
        iacs += held;
        frames.push_back(std::move(frame));
    }
    uint64_t segments[2] = {0, 0};  // [path]
    std::vector<uint8_t> arrived(2 * size);
    for (auto _ : state) {
        for (const std::vector<uint8_t>& frame : frames) {
            for (int i = 0; i < 2; ++i) {
                const Path path = i == 0 ? Path::kDriver : Path::kRaw;
                const int far = Far(Backend::kRfc2217, path);
                const std::size_t wire =
                    frame.size() + (Escaped(Backend::kRfc2217, path)
                                        ? std::count(frame.begin(), frame.end(), 0xFF)
                                        : 0);
                const uint64_t before = SegmentsIn(far);
                if (!Send(Backend::kRfc2217, path, frame.data(), frame.size()) ||
                    bench::RawReadUpTo(far, arrived.data(), wire, kReadTimeoutNs) != wire) {
                    state.SkipWithError("frame lost");
                    return;
                }
                segments[i] += SegmentsIn(far) - before;
            }
        }
    }
    state.counters["driver_segments_per_frame"] = static_cast<double>(segments[0]) / kSegmentFrames;
    state.counters["raw_segments_per_frame"] = static_cast<double>(segments[1]) / kSegmentFrames;
    state.counters["iacs_per_frame"] = static_cast<double>(iacs) / kSegmentFrames;
}
BENCHMARK(BM_SegmentsPerFrame)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    CheckModbusCrc();
    bench::PrepareProcess("data_path");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_lines.reset();
    bench::FinishProcess();
    return 0;
}
