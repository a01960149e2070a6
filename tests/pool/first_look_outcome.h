// Dials that the modem ends while the driver awaits the carrier, for the tests of what a result
// code in the carrier poll does. A result due at a fixed time after the dial cannot promise
// that: a driver thread that runs late between writing the dial command and reading its reply
// takes the result in that reply read instead (and ends the call there). Here the result comes
// at the poll's first look, the first status read after the dial (the dial reads none), and
// the modem's dial goes nowhere until then.
//
//     OpenPorts();
//     OutcomeAtFirstLook noCarrier(world, 2, sim::Outcome::kNoCarrier);  // COM1 and COM2
//     KORVA_Connect(...);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pool/hooked_device.h"
#include "sim/sim.h"
#include "state/state.h"

class OutcomeAtFirstLook {
  public:
    // For ports 0 to count - 1, opened already; `lowSignals` (platform::kMs* bits) are shown
    // low at every status read.
    OutcomeAtFirstLook(sim::World& world, uint8_t count, sim::Outcome outcome,
                       uint32_t lowSignals = 0) {
        for (uint8_t i = 0; i < count; ++i) {
            sim::Modem& modem = *world.FindModem(Ports[i].deviceName);
            modem.HoldDials();
            devices_.push_back(std::make_unique<HookedDevice>(i));
            devices_.back()->OnStatus([&modem, outcome, lowSignals](uint32_t& status) {
                status &= ~lowSignals;
                modem.EndDial(outcome);  // nothing when the modem is not dialling
            });
        }
    }

  private:
    std::vector<std::unique_ptr<HookedDevice>> devices_;
};
