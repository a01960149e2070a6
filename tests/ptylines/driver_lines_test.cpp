// The tty backend's modem lines end to end: the driver on a pseudo-terminal whose master plays a
// modem with DCD, DSR, CTS and RI (support/pty_modem.h, under the ptylines preload). The lines go
// through the real TIOCMGET, TIOCMBIS/TIOCMBIC and the close of the device, not through a
// simulated device.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korva/korva.h"
#include "korva/vpi.h"
#include "serial/modem.h"
#include "serial/serial.h"
#include "state/state.h"
#include "supervision/supervision.h"
#include "support/driver_test.h"
#include "support/modem_port.h"
#include "support/pty_modem.h"
#include "support/pty_pair.h"
#include "zunpro_host.h"

namespace {

constexpr uint8_t kPort = 0;  // COM1

// COM1 on the pseudo-terminal, its modem on the master with DSR and CTS up (switched on).
class PtyLinesDriverTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        KORVA_REQUIRE_PTYLINES();
        ASSERT_EQ(InitTables(), 0);
        // The modem is a thread of this process, which a loaded machine may hold back for a
        // while; its replies end the driver's reads at once, so a long reply limit (30 s, 300 ms
        // at the tests' time scale) costs only the reads that run out by design.
        Settings.modemCommandTimeout = 3000;
        dirs_.Link(kPort + 1, line_.Pty().SlavePath());
        line_.Raise(PTYLINES_DSR | PTYLINES_CTS);
        modem_ = std::make_unique<PtyModem>(line_);
    }
    void TearDown() override {
        if (Ports[kPort].device.load() != nullptr) MMCloseCom(kPort);
        modem_.reset();
        DriverTest::TearDown();
    }

    // Opens COM1 as cold start does.
    void OpenPort(Direction direction) {
        DefineModemPort(kPort, direction);
        Ports[kPort].device = MMOpenCom(Ports[kPort]);
        ASSERT_NE(Ports[kPort].device.load(), nullptr);
        Ports[kPort].flags.fetch_or(kOPN);
        Settings.ready = 1;
    }
    // The dial's time-out bounds the wait for the modem's reply to the dial command too.
    void AddDialEntry(uint16_t timeout = 30) {
        DialEntry& entry = DialEntries[0];
        std::snprintf(entry.dial, sizeof entry.dial, "ATDT555");
        entry.timeout = timeout;
        entry.defined = 1;
    }
    uint16_t Dial() {
        uint16_t reference = kNoReference;
        EXPECT_EQ(KORVA_Connect(1, 500, &reference), KORVA_STATUS_OK);
        return reference;
    }
    uint8_t Signals() { return GetModemSignals(kPort, 'g'); }
    // The host's block read of the port's signal gates (MOD01DTR: the whole signal byte).
    uint8_t SignalGates() {
        KorvaGateDefinition definition{};
        definition.address = "MOD01DTR";
        definition.gateType = 6;
        definition.blockLength = 8;
        KorvaRequest request{};
        request.function = KORVA_FN_BLOCK_PARSE;
        request.block = &definition;
        EXPECT_EQ(VpiMain(&request), 0);
        KorvaGateValue value{0xEE, 0, 0xEEEE};
        KorvaGateAccess access{};
        access.address = definition.address;
        access.gateIndex = definition.gateIndex;
        access.gateKind = definition.gateKind;
        access.bitNumber = definition.bitNumber;
        access.value = &value;
        request = KorvaRequest{};
        request.function = KORVA_FN_BLOCK_READ;
        request.block = &access;
        EXPECT_EQ(VpiMain(&request), 0);
        return value.block;
    }

    PtyLine line_;
    SerialDirs dirs_;
    std::unique_ptr<PtyModem> modem_;
};

// --- The serial primitives --------------------------------------------------------------------

class PtyLinesSerialTest : public PtyLinesDriverTest {};

TEST_F(PtyLinesSerialTest, TheModemsLinesAreTheSignalsTheDriverReads) {
    OpenPort(Direction::kOut);
    struct Case {
        unsigned lines;
        uint8_t signals;
    };
    const Case cases[] = {
        {0, 0},
        {PTYLINES_DCD, kSigDCD},
        {PTYLINES_DSR, kSigDSR},
        {PTYLINES_CTS, kSigCTS},
        {PTYLINES_RI, kSigRIN},
        {PTYLINES_FAR_LINES, kSigDCD | kSigDSR | kSigCTS | kSigRIN},
        {PTYLINES_DSR | PTYLINES_CTS, kSigDSR | kSigCTS},
    };
    for (const Case& c : cases) {
        line_.Drop(PTYLINES_FAR_LINES);
        line_.Raise(c.lines);
        EXPECT_EQ(Signals(), c.signals) << "lines " << c.lines;
    }
}

