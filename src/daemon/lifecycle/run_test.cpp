#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "base/clock.h"
#include "base/thread_start.h"
#include "cli/update/self_update.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/files.h"
#include "daemon/lifecycle/foreground.h"
#include "daemon/operations.h"
#include "daemon/settings.h"
#include "daemon/api/api_errors.h"
#include "daemon/support/update_report_store.h"
#include "daemon/task/run/terminal_report.h"
#include "daemon/test_env.h"
#include "net/http_server.h"
#include "platform/path.h"
#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace run_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class RunTest : public testing::DaemonEnvTest {
 protected:
  // A daemon on a port the system picked free just now.
  std::shared_ptr<Daemon> Make(const std::string& profile, const std::string& serverURL = "http://127.0.0.1:1",
                               const std::string& workspacesRoot = "") {
    net::HttpServer probe;
    EXPECT_TRUE(probe.Listen());
    Config cfg;
    cfg.Profile = profile;
    cfg.HealthPort = probe.Port();
    cfg.ServerBaseURL = serverURL;
    cfg.WorkspacesRoot = workspacesRoot;
    cfg.Agents = {{"claude", AgentEntry{"/x/claude", "claude", ""}}};
    probe.Close();
    return New(cfg, Logger(capture));
  }
  void SaveToken(const std::string& profile, const std::string& token) {
    cli::CLIConfig pc;
    pc.Token = token;
    ASSERT_TRUE(cli::SaveCLIConfigForProfile(profile, pc));
  }
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
};

TEST_F(RunTest, RunsUntilCancelledThenDeregistersNothing) {
  SaveToken("", "secret-token");
  // The first workspace sync finds no workspace, which lets the run go on.
  test::FakeServer server;
  server.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, "[]"));
  // Credentials in the server's URL never reach the log.
  auto d = Make("", "http://ops:srv-pass@" + server.HostPort());
  Context beforeRun = d->daemonLifecycleCtx();
  auto [ctx, cancel] = WithCancel(Background());
  Status result;
  std::thread t([&] { result = d->Run(ctx); });
  ASSERT_TRUE(test::Eventually([&] { return d->isReady(); }));
  EXPECT_EQ(d->client->Token(), "secret-token");
  Context duringRun = d->daemonLifecycleCtx();
  EXPECT_FALSE(duringRun.Done());

  // The agent discovery worker runs: a kick makes it scan for agent
  // programs (an empty table keeps the pass from probing anything).
  std::atomic<bool> scanned{false};
  discoverAgentEntriesSlot() = [&scanned] {
    scanned = true;
    return AgentTable{};
  };
  d->publishAgents({});
  ASSERT_TRUE(d->agentDiscoveryKick->try_send(std::monostate{}));
  for (int i = 0; i < 500 && !scanned; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(scanned);

  // The port is held: a second daemon of the same profile is refused before
  // it logs anything.
  auto capture2 = std::make_shared<CaptureHandler>();
  auto second = New(d->cfg, Logger(capture2));
  auto st = second->Run(Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with(
      fmt::format("another daemon is already running on 127.0.0.1:{}: ", d->cfg.HealthPort)))
      << st.error().Message();
  EXPECT_TRUE(capture2->Records().empty());

  cancel();
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  // The lifetime context taken during the run ended with it; the one taken
  // before Run is the never-ending background context.
  EXPECT_TRUE(duringRun.Done());
  EXPECT_TRUE(d->daemonLifecycleCtx().Done());
  EXPECT_FALSE(beforeRun.Done());
  EXPECT_EQ(d->RestartBinary(), "");

  // The claim loop ran and stopped with the run; with no runtime registered
  // it asked the server for nothing.
  EXPECT_TRUE(capture->Find("poll loop stopping, waiting for in-flight tasks").has_value());
  EXPECT_TRUE(server.RequestsTo("/api/daemon/tasks/claim").empty());
  auto start = capture->Find("starting daemon");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Find("agents")->Text(), "[claude]");
  EXPECT_EQ(start->Find("server")->Text(), "http://***@" + server.HostPort());
  EXPECT_EQ(start->Find("profile"), nullptr);  // default profile
  auto loaded = capture->Find("auth token loaded");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Find("token_len")->Text(), "12");
  for (const auto& r : capture->Records()) {
    for (const auto& f : r.fields) {
      EXPECT_EQ(f.value.Text().find("secret-token"), std::string::npos) << r.message;
      EXPECT_EQ(f.value.Text().find("srv-pass"), std::string::npos) << r.message;
    }
  }
  // Order of the milestones, and no deregistration request without runtimes.
  std::vector<std::string> msgs = capture->Messages();
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_LT(at("starting daemon"), at("authenticated"));
  EXPECT_LT(at("authenticated"), at("daemon main loop returning"));
  EXPECT_LT(at("daemon main loop returning"), at("deregister: no runtimes to deregister"));
  EXPECT_EQ(capture->Count("deregistering runtimes on shutdown"), 0u);

  // The port is free again once Run returned.
  net::HttpServerOptions opts;
  opts.port = static_cast<int>(d->cfg.HealthPort);
  net::HttpServer again(opts);
  EXPECT_TRUE(again.Listen());
}

