// Local serial ports on POSIX: a tty in raw mode, owned exclusively, with the read time-out kept by
// the device object and honoured with ppoll.
//
// Exclusive ownership has three layers, taken in this order: a UUCP lock file, so that other
// serial programs on the machine see the port as taken; flock(LOCK_EX | LOCK_NB) on the open
// descriptor; TIOCEXCL, so that further opens of the tty fail (except for root). TIOCEXCL belongs
// to the tty, not to the descriptor, and a pseudo-terminal keeps it after the close while its
// master stays open: it is cleared before every close, or the port would open only once more.
//
// A port that is the system console is never opened: raw mode would take the console away.
//
// Modem lines: a tty without them (a pseudo-terminal) answers TIOCM* with ENOTTY or EINVAL. Such
// a line is taken to have no modem lines: raising or dropping DTR and RTS succeeds and does
// nothing, and the modem status reads as no signal at all (success, status 0), which is what a
// line without a modem presents.
#include "platform/posix/serial_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/deadline.h"
#include "platform/device_slots.h"

namespace platform {

bool SetTtySpeed(int fd, uint32_t rate);  // serial_speed.cpp
bool GetTtySpeed(int fd, uint32_t* rate);

namespace {

constexpr std::size_t kDeviceCount = 40;  // 32 ports, and room for reopening after a failure
// Reads for fewer bytes than this take this many from the tty at once (see TtyDevice::ReadNow).
constexpr uint32_t kReadAhead = 4096;

// ---------------------------------------------------------------------------------------------
// UUCP lock files: LCK..<device base name>, holding the owner's process id as ten right-aligned
// ASCII digits and a newline.

// The owner's process id, or 0 when the file holds none that can be read. Only a regular file is
// read: the lock directory is writable by everybody, and what else may stand there (a FIFO that
// would hold a blocking open for ever, a link, a directory, a device) is the lock of somebody
// unknown.
pid_t LockOwner(const char* lockPath) {
    int fd = open(lockPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return 0;
    }
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > INT_MAX) return 0;
    return static_cast<pid_t>(pid);
}

// A lock is stale when its owner no longer exists. A lock whose owner cannot be read is not
// judged stale: it may be one that another program is writing at this moment, or no file at all.
bool LockIsStale(const char* lockPath) {
    pid_t owner = LockOwner(lockPath);
    return owner != 0 && kill(owner, 0) != 0 && errno == ESRCH;
}

bool WriteAll(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

enum class LockResult { Taken, Refused, StaleKept };

// Copies the first field of the line of `file` (/etc/passwd, /etc/group) whose third field is
// `id` into `name`; false when there is none. Read with a fixed buffer: no name service, which
// could allocate or wait on the network.
bool NameOfId(const char* file, unsigned id, char* name, std::size_t size) {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[512];
    std::size_t used = 0;
    bool overlong = false;  // the line does not fit: skipped to its end
    bool found = false;
    char chunk[1024];
    ssize_t n = 0;
    while (!found && (n = read(fd, chunk, sizeof chunk)) > 0) {
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (chunk[i] != '\n') {
                if (used + 1 < sizeof line)
                    line[used++] = chunk[i];
                else
                    overlong = true;
                continue;
            }
            line[used] = '\0';
            // name:password:id:...
            char* first = std::strchr(line, ':');
            char* second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
            char* end = nullptr;
            if (!overlong && second != nullptr && second[1] >= '0' && second[1] <= '9' &&
                std::strtoul(second + 1, &end, 10) == id && *end == ':' &&
                static_cast<std::size_t>(first - line) < size) {
                std::memcpy(name, line, static_cast<std::size_t>(first - line));
                name[first - line] = '\0';
                found = true;
            }
            used = 0;
            overlong = false;
        }
    }
    close(fd);
    return found;
}

// The user's name, or "uid N".
void UserName(uid_t uid, char* name, std::size_t size) {
    if (!NameOfId("/etc/passwd", uid, name, size))
        std::snprintf(name, size, "uid %u", static_cast<unsigned>(uid));
}

void GroupName(gid_t gid, char* name, std::size_t size) {
    if (!NameOfId("/etc/group", gid, name, size))
        std::snprintf(name, size, "gid %u", static_cast<unsigned>(gid));
}

// The program a process runs, as the kernel names it (/proc/N/comm); false when it cannot be
// read (the process has gone, or /proc hides it).
bool ProgramName(pid_t pid, char* name, std::size_t size) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, name, size - 1);
    close(fd);
    if (n <= 0) return false;
    name[n] = '\0';
    name[std::strcspn(name, "\n")] = '\0';
    return name[0] != '\0';
}

