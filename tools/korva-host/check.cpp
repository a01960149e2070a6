#include "check.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/platform.h"
#include "platform/posix/serial_posix.h"
#include "signals.h"
#include "zunpro_host.h"

namespace {

constexpr int kOperationLevel = 32;  // the driver's operation messages

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The reader's lines that report a setting it took rather than one it refused.
bool IsReaderNotice(const std::string& line) {
    return Contains(line, " is set to ") || Contains(line, "configured to be opened as 'NUL'") ||
           Contains(line, " will be ignored ");
}

bool IsReaderLine(const std::string& line) {
    return Contains(line, "> ReadInitFile() ") || Contains(line, "> ReadIntFile() ") ||
           Contains(line, "no initfile found") || Contains(line, "> ColdStart() Warning, initfile ");
}

// A complaint quotes the file's line with its line feed: shown escaped, one output line each.
std::string OneLine(const std::string& text) {
    std::string shown;
    for (unsigned char c : text) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// The file the driver reads for `vpi`, in its order of search; empty when there is none.
std::string InitFileName(unsigned vpi) {
    char names[3][32];
    std::snprintf(names[0], sizeof names[0], "KORVA%02u.INT", vpi);
    std::snprintf(names[1], sizeof names[1], "KORVA%01u.INT", vpi);
    std::snprintf(names[2], sizeof names[2], "KORVA.INT");
    for (const char* name : names)
        if (access(name, R_OK) == 0) return name;
    return "";
}

// The port flags of COM<com> from the driver's gate (DEF in bit 0, OPN in bit 1); 0 when the
// gate cannot be read.
uint8_t PortFlags(const Driver& driver, unsigned com) {
    char address[16];
    std::snprintf(address, sizeof address, "COM%02uDEF", com);
    KorvaGateDefinition gate{};
    KorvaGateValue flags{};
    if (driver.Define(gate, address, true, 7) != 0 || driver.Read(address, gate, true, flags) != 0)
        return 0;
    return flags.block;
}

// Prints the map entry, the device and its lock file, as far as they can be told without
// opening anything.
void DescribeDevice(const char* name) {
    char path[PATH_MAX];
    platform::OpenFailure ignored;  // the open that follows says why, in the driver's words
    const platform::MappedKind kind = platform::MapDeviceName(name, path, sizeof path, &ignored);
    if (kind == platform::MappedKind::None) return;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nobody changes the environment.
    const char* map = std::getenv("KORVA_DEVICE_DIR");
    if (map == nullptr || map[0] == '\0') {
        std::printf("%s: no device map (KORVA_DEVICE_DIR): %s\n", name, path);
    } else if (kind == platform::MappedKind::Network) {
        char url[256] = {};
        if (std::FILE* entry = std::fopen(path, "r")) {
            if (std::fgets(url, sizeof url, entry) == nullptr) url[0] = '\0';
            std::fclose(entry);
        }
        url[std::strcspn(url, " \t\r\n")] = '\0';
        std::printf("%s: map entry %s -> %s\n", name, path, url);
        std::printf("%s: device %s (network port, no lock file)\n", name, url);
        return;
    } else {
        char target[PATH_MAX];
        const ssize_t length = readlink(path, target, sizeof target - 1);
        struct stat device {};
        if (length < 0) {
            std::printf("%s: map entry %s (a device node)\n", name, path);
        } else {
            target[length] = '\0';
            std::printf("%s: map entry %s -> %s%s\n", name, path, target,
                        stat(path, &device) != 0 ? " (dangling link)" : "");
        }
    }
    // The lock is named after the device the links lead to, as the driver names it; a device
    // that cannot be found gets none (the open below says why).
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) return;
    const char* slash = std::strrchr(real, '/');
    std::printf("%s: device %s\n", name, real);
    std::printf("%s: lock file %s/LCK..%s\n", name, platform::LockDirectory(),
                slash != nullptr ? slash + 1 : real);
}

bool IsNumber(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

std::string ProgramOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The other processes that hold the device open, found as fuser finds them: a descriptor in
// /proc/PID/fd that leads to it. Processes whose descriptors cannot be read (another user's,
// for a user other than root) are not seen; the exclusive open that follows still finds those
// that hold the port exclusively. "process 123 "getty", process 456 "cat"", empty for none.
std::string Holders(dev_t device) {
    std::string holders;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return holders;
    const std::string self = std::to_string(getpid());
    while (const dirent* process = readdir(proc)) {
        if (!IsNumber(process->d_name) || self == process->d_name) continue;
        const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        bool holds = false;
        while (const dirent* fd = readdir(fds)) {
            struct stat target {};
            if (!holds && IsNumber(fd->d_name) &&
                stat((fdDir + "/" + fd->d_name).c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
                target.st_rdev == device)
                holds = true;
        }
        closedir(fds);
        if (holds)
            holders += std::string(holders.empty() ? "" : ", ") + "process " + process->d_name +
                       " \"" + ProgramOf(process->d_name) + "\"";
    }
    closedir(proc);
    return holders;
}

void PrintRefusal(const char* name, const std::string& text) {
    const bool inUse = Contains(text, ": locked by ") || Contains(text, "in use by another") ||
                       Contains(text, ": held open by ");
    std::printf("%s: %s: %s\n", name, inUse ? "in use" : "does not open", text.c_str());
}

// Whether the port would open for the driver, leaving it exactly as it was found. A port that
// another process holds open is reported and not touched at all; otherwise it is taken as the
// driver takes it (lock file, flock, exclusive mode) and given back at once, its line settings
// and modem lines unchanged and nothing written. The system console is never opened.
bool Probe(const char* name) {
    char path[PATH_MAX];
    platform::OpenFailure why;
    const platform::MappedKind kind = platform::MapDeviceName(name, path, sizeof path, &why);
    if (kind == platform::MappedKind::Tty) {
        char real[PATH_MAX];
        struct stat device {};
        if (realpath(path, real) != nullptr && stat(real, &device) == 0 &&
            S_ISCHR(device.st_mode) && !platform::IsSystemConsole(device.st_rdev)) {
            const std::string holders = Holders(device.st_rdev);
            if (!holders.empty()) {
                PrintRefusal(name, std::string(real) + ": held open by " + holders);
                return false;
            }
        }
        if (platform::ProbeTty(path, &why)) {
            std::printf("%s: opens\n", name);
            return true;
        }
        PrintRefusal(name, why.text);
        return false;
    }
    platform::SerialDevice* device = platform::SerialOpen(name, &why);
    if (device != nullptr) {
        device->Close();
        std::printf("%s: opens\n", name);
        return true;
    }
    PrintRefusal(name, why.text);
    return false;
}

}  // namespace

ColdStartLog ColdStartCaptured(const Driver& driver, bool service) {
    ZunHostClearLog();
    ZunHostCaptureLog(1);
    KorvaColdStart block{};
    block.service = service ? 1 : 0;
    ColdStartLog log;
    log.result = driver.Call(KORVA_FN_COLD_START, &block);
    ZunHostCaptureLog(0);
    char text[1024];
    for (std::size_t i = 0; i < ZunHostLogCount(); ++i) {
        const int level = ZunHostLogLine(i, text, sizeof text);
        const std::string line = text;
        if (Contains(line, "ColdStart() Error: launching tasks thread"))
            log.taskThreadFailed = true;
        // A cold start that failed: every operation message may be why.
        const bool why = log.result != 0 && level == kOperationLevel;
        if ((IsReaderLine(line) || why) && !IsReaderNotice(line)) log.complaints.push_back(line);
    }
    ZunHostClearLog();
    return log;
}

unsigned CheckConfiguration(const Driver& driver, const ColdStartLog& coldStart, bool takeSignals) {
    unsigned problems = 0;
    const std::string file = InitFileName(driver.vpi);
    std::printf("file: %s\n", file.empty() ? "none found" : file.c_str());
    if (coldStart.result != 0) {
        std::printf("cold start failed: result %d\n", coldStart.result);
        ++problems;
    }
    for (const std::string& complaint : coldStart.complaints)
        std::printf("complaint: %s\n", OneLine(complaint).c_str());
    problems += static_cast<unsigned>(coldStart.complaints.size());

    unsigned defined = 0;
    for (unsigned com = 1; com <= 32; ++com) {
        if (const int signal = takeSignals ? PendingStopSignal() : 0; signal != 0) {
            std::printf("check: stopped by SIG%s\n", sigabbrev_np(signal));
            ExitForSignal(signal);
        }
        const uint8_t flags = PortFlags(driver, com);
        if ((flags & 1) == 0) continue;
        ++defined;
        char name[8];
        std::snprintf(name, sizeof name, "COM%u", com);
        DescribeDevice(name);
        if ((flags & 2) != 0)
            std::printf("%s: open by this driver\n", name);
        else if (!Probe(name))
            ++problems;
    }
    if (defined == 0) std::printf("ports: none defined\n");
    if (problems == 0)
        std::printf("check: all well\n");
    else
        std::printf("check: %u problem%s\n", problems, problems == 1 ? "" : "s");
    std::fflush(stdout);
    return problems;
}
