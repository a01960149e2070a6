// Re-initialising idle answering ("passive") modems: the global reset command, then auto-answer.
#include "korva/zunpro.h"
#include "pool/pool.h"
#include "pool/port_workers.h"
#include "serial/command.h"
#include "serial/modem.h"
#include "serial/trace.h"
#include "state/state.h"

namespace {

constexpr const char* kLockName = "CheckConnections()";

bool IsIdleAnsweringPort(const PortEntry& port) {
    const uint32_t flags = port.flags;
    return (flags & (kDEF | kINP)) == (kDEF | kINP) && (flags & (kRSV | kCON)) == 0 &&
           port.device.load() != nullptr && port.ringCountdown == 0;
}

void ResetModem(uint8_t index) {
    DialogueTrace trace(index);
    DeviceUse use(index);
    ComHandle handle = use.handle();
    if (handle == nullptr) return;  // closed by a parameter change meanwhile
    const int32_t timeout = Settings.modemCommandTimeout;
    if (!SendCommand(handle, Settings.modemReset, timeout)) {
        if (Diagnose())
            err(kLog, "KORVA> ResetPassiveModems() modem COM%u not responding on reset cmd",
                index + 1);
        // Let a late reply arrive, then throw it away.
        ComPurgeInput(handle);
        ComSetReadTimeout(handle, timeout);
        uint8_t byte = 0;
        if (ComRead(handle, &byte, 1, nullptr) != 0) ComPurgeInput(handle);
        return;
    }
    PauseOn(handle, 100);
    if (!SendCommand(handle, Settings.autoAnswer, timeout) && Diagnose())
        err(kLog, "KORVA> ResetPassiveModems() modem COM%u not responding on auto answer cmd",
            index + 1);
}

// One port, as the sequential loop has it: looked at without the lock, tested again under it,
// since another thread may have taken the port meanwhile.
void ResetIfIdle(uint8_t index) {
    if (!IsIdleAnsweringPort(Ports[index])) return;
    if (LockPort(index, kLockName) != 0) return;
    if (IsIdleAnsweringPort(Ports[index])) ResetModem(index);
    UnlockPort(index, kLockName);
}

PortSet IdleAnsweringPorts() {
    PortSet ports = 0;
    for (unsigned i = 0; i < kPortCount; ++i)
        if (IsIdleAnsweringPort(Ports[i])) ports |= PortBit(i);
    return ports;
}

bool Parallel() {
    return Settings.modemInitParallel != 0;
}

}  // namespace

void ResetPassiveModems(uint8_t port) {
    uint8_t first = 0;
    uint8_t last = kPortCount - 1;
    if (port < kAllPorts) {
        first = last = port;
    } else if (port != kAllPorts) {
        return;
    }
    // All ports at once on the bring-up workers; without them, one after another below.
    if (port == kAllPorts && Parallel() && RunOnPorts(ResetIfIdle, IdleAnsweringPorts())) return;
    for (unsigned i = first; i <= last; ++i)
        ResetIfIdle(static_cast<uint8_t>(i));
}

void StartPassiveModemReset() {
    if (Parallel() && HandToPortWorkers(ResetIfIdle, IdleAnsweringPorts())) return;
    ResetPassiveModems(kAllPorts);
}
