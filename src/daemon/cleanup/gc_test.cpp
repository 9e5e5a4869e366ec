/*
 * Runs garbage collection cycles against real directories and checks three things afterwards: what
 * is left on disk, which requests were made and what was logged. A fixture ties together a
 * temporary workspaces root, scripted HTTP answers, a clock that tests move by hand and a
 * capturing logger, all handed to one daemon. A typical test writes roots with their owner and
 * record files, stores the answers, runs a cycle and then looks. Answers and files must be in
 * place before the cycle, and a changed configuration needs a rebuilt daemon. The log capture
 * outlives such rebuilds, so message counts add up within a test. The last test calls the
 * daemon-free rules directly.
 */
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "daemon/cleanup/gc.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/execenv/records/naming.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/test_env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"
#include "platform/test_util.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace gc_test {
namespace {

using namespace std::chrono_literals;
using cleanup::gcAction;
using cleanup::issueGCCandidate;
using test::FakeResponse;

// Lstat does not follow links, so a link counts as existing by itself, whatever became of its
// target.
bool exists(const std::string& p) { return platform::Lstat(p).has_value(); }

// A log handler that captures, and lets a test act at the moment one
// message is logged (on the logging thread).
class HookedCapture : public CaptureHandler {
 public:
  // The record is stored before the hook runs, so a hook finds it already captured. The code that
  // logged waits until the hook returns, which lets a test freeze a cycle at a chosen message.
  void Handle(const LogRecord& r) override {
    CaptureHandler::Handle(r);
    if (hook) hook(r);
  }
  std::function<void(const LogRecord&)> hook;
};

// The server's gc-check answers, per id, for every route family. An id
// without an answer gets 403 (a failure that is not "not found").
struct GCServer {
  // Guards the answer maps, which the request handlers read while a test may still be filling
  // them.
  std::mutex mu;
  std::map<std::string, FakeResponse> issues, chats, runs, tasks;
  // Batch answers: issue id -> result object (without "id").
  std::map<std::string, nlohmann::json> batch;
  std::function<void()> onChat;  // runs before each chat answer

