// The only door from the driver to the operating system.
//
// The driver's procedures see the shapes below and nothing else: a serial device with a DCB-like
// settings record and COMMTIMEOUTS-like time-outs, named recursive mutexes with the four wait
// outcomes, threads, sleeps, a clock in seconds and a tone. Backends live in the folders under
// this one (posix, rfc2217) and in sim/ for the simulated modem bank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// ---------------------------------------------------------------------------------------------
// Time. Every pause, tone, mutex wait and serial read time-out is multiplied by one factor, read
// from KORVA_TIME_SCALE, so that tests can run the driver's second-long pauses in milliseconds.

double TimeScale();
// Reads a factor as KORVA_TIME_SCALE gives it: a positive decimal number, nothing else.
bool ParseTimeScale(const char* text, double* factor);
// For tests and tools: replaces the factor (must be positive; otherwise ignored).
void SetTimeScale(double factor);
// Milliseconds of driver time as real milliseconds (rounded up, so a pause never vanishes).
uint64_t ScaledMs(uint64_t driverMs);
// Real nanoseconds for a span of driver milliseconds.
uint64_t ScaledNs(uint64_t driverMs);
// Pause for `ms` milliseconds of driver time.
void SleepMs(uint32_t ms);
// The clock in whole seconds of driver time; monotonic, so a wall-clock jump never ends or
// prolongs a connection.
uint32_t ClockSeconds();
// The same clock in milliseconds of driver time, for deadlines of the modem dialogue.
uint64_t ClockMs();
// A monotonic clock in real nanoseconds, for deadlines inside backends.
uint64_t MonotonicNs();

// A clock of a test's own. While one is set, MonotonicNs() reads it, and SleepMs and every
// bounded condition wait pass its time instead of waiting: a test that plays a device on the
// same clock runs a minute-long modem dialogue in no time, exactly. For one thread only: a wait
// that another thread must end is never ended early.
class ClockOverride {
  public:
    virtual uint64_t NowNs() = 0;
    virtual void PassNs(uint64_t ns) = 0;

  protected:
    ~ClockOverride() = default;
};
// nullptr puts the system's clock back.
void OverrideClock(ClockOverride* clock);
ClockOverride* OverriddenClock();

// ---------------------------------------------------------------------------------------------
// Threads: the supervision thread and, with MODEM_INIT_PARALLEL, one bring-up worker per port.
// At most kMaxThreads run (or are still leaving) at once: the driver's 33 and room for threads
// of an earlier start that are still on their way out.
constexpr std::size_t kMaxThreads = 48;
// Starts `body` on a detached thread with at least `stackBytes` of stack; false when it could not
// be started or kMaxThreads are still running.
bool StartThread(void (*body)(), std::size_t stackBytes);
// Waits at most `realMs` real milliseconds until every thread StartThread began has ended; true
// when they all have. For tests and tools that end the process after stopping the driver: a
// thread still ending while the process exits can bring the process down with it.
bool WaitThreadsEnded(uint32_t realMs);
// For unloading, once no thread runs: gives back what the thread service keeps between starts.
void ReleaseThreadService();
// A number for the calling thread that no other running thread has (never 0).
uint64_t CurrentThreadId();

// ---------------------------------------------------------------------------------------------
// Loader: whether a function (one the host should provide, called `name`) was bound to the C
// library's own function of that name instead. Always false where imports name their library
// (Windows).
bool IsInTheCLibrary(const void* function, const char* name);

// ---------------------------------------------------------------------------------------------
// Files: a text file that a cold start reads (the initialisation file). Only a regular file of at
// most `maxBytes` is opened, and the open never waits: a named pipe or a device in its place
// (a FIFO, a link to /dev/zero) would block the read or never end it. nullptr when the file
// cannot be opened (`refusal` empty) or is refused (`refusal` says what it is: "a named pipe,
// not a regular file", "larger than N bytes").
std::FILE* OpenRegularFile(const char* path, uint64_t maxBytes, char* refusal,
                           std::size_t refusalSize);

// ---------------------------------------------------------------------------------------------
// Tone: sounds `hz` for `ms` (driver time) and returns when it has ended. There is no reachable
// speaker on the machines we run on, so the tone is silent; an observer sees every tone.
using ToneObserver = void (*)(uint32_t hz, uint32_t ms);
void Beep(uint32_t hz, uint32_t ms);
void SetToneObserver(ToneObserver observer);

