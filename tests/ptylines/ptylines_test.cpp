// The ptylines preload and its far side's API on their own: the modem-line requests on a pty
// slave, the waits, the hang-ups of a close or of rate 0, and everything else left to the kernel.
#include "ptylines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/pty_modem.h"

namespace {

// The far side in another process: raises DCD on pty <argument 1> and reports whether DTR then
// falls more often than <argument 2> times. The futex words are shared between processes, not
// private to one.
void FarSideAwaitsDtrDrop(const char* argument, const ChildReport& report) {
    int pty = -1;
    unsigned seen = 0;
    const bool parsed = std::sscanf(argument, "%d %u", &pty, &seen) == 2;
    report.Send(parsed && ptylines_raise(pty, PTYLINES_DCD) == 0 &&
                ptylines_wait_drop(pty, PTYLINES_DTR, seen, kPtySafetyMs) == 0 &&
                (ptylines_lines(pty) & PTYLINES_DTR) == 0);
}
const ChildActionRegistration kFarSideAwaitsDtrDrop("ptylines-far-side", FarSideAwaitsDtrDrop);

class PtyLinesLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KORVA_REQUIRE_PTYLINES();
        slave_ = OpenSlave();
        ASSERT_GE(slave_, 0);
    }
    void TearDown() override {
        if (slave_ >= 0) close(slave_);
    }
    int OpenSlave() { return open(line_.Pty().SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }
    int Get() {
        int bits = -1;
        EXPECT_EQ(ioctl(slave_, TIOCMGET, &bits), 0) << std::strerror(errno);
        return bits;
    }
    void SetHupcl(int fd, bool on) {
        termios line{};
        ASSERT_EQ(tcgetattr(fd, &line), 0);
        if (on)
            line.c_cflag |= HUPCL;
        else
            line.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &line), 0);
    }
    void Raise(int request, int bits) { ASSERT_EQ(ioctl(slave_, request, &bits), 0); }

    PtyLine line_;
    int slave_ = -1;
};

TEST_F(PtyLinesLibraryTest, LineRequestsRoundTripThroughTheTable) {
    // Each step: a request of the near side (TIOCMSET/BIS/BIC) or a change of the far side,
    // then what TIOCMGET and the far side must see.
    struct Step {
        const char* what;
        int request;        // 0: the far side acts instead
        int bits;           // the request's argument, or the far side's lines
        bool raise;         // far side: raise or drop
        unsigned expected;  // TIOCMGET and ptylines_lines
    };
    const Step steps[] = {
        {"the open raised DTR and RTS", 0, 0, true, PTYLINES_DTR | PTYLINES_RTS},
        {"TIOCMSET sets DTR and RTS, never a far line", TIOCMSET,
         TIOCM_DTR | TIOCM_RTS | TIOCM_CAR | TIOCM_DSR, false, PTYLINES_DTR | PTYLINES_RTS},
        {"TIOCMBIC drops DTR only", TIOCMBIC, TIOCM_DTR, false, PTYLINES_RTS},
        {"the far side raises DCD and DSR", 0, PTYLINES_DCD | PTYLINES_DSR, true,
         PTYLINES_RTS | PTYLINES_DCD | PTYLINES_DSR},
        {"TIOCMBIS raises DTR, far lines stay", TIOCMBIS, TIOCM_DTR | TIOCM_CTS, false,
         PTYLINES_DTR | PTYLINES_RTS | PTYLINES_DCD | PTYLINES_DSR},
        {"the far side raises CTS and RI", 0, PTYLINES_CTS | PTYLINES_RI, true,
         PTYLINES_DTR | PTYLINES_RTS | PTYLINES_FAR_LINES},
        {"TIOCMSET 0 drops the near lines only", TIOCMSET, 0, false, PTYLINES_FAR_LINES},
        {"the far side drops DCD", 0, PTYLINES_DCD, false,
         PTYLINES_CTS | PTYLINES_RI | PTYLINES_DSR},
    };
    for (const Step& step : steps) {
        if (step.request != 0) {
            int bits = step.bits;
            ASSERT_EQ(ioctl(slave_, static_cast<unsigned long>(step.request), &bits), 0)
                << step.what;
        } else if (step.raise) {
            line_.Raise(static_cast<unsigned>(step.bits));
        } else {
            line_.Drop(static_cast<unsigned>(step.bits));
        }
        EXPECT_EQ(static_cast<unsigned>(Get()), step.expected) << step.what;
        EXPECT_EQ(line_.Lines(), step.expected) << step.what;
    }
    // DTR: up (the open), down (BIC), up (BIS), down (SET 0).
    EXPECT_EQ(line_.Changes(PTYLINES_DTR), 4u);
    EXPECT_EQ(line_.Drops(PTYLINES_DTR), 2u);
    EXPECT_EQ(line_.Changes(PTYLINES_DCD), 2u);
    EXPECT_EQ(line_.Drops(PTYLINES_DCD), 1u);
}

