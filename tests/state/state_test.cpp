#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/mutex_names.h"
#include "support/driver_test.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct Tone {
    uint32_t hz;
    uint32_t ms;
    bool operator==(const Tone&) const = default;
};
std::mutex g_toneLock;
std::vector<Tone> g_tones;
void RecordTone(uint32_t hz, uint32_t ms) {
    std::lock_guard<std::mutex> guard(g_toneLock);
    g_tones.push_back({hz, ms});
}

class StateTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        g_tones.clear();
        platform::SetToneObserver(RecordTone);
    }
};

TEST_F(StateTest, SettingsCarryTheirDefaults) {
    EXPECT_EQ(Settings.startedOnce, 0u);
    EXPECT_EQ(Settings.ready, 0u);
    EXPECT_EQ(Settings.diagnose, 0u);
    EXPECT_EQ(Settings.alertSound, 0u);
    EXPECT_EQ(Settings.ignoreDsr | Settings.ignoreCts | Settings.ignoreCallerId, 0u);
    EXPECT_EQ(Settings.defaultCallerPlc, 1);
    EXPECT_EQ(Settings.defaultCallerVpi, 2);
    EXPECT_EQ(Settings.portsNul, 0u);
    EXPECT_STREQ(Settings.modemReset, "ATE1V1Q0S0=0S11=55&C1&D2");
    EXPECT_STREQ(Settings.autoAnswer, "ATS0=1");
    EXPECT_EQ(Settings.resetPeriod, 600u);
    EXPECT_EQ(Settings.callerIdTimeout, 300);
    EXPECT_EQ(Settings.modemCommandTimeout, 100);
    EXPECT_EQ(Settings.ringReservedSec, 30);
    EXPECT_EQ(Settings.connectTimeLimit, 0);
}

TEST_F(StateTest, InitTablesBringsEveryTableIntoItsInitialState) {
    // Dirty every table first, as if a file had been read into it.
    for (PortEntry& port : Ports) {
        port.flags = kDEF | kCON;
        port.connectionRef = 3;
        port.ringCountdown = 9;
        port.dedicatedVpi = 4;
    }
    for (ConnectionEntry& entry : Connections) {
        entry.flags = 0x0D;
        entry.port = 1;
    }
    DialEntries[17].defined = 1;
    DialEntries[17].vpi = 3;
    std::strcpy(AlarmSequences[2].initials, "MOD");
    AlarmSequences[2].requestLength = 4;
    std::strcpy(Stations[5].initials, "MOD");
    std::strcpy(DialResetCommands[9], "ATZ");
    StationCount = 6;

    ASSERT_EQ(InitTables(), 0);

    for (const PortEntry& port : Ports) {
        EXPECT_EQ(port.flags, 0u);
        EXPECT_EQ(port.device.load(), nullptr);
        EXPECT_EQ(port.connectionRef, kNoReference);
        EXPECT_EQ(port.ringCountdown, 0);
        EXPECT_EQ(port.dedicatedVpi, 0);
        EXPECT_NE(port.mutex, nullptr);
    }
    for (const ConnectionEntry& entry : Connections) {
        EXPECT_EQ(entry.flags, 0u);
        EXPECT_EQ(entry.port, ' ');
    }
    EXPECT_NE(ConnectionMutex, nullptr);
    EXPECT_EQ(DialEntries[17].defined, 0);
    EXPECT_EQ(DialEntries[17].vpi, 0);
    EXPECT_STREQ(AlarmSequences[2].initials, "");
    EXPECT_EQ(AlarmSequences[2].requestLength, 0);
    EXPECT_STREQ(Stations[5].initials, "");
    EXPECT_STREQ(DialResetCommands[9], "");
    EXPECT_EQ(StationCount, 0);
    EXPECT_TRUE(CapturedLog().empty());
    // Every port has its own mutex.
    for (unsigned i = 1; i < kPortCount; ++i)
        EXPECT_NE(Ports[i].mutex, Ports[i - 1].mutex);
    EXPECT_NE(ConnectionMutex, Ports[0].mutex);
}

