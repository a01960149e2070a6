// The tty backend's ownership of a port (lock files, exclusive open) and the device map.
#include "platform/posix/serial_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/pty_pair.h"

namespace {

using platform::MappedKind;
using platform::SerialDevice;

class TtyBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetSerialOpener(nullptr, nullptr);
        dirs_.Link(5, pty_.SlavePath());
    }
    std::string Lock() const { return dirs_.LockText(pty_.BaseName()); }

    PtyPair pty_;
    SerialDirs dirs_;
};

// A process id that no process has any more.
pid_t ExitedPid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST_F(TtyBackendTest, LockFileHoldsOurPidWhileOpen) {
    SerialDevice* device = platform::SerialOpen("COM5");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Lock(), LockTextOf(getpid()));
    EXPECT_EQ(Lock().size(), 11u);
    EXPECT_TRUE(device->Close());
    EXPECT_FALSE(dirs_.LockExists(pty_.BaseName()));
    EXPECT_FALSE(device->Close());  // a closed device does not close again
}

TEST_F(TtyBackendTest, SecondOpenIsRefused) {
    SerialDevice* device = platform::SerialOpen("COM5");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(platform::SerialOpen("COM5"), nullptr);
    dirs_.Link(6, pty_.SlavePath());  // another name for the same device
    EXPECT_EQ(platform::SerialOpen("COM6"), nullptr);
    EXPECT_EQ(Lock(), LockTextOf(getpid()));  // the refusals left the lock alone
    ASSERT_TRUE(device->Close());
    device = platform::SerialOpen("COM6");
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->Close());
}

TEST_F(TtyBackendTest, StaleLockIsTakenOver) {
    dirs_.WriteLock(pty_.BaseName(), LockTextOf(ExitedPid()));
    SerialDevice* device = platform::SerialOpen("COM5");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Lock(), LockTextOf(getpid()));
    EXPECT_TRUE(device->Close());
}

TEST_F(TtyBackendTest, LiveOrUnreadableLockRefusesTheOpen) {
    const std::string locks[] = {LockTextOf(getppid()), LockTextOf(getpid()), "", "garbage\n"};
    for (const std::string& text : locks) {
        dirs_.WriteLock(pty_.BaseName(), text);
        EXPECT_EQ(platform::SerialOpen("COM5"), nullptr) << text;
        EXPECT_EQ(Lock(), text);  // somebody else's lock stays as it was
    }
}

// What a hostile user may put where the lock file goes (the lock directory is world-writable):
// it is somebody's lock that cannot be read, never a stale one. The port stays closed and the
// thing stays where it is, even when what it leads to holds the id of a process that has ended.
TEST_F(TtyBackendTest, LockThatIsNoRegularFileIsHeldBySomebodyUnknown) {
    const std::string lock = dirs_.LockPath(pty_.BaseName());
    const std::string stale = dirs_.LockDir() + "/stale";
    std::ofstream(stale) << LockTextOf(ExitedPid());
    struct Case {
        const char* what;
        bool (*make)(const std::string& lock, const std::string& stale);
        mode_t type;
    };
    const Case cases[] = {
        {"link to a stale lock",
         [](const std::string& path, const std::string& to) {
             return symlink(to.c_str(), path.c_str()) == 0;
         },
         S_IFLNK},
        {"dangling link",
         [](const std::string& path, const std::string& to) {
             return symlink((to + ".missing").c_str(), path.c_str()) == 0;
         },
         S_IFLNK},
        {"directory",
         [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0755) == 0; },
         S_IFDIR},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.make(lock, stale)) << c.what;
        SerialDevice* device = platform::SerialOpen("COM5");
        EXPECT_EQ(device, nullptr) << c.what;
        if (device != nullptr) device->Close();
        struct stat info {};
        EXPECT_EQ(lstat(lock.c_str(), &info), 0) << c.what;
        EXPECT_EQ(info.st_mode & S_IFMT, c.type) << c.what;
        rmdir(lock.c_str());
        unlink(lock.c_str());
    }
}

