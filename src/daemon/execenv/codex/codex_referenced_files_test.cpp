/*
 * Checks the copying of files named by config.toml with a real shared home, task home and user
 * home under one temporary directory. Most tests write a configuration through sync() and then
 * look at the copy, the error text or the list of entries in the home. Others plant links, or swap
 * the home directory for another, to see that nothing is written outside it. Tests that need links
 * are skipped where the system cannot make them.
 */
#include "daemon/execenv/codex/codex_referenced_files.h"

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace codex_referenced_files_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::permOf;
using testing::readText;
using testing::tree;
using testing::writeText;

class CodexReferencedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // Fixes the mask so that the expected modes do not depend on who runs the tests: under 077 a
    // file created with 0644 would end up as 0600. TearDown puts the old mask back.
    oldMask_ = ::umask(022);
    fs::create_directories(home());
    writeText(shared() / "prompts" / "inst.md", "follow these\n");
  }
  void TearDown() override { ::umask(oldMask_); }

  fs::path shared() const { return tmp_.path() / "shared"; }
  fs::path home() const { return tmp_.path() / "codex-home"; }
  // Overwrites config.toml each time, so one test can try several configurations in the same home.
  Status sync(const std::string& toml) {
    writeText(home() / "config.toml", toml);
    return syncCodexReferencedFiles(home().string(), shared().string());
  }

  test::TempDir tmp_{"kelm-codexref-"};
  // Has to be declared after tmp_, since members are built in order of declaration and this one
  // uses its path. It makes "~" point to a directory inside the temporary one.
  test::ScopedEnv env_{{kelm::test::kHomeVar, (tmp_.path() / "home").string()}};
  mode_t oldMask_ = 0;
};

TEST_F(CodexReferencedFilesTest, RelativeFileIsCopiedToTheSameRelativePath) {
  // The value is trimmed and cleaned on the way, so " prompts/./inst.md " ends up as
  // prompts/inst.md in the home.
  const std::string toml = "model_instructions_file = \" prompts/./inst.md \"\n";
  ASSERT_TRUE(sync(toml));
  EXPECT_EQ(readText(home() / "prompts" / "inst.md"), "follow these\n");
  EXPECT_PERM(home() / "prompts" / "inst.md", 0644u);
  EXPECT_PERM(home() / "prompts", 0755u);
  EXPECT_EQ(readText(home() / "config.toml"), toml);  // the configuration needs no change
}

TEST_F(CodexReferencedFilesTest, StaleEntriesAreReplacedButNotAFilledDirectory) {
  const fs::path dst = home() / "prompts" / "inst.md";
  const fs::path outside = tmp_.path() / "outside.md";
  writeText(outside, "not mine");
  // The cases plant links: see first that this system makes them.
  if (!platform::testing::MakeLink(outside, tmp_.path() / "link-probe")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  fs::remove(tmp_.path() / "link-probe");
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"old file", [&] { writeText(dst, "old"); }},
      {"link", [&] { fs::create_symlink(outside, dst); }},
      {"dangling link", [&] { fs::create_symlink(tmp_.path() / "gone", dst); }},
      {"empty directory", [&] { fs::create_directories(dst); }},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty prompts directory, so only its own planted entry is in the
    // way.
    fs::remove_all(home() / "prompts");
    fs::create_directories(dst.parent_path());
    c.plant();
    Status st = sync("model_instructions_file = \"prompts/inst.md\"\n");
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    // Reading the text alone would also succeed through a link, so the entry's kind is checked
    // separately; the next checks show that the link's target kept its content.
    EXPECT_FALSE(fs::is_symlink(dst)) << c.name;
    EXPECT_EQ(readText(dst), "follow these\n") << c.name;
    EXPECT_EQ(readText(outside), "not mine") << c.name;
  }
  fs::remove_all(home() / "prompts");
  // Writing below dst makes inst.md a directory with content, which a single Remove cannot delete.
  // The run has to fail and leave the user's file alone.
  writeText(dst / "keep.txt", "user data");
  Status st = sync("model_instructions_file = \"prompts/inst.md\"\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("remove stale model_instructions_file copy prompts/inst.md: "));
  EXPECT_EQ(readText(dst / "keep.txt"), "user data");
}

