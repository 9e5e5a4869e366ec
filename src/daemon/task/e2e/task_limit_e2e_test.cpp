// The real daemon (`kelm daemon start --foreground` against FakeServer, the
// fake ACP agent as "hermes") inside a pids cgroup whose limit an agent's
// tools use up, as a fork-happy tool or a small TasksMax does: while no
// task can be made, more tasks are claimed and the server asks for a model
// list and the local skills. The daemon stays up; every task ends at the
// server, completed or failed with a reason; the answers come; once the
// tools let go a new task completes; `kelm daemon stop` stops it and
// nothing is left in the cgroup. Linux only (cgroup files, /proc).

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/task/e2e/durability_rig.h"
#include "support/profile_port.h"
#include "support/test_paths.h"

namespace kelm::daemon::durability {
namespace task_limit_e2e_test {
namespace {

// Hang guards only: on an idle machine the whole case takes a few seconds.
constexpr auto kStepLimit = 60s;
constexpr auto kStopLimit = 30s;
// Tasks the cgroup allows on top of what the idle daemon holds: room for
// the first run (its agent and the daemon's threads for it), which the
// agent's tools then take.
constexpr long kMargin = 32;

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// This process's cgroup path in the hierarchy whose /proc/self/cgroup
// entry has that controller list ("pids"; "" for the unified one).
std::string ownCgroup(const std::string& controllers) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find(':');
    const auto b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::stringstream list(line.substr(a + 1, b - a - 1));
    for (std::string c; std::getline(list, c, ',');) {
      if (c == controllers) return line.substr(b + 1);
    }
    if (controllers.empty() && b == a + 1) return line.substr(b + 1);
  }
  return "";
}

// parent + "/" + child, without a doubled slash for the root ("/").
std::string below(const std::string& parent, const std::string& child) {
  return child == "/" || child.empty() ? parent : parent + child;
}

// A pids cgroup of the test's own below the test's cgroup: cgroup v1's
// pids hierarchy, or a cgroup v2 parent that hands the pids controller to
// its children. Dropping it kills whatever still runs in it and removes it.
class PidsCgroup {
 public:
  // Null, with the reason in *why, when this machine lets the test make none.
  static std::unique_ptr<PidsCgroup> Make(std::string* why) {
    std::string parent;
    std::error_code ec;
    if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs", ec)) {
      parent = below("/sys/fs/cgroup/pids", ownCgroup("pids"));
    } else if (fs::exists("/sys/fs/cgroup/cgroup.controllers", ec)) {
      // A cgroup that holds processes hands no controller to its children
      // (the root aside): the nearest ancestor that hands out pids.
      const fs::path root = "/sys/fs/cgroup";
      for (fs::path at = below(root.string(), ownCgroup(""));; at = at.parent_path()) {
        std::stringstream enabled(test::ReadWholeFile((at / "cgroup.subtree_control").string()));
        std::set<std::string> names;
        for (std::string n; enabled >> n;) names.insert(n);
        if (names.contains("pids")) {
          parent = at.string();
          break;
        }
        if (at == root || !at.has_parent_path()) {
          *why = "no cgroup above this process enables the pids controller for its children (cgroup.subtree_control)";
          return nullptr;
        }
      }
    } else {
      *why = "no pids cgroup controller here (neither /sys/fs/cgroup/pids nor cgroup v2)";
      return nullptr;
    }
    std::random_device rd;
    auto g = std::unique_ptr<PidsCgroup>(
        new PidsCgroup(fmt::format("{}/kelm-task-limit-{}-{:08x}", parent, ::getpid(), rd())));
    if (!fs::create_directory(g->dir_, ec)) {
      *why = "cannot make a cgroup in " + parent + ": " + (ec ? ec.message() : "it exists");
      return nullptr;
    }
    g->made_ = true;
    if (!g->SetMax("max")) {
      *why = "cannot set " + g->dir_ + "/pids.max";
      return nullptr;
    }
    // Moving a process in takes more rights than making the cgroup: a
    // shell that moves itself there and ends shows them.
    const test::CliResult moved =
        test::RunProgram("/bin/sh", {"-c", "echo $$ >\"$0\"", g->dir_ + "/cgroup.procs"}, {"PATH=/usr/bin:/bin"}, "",
                         "/", 10s);
    if (moved.exit_code != 0) {
      *why = "cannot move a process into " + g->dir_ + ": " + moved.Describe() + " " + moved.err;
      return nullptr;
    }
    return g;
  }
  ~PidsCgroup() {
    if (!made_) return;
    // Members that are not the test's children may be killed but never
    // reaped by anyone: the cgroup goes once it holds none that run.
    (void)test::Eventually(
        [&] {
          for (pid_t pid : Members()) ::kill(pid, SIGKILL);
          std::error_code ec;
          return fs::remove(dir_, ec) || !fs::exists(dir_);
        },
        10s);
    if (fs::exists(dir_)) ADD_FAILURE() << "cgroup " << dir_ << " could not be removed";
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  const std::string& Dir() const { return dir_; }
  // "max" or a count.
  bool SetMax(const std::string& n) const { return writeFile(dir_ + "/pids.max", n); }
  // Tasks (threads) now in the cgroup; -1 when it cannot be read.
  long Current() const {
    const std::string v = firstLine(dir_ + "/pids.current");
    return v.empty() ? -1 : std::stol(v);
  }
  std::vector<pid_t> Members() const {
    std::vector<pid_t> out;
    std::ifstream in(dir_ + "/cgroup.procs");
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

 private:
  explicit PidsCgroup(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  bool made_ = false;
};

class TaskLimitEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cgroup_ = PidsCgroup::Make(&why);
    if (!cgroup_) GTEST_SKIP() << "no pids cgroup for the test: " << why;
    ASSERT_FALSE(port_.profile().empty());
    rig_ = std::make_unique<test::DaemonRig>(port_.profile());
    ASSERT_TRUE(rig_->InstallAgent("hermes", "acp"));
    serveAcpRuntime(*rig_);
  }
  void TearDown() override {
    daemon_.reset();  // kills its process group when it still runs
    rig_.reset();     // kills what carries its marker
    cgroup_.reset();  // kills what is left in the cgroup, removes it
  }

  // Starts the daemon inside the cgroup: a shell puts itself there and then
  // becomes the daemon, so no thread of it starts outside.
  void startDaemon(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env = rig_->Cli().Env();
    for (const auto& [k, v] : rig_->DaemonEnv()) env[k] = v;
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envp;
    for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
    std::string error;
    daemon_ = test::StartProgram(
        "/bin/sh",
        {"-c", "echo $$ >\"$0\" && exec \"$1\" daemon start --foreground --profile \"$2\"",
         cgroup_->Dir() + "/cgroup.procs", KELM_BINARY, rig_->Profile()},
        envp, rig_->Home(), &error);
    ASSERT_NE(daemon_, nullptr) << error;
  }

  // Waits for cond, giving up early once the daemon has ended.
  template <typename F>
  bool await(F&& cond, std::chrono::milliseconds limit = kStepLimit) {
    (void)test::Eventually([&] { return cond() || !daemon_->Running(); }, limit);
    return cond();
  }

  // The end of what the daemon wrote, for a failure message.
  std::string tails() const {
    std::string err = daemon_ ? daemon_->Err() : "";
    if (err.size() > 3000) err = "…" + err.substr(err.size() - 3000);
    return fmt::format("daemon {}; its standard error:\n{}\n{}",
                       daemon_ && daemon_->Running() ? "running" : "ended", err, test::DaemonLogTails(rig_->Home()));
  }

  std::unique_ptr<PidsCgroup> cgroup_;
  test::ProfilePort port_{"tl", test::LoopbackPortFree};
  std::unique_ptr<test::DaemonRig> rig_;
  std::unique_ptr<test::CliProcess> daemon_;
};

// Answers the daemon's heartbeats, asking for a model list and the local
// skills, each until its result has come (as the server does); counts the
// beats answered with those asks.
class HeartbeatAsks {
 public:
  void Serve(test::FakeServer& server) {
    server.RouteFunc("POST", "/api/daemon/heartbeat", [this](const test::RecordedRequest& r) {
      json req = json::parse(r.body, nullptr, false);
      json ack = {{"runtime_id", req.is_object() ? req.value("runtime_id", "") : ""}};
      std::lock_guard l(mu_);
      ++beats_;
      if (asking_) {
        if (!results_.contains("models")) ack["pending_model_list"] = {{"id", "ml-1"}};
        if (!results_.contains("local-skills")) ack["pending_local_skills"] = {{"id", "ls-1"}};
        if (ack.size() > 1 && asked_++ == 0) beatsAtFirstAsk_ = beats_;
      }
      return test::FakeResponse::Json(200, ack.dump());
    });
    // /api/daemon/runtimes/<runtime>/<kind>/<request>/result (the path
    // splits at '/' into 8 parts, the first empty)
    server.RoutePrefix("POST", "/api/daemon/runtimes/", [this](const test::RecordedRequest& r) {
      std::vector<std::string> parts;
      std::stringstream path(r.path);
      for (std::string p; std::getline(path, p, '/');) parts.push_back(p);
      std::lock_guard l(mu_);
      if (parts.size() == 8 && parts[7] == "result") results_[parts[5]] = r.body;
      return test::FakeResponse::Json(200, "{}");
    });
  }
  void Ask() {
    std::lock_guard l(mu_);
    asking_ = true;
  }
  // Heartbeats answered with an ask.
  int Asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }
  // Heartbeats that came after the first one answered with an ask: the
  // beat goes on whatever the asks did (they may all be answered at once).
  int BeatsSinceFirstAsk() const {
    std::lock_guard l(mu_);
    return asked_ == 0 ? 0 : beats_ - beatsAtFirstAsk_;
  }
  std::map<std::string, std::string> Results() const {
    std::lock_guard l(mu_);
    return results_;
  }

