/*
 * Checks how an environment root is claimed, cleared, refused and locked for reuse, against real
 * directories under a temporary folder. The fixture fixes the workspace, task and issue, so root()
 * names the directory that claim() works on. Most tests plant files there first, then claim, then
 * compare the error text, the entries left and the state of the lock. Tests about links keep a
 * second temporary directory outside the workspaces root and check that nothing in it was touched.
 * Lock tests hold ".task_lock" either from another process or through a second handle in this one.
 */
#include "daemon/execenv/prepare/env_root.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/records/naming.h"
#include "daemon/execenv/records/root_identity.h"
#include "platform/test_util.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace env_root_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The expected texts further down spell out these ids or their first characters, so a changed id
// has to be changed there too.
constexpr const char* kWS = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTask = "a1b2c3d4-0000-1111-2222-333344445555";
constexpr const char* kOtherTask = "99999999-0000-1111-2222-000000000001";

// A file that cannot be opened reads as the empty string, so a comparison with non-empty text also
// proves that the file exists. Binary mode keeps line ends as they are on disk.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories too, so putting a file below root() also brings the root itself
// into being. The stream is a temporary, closed at the end of its statement, so the content is on
// disk before the next step.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// Names of the direct children only, as a set, because directory iteration has no fixed order.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// True when nobody holds the root's lock (a fresh handle can take it).
bool lockIsFree(const fs::path& root) {
  auto f = openLockFile((root / ".task_lock").string());
  if (!f) return false;
  // Two levels of result: an error while locking and a lock held elsewhere (a value of false) both
  // count as not free.
  auto locked = lockFileExclusiveNonBlocking(*f);
  return locked.has_value() && *locked;
}

// SetUp leaves the workspaces directory uncreated; each test makes what it needs, and the test for
// missing ids relies on its absence.
class EnvRootTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  std::string workspaces() const { return tmp_ / "workspaces"; }
  // Computes the path from the same inputs that claim() passes on, so files can be planted before
  // the first claim.
  fs::path root() const { return fs::path(PredictRootDir(workspaces(), kWS, "My Team", kTask, "ZQT-1")); }
  // Records the predicted root in the task-root index while the root is
  // still empty, so a later claim checks the root itself instead of
  // adoption refusing the planted content first.
  void recordRoot() {
    auto got = ResolveRootDir(workspaces(), kWS, "My Team", kTask, "ZQT-1");
    ASSERT_TRUE(got) << got.error().Message();
    // If prediction and resolution disagreed, the planted files would lie in a directory that the
    // claim never looks at.
    ASSERT_EQ(*got, root().string());
  }
  Result<EnvRootClaim> claim(const char* ws = kWS, const char* task = kTask) {
    return ClaimEnvRoot(workspaces(), ws, "My Team", task, "ZQT-1");
  }
  test::TempDir tmp_{"kelm-envroot-"};
};

