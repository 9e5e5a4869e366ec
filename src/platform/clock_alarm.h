#pragma once
// The kernel timer the real clock's thread sleeps on (base/clock.h).

#include <memory>

#include "base/clock.h"
#include "base/error.h"

namespace kelm::platform {

// A timerfd on the monotonic clock (Linux), a waitable timer (Windows).
// Fails when the system has none to give (out of descriptors).
Result<std::unique_ptr<ClockAlarm>> NewClockAlarm();

}  // namespace kelm::platform