// A websocket claim answer can still come in while the daemon goes (its
// task wakeup connection may outlive the wait for it): once Run is past the
// point where it waits for fail reports, the answer's tasks are named in the
// log rather than left dispatched without a word.
TEST_F(RunTest, ALateClaimAnswerAfterTheWayOutIsLoggedTaskByTask) {
  SaveToken("", "secret-token");
  test::FakeServer server;
  server.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, "[]"));
  auto d = Make("", server.URL());
  auto [ctx, cancel] = WithCancel(Background());
  Status result;
  std::thread t([&] { result = d->Run(ctx); });
  ASSERT_TRUE(test::Eventually([&] { return d->isReady(); }));
  cancel();
  t.join();
  ASSERT_TRUE(Is(result.error(), ErrCanceled()));

  d->acceptLateClaimAnswer(
      {200, R"({"tasks":[{"id":"t1","runtime_id":"rt-1"},null,{"id":"t2","runtime_id":"rt-2"}]})", ""});
  std::vector<std::pair<std::string, std::string>> left;
  for (const auto& r : capture->Records()) {
    if (r.message != "task of a late ws claim answer left dispatched: the daemon is exiting") continue;
    EXPECT_EQ(r.level, LogLevel::kWarn);
    left.emplace_back(r.Find("task")->Text(), r.Find("runtime_id")->Text());
  }
  EXPECT_EQ(left, (std::vector<std::pair<std::string, std::string>>{{"t1", "rt-1"}, {"t2", "rt-2"}}));
  // Nothing was begun that the end of the process could cut off. A fail
  // report begun anyway would run on a thread of its own, counted in the
  // late reports: once none is counted, any such report has been sent.
  auto [guard, cancelGuard] = WithTimeout(Background(), std::chrono::seconds(60));
  EXPECT_TRUE(d->lateClaimReports->Wait(guard).has_value()) << "a late claim answer's fail report is still running";
  cancelGuard();
  EXPECT_TRUE(server.RequestsTo("/api/daemon/tasks/t1/fail").empty());
  EXPECT_TRUE(server.RequestsTo("/api/daemon/tasks/t2/fail").empty());
}

