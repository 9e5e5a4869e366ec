// One issue task taken from claim to report by the real program: `kelm
// daemon start --foreground` against FakeServer, with the fake ACP agent
// installed as "hermes" on PATH. What the server receives, in what order;
// what the agent was started with; what stays on disk; that nothing of the
// run outlives it; and that a report the server could not take survives the
// daemon's death and is delivered once by the next daemon. One case takes
// a road that Windows offers too (it runs under wine): no directory link,
// no shell, and a stop by `kelm daemon stop`.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/execenv/worktree/dir_links_test_support.h"
#include "daemon/task/e2e/e2e_scenarios.h"
#include "platform/links.h"
#include "support/daemon_rig.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/profile_port.h"

namespace kelm::daemon {
namespace task_e2e_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::RecordedRequest;
using namespace std::chrono_literals;

// Generous: a loaded machine runs the whole road in well under a second,
// but a failing check must fail, never hang.
constexpr auto kRunLimit = 60s;
constexpr auto kStopLimit = 30s;

constexpr const char* kTaskID = "task-e2e-1";
constexpr const char* kTaskToken = "kat_e2e_task_token";
constexpr const char* kFinalText = "All tests pass.";

json sessionUpdate(const json& u) { return e2e::acpUpdate("s-e2e", u); }
json textChunk(const std::string& text) { return e2e::acpTextChunk("s-e2e", text); }

// Text, a tool call and its result, more text, usage: the final answer is
// the text after the last tool use. The tool notes whether the task's
// temporary directory exists while the agent runs, and leaves a process
// behind that would outlive the agent if the run's tree were not ended.
json agentScenario(const std::string& recordDir) {
  const std::string seen = recordDir + "/tmpdir-seen";
  return json::array({
      e2e::acpInitialize(),
      {{"expect", "session/new"}, {"result", {{"sessionId", "s-e2e"}, {"models", {{"currentModelId", "m-e2e"}}}}}},
      {{"expect", "session/prompt"}},
      textChunk("Reading the tests. "),
      sessionUpdate({{"sessionUpdate", "tool_call"},
                     {"toolCallId", "tc-1"},
                     {"title", "Read"},
                     {"rawInput", {{"path", "README.md"}}}}),
      {{"spawn", "if test -d \"$TMPDIR\"; then echo yes; else echo no; fi >'" + seen + ".tmp' && mv '" + seen +
                     ".tmp' '" + seen + "'; exec sleep 120 </dev/null >/dev/null 2>&1"},
       {"await_file", seen}},
      sessionUpdate(
          {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "tc-1"}, {"status", "completed"}, {"rawOutput", "ok"}}),
      textChunk("All tests "),
      textChunk("pass."),
      sessionUpdate({{"sessionUpdate", "usage_update"}, {"usage", {{"inputTokens", 1200}, {"outputTokens", 34}}}}),
      {{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
      {{"await_eof", true}},
  });
}

json issueTask() {
  json task = e2e::issueTask(kTaskID, "ACME-7", kTaskToken);
  // A skill makes the run prepare a Hermes home of its own.
  task["agent"]["skills"] = json::array(
      {{{"id", "sk-1"},
        {"name", "e2e-notes"},
        {"description", "Notes for the end-to-end run"},
        {"content", "---\nname: e2e-notes\ndescription: Notes for the end-to-end run\n---\nBe brief.\n"}}});
  return task;
}

std::string taskPath(const std::string& tail) { return std::string("/api/daemon/tasks/") + kTaskID + tail; }

json body(const RecordedRequest& r) { return json::parse(r.body, nullptr, false); }

bool isProgress(const RecordedRequest& r, const std::string& summary) {
  if (r.method != "POST" || r.path != taskPath("/progress")) return false;
  json b = body(r);
  return b.is_object() && b.value("summary", "") == summary;
}

// The queued report files (not the quarantine) under the workspaces root.
std::vector<fs::path> queuedReports(const std::string& workspacesRoot) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path root = fs::path(workspacesRoot) / ".pending-terminal-reports";
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "failed") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".json") out.push_back(it->path());
  }
  return out;
}

