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
        first.ScriptDial(script);
        second.ScriptDial({{{1000, Verbose("CONNECT 9600")}}, 1000});

        Observed seen;
        uint16_t reference = kNoReference;
        seen.status = KORVA_Connect(1, 500, &reference);
        seen.returnedAtMs = clock.NowMs() - first.DialedAtMs();
        seen.afterDial = first.AfterDial();
        const bool secondDialled = second.Dials() > 0;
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
        if (seen.status == KORVA_STATUS_OK) {
            EXPECT_EQ(KORVA_Disconnect(reference), 0);
        }
        return seen;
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

}  // namespace