// The directory part of a lock path, for the message about a missing lock directory.
void DirectoryOf(const char* lockPath, char* dir, std::size_t size) {
    std::snprintf(dir, size, "%s", lockPath);
    if (char* slash = std::strrchr(dir, '/'); slash != nullptr && slash != dir) *slash = '\0';
}

// Says why a lock could not be taken.
void DescribeRefusedLock(const char* device, const char* lockPath, LockResult result, int error,
                         OpenFailure* why) {
    char text[128];
    if (result == LockResult::StaleKept) {
        // The lock directory is sticky: only the file's owner (or root) may remove it. The next
        // run cannot tell a dead owner's lock from a live one by itself, so say which it is and
        // how it goes.
        struct stat info {};
        char owner[64] = "unknown";
        if (lstat(lockPath, &info) == 0) UserName(info.st_uid, owner, sizeof owner);
        DescribeOpenFailure(why,
                            "%s: stale lock %s: process %d has ended, but the file (owner %s) "
                            "cannot be removed by this user (%s); remove it: sudo rm %s",
                            device, lockPath, static_cast<int>(LockOwner(lockPath)), owner,
                            ErrorText(error, text, sizeof text), lockPath);
        return;
    }
    if (error == ENOENT) {
        char dir[PATH_MAX];
        DirectoryOf(lockPath, dir, sizeof dir);
        DescribeOpenFailure(why,
                            "%s: the lock directory %s does not exist (KORVA_LOCK_DIR names it, "
                            "default /var/lock); no port opens without its lock",
                            device, dir);
        return;
    }
    if (error != EEXIST) {
        DescribeOpenFailure(why, "%s: %s (the lock directory, KORVA_LOCK_DIR)", lockPath,
                            ErrorText(error, text, sizeof text));
        return;
    }
    if (pid_t owner = LockOwner(lockPath); owner != 0) {
        char program[64];
        if (ProgramName(owner, program, sizeof program))
            DescribeOpenFailure(why, "%s: locked by process %d \"%s\" (%s)", device,
                                static_cast<int>(owner), program, lockPath);
        else
            DescribeOpenFailure(why, "%s: locked by process %d (%s)", device,
                                static_cast<int>(owner), lockPath);
        return;
    }
    DescribeOpenFailure(why,
                        "%s: locked by somebody unknown (%s is no lock file with a process id)",
                        device, lockPath);
}

LockResult TakeLockFile(const char* lockPath, int* error) {
    *error = 0;
    char text[16];
    int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    // Two attempts: the second after a stale lock has been removed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(lockPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            bool written = WriteAll(fd, text, static_cast<std::size_t>(length));
            *error = errno;
            close(fd);
            if (written) return LockResult::Taken;
            unlink(lockPath);
            return LockResult::Refused;
        }
        *error = errno;
        // A missing lock directory is refused too (ENOENT): it is most likely a misspelt
        // KORVA_LOCK_DIR, and other programs would not see the port as taken.
        if (*error != EEXIST || !LockIsStale(lockPath)) return LockResult::Refused;
        if (unlink(lockPath) != 0 && errno != ENOENT) {
            *error = errno;
            return LockResult::StaleKept;
        }
    }
    *error = EEXIST;
    return LockResult::Refused;
}

// Removes the lock file if it is still ours.
void DropLockFile(const char* lockPath) {
    if (lockPath[0] != '\0' && LockOwner(lockPath) == getpid()) unlink(lockPath);
}

// ---------------------------------------------------------------------------------------------
// Opening the device.

// A map entry may lead to anything. Only a terminal is opened for reading and writing: a first
// read-only open shows whether it is one, so a character device that is no terminal (/dev/null)
// is never opened for writing. The read-write open goes by the path again; it must reach the same
// device, or it is closed unused (something put in the device's place in between). Comparing the
// device numbers is enough: only root can make a device node.
// -1 with errno on failure (ENOTTY for what is no terminal, or no longer the same one).
int OpenTerminal(const char* path) {
    int probe = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return -1;
    struct stat seen {};
    int fd = -1;
    int error = ENOTTY;
    if (fstat(probe, &seen) == 0 && S_ISCHR(seen.st_mode) && isatty(probe)) {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) error = errno;
        struct stat opened {};
        if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) ||
                        opened.st_rdev != seen.st_rdev)) {
            close(fd);
            fd = -1;
        }
    }
    close(probe);  // the tty stays open through fd: no hang-up
    if (fd < 0) errno = error;
    return fd;
}

