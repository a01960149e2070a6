// The driver's threads, on POSIX threads.
//
// Unloading: a host may dlclose the driver while its thread still runs. The thread therefore
// holds a reference of its own to the shared object that holds the driver (when it is in one),
// taken before the thread starts; the C library drops it after the thread's last instruction of
// ours, as the destructor of a thread-specific value, so the code is never unmapped under it.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/lasting.h"
#include "platform/platform.h"
#include "platform/timed_wait.h"

namespace platform {
namespace {

struct Running {
    std::mutex lock;
    std::condition_variable ended;
    unsigned count = 0;  // threads started and not yet ended
};

// Never destroyed: a thread may still be signalling its end while the process runs its exit
// handlers, and must not find the condition variable gone. Static storage, no heap.
Running& Threads() {
    return platform::Lasting<Running>();
}

struct Start {
    void (*body)();
    void* library;  // the thread's reference to our shared object, or nullptr
};

// dlclose, called by the C library as the destructor of the thread's value. Its address is the
// C library's own: nothing of ours runs once it has been called.
using Destructor = void (*)(void*);
Destructor LibraryRelease() {
    int (*close)(void*) = dlclose;
    Destructor destructor = nullptr;
    static_assert(sizeof destructor == sizeof close);
    std::memcpy(&destructor, &close,
                sizeof destructor);  // same calling convention; the result is ignored
    return destructor;
}

pthread_key_t g_libraryKey;
bool g_haveLibraryKey = false;

// A reference to the shared object this code is in; nullptr in a program linked with it.
void* HoldOwnLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&HoldOwnLibrary), &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    void* self = dlopen(nullptr, RTLD_NOW);
    void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (self != nullptr) dlclose(self);
    if (library == self) {  // the program itself
        if (library != nullptr) dlclose(library);
        return nullptr;
    }
    return library;
}

// The record of the thread being started: StartThread fills it, the thread empties it.
Start g_start;

void* Trampoline(void*) {
    Start start;
    {
        Running& threads = Threads();
        std::lock_guard<std::mutex> guard(threads.lock);
        start = g_start;
        g_start = Start{};
        threads.ended.notify_all();
    }
    if (start.library != nullptr) pthread_setspecific(g_libraryKey, start.library);
    start.body();
    // Past this point the thread touches nothing of ours: it only leaves the C library.
    Running& threads = Threads();
    std::lock_guard<std::mutex> guard(threads.lock);
    --threads.count;
    threads.ended.notify_all();
    return nullptr;
}

}  // namespace

bool StartThread(void (*body)(), std::size_t stackBytes) {
    Running& threads = Threads();
    std::unique_lock<std::mutex> guard(threads.lock);
    if (threads.count >= kMaxThreads) return false;
    if (!g_haveLibraryKey)
        g_haveLibraryKey = pthread_key_create(&g_libraryKey, LibraryRelease()) == 0;
    g_start = Start{body, g_haveLibraryKey ? HoldOwnLibrary() : nullptr};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    if (stackBytes < minimum) stackBytes = minimum;
    bool started = pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
                   pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t thread;
    started = started && pthread_create(&thread, &attributes, Trampoline, nullptr) == 0;
    if (started) {
        ++threads.count;
        // Until the thread has taken its record, no other start may fill it.
        threads.ended.wait(guard, [] { return g_start.body == nullptr; });
    } else {
        if (g_start.library != nullptr) dlclose(g_start.library);
        g_start = Start{};
    }
    guard.unlock();
    pthread_attr_destroy(&attributes);
    return started;
}

void ReleaseThreadService() {
    // Only once no thread of ours runs: their values would otherwise never be released.
    if (g_haveLibraryKey && WaitThreadsEnded(0)) {
        pthread_key_delete(g_libraryKey);
        g_haveLibraryKey = false;
    }
}

bool WaitThreadsEnded(uint32_t realMs) {
    Running& threads = Threads();
    std::unique_lock<std::mutex> guard(threads.lock);
    return threads.ended.wait_for(guard, std::chrono::milliseconds(realMs),
                                  [&threads] { return threads.count == 0; });
}

}  // namespace platform

namespace platform {

// pthread_t is an address on Linux, never 0 for a running thread.
uint64_t CurrentThreadId() {
    static_assert(sizeof(pthread_t) <= sizeof(uint64_t));
    return static_cast<uint64_t>(pthread_self());
}

}  // namespace platform

namespace platform {

void WaitAtMost(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                uint64_t realNs) {
    constexpr uint64_t kLongest = 3600ull * 1000000000u;  // no overflow inside the library
    if (ClockOverride* clock = OverriddenClock()) return clock->PassNs(realNs);
    condition.wait_for(lock, std::chrono::nanoseconds(realNs < kLongest ? realNs : kLongest));
}

}  // namespace platform
