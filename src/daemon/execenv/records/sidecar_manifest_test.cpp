/*
 * Checks the sidecar recorders, the manifest's JSON and the three ways of undoing against a real
 * temporary directory. The SidecarTest fixture sets up a "user" tree and a separate "envroot" for
 * the manifest file, and several tests compare a snapshot of the user tree taken before and after.
 * The hook in recordWriteFile is used to plant entries between its check and its creation. Tests
 * that need symbolic links skip themselves where the system cannot make them.
 */
#include "daemon/execenv/records/sidecar_manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace sidecar_manifest_test {
namespace {

namespace fs = std::filesystem;
using testing::permOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so an expected empty text alone does not prove that the file exists.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next step. A failure to open goes unnoticed here.
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// Asks for the status of the link itself, so a dangling link counts as present.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Every entry below a directory, links not followed: kind, bytes and mode.
struct Entry {
  char kind;  // 'f' file, 'd' directory, 'l' link
  std::string content;  // file bytes or link target
  // Left at 0 for links, whose own permissions are not compared.
  unsigned mode;
  friend bool operator==(const Entry&, const Entry&) = default;
  // Lets a failed comparison print the mode in octal, for instance "f 644 agent".
  friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.kind << " " << std::oct << e.mode << std::dec << " " << e.content;
  }
};
using Snapshot = std::map<std::string, Entry>;

// Keyed by the path relative to root, so the order in which the iterator visits entries does not
// matter. The iterator does not descend into linked directories by default, which keeps outside
// trees out of the result.
Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = fs::relative(p, root).string();
    auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      out[rel] = {'l', fs::read_symlink(p).string(), 0};
    } else if (fs::is_directory(st)) {
      out[rel] = {'d', "", permOf(p)};
    } else {
      out[rel] = {'f', readText(p), permOf(p)};
    }
  }
  return out;
}

// The two directories are siblings, so the manifest file never shows up in a snapshot of the user
// tree.
class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // A fixed mask makes the expected modes independent of the environment: 0755, 0644 and 0600
    // all pass through 022 unchanged.
    oldMask_ = ::umask(022);
    fs::create_directories(work_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::umask(oldMask_);
    // The hook is one slot for the whole process; a test that stops at a failed ASSERT must not
    // leave its hook to the next one.
    recordWriteFileAfterCheckHookForTesting() = nullptr;
  }
  // rel below the work directory, in the host's form.
  std::string work(const std::string& rel) const { return (work_ / rel).make_preferred().string(); }
  std::string manifestFile() const { return (root_ / std::string(kSidecarManifestFile)).string(); }

  // Declared before work_ and root_, whose initialisers use its path; members are initialised in
  // order of declaration.
  kelm::test::TempDir dir_{"kelm-sidecar-"};
  fs::path work_ = dir_.path() / "user";
  fs::path root_ = dir_.path() / "envroot";
  mode_t oldMask_ = 0;
};

TEST_F(SidecarTest, MkdirRecordsMissingAncestorsOutermostFirst) {
  // With "a" in place, the walk from a/b/c collects two missing directories and stops, so the
  // user's "a" is never recorded.
  fs::create_directories(work_ / "a");
  sidecarManifest m;
  ASSERT_TRUE(recordMkdirAll(work("a/b/c"), 0755, &m));
  EXPECT_TRUE(fs::is_directory(work_ / "a/b/c"));
  EXPECT_THAT(m.Dirs, ElementsAre(work("a/b"), work("a/b/c")));
  EXPECT_THAT(m.Files, IsEmpty());

  // An existing directory, reached through an unclean path, adds nothing.
  ASSERT_TRUE(recordMkdirAll(work("a//b/./c/"), 0755, &m));
  EXPECT_THAT(m.Dirs, ElementsAre(work("a/b"), work("a/b/c")));

  // Without a manifest the directories are made and nothing is noted.
  ASSERT_TRUE(recordMkdirAll(work("x/y"), 0755, nullptr));
  EXPECT_TRUE(fs::is_directory(work_ / "x/y"));
}