TEST_F(CodexReferencedFilesTest, AbsoluteAndHomePathsAreOnlyCheckedForExistence) {
  writeText(tmp_.path() / "home" / "cat.json", "[]");
  // Absolute paths with "/" on every host: the TOML strings need no escapes.
  const std::string abs = (shared() / "prompts" / "inst.md").generic_string();
  const std::string missing = (tmp_.path() / "nonexistent" / "x.json").generic_string();
  // One home-relative and one absolute value: both files exist, so the call succeeds without
  // copying either.
  ASSERT_TRUE(sync("model_catalog_json = \"~/cat.json\"\nexperimental_instructions_file = \"" + abs + "\"\n"));
  EXPECT_EQ(tree(home()).size(), 1u);  // config.toml alone

  struct Case {
    std::string toml;
    std::string want;
  } cases[] = {
      {"model_catalog_json = \"~/none.json\"\n",
       "model_catalog_json \"~/none.json\" resolved to missing file " + (tmp_.path() / "home" / "none.json").string() +
           ": "},
      {"model_catalog_json = \"" + missing + "\"\n",
       "model_catalog_json \"" + missing + "\" resolved to missing file " + platform::CleanPath(missing) + ": "},
  };
  // The expected texts stop at ": " because the system's own wording follows.
  for (const Case& c : cases) {
    Status st = sync(c.toml);
    ASSERT_FALSE(st) << c.toml;
    EXPECT_THAT(st.error().Message(), StartsWith(c.want));
  }
}

TEST_F(CodexReferencedFilesTest, PathsThatCouldLeaveTheHomeAreRefused) {
  // The file must exist: "../escape.md" resolved against the shared home leads here, so the value
  // passes the existence and regular-file checks and is stopped by the local-path check, not
  // reported as missing.
  writeText(tmp_.path() / "escape.md", "x");
  struct Case {
    const char* toml;
    std::string want;
  } cases[] = {
      {"model_instructions_file = \"../escape.md\"\n",
       "model_instructions_file \"../escape.md\" must be a local relative path or an absolute path"},
      {"model_instructions_file = \"~bob/x.md\"\n", "model_instructions_file \"~bob/x.md\" uses unsupported ~user expansion"},
      {"model_instructions_file = \"prompts\"\n",
       "model_instructions_file \"prompts\" resolved to " + (shared() / "prompts").string() +
           ", which is not a regular file"},
      {"model_instructions_file = 3\n", "parse " + (home() / "config.toml").string() + ": "},
  };
  // The cases fail at different stages: the number while decoding, "~bob" in the resolver, the
  // directory at the regular-file check and "../" at the local-path check.
  for (const Case& c : cases) {
    Status st = sync(c.toml);
    ASSERT_FALSE(st) << c.toml;
    EXPECT_THAT(st.error().Message(), StartsWith(c.want)) << c.toml;
  }
  // One entry, config.toml, means that none of the refused values left a copy or a directory
  // behind.
  EXPECT_EQ(tree(home()).size(), 1u);
}

TEST_F(CodexReferencedFilesTest, HomeThatIsALinkOrHoldsALinkIsNeverWrittenThrough) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linkedHome = tmp_.path() / "linked-home";
  if (!platform::testing::MakeLink(elsewhere, linkedHome)) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // Written to the link's target so that reading config.toml through the linked home works and the
  // run gets as far as the check before writing.
  writeText(elsewhere / "config.toml", "model_instructions_file = \"prompts/inst.md\"\n");
  Status st = syncCodexReferencedFiles(linkedHome.string(), shared().string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codex home " + linkedHome.string() +
                                      " is a symlink; refusing to write model_instructions_file through it");
  EXPECT_FALSE(fs::exists(elsewhere / "prompts"));

  // A link inside the home, on the way to the copy.
  if (!platform::testing::MakeLink(elsewhere, home() / "prompts")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // The link stands where the copy's parent directory should be, so the run fails while making
  // directories and the target receives no file.
  st = sync("model_instructions_file = \"prompts/inst.md\"\n");
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(elsewhere / "inst.md"));
}

TEST_F(CodexReferencedFilesTest, HomeReplacedAfterOpeningIsRefused) {
  auto opened = openVerifiedCodexHomeRoot(home().string(), "model_catalog_json");
  ASSERT_TRUE(opened) << opened.error().Message();
  // The open and the check are called separately so that the swap can happen between them. The
  // handle still refers to the moved directory, while the path names a new one.
  ASSERT_EQ(std::rename(home().string().c_str(), (tmp_.path() / "moved").string().c_str()), 0);
  fs::create_directories(home());
  Status st = verifyCodexHomeRoot(*opened, home().string(), "model_catalog_json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codex home " + home().string() +
                                      " was replaced while opening it; refusing to write model_catalog_json through it");
}

}  // namespace
}  // namespace codex_referenced_files_test
}  // namespace kelm::daemon::execenv
