#include "signals.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Held by the thread that ends the process, never given back: exit() runs once.
std::mutex g_exiting;

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ExitForSignal(int signal) {
    g_exiting.lock();
    std::fflush(stdout);
    std::exit(128 + signal);
}

void StopOnSignals(std::function<void()> stop) {
    std::thread([stop = std::move(stop)] {
        const sigset_t set = StopSignals();
        int first = 0;
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            if (first != 0) {
                std::fprintf(stderr,
                             "korva-host: SIG%s again: leaving without waiting for the stop\n",
                             sigabbrev_np(signal));
                ExitForSignal(first);
            }
            first = signal;
            std::fprintf(stderr, "korva-host: SIG%s: stopping the driver\n", sigabbrev_np(signal));
            std::thread([stop, signal] {
                stop();
                ExitForSignal(signal);
            }).detach();
        }
    }).detach();
}

int PendingStopSignal() {
    const sigset_t set = StopSignals();
    const timespec now{0, 0};
    const int signal = sigtimedwait(&set, nullptr, &now);
    return signal > 0 ? signal : 0;
}

int RunShell(const char* command) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {shell, dashC, const_cast<char*>(command), nullptr};
    pid_t child = 0;
    const int failed = posix_spawn(&child, shell, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}