// ---------------------------------------------------------------------------------------------
// Line settings.

bool NoModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

// What a tty answers once its device has gone: an unplugged adapter, or a pseudo-terminal whose
// other end was closed.
bool DeviceGoneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

constexpr short kHangUpEvents = POLLHUP | POLLERR | POLLNVAL;

bool SetModemLine(int fd, int line, bool on) {
    int bits = line;
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    return NoModemLines(errno);
}

// Raw mode: bytes pass unchanged both ways, reads never wait in the kernel (poll waits instead),
// the carrier does not control the line (the driver's supervision reads it), and DTR drops when
// the device is closed, also when the process dies with a call up.
void MakeRaw(termios& line) {
    line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                           ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR | IUCLC);
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    line.c_cflag |= CLOCAL | CREAD | HUPCL;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
}

constexpr tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// Every close of a tty this backend made exclusive goes through here.
void ReleaseTty(int fd) {
    (void)ioctl(fd, TIOCNXCL);
    close(fd);
}

}  // namespace

bool FrameFlags(const Dcb& dcb, uint32_t* cflag) {
    uint32_t frame = 0;
    switch (dcb.byteSize) {
        case 5:
            frame |= CS5;
            break;
        case 6:
            frame |= CS6;
            break;
        case 7:
            frame |= CS7;
            break;
        case 8:
            frame |= CS8;
            break;
        default:
            return false;
    }
    switch (dcb.parity) {
        case kNoParity:
            break;
        case kOddParity:
            frame |= PARENB | PARODD;
            break;
        case kEvenParity:
            frame |= PARENB;
            break;
        case kMarkParity:
            frame |= PARENB | CMSPAR | PARODD;
            break;
        case kSpaceParity:
            frame |= PARENB | CMSPAR;
            break;
        default:
            return false;
    }
    // A UART sends one and a half stop bits for CSTOPB with five data bits, and only then; the
    // original platform allows 1.5 only with five data bits and 2 only with more.
    switch (dcb.stopBits) {
        case kOneStopBit:
            break;
        case kOne5StopBits:
            if (dcb.byteSize != 5) return false;
            frame |= CSTOPB;
            break;
        case kTwoStopBits:
            if (dcb.byteSize == 5) return false;
            frame |= CSTOPB;
            break;
        default:
            return false;
    }
    *cflag = frame;
    return true;
}

namespace {

// This backend offers no flow control and no replacement or dropping of received bytes; a
// record that asks for any of it cannot be applied.
bool AsksForUnsupported(const Dcb& dcb) {
    return dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fOutX || dcb.fInX ||
           dcb.fErrorChar || dcb.fNull || dcb.fAbortOnError ||
           dcb.fDtrControl > kDtrControlEnable || dcb.fRtsControl > kRtsControlEnable;
}

// A device may round a rate to what its clock can make; within 3 % the line still works.
bool CloseEnough(uint32_t actual, uint32_t wanted) {
    uint64_t difference = actual > wanted ? actual - wanted : wanted - actual;
    return difference * 100 <= static_cast<uint64_t>(wanted) * 3;
}

void ReadFrame(const termios& line, Dcb& dcb) {
    switch (line.c_cflag & CSIZE) {
        case CS5:
            dcb.byteSize = 5;
            break;
        case CS6:
            dcb.byteSize = 6;
            break;
        case CS7:
            dcb.byteSize = 7;
            break;
        default:
            dcb.byteSize = 8;
            break;
    }
    if (!(line.c_cflag & PARENB))
        dcb.parity = kNoParity;
    else if (line.c_cflag & CMSPAR)
        dcb.parity = (line.c_cflag & PARODD) ? kMarkParity : kSpaceParity;
    else
        dcb.parity = (line.c_cflag & PARODD) ? kOddParity : kEvenParity;
    if (!(line.c_cflag & CSTOPB))
        dcb.stopBits = kOneStopBit;
    else
        dcb.stopBits = dcb.byteSize == 5 ? kOne5StopBits : kTwoStopBits;
}

timespec Span(uint64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
}

// ---------------------------------------------------------------------------------------------

class TtyDevice final : public SerialDevice, public DeviceSlot {
  public:
    char* LockPath() { return lockPath_; }

