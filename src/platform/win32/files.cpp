// Opening the files a cold start reads, refusing anything but a regular file of a sane size.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

void Refuse(const char* why, uint64_t maxBytes, char* refusal, std::size_t size) {
    if (std::strcmp(why, "larger than") == 0)
        std::snprintf(refusal, size, "larger than %llu bytes",
                      static_cast<unsigned long long>(maxBytes));
    else
        std::snprintf(refusal, size, "%s", why);
}

}  // namespace

std::FILE* OpenRegularFile(const char* path, uint64_t maxBytes, char* refusal,
                           std::size_t refusalSize) {
    if (refusalSize > 0) refusal[0] = '\0';
    const char* why = nullptr;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return nullptr;
    struct _stat64 info {};
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFREG) == 0) {
        why = "not a regular file";
    } else if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        why = "larger than";
    }
    if (why == nullptr) return file;
    std::fclose(file);
    Refuse(why, maxBytes, refusal, refusalSize);
    return nullptr;
}

}  // namespace platform
