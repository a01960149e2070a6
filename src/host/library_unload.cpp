// What the shared library gives back when it is unloaded (dlclose by the host, or the end of the
// process): its devices, with their lock files, and its mappings of the named mutexes, so that a
// host that loads the driver again finds its ports free. Linked into the shared library only: a
// program linked with the driver's objects ends with the process and has nothing to give back.
//
// The destructor never waits for the driver's thread. While that thread runs, it holds the
// library (platform thread service), so an unload by the host cannot reach here before it has
// ended; only the end of the process can, and then the thread may still be inside a device.
#include "platform/platform.h"
#include "serial/serial.h"

namespace {

__attribute__((destructor)) void ReleaseAtUnload() {
    if (!platform::WaitThreadsEnded(0)) {
        // The process ends with the driver running: only the lock files go, which would
        // otherwise stay until the next run takes them over as stale.
        platform::DropLockFiles();
        return;
    }
    ReleasePortDevices();
    platform::MutexCloseAll();
    platform::ReleaseThreadService();
}

}  // namespace
