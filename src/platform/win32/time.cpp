// Pauses, the monotonic clock, tones and the driver's threads on Windows.
#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"
#include "platform/timed_wait.h"
#include "platform/win32/module_unload.h"

namespace platform {

uint64_t MonotonicNs() {
    if (ClockOverride* clock = OverriddenClock()) return clock->NowNs();
    static const LONGLONG frequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);  // never fails on XP and later
        return value.QuadPart;
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto ticks = static_cast<uint64_t>(now.QuadPart);
    const auto perSecond = static_cast<uint64_t>(frequency);
    // Split so that the multiplication cannot overflow for any uptime.
    return ticks / perSecond * 1000000000u + ticks % perSecond * 1000000000u / perSecond;
}

void SleepMs(uint32_t ms) {
    if (ClockOverride* clock = OverriddenClock()) return clock->PassNs(ScaledNs(ms));
    uint64_t real = ScaledMs(ms);
    // Sleep takes at most 0xFFFFFFFE (INFINITE is 0xFFFFFFFF): longer pauses go in pieces.
    while (real > 0) {
        const DWORD piece = real > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<DWORD>(real);
        Sleep(piece);
        real -= piece;
    }
}

void PlayTone(uint32_t hz, uint32_t ms) {
    // Beep refuses frequencies outside 37..32767 Hz, fails where there is no sound device, and
    // returns at once where it plays nothing (wine); whatever is left of the tone's length is
    // paused all the same, since the driver's timing counts on it.
    const uint64_t spanNs = ScaledNs(ms);
    const uint64_t start = MonotonicNs();
    const uint64_t real = ScaledMs(ms);
    if (real > 0 && real <= 0xFFFFFFFEu) ::Beep(hz, static_cast<DWORD>(real));
    const uint64_t elapsed = MonotonicNs() - start;
    if (elapsed < spanNs) {
        const uint64_t restMs = (spanNs - elapsed + 999999u) / 1000000u;  // rounded up
        Sleep(restMs > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<DWORD>(restMs));
    }
}

namespace {

// A thread the driver started, from its start until its handle is seen signalled (or given back
// at unload): the supervision thread and the bring-up workers, and threads of an earlier start
// that are still leaving.
//
// Unloading: a host may call FreeLibrary while the thread runs. The thread therefore holds a
// reference of its own to the module its code is in (taken by StartThread, before the thread
// exists) and gives it back with FreeLibraryAndExitThread, which never returns into the module:
// the code is never unmapped under it. `pastDriver` is the thread's last write: from then on it
// runs only that call, so the module's unload (DllMain, perhaps on this very thread, inside that
// call) may give back what the thread used, without waiting for it.
struct ThreadSlot {
    HANDLE handle = nullptr;
    void (*body)() = nullptr;
    HMODULE module = nullptr;  // the thread's reference to the DLL, or nullptr in a program
    std::atomic<bool> pastDriver{false};
};

std::mutex g_threadLock;
ThreadSlot g_threads[kMaxThreads];

DWORD WINAPI Trampoline(LPVOID parameter) {
    ThreadSlot& slot = *static_cast<ThreadSlot*>(parameter);
    slot.body();
    const HMODULE module = slot.module;
    slot.pastDriver.store(true, std::memory_order_release);
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}

// A reference to the DLL this code is in; nullptr in a program linked with it, which is never
// unloaded. GetModuleHandleExW and its FROM_ADDRESS flag are there from XP on.
HMODULE HoldOwnModule() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&Trampoline), &module))
        return nullptr;
    if (module == GetModuleHandleW(nullptr)) return nullptr;  // the program: no count is kept
    return module;
}

// Closes the handles of threads that have ended and frees their slots; under g_threadLock.
void ForgetEndedThreads() {
    for (ThreadSlot& slot : g_threads) {
        if (slot.handle != nullptr && WaitForSingleObject(slot.handle, 0) == WAIT_OBJECT_0) {
            CloseHandle(slot.handle);
            slot.handle = nullptr;
        }
    }
}

}  // namespace

bool StartThread(void (*body)(), std::size_t stackBytes) {
    std::lock_guard<std::mutex> guard(g_threadLock);
    ForgetEndedThreads();
    ThreadSlot* slot = nullptr;
    for (ThreadSlot& candidate : g_threads)
        if (slot == nullptr && candidate.handle == nullptr) slot = &candidate;
    if (slot == nullptr) return false;  // every slot taken: none is started
    slot->body = body;
    slot->module = HoldOwnModule();
    slot->pastDriver.store(false, std::memory_order_relaxed);
    // The size is a reservation: the stack is committed as it grows, up to stackBytes.
    DWORD id = 0;
    slot->handle =
        CreateThread(nullptr, stackBytes, Trampoline, slot, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (slot->handle == nullptr) {
        if (slot->module != nullptr) FreeLibrary(slot->module);
        slot->module = nullptr;
        return false;
    }
    return true;
}

bool WaitThreadsEnded(uint32_t realMs) {
    const uint64_t deadline = MonotonicNs() + uint64_t{realMs} * 1000000u;
    std::lock_guard<std::mutex> guard(g_threadLock);
    for (ThreadSlot& slot : g_threads) {
        if (slot.handle == nullptr) continue;
        const uint64_t now = MonotonicNs();
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>((deadline - now) / 1000000u);
        if (WaitForSingleObject(slot.handle, left) != WAIT_OBJECT_0) return false;
        CloseHandle(slot.handle);
        slot.handle = nullptr;
    }
    return true;
}

bool ThreadsPastDriverCode() {
    std::lock_guard<std::mutex> guard(g_threadLock);
    for (const ThreadSlot& slot : g_threads)
        if (slot.handle != nullptr && !slot.pastDriver.load(std::memory_order_acquire))
            return false;
    return true;
}

void ReleaseThreadService() {
    std::lock_guard<std::mutex> guard(g_threadLock);
    for (ThreadSlot& slot : g_threads) {
        if (slot.handle != nullptr) CloseHandle(slot.handle);
        slot.handle = nullptr;
    }
}

}  // namespace platform

namespace platform {

// Thread identifiers are never 0 and unique among running threads.
uint64_t CurrentThreadId() {
    return GetCurrentThreadId();
}

}  // namespace platform

namespace platform {

void WaitAtMost(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                uint64_t realNs) {
    constexpr uint64_t kLongest = 3600ull * 1000000000u;
    if (ClockOverride* clock = OverriddenClock()) return clock->PassNs(realNs);
    const uint64_t ns = realNs < kLongest ? realNs : kLongest;
    timespec span{};
    span.tv_sec = static_cast<decltype(span.tv_sec)>(ns / 1000000000u);
    span.tv_nsec = static_cast<long>(ns % 1000000000u);
    pthread_cond_timedwait_relative_np(condition.native_handle(), lock.mutex()->native_handle(),
                                       &span);
}

}  // namespace platform
