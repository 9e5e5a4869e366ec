#pragma once
// Token usage of a Codex run. While the turn runs, the client gathers it from
// the server's notifications (codexClient::updateThreadTokenUsage and
// extractUsageFromMap). When those brought no input and no output tokens, the
// turn driver falls back to Codex's own session files ("rollout" files, one
// JSON record per line under <codex home>/sessions) and reads this thread's
// usage since the run began: scanCodexSessionUsage.
//
// Everything here is safe for concurrent use; the file functions only read.
// Unreadable, vanished or non-regular files are skipped, never reported: the
// fallback is best effort.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "base/gofmt.h"

namespace kelm::agent {

// Codex's counters, as rollout files name them ("input_tokens", …).
struct codexRawTokenUsage {
  int64_t InputTokens = 0;  // cached ones included
  int64_t OutputTokens = 0;
  int64_t CachedInputTokens = 0;
  int64_t CacheReadInputTokens = 0;  // taken as the cached count when that is 0
  int64_t CacheWriteInputTokens = 0;
  int64_t ReasoningOutputTokens = 0;
  friend bool operator==(const codexRawTokenUsage&, const codexRawTokenUsage&) = default;
};

// What a rollout file gives.
struct codexSessionUsage {
  TokenUsage usage;
  std::string model;
};

// Line limits of rollout reading: a longer line ends that file's reading and
// what was read until then stands.
inline constexpr std::size_t kCodexRolloutMaxLine = std::size_t(1) << 20;
inline constexpr std::size_t kCodexRolloutIDBuffer = std::size_t(64) << 10;
inline constexpr std::size_t kCodexRolloutUsageBuffer = std::size_t(256) << 10;
inline constexpr int kCodexRolloutIDLines = 64;

// The camel-case counters of a "thread/tokenUsage/updated" record
// ("inputTokens", …). Numbers count (floats cut toward zero); other types 0.
codexRawTokenUsage codexRawTokenUsageFromV2(const nlohmann::json& obj);

// The cached count is CachedInputTokens, or CacheReadInputTokens when that is
// 0; cache-read then becomes 0.
codexRawTokenUsage normalizeCodexRawTokenUsage(codexRawTokenUsage u);

// Input = input − cached − cache-write, each step clamped at 0; cache-read =
// cached; cache-write as given; no cost.
TokenUsage codexTokenUsage(const codexRawTokenUsage& raw);

// Growth from previous to current, field by field; a counter that went down
// is taken as restarted and counts whole. Cache-read is 0.
codexRawTokenUsage subtractCodexRawTokenUsage(const codexRawTokenUsage& current, const codexRawTokenUsage& previous);

// "sessions" under the configured Codex home (trimmed; else $CODEX_HOME),
// else ~/.codex/sessions; each only when it is an existing directory. Empty
// when neither is.
std::string codexSessionRoot(std::string_view configuredHome);

// The rollout files of a thread: "rollout-*.jsonl" in root and three levels
// below it. Files named "…-<thread>.jsonl" whose session record does not name
// another thread; when none, every file whose session record names the
// thread. Empty for an empty root or a blank thread id.
std::vector<std::string> findCodexSessionRollouts(const std::string& root, std::string_view threadID);

// The "session_meta" record's payload id among the first 64 lines.
std::optional<std::string> readCodexRolloutThreadID(const std::string& path);

// The usage of the thread since `since`, from the newest of its rollout files
// modified at or after since; none when there is none or it counts nothing.
std::optional<codexSessionUsage> scanCodexSessionUsage(SysTime since, std::string_view configuredHome,
                                                       std::string_view threadID, bool resumed);

// The usage one rollout file records after since (nullopt: no limit). On a
// resumed thread the counts before since are the baseline; a count without
// timestamp counts only on a new thread or after a record later than since.
std::optional<codexSessionUsage> parseCodexSessionFileSince(const std::string& path, std::optional<SysTime> since,
                                                            bool resumed);

}  // namespace kelm::agent