    // Takes the open descriptor; false when the device's wake-up descriptor cannot be made.
    bool Attach(int fd, const termios& line) {
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return false;
        std::lock_guard<std::mutex> guard(lock_);
        dcb_ = Dcb{};
        ReadFrame(line, dcb_);
        timeouts_ = CommTimeouts{};
        interrupted_.store(false);
        cut_.store(false);
        gone_.store(false);
        {
            std::lock_guard<std::mutex> input(inputLock_);
            aheadHead_ = aheadCount_ = 0;
        }
        wake_.store(wake);
        fd_.store(fd);
        return true;
    }

    bool GetState(Dcb& dcb) override {
        int fd = fd_.load();
        termios line{};
        uint32_t rate = 0;
        if (fd < 0) return false;
        if (tcgetattr(fd, &line) != 0 || !GetTtySpeed(fd, &rate)) return Failed(errno);
        std::lock_guard<std::mutex> guard(lock_);
        dcb = dcb_;
        dcb.baudRate = rate;
        ReadFrame(line, dcb);
        return true;
    }

    bool SetState(const Dcb& dcb) override {
        int fd = fd_.load();
        uint32_t frame = 0;
        // Rate 0 would hang the line up instead of setting a speed.
        if (fd < 0 || dcb.baudRate == 0 || !FrameFlags(dcb, &frame) || AsksForUnsupported(dcb))
            return false;
        termios line{};
        if (tcgetattr(fd, &line) != 0) return Failed(errno);
        MakeRaw(line);
        line.c_cflag = (line.c_cflag & ~kFrameBits) | frame;
        if (tcsetattr(fd, TCSANOW, &line) != 0 || !SetTtySpeed(fd, dcb.baudRate)) return false;
        // tcsetattr succeeds when any part was taken; check that the line got what was asked. A
        // device that cannot make the frame (a pseudo-terminal is always 8 bits without parity)
        // would garble every byte, so the settings are refused instead.
        termios now{};
        uint32_t rate = 0;
        if (tcgetattr(fd, &now) != 0 || (now.c_cflag & kFrameBits) != frame ||
            !GetTtySpeed(fd, &rate) || !CloseEnough(rate, dcb.baudRate))
            return false;
        if (!SetModemLine(fd, TIOCM_DTR, dcb.fDtrControl == kDtrControlEnable) ||
            !SetModemLine(fd, TIOCM_RTS, dcb.fRtsControl == kRtsControlEnable))
            return Failed(errno);
        std::lock_guard<std::mutex> guard(lock_);
        dcb_ = dcb;
        return true;
    }

    bool GetTimeouts(CommTimeouts& timeouts) override {
        if (fd_.load() < 0) return false;
        std::lock_guard<std::mutex> guard(lock_);
        timeouts = timeouts_;
        return true;
    }

    bool SetTimeouts(const CommTimeouts& timeouts) override {
        if (fd_.load() < 0) return false;
        std::lock_guard<std::mutex> guard(lock_);
        timeouts_ = timeouts;
        return true;
    }

    // The kernel's queues have fixed sizes, larger than any the driver asks for.
    bool Setup(uint32_t, uint32_t) override { return fd_.load() >= 0; }

    bool Read(void* buffer, uint32_t count, uint32_t* received) override;
    bool Write(const void* data, uint32_t count, uint32_t* written) override;

    bool ClearError(uint32_t* inQueue) override {
        int fd = fd_.load();
        int queued = 0;
        // Line errors are not kept by the tty layer, so only the queue is left to report.
        if (fd < 0) return false;
        std::lock_guard<std::mutex> input(inputLock_);
        if (ioctl(fd, FIONREAD, &queued) != 0) return Failed(errno);
        *inQueue = static_cast<uint32_t>(queued) + aheadCount_;  // bytes read ahead count too
        return true;
    }

    bool GetModemStatus(uint32_t* status) override {
        int fd = fd_.load();
        if (fd < 0) return false;
        int bits = 0;
        if (ioctl(fd, TIOCMGET, &bits) != 0) {
            if (!NoModemLines(errno)) return Failed(errno);
            bits = 0;
        }
        uint32_t result = 0;
        if (bits & TIOCM_CTS) result |= kMsCtsOn;
        if (bits & TIOCM_DSR) result |= kMsDsrOn;
        if (bits & TIOCM_RNG) result |= kMsRingOn;
        if (bits & TIOCM_CAR) result |= kMsRlsdOn;
        *status = result;
        return true;
    }

