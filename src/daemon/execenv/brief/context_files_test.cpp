/*
 * Pins down which files EnsureWorkspacesRootMarker and writeContextFiles leave on disk, byte for
 * byte, and which existing files they refuse to touch. Both test groups work in a temporary
 * directory and compare file texts, directory listings and error messages. The second group also
 * passes in a sidecarManifest, which has to list what the call itself created, because
 * rollBackManifest deletes by that list. A task's marker is stricter than the root's: text that is
 * not JSON is replaced at the root but refused in a work directory.
 */
#include "daemon/execenv/brief/context_files.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/links.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace context_files_test {
namespace {

namespace fs = std::filesystem;
using testing::permOf;
using testing::readText;
using testing::tree;
using testing::writeText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

// The comparison is byte for byte: two-space indent and no newline at the end. A task without any
// IDs gets this same text, so both test groups use it.
constexpr const char* kOurMarker = "{\n  \"managed_by\": \"kelm-daemon-task\"\n}";

// tmp_ has to stay declared before marker_, whose initialiser reads it. The path is in the host's
// preferred form because error messages are compared with marker_.string().
class WorkspacesRootMarkerTest : public ::testing::Test {
 protected:
  kelm::test::TempDir tmp_;
  fs::path marker_ = (tmp_.path() / ".kelm/daemon_task_context.json").make_preferred();
};

TEST_F(WorkspacesRootMarkerTest, BlankRootIsRefused) {
  auto st = EnsureWorkspacesRootMarker(" \t ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "execenv: workspaces root is required");
}

// The empty string stands for "no file yet", so the first pass tests creation and the others
// replacement. "[1]" and a numeric managed_by parse as JSON but have the wrong shape, and they are
// replaced just like plain text.
TEST_F(WorkspacesRootMarkerTest, CreatesOrReplacesNonJSONAndLeavesNoTemporaryFile) {
  for (const char* before : {"", "plain text", "{\"managed_by\":", "[1]", "{\"managed_by\": 7}"}) {
    if (*before != '\0') writeText(marker_, before);
    ASSERT_TRUE(EnsureWorkspacesRootMarker(tmp_.str())) << before;
    EXPECT_EQ(readText(marker_), kOurMarker) << before;
    // The listing is exact, so a temporary file left beside the marker would fail here.
    EXPECT_THAT(tree(tmp_.path()), ElementsAre(Pair(".kelm/", ""), Pair(".kelm/daemon_task_context.json", kOurMarker)));
    EXPECT_PERM(marker_, 0644u);
    // Only the file goes; .kelm stays, so the later passes run with the directory already present.
    fs::remove(marker_);
  }
}

// An object without managed_by, one with an empty value and a bare "null" all count as readable
// JSON that belongs to someone else. That is the line between this test and the replaceable texts
// above.
TEST_F(WorkspacesRootMarkerTest, ForeignJSONIsRefusedAndKept) {
  for (const char* foreign : {"{\"managed_by\":\"someone-else\"}", "{}", "null", "{\"managed_by\":\"\"}",
                              "{\"MANAGED_BY\":\"other\"}"}) {
    writeText(marker_, foreign);
    auto st = EnsureWorkspacesRootMarker(tmp_.str());
    ASSERT_FALSE(st) << foreign;
    EXPECT_EQ(st.error().Message(),
              "foreign file at workspaces root marker path " + marker_.string() + "; refusing to overwrite");
    EXPECT_EQ(readText(marker_), foreign);
  }
  // Member names match in any case, as the daemon's readers do.
  writeText(marker_, "{\"Managed_By\":\"kelm-daemon-task\"}");
  EXPECT_TRUE(EnsureWorkspacesRootMarker(tmp_.str()));
}

// The file is dated far back before the second call. Any rewrite, even with identical bytes, would
// move the modification time and fail the last check.
TEST_F(WorkspacesRootMarkerTest, OurMarkerIsNotRewritten) {
  ASSERT_TRUE(EnsureWorkspacesRootMarker(tmp_.str()));
  const auto old = std::chrono::system_clock::from_time_t(946684800);  // 2000-01-01
  ASSERT_TRUE(platform::Chtimes(marker_.string(), old, old));
  ASSERT_TRUE(EnsureWorkspacesRootMarker(tmp_.str()));
  auto info = platform::Lstat(marker_.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mtime, old);
}

TEST_F(WorkspacesRootMarkerTest, UnreadableMarkerPathFailsAfterABoundedRead) {
  // A directory in the marker's place makes the read itself fail, which must not be taken for a
  // missing marker. It is empty, so fs::remove can clear it for the second half.
  fs::create_directories(marker_);
  auto dir = EnsureWorkspacesRootMarker(tmp_.str());
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Message(), StartsWith("read workspaces root marker " + marker_.string() + ": "));
  fs::remove(marker_);

  // One byte over the limit is enough to fail. The content is only blanks, which are not JSON, so
  // the size is what separates this file from the replaceable ones; the size check below shows it
  // was not overwritten.
  writeText(marker_, std::string(kTaskContextMarkerReadLimit + 1, ' '));
  auto big = EnsureWorkspacesRootMarker(tmp_.str());
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Message(), StartsWith("read workspaces root marker "));
  EXPECT_EQ(fs::file_size(marker_), kTaskContextMarkerReadLimit + 1);
}

