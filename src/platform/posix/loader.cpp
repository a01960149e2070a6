// What the dynamic loader bound: the object a function's address lies in.
#include <dlfcn.h>

#include <cstdlib>

#include "platform/platform.h"

namespace platform {

bool IsInTheCLibrary(const void* function) {
    Dl_info bound{};
    Dl_info library{};
    if (dladdr(function, &bound) == 0 ||
        dladdr(reinterpret_cast<const void*>(&std::abort), &library) == 0)
        return false;
    return bound.dli_fbase == library.dli_fbase;
}

}  // namespace platform