// ---------------------------------------------------------------------------------------------
// Named mutexes: recursive, with a timed wait, shared by every process that opens the same name.
// The wait results are those of the original platform's wait call.
constexpr uint32_t kWaitObject0 = 0;           // acquired
constexpr uint32_t kWaitAbandoned = 0x80;      // acquired; the previous holder died holding it
constexpr uint32_t kWaitTimeout = 258;         // not acquired within the bound
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;  // the wait itself failed; see the error number

struct NamedMutex;
// Creates the mutex of that name or opens the existing one; nullptr and *error on failure.
NamedMutex* MutexOpen(const char* name, uint32_t* error);
// Waits at most `timeoutMs` (driver time) for the mutex. On kWaitFailed, *error is set.
uint32_t MutexWait(NamedMutex* mutex, uint32_t timeoutMs, uint32_t* error);
// Releases one hold; false and *error when the caller does not hold it.
bool MutexRelease(NamedMutex* mutex, uint32_t* error);
// Mutex names get a namespace prefix: KORVA_MUTEX_NAMESPACE, read at the first open. Without it,
// root's is empty and any other user's is its own (on POSIX "uid<n>."), so that the objects of
// one user never stand in the way of another's. For tests: sets the prefix, so that parallel test
// processes do not share them; nullptr goes back to the environment and the default.
void SetMutexNamespace(const char* prefix);
// One line for the log on why the last failed MutexOpen of `name` failed: the object (with its
// owner and mode when it exists), the error and what to do about it. False, and `out` empty,
// when the last failure was not that of `name`.
bool MutexDescribeFailure(const char* name, char* out, std::size_t size);
// For tests: removes the shared objects behind every mutex this process opened.
void MutexUnlinkAll();
// For unloading, when no mutex is held or waited for: unmaps every mutex this process opened
// (the shared objects stay for the other processes). Every NamedMutex* is invalid afterwards.
void MutexCloseAll();

// ---------------------------------------------------------------------------------------------
// Serial devices.

// The settings record, with the fields and codes of the original platform's DCB.
enum : uint8_t {
    kNoParity = 0,
    kOddParity = 1,
    kEvenParity = 2,
    kMarkParity = 3,
    kSpaceParity = 4
};
enum : uint8_t { kOneStopBit = 0, kOne5StopBits = 1, kTwoStopBits = 2 };
enum : uint8_t { kDtrControlDisable = 0, kDtrControlEnable = 1, kDtrControlHandshake = 2 };
enum : uint8_t {
    kRtsControlDisable = 0,
    kRtsControlEnable = 1,
    kRtsControlHandshake = 2,
    kRtsControlToggle = 3
};

struct Dcb {
    uint32_t baudRate = 0;
    uint8_t byteSize = 8;
    uint8_t parity = kNoParity;
    uint8_t stopBits = kOneStopBit;
    bool fBinary = true;
    bool fParity = false;
    bool fOutxCtsFlow = false;
    bool fOutxDsrFlow = false;
    uint8_t fDtrControl = kDtrControlEnable;
    bool fDsrSensitivity = false;
    bool fTXContinueOnXoff = false;
    bool fOutX = false;
    bool fInX = false;
    bool fErrorChar = false;
    bool fNull = false;
    uint8_t fRtsControl = kRtsControlEnable;
    bool fAbortOnError = false;
    uint16_t xonLim = 0;
    uint16_t xoffLim = 0;
    char xonChar = 0x11;
    char xoffChar = 0x13;
    char errorChar = 0;
    char eofChar = 0;
    char evtChar = 0;
};

// Time-outs in milliseconds, as the original platform's COMMTIMEOUTS. The driver uses only the
// total read constant; with the interval and multiplier 0 a read ends when the requested count
// has arrived or the constant has passed since it began; 0 means no limit.
struct CommTimeouts {
    uint32_t readIntervalTimeout = 0;
    uint32_t readTotalTimeoutMultiplier = 0;
    uint32_t readTotalTimeoutConstant = 0;
    uint32_t writeTotalTimeoutMultiplier = 0;
    uint32_t writeTotalTimeoutConstant = 0;
};

