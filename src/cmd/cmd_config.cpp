/*
 * Shows and changes the values kept in a profile's config file. Both commands check the task-local
 * config root, resolve the profile and load its config; show then prints it, while set changes one
 * member in memory and saves only after the value was accepted, so a refused value leaves the file
 * as it was. Each key is spelled out in the key list, the help text, applyConfigSet and
 * formatConfigValues, and these must be kept in step by hand.
 */
#include "cmd/cmd_config.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/input/flags.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cli/task_context.h"
#include "cmd/root.h"
#include "platform/path.h"

namespace kelm::cmd {

namespace {

// Feeds configKeys and the list in the unknown-key error, in this order. A name added here alone
// is advertised but not settable: applyConfigSet needs a branch for it too.
constexpr std::string_view kKeys[] = {"server_url",
                                      "app_url",
                                      "workspace_id",
                                      "device_name",
                                      "runtime_name",
                                      "workspaces_root",
                                      "max_concurrent_tasks",
                                      "poll_interval",
                                      "ws_claim_poll_interval",
                                      "heartbeat_interval",
                                      "agent_timeout",
                                      "codex_semantic_inactivity_timeout",
                                      "codex_handshake_timeout",
                                      "disable_auto_update",
                                      "auto_update_check_interval",
                                      "disable_auto_reload"};

// A decimal int64 with an optional sign, with the texts of the usual
// integer parser.
Result<int64_t> atoi64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // An empty text or a lone sign has no digits and is a syntax error, not zero.
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return Fail(Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(s)));
  // The text is rebuilt because std::from_chars does not accept a leading plus: "+5" is parsed as
  // "5". The minus stays in, since the smallest int64 has no positive counterpart that would fit.
  std::string text = (neg ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits were checked above, so what can still fail here is a number too large for 64 bits.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(Errorf("strconv.Atoi: parsing {}: value out of range", Quote(s)));
  }
  return v;
}

Result<std::string> absolutePath(std::string_view p) {
  return platform::AbsPath(p);
}

std::string orNotSet(const std::string& v) { return v.empty() ? "(not set)" : v; }

// Serves both plain `config` and `config show`.
Error runConfigShow(cli::Command& cmd, const std::vector<std::string>&) {
  if (auto st = cli::requireTaskLocalConfigRoot(); !st) return st.error();
  std::string profile = cli::resolveProfile(cmd);
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  if (!cfg) return cfg.error();
  auto path = cli::CLIConfigPathForProfile(profile);
  if (!path) return path.error();
  std::ostream& out = cmd.OutOrStdout();
  cli::Printf(out, "Config file: {}\n", *path);
  // The default profile has an empty name and gets no line of its own.
  if (!profile.empty()) cli::Printf(out, "Profile:      {}\n", profile);
  cli::PrintText(out, formatConfigValues(*cfg));
  out.flush();
  return {};
}

Error runConfigSet(cli::Command& cmd, const std::vector<std::string>& args) {
  if (auto st = cli::requireTaskLocalConfigRoot(); !st) return st.error();
  std::string profile = cli::resolveProfile(cmd);
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  if (!cfg) return cfg.error();
  // Reading two arguments without a check relies on the exactArgs(2) rule set in AttachConfig.
  const std::string& key = args[0];
  const std::string& value = args[1];
  if (auto st = applyConfigSet(*cfg, key, value); !st) return st.error();
  if (auto st = cli::SaveCLIConfigForProfile(profile, *cfg); !st) return st.error();
  // For workspaces_root the stored value may differ from the typed one, because it was made
  // absolute, so the stored one is reported. Other keys echo the text as typed.
  cli::Printf(cmd.ErrOrStderr(), "Set {} = {}\n", key, key == "workspaces_root" ? cfg->WorkspacesRoot : value);
  cmd.ErrOrStderr().flush();
  return {};
}

constexpr const char* kSetLong =
    "Set a CLI configuration value in the profile's config.json.\n"
    "\n"
    "Supported keys:\n"
    "  server_url, app_url, workspace_id\n"
    "  device_name, runtime_name, workspaces_root, max_concurrent_tasks,\n"
    "  poll_interval, ws_claim_poll_interval, heartbeat_interval, agent_timeout,\n"
    "  codex_semantic_inactivity_timeout, codex_handshake_timeout,\n"
    "  disable_auto_update, auto_update_check_interval, disable_auto_reload\n"
    "\n"
    "The daemon keys (all but server_url, app_url and workspace_id) mirror the\n"
    "flags and environment variables of `daemon start`, which reads them when\n"
    "neither is set. Precedence: --flag > KELM_… env > config.json > built-in default.\n"
    "\n"
    "Duration keys take a positive duration such as \"10s\", \"500ms\" or \"1m30s\";\n"
    "\"0s\" and negative values are rejected, except for agent_timeout, where \"0s\"\n"
    "disables the wall-clock cap. disable_auto_update and disable_auto_reload take\n"
    "'true' or 'false': 'true' switches the behaviour off, 'false' removes the\n"
    "override so the environment or the default decides. An empty value clears a\n"
    "persisted value.";

}  // namespace

