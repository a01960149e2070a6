// What the Win32 serial backend shows its tests beyond the platform seam.
#pragma once

#include <windows.h>

#include "platform/platform.h"

namespace platform {

// The system's handle behind a device this backend opened, so that a test can read the settings
// with the system's own calls; INVALID_HANDLE_VALUE for any other device or one not open.
HANDLE CommHandleOf(SerialDevice* device);

}  // namespace platform
