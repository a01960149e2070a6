// GetTickCount64 for the threads library, on every Windows the DLL supports.
//
// The statically linked winpthreads reads the time for its timed waits through GetTickCount64,
// which KERNEL32 has only from Vista on: imported, it makes the loader of Windows XP and Server
// 2003 refuse the whole DLL. winpthreads calls it through the import pointer (__imp_ symbol), so
// this file defines that pointer itself: the static link binds winpthreads' reference to it and
// never pulls the import from KERNEL32's import library (tests/dll_check.cmake proves the import
// is gone). The pointer leads to a 64-bit tick built from GetTickCount (XP and later).
#include "platform/win32/tick_count.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace platform {

uint64_t WidenTick(uint64_t last, uint32_t now) {
    uint64_t tick = (last & ~uint64_t{0xFFFFFFFFu}) | now;
    if (now < static_cast<uint32_t>(last)) tick += uint64_t{1} << 32;
    return tick;
}

}  // namespace platform

namespace {

// The last tick handed out, 64 bits wide. A 32-bit tick smaller than its low half means that
// GetTickCount has wrapped (every 49.7 days). A wrap missed because no call came for that long
// only shifts the count, never sends it back: winpthreads takes differences within one wait.
std::atomic<uint64_t> g_lastTick{0};

ULONGLONG WINAPI TickCount64() {
    uint64_t last = g_lastTick.load(std::memory_order_acquire);
    for (;;) {
        // Read after the last tick handed out: never older than it unless GetTickCount wrapped.
        const uint64_t tick = platform::WidenTick(last, GetTickCount());
        // A caller that lost the race to another one reads the clock again, so that the tick
        // never goes back.
        if (g_lastTick.compare_exchange_weak(last, tick, std::memory_order_acq_rel)) return tick;
    }
}

}  // namespace

// The import pointer's name is decorated as the compiler would decorate it: with the leading
// underscore and the argument bytes of stdcall on 32-bit x86, plain on x86_64.
#if defined(__i386__)
#define KORVA_IMPORT_NAME "__imp__GetTickCount64@0"
#else
#define KORVA_IMPORT_NAME "__imp_GetTickCount64"
#endif
extern "C" {
extern ULONGLONG(WINAPI* const korva_GetTickCount64_import)() __asm__(KORVA_IMPORT_NAME);
ULONGLONG(WINAPI* const korva_GetTickCount64_import)() = TickCount64;
}
