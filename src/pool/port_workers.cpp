// The bring-up workers.
//
// One thread per defined port, made at cold start and ended at the stop, rather than one thread
// multiplexing every port. A port's dialogue (hang-up, "AT", reset, auto-answer) is written as
// blocking steps with exact pauses: the drain after each OK, 100 ms between commands, the read
// time-outs. A thread per port runs that very code, the same as the sequential path, and every
// pause stays what it is; a multiplexer would need the dialogue rewritten as a state machine and
// would let one port's slow step stretch another's pause. The count is bounded by the defined
// ports (at most 32); the jobs are one fixed slot per port under one std::mutex and
// std::condition_variable (no atomic wait, latch or semaphore: the Windows build's C++ library
// loses their wake-ups), so nothing is allocated once the workers run.
#include "pool/port_workers.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

#include "platform/lasting.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

// As the supervision thread's: the host's logging function runs on this stack too.
constexpr std::size_t kWorkerStack = std::size_t{256} * 1024;
constexpr unsigned kNoJob = kPortCount;

struct Slot {
    PortJob job = nullptr;  // handed over and not done yet
    bool running = false;   // a worker has begun it
    uint32_t posted = 0;    // jobs handed over for this port
    uint32_t finished = 0;  // of those, done or dropped
};

struct Workers {
    std::mutex lock;
    std::condition_variable work;  // a job was handed over, or the end asked for
    std::condition_variable done;  // a job was done, or a worker left
    Slot slots[kPortCount];
    unsigned alive = 0;  // workers started and not yet out of their loop
    bool ending = false;
};

// Never destroyed: a worker may still be leaving while the process runs its exit handlers, and
// must not find the condition variables gone. Static storage, no heap.
Workers& Pool() {
    return platform::Lasting<Workers>();
}

// The first port whose job waits for a worker; kNoJob when none does.
unsigned NextJob(const Workers& workers) {
    for (unsigned i = 0; i < kPortCount; ++i)
        if (workers.slots[i].job != nullptr && !workers.slots[i].running) return i;
    return kNoJob;
}

void Worker() {
    Workers& workers = Pool();
    std::unique_lock<std::mutex> guard(workers.lock);
    for (;;) {
        workers.work.wait(guard, [&] { return workers.ending || NextJob(workers) != kNoJob; });
        if (workers.ending) break;
        const unsigned index = NextJob(workers);
        Slot& slot = workers.slots[index];
        slot.running = true;
        const PortJob job = slot.job;
        guard.unlock();
        job(static_cast<uint8_t>(index));
        guard.lock();
        slot.job = nullptr;
        slot.running = false;
        ++slot.finished;
        workers.done.notify_all();
    }
    --workers.alive;
    workers.done.notify_all();
}

bool Serving(const Workers& workers) {
    return workers.alive > 0 && !workers.ending;
}

// Hands `job` to every port of `ports` whose slot is free; under the lock. The ports taken, each
// with its ticket (the slot's count of jobs handed over, once this one is).
PortSet Post(Workers& workers, PortJob job, PortSet ports, uint32_t* tickets) {
    PortSet taken = 0;
    for (unsigned i = 0; i < kPortCount; ++i) {
        Slot& slot = workers.slots[i];
        if ((ports & PortBit(i)) == 0 || slot.job != nullptr) continue;
        slot.job = job;
        tickets[i] = ++slot.posted;
        taken |= PortBit(i);
    }
    if (taken != 0) workers.work.notify_all();
    return taken;
}

bool AllDone(const Workers& workers, PortSet ports, const uint32_t* tickets) {
    for (unsigned i = 0; i < kPortCount; ++i)
        if ((ports & PortBit(i)) != 0 &&
            static_cast<int32_t>(workers.slots[i].finished - tickets[i]) < 0)
            return false;
    return true;
}

}  // namespace

bool StartPortWorkers(unsigned count) {
    Workers& workers = Pool();
    {
        std::lock_guard<std::mutex> guard(workers.lock);
        if (workers.alive > 0) return !workers.ending;
        workers.ending = false;
    }
    if (count > kPortCount) count = kPortCount;
    for (unsigned i = 0; i < count; ++i) {
        {
            std::lock_guard<std::mutex> guard(workers.lock);
            ++workers.alive;
        }
        if (platform::StartThread(Worker, kWorkerStack)) continue;
        std::lock_guard<std::mutex> guard(workers.lock);
        --workers.alive;
        break;  // the ones started serve all ports, some ports after others
    }
    std::lock_guard<std::mutex> guard(workers.lock);
    return workers.alive > 0;
}

void EndPortWorkers() {
    Workers& workers = Pool();
    std::unique_lock<std::mutex> guard(workers.lock);
    workers.ending = true;
    for (Slot& slot : workers.slots) {
        if (slot.job == nullptr || slot.running) continue;
        slot.job = nullptr;
        slot.finished = slot.posted;
    }
    workers.work.notify_all();
    workers.done.notify_all();
    workers.done.wait(guard, [&] { return workers.alive == 0; });
}

bool RunOnPorts(PortJob job, PortSet ports) {
    Workers& workers = Pool();
    std::unique_lock<std::mutex> guard(workers.lock);
    if (!Serving(workers)) return false;
    uint32_t tickets[kPortCount] = {};
    PortSet waiting = ports;  // not handed over yet: an earlier job of theirs is under way
    PortSet mine = 0;
    for (;;) {
        const PortSet taken = Post(workers, job, waiting, tickets);
        mine |= taken;
        waiting &= ~taken;
        if (waiting == 0 || workers.ending) break;
        workers.done.wait(guard);
    }
    workers.done.wait(guard, [&] { return AllDone(workers, mine, tickets); });
    return true;
}

bool HandToPortWorkers(PortJob job, PortSet ports) {
    Workers& workers = Pool();
    std::lock_guard<std::mutex> guard(workers.lock);
    if (!Serving(workers)) return false;
    uint32_t tickets[kPortCount] = {};
    Post(workers, job, ports, tickets);
    return true;
}

bool PortJobPending(uint8_t index) {
    if (index >= kPortCount) return false;
    Workers& workers = Pool();
    std::lock_guard<std::mutex> guard(workers.lock);
    return workers.slots[index].job != nullptr;
}
