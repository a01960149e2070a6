// KORVA.DLL as a host that loads and unloads drivers at run time uses it: LoadLibrary, cold start
// with a port, the host's stop (and, every other time, EndVpi), FreeLibrary, again and again;
// and FreeLibrary while the driver runs. Runs under wine_loopback.py, which lends the port (its
// number in KORVA_TEST_LOOPBACK_COM); skipped without one.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "korva/vpi.h"
#include "support/driver_test.h"
#include "support/eventually.h"
#include "support/temporary_directory.h"
#include "zunpro_host.h"

namespace {

using VpiMainFunction = int32_t (*)(KorvaRequest*);

constexpr int kRounds = 20;

bool DllLoaded() {
    return GetModuleHandleA("KORVA.DLL") != nullptr;
}

// The handles of this process of the kinds the driver opens: files (its COM ports), mutants (its
// named mutexes), and threads that have ended (its thread, once stopped). Found by asking each
// handle value for its type, since wine has no GetProcessHandleCount.
struct DriverKindHandles {
    int files = 0;
    int mutexes = 0;
    int endedThreads = 0;
    bool operator==(const DriverKindHandles&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DriverKindHandles& handles) {
    return out << handles.files << " files, " << handles.mutexes << " mutexes, "
               << handles.endedThreads << " ended threads";
}

DriverKindHandles CountHandles() {
    // NtQueryObject's ObjectTypeInformation (2): a UNICODE_STRING with the type's name first.
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryObject>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    DriverKindHandles counts;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        const auto handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags)) continue;
        alignas(8) unsigned char info[1024] = {};
        ULONG length = 0;
        if (query == nullptr || query(handle, 2, info, sizeof info, &length) != 0) continue;
        const UNICODE_STRING& type = *reinterpret_cast<const UNICODE_STRING*>(info);
        const std::wstring name(type.Buffer, type.Length / sizeof(wchar_t));
        if (name == L"File") ++counts.files;
        if (name == L"Mutant") ++counts.mutexes;
        if (name == L"Thread" && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0)
            ++counts.endedThreads;
    }
    return counts;
}

class DllUnloadTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        const char* com = std::getenv("KORVA_TEST_LOOPBACK_COM");
        if (com == nullptr) GTEST_SKIP() << "needs the loopback port of wine_loopback.py";
        com_ = std::atoi(com);
        ASSERT_GE(com_, 1);
        ASSERT_LE(com_, 32);
        ASSERT_FALSE(DllLoaded());
        directory_ = TemporaryDirectory("korva_dll_unload_");
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(directory_);
        std::ofstream("KORVA03.INT") << "COM " << com_ << " = IO 2400 , N , 8 , 1\n";
        _putenv("KORVA_TIME_SCALE=0.01");
    }
    void TearDown() override {
        if (!previous_.empty()) {
            _putenv("KORVA_TIME_SCALE=");
            std::filesystem::current_path(previous_);
            std::filesystem::remove_all(directory_);
        }
        DriverTest::TearDown();
    }

    // LoadLibrary and cold start for VPI 3 with the service flag; the DLL, or nullptr.
    HMODULE LoadAndColdStart() {
        ZunHostReset();
        ZunHostCaptureLog(1);
        HMODULE driver = LoadLibraryA("KORVA.DLL");
        if (driver == nullptr) return nullptr;
        KorvaColdStart block{};
        block.service = 1;
        if (Call(driver, KORVA_FN_COLD_START, &block) != 0) {
            FreeLibrary(driver);
            return nullptr;
        }
        return driver;
    }

    // VpiMain for VPI 3 with one function; -1 when the DLL has no VpiMain.
    static int32_t Call(HMODULE driver, uint32_t function, void* block = nullptr) {
        auto vpiMain = reinterpret_cast<VpiMainFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(driver, "VpiMain")));
        if (vpiMain == nullptr) return -1;
        KorvaRequest request{};
        request.function = function;
        request.vpi = 3;
        request.block = block;
        return vpiMain(&request);
    }

    std::string Line(const char* format) const {
        char text[128];
        std::snprintf(text, sizeof text, format, com_);
        return text;
    }
    // After an unload that came with the stop: a new load opens the port again (the unload gave
    // it back), and stops and unloads cleanly.
    void ExpectTheNextLoadOpensThePortAgain() {
        HMODULE driver = LoadAndColdStart();
        ASSERT_NE(driver, nullptr);
        EXPECT_TRUE(PortOpened());
        ZunHostRequestStop();
        ASSERT_TRUE(ZunHostWaitLog("KORVA> Task() thread exiting", 60000));
        EXPECT_TRUE(FreeLibrary(driver));
        EXPECT_TRUE(Eventually([] { return !DllLoaded(); }));
    }
    bool PortOpened() const {
        return LogContains(Line("KORVA> Hanging Up COM%d modem on startup")) &&
               !LogContains(Line("KORVA> InitPortsAndModems() Error: opening COM%d"));
    }

    int com_ = 0;
    std::filesystem::path directory_;
    std::filesystem::path previous_;
};

