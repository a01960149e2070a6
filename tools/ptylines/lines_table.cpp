#include "lines_table.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace ptylines {

const uint32_t kLineBits[kLineCount] = {TIOCM_DTR, TIOCM_RTS, TIOCM_CTS,
                                        TIOCM_CAR, TIOCM_RNG, TIOCM_DSR};
static_assert((TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR) == kFarBits);
static_assert((TIOCM_DTR | TIOCM_RTS) == kNearBits);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

namespace {

std::atomic<Table*> g_table{nullptr};

// The unix98 pty slaves: majors 136..143, 256 minors each, numbered in that order.
constexpr unsigned kFirstSlaveMajor = 136;
constexpr unsigned kSlaveMajors = 8;

// The table's file: KORVA_PTY_LINES, or a shared-memory object of the user's own, so that both
// sides meet without being told where.
int OpenTableFile() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing here changes the environment.
    const char* path = std::getenv("KORVA_PTY_LINES");
    if (path != nullptr && path[0] != '\0')
        return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The layout is part of the name, so that a table left by a build of another layout stands
    // in nobody's way.
    char name[64];
    std::snprintf(name, sizeof name, "/korva-ptylines.%u.%u-%zu", static_cast<unsigned>(geteuid()),
                  kVersion, sizeof(Slot));
    return shm_open(name, O_RDWR | O_CREAT, 0600);
}

// Only the caller's own regular file is used: another user's could lie about the lines, or be
// made to grow into something else.
bool GrowToTable(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) >= sizeof(Table)) return true;
    // Growing only, so that two makers racing leave the same size and zeroes.
    return ftruncate(fd, sizeof(Table)) == 0;
}

// The header of a fresh (zeroed) table is written by every maker with the same values and
// marked by the first; a table of another layout is refused.
bool CheckHeader(Table* table) {
    uint32_t magic = table->magic.load();
    if (magic == 0) {
        table->version.store(kVersion);
        table->slotCount.store(kSlotCount);
        table->slotSize.store(sizeof(Slot));
        table->magic.compare_exchange_strong(magic, kMagic);
        magic = table->magic.load();
    }
    if (magic != kMagic || table->version.load() != kVersion ||
        table->slotCount.load() != kSlotCount || table->slotSize.load() != sizeof(Slot)) {
        errno = EPROTO;
        return false;
    }
    return true;
}

Table* MapTable() {
    int fd = OpenTableFile();
    if (fd < 0) return nullptr;
    void* mapped = MAP_FAILED;
    if (GrowToTable(fd))
        mapped = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    close(fd);
    if (mapped == MAP_FAILED) {
        errno = error;
        return nullptr;
    }
    auto* table = static_cast<Table*>(mapped);
    if (!CheckHeader(table)) {
        munmap(mapped, sizeof(Table));
        errno = EPROTO;
        return nullptr;
    }
    return table;
}

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
    // Not FUTEX_PRIVATE_FLAG: the word is shared with other processes.
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

void Wake(std::atomic<uint32_t>& word) {
    word.fetch_add(1);
    Futex(word, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace

Table* AttachTable() {
    if (Table* table = g_table.load()) return table;
    // A failure is not kept: a later call tries again (the environment may not be set up yet).
    Table* mine = MapTable();
    if (mine == nullptr) return nullptr;
    Table* expected = nullptr;
    if (g_table.compare_exchange_strong(expected, mine)) return mine;
    munmap(mine, sizeof(Table));  // another thread mapped it first
    return expected;
}

Table* AttachedTable() {
    return g_table.load();
}

int PtyNumberOf(uint64_t rdev, uint32_t mode) {
    if (!S_ISCHR(mode)) return -1;
    const unsigned major = gnu_dev_major(rdev);
    if (major < kFirstSlaveMajor || major >= kFirstSlaveMajor + kSlaveMajors) return -1;
    return static_cast<int>((major - kFirstSlaveMajor) * 256 + gnu_dev_minor(rdev));
}

Slot* SlotOf(Table* table, int pty) {
    if (table == nullptr) return nullptr;
    if (pty < 0 || static_cast<uint32_t>(pty) >= kSlotCount) {
        errno = EINVAL;
        return nullptr;
    }
    return &table->slots[pty];
}

int LineIndex(uint32_t line) {
    for (unsigned i = 0; i < kLineCount; ++i)
        if (kLineBits[i] == line) return static_cast<int>(i);
    return -1;
}

uint32_t SetLines(Slot& slot, uint32_t mask, uint32_t value) {
    uint32_t before = slot.lines.load();
    uint32_t after = 0;
    do {
        after = (before & ~mask) | (value & mask);
    } while (!slot.lines.compare_exchange_weak(before, after));
    const uint32_t changed = before ^ after;
    // The counts are raised before the futex words, so that a waiter woken sees them.
    for (unsigned i = 0; i < kLineCount; ++i) {
        if ((changed & kLineBits[i]) == 0) continue;
        slot.changes[i].fetch_add(1);
        if ((before & kLineBits[i]) != 0) slot.drops[i].fetch_add(1);
    }
    if ((changed & kFarBits) != 0) Wake(slot.farChanges);
    if ((changed & kNearBits) != 0) Wake(slot.nearChanges);
    return changed;
}

void ResetSlot(Slot& slot) {
    slot.lines.store(0);
    for (unsigned i = 0; i < kLineCount; ++i) {
        slot.changes[i].store(0);
        slot.drops[i].store(0);
    }
    slot.nearWaits.store(0);
    slot.farWaits.store(0);
    Wake(slot.farChanges);
    Wake(slot.nearChanges);
}

int WaitWord(std::atomic<uint32_t>& word, uint32_t seen, uint64_t timeoutNs) {
    timespec span{static_cast<time_t>(timeoutNs / 1000000000u),
                  static_cast<long>(timeoutNs % 1000000000u)};
    if (Futex(word, FUTEX_WAIT, seen, timeoutNs != 0 ? &span : nullptr) == 0) return 0;
    // EAGAIN: the word no longer held `seen` when the wait began.
    return errno == EAGAIN ? 0 : errno;
}

}  // namespace ptylines
