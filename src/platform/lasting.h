// Objects that outlive the process's exit handlers: a thread of the driver (or a client's call)
// may still be leaving when they run, and must not find its mutex or condition variable
// destroyed. Made on first use in static storage, never destroyed, no heap.
#pragma once

#include <new>

namespace platform {

template <class T>
T& Lasting() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T;
    return *object;
}

}  // namespace platform