// True when path lies below dir (both absolute, already clean).
bool isUnder(const fs::path& path, const fs::path& dir) {
  const std::string rel = path.lexically_relative(dir).string();
  return !rel.empty() && rel != "." && !rel.starts_with("..");
}

std::map<std::string, std::string> envMap(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    if (eq != std::string::npos) out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

// The first value of key in the daemon log line that holds message.
std::string logField(const std::string& log, const std::string& message, const std::string& key) {
  auto at = log.find(" " + message + " ");
  if (at == std::string::npos) return "<no line>";
  const std::string line = log.substr(at, log.find('\n', at) - at);
  auto k = line.find(" " + key + "=");
  if (k == std::string::npos) return "<no field>";
  k += key.size() + 2;
  if (line[k] == '"') return line.substr(k + 1, line.find('"', k + 1) - k - 1);
  return line.substr(k, line.find(' ', k) - k);
}

class TaskEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(port_.profile().empty());
    rig_ = std::make_unique<test::DaemonRig>(port_.profile());
    auto installed = rig_->InstallAgent("hermes", "acp");
    ASSERT_TRUE(installed) << installed.error().Message();
    rig_->SetAgentScenario(agentScenario(rig_->RecordDir()));
    rig_->ServeWorkspace(
        "ws-1", json::array({{{"id", "rt-hermes"}, {"name", "Hermes"}, {"provider", "hermes"}, {"status", "online"}}}));
  }

  // Everything of the daemons' runs is gone within a bounded wait.
  void ExpectNoProcessLeft(const std::set<pid_t>& except = {}) {
    std::vector<pid_t> left;
    EXPECT_TRUE(test::Eventually([&] {
      left.clear();
      for (pid_t p : rig_->LiveProcesses()) {
        if (!except.count(p)) left.push_back(p);
      }
      return left.empty();
    })) << "processes of the run still alive: " << ::testing::PrintToString(left);
  }

  test::ProfilePort port_{"e", test::LoopbackPortFree};
  std::unique_ptr<test::DaemonRig> rig_;
};

