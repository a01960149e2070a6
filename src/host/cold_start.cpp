// Cold start, port initialisation and the parameter change.
#include <cstdio>
#include <cstring>

#include "host/lifecycle.h"
#include "initfile/initfile.h"
#include "korva/version.h"
#include "korva/zunpro.h"
#include "pool/line.h"
#include "pool/pool.h"
#include "pool/port_workers.h"
#include "serial/modem.h"
#include "serial/serial.h"
#include "state/state.h"
#include "supervision/supervision.h"

namespace {

// The line of every connection on an open port is gone: its entry stays allocated for its
// client but is no longer connected, and the port forgets it. An entry being disconnected is
// only detached too: its disconnect then finds no line to hang up and frees the entry itself.
void DisconnectAllPorts() {
    for (uint8_t i = 0; i < kPortCount; ++i) {
        PortEntry& port = Ports[i];
        uint16_t reference = port.connectionRef;
        if (port.device.load() == nullptr || reference >= kNoReference) continue;
        DetachLine(i, reference);
        LineEnded(reference);
        // Also clear the port's side: a stale reference would later end whichever new
        // connection then holds that entry.
        port.flags.fetch_and(~kCON);
        port.connectionRef = kNoReference;
    }
}

// Closes every open port; false at the first that cannot be closed. A port closed on purpose is
// not the supervision's to reopen, also when its device had gone before.
bool CloseAllPorts() {
    for (uint8_t i = 0; i < kPortCount; ++i) {
        Ports[i].reopen = kReopenNone;
        if (Ports[i].device.load() != nullptr && MMCloseCom(i) != 0) return false;
    }
    return true;
}

// Opens a defined port; false when it has no device.
bool OpenPort(uint8_t index) {
    PortEntry& port = Ports[index];
    platform::OpenFailure why;
    port.device = MMOpenCom(port, &why);
    if (port.device.load() == nullptr) {
        err(kLog, "KORVA> InitPortsAndModems() Error: opening %s", port.deviceName);
        err(kLog, "KORVA> InitPortsAndModems() %s tried %s", port.deviceName, why.text);
        return false;
    }
    port.flags.fetch_or(kOPN);
    return true;
}

// Opens a defined port and brings its modem into a known state.
void InitPort(uint8_t index) {
    if ((Ports[index].flags & kDEF) == 0) return;
    if (OpenPort(index)) InitModem(index);
}

constexpr const char* kChangeName = "ChangeVpiParams()";

// Somebody's port: a modem dialogue (RSV), a line (CON) or a ring reservation (RIN).
bool InUse(const PortEntry& port) {
    return (port.flags & (kRSV | kCON | kRIN)) != 0 || port.ringCountdown != 0;
}

// Closes and re-initialises one port for the parameter change. The port lock is held from the
// look at its flags until the port is open again and reserved (RSV) for its modem's
// initialisation; the seconds of that dialogue run under the reservation alone, as a dial's do,
// so that no dial takes the port and no ring is taken meanwhile, while the supervision's cycle,
// which waits for no reserved port, goes on.
//
// A port in use keeps its device and its modem hears nothing, now or later. Whoever ends a line
// or a dial hangs the modem up and resets an answering one (ResetPassiveModems), a ring
// reservation that runs out hangs up and the periodic reset re-arms the modem, and every dial
// resets its modem before it dials: a re-initialisation deferred to that moment would add only
// a close and a second hang-up, made by a thread that is just ending a line.
//
// A port without a device (closed by "NUL") carries no line to disturb: whoever still holds RSV
// or CON on it lost its line with the close and only fails its way out, and a RIN left from a
// ring reservation is counted down once the port is open again. It is opened as at cold start.
//
// A port whose lock cannot be had is busy with somebody's modem dialogue: it is left as it is,
// open or closed (LockPort has logged the wait), rather than touched without the lock.
void ReinitialisePort(uint8_t index) {
    PortEntry& port = Ports[index];
    if ((port.flags & kDEF) == 0) return;
    {
        PortLock lock(index, kChangeName);
        if (!lock.held()) return;
        if (port.device.load() != nullptr) {
            if (InUse(port)) return;
            // One that cannot be closed keeps its handle and its modem is left as it is.
            if (MMCloseCom(index) != 0) return;
        }
        // A port closed by "NUL" may still carry the RSV of a dial that failed its way out;
        // that dial clears it, and the modem is then initialised under the lock as before.
        const bool reserve = (port.flags.load() & kRSV) == 0;
        if (!OpenPort(index)) return;
        if (!reserve) {
            InitModem(index);
            return;
        }
        port.flags.fetch_or(kRSV);
    }
    InitModem(index);
    port.flags.fetch_and(~kRSV);
}

PortSet DefinedPorts() {
    PortSet ports = 0;
    for (unsigned i = 0; i < kPortCount; ++i)
        if ((Ports[i].flags & kDEF) != 0) ports |= PortBit(i);
    return ports;
}

// With MODEM_INIT_PARALLEL: one bring-up worker per defined port, made now, at cold start, and
// ended by the supervision's stop. False when none could be started: the ports are then
// brought up one after another.
bool ParallelBringUp() {
    if (Settings.modemInitParallel == 0) return false;
    const PortSet ports = DefinedPorts();
    unsigned count = 0;
    for (unsigned i = 0; i < kPortCount; ++i)
        count += (ports & PortBit(i)) != 0 ? 1 : 0;
    if (count == 0 || StartPortWorkers(count)) return true;
    err(kLog, "KORVA> InitPortsAndModems() MODEM_INIT_PARALLEL: no thread, ports one by one");
    return false;
}

}  // namespace

