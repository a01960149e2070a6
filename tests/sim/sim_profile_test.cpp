// Modem profiles: the families' result codes as their manuals give them, and the simulated modem
// sending exactly what ScriptDial and ScriptRing say it sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/profiles.h"
#include "sim_support.h"

namespace {

using sim::DialEnd;
using sim::ResultSettings;

const sim::ModemProfile& Profile(const char* key) {
    const sim::ModemProfile* profile = sim::FindProfile(key);
    EXPECT_NE(profile, nullptr) << key;
    return profile != nullptr ? *profile : sim::GenericProfile();
}

std::string Joined(const std::vector<sim::TimedOutput>& output) {
    std::string bytes;
    for (const sim::TimedOutput& piece : output)
        bytes += piece.bytes;
    return bytes;
}

ResultSettings Settings(unsigned x, bool verbose = true, unsigned w = 0, bool quiet = false) {
    return ResultSettings{true, verbose, x, w, quiet};
}

TEST(ModemProfiles, GenericComesFirstAndKeysAreUniqueAndFound) {
    std::vector<const sim::ModemProfile*> all = sim::AllProfiles();
    ASSERT_FALSE(all.empty());
    EXPECT_STREQ(all.front()->key, "generic");
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(sim::FindProfile(all[i]->key), all[i]);
        EXPECT_NE(std::string(all[i]->manual), "");
        for (size_t j = i + 1; j < all.size(); ++j)
            EXPECT_STRNE(all[i]->key, all[j]->key);
    }
    EXPECT_EQ(sim::FindProfile("no-such-modem"), nullptr);
}

// What each family sends for a dial, by X, W and V level: the facts the driver has to cope with.
struct DialCase {
    const char* key;
    ResultSettings settings;
    DialEnd end;
    uint32_t ringMs;
    uint32_t speed;
    std::string output;  // every byte, joined
};

