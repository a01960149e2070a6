// Opening the files a cold start reads, refusing anything but a regular file of a sane size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; O_NOCTTY: a terminal in
    // its place does not become the host's.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    // A failed fstat leaves the mode 0: not a regular file.
    (void)fstat(fd, &info);
    if (S_ISFIFO(info.st_mode)) {
        why = "a named pipe, not a regular file";
    } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        why = "a device, not a regular file";
    } else if (S_ISSOCK(info.st_mode)) {
        why = "a socket, not a regular file";
    } else if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        why = "larger than";
    }
    // Blocking reads again for the reader; a file that refuses it is not read.
    const bool readable = why == nullptr && fcntl(fd, F_SETFL, 0) == 0;
    std::FILE* file = readable ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        close(fd);
        Refuse(why != nullptr ? why : "not readable", maxBytes, refusal, refusalSize);
    }
    return file;
}

}  // namespace platform