TEST_F(DllUnloadTest, EachUnloadGivesThePortAndItsHandlesBack) {
    const DriverKindHandles handles = CountHandles();
    ASSERT_GT(handles.files, 0);  // the counting itself works
    for (int round = 0; round < kRounds; ++round) {
        HMODULE driver = LoadAndColdStart();
        ASSERT_NE(driver, nullptr) << "round " << round;
        EXPECT_TRUE(PortOpened()) << "round " << round;
        ZunHostRequestStop();
        ASSERT_TRUE(ZunHostWaitLog("KORVA> Task() thread exiting", 60000)) << "round " << round;
        // Every other round the host also ends the VPI before it unloads the driver.
        if (round % 2 == 1) {
            EXPECT_EQ(Call(driver, KORVA_FN_END_VPI), 0) << "round " << round;
        }
        EXPECT_TRUE(FreeLibrary(driver));
        ASSERT_TRUE(Eventually([] { return !DllLoaded(); })) << "round " << round;
        // The thread ends just after the unload, which has closed its handle.
        EXPECT_TRUE(Eventually([handles] { return CountHandles() == handles; }))
            << "round " << round << ": " << CountHandles() << " open, " << handles << " before";
        if (HasFailure()) break;
    }
}

// The host lets go while the driver runs: the DLL stays until its thread has ended, the thread
// goes on running cycles, and the unload that follows the stop gives the port back.
TEST_F(DllUnloadTest, FreeLibraryWhileTheDriverRunsKeepsItLoadedUntilItsThreadEnds) {
    HMODULE driver = LoadAndColdStart();
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(PortOpened());
    EXPECT_TRUE(FreeLibrary(driver));
    EXPECT_TRUE(DllLoaded());
    const uint64_t waits = ZunHostWaitCount();
    EXPECT_TRUE(Eventually([waits] { return ZunHostWaitCount() > waits + 3; }));
    ZunHostRequestStop();
    ASSERT_TRUE(Eventually([] { return !DllLoaded(); }));

    ExpectTheNextLoadOpensThePortAgain();
}

// With MODEM_INIT_PARALLEL the port's bring-up worker holds the DLL as the supervision thread
// does: the DLL goes once the stop has ended both, and its unload gave the port back.
TEST_F(DllUnloadTest, FreeLibraryWhileRunningInParallelModeUnloadsAfterTheStop) {
    std::ofstream("KORVA03.INT") << "MODEM_INIT_PARALLEL = Y\nCOM " << com_
                                 << " = IO 2400 , N , 8 , 1\n";
    HMODULE driver = LoadAndColdStart();
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(PortOpened());
    EXPECT_TRUE(FreeLibrary(driver));
    EXPECT_TRUE(DllLoaded());
    ZunHostRequestStop();
    ASSERT_TRUE(Eventually([] { return !DllLoaded(); }));

    ExpectTheNextLoadOpensThePortAgain();
}

}  // namespace