// A FIFO as the lock file. Whoever opens it for reading without O_NONBLOCK waits until a writer
// comes. The test's writer waits for a reader and then hands it the id of an ended process:
// a backend that blocked in its open would read it, take the FIFO for a stale lock and remove
// it. One that does not block never reads from it. Either way the open returns.
TEST_F(TtyBackendTest, LockThatIsAFifoNeitherHangsNorCountsAsStale) {
    const std::string lock = dirs_.LockPath(pty_.BaseName());
    ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
    const std::string stale = LockTextOf(ExitedPid());
    std::thread writer([&] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);         // the reader may be gone already
        const int fd = open(lock.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        if (fd < 0) return;
        [[maybe_unused]] ssize_t ignored = write(fd, stale.data(), stale.size());
        close(fd);
    });
    SerialDevice* device = platform::SerialOpen("COM5");
    EXPECT_EQ(device, nullptr);
    if (device != nullptr) device->Close();
    // Ends the writer's wait if the backend never opened the FIFO at all.
    const int release = open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (release >= 0) close(release);
    struct stat info {};
    EXPECT_EQ(lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    unlink(lock.c_str());
}

TEST_F(TtyBackendTest, DeviceLockedByAnotherOpenIsRefusedAndLeavesNoLockFile) {
    int other = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(platform::SerialOpen("COM5"), nullptr);
    EXPECT_FALSE(dirs_.LockExists(pty_.BaseName()));
    close(other);
    SerialDevice* device = platform::SerialOpen("COM5");
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->Close());
}

// A lock directory that does not exist is most likely a misspelt KORVA_LOCK_DIR: other programs
// would not see the port as taken, so it does not open.
TEST_F(TtyBackendTest, MissingLockDirectoryRefusesTheOpen) {
    std::string missing = dirs_.LockDir() + "/missing";
    setenv("KORVA_LOCK_DIR", missing.c_str(), 1);
    platform::OpenFailure why;
    SerialDevice* device = platform::SerialOpen("COM5", &why);
    EXPECT_EQ(device, nullptr);
    if (device != nullptr) device->Close();
    EXPECT_NE(std::string(why.text).find("the lock directory " + missing + " does not exist"),
              std::string::npos)
        << why.text;
}

// The name a process runs under, as /proc tells it.
std::string CommOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST_F(TtyBackendTest, LiveLockNamesItsProgram) {
    dirs_.WriteLock(pty_.BaseName(), LockTextOf(getpid()));
    platform::OpenFailure why;
    EXPECT_EQ(platform::SerialOpen("COM5", &why), nullptr);
    const std::string expected = pty_.SlavePath() + ": locked by process " +
                                 std::to_string(getpid()) + " \"" + CommOf(getpid()) + "\" (" +
                                 dirs_.LockPath(pty_.BaseName()) + ")";
    EXPECT_EQ(why.text, expected);
}

// TIOCEXCL stays on a pseudo-terminal after its last close while the master is open: left on, the
// port would refuse every later open by a user. Checked with TIOCGEXCL, which root sees too.
TEST_F(TtyBackendTest, ExclusiveModeEndsWithTheClose) {
    auto exclusiveAfter = [this](bool (*use)(const std::string&)) {
        EXPECT_TRUE(use(pty_.SlavePath()));
        const int fd = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << strerror(errno);
        int exclusive = -1;
        EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        close(fd);
        return exclusive;
    };
    EXPECT_EQ(exclusiveAfter([](const std::string&) {
                  SerialDevice* device = platform::SerialOpen("COM5");
                  return device != nullptr && device->Close();
              }),
              0)
        << "after the driver's close";
    EXPECT_EQ(exclusiveAfter([](const std::string& path) {
                  platform::OpenFailure why;
                  return platform::ProbeTty(path.c_str(), &why);
              }),
              0)
        << "after a probe";
    EXPECT_FALSE(dirs_.LockExists(pty_.BaseName()));
}

// A program that holds the port exclusively keeps it, also against root (who may open it), and
// keeps its exclusive mode.
TEST_F(TtyBackendTest, PortHeldExclusivelyByAnotherProgramIsRefused) {
    const int other = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    platform::OpenFailure why;
    EXPECT_EQ(platform::SerialOpen("COM5", &why), nullptr);
    EXPECT_EQ(why.text,
              pty_.SlavePath() + ": in use by another program (it holds the port exclusively)");
    EXPECT_FALSE(platform::ProbeTty(pty_.SlavePath().c_str(), &why));
    int exclusive = 0;
    EXPECT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    EXPECT_FALSE(dirs_.LockExists(pty_.BaseName()));
    close(other);
}

