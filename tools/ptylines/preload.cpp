// The near side: loaded with LD_PRELOAD into the program under test, it answers the modem-line
// requests for pty slave descriptors from the shared table (ptylines.h), raises DTR and RTS when
// a slave is opened and drops them when it is hung up, and passes everything else to the C
// library's functions unchanged.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "lines_table.h"

// The interposed functions keep the C library's signatures; their parameter names are ours
// (NOLINT: readability-inconsistent-declaration-parameter-name).
#define PTYLINES_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);
using IoctlFunction = int (*)(int, unsigned long, ...);
using CloseFunction = int (*)(int);
using TcsetattrFunction = int (*)(int, int, const termios*);

// The next definition of a function (the C library's, or a sanitizer's in front of it). All are
// looked up when the library is loaded (below); a call that comes earlier, from another
// library's constructor, looks its function up itself. dlsym is thread-safe, so threads that
// race here each look it up and store the same value: none is ever left without the function.
// Only the lookup's own calls are refused: dlsym may close or ioctl, and those calls, in the
// thread that runs the lookup, reach this library again and take the system call instead.
//
// The flag is in static TLS (the library is loaded at start), so reading it never enters
// __tls_get_addr, which may allocate.
__attribute__((tls_model("initial-exec"))) thread_local bool t_lookingUp = false;

template <typename Function>
Function Next(std::atomic<Function>& cache, const char* name) {
    if (Function function = cache.load()) return function;
    if (t_lookingUp) return nullptr;
    t_lookingUp = true;
    auto function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    t_lookingUp = false;
    if (function != nullptr) cache.store(function);
    return function;
}

std::atomic<OpenFunction> g_open{nullptr};
std::atomic<OpenFunction> g_open64{nullptr};
std::atomic<OpenatFunction> g_openat{nullptr};
std::atomic<OpenatFunction> g_openat64{nullptr};
std::atomic<IoctlFunction> g_ioctl{nullptr};
std::atomic<CloseFunction> g_close{nullptr};
std::atomic<TcsetattrFunction> g_tcsetattr{nullptr};

// Before any thread of the program can call them.
__attribute__((constructor)) void LookUpNextFunctions() {
    Next(g_open, "open");
    Next(g_open64, "open64");
    Next(g_openat, "openat");
    Next(g_openat64, "openat64");
    Next(g_ioctl, "ioctl");
    Next(g_close, "close");
    Next(g_tcsetattr, "tcsetattr");
}

int RealIoctl(int fd, unsigned long request, void* argument) {
    if (IoctlFunction next = Next(g_ioctl, "ioctl")) return next(fd, request, argument);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

int RealClose(int fd) {
    if (CloseFunction next = Next(g_close, "close")) return next(fd);
    return static_cast<int>(syscall(SYS_close, fd));
}

int RealOpenat(int directory, const char* path, int flags, mode_t mode) {
    if (OpenatFunction next = Next(g_openat, "openat")) return next(directory, path, flags, mode);
    return static_cast<int>(syscall(SYS_openat, directory, path, flags, mode));
}

// The pty number of a descriptor, or -1 for anything that is no pty slave.
int PtyOf(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return -1;
    return ptylines::PtyNumberOf(info.st_rdev, info.st_mode);
}

int Fail(int error) {
    errno = error;
    return -1;
}

bool ReadArgument(void* argument, uint32_t* value) {
    if (argument == nullptr) return false;
    *value = static_cast<uint32_t>(*static_cast<int*>(argument));
    return true;
}

// TIOCMIWAIT: until one of the asked far-side lines changes. The wait is cut into slices so that
// a hang-up (the master closed) ends it with EIO, as a UART's wait ends when the port goes.
constexpr uint64_t kHangUpCheckNs = 100000000;  // 100 ms

int WaitForLines(int fd, ptylines::Slot& slot, uint32_t asked) {
    asked &= ptylines::kFarBits;
    if (asked == 0) return Fail(EINVAL);
    uint32_t before[ptylines::kLineCount];
    for (unsigned i = 0; i < ptylines::kLineCount; ++i)
        before[i] = slot.changes[i].load();
    for (;;) {
        const uint32_t seen = slot.farChanges.load();
        for (unsigned i = 0; i < ptylines::kLineCount; ++i)
            if ((asked & ptylines::kLineBits[i]) != 0 && slot.changes[i].load() != before[i])
                return 0;
        slot.nearWaits.fetch_add(1);
        const int result = ptylines::WaitWord(slot.farChanges, seen, kHangUpCheckNs);
        if (result == EINTR) return Fail(EINTR);
        pollfd probe{fd, 0, 0};
        if (poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP) != 0) return Fail(EIO);
    }
}

int ModemLines(int fd, ptylines::Slot& slot, unsigned long request, void* argument) {
    uint32_t value = 0;
    switch (request) {
        case TIOCMGET:
            if (argument == nullptr) return Fail(EFAULT);
            *static_cast<int*>(argument) = static_cast<int>(slot.lines.load());
            return 0;
        case TIOCMBIS:
            if (!ReadArgument(argument, &value)) return Fail(EFAULT);
            ptylines::SetLines(slot, value & ptylines::kNearBits, ptylines::kNearBits);
            return 0;
        case TIOCMBIC:
            if (!ReadArgument(argument, &value)) return Fail(EFAULT);
            ptylines::SetLines(slot, value & ptylines::kNearBits, 0);
            return 0;
        case TIOCMSET:
            // Only the near side's lines can be set; the far side's bits in the value are
            // ignored, as a UART ignores them.
            if (!ReadArgument(argument, &value)) return Fail(EFAULT);
            ptylines::SetLines(slot, ptylines::kNearBits, value);
            return 0;
        default:  // TIOCMIWAIT: the lines by value
            return WaitForLines(fd, slot,
                                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)));
    }
}