 private:
  mutable std::mutex mu_;
  bool asking_ = false;
  int asked_ = 0;
  int beats_ = 0;
  int beatsAtFirstAsk_ = 0;
  std::map<std::string, std::string> results_;  // by kind: the result's body
};

// The agent's steps by task: the first run says it works and, once the
// go file appears (the run is under way: nothing of it is still to start),
// its tools take every task the limit leaves until the release file
// appears; the others answer at once; a run without a task (the model
// discovery) opens a session and ends.
json scenario(const std::string& goFile, const std::string& countFile, const std::string& releaseFile) {
  auto run = [](const json& middle) {
    json steps = acpOpening();
    for (const auto& s : middle) steps.push_back(s);
    steps.push_back(acpChunk("done"));
    steps.push_back({{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}});
    steps.push_back({{"await_eof", true}});
    return steps;
  };
  return json::array(
      {{{"by_env", "KELM_TASK_ID"},
        {"cases",
         {{"hog-", run(json::array({acpChunk("working"),
                                    {{"await_file", goFile}},
                                    {{"fill_task_limit", countFile}, {"release", releaseFile}}}))},
          {"task-", run(json::array())}}},
        {"default",
         json::array({{{"expect", "initialize"}, {"result", {{"protocolVersion", 1}}}},
                      {{"expect", "session/new"},
                       {"result",
                        {{"sessionId", "d1"},
                         {"models", {{"currentModelId", "m1"}, {"availableModels", {{{"modelId", "m1"}}}}}}}}}})}}});
}