  // The handlers keep a pointer to this object, so it must outlive the server. They look answers
  // up when a request arrives, so entries added after this call still count.
  void Install(test::FakeServer& server) {
    // Builds the handler of one route family. The pointer to member selects the map, so the four
    // families share one lookup.
    auto single = [this](std::map<std::string, FakeResponse> GCServer::*table, std::string prefix) {
      return [this, table, prefix](const test::RecordedRequest& r) {
        std::string id = r.path.substr(prefix.size());
        // For "/api/daemon/issues/single-1/gc-check" the rest after the prefix is
        // "single-1/gc-check", cut here to "single-1". With no further slash, find gives npos and
        // the whole rest is the id.
        id = id.substr(0, id.find('/'));
        // Called before the lock is taken: a hook may block for long, and the maps must stay open
        // to others meanwhile.
        if (table == &GCServer::chats && onChat) onChat();
        std::lock_guard l(mu);
        auto it = (this->*table).find(id);
        // The default must not be 404, which the collector reads as "object gone" and which would
        // remove a root whose answer a test forgot to set.
        return it == (this->*table).end() ? FakeResponse::Text(403, "forbidden") : it->second;
      };
    };
    server.RoutePrefix("GET", "/api/daemon/issues/", single(&GCServer::issues, "/api/daemon/issues/"));
    server.RoutePrefix("GET", "/api/daemon/chat-sessions/",
                       single(&GCServer::chats, "/api/daemon/chat-sessions/"));
    server.RoutePrefix("GET", "/api/daemon/autopilot-runs/",
                       single(&GCServer::runs, "/api/daemon/autopilot-runs/"));
    server.RoutePrefix("GET", "/api/daemon/tasks/", single(&GCServer::tasks, "/api/daemon/tasks/"));
    server.RoutePrefix("POST", "/api/daemon/workspaces/", [this](const test::RecordedRequest& r) {
      auto ids = nlohmann::json::parse(r.body)["issue_ids"];
      nlohmann::json out = {{"issues", nlohmann::json::array()}};
      std::lock_guard l(mu);
      for (const auto& id : ids) {
        auto it = batch.find(id.get<std::string>());
        // An id without an entry is left out of an otherwise successful answer. That is how a test
        // produces the case of an issue with no batch result.
        if (it == batch.end()) continue;
        nlohmann::json entry = it->second;
        entry["id"] = id;
        out["issues"].push_back(entry);
      }
      return FakeResponse::Json(200, out.dump());
    });
  }
};

// Supplies a daemon wired to the fake server, clock and log, plus helpers that lay out task roots.
// All ages count back from the fake clock, while files get their real writing time unless a test
// sets another.
class GCTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    // Points the temporary directory at one owned by the test, so a cycle that prunes stale
    // temporary directories does not reach those of the machine.
    SetEnv(test::kTempVar, tmp_.str());
    gc_.Install(server_);
    cfg_.WorkspacesRoot = root_.str();
    cfg_.ServerBaseURL = server_.URL();
    cfg_.GCEnabled = true;
    cfg_.GCInterval = 2h;
    cfg_.GCTTL = 24h;
    // Zero switches this TTL off, so by default an open issue's root is not removed for the age of
    // its run alone.
    cfg_.GCCompletedTaskTTL = 0s;
    cfg_.GCOrphanTTL = 72h;
    cfg_.GCArtifactTTL = 12h;
    cfg_.GCArtifactPatterns = {"node_modules", ".next", ".turbo"};
    cfg_.GCRepoTTL = 720h;
    cfg_.GCRepoMaintenanceEnabled = true;
    cfg_.GCCodexSessionTTL = 336h;
    cfg_.GCHermesMemoryTTL = 2160h;
    cfg_.GCHermesSessionTTL = 336h;
    Make();
  }
  // Builds the daemon from the current cfg_; tests call it again after changing a setting. Clock
  // and log capture are carried over, so records of the earlier daemon stay visible.
  void Make() {
    d_ = New(cfg_, Logger(capture_), clock_);
    d_->client->SetToken("t");
  }

  // A task root of workspace ws and task task, owned unless told.
  std::string Root(const std::string& ws, const std::string& task, bool owned = true) {
    std::string dir = execenv::PredictRootDir(root_.str(), ws, "", task, "");
    EXPECT_TRUE(platform::MkdirAll(dir, 0755));
    // Written plainly: the owner writer's flush to disk costs milliseconds
    // per root, and one test makes five hundred.
    if (owned) Owner(dir, ws, task);
    return dir;
  }
  // Writes the ownership record that the collector compares with the directory. Tests also call it
  // with a foreign task name to make the two disagree.
  void Owner(const std::string& dir, const std::string& ws, const std::string& task) {
    nlohmann::json j = {{"workspace_id", ws}, {"task_id", task}};
    EXPECT_TRUE(platform::WriteFile(platform::JoinPath({dir, ".task_owner"}), j.dump(), 0644));
  }
  std::string At(Duration ago) { return FormatRFC3339(clock_.Now() - ago); }
  // A record; completedAgo < 0 leaves completed_at out.
  void Meta(const std::string& dir, nlohmann::json fields, Duration completedAgo) {
    if (completedAgo >= Duration::zero()) fields["completed_at"] = At(completedAgo);
    // A fatal assertion inside a helper leaves only the helper, so the test goes on after a
    // failure here.
    ASSERT_TRUE(platform::WriteFile(platform::JoinPath({dir, ".gc_meta.json"}), fields.dump(), 0644));
  }
  // Call this after the last write into a directory, since creating an entry renews the
  // directory's modification time and would make it young again.
  void Age(const std::string& path, Duration ago) {
    ASSERT_TRUE(platform::Chtimes(path, clock_.Now() - ago, clock_.Now() - ago));
  }
  // Puts a file "f" of five bytes into the directory, so that removal has bytes to count and
  // survival can be checked by the file as well as the directory.
  void Dir(const std::string& dir, const std::string& rel) {
    ASSERT_TRUE(platform::MkdirAll(platform::JoinPath({dir, rel}), 0755));
    ASSERT_TRUE(platform::WriteFile(platform::JoinPath({dir, rel, "f"}), "12345", 0644));
  }
  // Without a category the key is absent from the answer, and the status alone decides.
  static nlohmann::json Answer(const std::string& status, const std::string& updatedAt, const std::string& cat = "") {
    nlohmann::json j = {{"status", status}, {"updated_at", updatedAt}};
    if (!cat.empty()) j["category"] = cat;
    return j;
  }
  // The fields of the one "gc: cycle complete" record, in order.
  std::vector<std::pair<std::string, std::string>> Summary() {
    std::vector<std::pair<std::string, std::string>> out;
    auto r = capture_->Find("gc: cycle complete");
    if (r) {
      for (const auto& f : r->fields) out.emplace_back(f.key, f.value.Text());
    }
    return out;
  }
  std::string SummaryField(const std::string& key) {
    for (const auto& [k, v] : Summary()) {
      if (k == key) return v;
    }
    return "";
  }

  test::TempDir tmp_{"kelm-gc-tmp-"};
  test::TempDir root_{"kelm-gc-root-"};
  GCServer gc_;  // outlives the server, whose handlers use it
  test::FakeServer server_;
  // Now, so that files made by the test have the ages the test gives them.
  FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<HookedCapture> capture_ = std::make_shared<HookedCapture>();
  Config cfg_;
  // Declared last and therefore released first, while the server, clock and directories it works
  // with still exist.
  std::shared_ptr<Daemon> d_;
};

