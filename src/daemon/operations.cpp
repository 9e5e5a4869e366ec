/*
 * Fills the process-wide table of operations and implements two of its defaults: the version probe
 * and the list of Codex desktop paths. The probe runs an executable, keeps the head of its output
 * in a bounded buffer and hands that to the parser once the run has succeeded. Callers reach these
 * through the table, whose reference is mutable so that a slot can be replaced.
 */
#include "daemon/operations.h"

#include "agent/models/list_models.h"
#include "agent/process/run_owned.h"
#include "agent/version.h"
#include "base/strings.h"
#include "base/words.h"
#include "daemon/runtime/agent_executable.h"
#include "daemon/runtime/agent_table.h"
#include "daemon/runtime/canonical_path.h"
#include "daemon/runtime/daz_desktop.h"
#include "daemon/runtime/login_shell.h"
#include "platform/io.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kelm::daemon {

namespace {

// Keeps the first max bytes of what is written and accepts the rest.
class headBuffer : public platform::Writer {
 public:
  explicit headBuffer(std::size_t max) : max_(max) {}
  // Reports the full length even when bytes are dropped, so the caller does not see a short write
  // and output past the cap does not fail the run. With a cap of 65536 and 65530 bytes held, a
  // write of 10 keeps 6 and returns 10.
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (buf_.size() < max_) buf_.append(data.substr(0, max_ - buf_.size()));
    return data.size();
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t max_;
};

}  // namespace

Operations defaultOperations() {
  Operations o;
  o.discoverAgentEntries = discoverAgentEntries;
  o.lookPath = [](const std::string& file) { return platform::LookPath(file); };
  o.resolveAgentExecutable = [](const std::string& command) { return resolveAgentExecutablePath(command); };
  o.fetchLatestRelease = [](const Context& ctx) { return cli::FetchLatestRelease(ctx); };
  o.isReleaseVersion = cli::IsReleaseVersion;
  o.isNewerVersion = cli::IsNewerVersion;
  o.selfVersion = probeSelfVersion;
  o.launchPath = executablePathForLaunchWindows;
  o.codexDesktopCandidates = codexDesktopList;
  o.dazDesktopCandidates = defaultDazDesktopCandidates;
  o.loginShellResolve = resolveCommandsViaLoginShell;
  o.isBrewInstall = cli::IsBrewInstall;
  o.brewPrefix = cli::GetBrewPrefix;
  o.matchKnownBrewPrefix = cli::MatchKnownBrewPrefix;
  o.selfExecutable = cli::Resolve;
  o.detectVersion = agent::DetectVersion;
  o.checkMinVersion = agent::CheckMinVersion;
  o.listModels = agent::ListModels;
  o.listLocalSkills = listRuntimeLocalSkills;
  o.listLocalMcpServers = listRuntimeLocalMcpServers;
  o.loadLocalSkillBundle = loadRuntimeLocalSkillBundle;
  return o;
}

Operations& ops() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. That covers construction alone; later changes to slots are not synchronised.
  static Operations table = defaultOperations();
  return table;
}

std::string ParseSelfVersion(std::string_view output) {
  // Without a line feed, find gives npos and substr takes the whole text. "kelm 1.4.0 extra" gives
  // "1.4.0", a bare "1.4.0" is returned as it is, and empty output gives an empty string, not an
  // error.
  std::string_view line = TrimSpace(output.substr(0, output.find('\n')));
  std::vector<std::string_view> fields = Fields(line);
  if (fields.size() >= 2 && fields[0] == "kelm") return std::string(fields[1]);
  return std::string(line);
}

Result<std::string> probeSelfVersion(const Context& ctx, const std::string& path) {
  auto cmd = platform::Cmd::CommandContext(ctx, path, {"--version"});
  cmd->WaitDelay = kSelfVersionPipeWait;
  // Shared with the command, which writes to it during the run, while this function reads it after
  // runOwned returns.
  auto out = std::make_shared<headBuffer>(kSelfVersionOutputCap);
  cmd->Stdout = out;
  if (auto st = agent::runOwned(*cmd, nullptr); !st) {
    return Fail(Wrapf(st.error(), "run {} --version", path));
  }
  return ParseSelfVersion(out->String());
}

std::vector<std::string> codexDesktopListFor(const std::string& home) {
  std::vector<std::string> out{"/Applications/ChatGPT.app/Contents/Resources/codex",
                               "/Applications/Codex.app/Contents/Resources/codex"};
  if (!home.empty()) {
    out.push_back(platform::JoinPath({home, "Applications", "ChatGPT.app", "Contents", "Resources", "codex"}));
    out.push_back(platform::JoinPath({home, "Applications", "Codex.app", "Contents", "Resources", "codex"}));
  }
  return out;
}

std::vector<std::string> codexDesktopList() {
  auto home = platform::UserHomeDir();
  // A failed home lookup becomes an empty string, which leaves the two system-wide paths and drops
  // the per-user ones.
  return codexDesktopListFor(home ? *home : std::string());
}

}  // namespace kelm::daemon
