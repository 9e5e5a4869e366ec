/*
 * Table-driven checks of the four classifiers. Each test fills an array of named cases and hands
 * the results to Check, which compares code and flag and prints the case name on failure. The
 * Codex test runs every row through both resume classifiers, so a row that one of them matches
 * also proves that the other stays silent.
 */
#include "daemon/support/poisoned.h"

#include <string>

#include <gtest/gtest.h>

namespace kelm::daemon::support {
namespace poisoned_test {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string_view want;  // empty: no match
};

// One expected value covers both fields: an empty want demands an empty code and matched false,
// any other demands that code and matched true. EXPECT_EQ does not stop the test, so the remaining
// cases still run after a failure.
void Check(const Case& c, poisonedMatch got) {
  EXPECT_EQ(got.code, c.want) << c.name;
  EXPECT_EQ(got.matched, !c.want.empty()) << c.name;
}

TEST(Poisoned, Output) {
  // 30 bytes long. The exact case therefore adds 320 - 30 = 290 letters, while the case with a
  // blank and 300 letters comes to 331 bytes and is over the limit.
  const std::string limit = "I reached the iteration limit.";
  const Case cases[] = {
      {"phrase with capital and full stop", limit, kFailureIterationLimit},
      {"second phrase", "  Please PUT YOUR FINAL UPDATE INSIDE THE CONTENT STRING\n", kFailureAgentFallbackMessage},
      {"inside more than 320 bytes", limit + " " + std::string(300, 'x'), ""},
      {"exactly 320 bytes", limit + std::string(320 - limit.size(), 'x'), kFailureIterationLimit},
      {"padded with blanks beyond 320 bytes", std::string(400, ' ') + limit + std::string(400, '\n'),
       kFailureIterationLimit},
      {"context exhaustion wins over the table",
       "Prompt is too long and cannot be compacted. I reached the iteration limit.", kFailureContextOverflow},
      {"blank", " \n\t ", ""},
      {"empty", "", ""},
      {"ordinary answer", "Done: the tests pass.", ""},
      {"invalid UTF-8 around the phrase", "\xff i reached the iteration limit \xfe", kFailureIterationLimit},
  };
  for (const auto& c : cases) Check(c, classifyPoisonedOutput(c.text));
}

TEST(Poisoned, Error) {
  // The two rows on unresumable history hold no "400" and no image phrase, so only
  // agent::UnresumableHistory can make them match. In 914003 the digits 400 stand in the middle,
  // which is enough.
  const Case cases[] = {
      {"invalid request with 400", "API Error: INVALID_REQUEST_ERROR (status 400)", kFailureAPIInvalidRequest},
      {"400 inside a longer number", "invalid_request_error: request id 914003", kFailureAPIInvalidRequest},
      {"invalid request without 400", "invalid_request_error: bad field", ""},
      {"unresumable history without 400",
       "invalid_request_error: messages.3: content must not be empty", kFailureAPIInvalidRequest},
      {"unresumable history alone", "the assistant message at position 4 must have non-empty content",
       kFailureAPIInvalidRequest},
      {"image too large",
       "Image dimensions exceed max allowed size for messages.1.content.0.image.source.base64.data",
       kFailureAPIInvalidRequest},
      {"image too large, one half only", "image dimensions exceed max allowed size", ""},
      {"empty", "", ""},
      {"unrelated", "connection reset by peer", ""},
  };
  for (const auto& c : cases) Check(c, classifyPoisonedError(c.text));
}

TEST(Poisoned, CodexTransportAndTimeout) {
  struct ProviderCase {
    const char* name;
    std::string provider;
    std::string text;
    std::string_view wantTransport;
    std::string_view wantTimeout;
  };
  const std::string overflow = "codex thread/resume failed: bufio.Scanner: Token Too Long";
  const std::string stalled = "Codex semantic inactivity timeout after 10m0s";
  // The provider is compared as a whole name, hence "codex-cli" is refused although it contains
  // "codex".
  const ProviderCase cases[] = {
      {"overflow", "codex", overflow, kFailureCodexResumeOversized, ""},
      {"provider with blanks and capitals", " Codex ", overflow, kFailureCodexResumeOversized, ""},
      {"overflow of any length", "codex", overflow + std::string(100000, 'x'), kFailureCodexResumeOversized, ""},
      {"other provider", "claude", overflow, "", ""},
      {"provider that only contains codex", "codex-cli", overflow, "", ""},
      {"semantic inactivity", "codex", stalled, "", kFailureCodexSemanticInactivity},
      {"no progress", "CODEX", "codex app-server no progress timeout (first turn)", "",
       kFailureCodexSemanticInactivity},
      {"plain timeout", "codex", "codex timed out after 2h0m0s", "", ""},
      {"stall for another provider", "opencode", stalled, "", ""},
      {"empty text", "codex", "", "", ""},
  };
  for (const auto& c : cases) {
    // The row's text serves as error text here and as timeout text in the next call.
    Check({c.name, c.text, c.wantTransport}, classifyResumeUnsafeTransport(c.provider, c.text));
    Check({c.name, c.text, c.wantTimeout}, classifyResumeUnsafeTimeout(c.provider, c.text));
  }
}

}  // namespace
}  // namespace poisoned_test
}  // namespace kelm::daemon::support
