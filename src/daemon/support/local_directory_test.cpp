/*
 * Exercises the local-directory checks in three layers: finding the assignment in JSON resources,
 * Windows rules over a scripted volume, and host rules in a real temporary directory. The Windows
 * part passes its own LocalPathRules, built from a fake link file system and a recording probe, so
 * drive and letter-case behaviour is tested on any host. The host part relies on the default rules
 * and steers the home check through HOME. Expectations compare full error texts where these are
 * fixed, and just the start or end where a parser, the system or a random name supplies the rest.
 */
#include "daemon/support/local_directory.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/test_util.h"
#include "platform/win_path.h"
#include "support/fake_win_fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::support {
namespace local_directory_test {
namespace {

using platform::LinkKind;
using platform::LinkStat;

// Success maps to an empty string, so a table row can hold one wanted text, and a single
// comparison catches an unexpected failure as well as a wrong message.
std::string errText(const Status& st) { return st ? std::string() : st.error().Message(); }
// The same mapping for calls that return a value; the value is dropped, so callers check it
// separately.
template <class T>
std::string errText(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

// Wraps raw JSON text as a project resource without checking it, which lets the tests pass broken
// or mistyped refs. Resources share one ID, so the lookup has to tell them apart by type and ref.
ProjectResourceData localDir(std::string ref, std::string type = "local_directory") {
  ProjectResourceData r;
  r.ID = "res";
  r.ResourceType = std::move(type);
  r.ResourceRef.text = std::move(ref);
  return r;
}

// ---- assignment lookup and execution mode (host rules, nothing on disk needed) ----

TEST(LocalDirectoryAssignment, LookupOnlyConcernsThisDaemonButChecksEveryResource) {
  // Absolute paths of the host ("/srv" alone is only rooted on Windows).
#ifdef _WIN32
  const std::string r = "C:";
#else
  // Empty on POSIX, where "/srv/a" is already absolute; the Windows branch turns it into
  // "C:/srv/a".
  const std::string r;
#endif
  // AbsPath is lexically cleaned by the host's rules, so the wanted paths go through the host's
  // cleaning too instead of being spelled out per system.
  const auto h = [](const std::string& p) { return platform::CleanPath(p); };
  const std::string other = R"({"local_path":")" + r + R"(/srv/a","daemon_id":"d2"})";
  // The blanks and the trailing slash are deliberate: " d1 " has to match the daemon "d1", and "
  // /srv/b/ " has to come out as "/srv/b".
  const std::string mine = R"({"local_path":" )" + r + R"(/srv/b/ ","daemon_id":" d1 ","label":"B"})";
  struct Case {
    const char* name;
    std::vector<ProjectResourceData> resources;
    std::string wantErr;   // empty: no error
    std::string wantPath;  // empty: no assignment
  };
  // A JSON null decodes to an empty ref, so it fails on the missing daemon_id and not as a parse
  // error. In the two-resources text the first path is cleaned, while the second is just trimmed,
  // hence h() around one and not the other. The wanted NUL text passes its length, 8, because a
  // plain C string would end after "/srv/a".
  const std::vector<Case> cases = {
      {"none at all", {}, "", ""},
      {"only other daemons", {localDir(other), localDir(R"({"local_path":"/x","daemon_id":"d3"})")}, "", ""},
      {"other types are not decoded", {localDir("not json", "github_repo"), localDir(mine)}, "", h(r + "/srv/b")},
      {"other daemon's resource without daemon_id",
       {localDir(mine), localDir(R"({"local_path":"/srv/a","daemon_id":"  "})")},
       "local_directory: resource_ref missing daemon_id",
       ""},
      {"null ref has no daemon_id", {localDir("null")}, "local_directory: resource_ref missing daemon_id", ""},
      {"two for this daemon",
       {localDir(mine), localDir(other), localDir(R"({"local_path":" )" + r + R"(/srv/c ","daemon_id":"d1"})")},
       "local_directory: project has multiple local_directory resources for this daemon (" + Quote(h(r + "/srv/b")) +
           " and " + Quote(r + "/srv/c") + "); remove the extra in project settings",
       ""},
      {"relative path", {localDir(R"({"local_path":"repo","daemon_id":"d1"})")},
       R"(local_directory: local_path must be absolute, got "repo")", ""},
      {"blank path", {localDir(R"({"local_path":"   ","daemon_id":"d1"})")}, "local_directory: local_path is empty",
       ""},
      {"NUL in path", {localDir(R"({"local_path":")" + r + R"(/srv/a\u0000b","daemon_id":"d1"})")},
       "local_directory: local_path contains a NUL byte: " + Quote(r + std::string("/srv/a\0b", 8)), ""},
      {"dot-dot is cleaned", {localDir(R"({"local_path":")" + r + R"(/srv/x/../b","daemon_id":"d1"})")}, "",
       h(r + "/srv/b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findLocalDirectoryAssignment(c.resources, "d1");
    EXPECT_EQ(errText(got), c.wantErr);
    // After an error there is no optional to look at, so wantPath is not consulted in the rows
    // that expect one.
    if (!got) continue;
    ASSERT_EQ(got->has_value(), !c.wantPath.empty());
    if (*got) {
      EXPECT_EQ((*got)->AbsPath, c.wantPath);
    }
  }

  // Cut-off JSON: what follows the prefix is the reader's own wording, so the test pins the prefix
  // alone.
  auto bad = findLocalDirectoryAssignment({localDir("{\"local_path\":")}, "d1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("local_directory: parse resource_ref: ")) << bad.error().Message();

  // Well-formed JSON with a number where a string belongs has to fail as a parse error as well,
  // not be taken as an empty path.
  auto wrongType = findLocalDirectoryAssignment({localDir(R"({"local_path":1,"daemon_id":"d1"})")}, "d1");
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(wrongType.error().Message().starts_with("local_directory: parse resource_ref: "));

  auto found = findLocalDirectoryAssignment({localDir(mine)}, "d1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Ref.DaemonID, "d1");
  EXPECT_EQ((*found)->DisplayName(), "B");
}

TEST(LocalDirectoryAssignment, RealPathFollowsLinksOrKeepsThePath) {
  kelm::test::TempDir tmp("kelm-localdir-");
  ASSERT_TRUE(tmp.ok());
  std::filesystem::create_directory(tmp / "real");
  if (!platform::testing::MakeLink(tmp / "real", tmp / "alias")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // The temporary directory may itself lie behind a link, so the wanted path is resolved as well
  // rather than built from tmp.
  const std::string real = platform::HostLinkFileSystem().FinalPath(tmp / "real").value();

  // The trailing slash checks that cleaning comes before the rest: AbsPath ends in "alias", and
  // without a label that last element becomes the display name, even though RealPath ends in
  // "real".
  auto a = findLocalDirectoryAssignment(
      {localDir(R"({"daemon_id":"d1","local_path":)" + Quote(tmp / "alias/") + "}")}, "d1");
  ASSERT_TRUE(a && *a) << errText(a);
  EXPECT_EQ((*a)->AbsPath, tmp / "alias");
  EXPECT_EQ((*a)->RealPath, real);
  EXPECT_EQ((*a)->DisplayName(), "alias");

  // A failed resolution is no error here: a missing path, and an empty one, come back unchanged.
  EXPECT_EQ(resolveRealPath(tmp / "missing/x"), tmp / "missing/x");
  EXPECT_EQ(resolveRealPath(""), "");
}

// Blanks, tabs and newlines around a mode are ignored, letter case is not. "Worktree" is therefore
// refused, yet UsesWorktree is also false for it, so a false there means "in place" only once
// ValidateExecutionMode has passed.
TEST(LocalDirectoryAssignment, ExecutionModes) {
  struct Case {
    std::string mode;
    bool ok;
    bool worktree;
  };
  for (const Case& c : std::vector<Case>{{"", true, false},
                                         {"in_place", true, false},
                                         {" worktree ", true, true},
                                         {"\tin_place\n", true, false},
                                         {"Worktree", false, false},
                                         {"copy", false, false}}) {
    SCOPED_TRACE(c.mode);
    localDirectoryAssignment a;
    a.Ref.ExecutionMode = c.mode;
    a.AbsPath = "/srv/repo";
    EXPECT_EQ(bool(a.ValidateExecutionMode()), c.ok);
    EXPECT_EQ(a.UsesWorktree(), c.worktree);
  }
  // The message quotes the mode as received, trailing blank included, although the comparison
  // trims it.
  localDirectoryAssignment a;
  a.Ref.ExecutionMode = "Worktree ";
  a.AbsPath = "/srv/repo";
  EXPECT_EQ(errText(a.ValidateExecutionMode()),
            R"(local_directory: this daemon does not support execution_mode "Worktree " for "/srv/repo" (update the daemon, or set the resource's execution mode to "in_place" or "worktree"); refusing to run in place, since that would modify a directory the resource asked to isolate)");

  EXPECT_TRUE(ValidateExecutionMode(std::nullopt));
  EXPECT_EQ(DisplayName(std::nullopt), "");
  // A label of blanks counts as absent, so the name falls back to the last element of "/srv/repo".
  a.Ref.Label = "  ";
  EXPECT_EQ(DisplayName(a), "repo");
}

// ---- Windows rules over a scripted volume set ----

using FakeWinFS = kelm::test::FakeWinFS;

// Records probe names; can be told to fail creation.
class FakeProbe final : public localDirProbeFS {
 public:
  Status List(const std::string&) const override { return {}; }
  // The name is recorded before the outcome is chosen, so created counts failed attempts too.
  // existsOnce affects the first attempt alone; failErr applies to every attempt that existsOnce
  // does not catch.
  Status CreateExclusive(const std::string& dir, const std::string& name) const override {
    created.push_back(name);
    if (existsOnce && created.size() == 1) return Fail(platform::MakePathError("open", dir + "\\" + name, EEXIST));
    if (failErr) return Fail(platform::MakePathError("open", dir + "\\" + name, failErr));
    return {};
  }
  Status Remove(const std::string&, const std::string& name) const override {
    removed.push_back(name);
    return {};
  }
  // Mutable because the interface's methods are const, while the test reads back what they were
  // asked to do.
  mutable std::vector<std::string> created, removed;
  bool existsOnce = false;
  int failErr = 0;
};

// Builds a small scripted Windows machine. rules_ holds plain pointers to fs_ and probe_, so a
// test that swaps one in must keep its replacement alive for as long as the rules are used.
class WindowsLocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"C:\\", "D:\\", "C:\\Windows", "C:\\Users", "C:\\Users\\me", "C:\\Users\\me\\proj",
                          "D:\\work", "D:\\work\\repo"}) {
      fs_.Dir(d);
    }
    fs_.File("D:\\work\\notes.txt");
    fs_.Symlink("D:\\sys", "C:\\Windows");
    fs_.Symlink("D:\\sys2", "c:\\WINDOWS");  // resolution keeps the link's spelling
    fs_.Symlink("D:\\me", "C:\\Users\\me");
    rules_.path = &platform::WindowsPathRules();
    rules_.links = &fs_;
    rules_.probe = &probe_;
    rules_.protectedRoots = WindowsProtectedRoots();
    // A fixed answer keeps the home check independent of the account and environment the tests run
    // under.
    rules_.homeDir = [] { return Result<std::string>(std::string("C:\\Users\\me")); };
  }
  FakeWinFS fs_;
  FakeProbe probe_;
  LocalPathRules rules_;
};

// Absolute under these rules needs a volume: "\work\repo" is rooted but names no drive, so it is
// refused like a relative path.
TEST_F(WindowsLocalPathTest, NormalisesAndFindsDriveRoots) {
  EXPECT_EQ(normalizeLocalPath("  D:\\work\\repo\\ ", rules_).value(), "D:\\work\\repo");
  EXPECT_EQ(normalizeLocalPath("D:/work//repo/", rules_).value(), "D:\\work\\repo");
  EXPECT_EQ(errText(normalizeLocalPath("repo", rules_)), R"(local_directory: local_path must be absolute, got "repo")");
  EXPECT_EQ(errText(normalizeLocalPath("\\work\\repo", rules_)),
            R"(local_directory: local_path must be absolute, got "\\work\\repo")");

  for (const char* p : {"C:", "C:\\", "C:/", "\\\\srv\\share", "\\\\srv\\share\\", "//srv/share/"}) {
    EXPECT_TRUE(isDriveRoot(p, rules_)) << p;
  }
  // At most one separator may follow the volume, so "C:" plus two backslashes is no root in this
  // purely textual test, and neither is a lone backslash, which has no volume.
  for (const char* p : {"C:\\x", "C:\\\\", "\\\\srv\\share\\d", "repo", "", "\\"}) {
    EXPECT_FALSE(isDriveRoot(p, rules_)) << p;
  }
  // The reason shows the cleaned path: "C:/" goes in and "C:\" is reported, its backslash doubled
  // by quoting.
  auto [reason, refused] = isBlacklistedLocalPath("C:/", rules_);
  EXPECT_TRUE(refused);
  EXPECT_EQ(reason, R"(path is a drive root "C:\\")");
}

TEST_F(WindowsLocalPathTest, RefusesProtectedRootsInAnyCaseAndThroughLinks) {
  struct Case {
    std::string path;
    std::string want;  // empty: valid
  };
  // The reason names the root as the list spells it, while the parentheses quote the caller's path
  // untouched. "C:\Program Files (x86)" is not on the scripted volume, so its row also shows that
  // refusal by name precedes the existence check. That row needs its own raw-string delimiter,
  // since its text contains a parenthesis followed by a quote.
  const std::vector<Case> cases = {
      {"C:\\Windows", R"(local_directory: path is a protected system root "C:\\Windows" ("C:\\Windows"))"},
      {"c:\\windows", R"(local_directory: path is a protected system root "C:\\Windows" ("c:\\windows"))"},
      {"C:\\Program Files (x86)\\", R"x(local_directory: path is a protected system root "C:\\Program Files (x86)" ("C:\\Program Files (x86)\\"))x"},
      {"C:\\", R"(local_directory: path is a drive root "C:\\" ("C:\\"))"},
      {"c:\\users\\ME", R"(local_directory: path is the user's home directory ("c:\\users\\ME"))"},
      {"D:\\sys", R"(local_directory: path is a protected system root "C:\\Windows" (symlink target of "D:\\sys" is "C:\\Windows"))"},
      {"D:\\sys2", R"(local_directory: path is a protected system root "C:\\Windows" (symlink target of "D:\\sys2" is "c:\\WINDOWS"))"},
      {"D:\\me", R"(local_directory: path is the user's home directory (symlink target of "D:\\me" is "C:\\Users\\me"))"},
      {"C:\\Users\\me\\proj", ""},
      {"D:\\work\\repo", ""},
      {"D:\\work\\notes.txt", R"(local_directory: path is not a directory: "D:\\work\\notes.txt")"},
      {"D:\\gone", R"(local_directory: path does not exist: "D:\\gone")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errText(validateLocalPath(c.path, rules_)), c.want);
  }
}

// System calls taking C strings stop at a NUL, so this path would be checked as "D:\work\repo"
// while the text says otherwise. The length 14 is 12 characters of path, the NUL and the "x". The
// counter is reset first because building the volume may have touched it.
TEST_F(WindowsLocalPathTest, NulIsRefusedBeforeAnyFileCall) {
  fs_.calls = 0;
  std::string p("D:\\work\\repo\0x", 14);
  EXPECT_EQ(errText(validateLocalPath(p, rules_)), R"(local_directory: local_path contains a NUL byte: "D:\\work\\repo\x00x")");
  EXPECT_EQ(resolveRealPath(p, rules_), p);
  EXPECT_EQ(fs_.calls.load(), 0);
  EXPECT_TRUE(probe_.created.empty());
}

// A taken name leads to a second attempt under a different name, whereas other creation errors end
// the probe at once. Removal must follow a successful creation only, or the probe could delete a
// user's file.
TEST_F(WindowsLocalPathTest, ProbeTriesAnotherNameAndReportsWriteFailures) {
  probe_.existsOnce = true;
  ASSERT_TRUE(checkDirReadWrite("D:\\work\\repo", rules_));
  ASSERT_EQ(probe_.created.size(), 2u);
  EXPECT_NE(probe_.created[0], probe_.created[1]);
  for (const auto& n : probe_.created) {
    EXPECT_TRUE(n.starts_with(".kelm-rwcheck-")) << n;
    EXPECT_GT(n.size(), std::string(".kelm-rwcheck-").size());
  }
  EXPECT_EQ(probe_.removed, std::vector<std::string>{probe_.created[1]});  // never the file it did not make

  FakeProbe denied;
#ifdef _WIN32
  denied.failErr = ERROR_ACCESS_DENIED;  // a PathError holds the system's own code
#else
  denied.failErr = EACCES;
#endif
  rules_.probe = &denied;
  // The random part of the name sits between the two checked ends. The directory is quoted with
  // doubled backslashes in the outer text, but appears plain inside the path error.
  std::string err = errText(validateLocalPath("D:\\work\\repo", rules_));
  EXPECT_TRUE(err.starts_with(R"(local_directory: write "D:\\work\\repo": open D:\work\repo\.kelm-rwcheck-)")) << err;
#ifdef _WIN32  // the system's own words for its code
  EXPECT_TRUE(err.ends_with(": access denied")) << err;
#else
  EXPECT_TRUE(err.ends_with(": permission denied")) << err;
#endif
  EXPECT_EQ(denied.created.size(), 1u);  // only a taken name is retried
  EXPECT_TRUE(denied.removed.empty());
}

// ---- the real file system with the host's rules ----

class HostLocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // Resolving the root first keeps links above the temporary directory out of the results;
    // otherwise a plain path below it would resolve to another spelling and the wanted texts would
    // not match.
    root_ = resolveRealPath(tmp_.str());
    std::filesystem::create_directories(root_ + "/home/me");
    std::filesystem::create_directories(root_ + "/work/repo");
    // The host rules are already in use by now, through resolveRealPath above, so the home check
    // sees this value only if homeDir looks HOME up when called, not when the rules are built.
    env_.Set("HOME", root_ + "/home/me");
  }
  kelm::test::TempDir tmp_{"kelm-localdir-"};
  kelm::test::ScopedEnv env_{{"HOME", std::nullopt}, {"KELM_LOCALDIR_TEST", std::nullopt}};
  std::string root_;
};

TEST_F(HostLocalPathTest, RefusesRootHomeAndLinksToThem) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX roots and home; the Windows ones are WindowsLocalPathTest's";
#endif
  if (!platform::testing::MakeLink(root_ + "/home/me", root_ + "/work/home-link")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // Asserted rather than skipped: the link just made shows that this host supports them.
  ASSERT_TRUE(platform::testing::MakeLink("/etc", root_ + "/work/etc-link"));
  std::ofstream(root_ + "/work/file") << "x";

  const std::string home = root_ + "/home/me";
  const std::string homeLink = root_ + "/work/home-link";
  struct Case {
    std::string path;
    std::string want;
  };
  // A path refused by its own name is quoted as given, so the trailing slash of home + "/"
  // survives in the text although the comparison used the cleaned form. A path refused after
  // resolution names both the link and its target.
  const std::vector<Case> cases = {
      {"/", R"(local_directory: path is a drive root "/" ("/"))"},
      {"/etc", R"(local_directory: path is a protected system root "/etc" ("/etc"))"},
      {home, "local_directory: path is the user's home directory (" + Quote(home) + ")"},
      {home + "/", "local_directory: path is the user's home directory (" + Quote(home + "/") + ")"},
      {homeLink, "local_directory: path is the user's home directory (symlink target of " + Quote(homeLink) +
                     " is " + Quote(home) + ")"},
      {root_ + "/work/etc-link", R"(local_directory: path is a protected system root "/etc" (symlink target of )" +
                                     Quote(root_ + "/work/etc-link") + R"( is "/etc"))"},
      {root_ + "/nope", "local_directory: path does not exist: " + Quote(root_ + "/nope")},
      {root_ + "/work/file", "local_directory: path is not a directory: " + Quote(root_ + "/work/file")},
      {"relative", R"(local_directory: local_path must be absolute, got "relative")"},
      {"", "local_directory: local_path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errText(validateLocalPath(c.path)), c.want);
  }
  // Below a protected root is allowed by name: only exact equality refuses.
  EXPECT_FALSE(isBlacklistedLocalPath("/home/someone").second);
  EXPECT_FALSE(isBlacklistedRealPath("/usr/local/src").second);
}

// The directory already holds a file, so listing it afterwards shows both that the probe file is
// gone and that the user's own file is still there.
TEST_F(HostLocalPathTest, ValidDirectoryKeepsNoProbe) {
  const std::string repo = root_ + "/work/repo";
  std::ofstream(repo + "/keep") << "mine";
  ASSERT_TRUE(validateLocalPath(repo)) << errText(validateLocalPath(repo));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(repo)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
}

// Calls the host probe directly, because checkDirReadWrite picks random names and could not be
// made to hit an existing one.
TEST_F(HostLocalPathTest, ProbeNeverReplacesOrFollows) {
  const std::string repo = root_ + "/work/repo";
  std::ofstream(repo + "/taken") << "mine";
  // The target does not exist, so a creation that followed the link would succeed and leave a file
  // outside the directory. Hosts without links skip just this half of the test.
  const bool links = platform::testing::MakeLink(root_ + "/outside", repo + "/dangling");

  auto st = HostLocalDirProbeFS().CreateExclusive(repo, "taken");
  ASSERT_FALSE(st);
  EXPECT_EQ(platform::ReadFile(repo + "/taken").value(), "mine");
  if (links) {
    EXPECT_FALSE(HostLocalDirProbeFS().CreateExclusive(repo, "dangling"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/outside"));
  }

  // Listing comes before creating, so an absent directory is reported as a "read" failure and not
  // as "write". Finding the prefix at position 0 is a starts-with check that leaves the system's
  // wording open.
  EXPECT_EQ(errText(checkDirReadWrite(root_ + "/absent")).rfind("read " + Quote(root_ + "/absent") + ": ", 0), 0u);
}

}  // namespace
}  // namespace local_directory_test
}  // namespace kelm::daemon::support