    bool Escape(int function) override {
        int fd = fd_.load();
        if (fd < 0) return false;
        bool done = false;
        switch (function) {
            case kSetDtr:
            case kClrDtr:
                done = SetModemLine(fd, TIOCM_DTR, function == kSetDtr);
                break;
            case kSetRts:
            case kClrRts:
                done = SetModemLine(fd, TIOCM_RTS, function == kSetRts);
                break;
            default:
                return false;
        }
        return done || Failed(errno);
    }

    // Latched by every call that met the device's end; asked anew without waiting, so that an
    // idle line notices too.
    bool Gone() override {
        if (gone_.load()) return true;
        int fd = fd_.load();
        if (fd < 0) return false;
        pollfd probe{fd, 0, 0};
        if (poll(&probe, 1, 0) == 1 && (probe.revents & kHangUpEvents) != 0) gone_.store(true);
        return gone_.load();
    }

    // The wake-up descriptor stays readable from now on, so every wait of this device ends at
    // once, and every call fails.
    void Interrupt() override {
        interrupted_.store(true);
        int wake = wake_.load();
        const uint64_t one = 1;
        if (wake >= 0) (void)!write(wake, &one, sizeof one);
    }

    // The same wake-up, without the failure: waiting calls return what they have. EndCut takes
    // the wake-up back unless an interruption came meanwhile, which keeps it for good.
    void BeginCut() override {
        cut_.store(true);
        int wake = wake_.load();
        const uint64_t one = 1;
        if (wake >= 0) (void)!write(wake, &one, sizeof one);
    }

    void EndCut() override {
        cut_.store(false);
        int wake = wake_.load();
        uint64_t count = 0;
        if (wake >= 0 && !interrupted_.load()) (void)!read(wake, &count, sizeof count);
        // An Interrupt between the look and the drain made it readable once more: again.
        if (wake >= 0 && interrupted_.load()) Interrupt();
    }

    // close() releases the descriptor whatever it reports, so a device that was open always
    // closes; only a device that is not open reports failure. The driver closes a device only
    // when no call is inside it (serial/DeviceUse), so the number cannot be reused under one.
    bool Close() override {
        int fd = fd_.exchange(-1);
        if (fd < 0) return false;
        ReleaseTty(fd);  // drops DTR (HUPCL), the flock and TIOCEXCL
        int wake = wake_.exchange(-1);
        if (wake >= 0) close(wake);
        DropLockFile(lockPath_);
        lockPath_[0] = '\0';
        Release();
        return true;
    }

    // The lock file goes; the descriptor, and with it the flock and TIOCEXCL, stays.
    void DropLock() {
        if (fd_.load() >= 0) DropLockFile(lockPath_);
    }

  private:
    // Notes a failure's error number; false, for the failing call to return.
    bool Failed(int error) {
        if (DeviceGoneError(error)) gone_.store(true);
        return false;
    }

    CommTimeouts Timeouts() {
        std::lock_guard<std::mutex> guard(lock_);
        return timeouts_;
    }

    // Waits for the descriptor, or for an interruption; false when interrupted.
    bool WaitFor(int fd, short events, const timespec* limit, short* revents);
    // One read without waiting: what read() gives, taken from bytes read ahead first.
    ssize_t ReadNow(int fd, uint8_t* out, uint32_t count);

