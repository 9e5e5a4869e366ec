#pragma once
// Results the task runner must not trust or resume. After an agent run the
// runner asks these classifiers, in its own order, whether
//  - a completed run's output is only the agent's fallback text
//    (classifyPoisonedOutput; the result then becomes "blocked");
//  - a failed run's error leaves the provider conversation unusable
//    (classifyPoisonedError), or a Codex resume overflowed its line limit
//    (classifyResumeUnsafeTransport; the session the run tried to resume is
//    then retired);
//  - a timed-out Codex run stopped for lack of progress
//    (classifyResumeUnsafeTimeout; otherwise the runner's reason is
//    "timeout").
// A match gives the failure-reason code the runner reports.
//
// Pure functions of their texts: no state, nothing thrown, any size and any
// bytes (invalid UTF-8 included). Lower-casing is Unicode; a phrase matches
// as a plain substring. Safe for concurrent use.

#include <string_view>

namespace kelm::daemon::support {

// A classifier's answer. code is empty exactly when matched is false; it
// refers to a string literal of static storage.
struct poisonedMatch {
  std::string_view code;
  bool matched = false;

  friend bool operator==(const poisonedMatch&, const poisonedMatch&) = default;
};

// The codes, as reported to the server.
inline constexpr std::string_view kFailureContextOverflow = "agent_error.context_overflow";
inline constexpr std::string_view kFailureIterationLimit = "iteration_limit";
inline constexpr std::string_view kFailureAgentFallbackMessage = "agent_fallback_message";
inline constexpr std::string_view kFailureAPIInvalidRequest = "api_invalid_request";
inline constexpr std::string_view kFailureCodexResumeOversized = "codex_resume_oversized";
inline constexpr std::string_view kFailureCodexSemanticInactivity = "codex_semantic_inactivity";

// The final output of a completed run. "agent_error.context_overflow" when
// agent::ContextExhaustedCompletion holds (it wins over the table);
// otherwise, for an output of 1 to 320 bytes after trimming white space,
// the first phrase of the table it contains: "i reached the iteration limit"
// gives "iteration_limit", "put your final update inside the content
// string" gives "agent_fallback_message". A longer output never matches, so
// a real answer that quotes a phrase stands; only the trimmed ends and at
// most 320 bytes are looked at.
poisonedMatch classifyPoisonedOutput(std::string_view output);

// The error text of a failed run: "api_invalid_request" when, lower-cased,
// it holds both "image dimensions exceed max allowed size" and
// "image.source.base64.data", or both "invalid_request_error" and "400"
// (anywhere, also inside a longer number), or when agent::UnresumableHistory
// holds for the text as given. An empty text never matches.
poisonedMatch classifyPoisonedError(std::string_view errorText);

// "codex_resume_oversized" when provider, trimmed and lower-cased, is
// "codex" and agent::CodexResumeOverflowError holds for the text (whatever
// its length). The text is not read for another provider.
poisonedMatch classifyResumeUnsafeTransport(std::string_view provider, std::string_view errorText);

// "codex_semantic_inactivity" when provider, trimmed and lower-cased, is
// "codex", the text is not empty and, lower-cased, holds "codex semantic
// inactivity timeout" or "codex app-server no progress timeout".
poisonedMatch classifyResumeUnsafeTimeout(std::string_view provider, std::string_view timeoutText);

}  // namespace kelm::daemon::support