// Covers the path without an earlier owner: the claim writes the record itself and has nothing to
// clear.
TEST_F(EnvRootTest, ANewRootGetsAnOwnerRecordAndNoReset) {
  auto c = claim();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->RootDir(), root().string());
  EXPECT_TRUE(c->Held());
  // Compared byte for byte, which also fixes the key order, the absence of spaces and the missing
  // final newline.
  EXPECT_EQ(slurp(root() / ".task_owner"), std::string(R"({"workspace_id":")") + kWS + R"(","task_id":")" + kTask + "\"}");
  EXPECT_EQ(entries(root()), (std::set<std::string>{".task_lock", ".task_owner"}));
  if (platform::testing::kModeBits) {
    // The expected bits are rwxr-xr-x, that is 0755; platforms without mode bits skip the check.
    EXPECT_EQ(fs::status(root()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
  }
  c->Release();
  c->Release();  // a second release does nothing
  EXPECT_TRUE(lockIsFree(root()));

  // The low-level claim reports that nothing is to be cleared for an empty
  // root holding only its lock.
  test::TempDir other("kelm-envroot-");
  // The lock file exists beforehand, yet the root still counts as empty, because ".task_lock" is
  // not work.
  put(other.path() / ".task_lock", "");
  // Calls the lower function directly, since ClaimEnvRoot acts on the reset flag itself and does
  // not pass it on.
  auto low = claimEnvRoot(other.str(), kWS, kTask);
  ASSERT_TRUE(low.has_value()) << low.error().Message();
  EXPECT_FALSE(low->reset);
}

// Runs the three forms in which an owner can name the claiming task; each must end as the full
// JSON record. The plain form carries two leading spaces and a newline, so it matches only after
// trimming.
TEST_F(EnvRootTest, TheSameTaskClearsEverythingButLockAndOwner) {
  struct Case {
    const char* name;
    std::string owner;
    std::string wantOwner;
  };
  const std::string json = std::string(R"({"workspace_id":")") + kWS + R"(","task_id":")" + kTask + "\"}";
  const Case cases[] = {
      {"json", json, json},
      {"json without workspace", std::string(R"({"task_id":")") + kTask + "\"}", json},
      {"legacy plain text", std::string("  ") + kTask + "\n", json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from nothing. The claim of the round before is local to the loop body, so
    // its lock is already released here.
    fs::remove_all(workspaces());
    put(root() / ".task_owner", c.owner);
    put(root() / "workdir" / "src" / "main.c", "int main;");
    put(root() / "output" / "log", "x");
    // The reset itself spares owner temporaries, so the disappearance of this one shows that the
    // claim removed it before reading the owner.
    put(root() / ".task_owner-123.tmp", "stale");
    auto got = claim();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(entries(root()), (std::set<std::string>{".task_lock", ".task_owner"}));
    EXPECT_EQ(slurp(root() / ".task_owner"), c.wantOwner);
  }
}

// Each case must fail with its own message, leave the work file and owner record unchanged, and
// give the lock back.
TEST_F(EnvRootTest, RefusedClaimsTouchNothingAndHoldNoLock) {
  struct Case {
    const char* name;
    std::string owner;  // empty: no owner record
    const char* wantText;
  };
  const std::string rootText = root().string();
  // The last three owners are unreadable rather than foreign. Text starting with "{" must decode
  // as JSON and is not taken for a plain task id; a number is no valid task_id; and 5000 bytes
  // exceed the read limit of 4096.
  const Case cases[] = {
      {"another task", std::string(R"({"workspace_id":")") + kWS + R"(","task_id":")" + kOtherTask + "\"}",
       "belongs to task 99999999-0000-1111-2222-000000000001 in workspace 0f8fad5b"},
      {"same task in another workspace", std::string(R"({"workspace_id":"other-ws","task_id":")") + kTask + "\"}",
       "belongs to task a1b2c3d4-0000-1111-2222-333344445555 in workspace other-ws; refusing to reset it for task "
       "a1b2c3d4-0000-1111-2222-333344445555 in workspace 0f8fad5b"},
      {"legacy owner of another task", std::string(kOtherTask) + "\n", "belongs to task 99999999"},
      {"no owner but files", "", "already holds files but names no owning task; refusing to delete it"},
      {"corrupt owner", "{\"task_id\": garbage", "execenv: read env root owner for "},
      {"owner of the wrong type", R"({"task_id": 42})", "execenv: read env root owner for "},
      {"oversized owner", std::string(5000, 'x'), "execenv: read env root owner for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(workspaces());
    recordRoot();
    // An empty owner text stands for no record at all, so no file is written, rather than an empty
    // one.
    if (!c.owner.empty()) put(root() / ".task_owner", c.owner);
    put(root() / "workdir" / "keep.txt", "mine");
    auto got = claim();
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.wantText));
    EXPECT_TRUE(got.error().Message().starts_with("execenv: ")) << got.error().Message();
    EXPECT_EQ(slurp(root() / "workdir" / "keep.txt"), "mine");
    if (!c.owner.empty()) {
      EXPECT_EQ(slurp(root() / ".task_owner"), c.owner);
    }
    // Asked after the failure while the result is still alive, so a lock kept by a refused claim
    // would show up here.
    EXPECT_TRUE(lockIsFree(root()));
  }
}

TEST_F(EnvRootTest, AnOwnerRecordPlantedAsALinkIsRefused) {
  test::TempDir outside("kelm-envroot-out-");
  // The outside record names exactly the claiming task and workspace. If the link were followed,
  // the claim would succeed and clear the root, so the refusal proves that it was not.
  put(outside.path() / "owner", std::string(R"({"workspace_id":")") + kWS + R"(","task_id":")" + kTask + "\"}");
  recordRoot();
  fs::create_directories(root());
  put(root() / "workdir" / "keep.txt", "mine");
  if (!platform::testing::MakeLink(outside.path() / "owner", root() / ".task_owner")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  auto got = claim();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("execenv: read env root owner for "));
  EXPECT_TRUE(fs::exists(root() / "workdir" / "keep.txt"));
}

// One link lies directly in the root and one inside a subdirectory, so both the top-level removal
// and the recursive one are checked against the same outside target.
TEST_F(EnvRootTest, AResetRemovesPlantedLinksAndNotWhatTheyPointAt) {
  test::TempDir outside("kelm-envroot-out-");
  put(outside.path() / "precious" / "data.txt", "keep me");
  put(root() / ".task_owner", kTask);
  if (!platform::testing::MakeLink(outside.path() / "precious", root() / "evil")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  put(root() / "workdir" / "a.txt", "a");
  if (!platform::testing::MakeLink(outside.path() / "precious", root() / "workdir" / "inner")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  auto got = claim();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(entries(root()), (std::set<std::string>{".task_lock", ".task_owner"}));
  EXPECT_EQ(slurp(outside.path() / "precious" / "data.txt"), "keep me");
}

TEST_F(EnvRootTest, ARootThatIsALinkIsNeverClaimedOrReset) {
  test::TempDir outside("kelm-envroot-out-");
  // The link's target looks like a root owned by this task, so a claim that followed the link
  // would go on to delete precious.txt.
  put(outside.path() / ".task_owner", kTask);
  put(outside.path() / "precious.txt", "keep me");
  // Only the parent is created, because the link itself has to take the root's name.
  fs::create_directories(root().parent_path());
  if (!platform::testing::MakeLink(outside.path(), root())) GTEST_SKIP() << platform::testing::kNoLinksReason;
  auto got = claim();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "execenv: create env root " + root().string() + ": the root is a symbolic link");
  EXPECT_EQ(slurp(outside.path() / "precious.txt"), "keep me");
  // No lock file outside means that the refusal came before ".task_lock" was opened or created.
  EXPECT_FALSE(fs::exists(outside.path() / ".task_lock"));
}

TEST_F(EnvRootTest, AnotherProcessHoldingTheRootRefusesClaimAndReuseAtOnce) {
  fs::create_directories(root());
  // The lock is held by a separate process, so the refusal comes from the operating system's lock
  // and not from state inside this program.
  auto holder = test::LockHolder::Start((root() / ".task_lock").string());
  ASSERT_TRUE(holder.has_value()) << holder.error().Message();

  auto got = claim();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "execenv: env root " + root().string() +
                                       " is held by a running execution; refusing to reset it for task " + kTask);

  auto ws = platform::RootedDir::Open(workspaces());
  ASSERT_TRUE(ws.has_value());
  // Reuse wants the root relative to the workspaces handle, whereas the display name is passed
  // separately and only appears in messages and in the claim.
  std::string rel = fs::relative(root(), workspaces()).string();
  auto reuse = LockEnvRootForReuse(*ws, rel, root().string());
  ASSERT_FALSE(reuse.has_value());
  EXPECT_TRUE(Is(reuse.error(), ErrEnvRootHeld()));
  EXPECT_EQ(reuse.error().Message(), "execenv: reuse " + root().string() + ": env root is held by a running execution");

  (*holder)->Kill();
  // The killed process never released its lock by itself; the system dropped it with the process.
  // The ".task_lock" left behind does not block a new claim.
  auto after = claim();
  ASSERT_TRUE(after.has_value()) << after.error().Message();
}

// The lock must conflict between two handles of one process as well, because one daemon can run
// several tasks; a lock owned by the process as a whole would let the second claim through.
TEST_F(EnvRootTest, ASecondHandleInThisProcessIsRefused) {
  auto first = claim();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(claim().has_value());

  auto ws = platform::RootedDir::Open(workspaces());
  ASSERT_TRUE(ws.has_value());
  std::string rel = fs::relative(root(), workspaces()).string();
  auto reuse = LockEnvRootForReuse(*ws, rel, "display/root");
  ASSERT_FALSE(reuse.has_value());
  EXPECT_TRUE(Is(reuse.error(), ErrEnvRootHeld()));

  first->Release();
  auto again = LockEnvRootForReuse(*ws, rel, "display/root");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  ASSERT_TRUE(again->has_value());
  // The claim keeps the display text as its path, even though it does not name the directory that
  // was opened; the identity check below shows which directory that was.
  EXPECT_EQ((*again)->claim.RootDir(), "display/root");
  EXPECT_TRUE((*again)->info.IsDir());
  auto direct = platform::Lstat(root().string());
  EXPECT_TRUE(platform::SameFile((*again)->info, *direct));
  // The reuse lock is the same lock a claim takes.
  EXPECT_FALSE(claim().has_value());
}

TEST_F(EnvRootTest, ReusePathsMustStayInsideTheWorkspacesRoot) {
  fs::create_directories(workspaces());
  // The target exists, so the refusals cannot be explained by a missing directory.
  fs::create_directories(tmp_.path() / "x");
  auto ws = platform::RootedDir::Open(workspaces());
  ASSERT_TRUE(ws.has_value());
  // The last path climbs out only when followed to its end: "a" goes one level down, the first
  // ".." returns to the root and the second leaves it.
  for (std::string rel : {std::string("../x"), (tmp_.path() / "x").string(), std::string(""), std::string("a/../../x")}) {
    auto got = LockEnvRootForReuse(*ws, rel, "D");
    ASSERT_FALSE(got.has_value()) << rel;
    EXPECT_EQ(got.error().Message(), "execenv: env root D is not inside the workspaces root");
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "x" / ".task_lock"));

  // A closed handle is refused the same way.
  auto closed = LockEnvRootForReuse(platform::RootedDir(), "a/b", "D");
  ASSERT_FALSE(closed.has_value());
}