TEST_F(PtyLinesLibraryTest, TheFarSideSetsOnlyItsOwnLines) {
    const unsigned before = line_.Lines();
    for (unsigned lines : {PTYLINES_DTR, PTYLINES_RTS, PTYLINES_DCD | PTYLINES_DTR, 0x200u}) {
        errno = 0;
        EXPECT_EQ(ptylines_raise(line_.Number(), lines), -1) << lines;
        EXPECT_EQ(errno, EINVAL) << lines;
    }
    EXPECT_EQ(ptylines_raise(-1, PTYLINES_DCD), -1);
    EXPECT_EQ(ptylines_raise(1 << 20, PTYLINES_DCD), -1);
    EXPECT_EQ(line_.Lines(), before);
}

TEST_F(PtyLinesLibraryTest, RequestsOnAnythingButAPtySlaveAreTheKernels) {
    const unsigned before = line_.Lines();
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    struct Case {
        const char* what;
        int fd;
        unsigned long request;
    };
    const Case cases[] = {
        {"pty master TIOCMGET", line_.Pty().Master(), TIOCMGET},
        {"pty master TIOCMBIS", line_.Pty().Master(), TIOCMBIS},
        {"pipe TIOCMGET", pipeEnds[0], TIOCMGET},
        {"/dev/null TIOCMSET", null, TIOCMSET},
        {"closed descriptor TIOCMGET", 1000, TIOCMGET},
        {"slave FIONREAD", slave_, FIONREAD},
        {"pipe FIONREAD", pipeEnds[0], FIONREAD},
    };
    for (const Case& c : cases) {
        int viaLibrary = TIOCM_DTR;
        errno = 0;
        const int result = ioctl(c.fd, c.request, &viaLibrary);
        const int error = errno;
        int viaKernel = TIOCM_DTR;
        errno = 0;
        const long expected = syscall(SYS_ioctl, c.fd, c.request, &viaKernel);
        EXPECT_EQ(result, expected) << c.what;
        EXPECT_EQ(error, errno) << c.what;
        EXPECT_EQ(viaLibrary, viaKernel) << c.what;
    }
    EXPECT_EQ(line_.Lines(), before);  // nothing reached the table
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    close(null);
}

TEST_F(PtyLinesLibraryTest, ModemWaitEndsOnAChangeOfAnAskedLineOnly) {
    std::atomic<bool> returned{false};
    int result = -1;
    unsigned dcdChangesAtReturn = 0;
    std::thread waiter([&] {
        result = ioctl(slave_, TIOCMIWAIT, TIOCM_CAR | TIOCM_RNG);
        dcdChangesAtReturn = line_.Changes(PTYLINES_DCD);
        returned = true;
    });
    // Lines not asked for: the other far lines, and the near side's own.
    ASSERT_TRUE(Eventually([&] { return ptylines_near_waits(line_.Number()) >= 1; }));
    line_.Raise(PTYLINES_DSR | PTYLINES_CTS);
    Raise(TIOCMBIS, TIOCM_DTR);
    // A sleep that began after this count was read looked at the lines after the changes above.
    const unsigned waits = ptylines_near_waits(line_.Number());
    ASSERT_TRUE(Eventually(
        [&] { return returned.load() || ptylines_near_waits(line_.Number()) >= waits + 2; }));
    EXPECT_FALSE(returned.load()) << "woken by a line it did not ask for";
    line_.Raise(PTYLINES_DCD);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dcdChangesAtReturn, 1u);
}

TEST_F(PtyLinesLibraryTest, ModemWaitEndsWhenTheMasterCloses) {
    std::thread waiter([&] {
        errno = 0;
        EXPECT_EQ(ioctl(slave_, TIOCMIWAIT, TIOCM_CAR), -1);
        EXPECT_EQ(errno, EIO);
    });
    ASSERT_TRUE(Eventually([&] { return ptylines_near_waits(line_.Number()) >= 1; }));
    line_.Pty().CloseMaster();
    waiter.join();
}

TEST_F(PtyLinesLibraryTest, ModemWaitForNoLineIsRefused) {
    for (unsigned long mask : {0ul, static_cast<unsigned long>(TIOCM_DTR | TIOCM_RTS)}) {
        errno = 0;
        EXPECT_EQ(ioctl(slave_, TIOCMIWAIT, mask), -1) << mask;
        EXPECT_EQ(errno, EINVAL) << mask;
    }
}

TEST_F(PtyLinesLibraryTest, LastCloseWithHangUpOnCloseDropsDtrAndRts) {
    struct Case {
        const char* what;
        bool hupcl;
        bool secondDescriptor;  // another descriptor of the slave stays open
        bool drops;
    };
    const Case cases[] = {
        {"last close, HUPCL", true, false, true},
        {"not the last close", true, true, false},
        {"last close without HUPCL", false, false, false},
    };
    for (const Case& c : cases) {
        const int fd = OpenSlave();
        ASSERT_GE(fd, 0);
        if (!c.secondDescriptor) {
            close(slave_);
            slave_ = -1;
        }
        SetHupcl(fd, c.hupcl);
        int bits = TIOCM_DTR | TIOCM_RTS;
        ASSERT_EQ(ioctl(fd, TIOCMSET, &bits), 0);
        const unsigned drops = line_.Drops(PTYLINES_DTR);
        close(fd);
        EXPECT_EQ(line_.Drops(PTYLINES_DTR), drops + (c.drops ? 1u : 0u)) << c.what;
        EXPECT_EQ(line_.Lines(), c.drops ? 0u : PTYLINES_DTR | PTYLINES_RTS) << c.what;
        if (slave_ < 0) slave_ = OpenSlave();
        ASSERT_GE(slave_, 0);
    }
}

