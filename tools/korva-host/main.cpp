// korva-host: a stand-in for the SCADA host. It loads libkorva.so as the host would,
// cold-starts it from the initialisation file in its working directory, defines the answer-call
// gates, and then plays the host and a client driver on commands from standard input.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "console.h"
#include "driver.h"
#include "korva/version.h"
#include "signals.h"
#include "zunpro_host.h"

namespace {

// The usage goes to standard output when asked for (--help), else with the reason to standard
// error.
void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: korva-host [--lib PATH] [--vpi N] [--dir DIR] [--gates FILE] "
                 "[--no-service] [--check]\n"
                 "       korva-host --version | --help\n"
                 "  --lib PATH    libkorva.so to load (default: beside this program, else the\n"
                 "                installed one in " KORVA_HOST_LIBDIR
                 ")\n"
                 "  --vpi N       the driver's VPI number, 1 to 255 (default 3): it reads "
                 "KORVA<N>.INT\n"
                 "  --dir DIR     working directory, where the initialisation file lies\n"
                 "  --gates FILE  answer-call gates to define, one address ($A03-017) a line\n"
                 "  --no-service  cold start without opening ports or starting supervision\n"
                 "  --check       check the initialisation file and its ports, then leave\n"
                 "                (0: all well, 1: something is wrong)\n"
                 "Commands are read from standard input; type help.\n");
}

int Refuse(const char* format, const char* word) {
    std::fprintf(stderr, "korva-host: ");
    std::fprintf(stderr, format, word);
    std::fprintf(stderr, "\n");
    Usage(stderr);
    return 2;
}

// A VPI number as the host's services carry it: 8 bits, and 0 names no VPI. Decimal digits
// only, so that "3x" or "-3" is not quietly read as some other number.
bool ParseVpi(const char* text, unsigned& vpi) {
    unsigned value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 255) return false;
    }
    if (value < 1) return false;
    vpi = value;
    return true;
}

std::string BesideProgram(const char* file) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return file;
    self[length] = '\0';
    std::string path(self);
    return path.substr(0, path.rfind('/') + 1) + file;
}

// The driver to load without --lib: the one beside the program (a build tree), else the one in
// the installation's library directory, found from the program's own place (an installation
// that was moved) or as configured. None there: the first, whose absence Load then reports.
std::string DefaultLibrary() {
    const std::string candidates[] = {
        BesideProgram("libkorva.so"),
        BesideProgram(KORVA_HOST_LIBDIR_FROM_BINDIR "/libkorva.so"),
        KORVA_HOST_LIBDIR "/libkorva.so",
    };
    for (const std::string& candidate : candidates)
        if (access(candidate.c_str(), F_OK) == 0) return candidate;
    return candidates[0];
}

// The banner is drawn in code page 437; terminals today speak UTF-8.
std::string Cp437ToUtf8(const char* text) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        switch (*p) {
            case 0xC9:
                out += "\u2554";
                break;
            case 0xBB:
                out += "\u2557";
                break;
            case 0xC8:
                out += "\u255A";
                break;
            case 0xBC:
                out += "\u255D";
                break;
            case 0xCD:
                out += "\u2550";
                break;
            case 0xBA:
                out += "\u2551";
                break;
            case '\b':
                break;
            default:
                out += static_cast<char>(*p);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    BlockStopSignals();  // before any thread exists
    ZunHostEchoLog(1);
    std::string library;
    std::string gateFile;
    bool service = true;
    bool checkOnly = false;
    const char* directory = nullptr;
    Driver driver;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        const bool takesValue =
            std::strcmp(option, "--lib") == 0 || std::strcmp(option, "--vpi") == 0 ||
            std::strcmp(option, "--dir") == 0 || std::strcmp(option, "--gates") == 0;
        if (takesValue && i + 1 == argc) return Refuse("%s needs a value", option);
        if (std::strcmp(option, "--lib") == 0) {
            library = argv[++i];
        } else if (std::strcmp(option, "--vpi") == 0) {
            if (!ParseVpi(argv[++i], driver.vpi))
                return Refuse("--vpi: '%s' is not a VPI number (1 to 255)", argv[i]);
        } else if (std::strcmp(option, "--dir") == 0) {
            directory = argv[++i];
        } else if (std::strcmp(option, "--gates") == 0) {
            // Taken relative to where the program was started, also with --dir.
            char resolved[PATH_MAX];
            gateFile = realpath(argv[++i], resolved) != nullptr ? resolved : argv[i];
        } else if (std::strcmp(option, "--no-service") == 0) {
            service = false;
        } else if (std::strcmp(option, "--check") == 0) {
            checkOnly = true;
        } else if (std::strcmp(option, "--version") == 0) {
            std::printf("korva-host %s\n", KORVA_VERSION);
            return 0;
        } else if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
            Usage(stdout);
            return 0;
        } else {
            return Refuse("unknown option '%s'", option);
        }
    }

    if (directory != nullptr && chdir(directory) != 0) {
        std::perror("korva-host: --dir");
        return 2;
    }
    if (library.empty()) library = DefaultLibrary();
    std::string error;
    if (!driver.Load(library, error)) {
        std::fprintf(stderr, "korva-host: %s\n", error.c_str());
        return 1;
    }
    KorvaVpiInfo info{};
    driver.Call(KORVA_FN_GET_VPI_INFO, &info);
    std::printf("%s\n", Cp437ToUtf8(info.banner).c_str());
    std::fflush(stdout);  // ahead of the cold start's log lines

    // The check reads the file through a cold start without service: no port is opened and
    // no thread started, and the process ends after it.
    if (checkOnly)
        return CheckConfiguration(driver, ColdStartCaptured(driver, false), true) == 0 ? 0 : 1;

    Console console(driver);
    if (!console.DefineGates(gateFile)) return 2;

    const ColdStartLog coldStart = ColdStartCaptured(driver, service);
    std::printf("cold start: result %d\n", coldStart.result);
    std::fflush(stdout);
    if (coldStart.result != 0) return 1;
    const bool supervised = service && !coldStart.taskThreadFailed;
    console.Started(coldStart, supervised);
    // A signal stops the driver as "stop" does; the ports and their lock files go with the
    // library at the exit.
    StopOnSignals([&driver, supervised] {
        if (supervised && !StopDriver(driver))
            std::fprintf(stderr, "korva-host: the driver did not stop; leaving all the same\n");
    });
    return console.Run(isatty(STDIN_FILENO) != 0);
}
