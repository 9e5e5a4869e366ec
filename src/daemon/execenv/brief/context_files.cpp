/*
 * Writes the JSON files that mark a directory as the daemon's, and the context a task finds in its
 * work directory. EnsureWorkspacesRootMarker looks after the marker of the workspaces root. For a
 * task, writeContextFiles writes the marker, then the skills, then the project resources, stopping
 * at the first error and passing one manifest through every step. Both marker writers use
 * decodeMarker and isOurMarker to judge a file already in place, but they treat unreadable content
 * differently: the root marker is replaced, while in a work directory the file stays and the call
 * fails.
 */
#include "daemon/execenv/brief/context_files.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/task_context.h"
#include "daemon/execenv/skills/skill_files.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kelm::daemon::execenv {

namespace {

using ojson = nlohmann::ordered_json;

// Has to match the directory part of cli::kTaskMarkerRelPath, because writeTaskContextMarker
// creates this directory and then writes to markerPath.
constexpr std::string_view kMarkerDir = ".kelm";

std::string markerPath(const std::string& dir) { return platform::JoinPath({dir, cli::kTaskMarkerRelPath}); }

// Separates three outcomes: not a marker at all, a JSON marker without an owner (decoded with
// empty text), and a marker with a named owner. The root check depends on telling the first from
// the other two.
struct MarkerRead {
  bool decoded = false;  // the text is a JSON object (or null) with a text managed_by
  std::string managedBy;
};

// Reads the marker's text as Go decodes it into the marker record: member
// names in any letter case; any other shape or type does not decode.
MarkerRead decodeMarker(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value, so a half-written file is
  // an ordinary result here.
  ojson doc = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {};
  if (doc.is_null()) return {true, ""};
  if (!doc.is_object()) return {};
  const ojson* value = nullptr;
  // The exact member name takes precedence; other spellings such as "Managed_By" are searched only
  // when it is absent.
  if (auto exact = doc.find("managed_by"); exact != doc.end()) {
    value = &*exact;
  } else {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (EqualFold(it.key(), "managed_by")) {
        value = &it.value();
        break;
      }
    }
  }
  // A missing or null owner still decodes, so {} counts as somebody else's JSON and is protected.
  // A number, as in {"managed_by": 7}, does not decode.
  if (value == nullptr || value->is_null()) return {true, ""};
  if (!value->is_string()) return {};
  return {true, value->get<std::string>()};
}

bool isOurMarker(const MarkerRead& m) { return m.decoded && m.managedBy == cli::kTaskMarkerManagedBy; }

}  // namespace


Status EnsureWorkspacesRootMarker(const std::string& workspacesRoot) {
  if (TrimSpace(workspacesRoot).empty()) return Fail(Errorf("execenv: workspaces root is required"));
  std::string path = markerPath(workspacesRoot);
  auto existing = platform::ReadRegularFile(path, kTaskContextMarkerReadLimit);
  if (existing) {
    MarkerRead marker = decodeMarker(*existing);
    if (isOurMarker(marker)) return {};
    // Valid JSON with a different owner stops here. Text that does not decode, for example a file
    // cut off in the middle, falls through and is written anew.
    if (marker.decoded) {
      return Fail(Errorf("foreign file at workspaces root marker path {}; refusing to overwrite", path));
    }
  } else if (!platform::IsNotExist(existing.error())) {
    return Fail(Wrapf(existing.error(), "read workspaces root marker {}", path));
  }
  ojson doc = ojson::object();
  doc["managed_by"] = cli::kTaskMarkerManagedBy;
  auto bytes = kelm::MarshalJSON(doc, {.indent = 2});
  if (!bytes) return Fail(Wrap(bytes.error(), "marshal workspaces root marker"));
  // Directories are created only after the checks above, so a refusal leaves the root unchanged.
  if (auto st = platform::MkdirAll(platform::DirPath(path), 0755); !st) {
    return Fail(Wrap(st.error(), "create workspaces root marker dir"));
  }
  // Not flushed to disk first: the marker is rewritten at every start.
  if (auto st = platform::WriteFileAtomic(path, *bytes, 0644, ".daemon_task_context-*.json.tmp", false); !st) {
    return Fail(Wrap(platform::WrapAtomicWriteError(st.error(), "workspaces root marker", "rename workspaces root marker"),
                     "write workspaces root marker"));
  }
  return {};
}