TEST_F(PtyLinesSerialTest, OpenRaisesDtrAndRtsAndCloseDropsThem) {
    OpenPort(Direction::kOut);
    EXPECT_TRUE(line_.Up(PTYLINES_DTR));
    EXPECT_TRUE(line_.Up(PTYLINES_RTS));
    // Opening left no drop behind (the first, read-only look at the device is closed while the
    // port's own descriptor stays open).
    EXPECT_EQ(line_.Drops(PTYLINES_DTR), 0u);
    const unsigned drops = line_.Drops(PTYLINES_DTR);
    ASSERT_EQ(MMCloseCom(kPort), 0);
    EXPECT_TRUE(line_.WaitDrop(PTYLINES_DTR, drops));
    EXPECT_FALSE(line_.Up(PTYLINES_DTR));
    EXPECT_FALSE(line_.Up(PTYLINES_RTS));
}

TEST_F(PtyLinesSerialTest, HangUpDropsDtrAndRaisesItAgain) {
    OpenPort(Direction::kOut);
    line_.Raise(PTYLINES_DCD);
    const unsigned drops = line_.Drops(PTYLINES_DTR);
    HangUpModem(kPort);
    EXPECT_EQ(line_.Drops(PTYLINES_DTR), drops + 1);
    EXPECT_TRUE(line_.Up(PTYLINES_DTR));
    EXPECT_FALSE(line_.Up(PTYLINES_DCD)) << "the modem took ATH0";
}

// --- Dialling out -----------------------------------------------------------------------------

class PtyLinesPoolTest : public PtyLinesDriverTest {};

TEST_F(PtyLinesPoolTest, TheCarrierAndTheModemsReadinessDecideTheDial) {
    struct Case {
        const char* what;
        unsigned lines;  // up before the dial
        PtyModem::Dial dial;
        uint32_t ignoreDsr;
        int32_t status;
        const char* logged;  // a line the dial must log ("" none)
    };
    const Case cases[] = {
        {"CONNECT with the carrier", PTYLINES_DSR | PTYLINES_CTS, PtyModem::Dial::kCarrier, 0,
         KORVA_STATUS_OK, "KORVA> Connect() Setting modem COM1 connect Timeout to 5000 mSec"},
        {"CONNECT without the carrier", PTYLINES_DSR | PTYLINES_CTS, PtyModem::Dial::kNoCarrier, 0,
         KORVA_STATUS_NO_CARRIER, ""},
        {"DSR down", PTYLINES_CTS, PtyModem::Dial::kNoCarrier, 0, KORVA_STATUS_NO_CARRIER,
         "KORVA: Connect() Failed. DSR Signal is down (Modem not on line)"},
        {"DSR down, ignored", PTYLINES_CTS, PtyModem::Dial::kCarrier, 1, KORVA_STATUS_OK,
         "KORVA: Connect() DSR Signal is down. Ignoring DSR"},
        {"CTS down", PTYLINES_DSR, PtyModem::Dial::kNoCarrier, 0, KORVA_STATUS_NO_CARRIER,
         "KORVA: Connect() Failed. CTS Signal is down"},
    };
    OpenPort(Direction::kOut);
    AddDialEntry();
    for (const Case& c : cases) {
        line_.Drop(PTYLINES_FAR_LINES);
        line_.Raise(c.lines);
        modem_->SetDial(c.dial);
        Settings.ignoreDsr = c.ignoreDsr;
        ZunHostClearLog();
        uint16_t reference = kNoReference;
        EXPECT_EQ(KORVA_Connect(1, 500, &reference), c.status) << c.what;
        if (c.logged[0] != '\0') {
            EXPECT_TRUE(LogContains(c.logged)) << c.what;
        }
        if (c.status == KORVA_STATUS_OK) {
            // The host sees the carrier: DTR, RTS, CTS, DCD, and DSR when it is up.
            const uint8_t dsr = (c.lines & PTYLINES_DSR) != 0 ? kSigDSR : 0;
            EXPECT_EQ(SignalGates(), kSigDTR | kSigRTS | kSigCTS | kSigDCD | dsr) << c.what;
            EXPECT_NE(Ports[kPort].flags & kCON, 0u) << c.what;
            const unsigned drops = line_.Drops(PTYLINES_DTR);
            EXPECT_EQ(KORVA_Disconnect(reference), KORVA_STATUS_OK) << c.what;
            EXPECT_EQ(line_.Drops(PTYLINES_DTR), drops + 1) << c.what << ": hung up by DTR";
        } else {
            EXPECT_EQ(reference, kNoReference) << c.what;
        }
        EXPECT_EQ(Ports[kPort].flags & (kRSV | kCON), 0u) << c.what;
        EXPECT_TRUE(line_.Up(PTYLINES_DTR)) << c.what;
    }
}

