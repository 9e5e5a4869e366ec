// The repository checkout route over HTTP against the real control server,
// with a recording repository cache and a fake work-tracking server.

#include <filesystem>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/co_authored_by.h"
#include "daemon/repocache/naming.h"
#include "daemon/repocache/repo_lock.h"
#include "daemon/test_env.h"
#include "net/http_server.h"
#include "net/url_redact.h"
#include "platform/process.h"
#include "platform/test_util.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/process_group.h"
#include "support/fake_win_fs.h"
#include "support/local_checks.h"
#include "support/raw_http.h"
#include "support/recording_repo_cache.h"
#include "daemon/task/run/task_worker_test_support.h"

namespace kelm::daemon {
namespace repo_checkout_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeResponse;

constexpr const char* kToken = "kat_secret-token-1";
constexpr const char* kRepo = "https://git.example/a.git";

class RepoCheckoutTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    saved_ = ops();
    ops().selfExecutable = []() -> Result<std::string> { return std::string("/opt/kelm/bin/kelm"); };
    Config cfg;
    cfg.Profile = "qa";
    cfg.ServerBaseURL = server_.URL();
    cfg.CLIVersion = "0.6.2";
    cfg.WorkspacesRoot = Home() + "/ws";
    {
      net::HttpServer probe;
      ASSERT_TRUE(probe.Listen());
      cfg.HealthPort = probe.Port();
    }
    d_ = New(cfg, Logger(capture_));
    d_->client->SetToken("t");
    d_->repoCache = cache_;
    d_->publishAgents({});
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    d_->cancelFunc = cancel;
    auto listener = d_->listenHealth();
    ASSERT_TRUE(listener) << listener.error().Message();
    http_ = std::move(*listener);
    auto serving = d_->serveHealth(ctx_, *http_, TimePoint{});
    ASSERT_TRUE(serving) << serving.error().Message();
    reg_ = std::move(*serving);
    port_ = http_->Port();

    workDir_ = Home() + "/task/workdir";
    fs::create_directories(workDir_ + "/sub");
    fs::create_directories(Home() + "/task/sibling");
    auto ws = std::make_shared<workspaceState>();
    ws->workspaceID = "ws-1";
    ws->allowedRepoURLs = {kRepo};
    d_->workspaces["ws-1"] = ws;
    d_->registerActiveRepoCheckoutTask(kToken, "ws-1", "task-1", "agent-1", "Ada", workDir_);
    ListRepos(std::string("[{\"url\":\"") + kRepo + "\"}]");
  }
  void TearDown() override {
    d_->cancelFunc();
    reg_ = {};
    http_.reset();
    ops() = saved_;
  }

  void ListRepos(const std::string& repos, const std::string& settings = "{}", std::chrono::milliseconds delay = 0ms) {
    FakeResponse r = FakeResponse::Json(
        200, fmt::format(R"({{"workspace_id":"ws-1","repos":{},"repos_version":"v2","settings":{}}})", repos, settings));
    r.delay = delay;
    server_.Route("GET", "/api/daemon/workspaces/ws-1/repos", r);
  }

  nlohmann::json Body(nlohmann::json extra = nlohmann::json::object()) const {
    nlohmann::json b = {{"url", kRepo}, {"workspace_id", "ws-1"}, {"workdir", workDir_}, {"task_id", "task-1"}};
    b.update(extra);
    return b;
  }

  test::RawResponse Post(const std::string& body, const std::string& auth = std::string("Bearer ") + kToken) {
    test::RawConn c;
    EXPECT_TRUE(c.Connect(port_));
    std::string head = "POST /repo/checkout HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
    c.Send(fmt::format("{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", head, body.size(), body));
    auto r = c.ReadResponse();
    EXPECT_TRUE(r.has_value());
    return r.value_or(test::RawResponse{});
  }

  void CheckoutSucceeds() {
    cache_->worktree = [](const Context&, const WorktreeParams& p) -> Result<WorktreeResult> {
      return WorktreeResult{p.WorkDir + "/a", "kelm/" + p.AgentName + "/" + p.TaskID, "", 0, 0};
    };
  }

  Operations saved_;
  test::FakeServer server_;
  std::shared_ptr<test::RecordingRepoCache> cache_ = std::make_shared<test::RecordingRepoCache>();
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d_;
  Context ctx_;
  std::unique_ptr<net::HttpServer> http_;
  DoneRegistration reg_;
  int port_ = 0;
  std::string workDir_;
};

TEST_F(RepoCheckoutTest, CredentialsThatNoRunningTaskHoldsAreRefused) {
  struct Case {
    std::string auth;
    bool wantMissing;
  } cases[] = {
      {"", true},
      {std::string("bearer ") + kToken, true},
      {"Bearer", true},
      {"Bearer    ", true},
      {std::string("Basic ") + kToken, true},
      {"Bearer kat_never-bound", false},
  };
  for (const auto& c : cases) {
    auto r = Post(Body().dump(), c.auth);
    EXPECT_EQ(r.status, 401) << c.auth;
    if (c.wantMissing) {
      EXPECT_TRUE(r.body.starts_with("repo checkout requires an active task credential, and this request carried "
                                     "none. The kelm CLI has sent that credential since v0.4.30, so this request "
                                     "came from an older `kelm` binary (this daemon runs 0.6.2) and will fail"))
          << r.body;
#ifdef _WIN32  // the advice names the host's command
      EXPECT_NE(r.body.find("`where.exe kelm`"), std::string::npos) << r.body;
#else
      EXPECT_NE(r.body.find("`which -a kelm`"), std::string::npos) << r.body;
#endif
      EXPECT_NE(r.body.find(" This daemon started from /opt/kelm/bin/kelm; check that copy's version"),
                std::string::npos)
          << r.body;
    } else {
      EXPECT_TRUE(r.body.starts_with("repo checkout credential is not bound to a task running in this daemon"))
          << r.body;
    }
  }
  // A pending self-reload is named; without a daemon version or a known
  // executable those pieces are left out.
  d_->reloadPendingReason.store(std::make_shared<const std::string>("binary on disk reports 0.7.0"));
  auto pending = Post(Body().dump(), "");
  EXPECT_NE(pending.body.find(" This daemon started from /opt/kelm/bin/kelm, whose on-disk copy has since changed "
                              "(binary on disk reports 0.7.0); check that copy's version before running it directly."),
            std::string::npos)
      << pending.body;
  d_->cfg.CLIVersion = " ";
  ops().selfExecutable = []() -> Result<std::string> { return Fail(Error::New("no executable")); };
  auto bare = Post(Body().dump(), "");
  EXPECT_EQ(bare.body.find("(this daemon runs"), std::string::npos) << bare.body;
  EXPECT_EQ(bare.body.find("This daemon started from"), std::string::npos) << bare.body;
  EXPECT_TRUE(bare.body.ends_with("direct installs on every platform.\n")) << bare.body;

  // A finished task's token: its binding is gone although its directory
  // is still there.
  d_->clearActiveRepoCheckoutTask(kToken);
  auto r = Post(Body().dump());
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.body.starts_with("repo checkout credential is not bound")) << r.body;

  EXPECT_EQ(capture_->Count("repo checkout rejected"), 9u);
  for (const auto& rec : capture_->Records()) {
    for (const auto& f : rec.fields) EXPECT_EQ(f.value.Text().find("kat_"), std::string::npos) << rec.message;
  }
  EXPECT_TRUE(cache_->Worktrees().empty());
  EXPECT_TRUE(server_.RequestsTo("/api/daemon/workspaces/ws-1/repos").empty());
}