// One cycle over a fixture of roots, one per rule; each row says what must
// be left of its root.
TEST_F(GCTest, DecisionTableOverOneCycle) {
  enum Outcome { kRemoved, kKept, kArtifactsGone, kManagedGone };
  struct Row {
    std::string name;
    Outcome want;
    std::string dir;
  };
  std::vector<Row> rows;
  auto add = [&](std::string name, Outcome want, std::string dir) {
    rows.push_back({std::move(name), want, std::move(dir)});
  };
  const std::string ws = "ws-0001";
  const std::string managed = platform::JoinPath({"codex-home", ".sandbox-bin"});
  int n = 0;
  // Makes an issue root and its batch answer. A null answer stores nothing, so the server leaves
  // the issue out. The counter is shared with kindRoot, which keeps task names distinct: the first
  // call gives "task-0001" with "issue-1".
  auto issueRoot = [&](nlohmann::json answer, Duration completedAgo, bool local = false) {
    std::string task = fmt::format("task-{:04}", ++n), issue = fmt::format("issue-{}", n);
    std::string dir = Root(ws, task);
    nlohmann::json meta = {{"kind", "issue"}, {"issue_id", issue}, {"task_id", task}, {"workspace_id", ws}};
    if (local) meta["local_directory"] = true;
    Meta(dir, meta, completedAgo);
    std::lock_guard l(gc_.mu);
    if (!answer.is_null()) gc_.batch[issue] = answer;
    return dir;
  };
  // Makes a root of another kind, its run completed 1 h ago. The task name is returned because
  // quick-create roots are looked up by it.
  auto kindRoot = [&](const std::string& kind, const std::string& idKey, std::string id) {
    std::string task = fmt::format("task-{:04}", ++n);
    std::string dir = Root(ws, task);
    nlohmann::json meta = {{"kind", kind}, {"task_id", task}, {"workspace_id", ws}};
    // The "task_id" key is already set above; writing the empty id passed for quick-create roots
    // would wipe it out.
    if (!idKey.empty() && idKey != "task_id") meta[idKey] = id;
    Meta(dir, meta, 1h);
    return std::make_pair(dir, task);
  };

  nlohmann::json found = {{"found", true}};
  // Merges b into a copy of a; where both have a key, the value of b wins.
  auto with = [](nlohmann::json a, const nlohmann::json& b) {
    a.update(b);
    return a;
  };
  // The status "in_review" is still open, so only the category "done" can finish this issue. Its
  // 25 h then exceed the GCTTL of 24 h.
  add("finished by category after GCTTL", kRemoved,
      issueRoot(with(found, Answer("in_review", At(25h), "done")), 1h));
  add("finished by status alone after GCTTL", kRemoved, issueRoot(with(found, Answer("cancelled", At(25h))), 1h));
  add("finished within GCTTL", kKept, issueRoot(with(found, Answer("done", At(23h))), 1h));
  add("zero updated_at counts as very old", kRemoved, issueRoot(with(found, Answer("done", "")), 1h));
  // The reverse case: status "done" and 48 h would remove the root, but the category "started"
  // says the issue is open.
  add("category decides over status", kKept, issueRoot(with(found, Answer("done", At(48h), "started")), 1h));
  {
    std::string dir = issueRoot({{"found", false}}, 1h);
    // 73 h is just past the orphan TTL of 72 h. The time is set after the record was written,
    // which would have renewed it.
    Age(dir, 73h);
    add("issue not found: old root is an orphan", kRemoved, dir);
  }
  {
    // The run ended 13 h ago, past the 12 h artifact TTL, while the issue is open and the
    // completed-task TTL is off. So node_modules goes, and its neighbour src/lib must survive.
    std::string dir = issueRoot(with(found, Answer("in_progress", At(1h))), 13h);
    Dir(dir, "src/node_modules/pkg");
    Dir(dir, "src/lib");
    add("artifacts after 12 h, root kept", kArtifactsGone, dir);
  }
  {
    // The negative age leaves completed_at out, so the age has to come from the record file, set
    // to 73 h below. Such a root loses only managed artifacts; its node_modules stays.
    std::string dir = issueRoot(with(found, Answer("in_progress", At(1h))), -1s);
    Dir(dir, managed);
    Dir(dir, "node_modules");
    Age(platform::JoinPath({dir, ".gc_meta.json"}), 73h);
    add("legacy record: managed artifacts only", kManagedGone, dir);
  }
  {
    // The null answer makes the batch reply omit this issue. The managed artifacts still go, the
    // run being 13 h old, but the root stays.
    std::string dir = issueRoot(nlohmann::json(), 13h);
    Dir(dir, managed);
    add("no batch result: managed-artifact fallback", kManagedGone, dir);
  }
  {
    // A finished issue 48 h old would normally lose its whole root. With a local directory only
    // the artifacts go, even though the run ended just 1 h ago.
    std::string dir = issueRoot(with(found, Answer("done", At(48h))), 1h, /*local=*/true);
    Dir(dir, "node_modules");
    add("local directory: finished issue cleans artifacts only", kArtifactsGone, dir);
  }
  {
    // An issue record without a workspace id takes the single check.
    std::string task = fmt::format("task-{:04}", ++n);
    // This record has neither kind nor workspace id, so its answer goes into the single-issue map
    // and not into the batch.
    std::string dir = Root(ws, task);
    Meta(dir, {{"issue_id", "single-1"}, {"task_id", task}}, 1h);  // no kind: an issue record
    std::lock_guard l(gc_.mu);
    gc_.issues["single-1"] = FakeResponse::Json(200, Answer("done", At(30h)).dump());
    add("single issue check, kind defaulted", kRemoved, dir);
  }
  {
    auto [dir, task] = kindRoot("chat", "chat_session_id", "chat-gone");
    gc_.chats["chat-gone"] = FakeResponse::Text(404, "not found");
    add("chat answered 404: removed at once", kRemoved, dir);
  }
  {
    auto [dir, task] = kindRoot("chat", "chat_session_id", "chat-new");
    gc_.chats["chat-new"] = FakeResponse::Json(200, Answer("archived", At(1h)).dump());
    add("archived chat within GCTTL", kKept, dir);
  }
  {
    auto [dir, task] = kindRoot("chat", "chat_session_id", "chat-old");
    gc_.chats["chat-old"] = FakeResponse::Json(200, Answer("archived", At(25h)).dump());
    add("archived chat after GCTTL", kRemoved, dir);
  }
  {
    auto [dir, task] = kindRoot("chat", "chat_session_id", "chat-active");
    // The answer is 400 h old, far beyond GCTTL, yet an active session is kept whatever its age.
    gc_.chats["chat-active"] = FakeResponse::Json(200, Answer("active", At(400h)).dump());
    add("active chat", kKept, dir);
  }
  {
    auto [dir, task] = kindRoot("chat", "chat_session_id", "chat-garbled");
    // "yesterday" is not RFC 3339 and fails to parse, which keeps the root. An empty text would
    // instead read as the zero time, which counts as very old.
    gc_.chats["chat-garbled"] = FakeResponse::Json(200, Answer("archived", "yesterday").dump());
    add("archived chat with an undecodable time", kKept, dir);
  }
  {
    auto [dir, task] = kindRoot("chat", "chat_session_id", "chat-500");
    // The answer is 401. Unlike a 404 it says nothing about whether the session still exists, so
    // the root has to stay.
    gc_.chats["chat-500"] = FakeResponse::Text(401, "expired");
    add("chat check failing otherwise", kKept, dir);
  }
  {
    auto [dir, task] = kindRoot("autopilot_run", "autopilot_run_id", "run-done");
    // The empty completed_at reads as the zero time, so a terminal status is enough for removal
    // here.
    gc_.runs["run-done"] = FakeResponse::Json(200, R"({"status":"issue_created","completed_at":""})");
    add("terminal autopilot run", kRemoved, dir);
  }
  {
    auto [dir, task] = kindRoot("autopilot_run", "autopilot_run_id", "run-live");
    gc_.runs["run-live"] = FakeResponse::Json(200, R"({"status":"running","completed_at":""})");
    add("running autopilot run", kKept, dir);
  }
  {
    auto [dir, task] = kindRoot("quick_create", "task_id", "");
    gc_.tasks[task] = FakeResponse::Json(200, R"({"status":"failed","completed_at":""})");
    add("terminal quick-create task", kRemoved, dir);
  }
  {
    auto [dir, task] = kindRoot("quick_create", "task_id", "");
    gc_.tasks[task] = FakeResponse::Json(200, R"({"status":"running","completed_at":""})");
    add("running quick-create task", kKept, dir);
  }
  {
    auto [dir, task] = kindRoot("mystery", "", "");
    Age(dir, 73h);
    add("unknown kind, old: orphan", kRemoved, dir);
  }
  {
    std::string dir = Root(ws, fmt::format("task-{:04}", ++n));
    Age(dir, 73h);
    add("no record, owned, old: orphan", kRemoved, dir);
  }
  {
    std::string dir = Root(ws, fmt::format("task-{:04}", ++n));
    // 71 h is one hour short of the orphan TTL; together with the 73 h row above this brackets the
    // 72 h limit.
    Age(dir, 71h);
    add("no record, owned, young", kKept, dir);
  }
  {
    std::string dir = Root(ws, fmt::format("task-{:04}", ++n), /*owned=*/false);
    Dir(dir, "work");
    // Far older than any TTL in use, so age cannot be what keeps this root; the absent owner
    // record is.
    Age(dir, 400h);
    add("no record, no owner: never touched", kKept, dir);
  }
  {
    // The owner record names another task than the directory does.
    std::string dir = Root(ws, fmt::format("task-{:04}", ++n), /*owned=*/false);
    Owner(dir, ws, "someone-else");
    // The session named here is answered 404, which would remove the root at once if the owner
    // record agreed with the directory.
    Meta(dir, {{"kind", "chat"}, {"chat_session_id", "chat-gone"}, {"workspace_id", ws}}, 1h);
    add("record naming another task: untouched", kKept, dir);
  }
  {
    std::string dir = Root(ws, fmt::format("task-{:04}", ++n));
    Meta(dir, {{"kind", "chat"}, {"chat_session_id", "chat-gone"}, {"workspace_id", ws}}, 1h);
    // Must come before the cycle starts. The session is again the one answered 404, so only the
    // active mark protects this root.
    d_->markActiveEnvRoot(dir);
    add("active root", kKept, dir);
  }
  // A link where a root would be is neither entered nor removed.
  const std::string target = Root(ws, "link-target-9999");
  // The target is a root of its own, kept because its session was archived only 1 h ago. Its loss
  // would therefore mean that the link had been followed.
  Meta(target, {{"kind", "chat"}, {"chat_session_id", "chat-new"}, {"workspace_id", ws}}, 1h);
  const std::string link = platform::JoinPath({root_.str(), "ws-link", "t-1"});
  ASSERT_TRUE(platform::MkdirAll(platform::DirPath(link), 0755));
  // Where no link can be made (wine), the other rows still count.
  const bool linked = platform::testing::MakeLink(target, link);
#ifndef _WIN32
  ASSERT_TRUE(linked);
#endif

  d_->runGC(Background());

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    switch (r.want) {
      case kRemoved:
        EXPECT_FALSE(exists(r.dir));
        break;
      case kKept:
        EXPECT_TRUE(exists(r.dir));
        break;
      case kArtifactsGone:
        EXPECT_TRUE(exists(r.dir));
        // The rows with this outcome put node_modules in different places, one below src and one
        // at the top, so both paths are checked for each.
        EXPECT_FALSE(exists(platform::JoinPath({r.dir, "src", "node_modules"})) ||
                     exists(platform::JoinPath({r.dir, "node_modules"})));
        if (exists(platform::JoinPath({r.dir, "src"}))) {
          EXPECT_TRUE(exists(platform::JoinPath({r.dir, "src", "lib", "f"})));
        }
        break;
      case kManagedGone:
        EXPECT_TRUE(exists(r.dir));
        EXPECT_FALSE(exists(platform::JoinPath({r.dir, managed})));
        // Only the legacy row created a node_modules directory; the other row with this outcome
        // has none to look for.
        if (r.name.starts_with("legacy")) {
          EXPECT_TRUE(exists(platform::JoinPath({r.dir, "node_modules", "f"})));
        }
        break;
    }
  }
  if (linked) {
    EXPECT_TRUE(exists(link));
  }
  EXPECT_TRUE(exists(target));
  EXPECT_GE(capture_->Count("gc: skipping directory without valid task ownership"), 1u);
  EXPECT_EQ(capture_->Count("gc: refusing to mutate unowned task directory"), 1u);
  // The active root cost no request.
  EXPECT_EQ(server_.RequestsTo("/api/daemon/chat-sessions/chat-gone/gc-check").size(), 2u);
  // Of the eleven rows marked kRemoved, three are orphans: the issue not found, the unknown kind
  // and the old root without a record. The other eight count as cleaned.
  EXPECT_EQ(SummaryField("cleaned"), "8");
  EXPECT_EQ(SummaryField("orphaned"), "3");
  // Two rows lose pattern artifacts and two lose managed ones, which gives four roots here and two
  // directories for each label in by_pattern.
  EXPECT_EQ(SummaryField("artifact_dirs"), "4");
  EXPECT_EQ(SummaryField("by_pattern"), "map[managed:codex-home/.sandbox-bin:2 node_modules:2]");
}