TEST_F(TaskEndToEndTest, ClaimedIssueTaskRunsTheAgentAndIsReported) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  rig_->QueueClaim(issueTask());
  auto daemon = rig_->StartDaemon({{"KELM_E2E_DAEMON_ONLY", "daemon"}});
  ASSERT_NE(daemon, nullptr);
  std::size_t completeAt = 0;
  auto complete = rig_->WaitForRequest("POST", taskPath("/complete"), kRunLimit, 0, &completeAt);
  ASSERT_TRUE(complete.has_value()) << rig_->Diagnostics();
  const std::vector<RecordedRequest> reqs = rig_->Server().Requests();
  const std::string log = test::ReadWholeFile(rig_->ProfileDir() + "/daemon.log");

  // ---- what the server received, in order
  auto first = [&](const std::function<bool(const RecordedRequest&)>& match, std::size_t from = 0) -> std::size_t {
    for (std::size_t i = from; i < reqs.size(); ++i) {
      if (match(reqs[i])) return i;
    }
    return reqs.size();
  };
  auto post = [](std::string path) {
    return [path](const RecordedRequest& r) { return r.method == "POST" && r.path == path; };
  };
  const std::size_t claim = first(post("/api/daemon/tasks/claim"));
  const std::size_t start = first(post(taskPath("/start")));
  const std::size_t launching = first([](const RecordedRequest& r) { return isProgress(r, "Launching hermes"); });
  const std::size_t usage = first(post(taskPath("/usage")));
  const std::size_t finishing = first([](const RecordedRequest& r) { return isProgress(r, "Finishing task"); });
  const std::size_t statusRead = first(
      [](const RecordedRequest& r) { return r.method == "GET" && r.path == taskPath("/status"); }, finishing);
  EXPECT_LT(claim, start);
  EXPECT_LT(start, launching);
  EXPECT_LT(launching, usage);
  EXPECT_LT(usage, finishing);
  EXPECT_LT(finishing, statusRead);
  EXPECT_LT(statusRead, completeAt);
  EXPECT_EQ(body(reqs[claim]).value("runtime_ids", json()), json::array({"rt-hermes"}));
  EXPECT_EQ(body(reqs[launching]), (json{{"summary", "Launching hermes"}, {"step", 1}, {"total", 2}}));
  EXPECT_EQ(body(reqs[finishing]), (json{{"summary", "Finishing task"}, {"step", 2}, {"total", 2}}));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].path.starts_with("/api/daemon/tasks/" + std::string(kTaskID))) {
      EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer kelm_rig_token") << reqs[i].path;
    }
  }

  // The agent's messages: batches during the run, numbered from 1 without
  // a gap, text and the tool's use and result; one session pin.
  std::vector<json> messages;
  std::vector<json> pins;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].path == taskPath("/messages")) {
      EXPECT_GT(i, launching);
      EXPECT_LT(i, usage);
      const json batch = body(reqs[i]);
      for (const auto& m : batch.at("messages")) messages.push_back(m);
    } else if (reqs[i].path == taskPath("/session")) {
      EXPECT_GT(i, launching);
      EXPECT_LT(i, usage);
      pins.push_back(body(reqs[i]));
    }
  }
  std::vector<std::string> types;
  std::string text;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].value("seq", 0), static_cast<int>(i + 1)) << messages[i].dump();
    const std::string type = messages[i].value("type", "");
    if (type == "text") text += messages[i].value("content", "");
    // Text chunks in a row may travel as one message.
    if (types.empty() || type != "text" || types.back() != "text") types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"text", "tool_use", "tool_result", "text"}));
  EXPECT_EQ(text, std::string("Reading the tests. ") + kFinalText);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].value("session_id", ""), "s-e2e");

  EXPECT_EQ(body(reqs[usage]),
            (json{{"usage",
                   {{{"provider", "hermes"},
                     {"model", "m-e2e"},
                     {"input_tokens", 1200},
                     {"output_tokens", 34},
                     {"cache_read_tokens", 0},
                     {"cache_write_tokens", 0}}}}}));

  // The report: the agent's final text, its session, the work directory.
  const json report = body(*complete);
  EXPECT_EQ(report.value("output", ""), kFinalText);
  EXPECT_EQ(report.value("session_id", ""), "s-e2e");
  const std::string workDir = report.value("work_dir", "");
  EXPECT_EQ(pins[0].value("work_dir", ""), workDir);

  // ---- the work directory: under the workspaces root, prepared by the
  // helper process, with the task marker and the runtime brief.
  const fs::path root = fs::weakly_canonical(rig_->WorkspacesRoot());
  ASSERT_FALSE(workDir.empty());
  EXPECT_TRUE(isUnder(workDir, root)) << workDir;
  EXPECT_TRUE(fs::is_directory(workDir));
  EXPECT_EQ(logField(log, "execenv: preparation helper answered", "action"), "prepare") << log;
  EXPECT_EQ(logField(log, "execenv: preparation helper answered", "command"),
            fs::canonical(test::DaemonRig::KelmDir()).string() + "/kelm __kelm_execenv_prepare");
  const json marker = json::parse(test::ReadWholeFile(workDir + "/.kelm/daemon_task_context.json"), nullptr, false);
  ASSERT_TRUE(marker.is_object()) << test::ReadWholeFile(workDir + "/.kelm/daemon_task_context.json");
  EXPECT_NE(marker.dump().find("issue-1"), std::string::npos) << marker.dump();
  EXPECT_NE(marker.dump().find("agent-1"), std::string::npos) << marker.dump();
  const std::string brief = test::ReadWholeFile(workDir + "/AGENTS.md");
  EXPECT_TRUE(brief.starts_with("<!-- BEGIN KELM-RUNTIME")) << brief.substr(0, 200);
  EXPECT_NE(brief.find("**You are: Builder** (ID: `agent-1`)"), std::string::npos);
  // Written once the report went out.
  const fs::path envRoot = fs::path(workDir).parent_path();
  json meta;
  EXPECT_TRUE(test::Eventually([&] {
    meta = json::parse(test::ReadWholeFile((envRoot / ".gc_meta.json").string()), nullptr, false);
    return meta.is_object();
  })) << (envRoot / ".gc_meta.json");
  EXPECT_EQ(meta.value("kind", ""), "issue");
  EXPECT_EQ(meta.value("issue_id", ""), "issue-1");
  EXPECT_EQ(meta.value("task_id", ""), kTaskID);

  // ---- what the agent was started with
  auto record = test::ReadFakeAgentRecord(rig_->RecordDir());
  ASSERT_TRUE(record) << record.error().Message();
  auto env = envMap(record->env);
  EXPECT_EQ(env["KELM_TOKEN"], kTaskToken);
  EXPECT_EQ(env["KELM_TASK_ID"], kTaskID);
  EXPECT_EQ(env["KELM_TASK_SLOT"], "0");
  const std::string tmp = env["TMPDIR"];
  EXPECT_TRUE(fs::path(tmp).filename().string().starts_with("kelm-task-")) << tmp;
  EXPECT_EQ(env["TMP"], tmp);
  EXPECT_EQ(env["TEMP"], tmp);
  EXPECT_EQ(test::ReadWholeFile(rig_->RecordDir() + "/tmpdir-seen"), "yes\n");
  EXPECT_TRUE(env["PATH"].starts_with(test::DaemonRig::KelmDir() + ":")) << env["PATH"];
  const std::string hermesHome = env["HERMES_HOME"];
  EXPECT_TRUE(isUnder(hermesHome, envRoot)) << hermesHome << " not under " << envRoot;
  EXPECT_TRUE(fs::is_directory(hermesHome)) << hermesHome;
  // The daemon's own settings never reach the agent; only the task's
  // identity does.
  const std::set<std::string> taskNames = {"KELM_TOKEN",         "KELM_TASK_CONFIG_ROOT", "KELM_TASK_WORKSPACES_ROOT",
                                           "KELM_SERVER_URL",    "KELM_DAEMON_PORT",      "KELM_WORKSPACE_ID",
                                           "KELM_AGENT_NAME",    "KELM_AGENT_ID",         "KELM_TASK_ID",
                                           "KELM_TASK_SLOT"};
  for (const auto& [name, value] : env) {
    if (name.starts_with("KELM_")) {
      EXPECT_TRUE(taskNames.count(name)) << name << "=" << value;
    }
  }
  EXPECT_EQ(env.count("KELM_E2E_DAEMON_ONLY"), 0u);
  EXPECT_EQ(env.count("KELM_WORKSPACES_ROOT"), 0u);
  EXPECT_EQ(env["KELM_WORKSPACE_ID"], "ws-1");
  EXPECT_EQ(env["KELM_AGENT_ID"], "agent-1");

  // ---- nothing of the run is left: the agent and its temporary
  // directory are gone while the daemon still runs.
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(tmp); })) << tmp;
  const std::string agentPid = logField(log, "hermes acp started", "pid");
  ASSERT_TRUE(!agentPid.empty() && agentPid.find_first_not_of("0123456789") == std::string::npos) << agentPid;
  EXPECT_TRUE(test::Eventually([&] { return !test::ProcessAlive(static_cast<pid_t>(std::stol(agentPid))); }));
  const auto live = rig_->LiveProcesses();
  EXPECT_NE(std::find(live.begin(), live.end(), daemon->pid()), live.end()) << "the process scan does not see the daemon";
  ExpectNoProcessLeft({daemon->pid()});
  EXPECT_TRUE(queuedReports(rig_->WorkspacesRoot()).empty());

  // ---- SIGTERM ends the daemon, which deregisters its runtime.
  auto res = test::DaemonRig::StopDaemon(*daemon, SIGTERM, kStopLimit);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << rig_->Diagnostics();
  auto dereg = rig_->WaitForRequest("POST", "/api/daemon/deregister", 0ms, completeAt);
  ASSERT_TRUE(dereg.has_value());
  EXPECT_EQ(body(*dereg).value("runtime_ids", json()), json::array({"rt-hermes"}));
  EXPECT_EQ(rig_->ClaimsServed(), 1u);
  ExpectNoProcessLeft();
}

