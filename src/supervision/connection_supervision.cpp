// Ending connections whose carrier is gone or whose connect time limit has passed.
#include "korva/zunpro.h"
#include "pool/line.h"
#include "pool/pool.h"
#include "pool/port_workers.h"
#include "serial/modem.h"
#include "serial/serial.h"
#include "state/state.h"
#include "supervision/supervision.h"

namespace {

constexpr const char* kLockName = "CheckConnections()";
constexpr const char* kConnectionLockName = "CheckConnection()";

// On a bring-up worker: the hang-up of a line the supervision has detached and cut.
void HangUpEndedLine(uint8_t index) {
    PortLock portLock(index, kLockName);
    // Without the lock the port is still ours: CON keeps everybody else away from it.
    if ((Ports[index].flags.load() & (kCON | kRSV)) != kCON) return;
    ReleasePort(index, kCON, HangUp::kFull);
}

// Ends the line: its entry is detached (still allocated for its client, but without a line),
// the calls inside it are cut, the modem is hung up and the port goes back to the pool. The
// connection mutex guards the table change only and is given back before the seconds of hang-up
// and modem reset: held through them it would outlast the other threads' bounded waits, and a
// dial that got its carrier meanwhile would fail for want of an entry. The port lock keeps
// everybody else off the port until the end.
//
// With MODEM_INIT_PARALLEL and `onWorker`, the hang-up goes to the port's bring-up worker once
// the line is detached and cut, so that lines lost together do not hold the cycle for one
// dialogue after another. The port keeps its CON, which keeps every other party off it, until
// the worker has given it back.
void EndConnection(uint8_t index, uint16_t reference, ConnectionLock& connectionLock,
                   bool onWorker) {
    KORVA_ASSERT_PORT_LOCKED(index);
    DetachLine(index, reference);
    LineEnded(reference);
    connectionLock.Release();
    CutLine(index);
    if (onWorker && Settings.modemInitParallel != 0 &&
        HandToPortWorkers(HangUpEndedLine, PortBit(index)))
        return;
    ReleasePort(index, kCON, HangUp::kFull);
}

void EndLost(uint8_t index, ConnectionLock& connectionLock, bool onWorker) {
    const uint16_t reference = Ports[index].connectionRef;
    EndConnection(index, reference, connectionLock, onWorker);
    if (Diagnose())
        err(kLog, "KORVA> CheckConnections() modem COM%u cr %u disconnected", index + 1, reference);
    SoundAlert();
}

}  // namespace

void EndLostLine(uint8_t index, ConnectionLock& connectionLock) {
    EndLost(index, connectionLock, false);
}

namespace {

void SuperviseLine(uint8_t index, ConnectionLock& connectionLock) {
    PortEntry& port = Ports[index];
    const uint16_t reference = port.connectionRef;
    const bool carrier = (GetModemSignals(index, 'g') & kSigDCD) != 0;
    // A connected port without a connection (its client's disconnect could not take the port
    // lock) carries a line nobody uses: it is ended like a lost carrier.
    if (!carrier || reference >= kNoReference) {
        EndLost(index, connectionLock, true);
        return;
    }
    const uint32_t limit = Settings.connectTimeLimit;
    if (limit != 0 && platform::ClockSeconds() - port.connectTime.load() >= limit) {
        if (Diagnose())
            err(kLog, "KORVA> CheckConnections() time limit,  disconnect modem COM%u cr %u",
                index + 1, reference);
        EndConnection(index, reference, connectionLock, true);
        SoundAlert();
    }
}

bool IsConnectedPort(const PortEntry& port) {
    const uint32_t flags = port.flags;
    return (flags & (kDEF | kRSV | kCON)) == (kDEF | kCON) && port.device.load() != nullptr;
}

}  // namespace

void CheckConnections() {
    for (uint8_t i = 0; i < kPortCount; ++i) {
        // A line whose hang-up a worker has is left to it.
        if (!IsConnectedPort(Ports[i]) || PortJobPending(i)) continue;
        PortLock portLock(i, kLockName);
        if (!portLock.held()) continue;
        // Holding the port lock already keeps every other writer of this port's entry away, so
        // a connection mutex that cannot be had is logged and the check goes on without it.
        ConnectionLock connectionLock(kConnectionLockName);
        if (IsConnectedPort(Ports[i])) SuperviseLine(i, connectionLock);
    }
}
