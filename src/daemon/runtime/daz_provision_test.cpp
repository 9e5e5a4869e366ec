#include "daemon/runtime/daz_provision.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/runtime/detection.h"
#include "daemon/test_env.h"
#include "platform/links.h"
#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace daz_provision_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::TargetOS;

// The fake daz program: the stream-family fake agent of tests/fixtures/agents
// (a native program, so it runs on every system) installed as daz. "plugin
// --profile kelm add <bundle>" appends its argument count, its fixed
// arguments and the bundle to daz.runs beside it, then acts as the
// bundle's first word says; anything else (the profile probe) prints
// nothing. The bundles the tests name are the scenario's cases.
std::string fakeDazScenario(const std::string& runs) {
  using nlohmann::json;
  const json record = {{"write_file", runs},
                       {"text", "{argc}|{argv:1} {argv:2} {argv:3} {argv:4}|{argv:5}\n"},
                       {"append", true},
                       {"expand", true}};
  json when = json::array();
  for (const std::string bundle : {"hollow ; touch pwned", "ok $(id)", "ok", "hollow", "fail", "hang"}) {
    json steps = json::array({record});
    const std::string word = bundle.substr(0, bundle.find(' '));
    if (word == "ok") {
      steps.push_back({{"write_file", "{env:DAZ_HOME}/profiles/kelm/package.json"}, {"text", ""}, {"mkdirs", true}});
      steps.push_back({{"stdout_raw", "installed"}});
    } else if (word == "hollow") {
      steps.push_back({{"stdout_raw", "all done"}});
    } else if (word == "fail") {
      steps.push_back({{"stdout_raw", "fetch https://bob:hunter2@bundles.example/kelm.tgz failed"}});
      steps.push_back({{"stderr", "auth ghp_0123456789abcdefghijklmnopqrstuvwxyz"}});
      steps.push_back({{"exit", 1}});
    } else if (word == "hang") {
      steps.push_back({{"spawn", {{"sleep_ms", 600000}}}});
      steps.push_back({{"hang", true}});
    }
    when.push_back({{"args", {"plugin", bundle}}, {"steps", steps}});
  }
  return json{{"steps", json::array()}, {"when", when}}.dump();
}

// The environment of one test: a temporary HOME and DAZ home without the
// profile, no desktop folder, the fake daz in its own folder.
class DazProvisionEnv : public testing::DaemonEnvTest {
 protected:
  DazProvisionEnv() {
    env_.Set("APPDATA", std::nullopt);
    SetEnv("DAZ_HOME", dazHome.str());
    auto installed = kelm::test::InstallFakeAgent(bin.str(), "daz", "stream");
    EXPECT_TRUE(installed) << installed.error().Message();
    daz_ = installed.value_or("");
    std::filesystem::create_directories(records());
    SetEnv(std::string(kelm::test::kFakeAgentScenarioVar), fakeDazScenario(bin / "daz.runs"));
    SetEnv(std::string(kelm::test::kFakeAgentRecordDirVar), records());
  }

