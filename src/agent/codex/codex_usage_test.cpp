/*
 * Checks how Codex token counts become usage, both from the server's notifications and from
 * rollout files on disk. One fixture feeds notification lines to a codexClient and compares its
 * running usage; the other writes rollout files into a temporary directory and calls the finder,
 * the parser and the scan on them. Rollout totals are readings of a running counter, so expected
 * values come from the differences between successive records, not from their sum. File times and
 * the home variables are set by hand where the result depends on them.
 */
#include "agent/codex/codex_usage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/codex/codex_client.h"
#include "base/json.h"
#include "platform/links.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace codex_usage_test {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Positional order is input, output, cache-read, cache-write; the input expected here is what is
// left after cached tokens are taken off.
TokenUsage TU(int64_t in, int64_t out, int64_t cacheRead, int64_t cacheWrite) {
  TokenUsage t;
  t.InputTokens = in;
  t.OutputTokens = out;
  t.CacheReadTokens = cacheRead;
  t.CacheWriteTokens = cacheWrite;
  return t;
}

TEST(CodexTokenUsage, Conversion) {
  struct Case {
    codexRawTokenUsage raw;
    TokenUsage want;
  };
  // Row by row: 100 − 30 − 20 = 50; 10 − 30 clamps to 0 while the 30 cached still show; with no
  // cached count the cache-read 40 takes its place, so 50 − 40 = 10; with both present the cached
  // 5 wins, so 50 − 5 = 45; 30 − 20 − 20 clamps to 0, and the 9 reasoning tokens appear nowhere in
  // the result.
  const Case cases[] = {
      {{.InputTokens = 100, .CachedInputTokens = 30, .CacheWriteInputTokens = 20}, TU(50, 0, 30, 20)},
      {{.InputTokens = 10, .CachedInputTokens = 30}, TU(0, 0, 30, 0)},
      {{.InputTokens = 50, .OutputTokens = 7, .CacheReadInputTokens = 40}, TU(10, 7, 40, 0)},
      {{.InputTokens = 50, .CachedInputTokens = 5, .CacheReadInputTokens = 40}, TU(45, 0, 5, 0)},
      {{.InputTokens = 30, .CachedInputTokens = 20, .CacheWriteInputTokens = 20, .ReasoningOutputTokens = 9},
       TU(0, 0, 20, 20)},
  };
  for (const auto& c : cases) EXPECT_EQ(codexTokenUsage(c.raw), c.want) << c.raw.InputTokens;

  // The previous reading gives its cached count as cache-read and the current one as cached, so 60
  // − 50 = 10 comes out only if both sides are normalized before subtracting. Output fell from 100
  // to 40, which is taken as a restart, so 40 counts whole.
  codexRawTokenUsage prev{.InputTokens = 500, .OutputTokens = 100, .CacheReadInputTokens = 50};
  codexRawTokenUsage cur{.InputTokens = 515, .OutputTokens = 40, .CachedInputTokens = 60};
  EXPECT_EQ(subtractCodexRawTokenUsage(cur, prev),
            (codexRawTokenUsage{.InputTokens = 15, .OutputTokens = 40, .CachedInputTokens = 10}));
}

// GoogleTest builds a new fixture object for each test, so c_ starts fresh each time and then
// accumulates over the calls within one test.
class CodexUsageClient : public ::testing::Test {
 protected:
  // Goes through the serialized line, so JSON parsing and method dispatch are exercised along with
  // the counting.
  void Note(const std::string& method, const json& params) {
    c_.handleLine(ToJSON(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}));
  }
  void Update(const std::string& turn, const json& total, const json& last) {
    Note("thread/tokenUsage/updated", {{"turnId", turn}, {"tokenUsage", {{"total", total}, {"last", last}}}});
  }
  codexClient c_;
};

