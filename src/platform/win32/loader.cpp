// The DLL imports the host's services from ZUNPRO.DLL by name of that library: the loader cannot
// bind them anywhere else.
#include "platform/platform.h"

namespace platform {

bool IsInTheCLibrary(const void*, const char*) {
    return false;
}

}  // namespace platform