// The span refers to a constant array that lives as long as the program, so callers may keep it.
std::span<const std::string_view> configKeys() { return kKeys; }

// Clearing and 'false' both store false, so the config cannot tell them apart. On a bad value the
// target keeps its old content.
Status assignBool(bool& target, std::string_view key, std::string_view value) {
  if (value.empty()) {
    target = false;
    return {};
  }
  auto b = cli::ParseBoolText(value);
  if (!b) return Fail(Errorf("{} must be 'true' or 'false' (got {})", key, Quote(value)));
  target = *b;
  return {};
}

// Keeps the trimmed text rather than the parsed duration, so " 90s " is stored as "90s" and not in
// another spelling. The parse serves only as a check, and the target is untouched when it fails.
Status assignPositiveDuration(std::string& target, std::string_view key, std::string_view value) {
  if (value.empty()) {
    target.clear();
    return {};
  }
  std::string_view trimmed = TrimSpace(value);
  auto d = ParseDuration(trimmed);
  if (!d) return Fail(Wrapf(d.error(), "{} must be a duration (e.g. 10s, 500ms)", key));
  // Zero is refused too: clearing is done with an empty value, and the message says so.
  if (*d <= Duration::zero()) {
    return Fail(
        Errorf("{} must be positive (got {}); use `config set {} \"\"` to clear it", key, FormatDuration(*d), key));
  }
  target = std::string(trimmed);
  return {};
}

// Changes one member of the config in memory, or returns an error with cfg unchanged. Saving is
// left to the caller. Values are kept as text, except for the task count and the two switches.
Status applyConfigSet(cli::CLIConfig& cfg, std::string_view key, std::string_view value) {
  const std::string v(value);
  if (key == "server_url") {
    cfg.ServerURL = v;
  } else if (key == "app_url") {
    cfg.AppURL = v;
  } else if (key == "workspace_id") {
    cfg.WorkspaceID = v;
  } else if (key == "device_name") {
    cfg.DeviceName = v;
  } else if (key == "runtime_name") {
    cfg.RuntimeName = v;
  } else if (key == "workspaces_root") {
    // Blanks around the path are dropped, so a value of blanks only clears the setting. Making the
    // path absolute now keeps it from depending on the folder a later command runs in.
    std::string_view p = TrimSpace(value);
    if (p.empty()) {
      cfg.WorkspacesRoot.clear();
    } else {
      auto abs = absolutePath(p);
      if (!abs) return Fail(Wrap(abs.error(), "resolve workspaces_root"));
      cfg.WorkspacesRoot = *abs;
    }
  } else if (key == "max_concurrent_tasks") {
    // Zero is the stored form of not set, so typing 0 has the same effect as clearing, and show
    // prints "(not set)" for both.
    if (value.empty()) {
      cfg.MaxConcurrentTasks = 0;
    } else {
      auto n = atoi64(value);
      // The value is not trimmed, so " 5" is refused: the blank is not a digit.
      if (!n) return Fail(Wrap(n.error(), "max_concurrent_tasks must be an integer"));
      if (*n < 0) return Fail(Errorf("max_concurrent_tasks must be >= 0 (got {})", *n));
      cfg.MaxConcurrentTasks = *n;
    }
  } else if (key == "poll_interval") {
    if (value.empty()) {
      cfg.PollInterval.clear();
    } else {
      // Same rules as assignPositiveDuration, except that the text is parsed and stored as typed,
      // without trimming.
      auto d = ParseDuration(value);
      if (!d) return Fail(Wrap(d.error(), "poll_interval must be a duration (e.g. 10s, 500ms)"));
      if (*d <= Duration::zero()) {
        return Fail(Errorf("poll_interval must be positive (got {}); use `config set poll_interval \"\"` to clear it",
                           FormatDuration(*d)));
      }
      cfg.PollInterval = v;
    }
  } else if (key == "ws_claim_poll_interval") {
    return assignPositiveDuration(cfg.WSClaimPollInterval, key, value);
  } else if (key == "heartbeat_interval") {
    return assignPositiveDuration(cfg.HeartbeatInterval, key, value);
  } else if (key == "codex_semantic_inactivity_timeout") {
    return assignPositiveDuration(cfg.CodexSemanticInactivityTimeout, key, value);
  } else if (key == "codex_handshake_timeout") {
    return assignPositiveDuration(cfg.CodexHandshakeTimeout, key, value);
  } else if (key == "auto_update_check_interval") {
    return assignPositiveDuration(cfg.AutoUpdateCheckInterval, key, value);
  } else if (key == "agent_timeout") {
    if (value.empty()) {
      // The member is optional because zero has a meaning here: no value means not set, while "0s"
      // turns the cap off. Storing zero on clear would mix the two up.
      cfg.AgentTimeout.reset();
    } else {
      auto d = ParseDuration(value);
      if (!d) return Fail(Wrap(d.error(), "agent_timeout must be a duration (e.g. 10m, 0s to disable)"));
      // Only negative values are refused; zero must pass, unlike for the other durations.
      if (*d < Duration::zero()) {
        return Fail(Errorf(
            "agent_timeout must be >= 0 (got {}); use 0s to disable the cap or \"\" to clear the persisted value",
            FormatDuration(*d)));
      }
      cfg.AgentTimeout = v;
    }
  } else if (key == "disable_auto_update") {
    return assignBool(cfg.DisableAutoUpdate, key, value);
  } else if (key == "disable_auto_reload") {
    return assignBool(cfg.DisableAutoReload, key, value);
  } else {
    // Lists the supported names from kKeys, so a key with a branch above but no entry there would
    // work yet not be mentioned.
    return Fail(
        Errorf("unknown config key {} (supported: {})", Quote(key), fmt::format("{}", fmt::join(kKeys, ", "))));
  }
  return {};
}

