// Ports whose device went away (a USB adapter unplugged, the far end of a line closed, a network
// port's server restarted): the supervision closes such a port, ending its line as a lost
// carrier, and reopens it every minute until the device is back, then initialises its modem as
// cold start does. Each step is logged once: the loss, the first failed try, the return.
//
// Only a port that was open and lost its device is reopened. A port that never opened, or whose
// reopening by the host's "COM" failed, is left to the host as before: its device may not exist
// on this machine at all, and trying it every minute would fill the log for nothing. A port the
// host closed with "NUL" is not reopened either: "NUL" cancels a pending reopen.
//
// The port lock keeps dials and the other supervision steps off the port while it is closed and
// reopened. "NUL" takes no port lock; it cancels first and closes after, and the reopen
// publishes the device first and looks at the cancel after, so that one of the two always sees
// the other and a cancelled port does not stay open. Only when both act in the same instant can
// both close it, and the second close then logs its failure.
#include "korva/zunpro.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "serial/modem.h"
#include "serial/serial.h"
#include "state/state.h"
#include "supervision/supervision.h"

namespace {

constexpr const char* kLockName = "CheckDevices()";
constexpr uint32_t kReopenIntervalSeconds = 60;

bool DeviceGone(uint8_t index) {
    DeviceUse use(index);
    return use.handle() != nullptr && use.handle()->Gone();
}

// The port lock held: ends its line as a lost carrier does (its client's next call says "not
// connected") and closes the device. A close that fails leaves the device with the port,
// interrupted; the next cycle tries again, without logging the loss again.
void CloseLostPort(uint8_t index) {
    KORVA_ASSERT_PORT_LOCKED(index);
    PortEntry& port = Ports[index];
    if (port.reopen.exchange(kReopenDue) == kReopenNone)
        err(kLog, "KORVA> CheckDevices() COM%u device %s gone, closing the port", index + 1,
            port.deviceName);
    if ((port.flags & kCON) != 0) {
        ConnectionLock connectionLock(kLockName);
        EndLostLine(index, connectionLock);
    }
    port.reopenTried = platform::ClockSeconds();
    MMCloseCom(index);
}

void CheckOpenPort(uint8_t index) {
    if (!DeviceGone(index)) {
        // Open with a device that works: a host's "COM" brought it back before we did.
        if (Ports[index].reopen.load() != kReopenNone) Ports[index].reopen = kReopenNone;
        return;
    }
    // Asked again under the lock: the host may have closed or reopened the port meanwhile.
    PortLock portLock(index, kLockName);
    if (portLock.held() && DeviceGone(index)) CloseLostPort(index);
}

// The device is open and published. A "NUL" that came while it was being opened has cancelled
// the reopen: the port is closed again and stays closed.
void Reopened(uint8_t index) {
    PortEntry& port = Ports[index];
    if (port.reopen.exchange(kReopenNone) == kReopenNone) {
        MMCloseCom(index);
        return;
    }
    err(kLog, "KORVA> CheckDevices() COM%u device %s back, port reopened", index + 1,
        port.deviceName);
    InitModem(index);
}

// The port lock held, and the reopen still pending.
void TryReopen(uint8_t index) {
    KORVA_ASSERT_PORT_LOCKED(index);
    PortEntry& port = Ports[index];
    port.reopenTried = platform::ClockSeconds();
    platform::OpenFailure why;
    ComHandle handle = MMOpenCom(port, &why);
    if (handle == nullptr) {
        // Only the first failure is logged; a cancelled reopen stays cancelled.
        uint8_t due = kReopenDue;
        if (port.reopen.compare_exchange_strong(due, kReopenFailing))
            err(kLog, "KORVA> CheckDevices() COM%u not reopened, trying every minute: %s",
                index + 1, why.text);
        return;
    }
    ComHandle none = nullptr;
    if (!port.device.compare_exchange_strong(none, handle)) {
        // The host opened the port meanwhile; ours was never published.
        ComClose(handle);
        port.reopen = kReopenNone;
        return;
    }
    Reopened(index);
}

void CheckClosedPort(uint8_t index) {
    PortEntry& port = Ports[index];
    if (port.reopen.load() == kReopenNone ||
        platform::ClockSeconds() - port.reopenTried.load() < kReopenIntervalSeconds)
        return;
    // Held through the open and the modem initialisation, so that no dial takes the port before
    // its modem is ready.
    PortLock portLock(index, kLockName);
    if (!portLock.held() || port.reopen.load() == kReopenNone) return;
    if (port.device.load() != nullptr) {
        port.reopen = kReopenNone;  // reopened by the host's "COM"
        return;
    }
    TryReopen(index);
}

}  // namespace

void CheckDevices() {
    for (uint8_t i = 0; i < kPortCount; ++i) {
        if ((Ports[i].flags & kDEF) == 0) continue;
        if (Ports[i].device.load() != nullptr)
            CheckOpenPort(i);
        else
            CheckClosedPort(i);
    }
}