TEST_F(TaskEndToEndTest, AReportTheServerCouldNotTakeIsDeliveredOnceByTheNextDaemon) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  rig_->QueueClaim(issueTask());
  // The server is down at the end of the run: every report is cut off.
  test::FakeResponse drop;
  drop.drop = true;
  rig_->Server().Route("POST", taskPath("/complete"), drop);
  auto daemon = rig_->StartDaemon();
  ASSERT_NE(daemon, nullptr);
  auto attempt = rig_->WaitForRequest("POST", taskPath("/complete"), kRunLimit);
  ASSERT_TRUE(attempt.has_value()) << rig_->Diagnostics();

  // The report is on disk, readable by the daemon's user only.
  std::vector<fs::path> queued;
  ASSERT_TRUE(test::Eventually([&] {
    queued = queuedReports(rig_->WorkspacesRoot());
    return queued.size() == 1;
  })) << queued.size();
  auto queuedInfo = platform::Stat(queued[0].string());
  ASSERT_TRUE(queuedInfo);
  EXPECT_EQ(queuedInfo->Perm(), 0600u);
  const json queuedReport = json::parse(test::ReadWholeFile(queued[0].string()), nullptr, false);
  EXPECT_EQ(queuedReport.value("kind", ""), "complete");
  EXPECT_EQ(queuedReport.value("output", ""), kFinalText);

  // The daemon dies without a chance to do anything more.
  ASSERT_TRUE(daemon->Signal(SIGKILL));
  auto killed = daemon->Wait(kStopLimit);
  EXPECT_EQ(killed.signal, SIGKILL);
  daemon.reset();
  ExpectNoProcessLeft();
  ASSERT_EQ(queuedReports(rig_->WorkspacesRoot()).size(), 1u);

  // The server is back and has nothing more to hand out. The next daemon of
  // the profile delivers the queued report once and removes it; the agent
  // does not run again.
  rig_->Server().Route("POST", taskPath("/complete"), test::FakeResponse::Json(200, "{}"));
  rig_->Server().ClearRequests();
  for (const auto& e : fs::directory_iterator(rig_->RecordDir())) fs::remove(e.path());
  auto next = rig_->StartDaemon();
  ASSERT_NE(next, nullptr);
  auto delivered = rig_->WaitForRequest("POST", taskPath("/complete"), kRunLimit);
  ASSERT_TRUE(delivered.has_value()) << rig_->Diagnostics();
  EXPECT_EQ(delivered->body, attempt->body);
  EXPECT_TRUE(test::Eventually([&] { return queuedReports(rig_->WorkspacesRoot()).empty(); }));
  // Claims go on, answered with nothing; still one delivery, no start.
  auto laterClaim = rig_->WaitForRequest("POST", "/api/daemon/tasks/claim", kRunLimit);
  EXPECT_TRUE(laterClaim.has_value());
  auto res = test::DaemonRig::StopDaemon(*next, SIGTERM, kStopLimit);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << rig_->Diagnostics();
  EXPECT_EQ(rig_->Server().RequestsTo(taskPath("/complete")).size(), 1u);
  EXPECT_TRUE(rig_->Server().RequestsTo(taskPath("/start")).empty());
  EXPECT_TRUE(fs::is_empty(rig_->RecordDir()));
  EXPECT_EQ(rig_->ClaimsServed(), 1u);
  ExpectNoProcessLeft();
}

