// A serial device on a network device server: RFC 2217 (Telnet COM-PORT-OPTION) over TCP.
//
// Data is sent and received in Telnet binary mode with IAC doubled. Line settings, DTR and RTS
// become COM-PORT-OPTION commands; the server's answers to them are not awaited, since the
// serial seam has no way to report a late refusal. The modem lines come from the server's
// NOTIFY-MODEMSTATE messages: at open we ask for notifications of CTS, DSR, RI and DCD
// (SET-MODEMSTATE-MASK) and for the current state once (NOTIFY-MODEMSTATE). GetModemStatus
// reports the last state notified, 0 (every line off) until the first notification. A server that
// never sends notifications therefore shows all four lines off for the whole connection: no
// carrier and no ring, whatever the modem behind it does.
//
// Threads: calls may come from several threads. Socket input is parsed only under `mu_`; a Read
// waits in poll without holding it. While a Read is under way, only that Read takes bytes from
// the socket (others report what has already been parsed), so data never sits parsed in the
// buffer while the reader sleeps in poll on an empty socket. Output leaves in order: data goes
// straight from the caller's buffer only while nothing is queued, and everything else (answers,
// control frames, doubled IACs, what the socket did not take) through one buffer, so negotiation
// answers never land inside a doubled IAC.
//
// A server may stream commands (IAC NOP, an endless subnegotiation) without end, so the socket
// never runs dry: a pump takes at most kPumpBudget bytes (a read straight into the caller's
// buffer that much more than twice its count), and every loop that pumps looks at its
// deadline on each round rather than waiting for a poll to time out, which never happens while
// the socket stays readable. Between two rounds `mu_` is free, so other calls get their turn.
#include "platform/rfc2217/rfc2217.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/deadline.h"
#include "platform/device_slots.h"
#include "platform/net/socket.h"
#include "platform/rfc2217/telnet_parser.h"

namespace platform {
namespace {

using namespace telnet;
using net::Socket;

constexpr std::size_t kRxSize = 4096;
// Data with IAC bytes is escaped into the output buffer and sent from there: a 64 KiB send of
// binary data fits whole (all 0xFF, twice that, in two blocks).
constexpr std::size_t kTxSize = 65536 + 1024;
// Raw bytes one pump takes at most: a full input buffer even when every data byte comes doubled,
// so data never waits for another round, while a peer sending only commands gets no more.
constexpr std::size_t kPumpBudget = 2 * kRxSize;
// Room that data never takes, so that negotiation answers and control frames always fit.
constexpr std::size_t kTxReserve = 256;
static_assert(kNever == net::kNoDeadline);
constexpr std::size_t kHostRoom = 256;

std::atomic<uint32_t> g_openTimeoutMs{3000};

// The driver's time-out in milliseconds as a deadline (0 = none).
uint64_t ScaledDeadline(uint64_t driverMs) {
    return driverMs == 0 ? kNever : DriverDeadline(driverMs);
}

// Whether `text` begins with the lower-case `prefix`, in any case.
bool StartsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (std::tolower(static_cast<unsigned char>(*text)) != *prefix) return false;
    }
    return true;
}