#ifndef _WIN32
// The temporary file's name is longer than the marker's, so a root whose
// marker path just fits the system's path limit leaves no room for it: the
// write fails at its first step, after the read found no marker.
TEST_F(WorkspacesRootMarkerTest, FailedWriteNamesTheWriteAndItsStep) {
  constexpr size_t kPathMax = 4096;  // PATH_MAX, counting the terminating NUL
  const std::string tail = "/.kelm/daemon_task_context.json";
  const std::string tempName = ".daemon_task_context-XXXXXX.json.tmp";
  // The root is padded with directory names of at most 200 characters, since a single name has a
  // limit of its own. The tail has 31 characters, so want is 4096 - 1 - 31 = 4064, and each pass
  // adds no more than is still needed.
  std::string root = tmp_.str();
  const size_t want = kPathMax - 1 - tail.size();  // the longest root whose marker path fits
  while (root.size() < want) root += "/" + std::string(std::min<size_t>(200, want - root.size() - 1), 'd');
  ASSERT_EQ(root.size(), want);
  // Checks the premise of the test: 4064 + 7 + 36 = 4107, which is past 4096, so the temporary
  // path cannot fit. Should the temporary name in the code change, tempName has to follow.
  ASSERT_GE(root.size() + std::string("/.kelm/").size() + tempName.size(), kPathMax);

  auto st = EnsureWorkspacesRootMarker(root);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("write workspaces root marker: create temp workspaces root marker: "));
}
#endif

// work_ is built from tmp_, so tmp_ must be declared first. Tests that make a second call use a
// fresh local manifest, because entries of the first call would stay in m_.
class ContextFilesTest : public ::testing::Test {
 protected:
  // rel below the work directory, in the host's form.
  fs::path work(const std::string& rel) const { return (work_ / rel).make_preferred(); }

  kelm::test::TempDir tmp_;
  fs::path work_ = tmp_.path() / "work";
  sidecarManifest m_;

  void SetUp() override { fs::create_directories(work_); }
};

