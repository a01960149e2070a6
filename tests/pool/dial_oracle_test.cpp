// The dial against the oracle of tests/pool/dial_oracle.h: for every scripted modem, the driver
// gives the oracle's status, tries the next modem exactly when the oracle does, and sends the
// modem the same commands after the dial. It may decide sooner, and only on a final result code.
// Both run in virtual time (support/virtual_modem.h), so every byte comes at its millisecond.
#include <random>
#include <string>
#include <vector>

#include "pool/dial_oracle_fixture.h"

namespace {

// RINGING lines every `periodMs` from `periodMs` on, up to `untilMs`.
std::vector<ScriptedDial::Output> Ringing(uint32_t periodMs, uint32_t untilMs) {
    std::vector<ScriptedDial::Output> lines;
    for (uint32_t at = periodMs; at <= untilMs; at += periodMs)
        lines.push_back({at, Verbose("RINGING")});
    return lines;
}

ScriptedDial With(std::vector<ScriptedDial::Output> output,
                  std::vector<ScriptedDial::Output> more = {}, uint32_t carrierAtMs = UINT32_MAX) {
    output.insert(output.end(), more.begin(), more.end());
    return ScriptedDial{output, carrierAtMs};
}

// Modems that report more than one line while they dial, measured against an earlier reading of
// the dial's reply (each row failed there).
struct Row {
    const char* name;
    ScriptedDial script;
    uint16_t seconds;
    End end;
};

const Row kRows[] = {
    // The reply read takes two RINGING lines; the poll runs on to 36 s and sees the carrier.
    {"RingingThenCarrier",
     With(Ringing(3000, 24000), {{25000, Verbose("CONNECT 9600/ARQ/V32/LAPM")}}, 25000), 30,
     End::kConnected},
    // The poll runs to 72 s: a carrier at 70 s is seen.
    {"SlowRingingLongPoll", With(Ringing(6000, 66000), {{70000, Verbose("CONNECT 2400")}}, 70000),
     60, End::kConnected},
    {"SlowRingingNoCarrier", With(Ringing(6000, 80000)), 60, End::kNoCarrier},
    // NO ANSWER begins inside the reply read's 16 bytes: the reply handling takes it.
    {"RingingThenNoAnswer", With({{2000, Verbose("RINGING")}, {8000, Verbose("NO ANSWER")}}), 30,
     End::kNoCarrier},
    // NO ANSWER after the reply read: the next modem.
    {"RingingTwiceThenNoAnswer", With(Ringing(2000, 4000), {{8000, Verbose("NO ANSWER")}}), 30,
     End::kNextModem},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class DialRowTest : public DialOracleTest, public ::testing::WithParamInterface<Row> {};

TEST_P(DialRowTest, GivesTheOraclesEnd) {
    const Row& row = GetParam();
    oracle::Dial dial;
    dial.seconds = row.seconds;
    ASSERT_STREQ(oracle::Name(oracle::PartsDial(row.script, dial).end), oracle::Name(row.end));
    ExpectAgreement(row.script, dial, row.name);
}

INSTANTIATE_TEST_SUITE_P(Modems, DialRowTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// A busy number is reported within two seconds of its BUSY, whether the dial's reply read or
// the carrier poll reads it, and the modem hears the whole hang-up first.
TEST_F(DialOracleTest, BusyIsReportedWithinTwoSeconds) {
    struct Case {
        const char* name;
        ScriptedDial script;
        uint32_t busyAtMs;
    };
    const Case cases[] = {
        {"in the reply", With({{2000, Verbose("BUSY")}}), 2000},
        {"in the poll", With(Ringing(3000, 9000), {{10500, Verbose("BUSY")}}), 10500},
        {"numeric", With({{2000, "7\r"}}), 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oracle::Dial dial;
        dial.seconds = 60;
        ASSERT_STREQ(oracle::Name(oracle::PartsDial(c.script, dial).end),
                     oracle::Name(End::kNoCarrier));
        const Observed seen = DialWith(c.script, dial);
        EXPECT_EQ(seen.status, KORVA_STATUS_NO_CARRIER);
        EXPECT_EQ(seen.afterDial, oracle::StepsAfterDial(End::kNoCarrier));
        EXPECT_LE(seen.returnedAtMs, c.busyAtMs + 2000u) << "virtual ms after the dial";
        EXPECT_EQ(second.Dials(), 0u);
    }
}

// --- Random modems --------------------------------------------------------------------------
//
// Streams built from what real modems say while they dial: reports that decide nothing, some of
// them holding "N","O" (PROTOCOL: NONE), final result codes, CONNECT with its carrier (or without
// one, or a carrier without the text), in verbose or numeric form, at random times; after its end
// a modem says nothing that could change it (an unsolicited RING, or the far end's data).

struct Piece {
    const char* verbose;
    const char* numeric;  // nullptr: the family has no numeric code for it
};
const Piece kReports[] = {
    {"RINGING", "11"},
    {"RING", "2"},
    {"CARRIER 28800", nullptr},
    {"PROTOCOL: LAPM", nullptr},
    {"PROTOCOL: NONE", nullptr},
    {"COMPRESSION: V42BIS", nullptr},
    {"COMPRESSION: NONE", nullptr},
    {"+CRING: REL ASYNC", nullptr},
    {"NMBR = 5551234", nullptr},
    {"NAME = UNKNOWN", nullptr},
};
const Piece kFinals[] = {
    {"BUSY", "7"},        {"NO CARRIER", "3"},      {"NO ANSWER", "8"},
    {"NO DIALTONE", "6"}, {"NO DIAL TONE", "6"},    {"ERROR", "4"},
    {"DELAYED", nullptr}, {"BLACKLISTED", nullptr}, {"+CME ERROR: 30", nullptr},
};
const Piece kConnects[] = {
    {"CONNECT", "1"},
    {"CONNECT 2400", "10"},
    {"CONNECT 9600/ARQ/V32/LAPM", nullptr},
    {"CONNECT 115200", nullptr},
};

struct RandomDial {
    ScriptedDial script;
    oracle::Dial dial;
    std::vector<uint32_t> decidingAtMs;  // when a final result code or CONNECT arrived
    std::string text;                    // for the failure message
};

class Streams {
  public:
    explicit Streams(uint32_t seed) : random_(seed) {}

    RandomDial Next() {
        RandomDial made;
        const uint16_t timeouts[] = {3, 5, 10, 30, 60};
        made.dial.seconds = timeouts[Below(5)];
        made.dial.ignoreDsr = Below(2) == 0;
        numeric_ = Below(8) == 0;
        const uint32_t span = made.dial.seconds * 1000u + 4000u;
        uint32_t at = Below(1500);
        const unsigned reports = Below(7);
        for (unsigned i = 0; i < reports && at < span; ++i) {
            Add(made, at, kReports[Below(std::size(kReports))]);
            at += 150 + Below(5000);
        }
        switch (Below(6)) {
            case 0:  // silence to the end: the time-out decides
                break;
            case 1:
            case 2:
                made.decidingAtMs.push_back(at);
                Add(made, at, kFinals[Below(std::size(kFinals))]);
                After(made, at + 150 + Below(4000), false);
                break;
            case 3:
            case 4:
                made.script.carrierAtMs = at;
                made.decidingAtMs.push_back(at);
                Add(made, at, kConnects[Below(std::size(kConnects))]);
                After(made, at + 150 + Below(2000), true);
                break;
            default:
                if (Below(2) == 0) {
                    made.script.carrierAtMs = at;  // DCD without a word
                } else {
                    made.decidingAtMs.push_back(at);  // CONNECT without DCD
                    Add(made, at, kConnects[Below(std::size(kConnects))]);
                }
                break;
        }
        if (Below(10) == 0) {
            made.script.dsrOffAtMs = Below(span);
            made.text += "DSR off at " + std::to_string(made.script.dsrOffAtMs) + "ms" +
                         (made.dial.ignoreDsr ? " (ignored); " : "; ");
        }
        if (made.script.carrierAtMs != UINT32_MAX)
            made.text += "DCD at " + std::to_string(made.script.carrierAtMs) + "ms; ";
        return made;
    }

  private:
    unsigned Below(size_t n) {
        return static_cast<unsigned>(std::uniform_int_distribution<size_t>(0, n - 1)(random_));
    }
    void Add(RandomDial& made, uint32_t at, const Piece& piece) {
        const bool numeric = numeric_ && piece.numeric != nullptr;
        const std::string bytes =
            numeric ? std::string(piece.numeric) + "\r" : Verbose(piece.verbose);
        made.script.output.push_back({at, bytes});
        made.text += std::to_string(at) + "ms " + (numeric ? piece.numeric : piece.verbose) + "; ";
    }
    // What may follow the dial's end: nothing, a RING of a call coming in, or the far end's data.
    void After(RandomDial& made, uint32_t at, bool online) {
        if (Below(2) == 0) return;
        if (online) {
            made.script.output.push_back({at, "NOW ON LINE\r\n"});
            made.text += std::to_string(at) + "ms data; ";
        } else {
            Add(made, at, kReports[1]);
        }
    }

    std::mt19937 random_;
    bool numeric_ = false;
};

class RandomDialTest : public DialOracleTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomDialTest, AgreesWithTheOracle) {
    Streams streams(GetParam());
    unsigned compared = 0;
    unsigned ends[3] = {};
    for (unsigned n = 0; n < 1000; ++n) {
        const RandomDial made = streams.Next();
        oracle::Decision decision{};
        if (!ClearDecision(made.script, made.dial, &decision)) continue;
        ++compared;
        const End expected = decision.end;
        ++ends[static_cast<size_t>(expected)];
        const std::string what = "T=" + std::to_string(made.dial.seconds) + "s " + made.text;
        const Observed seen = DialWith(made.script, made.dial);
        ASSERT_STREQ(oracle::Name(seen.end), oracle::Name(expected)) << what << Log();
        ASSERT_EQ(seen.afterDial, oracle::StepsAfterDial(expected)) << what;
        // Never later than the oracle; sooner only once a line that decides had come.
        ASSERT_LE(seen.decidedAtMs, decision.atMs + kToleranceMs) << what;
        if (seen.decidedAtMs + kToleranceMs < decision.atMs) {
            bool decided = false;
            for (uint32_t at : made.decidingAtMs)
                decided = decided || at <= seen.decidedAtMs;
            ASSERT_TRUE(decided) << what << " decided at " << seen.decidedAtMs
                                 << " ms, the oracle at " << decision.atMs << " ms" << Log()
                                 << StepsOf(first);
        }
    }
    // A generator whose streams all sat on an edge would test nothing.
    EXPECT_GT(compared, 500u);
    for (End end : {End::kConnected, End::kNoCarrier, End::kNextModem})
        EXPECT_GT(ends[static_cast<size_t>(end)], 0u) << oracle::Name(end);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomDialTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