// The completed-task TTL removes an open issue's root only when positive,
// and the local-directory rule keeps such a root whole whatever happens.
TEST_F(GCTest, OpenIssueAndLocalDirectoryTTLs) {
  struct Case {
    Duration completedTaskTTL;
    Duration artifactTTL;
    bool local;
    bool wantRootGone;
    bool wantArtifactsGone;
  };
  const Case cases[] = {
      {336h, 12h, false, true, true},   // 14 d: removed 15 days after the run
      {0s, 12h, false, false, true},    // off: kept, artifacts cleaned
      {336h, 12h, true, false, true},   // local directory: never whole
      {336h, 0s, true, false, false},   // local directory, no artifact TTL: untouched
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    cfg_.GCCompletedTaskTTL = c.completedTaskTTL;
    cfg_.GCArtifactTTL = c.artifactTTL;
    Make();
    // Each case gets its own task and issue, because kept roots of earlier cases take part in
    // later cycles. The second root, for example, is past its TTL once the third case sets 336 h,
    // so each root is checked right after its own cycle.
    const std::string ws = "ws-open", task = fmt::format("open-{:04}", ++n), issue = fmt::format("i-{}", n);
    std::string dir = Root(ws, task);
    nlohmann::json meta = {{"kind", "issue"}, {"issue_id", issue}, {"task_id", task}, {"workspace_id", ws}};
    if (c.local) meta["local_directory"] = true;
    // 15 days are 360 h, past the 336 h TTL. The issue itself was updated 1 h ago, so the removal
    // must be measured from the end of the run.
    Meta(dir, meta, 15 * 24h);
    Dir(dir, "node_modules");
    {
      std::lock_guard l(gc_.mu);
      gc_.batch[issue] = {{"found", true}, {"status", "todo"}, {"updated_at", At(1h)}};
    }
    d_->runGC(Background());
    EXPECT_EQ(!exists(dir), c.wantRootGone);
    if (!c.wantRootGone) {
      EXPECT_EQ(!exists(platform::JoinPath({dir, "node_modules"})), c.wantArtifactsGone);
    }
  }
}