// "rfc2217://host:port", the host possibly an IPv6 address in brackets.
bool ParseUrl(const char* url, char* host, uint16_t* port) {
    constexpr char kScheme[] = "rfc2217://";
    constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
    if (url == nullptr || !StartsWithNoCase(url, kScheme)) return false;
    const char* start = url + kSchemeLength;
    const char* end = nullptr;
    const char* colon = nullptr;
    if (*start == '[') {
        ++start;
        end = std::strchr(start, ']');
        if (end == nullptr) return false;
        colon = end + 1;
    } else {
        colon = std::strrchr(start, ':');
        if (colon == nullptr) return false;
        end = colon;
        if (std::memchr(start, ':', static_cast<std::size_t>(end - start)) != nullptr) return false;
    }
    std::size_t length = static_cast<std::size_t>(end - start);
    if (*colon != ':' || length == 0 || length >= kHostRoom) return false;
    std::memcpy(host, start, length);
    host[length] = '\0';
    uint32_t value = 0;
    const char* digit = colon + 1;
    for (; *digit >= '0' && *digit <= '9' && value <= 65535; ++digit)
        value = value * 10 + (*digit - '0');
    if (digit == colon + 1 || *digit != '\0' || value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// How far an open came: open, or where it ended.
enum class OpenStage {
    kOpen,
    kNoConnection,   // the connection was not made (why: in the device's connectFailure_)
    kClosed,         // the server closed the connection before serial port control was agreed
    kOptionRefused,  // the server refused COM-PORT-OPTION
    kNotNegotiated,  // no answer to COM-PORT-OPTION before the deadline
};

class Rfc2217Device final : public SerialDevice, public DeviceSlot {
  public:
    OpenStage Connect(const char* host, uint16_t port);
    // Why the last Connect made no connection.
    net::ConnectFailure ConnectFailureSeen() const { return connectFailure_; }
    // Ends the connection and gives the slot back.
    void Release();

    bool GetState(Dcb& dcb) override;
    bool SetState(const Dcb& dcb) override;
    bool GetTimeouts(CommTimeouts& timeouts) override;
    bool SetTimeouts(const CommTimeouts& timeouts) override;
    bool Setup(uint32_t, uint32_t) override { return true; }
    bool Read(void* buffer, uint32_t count, uint32_t* received) override;
    bool Write(const void* data, uint32_t count, uint32_t* written) override;
    bool ClearError(uint32_t* inQueue) override;
    bool GetModemStatus(uint32_t* status) override;
    bool Escape(int function) override;
    bool Close() override;
    void Interrupt() override;
    void BeginCut() override;
    void EndCut() override;
    bool Gone() override;

  private:
    OpenStage Negotiate(uint64_t deadline);
    // The parts below run under mu_.
    void Pump();
    std::ptrdiff_t ReceiveRaw(uint8_t* into, std::size_t size);
    std::size_t Parse(uint8_t* raw, std::size_t n);
    uint32_t ReceiveInto(uint8_t* out, uint32_t count);
    // Takes parsed input, or input straight from the socket; see Read.
    uint32_t Take(uint8_t* out, uint32_t count);
    void Handle(const Event& event);
    void Queue(const uint8_t* bytes, std::size_t n);
    void Flush();
    uint32_t TakeInput(uint8_t* out, uint32_t count);
    // Sends data straight from the caller's buffer as long as nothing is queued ahead of it;
    // IAC bytes and what the socket does not take go through tx_.
    uint32_t SendData(const uint8_t* bytes, uint32_t n);
    // Sends data (IAC doubled) or one control frame, waiting for room up to the write time-out.
    bool Transmit(const uint8_t* bytes, uint32_t n, bool escape, uint32_t* accepted);
    uint64_t WriteDeadline(uint32_t count);
    void CompactOutput();
    // Waits for `want` on the socket, or for a cut; 0 at the deadline.
    int WaitOrCut(Socket socket, Socket waker, unsigned want, uint64_t deadline);

    std::mutex readMutex_;   // one Read at a time
    std::mutex writeMutex_;  // one Write or control frame at a time
    std::mutex mu_;          // everything below
    Socket socket_ = net::kNoSocket;
    net::ConnectFailure connectFailure_ = net::ConnectFailure::kNone;
    bool lost_ = false;         // the connection ended or failed; only a new open brings it back
    bool interrupted_ = false;  // lost_ by Interrupt, not by the server or the network
    bool readerActive_ = false;
    bool cut_ = false;               // BeginCut without its EndCut: waits end at once
    Socket waker_ = net::kNoSocket;  // made readable by BeginCut, to end a wait on the socket
    Parser parser_;
    Negotiator negotiator_;
    uint8_t modemState_ = 0;
    Dcb dcb_;
    CommTimeouts timeouts_;
    uint8_t rx_[kRxSize] = {};
    std::size_t rxHead_ = 0;
    std::size_t rxCount_ = 0;
    uint8_t tx_[kTxSize] = {};
    std::size_t txStart_ = 0;
    std::size_t txEnd_ = 0;
};

DevicePool<Rfc2217Device, kRfc2217Devices> g_devices;

OpenStage Rfc2217Device::Connect(const char* host, uint16_t port) {
    uint64_t deadline = DeadlineAfterNs(uint64_t{g_openTimeoutMs.load()} * 1000000u);
    Socket socket = net::Connect(host, port, deadline, &connectFailure_);
    if (socket == net::kNoSocket) return OpenStage::kNoConnection;
    {
        std::lock_guard<std::mutex> lock(mu_);
        socket_ = socket;
        lost_ = false;
        interrupted_ = false;
        readerActive_ = false;
        cut_ = false;
        // Without one, a cut ends only the calls that look at it before they wait.
        if (waker_ == net::kNoSocket) waker_ = net::OpenWaker();
        parser_.Reset();
        negotiator_.Reset();
        negotiator_.Support(kOptionBinary, true, true);
        negotiator_.Support(kOptionSga, true, true);
        negotiator_.Support(kOptionComPort, true, false);
        modemState_ = 0;
        dcb_ = Dcb{};
        timeouts_ = CommTimeouts{};
        rxHead_ = rxCount_ = 0;
        txStart_ = txEnd_ = 0;
    }
    return Negotiate(deadline);
}

// Binary both ways and COM-PORT-OPTION from us; waits for the server's answer to the latter.
OpenStage Rfc2217Device::Negotiate(uint64_t deadline) {
    Socket socket;
    {
        std::lock_guard<std::mutex> lock(mu_);
        socket = socket_;
        uint8_t out[3];
        Queue(out, negotiator_.AskLocal(kOptionBinary, out));
        Queue(out, negotiator_.AskRemote(kOptionBinary, out));
        Queue(out, negotiator_.AskLocal(kOptionComPort, out));
        Flush();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            Pump();
            if (!negotiator_.LocalPending(kOptionComPort)) {
                if (!negotiator_.LocalOn(kOptionComPort)) return OpenStage::kOptionRefused;
                uint8_t frame[16];
                Queue(frame, ComPortFrame(kSetModemStateMask, kModemLines, frame));
                Queue(frame, ComPortFrame(kNotifyModemState, nullptr, 0, frame));
                Flush();
                return lost_ ? OpenStage::kClosed : OpenStage::kOpen;
            }
            if (lost_) return OpenStage::kClosed;
        }
        if (Passed(deadline) || net::Wait(socket, net::kReadable, deadline) == 0)
            return OpenStage::kNotNegotiated;
    }
}

void Rfc2217Device::Release() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (socket_ != net::kNoSocket) {
            net::Shutdown(socket_);  // wakes a reader that is still waiting in poll
            net::Close(socket_);
        }
        socket_ = net::kNoSocket;
        if (waker_ != net::kNoSocket) net::Close(waker_);
        waker_ = net::kNoSocket;
        lost_ = true;
        rxCount_ = 0;
        txStart_ = txEnd_ = 0;
    }
    DeviceSlot::Release();
}

