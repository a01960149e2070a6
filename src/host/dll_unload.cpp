// What KORVA.DLL gives back when the host unloads it (FreeLibrary): the port devices' handles,
// the named mutexes' handles and the thread's handle, so that a host that loads the driver again
// in the same process finds its ports free. Linked into KORVA.DLL only, as library_unload.cpp is
// into the shared library: a program linked with the driver's objects has nothing to give back.
//
// DllMain runs under the loader's lock: it never waits for a thread. While the driver's thread
// runs it holds the DLL (platform thread service), so the host's FreeLibrary cannot unload it
// before the thread is past the driver's code; at the end of the process (lpReserved not NULL)
// the system takes everything back itself, and other threads may have stopped anywhere.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/module_unload.h"
#include "serial/serial.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr && platform::ThreadsPastDriverCode()) {
        ReleasePortDevices();
        platform::MutexCloseAll();
        platform::ReleaseThreadService();
    }
    return TRUE;
}