// A task's report that the store refuses to keep while the server refuses
// to take it is named on the way out, whether its delivery is still
// retrying or has given up; when space is back by then it is kept instead.
TEST_F(RunTest, AReportNeitherDeliveredNorKeptIsNamedOnTheWayOut) {
  SaveToken("", "secret-token");
  struct Case {
    std::string name;
    int status;          // the server's answer to the report
    bool spaceBack;      // the store takes writes again before the stop
    bool inFlight;       // the delivery still retries at the stop
  } cases[] = {
      {"retrying at the stop", 503, false, true},
      {"refused before the stop", 400, false, false},
      {"kept at the way out", 503, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    test::FakeServer server;
    server.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, "[]"));
    server.Route("POST", "/api/daemon/tasks/t-full/complete", test::FakeResponse::Text(c.status, "no thanks"));
    kelm::test::TempDir root;
    // A file where the queue's directory must go: every write is refused.
    const std::string blocker = root.str() + "/.pending-terminal-reports";
    std::ofstream(blocker) << "x";
    // The pause before a retry lasts until the test lets it end.
    std::atomic<int> pauses{0};
    auto [released, release] = WithCancel(Background());
    RetrySleepFunc previous = setRetrySleep([&, released = released](const Context&, Duration) -> Status {
      ++pauses;
      released.Wait();
      return Fail(Errorf("released"));
    });
    struct Restore {
      RetrySleepFunc& fn;
      ~Restore() { setRetrySleep(fn); }
    } restore{previous};

    auto d = Make("", server.URL(), root.str());
    auto [ctx, cancel] = WithCancel(Background());
    task::terminalTaskReport report;
    report.kind = task::kTerminalReportComplete;
    report.taskID = "t-full";
    report.output = "the agent's work";
    Status result;
    Status delivered;
    std::thread run;
    std::thread delivery;
    // Whatever fails below, no thread is left running.
    struct EndThreads {
      CancelFunc cancel, release;
      std::thread &run, &delivery;
      ~EndThreads() {
        cancel();
        release();
        if (run.joinable()) run.join();
        if (delivery.joinable()) delivery.join();
      }
    } endThreads{cancel, release, run, delivery};
    run = std::thread([&] { result = d->Run(ctx); });
    ASSERT_TRUE(test::Eventually([&] { return d->isReady(); }));
    delivery = std::thread([&] { delivered = d->reportTerminalTask(Background(), report); });
    if (c.inFlight) {
      ASSERT_TRUE(test::Eventually([&] { return pauses.load() == 1; }));
    } else {
      delivery.join();
    }
    if (c.spaceBack) fs::remove(blocker);
    cancel();
    run.join();
    release();
    if (delivery.joinable()) delivery.join();
    EXPECT_FALSE(delivered);

    auto attempt = capture->Find("terminal task report delivery attempt failed");
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->level, LogLevel::kWarn);
    EXPECT_EQ(attempt->Find("task")->Text(), "t-full");
    EXPECT_EQ(attempt->Find("attempt")->Text(), "1");
    EXPECT_NE(attempt->Find("error")->Text().find(std::to_string(c.status)), std::string::npos)
        << attempt->Find("error")->Text();

    auto lost = capture->Find("result of task lost: it could be neither delivered nor kept");
    auto kept = capture->Find("undelivered terminal report kept for the next start");
    auto listing = d->terminalReports->list();
    if (c.spaceBack) {
      EXPECT_FALSE(lost.has_value());
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->Find("task")->Text(), "t-full");
      // Left for the replay of the next start.
      ASSERT_EQ(listing.entries.size(), 1u);
      EXPECT_EQ(listing.entries[0].report, report);
      continue;
    }
    EXPECT_FALSE(kept.has_value());
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->level, LogLevel::kError);
    EXPECT_EQ(lost->Find("task")->Text(), "t-full");
    EXPECT_NE(lost->Find("delivery_error")->Text().find(std::to_string(c.status)), std::string::npos)
        << lost->Find("delivery_error")->Text();
    EXPECT_NE(lost->Find("keep_error")->Text().find("terminal report queue is not a real directory"),
              std::string::npos)
        << lost->Find("keep_error")->Text();
    // Said once, on the way out.
    EXPECT_EQ(capture->Count("result of task lost: it could be neither delivered nor kept"), 1u);
    auto msgs = capture->Messages();
    auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
    EXPECT_LT(at("daemon main loop returning"), at("result of task lost: it could be neither delivered nor kept"));
    EXPECT_TRUE(listing.entries.empty());
  }
}

