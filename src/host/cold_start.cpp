// Cold start, port initialisation and the parameter change.
#include <cstdio>
#include <cstring>

#include "host/lifecycle.h"
#include "initfile/initfile.h"
#include "korva/zunpro.h"
#include "pool/pool.h"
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
        ConnectionEntry& entry = Connections[reference];
        entry.flags.fetch_and(~kConnConnected);
        entry.port = kNoPort;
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

// Opens a defined port and brings its modem into a known state.
void InitPort(uint8_t index) {
    PortEntry& port = Ports[index];
    if ((port.flags & kDEF) == 0) return;
    platform::OpenFailure why;
    port.device = MMOpenCom(port, &why);
    if (port.device.load() == nullptr) {
        err(kLog, "KORVA> InitPortsAndModems() Error: opening %s", port.deviceName);
        err(kLog, "KORVA> InitPortsAndModems() %s tried %s", port.deviceName, why.text);
        return;
    }
    port.flags.fetch_or(kOPN);
    InitModem(index);
}

}  // namespace

void InitPortsAndModems() {
    char problem[320];
    if (platform::DescribeDeviceMapProblem(problem, sizeof problem))
        err(kLog, "KORVA> InitPortsAndModems() device map %s: no port opens", problem);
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

    const auto* block = static_cast<const KorvaColdStart*>(request->block);
    const bool service = block != nullptr && block->service != 0;
    if (service && Settings.portsNul == 0) InitPortsAndModems();

    // The client is registered before the supervision thread starts, so that the thread's first
    // message wait already carries the identifier. A driver whose host refused its client stays
    // out of service and starts no thread that the host could not pace or stop.
    uint8_t client = 0;
    if ((ZunMkClient("KORVA_CLIENT", 1, 0, &client) & 0xFFFF) != 0) {
        err(kLog, "Korva> ColdStart() Zun5MkClient() failed");
        return 2;
    }
    HostClientId = client;

    if (service && StartTasks() != 0) err(kLog, "KORVA> ColdStart() Error: launching tasks thread");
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
        // A port still open is closed first, so that its handle does not leak and its own
        // second open does not leave it closed. One that cannot be closed keeps its handle and
        // its modem is left as it is.
        for (uint8_t i = 0; i < kPortCount; ++i) {
            if (Ports[i].device.load() != nullptr && MMCloseCom(i) != 0) continue;
            InitPort(i);
        }
    }
    return 0;
}
