/*
 * Exercises injection and clean-up on real files in temporary directories and compares whole file
 * contents, so a stray or lost byte shows. Expected blocks come from the local block helper, not
 * from the code that writes them. The file tests call writeRuntimeConfigFile on a chosen path and
 * then CleanupRuntimeConfig, which has to arrive at the same path from directory and provider. The
 * last tests go through InjectRuntimeConfig and compare its text with a brief built separately
 * from the same task.
 */
#include "daemon/execenv/brief/runtime_brief_inject.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/brief/runtime_brief.h"
#include "platform/path.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace runtime_brief_inject_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using platform::TargetOS;

// Copies as std::string, so that the cases below can join them to other text with +.
const std::string B(kRuntimeConfigBeginMarker);
const std::string E(kRuntimeConfigEndMarker);

// The block as the file must hold it, spelled out rather than built by the
// code under test.
std::string block(const std::string& body) { return B + "\n" + body + "\n" + E + "\n"; }

// nullopt means that the file could not be opened, an empty string that it is there without bytes.
// The round-trip cases depend on the difference between a deleted file and an emptied one.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // For an empty file this inserts nothing and sets the fail bit on ss; str() still gives the
  // empty string that is wanted.
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& bytes) {
  // Binary mode keeps carriage returns and line feeds as given, also on platforms that translate
  // line ends in text mode.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  // 0 equals neither of the modes the tests expect, so a missing file fails the comparison.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(RuntimeConfigMarkers, HaveTheirFixedLengths) {
  // A changed marker would no longer be found in files that hold the old one: their block would
  // stay as user text and a second one would be appended. A change of length is caught here.
  EXPECT_EQ(kRuntimeConfigBeginMarker.size(), 55u);
  EXPECT_EQ(kRuntimeConfigEndMarker.size(), 25u);
}

// Injection, then clean-up, byte for byte, from each starting state of a
// user's instruction file.
struct RoundTripCase {
  const char* name;
  std::optional<std::string> before;   // nullopt: no file
  std::string brief;
  std::string afterInject;
  std::optional<std::string> afterCleanup;  // nullopt: the file is deleted
};

