// A port whose device goes away (an adapter unplugged) while a call is up or while it is idle:
// the supervision ends the line as a lost carrier, closes the port and, once the device is back,
// reopens it and initialises its modem, so that it serves dials again without the host's help.
#include <chrono>
#include <future>
#include <string>

#include "korva/korva.h"
#include "support/supervision_fixture.h"

namespace {

const std::string kGone = "KORVA> CheckDevices() COM1 device COM1 gone, closing the port";
const std::string kClosed = "KORVA: MMCloseCom() COM1 closed successfully";
const std::string kNotReopenedPrefix =
    "KORVA> CheckDevices() COM1 not reopened, trying every minute: ";
const std::string kBack = "KORVA> CheckDevices() COM1 device COM1 back, port reopened";

// Each cycle pauses a second of driver time, and a reopen is tried every minute: within this many
// cycles a device that is back has been reopened.
constexpr unsigned kReopenCycles = 3 * 60;

long CountLines(const std::string& text) {
    long count = 0;
    for (const std::string& line : CapturedTexts())
        count += line == text ? 1 : 0;
    return count;
}

long CountLinesStartingWith(const std::string& prefix) {
    long count = 0;
    for (const std::string& line : CapturedTexts())
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

// COM1 dials out and answers; dial entry 1 reaches station 555, which echoes.
class LostDeviceTest : public SupervisionTest {
  protected:
    void SetUp() override {
        SupervisionTest::SetUp();
        modem = &AddPort(1, Direction::kInOut, "201");
        world.AddStation("555").SetEcho(true);
        DialEntry& entry = DialEntries[0];
        std::snprintf(entry.dial, sizeof entry.dial, "ATDT555");
        entry.timeout = 10;
        entry.defined = 1;
    }

    void Start() {
        InitPortsAndModems();
        ASSERT_NE(Ports[0].device.load(), nullptr);
        StartSupervision();
    }

    static bool Closed() { return Ports[0].device.load() == nullptr; }
    static bool Open() { return Ports[0].device.load() != nullptr; }

    // Unplugs the modem's device and runs cycles until the port is closed.
    void LoseDevice() {
        modem->Unplug();
        RunCyclesUntil(Closed, 10);
        ASSERT_TRUE(Closed());
        EXPECT_EQ(CountLines(kGone), 1);
        EXPECT_EQ(CountLines(kClosed), 1);
    }

    // Plugs the device in again and runs cycles until the port is open; its modem has been
    // initialised as at cold start, and it serves a dial.
    void DeviceComesBack() {
        const long resets = CountCommand(*modem, Settings.modemReset);
        const long ats = CountCommand(*modem, "AT");
        const long autoAnswers = CountCommand(*modem, Settings.autoAnswer);
        modem->PlugIn();
        RunCyclesUntil(Open, kReopenCycles);
        ASSERT_TRUE(Open());
        EXPECT_EQ(CountLines(kBack), 1);
        EXPECT_TRUE(LogContains("KORVA> Hanging Up COM1 modem on startup"));
        EXPECT_EQ(CountCommand(*modem, "AT"), ats + 1);
        EXPECT_EQ(CountCommand(*modem, Settings.modemReset), resets + 1);
        EXPECT_EQ(CountCommand(*modem, Settings.autoAnswer), autoAnswers + 1);
        uint16_t reference = kNoReference;
        ASSERT_EQ(KORVA_Connect(1, 100, &reference), KORVA_STATUS_OK);
        EXPECT_EQ(KORVA_Send(reference, "ping", 4), KORVA_STATUS_OK);
        EXPECT_EQ(KORVA_Disconnect(reference), KORVA_STATUS_OK);
    }

    sim::Modem* modem = nullptr;
};

TEST_F(LostDeviceTest, GoneMidCallEndsTheLineClosesThePortAndComesBack) {
    Start();
    uint16_t reference = kNoReference;
    ASSERT_EQ(KORVA_Connect(1, 100, &reference), KORVA_STATUS_OK);
    LoseDevice();
    // The line is lost as with the carrier: the client's calls say so, its disconnect succeeds.
    EXPECT_FALSE(HasFlag(1, kCON));
    EXPECT_EQ(Ports[0].connectionRef, kNoReference);
    int32_t received = 0;
    char buffer[8];
    EXPECT_EQ(KORVA_Receive(reference, buffer, sizeof buffer, &received),
              KORVA_STATUS_NOT_CONNECTED);
    EXPECT_EQ(KORVA_Send(reference, "x", 1), KORVA_STATUS_NOT_CONNECTED);
    EXPECT_EQ(KORVA_Disconnect(reference), KORVA_STATUS_OK);
    EXPECT_EQ(UsedConnections(), 0u);
    DeviceComesBack();
}

// A client waiting on its line without a time-out when the device goes is not left waiting: its
// call fails, and once the port is closed its calls say the line is gone.
TEST_F(LostDeviceTest, CallWaitingOnTheLineReturnsWhenTheDeviceGoes) {
    Start();
    uint16_t reference = kNoReference;
    ASSERT_EQ(KORVA_Connect(1, 100, &reference), KORVA_STATUS_OK);
    ASSERT_EQ(KORVA_Timeout(reference, 0), KORVA_STATUS_OK);
    auto waiting = std::async(std::launch::async, [reference] {
        char buffer[8];
        int32_t received = 0;
        return KORVA_Receive(reference, buffer, sizeof buffer, &received);
    });
    modem->Unplug();
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready)
        << "the receive hangs";
    EXPECT_EQ(waiting.get(), KORVA_STATUS_IO_FAILED);
    RunCyclesUntil(Closed, 10);
    ASSERT_TRUE(Closed());
    EXPECT_EQ(KORVA_Send(reference, "x", 1), KORVA_STATUS_NOT_CONNECTED);
    EXPECT_EQ(KORVA_Disconnect(reference), KORVA_STATUS_OK);
}

TEST_F(LostDeviceTest, GoneWhileIdleClosesThePortUntilItComesBack) {
    Start();
    LoseDevice();
    uint16_t reference = kNoReference;
    EXPECT_EQ(KORVA_Connect(1, 100, &reference), KORVA_STATUS_NO_MODEM);
    DeviceComesBack();
}

// While the device stays away the reopen is tried every minute, and only the first failure is
// logged; the loss is not logged again either.
TEST_F(LostDeviceTest, StayingAwayIsLoggedOnce) {
    Start();
    LoseDevice();
    const uint32_t tries = modem->OpenTries();
    RunCycles(kReopenCycles + 10);
    EXPECT_GE(modem->OpenTries(), tries + 3);
    EXPECT_EQ(CountLinesStartingWith(kNotReopenedPrefix), 1);
    EXPECT_EQ(CountLines(kGone), 1);
    EXPECT_EQ(CountLines(kClosed), 1);
    EXPECT_TRUE(Closed());
    DeviceComesBack();
    EXPECT_EQ(CountLinesStartingWith(kNotReopenedPrefix), 1);
}

// The host's "NUL" closes the ports on purpose: a port whose device had gone is not reopened by
// the supervision after it either.
TEST_F(LostDeviceTest, PortClosedByTheHostIsNotReopened) {
    Start();
    LoseDevice();
    KorvaRequest request{};
    char nul[] = "NUL";
    request.block = nul;
    ASSERT_EQ(ChangeVpiParams(&request), 0);
    modem->PlugIn();
    const uint32_t tries = modem->OpenTries();
    RunCycles(kReopenCycles);
    EXPECT_TRUE(Closed());
    EXPECT_EQ(modem->OpenTries(), tries);
    EXPECT_EQ(CountLines(kBack), 0);
}

// A port that did not open at cold start is the host's to bring up ("COM"), not the supervision's.
TEST_F(LostDeviceTest, PortThatNeverOpenedIsNotRetried) {
    modem->SetFault(sim::Fault::kOpenFails);
    InitPortsAndModems();
    ASSERT_TRUE(Closed());
    modem->ClearFault(sim::Fault::kOpenFails);
    StartSupervision();
    const uint32_t tries = modem->OpenTries();
    RunCycles(kReopenCycles);
    EXPECT_TRUE(Closed());
    EXPECT_EQ(modem->OpenTries(), tries);
}

}  // namespace
