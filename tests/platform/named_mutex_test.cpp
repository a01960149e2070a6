#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "pool/mutex_holder.h"
#include "support/error_numbers.h"
#include "support/sanitizer.h"

namespace {

platform::NamedMutex* Open(const char* name) {
    uint32_t error = 0;
    platform::NamedMutex* mutex = platform::MutexOpen(name, &error);
    EXPECT_NE(mutex, nullptr) << "error " << error;
    return mutex;
}

// Result of one wait on another thread.
uint32_t WaitElsewhere(platform::NamedMutex* mutex, uint32_t timeoutMs, bool release = true) {
    uint32_t result = 0;
    std::thread other([&] {
        uint32_t error = 0;
        result = platform::MutexWait(mutex, timeoutMs, &error);
        if (release && (result == platform::kWaitObject0 || result == platform::kWaitAbandoned))
            platform::MutexRelease(mutex, &error);
    });
    other.join();
    return result;
}

TEST(NamedMutex, SameNameGivesTheSameMutex) {
    EXPECT_EQ(Open("T_SAME"), Open("T_SAME"));
    EXPECT_NE(Open("T_SAME"), Open("T_OTHER"));
}

TEST(NamedMutex, IsRecursiveForItsOwner) {
    platform::NamedMutex* mutex = Open("T_RECURSIVE");
    uint32_t error = 0;
    ASSERT_EQ(platform::MutexWait(mutex, 7500, &error), platform::kWaitObject0);
    ASSERT_EQ(platform::MutexWait(mutex, 7500, &error), platform::kWaitObject0);
    ASSERT_TRUE(platform::MutexRelease(mutex, &error));
    // Still held once: another thread times out.
    EXPECT_EQ(WaitElsewhere(mutex, 100), platform::kWaitTimeout);
    ASSERT_TRUE(platform::MutexRelease(mutex, &error));
    EXPECT_EQ(WaitElsewhere(mutex, 100), platform::kWaitObject0);
}

TEST(NamedMutex, WaitTimesOutAfterItsScaledBound) {
    platform::NamedMutex* mutex = Open("T_TIMEOUT");
    uint32_t error = 0;
    ASSERT_EQ(platform::MutexWait(mutex, 0, &error), platform::kWaitObject0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitElsewhere(mutex, 7500), platform::kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::nanoseconds(platform::ScaledNs(7500)));
    platform::MutexRelease(mutex, &error);
}

TEST(NamedMutex, ReleaseByANonOwnerFailsWithAnErrorNumber) {
    if (kThreadSanitizer) GTEST_SKIP() << kWrongThreadUnlockUnderTsan;
    platform::NamedMutex* mutex = Open("T_NONOWNER");
    uint32_t error = 0;
    EXPECT_FALSE(platform::MutexRelease(mutex, &error));
    EXPECT_EQ(error, kErrorNotOwner);
    ASSERT_EQ(platform::MutexWait(mutex, 0, &error), platform::kWaitObject0);
    bool released = true;
    uint32_t otherError = 0;
    std::thread other([&] { released = platform::MutexRelease(mutex, &otherError); });
    other.join();
    EXPECT_FALSE(released);
    EXPECT_EQ(otherError, kErrorNotOwner);
    EXPECT_TRUE(platform::MutexRelease(mutex, &error));
}

TEST(NamedMutex, HolderThatDiesLeavesItAbandonedOnce) {
    if (kThreadSanitizer) GTEST_SKIP() << kOwnerDiedUnderTsan;
    platform::NamedMutex* mutex = Open("T_ABANDONED");
    // The child opens the name afresh, as another process loading the driver would.
    ASSERT_TRUE(AbandonInChildProcess("T_ABANDONED"));
    uint32_t error = 0;
    EXPECT_EQ(platform::MutexWait(mutex, 1000, &error), platform::kWaitAbandoned);
    EXPECT_TRUE(platform::MutexRelease(mutex, &error));
    // Made consistent: the next wait is an ordinary one.
    EXPECT_EQ(platform::MutexWait(mutex, 1000, &error), platform::kWaitObject0);
    EXPECT_TRUE(platform::MutexRelease(mutex, &error));
}

TEST(NamedMutex, OpensTogetherFromManyThreadsWithoutARace) {
    std::atomic<int> acquired{0};
    std::thread threads[8];
    for (std::thread& thread : threads) {
        thread = std::thread([&] {
            uint32_t error = 0;
            platform::NamedMutex* mutex = platform::MutexOpen("T_RACE", &error);
            if (mutex && platform::MutexWait(mutex, 5000, &error) == platform::kWaitObject0) {
                ++acquired;
                platform::MutexRelease(mutex, &error);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(acquired, 8);
}

}  // namespace

// --- Who may share the objects behind the mutexes (POSIX) -----------------------------------

#ifndef _WIN32

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mutex_names.h"

namespace {

constexpr uid_t kOtherUser = 65534;
constexpr uid_t kThirdUser = 65533;
constexpr gid_t kSharingGroup = 65534;
constexpr gid_t kOtherGroup = 65533;

// A mutex name of this test only, fresh on every repetition (an opened name stays in the
// process's table).
std::string FreshName(const char* what) {
    static int counter = 0;
    return "T_" + std::string(what) + "_" + std::to_string(++counter);
}

// The shared-memory object behind `name` in this process's namespace.
std::string ObjectOf(const std::string& name) {
    char object[128];
    EXPECT_TRUE(platform::MutexObjectName("/", name.c_str(), object, sizeof object));
    return object;
}

std::string ShmPath(const std::string& object) {
    return "/dev/shm" + object;
}

// Runs `body` in a forked child; true when it returned true.
template <typename Body>
bool InChild(Body body) {
    const pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The same, as another user and group.
template <typename Body>
bool RunAs(uid_t uid, gid_t gid, Body body) {
    return InChild([&] {
        return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && body();
    });
}

// Creates the object as whoever calls, with exactly `mode`, as another program might.
bool Plant(const std::string& object, mode_t mode) {
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    const bool ok = fchmod(fd, mode) == 0 && ftruncate(fd, 4096) == 0;
    close(fd);
    return ok;
}

struct Status {
    bool exists = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

Status StatusOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return Status{};
    return Status{true, info.st_uid, info.st_gid, info.st_mode};
}

std::string Describe(const std::string& name) {
    char text[512] = {};
    platform::MutexDescribeFailure(name.c_str(), text, sizeof text);
    return text;
}

class MutexObjectTest : public ::testing::Test {
  protected:
    void TearDown() override {
        unsetenv("KORVA_MUTEX_GROUP");
        for (const std::string& path : made_)
            unlink(path.c_str());
    }
    // Removed after the test, whoever made it.
    std::string Track(const std::string& path) {
        made_.push_back(path);
        return path;
    }
    static bool Root() { return geteuid() == 0; }

    std::vector<std::string> made_;
};

// Objects another user planted first, or that grant more than the owner, are refused with
// EACCES and left as they are; the log line describing the failure names them.
TEST_F(MutexObjectTest, RefusesObjectsItDoesNotTrust) {
    struct Case {
        const char* what;
        bool otherUser;
        mode_t mode;
    };
    const Case cases[] = {
        {"FOREIGN_OPEN", true, 0666},  // the attack: anybody may map and rewrite it
        {"FOREIGN_PRIVATE", true, 0600}, {"OWN_WORLD", false, 0666},
        {"OWN_GROUP", false, 0660},      {"OWN_OTHER", false, 0604},
    };
    for (const Case& c : cases) {
        if (c.otherUser && !Root()) continue;  // planting as another user needs root
        const std::string name = FreshName(c.what);
        const std::string object = ObjectOf(name);
        Track(ShmPath(object));
        if (c.otherUser)
            ASSERT_TRUE(RunAs(kOtherUser, kOtherUser, [&] { return Plant(object, c.mode); }));
        else
            ASSERT_TRUE(Plant(object, c.mode));
        const Status before = StatusOf(ShmPath(object));

        uint32_t error = 0;
        EXPECT_EQ(platform::MutexOpen(name.c_str(), &error), nullptr) << c.what;
        EXPECT_EQ(error, static_cast<uint32_t>(EACCES)) << c.what;

        const Status after = StatusOf(ShmPath(object));
        EXPECT_TRUE(after.exists) << c.what;
        EXPECT_EQ(after.mode, before.mode) << c.what;
        EXPECT_EQ(after.uid, before.uid) << c.what;
        char mode[16];
        std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(c.mode));
        const std::string text = Describe(name);
        EXPECT_NE(text.find(ShmPath(object)), std::string::npos) << text;
        EXPECT_NE(text.find(mode), std::string::npos) << text;
        EXPECT_NE(text.find("uid " + std::to_string(before.uid)), std::string::npos) << text;
        EXPECT_NE(text.find("KORVA_MUTEX_NAMESPACE"), std::string::npos) << text;
    }
}

// Only a regular file is a shared-memory object; a FIFO or a link in its place is refused at
// once, and a link is not followed to the object it names.
TEST_F(MutexObjectTest, RefusesWhatIsNoSharedMemoryObject) {
    const std::string target = FreshName("TARGET");
    const std::string targetObject = ObjectOf(target);
    Track(ShmPath(targetObject));
    ASSERT_TRUE(Plant(targetObject, 0600));

    const std::string fifo = FreshName("FIFO");
    ASSERT_EQ(mkfifo(Track(ShmPath(ObjectOf(fifo))).c_str(), 0600), 0);
    const std::string link = FreshName("LINK");
    ASSERT_EQ(symlink(ShmPath(targetObject).c_str(), Track(ShmPath(ObjectOf(link))).c_str()), 0);

    for (const std::string& name : {fifo, link}) {
        uint32_t error = 0;
        EXPECT_EQ(platform::MutexOpen(name.c_str(), &error), nullptr) << name;
        EXPECT_NE(error, 0u) << name;
        EXPECT_NE(Describe(name).find(ShmPath(ObjectOf(name))), std::string::npos)
            << Describe(name);
    }
    EXPECT_EQ(StatusOf(ShmPath(targetObject)).mode, S_IFREG | 0600u);
}

// The umask of the process does not decide who may open an object it creates; another process
// of the same user opens it again.
TEST_F(MutexObjectTest, CreatesItsObjectsOwnerOnly) {
    for (const mode_t mask : {0000, 0077}) {
        const std::string name = FreshName("CREATED");
        Track(ShmPath(ObjectOf(name)));
        ASSERT_TRUE(InChild([&] {
            umask(mask);
            uint32_t error = 0;
            return platform::MutexOpen(name.c_str(), &error) != nullptr;
        }));
        const Status status = StatusOf(ShmPath(ObjectOf(name)));
        EXPECT_EQ(status.mode, S_IFREG | 0600u) << mask;
        EXPECT_EQ(status.uid, geteuid());
        EXPECT_TRUE(InChild([&] {
            uint32_t error = 0;
            return platform::MutexOpen(name.c_str(), &error) != nullptr;
        }));
    }
}

// Processes of different users share one pool's mutexes through a group: the objects are made
// 0660 with that group, and members open them; others cannot.
TEST_F(MutexObjectTest, GroupSharesTheObjectsWithItsMembers) {
    if (!Root()) GTEST_SKIP() << "needs root to run processes as other users";
    const group* sharing = getgrgid(kSharingGroup);
    const std::string byNumber = std::to_string(kSharingGroup);
    const std::string byName = sharing != nullptr ? sharing->gr_name : byNumber;
    for (const std::string& group : {byNumber, byName}) {
        const std::string name = FreshName("GROUP");
        const std::string object = ObjectOf(name);
        Track(ShmPath(object));
        auto open = [&](const char* groupSetting) {
            return [&, groupSetting] {
                if (groupSetting != nullptr)
                    setenv("KORVA_MUTEX_GROUP", groupSetting, 1);
                else
                    unsetenv("KORVA_MUTEX_GROUP");
                uint32_t error = 0;
                platform::NamedMutex* mutex = platform::MutexOpen(name.c_str(), &error);
                return mutex != nullptr && platform::MutexWait(mutex, 1000, &error) == 0 &&
                       platform::MutexRelease(mutex, &error);
            };
        };
        // Created by root with a umask that would take the group's bits away.
        ASSERT_TRUE(RunAs(0, 0, [&] {
            umask(077);
            return open(group.c_str())();
        })) << group;
        const Status status = StatusOf(ShmPath(object));
        EXPECT_EQ(status.mode, S_IFREG | 0660u) << group;
        EXPECT_EQ(status.gid, kSharingGroup) << group;
        EXPECT_TRUE(RunAs(kOtherUser, kSharingGroup, open(group.c_str()))) << group;
        EXPECT_FALSE(RunAs(kThirdUser, kOtherGroup, open(group.c_str()))) << group;
        // Without the setting, group bits are more than a private object may have.
        EXPECT_FALSE(RunAs(kOtherUser, kSharingGroup, open(nullptr))) << group;
    }
    // A user outside the group cannot make objects for it: the object is not left behind.
    const std::string name = FreshName("NONMEMBER");
    Track(ShmPath(ObjectOf(name)));
    EXPECT_FALSE(RunAs(kThirdUser, kOtherGroup, [&] {
        setenv("KORVA_MUTEX_GROUP", byNumber.c_str(), 1);
        uint32_t error = 0;
        return platform::MutexOpen(name.c_str(), &error) != nullptr;
    }));
    EXPECT_FALSE(StatusOf(ShmPath(ObjectOf(name))).exists);
}

// A group setting that names no group opens nothing, rather than objects nobody can share.
TEST_F(MutexObjectTest, GroupSettingThatNamesNoGroupOpensNothing) {
    const std::string name = FreshName("NOGROUP");
    Track(ShmPath(ObjectOf(name)));
    for (const char* setting :
         {"korva-no-such-group", "12x", "4294967295", "99999999999999999999"}) {
        setenv("KORVA_MUTEX_GROUP", setting, 1);
        uint32_t error = 0;
        EXPECT_EQ(platform::MutexOpen(name.c_str(), &error), nullptr) << setting;
        EXPECT_EQ(error, static_cast<uint32_t>(EINVAL)) << setting;
        EXPECT_NE(Describe(name).find("KORVA_MUTEX_GROUP names no group"), std::string::npos)
            << Describe(name);
        EXPECT_FALSE(StatusOf(ShmPath(ObjectOf(name))).exists) << setting;
    }
}

// Without KORVA_MUTEX_NAMESPACE, a user other than root gets a namespace of its own, so that
// what root left behind does not lock it out; root keeps the empty one.
TEST_F(MutexObjectTest, EveryUserHasADefaultNamespaceOfItsOwn) {
    if (!Root()) GTEST_SKIP() << "needs root to run processes as other users";
    const std::string name = "T_" + std::to_string(getpid()) + "_" + FreshName("LEFTOVER");
    const std::string rootObject = "/" + name;
    const std::string userObject = "/uid" + std::to_string(kOtherUser) + "." + name;
    Track(ShmPath(rootObject));
    Track(ShmPath(userObject));
    auto openWithDefault = [&] {
        unsetenv("KORVA_MUTEX_NAMESPACE");
        platform::SetMutexNamespace(nullptr);
        uint32_t error = 0;
        return platform::MutexOpen(name.c_str(), &error) != nullptr;
    };
    ASSERT_TRUE(RunAs(0, 0, openWithDefault));  // a run as root leaves its object
    EXPECT_EQ(StatusOf(ShmPath(rootObject)).uid, 0u);
    EXPECT_TRUE(RunAs(kOtherUser, kOtherUser, openWithDefault));
    const Status status = StatusOf(ShmPath(userObject));
    EXPECT_TRUE(status.exists);
    EXPECT_EQ(status.uid, kOtherUser);
    EXPECT_EQ(status.mode, S_IFREG | 0600u);
}

}  // namespace

#endif  // _WIN32
