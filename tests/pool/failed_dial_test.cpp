// A dial that the modem ends with a result code (BUSY, NO CARRIER, NO ANSWER, NO DIALTONE) ends
// when the modem says so, not when the dial time-out runs out, with the status, the log lines and
// the choice between trying the next modem and ending the call that it always had.
#include <optional>
#include <string>
#include <vector>

#include "korva/korva.h"
#include "pool/first_look_outcome.h"
#include "pool/hooked_device.h"
#include "support/pool_fixture.h"

namespace {

using sim::Outcome;

constexpr const char* kBusyOnCom1 = "KORVA: MM_Connect() BUSY detected for modem COM1";

// The result code comes at the carrier poll's first look (pool/first_look_outcome.h).
constexpr uint32_t kAtFirstLook = UINT32_MAX;

struct FailedDial {
    const char* name;
    Outcome outcome;
    uint32_t afterMs;  // from the dial to the result code, or kAtFirstLook
    uint16_t seconds;  // the dial time-out
    int32_t status;
    std::vector<std::string> lines;
    bool nextModemTried;
};

void PrintTo(const FailedDial& c, std::ostream* out) {
    *out << c.name;
}

// A dial time-out far longer than any of these dials may take: a dial that waited for it would
// show in the elapsed time (and take 20 minutes of driver time to fail).
constexpr uint16_t kLongDial = 600;

const FailedDial kFailedDials[] = {
    // The result comes while the dial command's own reply is read: the call ends, no other modem
    // is tried, and only BUSY is reported.
    {"Busy", Outcome::kBusy, 2000, kLongDial, KORVA_STATUS_NO_CARRIER, {kBusyOnCom1}, false},
    {"NoCarrier", Outcome::kNoCarrier, 5000, kLongDial, KORVA_STATUS_NO_CARRIER, {}, false},
    {"NoAnswer", Outcome::kNoAnswer, 30000, kLongDial, KORVA_STATUS_NO_CARRIER, {}, false},
    {"NoDialTone", Outcome::kNoDialTone, 0, kLongDial, KORVA_STATUS_NO_CARRIER, {}, false},
    // The result comes after that reply read, while the carrier is awaited: a "NO ..." sends
    // the call on to the next modem, BUSY ends it.
    {"NoCarrierWhileAwaitingTheCarrier",
     Outcome::kNoCarrier,
     kAtFirstLook,
     10,
     KORVA_STATUS_NO_MODEM,
     {"KORVA: MM_Connect() NO CARRIER detected for modem COM1",
      "KORVA: MM_Connect() NO CARRIER detected for modem COM2"},
     true},
    {"BusyWhileAwaitingTheCarrier",
     Outcome::kBusy,
     kAtFirstLook,
     10,
     KORVA_STATUS_NO_CARRIER,
     {kBusyOnCom1},
     false},
};

class FailedDialTest : public PoolTest, public ::testing::WithParamInterface<FailedDial> {};

TEST_P(FailedDialTest, EndsWhenTheModemSaysSo) {
    const FailedDial& c = GetParam();
    AddPort(0, Direction::kOut);
    AddPort(1, Direction::kOut);
    AddDialEntry(1, "ATDT666", c.seconds);
    OpenPorts();
    std::optional<OutcomeAtFirstLook> atFirstLook;
    if (c.afterMs == kAtFirstLook) {
        atFirstLook.emplace(world, 2, c.outcome);
    } else {
        world.SetOutcome("666", c.outcome, c.afterMs);
    }

    uint16_t reference = 0xBEEF;
    const uint64_t started = platform::ClockMs();
    EXPECT_EQ(KORVA_Connect(1, 500, &reference), c.status);
    const uint64_t elapsed = platform::ClockMs() - started;
    EXPECT_EQ(reference, 0xBEEF);
    EXPECT_EQ(CapturedTexts(), c.lines);
    // A dial that waited for its time-out would take twice that long.
    if (c.seconds == kLongDial) {
        EXPECT_LT(elapsed, kLongDial * 1000ull) << "driver ms";
    }
    for (uint8_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(testing::Message() << "COM" << i + 1);
        EXPECT_EQ(DynamicFlags(i), 0u);
        EXPECT_FALSE(ModemOf(i).OffHook());
    }
    const std::vector<std::string> second = ModemOf(1).Commands();
    EXPECT_EQ(!second.empty() && second.back() == "ATDT666", c.nextModemTried);
}

INSTANTIATE_TEST_SUITE_P(Results, FailedDialTest, ::testing::ValuesIn(kFailedDials),
                         [](const ::testing::TestParamInfo<FailedDial>& info) {
                             return std::string(info.param.name);
                         });

// The carrier decides, not the text: a modem that says CONNECT without raising DCD has not
// connected, and the dial ends as unanswered after its time-out.
using ConnectTextTest = PoolTest;

TEST_F(ConnectTextTest, WithoutTheCarrierIsNoConnection) {
    AddPort(0, Direction::kOut);
    AddDialEntry(1, "ATDT555", 5);
    world.AddStation("555");
    OpenPorts();
    HookedDevice device(0);
    device.OnStatus([](uint32_t& status) { status &= ~platform::kMsRlsdOn; });
    uint16_t reference = 0xBEEF;
    EXPECT_EQ(KORVA_Connect(1, 500, &reference), KORVA_STATUS_NO_CARRIER);
    EXPECT_EQ(reference, 0xBEEF);
    EXPECT_EQ(DynamicFlags(0), 0u);
    EXPECT_FALSE(ModemOf(0).OffHook());
    EXPECT_EQ(CapturedTexts(), std::vector<std::string>{});
}

}  // namespace
