// Serial primitives over the platform seam. Every operation here is synchronous and keeps no state
// besides the device's own (only a close waits, for the device's last user); a null handle is
// "not open" and fails cleanly.
#include "serial/serial.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "korva/zunpro.h"
#include "platform/deadline.h"
#include "platform/lasting.h"
#include "platform/timed_wait.h"
#include "serial/trace.h"

namespace {

constexpr uint32_t kOpenReadTimeoutMs = 1000;
constexpr uint32_t kQueueBytes = 1200;
constexpr int32_t kPurgeReadTimeout = 5;  // 50 ms
constexpr uint32_t kPurgeBlock = 512;
constexpr unsigned kPurgeBlockLimit = 128;
// The largest read time-out, in 10 ms units, whose milliseconds fit the device's 32-bit field.
constexpr int32_t kMaxReadTimeout = static_cast<int32_t>(UINT32_MAX / 10);

int32_t Units(uint32_t ms) {
    return static_cast<int32_t>(ms / 10);
}

}  // namespace

void ApplyLineSettings(platform::Dcb& dcb, uint32_t baudRate, uint16_t dataBits, uint16_t stopBits,
                       uint16_t parity, uint16_t options) {
    dcb.baudRate = baudRate;
    // Only the low byte of the three codes is meaningful.
    dcb.byteSize = static_cast<uint8_t>(dataBits & 0xFF);
    dcb.parity = static_cast<uint8_t>(parity & 0xFF);
    dcb.stopBits = static_cast<uint8_t>(stopBits & 0xFF);
    dcb.fBinary = true;
    dcb.fParity = true;
    dcb.fOutxCtsFlow = false;
    dcb.fOutxDsrFlow = false;
    if (options & 0x0101)
        dcb.fDtrControl = platform::kDtrControlEnable;
    else if (options & 0x8000)
        dcb.fDtrControl = platform::kDtrControlHandshake;
    else
        dcb.fDtrControl = platform::kDtrControlDisable;
    dcb.fDsrSensitivity = false;
    dcb.fOutX = false;
    dcb.fInX = false;
    dcb.fErrorChar = false;
    dcb.fNull = false;
    if (options & 0x0202)
        dcb.fRtsControl = platform::kRtsControlEnable;
    else if (options & 0x1000)
        dcb.fRtsControl = platform::kRtsControlHandshake;
    else if (options & 0x2000)
        dcb.fRtsControl = platform::kRtsControlToggle;
    else
        dcb.fRtsControl = platform::kRtsControlDisable;
    dcb.fAbortOnError = false;
    dcb.errorChar = static_cast<char>(0xFC);
}

int ComOpen(const char* name, uint32_t baudRate, uint16_t dataBits, uint16_t stopBits,
            uint16_t parity, uint16_t options, ComHandle* handle, platform::OpenFailure* why) {
    ComHandle device = platform::SerialOpen(name, why);
    *handle = device;
    if (device == nullptr) return 1;
    // After the open every failure closes the device, and the caller gets no dangling handle.
    auto fail = [&](int result, const char* reason) {
        platform::DescribeOpenFailure(why, "%s: %s", name, reason);
        device->Close();
        *handle = nullptr;
        return result;
    };
    platform::Dcb dcb;
    if (!device->GetState(dcb)) return fail(4, "its settings cannot be read");
    platform::CommTimeouts timeouts;
    timeouts.readTotalTimeoutConstant = kOpenReadTimeoutMs;
    if (!device->SetTimeouts(timeouts)) return fail(1, "its time-outs cannot be set");
    ApplyLineSettings(dcb, baudRate, dataBits, stopBits, parity, options);
    if (!device->SetState(dcb))
        return fail(5, "it does not take the line settings of its COM line");
    device->Setup(kQueueBytes, kQueueBytes);  // advisory; its result does not matter
    return 0;
}

namespace {

// The devices being closed, by port: from the moment they are taken from their port until they
// are closed. The dialogues on them end their pauses and waits.
std::atomic<ComHandle> g_closing[kPortCount];

}  // namespace

ComHandle MMOpenCom(const PortEntry& port, platform::OpenFailure* why) {
    ComHandle handle = nullptr;
    if (ComOpen(port.deviceName, port.baudRate, port.dataBits, port.stopBits, port.parity,
                port.options, &handle, why) != 0)
        return nullptr;
    // A device object comes from a fixed pool: one closed at the unloading, and still marked,
    // may come back as this one.
    for (std::atomic<ComHandle>& closing : g_closing) {
        ComHandle same = handle;
        closing.compare_exchange_strong(same, nullptr);
    }
    return handle;
}

