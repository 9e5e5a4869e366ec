/*
 * Exercises the lookup steps one by one, then the backward scan on strings in memory, then a
 * snapshot against a real file that is appended to, cut, replaced and removed. The scan tests use
 * a reader over a string, so chunk borders and read sizes can be controlled without a disk. The
 * snapshot test is one sequence: each step depends on the file state left by the step before it.
 */
#include "agent/backends/claude/claude_session_usage.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/line_scanner.h"
#include "platform/links.h"
#include "platform/path.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace claude_session_usage_test {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes the whole tree at scope end. The error code
// overload of remove_all keeps a failed removal from throwing out of the destructor.
class TempDir {
 public:
  TempDir() { path_ = ::kelm::test::MakeTempDir("kelm-claude-usage-"); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parent directories and replaces existing content. The age in seconds sets the
// modification time back, so tests can order files by time without waiting.
void writeFile(const std::string& path, const std::string& text, int ageSeconds = 0) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, before the time is set; a later
  // flush could move the time forward again.
  std::ofstream(path, std::ios::binary) << text;
  auto when = std::chrono::system_clock::now() - std::chrono::seconds(ageSeconds);
  (void)platform::Chtimes(path, when, when);
}

// One complete record including its line end; tests use its length to compute offsets and strip
// the last character to get an unfinished line.
std::string costState(int in, int out) {
  return R"({"type":"cost-state","modelUsage":{"opus":{"inputTokens":)" + std::to_string(in) +
         R"(,"outputTokens":)" + std::to_string(out) + "}}}\n";
}

// Keeps a reference to data, which must outlive the reader. An offset at or past the end reads
// zero bytes, as at the end of a file.
claudeReadAt memoryReader(const std::string& data) {
  return [&data](char* buf, size_t count, int64_t offset) -> kelm::Result<size_t> {
    size_t off = static_cast<size_t>(offset);
    size_t n = off >= data.size() ? 0 : std::min(count, data.size() - off);
    std::memcpy(buf, data.data() + off, n);
    return n;
  };
}

TEST(ClaudeSessionUsageTest, ConfigDirectoryLookup) {
  // Of the two "A" entries the later one wins. The next two checks show that the case rule decides
  // whether "a" and "A" are the same name.
  EXPECT_EQ(lastClaudeEnvValue({"A=1", "B=2", "A=3"}, "A"), "3");
  EXPECT_EQ(lastClaudeEnvValue({"a=1"}, "A", EnvNameRule::CaseSensitive), "");
  EXPECT_EQ(lastClaudeEnvValue({"a=1", "A=2", "a=3"}, "A", EnvNameRule::CaseInsensitive), "3");
  // Paths by the host's rules.
#ifdef _WIN32
  EXPECT_EQ(*claudeConfigDir({"CLAUDE_CONFIG_DIR=C:\\x", "USERPROFILE=C:\\u"}), "C:\\x");
  EXPECT_EQ(*claudeConfigDir({"CLAUDE_CONFIG_DIR=", "USERPROFILE=C:\\u"}), "C:\\u\\.claude");
  EXPECT_EQ(*resolveClaudeConfigPath("C:/a/../b/", "C:\\cwd"), "C:\\b");
  EXPECT_EQ(*resolveClaudeConfigPath("conf", "C:\\work\\dir"), "C:\\work\\dir\\conf");
#else
  EXPECT_EQ(*claudeConfigDir({"CLAUDE_CONFIG_DIR=/x", "USERPROFILE=/u"}), "/x");
  // The empty CLAUDE_CONFIG_DIR is skipped in favour of the profile directory.
  EXPECT_EQ(*claudeConfigDir({"CLAUDE_CONFIG_DIR=", "USERPROFILE=/u"}), "/u/.claude");
  // An absolute directory ignores the working directory and is only cleaned.
  EXPECT_EQ(*resolveClaudeConfigPath("/a/../b/", "/cwd"), "/b");
  EXPECT_EQ(*resolveClaudeConfigPath("conf", "/work/dir"), "/work/dir/conf");
#endif
  // With no working directory the result depends on where the test process runs, so just its being
  // absolute is checked.
  auto rel = resolveClaudeConfigPath("conf", "");
  ASSERT_TRUE(rel.has_value());
  EXPECT_TRUE(platform::IsAbsPath(*rel)) << *rel;
}

TEST(ClaudeSessionUsageTest, SessionFileLookup) {
  TempDir dir;
  const std::string& root = dir.path();
  // Ids that could leave the projects directory are refused before any
  // file is looked at (the directory does not even exist yet).
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:d", std::string("a\0b", 3)}) {
    auto r = findClaudeSessionFile(root, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().rfind("invalid Claude session id ", 0), 0u) << r.error().Message();
  }
  auto none = findClaudeSessionFile(root, "s");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message().rfind("read Claude projects directory: ", 0), 0u);

  // Ages of 300, 100 and 200 seconds make "c" the newest, though it is neither first nor last in
  // the order of writing.
  writeFile(root + "/projects/a/s.jsonl", "", 300);
  writeFile(root + "/projects/c/s.jsonl", "", 100);
  writeFile(root + "/projects/b/s.jsonl", "", 200);
  // Just created, so newer than "c": it would win if directories were accepted.
  fs::create_directories(root + "/projects/d/s.jsonl");  // not a regular file
  // Compared as paths rather than strings, so a different separator style does not fail the test.
  EXPECT_EQ(fs::path(*findClaudeSessionFile(root, "s")), fs::path(root + "/projects/c/s.jsonl"));

  auto missing = findClaudeSessionFile(root, "other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "locate Claude session \"other\": file does not exist");
}

