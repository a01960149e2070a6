// The trace of the modem dialogue, against the simulated modems: what the driver wrote and what
// each modem answered, line by line, and nothing of a connected line's data.
#include <regex>
#include <string>
#include <vector>

#include "korva/korva.h"
#include "serial/modem.h"
#include "support/pool_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The log with the trace's times replaced by "+T ms": they vary from run to run.
Lines Masked(const Lines& log) {
    static const std::regex kTime(R"( \+[0-9]+ ms$)");
    Lines lines;
    for (const std::string& line : log)
        lines.push_back(std::regex_replace(line, kTime, " +T ms"));
    return lines;
}

// What a dial-only modem is told before the dial: the hang-up, "AT" and the global reset.
const Lines kBeforeTheDial = {
    R"(KORVA> TRACE COM1 -> "+++" +T ms)",
    R"(KORVA> TRACE COM1 <- "+++" +T ms)",
    R"(KORVA> TRACE COM1 -> "ATH0\r" +T ms)",
    R"(KORVA> TRACE COM1 <- "ATH0\r\r\n" +T ms)",
    R"(KORVA> TRACE COM1 <- "OK\r\n" +T ms)",
    R"(KORVA> TRACE COM1 -> "AT\r" +T ms)",
    R"(KORVA> TRACE COM1 <- "AT\r\r\n" +T ms)",
    R"(KORVA> TRACE COM1 <- "OK\r\n" +T ms)",
    R"(KORVA> TRACE COM1 -> "ATE1V1Q0S0=0S11=55&C1&D2\r" +T ms)",
    R"(KORVA> TRACE COM1 <- "ATE1V1Q0S0=0S11=55&C1&D2\r\r\n" +T ms)",
    R"(KORVA> TRACE COM1 <- "OK\r\n" +T ms)",
};

Lines Join(Lines first, const Lines& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

class TraceTest : public PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        AddPort(0, Direction::kOut);
        OpenPorts();
        Settings.trace = 1;
    }
};

TEST_F(TraceTest, DialThatMeetsBusy) {
    AddDialEntry(1, "ATDT666", 30);
    world.SetOutcome("666", sim::Outcome::kBusy, 2000);
    uint16_t reference = kNoReference;
    EXPECT_EQ(KORVA_Connect(1, 500, &reference), KORVA_STATUS_NO_CARRIER);
    EXPECT_EQ(Masked(CapturedTexts()),
              Join(kBeforeTheDial, {
                                       R"(KORVA> TRACE COM1 -> "ATDT666\r" +T ms)",
                                       R"(KORVA> TRACE COM1 <- "ATDT666\r\r\n" +T ms)",
                                       R"(KORVA> TRACE COM1 <- "BUSY\r\n" +T ms)",
                                       "KORVA: MM_Connect() BUSY detected for modem COM1",
                                       // On-hook and in command state: the hang-up's
                                       // characters come back as typed.
                                       R"(KORVA> TRACE COM1 -> "+++" +T ms)",
                                       R"(KORVA> TRACE COM1 <- "+++" +T ms)",
                                       R"(KORVA> TRACE COM1 -> "ATH0\r" +T ms)",
                                       R"(KORVA> TRACE COM1 <- "ATH0\r\r\n" +T ms)",
                                       R"(KORVA> TRACE COM1 <- "OK\r\n" +T ms)",
                                   }));
}

// The data of the connected line is not traced; the hang-up that ends it is.
TEST_F(TraceTest, DialThatConnectsAndHangsUp) {
    AddDialEntry(1, "ATDT555", 30);
    world.AddStation("555");
    uint16_t reference = kNoReference;
    ASSERT_EQ(KORVA_Connect(1, 500, &reference), KORVA_STATUS_OK);
    EXPECT_EQ(KORVA_Send(reference, "data\r\n", 6), KORVA_STATUS_OK);
    EXPECT_EQ(KORVA_Disconnect(reference), KORVA_STATUS_OK);
    EXPECT_EQ(
        Masked(CapturedTexts()),
        Join(kBeforeTheDial, {
                                 R"(KORVA> TRACE COM1 -> "ATDT555\r" +T ms)",
                                 R"(KORVA> TRACE COM1 <- "ATDT555\r\r\n" +T ms)",
                                 R"(KORVA> TRACE COM1 <- "CONNECT 2400\r\n" +T ms)",
                                 "KORVA> Connect() Setting modem COM1 connect Timeout to 5000 mSec",
                                 R"(KORVA> TRACE COM1 -> "+++" +T ms)",  // on line: no echo
                                 R"(KORVA> TRACE COM1 -> "ATH0\r" +T ms)",
                                 R"(KORVA> TRACE COM1 <- "\r\nNO CARRIER\r\n" +T ms)",
                             }));
}

// A command's time is counted from the command before it: the escape guard shows.
TEST_F(TraceTest, TimesShowTheDialoguesPauses) {
    HangUpModem(0);
    static const std::regex kAth0(R"(KORVA> TRACE COM1 -> "ATH0\\r" \+([0-9]+) ms)");
    unsigned found = 0;
    for (const std::string& line : CapturedTexts()) {
        std::smatch match;
        if (!std::regex_match(line, match, kAth0)) continue;
        ++found;
        EXPECT_GE(std::stoul(match[1]), 1500u) << line;  // the guard after "+++"
    }
    EXPECT_EQ(found, 1u);
}

}  // namespace