TEST_F(GCTest, BatchesSlicesFallbackAndFailure) {
  const std::string ws = "ws-batch";
  std::vector<std::string> many;
  // These 501 roots carry 500 distinct issue ids, since the second repeats iss-0. The extra root
  // below adds one more, so 501 ids are split into requests of 500 and 1.
  for (int i = 0; i < 501; ++i) {
    std::string task = fmt::format("b-{:04}", i);
    std::string dir = Root(ws, task);
    many.push_back(dir);
    // Two roots share issue 0: it is asked once.
    Meta(dir, {{"kind", "issue"}, {"issue_id", fmt::format("iss-{}", i == 1 ? 0 : i)}, {"workspace_id", ws}}, 1h);
  }
  std::string extra = Root(ws, "b-0501");
  Meta(extra, {{"kind", "issue"}, {"issue_id", "iss-501"}, {"workspace_id", ws}}, 1h);
  d_->runGC(Background());
  auto posts = server_.RequestsTo("/api/daemon/workspaces/ws-batch/issues/gc-check");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(posts[0].body)["issue_ids"].size(), 500u);
  EXPECT_EQ(nlohmann::json::parse(posts[1].body)["issue_ids"].size(), 1u);
  std::set<std::string> asked;
  for (const auto& p : posts) {
    const auto body = nlohmann::json::parse(p.body);
    for (const auto& id : body["issue_ids"]) asked.insert(id.get<std::string>());
  }
  EXPECT_EQ(asked.size(), 501u) << "each distinct id asked once";

  // A failed batch keeps its roots, even a finished issue's.
  test::FakeServer failing;
  failing.RoutePrefix("POST", "/api/daemon/workspaces/",
                      [](const test::RecordedRequest&) { return FakeResponse::Text(403, "no"); });
  // Would report the issue as finished and so cause its removal. It exists to show that a refused
  // batch does not fall back to single checks.
  failing.RoutePrefix("GET", "/api/daemon/issues/", [&](const test::RecordedRequest&) {
    return FakeResponse::Json(200, Answer("done", At(48h)).dump());
  });
  cfg_.ServerBaseURL = failing.URL();
  Make();
  d_->runGC(Background());
  EXPECT_TRUE(exists(extra));
  auto warn = capture_->Find("gc: batch issue check failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Find("workspace")->Text(), ws);
  // The 501 ids still make two requests, and each failed one logs its own warning.
  EXPECT_EQ(capture_->Count("gc: batch issue check failed"), 2u);
  EXPECT_TRUE(failing.RequestsTo("/api/daemon/issues/iss-501/gc-check").empty());

  // Leaves only the extra root, so the next cycle does not send a single check for each of the
  // others.
  for (const auto& dir : many) ASSERT_TRUE(platform::RemoveAll(dir));
  // A server without the batch route answers "404 page not found": the
  // client switches to single checks, which reach the same rule.
  test::FakeServer legacy;
  legacy.RoutePrefix("POST", "/api/daemon/workspaces/",
                     [](const test::RecordedRequest&) { return FakeResponse::Text(404, "404 page not found"); });
  legacy.RoutePrefix("GET", "/api/daemon/issues/", [&](const test::RecordedRequest& r) {
    if (r.path.find("iss-501") != std::string::npos) return FakeResponse::Json(200, Answer("done", At(48h)).dump());
    return FakeResponse::Json(200, Answer("todo", At(1h)).dump());
  });
  cfg_.ServerBaseURL = legacy.URL();
  Make();
  d_->runGC(Background());
  EXPECT_FALSE(exists(extra));
  EXPECT_EQ(legacy.RequestsTo("/api/daemon/issues/iss-501/gc-check").size(), 1u);
}

