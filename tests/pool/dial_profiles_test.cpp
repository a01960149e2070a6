// The dial against its oracle for every simulated modem family, at every result-code level it
// has (X, W, verbose or numeric): every way a dial can end, after no ringing, a few rings or a
// long ringback, with a short and a long dial time-out. The modem's output comes from the same
// profiles the simulated modems speak (sim/profiles.h).
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "pool/dial_oracle_fixture.h"
#include "sim/profiles.h"
#include "support/family_names.h"

namespace {

const sim::DialEnd kEnds[] = {sim::DialEnd::kConnect,    sim::DialEnd::kBusy,
                              sim::DialEnd::kNoAnswer,   sim::DialEnd::kNoCarrier,
                              sim::DialEnd::kNoDialTone, sim::DialEnd::kDelayed,
                              sim::DialEnd::kBlacklisted};

ScriptedDial FromProfile(const sim::ModemProfile& profile, const sim::ResultSettings& settings,
                         sim::DialEnd end, uint32_t ringMs) {
    const sim::DialScript made = sim::ScriptDial(profile, settings, end, ringMs, 9600);
    ScriptedDial script;
    for (const sim::TimedOutput& output : made.output)
        script.output.push_back({output.atMs, output.bytes});
    script.carrierAtMs = made.carrierAtMs;
    return script;
}

std::string Describe(const sim::ResultSettings& settings, sim::DialEnd end, uint32_t ringMs,
                     uint16_t seconds, const ScriptedDial& script) {
    std::string text = "X" + std::to_string(settings.x) + " W" + std::to_string(settings.w) +
                       (settings.verbose ? " V1" : " V0") + " end " +
                       std::to_string(static_cast<int>(end)) + " ring " + std::to_string(ringMs) +
                       " ms, T=" + std::to_string(seconds) + " s:";
    for (const ScriptedDial::Output& output : script.output)
        text += " " + std::to_string(output.atMs) + "ms[" + output.bytes + "]";
    return text;
}

// When a BUSY result code (verbose or numeric) came, or UINT32_MAX.
uint32_t BusyAt(const ScriptedDial& script) {
    for (const ScriptedDial::Output& output : script.output)
        if (output.bytes == "\r\nBUSY\r\n" || output.bytes == "7\r") return output.atMs;
    return UINT32_MAX;
}

class ProfileDialTest : public DialOracleTest,
                        public ::testing::WithParamInterface<const sim::ModemProfile*> {};

TEST_P(ProfileDialTest, EveryEndAsTheOracleHasIt) {
    const sim::ModemProfile& profile = *GetParam();
    unsigned compared = 0;
    // Levels above 7 act as 7, and no family reports more at W levels above 2.
    for (unsigned x = 0; x <= std::min(profile.maxX, 7u); ++x) {
        for (unsigned w = 0; w <= std::min(profile.maxW, 2u); ++w) {
            for (bool verbose : {true, false}) {
                sim::ResultSettings settings;
                settings.x = x;
                settings.w = w;
                settings.verbose = verbose;
                for (sim::DialEnd end : kEnds) {
                    for (uint32_t ringMs : {0u, 6000u, 21000u}) {
                        for (uint16_t seconds : {30, 60}) {
                            oracle::Dial dial;
                            dial.seconds = seconds;
                            // A ringback whose carrier or last line falls just at one of the
                            // poll's looks is moved off that edge, a quarter second at a time.
                            ScriptedDial script;
                            oracle::Decision decision{};
                            bool clear = false;
                            for (uint32_t nudge = 0; nudge < 2000 && !clear; nudge += 250) {
                                script = FromProfile(profile, settings, end, ringMs + nudge);
                                clear = ClearDecision(script, dial, &decision);
                            }
                            const std::string what =
                                Describe(settings, end, ringMs, seconds, script);
                            ASSERT_TRUE(clear) << what;
                            ++compared;
                            const Observed seen = DialWith(script, dial);
                            ASSERT_STREQ(oracle::Name(seen.end), oracle::Name(decision.end))
                                << what;
                            ASSERT_EQ(seen.afterDial, oracle::StepsAfterDial(decision.end)) << what;
                            ASSERT_LE(seen.decidedAtMs, decision.atMs + kToleranceMs) << what;
                            const uint32_t busyAt = BusyAt(script);
                            if (busyAt != UINT32_MAX) {
                                ASSERT_EQ(seen.status, KORVA_STATUS_NO_CARRIER) << what;
                                ASSERT_LE(seen.returnedAtMs, busyAt + 2000u) << what;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, ProfileDialTest, ::testing::ValuesIn(sim::AllProfiles()),
                         FamilyName);

}  // namespace
