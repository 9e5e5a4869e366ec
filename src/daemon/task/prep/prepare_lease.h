#pragma once
// The preparation lease of a claimed task. Between the claim and the start
// call the server holds the claim only for a limited time; while the daemon
// still prepares (waits for a local directory, fetches skills, prepares a
// work directory) a small worker renews that lease at a fixed period.
//
// Daemon::startTaskPrepareLeaseExtender (daemon/lifecycle/daemon.h, "claim loop and
// task worker" block) starts one for a task and hands back the stop
// function; the worker itself is startPrepareLeaseWorker below, which knows
// nothing of tasks or servers so that its timing can be shown on its own.

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::daemon::task {

// Each renewal request is cut after this long, so one hanging request
// cannot swallow the next renewal.
inline constexpr Duration kPrepareLeaseRequestLimit = std::chrono::seconds(10);

// Stops a running lease worker. May be called any number of times, from any
// thread: the first call cancels the worker and returns once it has ended
// (no renewal is in flight afterwards); later calls return at once (a call
// that overlaps the first waits for it). Dropping every copy without calling
// it stops the worker the same way. An empty function is never returned.
using prepareLeaseStop = std::function<void()>;

// Starts the renewal worker and returns its stop function. The worker ticks
// every period on clock (period <= 0 means kPrepareLeaseRefresh, 15 s); the
// first renewal comes one full period after the start, never at once. Each
// tick calls renew with a child of ctx limited to kPrepareLeaseRequestLimit
// on clock; a renewal that fails is logged on logger at warning level
// "extend task prepare lease failed" with "error", and the ticking goes on
// at its own pace (a slow renewal does not shift later ticks; ticks missed
// while it ran are dropped, not queued). The worker ends when ctx ends or
// the stop function is called, whichever is first.
//
// renew runs on the worker's thread only; it and clock must stay usable
// until the worker has ended. When the worker's thread cannot be made, fails
// with "keep the task's claim leased: start thread: …" and leaves nothing
// armed or running.
Result<prepareLeaseStop> startPrepareLeaseWorker(const Context& ctx, Clock& clock, Duration period,
                                                 const Logger& logger, std::function<Status(const Context&)> renew);

}  // namespace kelm::daemon::task