TEST_F(CodexUsageClient, ThreadUpdatesCountTheLastThenTheGrowth) {
  Update("T1", {{"inputTokens", 400}}, {{"inputTokens", 4}});  // before any turn: ignored
  Note("turn/started", {{"turn", {{"id", "T1"}}}});
  // The first update of a turn counts its "last" (10 and 6), because the total of 500 may hold
  // earlier turns; the total becomes the baseline for the next update.
  Update("T1", {{"inputTokens", 500}, {"outputTokens", 90}}, {{"inputTokens", 10}, {"outputTokens", 6}});
  EXPECT_EQ(c_.getUsage(), TU(10, 6, 0, 0));
  // With a baseline in place the growth of the total counts and the empty "last" does no harm.
  // Sums: input 10 + (15 − 5) = 20, output 6 + 30 = 36. The total written as 515.0 checks that a
  // float is accepted.
  Update("T1", {{"inputTokens", 515.0}, {"outputTokens", 30}, {"cachedInputTokens", 5}}, json::object());
  // +15 input of which 5 cached; the output counter went down: 30 count whole.
  EXPECT_EQ(c_.getUsage(), TU(20, 36, 5, 0));
  Update("T0", {{"inputTokens", 9000}}, {{"inputTokens", 9000}});  // another turn
  // An update without "last" and one whose tokenUsage is not an object must both leave the usage
  // as it was, even though the first carries a large total.
  Note("thread/tokenUsage/updated", {{"turnId", "T1"}, {"tokenUsage", {{"total", {{"inputTokens", 9000}}}}}});
  Note("thread/tokenUsage/updated", {{"turnId", "T1"}, {"tokenUsage", "x"}});
  EXPECT_EQ(c_.getUsage(), TU(20, 36, 5, 0));
}

TEST_F(CodexUsageClient, UsageOfAFinishedTurnUnderItsAliases) {
  Note("turn/started", {{"turn", {{"id", "T1"}}}});
  Note("turn/completed",
       {{"turn", {{"id", "T1"}, {"status", "completed"}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}}});
  EXPECT_EQ(c_.getUsage(), TU(10, 5, 0, 0));

  // The older event form needs no started turn. A "usage" that is not an object is passed over for
  // "tokens", and there the zero input_tokens gives way to the alias "input": 100 − 30 cached =
  // 70.
  codexClient legacy;
  json ev = {{"type", "task_complete"},
             {"usage", "not an object"},
             {"tokens",
              {{"input_tokens", 0}, {"input", 100}, {"cache_read_tokens", 30}, {"cache_creation_input_tokens", 20},
               {"output", 8}}}};
  legacy.handleLine(ToJSON(json{{"method", "codex/event"}, {"params", {{"msg", ev}}}}));
  // Cache-write is not taken off the input here.
  EXPECT_EQ(legacy.getUsage(), TU(70, 8, 30, 20));
}

// ---- rollout files ----

