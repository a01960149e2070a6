// Named mutexes on POSIX: a robust, process-shared, recursive pthread mutex in a shared-memory
// object named after the mutex, so that every process that loads the driver uses the same one.
//
// Who may share an object: whoever can map it can rewrite the mutex inside, and with it the
// robust-list links that the holder's unlock writes through. So an object is used only when it is
// a regular file owned by this user or root with no access for anybody else (0600), or, with
// KORVA_MUTEX_GROUP, one of that group with access for the group only (0660). Anything else is
// refused with EACCES and left alone: it may be another program's. Objects live until removed
// (rm /dev/shm/<name>), so that a restarted driver finds the mutexes its peers still use.
//
// Creation race: two processes may start together. The one whose O_EXCL create succeeds sets the
// group and mode; the other opens the existing object. Each then holds an exclusive flock on it
// while it checks the magic word and initialises the mutex if the word is missing. A creator that
// dies half-way leaves no magic and drops its flock, so the next opener initialises it. The magic
// word is written last. The creator makes the object 0600 and then gives it its group and mode,
// so nobody else can open it before it is what it should be; a process of another user that
// looks in that instant is refused once (its cold start fails and says why) and succeeds when
// started again.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/mutex_names.h"
#include "platform/platform.h"

namespace platform {

namespace {

constexpr uint32_t kMagic = 0x4B4F5256;   // "KORV"
constexpr std::size_t kMaxMutexes = 128;  // 33 for one driver, the rest for tests
constexpr std::size_t kNameSize = 128;

struct Shared {
    std::atomic<uint32_t> magic;
    pthread_mutex_t mutex;
};

}  // namespace

struct NamedMutex {
    Shared* shared = nullptr;
    char name[kNameSize] = {};
};

namespace {

NamedMutex g_mutexes[kMaxMutexes];
std::size_t g_used = 0;
std::mutex g_tableLock;

int InitialiseMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    int rc = pthread_mutexattr_init(&attributes);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return rc;
}

// Maps the object and makes sure it holds an initialised mutex; returns 0 or an errno value.
int MapAndInitialise(int fd, Shared** out) {
    if (flock(fd, LOCK_EX) != 0) return errno;
    int rc = 0;
    struct stat info {};
    if (fstat(fd, &info) != 0) rc = errno;
    if (rc == 0 && static_cast<std::size_t>(info.st_size) < sizeof(Shared) &&
        ftruncate(fd, sizeof(Shared)) != 0)
        rc = errno;
    void* memory = MAP_FAILED;
    if (rc == 0) {
        memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) rc = errno;
    }
    if (rc == 0) {
        auto* shared = static_cast<Shared*>(memory);
        if (shared->magic.load(std::memory_order_acquire) != kMagic) {
            rc = InitialiseMutex(&shared->mutex);
            if (rc == 0) shared->magic.store(kMagic, std::memory_order_release);
        }
        if (rc == 0)
            *out = shared;
        else
            munmap(memory, sizeof(Shared));
    }
    flock(fd, LOCK_UN);
    return rc;
}

#if defined(__SANITIZE_THREAD__)
constexpr clockid_t kWaitClock = CLOCK_REALTIME;
#else
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;
#endif

// Waits on the monotonic clock, so that a wall-clock jump changes no time-out. The thread
// sanitizer of our compiler does not know pthread_mutex_clocklock and would miss every lock, so
// sanitizer builds wait with the realtime clock instead.
int TimedLock(pthread_mutex_t* mutex, uint64_t spanNs) {
    timespec deadline{};
    clock_gettime(kWaitClock, &deadline);
    uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + spanNs;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000u);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000u);
#if defined(__SANITIZE_THREAD__)
    return pthread_mutex_timedlock(mutex, &deadline);
#else
    return pthread_mutex_clocklock(mutex, kWaitClock, &deadline);
#endif
}

// ---------------------------------------------------------------------------------------------
// Sharing: who may use an object, and why one was refused.

// KORVA_MUTEX_GROUP: the group whose members share the objects, by name or number.
struct Sharing {
    bool grouped = false;
    gid_t group = 0;
};