TEST_F(GCTest, CancellationCountsUnhandledCandidatesAsSkipped) {
  const std::string ws = "ws-cancel";
  std::vector<issueGCCandidate> list;
  for (int i = 0; i < 3; ++i) {
    std::string dir = Root(ws, fmt::format("c-{:04}", i));
    // The candidates carry their records in memory, so no record file is needed on disk. All three
    // name the issue "x".
    list.push_back({dir, execenv::GCMeta{"issue", "x", "", "", "", ws, {}, false}});
  }
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so no candidate is handled: each must count as skipped and no
  // request may go out.
  cancel();
  cleanup::gcStats stats;
  EXPECT_EQ(d_->gcWorkspaceIssues(ctx, ws, list, stats), 0);
  EXPECT_EQ(stats.skipped, 3);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(GCTest, ReservationsGuardTheRootAgainstTasks) {
  const std::string ws = "ws-res";
  std::string held = Root(ws, "r-0001");
  Meta(held, {{"kind", "chat"}, {"chat_session_id", "gone"}, {"workspace_id", ws}}, 1h);
  std::string taken = Root(ws, "r-0002");
  Meta(taken, {{"kind", "chat"}, {"chat_session_id", "gone"}, {"workspace_id", ws}}, 1h);
  gc_.chats["gone"] = FakeResponse::Text(404, "not found");

  // Reserved elsewhere already: skipped, no log.
  auto [release, ok] = d_->reserveEnvRootForGC(held);
  ASSERT_TRUE(ok);
  // A task that marks the root while the collector removes it waits until
  // the reservation ends.
  std::atomic<bool> marked{false};
  std::thread task;
  capture_->hook = [&](const LogRecord& r) {
    // Reacts to the removal message only. It must fire once, since assigning to a std::thread that
    // is still joinable ends the program; one removable root ensures that.
    if (r.message != "gc: removed") return;
    task = std::thread([&] {
      d_->markActiveEnvRoot(taken);
      marked = true;
    });
    // Gives the marking thread time to slip through. If that thread is slow to start, the check
    // may miss an error but cannot report a false one.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(marked.load()) << "the mark must wait for the release";
  };
  d_->runGC(Background());
  // Shows that the hook ran at all; otherwise the checks on the mark would prove nothing.
  ASSERT_TRUE(task.joinable());
  task.join();
  EXPECT_TRUE(marked.load());
  d_->unmarkActiveEnvRoot(taken);
  EXPECT_FALSE(exists(taken));
  EXPECT_TRUE(exists(held));
  release();
  EXPECT_EQ(SummaryField("cleaned"), "1");
  EXPECT_EQ(SummaryField("skipped"), "1");
}

TEST_F(GCTest, CycleSummaryAndEmptyCases) {
  // Nothing on disk: no request, no pruning, no log at all.
  std::string stale = tmp_ / "kelm-task-stale";
  ASSERT_TRUE(platform::MkdirAll(stale, 0700));
  ASSERT_TRUE(platform::WriteFile(platform::JoinPath({stale, ".task_lock"}), "", 0644));
  // With no workspaces root the cycle ends before it prunes temporary directories, so the stale
  // directory above must still be there.
  cfg_.WorkspacesRoot = root_ / "missing";
  Make();
  d_->runGC(Background());
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(exists(stale));
  EXPECT_TRUE(capture_->Records().empty());

  // A cycle that reclaims nothing logs nothing.
  cfg_.WorkspacesRoot = root_.str();
  Make();
  std::string kept = Root("ws-a", "k-0001");
  Meta(kept, {{"kind", "chat"}, {"chat_session_id", "live"}, {"workspace_id", "ws-a"}}, 1h);
  gc_.chats["live"] = FakeResponse::Json(200, Answer("active", At(1h)).dump());
  ASSERT_TRUE(platform::Remove(platform::JoinPath({stale, ".task_lock"})));  // pre-lock now: left in place
  std::string emptyWS = root_ / "ws-empty";
  ASSERT_TRUE(platform::MkdirAll(emptyWS, 0755));
  d_->runGC(Background());
  EXPECT_EQ(capture_->Count("gc: cycle complete"), 0u);

  // A cycle that reclaims: the summary's fields in their order; the
  // workspace directory it emptied goes, the one empty before stays.
  std::string gone = Root("ws-b", "g-0001");
  Meta(gone, {{"kind", "chat"}, {"chat_session_id", "dead"}, {"workspace_id", "ws-b"}}, 1h);
  Dir(gone, "node_modules");
  gc_.chats["dead"] = FakeResponse::Text(404, "not found");
  d_->runGC(Background());
  std::vector<std::string> keys;
  for (const auto& [k, v] : Summary()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cleaned", "orphaned", "skipped", "artifact_dirs", "artifact_removed",
                                            "codex_session_stores_reclaimed", "hermes_memory_stores_reclaimed",
                                            "hermes_session_stores_reclaimed", "repo_caches_reclaimed",
                                            "task_temp_dirs_reclaimed", "task_root_index_entries_reclaimed",
                                            "bytes_reclaimed", "by_pattern"}));
  EXPECT_EQ(SummaryField("cleaned"), "1");
  EXPECT_EQ(SummaryField("skipped"), "1");
  // The removed root held at least the five bytes of the file in node_modules.
  EXPECT_NE(SummaryField("bytes_reclaimed"), "0");
  auto removed = capture_->Find("gc: eligible for cleanup");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Find("reason")->Text(), "session not accessible (hard-deleted)");
  EXPECT_FALSE(exists(platform::DirPath(gone)));
  EXPECT_TRUE(exists(emptyWS));
  EXPECT_TRUE(exists(platform::DirPath(kept)));
}