std::string agentTimeoutDisplay(const std::optional<std::string>& value) {
  if (!value || value->empty()) return "(not set)";
  // Parsed rather than compared with "0s", so other spellings of zero such as "0m" are marked as
  // disabled too. Text that does not parse is shown as it is.
  auto d = ParseDuration(*value);
  if (d && *d == Duration::zero()) return *value + " (disabled)";
  return *value;
}

std::string formatConfigValues(const cli::CLIConfig& cfg) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    // The width of 34 fits the longest key, codex_semantic_inactivity_timeout, whose 33 letters
    // and colon fill it exactly. A longer key would push its value out of the column.
    out += fmt::format("{:<34} {}\n", std::string(key) + ":", value);
  };
  line("server_url", orNotSet(cfg.ServerURL));
  line("app_url", orNotSet(cfg.AppURL));
  line("workspace_id", orNotSet(cfg.WorkspaceID));
  line("device_name", orNotSet(cfg.DeviceName));
  line("runtime_name", orNotSet(cfg.RuntimeName));
  line("workspaces_root", orNotSet(cfg.WorkspacesRoot));
  line("max_concurrent_tasks", cfg.MaxConcurrentTasks == 0 ? "(not set)" : std::to_string(cfg.MaxConcurrentTasks));
  line("poll_interval", orNotSet(cfg.PollInterval));
  line("ws_claim_poll_interval", orNotSet(cfg.WSClaimPollInterval));
  line("heartbeat_interval", orNotSet(cfg.HeartbeatInterval));
  line("agent_timeout", agentTimeoutDisplay(cfg.AgentTimeout));
  line("codex_semantic_inactivity_timeout", orNotSet(cfg.CodexSemanticInactivityTimeout));
  line("codex_handshake_timeout", orNotSet(cfg.CodexHandshakeTimeout));
  line("disable_auto_update", cfg.DisableAutoUpdate ? "true" : "false");
  line("auto_update_check_interval", orNotSet(cfg.AutoUpdateCheckInterval));
  line("disable_auto_reload", cfg.DisableAutoReload ? "true" : "false");
  return out;
}

void AttachConfig(cli::Command& root) {
  cli::Command* config = root.Child("config");
  // Reuses a config command that is already there, so its subcommands end up in one place.
  if (!config) config = &root.Add("config", "Manage configuration for kelm");
  config->run = runConfigShow;

  cli::Command& show = config->Add("show", "Show current CLI configuration");
  show.run = runConfigShow;

  cli::Command& set = config->Add("set <key> <value>", "Set a CLI configuration value");
  set.long_desc = kSetLong;
  // An empty text still counts as an argument, so `config set poll_interval ""` passes this rule
  // and reaches the clearing branch, while leaving the value out is refused.
  set.args = exactArgs(2);
  set.run = runConfigSet;
}

}  // namespace kelm::cmd
