// A guard for long multi-threaded runs: a thread stuck for good (a call that never returns)
// would hang the run instead of failing it. The watchdog ends the process with a message naming
// the phase the run was in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// Fails the run with a message when it has not ended within its bound: a thread is stuck.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds bound)
        : thread_([this, bound] {
              std::unique_lock<std::mutex> guard(lock_);
              if (!ended_.wait_for(guard, bound, [this] { return done_; })) {
                  std::fprintf(stderr,
                               "FAILED: the run did not end within %lld s; a thread is "
                               "stuck (%s)\n",
                               static_cast<long long>(bound.count()), phase_.load());
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    void Phase(const char* phase) { phase_ = phase; }

  private:
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::atomic<const char*> phase_{"starting"};
    std::thread thread_;
};

