// Stopping on SIGINT, SIGTERM and SIGHUP as a daemon's tool does: the driver is stopped, its
// ports closed and their lock files removed, and then the program ends. A signal that killed the
// program at once would leave the lock files behind, and in a sticky /var/lock nobody else could
// remove them.
#pragma once

#include <functional>

// Blocks the three signals in the calling thread. Called first thing in main, before any thread
// exists, so that every thread (the driver's too) inherits the mask and the signals reach only
// the waiter that StopOnSignals starts, or PendingStopSignal.
void BlockStopSignals();

// Starts the thread that takes the signals. On the first it writes what it does to standard
// error, calls `stop` on a thread of its own and then ends the process with 128 + the signal's
// number through exit(), which lets the library go (its ports, their lock files). A second
// signal while `stop` runs ends the process at once the same way.
void StopOnSignals(std::function<void()> stop);

// For a program that takes the signals itself between steps: the signal waiting, 0 when none.
int PendingStopSignal();

// Ends the process with 128 + `signal` (exit(), so the library is let go); never returns.
[[noreturn]] void ExitForSignal(int signal);

// Runs a command with /bin/sh as system() does, but with the signals unblocked in the child, so
// that it can be interrupted and ended like any other program. The exit status as system()'s.
int RunShell(const char* command);
