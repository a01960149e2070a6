// A port's dialogue meets another party that ends it: the host's "NUL" or a lost device while a
// dial waits for its carrier, and the stop while a dial runs or a line is up. The dial gives the
// device up at once, so that the close never waits for the rest of a dial time-out, and the
// stop hangs every modem up before its device is let go.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korva/korva.h"
#include "korva/vpi.h"
#include "support/supervision_fixture.h"

namespace {

// Far beyond any bound the closes have: a close that waited for the dial would take this long.
constexpr uint16_t kDialSeconds = 600;

int32_t ChangeParams(const char* parameter) {
    KorvaRequest request{};
    request.function = KORVA_FN_CHANGE_PARAMS;
    request.block = const_cast<char*>(parameter);
    return ChangeVpiParams(&request);
}

// The supervision fixture at a time scale of its own (in thousandths), larger than the suite's,
// for tests that bound a wait in driver time: the bound then stays far above a busy machine's
// scheduling delays.
template <unsigned kScaleThousandths>
class ScaledSupervisionTest : public SupervisionTest {
  protected:
    void SetUp() override {
        SupervisionTest::SetUp();
        scale_ = platform::TimeScale();
        platform::SetTimeScale(kScaleThousandths / 1000.0);
    }
    void TearDown() override {
        SupervisionTest::TearDown();
        platform::SetTimeScale(scale_);
    }

  private:
    double scale_ = 1;
};

// COM1 dials out; dial entry 1 calls a number that rings without end, entry 2 a station.
class EndingUnderADialogueTest : public SupervisionTest {
  protected:
    void SetUp() override {
        SupervisionTest::SetUp();
        modem = &AddPort(1, Direction::kOut);
        world.SetOutcome("777", sim::Outcome::kNoAnswer, 3600u * 1000u);
        world.AddStation("555").SetEcho(true);
        Define(0, "ATDT777");
        Define(1, "ATDT555");
        // With both signals ignored, only the close itself can end the carrier poll early.
        Settings.ignoreDsr = 1;
        Settings.ignoreCts = 1;
        InitPortsAndModems();
        ASSERT_NE(Ports[0].device.load(), nullptr);
        Settings.ready = 1;
    }
    void TearDown() override {
        if (dialer_.joinable()) dialer_.join();
        SupervisionTest::TearDown();
    }

    static void Define(unsigned index, const char* dial) {
        DialEntry& entry = DialEntries[index];
        std::snprintf(entry.dial, sizeof entry.dial, "%s", dial);
        entry.timeout = kDialSeconds;
        entry.defined = 1;
    }

    // Dials entry 1 on a thread of its own; returns once the modem is dialling.
    void StartDialling() {
        const long dials = CountCommand(*modem, "ATDT777");
        dialer_ = std::thread([this] {
            uint16_t reference = kNoReference;
            status_ = KORVA_Connect(1, 100, &reference);
            done_ = true;
        });
        ASSERT_TRUE(WaitUntil([this, dials] { return CountCommand(*modem, "ATDT777") == dials + 1; }));
    }

    int32_t DialStatus() {
        dialer_.join();
        return status_;
    }