// Takes what the socket holds without waiting, as far as the input buffer has room and at most
// kPumpBudget bytes. Each raw byte gives at most one data byte, so the room bounds the receive:
// the bytes are received into the free part of the buffer and parsed where they landed.
void Rfc2217Device::Pump() {
    std::size_t taken = 0;
    while (!lost_ && rxCount_ < kRxSize && taken < kPumpBudget) {
        const std::size_t tail = (rxHead_ + rxCount_) % kRxSize;
        const std::size_t want =
            std::min({kRxSize - rxCount_, kRxSize - tail, kPumpBudget - taken});
        const std::ptrdiff_t got = ReceiveRaw(rx_ + tail, want);
        if (got <= 0) break;
        taken += static_cast<std::size_t>(got);
        rxCount_ += Parse(rx_ + tail, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < want) break;
    }
    Flush();
}

// One receive from the socket: the byte count, or 0 when nothing came (the end of the
// connection and failures mark it lost).
std::ptrdiff_t Rfc2217Device::ReceiveRaw(uint8_t* into, std::size_t size) {
    const std::ptrdiff_t got = net::Receive(socket_, into, size);
    if (got > 0) return got;
    if (got != net::kWouldBlock) lost_ = true;
    return 0;
}

// Parses `n` received bytes in place: the data bytes they hold end up at the start of `raw`, in
// order, and commands are handled as they complete. Returns the number of data bytes.
std::size_t Rfc2217Device::Parse(uint8_t* raw, std::size_t n) {
    std::size_t data = 0;
    std::size_t at = 0;
    while (at < n) {
        Event event;
        const FeedResult result = parser_.Feed(raw + at, n - at, raw + data, &event);
        data += result.data;
        at += result.consumed;
        if (result.event) Handle(event);
    }
    return data;
}

