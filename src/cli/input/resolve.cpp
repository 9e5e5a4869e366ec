/*
 * Settles the server address, workspace and token for a command and builds the API client from
 * them. An empty string travels between these functions as "not found", and each caller decides
 * whether to try the next source, report an error or end the process. A daemon-managed context
 * shuts out the profile for workspace and token, and for the server too unless a task config root
 * is set. A lookup that reaches the profile can itself end the process when the configuration is
 * unreadable.
 */
#include "cli/input/resolve.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/config.h"
#include "cli/transport/server_url.h"
#include "cli/task_context.h"
#include "platform/console.h"
#include "platform/env.h"

namespace kelm::cli {

namespace {

// Callers test the result for emptiness, so a variable holding nothing but blanks counts as unset.
std::string TrimmedEnv(const char* name) {
  return std::string(TrimSpace(platform::Getenv(name)));
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void ExitWithLine(const std::string& line) {
  platform::WriteStderr(line + "\n");
  std::fflush(stdout);
  std::exit(1);
}

// A profile value looked up for a setting. A configuration root that cannot
// be found counts as "no profile". A file that is there but cannot be read
// or decoded, or a profile name that cannot be a folder, ends the command
// with that error: carrying on with an empty configuration would blame a
// missing server or sign-in instead.
CLIConfig ProfileConfig(Command& cmd) {
  std::string profile = resolveProfile(cmd);
  // Must come before the path lookup: a missing root has to yield an empty configuration here, not
  // end the command with a path error.
  if (!kelmConfigRoot()) return CLIConfig{};
  if (auto path = CLIConfigPathForProfile(profile); !path) ExitWithLine(path.error().Message());
  auto cfg = LoadCLIConfigForProfile(profile);
  if (!cfg) ExitWithLine(cfg.error().Message());
  return *cfg;
}

}  // namespace

std::string resolveProfile(Command& cmd) {
  auto v = cmd.Flags().GetString("profile");
  return v ? *v : std::string();
}

std::string FlagOrEnv(Command& cmd, std::string_view flag, const char* env, std::string_view def) {
  // Tests whether the flag was given, not whether it has text. With "--server-url=" the result is
  // empty and the environment is skipped, so tryResolveServerURL moves on to the profile.
  if (cmd.Flags().Changed(flag)) {
    auto v = cmd.Flags().GetString(flag);
    return v ? *v : std::string();
  }
  if (std::string e = TrimmedEnv(env); !e.empty()) return e;
  return std::string(def);
}

std::string normalizeAPIBaseURL(std::string_view raw) {
  auto n = NormalizeServerBaseURL(raw);
  return n ? *n : std::string(raw);
}

std::string tryResolveExplicitServerURL(Command& cmd) {
  std::string v = FlagOrEnv(cmd, "server-url", "KELM_SERVER_URL", "");
  return v.empty() ? v : normalizeAPIBaseURL(v);
}

std::string tryResolveProfileServerURL(Command& cmd) {
  std::string v = ProfileConfig(cmd).ServerURL;
  return v.empty() ? v : normalizeAPIBaseURL(v);
}

std::string tryResolveServerURL(Command& cmd) {
  if (std::string v = tryResolveExplicitServerURL(cmd); !v.empty()) return v;
  // Without a task config root the profile would be the person's own, so a managed task gets no
  // server from it. The empty result makes resolveServerURL end the process.
  if (inDaemonManagedExecutionContext() && TrimmedEnv(kTaskConfigRootEnv).empty()) return "";
  return tryResolveProfileServerURL(cmd);
}

// Differs from tryResolveServerURL in leaving out the daemon check: the profile is consulted even
// inside a managed context.
std::string tryResolveHumanServerURL(Command& cmd) {
  if (std::string v = tryResolveExplicitServerURL(cmd); !v.empty()) return v;
  return tryResolveProfileServerURL(cmd);
}

std::string missingServerConfigMessage() {
  return "No server configured. Run 'kelm setup' first" + daemonPortOnlyContextHint() + ".";
}

std::string resolveServerURL(Command& cmd) {
  std::string v = tryResolveServerURL(cmd);
  if (v.empty()) ExitWithLine(missingServerConfigMessage());
  return v;
}

std::string resolveHumanServerURL(Command& cmd) {
  std::string v = tryResolveHumanServerURL(cmd);
  if (v.empty()) ExitWithLine("No server configured. Run 'kelm setup' first.");
  return v;
}

std::string resolveWorkspaceID(Command& cmd) {
  std::string v = FlagOrEnv(cmd, "workspace-id", "KELM_WORKSPACE_ID", "");
  // In a managed context even an empty value is returned here, which keeps the profile's workspace
  // out of the task.
  if (!v.empty() || inDaemonManagedExecutionContext()) return v;
  return ProfileConfig(cmd).WorkspaceID;
}

Result<std::string> requireWorkspaceID(Command& cmd) {
  std::string v = resolveWorkspaceID(cmd);
  if (!v.empty()) return v;
  // The context is checked again just to pick the message: a task cannot fall back to user
  // configuration, so it is not told to use the flag or config command.
  if (inDaemonManagedExecutionContext()) {
    return Fail(Errorf(
        "workspace_id is required: KELM_WORKSPACE_ID must be set by the daemon in agent execution context "
        "(no fallback to user config)"));
  }
  return Fail(Errorf(
      "workspace_id is required: use --workspace-id flag, set KELM_WORKSPACE_ID env, or run "
      "'kelm config set workspace_id <id>'"));
}

std::string resolveToken(Command& cmd) {
  if (std::string t = TrimmedEnv("KELM_TOKEN"); !t.empty()) return t;
  if (inDaemonManagedExecutionContext()) return "";
  return ProfileConfig(cmd).Token;
}

}  // namespace kelm::cli

namespace kelm::cli {

Result<APIClient> newAPIClient(Command& cmd) {
  const bool managed = inDaemonManagedExecutionContext();
  std::string token = resolveToken(cmd);
  // Comes before the server lookup because that may end the process, while a bad token is an error
  // the caller can report. A managed context with KELM_TOKEN unset has an empty token, which fails
  // the prefix test as well.
  if (managed && !token.starts_with(kTaskTokenPrefix)) {
    return Fail(Errorf("agent execution context requires KELM_TOKEN to be a task-scoped {} token{}",
                       kTaskTokenPrefix, contextHint()));
  }
  std::string server = resolveServerURL(cmd);
  std::string workspace = resolveWorkspaceID(cmd);
  APIClient client = NewAPIClient(server, std::move(workspace), std::move(token));
  // The client's own value stays in place when the variable is unset or empty.
  if (std::string agent = platform::Getenv("KELM_AGENT_ID"); !agent.empty()) client.AgentID = std::move(agent);
  if (std::string task = platform::Getenv("KELM_TASK_ID"); !task.empty()) client.TaskID = std::move(task);
  return client;
}

}  // namespace kelm::cli