// Fills the fields that lead to files. The second resource has neither reference nor label, which
// exercises the defaults in resources.json.
TaskContextForEnv taskWithEverything() {
  TaskContextForEnv t;
  t.AgentID = "agent-1";
  t.IssueID = "issue-1";
  t.ChatSessionID = "chat-1";
  t.AgentSkills = {{"Lint", "Checks code", "Run the linter.\n", {{"ref/rules.md", "rules"}}}};
  t.ProjectID = "proj-1";
  t.ProjectTitle = "Apollo";
  t.ProjectResources = {{"r1", "link", nlohmann::ordered_json::parse(R"({"url":"https://x","a":1})"), "Docs"},
                        {"r2", "doc", std::nullopt, ""}};
  return t;
}

TEST_F(ContextFilesTest, WritesEveryFileThroughTheManifest) {
  ASSERT_TRUE(writeContextFiles(work_.string(), "claude", &m_, taskWithEverything()));
  // The three IDs appear in a fixed order. An empty one is left out altogether, as the marker with
  // only an issue_id further down shows.
  EXPECT_EQ(readText(work(".kelm/daemon_task_context.json")),
            "{\n  \"managed_by\": \"kelm-daemon-task\",\n  \"agent_id\": \"agent-1\",\n  \"issue_id\": \"issue-1\",\n"
            "  \"chat_session_id\": \"chat-1\"\n}");
  // The members of resource_ref keep the order they were given in, "url" before "a". A missing
  // reference is written as {}, while an empty label is left out.
  EXPECT_EQ(readText(work(".kelm/project/resources.json")),
            "{\n  \"project_id\": \"proj-1\",\n  \"project_title\": \"Apollo\",\n  \"resources\": [\n    {\n"
            "      \"id\": \"r1\",\n      \"resource_type\": \"link\",\n      \"resource_ref\": {\n"
            "        \"url\": \"https://x\",\n        \"a\": 1\n      },\n      \"label\": \"Docs\"\n    },\n    {\n"
            "      \"id\": \"r2\",\n      \"resource_type\": \"doc\",\n      \"resource_ref\": {}\n    }\n  ]\n}");
  // The skill "Lint" lands in a lower-case directory and carries that lower-case name in its front
  // matter, with the description in quotes.
  EXPECT_EQ(readText(work(".claude/skills/lint/SKILL.md")),
            "---\nname: lint\ndescription: \"Checks code\"\n---\n\nRun the linter.\n");

  // The manifest lists exactly what was created: rolling it back leaves the
  // work directory as it was.
  std::vector<std::string> files, dirs;
  // tree marks a directory with a trailing slash, which is cut off because the manifest records
  // directories without one.
  for (const auto& [rel, content] : tree(work_)) {
    if (rel.ends_with('/')) {
      dirs.push_back(work(rel.substr(0, rel.size() - 1)).string());
    } else {
      files.push_back(work(rel).string());
    }
  }
  std::vector<std::string> recordedFiles = m_.Files, recordedDirs = m_.Dirs;
  // The manifest is in order of creation, so it is sorted before the comparison. The expected
  // lists are used in the order tree gives them.
  std::sort(recordedFiles.begin(), recordedFiles.end());
  std::sort(recordedDirs.begin(), recordedDirs.end());
  EXPECT_EQ(recordedFiles, files);
  EXPECT_EQ(recordedDirs, dirs);
  ASSERT_TRUE(rollBackManifest(m_.Files, m_.Dirs, ""));
  EXPECT_THAT(tree(work_), IsEmpty());
}

TEST_F(ContextFilesTest, BareTaskGetsOnlyItsMarker) {
  ASSERT_TRUE(writeContextFiles(work_.string(), "claude", &m_, TaskContextForEnv{}));
  EXPECT_THAT(tree(work_), ElementsAre(Pair(".kelm/", ""), Pair(".kelm/daemon_task_context.json", kOurMarker)));
  EXPECT_THAT(m_.Dirs, ElementsAre(work(".kelm").string()));
  EXPECT_THAT(m_.Files, ElementsAre(work(".kelm/daemon_task_context.json").string()));
}

// A marker of ours from an earlier run is overwritten and still recorded, so a rollback removes it
// too. The directory was not created by this call and therefore stays out of Dirs.
TEST_F(ContextFilesTest, OurEarlierMarkerIsRefreshedAndRecorded) {
  writeText(work(".kelm/daemon_task_context.json"), "{\"managed_by\":\"kelm-daemon-task\",\"issue_id\":\"old\"}");
  TaskContextForEnv t;
  t.IssueID = "new";
  ASSERT_TRUE(writeContextFiles(work_.string(), "codex", &m_, t));
  EXPECT_EQ(readText(work(".kelm/daemon_task_context.json")),
            "{\n  \"managed_by\": \"kelm-daemon-task\",\n  \"issue_id\": \"new\"\n}");
  EXPECT_THAT(m_.Files, ElementsAre(work(".kelm/daemon_task_context.json").string()));
  EXPECT_THAT(m_.Dirs, IsEmpty());  // .kelm was there already
}

// The task has everything to write, yet nothing is recorded: the refused marker ends the call. The
// message is wrapped with its step, and Is must still find errRefuseOverwrite beneath it.
TEST_F(ContextFilesTest, ForeignMarkerFailsAndStays) {
  for (const char* foreign : {"{\"managed_by\":\"other\"}", "not json"}) {
    writeText(work(".kelm/daemon_task_context.json"), foreign);
    sidecarManifest m;
    auto st = writeContextFiles(work_.string(), "claude", &m, taskWithEverything());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), errRefuseOverwrite()));
    EXPECT_EQ(st.error().Message(), "write task context marker: execenv: refuse to overwrite pre-existing path: " +
                                        work(".kelm/daemon_task_context.json").string());
    EXPECT_EQ(readText(work(".kelm/daemon_task_context.json")), foreign);
    EXPECT_THAT(m.Files, IsEmpty());
  }
}