// A read for many bytes with nothing parsed ahead of it: the socket's bytes are received into
// the caller's buffer and parsed there, without passing through the input buffer. Each raw byte
// gives at most one data byte, so asking for the room left never overruns the caller's buffer.
// Doubled IAC bytes make the raw stream a little longer than the data it carries, so each
// receive also takes a little more into the (empty) input buffer, and the data parsed there tops
// up the caller's: a read of binary data costs one receive, as one of text does. The raw bytes
// taken are bounded as in Pump, so a server that sends only commands cannot keep the call here.
uint32_t Rfc2217Device::ReceiveInto(uint8_t* out, uint32_t count) {
    uint32_t got = 0;
    std::size_t taken = 0;
    const std::size_t budget = kPumpBudget + 2 * std::size_t{count};
    while (!lost_ && got < count && taken < budget && rxCount_ == 0) {
        const std::size_t want = count - got;
        // One doubled IAC in 64 bytes, far more than random data holds (1 in 256).
        const std::size_t extra = std::min(kRxSize, want / 64 + 64);
        rxHead_ = 0;
        const net::Piece pieces[2] = {net::MakePiece(out + got, want), net::MakePiece(rx_, extra)};
        const std::ptrdiff_t n = net::ReceivePieces(socket_, pieces, 2);
        if (n <= 0) {
            if (n != net::kWouldBlock) lost_ = true;
            break;
        }
        taken += static_cast<std::size_t>(n);
        const std::size_t first = std::min(static_cast<std::size_t>(n), want);
        got += static_cast<uint32_t>(Parse(out + got, first));
        rxCount_ = Parse(rx_, static_cast<std::size_t>(n) - first);
        got += TakeInput(out + got, count - got);
        // A short receive does not end the loop: more may have come meanwhile, and a receive
        // that finds nothing costs less than the wait that would follow.
    }
    Flush();  // answers to negotiation that came with the data
    return got;
}

void Rfc2217Device::Handle(const Event& event) {
    if (event.type == EventType::kCommand) return;  // NOP, AYT, ...: nothing to do for a port
    if (event.type != EventType::kSubnegotiation) {
        uint8_t reply[3];
        Queue(reply, negotiator_.Answer(event, reply));
        return;
    }
    if (event.value != kOptionComPort || event.length == 0) return;
    uint8_t command = event.payload[0];
    if (command == kServerOffset + kNotifyModemState && event.length >= 2) {
        modemState_ = event.payload[1] & kModemLines;
    } else if (command == kServerOffset + kSignature && event.length == 1) {
        static const uint8_t kName[] = {'K', 'O', 'R', 'V', 'A'};
        uint8_t frame[32];
        Queue(frame, ComPortFrame(kSignature, kName, sizeof kName, frame));
    }
    // Acknowledgements of our settings, line states and flow-control suspension are not used:
    // the link is not flow-controlled beyond TCP.
}

