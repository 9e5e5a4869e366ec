#pragma once
// Making a thread as a value: a thread the system cannot make (a task limit,
// RLIMIT_NPROC, the address space) is an error of the one caller that asked
// for it, never an exception that ends the process.
#include <functional>
#include <thread>

#include "base/error.h"

namespace kelm {

// Starts fn on a new thread and hands it to the caller, who joins or
// detaches it. Fails with "start thread: …" when the thread cannot be made;
// fn then never runs and is destroyed before this returns. Safe for
// concurrent use.
Result<std::thread> StartThread(std::function<void()> fn);

// How a component makes its threads. Production code passes StartThread;
// tests hand in a function that fails, to show what a refused start leaves.
using ThreadStarter = Result<std::thread> (*)(std::function<void()> fn);

}  // namespace kelm