TEST(ClaudeSessionUsageTest, LastCostStateReadBackwards) {
  struct Case {
    std::string name;
    std::string data;
    std::optional<usageMap> want;
  };
  const std::string filler(70000, 'f');  // longer than one chunk
  // In the chunk case the data is 70101 bytes, so the first read starts at byte 4565, inside the
  // padded line, and the cost state turns up only in the second read. The empty cost state expects
  // no usage although an older line has some, while the one with an array for its model usage is
  // skipped and the older 4 and 4 are found.
  const Case cases[] = {
      {"last of several", costState(1, 1) + "{\"type\":\"user\"}\n" + costState(5, 2) + "{\"type\":\"x\"}\n",
       usageMap{{"opus", {.InputTokens = 5, .OutputTokens = 2}}}},
      {"no line end at the end", costState(1, 1) + costState(3, 3).substr(0, costState(3, 3).size() - 1),
       usageMap{{"opus", {.InputTokens = 3, .OutputTokens = 3}}}},
      {"a cost state spanning chunks", costState(7, 7) + "{\"type\":\"x\",\"pad\":\"" + filler + "\"}\n",
       usageMap{{"opus", {.InputTokens = 7, .OutputTokens = 7}}}},
      {"long line after the cost state", "{\"pad\":\"" + filler + "\"}\n" + costState(9, 1) + filler,
       usageMap{{"opus", {.InputTokens = 9, .OutputTokens = 1}}}},
      {"an empty cost state decides", costState(1, 1) + "{\"type\":\"cost-state\",\"modelUsage\":{}}\n", std::nullopt},
      {"undecodable cost state is passed over",
       costState(4, 4) + "{\"type\":\"cost-state\",\"modelUsage\":[]}\nnot json\n",
       usageMap{{"opus", {.InputTokens = 4, .OutputTokens = 4}}}},
      {"nothing", "{\"type\":\"user\"}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = readLastClaudeCostStateUsage(memoryReader(c.data), 0, static_cast<int64_t>(c.data.size()));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A range that starts inside the file sees only its own lines.
  std::string data = costState(1, 1) + costState(2, 2);
  // The range starts right after the first record, so the expected 2 and 2 cannot come from it.
  auto tail = readLastClaudeCostStateUsage(memoryReader(data), static_cast<int64_t>(costState(1, 1).size()),
                                           static_cast<int64_t>(data.size()));
  EXPECT_EQ(**tail, (usageMap{{"opus", {.InputTokens = 2, .OutputTokens = 2}}}));
  // The end lies just before the first record's line end, which shows that a final line counts
  // without one.
  auto head = readLastClaudeCostStateUsage(memoryReader(data), 0, static_cast<int64_t>(costState(1, 1).size()) - 1);
  EXPECT_EQ(**head, (usageMap{{"opus", {.InputTokens = 1, .OutputTokens = 1}}}));
  auto bad = readLastClaudeCostStateUsage(memoryReader(data), 5, 4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid Claude session range [5,4)");
}

TEST(ClaudeSessionUsageTest, HugeLineIsDroppedNotLoaded) {
  // A cost state, then one line over the 32 MiB limit, longer by more than
  // a chunk so that the carried part itself passes the limit. The line is
  // no valid JSON, but its first bytes are a cost state followed by blanks:
  // reading that cut-off start as a line of its own would be wrong.
  std::string huge = costState(999, 9);
  // Without its line end the record runs on into the blanks below and becomes the start of one
  // huge line.
  huge.pop_back();
  // The closing "x" makes the full line invalid JSON, while its start alone would still decode as
  // 999 and 9.
  huge += std::string(kLineBufferMax + 200 * 1024, ' ') + "x\n";
  std::string data = costState(8, 8) + huge;
  size_t largestRead = 0;
  claudeReadAt reader = [&](char* buf, size_t count, int64_t offset) -> kelm::Result<size_t> {
    // Records the size asked for, not the size returned, so an attempt to load the whole line
    // would show.
    largestRead = std::max(largestRead, count);
    return memoryReader(data)(buf, count, offset);
  };
  auto got = readLastClaudeCostStateUsage(reader, 0, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(got.has_value());
  // Getting 8 and 8 proves two things: the cut-off start was not decoded, and the scan resumed
  // properly at the line before it.
  EXPECT_EQ(*got, (std::optional<usageMap>{usageMap{{"opus", {.InputTokens = 8, .OutputTokens = 8}}}}));
  EXPECT_LE(largestRead, 64u * 1024);
}

TEST(ClaudeSessionUsageTest, SnapshotAndAppendedUsage) {
  TempDir dir;
  const std::string path = dir.path() + "/cfg/projects/p/s.jsonl";
  writeFile(path, costState(100, 10));
  // The relative "cfg" is resolved against the directory passed as the child's working directory.
  auto snap = captureClaudeUsageSnapshot({"CLAUDE_CONFIG_DIR=cfg"}, dir.path(), "s");
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(fs::path(snap->path), fs::path(path));
  EXPECT_EQ(snap->offset, static_cast<int64_t>(costState(100, 10).size()));
  EXPECT_EQ(snap->baseline, (std::optional<usageMap>{usageMap{{"opus", {.InputTokens = 100, .OutputTokens = 10}}}}));

  // Nothing appended yet: no usage.
  auto nothing = snap->appendedCostStateUsage();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  // Appending keeps the file's identity, so the snapshot accepts it and reads from the old size
  // onwards.
  std::ofstream(path, std::ios::binary | std::ios::app) << costState(150, 12);
  auto appended = snap->appendedCostStateUsage();
  ASSERT_TRUE(appended.has_value());
  // The expected 150 is the recorded total, not the 50 added since the baseline of 100.
  EXPECT_EQ(**appended, (usageMap{{"opus", {.InputTokens = 150, .OutputTokens = 12}}}));

  // Same file, now 5 bytes long and so below the captured offset: the identity check passes and
  // the size check fails.
  fs::resize_file(path, 5);
  auto shrank = snap->appendedCostStateUsage();
  ASSERT_FALSE(shrank.has_value());
  EXPECT_EQ(shrank.error().Message(), "Claude session file shrank during execution");

  // Moved away first, so the new file cannot reuse the old one's inode.
  fs::rename(path, path + ".old");
  // The new file is longer than the captured offset, so the size check alone would accept it; only
  // the identity gives it away.
  writeFile(path, costState(100, 10) + costState(200, 20));
  auto replaced = snap->appendedCostStateUsage();
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().Message(), "Claude session file was replaced during execution");

  fs::remove(path);
  auto gone = snap->appendedCostStateUsage();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message().rfind("reopen Claude session: ", 0), 0u);
}

}  // namespace
}  // namespace claude_session_usage_test
}  // namespace kelm::agent
