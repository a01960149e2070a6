// Bringing a freshly opened port's modem into a known state, as cold start does for every port
// and the supervision does for a port whose device came back.
#include "korva/zunpro.h"
#include "serial/command.h"
#include "serial/modem.h"
#include "serial/trace.h"
#include "state/state.h"

namespace {

constexpr uint8_t kExpectOk = 1;

bool SendInitCommand(ComHandle handle, const char* text) {
    return SendCommand(handle, text, Settings.modemCommandTimeout);
}

}  // namespace

// Hang-up, "AT" (twice if need be), the global reset and, for answering modems, auto-answer.
void InitModem(uint8_t index) {
    PortEntry& port = Ports[index];
    DialogueTrace trace(index);
    err(kLog, "KORVA> Hanging Up COM%d modem on startup", index + 1);
    HangUpModem(index);
    DeviceUse use(index);
    ComHandle handle = use.handle();
    if (!SendInitCommand(handle, "AT")) {
        PauseOn(handle, 1000);
        // The second try goes without a purge or a new time-out, as a retry of the same exchange.
        if (ModemCommand("AT\r", kExpectOk, handle) != kModemAccepted) {
            err(kLog, "KORVA> InitPortsAndModems() Warning: modem %s not responding!",
                port.deviceName);
            return;
        }
    }
    PauseOn(handle, 100);
    if (!SendInitCommand(handle, Settings.modemReset)) {
        err(kLog, "KORVA> InitPortsAndModems() Warning: modem %s not responding on reset cmd!",
            port.deviceName);
        return;
    }
    PauseOn(handle, 100);
    if ((port.flags & kINP) != 0 && !SendInitCommand(handle, Settings.autoAnswer)) {
        err(kLog,
            "KORVA> InitPortsAndModems() Warning: modem %s not responding on auto answer cmd!",
            port.deviceName);
    }
}
