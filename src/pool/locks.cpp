// The port mutexes and the connection mutex: timed waits and releases with their messages.
#include <atomic>

#include "korva/zunpro.h"
#include "pool/pool.h"
#include "state/state.h"

namespace {

constexpr uint32_t kLockBoundMs = 7500;

// A port index past the table has no mutex; the wait and the release then fail as they do on a
// mutex that InitTables never created, instead of reading past the table.
platform::NamedMutex* PortMutex(uint8_t index) {
    return index < kPortCount ? Ports[index].mutex : nullptr;
}

// Who holds each port's lock in this process, and how often (the mutex is recursive), so that
// the contracts "the caller holds the port lock" can be checked. Written only by the holder.
struct Holder {
    std::atomic<uint64_t> thread{0};
    std::atomic<uint32_t> depth{0};
};
Holder g_holders[kPortCount];

void NoteHeld(uint8_t index) {
    if (index >= kPortCount) return;
    Holder& holder = g_holders[index];
    if (holder.thread.load() != platform::CurrentThreadId()) {
        holder.thread.store(platform::CurrentThreadId());
        holder.depth.store(0);
    }
    holder.depth.fetch_add(1);
}

void NoteReleased(uint8_t index) {
    if (index >= kPortCount || !PortLockHeldHere(index)) return;
    Holder& holder = g_holders[index];
    if (holder.depth.fetch_sub(1) == 1) holder.thread.store(0);
}

}  // namespace

bool PortLockHeldHere(uint8_t index) {
    return index < kPortCount && g_holders[index].thread.load() == platform::CurrentThreadId() &&
           g_holders[index].depth.load() != 0;
}

uint32_t LockPort(uint8_t index, const char* caller) {
    unsigned com = index + 1u;
    uint32_t error = 0;
    uint32_t result = platform::MutexWait(PortMutex(index), kLockBoundMs, &error);
    switch (result) {
        case platform::kWaitObject0:
        case platform::kWaitAbandoned:
            NoteHeld(index);
            return 0;
        case platform::kWaitTimeout:
            err(kLog, "KORVA> %s time-out waiting for COM%u sem", caller, com);
            return result;
        case platform::kWaitFailed:
            err(kLog, "KORVA> %s error waiting for COM%u sem, WaitForSingleObject() err %u", caller,
                com, error);
            return result;
        default:
            err(kLog, "KORVA> %s unknown error waiting for COM%u sem, WaitForSingleObject() err %u",
                caller, com, error);
            return result;
    }
}

int UnlockPort(uint8_t index, const char* caller) {
    uint32_t error = 0;
    NoteReleased(index);
    if (platform::MutexRelease(PortMutex(index), &error)) return 0;
    err(kLog, "KORVA> %s error releasing COM%u sem, ReleaseMutex() err %u", caller, index + 1u,
        error);
    return 1;
}

// A null ConnectionMutex (InitTables not run, or failed) makes the wait fail with EINVAL.
uint32_t WaitConnectionMutex(const char* caller) {
    uint32_t error = 0;
    uint32_t result = platform::MutexWait(ConnectionMutex, kLockBoundMs, &error);
    switch (result) {
        case platform::kWaitObject0:
        case platform::kWaitAbandoned:
            break;
        case platform::kWaitTimeout:
            err(kLog, "KORVA> %s time-out waiting for conn. sem", caller);
            break;
        case platform::kWaitFailed:
            err(kLog, "KORVA> %s error waiting for conn. sem, WaitForSingleObject() err %u", caller,
                error);
            break;
        default:
            err(kLog, "KORVA> %s unknown error waiting for conn. sem, WaitForSingleObject() err %u",
                caller, error);
            break;
    }
    return result;
}

void ReleaseConnectionMutex(const char* caller) {
    uint32_t error = 0;
    if (!platform::MutexRelease(ConnectionMutex, &error))
        err(kLog, "KORVA> %s error releasing conn. sem, ReleaseMutex() err %u", caller, error);
}
