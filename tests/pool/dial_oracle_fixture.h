// The fixture that dials a scripted modem in virtual time and compares the driver's dial with the
// oracle of pool/dial_oracle.h: COM1 carries the scripted modem, COM2 a modem that connects when
// the driver moves on to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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

using oracle::End;

// What the driver did with a dial, in the oracle's terms.
struct Observed {
    int32_t status = -1;
    End end = End::kNoCarrier;
    std::vector<std::string> afterDial;  // the first modem's steps after the dial command
    uint64_t returnedAtMs = 0;           // from the first modem's dial command
    // When the driver acted on its decision, from the dial command: its first word to either
    // modem after the dial, or its return.
    uint64_t decidedAtMs = 0;
};

inline std::string Verbose(const std::string& text) {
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
        first.ClearScripts();
        second.ClearScripts();
        first.ScriptDial(script);
        second.ScriptDial({{{1000, Verbose("CONNECT 9600")}}, 1000});

        ZunHostClearLog();
        const unsigned secondDials = second.Dials();
        Observed seen;
        uint16_t reference = kNoReference;
        seen.status = KORVA_Connect(1, 500, &reference);
        seen.returnedAtMs = clock.NowMs() - first.DialedAtMs();
        seen.afterDial = first.AfterDial();
        const bool secondDialled = second.Dials() > secondDials;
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
        const uint64_t dialledAt = first.DialedAtMs();
        seen.decidedAtMs = seen.returnedAtMs;
        if (seen.end == End::kNoCarrier && !first.Steps().empty() && !seen.afterDial.empty())
            seen.decidedAtMs =
                first.Steps()[first.Steps().size() - seen.afterDial.size()].atMs - dialledAt;
        if (seen.end == End::kNextModem) {
            for (const VirtualModem::Step& step : second.Steps()) {
                if (step.atMs >= dialledAt) {
                    seen.decidedAtMs = step.atMs - dialledAt;
                    break;
                }
            }
        }
        if (seen.status == KORVA_STATUS_OK) {
            EXPECT_EQ(KORVA_Disconnect(reference), 0);
        }
        return seen;
    }

    std::string StepsOf(const VirtualModem& modem) const {
        std::string text;
        for (const VirtualModem::Step& step : modem.Steps())
            if (step.atMs >= modem.DialedAtMs())
                text += "\n  " + std::to_string(step.atMs - modem.DialedAtMs()) + " " + step.text;
        return text;
    }
    static std::string Log() {
        std::string text;
        for (const LogLine& line : CapturedLog())
            text += "\n  " + line.text;
        return text;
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

// How far the driver's timing may lie from the oracle's: its reads wait in whole 10 ms units, so
// a look may end up to 9 ms late, and a purge that finds bytes waiting reads on for 50 ms.
inline constexpr uint64_t kToleranceMs = 60;

// The oracle's decision, unless a shift of any one event by more than the tolerance changes its
// end, or its time by more than the shift: such a stream sits on a decision's edge (a carrier or
// a DSR drop just at a look), where the driver may fall on either side.
inline bool ClearDecision(const ScriptedDial& script, const oracle::Dial& dial,
                          oracle::Decision* decision) {
    constexpr int kShift = 100;
    *decision = oracle::PartsDial(script, dial);
    auto differs = [&](const ScriptedDial& shifted) {
        const oracle::Decision other = oracle::PartsDial(shifted, dial);
        const uint64_t apart =
            other.atMs > decision->atMs ? other.atMs - decision->atMs : decision->atMs - other.atMs;
        return other.end != decision->end || apart > kShift;
    };
    for (int shift : {-kShift, kShift}) {
        for (size_t i = 0; i < script.output.size(); ++i) {
            ScriptedDial shifted = script;
            const int64_t at = int64_t{shifted.output[i].atMs} + shift;
            shifted.output[i].atMs = static_cast<uint32_t>(at < 0 ? 0 : at);
            if (differs(shifted)) return false;
        }
        for (uint32_t ScriptedDial::*event :
             {&ScriptedDial::carrierAtMs, &ScriptedDial::dsrOffAtMs}) {
            ScriptedDial shifted = script;
            if (shifted.*event == UINT32_MAX || shifted.*event < kShift) continue;
            shifted.*event = static_cast<uint32_t>(int64_t{shifted.*event} + shift);
            if (differs(shifted)) return false;
        }
    }
    return true;
}
