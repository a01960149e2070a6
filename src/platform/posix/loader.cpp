// What the dynamic loader bound: is a function the C library's own definition of its name?
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <gnu/lib-names.h>
#endif

#include "platform/platform.h"

namespace platform {

namespace {

#if defined(LIBC_SO)
constexpr const char* kCLibrary = LIBC_SO;
#else
constexpr const char* kCLibrary = "libc.so";
#endif

}  // namespace

// The address is compared with the symbol the C library itself defines, looked up in the C
// library's own handle. Comparing the objects that hold `function` and some other C library
// function (abort, say) is not enough: in a non-PIE executable that takes that function's
// address, the canonical address is the executable's own PLT entry, so the executable would pass
// for the C library and a host with its own err would be refused.
bool IsInTheCLibrary(const void* function, const char* name) {
    // RTLD_NOLOAD: only the C library already in the process; nothing is loaded.
    void* library = dlopen(kCLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return false;
    const void* own = dlsym(library, name);
    dlclose(library);
    return own != nullptr && own == function;
}

}  // namespace platform