void Rfc2217Device::Queue(const uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    if (kTxSize - txEnd_ < n && txStart_ > 0) {
        std::memmove(tx_, tx_ + txStart_, txEnd_ - txStart_);
        txEnd_ -= txStart_;
        txStart_ = 0;
    }
    if (kTxSize - txEnd_ < n) return;  // only when the peer stopped reading altogether
    std::memcpy(tx_ + txEnd_, bytes, n);
    txEnd_ += n;
}

void Rfc2217Device::Flush() {
    while (!lost_ && txStart_ < txEnd_) {
        std::ptrdiff_t sent = net::Send(socket_, tx_ + txStart_, txEnd_ - txStart_);
        if (sent > 0) {
            txStart_ += static_cast<std::size_t>(sent);
        } else {
            if (sent != net::kWouldBlock) lost_ = true;
            break;
        }
    }
    if (txStart_ == txEnd_) txStart_ = txEnd_ = 0;
}

uint32_t Rfc2217Device::TakeInput(uint8_t* out, uint32_t count) {
    uint32_t taken = 0;
    while (taken < count && rxCount_ > 0) {
        std::size_t run = std::min<std::size_t>({count - taken, rxCount_, kRxSize - rxHead_});
        std::memcpy(out + taken, rx_ + rxHead_, run);
        taken += static_cast<uint32_t>(run);
        rxHead_ = (rxHead_ + run) % kRxSize;
        rxCount_ -= run;
    }
    return taken;
}

// Runs under mu_.
uint64_t Rfc2217Device::WriteDeadline(uint32_t count) {
    uint64_t ms = uint64_t{timeouts_.writeTotalTimeoutMultiplier} * count +
                  timeouts_.writeTotalTimeoutConstant;
    return ScaledDeadline(ms);
}

void Rfc2217Device::CompactOutput() {
    if (txStart_ == 0) return;
    std::memmove(tx_, tx_ + txStart_, txEnd_ - txStart_);
    txEnd_ -= txStart_;
    txStart_ = 0;
}

// Data goes out in as few sends as the output buffer allows, so that a frame reaches the far end
// in one segment: a device server that passes each segment on to its UART as it comes would
// otherwise put a gap into the frame, which a Modbus RTU slave takes for its end. Data without
// IAC goes straight from the caller's buffer; data with IAC bytes is escaped into the output
// buffer whole (a run before its first IAC too) and sent from there. That copy costs less than
// handing the system one piece per IAC, and the frame still leaves in one send.
uint32_t Rfc2217Device::SendData(const uint8_t* bytes, uint32_t n) {
    // What waits in the output buffer goes first: a write that has handed over all its data may
    // still wait here for room for the rest of it, and nothing else would send it.
    Flush();
    uint32_t taken = 0;
    while (taken < n && !lost_) {
        if (txStart_ == txEnd_ && std::memchr(bytes + taken, kIac, n - taken) == nullptr) {
            const std::ptrdiff_t sent = net::Send(socket_, bytes + taken, n - taken);
            if (sent <= 0) {
                if (sent != net::kWouldBlock) lost_ = true;
                break;
            }
            taken += static_cast<uint32_t>(sent);
            if (taken < n) break;  // the socket is full: the rest waits for room
            continue;
        }
        // Escape what fits behind the queue and send it.
        CompactOutput();
        const std::size_t room = kTxSize - kTxReserve > txEnd_ ? kTxSize - kTxReserve - txEnd_ : 0;
        std::size_t consumed = 0;
        txEnd_ += EscapeData(bytes + taken, n - taken, tx_ + txEnd_, room, &consumed);
        taken += static_cast<uint32_t>(consumed);
        Flush();
        if (txStart_ != txEnd_) break;  // the socket is full
    }
    return taken;
}

