/*
 * Sorts the text of a failed agent run into one error code by lower-casing it once, then trying
 * substring and number tests from top to bottom and returning at the first hit. The place of a
 * test therefore matters as much as its phrases, and broad words such as "signal" or "exit status"
 * come last. The quota and rate-limit tests serve twice: first to keep a refusal from being read
 * as an overflow, later to give their own codes. Phrases are compared with lowered text, so a new
 * one must be written in lower case.
 */
#include "agent/task_failure.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

using Phrases = std::initializer_list<std::string_view>;

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

bool containsAny(std::string_view text, Phrases phrases) {
  for (std::string_view p : phrases) {
    if (contains(text, p)) return true;
  }
  return false;
}

// Numbers that stand alone (not part of a longer run of digits). Compiled
// on first use: kelm starts far more often than it classifies.
const RE2& status5xx() {
  // The neighbours of the number must be non-digits or an end of the text, so "answered 503"
  // matches but "error 5034" does not.
  static const RE2 re("(^|[^0-9])5[0-9][0-9]([^0-9]|$)");
  return re;
}
const RE2& status401or403() {
  static const RE2 re("(^|[^0-9])(401|403)([^0-9]|$)");
  return re;
}
const RE2& status402() {
  static const RE2 re("(^|[^0-9])402([^0-9]|$)");
  return re;
}
const RE2& status429or529() {
  // 529 also fits the 5xx pattern, so Classify has to run this test before the server-error one.
  static const RE2 re("(^|[^0-9])(429|529)([^0-9]|$)");
  return re;
}

bool matches(std::string_view text, const RE2& re) { return RE2::PartialMatch(text, re); }

// Context-overflow phrases other readers of provider errors share.
constexpr std::string_view contextOverflowPhrases[] = {"context window limit", "model_context_window_exceeded",
                                                       "prompt_too_long"};

bool isQuotaLimit(std::string_view lower) {
  // The apostrophe in "you've" is listed both plain and as U+2019, since lower-casing does not
  // make them one.
  return matches(lower, status402()) ||
         containsAny(lower, {"insufficient_balance", "balance is too low", "monthly usage limit", "usage limit",
                             "you've hit your limit", "you\u2019ve hit your limit", "credits", "quota"});
}

bool isCapacityOrRateLimit(std::string_view lower) {
  return matches(lower, status429or529()) || containsAny(lower, {"rate limit", "overloaded", "no capacity available"});
}

// The pi and omp backends report a failed run as the provider's message,
// "; ", the program's name and " exited with error: " and the cause.
bool isPiProviderNetworkError(std::string_view lower) {
  for (std::string_view msg : {"connection error.", "request timed out."}) {
    if (lower == msg) return true;
    if (!lower.starts_with(msg)) continue;
    // The message's full stop is part of msg, so for "connection error.; pi exited with error:
    // exit status 1" the rest begins at the semicolon, while "connection error. and then some"
    // leaves " and then some" and is refused.
    std::string_view rest = lower.substr(msg.size());
    if (rest.starts_with("; pi exited with error: ") || rest.starts_with("; omp exited with error: ")) return true;
  }
  return false;
}

bool isCursorProviderNetworkError(std::string_view lower) {
  constexpr std::string_view kExited = "cursor-agent exited with error: ";
  constexpr std::string_view kStderr = "; cursor stderr: ";
  // Text with this prefix counts only by what follows the stderr marker; without the marker the
  // answer is no, even if the connect error appears further on. Text without the prefix is tested
  // from its own start.
  if (lower.starts_with(kExited)) {
    size_t at = lower.find(kStderr);
    if (at == std::string_view::npos) return false;
    lower = TrimSpace(lower.substr(at + kStderr.size()));
  }
  return lower.starts_with("error: [unavailable] connect etimedout ");
}

}  // namespace