TEST_F(PtyLinesLibraryTest, AnOpenRaisesDtrAndRtsUnlessTheRateIsZero) {
    struct Case {
        const char* what;
        speed_t rate;
        unsigned expected;
    };
    const Case cases[] = {
        {"9600", B9600, PTYLINES_DTR | PTYLINES_RTS},
        {"rate 0", B0, 0},
    };
    for (const Case& c : cases) {
        termios line{};
        ASSERT_EQ(tcgetattr(slave_, &line), 0);
        ASSERT_EQ(cfsetospeed(&line, c.rate), 0);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &line), 0);
        ASSERT_EQ(ptylines_reset(line_.Number()), 0);
        const int fd = OpenSlave();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(line_.Lines(), c.expected) << c.what;
        close(fd);
    }
}

TEST_F(PtyLinesLibraryTest, RateZeroHangsUpAndLeavingItRaisesTheLinesAgain) {
    Raise(TIOCMSET, TIOCM_DTR | TIOCM_RTS);
    termios line{};
    ASSERT_EQ(tcgetattr(slave_, &line), 0);
    line.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    ASSERT_EQ(cfsetospeed(&line, B0), 0);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &line), 0);
    EXPECT_EQ(line_.Lines(), 0u);
    EXPECT_EQ(line_.Drops(PTYLINES_DTR), 1u);
    ASSERT_EQ(cfsetospeed(&line, B9600), 0);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &line), 0);
    EXPECT_EQ(line_.Lines(), PTYLINES_DTR | PTYLINES_RTS);
    // Another setting at a rate: nothing changes.
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &line), 0);
    EXPECT_EQ(line_.Changes(PTYLINES_DTR), 3u);
}

TEST_F(PtyLinesLibraryTest, FarSideWaitsSeeADtrDropOrRunOut) {
    Raise(TIOCMBIS, TIOCM_DTR);
    const unsigned drops = line_.Drops(PTYLINES_DTR);
    errno = 0;
    EXPECT_EQ(ptylines_wait_drop(line_.Number(), PTYLINES_DTR, drops, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The drop comes while the far side sleeps, so that only the wake-up can end its wait.
    const unsigned waits = ptylines_far_waits(line_.Number());
    std::thread nearSide([&] {
        EXPECT_TRUE(Eventually([&] { return ptylines_far_waits(line_.Number()) > waits; }));
        Raise(TIOCMBIC, TIOCM_DTR);
    });
    EXPECT_TRUE(line_.WaitDrop(PTYLINES_DTR, drops));
    nearSide.join();
    EXPECT_FALSE(line_.Up(PTYLINES_DTR));
    EXPECT_EQ(ptylines_wait_change(line_.Number(), 0x200, 0, 1), -1);  // no such line
}

TEST_F(PtyLinesLibraryTest, AFarSideInAnotherProcessSeesTheHangUpOfAClose) {
    SetHupcl(slave_, true);
    const std::string argument =
        std::to_string(line_.Number()) + " " + std::to_string(line_.Drops(PTYLINES_DTR));
    ChildProcess child("ptylines-far-side", argument.c_str());
    ASSERT_TRUE(child.started());
    // Closed while the far side sleeps, so that only the wake-up can end its wait.
    ASSERT_TRUE(Eventually([&] { return ptylines_far_waits(line_.Number()) > 0; }));
    EXPECT_NE(Get() & TIOCM_CAR, 0);
    close(slave_);
    slave_ = -1;
    EXPECT_TRUE(child.Reported());
}

// The first calls of open, tcsetattr and close in a process, made by many threads at once
// (tests/ptylines_first_calls): none may fail for the library's own reasons, such as ENOSYS
// from a tcsetattr whose next definition another thread is still looking up. Each round is a
// new process, the only place where nothing has been looked up yet; the overlap the failure
// needs is a matter of chance, hence the many rounds.
TEST(PtyLinesLibraryFirstCallsTest, ThreadsThatCallAtOnceAllSucceed) {
    KORVA_REQUIRE_PTYLINES();
    constexpr int kRounds = 200;
    char program[] = KORVA_PTYLINES_FIRST_CALLS;
    char* arguments[] = {program, nullptr};
    for (int round = 0; round < kRounds; ++round) {
        pid_t child = -1;
        // The environment carries LD_PRELOAD on to the child.
        ASSERT_EQ(posix_spawn(&child, program, nullptr, nullptr, arguments, environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": status " << status;
        ASSERT_EQ(WEXITSTATUS(status), 0)
            << "round " << round << ": threads whose calls failed (listed above)";
    }
}

}  // namespace
