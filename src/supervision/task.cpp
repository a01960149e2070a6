// The supervision thread: once a second incoming calls, the periodic passive-modem reset, the
// connection supervision and the ports whose device went away, paced by the host's message wait;
// then a short wait for connections to be released, and the stop, which hangs up what is still
// up and ends the bring-up workers.
#include "korva/zunpro.h"
#include "platform/platform.h"
#include "pool/line.h"
#include "pool/pool.h"
#include "pool/port_workers.h"
#include "serial/serial.h"
#include "state/state.h"
#include "supervision/supervision.h"

namespace {

// 16 KiB would hold the cycle's own buffers (command texts and replies of 256 bytes), but the
// host's logging function runs on this stack too, and sanitizer builds need several times more;
// a larger stack costs only address space.
constexpr std::size_t kTaskStack = std::size_t{256} * 1024;

constexpr int32_t kShutdownStepMs = 500;
constexpr int32_t kShutdownBoundMs = 10000;
constexpr int32_t kReservationStepMs = 100;
constexpr const char* kStopName = "Task()";

bool AnyConnectionConnected() {
    for (const ConnectionEntry& entry : Connections)
        if ((entry.flags.load() & kConnConnected) != 0) return true;
    return false;
}

// At least one scan and one pause; at most 21 of each.
void WaitForConnectionsToEnd() {
    int32_t waited = 0;
    bool allFree = false;
    do {
        allFree = !AnyConnectionConnected();
        waited += kShutdownStepMs;
        platform::SleepMs(kShutdownStepMs);
    } while (!allFree && waited <= kShutdownBoundMs);
}

// Ports still reserved: a dial or a disconnect under way hangs its own modem up.
bool AnyPortReserved() {
    for (const PortEntry& port : Ports)
        if ((port.flags.load() & kRSV) != 0) return true;
    return false;
}

// After the stop flag: dials see it within a second, hang up and give their port back.
void WaitForReservationsToEnd() {
    int32_t waited = 0;
    while (AnyPortReserved() && waited <= kShutdownBoundMs) {
        platform::SleepMs(kReservationStepMs);
        waited += kReservationStepMs;
    }
}

// A line left up at the stop, already detached and cut: its modem is hung up while the device
// is still there to hear it.
void HangUpLeftLine(uint8_t index) {
    PortLock portLock(index, kStopName);
    if (!portLock.held() || (Ports[index].flags.load() & (kCON | kRSV)) != kCON) return;
    ReleasePort(index, kCON, HangUp::kFull);
}

PortSet LeftLines() {
    PortSet ports = 0;
    for (unsigned i = 0; i < kPortCount; ++i)
        if ((Ports[i].flags.load() & (kCON | kRSV)) == kCON && Ports[i].device.load() != nullptr)
            ports |= PortBit(i);
    return ports;
}

// The end of the stop: every line and every dial ends with its modem on-hook. Waiting calls
// return "stopped" at once; the hang-ups run at once on the bring-up workers where there are
// some, else one after another.
void HangUpEverything() {
    CutAllLines();
    WaitForReservationsToEnd();
    const PortSet lines = LeftLines();
    if (lines == 0 || RunOnPorts(HangUpLeftLine, lines)) return;
    for (uint8_t i = 0; i < kPortCount; ++i)
        if ((lines & PortBit(i)) != 0) HangUpLeftLine(i);
}

}  // namespace

uint16_t StartTasks() {
    if (!platform::StartThread(Task, kTaskStack)) {
        err(kLog, "KORVA> StartTasks() error, starting thread, _beginthread() err");
        return 1;
    }
    return 0;
}

void Task() {
    if (Diagnose()) err(kLog, "KORVA> Task() thread started");
    uint32_t cycle = 0;
    uint8_t message[24];
    while ((ZunWaitMsg(HostClientId, message, 1) & 0xFFFF) != 0) {
        CheckIncomingCalls();
        // The reset runs on cycle P + 2 and then every P + 2 cycles.
        const uint32_t before = cycle++;
        if (before > Settings.resetPeriod) {
            cycle = 0;
            // In parallel the ports go to the bring-up workers and the cycle goes on: rings
            // and carriers of the other ports are still watched meanwhile.
            StartPassiveModemReset();
        }
        CheckConnections();
        CheckDevices();
        platform::SleepMs(1000);
    }
    err(kLog, "KORVA> Task() thread exiting");
    WaitForConnectionsToEnd();
    ZunRmClient(HostClientId);
    StopFlag = 1;
    // Every client call now returns "stopped"; one still waiting on a line (a read without a
    // time-out) is woken and ends, rather than holding its caller for the life of the process.
    // Every modem is hung up before its device is let go: a network port's server may keep
    // the line up otherwise.
    HangUpEverything();
    InterruptPortDevices();
    // After the interruption, so that a worker's dialogue still under way fails at once; a job
    // not yet begun is dropped.
    EndPortWorkers();
}