    sim::Modem* modem = nullptr;
    std::thread dialer_;
    std::atomic<bool> done_{false};
    int32_t status_ = -1;
};

TEST_F(EndingUnderADialogueTest, CloseDuringADialEndsItAtOnce) {
    struct Case {
        const char* name;
        std::function<void(sim::Modem&)> close;
    };
    const Case cases[] = {
        {"NUL", [](sim::Modem&) { EXPECT_EQ(ChangeParams("NUL"), 0); }},
        {"device lost",
         [](sim::Modem& m) {
             m.Unplug();
             CheckDevices();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (Ports[0].device.load() == nullptr) {
            modem->PlugIn();
            ASSERT_EQ(ChangeParams("COM"), 0);
            Ports[0].reopen = kReopenNone;
        }
        done_ = false;
        StartDialling();
        const uint64_t started = platform::ClockMs();
        c.close(*modem);
        const uint64_t took = platform::ClockMs() - started;
        RecordProperty(std::string(c.name) + " driver ms", static_cast<int>(took));
        // The fault held the closing thread for the rest of the dial: kDialSeconds and more.
        EXPECT_LT(took, kDialSeconds * 1000ull / 10) << "driver ms";
        EXPECT_EQ(Ports[0].device.load(), nullptr);
        EXPECT_EQ(DialStatus(), KORVA_STATUS_NO_CARRIER);
        EXPECT_EQ(Ports[0].flags.load() & (kRSV | kCON), 0u);
    }
}

// The stop during a dial: the dial hangs its modem up (escape, "ATH0", DTR drop) before the
// stop lets the device go, and returns "stopped".
TEST_F(EndingUnderADialogueTest, StopDuringADialHangsTheModemUp) {
    StartSupervision();
    StartDialling();
    StopSupervision();
    EXPECT_EQ(DialStatus(), KORVA_STATUS_STOPPED);
    const auto commands = modem->Commands();
    ASSERT_EQ(commands.back(), "ATH0") << "the modem heard no hang-up after the dial";
    EXPECT_FALSE(modem->OffHook());
    EXPECT_EQ(Ports[0].flags.load() & (kRSV | kCON), 0u);
}

// A line still up at the stop: its client's waiting read returns "stopped" and the modem is
// hung up before the device is let go.
TEST_F(EndingUnderADialogueTest, StopWithALineUpHangsItUp) {
    StartSupervision();
    uint16_t reference = kNoReference;
    ASSERT_EQ(KORVA_Connect(2, 100, &reference), KORVA_STATUS_OK);
    ASSERT_TRUE(modem->OffHook());
    ASSERT_EQ(KORVA_Timeout(reference, 0), KORVA_STATUS_OK);
    std::atomic<int32_t> readStatus{-1};
    std::thread reader([&] {
        char buffer[16];
        int32_t received = 0;
        readStatus = KORVA_Receive(reference, buffer, sizeof buffer, &received);
    });
    ASSERT_TRUE(WaitUntil([] { return Ports[0].lineCalls.load() == 1; }));
    const long hangUps = CountCommand(*modem, "ATH0");
    StopSupervision();
    reader.join();
    EXPECT_EQ(readStatus.load(), KORVA_STATUS_STOPPED);
    EXPECT_FALSE(modem->OffHook());
    EXPECT_EQ(CountCommand(*modem, "ATH0"), hangUps + 1);
    EXPECT_EQ(Ports[0].flags.load() & (kRSV | kCON), 0u);
}

}  // namespace

namespace {

// "NUL" while the supervision identifies a caller that never answers the alarm telegrams: the
// identification gives its device up at once, rather than asking every sequence in turn.
class NulDuringIdentificationTest : public ScaledSupervisionTest<100> {};

TEST_F(NulDuringIdentificationTest, EndsTheIdentificationAtOnce) {
    AddPort(1, Direction::kIn, "201");
    sim::Station& station = world.AddStation("555");
    // Five sequences, none of which the station answers, each waiting 30 s for its reply.
    for (unsigned number = 1; number <= 5; ++number)
        ArmSequence(number, "MOD", std::string("\x01\x03", 2), 4, 1, 'B');
    AddStationEntry("MOD", 3, 17);
    Settings.callerIdTimeout = 3000;
    InitPortsAndModems();
    StartSupervision();
    ASSERT_TRUE(station.Call("201"));
    std::thread cycles([] { RunCyclesUntil([] { return Ports[0].device.load() == nullptr; }, 40); });
    ASSERT_TRUE(WaitUntil([] { return HasFlag(1, kCON); }));
    const uint64_t started = platform::ClockMs();
    EXPECT_EQ(ChangeParams("NUL"), 0);
    const uint64_t took = platform::ClockMs() - started;
    RecordProperty("NUL during identification, driver ms", static_cast<int>(took));
    // The fault held it for the pause before each of the five sequences: 5 s and more.
    EXPECT_LT(took, 2500u) << "driver ms";
    cycles.join();
    EXPECT_FALSE(HasFlag(1, kCON));
    EXPECT_EQ(UsedConnections(), 0u);
}

}  // namespace

namespace {

// Eight lines whose carriers drop together, with MODEM_INIT_PARALLEL: the supervision ends them
// all in one cycle and hands their hang-ups to the bring-up workers, so that the cycle takes its
// second and one hang-up at most, not eight hang-ups one after another.
class LinesLostTogetherTest : public ScaledSupervisionTest<50> {};

TEST_F(LinesLostTogetherTest, HangUpsRunOnTheWorkersAndTheCycleGoesOn) {
    constexpr unsigned kLines = 8;
    std::vector<sim::Station*> stations;
    std::vector<sim::Modem*> modems;
    for (unsigned com = 1; com <= kLines; ++com) {
        modems.push_back(&AddPort(com, Direction::kOut));
        stations.push_back(&world.AddStation(("55" + std::to_string(com)).c_str()));
        DialEntry& entry = DialEntries[com - 1];
        std::snprintf(entry.dial, sizeof entry.dial, "ATDT55%u", com);
        entry.timeout = 10;
        entry.defined = 1;
    }
    Settings.modemInitParallel = 1;
    InitPortsAndModems();
    StartSupervision();
    for (unsigned com = 1; com <= kLines; ++com) {
        uint16_t reference = kNoReference;
        ASSERT_EQ(KORVA_Connect(static_cast<uint16_t>(com), 100, &reference), KORVA_STATUS_OK);
    }
    RunCycles(1);
    for (sim::Station* station : stations)
        station->HangUp();

    const uint64_t started = platform::ClockMs();
    RunCycles(1);
    const uint64_t took = platform::ClockMs() - started;
    RecordProperty("cycle with eight lost lines, driver ms", static_cast<int>(took));
    // One after another the hang-ups take about 4 s each: 32 s for the eight.
    EXPECT_LT(took, 12000u) << "driver ms";
    RunCyclesUntil(
        [] {
            for (unsigned com = 1; com <= kLines; ++com)
                if (HasFlag(com, kCON)) return false;
            return true;
        },
        30);
    for (unsigned com = 1; com <= kLines; ++com) {
        EXPECT_FALSE(HasFlag(com, kCON)) << com;
        EXPECT_FALSE(modems[com - 1]->OffHook()) << com;
        // The start's and the dial's, and the end's.
        EXPECT_EQ(CountCommand(*modems[com - 1], "ATH0"), 3) << com;
    }
}

}  // namespace
