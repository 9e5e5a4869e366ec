/*
 * Prepares a home, a PATH and scripted server routes at construction, so a daemon started later
 * finds a token, a workspace and an empty claim queue. A test then names runtimes, queues tasks,
 * starts the daemon and polls the server's request log for the calls it expects. The claim queue
 * is shared between the test thread and the server's handlers, which is why it has a mutex. A
 * random marker passes through DaemonEnv into the daemon's environment, and both LiveProcesses and
 * the destructor find leftover processes by it.
 */
#include "support/daemon_rig.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/target_os.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/test_paths.h"

namespace kelm::test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Not a "KELM_" name: agent environments keep it, so every descendant of a
// daemon carries it.
constexpr std::string_view kMarkVar = "DAEMON_RIG_MARK";

FakeResponse ok(std::string body = "{}") { return FakeResponse::Json(200, std::move(body)); }

}  // namespace

DaemonRig::DaemonRig(std::string profile) : profile_(std::move(profile)) {
  std::random_device rd;
  // Two random words give a 16-digit hex value, so rigs running at the same time do not find or
  // kill each other's processes.
  mark_ = fmt::format("{}={:08x}{:08x}", kMarkVar, rd(), rd());
  for (const std::string& dir : {WorkspacesRoot(), TempRoot(), BinDir(), RecordDir()}) fs::create_directories(dir);
  // WriteHomeFile takes a path below the home, so the absolute profile directory is made relative
  // first: profile "x" gives ".kelm/profiles/x/config.json".
  cli_.WriteHomeFile(fs::path(ProfileDir()).lexically_relative(Home()).string() + "/config.json",
                     R"({"token": "kelm_rig_token"})");
  // BinDir goes in front so that a fake agent is found before a real program of the same name. The
  // harness must already hold a PATH, because at() throws without one.
  cli_.SetEnv("PATH", BinDir() + platform::PathListSeparator(platform::HostTargetOS()) + cli_.Env().at("PATH"));

  // What a daemon needs to reach its claim loop, and the happy answers of a
  // task's run.
  ServeWorkspace("ws-1", json::array());
  server_.Route("POST", "/api/daemon/heartbeat", ok());
  server_.Route("POST", "/api/daemon/deregister", ok());
  server_.RouteFunc("POST", "/api/daemon/tasks/claim", [this](const RecordedRequest& r) { return AnswerClaim(r); });
  // The empty method leaves the choice to the handler: GET on a path ending in "/status" reports a
  // running task, any other POST gets "{}", and the rest get a 404.
  server_.RoutePrefix("", "/api/daemon/tasks/", [](const RecordedRequest& r) {
    if (r.method == "GET" && r.path.ends_with("/status")) return ok(R"({"status":"running"})");
    if (r.method == "POST") return ok();
    return FakeResponse::Text(404, "404 page not found");
  });
}

DaemonRig::~DaemonRig() {
  // Whatever a daemon left behind goes before HOME does (a test that
  // checked LiveProcesses() already failed if there was any).
  for (pid_t pid : LiveProcesses()) (void)platform::KillProcess(pid);
  (void)Eventually([&] { return LiveProcesses().empty(); });
  // The claim handler uses mu_ and claims_, which are declared after server_ and so destroyed
  // before it. The server therefore has to stop here, while they still exist.
  server_.Stop();
}

std::string DaemonRig::ProfileDir() const { return cli_.ProfileDir(profile_); }
std::string DaemonRig::WorkspacesRoot() const { return Home() + "/workspaces"; }
std::string DaemonRig::TempRoot() const { return Home() + "/tmp"; }
std::string DaemonRig::BinDir() const { return Home() + "/bin"; }
std::string DaemonRig::RecordDir() const { return Home() + "/agent-record"; }
std::string DaemonRig::KelmDir() { return fs::path(KELM_BINARY).parent_path().string(); }

Result<std::string> DaemonRig::InstallAgent(const std::string& name, std::string_view family) {
  return InstallFakeAgent(BinDir(), name, family);
}

void DaemonRig::SetAgentScenario(const json& steps) {
  const std::string path = Home() + "/agent-scenario.json";
  // The temporary stream closes at the end of this statement, so the steps are on disk before the
  // variable names the file. The path stays the same on each call, so a daemon already started
  // with the variable points its later agents at the new steps.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << steps.dump();
  cli_.SetEnv(std::string(kFakeAgentScenarioVar), path);
}

// Calling this again moves the daemon's world to another workspace: the list then names only the
// new id, and the register answer, whose path carries no id, is replaced too. The constructor
// calls it with no runtimes, so a test that wants tasks run calls it again before starting the
// daemon.
void DaemonRig::ServeWorkspace(const std::string& workspaceID, const json& runtimes) {
  server_.Route("GET", "/api/daemon/workspaces", ok(json::array({{{"id", workspaceID}, {"name", "Rig"}}}).dump()));
  server_.Route("GET", "/api/daemon/workspaces/" + workspaceID + "/runtime-profiles",
                ok(json{{"workspace_id", workspaceID}, {"runtime_profiles", json::array()}}.dump()));
  server_.Route("GET", "/api/daemon/workspaces/" + workspaceID + "/repos",
                ok(json{{"workspace_id", workspaceID}, {"repos", json::array()}, {"repos_version", "v1"}}.dump()));
  server_.Route("POST", "/api/daemon/register",
                ok(json{{"runtimes", runtimes}, {"repos", json::array()}, {"repos_version", "v1"}}.dump()));
}

