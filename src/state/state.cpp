// The driver's static tables and their initial state.
#include "state/state.h"

#include <cstdio>
#include <cstring>

#include "korva/zunpro.h"

// Every table here is a fixed-size static array; `InitTables` gives the entries their start values
// at cold start, and `ResetStateForTest` brings everything, settings included, back to its
// defaults.
SettingsBlock Settings;
std::atomic<uint32_t> StopFlag{0};
std::array<PortEntry, kPortCount> Ports;
std::array<ConnectionEntry, kConnectionCount> Connections;
std::array<StationEntry, kStationCount> Stations;
uint16_t StationCount = 0;
std::array<DialEntry, kDialCount> DialEntries;
std::array<AlarmSequence, kAlarmSequenceCount> AlarmSequences;
// One 256-byte command per dial entry; `InitTables` empties each by writing a terminator at its
// start.
char DialResetCommands[kDialCount][256];
// Null until `InitTables` opens "KORVA_MUTEX".
platform::NamedMutex* ConnectionMutex = nullptr;
std::atomic<uint8_t> HostClientId{0};

namespace {

// The line after the specified one: which object it was, whose, and what to do about it.
void LogMutexFailure(const char* name) {
    // Logged only when the platform can describe the failure; the text is cut to this buffer's
    // size.
    char description[512];
    if (platform::MutexDescribeFailure(name, description, sizeof description))
        err(kLog, "KORVA> %s", description);
}

}  // namespace

// Returns 0 when every mutex opened, or 1 at the first one that did not, leaving the later ports
// and the other tables as they were.
int InitTables() {
    for (unsigned i = 0; i < kPortCount; ++i) {
        PortEntry& port = Ports[i];
        port.flags = 0;
        port.device = nullptr;
        port.connectionRef = kNoReference;
        port.ringCountdown = 0;
        port.reopen = kReopenNone;
        port.reopenTried = 0;
        char name[32];
        // Port numbers in names and logs are one-based: index 0 gives "KORVA_COM1_MUTEX".
        std::snprintf(name, sizeof name, "KORVA_COM%u_MUTEX", i + 1);
        uint32_t error = 0;
        port.mutex = platform::MutexOpen(name, &error);
        // Each failure logs the error code and the platform's description, then sounds the alert,
        // which stays silent unless `alertSound` is set.
        if (port.mutex == nullptr) {
            err(kLog, "KORVA> ColdStart() ERROR creating/opening COM%u sem, CreateMutex() err %u",
                i + 1, error);
            LogMutexFailure(name);
            SoundAlert();
            return 1;
        }
    }
    for (ConnectionEntry& entry : Connections) {
        entry.flags = 0;
        // A connection entry starts with no port.
        entry.port = kNoPort;
    }
    uint32_t error = 0;
    ConnectionMutex = platform::MutexOpen("KORVA_MUTEX", &error);
    if (ConnectionMutex == nullptr) {
        err(kLog, "KORVA> ColdStart() ERROR creating/opening conn. sem, CreateMutex() err %u",
            error);
        LogMutexFailure("KORVA_MUTEX");
        SoundAlert();
        return 1;
    }
    for (DialEntry& entry : DialEntries) {
        entry.defined = 0;
        entry.vpi = 0;
    }
    for (AlarmSequence& sequence : AlarmSequences) {
        sequence.initials[0] = '\0';
        sequence.requestLength = 0;
    }
    for (StationEntry& station : Stations)
        station.initials[0] = '\0';
    // Only reached once every mutex has opened.
    for (PortEntry& port : Ports)
        port.dedicatedVpi = 0;
    for (char* command : DialResetCommands)
        command[0] = '\0';
    StationCount = 0;
    return 0;
}

// Opens nothing: every port's mutex and `ConnectionMutex` end up null, so a test that needs them
// must call `InitTables` again.
void ResetStateForTest() {
    // A default-constructed block supplies the non-zero defaults copied below, so they follow
    // `SettingsBlock`'s own initializers.
    const SettingsBlock defaults;
    Settings.startedOnce = 0;
    Settings.ready = 0;
    Settings.diagnose = 0;
    Settings.alertSound = 0;
    Settings.trace = 0;
    Settings.ignoreDsr = Settings.ignoreCts = Settings.ignoreCallerId = 0;
    Settings.defaultCallerPlc = defaults.defaultCallerPlc;
    Settings.defaultCallerVpi = defaults.defaultCallerVpi;
    Settings.portsNul = 0;
    Settings.modemInitParallel = 0;
    // Whole arrays are copied, bytes after the terminator included.
    std::memcpy(Settings.modemReset, defaults.modemReset, sizeof defaults.modemReset);
    std::memcpy(Settings.autoAnswer, defaults.autoAnswer, sizeof defaults.autoAnswer);
    Settings.resetPeriod = defaults.resetPeriod;
    Settings.callerIdTimeout = defaults.callerIdTimeout;
    Settings.modemCommandTimeout = defaults.modemCommandTimeout;
    Settings.ringReservedSec = defaults.ringReservedSec;
    Settings.connectTimeLimit = defaults.connectTimeLimit;
    StopFlag = 0;
    for (PortEntry& port : Ports) {
        port.flags = 0;
        port.device = nullptr;
        port.deviceUsers = 0;
        port.lineCalls = 0;
        // Cleared to its full size, so no byte of an earlier name is left behind.
        std::memset(port.deviceName, 0, sizeof port.deviceName);
        port.baudRate = 0;
        port.dataBits = port.stopBits = port.parity = port.options = 0;
        port.connectionRef = 0;
        port.ringCountdown = 0;
        port.reopen = kReopenNone;
        port.reopenTried = 0;
        port.connectTime = 0;
        port.mutex = nullptr;
        port.dedicatedVpi = 0;
    }
    for (ConnectionEntry& entry : Connections) {
        entry.flags = 0;
        entry.port = 0;
        entry.vpi = entry.plc = 0;
        entry.handOver = kHandOverNone;
        entry.gate = 0;
    }
    for (StationEntry& station : Stations)
        station = StationEntry{};
    StationCount = 0;
    for (DialEntry& entry : DialEntries)
        entry = DialEntry{};
    for (AlarmSequence& sequence : AlarmSequences)
        sequence = AlarmSequence{};
    std::memset(DialResetCommands, 0, sizeof DialResetCommands);
    ConnectionMutex = nullptr;
    HostClientId = 0;
}