    std::atomic<int> fd_{-1};
    std::atomic<int> wake_{-1};  // an eventfd that Interrupt makes readable
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> cut_{false};   // BeginCut without its EndCut: waits end, calls succeed
    std::atomic<bool> gone_{false};  // the device has gone for good (see Gone)
    char lockPath_[PATH_MAX] = {};
    std::mutex lock_;  // guards dcb_ and timeouts_; never held while waiting for I/O
    // Every read() of the descriptor and the bytes read ahead; held only for a read() that does
    // not wait, never while waiting for I/O.
    std::mutex inputLock_;
    uint8_t ahead_[kReadAhead] = {};
    uint32_t aheadHead_ = 0;
    uint32_t aheadCount_ = 0;
    Dcb dcb_;
    CommTimeouts timeouts_;
};

// Static storage: the devices exist from load time on; opening one only claims it.
DevicePool<TtyDevice, kDeviceCount> g_devices;

bool TtyDevice::WaitFor(int fd, short events, const timespec* limit, short* revents) {
    pollfd waits[2] = {{fd, events, 0}, {wake_.load(), POLLIN, 0}};
    *revents = 0;
    int ready = ppoll(waits, 2, limit, nullptr);
    if (ready < 0 && errno != EINTR) {
        *revents = POLLERR;
        return true;
    }
    *revents = waits[0].revents;
    if ((*revents & kHangUpEvents) != 0) gone_.store(true);
    return waits[1].revents == 0 && !interrupted_.load();
}

// Zero bytes from read() are not by themselves the end of the line: in raw mode without VMIN a
// tty reports an empty input queue that way. Once poll has said the line is readable and two
// reads running still bring nothing, nothing will come (a hung-up line, or what is no longer a
// tty); a second reader that took the bytes meanwhile cannot do that twice.
constexpr int kEmptyReadsAtEnd = 2;

// A caller that reads a few bytes at a time (a modem dialogue, a protocol that reads its header
// and then its body) would pay a system call for each: a read for fewer than kReadAhead bytes
// takes up to kReadAhead, and the reads that follow are served from them. The tty is read only
// under inputLock_, so the bytes go out in the order they came, whichever threads read.
ssize_t TtyDevice::ReadNow(int fd, uint8_t* out, uint32_t count) {
    std::lock_guard<std::mutex> input(inputLock_);
    if (aheadCount_ > 0) {
        const uint32_t given = count < aheadCount_ ? count : aheadCount_;
        std::memcpy(out, ahead_ + aheadHead_, given);
        aheadHead_ += given;
        aheadCount_ -= given;
        return given;
    }
    if (count >= kReadAhead) return read(fd, out, count);
    const ssize_t n = read(fd, ahead_, kReadAhead);
    if (n <= 0) return n;
    const uint32_t got = static_cast<uint32_t>(n);
    const uint32_t given = count < got ? count : got;
    std::memcpy(out, ahead_, given);
    aheadHead_ = given;
    aheadCount_ = got - given;
    return given;
}

// The read comes first: a read that finds its bytes waiting copies no time-outs and reads no
// clock. The time-out is worked out when the first read comes back short, and the deadline runs
// from then.
bool TtyDevice::Read(void* buffer, uint32_t count, uint32_t* received) {
    *received = 0;
    int fd = fd_.load();
    if (fd < 0 || interrupted_.load()) return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    bool gone = false;      // the other end has hung up: nothing more will come
    int emptyReadable = 0;  // reads that brought nothing although poll said readable
    bool timed = false;     // the time-out below has been worked out
    bool immediate = false;
    bool unlimited = false;
    uint64_t deadline = 0;
    while (got < count) {
        ssize_t n = ReadNow(fd, out + got, count - got);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            emptyReadable = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A failure after some bytes arrived keeps them; the next read reports it.
        if (n < 0 && errno != EAGAIN) {
            if (got == 0) return Failed(errno);
            break;
        }
        if (!timed) {
            const CommTimeouts timeouts = Timeouts();
            // As on the original platform: MAXDWORD interval with zero totals returns what is
            // there.
            immediate = timeouts.readIntervalTimeout == UINT32_MAX &&
                        timeouts.readTotalTimeoutMultiplier == 0 &&
                        timeouts.readTotalTimeoutConstant == 0;
            const uint64_t totalMs =
                static_cast<uint64_t>(timeouts.readTotalTimeoutMultiplier) * count +
                timeouts.readTotalTimeoutConstant;
            unlimited = totalMs == 0 && !immediate;
            if (!unlimited && !immediate) {
                deadline = DriverDeadline(totalMs);
            }
            timed = true;
        }
        if (immediate) break;
        if (gone || emptyReadable >= kEmptyReadsAtEnd) {
            if (got == 0) return false;
            break;
        }
        timespec span{};
        timespec* limit = nullptr;
        if (!unlimited) {
            uint64_t now = MonotonicNs();
            if (now >= deadline) break;
            span = Span(deadline - now);
            limit = &span;
        }
        // A cut read returns what it has, as at its time-out.
        if (cut_.load()) break;
        short revents = 0;
        if (!WaitFor(fd, POLLIN, limit, &revents)) {
            if (got == 0 && interrupted_.load()) return false;
            break;
        }
        // A hung-up line reports readable for ever; one more read collects what is left.
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) gone = true;
        if (revents & POLLIN) ++emptyReadable;
    }
    *received = got;
    return true;
}

