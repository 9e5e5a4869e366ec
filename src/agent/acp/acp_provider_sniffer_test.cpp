// Provider errors picked out of an ACP agent's standard error, and what they
// make of a run that seemed to complete.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/acp/acp_provider_sniffer.h"
#include "agent/unresumable_history.h"

namespace kelm::agent {
namespace acp_provider_sniffer_test {
namespace {

using ::testing::ElementsAreArray;

// Ends in a space so that a level tag such as "[INFO] root:" can follow directly; rows that start
// without it show lines that no logger stamped.
const std::string kStamp = "2025-03-04 05:06:07,890 ";

// One scenario: the chunks go to Write in order, Finalize follows if asked for, and the last three
// fields are the state expected afterwards.
struct sniffRow {
  std::string name;
  // Sets both constructor arguments, the agent's name and the flag, so it also decides whether the
  // expected message begins with "kimi" or "hermes".
  bool kimi;
  // Each element is a separate Write, so where the text is split is part of the scenario.
  std::vector<std::string> chunks;
  bool finalize;
  std::vector<std::string> lines;  // recorded, oldest first
  // Also settles the expected terminalMessage, which has no field of its own.
  bool terminal;
  // Empty just in the rows that expect no recorded lines; a non-terminal error still has a
  // message.
  std::string message;
};

// Covers line assembly, echoed JSON, logger levels, the choice of message and the kimi format. The
// first two rows are a pair: the same unterminated text is recorded only once Finalize runs, and
// then without its trailing carriage returns. The two upstream hiccup warnings are another pair,
// where the cross mark alone turns the error terminal.
TEST(ACPProviderErrorSniffer, RecordsProviderErrorLines) {
  const std::vector<sniffRow> rows = {
      {"a line without its line feed waits", false, {"\u274C BadRequestError: HTTP 400 bad"}, false, {}, false, ""},
      {"finalize takes the last line", false, {"\u274C BadRequestError: HTTP 400 bad\r\r"}, true,
       {"\u274C BadRequestError: HTTP 400 bad"}, true, "hermes provider error: HTTP 400 bad"},
      {"a line split over chunks, ending in CR LF", false,
       {"noise\n\u26A0\uFE0F API call ", "failed (RateLimitError)\r\n", "more noise\n"}, false,
       {"\u26A0\uFE0F API call failed (RateLimitError)"}, false,
       "hermes provider error: \u26A0\uFE0F API call failed (RateLimitError)"},
      {"a JSON value echoed by the root logger is not read",
       false,
       {kStamp + "[INFO] root: {\n"
                 "  \"error\": {\n"
                 "    \"message\": \"Error: invalid key\",\n"
                 "    \"note\": \"brace } bracket ] and quote \\\" inside Error: y\",\n"
                 "    \"list\": [\"[ERROR] BadRequestError: x\"]\n"
                 "  }\n"
                 "}\n"
                 "Error: after the echo\n"},
       false,
       {"Error: after the echo"},
       false,
       "hermes provider error: after the echo"},
      {"a column-one error line ends an echo; an indented one does not",
       false,
       {kStamp + "[DEBUG] root: [\n"
                 "  {\"Error:\": 1},\n"
                 " \u274C BadRequestError: indented\n"
                 "\u274C BadRequestError: messages.1 content must not be empty\n"
                 "  Details: no longer inside the echo\n"},
       false,
       {"\u274C BadRequestError: messages.1 content must not be empty", "Details: no longer inside the echo"},
       true,
       "hermes provider error: messages.1 content must not be empty"},
      {"root's quiet lines are never recorded, other loggers' are", false,
       {kStamp + "[INFO] root: Error: routine\n" + kStamp + "[INFO] hermes.client: Details: model overloaded\n"},
       false, {kStamp + "[INFO] hermes.client: Details: model overloaded"}, false,
       "hermes provider error: model overloaded"},
      {"a warning is recorded but not terminal", false, {kStamp + "[WARNING] hermes: Error: upstream hiccup\n"}, false,
       {kStamp + "[WARNING] hermes: Error: upstream hiccup"}, false, "hermes provider error: upstream hiccup"},
      {"the same warning with a cross mark is terminal", false,
       {"\u274C " + kStamp + "[WARNING] hermes: Error: upstream hiccup\n"}, false,
       {"\u274C " + kStamp + "[WARNING] hermes: Error: upstream hiccup"}, true,
       "hermes provider error: upstream hiccup"},
      {"the detail of the oldest line wins", false,
       {"[ERROR] HTTP 503 first\n[ERROR] AuthenticationError: bad key\nDetails: second\n"}, false,
       {"[ERROR] HTTP 503 first", "[ERROR] AuthenticationError: bad key", "Details: second"}, true,
       "hermes provider error: bad key"},
      {"kimi: status and the following reason", true,
       {"provider.api_error: 401 Unauthorized\nsome other line\nError: invalid api key\n"}, false,
       {"provider.api_error: 401 Unauthorized", "Error: invalid api key"}, true,
       "kimi provider error: provider.api_error: 401 invalid api key"},
      {"kimi: the words after the status", true, {"provider.api_error: 403   Forbidden by policy\n"}, false,
       {"provider.api_error: 403   Forbidden by policy"}, true,
       "kimi provider error: provider.api_error: 403 Forbidden by policy"},
      {"kimi: a bare terminal status", true, {"provider.api_error: 400\n"}, false, {"provider.api_error: 400"}, true,
       "kimi provider error: provider.api_error: 400"},
      {"kimi: a server error is not terminal", true, {"provider.api_error: 500\n"}, false,
       {"provider.api_error: 500"}, false, "kimi provider error: provider.api_error: 500"},
      {"kimi lines mean nothing to other agents", false, {"provider.api_error: 401 Unauthorized\n"}, false, {}, false,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new sniffer for each row, since an echo left open or a line already recorded would
    // otherwise affect the next one.
    acpProviderErrorSniffer s(row.kimi ? "kimi" : "hermes", row.kimi);
    for (const auto& chunk : row.chunks) {
      auto n = s.Write(chunk);
      ASSERT_TRUE(n.has_value());
      // The whole chunk must be reported as taken, even when its end is an unfinished line that is
      // still being held back.
      EXPECT_EQ(*n, chunk.size());
    }
    if (row.finalize) s.Finalize();
    // Compares order and length too, so an extra recorded line fails the row just as a missing one
    // does.
    EXPECT_THAT(s.lines(), ElementsAreArray(row.lines));
    EXPECT_EQ(s.terminal(), row.terminal);
    EXPECT_EQ(s.message(), row.message);
    // For a non-terminal error the two accessors differ: message gives the text while
    // terminalMessage stays empty.
    EXPECT_EQ(s.terminalMessage(), row.terminal ? row.message : "");
  }
}

// Writes ten different lines, each of them twice. Attempts 1 and 2 are pushed out and attempts 3
// to 10 remain, which makes eight.
TEST(ACPProviderErrorSniffer, KeepsTheLastEightDistinctLines) {
  acpProviderErrorSniffer s("hermes");
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) {
    std::string line = "[ERROR] HTTP 500 attempt " + std::to_string(i);
    // The repeat must not take a place of its own: if it did, eight places would hold only
    // attempts 7 to 10, each twice.
    ASSERT_TRUE(s.Write(line + "\n" + line + "\n").has_value());
    if (i > 2) want.push_back(line);
  }
  // A line seen before stays forgotten once it has left the list.
  ASSERT_TRUE(s.Write("[ERROR] HTTP 500 attempt 1\n").has_value());
  // Attempt 1 was written again just before this, so recording it anew would have pushed out
  // attempt 3 and put attempt 1 at the end.
  EXPECT_THAT(s.lines(), ElementsAreArray(want));
  // These lines yield no separate reason, so the message is the oldest kept line whole, with its
  // [ERROR] tag. In the table above, a later line with a reason is preferred to such a line.
  EXPECT_EQ(s.message(), "hermes provider error: [ERROR] HTTP 500 attempt 3");
}

// Uses two-byte characters so that the limit can fall inside one. After the 23-byte prefix 4073
// bytes remain, an odd number, so 2036 characters (4072 bytes) fit and the text before the marker
// is 4095 bytes long.
TEST(ACPProviderErrorSniffer, LongMessagesAreCutOnACharacterBoundary) {
  acpProviderErrorSniffer s("hermes");
  std::string reason;
  for (int i = 0; i < 2500; ++i) reason += "\u00e9";  // 5000 bytes
  ASSERT_TRUE(s.Write("\u274C BadRequestError: " + reason + "\n").has_value());
  // "hermes provider error: " is 23 bytes, so byte 4096 falls inside a
  // character, which is left out whole.
  std::string want = "hermes provider error: " + reason.substr(0, 4072) + "\u2026(truncated)";
  EXPECT_EQ(s.message(), want);
  // The limit is inclusive: exactly 4096 bytes come back unchanged, without a marker.
  EXPECT_EQ(acpTruncateError(std::string(4096, 'x')), std::string(4096, 'x'));
  // The marker is added after the cut and not counted in the limit, so a shortened text is longer
  // than 4096 bytes.
  EXPECT_EQ(acpTruncateError(std::string(4097, 'x')), std::string(4096, 'x') + "\u2026(truncated)");
}

// A piece of standard error and whether it shows that the conversation's history itself is being
// refused.
struct poisonRow {
  std::string stderrText;
  bool poisoned;
};

// Two things are needed together: a terminal error and wording that ties empty content to a
// particular message. The third row has the first row's wording but is only a warning; the fourth
// is terminal but points to no message.
TEST(ACPProviderErrorSniffer, PoisonedHistoryNeedsATerminalError) {
  const std::vector<poisonRow> rows = {
      {"\u274C BadRequestError: messages.3: content must not be empty\n", true},
      {"[ERROR] Non-retryable: message at position 2 with role 'assistant' must have non-empty content\n", true},
      {kStamp + "[WARNING] hermes: Error: messages.3: content must not be empty\n", false},
      {"\u274C BadRequestError: content must not be empty\n", false},
      {"\u274C AuthenticationError: invalid key\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stderrText);
    acpProviderErrorSniffer s("hermes");
    // Each row ends in a line feed, so its line is complete without Finalize.
    ASSERT_TRUE(s.Write(row.stderrText).has_value());
    EXPECT_EQ(s.isPoisonedHistory(), row.poisoned);
  }
}

// How a run ended, with its standard error and its answer, and the status and error it should have
// after promotion.
struct promoteRow {
  std::string name;
  std::string status;
  std::string stderrText;
  std::string output;
  std::string wantStatus;
  std::string wantError;
};

// Only a completed run can be turned into a failed one. A terminal error does so whatever the
// answer says; a non-terminal one does so only if the answer is blank or reports that the retries
// are spent. In that last case a reason recorded from standard error is preferred to the answer's
// own sentence.
TEST(PromoteACPResultOnProviderError, CompletedRunsWithProviderErrorsFail) {
  const std::vector<promoteRow> rows = {
      {"terminal error fails even a run with an answer", "completed", "\u274C AuthenticationError: bad key\n",
       "Sorry, something went wrong.", "failed", "hermes provider error: bad key"},
      {"retries spent, nothing on stderr", "completed", "", "I tried.\nAPI call failed after 3 retries.\n", "failed",
       "hermes provider error: API call failed after 3 retries"},
      {"retries spent, a recorded reason", "completed", kStamp + "[WARNING] hermes: Error: rate limited\n",
       "API call failed after 1 retry", "failed", "hermes provider error: rate limited"},
      {"non-terminal errors and an answer", "completed", kStamp + "[WARNING] hermes: Error: rate limited\n",
       "Here is the fix.", "completed", ""},
      {"non-terminal errors and no answer", "completed", kStamp + "[WARNING] hermes: Error: rate limited\n", " \n",
       "failed", "hermes provider error: rate limited"},
      {"no answer and no errors", "completed", "just chatter\n", "", "completed", ""},
      {"other statuses are left alone", "timeout", "\u274C AuthenticationError: bad key\n", "", "timeout",
       "run timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    acpProviderErrorSniffer s("hermes");
    ASSERT_TRUE(s.Write(row.stderrText).has_value());
    // The timed-out row brings its own error, which must come back unchanged although the sniffer
    // holds a terminal one.
    std::string errText = row.status == "timeout" ? "run timed out" : "";
    auto [status, err] = promoteACPResultOnProviderError(row.status, errText, row.output, &s);
    EXPECT_EQ(status, row.wantStatus);
    EXPECT_EQ(err, row.wantError);
  }
  // The sniffer may be null. An empty answer is then no failure by itself, so the run stays
  // completed.
  auto [status, err] = promoteACPResultOnProviderError("completed", "", "", nullptr);
  EXPECT_EQ(status, "completed");
  EXPECT_EQ(err, "");
}

TEST(UnresumableHistory, BothAnEmptyContentComplaintAndAMessageReference) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"messages.1.content: must not be empty", true},
      {"Invalid request: messages[4] CANNOT BE EMPTY", true},
      {"the assistant message must be non-empty", true},
      {"role: assistant content should not be empty", true},
      {"message at position 3 must have nonempty content", true},
      {"content must not be empty", false},
      {"messages.1 is too long", false},
      {"", false},
  };
  // The rows have no names, so a failure prints the text itself.
  for (const auto& [text, want] : rows) EXPECT_EQ(UnresumableHistory(text), want) << text;
}

}  // namespace
}  // namespace acp_provider_sniffer_test
}  // namespace kelm::agent