// A final update state that a stop kept from the server in an earlier run
// goes out when the daemon starts, and is forgotten once the server took
// it; a kept file that can never be delivered is set aside, not deleted.
TEST_F(RunTest, AStartDeliversTheUpdateStatesAnEarlierRunKept) {
  SaveToken("", "secret-token");
  test::FakeServer server;
  server.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, "[]"));
  const std::string path = "/api/daemon/runtimes/rt-1/update/u1/result";
  server.Route("POST", path, test::FakeResponse::Json(200, "{}"));
  const std::string root = platform::JoinPath({Home(), "workspaces"});
  auto d = Make("", server.URL(), root);
  // Written as the earlier run wrote it: by a store of the same identity.
  const json completed{{"status", "completed"}, {"output", "Updated to v1.2.3"}};
  auto earlier = support::newUpdateReportStore(d->cfg);
  ASSERT_NE(earlier, nullptr);
  ASSERT_TRUE(earlier->keep("rt-1", "u1", completed));
  const std::string garbled = support::updateReportFileName("rt-1", "u2");
  {
    std::ofstream(platform::JoinPath({earlier->dir(), garbled}), std::ios::binary) << "{\"version\":1,";
  }

  auto [ctx, cancel] = WithCancel(Background());
  Status result;
  std::thread t([&] { result = d->Run(ctx); });
  // Removed once the server took it. Only looked at meanwhile: a listing
  // here would race the start's own.
  const std::string keptFile = platform::JoinPath({earlier->dir(), support::updateReportFileName("rt-1", "u1")});
  for (int i = 0; i < 2500 && fs::exists(keptFile); ++i) std::this_thread::sleep_for(2ms);
  cancel();
  t.join();

  auto posts = server.RequestsTo(path);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body), completed);
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer secret-token");
  EXPECT_FALSE(fs::exists(keptFile));
  EXPECT_EQ(capture->Count("delivering CLI update report kept by an earlier run"), 1u);
  auto left = earlier->list();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->entries.empty());
  EXPECT_TRUE(left->setAside.empty());
  auto aside = capture->Find("kept CLI update report set aside as unreadable");
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(aside->Find("file")->Text(), garbled);
  EXPECT_EQ(readFile(platform::JoinPath({earlier->unreadableDir(), garbled})), "{\"version\":1,");
}

// A stop while the automatic update downloads a release: the download ends
// with the run, Run deregisters and returns within seconds instead of
// waiting out the download, and the stop does not become a restart.
TEST_F(RunTest, AStopDuringAnAutomaticUpdateEndsTheDownloadAndSchedulesNoRestart) {
  SaveToken("", "secret-token");
  const Operations savedOps = ops();
  struct RestoreOps {
    const Operations& saved;
    ~RestoreOps() { ops() = saved; }
  } restoreOps{savedOps};
  ops().fetchLatestRelease = [](const Context&) -> Result<cli::GitHubRelease> {
    return cli::GitHubRelease{.TagName = "v9.9.9"};
  };

  // The release's metadata comes at once; its files never do (the answer,
  // a refusal, only after far longer than the test waits).
  test::FakeServer feed;
  SetEnv("KELM_RELEASE_API_BASE_URL", feed.URL());
  std::vector<std::string> assets = cli::releaseAssetCandidates("v9.9.9", cli::hostReleaseOS(), cli::hostReleaseArch());
  json list = json::array();
  for (const std::string& name : {assets.front(), std::string(cli::kChecksumManifestName)}) {
    list.push_back({{"name", name}, {"browser_download_url", feed.URL() + "/download/" + name}});
  }
  feed.Route("GET", "/repos/tevalon/kelm/releases/tags/v9.9.9",
             test::FakeResponse::Json(200, json{{"tag_name", "v9.9.9"}, {"assets", list}}.dump()));
  test::FakeResponse never = test::FakeResponse::Text(404, "late");
  never.delay = 100s;
  feed.RoutePrefix("GET", "/download/", [never](const test::RecordedRequest&) { return never; });

  test::FakeServer server;
  server.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, "[]"));
  FakeClock fake;
  auto d = [&] {
    auto made = Make("", server.URL());
    Config cfg = made->cfg;
    cfg.CLIVersion = "1.0.0";
    cfg.AutoUpdateEnabled = true;
    cfg.AutoReloadEnabled = false;
    cfg.GCEnabled = false;
    return New(cfg, Logger(capture), fake);
  }();
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> returned{false};
  Status result;
  std::thread t([&] {
    result = d->Run(ctx);
    returned = true;
  });
  struct Join {
    std::thread& t;
    CancelFunc cancel;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
    }
  } joinOnExit{t, cancel};
  ASSERT_TRUE(test::Eventually([&] { return d->isReady(); }, 30s));
  // Past the first-check delay (again and again: other workers' timers
  // share the fake clock) until the download has begun.
  ASSERT_TRUE(test::Eventually(
      [&] {
        fake.Advance(kAutoUpdateFirstCheckDelay);
        for (const auto& r : feed.Requests()) {
          if (r.path.starts_with("/download/")) return true;
        }
        return false;
      },
      30s))
      << ::testing::PrintToString(capture->Messages());

  cancel();
  EXPECT_TRUE(test::Eventually([&] { return returned.load(); }, 30s)) << "Run still waits for the download";
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  EXPECT_EQ(d->RestartBinary(), "");
  EXPECT_EQ(capture->Count("scheduling daemon restart"), 0u);
  EXPECT_EQ(capture->Count("auto-update: upgrade failed — will retry"), 1u);
  EXPECT_EQ(capture->Count("background work still running at shutdown; not waiting for it"), 0u);
}

