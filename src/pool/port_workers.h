// The bring-up workers of MODEM_INIT_PARALLEL: the modem dialogues of several ports at once, for
// cold start, the parameter change, $RESETAA and the periodic reset of answering modems.
#pragma once

#include <cstdint>

// A port's part of a bring-up: runs on a worker with port `index`.
using PortJob = void (*)(uint8_t index);

// A set of ports: bit i stands for port index i.
using PortSet = uint32_t;
constexpr PortSet PortBit(unsigned index) {
    return PortSet{1} << index;
}

// Starts `count` workers (at most one per port) unless workers run already; true when workers
// run. Made at cold start, so that nothing is allocated afterwards.
bool StartPortWorkers(unsigned count);
// Ends the workers: a job not yet begun is dropped, one under way is finished first; returns when
// every worker has left its loop. Does nothing without workers.
void EndPortWorkers();

// Runs `job` for every port of `ports` at once and returns when they are all done; a port whose
// earlier job is still under way gets its turn after it. False, and nothing run, without workers.
bool RunOnPorts(PortJob job, PortSet ports);
// Hands `job` for every port of `ports` to the workers and returns at once; a port whose earlier
// job is not done yet is left out. False, and nothing handed over, without workers.
bool HandToPortWorkers(PortJob job, PortSet ports);
// True from the hand-over of a job for port `index` until the job is done.
bool PortJobPending(uint8_t index);
