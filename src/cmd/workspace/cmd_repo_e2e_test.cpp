// `kelm repo checkout` end to end: the real program against the daemon's
// real control server, with a task credential bound in-process and the real
// repository cache over a local bare origin.

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/repocache/repo_cache_backend.h"
#include "daemon/test_env.h"
#include "net/http_server.h"
#include "platform/process.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace cmd_repo_e2e_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "kat_e2e-task-token";

// git for the test's own set-up, inside the test's home only.
std::string git(const std::string& home, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "-C" || !args[1].starts_with(home + "/")) {
    ADD_FAILURE() << "git outside the test's directory";
    return "";
  }
  auto cmd = platform::Cmd::Command("git", args);
  cmd->Dir = home;
  auto out = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = out;
  cmd->Stderr = out;
  EXPECT_TRUE(cmd->Run()) << fmt::format("git {}: {}", fmt::join(args, " "), out->String());
  return std::string(TrimSpace(out->String()));
}

class RepoCheckoutEndToEndTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    saved_ = ops();
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    ops().selfExecutable = []() -> Result<std::string> { return std::string("/opt/kelm/bin/kelm"); };
    home_ = fs::canonical(Home()).string();
    {
      std::ofstream(home_ + "/gitconfig") << "[user]\n\tname = Machine User\n\temail = user@example.com\n";
    }
    SetEnv("GIT_CONFIG_GLOBAL", home_ + "/gitconfig");
    SetEnv("GIT_CONFIG_NOSYSTEM", "1");

    const std::string origin = home_ + "/origin.git", seed = home_ + "/seed";
    fs::create_directories(origin);
    fs::create_directories(seed);
    git(home_, {"-C", origin, "init", "-q", "--bare", "-b", "main"});
    git(home_, {"-C", seed, "init", "-q", "-b", "main"});
    git(home_, {"-C", seed, "commit", "-q", "--allow-empty", "-m", "first"});
    git(home_, {"-C", seed, "push", "-q", origin, "main"});
    url_ = "file://" + origin;

    Config cfg;
    cfg.Profile = "e2e";
    cfg.ServerBaseURL = server_.URL();
    cfg.CLIVersion = "0.6.2";
    cfg.WorkspacesRoot = home_ + "/ws";
    {
      net::HttpServer probe;
      ASSERT_TRUE(probe.Listen());
      cfg.HealthPort = probe.Port();
    }
    d_ = New(cfg, Logger(capture_));
    d_->client->SetToken("t");
    d_->repoCache = newRepoCache(home_ + "/ws/.repos", Logger(capture_));
    d_->publishAgents({});
    auto [ctx, cancel] = WithCancel(Background());
    d_->cancelFunc = cancel;
    auto listener = d_->listenHealth();
    ASSERT_TRUE(listener) << listener.error().Message();
    http_ = std::move(*listener);
    auto serving = d_->serveHealth(ctx, *http_, TimePoint{});
    ASSERT_TRUE(serving) << serving.error().Message();
    reg_ = std::move(*serving);

    workDir_ = home_ + "/task/workdir";
    fs::create_directories(workDir_);
    auto ws = std::make_shared<workspaceState>();
    ws->workspaceID = "ws-1";
    ws->allowedRepoURLs = {url_};
    d_->workspaces["ws-1"] = ws;
    d_->registerActiveRepoCheckoutTask(kToken, "ws-1", "task-1", "agent-1", "Ada", workDir_);
    server_.Route("GET", "/api/daemon/workspaces/ws-1/repos",
                  test::FakeResponse::Json(200, nlohmann::json{{"workspace_id", "ws-1"},
                                                               {"repos", {{{"url", url_}}}},
                                                               {"repos_version", "v1"},
                                                               {"settings", nlohmann::json::object()}}
                                                    .dump()));

    h_.SetEnv("KELM_DAEMON_PORT", std::to_string(http_->Port()));
    h_.SetEnv("KELM_TOKEN", kToken);
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    h_.SetEnv("KELM_TASK_ID", "task-1");
    h_.SetEnv("KELM_AGENT_NAME", "someone else");
  }
  void TearDown() override {
    if (d_) d_->cancelFunc();
    reg_ = {};
    http_.reset();
    ops() = saved_;
  }

  Operations saved_;
  test::FakeServer server_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d_;
  std::unique_ptr<net::HttpServer> http_;
  DoneRegistration reg_;
  std::string home_, url_, workDir_;
  kelm::test::CliHarness h_;
};

TEST_F(RepoCheckoutEndToEndTest, ChecksOutThenKeepsTheCheckout) {
  // A real mirror and checkout by git, slow on a loaded machine: the
  // harness's limit is only a hang guard here.
  kelm::test::CliRunOptions inWorkDir;
  inWorkDir.cwd = workDir_;
  inWorkDir.timeout = 2 * kelm::test::kHangGuard;
  kelm::test::CliResult r = h_.Run({"repo", "checkout", url_}, inWorkDir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n"));
  const std::string path = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(path.find('\n'), std::string::npos);
  EXPECT_TRUE(path.starts_with(workDir_ + "/")) << path;
  EXPECT_EQ(git(home_, {"-C", path, "rev-parse", "HEAD"}), git(home_, {"-C", home_ + "/seed", "rev-parse", "HEAD"}));
  // The daemon names the branch after the bound task's agent, not the caller's claim.
  const std::string branch = git(home_, {"-C", path, "rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_TRUE(branch.starts_with("agent/ada/")) << branch;
  EXPECT_EQ(r.err, fmt::format("Checked out {} \u2192 {} (branch: {})\n", url_, path, branch));

  // Again: the checkout on this task's branch is kept as it is.
  r = h_.Run({"repo", "checkout", url_}, inWorkDir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, path + "\n");
  EXPECT_TRUE(r.err.starts_with(fmt::format(
      "Kept the existing checkout of {} at {} (branch: {}, this task's branch; 0 uncommitted files, 0 unpushed "
      "commits): nothing was reset",
      url_, path, branch)))
      << r.err;

  // Outside the task's directory the daemon refuses, and the command says why.
  kelm::test::CliRunOptions elsewhere;
  elsewhere.timeout = 2 * kelm::test::kHangGuard;
  elsewhere.cwd = home_;
  r = h_.Run({"repo", "checkout", url_}, elsewhere);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "checkout failed: repo checkout workdir is not owned by the active task\n");
}

}  // namespace
}  // namespace cmd_repo_e2e_test
}  // namespace kelm::daemon