TEST_F(SidecarTest, MkdirFailureRecordsNothing) {
  writeText(work_ / "file", "user");
  sidecarManifest m;
  // The ancestor is a file: its status works, so the creation itself fails.
  EXPECT_FALSE(recordMkdirAll(work("file/sub"), 0755, &m));
  // The first status asked for is that of the full path, so on POSIX the message names the deepest
  // directory and not the file standing in the way.
  auto err = recordMkdirAll(work("file/sub/deeper"), 0755, &m);
  ASSERT_FALSE(err);
#ifdef _WIN32
  // Windows answers a status below a file with "path not found": the walk
  // goes on up to the file, where the creation fails.
  EXPECT_THAT(err.error().Message(), StartsWith("mkdir "));
#else
  // Below a file the status itself fails with "not a directory".
  EXPECT_THAT(err.error().Message(), StartsWith("stat ancestor " + work("file/sub/deeper") + ": "));
#endif
  // The same manifest went through both failed calls, so this covers the two of them.
  EXPECT_EQ(m, sidecarManifest{});
  EXPECT_EQ(readText(work_ / "file"), "user");
}

// Tries a file, a directory, a dangling link and a link to a file, each with a fresh manifest, and
// then checks that none of them was changed.
TEST_F(SidecarTest, WriteRefusesAnythingAlreadyThere) {
  fs::create_directories(work_ / "dir");
  writeText(work_ / "file", "user bytes");
  if (!platform::testing::MakeLink(dir_.path() / "nowhere", work_ / "dangling")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  if (!platform::testing::MakeLink(work_ / "file", work_ / "link")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  for (const char* name : {"file", "dir", "dangling", "link"}) {
    SCOPED_TRACE(name);
    sidecarManifest m;
    auto err = recordWriteFile(work(name), "ours", 0644, &m);
    ASSERT_FALSE(err);
    // Both the identity and the exact text are pinned: callers test with Is, and the message has
    // to name the path as it was given.
    EXPECT_TRUE(Is(err.error(), errRefuseOverwrite()));
    EXPECT_EQ(err.error().Message(), "execenv: refuse to overwrite pre-existing path: " + work(name));
    EXPECT_EQ(m, sidecarManifest{});
  }
  EXPECT_EQ(readText(work_ / "file"), "user bytes");
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(present(dir_.path() / "nowhere"));
  EXPECT_TRUE(fs::is_empty(work_ / "dir"));
}

// The hook runs after the status check found nothing and before the exclusive creation, so the
// refusal here can come only from the creation itself.
TEST_F(SidecarTest, EntryPlantedAfterTheCheckIsStillRefused) {
  fs::path target = dir_.path() / "outside";
  // The cases plant links: see first that this system makes them.
  if (!platform::testing::MakeLink(target, dir_.path() / "link-probe")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  fs::remove(dir_.path() / "link-probe");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  std::vector<Case> cases = {
      {"dangling link", [&](const std::string& p) { fs::create_symlink(target, p); }},
      {"link to user file",
       [&](const std::string& p) {
         writeText(target, "user bytes");
         fs::create_symlink(target, p);
       }},
      {"file", [&](const std::string& p) { writeText(p, "user bytes"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the link target; the second one writes it, and the third must not
    // find it left over.
    fs::remove(target);
    // A separate name for each case, because an entry left by an earlier one would already be
    // refused by the first check and the hook would never run.
    std::string path = work(std::string("planted-") + c.name);
    recordWriteFileAfterCheckHookForTesting() = c.plant;
    sidecarManifest m;
    auto err = recordWriteFile(path, "ours", 0600, &m);
    // Cleared before the assertions, which may leave the test early.
    recordWriteFileAfterCheckHookForTesting() = nullptr;
    ASSERT_FALSE(err);
    EXPECT_TRUE(Is(err.error(), errRefuseOverwrite())) << err.error().Message();
    EXPECT_THAT(err.error().Message(), EndsWith(": " + path));
    EXPECT_EQ(m, sidecarManifest{});
    // In the dangling case the target should not exist at all. Had the write followed the link,
    // the file would be here with "ours" in it and the comparison would fail.
    if (present(target)) {
      EXPECT_EQ(readText(target), "user bytes");
    }
  }
  EXPECT_FALSE(present(target / "ours"));
}

TEST_F(SidecarTest, WriteRecordsNewFilesAndWithoutManifestTruncates) {
  sidecarManifest m;
  ASSERT_TRUE(recordWriteFile(work("new.json"), "{}", 0600, &m));
  EXPECT_EQ(readText(work_ / "new.json"), "{}");
  // Mode 0600 has no bits that the mask 022 removes, so it arrives as asked.
  EXPECT_PERM(work_ / "new.json", 0600u);
  EXPECT_THAT(m.Files, ElementsAre(work("new.json")));

  // The earlier text is longer than the new one, so bytes left over from a missing truncation
  // would show.
  writeText(work_ / "plain", "a longer earlier text");
  ASSERT_TRUE(recordWriteFile(work("plain"), "short", 0644, nullptr));
  EXPECT_EQ(readText(work_ / "plain"), "short");

  // A missing parent is the creation's error, unrecorded.
  auto err = recordWriteFile(work("missing/x"), "x", 0644, &m);
  ASSERT_FALSE(err);
  // The status check takes a file below a missing directory for a free name; the failure comes
  // from opening the parent and must not look like a refusal.
  EXPECT_FALSE(Is(err.error(), errRefuseOverwrite()));
  EXPECT_THAT(m.Files, ElementsAre(work("new.json")));

  // A path joined the host's way ("\" on Windows) is split the same way,
  // and every byte lands as given, line ends included.
  const std::string joined = platform::JoinPath({work_.string(), "bytes.md"});
  // Mixes "\r\n" with a bare "\n", so a line end translated in either direction changes the text,
  // and is long enough to show a write that stops partway.
  const std::string text = "a\r\nb\n" + std::string(200000, 'z') + "\n";
  auto wrote = recordWriteFile(joined, text, 0644, &m);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_EQ(readText(work_ / "bytes.md"), text);
  EXPECT_THAT(m.Files, ElementsAre(work("new.json"), joined));
}

// Zero and negative numbers give the plain base. 63 is the last number
// allocateCollisionFreeSkillDir tries, since its 64 attempts count from 0.
TEST(SkillSlugCandidate, Sequence) {
  EXPECT_EQ(skillSlugCandidate("lint", -1), "lint");
  EXPECT_EQ(skillSlugCandidate("lint", 0), "lint");
  EXPECT_EQ(skillSlugCandidate("lint", 1), "lint-kelm");
  EXPECT_EQ(skillSlugCandidate("lint", 2), "lint-kelm-2");
  EXPECT_EQ(skillSlugCandidate("lint", 63), "lint-kelm-63");
}

// "lint" is a directory, "lint-kelm" a file and "lint-kelm-2" a dangling link, so the fourth
// candidate, n = 3, is the first free one. A status that followed links would wrongly find
// "lint-kelm-2" free.
TEST_F(SidecarTest, SkillDirSkipsEveryKindOfTakenName) {
  fs::path skills = work_ / "skills";
  fs::create_directories(skills / "lint");
  writeText(skills / "lint-kelm", "a file");
  if (!platform::testing::MakeLink(dir_.path() / "nowhere", skills / "lint-kelm-2")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  auto got = allocateCollisionFreeSkillDir(skills.string(), "lint");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->slug, "lint-kelm-3");
  EXPECT_EQ(got->dir, (skills / "lint-kelm-3").string());
  EXPECT_FALSE(present(skills / "lint-kelm-3"));  // chosen, not created

  // Nothing is named "fmt", so the first attempt already succeeds and no suffix is added.
  auto fresh = allocateCollisionFreeSkillDir(skills.string(), "fmt");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->slug, "fmt");
}

TEST_F(SidecarTest, SkillDirGivesUpAfterSixtyFourCandidates) {
  fs::path skills = work_ / "skills";
  // Takes every candidate from n = 0 ("review") to n = 63 ("review-kelm-63").
  for (int n = 0; n < 64; ++n) fs::create_directories(skills / skillSlugCandidate("review", n));
  auto got = allocateCollisionFreeSkillDir(skills.string(), "review");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "allocate collision-free skill dir under " + skills.string() +
                                       ": exhausted 64 attempts for base \"review\"");
  // One more free name past the limit is never reached.
  fs::remove(skills / "review-kelm-63");
  // With only the last name free the call succeeds, so the search does reach n = 63 before it
  // gives up.
  EXPECT_TRUE(allocateCollisionFreeSkillDir(skills.string(), "review"));
}

TEST(SidecarManifestJSON, EncodingLeavesEmptyListsOut) {
  EXPECT_EQ(encodeSidecarManifest({}), "{}");
  EXPECT_EQ(encodeSidecarManifest({{"/w/a<b>.md"}, {}}), R"({"files":["/w/a\u003cb\u003e.md"]})");
  // Files stand before dirs, in the order in which the encoder inserts them.
  EXPECT_EQ(encodeSidecarManifest({{"/w/.kelm/x.json"}, {"/w/.kelm"}}),
            R"({"files":["/w/.kelm/x.json"],"dirs":["/w/.kelm"]})");
  EXPECT_EQ(encodeSidecarManifest({{}, {"/w/d"}}), R"({"dirs":["/w/d"]})");
}

TEST(SidecarManifestJSON, DecodingIsLenientOnlyWhereGoIs) {
  // One text covers three allowances: a member name in another letter case, a null list and an
  // unknown member.
  auto m = decodeSidecarManifest(R"({"FILES":["/a"],"dirs":null,"other":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (sidecarManifest{{"/a"}, {}}));
  EXPECT_TRUE(decodeSidecarManifest("null"));
  // The last two are valid JSON objects of the wrong shape: a string where a list belongs, and a
  // number inside a list.
  for (const char* bad : {"", "not json", "[]", R"({"files":"/a"})", R"({"dirs":[1]})"}) {
    EXPECT_FALSE(decodeSidecarManifest(bad)) << bad;
  }
}

TEST_F(SidecarTest, ManifestFileIsWrittenWithItsMode) {
  // No manifest still produces a file, holding the empty object.
  ASSERT_TRUE(writeSidecarManifest(root_.string(), nullptr));
  EXPECT_EQ(readText(manifestFile()), "{}");
  EXPECT_PERM(manifestFile(), 0644u);
  sidecarManifest m{{"/w/f"}, {}};
  // The second write replaces the "{}" left by the first.
  ASSERT_TRUE(writeSidecarManifest(root_.string(), &m));
  EXPECT_EQ(readText(manifestFile()), R"({"files":["/w/f"]})");
  // An empty root counts as success even with entries to store.
  EXPECT_TRUE(writeSidecarManifest("", &m));
}

// The whole life of sidecars in a user's directory: what the run leaves
// behind is exactly the user's tree plus what the agent made.
TEST_F(SidecarTest, RoundTripLeavesOnlyWhatTheAgentAdded) {
  fs::create_directories(work_ / "src");
  fs::create_directories(work_ / ".claude");
  writeText(work_ / "README.md", "# user readme\n");
  writeText(work_ / "src/main.c", "int main(){}\n");
  writeText(work_ / ".claude/settings.json", "{\"user\":true}");
  // A mode other than the usual one, so that the snapshot would reveal a file that had been
  // written anew.
  ASSERT_TRUE(platform::Chmod((work_ / "src/main.c").string(), 0600));
  // The target is relative and is compared as text, so the snapshot also catches a link that was
  // rewritten.
  if (!platform::testing::MakeLink("src/main.c", work_ / "main-link")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  Snapshot before = snapshot(work_);

  sidecarManifest m;
  ASSERT_TRUE(recordMkdirAll(work(".kelm"), 0755, &m));
  ASSERT_TRUE(recordWriteFile(work(".kelm/daemon_task_context.json"), "{}", 0644, &m));
  // .claude belongs to the user, so only the skills directory below it is recorded.
  ASSERT_TRUE(recordMkdirAll(work(".claude/skills"), 0755, &m));
  ASSERT_TRUE(recordMkdirAll(work(".claude/skills/lint"), 0755, &m));
  ASSERT_TRUE(recordWriteFile(work(".claude/skills/lint/SKILL.md"), "---\nname: lint\n---\n", 0644, &m));
  // One call creates two levels, and both appear in the list below, scripts before ci.
  ASSERT_TRUE(recordMkdirAll(work(".claude/skills/lint/scripts/ci"), 0755, &m));
  ASSERT_TRUE(recordWriteFile(work(".claude/skills/lint/scripts/ci/run.sh"), "echo", 0644, &m));
  ASSERT_TRUE(recordWriteFile(work("src/generated.txt"), "x", 0644, &m));
  ASSERT_TRUE(recordMkdirAll(work(".omp"), 0700, &m));
  ASSERT_TRUE(recordWriteFile(work(".omp/mcp.json"), "{}", 0600, &m));
  // The order of creation, with neither .claude nor src in it, since both were there before.
  EXPECT_THAT(m.Dirs, ElementsAre(work(".kelm"), work(".claude/skills"), work(".claude/skills/lint"),
                                  work(".claude/skills/lint/scripts"), work(".claude/skills/lint/scripts/ci"),
                                  work(".omp")));
  ASSERT_TRUE(writeSidecarManifest(root_.string(), &m));

  // The agent keeps a note in one recorded directory.
  writeText(work_ / ".claude/skills/lint/notes.md", "agent");

  auto cleaned = CleanupSidecars(root_.string());
  ASSERT_TRUE(cleaned) << cleaned.error().Message();
  // The note keeps lint from being empty, and lint in turn keeps skills; both stay without an
  // error. The scripts tree, .kelm, .omp and the generated file in src are gone.
  Snapshot expected = before;
  expected[".claude/skills"] = {'d', "", 0755};
  expected[".claude/skills/lint"] = {'d', "", 0755};
  expected[".claude/skills/lint/notes.md"] = {'f', "agent", 0644};
  EXPECT_EQ(snapshot(work_), expected);
  EXPECT_FALSE(present(manifestFile()));
  // Once done there is nothing left to undo.
  EXPECT_TRUE(CleanupSidecars(root_.string()));
}

TEST_F(SidecarTest, CleanupOfAbsentEmptyOrInvalidManifests) {
  writeText(work_ / "user.txt", "keep");
  Snapshot before = snapshot(work_);
  EXPECT_TRUE(CleanupSidecars(""));
  EXPECT_TRUE(CleanupSidecars(root_.string()));  // no manifest
  EXPECT_EQ(snapshot(work_), before);

  // A manifest that lists nothing is still used up: the file itself is removed.
  writeText(manifestFile(), "{}");
  EXPECT_TRUE(CleanupSidecars(root_.string()));
  EXPECT_FALSE(present(manifestFile()));
  EXPECT_EQ(snapshot(work_), before);

  // Invalid JSON: reported, and nothing at all is removed.
  std::string broken = R"({"files":[")" + work("user.txt") + R"("],)";
  writeText(manifestFile(), broken);
  auto err = CleanupSidecars(root_.string());
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), StartsWith("parse sidecar manifest " + manifestFile() + ": "));
  // The unreadable manifest stays in place with its bytes unchanged.
  EXPECT_EQ(readText(manifestFile()), broken);
  EXPECT_EQ(snapshot(work_), before);

  // A manifest that is not a regular file is a read error.
  fs::remove(manifestFile());
  // A directory in the manifest's place exists but cannot be read as a file, so it must not pass
  // for a missing manifest.
  fs::create_directory(manifestFile());
  err = CleanupSidecars(root_.string());
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), StartsWith("read sidecar manifest " + manifestFile() + ": "));
}

TEST_F(SidecarTest, RollbackToleratesGoneEntriesAndNeverRemovesRecursively) {
  fs::create_directories(work_ / "userdir/inner");
  writeText(work_ / "userdir/inner/data", "user");
  writeText(work_ / "was-a-dir", "user file now");
  fs::create_directories(work_ / "ours/empty");
  // The second path lacks its parent as well; both count as already gone.
  std::vector<std::string> files = {work("gone.txt"), work("also-gone/x")};
  // Paths the daemon never made: a full user tree and a file under a
  // directory name. Neither may lose anything.
  std::vector<std::string> dirs = {work("userdir"), work("was-a-dir"), work("ours"), work("ours/empty"),
                                   work("never-existed")};
  writeText(manifestFile(), "{}");
  auto rolled = rollBackManifest(files, dirs, manifestFile());
  // Full, replaced and missing directories are all tolerated, so the whole call succeeds.
  ASSERT_TRUE(rolled) << rolled.error().Message();
  EXPECT_EQ(readText(work_ / "userdir/inner/data"), "user");
  EXPECT_EQ(readText(work_ / "was-a-dir"), "user file now");
  // Listed before its child, "ours" can go only because the list is worked from the end: first
  // ours/empty, then ours.
  EXPECT_FALSE(present(work_ / "ours"));
  EXPECT_FALSE(present(manifestFile()));
}

TEST_F(SidecarTest, RollbackKeepsGoingAfterAnErrorAndReportsTheFirst) {
  // A recorded file whose place a non-empty directory took cannot be
  // removed; everything after it still is.
  fs::create_directories(work_ / "blocked");
  writeText(work_ / "blocked/agent", "x");
  writeText(work_ / "later.txt", "ours");
  fs::create_directories(work_ / "emptydir");
  writeText(manifestFile(), "{}");
  auto rolled = rollBackManifest({work("blocked"), work("later.txt")}, {work("emptydir")}, manifestFile());
  ASSERT_FALSE(rolled);
  // The message names the blocked path, and the checks below show that the remaining file, the
  // directory and the manifest were still dealt with.
  EXPECT_THAT(rolled.error().Message(), StartsWith("remove " + work("blocked") + ": "));
  EXPECT_TRUE(present(work_ / "blocked/agent"));
  EXPECT_FALSE(present(work_ / "later.txt"));
  EXPECT_FALSE(present(work_ / "emptydir"));
  EXPECT_FALSE(present(manifestFile()));
}

// Covers the four answers: entries, no entries, a missing directory, which is known to hold none,
// and a path that cannot be listed.
TEST_F(SidecarTest, DirHasEntries) {
  fs::create_directories(work_ / "full");
  writeText(work_ / "full/x", "");
  fs::create_directories(work_ / "empty");
  writeText(work_ / "file", "");
  auto full = dirHasEntries(work("full"));
  auto empty = dirHasEntries(work("empty"));
  auto missing = dirHasEntries(work("missing"));
  auto file = dirHasEntries(work("file"));
  EXPECT_TRUE(full.hasEntries && full.known);
  EXPECT_TRUE(!empty.hasEntries && empty.known);
  EXPECT_TRUE(!missing.hasEntries && missing.known);
  // Listing a plain file fails for a reason other than absence, so the answer is marked unknown
  // instead of claiming that it is empty.
  EXPECT_TRUE(!file.hasEntries && !file.known);
}

TEST_F(SidecarTest, ReuseRemovesPerSkillDirsWholeAndLinksAsLinks) {
  fs::path skills = work_ / ".claude/skills";
  fs::path outside = dir_.path() / "outside";
  // Stands for data outside the work directory that two links lead to, one inside a skill
  // directory and one in the place of a skill directory.
  fs::create_directories(outside);
  writeText(outside / "precious", "user");
  fs::create_directories(skills / "lint/deep");
  writeText(skills / "lint/SKILL.md", "ours");
  writeText(skills / "lint/deep/agent-added", "agent");
  fs::create_directories(skills / "fmt");
  if (!platform::testing::MakeLink(outside, skills / "fmt/escape")) {  // planted inside a skill dir
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  if (!platform::testing::MakeLink(outside, skills / "linked")) {       // a recorded skill dir swapped for a link
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  fs::create_directories(work_ / ".kelm");
  fs::create_directories(skills / "user-skill");  // not recorded: the user's
  // Only lint, fmt and linked have the skills directory as their direct parent. The others are
  // above it, elsewhere, or, like lint/deep, one level too low to match by themselves.
  sidecarManifest m{{},
                    {work(".claude"), skills.string(), (skills / "lint").string(), (skills / "lint/deep").string(),
                     (skills / "fmt").string(), (skills / "linked").string(), work(".kelm")}};
  ASSERT_TRUE(writeSidecarManifest(root_.string(), &m));

  // The skills directory given unclean still matches.
  auto removed = removeReusedManagedSkillDirs(root_.string(), work(".claude/./skills/"));
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(present(skills / "lint"));
  EXPECT_FALSE(present(skills / "fmt"));
  EXPECT_FALSE(present(skills / "linked"));
  // Both links were removed without touching what they point to.
  EXPECT_EQ(readText(outside / "precious"), "user");
  EXPECT_TRUE(fs::is_directory(skills / "user-skill"));
  EXPECT_TRUE(fs::is_directory(work_ / ".kelm"));
  // The manifest file is left as written, so CleanupSidecars can still work from it; entries that
  // are already gone do not disturb it.
  EXPECT_EQ(readText(manifestFile()), encodeSidecarManifest(m));

  EXPECT_TRUE(removeReusedManagedSkillDirs("", skills.string()));
  EXPECT_TRUE(removeReusedManagedSkillDirs(root_.string(), ""));
  fs::remove(manifestFile());
  // A missing manifest means there was no earlier turn to clear.
  EXPECT_TRUE(removeReusedManagedSkillDirs(root_.string(), skills.string()));
  // Cut off after the brace, this fails to parse, which is an error here and not an empty list.
  writeText(manifestFile(), "{");
  auto bad = removeReusedManagedSkillDirs(root_.string(), skills.string());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("parse sidecar manifest for reuse skill rollback: "));
}

// A preparation in the user's directory that fails after some writers ran:
// its sidecars go, the user's files stay exactly as they were.
TEST_F(SidecarTest, FailedPreparationInPlaceRollsBack) {
  fs::create_directories(work_ / ".cursor");
  writeText(work_ / ".cursor/mcp.json", "user's own");
  writeText(work_ / "reasonix.toml", "user config");
  Snapshot before = snapshot(work_);
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  {
    // Declared before the guard, so it is destroyed after it; the guard's destructor still reads
    // the manifest.
    sidecarManifest m;
    SidecarRollbackOnFailure rollback(&m, work_.string(), &logger);
    ASSERT_TRUE(recordMkdirAll(work(".kelm"), 0755, &m));
    ASSERT_TRUE(recordWriteFile(work(".kelm/daemon_task_context.json"), "{}", 0644, &m));
    ASSERT_TRUE(recordMkdirAll(work(".agent_context/skills/lint"), 0755, &m));
    ASSERT_TRUE(recordWriteFile(work(".agent_context/skills/lint/SKILL.md"), "x", 0644, &m));
    // The directory is the user's and already exists, so nothing is recorded and the rollback
    // leaves it alone.
    ASSERT_TRUE(recordMkdirAll(work(".cursor"), 0755, &m));
    auto refused = recordWriteFile(work(".cursor/mcp.json"), "managed", 0600, &m);
    ASSERT_FALSE(refused);  // the preparation fails here and returns
    ASSERT_TRUE(writeSidecarManifest(root_.string(), &m));
  }
  // Leaving the block ran the rollback: the recorded files and directories are gone and the
  // refused mcp.json still has the user's bytes.
  EXPECT_EQ(snapshot(work_), before);
  EXPECT_TRUE(present(manifestFile()));  // a written manifest file stays
  // The rollback itself went well, so no warning was logged.
  EXPECT_FALSE(capture->Find("execenv: roll back sidecars after failed prepare"));

  // A successful preparation keeps everything.
  {
    sidecarManifest m;
    SidecarRollbackOnFailure rollback(&m, work_.string(), &logger);
    ASSERT_TRUE(recordWriteFile(work("kept.txt"), "x", 0644, &m));
    // Without this call the file would be removed at the closing brace.
    rollback.MarkSucceeded();
  }
  EXPECT_TRUE(present(work_ / "kept.txt"));
}

TEST_F(SidecarTest, FailedRollbackAfterPreparationIsAWarning) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  {
    sidecarManifest m;
    SidecarRollbackOnFailure rollback(&m, work_.string(), &logger);
    ASSERT_TRUE(recordWriteFile(work("ours"), "x", 0644, &m));
    // Something replaces the file with a directory that holds data.
    fs::remove(work_ / "ours");
    fs::create_directories(work_ / "ours");
    writeText(work_ / "ours/data", "x");
  }
  auto rec = capture->Find("execenv: roll back sidecars after failed prepare");
  // The failure can be seen only in the log, since the guard has no way to return it.
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, LogLevel::kWarn);
  ASSERT_NE(rec->Find("work_dir"), nullptr);
  EXPECT_EQ(rec->Find("work_dir")->Text(), work_.string());
  ASSERT_NE(rec->Find("error"), nullptr);
  EXPECT_THAT(rec->Find("error")->Text(), StartsWith("remove " + work("ours") + ": "));
  // The rollback does not empty a directory that took the place of a recorded file.
  EXPECT_TRUE(present(work_ / "ours/data"));
}

}  // namespace
}  // namespace sidecar_manifest_test
}  // namespace kelm::daemon::execenv