TEST_F(GCTest, RemovalDropsTheStableIndexRecord) {
  const std::string ws = "ws-idx", task = "t-idx-0001";
  // Resolving, unlike the prediction used by Root, also leaves an index record for the task, which
  // is what this test follows.
  auto resolved = execenv::ResolveRootDir(root_.str(), ws, "", task, "");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  ASSERT_TRUE(platform::MkdirAll(*resolved, 0755));
  Owner(*resolved, ws, task);
  Meta(*resolved, {{"kind", "chat"}, {"chat_session_id", "dead"}, {"workspace_id", ws}}, 1h);
  gc_.chats["dead"] = FakeResponse::Text(404, "not found");
  // Without this check the last expectation would also pass if the record had never been written.
  ASSERT_TRUE(exists(execenv::taskRootRecordDir(root_.str(), ws, task)));
  d_->runGC(Background());
  EXPECT_FALSE(exists(*resolved));
  EXPECT_FALSE(exists(execenv::taskRootRecordDir(root_.str(), ws, task)));
}

TEST_F(GCTest, LoopTimingAndCollapsedTicks) {
  std::string dir = Root("ws-loop", "l-0001");
  Meta(dir, {{"kind", "chat"}, {"chat_session_id", "slow"}, {"workspace_id", "ws-loop"}}, 1h);
  gc_.chats["slow"] = FakeResponse::Json(200, Answer("active", At(1h)).dump());
  // Every cycle asks about the chat once; the second cycle's question is
  // held until the test lets it go, so the cycle outlasts two ticks.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool hold = true, held = false;
  };
  auto gate = std::make_shared<Gate>();
  // The shared pointer is copied into the hook, so a handler that is still running keeps the gate
  // alive after the test body ends.
  gc_.onChat = [gate] {
    std::unique_lock l(gate->mu);
    if (++gate->calls == 2) {
      gate->held = true;
      gate->cv.notify_all();
      // Waiting releases the mutex, so the test can see held and open the gate. The time limit
      // keeps a failed test from hanging forever.
      gate->cv.wait_for(l, kelm::test::kHangGuard, [&] { return !gate->hold; });
    }
  };
  auto open = [gate] {
    std::lock_guard l(gate->mu);
    gate->hold = false;
    gate->cv.notify_all();
  };
  // Timers that exist before the loop starts are counted first, so that "one more" below can only
  // mean the loop's own timer.
  const size_t idle = clock_.PendingTimers();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, ctx = ctx] { d_->gcLoop(ctx); });
  // Also covers an early return from a failed assertion. The gate opens first because the loop may
  // be stuck in the held request; then it is cancelled and joined. Without the join, destroying
  // the running thread would end the program.
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] {
    open();
    cancel();
    loop.join();
  }};
  // The loop must have set its timer before the clock moves; otherwise the advance passes unseen
  // and the 30 s start counting later.
  ASSERT_TRUE(clock_.BlockUntil(idle + 1));
  clock_.Advance(29s);
  EXPECT_FALSE(server_.WaitForRequests(1, 100ms)) << "nothing before 30 s";
  clock_.Advance(1s);
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_TRUE(clock_.BlockUntil(idle + 1));  // the ticker, after the first cycle
  clock_.Advance(2h);
  {
    std::unique_lock l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, kelm::test::kHangGuard, [&] { return gate->held; }));
  }
  clock_.Advance(2h);  // due while the cycle runs: taken after it
  // The ticks fall 2, 4 and 6 h after the ticker starts. The first begins the held cycle, the
  // second waits for its end and the third finds one already waiting. So the total rises to three
  // requests, not four.
  clock_.Advance(2h);  // dropped
  open();
  ASSERT_TRUE(server_.WaitForRequests(3));
  EXPECT_FALSE(server_.WaitForRequests(4, 300ms)) << "exactly one cycle follows the long one";
  // A fresh tick brings the fourth request, which shows that the loop keeps its rhythm after
  // dropping one.
  clock_.Advance(2h);
  EXPECT_TRUE(server_.WaitForRequests(4));
  auto started = capture_->Find("gc: started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Find("interval")->Text(), "2h0m0s");
  EXPECT_EQ(started->Find("artifact_patterns")->Text(), "[node_modules .next .turbo]");
  EXPECT_EQ(started->Find("managed_artifact_subpaths")->Text(),
            "[" + platform::JoinPath({"codex-home", ".sandbox-bin"}) + "]");
}

