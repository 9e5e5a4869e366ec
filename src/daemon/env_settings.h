#pragma once
// Readers of the daemon's environment settings (variables named KELM_…).
// Every reader trims the value first; a value that is empty after trimming
// counts as unset and yields the fallback. None of them keeps state; they
// read the process environment, so they belong to start-up, before worker
// threads exist.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::daemon {

using Duration = std::chrono::nanoseconds;

// The trimmed value, or fallback when it is empty.
std::string envOrDefault(const char* name, std::string_view fallback);

// Unit syntax ("90s", "1h30m") plus a day suffix: every number directly
// followed by "d" becomes that many 24-hour units first (14d is 336h, .5d is
// 12h, 1d12h is 24h12h = 36h). "2days" fails: it reads as "48hays". Errors
// are the duration parser's (`time: unknown unit "hays" in duration
// "48hays"`) or the float reader's for a number out of range.
Result<Duration> parseFlexDuration(std::string_view text);

// fallback when unset; else parseFlexDuration of the trimmed value. Error:
// `NAME: invalid duration "raw": <parser error>`.
Result<Duration> durationFromEnv(const char* name, Duration fallback);

// "1", "true", "yes", "on" (any case) give true; "0", "false", "no", "off"
// false; anything else, unset included, fallback. Never fails.
bool boolFromEnv(const char* name, bool fallback);

// fallback when unset; else a decimal integer with optional sign. Error:
// `NAME: invalid integer "raw": strconv.Atoi: parsing "raw": invalid syntax`.
Result<int64_t> intFromEnv(const char* name, int64_t fallback);

// The variable, trimmed, is empty (unset or blank).
bool envUnset(const char* name);

}  // namespace kelm::daemon