// Agent output of any size and content reaches the server as valid JSON: a
// text larger than the reader's first line buffer, then a line with bytes
// that are not UTF-8 (written by a tool straight to the agent's output), as
// an agent relays from files.
TEST_F(TaskEndToEndTest, OutputOfAnySizeAndContentIsReportedAsValidJSON) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  rig_->QueueClaim(issueTask());
  const std::string big(2u << 20, 'x');
  const std::string printed = rig_->Home() + "/printed";
  const std::string badLine =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-e2e","update":)"
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" bad %s bytes <b>&"}}}})";
  rig_->SetAgentScenario(json::array({
      e2e::acpInitialize(),
      {{"expect", "session/new"}, {"result", {{"sessionId", "s-e2e"}}}},
      {{"expect", "session/prompt"}},
      textChunk(big),
      {{"spawn", "printf '" + badLine + "\\n' \"$(printf '\\377\\376')\" && touch '" + printed + "'"},
       {"await_file", printed}},
      {{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
      {{"await_eof", true}},
  }));
  auto daemon = rig_->StartDaemon();
  ASSERT_NE(daemon, nullptr);
  auto complete = rig_->WaitForRequest("POST", taskPath("/complete"), kRunLimit);
  ASSERT_TRUE(complete.has_value()) << rig_->Diagnostics();
  const json report = body(*complete);
  ASSERT_TRUE(report.is_object()) << complete->body.substr(0, 200);
  EXPECT_EQ(report.value("output", ""), big + " bad \uFFFD\uFFFD bytes <b>&");
  // Go's escapes on the wire.
  EXPECT_NE(complete->body.find(R"(bytes \u003cb\u003e\u0026")"), std::string::npos) << complete->body.substr(complete->body.size() - 200);
  std::string streamed;
  for (const auto& r : rig_->Server().RequestsTo(taskPath("/messages"))) {
    const json batch = body(r);
    ASSERT_TRUE(batch.is_object()) << r.body.substr(0, 200);
    for (const auto& m : batch.at("messages")) streamed += m.value("content", "");
  }
  EXPECT_EQ(streamed, big + " bad \uFFFD\uFFFD bytes <b>&");
  auto res = test::DaemonRig::StopDaemon(*daemon, SIGTERM, kStopLimit);
  EXPECT_EQ(res.exit_code, 0) << rig_->Diagnostics();
  ExpectNoProcessLeft();
}

// The road on every system, Windows included: an issue task of an agent
// without skills (no Hermes overlay, whose memory store is a directory
// link), a tool of the agent that outlives it, and a stop the way a person
// stops the daemon, `kelm daemon stop` (Windows has no SIGTERM).
TEST_F(TaskEndToEndTest, ATaskRunsToItsReportAndTheStopCommandLeavesNothingRunning) {
  json task = issueTask();
  task["agent"].erase("skills");
  rig_->QueueClaim(task);
  const std::string seen = rig_->RecordDir() + "/tmpdir-seen";
  rig_->SetAgentScenario(json::array({
      e2e::acpInitialize(),
      {{"expect", "session/new"}, {"result", {{"sessionId", "s-e2e"}}}},
      {{"expect", "session/prompt"}},
      sessionUpdate({{"sessionUpdate", "tool_call"}, {"toolCallId", "tc-1"}, {"title", "Run"}}),
      {{"linger_tool", seen}, {"dir_env", "TMPDIR"}},
      sessionUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "tc-1"}, {"status", "completed"}}),
      textChunk(kFinalText),
      {{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
      {{"await_eof", true}},
  }));
  auto daemon = rig_->StartDaemon();
  ASSERT_NE(daemon, nullptr);
  std::size_t completeAt = 0;
  auto complete = rig_->WaitForRequest("POST", taskPath("/complete"), kRunLimit, 0, &completeAt);
  ASSERT_TRUE(complete.has_value()) << rig_->Diagnostics();
  std::size_t startAt = 0;
  ASSERT_TRUE(rig_->WaitForRequest("POST", taskPath("/start"), 0ms, 0, &startAt).has_value());
  EXPECT_LT(startAt, completeAt);
  EXPECT_TRUE(rig_->Server().RequestsTo(taskPath("/fail")).empty());

  const json report = body(*complete);
  EXPECT_EQ(report.value("output", ""), kFinalText);
  EXPECT_EQ(report.value("session_id", ""), "s-e2e");
  const std::string workDir = report.value("work_dir", "");
  ASSERT_FALSE(workDir.empty());
  EXPECT_TRUE(isUnder(workDir, fs::weakly_canonical(rig_->WorkspacesRoot()))) << workDir;
  const json marker =
      json::parse(test::ReadWholeFile((fs::path(workDir) / ".kelm" / "daemon_task_context.json").string()), nullptr,
                  false);
  EXPECT_TRUE(marker.is_object() && marker.dump().find("issue-1") != std::string::npos) << marker.dump();

  // The agent's tool saw the task's temporary directory; once the report is
  // out the directory is gone and the tool ended with the run.
  EXPECT_EQ(test::ReadWholeFile(seen), "yes\n");
  auto record = test::ReadFakeAgentRecord(rig_->RecordDir());
  ASSERT_TRUE(record) << record.error().Message();
  const std::string tmp = envMap(record->env)["TMPDIR"];
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(tmp); })) << tmp;
  ExpectNoProcessLeft({daemon->pid()});

  test::CliResult command;
  auto res = rig_->StopDaemonByCommand(*daemon, kStopLimit, &command);
  EXPECT_EQ(command.exit_code, 0) << command.out << command.err;
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << rig_->Diagnostics();
  auto dereg = rig_->WaitForRequest("POST", "/api/daemon/deregister", 0ms, completeAt);
  ASSERT_TRUE(dereg.has_value());
  EXPECT_EQ(body(*dereg).value("runtime_ids", json()), json::array({"rt-hermes"}));
  EXPECT_EQ(rig_->ClaimsServed(), 1u);
  ExpectNoProcessLeft();
}