TEST_F(GCTest, DisabledAndNonPositiveInterval) {
  cfg_.GCEnabled = false;
  Make();
  // Runs on the test's own thread with a context that is never cancelled, so the test gets past
  // this line only if a disabled loop returns at once.
  d_->gcLoop(Background());
  EXPECT_EQ(capture_->Messages(), std::vector<std::string>{"gc: disabled"});

  cfg_.GCEnabled = true;
  cfg_.GCInterval = 0s;
  Make();
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled beforehand, so the loop logs its start with the replaced interval and then returns
  // instead of waiting.
  cancel();
  d_->gcLoop(ctx);
  EXPECT_EQ(capture_->Count("gc: interval must be positive; using the default"), 1u);
  EXPECT_EQ(capture_->Find("gc: started")->Find("interval")->Text(), "2h0m0s");
}

// Not garbage collection, but the same workspaces root: the marker that
// makes kelm run below it count as run inside a daemon-managed task.
TEST_F(GCTest, WorkspacesRootMarkerIsWrittenOrWarnedAbout) {
  d_->ensureWorkspacesRootMarker();
  auto text = platform::ReadFile(platform::JoinPath({root_.str(), ".kelm", "daemon_task_context.json"}));
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::json::parse(*text)["managed_by"], "kelm-daemon-task");
  EXPECT_EQ(capture_->Count("workspaces root marker not written; CLI fail-closed guard limited to task workdirs"), 0u);
  // An empty root leaves no place for the marker. The failure shows up as one warning, and the
  // count was zero until here.
  cfg_.WorkspacesRoot = "";
  Make();
  d_->ensureWorkspacesRootMarker();
  EXPECT_EQ(capture_->Count("workspaces root marker not written; CLI fail-closed guard limited to task workdirs"), 1u);
}

TEST(GCRulesTest, LifecycleTimesAndRounding) {
  struct L {
    const char* status;
    const char* category;
    bool finished, known;
  };
  for (const L& c : {L{"done", "", true, true}, L{"cancelled", "", true, true}, L{"todo", "", false, true},
                     L{"weird", "", false, false}, L{"done", "started", false, true}, L{"todo", "closed", true, true},
                     L{"todo", "other", false, true}, L{"", "", false, false}}) {
    auto got = cleanup::issueGCLifecycle(c.status, c.category);
    EXPECT_EQ(got.finished, c.finished) << c.status << "/" << c.category;
    EXPECT_EQ(got.known, c.known) << c.status << "/" << c.category;
  }
  auto t = cleanup::parseServerTime("2024-03-01T10:00:00.5+02:00");
  ASSERT_TRUE(t);
  // The half second is dropped, and the time prints in its own +02:00 zone rather than being
  // converted to UTC.
  EXPECT_EQ(cleanup::formatGCTime(*t), "2024-03-01T10:00:00+02:00");
  EXPECT_EQ(cleanup::formatGCTime(*cleanup::parseServerTime("")), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(cleanup::parseServerTime("soon"));
  EXPECT_EQ(cleanup::roundToHour(90min), 2h);
  EXPECT_EQ(cleanup::roundToHour(89min), 1h);
  // Minus 90 minutes is minus 1.5 h, and a half goes away from zero, so the result is -2 h and not
  // -1 h.
  EXPECT_EQ(cleanup::roundToHour(-90min), -2h);
  EXPECT_EQ(cleanup::formatCountMap({{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
}

}  // namespace
}  // namespace gc_test
}  // namespace kelm::daemon