TEST_F(RepoCheckoutTest, BadRequestsAreRefusedBeforeAnyCacheOrServerCall) {
  if (!platform::testing::MakeLink(Home() + "/task/sibling", workDir_ + "/out")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"{not json", 400, "invalid request body: "},
      {Body({{"url", 5}}).dump(), 400, "invalid request body: "},
      {Body({{"url", "   "}}).dump(), 400, "url is required"},
      {Body({{"workspace_id", ""}}).dump(), 400, "workspace_id is required"},
      {Body({{"workdir", ""}}).dump(), 400, "workdir is required"},
      {Body({{"checkout_mode", "Isolated"}}).dump(), 400, "invalid checkout_mode"},
      {Body({{"task_id", "task-2"}}).dump(), 403, "repo checkout task context does not match the active task"},
      {Body({{"workspace_id", "ws-2"}}).dump(), 403, "repo checkout task context does not match the active task"},
      {Body({{"workdir", Home() + "/task/sibling"}}).dump(), 403, "repo checkout workdir is not owned by the active task"},
      {Body({{"workdir", workDir_ + "/out"}}).dump(), 403, "repo checkout workdir is not owned by the active task"},
      {Body({{"workdir", workDir_ + "/missing"}}).dump(), 403, "repo checkout workdir is not owned by the active task"},
      {Body({{"workdir", workDir_ + "/../sibling"}}).dump(), 403, "repo checkout workdir is not owned by the active task"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.body << " -> " << r.body;
  }
  EXPECT_TRUE(cache_->Worktrees().empty());
  EXPECT_TRUE(server_.RequestsTo("/api/daemon/workspaces/ws-1/repos").empty());
  for (const char* method : {"GET", "PUT"}) {
    test::RawConn c;
    ASSERT_TRUE(c.Connect(port_));
    c.Send(fmt::format("{} /repo/checkout HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", method));
    EXPECT_EQ(c.ReadResponse()->status, 405) << method;
  }
  // The web-page guard holds for this route as for the others.
  test::RawConn c;
  ASSERT_TRUE(c.Connect(port_));
  c.Send("POST /repo/checkout HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nContent-Length: 0\r\n\r\n");
  auto r = c.ReadResponse();
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "forbidden origin\n");
}

