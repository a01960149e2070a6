// Lines as sessions: a client's data calls enter their line, and whoever ends the line cuts the
// calls still inside it before the port hears anything else. Also the one way a port goes back
// to the pool. The map of who may do what, and when, is in line.h.
#include "pool/line.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>

#include "korva/korva.h"
#include "platform/lasting.h"
#include "platform/timed_wait.h"
#include "pool/driver_state.h"
#include "pool/pool.h"
#include "serial/modem.h"

namespace {

// A cut whose calls have not all left after this long (real time) cuts again: a device may let a
// call slip between its look at the cut and its wait (see SerialDevice::BeginCut).
constexpr uint64_t kRecutAfterNs = 20000000;

// The last call to leave a line wakes the cut that waits for it, as DeviceUse wakes a close:
// the leaving call takes the mutex only while a cut is waiting, and each side writes its own
// counter before it reads the other's (both sequentially consistent).
struct CallsGone {
    std::mutex lock;
    std::condition_variable gone;
    std::atomic<uint32_t> cutsWaiting{0};
};

// Never destroyed: a client's call may still be leaving while the process runs its exit
// handlers. Static storage, no heap.
CallsGone& Calls() {
    return platform::Lasting<CallsGone>();
}

// Whether entry `reference` still carries its line on `port`.
bool OnLine(uint16_t reference, uint8_t port) {
    const ConnectionEntry& entry = Connections[reference];
    return (entry.flags.load() & kConnConnected) != 0 && entry.port.load() == port;
}

// The checks of the data functions; on success `port` is the line's port.
int32_t FindLine(uint32_t reference, uint8_t* port) {
    if (int32_t status = CheckDriverState(); status != KORVA_STATUS_OK) return status;
    const uint16_t index = static_cast<uint16_t>(reference);  // only the low 16 bits count
    if (index >= kNoReference) return KORVA_STATUS_BAD_REFERENCE;
    ConnectionEntry& entry = Connections[index];
    const uint32_t flags = entry.flags;
    if ((flags & kConnUsed) == 0) return KORVA_STATUS_BAD_REFERENCE;
    NoteTaken(entry);
    *port = entry.port;
    if ((flags & kConnConnected) == 0 || *port >= kPortCount) return KORVA_STATUS_NOT_CONNECTED;
    return KORVA_STATUS_OK;
}

// Counted on the port before the entry is looked at again: an ender detaches the entry before
// it reads the count, so either it sees this call, or this call sees the line gone (both
// sequentially consistent).
int32_t Enter(uint16_t reference, uint8_t port) {
    Ports[port].lineCalls.fetch_add(1);
    if (OnLine(reference, port)) return KORVA_STATUS_OK;
    Ports[port].lineCalls.fetch_sub(1);
    if (int32_t status = CheckDriverState(); status != KORVA_STATUS_OK) return status;
    return KORVA_STATUS_NOT_CONNECTED;
}

}  // namespace

LineCall::LineCall(uint32_t reference) : reference_(static_cast<uint16_t>(reference)) {
    status_ = FindLine(reference, &port_);
    if (status_ != KORVA_STATUS_OK) return;
    status_ = Enter(reference_, port_);
    if (status_ != KORVA_STATUS_OK) return;
    entered_ = true;
    // Read after the count, as DeviceUse reads it: MMCloseCom takes the device away before it
    // reads the count, so either it waits for this call or this call sees no device.
    handle_ = Ports[port_].device.load();
    // A port closed under a line that still looks connected has no device to use.
    if (handle_ == nullptr) status_ = Failed();
}

LineCall::~LineCall() {
    if (!entered_ || Ports[port_].lineCalls.fetch_sub(1) != 1) return;
    WakeWaitingClose();
    if (Calls().cutsWaiting.load() == 0) return;
    std::lock_guard<std::mutex> guard(Calls().lock);
    Calls().gone.notify_all();
}

bool LineCall::Ended() const {
    return !OnLine(reference_, port_);
}

int32_t LineCall::Failed() const {
    if (StopFlag.load() == 1) return KORVA_STATUS_STOPPED;
    if (port_ < kPortCount && Ended()) return KORVA_STATUS_NOT_CONNECTED;
    return KORVA_STATUS_IO_FAILED;
}

void DetachLine(uint8_t index, uint16_t reference) {
    if (reference >= kNoReference) return;
    ConnectionEntry& entry = Connections[reference];
    if (entry.port.load() != index) return;
    entry.flags.fetch_and(~kConnConnected);
    entry.port = kNoPort;
}

void CutLine(uint8_t index) {
    PortEntry& port = Ports[index];
    DeviceUse use(index);
    ComHandle handle = use.handle();
    CallsGone& calls = Calls();
    calls.cutsWaiting.fetch_add(1);
    if (handle != nullptr) handle->BeginCut();
    {
        std::unique_lock<std::mutex> lock(calls.lock);
        while (port.lineCalls.load() != 0) {
            platform::WaitAtMost(calls.gone, lock, kRecutAfterNs);
            if (port.lineCalls.load() != 0 && handle != nullptr) handle->BeginCut();
        }
    }
    calls.cutsWaiting.fetch_sub(1);
    if (handle != nullptr) handle->EndCut();
}

void ReleasePort(uint8_t index, uint32_t held, HangUp hangUp, uint32_t settleMs) {
    PortEntry& port = Ports[index];
    // A reservation is given back only by its holder: a second release would free somebody
    // else's. (CON may have gone already: "NUL" takes every line from its port without a lock.)
    assert((held & kRSV) == 0 || (port.flags.load() & kRSV) != 0);
    switch (hangUp) {
        case HangUp::kFull:
            HangUpModem(index);
            break;
        case HangUp::kAfterResult:
            HangUpIdleModem(index);
            break;
        case HangUp::kNone:
            break;
    }
    if (settleMs != 0) {
        DeviceUse use(index);
        PauseOn(use.handle(), settleMs);
    }
    if ((held & kCON) != 0) port.flags.fetch_and(~kCON);
    if ((held & kRSV) != 0) port.flags.fetch_and(~kRSV);
    ResetPassiveModems(index);
    port.connectionRef = kNoReference;
}

void CutAllLines() {
    for (uint8_t i = 0; i < kPortCount; ++i) {
        PortEntry& port = Ports[i];
        if ((port.flags.load() & kCON) == 0) continue;
        {
            ConnectionLock connectionLock("CheckConnection()");
            DetachLine(i, port.connectionRef);
        }
        CutLine(i);
    }
}