bool TtyDevice::Write(const void* data, uint32_t count, uint32_t* written) {
    *written = 0;
    int fd = fd_.load();
    if (fd < 0 || interrupted_.load()) return false;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    // Writes have no time-out: wait for room for as long as it takes, or until interrupted.
    while (done < count) {
        ssize_t n = write(fd, in + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            Failed(errno);
            break;
        }
        if (cut_.load()) break;
        short revents = 0;
        if (!WaitFor(fd, POLLOUT, nullptr, &revents)) break;
        if (revents != 0 && !(revents & POLLOUT)) break;  // hung up or failed
    }
    *written = done;
    // Bytes that went out are reported as a short write; nothing at all as a failure.
    return done > 0 || count == 0;
}

}  // namespace

const char* ErrorText(int error, char* buffer, std::size_t size) {
    return strerror_r(error, buffer, size);  // the GNU form: the text may be a static string
}

void DropLockFiles() {
    for (TtyDevice& device : g_devices)
        device.DropLock();
}

const char* LockDirectory() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver never changes its environment.
    const char* dir = std::getenv("KORVA_LOCK_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/var/lock";
}

namespace {

// An open refused by the device's permissions: who may open it, and how a user gets there.
void DescribeNoPermission(const char* real, int error, OpenFailure* why) {
    char text[128];
    struct stat info {};
    if (stat(real, &info) != 0) {
        DescribeOpenFailure(why, "%s: %s", real, ErrorText(error, text, sizeof text));
        return;
    }
    char owner[64];
    char group[64];
    UserName(info.st_uid, owner, sizeof owner);
    GroupName(info.st_gid, group, sizeof group);
    char mode[11] = "c---------";
    const char letters[] = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        if ((info.st_mode & (0400u >> bit)) != 0) mode[1 + bit] = letters[bit];
    char hint[160];
    if ((info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        std::snprintf(hint, sizeof hint,
                      "users of serial ports join its group: usermod -aG %s USER, then log in "
                      "again",
                      group);
    else
        std::snprintf(hint, sizeof hint,
                      "its group may not open it; users of serial ports join dialout, which "
                      "the system's serial ports belong to");
    DescribeOpenFailure(why, "%s: %s (owner %s, group %s, mode %s); %s", real,
                        ErrorText(error, text, sizeof text), owner, group, mode, hint);
}

// The devices that are the system console, or a part of it: /dev/console itself (or what it
// stands for: in a container it is a pseudo-terminal bound in its place), the virtual consoles
// (/dev/tty0 to /dev/tty63), and the devices the kernel writes its console to
// (<sys>/console/active, names whose device numbers are in <sys>/NAME/dev). `sysTty` is
// /sys/class/tty except in tests.
bool IsConsole(dev_t device, const char* sysTty) {
    if (major(device) == 5 && minor(device) == 1) return true;  // /dev/console
    if (major(device) == 4 && minor(device) < 64) return true;  // tty0 and the virtual consoles
    struct stat console {};
    if (stat("/dev/console", &console) == 0 && S_ISCHR(console.st_mode) &&
        console.st_rdev == device)
        return true;
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/console/active", sysTty);
    char active[256] = {};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, active, sizeof active - 1);
    close(fd);
    if (n <= 0) return false;
    active[n] = '\0';
    char* save = nullptr;
    for (char* name = strtok_r(active, " \t\n", &save); name != nullptr;
         name = strtok_r(nullptr, " \t\n", &save)) {
        std::snprintf(path, sizeof path, "%s/%s/dev", sysTty, name);
        char numbers[32] = {};
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        n = read(fd, numbers, sizeof numbers - 1);
        close(fd);
        if (n <= 0) continue;
        char* end = nullptr;
        const unsigned long high = std::strtoul(numbers, &end, 10);
        if (end == numbers || *end != ':') continue;
        const char* lowText = end + 1;
        const unsigned long low = std::strtoul(lowText, &end, 10);
        if (end != lowText && makedev(high, low) == device) return true;
    }
    return false;
}

// The steps of taking a port that the driver's open and the check share: the lock file, the
// open, flock and TIOCEXCL. The descriptor, with the line's settings as they were in `found`;
// -1 with the reason in `why` and nothing left behind. `lockPath` (PATH_MAX) receives the lock
// file taken, empty when none.
int AcquireTty(const char* path, char* lockPath, termios* found, OpenFailure* why,
               const char* sysTty) {
    char text[128];  // an error's text
    lockPath[0] = '\0';
    // The lock is named after the device itself, not after a link to it, so that every program
    // that locks the port by its own path sees the same file.
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) {
        DescribeOpenFailure(why, "%s: %s", path, ErrorText(errno, text, sizeof text));
        return -1;
    }
    // Anything but a character device is refused before it gets a lock file of its own.
    struct stat target {};
    if (stat(real, &target) != 0 || !S_ISCHR(target.st_mode)) {
        DescribeOpenFailure(why, "%s: not a character device", real);
        return -1;
    }
    if (IsConsole(target.st_rdev, sysTty)) {
        DescribeOpenFailure(why, "%s: the system console, never opened as a port", real);
        return -1;
    }
    const char* slash = std::strrchr(real, '/');
    const char* base = slash != nullptr ? slash + 1 : real;

    int length = std::snprintf(lockPath, PATH_MAX, "%s/LCK..%s", LockDirectory(), base);
    int lockError = ENAMETOOLONG;
    LockResult lock =
        length > 0 && length < PATH_MAX ? TakeLockFile(lockPath, &lockError) : LockResult::Refused;
    if (lock != LockResult::Taken) {
        DescribeRefusedLock(real, lockPath, lock, lockError, why);
        lockPath[0] = '\0';
        return -1;
    }

    int fd = OpenTerminal(real);
    bool owned = false;
    bool exclusive = false;
    int alreadyExclusive = 0;
    const int error = errno;
    // Root opens a tty that another program holds exclusively; it is that program's all the same.
    const bool heldExclusively =
        (fd < 0 && error == EBUSY) ||
        (fd >= 0 && ioctl(fd, TIOCGEXCL, &alreadyExclusive) == 0 && alreadyExclusive != 0);
    if (fd < 0 && (error == EACCES || error == EPERM))
        DescribeNoPermission(real, error, why);
    else if (heldExclusively)
        DescribeOpenFailure(why, "%s: in use by another program (it holds the port exclusively)",
                            real);
    else if (fd < 0)
        DescribeOpenFailure(why, "%s: %s", real, ErrorText(error, text, sizeof text));
    else if (tcgetattr(fd, found) != 0)
        DescribeOpenFailure(why, "%s: not a tty", real);
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !(exclusive = ioctl(fd, TIOCEXCL) == 0))
        DescribeOpenFailure(why, "%s: in use by another program", real);
    else
        owned = true;
    if (!owned) {
        if (fd >= 0) {
            if (exclusive) (void)ioctl(fd, TIOCNXCL);
            close(fd);
        }
        DropLockFile(lockPath);
        lockPath[0] = '\0';
        return -1;
    }
    return fd;
}

}  // namespace