TEST_F(StateTest, SoundsAreSilentAndInstantWhileAlertSoundIsOff) {
    auto start = std::chrono::steady_clock::now();
    SoundAlert();
    SoundTick();
    EXPECT_TRUE(g_tones.empty());
    // Nothing is slept: far below one tone even at the test time scale.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(StateTest, AlertIsThreeTonesAndTickIsOne) {
    Settings.alertSound = 1;
    SoundAlert();
    EXPECT_EQ(g_tones, (std::vector<Tone>{{880, 100}, {698, 100}, {880, 100}}));
    g_tones.clear();
    SoundTick();
    EXPECT_EQ(g_tones, (std::vector<Tone>{{880, 20}}));
}

TEST_F(StateTest, AlertTakesItsScaledDuration) {
    Settings.alertSound = 1;
    auto start = std::chrono::steady_clock::now();
    SoundAlert();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::nanoseconds(platform::ScaledNs(300)));
}

// Another program's object in the place of one of the driver's mutexes: cold start fails with
// the specified line, and a second line says which object it is and what to do about it.
class PlantedMutexTest : public StateTest {
  protected:
    void SetUp() override {
        StateTest::SetUp();
        platform::MutexObjectName("", "", saved_, sizeof saved_);
    }
    // The mutexes that did open stay in the process's table (which has room for a few drivers
    // only), and are found there the next time.
    void UseNamespace(const std::string& suffix) {
        platform::SetMutexNamespace((saved_ + suffix).c_str());
    }
    void TearDown() override {
#ifdef _WIN32
        if (planted_ != nullptr) CloseHandle(planted_);
#else
        if (!object_.empty()) shm_unlink(object_.c_str());
#endif
        platform::SetMutexNamespace(saved_);
        StateTest::TearDown();
    }
    // An object that the driver must not take for its mutex: on POSIX one that anybody may
    // write, on Windows an object of another kind under the same name.
    void Plant(const char* name) {
        char object[128];
        ASSERT_TRUE(platform::MutexObjectName(kLeading, name, object, sizeof object));
        object_ = object;
#ifdef _WIN32
        planted_ = CreateEventA(nullptr, FALSE, FALSE, object);
        ASSERT_NE(planted_, nullptr);
#else
        const int fd = shm_open(object, O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        fchmod(fd, 0666);
        close(fd);
#endif
    }

#ifdef _WIN32
    static constexpr const char* kLeading = "";
    static constexpr uint32_t kRefused = ERROR_INVALID_HANDLE;
    HANDLE planted_ = nullptr;
#else
    static constexpr const char* kLeading = "/";
    static constexpr uint32_t kRefused = EACCES;
#endif
    char saved_[64] = {};
    std::string object_;
};

TEST_F(PlantedMutexTest, ColdStartNamesTheObjectItCannotUse) {
    struct Case {
        const char* name;
        const char* line;
        std::string space;  // a namespace in which `name` has never been opened
    };
    static int run = 0;
    ++run;
    const Case cases[] = {
        // COM1 opens, then COM2 fails: a namespace of this run only.
        {"KORVA_COM2_MUTEX",
         "KORVA> ColdStart() ERROR creating/opening COM2 sem, CreateMutex() err %u",
         "planted" + std::to_string(run) + "_"},
        // Every COM mutex opens first: the same namespace on every run.
        {"KORVA_MUTEX", "KORVA> ColdStart() ERROR creating/opening conn. sem, CreateMutex() err %u",
         "planted_"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        UseNamespace(c.space);
        Plant(c.name);
        EXPECT_EQ(InitTables(), 1) << c.name;
        char specified[128];
        std::snprintf(specified, sizeof specified, c.line, kRefused);
        const std::vector<std::string> texts = CapturedTexts();
        ASSERT_EQ(texts.size(), 2u) << c.name;
        EXPECT_EQ(texts[0], specified);
#ifdef _WIN32
        const std::string where = object_;
#else
        const std::string where = "/dev/shm" + object_ + " (owner uid " + std::to_string(geteuid());
        EXPECT_NE(texts[1].find("mode 0666"), std::string::npos) << texts[1];
        EXPECT_NE(texts[1].find(std::strerror(EACCES)), std::string::npos) << texts[1];
#endif
        EXPECT_EQ(texts[1].rfind("KORVA> ", 0), 0u) << texts[1];
        EXPECT_NE(texts[1].find(where), std::string::npos) << texts[1];
        EXPECT_NE(texts[1].find("KORVA_MUTEX_NAMESPACE"), std::string::npos) << texts[1];
    }
}

}  // namespace
