// The local serial backend and the device map, as the rest of the POSIX platform (and its tests)
// see them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Opens a tty by path for exclusive use: UUCP lock file, open, flock and TIOCEXCL. The device
// starts in raw mode with the line settings it had. nullptr when any step fails. The system
// console is refused.
SerialDevice* OpenTtyDevice(const char* path, OpenFailure* why = nullptr);

// Takes a tty as OpenTtyDevice does and gives it back at once, its settings and modem lines as
// they were: whether the driver could open it, and if not, why. `sysTty` stands for
// /sys/class/tty (nullptr: that one).
bool ProbeTty(const char* path, OpenFailure* why, const char* sysTty = nullptr);

// Whether a device (its device number) is the system console or a virtual console; `sysTty` as
// for ProbeTty.
bool IsSystemConsole(dev_t device, const char* sysTty = nullptr);

// The termios frame bits (CSIZE, PARENB, PARODD, CMSPAR, CSTOPB) for a settings record; false
// when no line can be set up that way.
bool FrameFlags(const Dcb& dcb, uint32_t* cflag);

// strerror for any thread: the text, in `buffer` or a static string of the C library.
const char* ErrorText(int error, char* buffer, std::size_t size);

// The directory that holds the UUCP lock files: KORVA_LOCK_DIR, or /var/lock.
const char* LockDirectory();

enum class MappedKind { None, Tty, Network };
// Where the device map sends a driver device name: a tty path, or the map entry that names a
// network serial port. `path` receives the path in both cases.
MappedKind MapDeviceName(const char* name, char* path, std::size_t size,
                         OpenFailure* why = nullptr);

}  // namespace platform