std::string encodeTaskContextMarker(const TaskContextForEnv& task) {
  // The ordered JSON type keeps members in the order they are added, so the same task gives the
  // same bytes.
  ojson doc = ojson::object();
  doc["managed_by"] = cli::kTaskMarkerManagedBy;
  if (!task.AgentID.empty()) doc["agent_id"] = task.AgentID;
  if (!task.IssueID.empty()) doc["issue_id"] = task.IssueID;
  if (!task.ChatSessionID.empty()) doc["chat_session_id"] = task.ChatSessionID;
  return ToJSON(doc, 2);
}

Status writeTaskContextMarker(const std::string& workDir, sidecarManifest* manifest, const TaskContextForEnv& task) {
  if (auto st = recordMkdirAll(platform::JoinPath({workDir, kMarkerDir}), 0755, manifest); !st) {
    return Fail(Wrap(st.error(), "create .kelm dir"));
  }
  std::string path = markerPath(workDir);
  std::string bytes = encodeTaskContextMarker(task);
  // Creation is tried first, and the existing file is examined only after a refusal. Checking
  // beforehand would leave a gap in which another file could appear and be overwritten.
  auto written = recordWriteFile(path, bytes, 0644, manifest);
  if (written) return {};
  if (!Is(written.error(), errRefuseOverwrite())) return Fail(Wrap(written.error(), "write task context marker"));
  auto existing = platform::ReadRegularFile(path, kTaskContextMarkerReadLimit);
  if (!existing) return Fail(Wrap(existing.error(), "read existing task context marker"));
  // Returns the first refusal, not a new error, so callers can still recognise errRefuseOverwrite.
  if (!isOurMarker(decodeMarker(*existing))) return Fail(Wrap(written.error(), "write task context marker"));
  // Uses the plain write because recordWriteFile would refuse again. The plain write knows nothing
  // of the manifest, so the path is added by hand below; without that, the marker would outlive
  // this run's cleanup.
  if (auto st = platform::WriteFile(path, bytes, 0644); !st) return Fail(Wrap(st.error(), "refresh task context marker"));
  if (manifest != nullptr) manifest->Files.push_back(path);
  return {};
}

std::string encodeProjectResources(const TaskContextForEnv& task) {
  ojson doc = ojson::object();
  if (!task.ProjectID.empty()) doc["project_id"] = task.ProjectID;
  if (!task.ProjectTitle.empty()) doc["project_title"] = task.ProjectTitle;
  if (!task.ProjectDescription.empty()) doc["project_description"] = task.ProjectDescription;
  // Built as an array from the start, so a task without resources writes [] and not null.
  ojson resources = ojson::array();
  for (const auto& r : task.ProjectResources) resources.push_back(projectResourceJSON(r));
  doc["resources"] = std::move(resources);
  return ToJSON(doc, 2);
}

Status writeProjectResources(const std::string& workDir, sidecarManifest* manifest, const TaskContextForEnv& task) {
  // A title or description alone does not cause a file to be written.
  if (task.ProjectID.empty() && task.ProjectResources.empty()) return {};
  std::string dir = platform::JoinPath({workDir, kMarkerDir, "project"});
  if (auto st = recordMkdirAll(dir, 0755, manifest); !st) return st;
  auto written = recordWriteFile(platform::JoinPath({dir, "resources.json"}), encodeProjectResources(task), 0644,
                                 manifest);
  // Unlike the task marker, an existing file is neither rewritten nor added to the manifest here,
  // so it is not treated as this run's own.
  if (!written && Is(written.error(), errRefuseOverwrite())) return {};  // the one already there stays
  return written;
}

Status writeContextFiles(const std::string& workDir, std::string_view provider, sidecarManifest* manifest,
                         const TaskContextForEnv& task) {
  if (auto st = writeTaskContextMarker(workDir, manifest, task); !st) return st;
  if (!task.AgentSkills.empty() && provider != "hermes") {
    // Runs for codex as well, so a failure to resolve the directory ends the call for that
    // provider too, although no skill files are written there.
    auto skillsDir = resolveSkillsDir(workDir, provider, manifest);
    if (!skillsDir) return Fail(Wrap(skillsDir.error(), "resolve skills dir"));
    if (provider != "codex") {
      if (auto st = writeSkillFiles(*skillsDir, task.AgentSkills, manifest); !st) {
        return Fail(Wrap(st.error(), "write skill files"));
      }
    }
  }
  if (auto st = writeProjectResources(workDir, manifest, task); !st) return Fail(Wrap(st.error(), "write project resources"));
  return {};
}

}  // namespace kelm::daemon::execenv