TEST_F(ContextFilesTest, ProjectResourcesOnlyWhenAProjectIsThereAndNeverReplaced) {
  TaskContextForEnv t;
  t.ProjectID = "p";
  ASSERT_TRUE(writeContextFiles(work_.string(), "claude", &m_, t));
  // An empty title is left out, but an empty resource list is still written as [].
  EXPECT_EQ(readText(work(".kelm/project/resources.json")), "{\n  \"project_id\": \"p\",\n  \"resources\": []\n}");

  fs::remove_all(work_);
  // A resources.json that is already there does not fail the call, unlike a foreign marker. It is
  // kept and not recorded, so a rollback would not delete the user's file.
  writeText(work(".kelm/project/resources.json"), "user's");
  sidecarManifest m;
  ASSERT_TRUE(writeContextFiles(work_.string(), "claude", &m, t));
  EXPECT_EQ(readText(work(".kelm/project/resources.json")), "user's");
  EXPECT_THAT(m.Files, ElementsAre(work(".kelm/daemon_task_context.json").string()));
}

// The task keeps its skill, so the empty skills/ shows that for codex only the directory is made
// here, without the skill's files.
TEST_F(ContextFilesTest, CodexGetsAnEmptySkillsDirectoryAndHermesNone) {
  TaskContextForEnv t = taskWithEverything();
  t.ProjectID.clear();
  t.ProjectResources.clear();
  ASSERT_TRUE(writeContextFiles(work_.string(), "codex", &m_, t));
  EXPECT_THAT(tree(work(".agent_context")), ElementsAre(Pair("skills/", "")));
  // The order matters in this check: each parent directory is recorded before its child.
  EXPECT_THAT(m_.Dirs, ElementsAre(work(".kelm").string(), work(".agent_context").string(),
                                   work(".agent_context/skills").string()));

  fs::remove_all(work_);
  fs::create_directories(work_);
  sidecarManifest m;
  ASSERT_TRUE(writeContextFiles(work_.string(), "hermes", &m, t));
  EXPECT_FALSE(fs::exists(work(".agent_context")));
}

TEST_F(ContextFilesTest, SkillFailureIsWrapped) {
  // A regular file blocks the directory path, so the failure comes from the skills step and must
  // carry that step's prefix.
  writeText(work(".claude/skills"), "a file where the skills directory goes");
  auto st = writeContextFiles(work_.string(), "claude", &m_, taskWithEverything());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("resolve skills dir: "));
}

}  // namespace
}  // namespace context_files_test
}  // namespace kelm::daemon::execenv