// Modem status bits, as the original platform reports them.
constexpr uint32_t kMsCtsOn = 0x10;
constexpr uint32_t kMsDsrOn = 0x20;
constexpr uint32_t kMsRingOn = 0x40;
constexpr uint32_t kMsRlsdOn = 0x80;

// Escape functions.
constexpr int kSetRts = 3;
constexpr int kClrRts = 4;
constexpr int kSetDtr = 5;
constexpr int kClrDtr = 6;

// One open serial device. Every call is synchronous and reports success as true; reads honour the
// time-outs in force (scaled by the time factor) and return as soon as the count has arrived.
class SerialDevice {
  public:
    virtual bool GetState(Dcb& dcb) = 0;
    virtual bool SetState(const Dcb& dcb) = 0;
    virtual bool GetTimeouts(CommTimeouts& timeouts) = 0;
    virtual bool SetTimeouts(const CommTimeouts& timeouts) = 0;
    virtual bool Setup(uint32_t inQueue, uint32_t outQueue) = 0;
    // Reads up to `count` bytes; *received is the number that arrived (0 after a time-out, which
    // still counts as success, as on the original platform).
    virtual bool Read(void* buffer, uint32_t count, uint32_t* received) = 0;
    virtual bool Write(const void* data, uint32_t count, uint32_t* written) = 0;
    // Clears pending line errors and reports the number of bytes in the input queue.
    virtual bool ClearError(uint32_t* inQueue) = 0;
    virtual bool GetModemStatus(uint32_t* status) = 0;
    virtual bool Escape(int function) = 0;
    // Closes the device; the object is not used again after a successful close.
    virtual bool Close() = 0;
    // Wakes every call waiting inside the device and makes it and every later call fail at
    // once, so that the device can be closed without closing it under a call. Only Close
    // follows. A device whose every call ends by itself within its time-outs may leave it empty.
    virtual void Interrupt() {}
    // Cuts the waits of the reads and writes inside the device now, and of those that come
    // until EndCut: a read returns with what it has (success with 0 bytes when nothing came), a
    // write with what it wrote, at once. Nothing is closed and nothing queued is lost; after
    // EndCut the device serves as before. For ending a line under its client's calls without
    // ending the device. Not every device can close the gap between a call's last look at the
    // cut and its wait, so a caller that must see the calls out calls BeginCut again while it
    // waits for them. A device whose every call ends by itself within its time-outs may leave
    // both empty.
    virtual void BeginCut() {}
    virtual void EndCut() {}
    // True once the device has gone for good (a USB adapter unplugged, the other end of the
    // line closed, the network port's connection lost): every call fails from now on and only a
    // new open can bring the port back. Cheap and never waiting, so that it can be asked every
    // second; a backend that cannot tell leaves it false.
    virtual bool Gone() { return false; }

  protected:
    ~SerialDevice() = default;
};

// Why an open failed, as one line: the device the driver tried and the reason ("/dev/ttyUSB0:
// locked by process 1234 (/var/lock/LCK..ttyUSB0)").
struct OpenFailure {
    char text[320] = {};
};
// Sets the record's text, printf-style (cut to the record's size); does nothing without a record.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, so that the compiler checks every format.
void DescribeOpenFailure(OpenFailure* why, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A backend that can open devices by the driver's device name ("COM3", "//./COM12").
// Returns nullptr when it does not serve the name or the open failed; *served tells which.
using SerialOpener = SerialDevice* (*)(const char* name, bool* served, void* context);

// Opens a device: an installed opener (tests, the simulated bank) gets the first try; otherwise
// the device map decides between a local tty and a network serial port. On failure `why`, when
// given, says what was tried and why it failed.
SerialDevice* SerialOpen(const char* name, OpenFailure* why = nullptr);
// Installs (or with nullptr removes) the opener that is asked first.
void SetSerialOpener(SerialOpener opener, void* context);

// For the end of the process: removes the lock files of the local ports still open, which keep
// their descriptors (a port the process no longer holds must not look taken to the next run).
void DropLockFiles();

// When a device map is named (KORVA_DEVICE_DIR) that cannot serve any port: true, and why in
// `text`. For one line at cold start.
bool DescribeDeviceMapProblem(char* text, std::size_t size);

// The COM number of a driver device name: 3 for "COM3", 12 for "//./COM12"; 0 if none.
unsigned ComNumber(const char* name);

}  // namespace platform