// False when the setting names no group.
bool ReadSharing(Sharing* sharing) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver never changes its environment.
    const char* setting = std::getenv("KORVA_MUTEX_GROUP");
    if (setting == nullptr || setting[0] == '\0') return true;
    char* end = nullptr;
    const unsigned long number = std::strtoul(setting, &end, 10);
    if (*end == '\0' && setting[0] >= '0' && setting[0] <= '9') {
        sharing->grouped = true;
        sharing->group = static_cast<gid_t>(number);
        // (gid_t)-1 would leave the group unchanged in fchown: it names no group.
        return static_cast<unsigned long>(sharing->group) == number &&
               sharing->group != static_cast<gid_t>(-1);
    }
    group entry{};
    group* found = nullptr;
    char buffer[8192];
    if (getgrnam_r(setting, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return false;
    sharing->grouped = true;
    sharing->group = found->gr_gid;
    return true;
}

// What was wrong with an object that exists; nullptr when it may be used.
const char* Distrust(const struct stat& info, const Sharing& sharing) {
    if (!S_ISREG(info.st_mode)) return "not a shared-memory object";
    const bool groupShared = sharing.grouped && info.st_gid == sharing.group;
    if (info.st_uid != geteuid() && info.st_uid != 0 && !groupShared)
        return "owned by another user";
    const mode_t allowed = groupShared ? 0660 : 0600;
    if ((info.st_mode & 07777 & ~allowed) != 0)
        return groupShared ? "open to more than its owner and group"
                           : "open to more than its owner";
    return nullptr;
}

// The last failure of MutexOpen, for the log line that explains it.
struct Failure {
    char object[kNameSize] = {};  // empty: none
    int error = 0;
    const char* reason = nullptr;  // why the object was refused, when it was
    bool exists = false;
    struct stat info {};
};

Failure g_failure;  // guarded by g_tableLock

uint32_t Fail(const char* object, int error, const char* reason) {
    g_failure.error = error;
    g_failure.reason = reason;
    std::snprintf(g_failure.object, sizeof g_failure.object, "%s", object);
    char path[kNameSize + 16];
    std::snprintf(path, sizeof path, "/dev/shm%s", object);
    g_failure.exists = lstat(path, &g_failure.info) == 0;
    return static_cast<uint32_t>(error);
}

// The creator's part: the object gets its group and its mode (not the umask's), before any other
// process can open it. A creator that cannot give it the group removes it again.
int SetOwnership(int fd, const Sharing& sharing, const char** reason) {
    if (sharing.grouped && fchown(fd, static_cast<uid_t>(-1), sharing.group) != 0) {
        *reason = "KORVA_MUTEX_GROUP is a group this user is not a member of";
        return errno;
    }
    if (fchmod(fd, sharing.grouped ? 0660 : 0600) != 0) return errno;
    return 0;
}

// Creates the object, or opens the existing one if it may be used; the descriptor, or -1 with
// *error (and the reason, for an object that was refused).
int OpenObject(const char* object, const Sharing& sharing, int* error, const char** reason) {
    // Twice: an object that is removed between our create and our open is created the second time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = shm_open(object, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *error = SetOwnership(fd, sharing, reason);
            if (*error == 0) return fd;
            shm_unlink(object);
            close(fd);
            return -1;
        }
        if (errno != EEXIST) {
            *error = errno;
            return -1;
        }
        // O_NONBLOCK: a FIFO in its place does not wait for a writer.
        fd = shm_open(object, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            *error = errno;
            return -1;
        }
        struct stat info {};
        if (fstat(fd, &info) != 0) {
            *error = errno;
        } else if ((*reason = Distrust(info, sharing)) != nullptr) {
            *error = EACCES;
        } else {
            return fd;
        }
        close(fd);
        return -1;
    }
    *error = ENOENT;
    return -1;
}

}  // namespace

void DefaultMutexNamespace(char* out, std::size_t size) {
    // Root keeps the empty namespace; any other user gets one of its own, a valid object name.
    const uid_t user = geteuid();
    if (user == 0)
        std::snprintf(out, size, "%s", "");
    else
        std::snprintf(out, size, "uid%u.", static_cast<unsigned>(user));
}

