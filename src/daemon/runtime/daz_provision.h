#pragma once
// Installing the "kelm" runtime profile of the daz agent program from the
// bundles the user configured in KELM_DAZ_PROFILE_BUNDLE. Detection may find
// the program without the profile; the daemon then runs
// `daz plugin --profile kelm add <bundle>` once per process, in the
// background (Daemon::startDazProfileProvision), and registers daz again
// when the profile appeared.
//
// The free functions below keep no state. Those without a TargetOS argument
// read the process environment, so several threads may call them at once as
// long as nobody changes the environment meanwhile.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/target_os.h"

namespace kelm {
class Logger;
namespace platform {
class Cmd;
}
}  // namespace kelm

namespace kelm::daemon {

// The profile every task of daz runs with.
inline constexpr const char* kDazProfileName = "kelm";
// One limit for the whole install, every candidate together.
inline constexpr Duration kDazProvisionLimit = std::chrono::seconds(180);
// How long an installer's output pipes may stay open after it exited (a
// grandchild holding them must not hold the install).
inline constexpr Duration kDazProvisionPipeWait = std::chrono::seconds(5);
// What is kept of an installer's output (its end), and what of that a
// message shows.
inline constexpr size_t kDazProvisionOutputKeep = size_t(64) << 10;
inline constexpr size_t kDazProvisionOutputShown = 2048;

// The bundle candidates: KELM_DAZ_PROFILE_BUNDLE split at ",", each item
// trimmed, empty items dropped, in their order. Each item reaches the
// installer as one argument, unchanged.
std::vector<std::string> dazProfileBundleSpecs();

// The folders put in front of the installer's search path. When
// KELM_DAZ_PLUGIN_PATH (trimmed) is set: that folder when it is an existing
// directory, else none, and nothing else is tried. Otherwise the bin
// folders of the DAZ desktop application's "runtime-commands/generations"
// and then of its "runtime-commands" folder, each set newest first
// (dazDesktopBinDirs); none when the application folder is unknown.
std::vector<std::string> dazPluginPathDirs();

// env (NAME=value entries) with dirs in front of the search path. No dirs:
// env unchanged. The Windows rules join with ";" and take the first entry
// whose name equals "PATH" ignoring case (the name keeps its own case;
// entries beginning with "=" are never taken); the POSIX rules join with ":"
// and take the first entry named exactly "PATH". Without such an entry
// "PATH=<dirs>" is appended.
std::vector<std::string> mergeDazPluginPath(std::vector<std::string> env, const std::vector<std::string>& dirs,
                                            platform::TargetOS os = platform::HostTargetOS());

// This process's environment through mergeDazPluginPath with
// dazPluginPathDirs.
std::vector<std::string> dazPluginEnv();

// `<dazPath> plugin --profile kelm add <bundle>` with dazPluginEnv, bound to
// ctx. The caller owns the command and runs it once.
std::unique_ptr<platform::Cmd> dazProvisionCommand(const Context& ctx, const std::string& dazPath,
                                                   const std::string& bundle);

// Installer output made fit for a log line or an error text: trimmed, URL
// credentials ("scheme://user:secret@") replaced, the secret-redaction rules
// applied; text over kDazProvisionOutputShown bytes becomes "…" followed by
// at most that many of its last bytes, starting at an ASCII byte.
std::string dazProvisionOutput(std::string_view output);

// Runs the installer for each bundle candidate in order until one leaves the
// profile present (dazKelmProfilePresent). No candidates: success, nothing
// runs. All candidates share one kDazProvisionLimit deadline derived from
// ctx on clock; each installer runs as one owned process tree that is killed
// when the deadline or ctx ends. A failed candidate is logged as a warning
// and the next one runs; when all failed, the last candidate's error:
//   "daz plugin --profile kelm add (candidate I of N): <run error>: <output>"
//   "daz plugin --profile kelm add (candidate I of N): reported success
//    without creating the profile: <output>"
// with the output cleaned by dazProvisionOutput. Blocks; safe to call from
// any thread.
Status provisionDazKelmProfile(const Context& ctx, const std::string& dazPath, const Logger& logger,
                               Clock& clock = RealClock());

}  // namespace kelm::daemon
