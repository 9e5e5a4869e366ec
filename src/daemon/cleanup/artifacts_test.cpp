/*
 * Checks the artifact rules as pure path logic for both path styles, then the cleanup, target
 * lookup and size functions on a real temporary tree. The tree tests put files outside the root
 * and link to them, so a walk that followed a link would show up as a wrong sum or a missing file.
 * They are skipped where links cannot be made.
 */
#include "daemon/cleanup/artifacts.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "daemon/execenv/records/reclaimable_artifacts.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

namespace kelm::daemon::cleanup {
namespace artifacts_test {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& path, size_t n) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the file has its full
  // size before the next step measures it.
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

// Collects formatted log records in memory, under a mutex because a handler may be called from
// several threads.
class LineLog : public LogHandler {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Handle(const LogRecord& record) override {
    std::lock_guard l(mu_);
    lines_ += text_.Format(record);
  }
  std::string All() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  // Only Format is used, so the output callback does nothing.
  TextHandler text_{[](std::string_view) {}, TextHandlerOptions{LogLevel::kDebug}};
  std::string lines_;
};

TEST(ArtifactRules, PatternSetsAndSafeRelativePaths) {
  // Both paths and the blank entries are dropped, " .next " is trimmed, and the repeated name
  // collapses in the set.
  EXPECT_EQ(buildPatternSet({"node_modules", " .next ", "a/b", "a\\b", "", " ", "node_modules"}),
            (std::set<std::string>{".next", "node_modules"}));

  struct Case {
    platform::TargetOS os;
    const char* path;
    const char* cleaned;  // nullptr: refused
  };
  // The rows pair near misses: "..name" is kept while "../x" is refused, and "C:x" is refused for
  // its volume although it is not absolute. The Windows row with "/" also shows that cleaning
  // changes the separator.
  const Case cases[] = {
      {platform::TargetOS::Posix, "codex-home/.sandbox-bin", "codex-home/.sandbox-bin"},
      {platform::TargetOS::Posix, " a/./b/ ", "a/b"},
      {platform::TargetOS::Posix, "a/../..", nullptr},
      {platform::TargetOS::Posix, "../x", nullptr},
      {platform::TargetOS::Posix, "..", nullptr},
      {platform::TargetOS::Posix, ".", nullptr},
      {platform::TargetOS::Posix, "/abs", nullptr},
      {platform::TargetOS::Posix, "  ", nullptr},
      {platform::TargetOS::Posix, "..name", "..name"},
      {platform::TargetOS::Windows, "codex-home\\.sandbox-bin", "codex-home\\.sandbox-bin"},
      {platform::TargetOS::Windows, "codex-home/.sandbox-bin", "codex-home\\.sandbox-bin"},
      {platform::TargetOS::Windows, "..\\x", nullptr},
      {platform::TargetOS::Windows, "C:x", nullptr},
      {platform::TargetOS::Windows, "C:\\x", nullptr},
      {platform::TargetOS::Windows, "\\\\host\\share\\x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The rules are chosen per row instead of taken from the host, so both path styles are checked
    // in one run.
    auto [cleaned, ok] = safeRelativePath(c.path, platform::PathRulesFor(c.os));
    EXPECT_EQ(ok, c.cleaned != nullptr);
    if (c.cleaned != nullptr) {
      EXPECT_EQ(cleaned, c.cleaned);
    }
  }
}

TEST(ArtifactRules, ManagedSubPathsMatchOnlyAtTheirPlaceUnderBothPathRules) {
  EXPECT_EQ(execenv::ManagedReclaimableArtifactSubpaths(platform::TargetOS::Posix),
            std::vector<std::string>{"codex-home/.sandbox-bin"});
  EXPECT_EQ(execenv::ManagedReclaimableArtifactSubpaths(platform::TargetOS::Windows),
            std::vector<std::string>{"codex-home\\.sandbox-bin"});

  struct Case {
    platform::TargetOS os;
    std::string root, path, name;
    std::string label;  // empty: no match
  };
  // The second row has the right ending one level too deep, so the managed path does not match.
  // The "/elsewhere" row has a pattern name but lies outside the root, so its relative path is
  // refused.
  const Case cases[] = {
      {platform::TargetOS::Posix, "/r", "/r/codex-home/.sandbox-bin", ".sandbox-bin", "managed:codex-home/.sandbox-bin"},
      {platform::TargetOS::Posix, "/r", "/r/x/codex-home/.sandbox-bin", ".sandbox-bin", ""},
      {platform::TargetOS::Posix, "/r", "/r/a/b/node_modules", "node_modules", "node_modules"},
      {platform::TargetOS::Posix, "/r", "/r/a/build", "build", ""},
      {platform::TargetOS::Posix, "/r", "/elsewhere/node_modules", "node_modules", ""},
      {platform::TargetOS::Windows, "C:\\r", "C:\\r\\codex-home\\.sandbox-bin", ".sandbox-bin",
       "managed:codex-home/.sandbox-bin"},
      {platform::TargetOS::Windows, "C:\\r", "C:\\r\\x\\.sandbox-bin", ".sandbox-bin", ""},
      {platform::TargetOS::Windows, "C:\\r", "C:\\r\\w\\node_modules", "node_modules", "node_modules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto& rules = platform::PathRulesFor(c.os);
    artifactMatcher m({"node_modules"}, execenv::ManagedReclaimableArtifactSubpaths(c.os), rules);
    // The listing uses "/" under Windows rules too, although the entry went in with a backslash.
    EXPECT_EQ(m.managedSubpaths(), std::vector<std::string>{"codex-home/.sandbox-bin"});
    auto [label, ok] = m.matchDirectory(c.root, c.path, c.name);
    EXPECT_EQ(ok, !c.label.empty());
    EXPECT_EQ(label, c.label);
  }
  // Unsafe managed entries are ignored.
  artifactMatcher unsafe({}, {"../up", "/abs", "ok/dir"}, platform::PosixPathRules());
  // Only "ok/dir" is left: "../up" leaves its base and "/abs" is absolute.
  EXPECT_EQ(unsafe.managedSubpaths(), std::vector<std::string>{"ok/dir"});
}

// Gives each test a fresh temporary directory with two siblings: root_, which is cleaned or
// measured, and outside_, which serves as a link target and must stay untouched.
class ArtifactTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  bool exists(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as existing even when its target is
    // gone.
    return fs::exists(fs::symlink_status(p, ec));
  }

  // Must stay first: root_ and outside_ are initialized from it, and members are initialized in
  // order of declaration. The same holds for log_ before logger_.
  test::TempDir tmp_{"kelm-artifacts-"};
  fs::path root_ = tmp_.path() / "root";
  fs::path outside_ = tmp_.path() / "outside";
  std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
  Logger logger_{log_};
};

TEST_F(ArtifactTree, CleanupRemovesArtifactsWholeAndNeverGoesThroughLinksOrGit) {
  writeBytes(root_ / "node_modules/a", 10);
  writeBytes(root_ / "node_modules/inner/node_modules/b", 5);  // removed with its parent
  writeBytes(root_ / "app/web/ui/node_modules/c", 20);         // depth 3
  writeBytes(root_ / ".git/node_modules/d", 40);
  // The managed directory's name at the wrong place, which must survive.
  writeBytes(root_ / "other/.sandbox-bin/e", 3);
  writeBytes(root_ / "codex-home/.sandbox-bin/tool", 7);
  writeBytes(root_ / "src/main.c", 1);
  writeBytes(outside_ / "f", 100);
  fs::create_directories(root_ / "linked");
  if (!platform::testing::MakeLink(outside_, root_ / "linked/node_modules")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }

  // Only "node_modules" is left of this list; the path and the blank entries are dropped.
  auto r = cleanTaskArtifacts(root_.string(), {"node_modules", "a/b", "", " "}, logger_);
  // The three are the root's node_modules with 10 + 5 bytes, the deep one with 20 and the managed
  // directory with 7, which makes 42. The inner node_modules is not counted separately.
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.bytes, 10 + 5 + 20 + 7);
  EXPECT_EQ(r.byLabel, (std::map<std::string, int64_t>{{"managed:codex-home/.sandbox-bin", 1}, {"node_modules", 2}}));
  EXPECT_FALSE(exists(root_ / "node_modules"));
  EXPECT_FALSE(exists(root_ / "app/web/ui/node_modules"));
  EXPECT_FALSE(exists(root_ / "codex-home/.sandbox-bin"));
  EXPECT_TRUE(exists(root_ / "codex-home"));
  EXPECT_TRUE(exists(root_ / ".git/node_modules/d"));
  EXPECT_TRUE(exists(root_ / "other/.sandbox-bin/e"));
  EXPECT_TRUE(exists(root_ / "src/main.c"));
  // The link carries a pattern name, yet both it and the file behind it stay.
  EXPECT_TRUE(fs::is_symlink(root_ / "linked/node_modules"));
  EXPECT_TRUE(exists(outside_ / "f"));
  const std::string log = log_->All();
  EXPECT_NE(log.find("gc: artifact removed"), std::string::npos);
  EXPECT_NE(log.find("bytes=15"), std::string::npos) << log;  // the outer node_modules, measured whole

  // An empty pattern list still takes the managed sub-path, and only it.
  writeBytes(root_ / "codex-home/.sandbox-bin/tool", 7);
  writeBytes(root_ / "node_modules/a", 10);
  r = cleanTaskArtifacts(root_.string(), {}, logger_);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.byLabel, (std::map<std::string, int64_t>{{"managed:codex-home/.sandbox-bin", 1}}));
  EXPECT_TRUE(exists(root_ / "node_modules/a"));
}