TEST(ModemProfiles, DialOutputPerFamilyAndLevel) {
    const std::string kReports28800 =
        "\r\nCARRIER 28800\r\n\r\nPROTOCOL: LAPM\r\n\r\nCOMPRESSION: V.42 bis\r\n";
    const DialCase kCases[] = {
        // The original modem: X changes nothing, CONNECT is 1 in numeric form at any speed.
        {"generic", Settings(0), DialEnd::kBusy, 1000, 2400, "\r\nBUSY\r\n"},
        {"generic", Settings(0), DialEnd::kConnect, 0, 2400, "\r\nCONNECT 2400\r\n"},
        {"generic", Settings(4, false), DialEnd::kConnect, 0, 14400, "1\r"},
        {"generic", Settings(4), DialEnd::kNoDialTone, 2000, 2400, "\r\nNO DIALTONE\r\n"},
        // Rockwell-chipset families: X0 hides BUSY and NO DIALTONE behind NO CARRIER, X0-X3
        // answer ERROR for the blacklist codes, numeric codes end with CR alone.
        {"rockwell-v90", Settings(0), DialEnd::kBusy, 1000, 0, "\r\nNO CARRIER\r\n"},
        {"rockwell-v90", Settings(3), DialEnd::kBusy, 1000, 0, "\r\nBUSY\r\n"},
        {"rockwell-v90", Settings(3), DialEnd::kNoDialTone, 1000, 0, "\r\nNO CARRIER\r\n"},
        {"rockwell-v90", Settings(2), DialEnd::kNoDialTone, 1000, 0, "\r\nNO DIALTONE\r\n"},
        {"rockwell-v90", Settings(2), DialEnd::kNoAnswer, 1000, 0, "\r\nNO CARRIER\r\n"},
        {"rockwell-v90", Settings(4), DialEnd::kNoAnswer, 1000, 0, "\r\nNO ANSWER\r\n"},
        {"rockwell-v90", Settings(3), DialEnd::kDelayed, 0, 0, "\r\nERROR\r\n"},
        {"rockwell-v90", Settings(4), DialEnd::kDelayed, 0, 0, "\r\nDELAYED\r\n"},
        {"rockwell-v90", Settings(4, false), DialEnd::kBlacklisted, 0, 0, "32\r"},
        {"rockwell-v90", Settings(0), DialEnd::kConnect, 0, 28800, "\r\nCONNECT\r\n"},
        {"rockwell-v90", Settings(4), DialEnd::kConnect, 0, 28800, "\r\nCONNECT 28800\r\n"},
        {"rockwell-v90", Settings(4, false), DialEnd::kConnect, 0, 28800, "64\r"},
        {"rockwell-v90", Settings(4, false), DialEnd::kConnect, 0, 31200, "91\r"},
        // W1: the carrier, protocol and compression reports come before CONNECT; W2 not.
        {"rockwell-v90", Settings(4, true, 1), DialEnd::kConnect, 0, 28800,
         kReports28800 + "\r\nCONNECT 28800\r\n"},
        {"rockwell-v90", Settings(4, false, 1), DialEnd::kConnect, 0, 28800, "58\r77\r67\r64\r"},
        {"rockwell-v90", Settings(4, true, 2), DialEnd::kConnect, 0, 28800,
         "\r\nCONNECT 28800\r\n"},
        {"westermo-td34", Settings(0), DialEnd::kNoDialTone, 1000, 0, "\r\nNO CARRIER\r\n"},
        {"westermo-td34", Settings(4, true, 1), DialEnd::kConnect, 0, 28800,
         kReports28800 + "\r\nCONNECT 28800\r\n"},
        {"westermo-td34", Settings(4, false), DialEnd::kDelayed, 0, 0, "24\r"},
        // USRobotics Courier: NO DIAL TONE with a blank, RINGING while the far end rings (X5 and
        // up, factory X7), /ARQ after the speed, NO ANSWER only for "@" dials.
        {"usr-courier", Settings(4), DialEnd::kNoDialTone, 1000, 0, "\r\nNO DIAL TONE\r\n"},
        {"usr-courier", Settings(7), DialEnd::kNoDialTone, 1000, 0, "\r\nNO CARRIER\r\n"},
        {"usr-courier", Settings(6), DialEnd::kBusy, 1000, 0, "\r\nNO CARRIER\r\n"},
        {"usr-courier", Settings(7), DialEnd::kBusy, 1000, 0, "\r\nBUSY\r\n"},
        {"usr-courier", Settings(7), DialEnd::kNoAnswer, 5000, 0,
         "\r\nRINGING\r\n\r\nNO CARRIER\r\n"},
        {"usr-courier", Settings(7), DialEnd::kConnect, 11000, 14400,
         "\r\nRINGING\r\n\r\nRINGING\r\n\r\nCONNECT 14400/ARQ\r\n"},
        {"usr-courier", Settings(4), DialEnd::kConnect, 11000, 14400, "\r\nCONNECT 14400/ARQ\r\n"},
        {"usr-courier", Settings(7, false), DialEnd::kConnect, 5000, 14400, "11\r25\r"},
        {"usr-courier", Settings(7), DialEnd::kBlacklisted, 0, 0, "\r\nNO CARRIER\r\n"},
        // The GSM terminal adapter: /RLP forms with their own codes, no NO ANSWER.
        {"siemens-mc35i", Settings(4), DialEnd::kConnect, 0, 9600, "\r\nCONNECT 9600/RLP\r\n"},
        {"siemens-mc35i", Settings(4, false), DialEnd::kConnect, 0, 9600, "49\r"},
        {"siemens-mc35i", Settings(0), DialEnd::kConnect, 0, 9600, "\r\nCONNECT\r\n"},
        {"siemens-mc35i", Settings(4), DialEnd::kNoAnswer, 30000, 0, "\r\nNO CARRIER\r\n"},
        {"siemens-mc35i", Settings(3), DialEnd::kBusy, 1000, 0, "\r\nBUSY\r\n"},
        // Q1: nothing at all, however the dial ends.
        {"usr-courier", Settings(7, true, 0, true), DialEnd::kConnect, 11000, 14400, ""},
        {"rockwell-v90", Settings(4, true, 1, true), DialEnd::kBusy, 1000, 0, ""},
    };
    for (const DialCase& c : kCases) {
        sim::DialScript script =
            sim::ScriptDial(Profile(c.key), c.settings, c.end, c.ringMs, c.speed);
        EXPECT_EQ(Joined(script.output), c.output)
            << c.key << " X" << c.settings.x << " W" << c.settings.w << " V" << c.settings.verbose
            << " end " << static_cast<int>(c.end);
        EXPECT_EQ(script.carrierAtMs != UINT32_MAX, c.end == DialEnd::kConnect) << c.key;
    }
}

