// Modem profiles: what a modem family sends while it dials, on carrier and for incoming calls,
// taken from each family's public AT command manual. The simulated modem speaks its profile,
// and ScriptDial / ScriptRing give the same bytes on a timeline of their own, so a test can
// script a modem in virtual time without a World.
//
// Profile "generic" is the sim's original modem: one result code per dial, no reports, X and W
// accepted but without effect, CONNECT numeric code 1 at any speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The modem's settings that shape its output (set by ATE, ATV, ATX, ATW, ATQ).
struct ResultSettings {
    bool echo = true;
    bool verbose = true;
    unsigned x = 4;
    unsigned w = 0;
    bool quiet = false;
};

// How a dial ends, as the exchange decides it.
enum class DialEnd { kConnect, kBusy, kNoAnswer, kNoCarrier, kNoDialTone, kDelayed, kBlacklisted };

struct TimedOutput {
    uint32_t atMs;  // ms after the dial command's CR (or the ring's start)
    std::string bytes;
};

struct DialScript {
    std::vector<TimedOutput> output;    // every byte the modem sends after the echo, in time order
    uint32_t carrierAtMs = UINT32_MAX;  // DCD rises here (kConnect only), stays up
};

// What one ATX level lets through. A report the level does not enable is given as the family's
// manual says (NO CARRIER for BUSY at X0, ...).
struct XLevel {
    bool connectSpeed;  // "CONNECT 9600..." (else bare CONNECT, code 1)
    bool dialTone;      // NO DIALTONE (else the dial runs blind and ends NO CARRIER)
    bool busy;          // BUSY (else NO CARRIER)
    bool noAnswer;      // NO ANSWER after ringback (else NO CARRIER)
    bool ringing;       // RINGING lines during ringback
    bool blacklist;     // DELAYED / BLACKLISTED (else blacklistFallback)
};

struct SpeedCode {
    uint32_t speed;
    uint16_t code;
};

// How an incoming call is announced beyond RING.
enum class CallerLines {
    kNone,
    kDateTimeNmbr,  // "DATE = mmdd", "TIME = hhmm", "NMBR = n" after the first ring (#CID=1)
    kClip,          // "+CLIP: "n",129" after every ring (+CLIP=1)
};

struct ProfileTiming {
    uint32_t handshakeMs;       // far end off-hook to the carrier (the training)
    uint32_t firstRingbackMs;   // dial CR to the first ringback (dial tone wait and dialling)
    uint32_t ringbackPeriodMs;  // one ringback cycle at the far end's exchange
    uint32_t protocolMs;        // CARRIER report to PROTOCOL/COMPRESSION and CONNECT
    uint32_t callerIdMs;        // ring start to the caller-number lines
    uint32_t escapeReplyMs;     // guard time after "+++" passed to its OK
    uint32_t hangupReplyMs;     // ATH0 on a call to its OK (the line's release)
};

struct ModemProfile {
    const char* key;
    const char* family;
    const char* manual;  // the public manual's title the facts were taken from

    // Factory settings.
    bool echo;
    unsigned x;
    unsigned w;
    unsigned maxX;  // ATX above it is an error
    unsigned maxW;

    XLevel levels[8];  // by X level; levels above 7 act as 7

    // Texts and numeric codes.
    const char* noDialToneText;     // "NO DIALTONE" or "NO DIAL TONE"
    uint16_t noAnswerCode;          // NO ANSWER
    int ringingCode;                // RINGING, -1 when the family has none
    uint16_t delayedCode;           // DELAYED
    uint16_t blacklistedCode;       // BLACKLISTED
    const char* blacklistFallback;  // what DELAYED/BLACKLISTED become where not enabled
    uint16_t blacklistFallbackCode;
    const char* connectSuffix;      // appended to "CONNECT <speed>" ("/ARQ", "/RLP"), "" none
    const SpeedCode* connectCodes;  // numeric CONNECT <speed>; an unlisted speed gives 1
    size_t connectCodeCount;

    // W-level reports before CONNECT: CARRIER <speed>, PROTOCOL, COMPRESSION.
    unsigned reportsAtW;   // bit n set: ATWn sends them
    unsigned dceSpeedAtW;  // bit n set: CONNECT reports the line speed (else the DTE's)
    const SpeedCode* carrierCodes;
    size_t carrierCodeCount;
    const char* protocolText;
    uint16_t protocolCode;
    const char* compressionText;
    uint16_t compressionCode;

    // Incoming calls.
    const char* ringText;  // "RING", or "+CRING: REL ASYNC" where +CRC=1 is how it is run
    CallerLines callerLines;

    ProfileTiming timing;
};

const ModemProfile* FindProfile(std::string_view key);  // nullptr when unknown
std::vector<const ModemProfile*> AllProfiles();         // "generic" first
const ModemProfile& GenericProfile();

// What a modem of `profile` sends for a dial that rings `ringMs` at the far end (ringback:
// RINGING lines at the profile's cadence where its X level enables them) and then ends with
// `end` (for kConnect: the far end answers at ringMs; after the handshake its W reports, then
// CONNECT in the profile's form at `speed`, DCD).
DialScript ScriptDial(const ModemProfile& profile, const ResultSettings& settings, DialEnd end,
                      uint32_t ringMs, uint32_t speed);

// An incoming call's output per ring (ringNumber from 1): "RING" and what follows it (+CRING,
// caller-number lines), times from the ring's start.
inline constexpr std::string_view kDefaultCaller = "5550100";
std::vector<TimedOutput> ScriptRing(const ModemProfile& profile, const ResultSettings& settings,
                                    unsigned ringNumber,
                                    std::string_view callerNumber = kDefaultCaller);

// The pieces both the scripts and the simulated modem are made of. `cr` and `lf` are S3 and S4.
namespace profile_text {

const XLevel& LevelOf(const ModemProfile& profile, unsigned x);
// One result code, framed: "\r\nTEXT\r\n" verbose, "CODE\r" numeric, "" when quiet.
std::string Result(const ResultSettings& settings, std::string_view text, int code, char cr = '\r',
                   char lf = '\n');
// Information text (caller-number lines, +CRING): framed as a verbose result, "TEXT\r\n" in V0.
std::string Info(const ResultSettings& settings, std::string_view text, char cr = '\r',
                 char lf = '\n');
std::string DialEndResult(const ModemProfile& profile, const ResultSettings& settings, DialEnd end,
                          char cr = '\r', char lf = '\n');
std::string Connect(const ModemProfile& profile, const ResultSettings& settings, uint32_t speed,
                    char cr = '\r', char lf = '\n');
std::string Ringing(const ModemProfile& profile, const ResultSettings& settings, char cr = '\r',
                    char lf = '\n');
// The W reports sent at the carrier: [0] at the carrier, [1] timing.protocolMs later; both
// empty where the W level sends none.
std::vector<std::string> CarrierReports(const ModemProfile& profile, const ResultSettings& settings,
                                        uint32_t speed, char cr = '\r', char lf = '\n');
// ScriptRing with the modem's S3 and S4.
std::vector<TimedOutput> RingLines(const ModemProfile& profile, const ResultSettings& settings,
                                   unsigned ringNumber, std::string_view callerNumber,
                                   char cr = '\r', char lf = '\n');
// Whether ringback is heard before this end (the far end rang).
bool RingsBefore(DialEnd end);

}  // namespace profile_text

}  // namespace sim
