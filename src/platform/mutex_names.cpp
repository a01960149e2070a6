#include "platform/mutex_names.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

namespace platform {
namespace {

std::mutex g_lock;
char g_namespace[64] = {};
bool g_namespaceRead = false;

}  // namespace

void SetMutexNamespace(const char* prefix) {
    std::lock_guard<std::mutex> guard(g_lock);
    // nullptr: back to what the process would have without it (read again at the next open).
    g_namespaceRead = prefix != nullptr;
    std::snprintf(g_namespace, sizeof g_namespace, "%s", prefix ? prefix : "");
}

bool MutexObjectName(const char* leading, const char* name, char* out, std::size_t size) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_namespaceRead) {
        g_namespaceRead = true;
        // Set, even to the empty string, it is used as it is: processes that share a pool's
        // locks name the same namespace.
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver never changes its environment.
        if (const char* prefix = std::getenv("KORVA_MUTEX_NAMESPACE"))
            std::snprintf(g_namespace, sizeof g_namespace, "%s", prefix);
        else
            DefaultMutexNamespace(g_namespace, sizeof g_namespace);
    }
    const int length = std::snprintf(out, size, "%s%s%s", leading, g_namespace, name);
    return length >= 0 && static_cast<std::size_t>(length) < size;
}

}  // namespace platform
