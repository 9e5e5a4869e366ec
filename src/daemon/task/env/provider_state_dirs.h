#pragma once
// Per-profile state directories that some agent programs keep across the
// tasks of one runtime and agent: Reasonix's state home
// "<profile dir>/reasonix-state/<runtime id>/<agent id>" and DAZ's session
// root "<profile dir>/daz-sessions/<runtime id>/<agent id>". The two ids come
// from the server and become path segments, so they are checked first.
// Creating the directories is idempotent and safe for concurrent use.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::daemon::task {

// value when it is non-empty and only ASCII letters, digits, "-" and "_".
// Errors (label is "runtime" or "agent"): "<label> ID is required",
// "<label> ID contains an unsafe path character" (also for any non-ASCII
// byte, ".", "/" and "\").
Result<std::string> validateReasonixStateSegment(std::string_view label, std::string_view value);

// The directory for profile (cli::ProfileDir, whose error is returned
// unchanged), runtimeID and agentID: segments checked (runtime first), then
// created with every missing parent at mode 0700 and set to 0700 again (also
// when it existed with another mode). The task runner wraps a failure as
// "prepare reasonix state home: …" / "prepare dsh session root: …".
Result<std::string> prepareReasonixTaskStateHome(const std::string& profile, const std::string& runtimeID,
                                                 const std::string& agentID);
Result<std::string> prepareDazTaskSessionRoot(const std::string& profile, const std::string& runtimeID,
                                              const std::string& agentID);

// The state directory the task runner prepares before composing the agent's
// variables: for provider "reasonix" the Reasonix state home (its error
// wrapped as "prepare reasonix state home: …"), for "daz" the DAZ session
// root ("prepare dsh session root: …"), for every other provider "" at once.
// Either error ends the run.
Result<std::string> prepareProviderStateDir(const std::string& provider, const std::string& profile,
                                            const std::string& runtimeID, const std::string& agentID);

}  // namespace kelm::daemon::task
