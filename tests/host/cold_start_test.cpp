// Cold start and the parameter change through VpiMain, from an initialisation file in a
// directory of the test's own, on the simulated modem bank.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korva/korva.h"
#include "korva/version.h"
#include "pool/mutex_holder.h"
#include "support/supervision_fixture.h"
#include "support/temporary_directory.h"

namespace {

using namespace std::string_literals;

const std::string kReset = "ATE1V1Q0S0=0S11=55&C1&D2";

// COM1 dials, COM3 dials and answers, COM4 answers; COM12 is defined but has no modem. Station
// MOD 17 of VPI 3 is identified by a one-byte address.
constexpr const char* kPoolFile =
    "AA_GETPLCADDR_TIMEOUT= 2000\n"
    "COM 1 = O 2400 , N , 8 , 1\n"
    "COM 3 = IO 2400 , N , 8 , 1\n"
    "COM 4 = I 2400 , N , 8 , 1\n"
    "COM 12 = I 2400 , N , 8 , 1\n"
    "ALARMSEQ 1 = MOD\n"
    "ALARMREQ = MOD 0103 4 B 2\n"
    "STATION = MOD 3 17\n";

class ColdStartTest : public SupervisionTest {
  protected:
    void SetUp() override {
        SupervisionTest::SetUp();
        directory_ = TemporaryDirectory("korva_cold_start_");
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(directory_);
    }

    void TearDown() override {
        SupervisionTest::TearDown();
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(directory_);
    }

    static void WriteFile(const std::string& text) { std::ofstream("KORVA03.INT") << text; }

    // VPI function 1 for VPI 3 with the service flag.
    int32_t ColdStart(uint32_t service) {
        KorvaColdStart block{};
        block.service = service;
        KorvaRequest request{};
        request.function = KORVA_FN_COLD_START;
        request.vpi = 3;
        request.block = &block;
        const int32_t result = VpiMain(&request);
        if (result == 0 && service != 0) SupervisionStarted();
        return result;
    }

    // VPI function 15 with the parameter string.
    static int32_t ChangeParams(const char* parameter) {
        KorvaRequest request{};
        request.function = KORVA_FN_CHANGE_PARAMS;
        request.block = const_cast<char*>(parameter);
        return VpiMain(&request);
    }

    // The pool of kPoolFile, started.
    void StartPool() {
        com1 = &world.AddModem("COM1", "");
        com3 = &world.AddModem("COM3", "201");
        com4 = &world.AddModem("COM4", "202");
        station = &world.AddStation("555");
        station->SetReply("\x01\x03"s, "\x68\x11\x00\x16"s);
        gate = ZunHostDefineGate(3, "$A03-017");
        WriteFile(kPoolFile);
        ASSERT_EQ(ColdStart(1), 0);
    }

    // Station 555 calls `number`; true when the call reached the gate as `writes` writes.
    bool CallIsHandedOver(const char* number, unsigned writes) {
        if (!station->Call(number)) return false;
        unsigned done = 0;
        RunCyclesUntil(
            [&] {
                ZunHostGateValue(gate, nullptr, &done);
                return done == writes;
            },
            20);
        return done == writes;
    }

    static bool Open(unsigned com) { return Ports[com - 1].device.load() != nullptr; }

    // The lines of the log that contain `text`.
    static std::vector<std::string> LinesWith(const std::string& text) {
        std::vector<std::string> lines;
        for (const std::string& line : CapturedTexts())
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }

    sim::Modem* com1 = nullptr;
    sim::Modem* com3 = nullptr;
    sim::Modem* com4 = nullptr;
    sim::Station* station = nullptr;
    uint32_t gate = 0;

