// Choosing the backend that serves a driver device name.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {
namespace {

struct Opener {
    SerialOpener open;
    void* context;
};
std::atomic<Opener*> g_opener{nullptr};
Opener g_slots[2];
std::atomic<int> g_next{0};

}  // namespace

void SetSerialOpener(SerialOpener opener, void* context) {
    if (opener == nullptr) {
        g_opener.store(nullptr);
        return;
    }
    // Two slots, used in turn, so a reader never sees a half-written opener.
    Opener& slot = g_slots[g_next.fetch_add(1) & 1];
    slot = Opener{opener, context};
    g_opener.store(&slot);
}

unsigned ComNumber(const char* name) {
    if (std::strncmp(name, "//./", 4) == 0) name += 4;
    if (std::strncmp(name, "COM", 3) != 0) return 0;
    char* end = nullptr;
    unsigned long number = std::strtoul(name + 3, &end, 10);
    if (end == name + 3 || *end != '\0' || number == 0 || number > 255) return 0;
    return static_cast<unsigned>(number);
}

// The device map (posix/device_map.cpp, win32/serial_win32.cpp).
SerialDevice* OpenMappedDevice(const char* name, OpenFailure* why);

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, so that the compiler checks every format.
void DescribeOpenFailure(OpenFailure* why, const char* format, ...) {
    if (why == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is just above.
    std::vsnprintf(why->text, sizeof why->text, format, arguments);
    va_end(arguments);
}

SerialDevice* SerialOpen(const char* name, OpenFailure* why) {
    if (why != nullptr) why->text[0] = '\0';
    if (Opener* opener = g_opener.load()) {
        bool served = false;
        SerialDevice* device = opener->open(name, &served, opener->context);
        if (served) {
            if (device == nullptr) DescribeOpenFailure(why, "%s: the device did not open", name);
            // The device does not point into `served`; cppcheck takes the address given to the
            // call for the origin of its result.
            // cppcheck-suppress returnDanglingLifetime
            return device;
        }
    }
    SerialDevice* device = OpenMappedDevice(name, why);
    if (device == nullptr && why != nullptr && why->text[0] == '\0')
        DescribeOpenFailure(why, "%s: the device did not open", name);
    return device;
}

}  // namespace platform
