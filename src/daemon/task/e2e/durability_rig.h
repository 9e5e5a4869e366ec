#pragma once
// What the crash and leak tests of the daemon share: a rig with one ACP
// runtime, a server that records the terminal reports it accepts (and may
// hold its answer back), the daemon's report queue on disk, the processes a
// run left, and the work-directory locks. Test code only; Linux (it reads
// /proc).

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/proc_scan.h"
#include "support/daemon_rig.h"
#include "support/local_checks.h"

namespace kelm::daemon::durability {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A count from the environment (the full runs of scripts/durability.sh set
// them), else def.
inline int countFromEnv(const char* name, int def) {
  std::string v = platform::Getenv(name);
  if (v.empty()) return def;
  int n = std::atoi(v.c_str());
  return n > 0 ? n : def;
}

// A process named by pid and start time, so a reused pid never counts.
struct NamedProcess {
  pid_t pid = 0;
  uint64_t start = 0;
  bool alive() const {
    auto p = platform::ReadProcInfo(pid);
    return p && p->alive() && p->start_time == start;
  }
};

inline std::vector<NamedProcess> namedProcesses(const std::vector<pid_t>& pids) {
  std::vector<NamedProcess> out;
  for (pid_t pid : pids) {
    if (auto p = platform::ReadProcInfo(pid); p && p->alive()) out.push_back({pid, p->start_time});
  }
  return out;
}

inline int stillAlive(const std::vector<NamedProcess>& ps) {
  int n = 0;
  for (const auto& p : ps) n += p.alive() ? 1 : 0;
  return n;
}

// The terminal reports the server has accepted, by task: every body that
// reached it, in order. A report redelivered after a kill that cut off the
// server's answer arrives again with the same body; a different body for the
// same task would be a fault.
class ReportLedger {
 public:
  // Answers the task's complete and fail routes; the answer is held back by
  // hold (the daemon may be killed while it waits for it).
  void Serve(test::FakeServer& server, const std::string& taskID) {
    for (const char* kind : {"complete", "fail"}) {
      server.RouteFunc("POST", fmt::format("/api/daemon/tasks/{}/{}", taskID, kind),
                       [this, taskID, kind](const test::RecordedRequest& r) {
                         std::lock_guard l(mu_);
                         bodies_[taskID].push_back(std::string(kind) + " " + r.body);
                         auto resp = test::FakeResponse::Json(200, "{}");
                         if (taskID == held_) resp.delay = hold_;
                         return resp;
                       });
    }
  }
  void Hold(const std::string& taskID, std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    held_ = taskID;
    hold_ = d;
  }
  std::vector<std::string> Bodies(const std::string& taskID) const {
    std::lock_guard l(mu_);
    auto it = bodies_.find(taskID);
    return it == bodies_.end() ? std::vector<std::string>{} : it->second;
  }
  std::map<std::string, std::vector<std::string>> All() const {
    std::lock_guard l(mu_);
    return bodies_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> bodies_;
  std::string held_;
  std::chrono::milliseconds hold_{0};
};

// The daemon's report queue: every namespace directory under the
// workspaces root.
struct QueueState {
  // Of whole, valid report files, and of interrupted writes (".*.tmp") that
  // were whole when the writer died: the next listing adopts those as
  // queued reports, so they are due for delivery too.
  std::vector<std::string> taskIDs;
  std::vector<std::string> damaged;  // report files that do not read as a whole record
  int tempFiles = 0;                 // interrupted writes cut off before they were whole (kept, never sent)
};

inline QueueState readQueue(const std::string& workspacesRoot) {
  QueueState q;
  const fs::path root = fs::path(workspacesRoot) / ".pending-terminal-reports" / "v1";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return q;
  for (const auto& ns : fs::directory_iterator(root, ec)) {
    if (!ns.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(ns.path(), ec)) {
      const std::string name = f.path().filename().string();
      if (!f.is_regular_file()) continue;
      const bool temp = name.starts_with('.') && name.ends_with(".tmp");
      if (!temp && !name.ends_with(".json")) continue;
      const std::string text = test::ReadWholeFile(f.path().string());
      json j = json::parse(text, nullptr, false);
      if (text.empty() || text.back() != '\n' || j.is_discarded() || !j.is_object() || j.value("version", 0) != 1 ||
          !j.contains("task_id")) {
        if (temp) {
          ++q.tempFiles;
        } else {
          q.damaged.push_back(name);
        }
        continue;
      }
      // A whole interrupted write beside its adopted twin names one report.
      std::string id = j["task_id"].get<std::string>();
      if (std::find(q.taskIDs.begin(), q.taskIDs.end(), id) == q.taskIDs.end()) q.taskIDs.push_back(std::move(id));
    }
  }
  return q;
}

// Lock files under root that some process still holds (a work directory,
// a task's temporary directory, a git root).
inline std::vector<std::string> heldLocks(const std::string& root) {
  std::vector<std::string> held;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name != ".task_lock" && !name.ends_with(".lock")) continue;
    auto f = platform::OpenLockFile(it->path().string());
    if (!f) continue;
    auto taken = platform::LockFileExclusiveNonBlocking(*f);
    if (taken && !*taken) held.push_back(it->path().string());
  }
  return held;
}

// The claimed-task record of one task for the rig's ACP runtime.
inline json taskRecord(const std::string& id) {
  return {{"id", id},
          {"agent_id", "agent-1"},
          {"runtime_id", "rt-h"},
          {"issue_id", "issue-" + id},
          {"workspace_id", "ws-1"},
          {"workspace_slug", "rig"},
          {"issue_identifier", "RIG-1"},
          {"agent", {{"id", "agent-1"}, {"name", "Builder"}}},
          {"auth_token", "kat_e2e_token"}};
}

// One ACP session/update notification.
inline json acpUpdate(const json& u) {
  return {{"send", {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s1"}, {"update", u}}}}}};
}
inline json acpChunk(const std::string& text) {
  return acpUpdate({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}

// The handshake every scenario starts with; the prompt is held.
inline json acpOpening() {
  return json::array({
      {{"expect", "initialize"}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", json::object()}}}},
      {{"expect", "session/new"}, {"result", {{"sessionId", "s1"}, {"models", {{"currentModelId", "m1"}}}}}},
      {{"expect", "session/prompt"}},
  });
}

// A rig serving one workspace with one ACP runtime ("hermes").
inline void serveAcpRuntime(test::DaemonRig& rig) {
  rig.ServeWorkspace("ws-1",
                     json::array({{{"id", "rt-h"}, {"name", "Hermes"}, {"provider", "hermes"}, {"status", "online"}}}));
}

}  // namespace kelm::daemon::durability
