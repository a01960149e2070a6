// The device map: which device serves "COMn".
//
// Without a map, COMn is /dev/ttyS<n-1>. A map directory, named by KORVA_DEVICE_DIR, holds an
// entry COMn for every port it serves: a symbolic link to any tty (for example one under
// /dev/serial/by-id/) or a tty node itself, which is opened as a local port; or a regular file
// whose first line is an "rfc2217://host:port" URL, which names a serial port on a network
// device server. Once a map is named, a COM number without an entry does not open.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/serial_posix.h"
#include "platform/rfc2217/rfc2217.h"

namespace platform {
namespace {

// Reads the first line of a map entry into `url`; true when it names a network serial port.
bool ReadNetworkUrl(const char* path, char (&url)[256]) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, url, sizeof url - 1);
    close(fd);
    url[n > 0 ? n : 0] = '\0';
    url[std::strcspn(url, " \t\r\n")] = '\0';
    return std::strncmp(url, "rfc2217://", 10) == 0;
}

bool HoldsNetworkUrl(const char* path) {
    char url[256];
    return ReadNetworkUrl(path, url);
}

}  // namespace

MappedKind MapDeviceName(const char* name, char* path, std::size_t size, OpenFailure* why) {
    unsigned number = ComNumber(name);
    if (number == 0) {
        DescribeOpenFailure(why, "%s: not a COM port name", name);
        return MappedKind::None;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver never changes its environment.
    const char* dir = std::getenv("KORVA_DEVICE_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        int length = std::snprintf(path, size, "/dev/ttyS%u", number - 1);
        if (length < 0 || static_cast<std::size_t>(length) >= size) return MappedKind::None;
        return MappedKind::Tty;
    }
    // A named map decides alone: a COM port without an entry does not open. It never falls
    // through to the machine's own /dev/ttyS ports, where something else may be connected.
    int length = std::snprintf(path, size, "%s/COM%u", dir, number);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        DescribeOpenFailure(why, "%s/COM%u: path too long", dir, number);
        return MappedKind::None;
    }
    struct stat entry {};
    if (lstat(path, &entry) != 0) {
        const int error = errno;
        char text[128];
        struct stat folder {};
        if (error == ENOENT && stat(dir, &folder) != 0)
            DescribeOpenFailure(why, "%s: the device map (KORVA_DEVICE_DIR) does not exist", dir);
        else if (error == ENOENT)
            DescribeOpenFailure(why, "%s: no entry for COM%u in the device map", path, number);
        else
            DescribeOpenFailure(why, "%s: %s", path, ErrorText(error, text, sizeof text));
        return MappedKind::None;
    }
    if (S_ISLNK(entry.st_mode) || S_ISCHR(entry.st_mode)) return MappedKind::Tty;
    if (S_ISREG(entry.st_mode) && HoldsNetworkUrl(path)) return MappedKind::Network;
    DescribeOpenFailure(why, "%s: names no device (a link to a tty, a tty, or an rfc2217:// URL)",
                        path);
    return MappedKind::None;
}

bool DescribeDeviceMapProblem(char* text, std::size_t size) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver never changes its environment.
    const char* dir = std::getenv("KORVA_DEVICE_DIR");
    if (dir == nullptr || dir[0] == '\0') return false;
    struct stat folder {};
    if (stat(dir, &folder) == 0 && S_ISDIR(folder.st_mode)) return false;
    char error[128];
    std::snprintf(
        text, size, "%s: %s", dir,
        errno == ENOENT || errno == 0 ? "does not exist" : ErrorText(errno, error, sizeof error));
    return true;
}

SerialDevice* OpenMappedDevice(const char* name, OpenFailure* why) {
    char path[PATH_MAX];
    switch (MapDeviceName(name, path, sizeof path, why)) {
        case MappedKind::Tty:
            return OpenTtyDevice(path, why);
        case MappedKind::Network: {
            char url[256];
            if (!ReadNetworkUrl(path, url)) {
                DescribeOpenFailure(why, "%s: names no device", path);
                return nullptr;
            }
            return Rfc2217Open(url, why);
        }
        case MappedKind::None:
            break;
    }
    return nullptr;
}

}  // namespace platform
