/*
 * Defines the daemon's start flags and merges flags, environment and profile config into one
 * ConfigOverrides. The resolvers share one order: a usable flag wins, then a set variable, then
 * the profile. The string, integer and duration resolvers do not read a set variable; they return
 * an empty or zero value, which only keeps the profile from hiding it. resolveConfigOverrides
 * applies the resolvers in a fixed order and stops at the first error.
 */
#include "daemon/settings.h"

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/input/resolve.h"
#include "daemon/env_settings.h"

namespace kelm::daemon {

using namespace std::chrono_literals;

// A flag that cannot be read gives zero, the same as one left at its default, and
// resolveDaemonDurationOverride takes zero as not given.
Duration flagDuration(cli::Command& cmd, std::string_view name) {
  auto d = cmd.Flags().GetDuration(name);
  return d ? *d : Duration(0);
}

namespace {

int64_t flagInt(cli::Command& cmd, std::string_view name) {
  auto v = cmd.Flags().GetInt(name);
  return v ? *v : 0;
}

bool flagBool(cli::Command& cmd, std::string_view name) {
  auto v = cmd.Flags().GetBool(name);
  return v && *v;
}

}  // namespace

// The defaults must stay empty, zero or false: the resolvers read those as not given, so a default
// of 30s would beat the variable and the profile on every start. agent-timeout is told apart by
// Changed instead.
void addDaemonStartFlags(cli::Command& cmd) {
  cli::FlagSet& f = cmd.Flags();
  f.Bool("foreground", "", false, "Run in the foreground instead of background");
  f.String("daemon-id", "", "", "Unique daemon identifier (env: KELM_DAEMON_ID)");
  f.String("device-name", "", "", "Human-readable device name (env: KELM_DAEMON_DEVICE_NAME)");
  f.String("runtime-name", "", "", "Runtime display name (env: KELM_AGENT_RUNTIME_NAME)");
  f.String("workspaces-root", "", "", "Base directory for run workspaces (env: KELM_WORKSPACES_ROOT)");
  f.Duration("poll-interval", "", 0s, "Run poll interval (env: KELM_DAEMON_POLL_INTERVAL)");
  f.Duration("ws-claim-poll-interval", "", 0s,
             "Healthy WebSocket claim safety-poll upper bound (env: KELM_DAEMON_WS_CLAIM_POLL_INTERVAL)");
  f.Duration("heartbeat-interval", "", 0s, "Heartbeat interval (env: KELM_DAEMON_HEARTBEAT_INTERVAL)");
  f.Duration("agent-timeout", "", 0s,
             "Absolute per-run wall-clock cap; 0 = no cap, rely on the watchdogs (env: KELM_AGENT_TIMEOUT)");
  f.Duration("codex-semantic-inactivity-timeout", "", 0s,
             "Codex semantic inactivity timeout (env: KELM_CODEX_SEMANTIC_INACTIVITY_TIMEOUT)");
  f.Duration("codex-handshake-timeout", "", 0s,
             "Codex app-server startup RPC timeout (env: KELM_CODEX_HANDSHAKE_TIMEOUT)");
  f.Int("max-concurrent-tasks", "", 0, "Maximum concurrent runs (env: KELM_DAEMON_MAX_CONCURRENT_TASKS)");
  f.Bool("no-auto-update", "", false, "Disable periodic CLI self-update (env: KELM_DAEMON_AUTO_UPDATE=false)");
  f.Duration("auto-update-interval", "", 0s,
             "How often to poll GitHub for a newer release (env: KELM_DAEMON_AUTO_UPDATE_INTERVAL)");
  f.Bool("no-auto-reload", "", false,
         "Disable restarting when the kelm binary on disk changes version (env: KELM_DAEMON_AUTO_RELOAD=false)");
}

// The empty profile has 19514 to itself; named ones fall in 19515 to 20514, and the same name
// gives the same port on each start. For "dev" the bytes add up to 100 + 101 + 118 = 319, so the
// port is 19834. Reading bytes as unsigned keeps the sum from going negative for non-ASCII names.
int64_t healthPortForProfile(std::string_view profile) {
  if (profile.empty()) return 19514;
  int64_t sum = 0;
  for (unsigned char c : profile) sum += c;
  return 19515 + sum % 1000;
}

std::string flagString(cli::Command& cmd, std::string_view name) {
  if (!cmd.Flags().Lookup(name)) return "";
  auto v = cmd.Flags().GetString(name);
  return v ? *v : "";
}

std::string resolveDaemonServerURL(cli::Command& cmd, const std::string& profile) {
  std::string url = cli::FlagOrEnv(cmd, "server-url", "KELM_SERVER_URL", "");
  if (!url.empty()) return url;
  // A config that fails to load counts as one without a URL, so the result can be empty and no
  // error is reported here.
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  return cfg ? cfg->ServerURL : "";
}

std::string resolveDaemonStringOverride(const std::string& flagValue, const char* envVar,
                                        const std::string& profileValue) {
  if (!flagValue.empty()) return flagValue;
  // A set variable must not be shadowed: with the flag empty it makes this return "" even when the
  // profile has a value.
  if (envUnset(envVar)) return profileValue;
  return "";
}

// Only values from 1 up count. Flag 0 with the variable unset and profile 4 gives 4; with the
// variable set it gives 0, meaning no override.
int64_t resolveDaemonIntOverride(int64_t flagValue, const char* envVar, int64_t profileValue) {
  if (flagValue >= 1) return flagValue;
  if (envUnset(envVar) && profileValue >= 1) return profileValue;
  return 0;
}

Result<std::string> resolveWorkspacesRootForProfile(const std::string& profile, const std::string& flagValue) {
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  std::string profileRoot = cfg ? cfg->WorkspacesRoot : "";
  return ResolveWorkspacesRoot(profile, resolveDaemonStringOverride(flagValue, "KELM_WORKSPACES_ROOT", profileRoot));
}

// The profile text is parsed only when neither a positive flag nor the variable is given, so a bad
// config value does not stop the start while it is overridden. When it is used, zero is an error,
// since zero already means no override.
Result<Duration> resolveDaemonDurationOverride(Duration flagValue, const char* envVar, const std::string& profileText) {
  if (flagValue > 0s) return flagValue;
  if (!envUnset(envVar) || profileText.empty()) return Duration(0);
  auto d = ParseDuration(profileText);
  if (!d) {
    return Fail(WrapWithText(d.error(), fmt::format("config value {} for {} is not a valid duration: {}",
                                                    Quote(profileText), envVar, d.error().Message())));
  }
  if (*d <= 0s) return Fail(Errorf("config value {} for {} must be positive", Quote(profileText), envVar));
  return *d;
}

// Zero is a real setting here (no cap), so the result is optional: empty means not overridden,
// while --agent-timeout 0 or a config value of 0s gives a present zero. That is why the flag is
// tested with Changed rather than by its value.
Result<std::optional<Duration>> resolveDaemonAgentTimeoutOverride(cli::Command& cmd, const char* envVar,
                                                                  const std::optional<std::string>& profileText) {
  if (cmd.Flags().Lookup("agent-timeout") && cmd.Flags().Changed("agent-timeout")) {
    return std::optional<Duration>(flagDuration(cmd, "agent-timeout"));
  }
  if (!envUnset(envVar) || !profileText || profileText->empty()) return std::optional<Duration>();
  std::string text(TrimSpace(*profileText));
  auto d = ParseDuration(text);
  if (!d) {
    return Fail(WrapWithText(d.error(), fmt::format("config value {} for {} is not a valid duration: {}",
                                                    Quote(text), envVar, d.error().Message())));
  }
  if (*d < 0s) return Fail(Errorf("config value {} for {} must be >= 0", Quote(text), envVar));
  return std::optional<Duration>(*d);
}

bool resolveDaemonDisableSignal(bool flag, const char* envVar, bool profileFlag) {
  if (flag) return true;
  // A non-empty variable decides alone: "OFF" disables, while "1" gives false even if the profile
  // disables. An empty one falls through to the profile.
  std::string v = envOrDefault(envVar, "");
  if (!v.empty()) {
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "0" || v == "no" || v == "off" || v == "false";
  }
  return profileFlag;
}

// The server URL and the workspaces root load the config again by profile name, while the other
// fallbacks come from pc, so a change made only to pc in memory does not reach those two.
Result<ConfigOverrides> resolveConfigOverrides(cli::Command& cmd, const std::string& profile,
                                               const cli::CLIConfig& pc) {
  ConfigOverrides o;
  o.ServerURL = resolveDaemonServerURL(cmd, profile);
  o.DeviceName = resolveDaemonStringOverride(flagString(cmd, "device-name"), "KELM_DAEMON_DEVICE_NAME", pc.DeviceName);
  o.RuntimeName =
      resolveDaemonStringOverride(flagString(cmd, "runtime-name"), "KELM_AGENT_RUNTIME_NAME", pc.RuntimeName);
  auto root = resolveWorkspacesRootForProfile(profile, flagString(cmd, "workspaces-root"));
  if (!root) return Fail(root.error());
  o.WorkspacesRoot = *root;
  o.DaemonID = flagString(cmd, "daemon-id");
  o.HealthPort = healthPortForProfile(profile);
  o.Profile = profile;

  // Member pointers let one loop serve several settings: a new duration with the usual rule needs
  // a row, not more code.
  struct DurationRow {
    Duration ConfigOverrides::*field;
    const char* flag;
    const char* env;
    const std::string cli::CLIConfig::*profile;
  };
  // The table's order up to the agent timeout, which has its own rule.
  const DurationRow before[] = {
      {&ConfigOverrides::PollInterval, "poll-interval", "KELM_DAEMON_POLL_INTERVAL", &cli::CLIConfig::PollInterval},
      {&ConfigOverrides::WSClaimPollInterval, "ws-claim-poll-interval", "KELM_DAEMON_WS_CLAIM_POLL_INTERVAL",
       &cli::CLIConfig::WSClaimPollInterval},
      {&ConfigOverrides::HeartbeatInterval, "heartbeat-interval", "KELM_DAEMON_HEARTBEAT_INTERVAL",
       &cli::CLIConfig::HeartbeatInterval},
  };
  // The first bad value in table order is the one reported, and the overrides filled so far are
  // dropped.
  for (const auto& r : before) {
    auto d = resolveDaemonDurationOverride(flagDuration(cmd, r.flag), r.env, pc.*r.profile);
    if (!d) return Fail(d.error());
    o.*r.field = *d;
  }
  auto timeout = resolveDaemonAgentTimeoutOverride(cmd, "KELM_AGENT_TIMEOUT", pc.AgentTimeout);
  if (!timeout) return Fail(timeout.error());
  o.AgentTimeout = *timeout;
  const DurationRow after[] = {
      {&ConfigOverrides::CodexSemanticInactivityTimeout, "codex-semantic-inactivity-timeout",
       "KELM_CODEX_SEMANTIC_INACTIVITY_TIMEOUT", &cli::CLIConfig::CodexSemanticInactivityTimeout},
      {&ConfigOverrides::CodexHandshakeTimeout, "codex-handshake-timeout", "KELM_CODEX_HANDSHAKE_TIMEOUT",
       &cli::CLIConfig::CodexHandshakeTimeout},
  };
  for (const auto& r : after) {
    auto d = resolveDaemonDurationOverride(flagDuration(cmd, r.flag), r.env, pc.*r.profile);
    if (!d) return Fail(d.error());
    o.*r.field = *d;
  }
  o.MaxConcurrentTasks = resolveDaemonIntOverride(flagInt(cmd, "max-concurrent-tasks"),
                                                  "KELM_DAEMON_MAX_CONCURRENT_TASKS", pc.MaxConcurrentTasks);
  o.DisableAutoUpdate =
      resolveDaemonDisableSignal(flagBool(cmd, "no-auto-update"), "KELM_DAEMON_AUTO_UPDATE", pc.DisableAutoUpdate);
  auto interval = resolveDaemonDurationOverride(flagDuration(cmd, "auto-update-interval"),
                                                "KELM_DAEMON_AUTO_UPDATE_INTERVAL", pc.AutoUpdateCheckInterval);
  if (!interval) return Fail(interval.error());
  o.AutoUpdateCheckInterval = *interval;
  o.DisableAutoReload =
      resolveDaemonDisableSignal(flagBool(cmd, "no-auto-reload"), "KELM_DAEMON_AUTO_RELOAD", pc.DisableAutoReload);
  return o;
}

}  // namespace kelm::daemon
