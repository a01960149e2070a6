// The far side's API (ptylines.h) over the shared table.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "lines_table.h"
#include "ptylines.h"

static_assert(PTYLINES_DTR == TIOCM_DTR && PTYLINES_RTS == TIOCM_RTS && PTYLINES_CTS == TIOCM_CTS &&
              PTYLINES_DCD == TIOCM_CAR && PTYLINES_RI == TIOCM_RNG && PTYLINES_DSR == TIOCM_DSR);
static_assert(PTYLINES_FAR_LINES == ptylines::kFarBits &&
              PTYLINES_NEAR_LINES == ptylines::kNearBits);

namespace {

ptylines::Slot* Slot(int pty) {
    return ptylines::SlotOf(ptylines::AttachTable(), pty);
}

uint64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Waits until the counter of `line` picked by `counters` is no longer `seen`.
int WaitCounter(int pty, unsigned line, unsigned seen, int timeoutMs,
                std::atomic<uint32_t> (ptylines::Slot::*counters)[ptylines::kLineCount]) {
    ptylines::Slot* slot = Slot(pty);
    const int index = ptylines::LineIndex(line);
    if (slot == nullptr) return -1;
    if (index < 0 || timeoutMs < 0) {
        errno = EINVAL;
        return -1;
    }
    std::atomic<uint32_t>& word =
        (line & ptylines::kFarBits) != 0 ? slot->farChanges : slot->nearChanges;
    const uint64_t deadline = NowNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    for (;;) {
        const uint32_t wordSeen = word.load();
        if ((slot->*counters)[index].load() != seen) return 0;
        const uint64_t now = NowNs();
        // A wait that ran out is not followed by another look: a change that was made in time
        // wakes the waiter in time, so one seen only afterwards came too late (or its wake-up
        // was lost, which the caller must hear of).
        if (now >= deadline) break;
        slot->farWaits.fetch_add(1);
        if (ptylines::WaitWord(word, wordSeen, deadline - now) == ETIMEDOUT) break;
    }
    errno = ETIMEDOUT;
    return -1;
}

int SetFarLines(int pty, unsigned lines, bool up) {
    if ((lines & ~ptylines::kFarBits) != 0) {
        errno = EINVAL;
        return -1;
    }
    ptylines::Slot* slot = Slot(pty);
    if (slot == nullptr) return -1;
    ptylines::SetLines(*slot, lines, up ? lines : 0);
    return 0;
}

}  // namespace

extern "C" {

int ptylines_attach(void) {
    return ptylines::AttachTable() != nullptr ? 0 : -1;
}

int ptylines_preloaded(void) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return 0;
    char name[64] = {};
    int answered = 0;
    if (grantpt(master) == 0 && unlockpt(master) == 0 &&
        ptsname_r(master, name, sizeof name) == 0) {
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        int bits = 0;
        if (slave >= 0) {
            answered = ioctl(slave, TIOCMGET, &bits) == 0 ? 1 : 0;
            close(slave);
        }
    }
    close(master);
    return answered;
}

int ptylines_number(const char* slave_path) {
    struct stat info {};
    if (slave_path == nullptr || stat(slave_path, &info) != 0) return -1;
    const int pty = ptylines::PtyNumberOf(info.st_rdev, info.st_mode);
    if (pty < 0) errno = ENOTTY;
    return pty;
}

int ptylines_number_of_fd(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return -1;
    const int pty = ptylines::PtyNumberOf(info.st_rdev, info.st_mode);
    if (pty < 0) errno = ENOTTY;
    return pty;
}

int ptylines_reset(int pty) {
    ptylines::Slot* slot = Slot(pty);
    if (slot == nullptr) return -1;
    ptylines::ResetSlot(*slot);
    return 0;
}

int ptylines_raise(int pty, unsigned lines) {
    return SetFarLines(pty, lines, true);
}

int ptylines_drop(int pty, unsigned lines) {
    return SetFarLines(pty, lines, false);
}

unsigned ptylines_lines(int pty) {
    ptylines::Slot* slot = Slot(pty);
    return slot != nullptr ? slot->lines.load() : 0;
}

unsigned ptylines_changes(int pty, unsigned line) {
    ptylines::Slot* slot = Slot(pty);
    const int index = ptylines::LineIndex(line);
    return slot != nullptr && index >= 0 ? slot->changes[index].load() : 0;
}

unsigned ptylines_drops(int pty, unsigned line) {
    ptylines::Slot* slot = Slot(pty);
    const int index = ptylines::LineIndex(line);
    return slot != nullptr && index >= 0 ? slot->drops[index].load() : 0;
}

unsigned ptylines_near_waits(int pty) {
    ptylines::Slot* slot = Slot(pty);
    return slot != nullptr ? slot->nearWaits.load() : 0;
}

unsigned ptylines_far_waits(int pty) {
    ptylines::Slot* slot = Slot(pty);
    return slot != nullptr ? slot->farWaits.load() : 0;
}

int ptylines_wait_change(int pty, unsigned line, unsigned seen, int timeout_ms) {
    return WaitCounter(pty, line, seen, timeout_ms, &ptylines::Slot::changes);
}

int ptylines_wait_drop(int pty, unsigned line, unsigned seen, int timeout_ms) {
    return WaitCounter(pty, line, seen, timeout_ms, &ptylines::Slot::drops);
}

}  // extern "C"