  std::string daz() const { return daz_; }
  std::string records() const { return bin / "record"; }
  std::vector<std::string> Runs() const {
    std::ifstream in(bin / "daz.runs");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool ProfilePresent() const { return fs::exists(dazHome.path() / "profiles" / "kelm" / "package.json"); }
  // Waits in real time for the installer to start (it writes daz.runs first).
  bool WaitRuns(size_t n) {
    return kelm::test::Eventually([&] { return Runs().size() >= n; });
  }
  // The pid of the child the hanging installer started, once it is there.
  int WaitPid() {
    int pid = 0;
    (void)kelm::test::Eventually([&] {
      std::ifstream in(records() + "/grandchildren.txt");
      return in >> pid && pid > 0;
    });
    return pid;
  }

  kelm::test::TempDir dazHome{"kelm-daz-home-"};
  kelm::test::TempDir bin{"kelm-daz-bin-"};
  std::string daz_;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
};

// Waits in real time until the process is gone.
bool WaitDead(int pid) {
  return kelm::test::Eventually([&] { return !kelm::test::ProcessAlive(pid); });
}

TEST_F(DazProvisionEnv, BundleSpecsAreTrimmedNonEmptyItemsInOrder) {
  struct tcase {
    const char* value;
    std::vector<std::string> want;
  };
  const tcase cases[] = {
      {"", {}},
      {" , ,", {}},
      {"  first-bundle ,  , second bundle\t", {"first-bundle", "second bundle"}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) {
    SetEnv("KELM_DAZ_PROFILE_BUNDLE", c.value);
    EXPECT_EQ(dazProfileBundleSpecs(), c.want) << '"' << c.value << '"';
  }
}

// DAZ_HOME trimmed, else .daz in the home; no home, no profile.
TEST_F(DazProvisionEnv, ProfilePresence) {
  const fs::path inHome = fs::path(Home()) / ".daz" / "profiles" / "kelm";
  const fs::path inDazHome = dazHome.path() / "profiles" / "kelm";
  fs::create_directories(inHome);
  fs::create_directories(inDazHome);
  SetEnv("DAZ_HOME", "  " + dazHome.str() + "\t");
  EXPECT_FALSE(dazKelmProfilePresent()) << "the folder alone is no profile";
  std::ofstream(inDazHome / "package.json") << "{}";
  EXPECT_TRUE(dazKelmProfilePresent());
  env_.Set(kelm::test::kHomeVar, std::nullopt);
  EXPECT_FALSE(dazKelmProfilePresent()) << "no home directory";
  env_.Set(kelm::test::kHomeVar, Home());
  SetEnv("DAZ_HOME", "  ");
  EXPECT_FALSE(dazKelmProfilePresent()) << "a blank DAZ_HOME means the home's .daz";
  std::ofstream(inHome / "package.json") << "{}";
  EXPECT_TRUE(dazKelmProfilePresent());
}

TEST(MergeDazPluginPathTest, BothRuleSets) {
  struct tcase {
    const char* name;
    TargetOS os;
    std::vector<std::string> env;
    std::vector<std::string> dirs;
    std::vector<std::string> want;
  };
  const tcase cases[] = {
      {"windows: mixed-case name kept, drive entries never taken", TargetOS::Windows,
       {"=C:=C:\\work", "Path=C:\\old", "PATH=C:\\second"},
       {"D:\\a\\bin", "D:\\b\\bin"},
       {"=C:=C:\\work", "Path=D:\\a\\bin;D:\\b\\bin;C:\\old", "PATH=C:\\second"}},
      {"windows: an entry named by '=' alone is no search path", TargetOS::Windows,
       {"=PATH=C:\\x"},
       {"D:\\bin"},
       {"=PATH=C:\\x", "PATH=D:\\bin"}},
      {"posix: only PATH itself, ':' between", TargetOS::Posix,
       {"Path=/elsewhere", "PATH=/usr/bin:/bin"},
       {"/opt/a/bin", "/opt/b/bin"},
       {"Path=/elsewhere", "PATH=/opt/a/bin:/opt/b/bin:/usr/bin:/bin"}},
      {"posix: no search path yet", TargetOS::Posix, {"HOME=/h"}, {"/opt/a/bin"}, {"HOME=/h", "PATH=/opt/a/bin"}},
      {"no directories: unchanged", TargetOS::Windows, {"path=x"}, {}, {"path=x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeDazPluginPath(c.env, c.dirs, c.os), c.want) << c.name;
  }
}

// The chosen folder wins outright, even a missing one; without a choice the
// desktop application's folders serve, generations first, newest first.
TEST_F(DazProvisionEnv, PluginPathDirs) {
  kelm::test::TempDir appData("kelm-daz-appdata-");
  SetEnv("APPDATA", appData.str());
  const fs::path commands = appData.path() / "DAZ Desktop" / "runtime-commands";
  for (const char* d : {"generations/1.0/bin", "generations/2.0/bin", "generations/bin", "pinned/bin", "bin"}) {
    fs::create_directories(commands / d);
  }
  // The platform's call: std::filesystem cannot set a directory's times on
  // Windows.
  const auto base = std::chrono::system_clock::now() - 1h;
  auto touch = [](const fs::path& dir, std::chrono::system_clock::time_point t) {
    ASSERT_TRUE(platform::Chtimes(dir.string(), t, t));
  };
  touch(commands / "generations" / "1.0", base);
  touch(commands / "generations" / "2.0", base + 10min);
  touch(commands / "pinned", base);
  touch(commands / "generations", base - 10min);

  const std::vector<std::string> desktop{(commands / "generations" / "2.0" / "bin").string(),
                                         (commands / "generations" / "1.0" / "bin").string(),
                                         (commands / "generations" / "bin").string(),
                                         (commands / "pinned" / "bin").string(),
                                         (commands / "generations" / "bin").string(),
                                         (commands / "bin").string()};
  EXPECT_EQ(dazPluginPathDirs(), desktop);

  SetEnv("KELM_DAZ_PLUGIN_PATH", "  " + (bin / "missing") + " ");
  EXPECT_TRUE(dazPluginPathDirs().empty()) << "no fallback to the desktop folders";
  const auto before = platform::Environ();
  EXPECT_EQ(dazPluginEnv(), before);

  SetEnv("KELM_DAZ_PLUGIN_PATH", " " + bin.str());
  EXPECT_EQ(dazPluginPathDirs(), std::vector<std::string>{bin.str()});
  const auto env = dazPluginEnv();
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The variable keeps the name it has (Windows names ignore letter case:
  // there it may be "Path").
  const std::string want = kelm::test::PathListWith(bin.str(), oldPath);
  EXPECT_TRUE(std::any_of(env.begin(), env.end(), [&](const std::string& e) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) return false;
    std::string name = e.substr(0, eq);
#ifdef _WIN32
    for (char& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
#endif
    return name == "PATH" && e.substr(name.size() + 1) == want;
  }));
}

TEST(DazProvisionOutputTest, ShortTextIsTrimmedAndRedacted) {
  struct tcase {
    const char* in;
    const char* want;
  };
  const tcase cases[] = {
      {"  \n plain words \t\n", "plain words"},
      {"get HTTPS://Bob:pw@host.example/x and git+ssh://u:p@h/r",
       "get HTTPS://[REDACTED URL CREDENTIALS]@host.example/x and git+ssh://[REDACTED URL CREDENTIALS]@h/r"},
      {"user only https://bob@host/x stays", "user only https://bob@host/x stays"},
      {"key sk-abcdefghijklmnopqrstuvwxyz0123", "key [REDACTED API KEY]"},
  };
  for (const auto& c : cases) EXPECT_EQ(dazProvisionOutput(c.in), c.want) << c.in;
  const std::string exact(kDazProvisionOutputShown, 'a');
  EXPECT_EQ(dazProvisionOutput(exact), exact);
}

// 3000 bytes of two-byte characters between ASCII ones, secrets near the
// end: the tail starts at an ASCII byte, whatever byte the cut fell on.
TEST(DazProvisionOutputTest, LongTextKeepsAnAsciiStartedTail) {
  const std::string secrets = " at https://bob:hunter2@bundles.example/k.tgz with ghp_0123456789abcdefghijklmnopqrstuvwxyz";
  for (size_t pad = 0; pad < 3; ++pad) {
    std::string text(pad, 'p');
    while (text.size() + secrets.size() < 3000) text += "x\xc3\xa9";
    text += secrets;
    ASSERT_GE(text.size(), 3000u);
    const std::string got = dazProvisionOutput(text);
    ASSERT_TRUE(got.starts_with("\u2026")) << pad;
    const std::string tail = got.substr(std::string("\u2026").size());
    EXPECT_LE(tail.size(), kDazProvisionOutputShown);
    EXPECT_GE(tail.size(), kDazProvisionOutputShown - 2);
    ASSERT_FALSE(tail.empty());
    EXPECT_LT(static_cast<unsigned char>(tail[0]), 0x80);
    EXPECT_EQ(tail.find("hunter2"), std::string::npos);
    EXPECT_EQ(tail.find("ghp_"), std::string::npos);
    EXPECT_TRUE(tail.ends_with(" at https://[REDACTED URL CREDENTIALS]@bundles.example/k.tgz with [REDACTED GITHUB TOKEN]"))
        << tail.substr(tail.size() - 100);
  }
}

TEST_F(DazProvisionEnv, CandidatesRunInOrderUntilTheProfileExists) {
  Logger logger(capture);
  // Nothing configured: nothing runs.
  EXPECT_TRUE(provisionDazKelmProfile(Background(), daz(), logger).has_value());
  EXPECT_TRUE(Runs().empty());

  // A success without the profile is a failure; the next candidate runs.
  // The bundle is one argument, spaces and shell syntax included.
  SetEnv("KELM_DAZ_PROFILE_BUNDLE", "hollow ; touch pwned, ok $(id)");
  ASSERT_TRUE(provisionDazKelmProfile(Background(), daz(), logger).has_value());
  EXPECT_TRUE(ProfilePresent());
  EXPECT_EQ(Runs(), (std::vector<std::string>{"5|plugin --profile kelm add|hollow ; touch pwned",
                                              "5|plugin --profile kelm add|ok $(id)"}));
  auto warn = capture->Find("DAZ runtime profile install failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Find("error")->Text(),
            "daz plugin --profile kelm add (candidate 1 of 2): reported success without creating the profile: "
            "all done");
  auto info = capture->Find("installed the DAZ runtime profile");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Find("bundle_candidate")->Text(), "2");
  EXPECT_EQ(info->Find("candidates")->Text(), "2");
  EXPECT_EQ(info->Find("path")->Text(), daz());
  EXPECT_EQ(info->Find("profile")->Text(), "kelm");
}

TEST_F(DazProvisionEnv, AllCandidatesFailingGiveTheLastError) {
  Logger logger(capture);
  SetEnv("KELM_DAZ_PROFILE_BUNDLE", "fail,hollow");
  auto st = provisionDazKelmProfile(Background(), daz(), logger);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "daz plugin --profile kelm add (candidate 2 of 2): reported success without creating the profile: "
            "all done");
  EXPECT_EQ(Runs().size(), 2u);
  ASSERT_EQ(capture->Count("DAZ runtime profile install failed"), 2u);
  const std::string first = capture->Find("DAZ runtime profile install failed")->Find("error")->Text();
  EXPECT_TRUE(first.starts_with("daz plugin --profile kelm add (candidate 1 of 2): exit status 1: ")) << first;
  EXPECT_NE(first.find("https://[REDACTED URL CREDENTIALS]@bundles.example"), std::string::npos) << first;
  EXPECT_NE(first.find("[REDACTED GITHUB TOKEN]"), std::string::npos) << first;
  EXPECT_EQ(first.find("hunter2"), std::string::npos);
  EXPECT_EQ(first.find("ghp_"), std::string::npos);
}

// One deadline for the whole install, on the given clock; the hanging
// installer's tree is killed when it passes.
TEST_F(DazProvisionEnv, DeadlineKillsAHangingInstaller) {
  FakeClock fake;
  Logger logger(capture);
  SetEnv("KELM_DAZ_PROFILE_BUNDLE", "hang,ok");
  auto fut = std::async(std::launch::async, [&] { return provisionDazKelmProfile(Background(), daz(), logger, fake); });
  const int pid = WaitPid();
  ASSERT_GT(pid, 0);
  fake.Advance(kDazProvisionLimit - 1ms);
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout) << "ended before its deadline";
  fake.Advance(1ms);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("daz plugin --profile kelm add (candidate 2 of 2): "))
      << st.error().Message();
  EXPECT_FALSE(ProfilePresent()) << "the second candidate ran past the shared deadline";
  EXPECT_TRUE(WaitDead(pid));
}

