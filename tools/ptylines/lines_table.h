// The table both sides of a pseudo-terminal share: one slot per pty number, in a file every
// process that plays either end maps. Compiled into the preload and into the far side's library;
// each maps the table on its own, and the mappings meet in the file.
#pragma once

#include <atomic>
#include <cstdint>

namespace ptylines {

constexpr uint32_t kMagic = 0x4b504c31;  // "KPL1"
constexpr uint32_t kVersion = 1;
// The kernel's default pty limit (/proc/sys/kernel/pty/max); ptys above it keep no lines.
constexpr uint32_t kSlotCount = 4096;

// The lines in the order of their counters.
constexpr unsigned kLineCount = 6;
extern const uint32_t kLineBits[kLineCount];  // DTR, RTS, CTS, DCD, RI, DSR as TIOCM_* bits
constexpr uint32_t kFarBits = 0x020 | 0x040 | 0x080 | 0x100;
constexpr uint32_t kNearBits = 0x002 | 0x004;

// Every field is an atomic of 32 bits, so that two processes and the futex calls may use them.
struct Slot {
    std::atomic<uint32_t> lines;        // TIOCM_* bits that are up
    std::atomic<uint32_t> farChanges;   // futex word: counts changes of CTS, DCD, RI, DSR
    std::atomic<uint32_t> nearChanges;  // futex word: counts changes of DTR, RTS
    std::atomic<uint32_t> changes[kLineCount];
    std::atomic<uint32_t> drops[kLineCount];
    std::atomic<uint32_t> nearWaits;  // counts the sleeps of TIOCMIWAIT calls
    std::atomic<uint32_t> farWaits;   // counts the sleeps of the far side's waits
};

struct Table {
    std::atomic<uint32_t> magic;  // set last, by whoever made the file
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> slotCount;
    std::atomic<uint32_t> slotSize;
    Slot slots[kSlotCount];
};

// The process's mapping of the table, made on first use; nullptr (errno set) when it cannot be
// had. Never allocates: the preload calls it from inside ioctl.
Table* AttachTable();
// The mapping if it was made already; never makes it.
Table* AttachedTable();

// The pty number of a device (S_ISCHR, majors 136..143), or -1.
int PtyNumberOf(uint64_t rdev, uint32_t mode);
// The slot of a pty number, or nullptr (errno EINVAL) when the number has none.
Slot* SlotOf(Table* table, int pty);
// Index of a single line bit in the counters, or -1.
int LineIndex(uint32_t line);

// Sets the lines of `mask` to `value`; counts each one that changed and wakes whoever waits for
// the side it belongs to. Returns the lines that changed.
uint32_t SetLines(Slot& slot, uint32_t mask, uint32_t value);
// Every line low and every count 0; waiters of both sides are woken.
void ResetSlot(Slot& slot);

// Waits on a futex word while it holds `seen`, for at most `timeoutNs` (0: no limit): 0 woken
// or the word changed, ETIMEDOUT, EINTR.
int WaitWord(std::atomic<uint32_t>& word, uint32_t seen, uint64_t timeoutNs);

}  // namespace ptylines