TEST_F(ArtifactTree, ManagedTargetsAreRealDirectoriesReachedWithoutLinks) {
  writeBytes(outside_ / ".sandbox-bin/tool", 7);
  fs::create_directories(root_);
  if (!platform::testing::MakeLink(outside_, root_ / "codex-home")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // The whole path would resolve to a real directory if the link codex-home were followed; the
  // check of the first element stops it.
  EXPECT_FALSE(managedArtifactTarget(root_.string(), "codex-home/.sandbox-bin").second);
  EXPECT_FALSE(hasManagedArtifact(root_.string()));
  auto r = cleanManagedTaskArtifacts(root_.string(), logger_);
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.byLabel.empty());
  // The pattern would match the directory's name, but the walk never gets to it, because it does
  // not enter the link above it.
  r = cleanTaskArtifacts(root_.string(), {".sandbox-bin"}, logger_);
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(exists(outside_ / ".sandbox-bin/tool"));

  // Removes the link only, not the directory it points to, so a real codex-home can take its
  // place.
  fs::remove(root_ / "codex-home");
  writeBytes(root_ / "codex-home/.sandbox-bin/tool", 7);
  auto [target, found] = managedArtifactTarget(root_.string(), "codex-home/.sandbox-bin");
  ASSERT_TRUE(found);
  EXPECT_EQ(target, (root_ / "codex-home/.sandbox-bin").string());
  EXPECT_TRUE(hasManagedArtifact(root_.string()));
  r = cleanManagedTaskArtifacts(root_.string(), logger_);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.bytes, 7);
  EXPECT_EQ(r.byLabel, (std::map<std::string, int64_t>{{"managed:codex-home/.sandbox-bin", 1}}));
  EXPECT_FALSE(hasManagedArtifact(root_.string()));

  // A file where a directory should be is no target either.
  writeBytes(root_ / "codex-home/.sandbox-bin", 1);
  // The cleanup left codex-home itself in place, so the first element passes and the file at the
  // second one is refused.
  EXPECT_FALSE(managedArtifactTarget(root_.string(), "codex-home/.sandbox-bin").second);
}