// The daemon's background worker against a fake service.
class DazProvisionWorkerTest : public DazProvisionEnv {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    d = New(cfg, Logger(capture), clock);
    d->client->SetToken("t");
    auto [ctx, cancel] = WithCancel(Background());
    lifetime = ctx;
    endLifetime = cancel;
    d->setLifecycleCtx(lifetime);
  }
  void TearDown() override { endLifetime(); }

  // The worker has ended and let go of the daemon.
  bool WaitIdle() {
    for (int i = 0; i < 4000; ++i) {
      if (!d->dazInstallInFlight.load() && d.use_count() == 1) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  test::FakeServer server;
  FakeClock clock;
  std::shared_ptr<Daemon> d;
  Context lifetime;
  CancelFunc endLifetime;
};

TEST_F(DazProvisionWorkerTest, NoBundleStartsNothing) {
  EXPECT_FALSE(d->startDazProfileProvision(daz()));
  EXPECT_FALSE(d->dazInstallInFlight.load());
  // The guard is still unused: a configured bundle later starts the install.
  SetEnv("KELM_DAZ_PROFILE_BUNDLE", "ok");
  server.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, "[]"));
  EXPECT_TRUE(d->startDazProfileProvision(daz()));
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(ProfilePresent());
}

TEST_F(DazProvisionWorkerTest, SuccessWithoutWorkspacesRunsOneSync) {
  SetEnv("KELM_DAZ_PROFILE_BUNDLE", "ok");
  server.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Text(500, "down"));
  ASSERT_TRUE(d->startDazProfileProvision(daz()));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(server.RequestsTo("/api/daemon/workspaces").size(), 1u);
  EXPECT_EQ(capture->Count("DAZ runtime profile installed; re-probing to bring dsh online"), 1u);
  EXPECT_EQ(capture->Count("workspace sync after the DAZ runtime profile install failed; the periodic sync is the "
                           "backstop"),
            1u);
  EXPECT_FALSE(d->agentDiscoveryKick->try_recv().has_value());
  EXPECT_FALSE(d->startDazProfileProvision(daz())) << "one attempt per process";
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(DazProvisionWorkerTest, SuccessWithAWorkspaceKicksDiscoveryOnce) {
  SetEnv("KELM_DAZ_PROFILE_BUNDLE", "ok");
  auto state = std::make_shared<workspaceState>();
  state->workspaceID = "ws-1";
  d->workspaces["ws-1"] = state;
  // A signal already pending: the new one is dropped, nothing blocks.
  ASSERT_TRUE(d->agentDiscoveryKick->try_send({}));
  ASSERT_TRUE(d->startDazProfileProvision(daz()));
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(d->agentDiscoveryKick->try_recv().has_value());
  EXPECT_FALSE(d->agentDiscoveryKick->try_recv().has_value());
  EXPECT_TRUE(server.RequestsTo("/api/daemon/workspaces").empty());

  // With the queue empty the install's signal arrives.
  d->registerAfterDazProfileInstall(lifetime);
  EXPECT_TRUE(d->agentDiscoveryKick->try_recv().has_value());
}