TEST(ModemProfiles, DialTimelineFollowsTheRingbackHandshakeAndReports) {
    // USR: RINGING at the first ringback and every cycle while the far end rings, none at the
    // moment it answers; CONNECT and DCD after the training.
    const sim::ModemProfile& usr = Profile("usr-courier");
    sim::DialScript dial = sim::ScriptDial(usr, Settings(7), DialEnd::kConnect, 16000, 14400);
    const uint32_t first = usr.timing.firstRingbackMs, period = usr.timing.ringbackPeriodMs;
    ASSERT_EQ(dial.output.size(), 3u);
    EXPECT_EQ(dial.output[0].atMs, first);
    EXPECT_EQ(dial.output[1].atMs, first + period);
    EXPECT_EQ(dial.output[2].atMs, 16000 + usr.timing.handshakeMs);
    EXPECT_EQ(dial.carrierAtMs, dial.output[2].atMs);
    EXPECT_EQ(
        sim::ScriptDial(usr, Settings(7), DialEnd::kConnect, first + period, 14400).output.size(),
        2u);

    // Rockwell W1: CARRIER when the training ends, PROTOCOL/COMPRESSION and CONNECT with DCD
    // after the error-control negotiation.
    const sim::ModemProfile& rockwell = Profile("rockwell-v90");
    dial = sim::ScriptDial(rockwell, Settings(4, true, 1), DialEnd::kConnect, 3000, 28800);
    ASSERT_EQ(dial.output.size(), 3u);
    const uint32_t carrier = 3000 + rockwell.timing.handshakeMs;
    EXPECT_EQ(dial.output[0].atMs, carrier);
    EXPECT_EQ(dial.output[1].atMs, carrier + rockwell.timing.protocolMs);
    EXPECT_EQ(dial.output[2].atMs, carrier + rockwell.timing.protocolMs);
    EXPECT_EQ(dial.carrierAtMs, carrier + rockwell.timing.protocolMs);

    // Other ends come when the exchange gives them, busy without ringback.
    dial = sim::ScriptDial(usr, Settings(7), DialEnd::kBusy, 12000, 0);
    ASSERT_EQ(dial.output.size(), 1u);
    EXPECT_EQ(dial.output[0].atMs, 12000u);
}

TEST(ModemProfiles, RingOutputPerFamily) {
    struct RingCase {
        const char* key;
        ResultSettings settings;
        unsigned ring;
        std::vector<std::pair<uint32_t, std::string>> output;  // (ms, bytes) after the ring
    };
    const sim::ModemProfile& rockwell = Profile("rockwell-v90");
    const RingCase kCases[] = {
        {"generic", Settings(4), 1, {{0, "\r\nRING\r\n"}}},
        {"generic", Settings(4, false), 3, {{0, "2\r"}}},
        // Caller ID once, between the first and second rings.
        {"rockwell-v90",
         Settings(4),
         1,
         {{0, "\r\nRING\r\n"},
          {rockwell.timing.callerIdMs,
           "\r\nDATE = 0101\r\n\r\nTIME = 1200\r\n\r\nNMBR = 5550100\r\n"}}},
        {"rockwell-v90", Settings(4), 2, {{0, "\r\nRING\r\n"}}},
        {"rockwell-v90",
         Settings(4, false),
         1,
         {{0, "2\r"},
          {rockwell.timing.callerIdMs, "DATE = 0101\r\nTIME = 1200\r\nNMBR = 5550100\r\n"}}},
        // +CRING replaces RING; +CLIP follows every ring.
        {"siemens-mc35i",
         Settings(4),
         2,
         {{0, "\r\n+CRING: REL ASYNC\r\n\r\n+CLIP: \"5550100\",129\r\n"}}},
        {"siemens-mc35i", Settings(4, true, 0, true), 1, {}},
    };
    for (const RingCase& c : kCases) {
        std::vector<sim::TimedOutput> output = sim::ScriptRing(Profile(c.key), c.settings, c.ring);
        std::vector<std::pair<uint32_t, std::string>> got;
        for (const sim::TimedOutput& piece : output)
            got.emplace_back(piece.atMs, piece.bytes);
        EXPECT_EQ(got, c.output) << c.key << " ring " << c.ring;
    }
}

