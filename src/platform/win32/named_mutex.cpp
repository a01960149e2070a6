// Named mutexes on Windows: the system's own named mutex objects, which are recursive, shared by
// every process that opens the name, and report WAIT_ABANDONED when the holder ended holding one.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/mutex_names.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr std::size_t kMaxMutexes = 128;  // 33 for one driver, the rest for tests
constexpr std::size_t kNameSize = 128;

}  // namespace

struct NamedMutex {
    HANDLE handle = nullptr;
    char name[kNameSize] = {};
};

namespace {

NamedMutex g_mutexes[kMaxMutexes];
std::size_t g_used = 0;
std::mutex g_tableLock;

// Real milliseconds for WaitForSingleObject; INFINITE (0xFFFFFFFF) is never passed by accident.
DWORD WaitSpan(uint32_t timeoutMs) {
    const uint64_t real = ScaledMs(timeoutMs);
    return real >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(real);
}

// The last failure of MutexOpen, for the log line that explains it.
struct Failure {
    char object[kNameSize] = {};  // empty: none
    DWORD error = 0;
};

Failure g_failure;  // guarded by g_tableLock

uint32_t Fail(const char* object, DWORD error) {
    std::snprintf(g_failure.object, sizeof g_failure.object, "%s", object);
    g_failure.error = error;
    return error;
}

}  // namespace

// Named objects are per session already; every process of the session shares the empty prefix.
void DefaultMutexNamespace(char* out, std::size_t size) {
    if (size > 0) out[0] = '\0';
}

NamedMutex* MutexOpen(const char* name, uint32_t* error) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    char objectName[kNameSize];
    if (!MutexObjectName("", name, objectName, sizeof objectName)) {
        *error = Fail(objectName, ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // Opening the same name twice in one process gives the same mutex, as on POSIX.
    for (std::size_t i = 0; i < g_used; ++i)
        if (std::strcmp(g_mutexes[i].name, objectName) == 0) return &g_mutexes[i];
    if (g_used == kMaxMutexes) {
        *error = Fail(objectName, ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    HANDLE handle = CreateMutexA(nullptr, FALSE, objectName);
    if (handle == nullptr) {
        *error = Fail(objectName, GetLastError());
        return nullptr;
    }
    NamedMutex& slot = g_mutexes[g_used++];
    slot.handle = handle;
    std::memcpy(slot.name, objectName, sizeof objectName);
    return &slot;
}

uint32_t MutexWait(NamedMutex* mutex, uint32_t timeoutMs, uint32_t* error) {
    if (mutex == nullptr || mutex->handle == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return kWaitFailed;
    }
    switch (WaitForSingleObject(mutex->handle, WaitSpan(timeoutMs))) {
        case WAIT_OBJECT_0:
            return kWaitObject0;
        case WAIT_ABANDONED:
            return kWaitAbandoned;  // held now; the system has made it ordinary again
        case WAIT_TIMEOUT:
            return kWaitTimeout;
        default:
            *error = GetLastError();
            return kWaitFailed;
    }
}

bool MutexRelease(NamedMutex* mutex, uint32_t* error) {
    if (mutex == nullptr || mutex->handle == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!ReleaseMutex(mutex->handle)) {
        *error = GetLastError();  // ERROR_NOT_OWNER for a caller that does not hold it
        return false;
    }
    return true;
}

// A named object goes away with its last handle, when the last process that opened it ends:
// nothing is left behind to remove.
void MutexUnlinkAll() {}

void MutexCloseAll() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    for (std::size_t i = 0; i < g_used; ++i) {
        if (g_mutexes[i].handle != nullptr) CloseHandle(g_mutexes[i].handle);
        g_mutexes[i] = NamedMutex{};
    }
    g_used = 0;
}

bool MutexDescribeFailure(const char* name, char* out, std::size_t size) {
    if (size == 0) return false;
    out[0] = '\0';
    std::lock_guard<std::mutex> guard(g_tableLock);
    char objectName[kNameSize];
    if (!MutexObjectName("", name, objectName, sizeof objectName) || g_failure.object[0] == '\0' ||
        std::strcmp(objectName, g_failure.object) != 0)
        return false;
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, g_failure.error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        text[--length] = '\0';
    if (length == 0) std::snprintf(text, sizeof text, "error %lu", g_failure.error);
    // ERROR_ACCESS_DENIED: a mutex of that name that this user may not open; ERROR_INVALID_HANDLE:
    // an object of another kind (an event, a semaphore) holds the name.
    std::snprintf(out, size,
                  "named mutex %s: %s; end the program that holds an object of that name, or set "
                  "KORVA_MUTEX_NAMESPACE (a namespace of this process's own)",
                  g_failure.object, text);
    return true;
}

}  // namespace platform
