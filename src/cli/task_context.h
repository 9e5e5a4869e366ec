#pragma once
// Telling whether this process runs inside a task that the daemon started.
// There the person's profile must never be used: the task hands its own
// identity to the agent through environment variables and a marker file.
// Every predicate reads the environment and the file system afresh.

#include <string>

#include "base/error.h"

namespace kelm::cli {

inline constexpr const char* kTaskMarkerRelPath = ".kelm/daemon_task_context.json";
inline constexpr const char* kTaskMarkerManagedBy = "kelm-daemon-task";

bool inAgentExecutionContext();
bool inDaemonManagedExecutionContext();
bool inDaemonTaskIdentityContext();
std::string daemonPortOnlyContextHint();
// The nearest marker at or above the working directory, or empty.
std::string daemonTaskContextMarkerPath();
bool hasDaemonTaskContextMarker();
std::string leftoverDaemonTaskMarkerPath();
bool markerIsTaskScoped(const std::string& path);
std::string leftoverMarkerSuffix(const std::string& path);

// The leftover-marker hint when a leftover marker is found, else the port-only
// hint, else nothing.
std::string contextHint();

Status requireTaskLocalConfigRoot();
Status requireHumanLocalCommand(const std::string& name);

}  // namespace kelm::cli
