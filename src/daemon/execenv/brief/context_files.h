#pragma once
// The small JSON files that mark a directory as daemon-managed task space:
// - the workspaces-root marker ".kelm/daemon_task_context.json" directly in
//   the workspaces root, which makes every command run below the root take
//   its identity from the task only (see cli/task_context.h);
// - a task's context files in its work directory: the task marker (same
//   file name, with the task's agent, issue and chat), the workspace skills
//   and ".kelm/project/resources.json".
// Every file written into a work directory goes through the sidecar
// manifest, so a user's own directory gets back exactly what it had.
//
// Safe for concurrent use on different directories; a manifest requires
// external synchronisation.

#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/execenv/records/sidecar_manifest.h"
#include "daemon/execenv/prepare/task_context.h"

namespace kelm::daemon::execenv {

// Larger marker files are not ours; reading stops there.
inline constexpr size_t kTaskContextMarkerReadLimit = size_t(64) << 10;

// Creates or checks the workspaces-root marker, whose JSON holds only
// "managed_by": "kelm-daemon-task".
// - root blank after trimming: "execenv: workspaces root is required";
// - our marker already there: nothing is written (its time stays);
// - a file that does not decode as the marker's JSON is replaced;
// - JSON with another managed-by value, an empty one or none ({}, null)
//   is left untouched: "foreign file at workspaces root marker path
//   <path>; refusing to overwrite";
// - a directory, a link, or a file over kTaskContextMarkerReadLimit at the
//   path: "read workspaces root marker <path>: <cause>";
// - "create workspaces root marker dir: <cause>", "write workspaces root
//   marker: <cause>".
Status EnsureWorkspacesRootMarker(const std::string& workspacesRoot);

// The task marker's JSON: "managed_by", then "agent_id", "issue_id",
// "chat_session_id" when not empty; indented by two spaces, no final line
// break.
std::string encodeTaskContextMarker(const TaskContextForEnv& task);

// Writes the task marker (0644) into workDir/.kelm (created 0755 and
// recorded: "create .kelm dir: <cause>"). A file already there that is the
// daemon's own marker of an earlier run is rewritten in place and added to
// the manifest's files, so it leaves with this run's sidecars; anything else
// there fails with "write task context marker: <refusal>" (Is
// errRefuseOverwrite), as does any other write error ("write task context
// marker: <cause>"). "read existing task context marker: <cause>",
// "refresh task context marker: <cause>".
Status writeTaskContextMarker(const std::string& workDir, sidecarManifest* manifest, const TaskContextForEnv& task);

// The project resources file's JSON: "project_id", "project_title",
// "project_description" when not empty, then "resources" (always, [] when
// none); indented by two spaces, no final line break.
std::string encodeProjectResources(const TaskContextForEnv& task);

// When the task has a project id or resources: writes
// workDir/.kelm/project/resources.json (0644, create only, recorded). An
// existing file is left untouched and counts as success. Errors: the
// directory's or the write's, unchanged.
Status writeProjectResources(const std::string& workDir, sidecarManifest* manifest, const TaskContextForEnv& task);

// The task's context files, in order: the task marker (its error
// unchanged); when the task has workspace skills and provider is not
// "hermes", the provider's skills directory ("resolve skills dir: <cause>")
// and, unless provider is "codex" (whose skills go to its Codex home), the
// skills ("write skill files: <cause>"); the project resources ("write
// project resources: <cause>").
Status writeContextFiles(const std::string& workDir, std::string_view provider, sidecarManifest* manifest,
                         const TaskContextForEnv& task);

}  // namespace kelm::daemon::execenv