SerialDevice* OpenTtyDevice(const char* path, OpenFailure* why) {
    TtyDevice* device = g_devices.Claim();
    if (device == nullptr) {
        DescribeOpenFailure(why, "%s: too many devices open", path);
        return nullptr;
    }
    char* lockPath = device->LockPath();
    termios line{};
    int fd = AcquireTty(path, lockPath, &line, why, "/sys/class/tty");
    if (fd < 0) {
        device->Release();
        return nullptr;
    }
    char text[128];
    // Raw at once, so that nothing the modem sends is echoed back before the line is set.
    MakeRaw(line);
    bool owned = tcsetattr(fd, TCSANOW, &line) == 0;
    if (!owned) DescribeOpenFailure(why, "%s: %s", path, ErrorText(errno, text, sizeof text));
    if (owned && !device->Attach(fd, line)) {
        DescribeOpenFailure(why, "%s: %s", path, ErrorText(errno, text, sizeof text));
        owned = false;
    }
    if (!owned) {
        ReleaseTty(fd);
        DropLockFile(lockPath);
        lockPath[0] = '\0';
        device->Release();
        return nullptr;
    }
    return device;
}

// Member by member: termios has padding, which a byte comparison would count.
bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool ProbeTty(const char* path, OpenFailure* why, const char* sysTty) {
    char lockPath[PATH_MAX];
    termios found{};
    int fd = AcquireTty(path, lockPath, &found, why, sysTty != nullptr ? sysTty : "/sys/class/tty");
    if (fd < 0) return false;
    // Nothing here changes the line; should anything have (a driver of the device that rewrites
    // settings on open), what was found is put back.
    termios now{};
    if (tcgetattr(fd, &now) == 0 && !SameSettings(now, found)) (void)tcsetattr(fd, TCSANOW, &found);
    ReleaseTty(fd);
    DropLockFile(lockPath);
    return true;
}

bool IsSystemConsole(dev_t device, const char* sysTty) {
    return IsConsole(device, sysTty != nullptr ? sysTty : "/sys/class/tty");
}

}  // namespace platform