// The write time-out runs from the first wait for room: a write the socket takes at once reads
// no clock.
bool Rfc2217Device::Transmit(const uint8_t* bytes, uint32_t n, bool escape, uint32_t* accepted) {
    *accepted = 0;
    if (!escape && n > kTxSize) return false;  // a control frame never grows that large
    std::lock_guard<std::mutex> writing(writeMutex_);
    std::unique_lock<std::mutex> lock(mu_);
    bool waited = false;
    uint64_t deadline = kNever;
    uint32_t taken = 0;
    for (;;) {
        // A control frame first takes what the server sent, so that a connection it closed is
        // noticed before the frame goes into it. Data goes as on any TCP connection: a closed
        // connection fails the send that follows (or is noticed by the next read or look at the
        // line), and the receive that each send would add is saved.
        if (!escape && !readerActive_) Pump();
        if (lost_) return false;
        if (escape) {
            taken += SendData(bytes + taken, n - taken);
        } else {
            if (taken < n) {
                CompactOutput();
                if (kTxSize - txEnd_ >= n) {  // a control frame goes whole
                    std::memcpy(tx_ + txEnd_, bytes, n);
                    txEnd_ += n;
                    taken = n;
                }
            }
            Flush();
        }
        if (lost_) return false;
        *accepted = taken;
        if (taken == n && txStart_ == txEnd_) return true;
        // A cut write returns with what it has taken, as at its time-out.
        if (cut_ && escape) return true;
        if (!waited) {
            deadline = WriteDeadline(n);
            waited = true;
        }
        const Socket socket = socket_;
        const Socket waker = escape ? waker_ : net::kNoSocket;
        lock.unlock();
        // On the write time-out, what was taken stays queued and goes out with the next call.
        const bool over =
            Passed(deadline) || WaitOrCut(socket, waker, net::kWritable, deadline) == 0;
        lock.lock();
        if (over) return true;
    }
}

// A read that finds its bytes (parsed, or in the socket) returns without reading the clock or
// letting go of mu_; only a read that must wait sets its deadline and marks itself the socket's
// reader for the time it waits.
bool Rfc2217Device::Read(void* buffer, uint32_t count, uint32_t* received) {
    std::lock_guard<std::mutex> reading(readMutex_);
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    *received = 0;
    std::unique_lock<std::mutex> lock(mu_);
    struct Reader {
        bool& active;
        ~Reader() { active = false; }  // runs with mu_ held: declared after the lock
    } reader{readerActive_};
    bool waited = false;
    uint64_t deadline = kNever;
    for (;;) {
        got += Take(out + got, count - got);
        *received = got;
        if (got == count) return true;
        // What arrived before the connection ended is still delivered; the next read fails.
        if (lost_) return got > 0;
        // A cut read returns what it has, as at its time-out.
        if (cut_) return true;
        if (!waited) {
            deadline = ScaledDeadline(timeouts_.readTotalTimeoutConstant);
            readerActive_ = true;
            waited = true;
        }
        const Socket socket = socket_;
        const Socket waker = waker_;
        lock.unlock();
        // Any readiness (data, end, error, a cut) is sorted out by the next round.
        const bool over =
            Passed(deadline) || WaitOrCut(socket, waker, net::kReadable, deadline) == 0;
        lock.lock();
        if (over) return true;
    }
}

// Reads of fewer than kDirectRead bytes are served from the input buffer, which one receive
// fills for many of them; a larger read with nothing parsed ahead of it takes the socket's bytes
// straight into the caller's buffer.
constexpr uint32_t kDirectRead = 1024;

uint32_t Rfc2217Device::Take(uint8_t* out, uint32_t count) {
    uint32_t got = TakeInput(out, count);
    if (got == count) return got;
    // The input buffer is empty now.
    // Decided on the read's size, not on what is left of it: a large read whose start came
    // from the input buffer takes the rest straight from the socket too.
    if (count >= kDirectRead) return got + ReceiveInto(out + got, count - got);
    Pump();
    return got + TakeInput(out + got, count - got);
}

bool Rfc2217Device::Write(const void* data, uint32_t count, uint32_t* written) {
    return Transmit(static_cast<const uint8_t*>(data), count, true, written);
}

