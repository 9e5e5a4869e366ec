/*
 * Works out from environment variables and a marker file whether the process belongs to a daemon
 * task, and turns the answer into refusals with a fitting hint. Two overlapping contexts matter:
 * the managed one accepts an agent or task id, a daemon port or a marker, while the identity one
 * accepts a config root in place of the port. The two require functions each test one of them and
 * then choose the text that explains the refusal.
 */
#include "cli/task_context.h"


#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/real_path.h"

namespace kelm::cli {

namespace {

std::string Env(const char* name) {
  return platform::Getenv(name);
}

// Blank values come out empty here, while Env counts them as set. The copy is needed because the
// trimmed view points into a temporary.
std::string Trimmed(const char* name) { return std::string(TrimSpace(Env(name))); }

// Markers are small; anything larger is not one of ours.
constexpr size_t kMarkerLimit = 1 << 20;

// A missing file, bad JSON and JSON that is not an object all give nullopt, so callers treat them
// alike as no marker.
std::optional<nlohmann::json> ReadMarker(const std::string& path) {
  auto text = platform::ReadFile(path, kMarkerLimit);
  if (!text) return std::nullopt;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A value that is not a string counts as absent, so "agent_id": 7 reads as empty.
std::string MemberText(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

bool inAgentExecutionContext() { return !Env("KELM_AGENT_ID").empty() || !Env("KELM_TASK_ID").empty(); }

bool inDaemonManagedExecutionContext() {
  return inAgentExecutionContext() || !Env("KELM_DAEMON_PORT").empty() || hasDaemonTaskContextMarker();
}

// The port is left out on purpose of this test: alone it makes the context managed but gives no
// task identity.
bool inDaemonTaskIdentityContext() {
  return inAgentExecutionContext() || !Trimmed("KELM_TASK_CONFIG_ROOT").empty() || hasDaemonTaskContextMarker();
}

std::string daemonPortOnlyContextHint() {
  if (Trimmed("KELM_DAEMON_PORT").empty() || inDaemonTaskIdentityContext()) return "";
  return "; KELM_DAEMON_PORT is set without task identity — if this is a host or container startup shell, "
         "remove that variable and retry";
}

std::string daemonTaskContextMarkerPath() {
  auto wd = platform::HostLinkFileSystem().Getwd();
  if (!wd) return "";
  std::string dir = std::move(*wd);
  // The host's rules: on Windows the working directory is "C:\…", whose
  // parents the POSIX helpers would never find.
  const platform::PathRules& rules = platform::HostPathRules();
  while (true) {
    std::string path = rules.Join(dir, kTaskMarkerRelPath);
    // A file that fails this test does not end the search, so a damaged or foreign marker cannot
    // hide a valid one higher up.
    if (auto doc = ReadMarker(path); doc && MemberText(*doc, "managed_by") == kTaskMarkerManagedBy) {
      return path;
    }
    // At the root Dir returns its argument, which ends the loop: /a/b, /a, / and then stop.
    std::string parent = rules.Dir(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

bool hasDaemonTaskContextMarker() { return !daemonTaskContextMarkerPath().empty(); }

bool markerIsTaskScoped(const std::string& path) {
  auto doc = ReadMarker(path);
  if (!doc) return false;
  auto present = [&](const char* key) {
    return !TrimSpace(MemberText(*doc, key)).empty();
  };
  return present("agent_id") || present("issue_id");
}

// Any of these variables means that the marker may belong to a running task. Only the nearest
// marker is judged; if it names no agent or issue, the result is empty even when one higher up
// does.
std::string leftoverDaemonTaskMarkerPath() {
  if (!Env("KELM_AGENT_ID").empty() || !Env("KELM_TASK_ID").empty() || !Trimmed("KELM_TASK_CONFIG_ROOT").empty() ||
      !Trimmed("KELM_DAEMON_PORT").empty()) {
    return "";
  }
  std::string path = daemonTaskContextMarkerPath();
  if (path.empty() || !markerIsTaskScoped(path)) return "";
  return path;
}

std::string leftoverMarkerSuffix(const std::string& path) {
  return "; detected a daemon task marker at " + path +
         " — if you are not running inside an agent task this is likely a leftover, remove it and retry";
}

// The two hints exclude each other, since a leftover needs a blank port and the other a port that
// is set.
std::string contextHint() {
  if (std::string leftover = leftoverDaemonTaskMarkerPath(); !leftover.empty()) {
    return leftoverMarkerSuffix(leftover);
  }
  return daemonPortOnlyContextHint();
}

Status requireTaskLocalConfigRoot() {
  if (!inDaemonManagedExecutionContext() || !Trimmed("KELM_TASK_CONFIG_ROOT").empty()) return {};
  return Fail(Errorf("daemon-managed task requires a task-local Tevalon config root in {}{}", "KELM_TASK_CONFIG_ROOT",
                     contextHint()));
}

Status requireHumanLocalCommand(const std::string& name) {
  if (!inDaemonTaskIdentityContext()) return {};
  // A leftover marker still refuses the command; it only adds the advice to remove the file.
  if (std::string leftover = leftoverDaemonTaskMarkerPath(); !leftover.empty()) {
    return Fail(Errorf("{} is not available inside a daemon-managed task{}", name, leftoverMarkerSuffix(leftover)));
  }
  return Fail(Errorf("{} is not available inside a daemon-managed task", name));
}

}  // namespace kelm::cli