// The probe of a port that another program holds in cooked mode: taken and given back, with the
// line as it was.
TEST_F(TtyBackendTest, ProbeLeavesTheLineAsItWas) {
    const int other = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(other, &before), 0);
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_oflag |= OPOST;
    before.c_cc[VMIN] = 3;
    ASSERT_EQ(tcsetattr(other, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(other, &before), 0);
    platform::OpenFailure why;
    EXPECT_TRUE(platform::ProbeTty(pty_.SlavePath().c_str(), &why)) << why.text;
    termios after{};
    ASSERT_EQ(tcgetattr(other, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    EXPECT_FALSE(dirs_.LockExists(pty_.BaseName()));
    close(other);
}

// A fake /sys/class/tty: console/active names the devices the kernel writes its console to,
// NAME/dev holds their numbers.
class FakeSysTty {
  public:
    explicit FakeSysTty(const std::string& root) : root_(root + "/sys") {
        std::filesystem::create_directories(root_ + "/console");
    }
    void Active(const std::string& names) { std::ofstream(root_ + "/console/active") << names; }
    void Device(const std::string& name, dev_t device) {
        std::filesystem::create_directories(root_ + "/" + name);
        std::ofstream(root_ + "/" + name + "/dev") << major(device) << ":" << minor(device) << "\n";
    }
    const char* Root() const { return root_.c_str(); }

  private:
    std::string root_;
};

TEST_F(TtyBackendTest, SystemConsoleIsNeverOpened) {
    struct stat slave {};
    ASSERT_EQ(stat(pty_.SlavePath().c_str(), &slave), 0);
    FakeSysTty sys(dirs_.LockDir() + "/..");
    sys.Device("ttyFAKE", slave.st_rdev);
    sys.Device("ttyS0", makedev(4, 64));
    struct Case {
        const char* active;
        dev_t device;
        bool console;
    };
    const Case cases[] = {
        {"ttyFAKE\n", slave.st_rdev, true},
        {"ttyS0 tty0\n", slave.st_rdev, false},
        {"ttyS0 tty0\n", makedev(4, 64), true},  // the serial console
        {"ttyS0\n", makedev(4, 65), false},      // the next serial port
        {"", makedev(4, 0), true},               // tty0: the current virtual console
        {"", makedev(4, 7), true},               // a virtual console
        {"", makedev(5, 1), true},               // /dev/console itself
    };
    for (const Case& c : cases) {
        sys.Active(c.active);
        EXPECT_EQ(platform::IsSystemConsole(c.device, sys.Root()), c.console)
            << c.active << " " << major(c.device) << ":" << minor(c.device);
    }
    // Refused before anything is taken: no lock file, the line untouched.
    sys.Active("ttyFAKE\n");
    platform::OpenFailure why;
    EXPECT_FALSE(platform::ProbeTty(pty_.SlavePath().c_str(), &why, sys.Root()));
    EXPECT_EQ(why.text, pty_.SlavePath() + ": the system console, never opened as a port");
    EXPECT_FALSE(dirs_.LockExists(pty_.BaseName()));
}

// Runs `open` in a child process as another user (uid and gid 65533, no groups) and returns the
// reason it gave; the test is root.
std::string OpenFailureAsAnotherUser(const std::string& path) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        platform::OpenFailure why;
        std::snprintf(why.text, sizeof why.text, "could not become another user");
        if (setgroups(0, nullptr) == 0 && setresgid(65533, 65533, 65533) == 0 &&
            setresuid(65533, 65533, 65533) == 0) {
            SerialDevice* device = platform::OpenTtyDevice(path.c_str(), &why);
            if (device != nullptr) std::snprintf(why.text, sizeof why.text, "opened");
        }
        (void)!write(pipeEnds[1], why.text, std::strlen(why.text));
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return text;
}

// The lock directory as it is on a system: sticky and writable by everybody, under a directory
// that everybody may pass.
void ShareLockDirectory(const SerialDirs& dirs) {
    ASSERT_EQ(chmod((dirs.LockDir() + "/..").c_str(), 0711), 0);
    ASSERT_EQ(chmod(dirs.LockDir().c_str(), 01777), 0);
}

// A stale lock of another user in the sticky lock directory cannot be taken over; the message
// says that it is stale, whose it is and how it goes.
TEST_F(TtyBackendTest, StaleLockOfAnotherUserIsNamedWithItsRemedy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
    ShareLockDirectory(dirs_);
    const pid_t dead = ExitedPid();
    dirs_.WriteLock(pty_.BaseName(), LockTextOf(dead));
    const std::string lock = dirs_.LockPath(pty_.BaseName());
    ASSERT_EQ(chown(lock.c_str(), 0, 0), 0);
    EXPECT_EQ(OpenFailureAsAnotherUser(pty_.SlavePath()),
              pty_.SlavePath() + ": stale lock " + lock + ": process " + std::to_string(dead) +
                  " has ended, but the file (owner root) cannot be removed by this user "
                  "(Operation not permitted); remove it: sudo rm " +
                  lock);
    EXPECT_EQ(Lock(), LockTextOf(dead));
}

// A device that the user may not open: who may, and how a user of serial ports gets there.
TEST_F(TtyBackendTest, PermissionDeniedSaysWhoMayOpenTheDevice) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    ShareLockDirectory(dirs_);
    struct Case {
        mode_t mode;
        const char* says;
    };
    const Case cases[] = {
        {0660,
         "(owner root, group root, mode crw-rw----); users of serial ports join its group: "
         "usermod -aG root USER, then log in again"},
        {0620,
         "(owner root, group root, mode crw--w----); its group may not open it; users of "
         "serial ports join dialout, which the system's serial ports belong to"},
    };
    ASSERT_EQ(chown(pty_.SlavePath().c_str(), 0, 0), 0);
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(pty_.SlavePath().c_str(), c.mode), 0);
        EXPECT_EQ(OpenFailureAsAnotherUser(pty_.SlavePath()),
                  pty_.SlavePath() + ": Permission denied " + c.says);
        EXPECT_FALSE(dirs_.LockExists(pty_.BaseName())) << "the refused open left its lock";
    }
}