bool IsModemLineRequest(unsigned long request) {
    return request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC ||
           request == TIOCMSET || request == TIOCMIWAIT;
}

// Whether another descriptor of this process refers to the same device: then closing `fd` is
// not the last close. Read with getdents64 on /proc/self/fd, which allocates nothing.
bool OtherDescriptorOf(int fd, dev_t device) {
    const int directory =
        RealOpenat(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (directory < 0) return false;
    alignas(8) char buffer[4096];
    bool found = false;
    for (;;) {
        const long size = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (size <= 0) break;
        for (long at = 0; at < size && !found;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            char* end = nullptr;
            const long other = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || other == fd || other == directory) continue;
            struct stat info {};
            found = fstat(static_cast<int>(other), &info) == 0 && S_ISCHR(info.st_mode) &&
                    info.st_rdev == device;
        }
        if (found) break;
    }
    RealClose(directory);
    return found;
}

// Last close of a slave with HUPCL set: DTR and RTS drop, as the tty layer drops them when the
// port shuts down. Only a process that has mapped the table can have raised them.
void HangUpOnLastClose(int fd) {
    ptylines::Table* table = ptylines::AttachedTable();
    if (table == nullptr) return;
    struct stat info {};
    if (fstat(fd, &info) != 0) return;
    ptylines::Slot* slot =
        ptylines::SlotOf(table, ptylines::PtyNumberOf(info.st_rdev, info.st_mode));
    if (slot == nullptr) return;
    termios line{};
    if (tcgetattr(fd, &line) != 0 || (line.c_cflag & HUPCL) == 0) return;
    if (OtherDescriptorOf(fd, info.st_rdev)) return;
    ptylines::SetLines(*slot, ptylines::kNearBits, 0);
}

// Every open of a slave raises DTR and RTS unless the rate is 0, as the open of a UART's tty
// does (non-blocking or not).
int RaiseOnOpen(int fd) {
    if (fd < 0) return fd;
    const int saved = errno;
    const int pty = PtyOf(fd);
    termios line{};
    if (pty >= 0 && tcgetattr(fd, &line) == 0 && cfgetospeed(&line) != B0) {
        if (ptylines::Slot* slot = ptylines::SlotOf(ptylines::AttachTable(), pty))
            ptylines::SetLines(*slot, ptylines::kNearBits, ptylines::kNearBits);
    }
    errno = saved;
    return fd;
}

// The mode argument is there only when the flags create a file.
bool TakesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

// The opens: open and openat, each also under its large-file name.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
PTYLINES_EXPORT int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    OpenFunction next = Next(g_open, "open");
    return RaiseOnOpen(next != nullptr ? next(path, flags, mode)
                                       : RealOpenat(AT_FDCWD, path, flags, mode));
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
PTYLINES_EXPORT int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    OpenFunction next = Next(g_open64, "open64");
    return RaiseOnOpen(next != nullptr ? next(path, flags, mode)
                                       : RealOpenat(AT_FDCWD, path, flags, mode));
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
PTYLINES_EXPORT int openat(int directory, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    return RaiseOnOpen(RealOpenat(directory, path, flags, mode));
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
PTYLINES_EXPORT int openat64(int directory, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    OpenatFunction next = Next(g_openat64, "openat64");
    return RaiseOnOpen(next != nullptr ? next(directory, path, flags, mode)
                                       : RealOpenat(directory, path, flags, mode));
}

// The C library declares ioctl variadic; the third argument, when there is one, is a pointer or
// an integer of at most pointer size, so it is taken as a pointer and passed on as such.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
PTYLINES_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    if (IsModemLineRequest(request)) {
        const int saved = errno;
        ptylines::Slot* slot = ptylines::SlotOf(ptylines::AttachTable(), PtyOf(fd));
        errno = saved;
        if (slot != nullptr) return ModemLines(fd, *slot, request, argument);
    }
    return RealIoctl(fd, request, argument);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
PTYLINES_EXPORT int close(int fd) {
    const int saved = errno;
    HangUpOnLastClose(fd);
    errno = saved;
    return RealClose(fd);
}

// Output rate 0 hangs the line up (DTR and RTS drop); leaving it raises DTR again, and RTS unless
// hardware flow control has it.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
PTYLINES_EXPORT int tcsetattr(int fd, int action, const termios* line) noexcept {
    const int saved = errno;
    termios before{};
    const bool known = line != nullptr && tcgetattr(fd, &before) == 0;
    errno = saved;
    // Null only inside a lookup's own calls (dlsym sets no attributes) or with no C library
    // behind: the kernel's termios differs from the C library's, so there is no system call
    // to stand in.
    TcsetattrFunction next = Next(g_tcsetattr, "tcsetattr");
    if (next == nullptr) return Fail(ENOSYS);
    const int result = next(fd, action, line);
    if (result != 0 || !known) return result;
    ptylines::Slot* slot = ptylines::SlotOf(ptylines::AttachTable(), PtyOf(fd));
    errno = saved;
    if (slot == nullptr) return result;
    const bool wasHungUp = cfgetospeed(&before) == B0;
    const bool hungUp = cfgetospeed(line) == B0;
    if (hungUp && !wasHungUp) ptylines::SetLines(*slot, ptylines::kNearBits, 0);
    if (wasHungUp && !hungUp) {
        const uint32_t raise = (line->c_cflag & CRTSCTS) != 0 ? TIOCM_DTR : ptylines::kNearBits;
        ptylines::SetLines(*slot, raise, raise);
    }
    return result;
}
