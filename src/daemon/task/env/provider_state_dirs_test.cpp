/*
 * Checks the id rules on plain strings, then the directory functions on a real file tree under a
 * temporary root. The fixture points the profile directory into that root through an environment
 * variable. The tests then look at the returned paths, the mode bits, the error texts and what a
 * refused call leaves on disk.
 */
#include "daemon/task/env/provider_state_dirs.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::task {
namespace provider_state_dirs_test {
namespace {

namespace fs = std::filesystem;

TEST(ValidateReasonixStateSegment, SafeSegmentsOnly) {
  for (const char* ok : {"a", "Runtime_1", "x-Y_z09"}) {
    auto got = validateReasonixStateSegment("runtime", ok);
    ASSERT_TRUE(got.has_value()) << ok;
    EXPECT_EQ(*got, ok);
  }
  auto empty = validateReasonixStateSegment("agent", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "agent ID is required");
  // Covers separators, dots, spaces, a newline and a non-ASCII letter at different positions,
  // since one bad byte anywhere must reject the whole value.
  for (const char* bad : {".", "..", "a.b", "a/b", "/", "a\\b", " a", "a b", "caf\xc3\xa9", "a\n"}) {
    auto got = validateReasonixStateSegment("runtime", bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "runtime ID contains an unsafe path character") << bad;
  }
}

class ProviderStateDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    auto dir = cli::ProfileDir("p1");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    profileDir_ = *dir;
    // Fails the setup if the override did not take effect, so no test body goes on to write into a
    // real profile.
    ASSERT_THAT(profileDir_, ::testing::StartsWith(root_.str()));
  }
  static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

  // Must stay declared before env_, whose initializer reads root_.str(): members are built in
  // declaration order and destroyed in reverse.
  test::TempDir root_;
  test::ScopedEnv env_{{"KELM_TASK_CONFIG_ROOT", root_.str()}};
  std::string profileDir_;
};

TEST_F(ProviderStateDirs, PrivateDirectoriesPerRuntimeAndAgent) {
  using Prepare = Result<std::string> (*)(const std::string&, const std::string&, const std::string&);
  const std::pair<Prepare, const char*> kinds[] = {{prepareReasonixTaskStateHome, "reasonix-state"},
                                                   {prepareDazTaskSessionRoot, "daz-sessions"}};
  // Goes through the provider switch with its own runtime id, rt-2, so the rt-1 directories are
  // still new when the loop below asks for them.
  auto viaProvider = prepareProviderStateDir("daz", "p1", "rt-2", "a");
  ASSERT_TRUE(viaProvider.has_value()) << viaProvider.error().Message();
  EXPECT_EQ(*viaProvider, (fs::path(profileDir_) / "daz-sessions" / "rt-2" / "a").string());
  for (const auto& [prepare, area] : kinds) {
    auto got = prepare("p1", "rt-1", "agent_1");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const fs::path want = fs::path(profileDir_) / area / "rt-1" / "agent_1";
    EXPECT_EQ(*got, want.string());
#ifndef _WIN32  // Windows keeps no POSIX mode bits
    EXPECT_EQ(mode(want), fs::perms::owner_all) << want;
    // The runtime level is created on the way to the agent's directory and must be private as
    // well.
    EXPECT_EQ(mode(want.parent_path()), fs::perms::owner_all) << want;
#endif

    // An existing directory with a wider mode is narrowed again; its content stays.
    fs::permissions(want, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(want / "state");
    auto again = prepare("p1", "rt-1", "agent_1");
    ASSERT_TRUE(again.has_value());
#ifndef _WIN32
    EXPECT_EQ(mode(want), fs::perms::owner_all);
#endif
    EXPECT_TRUE(fs::exists(want / "state"));
  }
}

TEST_F(ProviderStateDirs, UnsafeIdsNeverBecomePaths) {
  // Both ids are bad here; the error names the runtime because that check runs first.
  auto runtime = prepareProviderStateDir("reasonix", "p1", "a.b", "../x");
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().Message(), "prepare reasonix state home: runtime ID contains an unsafe path character");
  auto agent = prepareProviderStateDir("daz", "p1", "rt", "..");
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error().Message(), "prepare dsh session root: agent ID contains an unsafe path character");
  auto slash = prepareDazTaskSessionRoot("p1", "rt", "a/b");
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().Message(), "agent ID contains an unsafe path character");
  auto missing = prepareDazTaskSessionRoot("p1", "", "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "runtime ID is required");
  // Other providers need no state directory, whatever the ids.
  auto other = prepareProviderStateDir("claude", "p1", "a.b", "..");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, "");
  // Not even the area directories may exist, because the ids are checked before the first level is
  // created.
  EXPECT_FALSE(fs::exists(fs::path(profileDir_) / "reasonix-state"));
  EXPECT_FALSE(fs::exists(fs::path(profileDir_) / "daz-sessions"));
}

TEST_F(ProviderStateDirs, ProfileErrorsComeFirst) {
  // The runtime id is malformed too, but the profile is resolved first and its error wins. The
  // direct call adds no "prepare reasonix state home" prefix.
  auto got = prepareReasonixTaskStateHome("../escape", "a.b", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("resolve profile dir: "));
}

}  // namespace
}  // namespace provider_state_dirs_test
}  // namespace kelm::daemon::task