std::string Classify(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return "agent_error.unknown";
  const std::string lower = ToLower(trimmed);
  // This is a view into lower, so lower must stay alive and unchanged until the last test.
  const std::string_view t = lower;

  if (contains(t, "concurrent request limit")) return "agent_error.provider_capacity_or_rate_limit";
  if (containsAny(t, {"context length", "context_length_exceeded", "maximum context", "prompt is too long",
                      "context size has been exceeded"}) ||
      std::any_of(std::begin(contextOverflowPhrases), std::end(contextOverflowPhrases),
                  [&](std::string_view p) { return contains(t, p); })) {
    return "agent_error.context_overflow";
  }
  // A bare "token … limit" is read as an overflow only when the text is not
  // a quota or rate-limit refusal, which mention tokens per minute and their
  // limit too; those are not mended by a fresh session.
  if (contains(t, "token") && contains(t, "limit") && !isQuotaLimit(t) && !isCapacityOrRateLimit(t)) {
    return "agent_error.context_overflow";
  }
  if (contains(t, "missing environment variable") || (contains(t, "missing") && contains(t, "api_key")) ||
      (contains(t, "api key") && contains(t, "required")) || contains(t, "no llm provider configured") ||
      contains(t, "no provider configured")) {
    return "agent_error.missing_config";
  }
  if (matches(t, status401or403()) ||
      containsAny(t, {"unauthorized", "login required", "not logged in", "please login again", "refresh token",
                      "invalid api key", "access token", "subscription access", "does not have access",
                      "you may not have access"})) {
    return "agent_error.provider_auth_or_access";
  }
  // Quota goes first, so "429 quota exceeded" is a quota limit although its number also fits the
  // rate-limit test.
  if (isQuotaLimit(t)) return "agent_error.provider_quota_limit";
  if (isCapacityOrRateLimit(t)) return "agent_error.provider_capacity_or_rate_limit";
  if (containsAny(t, {"server had an error", "provider returned error", "internal error", "service unavailable",
                      "bad gateway"}) ||
      matches(t, status5xx())) {
    return "agent_error.provider_server_error";
  }
  // This has to precede the process tests: "connection error.; pi exited with error: exit status
  // 1" also contains "exit status".
  if (isPiProviderNetworkError(t) || isCursorProviderNetworkError(t) ||
      containsAny(t, {"stream disconnected", "opencode stream ended", "codearts stream ended", "connection closed",
                      "mid-response", "error sending request", "unable to connect", "dial tcp",
                      "connection refused", "connectionrefused", "dns", "i/o timeout", "deadline exceeded",
                      "timeout exceeded while awaiting"})) {
    return "agent_error.provider_network";
  }
  if ((contains(t, "model") && contains(t, "not found")) ||
      containsAny(t, {"unknown model", "selected model", "http 404", "404 page not found"})) {
    return "agent_error.model_not_found_or_unavailable";
  }
  if (containsAny(t, {"returned empty output", "returned no parseable output"})) {
    return "agent_error.empty_or_unparseable_output";
  }
  if (contains(t, "timed out after")) return "agent_error.agent_timeout";
  if (containsAny(t, {"executable not found", "exec format error"})) return "agent_error.runtime_missing_executable";
  if (containsAny(t, {"below the minimum supported version", "requires a newer version"})) {
    return "agent_error.runtime_version_unsupported";
  }
  // These broad words can accompany a cause tested above: "codex timed out after 2h: exit status
  // 1" has already returned as a timeout.
  if (containsAny(t, {"exit status", "signal", "panic", "sigsegv", "process exited", "start codex:",
                      "pipe has been ended", "file already closed", "initialize failed"})) {
    return "agent_error.process_failure";
  }
  return "agent_error.unknown";
}

// One phrase decides, whatever else the text says, so this can be true where Classify gives
// another code, for example when "context length" appears as well.
bool ProviderUnconfigured(std::string_view text) {
  return !text.empty() && contains(ToLower(text), "no llm provider configured");
}

bool ContextExhaustedCompletion(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  // The limit applies after trimming, so surrounding blanks do not use it up; a longer text is
  // refused even if it holds both phrases of a pair.
  if (trimmed.empty() || trimmed.size() > 320) return false;
  const std::string lower = ToLower(trimmed);
  const std::string_view t = lower;
  return (contains(t, "prompt is too long") && contains(t, "cannot be compacted")) ||
         (contains(t, "conversation too long") && contains(t, "press esc twice")) ||
         (contains(t, "compaction failed") && contains(t, "reduced below the context limit"));
}

bool AuthMethodUnresolved(std::string_view text) {
  return !text.empty() && contains(ToLower(text), "could not resolve authentication method");
}

}  // namespace kelm::agent
