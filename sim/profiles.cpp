#include "profiles.h"

#include <algorithm>
#include <iterator>

namespace sim {
namespace {

// X level rows: connectSpeed, dialTone, busy, noAnswer, ringing, blacklist.
constexpr XLevel kAll{true, true, true, true, false, true};
constexpr XLevel kBasic{false, false, false, false, false, false};

// Rockwell-chipset speed codes (shared by the chipset's OEM modems).
constexpr SpeedCode kRockwellConnect[] = {
    {1200, 5},   {2400, 10},  {4800, 11},  {9600, 12},  {7200, 13},   {12000, 14},
    {14400, 15}, {19200, 16}, {38400, 17}, {57600, 18}, {115200, 19}, {16800, 59},
    {21600, 61}, {24000, 62}, {26400, 63}, {28800, 64}, {31200, 91},  {33600, 84},
};
constexpr SpeedCode kRockwellCarrier[] = {
    {300, 40},   {1200, 46},  {2400, 47},  {4800, 48},  {7200, 49},  {9600, 50},
    {12000, 51}, {14400, 52}, {16800, 53}, {19200, 54}, {21600, 55}, {24000, 56},
    {26400, 57}, {28800, 58}, {31200, 78}, {33600, 79},
};
// USRobotics Courier: its own numbering, not the Rockwell one.
constexpr SpeedCode kCourierConnect[] = {
    {1200, 5},   {2400, 10},  {4800, 18},  {7200, 20},  {9600, 13},   {12000, 21},  {14400, 25},
    {16800, 43}, {19200, 85}, {21600, 91}, {24000, 99}, {26400, 103}, {28800, 107},
};
// GSM CSD with the radio link protocol (AT\V1): the codes of the "/RLP" forms.
constexpr SpeedCode kGsmConnect[] = {{2400, 47}, {4800, 48}, {9600, 49}, {14400, 50}};

// Rockwell X0..X4: X1 adds the speed, X2 dial tone, X3 busy (and the ringback watch that gives
// NO ANSWER), X4 both and the blacklist codes (X0-X3 answer ERROR instead).
constexpr XLevel kRockwellLevels[8] = {
    kBasic,
    {true, false, false, false, false, false},
    {true, true, false, false, false, false},
    {true, false, true, true, false, false},
    {true, true, true, true, false, true},
    {true, true, true, true, false, true},
    {true, true, true, true, false, true},
    {true, true, true, true, false, true},
};

const ModemProfile kProfiles[] = {
    {
        .key = "generic",
        .family = "Generic Hayes modem (the sim's original: one result code per dial)",
        .manual = "none: the basic Hayes result code set",
        .echo = true,
        .x = 4,
        .w = 0,
        .maxX = 255,
        .maxW = 255,
        .levels = {kAll, kAll, kAll, kAll, kAll, kAll, kAll, kAll},
        .noDialToneText = "NO DIALTONE",
        .noAnswerCode = 8,
        .ringingCode = -1,
        // The classic Hayes-compatible codes, for the outcomes the original modem never gave.
        .delayedCode = 24,
        .blacklistedCode = 32,
        .blacklistFallback = "NO CARRIER",
        .blacklistFallbackCode = 3,
        .connectSuffix = "",
        .connectCodes = nullptr,
        .connectCodeCount = 0,
        .reportsAtW = 0,
        .dceSpeedAtW = 0,
        .carrierCodes = nullptr,
        .carrierCodeCount = 0,
        .protocolText = "",
        .protocolCode = 0,
        .compressionText = "",
        .compressionCode = 0,
        .ringText = "RING",
        .callerLines = CallerLines::kNone,
        .timing = {.handshakeMs = 1000,
                   .firstRingbackMs = 0,
                   .ringbackPeriodMs = 0,
                   .protocolMs = 0,
                   .callerIdMs = 0,
                   .escapeReplyMs = 0,
                   .hangupReplyMs = 0},
    },
    {
        .key = "westermo-td34",
        .family = "Westermo TD-34 industrial V.34 telephone modem (DIN rail, PSTN)",
        .manual = "Westermo TD-34 LV/HV Installation Manual, Advanced Industrial Telemodem V.34 "
                  "(6610-2203)",
        .echo = true,
        .x = 4,
        .w = 0,
        .maxX = 4,
        .maxW = 2,
        .levels = {kRockwellLevels[0], kRockwellLevels[1], kRockwellLevels[2], kRockwellLevels[3],
                   kRockwellLevels[4], kRockwellLevels[5], kRockwellLevels[6], kRockwellLevels[7]},
        .noDialToneText = "NO DIALTONE",
        .noAnswerCode = 8,
        .ringingCode = -1,
        .delayedCode = 24,
        .blacklistedCode = 32,
        .blacklistFallback = "ERROR",
        .blacklistFallbackCode = 4,
        .connectSuffix = "",
        .connectCodes = kRockwellConnect,
        .connectCodeCount = std::size(kRockwellConnect),
        .reportsAtW = 1u << 1,
        .dceSpeedAtW = 1u << 2,
        .carrierCodes = kRockwellCarrier,
        .carrierCodeCount = std::size(kRockwellCarrier),
        .protocolText = "PROTOCOL: LAPM",
        .protocolCode = 77,
        .compressionText = "COMPRESSION: V.42 bis",
        .compressionCode = 67,
        .ringText = "RING",
        .callerLines = CallerLines::kNone,
        // European ringback: 1 s on, 4 s off. V.34 training takes seconds.
        .timing = {.handshakeMs = 6000,
                   .firstRingbackMs = 4000,
                   .ringbackPeriodMs = 5000,
                   .protocolMs = 500,
                   .callerIdMs = 0,
                   .escapeReplyMs = 0,
                   .hangupReplyMs = 0},
    },
    {
        .key = "rockwell-v90",
        .family = "Rockwell/Conexant chipset consumer V.90 modems (RCV56ACx and their OEM models)",
        .manual = "AT Commands for RC288ACx and RC144ACx Modem Families, Reference Manual "
                  "(Rockwell, Order No. 1048P); Zoltrix AT Command Manual for Zoltrix K56Flex & "
                  "V.90 Models (RCV56ACx chipset)",
        .echo = true,
        .x = 4,
        .w = 0,
        .maxX = 4,
        .maxW = 2,
        .levels = {kRockwellLevels[0], kRockwellLevels[1], kRockwellLevels[2], kRockwellLevels[3],
                   kRockwellLevels[4], kRockwellLevels[5], kRockwellLevels[6], kRockwellLevels[7]},
        .noDialToneText = "NO DIALTONE",
        .noAnswerCode = 8,
        .ringingCode = -1,
        .delayedCode = 24,
        .blacklistedCode = 32,
        .blacklistFallback = "ERROR",
        .blacklistFallbackCode = 4,
        .connectSuffix = "",
        .connectCodes = kRockwellConnect,
        .connectCodeCount = std::size(kRockwellConnect),
        .reportsAtW = 1u << 1,
        .dceSpeedAtW = 1u << 2,
        .carrierCodes = kRockwellCarrier,
        .carrierCodeCount = std::size(kRockwellCarrier),
        .protocolText = "PROTOCOL: LAPM",
        .protocolCode = 77,
        .compressionText = "COMPRESSION: V.42 bis",
        .compressionCode = 67,
        .ringText = "RING",
        // Run with caller ID on (#CID=1), as sites that log their callers do.
        .callerLines = CallerLines::kDateTimeNmbr,
        // North American ringback: 2 s on, 4 s off.
        .timing = {.handshakeMs = 8000,
                   .firstRingbackMs = 4000,
                   .ringbackPeriodMs = 6000,
                   .protocolMs = 500,
                   .callerIdMs = 1500,
                   .escapeReplyMs = 0,
                   .hangupReplyMs = 0},
    },
    {
        .key = "usr-courier",
        .family = "USRobotics Courier V.Everything / 56K Business modems (V.90/V.92)",
        .manual = "U.S. Robotics Courier V.34 Manual; Courier 56K Business Modem Command "
                  "Reference",
        .echo = true,
        .x = 7,  // the Courier's factory default
        .w = 0,
        .maxX = 7,
        .maxW = 2,
        // X1 adds the speeds, X2 NO DIAL TONE, X3 BUSY, X4 both, X5 RINGING (and VOICE), X6
        // all but BUSY, X7 all but NO DIAL TONE. NO ANSWER needs the "@" dial modifier.
        .levels =
            {
                kBasic,
                {true, false, false, false, false, false},
                {true, true, false, false, false, false},
                {true, false, true, false, false, false},
                {true, true, true, false, false, false},
                {true, false, false, false, true, false},
                {true, true, false, false, true, false},
                {true, false, true, false, true, false},
            },
        .noDialToneText = "NO DIAL TONE",
        .noAnswerCode = 8,
        .ringingCode = 11,
        .delayedCode = 0,
        .blacklistedCode = 0,
        .blacklistFallback = "NO CARRIER",  // no blacklist codes: the call just fails
        .blacklistFallbackCode = 3,
        .connectSuffix = "/ARQ",  // error control shown (&A1)
        .connectCodes = kCourierConnect,
        .connectCodeCount = std::size(kCourierConnect),
        .reportsAtW = 0,
        .dceSpeedAtW = 0,
        .carrierCodes = nullptr,
        .carrierCodeCount = 0,
        .protocolText = "",
        .protocolCode = 0,
        .compressionText = "",
        .compressionCode = 0,
        .ringText = "RING",
        .callerLines = CallerLines::kNone,
        .timing = {.handshakeMs = 8000,
                   .firstRingbackMs = 4000,
                   .ringbackPeriodMs = 6000,
                   .protocolMs = 0,
                   .callerIdMs = 0,
                   .escapeReplyMs = 0,
                   .hangupReplyMs = 0},
    },
    {
        .key = "siemens-mc35i",
        .family = "Siemens/Cinterion MC35i GSM terminal (CSD data calls)",
        .manual = "Siemens Cellular Engines MC35i AT Command Set (MC35i_ATC_V01.02)",
        .echo = true,
        .x = 4,
        .w = 0,
        .maxX = 4,
        .maxW = 0,
        .levels =
            {
                kBasic,
                {true, false, false, false, false, false},
                {true, true, false, false, false, false},
                {true, false, true, false, false, false},
                {true, true, true, false, false, false},
                {true, true, true, false, false, false},
                {true, true, true, false, false, false},
                {true, true, true, false, false, false},
            },
        .noDialToneText = "NO DIALTONE",  // no network: dialling impossible
        .noAnswerCode = 8,                // not in its code list: an unanswered call is NO CARRIER
        .ringingCode = -1,
        .delayedCode = 0,
        .blacklistedCode = 0,
        .blacklistFallback = "NO CARRIER",  // barred calls end NO CARRIER (cause in +CEER)
        .blacklistFallbackCode = 3,
        .connectSuffix = "/RLP",  // AT\V1, the factory setting
        .connectCodes = kGsmConnect,
        .connectCodeCount = std::size(kGsmConnect),
        .reportsAtW = 0,
        .dceSpeedAtW = 0,
        .carrierCodes = nullptr,
        .carrierCodeCount = 0,
        .protocolText = "",
        .protocolCode = 0,
        .compressionText = "",
        .compressionCode = 0,
        // Run with +CRC=1 and +CLIP=1, the usual set-up for answering data calls.
        .ringText = "+CRING: REL ASYNC",
        .callerLines = CallerLines::kClip,
        // No ringback tones reach a GSM terminal adapter. Hanging up a CSD call waits for the
        // network's release.
        .timing = {.handshakeMs = 5000,
                   .firstRingbackMs = 0,
                   .ringbackPeriodMs = 0,
                   .protocolMs = 0,
                   .callerIdMs = 0,
                   .escapeReplyMs = 0,
                   .hangupReplyMs = 2000},
    },
};

int CodeOf(const SpeedCode* codes, size_t count, uint32_t speed, int otherwise) {
    for (size_t i = 0; i < count; ++i)
        if (codes[i].speed == speed) return codes[i].code;
    return otherwise;
}

void Add(std::vector<TimedOutput>& output, uint32_t atMs, std::string bytes) {
    if (!bytes.empty()) output.push_back(TimedOutput{atMs, std::move(bytes)});
}

}  // namespace

const ModemProfile* FindProfile(std::string_view key) {
    for (const ModemProfile& profile : kProfiles)
        if (key == profile.key) return &profile;
    return nullptr;
}

std::vector<const ModemProfile*> AllProfiles() {
    std::vector<const ModemProfile*> all;
    for (const ModemProfile& profile : kProfiles)
        all.push_back(&profile);
    return all;
}

const ModemProfile& GenericProfile() {
    return kProfiles[0];
}

namespace profile_text {

const XLevel& LevelOf(const ModemProfile& profile, unsigned x) {
    return profile.levels[std::min(x, 7u)];
}

std::string Result(const ResultSettings& settings, std::string_view text, int code, char cr,
                   char lf) {
    if (settings.quiet) return {};
    if (!settings.verbose) return std::to_string(code) + cr;
    std::string framed{cr, lf};
    return framed.append(text) + cr + lf;
}

std::string Info(const ResultSettings& settings, std::string_view text, char cr, char lf) {
    if (settings.quiet) return {};
    std::string framed = settings.verbose ? std::string{cr, lf} : std::string();
    return framed.append(text) + cr + lf;
}

std::string DialEndResult(const ModemProfile& profile, const ResultSettings& settings, DialEnd end,
                          char cr, char lf) {
    const XLevel& level = LevelOf(profile, settings.x);
    auto noCarrier = [&] { return Result(settings, "NO CARRIER", 3, cr, lf); };
    switch (end) {
        case DialEnd::kConnect:
            return Connect(profile, settings, 0, cr, lf);
        case DialEnd::kBusy:
            return level.busy ? Result(settings, "BUSY", 7, cr, lf) : noCarrier();
        case DialEnd::kNoAnswer:
            return level.noAnswer ? Result(settings, "NO ANSWER", profile.noAnswerCode, cr, lf)
                                  : noCarrier();
        case DialEnd::kNoCarrier:
            return noCarrier();
        case DialEnd::kNoDialTone:
            return level.dialTone ? Result(settings, profile.noDialToneText, 6, cr, lf)
                                  : noCarrier();
        case DialEnd::kDelayed:
        case DialEnd::kBlacklisted:
            if (!level.blacklist)
                return Result(settings, profile.blacklistFallback, profile.blacklistFallbackCode,
                              cr, lf);
            return end == DialEnd::kDelayed
                       ? Result(settings, "DELAYED", profile.delayedCode, cr, lf)
                       : Result(settings, "BLACKLISTED", profile.blacklistedCode, cr, lf);
    }
    return noCarrier();
}

std::string Connect(const ModemProfile& profile, const ResultSettings& settings, uint32_t speed,
                    char cr, char lf) {
    const XLevel& level = LevelOf(profile, settings.x);
    if (!level.connectSpeed || speed == 0) return Result(settings, "CONNECT", 1, cr, lf);
    // Appended piece by piece: GCC 12 at -O3 warns falsely about " " + std::to_string(...)
    // (-Wrestrict, its bug 105329).
    std::string text = "CONNECT";
    text.append(" ").append(std::to_string(speed)).append(profile.connectSuffix);
    return Result(settings, text, CodeOf(profile.connectCodes, profile.connectCodeCount, speed, 1),
                  cr, lf);
}

std::string Ringing(const ModemProfile& profile, const ResultSettings& settings, char cr, char lf) {
    if (profile.ringingCode < 0 || !LevelOf(profile, settings.x).ringing) return {};
    return Result(settings, "RINGING", profile.ringingCode, cr, lf);
}

std::vector<std::string> CarrierReports(const ModemProfile& profile, const ResultSettings& settings,
                                        uint32_t speed, char cr, char lf) {
    if (settings.w >= 32 || (profile.reportsAtW & (1u << settings.w)) == 0) return {};
    std::string carrier = "CARRIER";
    carrier.append(" ").append(std::to_string(speed));
    std::string protocol = Result(settings, profile.protocolText, profile.protocolCode, cr, lf);
    protocol += Result(settings, profile.compressionText, profile.compressionCode, cr, lf);
    return {Result(settings, carrier,
                   CodeOf(profile.carrierCodes, profile.carrierCodeCount, speed, 40), cr, lf),
            protocol};
}

bool RingsBefore(DialEnd end) {
    return end == DialEnd::kConnect || end == DialEnd::kNoAnswer || end == DialEnd::kNoCarrier;
}

}  // namespace profile_text

DialScript ScriptDial(const ModemProfile& profile, const ResultSettings& settings, DialEnd end,
                      uint32_t ringMs, uint32_t speed) {
    using namespace profile_text;
    DialScript script;
    const uint32_t period = profile.timing.ringbackPeriodMs;
    if (RingsBefore(end) && period > 0) {
        std::string ringing = Ringing(profile, settings);
        for (uint64_t at = profile.timing.firstRingbackMs; at < ringMs && !ringing.empty();
             at += period)
            Add(script.output, static_cast<uint32_t>(at), ringing);
    }
    if (end != DialEnd::kConnect) {
        Add(script.output, ringMs, DialEndResult(profile, settings, end));
        return script;
    }
    uint32_t carrier = ringMs + profile.timing.handshakeMs;
    std::vector<std::string> reports = CarrierReports(profile, settings, speed);
    if (!reports.empty()) {
        Add(script.output, carrier, reports[0]);
        carrier += profile.timing.protocolMs;
        Add(script.output, carrier, reports[1]);
    }
    Add(script.output, carrier, Connect(profile, settings, speed));
    script.carrierAtMs = carrier;
    return script;
}

std::vector<TimedOutput> ScriptRing(const ModemProfile& profile, const ResultSettings& settings,
                                    unsigned ringNumber, std::string_view callerNumber) {
    return profile_text::RingLines(profile, settings, ringNumber, callerNumber);
}

std::vector<TimedOutput> profile_text::RingLines(const ModemProfile& profile,
                                                 const ResultSettings& settings,
                                                 unsigned ringNumber, std::string_view callerNumber,
                                                 char cr, char lf) {
    auto Info = [&](std::string_view text) { return profile_text::Info(settings, text, cr, lf); };
    std::vector<TimedOutput> output;
    std::string ring = profile.ringText == std::string_view("RING")
                           ? profile_text::Result(settings, "RING", 2, cr, lf)
                           : Info(profile.ringText);
    std::string number(callerNumber);
    switch (profile.callerLines) {
        case CallerLines::kNone:
            Add(output, 0, ring);
            break;
        case CallerLines::kClip:
            Add(output, 0, ring + Info("+CLIP: \"" + number + "\",129"));
            break;
        case CallerLines::kDateTimeNmbr:
            Add(output, 0, ring);
            // The exchange sends the caller's number once, between the first and second rings.
            // The sim has no calendar: a fixed date and time.
            if (ringNumber == 1)
                Add(output, profile.timing.callerIdMs,
                    Info("DATE = 0101") + Info("TIME = 1200") + Info("NMBR = " + number));
            break;
    }
    return output;
}

}  // namespace sim