TEST_F(TtyBackendTest, ClosedDevicesGoBackToThePool) {
    for (int i = 0; i < 100; ++i) {
        SerialDevice* device = platform::SerialOpen("COM5");
        ASSERT_NE(device, nullptr) << i;
        ASSERT_TRUE(device->Close());
    }
}

// The stream byte at position i.
uint8_t StreamByte(std::size_t i) {
    return static_cast<uint8_t>(i * 7 + i / 256);
}

// Writes the stream's bytes [from, to) on the modem's end, all of them.
void WriteStream(int master, std::size_t from, std::size_t to) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = from; i < to; ++i)
        bytes.push_back(StreamByte(i));
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(master, bytes.data() + at, bytes.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
}

void SetReadTimeout(SerialDevice* device, uint32_t ms) {
    platform::CommTimeouts timeouts;
    ASSERT_TRUE(device->GetTimeouts(timeouts));
    timeouts.readTotalTimeoutConstant = ms;
    ASSERT_TRUE(device->SetTimeouts(timeouts));
}

// Small reads take more from the tty than they ask for; whatever the mix of read sizes, every
// byte comes once and in order, and the bytes taken ahead count as queued.
TEST_F(TtyBackendTest, ReadsOfAnySizeGiveTheStreamInOrder) {
    const std::vector<std::vector<uint32_t>> patterns = {{1},    {7, 1, 300}, {4095, 1},
                                                         {4096}, {5000, 3},   {1, 4096, 64}};
    constexpr std::size_t kStream = 12000;
    for (const auto& sizes : patterns) {
        SCOPED_TRACE(testing::PrintToString(sizes));
        SerialDevice* device = platform::SerialOpen("COM5");
        ASSERT_NE(device, nullptr);
        SetReadTimeout(device, 100000);  // no read waits for long: the stream keeps coming
        // The first read finds a few hundred bytes there; what it leaves is still queued.
        constexpr std::size_t kFirst = 300;
        WriteStream(pty_.Master(), 0, kFirst);
        uint32_t queued = 0;
        for (int i = 0; i < 10000 && queued < kFirst; ++i) {
            ASSERT_TRUE(device->ClearError(&queued));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_EQ(queued, kFirst);
        std::vector<uint8_t> got;
        std::vector<uint8_t> buffer(8192);
        uint32_t n = 0;
        ASSERT_TRUE(device->Read(buffer.data(), sizes[0], &n));
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        ASSERT_TRUE(device->ClearError(&queued));
        EXPECT_EQ(queued + got.size(), kFirst);
        std::thread writer([&] { WriteStream(pty_.Master(), kFirst, kStream); });
        for (std::size_t k = 1; got.size() < kStream; ++k) {
            const uint32_t want = std::min<uint32_t>(sizes[k % sizes.size()],
                                                     static_cast<uint32_t>(kStream - got.size()));
            ASSERT_TRUE(device->Read(buffer.data(), want, &n));
            ASSERT_GT(n, 0u);
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        writer.join();
        std::size_t wrong = 0;
        while (wrong < got.size() && got[wrong] == StreamByte(wrong))
            ++wrong;
        EXPECT_EQ(wrong, kStream) << "the stream differs from byte " << wrong;
        queued = 99;
        EXPECT_TRUE(device->ClearError(&queued));
        EXPECT_EQ(queued, 0u);
        ASSERT_TRUE(device->Close());
    }
}

// Two threads reading one line at once share the stream: each byte goes to one of them.
TEST_F(TtyBackendTest, ConcurrentReadersGetEachByteOnce) {
    SerialDevice* device = platform::SerialOpen("COM5");
    ASSERT_NE(device, nullptr);
    // Short reads: a reader waits in vain for the bytes the other took last.
    SetReadTimeout(device, 100);
    constexpr std::size_t kStream = 40000;
    std::atomic<std::size_t> total{0};
    std::atomic<uint64_t> sum{0};
    std::atomic<bool> failed{false};
    auto reader = [&](uint32_t size) {
        uint8_t buffer[64];
        while (total.load() < kStream && !failed.load()) {
            uint32_t n = 0;
            if (!device->Read(buffer, size, &n)) {
                failed.store(true);  // a failing line would otherwise keep both readers here
                break;
            }
            for (uint32_t i = 0; i < n; ++i)
                sum.fetch_add(buffer[i]);
            total.fetch_add(n);
        }
    };
    std::thread one(reader, 1);
    std::thread two(reader, 13);
    WriteStream(pty_.Master(), 0, kStream);
    one.join();
    two.join();
    EXPECT_FALSE(failed.load()) << "a read failed";
    uint64_t expected = 0;
    for (std::size_t i = 0; i < kStream; ++i)
        expected += StreamByte(i);
    EXPECT_EQ(total.load(), kStream);
    EXPECT_EQ(sum.load(), expected);
    ASSERT_TRUE(device->Close());
}

TEST_F(TtyBackendTest, ClosedDeviceRefusesEveryCall) {
    SerialDevice* device = platform::SerialOpen("COM5");
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->Close());
    platform::Dcb dcb;
    platform::CommTimeouts timeouts;
    uint32_t value = 0;
    char byte = 0;
    EXPECT_FALSE(device->GetState(dcb));
    EXPECT_FALSE(device->SetState(dcb));
    EXPECT_FALSE(device->GetTimeouts(timeouts));
    EXPECT_FALSE(device->Read(&byte, 1, &value));
    EXPECT_FALSE(device->Write("x", 1, &value));
    EXPECT_FALSE(device->ClearError(&value));
    EXPECT_FALSE(device->GetModemStatus(&value));
    EXPECT_FALSE(device->Escape(platform::kSetDtr));
}

TEST_F(TtyBackendTest, ReadFailsWhenTheModemEndIsGone) {
    SerialDevice* device = platform::SerialOpen("COM5");
    ASSERT_NE(device, nullptr);
    platform::CommTimeouts timeouts;  // no limit: only the hang-up can end the read
    ASSERT_TRUE(device->SetTimeouts(timeouts));
    pty_.CloseMaster();
    char byte = 0;
    uint32_t received = 5;
    EXPECT_FALSE(device->Read(&byte, 1, &received));
    EXPECT_EQ(received, 0u);
    EXPECT_TRUE(device->Close());
}

// The modem's end of the line closes: the device reports itself gone, whether a call met the
// hang-up first or the line was idle; while the other end is there it is not gone.
TEST(TtyGone, ReportedOnceTheOtherEndCloses) {
    enum class Meets { kNothing, kRead, kWrite, kModemStatus };
    for (Meets meets : {Meets::kNothing, Meets::kRead, Meets::kWrite, Meets::kModemStatus}) {
        SCOPED_TRACE(static_cast<int>(meets));
        PtyPair pty;
        SerialDirs dirs;
        platform::SetSerialOpener(nullptr, nullptr);
        dirs.Link(6, pty.SlavePath());
        SerialDevice* device = platform::SerialOpen("COM6");
        ASSERT_NE(device, nullptr);
        platform::CommTimeouts timeouts;
        timeouts.readTotalTimeoutConstant = 10;
        ASSERT_TRUE(device->SetTimeouts(timeouts));
        uint32_t value = 0;
        char byte = 0;
        ASSERT_TRUE(device->Read(&byte, 1, &value));  // nothing comes: a time-out, not a loss
        EXPECT_FALSE(device->Gone());
        pty.CloseMaster();
        switch (meets) {
            case Meets::kNothing:
                break;
            case Meets::kRead:
                EXPECT_FALSE(device->Read(&byte, 1, &value));
                break;
            case Meets::kWrite:
                device->Write("AT\r", 3, &value);
                break;
            case Meets::kModemStatus:
                device->GetModemStatus(&value);
                break;
        }
        EXPECT_TRUE(device->Gone());
        EXPECT_TRUE(device->Gone());  // for good
        EXPECT_TRUE(device->Close());
    }
}

TEST_F(TtyBackendTest, FlowControlIsNotOffered) {
    SerialDevice* device = platform::SerialOpen("COM5");
    ASSERT_NE(device, nullptr);
    platform::Dcb dcb;
    ASSERT_TRUE(device->GetState(dcb));
    dcb.baudRate = 9600;
    EXPECT_TRUE(device->SetState(dcb));
    dcb.fOutxCtsFlow = true;
    EXPECT_FALSE(device->SetState(dcb));
    dcb.fOutxCtsFlow = false;
    dcb.fRtsControl = platform::kRtsControlHandshake;
    EXPECT_FALSE(device->SetState(dcb));
    EXPECT_TRUE(device->Close());
}

TEST(TtyFrame, FlagsForEveryFrame) {
    struct Case {
        uint8_t bits;
        uint8_t stop;
        uint8_t parity;
        bool valid;
        uint32_t flags;
    };
    using namespace platform;
    const Case cases[] = {
        {8, kOneStopBit, kNoParity, true, CS8},
        {7, kOneStopBit, kEvenParity, true, CS7 | PARENB},
        {7, kTwoStopBits, kOddParity, true, CS7 | PARENB | PARODD | CSTOPB},
        {8, kOneStopBit, kMarkParity, true, CS8 | PARENB | PARODD | CMSPAR},
        {8, kOneStopBit, kSpaceParity, true, CS8 | PARENB | CMSPAR},
        {6, kOneStopBit, kNoParity, true, CS6},
        {5, kOne5StopBits, kNoParity, true, CS5 | CSTOPB},
        {5, kTwoStopBits, kNoParity, false, 0},  // a UART would send 1.5
        {8, kOne5StopBits, kNoParity, false, 0},
        {4, kOneStopBit, kNoParity, false, 0},
        {9, kOneStopBit, kNoParity, false, 0},
        {8, 3, kNoParity, false, 0},
        {8, kOneStopBit, 5, false, 0},
    };
    for (const Case& c : cases) {
        Dcb dcb;
        dcb.byteSize = c.bits;
        dcb.stopBits = c.stop;
        dcb.parity = c.parity;
        uint32_t flags = 0xDEAD;
        EXPECT_EQ(FrameFlags(dcb, &flags), c.valid) << int(c.bits) << int(c.stop) << int(c.parity);
        if (c.valid) {
            EXPECT_EQ(flags, c.flags) << int(c.bits) << int(c.stop) << int(c.parity);
        }
    }
}

// --- Device map -----------------------------------------------------------------------------

TEST(DeviceMap, DefaultsToTheStandardPorts) {
    unsetenv("KORVA_DEVICE_DIR");
    struct Case {
        const char* name;
        MappedKind kind;
        const char* path;
    };
    const Case cases[] = {
        {"COM1", MappedKind::Tty, "/dev/ttyS0"},
        {"COM9", MappedKind::Tty, "/dev/ttyS8"},
        {"//./COM12", MappedKind::Tty, "/dev/ttyS11"},
        {"//./COM32", MappedKind::Tty, "/dev/ttyS31"},
        {"COM0", MappedKind::None, ""},
        {"LPT1", MappedKind::None, ""},
        {"COM3x", MappedKind::None, ""},
    };
    for (const Case& c : cases) {
        char path[PATH_MAX] = {};
        EXPECT_EQ(platform::MapDeviceName(c.name, path, sizeof path), c.kind) << c.name;
        if (c.kind != MappedKind::None) {
            EXPECT_STREQ(path, c.path);
        }
    }
}

TEST(DeviceMap, MapDirectoryEntries) {
    SerialDirs dirs;
    dirs.Link(3, "/dev/null");
    dirs.WriteEntry(4, "rfc2217://127.0.0.1:7004\n");
    dirs.WriteEntry(5, "/dev/ttyUSB0\n");  // not a link and not a URL
    mkdir((dirs.MapDir() + "/COM6").c_str(), 0700);
    struct Case {
        const char* name;
        MappedKind kind;
        std::string path;
    };
    const Case cases[] = {
        {"COM3", MappedKind::Tty, dirs.MapDir() + "/COM3"},
        {"COM4", MappedKind::Network, dirs.MapDir() + "/COM4"},
        {"COM5", MappedKind::None, ""},
        {"COM6", MappedKind::None, ""},
        {"//./COM17", MappedKind::None, ""},  // no entry: a named map decides alone
    };
    for (const Case& c : cases) {
        char path[PATH_MAX] = {};
        EXPECT_EQ(platform::MapDeviceName(c.name, path, sizeof path), c.kind) << c.name;
        if (c.kind != MappedKind::None) {
            EXPECT_EQ(path, c.path);
        }
    }
    // A link to something that is no tty does not open; nor, for now, a network port.
    EXPECT_EQ(platform::SerialOpen("COM3"), nullptr);
    EXPECT_EQ(platform::SerialOpen("COM4"), nullptr);
}

// A map entry that leads to something other than a tty: a regular file, a FIFO, a character
// device that is no terminal (one like /dev/null). None is opened for writing, so none is
// changed or written to; the port stays closed.
TEST(DeviceMap, TargetThatIsNoTtyIsNeverOpenedForWriting) {
    SerialDirs dirs;
    const std::string root = dirs.LockDir() + "/..";
    struct Case {
        const char* what;
        std::string path;
        bool made;
    };
    const std::string file = root + "/file";
    std::ofstream(file) << "not a modem\n";
    const std::string fifo = root + "/fifo";
    const std::string nullDevice = root + "/null";
    const Case cases[] = {
        {"regular file", file, true},
        {"fifo", fifo, mkfifo(fifo.c_str(), 0666) == 0},
        // The same device as /dev/null, in a node of our own that nobody else opens.
        {"non-tty character device", nullDevice,
         mknod(nullDevice.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0},
    };
    for (const Case& c : cases) {
        if (!c.made) {
            ASSERT_NE(geteuid(), 0u) << c.what;  // a device node needs root
            continue;
        }
        dirs.Link(7, c.path);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, c.path.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
        SerialDevice* device = platform::SerialOpen("COM7");
        EXPECT_EQ(device, nullptr) << c.what;
        if (device != nullptr) device->Close();
        char events[4096];
        EXPECT_LT(read(watch, events, sizeof events), 0) << c.what << " was opened for writing";
        close(watch);
    }
}

}  // namespace