TEST(RuntimeConfigFile, InjectThenCleanUpFromEachStartingState) {
  const std::string oldBlock = block("old brief");
  // Two cases show how clean-up tells its own file from the user's. With no file before, the block
  // starts at 0, no separator is found and nothing is left, so the file is deleted. With an empty
  // file before, the block starts at 2, the cut moves to 0 and the separator flag makes clean-up
  // write back an empty file.
  const RoundTripCase cases[] = {
      {"no file, brief with several trailing line feeds", std::nullopt, "hello\n\n\n", block("hello"), std::nullopt},
      {"empty file", "", "hello", "\n\n" + block("hello"), ""},
      {"user text ending in a line feed", "# Mine\n", "hello\n", "# Mine\n\n\n" + block("hello"), "# Mine\n"},
      {"user text without a final line feed", "# Mine", "hello", "# Mine\n\n" + block("hello"), "# Mine"},
      {"second injection replaces only the block", "# Mine\n\n\n" + oldBlock + "after\n", "new brief",
       "# Mine\n\n\n" + block("new brief") + "after\n", "# Mine\nafter\n"},
      {"lone begin marker runs to the end", "keep\n" + B + "\nstale text\nno end", "hello",
       "keep\n" + block("hello"), "keep\n"},
      {"two blocks: only the first counts", "a\n\n" + oldBlock + "mid\n" + block("second"), "new",
       "a\n\n" + block("new") + "mid\n" + block("second"), "amid\n" + block("second")},
      {"CRLF user text survives", "line1\r\nline2\r\n", "hello", "line1\r\nline2\r\n\n\n" + block("hello"),
       "line1\r\nline2\r\n"},
      {"a CR after the end marker stays outside", "x\r\n" + B + "\nold\n" + E + "\r\ntail\r\n", "new",
       "x\r\n" + block("new") + "\r\ntail\r\n", "x\r\n\r\ntail\r\n"},
      {"an end marker before the begin marker is user text", E + "\n", "hello", E + "\n\n\n" + block("hello"),
       E + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "CLAUDE.md";
    // Without a starting state the path stays missing, which sends the write down its creation
    // branch.
    if (c.before) put(path, *c.before);

    ASSERT_TRUE(writeRuntimeConfigFile(path, c.brief));
    EXPECT_EQ(slurp(path), c.afterInject);

    ASSERT_TRUE(CleanupRuntimeConfig(dir.str(), "claude"));
    EXPECT_EQ(slurp(path), c.afterCleanup);
    // A second clean-up finds no block and changes nothing (unless the
    // user's own second block is now the first).
    if (c.afterCleanup && c.afterCleanup->find(B) != std::string::npos) continue;
    ASSERT_TRUE(CleanupRuntimeConfig(dir.str(), "claude"));
    EXPECT_EQ(slurp(path), c.afterCleanup);
  }
}

TEST(RuntimeConfigFile, RepeatedInjectionKeepsOneBlockAndNoExtraSeparator) {
  test::TempDir dir;
  const std::string path = dir / "AGENTS.md";
  put(path, "user\n");
  // The first pass appends after "user" and its line feed, so the block starts at 5 + 2 = 7. The
  // next two find it there and replace it, which leaves one separator for clean-up to cut.
  for (const char* brief : {"one", "two\n", "three"}) ASSERT_TRUE(writeRuntimeConfigFile(path, brief));
  EXPECT_EQ(slurp(path), "user\n\n\n" + block("three"));
  ASSERT_TRUE(CleanupRuntimeConfig(dir.str(), "codex"));
  EXPECT_EQ(slurp(path), "user\n");
}

TEST(RuntimeConfigFile, LocateMarkerBlock) {
  struct Case {
    std::string content;
    bool found;
    size_t start, end;
  };
  // Has no line feed after the end marker, so each case below can choose what follows it. Its
  // length is 55 + 3 + 25 = 83 bytes; in the case with "ab" in front the block therefore runs from
  // 2 to 86, and one line feed remains outside.
  const std::string full = B + "\nx\n" + E;
  const Case cases[] = {
      {"", false, 0, 0},
      {"no markers\n", false, 0, 0},
      {E + "\n", false, 0, 0},
      {full, true, 0, full.size()},                                 // end of content right after the marker
      {"ab" + full + "\n\n", true, 2, 2 + full.size() + 1},           // one line feed belongs to the block
      {full + "\r\n", true, 0, full.size()},                        // a carriage return does not
      {"z" + B + "\nno end\n", true, 1, 1 + B.size() + 8},          // runs to the end
      {E + B + "\n" + E, true, E.size(), E.size() + B.size() + 1 + E.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    MarkerBlock got = locateMarkerBlock(c.content);
    EXPECT_EQ(got.Found, c.found);
    // Offsets mean something only for a block that was found, so the cases without one check the
    // flag alone.
    if (c.found) {
      EXPECT_EQ(got.Start, c.start);
      EXPECT_EQ(got.End, c.end);
    }
  }
}

TEST(RuntimeConfigFile, NewFileIs0644AndExistingFileKeepsItsMode) {
  test::TempDir dir;
  const std::string fresh = dir / "fresh.md";
  // The creation mode is filtered by the umask, so a known one is set for the write. It belongs to
  // the whole process and is put back before the assertion, which would leave the function on
  // failure.
  const mode_t old = ::umask(022);
  Status st = writeRuntimeConfigFile(fresh, "brief");
  ::umask(old);
  ASSERT_TRUE(st);
  if (platform::testing::kModeBits) {
    EXPECT_EQ(modeOf(fresh), 0644u);
  }

  const std::string priv = dir / "CLAUDE.md";
  put(priv, "secret notes\n");
  // 0600 differs from the 0644 passed to the write call, so a write that applied its mode argument
  // to an existing file would show.
  ASSERT_EQ(::chmod(priv.c_str(), 0600), 0);
  ASSERT_TRUE(writeRuntimeConfigFile(priv, "brief"));
  if (platform::testing::kModeBits) {
    EXPECT_EQ(modeOf(priv), 0600u);
  }
  ASSERT_TRUE(CleanupRuntimeConfig(dir.str(), "claude"));
  if (platform::testing::kModeBits) {
    EXPECT_EQ(modeOf(priv), 0600u);
  }
  EXPECT_EQ(slurp(priv), "secret notes\n");
}

TEST(RuntimeConfigFile, LinkedInstructionFileIsWrittenThroughAndStaysALink) {
  test::TempDir dir;
  put(dir / "AGENTS.md", "shared rules\n");
  // The link target is relative and resolves inside the temporary directory. Where links cannot be
  // made, the test is skipped rather than failed.
  if (!platform::testing::MakeLink("AGENTS.md", dir.path() / "CLAUDE.md")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  ASSERT_TRUE(writeRuntimeConfigFile(dir / "CLAUDE.md", "brief"));
  // Replacing the file by rename would turn the link into a regular file and leave AGENTS.md
  // without the block; this check and the next catch both.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "CLAUDE.md"));
  EXPECT_EQ(slurp(dir / "AGENTS.md"), "shared rules\n\n\n" + block("brief"));
  ASSERT_TRUE(CleanupRuntimeConfig(dir.str(), "claude"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "CLAUDE.md"));
  EXPECT_EQ(slurp(dir / "AGENTS.md"), "shared rules\n");
}

TEST(RuntimeConfigFile, DirectoryInPlaceOfTheFileIsAReadError) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "CLAUDE.md");
  const std::string path = dir / "CLAUDE.md";

  // A directory is not "missing", so both calls must report the read error instead of trying to
  // create or delete anything. The two prefixes differ by "existing", which tells which call
  // failed.
  Status w = writeRuntimeConfigFile(path, "brief");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), ::testing::StartsWith("read existing runtime config " + path + ": "));

  Status c = CleanupRuntimeConfig(dir.str(), "claude");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("read runtime config " + path + ": "));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(RuntimeConfigPath, ProviderTable) {
  struct Case {
    const char* provider;
    const char* file;  // "" for none
  };
  // "omp" has no row in the provider table and gets its file through the runtime registry. The
  // last four show that there is no case folding, no trimming and no default file.
  const Case cases[] = {
      {"claude", "CLAUDE.md"}, {"qwen", "QWEN.md"},       {"codebuddy", "CODEBUDDY.md"}, {"codex", "AGENTS.md"},
      {"pi", "AGENTS.md"},     {"omp", "AGENTS.md"},      {"antigravity", "AGENTS.md"},  {"qoderclicn", "AGENTS.md"},
      {"Claude", ""},          {"", ""},                  {"gemini", ""},                {"claude ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Tests the first character: an empty file name expects an empty path, not the bare directory.
    const std::string want = *c.file ? platform::JoinPath({"/w", c.file}) : "";
    EXPECT_EQ(runtimeConfigPath("/w", c.provider), want);
  }
}

TEST(InjectRuntimeConfig, WritesTheBriefForTheProviderAndReturnsIt) {
  TaskContextForEnv task;
  task.IssueID = "issue-1";
  task.AgentName = "Scout";
  for (TargetOS os : {TargetOS::Posix, TargetOS::Windows}) {
    test::TempDir dir;
    // Built apart from the injection with the same task and system, so that both the returned text
    // and the file can be checked against it.
    const std::string brief = buildMetaSkillContentSlim(task, os);
    ASSERT_FALSE(brief.empty());

    RuntimeConfigInjection got = InjectRuntimeConfig(dir.str(), "omp", task, os);
    EXPECT_TRUE(got.Err);
    EXPECT_EQ(got.Content, brief);
    // The file holds the brief without its trailing line feeds, while Content keeps them, so the
    // two need different expected values.
    std::string body = brief;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(slurp(dir / "AGENTS.md"), block(body));
    EXPECT_FALSE(fs::exists(dir.path() / "CLAUDE.md"));

    ASSERT_TRUE(CleanupRuntimeConfig(dir.str(), "omp"));
    // Injection created this file, so no separator stands before the block and clean-up deletes
    // it.
    EXPECT_FALSE(fs::exists(dir.path() / "AGENTS.md"));
  }
}

TEST(InjectRuntimeConfig, ProviderWithoutFileWritesNothingButReturnsTheBrief) {
  TaskContextForEnv task;
  task.IssueID = "issue-1";
  test::TempDir dir;
  // A block an earlier run left in AGENTS.md: clean-up for a provider
  // without a file must not touch it.
  const std::string leftover = "mine\n\n" + block("earlier");
  put(dir / "AGENTS.md", leftover);
  for (const char* provider : {"", "unknown", "CLAUDE"}) {
    SCOPED_TRACE(provider);
    RuntimeConfigInjection got = InjectRuntimeConfig(dir.str(), provider, task, TargetOS::Posix);
    EXPECT_TRUE(got.Err);
    EXPECT_EQ(got.Content, buildMetaSkillContentSlim(task, TargetOS::Posix));
    EXPECT_TRUE(CleanupRuntimeConfig(dir.str(), provider));
  }
  EXPECT_EQ(slurp(dir / "AGENTS.md"), leftover);
  // Exactly one entry, the AGENTS.md put there above, proves that no provider name led to a new
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(InjectRuntimeConfig, WriteFailureStillReturnsTheBrief) {
  TaskContextForEnv task;
  task.IssueID = "issue-1";
  test::TempDir dir;
  // The working directory does not exist: the file cannot be created.
  RuntimeConfigInjection got = InjectRuntimeConfig(dir / "missing", "claude", task, TargetOS::Posix);
  // The brief is built before the file is touched, so Content must be complete although Err holds
  // a failure.
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Content, buildMetaSkillContentSlim(task, TargetOS::Posix));
  EXPECT_THAT(got.Err.error().Message(), HasSubstr("CLAUDE.md"));
}

}  // namespace
}  // namespace runtime_brief_inject_test
}  // namespace kelm::daemon::execenv