int ComClose(ComHandle handle) {
    if (handle == nullptr || !handle->Close()) return 7;
    return 0;
}

namespace {

// The last user of a device wakes the close that waits for it. A mutex and a condition variable
// rather than the counter's own atomic wait: the C++ library of the Windows build (GCC 12's, which
// has no futex there) can lose that wake-up, and the close, with the parameter change or the stop
// behind it, then waited for ever.
//
// A data call must not pay for a wake-up nobody waits for: the last user takes the mutex and
// notifies only while a close is waiting. Each side writes its own counter before it reads the
// other's (both sequentially consistent), so either the user sees the waiting close, or the
// close sees the count at 0 and does not wait.
struct UsersGone {
    std::mutex lock;
    std::condition_variable gone;
    std::atomic<uint32_t> closesWaiting{0};
};

// Never destroyed: the supervision thread may still end its last device use while the process
// runs its exit handlers. Static storage, no heap.
UsersGone& Users() {
    return platform::Lasting<UsersGone>();
}

}  // namespace

DeviceUse::DeviceUse(uint8_t index)
    : port_(index < kPortCount ? &Ports[index] : nullptr), handle_(nullptr) {
    if (port_ == nullptr) return;
    // Counted before the device is read: MMCloseCom takes the device away before it reads the
    // count, so either it sees this use or this use sees no device (both sequentially
    // consistent).
    port_->deviceUsers.fetch_add(1);
    handle_ = port_->device.load();
}

void WakeWaitingClose() {
    if (Users().closesWaiting.load() == 0) return;
    std::lock_guard<std::mutex> guard(Users().lock);
    Users().gone.notify_all();
}

DeviceUse::~DeviceUse() {
    if (port_ == nullptr || port_->deviceUsers.fetch_sub(1) != 1) return;
    if (Users().closesWaiting.load() == 0) return;
    // Taken before the wake-up, so that a closer between its check and its wait cannot miss it.
    std::lock_guard<std::mutex> guard(Users().lock);
    Users().gone.notify_all();
}

namespace {

// The dialogues' pauses, woken when a device is taken from its port. Never destroyed, as Users.
struct Pauses {
    std::mutex lock;
    std::condition_variable closed;
};

Pauses& DialoguePauses() {
    return platform::Lasting<Pauses>();
}

// After a device was marked closing: every pause on it ends.
void WakePauses() {
    Pauses& pauses = DialoguePauses();
    std::lock_guard<std::mutex> guard(pauses.lock);
    pauses.closed.notify_all();
}

// The calls inside the port's device: DeviceUse's, and the client calls inside its line, which
// count themselves once (pool/line.h) rather than twice.
uint32_t InUse(const PortEntry& port) {
    return port.deviceUsers.load() + port.lineCalls.load();
}

void WaitUntilUnused(PortEntry& port) {
    UsersGone& users = Users();
    users.closesWaiting.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(users.lock);
        users.gone.wait(lock, [&port] { return InUse(port) == 0; });
    }
    users.closesWaiting.fetch_sub(1);
}

}  // namespace

int MMCloseCom(uint8_t index) {
    int com = index + 1;
    ComHandle handle = index < kPortCount ? Ports[index].device.exchange(nullptr) : nullptr;
    if (handle != nullptr) {
        // Its calls fail and its dialogue's pauses end, so its users leave at once.
        g_closing[index] = handle;
        handle->Interrupt();
        WakePauses();
        WaitUntilUnused(Ports[index]);
    }
    const int closed = ComClose(handle);
    if (index < kPortCount) g_closing[index] = nullptr;
    if (closed != 0) {
        // The handle goes back to its port, so that a later close can try again; the device
        // has been interrupted and fails every call meanwhile.
        if (handle != nullptr) Ports[index].device.store(handle);
        err(kLog, "KORVA: MMCloseCom() failed to close COM%d !", com);
        return 2;
    }
    err(kLog, "KORVA: MMCloseCom() COM%d closed successfully", com);
    return 0;
}

void ReleasePortDevices() {
    for (PortEntry& port : Ports) {
        ComHandle handle = port.device.exchange(nullptr);
        if (handle == nullptr) continue;
        g_closing[&port - Ports.data()] = handle;
        handle->Interrupt();
        if (InUse(port) == 0) handle->Close();
    }
    WakePauses();
}

bool Closing(ComHandle handle) {
    if (handle == nullptr) return true;
    for (const std::atomic<ComHandle>& closing : g_closing)
        if (closing.load() == handle) return true;
    return false;
}