TEST_F(ArtifactTree, SizesCountOnlyRegularFilesReachedWithoutLinks) {
  writeBytes(root_ / "a", 10);
  writeBytes(root_ / "d/b", 20);
  writeBytes(outside_ / "big", 1000);
  if (!platform::testing::MakeLink(outside_ / "big", root_ / "link-to-file")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  if (!platform::testing::MakeLink(outside_, root_ / "d/link-to-dir")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // 10 + 20 from the two real files; following either link would add at least 1000.
  EXPECT_EQ(dirSize(root_.string()), 30);
  // A link given as the starting path also counts as nothing, the same as a missing path.
  EXPECT_EQ(dirSize((root_ / "link-to-file").string()), 0);
  EXPECT_EQ(dirSize((tmp_.path() / "missing").string()), 0);

  auto [ctx, cancel] = WithCancelCause(Background());
  const Error why = Errorf("shutting down");
  cancel(why);
  auto [bytes, err] = dirSizeContext(ctx, root_.string());
  // The context has ended before the walk starts, so the first check, on the root itself, stops it
  // with a sum of 0 and hands back the cause given to cancel.
  EXPECT_EQ(err, why);
  EXPECT_EQ(bytes, 0);
  // With a live context the error stays empty, which tests as false.
  EXPECT_FALSE(dirSizeContext(Background(), root_.string()).second);
}

}  // namespace
}  // namespace artifacts_test
}  // namespace kelm::daemon::cleanup