TEST_F(RunTest, NoTokenNamesTheLoginCommand) {
  for (const std::string profile : {"", "ci"}) {
    SCOPED_TRACE(profile);
    capture->Clear();
    auto d = Make(profile);
    auto st = d->Run(Background());
    ASSERT_FALSE(st.has_value());
    std::string hint = profile.empty() ? "'kelm login'" : "'kelm login --profile ci'";
    EXPECT_EQ(st.error().Message(), "not authenticated: run " + hint + " first");
    auto warn = capture->Find("not authenticated — run " + hint + " to authenticate, then restart the daemon");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->level, LogLevel::kWarn);
    EXPECT_FALSE(d->isReady());
  }
}

TEST_F(RunTest, UnreadableProfileConfig) {
  fs::create_directories(Home() + "/.kelm");
  std::ofstream(Home() + "/.kelm/config.json") << "[";
  auto d = Make("");
  auto st = d->resolveAuth();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("load CLI config: parse CLI config: ")) << st.error().Message();
}

TEST_F(RunTest, DeregistersAllRuntimesOnceWithAFreshContext) {
  test::FakeServer server;
  server.RouteSequence("POST", "/api/daemon/deregister",
                       {test::FakeResponse::Json(200, "{}"), test::FakeResponse::Text(500, "down")});
  auto d = Make("");
  d->client = NewClient(server.URL());
  d->client->SetToken("daemon-token");
  d->workspaces["ws-b"] = std::make_shared<workspaceState>();
  d->workspaces["ws-b"]->runtimeIDs = {"rt-2"};
  d->workspaces["ws-a"] = std::make_shared<workspaceState>();
  d->workspaces["ws-a"]->runtimeIDs = {"rt-1"};
  EXPECT_EQ(d->trackedWorkspaceCount(), 2u);
  d->deregisterRuntimes();
  auto rec = capture->Find("deregistering runtimes on shutdown");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("count")->Text(), "2");
  EXPECT_EQ(rec->Find("runtime_ids")->Text(), "[rt-1 rt-2]");
  auto reqs = server.RequestsTo("/api/daemon/deregister");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"runtime_ids":["rt-1","rt-2"]})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer daemon-token");
  EXPECT_EQ(capture->Count("deregistered runtimes"), 1u);

  // A refused call is logged, not thrown.
  d->deregisterRuntimes();
  EXPECT_EQ(capture->Count("failed to deregister runtimes on shutdown"), 1u);
}

// A tree shaped like the program's, for flag-reading functions.
struct StartTree {
  cli::Command root{"kelm", ""};
  cli::Command* start;
  StartTree() {
    root.silence_errors = root.silence_usage = true;
    root.PersistentFlags().String("server-url", "", "", "");
    root.PersistentFlags().String("profile", "", "", "");
    start = &root.Add("start", "");
    addDaemonStartFlags(*start);
  }
  std::vector<std::string> Args(std::vector<std::string> argv) {
    std::vector<std::string> out;
    start->run = [&](cli::Command& c, const std::vector<std::string>&) -> Error {
      out = buildDaemonStartArgs(c);
      return {};
    };
    argv.insert(argv.begin(), "start");
    EXPECT_FALSE(root.Execute(argv).err);
    return out;
  }
};

TEST_F(RunTest, ChildArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(StartTree().Args({"--profile", "dev", "--poll-interval", "90s"}),
            (V{"daemon", "start", "--foreground", "--poll-interval", "1m30s", "--profile", "dev"}));
  // Zero durations and integers stay out, except a given agent timeout;
  // the server flag is copied, the environment is not.
  SetEnv("KELM_SERVER_URL", "http://env.example");
  EXPECT_EQ(StartTree().Args({"--heartbeat-interval", "0s", "--agent-timeout", "0s", "--max-concurrent-tasks", "0",
                              "--no-auto-reload", "--server-url", "http://x", "--device-name", "box",
                              "--auto-update-interval", "1h", "--codex-handshake-timeout", "500ms"}),
            (V{"daemon", "start", "--foreground", "--device-name", "box", "--agent-timeout", "0s",
               "--codex-handshake-timeout", "500ms", "--auto-update-interval", "1h0m0s", "--no-auto-reload",
               "--server-url", "http://x"}));
}

