// Started afresh, with the ptylines preload, by PtyLinesLibraryFirstCallsTest: a new process is
// the only place where none of the preload's functions has been called yet. Many threads open a
// pty slave each at the same moment, then set its attributes at the same moment, then close it:
// each of them calls open, tcsetattr and close for the first time in the process together with
// the others. Exits 0 when every call succeeded; otherwise prints each failure and exits with
// the number of failed threads.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 32;

// All threads leave together, so that the calls after it overlap as closely as threads can.
class StartLine {
  public:
    void ArriveAndWait() {
        arrived_.fetch_add(1);
        while (arrived_.load() < kThreads)
            sched_yield();
    }

  private:
    std::atomic<int> arrived_{0};
};

struct Pty {
    int master = -1;
    char slave[64] = {};
};

bool OpenMaster(Pty& pty) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    return pty.master >= 0 && grantpt(pty.master) == 0 && unlockpt(pty.master) == 0 &&
           ptsname_r(pty.master, pty.slave, sizeof pty.slave) == 0;
}

// The step that failed and its errno, or nullptr.
const char* UseSlave(const Pty& pty, StartLine& opens, StartLine& settings, int* error) {
    opens.ArriveAndWait();
    const int fd = open(pty.slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    *error = errno;
    termios line{};
    const bool read = fd >= 0 && tcgetattr(fd, &line) == 0;
    if (!read && fd >= 0) *error = errno;
    settings.ArriveAndWait();
    if (fd < 0) return "open";
    if (!read) {
        close(fd);
        return "tcgetattr";
    }
    if (tcsetattr(fd, TCSANOW, &line) != 0) {
        *error = errno;
        close(fd);
        return "tcsetattr";
    }
    if (close(fd) != 0) {
        *error = errno;
        return "close";
    }
    return nullptr;
}

}  // namespace

int main() {
    // The masters are made first, by the C library's own calls, which the preload does not see.
    std::vector<Pty> ptys(kThreads);
    for (Pty& pty : ptys) {
        if (!OpenMaster(pty)) {
            std::perror("first_calls: a pty master");
            return 100;
        }
    }
    StartLine opens;
    StartLine settings;
    const char* failed[kThreads] = {};
    int errors[kThreads] = {};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            failed[i] = UseSlave(ptys[static_cast<size_t>(i)], opens, settings, &errors[i]);
        });
    int failures = 0;
    for (int i = 0; i < kThreads; ++i) {
        threads[static_cast<size_t>(i)].join();
        if (failed[i] == nullptr) continue;
        ++failures;
        char text[128];
        std::fprintf(stderr, "first_calls: thread %d: %s: %s\n", i, failed[i],
                     strerror_r(errors[i], text, sizeof text));
    }
    for (const Pty& pty : ptys)
        close(pty.master);
    return failures;
}
