// Opening the files a cold start reads, refusing anything but a regular file of a sane size. The
// attributes come from the system rather than the C runtime's stat, whose 64-bit forms XP's
// msvcrt.dll may lack; the reader stops at the size limit all the same if the file grows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

std::FILE* OpenRegularFile(const char* path, uint64_t maxBytes, char* refusal,
                           std::size_t refusalSize) {
    if (refusalSize > 0) refusal[0] = '\0';
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A name that is not there is no refusal: the caller goes on looking.
    if (GetFileAttributesExA(path, GetFileExInfoStandard, &data) == 0) return nullptr;
    const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        std::snprintf(refusal, refusalSize, "not a regular file");
        return nullptr;
    }
    if (size > maxBytes) {
        std::snprintf(refusal, refusalSize, "larger than %llu bytes",
                      static_cast<unsigned long long>(maxBytes));
        return nullptr;
    }
    return std::fopen(path, "rb");
}

}  // namespace platform