TEST_F(TaskLimitEndToEndTest, TheDaemonLivesThroughAnAgentThatUsesUpItsTaskLimit) {
  const std::string goFile = rig_->Home() + "/go";
  const std::string countFile = rig_->Home() + "/held.count";
  const std::string releaseFile = rig_->Home() + "/release";
  rig_->SetAgentScenario(scenario(goFile, countFile, releaseFile));
  ReportLedger ledger;
  const std::vector<std::string> atLimit = {"task-at-limit-1", "task-at-limit-2", "task-at-limit-3"};
  for (const std::string& id : atLimit) ledger.Serve(rig_->Server(), id);
  for (const char* id : {"hog-1", "task-after-1"}) ledger.Serve(rig_->Server(), id);
  HeartbeatAsks asks;
  asks.Serve(rig_->Server());

  // The cookie form keeps every run in the daemon's cgroup: a cgroup of
  // its own per run (cgroup v2) would take the agent out of the limit.
  startDaemon({{"KELM_DAEMON_HEARTBEAT_INTERVAL", "300ms"}, {"KELM_DAEMON_PROCESS_TREES", "cookie"}});
  ASSERT_NE(daemon_, nullptr);

  // What the idle daemon holds: the most seen over a few claims.
  long idle = 0;
  for (int i = 0; i < 5; ++i) {
    std::size_t at = 0;
    ASSERT_TRUE(rig_->WaitForRequest("POST", "/api/daemon/tasks/claim", kStepLimit,
                                     rig_->Server().Requests().size(), &at))
        << "no claim from the daemon; " << tails();
    ASSERT_TRUE(rig_->WaitForRequest("POST", "/api/daemon/heartbeat", kStepLimit)) << "no heartbeat; " << tails();
    idle = std::max(idle, cgroup_->Current());
  }
  ASSERT_GT(idle, 0);
  const long limit = idle + kMargin;
  ASSERT_TRUE(cgroup_->SetMax(std::to_string(limit)));

  // The first run's tools take what the limit leaves, once the run has
  // reported its session and its first words.
  rig_->QueueClaim(taskRecord("hog-1"));
  for (const char* report : {"/api/daemon/tasks/hog-1/session", "/api/daemon/tasks/hog-1/messages"}) {
    ASSERT_TRUE(rig_->WaitForRequest("POST", report, kStepLimit)) << "no " << report << "; " << tails();
  }
  ASSERT_TRUE(writeFile(goFile, "go"));
  ASSERT_TRUE(await([&] { return fs::exists(countFile); })) << "the agent's tools never met the limit; " << tails();
  const std::string held = firstLine(countFile);

  // At the limit: three more tasks, and the server's asks.
  for (const std::string& id : atLimit) rig_->QueueClaim(taskRecord(id));
  asks.Ask();
  // Each task claimed at the limit ends: reported, or kept for delivery.
  auto endedAtLimit = [&] {
    const auto queued = readQueue(rig_->WorkspacesRoot()).taskIDs;
    for (const std::string& id : atLimit) {
      if (ledger.Bodies(id).empty() && std::find(queued.begin(), queued.end(), id) == queued.end()) return false;
    }
    return true;
  };
  ASSERT_TRUE(await([&] { return rig_->ClaimsServed() == 4 && endedAtLimit() && asks.BeatsSinceFirstAsk() >= 2; }))
      << "claimed " << rig_->ClaimsServed() << " of 4 tasks, " << asks.Asked() << " heartbeats with asks and "
      << asks.BeatsSinceFirstAsk() << " after the first at the limit (" << held
      << " held by the agent's tools, limit " << limit << "); " << tails();
  // All that happened at the limit: the tools still hold it (they take
  // again at once whatever a thread that ended gave back).
  ASSERT_TRUE(test::Eventually([&] { return cgroup_->Current() == limit; }, 10s))
      << cgroup_->Current() << " of " << limit << " tasks in use; " << tails();
  ASSERT_TRUE(daemon_->Running()) << tails();

  // The tools let go: everything is delivered, and a new task completes.
  ASSERT_TRUE(writeFile(releaseFile, "go"));
  ASSERT_TRUE(await([&] {
    for (const std::string& id : atLimit) {
      if (ledger.Bodies(id).empty()) return false;
    }
    return !ledger.Bodies("hog-1").empty() && asks.Results().size() == 2 &&
           readQueue(rig_->WorkspacesRoot()).taskIDs.empty();
  })) << "reports: " << json(ledger.All()).dump() << "; " << tails();
  rig_->QueueClaim(taskRecord("task-after-1"));
  ASSERT_TRUE(await([&] { return !ledger.Bodies("task-after-1").empty(); })) << tails();
  EXPECT_EQ(ledger.Bodies("task-after-1").front().substr(0, 9), "complete ") << ledger.Bodies("task-after-1").front();

  // Every task ended once, and a failure says why.
  for (const auto& [id, bodies] : ledger.All()) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(bodies.empty());
    const std::string kind = bodies.front().substr(0, bodies.front().find(' '));
    for (const std::string& b : bodies) EXPECT_EQ(b.substr(0, b.find(' ')), kind) << "ended twice, differently";
    if (kind == "fail") {
      json body = json::parse(bodies.front().substr(5), nullptr, false);
      ASSERT_TRUE(body.is_object()) << bodies.front();
      EXPECT_FALSE(body.value("error", "").empty()) << bodies.front();
    } else {
      EXPECT_EQ(kind, "complete");
    }
  }
  EXPECT_EQ(ledger.All().size(), 5u);
  for (const auto& [kind, body] : asks.Results()) {
    json result = json::parse(body, nullptr, false);
    EXPECT_TRUE(result.is_object() && result.contains("status")) << kind << ": " << body;
  }

  // A stop on request ends it, and nothing is left running.
  test::CliResult stopCommand;
  const auto stopped = rig_->StopDaemonByCommand(*daemon_, kStopLimit, &stopCommand);
  EXPECT_EQ(stopCommand.exit_code, 0) << stopCommand.Describe() << "\n" << stopCommand.err;
  EXPECT_FALSE(stopped.timed_out) << tails();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.Describe() << "; " << tails();
  EXPECT_TRUE(test::Eventually([&] { return cgroup_->Current() == 0; }, kStopLimit))
      << cgroup_->Current() << " tasks left in the cgroup";
  EXPECT_TRUE(test::Eventually([&] { return rig_->LiveProcesses().empty(); }, kStopLimit));
  std::cerr << "task limit " << limit << " (the idle daemon held " << idle << "); the agent's tools held "
            << held << " at first\n";
}

}  // namespace
}  // namespace task_limit_e2e_test
}  // namespace kelm::daemon::durability
