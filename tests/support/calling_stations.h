// Stations that call the pool's answering modems and name themselves when asked: alarm
// sequence 1 ("MOD", request 01 03) reads the PLC number from byte 1 of a 4-byte reply, and each
// station answers it with its own number, echoes its line, and has an answer-call gate
// "$A03-<plc>" on VPI 3.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/sim.h"
#include "state/state.h"
#include "zunpro_host.h"

namespace calling {

inline const std::string kAsk("\x01\x03", 2);

// Alarm sequence 1, as ALARMSEQ and ALARMREQ lines would fill it.
inline void ArmModSequence() {
    AlarmSequence& sequence = AlarmSequences[0];
    std::snprintf(sequence.initials, sizeof sequence.initials, "MOD");
    std::memcpy(sequence.request, kAsk.data(), kAsk.size());
    sequence.requestLength = static_cast<uint16_t>(kAsk.size());
    sequence.replyLength = 4;
    sequence.addressOffset = 1;
    sequence.addressKind = 'B';
}

// Station `name` of the world, MOD `plc` of VPI 3 in the station table; its gate's id.
inline uint32_t AddCallingStation(sim::World& world, const std::string& name, uint8_t plc,
                                  sim::Station** station) {
    *station = &world.AddStation(name.c_str());
    (*station)->SetReply(kAsk, std::string("\x68", 1) + static_cast<char>(plc) +
                                   std::string("\x00\x16", 2));
    (*station)->SetEcho(true);
    StationEntry& entry = Stations[StationCount++];
    std::snprintf(entry.initials, sizeof entry.initials, "MOD");
    entry.vpi = 3;
    entry.address = plc;
    char gate[16];
    std::snprintf(gate, sizeof gate, "$A03-%03u", plc);
    return ZunHostDefineGate(3, gate);
}

}  // namespace calling
