#pragma once
// Reading an agent failure's free text: Classify names what went wrong (one
// "agent_error.<class>" code per text), so the server can count failures by
// cause and the daemon can decide whether to resume or retry; the
// predicates answer narrower questions other parts ask (UnresumableHistory
// lives in unresumable_history.h).
//
// Pure functions of the text: no state, no errors, nothing thrown, any size
// and any bytes (invalid UTF-8 included). Matching is linear in the text's
// length; the few patterns are compiled on first use, so a program that
// never classifies pays nothing for them. Safe for concurrent use.

#include <string>
#include <string_view>

namespace kelm::agent {

// One of "agent_error." followed by unknown, provider_capacity_or_rate_limit,
// context_overflow, missing_config, provider_auth_or_access,
// provider_quota_limit, provider_server_error, provider_network,
// model_not_found_or_unavailable, empty_or_unparseable_output,
// agent_timeout, runtime_missing_executable, runtime_version_unsupported or
// process_failure. The first matching test in that fixed order wins, except
// that a bare mention of a token limit counts as context overflow only when
// the text is not a quota or rate-limit refusal ("429 Rate limit reached …
// tokens per min … Limit 30000" is a rate limit, not an overflow a fresh
// session could mend).
std::string Classify(std::string_view text);

// The text says no LLM provider is configured.
bool ProviderUnconfigured(std::string_view text);

// A short completion (1 to 320 bytes after trimming) that says the context
// window is exhausted and cannot be compacted.
bool ContextExhaustedCompletion(std::string_view text);

// The agent could not resolve its authentication method.
bool AuthMethodUnresolved(std::string_view text);

}  // namespace kelm::agent
