// Dialling out: choosing a free dial-out modem and connecting it for a client driver.
#include <cstdio>

#include "korva/korva.h"
#include "korva/zunpro.h"
#include "pool/driver_state.h"
#include "pool/line.h"
#include "pool/pool.h"
#include "serial/command.h"
#include "serial/modem.h"
#include "serial/serial.h"
#include "serial/trace.h"
#include "state/state.h"

namespace {

// A modem that sends without pause after the dial would keep the "NO" scan reading for ever;
// a result code comes within the first few hundred bytes or not at all.
constexpr unsigned kNoScanLimit = 512;

// Whether a port may be tried in a pass, before the lock (a first filter only).
bool Qualifies(const PortEntry& port, bool answering) {
    const uint32_t flags = port.flags;
    return (flags & (kDEF | kOUT)) == (kDEF | kOUT) && ((flags & kINP) != 0) == answering &&
           port.device.load() != nullptr && (flags & (kRSV | kCON)) == 0 && port.ringCountdown == 0;
}

// Reserves `index` when it is still free and serves `vpi`; true when RSV is now ours.
bool Reserve(uint8_t index, uint16_t vpi) {
    PortEntry& port = Ports[index];
    // A port whose lock cannot be had is busy with somebody's modem dialogue: pass it over.
    if (LockPort(index, "GetFreeModem()") != 0) return false;
    const bool free = (port.flags & (kRSV | kCON)) == 0 && port.ringCountdown == 0 &&
                      (port.dedicatedVpi == vpi || port.dedicatedVpi == 0);
    if (free) port.flags.fetch_or(kRSV);
    UnlockPort(index, "GetFreeModem()");
    return free;
}

bool Pass(uint8_t from, bool answering, uint16_t vpi, uint8_t* start) {
    for (unsigned i = from; i < kPortCount; ++i) {
        const auto index = static_cast<uint8_t>(i);
        if (Qualifies(Ports[index], answering) && Reserve(index, vpi)) {
            *start = index;
            return true;
        }
    }
    return false;
}

struct Notices {
    bool dsr = false;
    bool cts = false;
};

// Wakes the modem with "AT" (twice if need be) and resets it; true when both were accepted.
bool PrepareModem(uint8_t index, ComHandle handle, const char* reset) {
    const int32_t timeout = Settings.modemCommandTimeout;
    if (!SendCommand(handle, "AT", timeout)) {
        PauseOn(handle, 1000);
        if (ModemCommand("AT\r", 1, handle) != kModemAccepted) {
            if (Diagnose()) err(kLog, "KORVA> Connect() modem COM%u not responding", index + 1);
            return false;
        }
    }
    PauseOn(handle, 100);
    if (!SendCommand(handle, reset, timeout)) {
        if (Diagnose()) err(kLog, "KORVA> Connect() error resetting modem COM%u", index + 1);
        return false;
    }
    return true;
}

// One look at DSR or CTS during the poll: a low signal ends the poll unless it is ignored, in
// which case it is noted once per call.
void CheckSignal(bool on, uint32_t ignore, bool& noticed, const char* ignoring, const char* failed,
                 uint16_t& counter) {
    if (on) return;
    if (ignore != 0) {
        if (!noticed) err(kLog, "%s", ignoring);
        noticed = true;
    } else {
        err(kLog, "%s", failed);
        counter = 1;
    }
}

// The host has stopped the driver (or is stopping it): a line connected now could never be
// hung up, since every call returns 8 from then on.
bool Stopping() {
    return StopFlag.load() == 1;
}

// Polls the signals once a second for the dial time-out; true when the carrier came. The second
// between two looks is spent reading the modem's output into `output`: a final result code
// other than CONNECT (BUSY, NO CARRIER, ...) means the modem has hung up, and ends the wait at
// once with that code in *result. A stop ends the poll early: the call hangs up rather than keep
// dialling for a line nobody can use.
bool WaitForCarrier(uint8_t index, ComHandle handle, uint16_t seconds, int32_t connectTimeout,
                    Notices& notices, DialOutput& output, DialResult* result) {
    uint16_t counter = seconds;
    bool carrier = false;
    // The looks keep their one-second beat from the poll's start: a look that read output may
    // overrun its second by part of a read's 10 ms unit, which must not add up over a long poll.
    uint64_t look = platform::ClockMs();
    do {
        look += 1000;
        const DialResult said = WatchForResult(handle, look, output);
        if (EndsTheDial(said)) {
            *result = said;
            return false;
        }
        const uint8_t signals = GetModemSignals(index, 'g');
        if ((signals & kSigDCD) != 0) {
            if (Diagnose()) err(kLog, "KORVA> Connect() modem COM%u  connected!", index + 1);
            ComPurgeInput(handle);
            // Any time-out a client passes is logged; one past the range wraps as a 32-bit
            // product rather than overflowing.
            const auto ms = static_cast<int32_t>(static_cast<uint32_t>(connectTimeout) * 10u);
            err(kLog, "KORVA> Connect() Setting modem COM%u connect Timeout to %d mSec", index + 1,
                ms);
            ComSetReadTimeout(handle, connectTimeout);
            carrier = true;
        }
        CheckSignal((signals & kSigDSR) != 0, Settings.ignoreDsr, notices.dsr,
                    "KORVA: Connect() DSR Signal is down. Ignoring DSR",
                    "KORVA: Connect() Failed. DSR Signal is down (Modem not on line)", counter);
        CheckSignal((signals & kSigCTS) != 0, Settings.ignoreCts, notices.cts,
                    "KORVA: Connect() CTS Signal is down. Ignoring CTS",
                    "KORVA: Connect() Failed. CTS Signal is down", counter);
        --counter;
        // A device being closed ("NUL", a lost device) has no carrier to come: the close waits.
    } while (counter != 0 && !carrier && !Stopping() && !Closing(handle));
    return carrier;
}

struct Attempt {
    bool good = false;
    bool carrier = false;
    bool stopped = false;  // the driver stopped during the carrier poll
    // The modem's final result code, when one other than CONNECT ended the dial: the modem is
    // on-hook already.
    DialResult result = DialResult::kNone;
};

void ReportBusy(uint8_t index) {
    err(kLog, "KORVA: MM_Connect() BUSY detected for modem COM%d", index + 1);
}

void ReportNo(uint8_t index, Attempt& attempt) {
    err(kLog, "KORVA: MM_Connect() NO CARRIER detected for modem COM%d", index + 1);
    attempt.good = false;
}

// Dials entry `entry` on the reserved port `index`. What the modem says decides as the modem's
// output would after a full wait: a reply that the dial command's own reply read takes ends the
// call (12) without trying another modem; what comes after it is searched for "N","O" (NO
// CARRIER, NO ANSWER, ...), which sends the call on to the next modem. A final result code ends
// either wait as soon as it is read: the modem is on-hook, so nothing that could change the
// outcome can come any more.
Attempt DialOnce(uint8_t index, unsigned entry, int32_t connectTimeout, Notices& notices) {
    const DialEntry& dial = DialEntries[entry];
    DialogueTrace trace(index);
    DeviceUse use(index);
    ComHandle handle = use.handle();
    Attempt attempt;
    DialOutput output;
    HangUpModem(index);
    const char* reset =
        DialResetCommands[entry][0] != '\0' ? DialResetCommands[entry] : Settings.modemReset;
    if (PrepareModem(index, handle, reset)) {
        attempt.good = true;
        PauseOn(handle, 100);
        // A dial time-out of 0 is refused by the file reader; should one arrive anyway it is
        // taken as the shortest useful one, never as "no limit".
        const uint16_t seconds = dial.timeout != 0 ? dial.timeout : 1;
        char command[96];
        std::snprintf(command, sizeof command, "%s\r", dial.dial);
        ComPurgeInput(handle);
        const DialResult reply = DialCommand(command, static_cast<int32_t>(seconds) * 100, handle);
        attempt.stopped = Stopping();
        if (attempt.stopped) return attempt;
        if (EndsTheDial(reply)) {
            attempt.result = reply;
            if (reply == DialResult::kBusy) ReportBusy(index);
            return attempt;
        }
        // The carrier decides, not the reply: CONNECT without DCD is no connection.
        DialResult later = DialResult::kNone;
        attempt.carrier =
            WaitForCarrier(index, handle, seconds, connectTimeout, notices, output, &later);
        // Checked again after the carrier too: it may have come in the poll that saw the stop.
        attempt.stopped = Stopping();
        if (attempt.stopped) return attempt;
        if (EndsTheDial(later)) {
            // The search would find "N","O" in what the modem has said, or nothing more.
            if (output.sawNo) {
                ReportNo(index, attempt);
            } else {
                attempt.result = later;
                if (later == DialResult::kBusy) ReportBusy(index);
            }
            return attempt;
        }
    }
    if (!attempt.carrier && SearchForNo(handle, output, kNoScanLimit)) ReportNo(index, attempt);
    return attempt;
}

// Gives a dialled modem back to the pool after hanging it up. A modem that ended the dial with a
// result code is on-hook already: it hears the same hang-up without the waits that only a modem
// online needs, so that a busy number is reported at once.
void ReleaseModem(uint8_t index, DialResult result = DialResult::kNone) {
    ReleasePort(index, kRSV, EndsTheDial(result) ? HangUp::kAfterResult : HangUp::kFull);
}

// RSV becomes CON with the new reference and the connect time. RSV makes the port ours, so the
// change is made in one atomic step even if the lock cannot be had.
void MarkConnected(uint8_t index, uint16_t reference) {
    PortEntry& port = Ports[index];
    const bool locked = LockPort(index, "Connect()") == 0;
    port.connectionRef = reference;
    port.connectTime = platform::ClockSeconds();
    uint32_t flags = port.flags.load();
    while (!port.flags.compare_exchange_weak(flags, (flags & ~kRSV) | kCON)) {
    }
    if (locked) UnlockPort(index, "Connect()");
}

}  // namespace

