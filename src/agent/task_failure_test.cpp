/*
 * Pins the failure codes to sample texts, with the emphasis on order: several samples satisfy two
 * tests at once and show which one must win. Further tests feed in malformed and very large input
 * and check the narrower predicates, including the exact length at which a completion stops being
 * considered. The numbers in the sample table follow the sequence of tests inside Classify, so
 * moving a test there means revisiting the samples here.
 */
#include "agent/task_failure.h"

#include <string>

#include <gtest/gtest.h>

namespace kelm::agent {
namespace task_failure_test {
namespace {

// Some samples guard a boundary rather than a phrase. "4031 widgets" and "error 5034 occurred"
// hold a status number inside a longer one and must stay unknown. "Rate limit: the context length
// of this model is 8k" is an overflow because the explicit context phrases are tried before the
// rate-limit test. The cursor text without the stderr marker fails the network test and falls
// through to process_failure by its "exit status".
TEST(Classify, EachStepAndItsPlaceInTheOrder) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // 1: nothing to read.
      {"", "agent_error.unknown"},
      {" \t\n", "agent_error.unknown"},
      {"the agent said something odd", "agent_error.unknown"},
      // 2 before 3: a concurrent limit that also names the context length.
      {"Concurrent request limit exceeded; context length 200000", "agent_error.provider_capacity_or_rate_limit"},
      // 3: explicit phrases, the package list, and a bare token limit.
      {"This model's maximum context length is 128000 tokens", "agent_error.context_overflow"},
      {"error: model_context_window_exceeded", "agent_error.context_overflow"},
      {"Prompt Is Too Long", "agent_error.context_overflow"},
      {"max_tokens limit reached", "agent_error.context_overflow"},
      // The bare test does not hide a rate limit or a quota.
      {"429 Rate limit reached for gpt-4 in organization org-x on tokens per min (TPM): Limit 30000, Used 29000",
       "agent_error.provider_capacity_or_rate_limit"},
      {"You exceeded your current quota of tokens; limit 1000000", "agent_error.provider_quota_limit"},
      {"Rate limit: the context length of this model is 8k", "agent_error.context_overflow"},
      // 4
      {"OPENAI_API_KEY is missing", "agent_error.missing_config"},
      {"missing environment variable: ANTHROPIC_BASE_URL", "agent_error.missing_config"},
      {"An API key is required", "agent_error.missing_config"},
      {"No LLM provider configured", "agent_error.missing_config"},
      // 5
      {"HTTP 403 from provider", "agent_error.provider_auth_or_access"},
      {"Not logged in · Please run /login", "agent_error.provider_auth_or_access"},
      {"4031 widgets", "agent_error.unknown"},
      // 6
      {"402 Payment Required", "agent_error.provider_quota_limit"},
      {"You\u2019ve hit your limit \u00b7 resets 3pm", "agent_error.provider_quota_limit"},
      {"You've hit your limit", "agent_error.provider_quota_limit"},
      // 7 before 8: an overloaded 529 is capacity, not a server error.
      {"529 Overloaded", "agent_error.provider_capacity_or_rate_limit"},
      {"No capacity available for model", "agent_error.provider_capacity_or_rate_limit"},
      // 8
      {"upstream answered 503", "agent_error.provider_server_error"},
      {"502 Bad Gateway", "agent_error.provider_server_error"},
      {"error 5034 occurred", "agent_error.unknown"},
      // 9: the pi and cursor forms, and the plain phrases.
      {"Connection error.", "agent_error.provider_network"},
      {"connection error.; pi exited with error: exit status 1", "agent_error.provider_network"},
      {"Request timed out.; omp exited with error: exit status 1", "agent_error.provider_network"},
      {"connection error. and then some", "agent_error.unknown"},
      {"cursor-agent exited with error: exit status 1; cursor stderr:   Error: [unavailable] connect ETIMEDOUT "
       "1.2.3.4:443",
       "agent_error.provider_network"},
      {"Error: [unavailable] connect ETIMEDOUT 1.2.3.4:443", "agent_error.provider_network"},
      {"cursor-agent exited with error: exit status 1 Error: [unavailable] connect ETIMEDOUT 1.2.3.4:443",
       "agent_error.process_failure"},
      {"dial tcp 10.0.0.1:443: connect: connection refused", "agent_error.provider_network"},
      // 10
      {"Model claude-9 not found", "agent_error.model_not_found_or_unavailable"},
      // 11 to 15
      {"claude returned empty output", "agent_error.empty_or_unparseable_output"},
      {"codex timed out after 2h0m0s", "agent_error.agent_timeout"},
      {"fork/exec /x/agent: exec format error", "agent_error.runtime_missing_executable"},
      {"gemini 0.1 is below the minimum supported version 0.2", "agent_error.runtime_version_unsupported"},
      {"agent process: exit status 2", "agent_error.process_failure"},
      {"panic: runtime error", "agent_error.process_failure"},
  };
  // The text is printed on a mismatch because the code alone would not tell which sample failed.
  for (const auto& c : cases) EXPECT_EQ(Classify(c.text), c.want) << c.text;
}

// The length 9 in the first check covers eight bytes of text and the literal's closing NUL, so a
// zero byte is read along with the invalid UTF-8, and the 503 between them must still be found.
TEST(Classify, AnyBytesAnySize) {
  // Invalid UTF-8 and huge texts are read, never thrown on.
  EXPECT_EQ(Classify(std::string("\xff\xfe 503 \xc3", 9)), "agent_error.provider_server_error");
  // 4 << 20 is 4194304 bytes of filler; the only telling phrase comes after it, so the search has
  // to reach the very end.
  std::string big(4 << 20, 'a');
  big += " exit status 1";
  EXPECT_EQ(Classify(big), "agent_error.process_failure");
}

TEST(TaskFailurePredicates, ShortCompletionsAndPhrases) {
  const std::string exhausted = "Prompt is too long. The conversation cannot be compacted.";
  EXPECT_TRUE(ContextExhaustedCompletion(exhausted));
  EXPECT_TRUE(ContextExhaustedCompletion("  Conversation too long, press Esc twice to go back  "));
  EXPECT_TRUE(ContextExhaustedCompletion("Compaction failed: could not be reduced below the context limit"));
  EXPECT_FALSE(ContextExhaustedCompletion("Prompt is too long."));  // one phrase of the pair
  EXPECT_FALSE(ContextExhaustedCompletion("   "));
  // 320 bytes after trimming is the longest text considered.
  std::string at320 = exhausted + std::string(320 - exhausted.size(), '.');
  // The sentence is 57 bytes long, so 263 dots bring it to 320. With the newline and two spaces
  // added below, the raw text has 323 bytes and still passes, which shows that trimming comes
  // before measuring; one more dot makes 321 and is refused.
  ASSERT_EQ(at320.size(), 320u);
  EXPECT_TRUE(ContextExhaustedCompletion("\n" + at320 + "  "));
  EXPECT_FALSE(ContextExhaustedCompletion(at320 + "."));

  EXPECT_TRUE(ProviderUnconfigured("Error: No LLM provider configured."));
  EXPECT_FALSE(ProviderUnconfigured(""));
  EXPECT_TRUE(AuthMethodUnresolved("Could not resolve authentication method. Expected apiKey"));
  // A general authentication failure must not count, since the predicate wants the one specific
  // phrase.
  EXPECT_FALSE(AuthMethodUnresolved("authentication failed"));
}

}  // namespace
}  // namespace task_failure_test
}  // namespace kelm::agent
