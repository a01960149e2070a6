// korva-modemsim: a bank of simulated Hayes modems on a simulated telephone exchange, each served
// as a network serial port (RFC 2217 on 127.0.0.1), for trying the driver without hardware.
//
// It reads commands one a line from standard input and, with --control, from a named pipe that
// its user's programs may write to (echo "call 5551002 204" > PIPE). It serves until "quit", a
// termination signal, or the end of standard input when there is no control pipe and it does
// not run as a service (--service: a service manager gives it /dev/null as its input).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "bank.h"
#include "config.h"
#include "korva/version.h"
#include "sim/profiles.h"

namespace {

// On standard output when asked for (--help), on standard error after a mistake.
void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: korva-modemsim [--map DIR] [--control PIPE] [--trace] [--service] "
                 "CONFIG\n"
                 "       korva-modemsim --help | --version | --profiles\n"
                 "  --map DIR       write DIR/COMn (rfc2217://127.0.0.1:PORT) for every modem,\n"
                 "                  for the driver's KORVA_DEVICE_DIR; removed on exit; an\n"
                 "                  entry already there is left alone and the start fails\n"
                 "  --control PIPE  also take commands from this named pipe (created if missing;\n"
                 "                  one that exists must be this user's, closed to others)\n"
                 "  --trace         show what crosses each serial line from the start\n"
                 "  --service       the end of standard input does not end the program; it\n"
                 "                  serves until SIGTERM or SIGINT, or quit\n"
                 "  --profiles      list the modem profiles (\"profile COMn KEY\") and the\n"
                 "                  manuals they were taken from\n"
                 "Prints \"ready COM1=PORT ...\" once every modem is served; type help for the\n"
                 "commands.\n");
}

std::mutex g_outputMutex;

// One whole line to standard output, at once: the servers' threads trace while commands answer.
void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Lines read from one descriptor; a partial line waits for its end.
struct LineSource {
    int fd = -1;
    std::string pending;

    // Reads what is there and runs each complete line; false when the bank was asked to quit.
    // *ended is set at end of input.
    bool Pump(modemsim::Bank& bank, bool* ended) {
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            *ended = true;
            if (!pending.empty() && !bank.Execute(pending)) return false;
            pending.clear();
            return true;
        }
        if (got < 0) return true;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!bank.Execute(line)) return false;
        }
        return true;
    }
};

// Opens (creating if needed) the control pipe for reading and writing, so that it never sees an
// end of input when a writer goes; -1 with a message on failure. *created says whether it is
// ours to remove. Whoever can write to the pipe commands the bank (power a modem off, quit), so
// a pipe that exists is taken only when it is this user's (or root's) and no other user may
// write to it; one planted by another user in a shared directory is refused. The checks are made
// on the opened descriptor, so the pipe cannot be swapped between the check and the use.
int OpenControlPipe(const char* path, bool* created) {
    *created = mkfifo(path, 0600) == 0;
    if (!*created && errno != EEXIST) {
        std::fprintf(stderr, "korva-modemsim: cannot create %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    // O_NOFOLLOW: a link is not followed to a pipe somewhere else.
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP)
            std::fprintf(stderr, "korva-modemsim: %s is a symbolic link, not a named pipe\n", path);
        else
            std::fprintf(stderr, "korva-modemsim: cannot open %s: %s\n", path,
                         std::strerror(errno));
        if (*created) unlink(path);
        *created = false;
        return -1;
    }
    struct stat info {};
    const char* refusal = nullptr;
    char reason[96] = {};
    if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        refusal = "exists and is not a named pipe";
    } else if (info.st_uid != geteuid() && info.st_uid != 0) {
        std::snprintf(reason, sizeof reason, "is owned by uid %u, not by this user",
                      static_cast<unsigned>(info.st_uid));
        refusal = reason;
    } else if ((info.st_mode & S_IWOTH) != 0) {
        std::snprintf(reason, sizeof reason, "may be written by other users (mode %04o)",
                      static_cast<unsigned>(info.st_mode & 07777));
        refusal = reason;
    }
    if (refusal == nullptr) return fd;
    std::fprintf(stderr,
                 "korva-modemsim: %s %s: refused (remove it, or name a pipe that does not "
                 "exist yet)\n",
                 path, refusal);
    close(fd);
    return -1;
}

// Serves until quit, a signal or the end of standard input without a control pipe; as a
// service, not at the end of standard input.
void Serve(modemsim::Bank& bank, int controlFd, int signalFd, bool service) {
    LineSource input{STDIN_FILENO, {}};
    LineSource control{controlFd, {}};
    bool inputOpen = true;
    for (;;) {
        pollfd fds[3] = {{signalFd, POLLIN, 0},
                         {inputOpen ? STDIN_FILENO : -1, POLLIN, 0},
                         {controlFd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        bool ended = false;
        if (fds[1].revents != 0) {
            if (!input.Pump(bank, &ended)) return;
            if (ended) {
                inputOpen = false;
                if (service)
                    PrintLine("input ended: serving until a termination signal");
                else if (controlFd < 0)
                    return;
            }
        }
        if (fds[2].revents != 0 && !control.Pump(bank, &ended)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* mapDir = nullptr;
    const char* controlPath = nullptr;
    const char* configPath = nullptr;
    bool trace = false;
    bool service = false;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--map") == 0 && hasValue) {
            mapDir = argv[++i];
        } else if (std::strcmp(argv[i], "--control") == 0 && hasValue) {
            controlPath = argv[++i];
        } else if (std::strcmp(argv[i], "--trace") == 0) {
            trace = true;
        } else if (std::strcmp(argv[i], "--service") == 0) {
            service = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            Usage(stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--profiles") == 0) {
            for (const sim::ModemProfile* profile : sim::AllProfiles())
                std::printf("%-14s %s\n%-14s manual: %s\n", profile->key, profile->family, "",
                            profile->manual);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("korva-modemsim %s\n", KORVA_VERSION);
            return 0;
        } else if (argv[i][0] != '-' && configPath == nullptr) {
            configPath = argv[i];
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (configPath == nullptr) {
        Usage(stderr);
        return 2;
    }

    // The servers' threads inherit this mask, so the signals reach only the descriptor below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    modemsim::Bank bank(PrintLine);
    bank.SetTrace(trace);
    std::string error;
    if (!modemsim::ReadConfig(configPath, bank, error)) {
        std::fprintf(stderr, "korva-modemsim: %s\n", error.c_str());
        return 2;
    }
    bool pipeCreated = false;
    const int controlFd = controlPath != nullptr ? OpenControlPipe(controlPath, &pipeCreated) : -1;
    int status = 0;
    if (controlPath != nullptr && controlFd < 0) {
        status = 1;
    } else if (!bank.Start(error) || (mapDir != nullptr && !bank.WriteMap(mapDir, error))) {
        std::fprintf(stderr, "korva-modemsim: %s\n", error.c_str());
        status = 1;
    } else {
        PrintLine("ready " + bank.Ports());
        Serve(bank, controlFd, signalFd, service);
    }
    if (controlFd >= 0) close(controlFd);
    if (pipeCreated) unlink(controlPath);
    bank.RemoveMap();
    return status;
}