void DaemonRig::QueueClaim(json task) {
  std::lock_guard l(mu_);
  // The stamp is read and the task appended under one lock, which keeps the stamps in queue order,
  // as AnswerClaim relies on.
  claims_.push_back({std::move(task), server_.LastRequestSeq()});
}

FakeResponse DaemonRig::AnswerClaim(const RecordedRequest& claim) {
  std::lock_guard l(mu_);
  json tasks = json::array();
  // Stamps only grow along the queue: when the first task came after the
  // claim, so did the rest.
  if (!claims_.empty() && claims_.front().queuedAfter < claim.seq) {
    tasks.push_back(std::move(claims_.front().task));
    claims_.pop_front();
    ++served_;
  }
  return ok(json{{"tasks", tasks}}.dump());
}

std::size_t DaemonRig::ClaimsServed() const {
  std::lock_guard l(mu_);
  return served_;
}

std::map<std::string, std::string> DaemonRig::DaemonEnv() const {
  const auto eq = mark_.find('=');
  return {{mark_.substr(0, eq), mark_.substr(eq + 1)},
          {std::string(kFakeAgentRecordDirVar), RecordDir()},
          {"TMPDIR", TempRoot()},
          {"KELM_SERVER_URL", server_.URL()},
          {"KELM_WORKSPACES_ROOT", WorkspacesRoot()},
          {"KELM_DAEMON_POLL_INTERVAL", "200ms"},
          {"KELM_DAEMON_AUTO_UPDATE", "false"},
          {"KELM_DAEMON_AUTO_RELOAD", "false"},
          {"KELM_GC_ENABLED", "false"}};
}

std::unique_ptr<CliProcess> DaemonRig::StartDaemon(const std::map<std::string, std::string>& extra,
                                                   int openFilesLimit) {
  CliRunOptions o;
  o.open_files_limit = openFilesLimit;
  o.env = DaemonEnv();
  // Applied last, so extra wins over the rig's own values, for instance to set another poll
  // interval.
  for (const auto& [k, v] : extra) o.env[k] = v;
  auto p = cli_.Start({"daemon", "start", "--foreground", "--profile", profile_}, o);
  // This records a failure but does not end the test, so the caller still has to check for null
  // before using the daemon.
  EXPECT_NE(p, nullptr) << "kelm daemon could not be started";
  return p;
}

CliResult DaemonRig::StopDaemon(CliProcess& daemon, int sig, std::chrono::milliseconds limit) {
  (void)daemon.Signal(sig);
  // The signal's result is not needed: a daemon that did not get it, or ignored it, is killed when
  // limit runs out, and the result then has timed_out set.
  return daemon.Wait(limit);
}

CliResult DaemonRig::StopDaemonByCommand(CliProcess& daemon, std::chrono::milliseconds limit,
                                         CliResult* command) const {
  CliRunOptions o;
  // The limit applies to the command and then afresh to the daemon's exit, so a limit of 10 s can
  // take about 20 s in all. A failed command shows only in *command; the wait on the daemon
  // follows either way.
  o.timeout = limit;
  CliResult stop = cli_.Run({"daemon", "stop", "--profile", profile_}, o);
  if (command) *command = std::move(stop);
  return daemon.Wait(limit);
}

// Each poll goes through the log again from index from, so match may see the same request many
// times and should not count or change anything. To find the next match after one at index 7, pass
// 8 as from.
std::optional<RecordedRequest> DaemonRig::WaitForRequest(const std::function<bool(const RecordedRequest&)>& match,
                                                         std::chrono::milliseconds limit, std::size_t from,
                                                         std::size_t* index) const {
  std::optional<RecordedRequest> found;
  (void)Eventually(
      [&] {
        const auto all = server_.Requests();
        for (std::size_t i = from; i < all.size(); ++i) {
          if (!match(all[i])) continue;
          found = all[i];
          if (index) *index = i;
          return true;
        }
        return false;
      },
      limit);
  // Still empty when the wait ran out, which is why its own result can be dropped; *index is then
  // left untouched.
  return found;
}

std::optional<RecordedRequest> DaemonRig::WaitForRequest(std::string_view method, std::string_view path,
                                                         std::chrono::milliseconds limit, std::size_t from,
                                                         std::size_t* index) const {
  return WaitForRequest([&](const RecordedRequest& r) { return r.method == method && r.path == path; }, limit, from,
                        index);
}

std::vector<pid_t> DaemonRig::LiveProcesses() const { return ProcessesWithEnv(mark_); }

std::string DaemonRig::Diagnostics() const {
  const std::string dir = ProfileDir();
  return "--- daemon.log\n" + ReadWholeFile(dir + "/daemon.log") + "--- daemon.err.log\n" +
         ReadWholeFile(dir + "/daemon.err.log");
}

}  // namespace kelm::test