  private:
    std::filesystem::path directory_;
    std::filesystem::path previous_;
};

TEST_F(ColdStartTest, BringsThePoolIntoService) {
    StartPool();
    const auto log = CapturedLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0],
              (LogLine{64, "KORVA> ColdStart() version compiled on Mar 28 2007 at time 12:12:03"}));
    EXPECT_EQ(LinesWith("Hanging Up"), (std::vector<std::string>{
                                           "KORVA> Hanging Up COM1 modem on startup",
                                           "KORVA> Hanging Up COM3 modem on startup",
                                           "KORVA> Hanging Up COM4 modem on startup",
                                       }));
    EXPECT_TRUE(LogContains("KORVA> InitPortsAndModems() Error: opening //./COM12"));
    EXPECT_TRUE(LinesWith("Warning").empty());

    for (unsigned com : {1u, 3u, 4u}) {
        EXPECT_TRUE(Open(com)) << com;
        EXPECT_TRUE(HasFlag(com, kOPN)) << com;
    }
    EXPECT_FALSE(Open(12));
    EXPECT_FALSE(HasFlag(12, kOPN));
    EXPECT_TRUE(HasFlag(12, kDEF));
    // A dial-only modem gets no auto-answer command.
    const std::vector<std::string> dialling = {"ATH0", "AT", kReset};
    const std::vector<std::string> answering = {"ATH0", "AT", kReset, "ATS0=1"};
    EXPECT_EQ(com1->Commands(), dialling);
    EXPECT_EQ(com3->Commands(), answering);
    EXPECT_EQ(com4->Commands(), answering);

    EXPECT_EQ(Settings.ready.load(), 1u);
    EXPECT_TRUE(ZunHostClientRegistered());
    // The supervision runs and answers calls with what the file configured.
    EXPECT_TRUE(CallIsHandedOver("202", 1));
    EXPECT_EQ(Connections[0].port, 3);
}

TEST_F(ColdStartTest, SecondColdStartIsRefused) {
    StartPool();
    const auto commands = com3->Commands();
    ZunHostClearLog();
    EXPECT_EQ(ColdStart(1), 1);
    EXPECT_EQ(CapturedLog(),
              (std::vector<LogLine>{
                  {64, "KORVA> ColdStart() version compiled on Mar 28 2007 at time 12:12:03"},
                  {32, "KORVA> ColdStart() KORVA can only be loaded ONCE!"}}));
    EXPECT_EQ(com3->Commands(), commands);
    EXPECT_TRUE(Open(3));
    EXPECT_EQ(Settings.ready.load(), 1u);
}

// The release is logged once, after the historic version line, and only with DIAGNOSE on;
// without it cold start's lines stay exactly what they always were.
struct ReleaseLineCase {
    const char* name;
    const char* file;
    bool logged;
};

void PrintTo(const ReleaseLineCase& c, std::ostream* out) {
    *out << c.name;
}

const ReleaseLineCase kReleaseLineCases[] = {
    {"DiagnoseOn", "DIAGNOSE = Y\nCOM 3 = IO 2400 , N , 8 , 1\n", true},
    {"DiagnoseOff", "DIAGNOSE = N\nCOM 3 = IO 2400 , N , 8 , 1\n", false},
    {"DiagnoseNotSet", "COM 3 = IO 2400 , N , 8 , 1\n", false},
};

class ReleaseLineTest : public ColdStartTest,
                        public ::testing::WithParamInterface<ReleaseLineCase> {};