TEST_F(RunTest, RestartLaunchStartsTheRecordedBinaryDetached) {
#ifdef _WIN32
  GTEST_SKIP() << "checks the new daemon's own POSIX session with sh and ps, which neither Windows nor wine has";
#endif
  kelm::test::TempDir dir;
  const std::string profileDir = (dir / "profile");
  fs::create_directories(profileDir);
  const std::string errLog = profileDir + "/daemon.err.log";
  const std::string fixture = (dir / "new-kelm");
  // Records its arguments and process ids, then lingers briefly so its
  // session can be checked.
  std::ofstream(fixture) << "#!/bin/sh\n"
                            "echo \"args: $*\"\n"
                            "echo \"pid: $$ sid: $(ps -o sid= -p $$ | tr -d ' ')\"\n"
                            "echo to-stderr >&2\n";
  fs::permissions(fixture, fs::perms::owner_all);

  Logger logger(capture);
  RestartLaunch launch{fixture, {"daemon", "start", "--foreground", "--profile", "dev"}, profileDir, errLog, nullptr, {}};
  auto st = launchRestart(logger, launch);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  std::string out;
  for (int i = 0; i < 500 && out.find("to-stderr") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    out = readFile(errLog);
  }
  const std::string pid = readFile(profileDir + "/daemon.pid");
  EXPECT_NE(out.find("args: daemon start --foreground --profile dev\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pid: " + pid + " sid: " + pid + "\n"), std::string::npos) << out;  // its own session
  EXPECT_NE(out.find("to-stderr"), std::string::npos) << out;
  auto started = capture->Find("new daemon started");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->Find("pid")->Text(), pid);
  EXPECT_TRUE(capture->Find("restarting daemon with updated binary").has_value());

  // A binary that cannot be started: an error naming it, no pid file change.
  std::ofstream(profileDir + "/daemon.pid") << "1";
  launch.binary = (dir / "missing-kelm");
  st = launchRestart(logger, launch);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to start new daemon at " + launch.binary + ": "))
      << st.error().Message();
  EXPECT_EQ(readFile(profileDir + "/daemon.pid"), "1");

  launch.errLogPath = (dir / "no/such/dir/daemon.err.log");
  st = launchRestart(logger, launch);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to open daemon log file " + launch.errLogPath +
                                               " for restart: "))
      << st.error().Message();
}

// The launch that failed decides the text: the first one (with breakaway),
// or the second one inside the job when breakaway was refused.
TEST_F(RunTest, RestartLaunchFailureNamesTheLaunchThatFailed) {
  kelm::test::TempDir dir;
  struct Case {
    Error launchErr;
    std::string want;
    std::string logged;
  };
  const std::string binary = (dir / "new-kelm");
  const Case cases[] = {
      {Error::New("boom"), "failed to start new daemon at " + binary + ": boom", "failed to start new daemon"},
      {Error::Make<platform::NoBreakawayLaunchError>(Error::New("boom")),
       "failed to start new daemon at " + binary + " without breakaway: boom",
       "failed to start new daemon (no breakaway)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto logs = std::make_shared<CaptureHandler>();
    Logger logger(logs);
    int launches = 0;
    RestartLaunch launch{binary, {"daemon", "start", "--foreground"}, "", (dir / "daemon.err.log"), nullptr,
                         [&](const platform::DetachedSpec&) -> Result<pid_t> {
                           ++launches;
                           return Fail(c.launchErr);
                         }};
    auto st = launchRestart(logger, launch);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(st.error().Message(), c.want);
    auto rec = logs->Find(c.logged);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Find("error")->Text(), "boom");
  }
}

