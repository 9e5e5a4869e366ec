/*
 * Checks prepareOmpMcpConfig through what it leaves on disk and in the manifest: nothing when not
 * asked, exact bytes and modes when it writes, and a refusal when the file already exists.
 */
#include "daemon/execenv/agentconfig/omp_mcp_config.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace omp_mcp_config_test {
namespace {

namespace fs = std::filesystem;
using testing::permOf;
using testing::readText;
using testing::writeText;

// The work directory is deliberately not created here, so tests can tell whether the call made it.
class OmpMcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }
  fs::path work() const { return tmp_.path() / "work"; }

  test::TempDir tmp_{"kelm-omp-"};
  mode_t oldMask_ = 0;
  sidecarManifest manifest_;
};

TEST_F(OmpMcpTest, WritesNothingWhenNotAsked) {
  // An empty workDir is passed on as empty; anything else stands for work(). The first three cases
  // succeed without a directory, so blank input is recognised before the directory is required.
  // "OMP" shows that the provider match is case-sensitive.
  struct Case {
    std::string provider, config, workDir;
  } cases[] = {
      {"omp", "", ""}, {"omp", " \n\t", ""}, {"omp", " null \n", ""}, {"OMP", R"({"mcpServers":{}})", "w"},
      {"claude", R"({"mcpServers":{}})", "w"},
  };
  for (const Case& c : cases) {
    std::string dir = c.workDir.empty() ? "" : work().string();
    EXPECT_TRUE(prepareOmpMcpConfig(dir, c.provider, c.config, &manifest_)) << c.provider << " " << c.config;
  }
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_EQ(manifest_, sidecarManifest{});
  auto no_dir = prepareOmpMcpConfig("", "omp", "{}", &manifest_);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(), "managed mcp_config requires a working directory");
}

TEST_F(OmpMcpTest, StoresTheBytesExactlyAndRecordsWhatItCreated) {
  // The leading blanks and final newline must reach the file, although the check for blank input
  // trims them.
  const std::string config = "  {\"mcpServers\":{\"a\":{\"type\":\"http\",\"url\":\"http://127.0.0.1:1/x\"}}}\n";
  ASSERT_TRUE(prepareOmpMcpConfig(work().string(), "omp", config, &manifest_));
  EXPECT_EQ(readText(work() / ".omp" / "mcp.json"), config);
  EXPECT_PERM(work() / ".omp", 0700u);
  EXPECT_PERM(work() / ".omp" / "mcp.json", 0600u);
  // The missing work directory is created and recorded too, parent before child.
  EXPECT_EQ(manifest_.Dirs, (std::vector<std::string>{work().string(), (work() / ".omp").string()}));
  EXPECT_EQ(manifest_.Files, std::vector<std::string>{(work() / ".omp" / "mcp.json").string()});
}

TEST_F(OmpMcpTest, ExistingDirectoryAndExistingFile) {
  fs::create_directories(work() / ".omp");
  ASSERT_TRUE(prepareOmpMcpConfig(work().string(), "omp", "{}", &manifest_));
  // A directory that was already there is not recorded, only the new file.
  EXPECT_TRUE(manifest_.Dirs.empty());
  EXPECT_EQ(manifest_.Files, std::vector<std::string>{(work() / ".omp" / "mcp.json").string()});

  // A fresh manifest shows that a refused write records nothing.
  sidecarManifest again;
  auto refused = prepareOmpMcpConfig(work().string(), "omp", "{\"other\":1}", &again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "managed mcp_config would overwrite existing " + (work() / ".omp" / "mcp.json").string());
  EXPECT_EQ(readText(work() / ".omp" / "mcp.json"), "{}");
  EXPECT_EQ(again, sidecarManifest{});
}

}  // namespace
}  // namespace omp_mcp_config_test
}  // namespace kelm::daemon::execenv