TEST_F(DazProvisionWorkerTest, FailureWithdrawsTheInstallWaits) {
  SetEnv("KELM_DAZ_PROFILE_BUNDLE", "fail");
  server.Route("POST", "/api/daemon/deregister", test::FakeResponse::Json(200, "{}"));
  RuntimeOfflineReason waiting;
  waiting.Code = "daz_profile";
  waiting.Detail = "installing";
  waiting.Installing = true;
  d->dazInstallWaits = {{"ws-1", "rt-daz", waiting}};
  ASSERT_TRUE(d->startDazProfileProvision(daz()));
  ASSERT_TRUE(WaitIdle());
  auto warn = capture->Find(
      "automatic DAZ runtime profile install did not produce a profile; dsh stays unregistered until one exists");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Find("path")->Text(), daz());
  EXPECT_TRUE(warn->Find("error")->Text().starts_with("daz plugin --profile kelm add (candidate 1 of 1): exit status 1"));
  auto sent = server.RequestsTo("/api/daemon/deregister");
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body.dump().find("hunter2"), std::string::npos);
  EXPECT_NE(body.dump().find("rt-daz"), std::string::npos) << body.dump();
  EXPECT_NE(body.dump().find("installed by hand"), std::string::npos) << body.dump();
  EXPECT_TRUE(d->dazInstallWaits.empty());
  EXPECT_EQ(capture->Count("DAZ runtime profile installed; re-probing to bring dsh online"), 0u);
}

