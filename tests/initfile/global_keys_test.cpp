// Finding the initialisation file, the line grammar and the global keys.
#include <cstring>

#include "initfile/initfile.h"
#include "initfile/initfile_fixture.h"

namespace {

using Texts = std::vector<std::string>;

// --- Location -----------------------------------------------------------------------------

struct LocationCase {
    const char* name;
    uint32_t vpi;
    std::vector<std::string> files;  // each holds one illegal line naming itself
    Texts expected;
};

void PrintTo(const LocationCase& c, std::ostream* out) {
    *out << c.name;
}

class LocationTest : public InitFileTest, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(LocationTest, ReadsTheFirstNameFound) {
    for (const std::string& file : GetParam().files)
        Write(file, "FROM " + file + "\n");
    Read(GetParam().vpi);
    EXPECT_EQ(Transcript(), GetParam().expected);
}

// File names in another case: POSIX file names tell case apart; Windows ones do not, so there
// the lower-case file is the KORVA03.INT asked for.
#ifdef _WIN32
const Texts kAnotherCase = {
    "KORVA> ReadIntFile() illegal line 1 ('FROM KORVA03.INT\\n')in 'KORVA03.INT'"};
#else
const Texts kAnotherCase = {"KORVA> ColdStart() Warning, no initfile found"};
#endif

INSTANTIATE_TEST_SUITE_P(
    Names, LocationTest,
    ::testing::Values(
        LocationCase{
            "TwoDigitsFirst",
            3,
            {"KORVA03.INT", "KORVA3.INT", "KORVA.INT"},
            {
                "KORVA> ReadIntFile() illegal line 1 ('FROM KORVA03.INT\\n')in 'KORVA03.INT'",
            }},
        LocationCase{"OneDigitSecond",
                     3,
                     {"KORVA3.INT", "KORVA.INT"},
                     {
                         "KORVA> ReadIntFile() illegal line 1 ('FROM KORVA3.INT\\n')in 'KORVA3.INT'",
                     }},
        LocationCase{"BaseNameLast",
                     3,
                     {"KORVA.INT", "KORVA30.INT", "KORVA003.INT"},
                     {
                         "KORVA> ReadIntFile() illegal line 1 ('FROM KORVA.INT\\n')in 'KORVA.INT'",
                     }},
        LocationCase{
            "VpiTwelve",
            12,
            {"KORVA12.INT", "KORVA.INT"},
            {
                "KORVA> ReadIntFile() illegal line 1 ('FROM KORVA12.INT\\n')in 'KORVA12.INT'",
            }},
        LocationCase{"NamesInAnotherCase", 3, {"korva03.int", "Korva.INT"}, kAnotherCase}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitFileTest, OpenInitFileLeavesTheNameItOpened) {
    char name[64];
    char refusal[96];
    EXPECT_EQ(OpenInitFile("KORVA", name, 7, refusal, sizeof refusal), nullptr);
    EXPECT_STREQ(name, "KORVA.INT");
    EXPECT_STREQ(refusal, "");
    Write("KORVA7.INT", "");
    std::FILE* file = OpenInitFile("KORVA", name, 7, refusal, sizeof refusal);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_STREQ(name, "KORVA7.INT");
}

TEST_F(InitFileTest, NoFileWarnsWithTheAlertAndKeepsTheDefaults) {
    Settings.alertSound = 1;
    Read();
    EXPECT_EQ(Transcript(), (Texts{"KORVA> ColdStart() Warning, no initfile found",
                                   "<tone 880 100>", "<tone 698 100>", "<tone 880 100>"}));
    EXPECT_EQ(Settings.modemCommandTimeout, 100);
    EXPECT_EQ(Settings.callerIdTimeout, 300);
    EXPECT_EQ(Settings.resetPeriod, 600u);
    EXPECT_STREQ(Settings.modemReset, "ATE1V1Q0S0=0S11=55&C1&D2");
    EXPECT_STREQ(Settings.autoAnswer, "ATS0=1");
    for (const PortEntry& port : Ports)
        EXPECT_EQ(port.flags, 0u);
}

// --- Global keys, comments, case, sounds (each fixture with LF and with CR LF) --------------

class GlobalKeysTest : public InitFileGroupTest {};
INSTANTIATE_TEST_SUITE_P(LineEnds, GlobalKeysTest, ::testing::Bool(), LineEndName);

TEST_P(GlobalKeysTest, EveryKeyWithItsChecksAndMessages) {
    ReadFixture("global.int");
    const char* illegalTimeout =
        "KORVA> ReadInitFile() illegal MODEM_COMMAND_TIMEOUT entry file KORVA03.INT line '%s', "
        "default value will be used.";
    auto illegal = [&](const char* line) {
        char text[300];
        std::snprintf(text, sizeof text, illegalTimeout, line);
        return std::string(text);
    };
    EXPECT_EQ(
        Transcript(),
        (Texts{
            "KORVA> ReadInitFile() MODEM_COMMAND_TIMEOUT is set to 155 in file KORVA03.INT",
            illegal("MODEM_COMMAND_TIMEOUT= 99\n"),
            illegal("MODEM_COMMAND_TIMEOUT= 100000\n"),
            "KORVA> ReadIntFile() illegal line 5 ('MODEM_COMMAND_TIMEOUT = 500\\n')in 'KORVA03.INT'",
            kTick,
            "KORVA> ReadIntFile() illegal line 6 ('MODEM_COMMAND_TIMEOUT= 500\\n')in 'KORVA03.INT'",
            kTick,
            "KORVA> ReadInitFile() AA_GETPLCADDR_TIMEOUT is set to 2509 in file KORVA03.INT",
            "KORVA> ReadInitFile() AA_GETPLCADDR_TIMEOUT is set to 99999 in file KORVA03.INT",
            "KORVA> ReadInitFile() illegal AA_GETPLCADDR_TIMEOUT entry file KORVA03.INT line "
            "'AA_GETPLCADDR_TIMEOUT= 50\n', default value will be used.",
            "KORVA> ReadInitFile() DSR Signal will be ignored when dialing out",
            "KORVA> ReadInitFile() CTS Signal will be ignored when dialing out",
            "KORVA> ReadInitFile() Caller ID will be ignored for Incoming calls",
            "KORVA> ReadInitFile() all COM ports configured to be opened as 'NUL'",
            "KORVA> ReadIntFile() illegal line 14 ('PORTS = COM1\\n')in 'KORVA03.INT'",
            kTick,
            "KORVA> ReadIntFile() illegal line 15 ('PORTS NUL\\n')in 'KORVA03.INT'",
            kTick,
            "KORVA> ReadInitFile() illegal DIAGNOSE statement on line 22 in 'KORVA03.INT'",
            "KORVA> ReadIntFile() illegal line 23 ('DIAGNOSE =\\n')in 'KORVA03.INT'",
            kTick,
            "KORVA> ReadInitFile() illegal ALERT_SOUND statement on line 24 in 'KORVA03.INT'",
        }));
    EXPECT_EQ(Settings.modemCommandTimeout, 15);  // 155 ms, the remainder dropped
    EXPECT_EQ(Settings.callerIdTimeout, 9999);    // the last valid line wins
    EXPECT_EQ(Settings.ignoreDsr, 1u);
    EXPECT_EQ(Settings.ignoreCts, 1u);
    EXPECT_EQ(Settings.ignoreCallerId, 1u);
    EXPECT_EQ(Settings.portsNul, 1u);
    EXPECT_STREQ(Settings.modemReset, "AT&F");
    EXPECT_STREQ(Settings.autoAnswer, "ATS0=2");
    EXPECT_EQ(Settings.resetPeriod, 300u);
    EXPECT_EQ(Settings.ringReservedSec, 45);
    EXPECT_EQ(Settings.connectTimeLimit, 300);
    EXPECT_EQ(Settings.diagnose, 1u);    // "1" left it as "yes" set it
    EXPECT_EQ(Settings.alertSound, 1u);  // "maybe" left it
    EXPECT_EQ(Settings.defaultCallerPlc, 1);
    EXPECT_EQ(Settings.defaultCallerVpi, 2);
}

// --- MODEM_INIT_PARALLEL --------------------------------------------------------------------

struct ParallelKeyCase {
    const char* name;
    const char* lines;
    uint32_t expected;
    Texts transcript;
};

void PrintTo(const ParallelKeyCase& c, std::ostream* out) {
    *out << c.name;
}

class ParallelKeyTest : public InitFileTest,
                        public ::testing::WithParamInterface<ParallelKeyCase> {};

TEST_P(ParallelKeyTest, SetsTheFlagOrComplains) {
    const ParallelKeyCase& c = GetParam();
    Write("KORVA03.INT", c.lines);
    Read();
    EXPECT_EQ(Transcript(), c.transcript);
    EXPECT_EQ(Settings.modemInitParallel, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParallelKeyTest,
    ::testing::Values(
        ParallelKeyCase{"Absent", "DIAGNOSE = N\n", 0, {}},
        ParallelKeyCase{"BlankBeforeEquals", "MODEM_INIT_PARALLEL = Y\n", 1, {}},
        ParallelKeyCase{"NoBlankBeforeEquals", "MODEM_INIT_PARALLEL= Y\n", 1, {}},
        ParallelKeyCase{"LowerCase", "modem_init_parallel = y\n", 1, {}},
        ParallelKeyCase{
            "LastLineWins", "MODEM_INIT_PARALLEL = Y\nMODEM_INIT_PARALLEL = N\n", 0, {}},
        ParallelKeyCase{"IllegalValueLeavesIt",
                        "MODEM_INIT_PARALLEL = Y\nMODEM_INIT_PARALLEL = 1\n",
                        1,
                        {"KORVA> ReadInitFile() illegal MODEM_INIT_PARALLEL statement on line 2 "
                         "in 'KORVA03.INT'"}},
        ParallelKeyCase{"NoValue",
                        "MODEM_INIT_PARALLEL =\n",
                        0,
                        {"KORVA> ReadIntFile() illegal line 1 ('MODEM_INIT_PARALLEL =\\n')in "
                         "'KORVA03.INT'"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(GlobalKeysTest, ConnectTimeLimitWithAndWithoutBlanks) {
    ReadFixture("connect_limit.int");
    EXPECT_EQ(Transcript(),
              (Texts{"KORVA> ReadIntFile() illegal line 4 ('CONNECT_TIME_LIMIT_MIN=\\n')in "
                     "'KORVA03.INT'"}));
    EXPECT_EQ(Settings.connectTimeLimit, 7 * 60);
}

TEST_P(GlobalKeysTest, CommentsBlankLinesAndIndentedKeys) {
    ReadFixture("comments.int");
    EXPECT_EQ(
        Transcript(),
        (Texts{"KORVA> ReadIntFile() illegal line 5 ('   //\\n')in 'KORVA03.INT'", kTick,
               "KORVA> ReadIntFile() illegal line 9 ('\\t\\n')in 'KORVA03.INT'", kTick,
               "KORVA> ReadIntFile() illegal line 10 (' DIAGNOSE = Y\\n')in 'KORVA03.INT'", kTick}));
    EXPECT_EQ(Settings.diagnose, 0u);
    EXPECT_EQ(Settings.ignoreDsr, 0u);
    EXPECT_EQ(Settings.ignoreCts, 0u);
}

TEST_P(GlobalKeysTest, ComplaintsTickOnlyOnceAlertSoundIsOn) {
    ReadFixture("sounds.int");
    EXPECT_EQ(Transcript(),
              (Texts{
                  "KORVA> ReadIntFile() illegal line 1 ('BAD LINE ONE\\n')in 'KORVA03.INT'",
                  "KORVA> ReadInitFile() illegal COM port on line 2 in 'KORVA03.INT'",
                  "KORVA> ReadInitFile() illegal MODEM_COMMAND_TIMEOUT entry file KORVA03.INT "
                  "line 'MODEM_COMMAND_TIMEOUT= 1\n', default value will be used.",
                  "KORVA> ReadIntFile() illegal line 5 ('BAD LINE TWO\\n')in 'KORVA03.INT'",
                  kTick,
                  "KORVA> ReadInitFile() illegal DIAGNOSE statement on line 6 in 'KORVA03.INT'",
                  "KORVA> ReadInitFile() Vpi or Plc nr of STATIONout of range on line 7 in "
                  "'KORVA03.INT'",
                  kTick,
                  "KORVA> ReadIntFile() illegal line 9 ('BAD LINE THREE\\n')in 'KORVA03.INT'",
              }));
}

// TRACE, not one of the original keys, is read like DIAGNOSE: Y or N (in either case), the
// last one read counts, and anything else is refused with its own line.
TEST_F(InitFileTest, TraceKey) {
    struct Case {
        const char* file;
        uint32_t trace;
        Texts log;
    };
    const Case cases[] = {
        {"TRACE = Y\n", 1, {}},
        {"TRACE= y\n", 1, {}},
        {"TRACE = Y\nTRACE = N\n", 0, {}},
        {"TRACE = X\n",
         0,
         {"KORVA> ReadInitFile() illegal TRACE statement on line 1 in 'KORVA03.INT'"}},
    };
    for (const Case& c : cases) {
        ResetStateForTest();
        ZunHostClearLog();
        Write("KORVA03.INT", c.file);
        Read();
        EXPECT_EQ(Settings.trace.load(), c.trace) << c.file;
        EXPECT_EQ(Transcript(), c.log) << c.file;
    }
}

}  // namespace