bool Rfc2217Device::ClearError(uint32_t* inQueue) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!readerActive_) Pump();
    *inQueue = static_cast<uint32_t>(rxCount_);
    return !lost_ || rxCount_ > 0;
}

bool Rfc2217Device::GetModemStatus(uint32_t* status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!readerActive_) Pump();
    // With the connection gone the lines are unknown: report them off and fail.
    *status = lost_ ? 0 : modemState_;
    return !lost_;
}

bool Rfc2217Device::Escape(int function) {
    uint8_t value;
    switch (function) {
        case kSetDtr:
            value = kControlDtrOn;
            break;
        case kClrDtr:
            value = kControlDtrOff;
            break;
        case kSetRts:
            value = kControlRtsOn;
            break;
        case kClrRts:
            value = kControlRtsOff;
            break;
        default:
            return false;
    }
    uint8_t frame[8];
    uint32_t sent = 0;
    return Transmit(frame, static_cast<uint32_t>(ComPortFrame(kSetControl, value, frame)), false,
                    &sent);
}

bool Rfc2217Device::GetState(Dcb& dcb) {
    std::lock_guard<std::mutex> lock(mu_);
    dcb = dcb_;
    return true;
}

// Sends every setting each time; the server answers each, and the answers are not awaited.
bool Rfc2217Device::SetState(const Dcb& dcb) {
    static constexpr uint8_t kParity[] = {kParityNone, kParityOdd, kParityEven, kParityMark,
                                          kParitySpace};
    static constexpr uint8_t kStop[] = {kStopOne, kStopOneAndHalf, kStopTwo};
    if (dcb.byteSize < 5 || dcb.byteSize > 8 || dcb.parity > kSpaceParity ||
        dcb.stopBits > kTwoStopBits)
        return false;
    uint8_t frames[128];
    std::size_t used = 0;
    if (dcb.baudRate != 0) {  // 0 would ask the server for its rate instead of setting one
        const uint8_t baud[4] = {
            static_cast<uint8_t>(dcb.baudRate >> 24), static_cast<uint8_t>(dcb.baudRate >> 16),
            static_cast<uint8_t>(dcb.baudRate >> 8), static_cast<uint8_t>(dcb.baudRate)};
        used += ComPortFrame(kSetBaudRate, baud, sizeof baud, frames + used);
    }
    used += ComPortFrame(kSetDataSize, dcb.byteSize, frames + used);
    used += ComPortFrame(kSetParity, kParity[dcb.parity], frames + used);
    used += ComPortFrame(kSetStopSize, kStop[dcb.stopBits], frames + used);
    bool hardwareFlow = dcb.fOutxCtsFlow || dcb.fRtsControl == kRtsControlHandshake;
    uint8_t flow = hardwareFlow ? kControlHardwareFlow
                   : dcb.fOutX  ? kControlXonXoff
                                : kControlNoFlow;
    used += ComPortFrame(kSetControl, flow, frames + used);
    // DTR handshake has no network counterpart; the line is raised as with DTR enabled.
    uint8_t dtr = dcb.fDtrControl == kDtrControlDisable ? kControlDtrOff : kControlDtrOn;
    used += ComPortFrame(kSetControl, dtr, frames + used);
    if (!hardwareFlow) {  // with hardware flow control the server drives RTS itself
        uint8_t rts = dcb.fRtsControl == kRtsControlDisable ? kControlRtsOff : kControlRtsOn;
        used += ComPortFrame(kSetControl, rts, frames + used);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        dcb_ = dcb;
    }
    uint32_t sent = 0;
    return Transmit(frames, static_cast<uint32_t>(used), false, &sent);
}

bool Rfc2217Device::GetTimeouts(CommTimeouts& timeouts) {
    std::lock_guard<std::mutex> lock(mu_);
    timeouts = timeouts_;
    return true;
}

bool Rfc2217Device::SetTimeouts(const CommTimeouts& timeouts) {
    std::lock_guard<std::mutex> lock(mu_);
    timeouts_ = timeouts;
    return true;
}