// Two probes find the profile missing at once: one install, the other probe
// gets the manual-install reason; verdicts say installing while it runs; the
// end of the daemon's lifetime kills the hanging installer and clears the
// flag.
TEST_F(DazProvisionWorkerTest, ConcurrentProbesStartOneInstallThatTheLifetimeEnds) {
  SetEnv("KELM_DAZ_PROFILE_BUNDLE", "hang");
  auto saved = ops();
  ops().loginShellResolve = [](const std::vector<std::string>&) { return std::map<std::string, std::string>{}; };
  ops().launchPath = [](const std::string& path) -> Result<std::string> { return path; };
  ops().detectVersion = [](const Context&, const agent::Command&) -> Result<std::string> { return std::string("1.0.0"); };
  ops().checkMinVersion = [](std::string_view, const std::string&) -> Error { return Error(); };
  struct restore {
    Operations saved;
    ~restore() { ops() = saved; }
  } restoreOps{saved};
  AgentEntry entry{daz(), "daz", ""};
  d->resolvedPaths["daz"] = {daz(), ""};
  d->publishAgents(AgentTable{{"daz", entry}});

  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto probe = [&] {
    start.wait();
    return d->probeBuiltinRuntime(Background(), "daz", entry);
  };
  auto a = std::async(std::launch::async, probe);
  auto b = std::async(std::launch::async, probe);
  go.set_value();
  std::vector<std::string> reasons{a.get().reason, b.get().reason};
  std::sort(reasons.begin(), reasons.end());
  const std::string installing =
      "the Tevalon runtime profile is not installed; installing the configured bundle now and re-probing when it "
      "finishes";
  const std::string manual =
      "the Tevalon runtime profile is not installed; add the Tevalon DAZ runtime bundle to the `kelm` profile with "
      "`daz plugin`, or set KELM_DAZ_PROFILE_BUNDLE so the daemon installs it";
  EXPECT_EQ(reasons, (std::vector<std::string>{manual, installing}));  // sorted

  const int pid = WaitPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(d->dazInstallInFlight.load());
  // The missing profile becomes a verdict after its grace; it says
  // installing while the install runs.
  auto pass = d->detectBuiltinRuntimes(Background());
  EXPECT_TRUE(pass.verdicts.empty());
  clock.Advance(kCondemnedGrace);
  pass = d->detectBuiltinRuntimes(Background());
  ASSERT_TRUE(pass.verdicts.contains("daz"));
  ASSERT_TRUE(pass.verdicts["daz"].offline);
  EXPECT_TRUE(pass.verdicts["daz"].offline->Installing);
  EXPECT_EQ(Runs().size(), 1u);

  endLifetime();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(WaitDead(pid));
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(capture->Count(
                "automatic DAZ runtime profile install did not produce a profile; dsh stays unregistered until one "
                "exists"),
            1u);
  pass = d->detectBuiltinRuntimes(Background());
  ASSERT_TRUE(pass.verdicts.contains("daz"));
  EXPECT_FALSE(pass.verdicts["daz"].offline->Installing);
  EXPECT_EQ(pass.verdicts["daz"].reason, manual);
}

}  // namespace
}  // namespace daz_provision_test
}  // namespace kelm::daemon
