// The shared library as a host loads it: dlopen, cold start with a port, the host's stop,
// dlclose, again and again. Each unload gives back the port's descriptor with its lock file and
// the mutexes' mappings, so that the next load opens the port again; an unload while the driver
// runs leaves the library mapped until its thread has ended.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "korva/vpi.h"
#include "support/child_process.h"
#include "support/driver_test.h"
#include "support/eventually.h"
#include "support/pty_pair.h"
#include "support/sanitizer.h"
#include "support/temporary_directory.h"
#include "zunpro_host.h"

namespace {

using VpiMainFunction = int32_t (*)(KorvaRequest*);

constexpr int kCycles = 30;
// The thread sanitizer keeps what it knew of an unloaded library's memory: a second load at the
// same address shows it the new load's statics as racing with the first load's ended thread.
// Under it one round is run, whose unload is checked all the same.
constexpr int kCyclesUnderTsan = 1;

// dlopen and cold start for VPI 3 with the service flag; the library's handle, or nullptr.
void* LoadAndColdStart() {
    void* library = dlopen(KORVA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto vpiMain = reinterpret_cast<VpiMainFunction>(dlsym(library, "VpiMain"));
    KorvaColdStart block{};
    block.service = 1;
    KorvaRequest request{};
    request.function = KORVA_FN_COLD_START;
    request.vpi = 3;
    request.block = &block;
    if (vpiMain == nullptr || vpiMain(&request) != 0) {
        dlclose(library);
        return nullptr;
    }
    return library;
}

bool LibraryMapped() {
    void* handle = dlopen(KORVA_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// Entries of a directory, without "." and "..".
int CountEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    closedir(dir);
    return count;
}

// Lines of /proc/self/maps that name `text`.
int CountMappings(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

// A host's directory with KORVA03.INT defining COM3 on a pseudo-terminal, the lock directory,
// and the library's own time scale and mutex names.
class LoadedHost {
  public:
    // `settings`: lines put before the COM line.
    explicit LoadedHost(const std::string& mutexNamespace, const char* settings = "")
        : namespace_(mutexNamespace) {
        directory_ = TemporaryDirectory("korva_unload_");
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(directory_);
        std::ofstream("KORVA03.INT") << settings << "COM 3 = IO 2400 , N , 8 , 1\n";
        dirs_.Link(3, pty_.SlavePath());
        setenv("KORVA_TIME_SCALE", "0.01", 1);
        setenv("KORVA_MUTEX_NAMESPACE", namespace_.c_str(), 1);
    }
    ~LoadedHost() {
        unsetenv("KORVA_TIME_SCALE");
        unsetenv("KORVA_MUTEX_NAMESPACE");
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(directory_);
        char name[96];
        for (unsigned com = 1; com <= 32; ++com) {
            std::snprintf(name, sizeof name, "/%sKORVA_COM%u_MUTEX", namespace_.c_str(), com);
            shm_unlink(name);
        }
        shm_unlink(("/" + namespace_ + "KORVA_MUTEX").c_str());
    }
    LoadedHost(const LoadedHost&) = delete;
    LoadedHost& operator=(const LoadedHost&) = delete;

    // dlopen and cold start for VPI 3 with the service flag; the library's handle, or nullptr.
    void* LoadAndStart() {
        ZunHostReset();
        ZunHostCaptureLog(1);
        return LoadAndColdStart();
    }

    const SerialDirs& Dirs() const { return dirs_; }
    int OpenDescriptors() const { return CountEntries("/proc/self/fd"); }
    int MutexMappings() const { return CountMappings("/dev/shm/" + namespace_); }

  private:
    std::string namespace_;
    std::filesystem::path directory_;
    std::filesystem::path previous_;
    PtyPair pty_;
    SerialDirs dirs_;
};

std::string NamespaceFor(const char* test) {
    return "korva_unload_" + std::to_string(getpid()) + "_" + test + "_";
}

TEST(LibraryUnloadTest, EachUnloadGivesThePortBackForTheNextLoad) {
    ASSERT_FALSE(LibraryMapped());
    LoadedHost host(NamespaceFor("cycles"));
    const int descriptors = host.OpenDescriptors();
    const int mappings = host.MutexMappings();
    const int cycles = kThreadSanitizer ? kCyclesUnderTsan : kCycles;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        void* library = host.LoadAndStart();
        ASSERT_NE(library, nullptr) << "cycle " << cycle;
        EXPECT_TRUE(LogContains("KORVA> Hanging Up COM3 modem on startup")) << "cycle " << cycle;
        EXPECT_FALSE(LogContains("KORVA> InitPortsAndModems() Error: opening COM3"))
            << "cycle " << cycle;
        EXPECT_EQ(CountEntries(host.Dirs().LockDir().c_str()), 1) << "cycle " << cycle;

        ZunHostRequestStop();
        ASSERT_TRUE(ZunHostWaitLog("KORVA> Task() thread exiting", 60000)) << "cycle " << cycle;
        dlclose(library);
        ASSERT_TRUE(Eventually([] { return !LibraryMapped(); })) << "cycle " << cycle;

        EXPECT_EQ(host.OpenDescriptors(), descriptors) << "cycle " << cycle;
        EXPECT_EQ(host.MutexMappings(), mappings) << "cycle " << cycle;
        EXPECT_EQ(CountEntries(host.Dirs().LockDir().c_str()), 0) << "cycle " << cycle;
        if (HasFailure()) break;
    }
}

// In a process of its own: an unmapped thread would bring the process down. `settings` as for
// LoadedHost.
void UnloadWhileRunningWith(const char* mutexNamespace, const ChildReport& report,
                            const char* settings) {
    LoadedHost host(mutexNamespace, settings);
    void* library = host.LoadAndStart();
    if (library == nullptr) return report.Send(false);
    dlclose(library);  // the host lets go while the driver runs
    const bool stillMapped = LibraryMapped();
    // The driver goes on: its thread runs cycles on the library it holds.
    const uint64_t waits = ZunHostWaitCount();
    const bool running = Eventually([waits] { return ZunHostWaitCount() > waits + 3; });
    ZunHostRequestStop();
    const bool unloaded = Eventually([] { return !LibraryMapped(); });
    report.Send(stillMapped && running && unloaded);
}
void UnloadWhileRunning(const char* mutexNamespace, const ChildReport& report) {
    UnloadWhileRunningWith(mutexNamespace, report, "");
}
const ChildActionRegistration kUnloadWhileRunning("unload-while-running", UnloadWhileRunning);
// The bring-up worker holds the library as the supervision thread does, and ends at the stop.
void UnloadWhileRunningParallel(const char* mutexNamespace, const ChildReport& report) {
    UnloadWhileRunningWith(mutexNamespace, report, "MODEM_INIT_PARALLEL = Y\n");
}
const ChildActionRegistration kUnloadWhileRunningParallel("unload-while-running-parallel",
                                                          UnloadWhileRunningParallel);

TEST(LibraryUnloadTest, UnloadWhileTheDriverRunsKeepsItMappedUntilItsThreadEnds) {
    ASSERT_FALSE(LibraryMapped());
    ChildProcess child("unload-while-running", NamespaceFor("running").c_str());
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.Reported());
    EXPECT_TRUE(child.Wait());
}

TEST(LibraryUnloadTest, UnloadWhileTheDriverRunsInParallelModeUnloadsAfterTheStop) {
    ASSERT_FALSE(LibraryMapped());
    ChildProcess child("unload-while-running-parallel", NamespaceFor("parallel").c_str());
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.Reported());
    EXPECT_TRUE(child.Wait());
}

// The process ends (exit, as a host ends normally) with the driver still running.
void ExitWhileRunning(const char* mutexNamespace, const ChildReport& report) {
    setenv("KORVA_TIME_SCALE", "0.01", 1);
    setenv("KORVA_MUTEX_NAMESPACE", mutexNamespace, 1);
    ZunHostReset();
    report.Send(LoadAndColdStart() != nullptr &&
                LogContains("KORVA> Hanging Up COM3 modem on startup"));
    std::exit(0);
}
const ChildActionRegistration kExitWhileRunning("exit-while-running", ExitWhileRunning);

// A lock file that outlived its process would be taken over as stale by the next run, or look
// alive once the process id is reused.
TEST(LibraryUnloadTest, ANormalExitLeavesNoLockFile) {
    const std::string mutexNamespace = NamespaceFor("exit");
    const auto directory = TemporaryDirectory("korva_exit_");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    std::ofstream("KORVA03.INT") << "COM 3 = IO 2400 , N , 8 , 1\n";
    PtyPair pty;
    SerialDirs dirs;
    dirs.Link(3, pty.SlavePath());
    {
        ChildProcess child("exit-while-running", mutexNamespace.c_str());
        ASSERT_TRUE(child.started());
        EXPECT_TRUE(child.Reported());
        EXPECT_TRUE(child.Wait());
    }
    EXPECT_EQ(CountEntries(dirs.LockDir().c_str()), 0);
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(directory);
    for (unsigned com = 1; com <= 32; ++com)
        shm_unlink(("/" + mutexNamespace + "KORVA_COM" + std::to_string(com) + "_MUTEX").c_str());
    shm_unlink(("/" + mutexNamespace + "KORVA_MUTEX").c_str());
}

}  // namespace