// The simulated modem with a profile, against the scripts: the same bytes, none earlier than the
// script says, DCD with CONNECT.
class SimProfile : public SimTest {
  protected:
    // Sets the profile and the settings, and returns them as the script sees them.
    ResultSettings Prepare(const sim::ModemProfile& profile, const ResultSettings& settings) {
        modem.SetProfile(profile);
        std::string line = "ATV" + std::to_string(settings.verbose) + "Q" +
                           std::to_string(settings.quiet) + "X" + std::to_string(settings.x);
        if (settings.w <= profile.maxW) line += "W" + std::to_string(settings.w);
        dte.Type(line + "\r");
        return settings;
    }

    // Reads the script's pieces in order, each no earlier than its time after `start`.
    void ExpectPieces(const std::vector<sim::TimedOutput>& pieces, uint64_t start,
                      const std::string& what) {
        for (const sim::TimedOutput& piece : pieces) {
            EXPECT_EQ(dte.Await(piece.bytes.size(), 200000), piece.bytes) << what;
            EXPECT_GE(platform::MonotonicNs() - start, platform::ScaledNs(piece.atMs)) << what;
        }
    }
};

TEST_F(SimProfile, DialsAsTheScriptSays) {
    struct Case {
        const char* key;
        ResultSettings settings;
        DialEnd end;
        sim::Outcome outcome;  // for the ends the exchange gives
    };
    const Case kCases[] = {
        {"generic", Settings(4), DialEnd::kConnect, {}},
        {"generic", Settings(4, false), DialEnd::kBusy, sim::Outcome::kBusy},
        {"usr-courier", Settings(7), DialEnd::kNoAnswer, sim::Outcome::kNoAnswer},
        {"usr-courier", Settings(7, false), DialEnd::kNoCarrier, sim::Outcome::kNoCarrier},
        {"usr-courier", Settings(4), DialEnd::kNoDialTone, sim::Outcome::kNoDialTone},
        {"usr-courier", Settings(7), DialEnd::kConnect, {}},
        {"rockwell-v90", Settings(4, true, 1), DialEnd::kConnect, {}},
        {"rockwell-v90", Settings(4, false, 1), DialEnd::kConnect, {}},
        {"rockwell-v90", Settings(0), DialEnd::kBusy, sim::Outcome::kBusy},
        {"rockwell-v90", Settings(3), DialEnd::kDelayed, sim::Outcome::kDelayed},
        {"westermo-td34", Settings(4), DialEnd::kBlacklisted, sim::Outcome::kBlacklisted},
        {"siemens-mc35i", Settings(4), DialEnd::kConnect, {}},
        {"siemens-mc35i", Settings(4), DialEnd::kNoAnswer, sim::Outcome::kNoAnswer},
    };
    const uint32_t kRingMs = 13000;  // two USR ringbacks before the end
    for (const Case& c : kCases) {
        const sim::ModemProfile& profile = Profile(c.key);
        std::string what = std::string(c.key) + " end " + std::to_string(static_cast<int>(c.end));
        ResultSettings settings = Prepare(profile, c.settings);
        modem.SetConnectSpeed(profile.connectCodeCount > 0 ? profile.connectCodes[0].speed : 2400);
        uint32_t ringMs = 0;  // the station answers at once
        const char* number = "555";
        if (c.end != DialEnd::kConnect) {
            ringMs = kRingMs;
            number = "666";
            world.SetOutcome(number, c.outcome, ringMs);
        }
        sim::DialScript script =
            sim::ScriptDial(profile, settings, c.end, ringMs,
                            profile.connectCodeCount > 0 ? profile.connectCodes[0].speed : 2400);
        uint64_t start = platform::MonotonicNs();
        std::string dial = std::string("ATDT") + number + "\r";
        ASSERT_EQ(dte.Type(dial), dial) << what;
        ExpectPieces(script.output, start, what);
        EXPECT_EQ(dte.Dcd(), c.end == DialEnd::kConnect) << what;
        if (c.end == DialEnd::kConnect) {
            EXPECT_GE(platform::MonotonicNs() - start, platform::ScaledNs(script.carrierAtMs));
            station.HangUp();
            EXPECT_EQ(dte.Await(64, 10000), sim::profile_text::Result(settings, "NO CARRIER", 3))
                << what;
        }
        EXPECT_EQ(dte.Pending(), "") << what;
    }
}

