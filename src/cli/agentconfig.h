#pragma once
// Limits of an agent's settings that both the agent commands and the service
// agree on, kept apart from any one command so other callers can check a
// value before sending it.

#include <cstdint>

#include "base/error.h"

namespace kelm::cli {

// The concurrency limit an agent may be given, inclusive.
inline constexpr int32_t kMinMaxConcurrentTasks = 1;
inline constexpr int32_t kMaxMaxConcurrentTasks = 50;

// No error for a value from 1 to 50; otherwise "must be between 1 and 50".
// Callers wrap it with the name and value of whatever carried the number.
Error ValidateMaxConcurrentTasks(int32_t n);

}  // namespace kelm::cli