NamedMutex* MutexOpen(const char* name, uint32_t* error) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    char objectName[kNameSize];
    if (!MutexObjectName("/", name, objectName, sizeof objectName)) {
        *error = Fail(objectName, ENAMETOOLONG, nullptr);
        return nullptr;
    }
    // Opening the same name twice in one process gives the same mutex, as it would elsewhere.
    for (std::size_t i = 0; i < g_used; ++i)
        if (std::strcmp(g_mutexes[i].name, objectName) == 0) return &g_mutexes[i];
    if (g_used == kMaxMutexes) {
        *error = Fail(objectName, EMFILE, nullptr);
        return nullptr;
    }
    Sharing sharing;
    if (!ReadSharing(&sharing)) {
        *error = Fail(objectName, EINVAL, "KORVA_MUTEX_GROUP names no group");
        return nullptr;
    }
    int rc = 0;
    const char* reason = nullptr;
    int fd = OpenObject(objectName, sharing, &rc, &reason);
    if (fd < 0) {
        *error = Fail(objectName, rc, reason);
        return nullptr;
    }
    Shared* shared = nullptr;
    rc = MapAndInitialise(fd, &shared);
    close(fd);  // the mapping stays valid
    if (rc != 0) {
        *error = Fail(objectName, rc, nullptr);
        return nullptr;
    }
    NamedMutex& slot = g_mutexes[g_used++];
    slot.shared = shared;
    std::memcpy(slot.name, objectName, sizeof objectName);
    return &slot;
}

uint32_t MutexWait(NamedMutex* mutex, uint32_t timeoutMs, uint32_t* error) {
    if (mutex == nullptr || mutex->shared == nullptr) {
        *error = EINVAL;
        return kWaitFailed;
    }
    int rc = TimedLock(&mutex->shared->mutex, ScaledNs(timeoutMs));
    switch (rc) {
        case 0:
            return kWaitObject0;
        case EOWNERDEAD:
            // Must be made consistent at once, or the mutex is lost to every process for good.
            pthread_mutex_consistent(&mutex->shared->mutex);
            return kWaitAbandoned;
        case ETIMEDOUT:
            return kWaitTimeout;
        default:
            *error = static_cast<uint32_t>(rc);
            return kWaitFailed;
    }
}

bool MutexRelease(NamedMutex* mutex, uint32_t* error) {
    if (mutex == nullptr || mutex->shared == nullptr) {
        *error = EINVAL;
        return false;
    }
    int rc = pthread_mutex_unlock(&mutex->shared->mutex);
    if (rc != 0) {
        *error = static_cast<uint32_t>(rc);
        return false;
    }
    return true;
}

void MutexCloseAll() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    for (std::size_t i = 0; i < g_used; ++i) {
        munmap(g_mutexes[i].shared, sizeof(Shared));
        g_mutexes[i] = NamedMutex{};
    }
    g_used = 0;
}

void MutexUnlinkAll() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    for (std::size_t i = 0; i < g_used; ++i)
        shm_unlink(g_mutexes[i].name);
}

bool MutexDescribeFailure(const char* name, char* out, std::size_t size) {
    if (size == 0) return false;
    out[0] = '\0';
    std::lock_guard<std::mutex> guard(g_tableLock);
    char objectName[kNameSize];
    if (!MutexObjectName("/", name, objectName, sizeof objectName) || g_failure.object[0] == '\0' ||
        std::strcmp(objectName, g_failure.object) != 0)
        return false;
    char errorText[128];
    const char* text = strerror_r(g_failure.error, errorText, sizeof errorText);
    const char* separator = g_failure.reason != nullptr ? ", " : "";
    const char* reason = g_failure.reason != nullptr ? g_failure.reason : "";
    if (g_failure.exists) {
        const struct stat& info = g_failure.info;
        std::snprintf(out, size,
                      "/dev/shm%s (owner uid %u, gid %u, mode %04o): %s%s%s; remove it if no "
                      "driver uses it, or set KORVA_MUTEX_NAMESPACE (a namespace of this "
                      "process's own) or KORVA_MUTEX_GROUP (to share it with a group)",
                      g_failure.object, static_cast<unsigned>(info.st_uid),
                      static_cast<unsigned>(info.st_gid),
                      static_cast<unsigned>(info.st_mode & 07777), text, separator, reason);
    } else {
        std::snprintf(out, size,
                      "/dev/shm%s (not there): %s%s%s; check KORVA_MUTEX_NAMESPACE and "
                      "KORVA_MUTEX_GROUP",
                      g_failure.object, text, separator, reason);
    }
    return true;
}

}  // namespace platform