void InitPortsAndModems() {
    char problem[320];
    if (platform::DescribeDeviceMapProblem(problem, sizeof problem))
        err(kLog, "KORVA> InitPortsAndModems() device map %s: no port opens", problem);
    if (ParallelBringUp() && RunOnPorts(InitPort, DefinedPorts())) return;
    for (uint8_t i = 0; i < kPortCount; ++i)
        InitPort(i);
}

int32_t ColdStart(KorvaRequest* request) {
    err(kGateLog, "KORVA> ColdStart() version compiled on Mar 28 2007 at time 12:12:03");
    if (Settings.startedOnce != 0) {
        err(kLog, "KORVA> ColdStart() KORVA can only be loaded ONCE!");
        return 1;
    }
    Settings.startedOnce = 1;
    if (InitTables() != 0) return 1;
    ReadInitFile(request);
    // The line above is the one hosts have always seen; the build's real release follows it as
    // a line of its own, once the file has said whether DIAGNOSE is on.
    if (Diagnose()) err(kGateLog, "KORVA> version %s", KORVA_VERSION);

    const auto* block = static_cast<const KorvaColdStart*>(request->block);
    const bool service = block != nullptr && block->service != 0;
    if (service && Settings.portsNul == 0) InitPortsAndModems();
    // Without ports to open now, the workers are still made now, for the host's "COM".
    if (service && Settings.portsNul != 0) ParallelBringUp();

    // The client is registered before the supervision thread starts, so that the thread's first
    // message wait already carries the identifier. A driver whose host refused its client stays
    // out of service and starts no thread that the host could not pace or stop.
    uint8_t client = 0;
    // Without the supervision thread nobody would end the bring-up workers at a stop: they end
    // here, and the ports' later dialogues run one after another.
    if ((ZunMkClient("KORVA_CLIENT", 1, 0, &client) & 0xFFFF) != 0) {
        err(kLog, "Korva> ColdStart() Zun5MkClient() failed");
        EndPortWorkers();
        return 2;
    }
    HostClientId = client;

    if (service && StartTasks() != 0) {
        err(kLog, "KORVA> ColdStart() Error: launching tasks thread");
        EndPortWorkers();
    }
    Settings.ready = 1;
    return 0;
}

int32_t ChangeVpiParams(KorvaRequest* request) {
    // The parameter is compared whole: "NUL" exactly, "COM" as a prefix; nothing is copied.
    const char* parameter = static_cast<const char*>(request->block);
    if (parameter == nullptr) return 0;
    if (std::strcmp(parameter, "NUL") == 0) {
        err(kLog, "KORVA: ChangeVpiParams() Changing modem statuses to 'Disconnected' ");
        DisconnectAllPorts();
        err(kLog, "KORVA: ChangeVpiParams() closing ALL open COMM Ports ");
        if (!CloseAllPorts()) return 2;
    }
    if (std::strncmp(parameter, "COM", 3) == 0) {
        err(kLog, "KORVA: ChangeVpiParams() Re-initializing all COM Ports and modems...");
        // An idle port still open is closed first, so that its handle does not leak and its
        // own second open does not leave it closed.
        if (Settings.modemInitParallel != 0 && RunOnPorts(ReinitialisePort, DefinedPorts()))
            return 0;
        for (uint8_t i = 0; i < kPortCount; ++i)
            ReinitialisePort(i);
    }
    return 0;
}
