// Waiting in a test for something that must come about.
#pragma once

#include <chrono>
#include <thread>

// Polls `condition` until it holds; false when the guard ran out first. The guard only turns a
// hang into a failure: it is never a statement about how fast the driver is.
template <class Condition>
bool Eventually(Condition condition, std::chrono::seconds guard = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