TEST_F(EnvRootTest, NothingToReuseForAMissingOrNonDirectoryRoot) {
  put(fs::path(workspaces()) / "w" / "file", "not a directory");
  auto ws = platform::RootedDir::Open(workspaces());
  ASSERT_TRUE(ws.has_value());
  for (const char* rel : {"w/missing", "missing/deeper", "w/file"}) {
    auto got = LockEnvRootForReuse(*ws, rel, rel);
    // The outer result holds a value because this is no error; the inner optional is empty because
    // there is nothing to reuse.
    ASSERT_TRUE(got.has_value()) << rel << ": " << got.error().Message();
    EXPECT_FALSE(got->has_value()) << rel;
  }
  // Looking for a root must not create it, unlike claiming one.
  EXPECT_FALSE(fs::exists(fs::path(workspaces()) / "w" / "missing"));
}

TEST_F(EnvRootTest, ARootReachedThroughALinkFailsToOpen) {
  test::TempDir outside("kelm-envroot-out-");
  fs::create_directories(outside.path() / "root");
  fs::create_directories(fs::path(workspaces()) / "w");
  if (!platform::testing::MakeLink(outside.path() / "root", fs::path(workspaces()) / "w" / "t")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  if (!platform::testing::MakeLink(outside.path(), fs::path(workspaces()) / "linked")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  auto ws = platform::RootedDir::Open(workspaces());
  ASSERT_TRUE(ws.has_value());
  // The first path ends in a link, the second passes through one on its way to a real directory;
  // both must fail instead of counting as nothing to reuse.
  for (const char* rel : {"w/t", "linked/root"}) {
    auto got = LockEnvRootForReuse(*ws, rel, rel);
    ASSERT_FALSE(got.has_value()) << rel;
    EXPECT_THAT(got.error().Message(), HasSubstr(std::string("execenv: open env root ") + rel + ": "));
  }
  EXPECT_FALSE(fs::exists(outside.path() / "root" / ".task_lock"));
}

TEST_F(EnvRootTest, MissingIdsAreRefusedBeforeAnythingIsCreated) {
  auto got = ClaimEnvRoot(workspaces(), kWS, "s", "", "i");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "execenv: claim env root: workspaces root, workspace ID and task ID are all required");
  // Not even the workspaces root may appear, so the ids are checked before any directory is made.
  EXPECT_FALSE(fs::exists(workspaces()));
}

}  // namespace
}  // namespace env_root_test
}  // namespace kelm::daemon::execenv