class CodexRollouts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // Writes one record per line, replacing an earlier file of that name. The extra text is appended
  // raw, for content that json::dump cannot produce. The stream closes on return, so the caller
  // finds the file complete.
  std::string Write(const std::string& rel, const std::vector<json>& lines, std::string extra = "") {
    std::string path = tmp_ / rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    for (const auto& l : lines) f << l.dump() << "\n";
    f << extra;
    return path;
  }
  static json Meta(const std::string& id) { return {{"type", "session_meta"}, {"payload", {{"id", id}}}}; }
  // An empty ts leaves the timestamp field out altogether, which the parser treats differently
  // from one it cannot read.
  static json Count(const std::string& ts, int64_t totalIn, int64_t totalOut = 0, const std::string& model = "") {
    json info = {{"total_token_usage", {{"input_tokens", totalIn}, {"output_tokens", totalOut}}}};
    if (!model.empty()) info["model"] = model;
    json rec = {{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", info}}}};
    if (!ts.empty()) rec["timestamp"] = ts;
    return rec;
  }
  // The cast fits the time to the system clock's own resolution, which differs between platforms.
  // A failed ASSERT leaves just this helper; the calling test goes on.
  static void SetMTime(const std::string& path, SysTime t) {
    auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
    ASSERT_TRUE(platform::Chtimes(path, when, when)) << path;
  }
  // The result is dereferenced unchecked, so pass only well-formed literals.
  static SysTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

  test::TempDir tmp_;
};

TEST_F(CodexRollouts, FindsByNameThenBySessionRecord) {
  std::string root = tmp_ / "sessions";
  // The name fits T1 but the session record names another thread, so this file is rejected and the
  // search goes on to the records.
  Write("sessions/2026/12/14/rollout-b-T1.jsonl", {Meta("OTHER")});
  std::string byRecord = Write("sessions/2026/12/13/rollout-a.jsonl", {json{{"type", "x"}}, Meta("T1")});
  Write("sessions/2026/12/rollout-c-T1.jsonl", {Meta("T1")});  // two levels only: not searched
  Write("sessions/rollout-d.jsonl", {Meta("T2")});
  // The blanks around the id check that it is trimmed before it is compared.
  EXPECT_THAT(findCodexSessionRollouts(root, " T1 "), ElementsAre(byRecord));

  // A name match without a session record is taken; the record search is
  // then skipped.
  std::string byName = Write("sessions/rollout-z-T1.jsonl", {Count("", 1)});
  EXPECT_THAT(findCodexSessionRollouts(root, "T1"), ElementsAre(byName));
  EXPECT_TRUE(findCodexSessionRollouts(root, "  ").empty());
  EXPECT_TRUE(findCodexSessionRollouts("", "T1").empty());
}

TEST_F(CodexRollouts, TheSessionIDIsLookedForInTheFirst64Lines) {
  std::vector<json> lines(63, json{{"type", "other"}});
  lines.push_back(Meta("T1"));
  EXPECT_EQ(readCodexRolloutThreadID(Write("late.jsonl", lines)), std::optional<std::string>("T1"));
  lines.insert(lines.begin(), json{{"type", "other"}});
  EXPECT_EQ(readCodexRolloutThreadID(Write("later.jsonl", lines)), std::nullopt);
  EXPECT_EQ(readCodexRolloutThreadID(tmp_ / "missing.jsonl"), std::nullopt);
#ifndef _WIN32  // Windows has no FIFOs in the file system
  ::mkfifo((tmp_ / "fifo.jsonl").c_str(), 0600);  // would block a plain open
  EXPECT_EQ(readCodexRolloutThreadID(tmp_ / "fifo.jsonl"), std::nullopt);
#endif
}

TEST_F(CodexRollouts, CountingRulesSinceTheRunBegan) {
  SysTime since = At("2026-12-14T10:00:00Z");
  struct Case {
    const char* name;
    std::vector<json> lines;
    bool resumed;
    std::optional<TokenUsage> want;
  };
  // In the second row the count at exactly since sets the baseline 100, and 11:00:01+01:00 is
  // 10:00:01Z, so 20 + 30 = 50. In the third, 100 and 110 only move the baseline; 130 adds 20 and,
  // now that a later record was seen, the undated 170 adds 40. An all-zero count still yields a
  // result, unlike a file with nothing after since.
  const Case cases[] = {
      {"new thread: the first counted total counts whole",
       {Count("2026-12-14T10:00:01Z", 100, 10), Count("2026-12-14T10:00:02.5Z", 130, 12)}, false, TU(130, 12, 0, 0)},
      {"a count at or before since is a baseline only",
       {Count("2026-12-14T10:00:00Z", 100), Count("2026-12-14T11:00:01+01:00", 120),
        Count("2026-12-14T10:00:03.123456789+00:00", 150)},
       true, TU(50, 0, 0, 0)},
      {"resumed: no timestamp counts only after a later record",
       {Count("", 100), Count("", 110), Count("2026-12-14T10:00:01Z", 130), Count("", 170)}, true, TU(60, 0, 0, 0)},
      {"new thread: no timestamp counts", {Count("", 100), Count("", 110)}, false, TU(110, 0, 0, 0)},
      {"all zero is found but empty", {Count("2026-12-14T10:00:01Z", 0)}, false, TU(0, 0, 0, 0)},
      {"nothing after since", {Count("2026-12-14T09:00:00Z", 100)}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("case.jsonl", c.lines);
    auto got = parseCodexSessionFileSince(path, since, c.resumed);
    EXPECT_EQ(got ? std::optional<TokenUsage>(got->usage) : std::nullopt, c.want);
  }
}

TEST_F(CodexRollouts, LastUsageModelsAndBadLines) {
  // The unreadable timestamp drops its record, or 999 would show, and the fractional 1.5 adds
  // nothing. The last record has no total, so its last_token_usage counts: 40 − 15 cached = 25.
  // The model comes from the earlier turn_context record.
  std::vector<json> lines = {
      {{"timestamp", "2026-12-14T10:00:01Z"}, {"type", "turn_context"}, {"payload", {{"model", "gpt-a"}}}},
      {{"timestamp", "not a time"}, {"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", 999}}}}}}}},
      {{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", 1.5}}}}}}}},
      {{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", {{"last_token_usage", {{"input_tokens", 40}, {"cache_read_input_tokens", 15}}}}}}}},
  };
  auto got = parseCodexSessionFileSince(Write("last.jsonl", lines), std::nullopt, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->usage, TU(25, 0, 15, 0));
  EXPECT_EQ(got->model, "gpt-a");

  // A line above 1 MiB ends the reading; what was read stands.
  std::string huge = R"({"token_count":")" + std::string(kCodexRolloutMaxLine + 10, 'p') + "\"}\n";
  // A valid count of 50 follows the long line; were it skipped instead of ending the read, the
  // usage would be 50, not 10.
  std::string path = Write("long.jsonl", {Count("", 10, 0, "gpt-b")}, huge + Count("", 50).dump() + "\n");
  got = parseCodexSessionFileSince(path, std::nullopt, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->usage, TU(10, 0, 0, 0));
  EXPECT_EQ(got->model, "gpt-b");
  EXPECT_EQ(parseCodexSessionFileSince(tmp_ / "missing.jsonl", std::nullopt, false), std::nullopt);
}

// Codex writes what it was given (instructions, tool output) into its
// rollout: a line with bytes that are not UTF-8 still counts, read with
// U+FFFD in their place.
TEST_F(CodexRollouts, LinesWithInvalidUTF8AreRead) {
  // Passed as raw extra text because json::dump throws on invalid UTF-8 by default.
  const std::string meta =
      "{\"type\":\"session_meta\",\"payload\":{\"id\":\"T1\",\"instructions\":\"caf\xe9 \xff\"}}\n";
  EXPECT_EQ(readCodexRolloutThreadID(Write("meta.jsonl", {}, meta)), std::optional<std::string>("T1"));

  const std::string count =
      "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"note\":\"\xfe\",\"info\":"
      "{\"total_token_usage\":{\"input_tokens\":30,\"output_tokens\":4}}}}\n";
  auto got = parseCodexSessionFileSince(Write("count.jsonl", {}, count), std::nullopt, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->usage, TU(30, 4, 0, 0));
}

TEST_F(CodexRollouts, ScanReadsOnlyTheNewestFileSinceTheRun) {
  SysTime since = At("2026-12-14T10:00:00Z");
  std::string home = tmp_ / "codex-home";
  std::string older = Write("codex-home/sessions/2026/12/14/rollout-1-T1.jsonl", {Count("", 500)});
  std::string newer = Write("codex-home/sessions/2026/12/14/rollout-2-T1.jsonl", {Count("", 7)});
  std::string stale = Write("codex-home/sessions/2026/12/14/rollout-3-T1.jsonl", {Count("", 900)});
  // Times are set explicitly because Write leaves the real clock's time on a file, which has no
  // relation to since.
  SetMTime(older, since + 1s);
  SetMTime(newer, since + 2s);
  SetMTime(stale, since - 1s);
  auto got = scanCodexSessionUsage(since, "  " + home + " ", "T1", false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->usage, TU(7, 0, 0, 0));

  // A file whose counts are all zero gives no fallback.
  std::string zero = Write("codex-home/sessions/2026/12/14/rollout-4-T1.jsonl", {Count("", 0)});
  SetMTime(zero, since + 3s);
  EXPECT_EQ(scanCodexSessionUsage(since, home, "T1", false), std::nullopt);

  SetMTime(zero, since - 2s);
  SetMTime(older, since - 2s);
  SetMTime(newer, since - 2s);
  EXPECT_EQ(scanCodexSessionUsage(since, home, "T1", false), std::nullopt);
  EXPECT_EQ(scanCodexSessionUsage(since, home, " ", false), std::nullopt);
}

TEST_F(CodexRollouts, RootFallsBackToTheUsersCodexDirectory) {
  std::string userHome = tmp_ / "home";
  std::string file = Write("home/.codex/sessions/rollout-x-T1.jsonl", {Count("", 3)});
  SetMTime(file, At("2026-12-14T10:00:05Z"));
  fs::create_directories(tmp_ / "configured");  // no "sessions" below it
  fs::create_directories(tmp_ / "env-home/sessions");
  // Points the user's home into the temporary directory and clears CODEX_HOME, so the machine's
  // own Codex files cannot affect the result.
  test::ScopedEnv env({{test::kHomeVar, userHome}, {"CODEX_HOME", std::nullopt}});
  EXPECT_EQ(fs::path(codexSessionRoot(tmp_ / "configured")), fs::path(userHome) / ".codex/sessions");
  auto got = scanCodexSessionUsage(At("2026-12-14T10:00:00Z"), tmp_ / "configured", "T1", false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->usage, TU(3, 0, 0, 0));

  env.Set("CODEX_HOME", tmp_ / "env-home");
  EXPECT_EQ(fs::path(codexSessionRoot("")), fs::path(tmp_ / "env-home/sessions"));
  // A configured home without "sessions" goes straight to the user's directory; CODEX_HOME counts
  // only when no home is configured, even though its sessions directory exists here.
  EXPECT_EQ(fs::path(codexSessionRoot(tmp_ / "configured")), fs::path(userHome) / ".codex/sessions");
  env.Set(test::kHomeVar, tmp_ / "nowhere");
  EXPECT_EQ(codexSessionRoot(tmp_ / "configured"), "");
}

}  // namespace
}  // namespace codex_usage_test
}  // namespace kelm::agent