bool PauseOn(ComHandle handle, uint32_t ms) {
    Pauses& pauses = DialoguePauses();
    const uint64_t end = platform::DriverDeadline(ms);
    std::unique_lock<std::mutex> lock(pauses.lock);
    for (;;) {
        // Looked at under the lock: a close marks the device before it takes the lock to wake
        // us, so it cannot come between this look and the wait.
        if (Closing(handle)) return false;
        const uint64_t now = platform::MonotonicNs();
        if (now >= end) return true;
        platform::WaitAtMost(pauses.closed, lock, end - now);
    }
}

void InterruptPortDevices() {
    for (PortEntry& port : Ports) {
        DeviceUse use(static_cast<uint8_t>(&port - Ports.data()));
        if (use.handle() != nullptr) use.handle()->Interrupt();
    }
}

int32_t ComSetReadTimeout(ComHandle handle, int32_t timeout) {
    platform::CommTimeouts timeouts;
    if (handle == nullptr || !handle->GetTimeouts(timeouts)) return 0;
    // A negative time-out, or one whose milliseconds overflow the device's field, would wrap
    // into some unrelated span; it is refused like a failed write and nothing changes.
    if (timeout < 0 || timeout > kMaxReadTimeout) return 0;
    uint32_t previous = timeouts.readTotalTimeoutConstant;
    uint32_t ms = static_cast<uint32_t>(timeout) * 10;
    if (ms == previous) return Units(previous);
    timeouts.readTotalTimeoutConstant = ms;
    if (!handle->SetTimeouts(timeouts)) return 0;
    return Units(previous);
}

int ComPurgeInput(ComHandle handle) {
    uint32_t queued = 0;
    if (handle != nullptr && handle->ClearError(&queued) && queued == 0) return 0;
    int32_t previous = ComSetReadTimeout(handle, kPurgeReadTimeout);
    uint8_t scratch[kPurgeBlock];
    uint32_t received = 0;
    int result = 0;
    // A line that never stops sending (a fast modem stuck in a data stream) would keep a purge
    // going for ever; 64 KiB is far more than any reply, and the purge ends there.
    unsigned blocks = 0;
    do {
        result = ComRead(handle, scratch, kPurgeBlock, &received);
    } while (result == 0 && received == kPurgeBlock && ++blocks < kPurgeBlockLimit);
    // 0 cannot be told from a failed read of the time-outs, so it is not put back.
    if (previous != 0) ComSetReadTimeout(handle, previous);
    return result != 0 ? 1 : 0;
}

int ComWrite(ComHandle handle, const void* data, uint32_t count, uint32_t* written) {
    uint32_t done = 0;
    if (handle == nullptr || !handle->Write(data, count, &done)) return 7;
    TraceSent(handle, data, done);
    if (written != nullptr) *written = done;
    return done == count ? 0 : 2;
}

int ComRead(ComHandle handle, void* buffer, uint32_t count, uint32_t* received) {
    if (received != nullptr) *received = 0;
    // One request asks for at most 65535 bytes; a count of 0 (mod 65536) asks for nothing.
    uint32_t request = count & 0xFFFF;
    if (request == 0 || handle == nullptr) return 7;
    uint32_t got = 0;
    if (!handle->Read(buffer, request, &got) || got == 0) return 7;
    TraceReceived(handle, buffer, got);
    if (received != nullptr) *received = got;
    return 0;
}

int ComWriteAll(const void* data, uint32_t count, ComHandle handle) {
    return ComWrite(handle, data, count, nullptr) == 0 ? 0 : 2;
}

int ComReadAll(void* buffer, uint32_t expected, ComHandle handle) {
    uint32_t received = 0;
    if (ComRead(handle, buffer, expected, &received) != 0 || received != expected) return 1;
    return 0;
}

uint8_t GetModemSignals(uint8_t index, char selector) {
    // The driver raises DTR and RTS when it configures a port and does not track them after.
    if (selector == 'f') return kSigDTR | kSigRTS;
    if (index >= kPortCount) return 0;
    DeviceUse use(index);
    ComHandle handle = use.handle();
    uint32_t status = 0;
    // A port without a device, or whose status cannot be read, shows no input signals.
    if (handle == nullptr || !handle->GetModemStatus(&status)) return 0;
    uint8_t signals = 0;
    if (status & platform::kMsCtsOn) signals |= kSigCTS;
    if (status & platform::kMsDsrOn) signals |= kSigDSR;
    if (status & platform::kMsRingOn) signals |= kSigRIN;
    if (status & platform::kMsRlsdOn) signals |= kSigDCD;
    return signals;
}