TEST_F(RunTest, RestartLaunchMovesLoggingOffTheRotatingLog) {
  kelm::test::TempDir dir;
  // A program that ends at once: the native stand-in (tests/fixtures/fake_cli).
  auto installed = kelm::test::InstallFakeAgent(dir.str(), "new-kelm", "cli");
  ASSERT_TRUE(installed) << installed.error().Message();
  const std::string fixture = *installed;
  auto rotating = newDaemonLogRotator((dir / "daemon.log"));
  ASSERT_TRUE(rotating.has_value()) << rotating.error().Message();
  std::shared_ptr<RotatingFile> file = *rotating;
  Logger logger(std::make_shared<TextHandler>([file](std::string_view l) { (void)file->Write(l); }),
                {{"component", "daemon"}});

  // Standard error stands for daemon.err.log here.
  const std::string errFile = (dir / "stderr.txt");
  int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  RestartLaunch launch{fixture, {"daemon", "start", "--foreground"}, "", (dir / "daemon.err.log"), file, {}};
  auto st = launchRestart(logger, launch);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  EXPECT_NE(readFile((dir / "daemon.log")).find("restarting daemon with updated binary"), std::string::npos);
  EXPECT_EQ(readFile((dir / "daemon.log")).find("new daemon started"), std::string::npos);
  EXPECT_NE(readFile(errFile).find("INF new daemon started component=daemon pid="), std::string::npos)
      << readFile(errFile);
  EXPECT_FALSE(file->Write("after the switch"));  // closed
  EXPECT_FALSE(fs::exists((dir / "daemon.pid")));  // no profile directory known

  // The started program runs from the temporary folder: it ends before the
  // folder goes (on Windows a running program cannot be removed).
  const std::string err = readFile(errFile);
  const auto at = err.find("pid=");
  ASSERT_NE(at, std::string::npos) << err;
  const pid_t pid = static_cast<pid_t>(std::atoi(err.c_str() + at + 4));
  ASSERT_GT(pid, 0) << err;
  EXPECT_TRUE(test::Eventually([&] { return !platform::ProcessAlive(pid); }, 30s)) << "pid " << pid;
}

TEST(ShutdownSignalTest, SigtermCancelsAndStopRestores) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals; on Windows the daemon stops on console control events, which need a console "
                  "(console_daemon_pty types Ctrl+C at one under wine)";
#else
  auto shutdown = notifyShutdownContext();
  ASSERT_TRUE(shutdown.has_value()) << shutdown.error().Message();
  auto [ctx, stop] = *shutdown;
  EXPECT_FALSE(ctx.Done());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(ctx.WaitFor(5s));
  stop();
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);

  auto shutdown2 = notifyShutdownContext();
  ASSERT_TRUE(shutdown2.has_value()) << shutdown2.error().Message();
  auto [ctx2, stop2] = *shutdown2;
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(ctx2.WaitFor(5s));
  stop2();
#endif
}

TEST(ShutdownSignalTest, NoListeningThreadFailsWithItsReason) {
#ifdef _WIN32
  GTEST_SKIP() << "console control events come on a thread the system makes";
#else
  ScopedThreadLimit limit(0);
  auto shutdown = notifyShutdownContext();
  ASSERT_FALSE(shutdown.has_value()) << "a daemon that cannot hear a stop request must not start";
  EXPECT_EQ(shutdown.error().Message(), "listen for stop signals: start thread: Resource temporarily unavailable");
#endif
}

TEST_F(RunTest, ABackgroundWorkerThatCannotStartFailsTheStart) {
  SaveToken("", "secret-token");
  test::FakeServer server;
  // The start's workspace sync waits here until no thread can be made.
  std::promise<void> release;
  auto released = release.get_future().share();
  server.RouteFunc("GET", "/api/daemon/workspaces", [released](const test::RecordedRequest&) {
    released.wait();
    return test::FakeResponse::Json(200, "[]");
  });
  auto d = Make("", "http://" + server.HostPort());
  Status result;
  std::thread t([&] { result = d->Run(Background()); });
  ASSERT_TRUE(test::Eventually([&] { return server.RequestsTo("/api/daemon/workspaces").size() == 1; }));
  {
    ScopedThreadLimit limit(0);
    release.set_value();
    t.join();
    EXPECT_GE(limit.Refused(), 1);
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "start workspace sync worker: start thread: Resource temporarily unavailable");
  EXPECT_FALSE(d->isReady());
  EXPECT_EQ(capture->Count("daemon cannot start its background workers"), 1u);
  EXPECT_EQ(d->runWorkers.Count(), 0u);
}

}  // namespace
}  // namespace run_test
}  // namespace kelm::daemon
