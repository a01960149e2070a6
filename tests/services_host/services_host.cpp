// A host that loads libkorva.so and cold-starts it, with its services (err, ZunMkClient, ...)
// from a library of its own that exports them under a version script, as shipped libraries do.
//
//     korva_services_host <libkorva.so> [--libc-first]
//
// Exits 0 when the driver's log lines reached the host's err and the host is still alive. With
// --libc-first (run with the C library preloaded, ahead of the host's services, so that err is
// the C library's) it exits 0 when the driver refused the cold start without logging, and so
// without ending the process through the C library's err(3).
//
// Built with KORVA_HOST_TAKES_ABORT, the services are the executable's own, the executable is
// not position-independent and it takes abort's address: abort's canonical address is then the
// executable's, which must not make the driver take the host's err for the C library's.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "korva/vpi.h"
#include "zunpro_host.h"

namespace {

#if defined(KORVA_HOST_TAKES_ABORT)
// Set from code (not by a data relocation), so that the link makes the executable's PLT entry
// abort's canonical address.
void (*volatile g_abort)() = nullptr;
#endif

// Removes the named mutexes' objects the cold start made.
void RemoveMutexObjects() {
    const char* prefix = std::getenv("KORVA_MUTEX_NAMESPACE");
    const std::string space = prefix != nullptr ? prefix : "";
    for (unsigned com = 1; com <= 32; ++com)
        shm_unlink(("/" + space + "KORVA_COM" + std::to_string(com) + "_MUTEX").c_str());
    shm_unlink(("/" + space + "KORVA_MUTEX").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <libkorva.so> [--libc-first]\n", argv[0]);
        return 2;
    }
    const bool libcFirst = argc > 2 && std::strcmp(argv[2], "--libc-first") == 0;
#if defined(KORVA_HOST_TAKES_ABORT)
    g_abort = &abort;
#endif
    ZunHostCaptureLog(1);
    ZunHostEchoLog(0);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto vpiMain = reinterpret_cast<int32_t (*)(KorvaRequest*)>(dlsym(library, "VpiMain"));
    if (vpiMain == nullptr) return 1;
    KorvaColdStart block{};
    block.service = 0;
    KorvaRequest request{};
    request.function = KORVA_FN_COLD_START;
    request.vpi = 3;
    request.block = &block;
    const int32_t result = vpiMain(&request);
    const size_t lines = ZunHostLogCount();
    RemoveMutexObjects();
    const bool ok = libcFirst ? result == 1 && lines == 0 : result == 0 && lines > 0;
    std::printf("cold start returned %d, %zu log lines reached the host's err: %s\n",
                static_cast<int>(result), lines, ok ? "as expected" : "WRONG");
    return ok ? 0 : 1;
}