TEST_P(ReleaseLineTest, Log) {
    const ReleaseLineCase& c = GetParam();
    WriteFile(c.file);
    ASSERT_EQ(ColdStart(0), 0);
    std::vector<LogLine> expected = {
        {64, "KORVA> ColdStart() version compiled on Mar 28 2007 at time 12:12:03"}};
    if (c.logged) expected.push_back({64, "KORVA> version "s + KORVA_VERSION});
    EXPECT_EQ(CapturedLog(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseLineTest, ::testing::ValuesIn(kReleaseLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ColdStartTest, PortsNulOpensNoPortButStartsTheTask) {
    sim::Modem& modem = world.AddModem("COM3", "201");
    WriteFile("PORTS = NUL\nCOM 3 = IO 2400 , N , 8 , 1\n");
    ASSERT_EQ(ColdStart(1), 0);
    EXPECT_FALSE(Open(3));
    EXPECT_FALSE(HasFlag(3, kOPN));
    EXPECT_FALSE(modem.DeviceOpen());
    EXPECT_TRUE(ZunHostClientRegistered());
    EXPECT_EQ(Settings.ready.load(), 1u);
    RunCycles(1);  // the supervision thread takes its cycles
}

TEST_F(ColdStartTest, ServiceFlagZeroOpensNothingAndStartsNoTask) {
    sim::Modem& modem = world.AddModem("COM3", "201");
    WriteFile("COM 3 = IO 2400 , N , 8 , 1\n");
    ASSERT_EQ(ColdStart(0), 0);
    EXPECT_FALSE(Open(3));
    EXPECT_FALSE(modem.DeviceOpen());
    EXPECT_TRUE(ZunHostClientRegistered());
    EXPECT_EQ(Settings.ready.load(), 1u);
    EXPECT_EQ(ZunHostWaitCount(), 0u);
}

TEST_F(ColdStartTest, RefusedRegistrationLeavesTheDriverOutOfService) {
    sim::Modem& modem = world.AddModem("COM3", "201");
    WriteFile("COM 3 = IO 2400 , N , 8 , 1\n");
    ZunHostFailMkClient(9);
    EXPECT_EQ(ColdStart(1), 2);
    EXPECT_TRUE(LogContains("Korva> ColdStart() Zun5MkClient() failed"));
    EXPECT_EQ(Settings.ready.load(), 0u);
    EXPECT_EQ(KORVA_Send(0, "x", 1), KORVA_STATUS_NOT_READY);
    EXPECT_TRUE(modem.DeviceOpen());    // the ports stay open
    EXPECT_EQ(ZunHostWaitCount(), 0u);  // no thread the host could not pace

    ZunHostFailMkClient(0);
    ZunHostClearLog();
    EXPECT_EQ(ColdStart(1), 1);
    EXPECT_TRUE(LogContains("KORVA> ColdStart() KORVA can only be loaded ONCE!"));
    EXPECT_EQ(Settings.ready.load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Modem initialisation outcomes.

struct InitCase {
    const char* name;
    sim::Fault fault;
    uint32_t after;
    uint32_t times;
    std::vector<std::string> commands;
    std::vector<std::string> warnings;
};

void PrintTo(const InitCase& c, std::ostream* out) {
    *out << c.name;
}

const InitCase kInitCases[] = {
    // "+++" and "ATH0" are written first; the third write, the first "AT", fails.
    {"SecondAtAnswered", sim::Fault::kWriteFails, 2, 1, {"ATH0", "AT", kReset, "ATS0=1"}, {}},
    {"SilentModem",
     sim::Fault::kSilent,
     0,
     0,
     {},
     {"KORVA> InitPortsAndModems() Warning: modem COM3 not responding!"}},
};

class ModemInitTest : public ColdStartTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(ModemInitTest, Outcome) {
    const InitCase& c = GetParam();
    sim::Modem& modem = world.AddModem("COM3", "201");
    modem.SetFault(c.fault, c.after, c.times);
    WriteFile("COM 3 = IO 2400 , N , 8 , 1\n");
    ASSERT_EQ(ColdStart(1), 0);
    EXPECT_EQ(modem.Commands(), c.commands);
    EXPECT_EQ(LinesWith("Warning"), c.warnings);
    // The port stays open and in the pool either way.
    EXPECT_TRUE(Open(3));
    EXPECT_TRUE(HasFlag(3, kOPN));
}

INSTANTIATE_TEST_SUITE_P(Cases, ModemInitTest, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The parameter change.

TEST_F(ColdStartTest, OtherParametersChangeNothing) {
    StartPool();
    platform::SerialDevice* device = Ports[2].device;
    const auto commands = com3->Commands();
    ZunHostClearLog();
    for (const char* parameter : {"nul", "Nul", "com1", "", "NULL", " COM"})
        EXPECT_EQ(ChangeParams(parameter), 0) << parameter;
    EXPECT_TRUE(CapturedLog().empty());
    EXPECT_EQ(Ports[2].device.load(), device);
    EXPECT_EQ(com3->Commands(), commands);
}

TEST_F(ColdStartTest, NulTakesEveryPortOutOfService) {
    StartPool();
    ASSERT_TRUE(CallIsHandedOver("201", 1));
    ASSERT_EQ(Connections[0].port, 2);
    ZunHostClearLog();

    EXPECT_EQ(ChangeParams("NUL"), 0);
    EXPECT_EQ(CapturedLog(),
              (std::vector<LogLine>{
                  {32, "KORVA: ChangeVpiParams() Changing modem statuses to 'Disconnected' "},
                  {32, "KORVA: ChangeVpiParams() closing ALL open COMM Ports "},
                  {32, "KORVA: MMCloseCom() COM1 closed successfully"},
                  {32, "KORVA: MMCloseCom() COM3 closed successfully"},
                  {32, "KORVA: MMCloseCom() COM4 closed successfully"}}));
    // The connection stays the client's, without a line; the port forgets it.
    EXPECT_EQ(Connections[0].flags, kConnUsed | kConnIncoming);
    EXPECT_EQ(Connections[0].port, kNoPort);
    EXPECT_FALSE(HasFlag(3, kCON));
    EXPECT_EQ(Ports[2].connectionRef, kNoReference);
    for (unsigned com : {1u, 3u, 4u}) {
        EXPECT_FALSE(Open(com)) << com;
        EXPECT_TRUE(HasFlag(com, kOPN)) << com;  // OPN is never cleared
    }
    EXPECT_FALSE(com3->DeviceOpen());
    EXPECT_EQ(KORVA_Send(0, "x", 1), KORVA_STATUS_NOT_CONNECTED);

    // The supervision passes over closed ports.
    ZunHostClearLog();
    RunCycles(2);
    EXPECT_TRUE(CapturedLog().empty());
    EXPECT_EQ(KORVA_Disconnect(0), KORVA_STATUS_OK);
    EXPECT_EQ(Connections[0].flags, 0u);
}

TEST_F(ColdStartTest, ComReinitialisesEveryPort) {
    StartPool();
    ASSERT_EQ(ChangeParams("NUL"), 0);
    ZunHostClearLog();

    // Whatever follows "COM" does not matter, however long it is.
    const std::string longParameter = "COM" + std::string(40, '7');
    EXPECT_EQ(ChangeParams(longParameter.c_str()), 0);
    auto texts = CapturedTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "KORVA: ChangeVpiParams() Re-initializing all COM Ports and modems...");
    EXPECT_EQ(LinesWith("Hanging Up").size(), 3u);
    EXPECT_TRUE(LogContains("KORVA> InitPortsAndModems() Error: opening //./COM12"));
    for (unsigned com : {1u, 3u, 4u})
        EXPECT_TRUE(Open(com)) << com;
    EXPECT_EQ(CountCommand(*com3, "AT"), 2);

    // The supervision works on the reopened ports.
    ASSERT_TRUE(CallIsHandedOver("201", 1));

    // Idle ports still open are closed first and opened again; COM3 carries its line and is
    // left alone.
    ZunHostClearLog();
    platform::SerialDevice* com3Device = Ports[2].device;
    EXPECT_EQ(ChangeParams("COM"), 0);
    for (unsigned com : {1u, 4u})
        EXPECT_EQ(LinesWith("COM" + std::to_string(com) + " "),
                  (std::vector<std::string>{
                      "KORVA: MMCloseCom() COM" + std::to_string(com) + " closed successfully",
                      "KORVA> Hanging Up COM" + std::to_string(com) + " modem on startup",
                  }))
            << com;
    EXPECT_TRUE(LinesWith("COM3").empty());
    for (unsigned com : {1u, 3u, 4u})
        EXPECT_TRUE(Open(com)) << com;
    EXPECT_EQ(Ports[2].device.load(), com3Device);
    EXPECT_EQ(CountCommand(*com3, "AT"), 2);
    EXPECT_EQ(CountCommand(*com4, "AT"), 3);
    EXPECT_EQ(CountCommand(*com4, "ATS0=1"), 3);

    // The supervision finds the line still up.
    RunCycles(1);
    EXPECT_TRUE(HasFlag(3, kCON));
    EXPECT_EQ(Connections[0].flags, kConnUsed | kConnIncoming | kConnConnected);
    EXPECT_EQ(KORVA_Send(0, "x", 1), KORVA_STATUS_OK);
}

// A port in use (a line, a ring, a dial) keeps its device and its modem hears nothing of the
// change; the idle ports around it are re-initialised.
class PortInUseTest : public ColdStartTest {
  protected:
    // What COM`com` had before the change.
    struct Before {
        platform::SerialDevice* device;
        std::vector<std::string> commands;
    };
    static Before Note(unsigned com, const sim::Modem& modem) {
        return {Ports[com - 1].device.load(), modem.Commands()};
    }

    void ExpectLeftAlone(unsigned com, const sim::Modem& modem, const Before& before) {
        EXPECT_EQ(Ports[com - 1].device.load(), before.device) << com;
        EXPECT_TRUE(modem.DeviceOpen()) << com;
        EXPECT_EQ(modem.Commands(), before.commands) << com;
        EXPECT_TRUE(LinesWith("COM" + std::to_string(com) + " ").empty()) << com;
    }

    // The idle modem was hung up and initialised once more.
    static void ExpectReinitialised(const sim::Modem& modem, const Before& before,
                                    const std::vector<std::string>& commands) {
        std::vector<std::string> since = modem.Commands();
        since.erase(since.begin(),
                    since.begin() + static_cast<std::ptrdiff_t>(before.commands.size()));
        EXPECT_EQ(since, commands);
    }
};

const std::vector<std::string> kAnsweringInit = {"ATH0", "AT", kReset, "ATS0=1"};

TEST_F(PortInUseTest, ALineCarriesDataThroughTheChange) {
    StartPool();
    ASSERT_TRUE(CallIsHandedOver("201", 1));
    ASSERT_EQ(Connections[0].port, 2);
    const Before line = Note(3, *com3);
    const Before idle = Note(4, *com4);
    ZunHostClearLog();

    EXPECT_EQ(ChangeParams("COM"), 0);
    EXPECT_EQ(CapturedTexts()[0],
              "KORVA: ChangeVpiParams() Re-initializing all COM Ports and modems...");
    ExpectLeftAlone(3, *com3, line);
    ExpectReinitialised(*com4, idle, kAnsweringInit);
    EXPECT_TRUE(station->Connected());
    EXPECT_EQ(com3->State(), sim::ModemState::kOnline);

    // Both ways, and the supervision keeps the line.
    RunCycles(1);
    EXPECT_TRUE(HasFlag(3, kCON));
    ASSERT_TRUE(station->Send("ping"));
    char buffer[16] = {};
    int32_t received = 0;
    EXPECT_EQ(KORVA_Receive(0, buffer, 4, &received), KORVA_STATUS_OK);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), "ping");
    station->ClearReceived();
    EXPECT_EQ(KORVA_Send(0, "pong", 4), KORVA_STATUS_OK);
    EXPECT_EQ(station->Received(), "pong");
    EXPECT_EQ(com3->Commands(), line.commands);
}

TEST_F(PortInUseTest, ARingingPortIsLeftToItsCall) {
    world.SetRingCadence(1000000, 1000000);  // the ring goes on; the modem does not answer yet
    StartPool();
    ASSERT_TRUE(station->Call("202"));
    RunCycles(1);
    ASSERT_TRUE(HasFlag(4, kRIN));
    const Before ringing = Note(4, *com4);
    const Before idle = Note(3, *com3);
    ZunHostClearLog();

    EXPECT_EQ(ChangeParams("COM"), 0);
    ExpectLeftAlone(4, *com4, ringing);
    ExpectReinitialised(*com3, idle, kAnsweringInit);
    EXPECT_TRUE(HasFlag(4, kRIN));
    EXPECT_EQ(com4->State(), sim::ModemState::kRinging);
}

// A ring reservation that "NUL" cut short is no use of the port: without a device nobody counts
// it down, so the port is opened again and the supervision ends the reservation.
TEST_F(PortInUseTest, APortClosedDuringARingIsOpenedAgain) {
    world.SetRingCadence(1000000, 1000000);
    StartPool();
    ASSERT_TRUE(station->Call("202"));
    RunCycles(1);
    ASSERT_TRUE(HasFlag(4, kRIN));
    ASSERT_EQ(ChangeParams("NUL"), 0);
    station->HangUp();
    const Before closed = Note(4, *com4);
    ZunHostClearLog();

    EXPECT_EQ(ChangeParams("COM"), 0);
    EXPECT_TRUE(Open(4));
    EXPECT_EQ(LinesWith("COM4 "),
              (std::vector<std::string>{"KORVA> Hanging Up COM4 modem on startup"}));
    ExpectReinitialised(*com4, closed, kAnsweringInit);
    RunCyclesUntil([] { return !HasFlag(4, kRIN); }, Settings.ringReservedSec);
    EXPECT_FALSE(HasFlag(4, kRIN));
    EXPECT_EQ(Ports[3].ringCountdown, 0);
}

TEST_F(PortInUseTest, ADialInProgressIsNotDisturbed) {
    StartPool();
    DialEntry& dial = DialEntries[0];
    std::snprintf(dial.dial, sizeof dial.dial, "ATDT555");
    dial.timeout = 30;
    dial.defined = 1;
    // The carrier comes late, so that the change falls inside the dial.
    world.SetConnectDelay(25000);
    const Before dialling = Note(1, *com1);
    const Before idle = Note(3, *com3);
    ZunHostClearLog();

    int32_t status = -1;
    uint16_t reference = kNoReference;
    std::atomic<bool> returned{false};
    std::thread client([&] {
        status = KORVA_Connect(1, 500, &reference);
        returned = true;
    });
    // The change comes once the dial has reserved COM1 (the first dial-out port).
    const bool reserved = WaitUntil([&] { return HasFlag(1, kRSV) || returned; }) && !returned;
    EXPECT_EQ(ChangeParams("COM"), 0);
    client.join();
    ASSERT_TRUE(reserved);

    ASSERT_EQ(status, KORVA_STATUS_OK);
    EXPECT_EQ(Connections[reference].port.load(), 0);
    EXPECT_TRUE(HasFlag(1, kCON));
    EXPECT_EQ(Ports[0].device.load(), dialling.device);
    ExpectReinitialised(*com1, dialling, {"ATH0", "AT", kReset, "ATDT555"});
    ExpectReinitialised(*com3, idle, kAnsweringInit);
    EXPECT_TRUE(LinesWith("MMCloseCom() COM1 ").empty());
    EXPECT_TRUE(LinesWith("Hanging Up COM1 ").empty());
    EXPECT_TRUE(station->Connected());
}

// A port whose lock another thread holds past the bound is busy with somebody's dialogue: it is
// left as it is, and the ports after it are re-initialised.
TEST_F(PortInUseTest, APortWhoseLockCannotBeHadIsLeftAsItIs) {
    StartPool();
    const Before held = Note(3, *com3);
    const Before idle = Note(4, *com4);
    ZunHostClearLog();
    {
        MutexHolder holder(Ports[2].mutex);
        ASSERT_EQ(holder.result(), platform::kWaitObject0);
        EXPECT_EQ(ChangeParams("COM"), 0);
    }
    EXPECT_EQ(LinesWith("COM3"),
              (std::vector<std::string>{"KORVA> ChangeVpiParams() time-out waiting for COM3 sem"}));
    EXPECT_EQ(Ports[2].device.load(), held.device);
    EXPECT_EQ(com3->Commands(), held.commands);
    ExpectReinitialised(*com4, idle, kAnsweringInit);
}

TEST_F(ColdStartTest, PortThatCannotBeClosedStopsTheNul) {
    StartPool();
    com3->SetFault(sim::Fault::kCloseFails);
    EXPECT_EQ(ChangeParams("NUL"), 2);
    EXPECT_TRUE(LogContains("KORVA: MMCloseCom() failed to close COM3 !"));
    EXPECT_FALSE(Open(1));
    EXPECT_TRUE(Open(3));
    EXPECT_TRUE(Open(4));  // later ports stay open
    com3->ClearFault(sim::Fault::kCloseFails);
}

}  // namespace
