// The dial against the oracle of tests/pool/dial_oracle.h: for every scripted modem, the driver
// gives the oracle's status, tries the next modem exactly when the oracle does, and sends the
// modem the same commands after the dial. It may decide sooner, and only on a final result code.
// Both run in virtual time (support/virtual_modem.h), so every byte comes at its millisecond.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/lifecycle.h"
#include "korva/korva.h"
#include "pool/dial_oracle.h"
#include "serial/serial.h"
#include "state/state.h"
#include "support/driver_test.h"
#include "support/modem_port.h"
#include "support/virtual_modem.h"
#include "zunpro_host.h"

namespace {

using oracle::End;

// What the driver did with a dial, in the oracle's terms.
struct Observed {
    int32_t status = -1;
    End end = End::kNoCarrier;
    std::vector<std::string> afterDial;  // the first modem's steps after the dial command
    uint64_t returnedAtMs = 0;           // from the first modem's dial command
    // When the driver acted on its decision, from the dial command: its first word to either
    // modem after the dial, or its return.
    uint64_t decidedAtMs = 0;
};

std::string Verbose(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

class DialOracleTest : public DriverTest {
  protected:
    VirtualClock clock;
    VirtualModem first{clock};
    VirtualModem second{clock};

    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(InitTables(), 0);
        platform::SetSerialOpener(&Open, this);
        DefineModemPort(0, Direction::kOut);
        DefineModemPort(1, Direction::kOut);
        InitPortsAndModems();
        ASSERT_NE(Ports[0].device.load(), nullptr);
        ASSERT_NE(Ports[1].device.load(), nullptr);
        Settings.ready = 1;
    }
    void TearDown() override {
        for (uint8_t i = 0; i < 2; ++i)
            if (Ports[i].device.load() != nullptr) MMCloseCom(i);
        DriverTest::TearDown();
    }

    static platform::SerialDevice* Open(const char* name, bool* served, void* context) {
        auto* self = static_cast<DialOracleTest*>(context);
        *served = true;
        if (std::strcmp(name, "COM1") == 0) return &self->first;
        if (std::strcmp(name, "COM2") == 0) return &self->second;
        return nullptr;
    }

    // Dials with `script` on the first modem; the second, dialled only if the driver moves on,
    // connects a second after its dial.
    Observed DialWith(const ScriptedDial& script, const oracle::Dial& dial) {
        DialEntry& entry = DialEntries[0];
        std::snprintf(entry.dial, sizeof entry.dial, "%.*s",
                      static_cast<int>(dial.command.size() - 1), dial.command.c_str());
        entry.timeout = dial.seconds;
        entry.defined = 1;
        Settings.modemCommandTimeout = static_cast<int32_t>(dial.commandTimeoutMs / 10);
        Settings.ignoreDsr = dial.ignoreDsr ? 1 : 0;
        Settings.ignoreCts = dial.ignoreCts ? 1 : 0;
        first.ClearScripts();
        second.ClearScripts();
        first.ScriptDial(script);
        second.ScriptDial({{{1000, Verbose("CONNECT 9600")}}, 1000});

        ZunHostClearLog();
        const unsigned secondDials = second.Dials();
        Observed seen;
        uint16_t reference = kNoReference;
        seen.status = KORVA_Connect(1, 500, &reference);
        seen.returnedAtMs = clock.NowMs() - first.DialedAtMs();
        seen.afterDial = first.AfterDial();
        const bool secondDialled = second.Dials() > secondDials;
        if (seen.status == KORVA_STATUS_OK && !secondDialled) {
            seen.end = End::kConnected;
        } else if (secondDialled) {
            // The second modem connects: anything else means the call went wrong there.
            EXPECT_EQ(seen.status, KORVA_STATUS_OK);
            EXPECT_NE(Ports[1].flags.load() & kCON, 0u);
            seen.end = End::kNextModem;
        } else {
            EXPECT_EQ(seen.status, KORVA_STATUS_NO_CARRIER);
            seen.end = End::kNoCarrier;
        }
        const uint64_t dialledAt = first.DialedAtMs();
        seen.decidedAtMs = seen.returnedAtMs;
        if (seen.end == End::kNoCarrier && !first.Steps().empty() && !seen.afterDial.empty())
            seen.decidedAtMs = first.Steps()[first.Steps().size() - seen.afterDial.size()].atMs -
                               dialledAt;
        if (seen.end == End::kNextModem) {
            for (const VirtualModem::Step& step : second.Steps()) {
                if (step.atMs >= dialledAt) {
                    seen.decidedAtMs = step.atMs - dialledAt;
                    break;
                }
            }
        }
        if (seen.status == KORVA_STATUS_OK) {
            EXPECT_EQ(KORVA_Disconnect(reference), 0);
        }
        return seen;
    }

    std::string StepsOf(const VirtualModem& modem) const {
        std::string text;
        for (const VirtualModem::Step& step : modem.Steps())
            if (step.atMs >= modem.DialedAtMs())
                text += "\n  " + std::to_string(step.atMs - modem.DialedAtMs()) + " " + step.text;
        return text;
    }
    static std::string Log() {
        std::string text;
        for (const LogLine& line : CapturedLog())
            text += "\n  " + line.text;
        return text;
    }

    // The driver agrees with the oracle on the end and on the modem's commands.
    void ExpectAgreement(const ScriptedDial& script, const oracle::Dial& dial,
                         const std::string& what) {
        const oracle::Decision expected = oracle::PartsDial(script, dial);
        const Observed seen = DialWith(script, dial);
        EXPECT_STREQ(oracle::Name(seen.end), oracle::Name(expected.end)) << what;
        EXPECT_EQ(seen.afterDial, oracle::StepsAfterDial(expected.end)) << what;
    }
};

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
    {"RINGING", "11"},          {"RING", "2"},
    {"CARRIER 28800", nullptr}, {"PROTOCOL: LAPM", nullptr},
    {"PROTOCOL: NONE", nullptr}, {"COMPRESSION: V42BIS", nullptr},
    {"COMPRESSION: NONE", nullptr}, {"+CRING: REL ASYNC", nullptr},
    {"NMBR = 5551234", nullptr}, {"NAME = UNKNOWN", nullptr},
};
const Piece kFinals[] = {
    {"BUSY", "7"},         {"NO CARRIER", "3"},   {"NO ANSWER", "8"},
    {"NO DIALTONE", "6"},  {"NO DIAL TONE", "6"}, {"ERROR", "4"},
    {"DELAYED", nullptr},  {"BLACKLISTED", nullptr}, {"+CME ERROR: 30", nullptr},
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

// How far the driver's timing may lie from the oracle's: its reads wait in whole 10 ms units, so
// a look may end up to 9 ms late, and a purge that finds bytes waiting reads on for 50 ms.
constexpr uint64_t kToleranceMs = 60;

// The oracle's decision, unless a shift of any one event by more than the tolerance changes its
// end, or its time by more than the shift: such a stream sits on a decision's edge (a carrier or
// a DSR drop just at a look), where the driver may fall on either side.
bool ClearDecision(const RandomDial& made, oracle::Decision* decision) {
    constexpr int kShift = 100;
    *decision = oracle::PartsDial(made.script, made.dial);
    auto differs = [&](const ScriptedDial& shifted) {
        const oracle::Decision other = oracle::PartsDial(shifted, made.dial);
        const uint64_t apart = other.atMs > decision->atMs ? other.atMs - decision->atMs
                                                           : decision->atMs - other.atMs;
        return other.end != decision->end || apart > kShift;
    };
    for (int shift : {-kShift, kShift}) {
        for (size_t i = 0; i < made.script.output.size(); ++i) {
            ScriptedDial shifted = made.script;
            const int64_t at = int64_t{shifted.output[i].atMs} + shift;
            shifted.output[i].atMs = static_cast<uint32_t>(at < 0 ? 0 : at);
            if (differs(shifted)) return false;
        }
        for (uint32_t ScriptedDial::*event :
             {&ScriptedDial::carrierAtMs, &ScriptedDial::dsrOffAtMs}) {
            ScriptedDial shifted = made.script;
            if (shifted.*event == UINT32_MAX || shifted.*event < kShift) continue;
            shifted.*event = static_cast<uint32_t>(int64_t{shifted.*event} + shift);
            if (differs(shifted)) return false;
        }
    }
    return true;
}

class RandomDialTest : public DialOracleTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomDialTest, AgreesWithTheOracle) {
    Streams streams(GetParam());
    unsigned compared = 0;
    unsigned ends[3] = {};
    for (unsigned n = 0; n < 1000; ++n) {
        const RandomDial made = streams.Next();
        oracle::Decision decision{};
        if (!ClearDecision(made, &decision)) continue;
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
            ASSERT_TRUE(decided) << what << " decided at " << seen.decidedAtMs << " ms, the oracle at "
                                 << decision.atMs << " ms" << Log() << StepsOf(first);
        }
    }
    // A generator whose streams all sat on an edge would test nothing.
    EXPECT_GT(compared, 500u);
    for (End end : {End::kConnected, End::kNoCarrier, End::kNextModem})
        EXPECT_GT(ends[static_cast<size_t>(end)], 0u) << oracle::Name(end);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomDialTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
