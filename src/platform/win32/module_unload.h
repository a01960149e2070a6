// What the DLL's unload needs to know of the thread service on Windows.
#pragma once

namespace platform {

// True when every thread StartThread began has run its last instruction of the driver (it may
// still be leaving through FreeLibraryAndExitThread). Never waits: DllMain may ask it.
bool ThreadsPastDriverCode();

}  // namespace platform