// --- Supervision ------------------------------------------------------------------------------

class PtyLinesSupervisionTest : public PtyLinesDriverTest {};

TEST_F(PtyLinesSupervisionTest, ALostCarrierEndsTheConnection) {
    Settings.diagnose = 1;
    OpenPort(Direction::kOut);
    AddDialEntry();
    const uint16_t reference = Dial();
    ASSERT_LT(reference, kNoReference);
    const unsigned drops = line_.Drops(PTYLINES_DTR);
    CheckConnections();  // the carrier is there: nothing happens
    EXPECT_NE(Ports[kPort].flags & kCON, 0u);
    EXPECT_EQ(line_.Drops(PTYLINES_DTR), drops);

    line_.Drop(PTYLINES_DCD);
    CheckConnections();
    EXPECT_EQ(Ports[kPort].flags & kCON, 0u);
    EXPECT_EQ(Connections[reference].port.load(), kNoPort);
    EXPECT_EQ(line_.Drops(PTYLINES_DTR), drops + 1) << "the line is hung up by DTR";
    EXPECT_TRUE(LogContains("KORVA> CheckConnections() modem COM1 cr " + std::to_string(reference) +
                            " disconnected"));
    EXPECT_EQ(KORVA_Disconnect(reference), KORVA_STATUS_OK);  // the client lets it go
}

TEST_F(PtyLinesSupervisionTest, ARingReservesTheAnsweringModemUntilItIsHungUp) {
    Settings.diagnose = 1;
    Settings.ringReservedSec = 2;
    OpenPort(Direction::kIn);
    CheckIncomingCalls();  // no ring
    EXPECT_EQ(Ports[kPort].ringCountdown, 0);

    modem_->Ring();
    CheckIncomingCalls();
    EXPECT_EQ(Ports[kPort].ringCountdown, 2);
    EXPECT_NE(Ports[kPort].flags & kRIN, 0u);
    EXPECT_TRUE(LogContains("KORVA> CheckIncomingCalls() RING detected, COM1 reserved for 2 sec"));

    // The caller gives up; the reservation runs out and the modem is hung up.
    line_.Drop(PTYLINES_RI);
    const unsigned drops = line_.Drops(PTYLINES_DTR);
    CheckIncomingCalls();
    EXPECT_EQ(Ports[kPort].ringCountdown, 1);
    EXPECT_EQ(line_.Drops(PTYLINES_DTR), drops);
    CheckIncomingCalls();
    EXPECT_EQ(Ports[kPort].ringCountdown, 0);
    EXPECT_EQ(Ports[kPort].flags & kRIN, 0u);
    EXPECT_EQ(line_.Drops(PTYLINES_DTR), drops + 1);
}

TEST_F(PtyLinesSupervisionTest, AModemThatLosesDsrWhileRingingIsReleasedWithoutAHangUp) {
    OpenPort(Direction::kIn);
    modem_->Ring();
    CheckIncomingCalls();
    ASSERT_EQ(Ports[kPort].ringCountdown, Settings.ringReservedSec);
    line_.Drop(PTYLINES_RI | PTYLINES_DSR);
    const unsigned drops = line_.Drops(PTYLINES_DTR);
    CheckIncomingCalls();
    EXPECT_EQ(Ports[kPort].ringCountdown, 0);
    EXPECT_EQ(Ports[kPort].flags & kRIN, 0u);
    EXPECT_EQ(line_.Drops(PTYLINES_DTR), drops);
}

}  // namespace