// The connection is shut down, which wakes a call waiting on the socket, and counts as lost, so
// that the call and every later one fail; the socket itself is closed by Close.
void Rfc2217Device::Interrupt() {
    std::lock_guard<std::mutex> lock(mu_);
    if (socket_ != net::kNoSocket) net::Shutdown(socket_);
    if (!lost_) interrupted_ = true;
    lost_ = true;
    rxCount_ = 0;
}

int Rfc2217Device::WaitOrCut(Socket socket, Socket waker, unsigned want, uint64_t deadline) {
    if (waker == net::kNoSocket) return static_cast<int>(net::Wait(socket, want, deadline));
    net::PollEntry entries[2] = {{socket, want, 0}, {waker, net::kReadable, 0}};
    const int ready = net::Poll(entries, 2, deadline);
    return ready < 0 ? 1 : ready;  // a failed wait: the next round finds out why
}

// The waiting calls wake and return what they have; the waker stays readable until EndCut, so
// that a call that comes meanwhile does not wait either.
void Rfc2217Device::BeginCut() {
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = true;
    if (waker_ != net::kNoSocket) net::Wake(waker_);
}

void Rfc2217Device::EndCut() {
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = false;
    if (waker_ != net::kNoSocket) net::Drain(waker_);
}

// An idle connection is read without waiting, so that a server that closed it is noticed
// without a call on the line.
bool Rfc2217Device::Gone() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!readerActive_) Pump();
    return lost_ && !interrupted_;
}

// Closing never waits for the server: a call still in Read wakes (the socket is shut down) and
// fails.
bool Rfc2217Device::Close() {
    Release();
    return true;
}

}  // namespace

SerialDevice* Rfc2217Open(const char* url, OpenFailure* why) {
    char host[kHostRoom];
    uint16_t port = 0;
    if (!ParseUrl(url, host, &port)) {
        DescribeOpenFailure(why, "%s: not an rfc2217://host:port address", url);
        return nullptr;
    }
    if (Rfc2217Device* claimed = g_devices.Claim()) {
        Rfc2217Device& device = *claimed;
        const OpenStage stage = device.Connect(host, port);
        if (stage == OpenStage::kOpen) return &device;
        const unsigned ms = static_cast<unsigned>(g_openTimeoutMs.load());
        switch (stage) {
            case OpenStage::kNoConnection:
                switch (device.ConnectFailureSeen()) {
                    case net::ConnectFailure::kRefused:
                        DescribeOpenFailure(why,
                                            "%s: no connection: refused (nothing listens "
                                            "on that port)",
                                            url);
                        break;
                    case net::ConnectFailure::kNoAnswer:
                        DescribeOpenFailure(why, "%s: no connection: no answer within %u ms", url,
                                            ms);
                        break;
                    case net::ConnectFailure::kUnknownHost:
                        DescribeOpenFailure(why, "%s: no connection: unknown host %s", url, host);
                        break;
                    default:
                        DescribeOpenFailure(why, "%s: no connection: the host cannot be reached",
                                            url);
                        break;
                }
                break;
            case OpenStage::kClosed:
                DescribeOpenFailure(why,
                                    "%s: connected, but closed by the server before it took "
                                    "serial port control (RFC 2217 COM-PORT-OPTION)",
                                    url);
                break;
            case OpenStage::kOptionRefused:
                DescribeOpenFailure(why,
                                    "%s: connected, but the server refused serial port control "
                                    "(RFC 2217 COM-PORT-OPTION)",
                                    url);
                break;
            default:
                DescribeOpenFailure(why,
                                    "%s: connected, but the server did not take serial port "
                                    "control (RFC 2217 COM-PORT-OPTION) within %u ms",
                                    url, ms);
                break;
        }
        device.Release();
        return nullptr;
    }
    DescribeOpenFailure(why, "%s: too many network ports open", url);
    return nullptr;
}

void Rfc2217SetOpenTimeoutMs(uint32_t realMs) {
    g_openTimeoutMs.store(realMs);
}

}  // namespace platform
