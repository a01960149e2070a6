// Every simulated modem family through the whole life of its lines: an incoming call announced
// the family's way (RING, +CRING, caller-number lines, its reports when it answers) is answered,
// identified and handed over, and the line it leaves is clean for the destination driver; the
// hang-up (a slow OK to ATH0 where the family gives one) leaves nothing that spoils the next
// call; a dialled line carries only the far end's data, never the modem's reports.
#include <string>

#include "korva/korva.h"
#include "sim/profiles.h"
#include "support/family_names.h"
#include "support/supervision_fixture.h"

namespace {

using namespace std::string_literals;

const std::string kAsk = "\x01\x03"s;
constexpr const char* kAnswered = "KORVA> CheckIncomingCalls() modem COM3 answered call";

class ModemFamilyTest : public SupervisionTest,
                        public ::testing::WithParamInterface<const sim::ModemProfile*> {
  protected:
    void SetUp() override {
        SupervisionTest::SetUp();
        modem = &AddPort(3, Direction::kInOut, "201");
        modem->SetProfile(*GetParam());
        station = &world.AddStation("555");
        Settings.diagnose = 1;
        Settings.callerIdTimeout = 200;
    }

    // Station 555 calls COM3; true when the supervision answered, identified it as PLC 17 of
    // VPI 3 and wrote the reference into its gate.
    bool CallIsHandedOver(uint32_t gate, unsigned writesBefore) {
        ZunHostClearLog();
        if (!station->Call("201")) return false;
        RunCyclesUntil(
            [&] {
                unsigned writes = 0;
                ZunHostGateValue(gate, nullptr, &writes);
                return writes > writesBefore;
            },
            30);
        return LogContains(kAnswered) &&
               LogContains("KORVA> CheckIncomingCalls() dest is Vpi3 Plc17") && HasFlag(3, kCON);
    }

    sim::Modem* modem = nullptr;
    sim::Station* station = nullptr;
};

TEST_P(ModemFamilyTest, IncomingCallsAreIdentifiedAndTheLineIsClean) {
    ArmSequence(1, "MOD", kAsk, 4, 1, 'B');
    AddStationEntry("MOD", 3, 17);
    station->SetReply(kAsk, "\x68\x11\x00\x16"s);
    const uint32_t gate = ZunHostDefineGate(3, "$A03-017");
    InitPortsAndModems();
    StartSupervision();

    for (unsigned call = 1; call <= 2; ++call) {
        SCOPED_TRACE(testing::Message() << "call " << call);
        ASSERT_TRUE(CallIsHandedOver(gate, call - 1));
        double value = -1;
        unsigned writes = 0;
        ASSERT_EQ(ZunHostGateValue(gate, &value, &writes), 0);
        const auto reference = static_cast<uint16_t>(value);
        // The destination driver reads only what the station sends.
        ASSERT_TRUE(station->Send("reply"));
        char buffer[16] = {};
        int32_t received = 0;
        EXPECT_EQ(KORVA_Receive(reference, buffer, 5, &received), KORVA_STATUS_OK);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), "reply");
        EXPECT_EQ(KORVA_Disconnect(reference), KORVA_STATUS_OK);
        EXPECT_FALSE(modem->OffHook());
        EXPECT_FALSE(station->Connected());
        EXPECT_FALSE(HasFlag(3, kCON));
    }
}

// Dials station 555 twice from COM3: each line carries the station's echo of "ping" and nothing
// the modem said, and each disconnect leaves the modem on-hook.
void DialTwice(const sim::Modem& modem, sim::Station& station) {
    DialEntry& entry = DialEntries[0];
    std::snprintf(entry.dial, sizeof entry.dial, "ATDT555");
    entry.timeout = 60;
    entry.defined = 1;
    station.SetEcho(true);
    InitPortsAndModems();
    Settings.ready = 1;
    for (unsigned dial = 1; dial <= 2; ++dial) {
        SCOPED_TRACE(testing::Message() << "dial " << dial);
        uint16_t reference = kNoReference;
        ASSERT_EQ(KORVA_Connect(1, 300, &reference), KORVA_STATUS_OK);
        ASSERT_EQ(KORVA_Send(reference, "ping", 4), KORVA_STATUS_OK);
        char buffer[16] = {};
        int32_t received = 0;
        EXPECT_EQ(KORVA_Receive(reference, buffer, 4, &received), KORVA_STATUS_OK);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), "ping");
        EXPECT_EQ(KORVA_Disconnect(reference), KORVA_STATUS_OK);
        EXPECT_FALSE(modem.OffHook());
        EXPECT_FALSE(station.Connected());
    }
}

TEST_P(ModemFamilyTest, DialledLinesCarryOnlyTheFarEndsData) {
    DialTwice(*modem, *station);
}

// A modem slow to come back from the escape (its OK seconds after the guard time) is still online
// when "ATH0" comes, and takes it as data: the DTR drop hangs it up all the same.
TEST_F(SupervisionTest, SlowEscapeStillEndsTheLine) {
    static sim::ModemProfile slow = sim::GenericProfile();
    slow.timing.escapeReplyMs = 4000;
    sim::Modem& modem = AddPort(3, Direction::kInOut, "201");
    modem.SetProfile(slow);
    DialTwice(modem, world.AddStation("555"));
}

INSTANTIATE_TEST_SUITE_P(Families, ModemFamilyTest, ::testing::ValuesIn(sim::AllProfiles()),
                         FamilyName);

}  // namespace