int GetFreeModem(uint8_t* start, uint16_t vpi) {
    const uint8_t b = *start;
    // Dial-only ports first, then ports that also answer; each at most once per call.
    if (b == 0 || b > kPortCount || (Ports[b - 1].flags & kINP) == 0) {
        if (Pass(b, false, vpi, start) || Pass(0, true, vpi, start)) return 0;
    } else if (Pass(b, true, vpi, start)) {
        return 0;
    }
    return KORVA_STATUS_NO_MODEM;
}

extern "C" KORVA_EXPORT int32_t KORVA_Connect(uint16_t dialEntry, int32_t connectTimeout,
                                              uint16_t* reference) {
    if (int32_t status = CheckDriverState(); status != KORVA_STATUS_OK) return status;
    if (dialEntry == 0 || dialEntry > kDialCount || DialEntries[dialEntry - 1].defined == 0)
        return KORVA_STATUS_BAD_DIAL_ENTRY;
    // Without a place for the reference a connected line could never be handed over or hung
    // up: refuse before any modem is touched.
    if (reference == nullptr) return KORVA_STATUS_BAD_REFERENCE;
    const unsigned entry = dialEntry - 1u;
    uint8_t start = 0;
    uint8_t port = 0;
    Notices notices;
    Attempt attempt;
    for (;;) {
        if (GetFreeModem(&start, DialEntries[entry].vpi) != 0) return KORVA_STATUS_NO_MODEM;
        port = start;
        attempt = DialOnce(port, entry, connectTimeout, notices);
        if (attempt.good) break;
        // This modem failed: give it back and try the next one, unless the driver is stopping.
        ReleasePort(port, kRSV, HangUp::kNone);
        if (Stopping()) return KORVA_STATUS_STOPPED;
        start = static_cast<uint8_t>(port + 1);
    }
    if (attempt.stopped) {
        ReleaseModem(port);
        return KORVA_STATUS_STOPPED;
    }
    if (!attempt.carrier) {
        ReleaseModem(port, attempt.result);
        return KORVA_STATUS_NO_CARRIER;
    }
    uint16_t newReference = kNoReference;
    if (AddConnection(4, port, 0, 0, &newReference) != 0) {
        ReleaseModem(port);
        return KORVA_STATUS_TABLE_FULL;
    }
    // The last look before the line is handed out, while RSV still keeps everybody else off the
    // port and nobody but this call knows the new reference.
    if (Stopping()) {
        DeleteConnection(newReference);
        ReleaseModem(port);
        return KORVA_STATUS_STOPPED;
    }
    MarkConnected(port, newReference);
    if (Diagnose()) err(kLog, "KORVA> Connect() cr %u COM%u", newReference, port + 1);
    *reference = newReference;
    return KORVA_STATUS_OK;
}