TEST_F(SimProfile, RingbackLastsUntilAnotherModemAnswers) {
    // A Courier calls a modem that answers on its third ring: RINGING with every ringback
    // before the answer, then CONNECT after the training.
    world.SetRingCadence(6000, 2000);
    sim::Modem& far = world.AddModem("COM4", "204");
    Dte farDte("COM4");
    farDte.Type("ATS0=3\r");
    const sim::ModemProfile& usr = Profile("usr-courier");
    ResultSettings settings = Prepare(usr, Settings(7));
    modem.SetConnectSpeed(14400);
    const uint32_t answerMs = 2 * 6000 + 2000;  // the end of the third ring
    sim::DialScript script = sim::ScriptDial(usr, settings, DialEnd::kConnect, answerMs, 14400);
    ASSERT_EQ(Joined(script.output), "\r\nRINGING\r\n\r\nRINGING\r\n\r\nCONNECT 14400/ARQ\r\n");
    uint64_t start = platform::MonotonicNs();
    dte.Type("ATDT204\r");
    ExpectPieces(script.output, start, "usr-courier to COM4");
    EXPECT_TRUE(dte.Dcd());
    EXPECT_EQ(far.State(), sim::ModemState::kOnline);
}

TEST_F(SimProfile, RingsAsTheScriptSays) {
    for (const sim::ModemProfile* profile : sim::AllProfiles()) {
        for (bool verbose : {true, false}) {
            ResultSettings settings = Prepare(*profile, Settings(profile->x, verbose));
            dte.Pending();
            uint64_t start = platform::MonotonicNs();
            ASSERT_TRUE(station.Call("201"));
            std::string what = std::string(profile->key) + (verbose ? " V1" : " V0");
            ExpectPieces(sim::ScriptRing(*profile, settings, 1, "555"), start, what);
            std::vector<sim::TimedOutput> second = sim::ScriptRing(*profile, settings, 2, "555");
            for (const sim::TimedOutput& piece : second)
                EXPECT_EQ(dte.Await(piece.bytes.size(), 200000), piece.bytes) << what;
            station.HangUp();
            dte.Pending();  // a third ring may have come meanwhile
        }
    }
}

TEST_F(SimProfile, GsmHangUpAnswersOnlyOnceTheCallIsReleased) {
    modem.SetProfile(Profile("siemens-mc35i"));
    modem.SetConnectSpeed(9600);
    dte.Type("ATDT555\r");
    ASSERT_EQ(dte.Await(21, 200000), "\r\nCONNECT 9600/RLP\r\n");
    platform::SleepMs(1000);  // the guard time before
    dte.Write("+++");
    ASSERT_EQ(dte.Await(6, 200000), "\r\nOK\r\n");

    uint64_t start = platform::MonotonicNs();
    EXPECT_EQ(dte.Type("ATH0\r"), "ATH0\r");  // on-hook at once, OK not yet
    EXPECT_FALSE(dte.Dcd());
    EXPECT_FALSE(station.Connected());
    EXPECT_EQ(dte.Await(6, 200000), "\r\nOK\r\n");
    EXPECT_GE(platform::MonotonicNs() - start,
              platform::ScaledNs(Profile("siemens-mc35i").timing.hangupReplyMs));

    // On-hook, ATH0 answers at once.
    EXPECT_EQ(dte.Type("ATH0\r"), "ATH0\r\r\nOK\r\n");
}

TEST_F(SimProfile, XAndWLevelsAreCheckedAgainstTheFamily) {
    struct Case {
        const char* key;
        const char* line;
        const char* reply;
    };
    const Case kCases[] = {
        {"generic", "ATX9W3\r", "\r\nOK\r\n"},  // the original modem takes any level
        {"rockwell-v90", "ATX4W2\r", "\r\nOK\r\n"},   {"rockwell-v90", "ATX5\r", "\r\nERROR\r\n"},
        {"rockwell-v90", "ATW3\r", "\r\nERROR\r\n"},  {"usr-courier", "ATX7\r", "\r\nOK\r\n"},
        {"siemens-mc35i", "ATW1\r", "\r\nERROR\r\n"},
    };
    for (const Case& c : kCases) {
        modem.SetProfile(Profile(c.key));
        EXPECT_EQ(dte.Type(c.line), std::string(c.line) + c.reply) << c.key << " " << c.line;
    }
    // AT&F brings back the family's own factory X level.
    modem.SetProfile(Profile("usr-courier"));
    world.SetOutcome("666", sim::Outcome::kNoDialTone, 10);
    dte.Type("ATX4\r");
    dte.Type("AT&FDT666\r");
    EXPECT_EQ(dte.Await(14, 200000), "\r\nNO CARRIER\r\n");  // X7: no NO DIAL TONE
}

}  // namespace