// A daemon stopped while its claim waits on the server gives the claim up,
// and the server may get to it only after the next task was queued (on a
// busy machine the claim's handler runs late). That claim must not take
// the task: it waits for the next daemon, which runs it.
TEST_F(TaskEndToEndTest, AClaimGivenUpByAStoppedDaemonLeavesTheNextTaskToTheNextDaemon) {
  // Shared with the claim's handler thread, which may outlive a failed test.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    bool answered = false;
  };
  auto gate = std::make_shared<Gate>();
  test::DaemonRig* rig = rig_.get();
  // The first claim is held until the test lets it go; the others pass.
  rig_->Server().RouteFunc("POST", "/api/daemon/tasks/claim", [gate, rig](const RecordedRequest& r) {
    std::unique_lock l(gate->mu);
    const bool hold = !gate->held;
    gate->held = true;
    gate->cv.notify_all();
    if (!hold) {
      l.unlock();
      return rig->AnswerClaim(r);
    }
    gate->cv.wait_for(l, test::kHangGuard, [&] { return gate->released; });
    l.unlock();
    auto answer = rig->AnswerClaim(r);
    l.lock();
    gate->answered = true;
    gate->cv.notify_all();
    return answer;
  });
  auto waitFor = [&](bool Gate::*flag) {
    std::unique_lock l(gate->mu);
    return gate->cv.wait_for(l, test::kHangGuard, [&] { return (*gate).*flag; });
  };
  auto release = [gate] {
    std::lock_guard l(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  };
  struct ReleaseOnExit {
    std::function<void()> fn;
    ~ReleaseOnExit() { fn(); }
  } releaseOnExit{release};

  auto first = rig_->StartDaemon();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(waitFor(&Gate::held)) << rig_->Diagnostics();
  auto stopped = rig_->StopDaemonByCommand(*first, kStopLimit);
  ASSERT_FALSE(stopped.timed_out) << rig_->Diagnostics();

  json task = issueTask();
  task["agent"].erase("skills");
  rig_->QueueClaim(task);
  rig_->SetAgentScenario(json::array({
      e2e::acpInitialize(),
      {{"expect", "session/new"}, {"result", {{"sessionId", "s-e2e"}}}},
      {{"expect", "session/prompt"}},
      textChunk(kFinalText),
      {{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
      {{"await_eof", true}},
  }));
  release();
  ASSERT_TRUE(waitFor(&Gate::answered));
  ASSERT_EQ(rig_->ClaimsServed(), 0u) << "the given-up claim took the task";

  auto next = rig_->StartDaemon();
  ASSERT_NE(next, nullptr);
  auto complete = rig_->WaitForRequest("POST", taskPath("/complete"), kRunLimit);
  ASSERT_TRUE(complete.has_value()) << rig_->Diagnostics() << "--- next daemon\n"
                                    << (next->Running() ? "running" : "ended") << "\n"
                                    << next->Out() << next->Err();
  EXPECT_EQ(body(*complete).value("output", ""), kFinalText);
  auto res = rig_->StopDaemonByCommand(*next, kStopLimit);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(rig_->ClaimsServed(), 1u);
  ExpectNoProcessLeft();
}

}  // namespace
}  // namespace task_e2e_test
}  // namespace kelm::daemon