TEST_F(RepoCheckoutTest, CheckoutUsesTheBindingAndTheTasksRef) {
  cache_->AddMirror("ws-1", kRepo);
  d_->registerTaskRepos("ws-1", "task-1", {{std::string("  ") + kRepo + " ", "", " release-2 "}, {kRepo, "", "main"}});
  ListRepos(std::string("[{\"url\":\"") + kRepo + "\"}]", R"({"github_enabled":false,"co_authored_by_enabled":true})");
  CheckoutSucceeds();

  auto r = Post(Body({{"agent_name", "Mallory"}, {"ref", "  "}, {"fresh", true}, {"workdir", workDir_ + "/sub/.."}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const std::string real = fs::canonical(workDir_).string();
  // The path goes through the JSON encoder: Windows paths hold backslashes.
  EXPECT_EQ(r.body, fmt::format(R"({{"path":{},"branch_name":"kelm/Ada/task-1"}})", nlohmann::json(real + "/a").dump()) +
                        "\n");
  auto calls = cache_->Worktrees();
  ASSERT_EQ(calls.size(), 1u);
  const WorktreeParams& p = calls[0];
  EXPECT_EQ(p.WorkspaceID, "ws-1");
  EXPECT_EQ(p.TaskID, "task-1");
  EXPECT_EQ(p.AgentName, "Ada");
  EXPECT_EQ(p.RepoURL, kRepo);
  EXPECT_EQ(p.WorkDir, real);
  EXPECT_EQ(p.Ref, "release-2");  // the task's first entry for the URL
  EXPECT_FALSE(p.CoAuthoredByEnabled);
  EXPECT_EQ(p.LockWaitTimeout, Duration(0));
  EXPECT_FALSE(p.IsolatedGitMetadata);
  EXPECT_TRUE(p.Fresh);
  // A ready repository still costs one fetch of the list.
  EXPECT_EQ(server_.RequestsTo("/api/daemon/workspaces/ws-1/repos").size(), 1u);

  // An explicit ref wins; "isolated" asks for an isolated clone.
  r = Post(Body({{"ref", "v1"}, {"checkout_mode", "isolated"}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cache_->Worktrees().back().Ref, "v1");
  EXPECT_TRUE(cache_->Worktrees().back().IsolatedGitMetadata);

  // Once the task's refs are gone the cache's default branch is used.
  d_->clearTaskRepoRefs("ws-1", "task-1");
  ASSERT_EQ(Post(Body().dump()).status, 200);
  EXPECT_EQ(cache_->Worktrees().back().Ref, "");
}

TEST_F(RepoCheckoutTest, RepositoryDroppedByTheServerIsRefusedEvenWithAMirror) {
  cache_->AddMirror("ws-1", kRepo);
  ListRepos(R"([{"url":"https://git.example/other.git"}])");
  CheckoutSucceeds();
  auto r = Post(Body().dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "repo is not configured for this workspace\n");
  EXPECT_TRUE(cache_->Worktrees().empty());
  EXPECT_EQ(capture_->Count("repo checkout readiness failed"), 1u);
}

// A repository URL may carry a user and a token; neither reaches the log
// nor the answer, whichever way the checkout fails.
TEST_F(RepoCheckoutTest, CredentialsInTheURLAreMaskedInLogsAndAnswers) {
  const std::string secretURL = "https://ada:s3cr3t-pw@git.example/a.git";
  const std::string masked = "https://***@git.example/a.git";
  cache_->worktree = [](const Context&, const WorktreeParams& p) -> Result<WorktreeResult> {
    return Fail(Errorf("repo not found in cache: {}", net::RedactURL(p.RepoURL)));
  };
  struct Case {
    std::string name;
    std::string listed;  // the workspace's repositories
    int status;
    std::string record;
  } cases[] = {
      {"not configured", R"([{"url":"https://git.example/other.git"}])", 400, "repo checkout readiness failed"},
      {"checkout fails", "[{\"url\":\"" + secretURL + "\"}]", 500, "repo checkout failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    if (c.status == 500) cache_->AddMirror("ws-1", secretURL);
    ListRepos(c.listed);
    auto r = Post(Body({{"url", secretURL}}).dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos) << r.body;
    auto rec = capture_->Find(c.record);
    ASSERT_TRUE(rec.has_value());
    ASSERT_NE(rec->Find("url"), nullptr);
    EXPECT_EQ(rec->Find("url")->Text(), masked);
    for (const auto& each : capture_->Records()) {
      for (const auto& f : each.fields) {
        EXPECT_EQ(f.value.Text().find("s3cr3t"), std::string::npos) << each.message << " " << f.key;
      }
    }
  }
}

TEST_F(RepoCheckoutTest, BusyRepositoryAnswersRetryableOnlyWhenAsked) {
  cache_->AddMirror("ws-1", kRepo);
  cache_->worktree = [](const Context&, const WorktreeParams& p) -> Result<WorktreeResult> {
    return Fail(Wrapf(repocache::ErrRepoBusy(), "{}", p.RepoURL));
  };
  auto r = Post(Body({{"retry_busy", true}}).dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "repository is busy with another operation; retry later\n");
  EXPECT_EQ(r.Header("X-Kelm-Retryable"), "repo-busy");
  EXPECT_EQ(r.Header("Retry-After"), "2");
  EXPECT_EQ(cache_->Worktrees().back().LockWaitTimeout, Duration(10s));

  // Without retry_busy the same error is an ordinary failure.
  r = Post(Body().dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("X-Kelm-Retryable"), "");
  EXPECT_EQ(capture_->Count("repo checkout failed"), 1u);

  // An attempt that comes once the command's bound has run out gets the
  // last answer, not another "come back"; so does one past the signed range.
  // A negative count is a first attempt. Anything but an integer is
  // refused like any malformed body.
  struct Elapsed {
    nlohmann::json value;
    int status;
  };
  const Elapsed cases[] = {
      {int64_t{180'000}, 500},
      {int64_t{999'000}, 500},
      {std::numeric_limits<int64_t>::max(), 500},
      {std::numeric_limits<uint64_t>::max(), 500},
      {int64_t{-5}, 503},
      {1e19, 400},
      {1.5, 400},
      {180'000.0, 400},
      {"soon", 400},
      {true, 400},
      {nlohmann::json::array({1}), 400},
  };
  std::size_t lastAnswers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const std::size_t asked = cache_->Worktrees().size();
    r = Post(Body({{"retry_busy", true}, {"elapsed_ms", c.value}}).dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with("invalid request body: ")) << r.body;
      EXPECT_EQ(cache_->Worktrees().size(), asked);
      continue;
    }
    EXPECT_EQ(r.Header("X-Kelm-Retryable"), c.status == 503 ? "repo-busy" : "");
    if (c.status == 500) {
      ++lastAnswers;
      EXPECT_EQ(r.body, std::string(kRepo) + ": repository is busy (another operation still held it after 3m0s)\n");
    }
    EXPECT_GT(cache_->Worktrees().back().LockWaitTimeout, Duration::zero());
    EXPECT_LE(cache_->Worktrees().back().LockWaitTimeout, Duration(10s));
  }
  EXPECT_EQ(capture_->Count("repo checkout failed"), 1 + lastAnswers);
}

TEST_F(RepoCheckoutTest, SimultaneousCheckoutsWithoutAMirrorShareOneRefreshAndOneSync) {
  cache_->syncMirrors = true;
  CheckoutSucceeds();
  ListRepos(std::string("[{\"url\":\"") + kRepo + "\"}]", "{}", 300ms);
  auto first = std::async(std::launch::async, [&] { return Post(Body().dump()); });
  auto second = std::async(std::launch::async, [&] { return Post(Body().dump()); });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(server_.RequestsTo("/api/daemon/workspaces/ws-1/repos").size(), 1u);
  EXPECT_EQ(cache_->Syncs().size(), 1u);
  EXPECT_EQ(cache_->Worktrees().size(), 2u);
}

TEST_F(RepoCheckoutTest, ClientThatLeavesEndsTheReadinessWait) {
  auto ws = d_->workspaces["ws-1"];
  ASSERT_TRUE(ws->repoRefreshMu.Lock(Background()));  // another refresh in progress
  const std::string body = Body().dump();
  {
    test::RawConn c;
    ASSERT_TRUE(c.Connect(port_));
    c.Send(fmt::format("POST /repo/checkout HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                       "Content-Length: {}\r\n\r\n{}",
                       kToken, body.size(), body));
    std::this_thread::sleep_for(100ms);  // the request reaches the lock wait
    c.Close();
  }
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    logged = capture_->Count("repo checkout readiness cancelled") == 1;
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
  ws->repoRefreshMu.Unlock();
  EXPECT_EQ(capture_->Count("repo checkout readiness failed"), 0u);
  EXPECT_TRUE(server_.RequestsTo("/api/daemon/workspaces/ws-1/repos").empty());
  EXPECT_TRUE(cache_->Worktrees().empty());
}

TEST_F(RepoCheckoutTest, FailedSyncIsReportedWithItsText) {
  cache_->syncError = Error::New("clone: exit status 128");
  CheckoutSucceeds();
  auto r = Post(Body().dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "repo is configured but not synced: clone: exit status 128\n");
}

TEST_F(RepoCheckoutTest, TaskRepositoriesSyncOnlyWhatIsNewOrUnmirrored) {
  const std::string listed = kRepo, unmirrored = "https://git.example/b.git", fresh = "https://git.example/c.git";
  cache_->AddMirror("ws-1", listed);
  d_->workspaces["ws-1"]->allowedRepoURLs.insert(unmirrored);
  d_->registerTaskRepos("ws-1", "task-9",
                        {{listed, "", "x"}, {" " + unmirrored + " ", "", ""}, {fresh, "", "dev"}, {"  ", "", "y"}});
  ASSERT_TRUE(cache_->WaitSyncs(1));
  d_->bgSyncs.Wait();
  ASSERT_EQ(cache_->Syncs().size(), 1u);
  EXPECT_EQ(cache_->Syncs()[0].urls, (std::vector<std::string>{unmirrored, fresh}));
  EXPECT_TRUE(d_->workspaceRepoAllowed("ws-1", fresh));
  EXPECT_EQ(d_->taskRepoDefaultRef("ws-1", "task-9", " " + fresh), "dev");
  EXPECT_EQ(d_->taskRepoDefaultRef("ws-1", "task-1", fresh), "");

  // An untracked workspace and an empty list do nothing.
  d_->registerTaskRepos("ws-x", "task-9", {{fresh, "", ""}});
  d_->registerTaskRepos("ws-1", "task-9", {});
  d_->bgSyncs.Wait();
  EXPECT_EQ(cache_->Syncs().size(), 1u);

  // Mirrors of tracked URLs stay live; a task URL stays tracked after its
  // task's refs are gone.
  d_->clearTaskRepoRefs("ws-1", "task-9");
  EXPECT_EQ(d_->taskRepoDefaultRef("ws-1", "task-9", fresh), "");
  EXPECT_TRUE(d_->repoBarePathIsLive(cache_->BarePath("ws-1", fresh)));
  EXPECT_FALSE(d_->repoBarePathIsLive(cache_->BarePath("ws-1", "https://git.example/gone.git")));
  EXPECT_FALSE(d_->repoBarePathIsLive(""));
  d_->repoCache = nullptr;
  EXPECT_FALSE(d_->repoBarePathIsLive(cache_->BarePath("ws-1", fresh)));
}

TEST_F(RepoCheckoutTest, CoAuthoredByFollowsTheWorkspaceSettings) {
  struct Case {
    std::string settings;
    bool want;
  } cases[] = {
      {"", true},
      {"{}", true},
      {"{not json", true},
      {R"({"github_enabled":false,"co_authored_by_enabled":true})", false},
      {R"({"co_authored_by_enabled":false})", false},
      {R"({"github_enabled":true,"co_authored_by_enabled":false})", false},
      {R"({"github_enabled":true})", true},
  };
  for (const auto& c : cases) {
    d_->workspaces["ws-1"]->settings = RawJSON{c.settings};
    EXPECT_EQ(d_->workspaceCoAuthoredByEnabled("ws-1"), c.want) << c.settings;
  }
  EXPECT_TRUE(d_->workspaceCoAuthoredByEnabled("ws-untracked"));
}

// Runs git for the test's own set-up inside sandbox only (a repository
// path outside it fails the test: "git -C" elsewhere would act on whatever
// repository the test runs in).
std::string sandboxGit(const std::string& sandbox, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "-C" || !args[1].starts_with(sandbox + "/")) {
    ADD_FAILURE() << "git outside the test's directory";
    return "";
  }
  auto cmd = platform::Cmd::Command("git", args);
  cmd->Dir = sandbox;
  auto out = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = out;
  cmd->Stderr = out;
  auto st = cmd->Run();
  EXPECT_TRUE(st) << fmt::format("git {}: {}", fmt::join(args, " "), out->String());
  return std::string(TrimSpace(out->String()));
}

TEST_F(RepoCheckoutTest, RealCacheMirrorsOnDemandAndChecksOut) {
  if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string home = fs::canonical(Home()).string();
  {
    std::ofstream(home + "/gitconfig") << "[user]\n\tname = Machine User\n\temail = user@example.com\n";
  }
  SetEnv("GIT_CONFIG_GLOBAL", home + "/gitconfig");
  SetEnv("GIT_CONFIG_NOSYSTEM", "1");
  const std::string origin = home + "/origin.git", work = home + "/seed";
  fs::create_directories(origin);
  fs::create_directories(work);
  sandboxGit(home, {"-C", origin, "init", "-q", "--bare", "-b", "main"});
  sandboxGit(home, {"-C", work, "init", "-q", "-b", "main"});
  sandboxGit(home, {"-C", work, "commit", "-q", "--allow-empty", "-m", "first"});
  sandboxGit(home, {"-C", work, "push", "-q", origin, "main"});
  const std::string head = sandboxGit(home, {"-C", work, "rev-parse", "HEAD"});

  d_->repoCache = newRepoCache(home + "/ws/.repos", Logger(capture_));
  d_->workspaces["ws-1"]->allowedRepoURLs = {origin};
  ListRepos(fmt::format(R"([{{"url":"{}"}}])", origin));

  auto r = Post(Body({{"url", origin}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = nlohmann::json::parse(r.body);
  const std::string path = answer["path"];
  ASSERT_TRUE(path.starts_with(fs::canonical(workDir_).string() + "/")) << path;
  EXPECT_EQ(sandboxGit(home, {"-C", path, "rev-parse", "HEAD"}), head);
  EXPECT_FALSE(d_->repoCache->Lookup("ws-1", origin).empty());
  EXPECT_EQ(d_->workspaceLastRepoSyncErr("ws-1"), "");

  // A listed URL that git would read as an option never reaches git as one.
  const std::string hostile = "--upload-pack=touch " + home + "/pwned";
  ListRepos(nlohmann::json::array({{{"url", origin}}, {{"url", hostile}}}).dump());
  r = Post(Body({{"url", hostile}}).dump());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(r.body.starts_with("repo is configured but not synced")) << r.body;
  EXPECT_FALSE(fs::exists(home + "/pwned"));
  EXPECT_FALSE(fs::exists(workDir_ + "/pwned"));
}

// Checkouts of a task's repository while the task's own background sync is
// still cloning it, against the real cache and git: the clone is held at
// the cache's hook until the test lets it go.
class SlowCloneCheckoutTest : public RepoCheckoutTest {
 protected:
  void SetUp() override {
    RepoCheckoutTest::SetUp();
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    home_ = fs::canonical(Home()).string();
    std::ofstream(home_ + "/gitconfig") << "[user]\n\tname = Machine User\n\temail = user@example.com\n";
    SetEnv("GIT_CONFIG_GLOBAL", home_ + "/gitconfig");
    SetEnv("GIT_CONFIG_NOSYSTEM", "1");
    origin_ = home_ + "/origin.git";
    const std::string work = home_ + "/seed";
    fs::create_directories(origin_);
    fs::create_directories(work);
    sandboxGit(home_, {"-C", origin_, "init", "-q", "--bare", "-b", "main"});
    sandboxGit(home_, {"-C", work, "init", "-q", "-b", "main"});
    sandboxGit(home_, {"-C", work, "commit", "-q", "--allow-empty", "-m", "first"});
    sandboxGit(home_, {"-C", work, "push", "-q", origin_, "main"});

    mirrors_ = std::make_shared<repocache::Cache>(home_ + "/ws/.repos", Logger(capture_));
    mirrors_->beforeClone = [this](const std::string&) {
      std::unique_lock l(mu_);
      ++clonesHeld_;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    };
    d_->repoCache = mirrors_;
    savedClock_ = d_->clock;
    d_->clock = &clock_;
    d_->repoSyncWait = kWait;
    // The workspace's own list is empty: only the task's sync can bring
    // the task's repository.
    ListRepos("[]");
  }
  void TearDown() override {
    Release();
    if (d_) d_->bgSyncs.Wait();
    RepoCheckoutTest::TearDown();
    if (d_ && savedClock_) d_->clock = savedClock_;
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitCloneHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kelm::test::kHangGuard, [&] { return clonesHeld_ > 0; });
  }
  std::future<test::RawResponse> PostAsync() {
    return std::async(std::launch::async, [this] { return Post(Body({{"url", origin_}}).dump()); });
  }

  static constexpr Duration kWait = std::chrono::minutes(7);
  std::string home_, origin_;
  std::shared_ptr<repocache::Cache> mirrors_;
  testing::RecordingClock clock_;
  Clock* savedClock_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int clonesHeld_ = 0;
  bool released_ = false;
};

TEST_F(SlowCloneCheckoutTest, CheckoutDuringTheTasksCloneWaitsForIt) {
  d_->registerTaskRepos("ws-1", "task-1", {{origin_, "", ""}});
  ASSERT_TRUE(WaitCloneHeld());
  auto answer = PostAsync();
  // The checkout sits in its bounded wait for the sync (the second wait of
  // its bound, after the refresh lock); only then does the clone go on.
  ASSERT_TRUE(clock_.WaitArmed(kWait, 2));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  Release();
  auto r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(mirrors_->Lookup("ws-1", origin_).empty());
  auto waited = capture_->Find("repo checkout waited for a sync under way");
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->Find("synced")->Text(), "true");
  EXPECT_EQ(capture_->Count("repo checkout readiness failed"), 0u);
}

TEST_F(SlowCloneCheckoutTest, WithNoSyncUnderWayTheCheckoutStillFailsAtOnce) {
  // Tracked for the task, but nothing is cloning it.
  d_->workspaces["ws-1"]->taskRepoURLs.insert(origin_);
  auto r = Post(Body({{"url", origin_}}).dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "repo is configured but not synced\n");
  EXPECT_EQ(capture_->Count("repo checkout waited for a sync under way"), 0u);
  std::lock_guard l(mu_);
  EXPECT_EQ(clonesHeld_, 0);
}

TEST_F(SlowCloneCheckoutTest, TheWaitIsBounded) {
  d_->registerTaskRepos("ws-1", "task-1", {{origin_, "", ""}});
  ASSERT_TRUE(WaitCloneHeld());
  auto answer = PostAsync();
  ASSERT_TRUE(clock_.WaitArmed(kWait, 2));
  clock_.Advance(kWait);
  auto r = answer.get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "repo is configured but not synced: the clone of " + origin_ + " is still under way after 7m0s\n");
  auto waited = capture_->Find("repo checkout waited for a sync under way");
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->Find("still_under_way")->Text(), "true");
}

// Checkouts behind a clone whose server accepts the connection and never
// answers, against the real cache and git. git writes the new mirror's HEAD
// before it hears from the server, so the folder looks like a mirror while
// the clone hangs.
class HangingCloneCheckoutTest : public RepoCheckoutTest {
 protected:
  void SetUp() override {
    RepoCheckoutTest::SetUp();
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    const std::string home = fs::canonical(Home()).string();
    std::ofstream(home + "/gitconfig") << "";
    SetEnv("GIT_CONFIG_GLOBAL", home + "/gitconfig");
    SetEnv("GIT_CONFIG_NOSYSTEM", "1");
    FakeResponse never = FakeResponse::Text(500, "never sent");
    never.delay = std::chrono::hours(1);
    hang_.Route("GET", "/acme/x.git/info/refs", never);
    url_ = fmt::format("http://user:{}@{}/acme/x.git", kSecret, hang_.HostPort());
    masked_ = fmt::format("http://***@{}/acme/x.git", hang_.HostPort());

    mirrors_ = std::make_shared<repocache::Cache>(home + "/ws/.repos", Logger(capture_), clock_);
    d_->repoCache = mirrors_;
    savedClock_ = d_->clock;
    d_->clock = &clock_;
    d_->repoSyncWait = kWait;
    ListRepos("[]");  // only the task brings the repository
  }
  void TearDown() override {
    hang_.Stop();  // the clone's connection closes and the clone fails
    if (d_) d_->bgSyncs.Wait();
    RepoCheckoutTest::TearDown();
    if (d_ && savedClock_) d_->clock = savedClock_;
  }
  std::future<test::RawResponse> PostAsync(nlohmann::json extra) {
    return std::async(std::launch::async, [this, body = Body(std::move(extra)).dump()] { return Post(body); });
  }
  // Every record as daemon.log holds it.
  std::string WholeLog() const {
    TextHandler text([](std::string_view) {}, {LogLevel::kDebug, TextHandlerOptions::TimeForm::kNone, false});
    std::string out;
    for (const auto& r : capture_->Records()) out += text.Format(r);
    return out;
  }

  static constexpr const char* kSecret = "Tok3nSecret";
  static constexpr Duration kWait = std::chrono::minutes(7);
  test::FakeServer hang_;
  std::string url_, masked_;
  testing::RecordingClock clock_;  // outlives the cache, which times on it
  std::shared_ptr<repocache::Cache> mirrors_;
  Clock* savedClock_ = nullptr;
};

TEST_F(HangingCloneCheckoutTest, CheckoutsEndAtTheBoundNamingTheCloneAndTheLogHoldsNoPassword) {
  d_->registerTaskRepos("ws-1", "task-1", {{url_, "", ""}});
  ASSERT_TRUE(hang_.WaitForRequests(1));
  // The clone waits for its server with the mirror's HEAD already written;
  // that half-made folder is no mirror.
  const std::string bare = mirrors_->BarePath("ws-1", url_);
  ASSERT_TRUE(fs::exists(bare + "/HEAD"));
  EXPECT_EQ(mirrors_->Lookup("ws-1", url_), "");

  // The agent's command asks as it always does (retry_busy). One checkout
  // waits for the clone; a second one waits behind it for the workspace's
  // refresh lock. Both waits end at the same bound.
  auto first = PostAsync({{"url", url_}, {"retry_busy", true}});
  ASSERT_TRUE(clock_.WaitArmed(kWait, 2));
  auto second = PostAsync({{"url", url_}, {"retry_busy", true}});
  ASSERT_TRUE(clock_.WaitArmed(kWait, 3));
  clock_.Advance(kWait);
  ASSERT_EQ(first.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  auto r1 = first.get();
  EXPECT_EQ(r1.status, 500);
  EXPECT_EQ(r1.body, "repo is configured but not synced: the clone of " + masked_ + " is still under way after 7m0s\n");
  // The second one's wait ended in the refresh lock, or just after it in
  // the wait for the clone: either way it answers at the bound and names
  // the repository.
  auto r2 = second.get();
  EXPECT_EQ(r2.status, 500);
  EXPECT_TRUE(r2.body == r1.body ||
              r2.body == "repo " + masked_ +
                             " is not ready after 7m0s: another checkout of this workspace is still making its "
                             "repositories ready\n")
      << r2.body;
  EXPECT_EQ(mirrors_->Activity()->ForegroundWaiters, 0);

  // The clone ends (its server goes away) and logs its failure.
  hang_.Stop();
  d_->bgSyncs.Wait();
  EXPECT_FALSE(fs::exists(bare));

  const std::string log = WholeLog();
  EXPECT_NE(log.find("INF repo checkout waited for a sync under way workspace_id=ws-1 url=" + masked_ +
                     " synced=false still_under_way=true"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERR repo checkout readiness failed"), std::string::npos) << log;
  EXPECT_NE(log.find("ERR repo cache: clone failed url=" + masked_), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
}

TEST_F(HangingCloneCheckoutTest, ACheckoutQueuedBehindAnotherOfItsWorkspaceEndsAtTheBound) {
  // Another checkout of the workspace holds the refresh lock and does not
  // let go.
  auto& refresh = d_->workspaces["ws-1"]->repoRefreshMu;
  ASSERT_TRUE(refresh.Lock(Background()));
  auto answer = PostAsync({{"url", url_}, {"retry_busy", true}});
  ASSERT_TRUE(clock_.WaitArmed(kWait, 1));
  clock_.Advance(kWait);
  ASSERT_EQ(answer.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  auto r = answer.get();
  refresh.Unlock();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "repo " + masked_ +
                        " is not ready after 7m0s: another checkout of this workspace is still making its "
                        "repositories ready\n");
  EXPECT_EQ(WholeLog().find(kSecret), std::string::npos);
}

TEST_F(HangingCloneCheckoutTest, TasksThatBringTheRepositoryDuringItsCloneQueueNoSyncOfTheirOwn) {
  d_->registerTaskRepos("ws-1", "task-1", {{url_, "", ""}});
  ASSERT_TRUE(hang_.WaitForRequests(1));
  for (int i = 2; i <= 5; ++i) d_->registerTaskRepos("ws-1", fmt::format("task-{}", i), {{url_, "", ""}});
  EXPECT_EQ(d_->bgSyncs.Count(), 1u);
  EXPECT_EQ(capture_->Count("repo sync already under way"), 4u);

  // The clone fails once its server goes away, and nothing clones again.
  hang_.Stop();
  d_->bgSyncs.Wait();
  EXPECT_EQ(capture_->Count("repo cache: cloning"), 1u);
  // With no sync under way, the next task's repository is synced again.
  d_->registerTaskRepos("ws-1", "task-6", {{url_, "", ""}});
  d_->bgSyncs.Wait();
  EXPECT_EQ(capture_->Count("repo cache: cloning"), 2u);
  EXPECT_EQ(WholeLog().find(kSecret), std::string::npos);
}

// Checkouts of a repository whose mirror exists, while the mirror's fetch
// hangs: on a server that accepts the connection and never answers, or on
// an upload-pack that never speaks and has a child of its own (the native
// stream-family fake agent, which records that child's pid).
class HangingFetchCheckoutTest : public HangingCloneCheckoutTest {
 protected:
  void SetUp() override {
    HangingCloneCheckoutTest::SetUp();
    if (IsSkipped()) return;
    home_ = fs::canonical(Home()).string();
    std::ofstream(home_ + "/gitconfig") << "[user]\n\tname = Machine User\n\temail = user@example.com\n";
    origin_ = home_ + "/origin.git";
    const std::string work = home_ + "/seed";
    fs::create_directories(origin_);
    fs::create_directories(work);
    sandboxGit(home_, {"-C", origin_, "init", "-q", "--bare", "-b", "main"});
    sandboxGit(home_, {"-C", work, "init", "-q", "-b", "main"});
    sandboxGit(home_, {"-C", work, "commit", "-q", "--allow-empty", "-m", "first"});
    sandboxGit(home_, {"-C", work, "push", "-q", origin_, "main"});
    head_ = sandboxGit(home_, {"-C", work, "rev-parse", "HEAD"});
    ListRepos(nlohmann::json::array({{{"url", url_}}, {{"url", kSilentURL}}}).dump());
  }
  // A mirror of origin for url as the cache makes one, in the
  // remote-tracking layout, whose remote then is remote (and upload-pack
  // uploadPack, when given).
  void MakeMirror(const std::string& url, const std::string& remote, const std::string& uploadPack = "") {
    const std::string bare = mirrors_->BarePath("ws-1", url);
    ASSERT_TRUE(bare.starts_with(home_ + "/"));
    const std::string parent = fs::path(bare).parent_path().string();
    fs::create_directories(parent);
    sandboxGit(home_, {"-C", parent, "clone", "-q", "--bare", origin_, bare});
    sandboxGit(home_, {"-C", bare, "config", "remote.origin.fetch", repocache::kOriginFetchRefspec});
    sandboxGit(home_, {"-C", bare, "fetch", "-q", "origin"});
    sandboxGit(home_, {"-C", bare, "config", "remote.origin.url", remote});
    if (!uploadPack.empty()) sandboxGit(home_, {"-C", bare, "config", "remote.origin.uploadpack", uploadPack});
    ASSERT_EQ(mirrors_->Lookup("ws-1", url), bare);
  }

  void TearDown() override {
    cancelCommands_();
    HangingCloneCheckoutTest::TearDown();
  }

  // What the agent's command finally gets, and when (on the fake clock).
  struct Answer {
    test::RawResponse r;
    TimePoint at;
  };
  // A checkout as the agent's command asks for it: again 2 s (on the fake
  // clock) after each busy answer, each time saying how long ago it first
  // asked. The future is the fixture's, so a failed test cannot leave it
  // behind.
  std::future<Answer>& CheckoutAsTheCommand(const std::string& url) {
    return commands_.emplace_back(std::async(std::launch::async, [this, url] {
      const TimePoint first = clock_.Now();
      for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - first).count();
        auto r = Post(Body({{"url", url}, {"retry_busy", true}, {"elapsed_ms", elapsed}}).dump());
        if (r.status != 503 || r.Header("X-Kelm-Retryable") != "repo-busy") return Answer{r, clock_.Now()};
        auto pause = clock_.NewTimer(2s);
        ++betweenAttempts_;
        auto picked = Select(commandsCtx_, {TimerCase(*pause)});
        --betweenAttempts_;
        if (!picked) return Answer{r, clock_.Now()};
      }
    }));
  }
  // Moves the fake clock from timer to timer until `until`, each time only
  // once nothing can move without it: every checkout waits for a mirror's
  // lock or between its attempts, and the only other timers are the bounds
  // of `fetches` fetches that hang.
  void AdvanceWhileEveryoneWaits(TimePoint until, int checkouts, std::size_t fetches) {
    while (clock_.Now() < until) {
      ASSERT_TRUE(test::Eventually([&] {
        return betweenAttempts_.load() + mirrors_->Activity()->ForegroundWaiters == checkouts &&
               clock_.PendingTimers() == static_cast<std::size_t>(checkouts) + fetches;
      })) << "at " << FormatDuration(until - clock_.Now()) << " before the end: "
          << betweenAttempts_.load() << " between attempts, " << mirrors_->Activity()->ForegroundWaiters
          << " waiting for a lock, " << clock_.PendingTimers() << " timers";
      clock_.AdvanceToNext();
    }
  }

  static constexpr const char* kSilentURL = "https://user:Tok3nSecret@git.example/acme/silent.git";
  std::string home_, origin_, head_;
  std::pair<Context, CancelFunc> commands_pair_ = WithCancel(Background());
  Context& commandsCtx_ = commands_pair_.first;
  CancelFunc& cancelCommands_ = commands_pair_.second;
  std::atomic<int> betweenAttempts_{0};
  std::deque<std::future<Answer>> commands_;
};

TEST_F(HangingFetchCheckoutTest, AFetchThatHangsEndsAtTheBoundAndTheCheckoutGoesOnWithTheMirror) {
  // The upload-pack stand-in, for the second case.
  const std::string bin = home_ + "/bin", records = home_ + "/records";
  fs::create_directories(records);
  auto uploadPack = test::InstallFakeAgent(bin, "silent-upload-pack", "stream");
  ASSERT_TRUE(uploadPack) << uploadPack.error().Message();
  SetEnv(std::string(test::kFakeAgentScenarioVar), R"([{"spawn": {"sleep_ms": 30000}}, {"hang": true}])");
  SetEnv(std::string(test::kFakeAgentRecordDirVar), records);
  const std::string pidsFile = records + "/grandchildren.txt";
  const std::string marker = std::string(test::kFakeAgentRecordDirVar) + "=" + records;

  struct Case {
    std::string name;
    std::string url;     // as the workspace lists it
    std::string masked;  // as logs show it
    std::string remote;  // the mirror's remote
    std::string uploadPack;
    std::string folder;  // the checkout's
  } cases[] = {
      {"server that never answers", url_, masked_, url_, "", "x"},
      {"upload-pack that never speaks", kSilentURL, "https://***@git.example/acme/silent.git", origin_, *uploadPack,
       "silent"},
  };
  std::size_t armed = clock_.Armed(kWait);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeMirror(c.url, c.remote, c.uploadPack);
    capture_->Clear();
    auto answer = PostAsync({{"url", c.url}, {"retry_busy", true}});
    // The fetch is under way: the server has its request, or the
    // upload-pack has started its child.
    if (c.uploadPack.empty()) {
      ASSERT_TRUE(hang_.WaitForRequests(1));
    } else {
      ASSERT_TRUE(test::Eventually([&] { return fs::exists(pidsFile) && fs::file_size(pidsFile) > 0; }));
    }
    // Readiness's deadline and the fetch's bound, both on the same
    // deadline; nothing answers before the bound.
    armed += 2;
    ASSERT_TRUE(clock_.WaitArmed(kWait, armed));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    clock_.Advance(kWait);
    ASSERT_EQ(answer.wait_for(kelm::test::kHangGuard), std::future_status::ready);
    auto r = answer.get();
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = nlohmann::json::parse(r.body);
    const std::string path = j["path"];
    EXPECT_EQ(path, fs::canonical(workDir_).string() + "/" + c.folder);
    EXPECT_EQ(sandboxGit(home_, {"-C", path, "rev-parse", "HEAD"}), head_);

    auto warned = capture_->Find("repo checkout: fetch failed, agent will see possibly stale code");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->level, LogLevel::kWarn);
    EXPECT_EQ(warned->Find("url")->Text(), c.masked);
    EXPECT_EQ(warned->Find("error")->Text(), "git fetch did not finish within 7m0s");
    EXPECT_EQ(capture_->Count("repo checkout failed"), 0u);
    // Nothing the fetch started is left: every git command inherits the
    // test's environment, so git, its remote helper, the upload-pack and
    // its child all carry this entry.
    EXPECT_EQ(test::ProcessesWithEnv(marker), std::vector<pid_t>{});
  }
  EXPECT_EQ(WholeLog().find(kSecret), std::string::npos);
}

// Three checkouts of one repository at once, while its server accepts and
// never answers: the first one's fetch ends at the bound, and the two that
// waited for the lock meanwhile (asking again and again) are answered at
// that bound too, from the mirror as it is, without a fetch of their own.
TEST_F(HangingFetchCheckoutTest, CheckoutsQueuedBehindAHangingFetchAreAnsweredAtTheBoundOfTheirFirstRequest) {
  constexpr Duration kBound = 1min;
  d_->repoSyncWait = kBound;
  MakeMirror(url_, url_);
  const TimePoint deadline = clock_.Now() + kBound;
  auto& first = CheckoutAsTheCommand(url_);
  ASSERT_TRUE(hang_.WaitForRequests(1));
  auto& second = CheckoutAsTheCommand(url_);
  auto& third = CheckoutAsTheCommand(url_);
  AdvanceWhileEveryoneWaits(deadline, 2, 1);
  for (auto* answer : {&first, &second, &third}) {
    ASSERT_EQ(answer->wait_for(kelm::test::kHangGuard), std::future_status::ready);
  }
  const Answer answers[] = {first.get(), second.get(), third.get()};
  for (const auto& a : answers) {
    ASSERT_EQ(a.r.status, 200) << a.r.body;
    EXPECT_EQ(a.at, deadline);
    const auto j = nlohmann::json::parse(a.r.body);
    EXPECT_EQ(j["path"], fs::canonical(workDir_).string() + "/x");
    // The agent is told that its code may be stale.
    EXPECT_TRUE(j.value("fetch_error", "").ends_with("git fetch did not finish within 1m0s")) << a.r.body;
  }
  EXPECT_EQ(nlohmann::json::parse(answers[0].r.body)["fetch_error"], "git fetch did not finish within 1m0s");
  // The server was tried once: the fetch that failed while the others
  // waited stood for theirs.
  EXPECT_EQ(hang_.RequestCount(), 1u);
  EXPECT_EQ(capture_->Count("repo checkout: fetch failed, agent will see possibly stale code"), 3u);
  EXPECT_EQ(capture_->Count("repo checkout failed"), 0u);
  EXPECT_EQ(WholeLog().find(kSecret), std::string::npos);
}

// A checkout behind a workspace sync whose fetch hangs: the sync's fetch
// has the checkouts' bound, so the checkout gets the mirror as it is at its
// own bound rather than "busy" until its command gives up.
TEST_F(HangingFetchCheckoutTest, ACheckoutBehindAHangingSyncIsAnsweredAtItsBound) {
  constexpr Duration kBound = 1min;
  d_->repoSyncWait = kBound;
  mirrors_->setSyncFetchTimeout(kBound);
  MakeMirror(url_, url_);
  const TimePoint deadline = clock_.Now() + kBound;
  // A new task brings the repository: its sync fetches and holds the lock.
  d_->registerTaskRepos("ws-1", "task-2", {{url_, "", ""}});
  ASSERT_TRUE(hang_.WaitForRequests(1));
  auto& checkout = CheckoutAsTheCommand(url_);
  AdvanceWhileEveryoneWaits(deadline, 1, 1);
  ASSERT_EQ(checkout.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  const Answer a = checkout.get();
  ASSERT_EQ(a.r.status, 200) << a.r.body;
  EXPECT_EQ(a.at, deadline);
  EXPECT_EQ(nlohmann::json::parse(a.r.body)["fetch_error"],
            "not fetched again: the fetch that ended while this checkout waited failed: git fetch did not finish "
            "within 1m0s");
  EXPECT_EQ(hang_.RequestCount(), 1u);
  d_->bgSyncs.Wait();
  auto failed = capture_->Find("repo cache: fetch failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Find("error")->Text(), "git fetch did not finish within 1m0s");
  EXPECT_EQ(WholeLog().find(kSecret), std::string::npos);
}

// Whatever holds the mirror's lock, the command's checkout gets its last
// answer a short grace after the bound of its first request, not "busy"
// until the command itself gives up.
TEST_F(HangingFetchCheckoutTest, ABusyMirrorGivesTheLastAnswerJustAfterTheBound) {
  constexpr Duration kBound = 1min;
  d_->repoSyncWait = kBound;
  MakeMirror(url_, url_);
  auto lock = mirrors_->lockForRepo(mirrors_->Lookup("ws-1", url_));
  lock->Lock();
  struct Unlock {
    repocache::repoLock& l;
    ~Unlock() { (void)l.Unlock(); }
  } unlock{*lock};
  const TimePoint deadline = clock_.Now() + kBound;
  auto& checkout = CheckoutAsTheCommand(url_);
  AdvanceWhileEveryoneWaits(deadline + 10s, 1, 0);
  ASSERT_EQ(checkout.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  const Answer a = checkout.get();
  EXPECT_EQ(a.r.status, 500);
  EXPECT_EQ(a.r.body, "repository is busy: " + masked_ + " (another operation still held it after 1m0s)\n");
  EXPECT_EQ(a.at, deadline + 10s);
  EXPECT_EQ(hang_.RequestCount(), 0u);
}

// The recording cache with the co-authored-by publisher operations.
class PublishingRepoCache : public test::RecordingRepoCache, public repocache::coAuthoredByPublisher {
 public:
  Status ReconcileCoAuthoredByHookInCheckout(const std::string& checkoutPath, const std::string& workspaceID,
                                             bool enabled) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("checkout {} {} {}", checkoutPath, workspaceID, enabled));
    return {};
  }
  Status ReconcileCoAuthoredByHooks(const std::string& workspaceID, bool enabled) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("hooks {} {}", workspaceID, enabled));
    return Fail(Error::New("hooks: permission denied"));  // logged, and the rest goes on
  }
  Status WriteCoAuthoredByState(const std::string& workspaceID, bool enabled) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("state {} {}", workspaceID, enabled));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(RepoCheckoutTest, PublicationSweepsOnlyTheWorkspacesIsolatedCheckouts) {
  auto publisher = std::make_shared<PublishingRepoCache>();
  d_->repoCache = publisher;
  d_->workspaces["ws-1"]->settings = RawJSON{R"({"co_authored_by_enabled":false})"};

  // No workspaces root yet: the mirrors are published, the sweep is a
  // silent no-op.
  d_->publishTrackedCoAuthoredByState();
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{"state ws-1 false", "hooks ws-1 false"}));
  EXPECT_EQ(capture_->Count("reconcile co-authored-by hooks failed"), 1u);
  EXPECT_EQ(capture_->Count("co-authored-by sweep: read workspaces root failed"), 0u);

  const std::string root = Home() + "/ws";
  auto dir = [&](const std::string& rel) { fs::create_directories(root + "/" + rel); };
  auto owner = [&](const std::string& rel, const std::string& text) {
    dir(rel);
    std::ofstream(root + "/" + rel + "/.task_owner") << text;
  };
  owner("ws-1/env-a", R"({"workspace_id":"ws-1","task_id":"t1"})");
  dir("ws-1/env-a/repo/.git");            // an isolated checkout in the root
  dir("ws-1/env-a/nest/inner/.git");      // one level below: still found
  dir("ws-1/env-a/p/q/deep/.git");        // depth 3: left alone
  dir("ws-1/env-a/.hidden/.git");         // dot-directories are never entered
  dir("ws-1/env-a/linked");
  std::ofstream(root + "/ws-1/env-a/linked/.git") << "gitdir: /elsewhere\n";  // a linked worktree
  if (!platform::testing::MakeLink(root + "/ws-1/env-a/repo", root + "/ws-1/env-a/link")) {  // links are not followed
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  owner("ws-1/env-b", R"({"workspace_id":"ws-2","task_id":"t2"})");  // another workspace's root
  dir("ws-1/env-b/repo/.git");
  owner("ws-1/env-c", "task-7");  // no workspace in the record: counts under "ws-1"
  dir("ws-1/env-c/repo/.git");
  owner("other/env-d", "task-8");  // ... but not under another directory
  dir("other/env-d/repo/.git");
  dir("ws-1/env-e/repo/.git");  // no owner record at all
  owner(".repos/env-f", R"({"workspace_id":"ws-1","task_id":"t3"})");
  dir(".repos/env-f/repo/.git");

  publisher->calls.clear();
  d_->publishTrackedCoAuthoredByState();
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{
                                  "state ws-1 false",
                                  "hooks ws-1 false",
                                  "checkout " + root + "/ws-1/env-a/nest/inner ws-1 false",
                                  "checkout " + root + "/ws-1/env-a/repo ws-1 false",
                                  "checkout " + root + "/ws-1/env-c/repo ws-1 false",
                              }));

  // A refresh of the repository list publishes the new settings.
  ListRepos(std::string("[{\"url\":\"") + kRepo + "\"}]", "{}");
  publisher->calls.clear();
  d_->refreshTrackedWorkspaceSettings(Background());
  ASSERT_FALSE(publisher->calls.empty());
  EXPECT_EQ(publisher->calls[0], "state ws-1 true");
  EXPECT_EQ(server_.RequestsTo("/api/daemon/workspaces/ws-1/repos").size(), 1u);
}

TEST(RepoCheckoutWorkDirTest, WindowsRulesKeepTheCheckoutInsideTheTaskDirectory) {
  test::FakeWinFS fsys;
  for (const char* d : {"C:\\", "C:\\t", "C:\\t\\w", "C:\\t\\w\\sub", "C:\\t\\w2", "C:\\t\\v", "D:\\", "D:\\t",
                        "D:\\t\\w", "C:\\work", "C:\\work\\w"}) {
    fsys.Dir(d);
  }
  fsys.Symlink("C:\\t\\w\\out", "C:\\t\\v");
  fsys.Symlink("C:\\t\\w\\in", "C:\\t\\w\\sub");
  struct Case {
    std::string requested;
    std::optional<std::string> want;  // the resolved directory; nullopt: refused
  } cases[] = {
      {"C:\\t\\w", "C:\\t\\w"},
      {"c:\\T\\W\\sub", "C:\\t\\w\\sub"},
      {"C:\\t\\w\\in", "C:\\t\\w\\sub"},
      {"C:\\t\\w\\sub\\..", "C:\\t\\w"},
      {"C:\\t\\w2", std::nullopt},
      {"C:\\t\\w\\out", std::nullopt},
      {"C:\\t\\w\\..\\v", std::nullopt},
      {"C:\\t\\w\\missing", std::nullopt},
      {"D:\\t\\w", std::nullopt},
      {"w", std::nullopt},  // relative to C:\work, not to the task
  };
  for (const auto& c : cases) {
    auto got = authorizeRepoCheckoutWorkDir(platform::WindowsPathRules(), fsys, "C:\\t\\w", c.requested);
    if (!c.want) {
      EXPECT_FALSE(got) << c.requested << " -> " << got.value_or("");
      continue;
    }
    ASSERT_TRUE(got) << c.requested << ": " << got.error().Message();
    EXPECT_TRUE(platform::WindowsPathRules().SamePathText(*got, *c.want)) << c.requested << " -> " << *got;
  }
}

}  // namespace
}  // namespace repo_checkout_test
}  // namespace kelm::daemon
