/*
 * Turns the texts of an agent run into failure codes by substring search. Each classifier returns
 * either an empty poisonedMatch or one built by match(), so the code and the flag are set
 * together. Phrases are searched for in a lower-cased copy, while the agent:: predicates get the
 * text as it came in. The two resume classifiers ask isCodex first and leave the text unread for
 * another provider.
 */
#include "daemon/support/poisoned.h"

#include <array>
#include <string>
#include <utility>

#include "agent/codex/codex_args.h"
#include "agent/task_failure.h"
#include "agent/unresumable_history.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::daemon::support {
namespace {

// Outputs longer than this are real answers, even when they mention a
// fallback phrase.
constexpr std::size_t kPoisonedOutputMaxBytes = 320;

// Phrases must be written in lower case, since they are compared with lower-cased output; a
// capital here would never match. If an output holds both phrases, the earlier entry decides.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kFallbackPhrases = {{
    {"i reached the iteration limit", kFailureIterationLimit},
    {"put your final update inside the content string", kFailureAgentFallbackMessage},
}};

poisonedMatch match(std::string_view code) { return {code, true}; }

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

bool isCodex(std::string_view provider) {
  std::string_view p = TrimSpace(provider);
  // A rune is at most 4 bytes and stays at least 1 when lower-cased, so a
  // name of more than 20 bytes cannot become the 5 of "codex"; a huge name
  // is thus never copied.
  if (p.empty() || p.size() > 4 * std::string_view("codex").size()) return false;
  return ToLower(p) == "codex";
}

}  // namespace

poisonedMatch classifyPoisonedOutput(std::string_view output) {
  // Asked on the untrimmed output and ahead of the size limit, so the 320 bytes do not bound this
  // check.
  if (agent::ContextExhaustedCompletion(output)) return match(kFailureContextOverflow);
  // Trimming comes before measuring: a phrase of 30 bytes between two runs of 400 blanks counts as
  // 30, not 830.
  std::string_view trimmed = TrimSpace(output);
  if (trimmed.empty() || trimmed.size() > kPoisonedOutputMaxBytes) return {};
  const std::string lower = ToLower(trimmed);
  for (const auto& [phrase, code] : kFallbackPhrases) {
    if (contains(lower, phrase)) return match(code);
  }
  return {};
}

poisonedMatch classifyPoisonedError(std::string_view errorText) {
  if (errorText.empty()) return {};
  const std::string lower = ToLower(errorText);
  if ((contains(lower, "image dimensions exceed max allowed size") && contains(lower, "image.source.base64.data")) ||
      (contains(lower, "invalid_request_error") && contains(lower, "400")) ||
      agent::UnresumableHistory(errorText)) {
    return match(kFailureAPIInvalidRequest);
  }
  return {};
}

poisonedMatch classifyResumeUnsafeTransport(std::string_view provider, std::string_view errorText) {
  if (isCodex(provider) && agent::CodexResumeOverflowError(errorText)) return match(kFailureCodexResumeOversized);
  return {};
}

poisonedMatch classifyResumeUnsafeTimeout(std::string_view provider, std::string_view timeoutText) {
  if (!isCodex(provider) || timeoutText.empty()) return {};
  const std::string lower = ToLower(timeoutText);
  if (contains(lower, "codex semantic inactivity timeout") || contains(lower, "codex app-server no progress timeout")) {
    return match(kFailureCodexSemanticInactivity);
  }
  return {};
}

}  // namespace kelm::daemon::support
