/*
 * Checks the exact JSON and text that the payload functions give for change lists, patch inputs,
 * patch results and MCP tool items. Smaller results are compared as serialised strings, so a
 * member that is missing, extra or of another type fails the test. The budget cases instead build
 * records of known sizes with diffRecord and read back lengths and markers. Tables of cases run
 * through one loop that attaches the case to a failure.
 */
#include "agent/codex/codex_payloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"

namespace kelm::agent {
namespace codex_payloads_test {
namespace {

using json = nlohmann::json;

std::string dump(const codexChangeRecords& r) { return ToJSON(json(r)); }
std::string dump(const codexToolInput& in) { return ToJSON(json(in)); }

// "B" comes before "a" because the order is by byte: 0x42 is below 0x61. The number given as
// "type" yields no "kind", and "x" yields no record at all. The empty "content" of "a" is kept,
// while its empty "unified_diff" gives no "diff".
TEST(CodexChanges, LegacyInPathOrder) {
  json changes = {{"b", {{"type", "update"}, {"unified_diff", "d"}, {"move_path", "c"}}},
                  {"a", {{"type", "add"}, {"content", ""}, {"unified_diff", ""}}},
                  {"x", "not an object"},
                  {"B", {{"type", 3}}}};
  EXPECT_EQ(dump(codexNormalizeLegacyChanges(changes)),
            R"([{"path":"B"},{"content":"","kind":"add","path":"a"},)"
            R"({"diff":"d","kind":"update","move_path":"c","path":"b"}])");
  EXPECT_TRUE(codexNormalizeLegacyChanges(json::array()).empty());
  EXPECT_TRUE(codexNormalizeLegacyChanges(json::object()).empty());
}

TEST(CodexChanges, Raw) {
  struct Case {
    const char* name;
    json in;
    const char* want;
  };
  // For "add" the diff wins over "content". In the move case the text has three newlines before
  // "Moved to: b"; the ending takes two of them, so the diff keeps its own final one. An ending
  // that names another path than "move_path" is left alone.
  const Case cases[] = {
      {"add carries its diff as content", {{"path", "n"}, {"kind", "add"}, {"diff", "text"}, {"content", "other"}},
       R"({"content":"text","kind":"add","path":"n"})"},
      {"delete with an empty diff", {{"path", "n"}, {"kind", "delete"}, {"diff", ""}},
       R"({"content":"","kind":"delete","path":"n"})"},
      {"delete without diff takes content", {{"kind", "delete"}, {"content", "old"}},
       R"({"content":"old","kind":"delete"})"},
      {"move ending cut",
       {{"path", "a"}, {"kind", {{"type", "update"}, {"move_path", "b"}}}, {"diff", "@@\n-x\n+y\n\n\nMoved to: b"}},
       R"({"diff":"@@\n-x\n+y\n","kind":"update","move_path":"b","path":"a"})"},
      {"other ending kept", {{"path", "a"}, {"kind", {{"type", "update"}, {"move_path", "b"}}}, {"diff", "@@\n\nMoved to: c"}},
       R"({"diff":"@@\n\nMoved to: c","kind":"update","move_path":"b","path":"a"})"},
      {"string kind has no move path", {{"path", "a"}, {"kind", "update"}, {"diff", "d\n\nMoved to: "}},
       R"({"diff":"d\n\nMoved to: ","kind":"update","path":"a"})"},
      {"update without diff takes content", {{"path", "a"}, {"kind", "update"}, {"content", "c"}},
       R"({"content":"c","kind":"update","path":"a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = codexNormalizeRawChanges(json::array({c.in}));
    // This must stop the case on failure, since out[0] below needs an element.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(ToJSON(out[0]), c.want);
  }
  // Elements that are no object, or give no member, are left out.
  EXPECT_TRUE(codexNormalizeRawChanges(json::array({1, "x", json::object(), {{"path", 5}}})).empty());
  EXPECT_TRUE(codexNormalizeRawChanges(json::object()).empty());
}

// The default fill is one byte per character, so n is the exact share of the budget that the
// record uses.
json diffRecord(const std::string& path, std::size_t n, char fill = 'd') {
  return {{"path", path}, {"kind", "update"}, {"diff", std::string(n, fill)}};
}

TEST(CodexPatchInput, WithinTheBudgetNothingIsMarked) {
  // 30,000 + 35,536 is exactly 65,536: a total equal to the budget still fits, and paths and kinds
  // do not count towards it.
  auto in = codexPatchInput({diffRecord("a", 30000), diffRecord("b", 35536)});
  EXPECT_EQ(in.count("truncated"), 0u);
  EXPECT_EQ(in.count("original_bytes"), 0u);
  EXPECT_EQ(in.at("changes")[1]["diff"].get<std::string>().size(), 35536u);
  EXPECT_TRUE(codexPatchInput({}).empty());
}

TEST(CodexPatchInput, TheBudgetCutsInListOrder) {
  // The first record leaves 65,536 - 40,000 = 25,536 bytes for the second, and nothing for the
  // third. That one loses its "content" but keeps its path and kind, so the change is still
  // listed.
  codexChangeRecords records = {diffRecord("a", 40000), diffRecord("b", 40000),
                                {{"path", "c"}, {"kind", "add"}, {"content", "late"}}};
  auto in = codexPatchInput(records);
  const json& ch = in.at("changes");
  EXPECT_EQ(ch[0]["diff"].get<std::string>().size(), 40000u);
  EXPECT_FALSE(ch[0].contains("truncated"));
  EXPECT_EQ(ch[1]["diff"].get<std::string>().size(), 25536u);
  EXPECT_EQ(ch[1]["truncated"], true);
  EXPECT_EQ(ToJSON(ch[2]), R"({"kind":"add","path":"c","truncated":true})");
  EXPECT_EQ(in.at("truncated"), true);
  // 40,000 + 40,000 + 4 for "late".
  EXPECT_EQ(in.at("original_bytes"), 80004);
}

TEST(CodexPatchInput, ACutNeverSplitsACharacter) {
  // 65,535 ASCII bytes, then "é" (two bytes) straddling the budget.
  codexChangeRecords records = {{{"diff", std::string(65535, 'a') + "\xc3\xa9tail"}}};
  applyCodexPatchBudget(records);
  std::string diff = records[0]["diff"];
  // Filling the budget to its last byte would keep only the first half of the pair, so the cut
  // stops one byte short.
  EXPECT_EQ(diff.size(), 65535u);
  EXPECT_TRUE(ValidUTF8(diff));
  EXPECT_EQ(records[0]["truncated"], true);
}

TEST(CodexPatchInput, RedactionComesFirstOriginalBytesCountsTheSecret) {
  // The credential shrinks to a marker: what is left fits the budget.
  std::string secret = "API_KEY=" + std::string(70000, 'k');
  // The raw text has 8 + 70,000 bytes, over the budget, yet nothing is marked: only the redacted
  // size decides.
  auto fits = codexPatchInput({{{"path", "env"}, {"kind", "add"}, {"content", secret}}});
  EXPECT_EQ(dump(fits), R"({"changes":[{"content":"[REDACTED CREDENTIAL]","kind":"add","path":"env"}]})");

  // Still over budget after redaction: the original size includes the secret.
  auto cut = codexPatchInput({{{"path", "env"}, {"kind", "add"}, {"content", secret}}, diffRecord("big", 70000)});
  // 70,008 bytes of secret plus the 70,000 of the second diff.
  EXPECT_EQ(cut.at("original_bytes"), 140008);
  const json& ch = cut.at("changes");
  EXPECT_EQ(ch[0]["content"], "[REDACTED CREDENTIAL]");
  // The marker takes 21 bytes of the budget, which leaves 65,515 for the diff.
  EXPECT_EQ(ch[1]["diff"].get<std::string>().size(), 65536u - 21u);
}

TEST(CodexPatchOutput, Headlines) {
  struct Case {
    const char* status;
    std::size_t n;
    const char* want;
  };
  // With no files the status stands alone, and with no status the count does. Parentheses appear
  // only when both are there.
  const Case cases[] = {{"", 0, ""},
                        {"", 1, "1 file changed"},
                        {"", 3, "3 files changed"},
                        {"failed", 0, "failed"},
                        {"completed", 1, "completed (1 file)"},
                        {"completed", 2, "completed (2 files)"}};
  for (const auto& c : cases) EXPECT_EQ(codexPatchHeadline(c.status, c.n), c.want) << c.status << c.n;

  codexChangeRecords two = {diffRecord("a", 1), diffRecord("b", 1)};
  EXPECT_EQ(codexPatchResultOutput("completed", two, "", ""), "completed (2 files)");
  EXPECT_EQ(codexPatchResultOutput("", {diffRecord("a", 1)}, " applied \n", ""), "1 file changed\napplied");
  // Neither status nor records means no headline, and the output then starts without an empty
  // line.
  EXPECT_EQ(codexPatchResultOutput("", {}, "", "\n boom \n"), "boom");
}

TEST(CodexMCPTool, Input) {
  json item = {{"server", "  "}, {"arguments", nullptr}, {"tool", "x"}};
  // A blank server is dropped, a null "arguments" is kept as null, and "tool" is not copied.
  EXPECT_EQ(dump(codexMCPToolInput(item)), R"({"arguments":null})");
  item = {{"server", "db"}, {"arguments", {{"dsn", "postgres://u:pw@h/db"}, {"n", 2}}}};
  // Redaction reaches strings inside the arguments; the host part after "@" and the number stay as
  // they were.
  EXPECT_EQ(dump(codexMCPToolInput(item)),
            R"({"arguments":{"dsn":"[REDACTED CONNECTION STRING]@h/db","n":2},"server":"db"})");
  EXPECT_EQ(dump(codexMCPToolInput({{"server", 4}})), "{}");
}

TEST(CodexMCPTool, ResultOutput) {
  struct Case {
    json item;
    const char* want;
  };
  // A missing status reads as "completed". A "durationMs" of 0 lets "duration_ms" supply the
  // value, 20.9 is cut to 20, and -5 or the string "7" gives no duration line. A blank message, or
  // an "error" that is no object, gives no error line.
  const Case cases[] = {
      {{{"durationMs", 1500}, {"error", {{"message", "denied\x01 Bearer abcdefghijkl"}}}},
       "completed\nduration: 1500 ms\nerror: denied Bearer [REDACTED]"},
      {{{"durationMs", 0}, {"duration_ms", 20}}, "completed\nduration: 20 ms"},
      {{{"status", "inProgress"}, {"durationMs", 20.9}}, "in_progress\nduration: 20 ms"},
      {{{"status", "failed"}, {"durationMs", -5}, {"error", {{"message", "  "}}}}, "failed"},
      {{{"status", "in_progress"}, {"durationMs", "7"}, {"error", "text"}}, "in_progress"},
  };
  for (const auto& c : cases) EXPECT_EQ(codexMCPToolResultOutput(c.item), c.want) << c.item.dump();
}

}  // namespace
}  // namespace codex_payloads_test
}  // namespace kelm::agent
