#pragma once
// The daemon's replaceable operations: one process-wide table of slots,
// each holding the operation the daemon calls for one role. Every caller
// goes through its slot, never to the default directly, so that tests can
// put a scripted operation in its place (a fake release feed, a version
// probe that answers at once, a login shell that is never run).
//
// Nothing in the program replaces a slot: they are written only by tests,
// before any thread that reads them runs, and otherwise only read. The
// table is built with its defaults on first use of ops().
//
// Two slots of the same kind live next to their callers and are not in
// this table: the retry sleep of the server client (retrySleep and
// setRetrySleep, api_errors.h), which tests swap while a client exists;
// and the agent-table slot, which is this table's discoverAgentEntries
// (discoverAgentEntriesSlot in config.h returns it).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cli/update/self_update.h"
#include "daemon/config.h"
#include "daemon/workers/local_skills.h"

namespace kelm::daemon {

struct Operations {
  // The agent program table (provider to AgentEntry). Default:
  // discoverAgentEntries (runtime/agent_table.h). Callers: LoadConfig, the
  // refresh of available agent programs.
  AgentTableFunc discoverAgentEntries;
  // The system's executable lookup on PATH. Default: platform::LookPath.
  // Caller: custom runtime profiles.
  std::function<Result<std::string>(const std::string& file)> lookPath;
  // Agent executable resolution past the hooks directory. Default:
  // resolveAgentExecutablePath. Caller: custom runtime profiles.
  std::function<Result<std::string>(const std::string& command)> resolveAgentExecutable;
  // The latest release on the feed. Default: cli::FetchLatestRelease.
  std::function<Result<cli::GitHubRelease>(const Context& ctx)> fetchLatestRelease;
  // Default: cli::IsReleaseVersion.
  std::function<bool(std::string_view version)> isReleaseVersion;
  // Default: cli::IsNewerVersion.
  std::function<bool(std::string_view candidate, std::string_view current)> isNewerVersion;
  // The version of an executable of this program on disk. Default:
  // probeSelfVersion. Caller: the self-reload check.
  std::function<Result<std::string>(const Context& ctx, const std::string& path)> selfVersion;
  // The canonical launch path of an agent executable. Default:
  // executablePathForLaunchWindows. Callers: path healing, launch targets.
  std::function<Result<std::string>(const std::string& path)> launchPath;
  // Where the Codex desktop applications keep their program. Default:
  // codexDesktopList.
  std::function<std::vector<std::string>()> codexDesktopCandidates;
  // Where the DAZ desktop application keeps its program. Default:
  // defaultDazDesktopCandidates (daz_desktop.h).
  std::function<std::vector<std::string>()> dazDesktopCandidates;
  // Command name to absolute path, as the user's login shell finds them.
  // Default: resolveCommandsViaLoginShell (login_shell.h). Callers: the
  // shell-resolved agent cache, reresolveAgentCommand.
  std::function<std::map<std::string, std::string>(const std::vector<std::string>& names)> loginShellResolve;
  // Package-manager checks of the restart target. Defaults:
  // cli::IsBrewInstall, cli::GetBrewPrefix, cli::MatchKnownBrewPrefix.
  std::function<bool()> isBrewInstall;
  std::function<std::string()> brewPrefix;
  std::function<std::string(std::string_view path)> matchKnownBrewPrefix;
  // This program's own executable. Default: cli::Resolve.
  std::function<Result<std::string>()> selfExecutable;
  // Version detection of an agent program. Default: agent::DetectVersion.
  std::function<Result<std::string>(const Context& ctx, const agent::Command& cmd)> detectVersion;
  // Minimum-version check. Default: agent::CheckMinVersion.
  std::function<Error(std::string_view agentType, const std::string& detected)> checkMinVersion;
  // An agent program's model catalog. Default: agent::ListModels.
  std::function<Result<agent::Catalog>(const Context& ctx, std::string_view agentType, const std::string& path,
                                       const std::vector<std::string>& prefix, const Logger* logger)>
      listModels;
  // The local-skill inventory of an agent program. Defaults:
  // listRuntimeLocalSkills, listRuntimeLocalMcpServers and
  // loadRuntimeLocalSkillBundle (local_skills.h).
  std::function<Result<inventoryAnswer<std::vector<runtimeLocalSkillSummary>>>(const std::string& provider)>
      listLocalSkills;
  std::function<Result<inventoryAnswer<std::vector<runtimeLocalMcpServerSummary>>>(const std::string& provider)>
      listLocalMcpServers;
  std::function<Result<inventoryAnswer<runtimeLocalSkillBundle>>(const std::string& provider,
                                                                  const std::string& key)>
      loadLocalSkillBundle;
};

// The process-wide table. Read from any thread; written only by tests while
// nothing reads it.
Operations& ops();

// A table holding every default; tests restore ops() from it.
Operations defaultOperations();

// How long a version probe's output pipes are drained after it exited.
inline constexpr std::chrono::seconds kSelfVersionPipeWait{2};
// Output kept from a version probe.
inline constexpr std::size_t kSelfVersionOutputCap = 64 * 1024;

// The self-version probe: runs path with the single argument "--version"
// under ctx (a probe that never exits ends with ctx), inside an owned
// process tree, and returns ParseSelfVersion of its standard output. A
// failure to start, a non-zero exit or an end by ctx gives
// "run <path> --version: <cause>".
Result<std::string> probeSelfVersion(const Context& ctx, const std::string& path);

// The version in an executable's "--version" output: the first line (up to
// the first line feed) trimmed; when it has at least two blank-separated
// fields and the first is exactly "kelm", the second field, else the whole
// trimmed line.
std::string ParseSelfVersion(std::string_view output);

// The Codex desktop applications' program, in order:
// /Applications/ChatGPT.app/…/codex, /Applications/Codex.app/…/codex, then
// the same two under <home>/Applications when the home directory is known.
std::vector<std::string> codexDesktopList();
std::vector<std::string> codexDesktopListFor(const std::string& home);

}  // namespace kelm::daemon
