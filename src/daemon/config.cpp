/*
 * Builds the daemon's Config from explicit overrides, environment variables, the profile file and
 * built-in defaults. LoadConfig works through numbered steps and stops at the first error it
 * cannot fall back from. Their order matters: the profile's settings enter the environment before
 * agents are discovered, some timeouts supply the default of later ones, and the server URL
 * decides a few defaults near the end. The other functions parse single kinds of value, such as
 * shell words, pattern lists and the workspaces root, and take an unset variable as a request for
 * the default.
 */
#include "daemon/config.h"
#include "daemon/operations.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/transport/server_url.h"
#include "daemon/api/identity.h"
#include "daemon/runtime/login_shell.h"
#include "net/url.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelm::daemon {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNoAgentsMessage =
    "no agent CLI found: install claude, codebuddy, codearts, codex, copilot, opencode, deveco, openclaw, hermes, pi, "
    "omp, cursor-agent, kimi, reasonix, daz, kiro-cli, agy, qodercli, qoderclicn, traecli, grok, qwen, qwenpaw, "
    "mcode, dim, or zeroclaw and ensure it is on PATH";

constexpr std::string_view kFirstTurnWarning =
    "KELM_CODEX_FIRST_TURN_TIMEOUT is greater than or equal to the semantic-inactivity timeout; the effective "
    "first-turn wait is truncated to the semantic timeout and the model-catalog startup retry is disabled. Because "
    "the semantic timer is armed first and equal durations do not deterministically favour the first-turn deadline, "
    "set KELM_CODEX_SEMANTIC_INACTIVITY_TIMEOUT strictly above KELM_CODEX_FIRST_TURN_TIMEOUT (with some margin) to "
    "preserve it.";

// The raw variable, untrimmed; the two exact-match switches compare it as is.
std::string rawEnv(const char* name) {
  return platform::Getenv(name);
}

// Falls back to "local-machine" on failure or a blank name, so callers get a usable name in every
// case.
std::string hostName() {
  // Zero-filled and passed one byte short, so the text stays terminated even where gethostname
  // cuts a long name without adding a terminator.
  std::array<char, 256> buf{};
#ifdef _WIN32
  // gethostname needs Winsock started; the computer's DNS host name is the
  // same value without it.
  DWORD n = DWORD(buf.size() - 1);
  if (!GetComputerNameExA(ComputerNameDnsHostname, buf.data(), &n)) return "local-machine";
#else
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "local-machine";
#endif
  std::string h(TrimSpace(buf.data()));
  return h.empty() ? "local-machine" : h;
}

// A duration setting: override when set, else the variable, else fallback.
Result<Duration> durationSetting(Duration override, const char* var, Duration fallback) {
  // The variable is parsed first whatever the override says. An override of zero or less counts as
  // not given: with override 0s and the variable at 45s the result is 45s.
  auto d = durationFromEnv(var, fallback);
  if (!d) return d;  // a bad variable fails even when an override is given
  return override > 0s ? override : *d;
}

}  // namespace

// Hands out a reference to the stored function, so assigning to it changes what LoadConfig calls
// for discovery.
AgentTableFunc& discoverAgentEntriesSlot() { return ops().discoverAgentEntries; }

// Compares the host name alone, without regard to letter case; scheme, port and path play no part.
// A URL that does not parse is not official.
bool isOfficialCloudServer(std::string_view url) {
  auto u = net::ParseURL(TrimSpace(url));
  if (!u) return false;
  std::string host = u->Hostname();
  // Equal length is required first, which rules out subdomains and longer names and keeps the
  // indexing below in range.
  if (host.size() != kHostedAPIHost.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    // Only the given host is lowered, so the constant has to be in lower case. The cast is needed
    // because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(host[i])) != kHostedAPIHost[i]) return false;
  }
  return true;
}

// Reads a comma-separated list of plain names. Blank entries and entries with a slash or backslash
// are dropped: "dist, a/b,,.cache" gives "dist" and ".cache". If nothing usable remains the result
// is empty, not the defaults, which stand in only for an unset or empty variable.
std::vector<std::string> patternsFromEnv(const char* name, const std::vector<std::string>& defaults) {
  std::string v = envOrDefault(name, "");
  if (v.empty()) return defaults;
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes the end of the text, so the piece after the last comma is looked at too;
  // start then moves past the size and ends the loop.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    std::string_view part = TrimSpace(std::string_view(v).substr(start, comma - start));
    if (!part.empty() && part.find('/') == std::string_view::npos && part.find('\\') == std::string_view::npos) {
      out.emplace_back(part);
    }
    start = comma + 1;
  }
  return out;
}

// Splits text into words by shell quoting rules, without expanding variables or globs. Quoted and
// bare parts that touch form one word: a"b c"d gives the single word ab cd. An unclosed quote or a
// backslash at the very end is an error, so a half-typed setting is not silently accepted.
Result<std::vector<std::string>> splitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  // Tracks whether a word has begun, apart from its text, so that an empty pair of quotes still
  // yields an empty argument.
  bool inWord = false;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    char c = text[i];
    if (blank(c)) {
      if (inWord) words.push_back(std::move(cur));
      // Clearing after the move puts the string back into a known state, since a moved-from string
      // has unspecified content.
      cur.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (i + 1 >= text.size()) return Fail(Errorf("trailing backslash"));
      // A backslash before a line end joins the lines, as in a shell.
      if (text[i + 1] != '\n') cur.push_back(text[i + 1]);
      i += 2;
    } else if (c == '\'') {
      // Nothing is special inside single quotes, backslashes included, so the text up to the next
      // quote is copied as it stands.
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return Fail(Errorf("unterminated single quote"));
      cur.append(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only these.
        if (d == '\\' && i + 1 < text.size() &&
            (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`' ||
             text[i + 1] == '\n')) {
          if (text[i + 1] != '\n') cur.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        // Reached also by a backslash before any other character, which is then kept: "\d" in
        // double quotes stays as both characters.
        cur.push_back(d);
        ++i;
      }
      if (!closed) return Fail(Errorf("unterminated double quote"));
    } else {
      cur.push_back(c);
      ++i;
    }
  }
  // The last word has no blank after it to end it.
  if (inWord) words.push_back(std::move(cur));
  return words;
}

// Gives no arguments for an unset or empty variable, and names the variable in the error when its
// quoting is broken.
Result<std::vector<std::string>> shellArgsFromEnv(const char* name) {
  std::string v = envOrDefault(name, "");
  if (v.empty()) return std::vector<std::string>{};
  auto words = splitShellWords(v);
  if (!words) return Fail(Wrapf(words.error(), "invalid {}", name));
  return words;
}

// Passes the profile's settings on through the process environment. A variable that is already
// there wins, so the profile only fills gaps.
void applyOpenclawOverride(const std::optional<cli::OpenClawOverride>& settings) {
  if (!settings) return;
  const std::pair<const std::string*, const char*> pairs[] = {
      {&settings->BinaryPath, "KELM_OPENCLAW_PATH"},
      {&settings->StateDir, "OPENCLAW_STATE_DIR"},
      {&settings->CLITimeout, "KELM_OPENCLAW_CLI_TIMEOUT"},
  };
  for (const auto& [value, var] : pairs) {
    if (value->empty() || platform::LookupEnv(var)) continue;
    (void)platform::SetEnv(var, *value);  // a failure leaves the variable unset, as if not configured
  }
}

// The first non-empty source wins: the configured path, then KELM_WORKSPACES_ROOT, then a
// directory in the user's home. Each profile gets its own default, so profile "dev" uses
// kelm_workspaces_dev. The home directory is looked up only when needed, so a missing one does no
// harm if a path was given. The result is absolute.
Result<std::string> ResolveWorkspacesRoot(const std::string& profile, const std::string& configured) {
  std::string root = configured;
  if (root.empty()) root = envOrDefault("KELM_WORKSPACES_ROOT", "");
  if (root.empty()) {
    auto home = platform::UserHomeDir();
    if (!home) {
      return Fail(WrapWithText(home.error(), "resolve home directory: " + home.error().Message() +
                                                 " (set KELM_WORKSPACES_ROOT to override)"));
    }
    root = platform::JoinPath({*home, profile.empty() ? "kelm_workspaces" : "kelm_workspaces_" + profile});
  }
  auto abs = platform::AbsPath(root);
  if (!abs) return Fail(Wrap(abs.error(), "resolve absolute workspaces root"));
  return abs;
}

// Returns a complete Config or the first error. Overrides mostly beat the environment, which beats
// the defaults, and what counts as "not given" depends on the type: empty text, a number or
// duration of zero or less, or an absent optional.
Result<Config> LoadConfig(const ConfigOverrides& o) {
  Config cfg;
  Logger log = DefaultLogger();

  // 1. Server.
  std::string server = o.ServerURL;
  if (server.empty()) server = envOrDefault("KELM_SERVER_URL", kDefaultServerURL);
  // The normalized form is what gets stored, and the check for the hosted server below relies on
  // it.
  auto base = cli::NormalizeServerBaseURL(server);
  if (!base) return Fail(base.error());
  cfg.ServerBaseURL = *base;

  // 2. Profile file: backend overrides only; the other profile settings
  // arrive through the overrides.
  if (auto pc = cli::LoadCLIConfigForProfile(o.Profile); !pc) {
    log.Warn("could not load CLI config for backend overrides; proceeding without",
             {{"profile", o.Profile}, {"err", pc.error()}});
  } else {
    // Has to come before step 3, so that these variables are in place when discovery runs.
    if (pc->Backends) applyOpenclawOverride(pc->Backends->OpenClaw);
    std::map<std::string, std::string> overrides;
    for (const auto& [k, v] : pc->ProfileCommandOverrides) {
      // Trimming only tests for a blank command; the value is stored as written.
      if (!k.empty() && !TrimSpace(v).empty()) overrides[k] = v;
    }
    if (!overrides.empty()) cfg.ProfileCommandOverrides = std::move(overrides);
  }

  // 3. Agent table.
  AgentTableFunc& discover = discoverAgentEntriesSlot();
  cfg.Agents = discover ? discover() : AgentTable{};
  // Waits for the login shell only when the first search found nothing and its lookup is still
  // running, so a normal start is not held up. The second discovery can then use what the shell
  // reported.
  if (cfg.Agents.empty() && discover && processShellResolveCache().pending()) {
    // Nothing on PATH: what the login shell finds is all there can be.
    processShellResolveCache().await();
    cfg.Agents = discover();
  }
  // Checked after the second try. With AllowNoAgents set, the daemon goes on with an empty table.
  if (cfg.Agents.empty() && !o.AllowNoAgents) return Fail(Errorf("{}", kNoAgentsMessage));

  // 4. Extra arguments.
  const std::pair<std::vector<std::string>*, const char*> argVars[] = {
      {&cfg.ClaudeArgs, "KELM_CLAUDE_ARGS"}, {&cfg.CodexArgs, "KELM_CODEX_ARGS"},
      {&cfg.CodebuddyArgs, "KELM_CODEBUDDY_ARGS"}, {&cfg.QwenArgs, "KELM_QWEN_ARGS"},
      {&cfg.QwenpawArgs, "KELM_QWENPAW_ARGS"}};
  for (const auto& [field, var] : argVars) {
    auto words = shellArgsFromEnv(var);
    if (!words) return Fail(words.error());
    *field = std::move(*words);
  }

  // 5. Host name.
  const std::string host = hostName();

  // 6. Durations and the task limit.
  auto poll = durationSetting(o.PollInterval, "KELM_DAEMON_POLL_INTERVAL", 30s);
  if (!poll) return Fail(poll.error());
  cfg.PollInterval = *poll;

  auto wsPoll = durationSetting(o.WSClaimPollInterval, "KELM_DAEMON_WS_CLAIM_POLL_INTERVAL", 180s);
  if (!wsPoll) return Fail(wsPoll.error());
  // Tested on the chosen value, so a valid override also makes up for a variable of zero.
  if (*wsPoll <= 0s) {
    return Fail(Errorf("KELM_DAEMON_WS_CLAIM_POLL_INTERVAL must be positive (got {})", FormatDuration(*wsPoll)));
  }
  cfg.WSClaimPollInterval = *wsPoll;

  auto heartbeat = durationSetting(o.HeartbeatInterval, "KELM_DAEMON_HEARTBEAT_INTERVAL", 15s);
  if (!heartbeat) return Fail(heartbeat.error());
  cfg.HeartbeatInterval = *heartbeat;

  auto agentTimeout = durationFromEnv("KELM_AGENT_TIMEOUT", 0s);
  if (!agentTimeout) return Fail(agentTimeout.error());
  // The override is an optional, so an explicit zero is honoured here, unlike in durationSetting,
  // where zero means not given.
  cfg.AgentTimeout = o.AgentTimeout ? *o.AgentTimeout : *agentTimeout;

  auto idle = durationFromEnv("KELM_AGENT_IDLE_WATCHDOG", 2h);
  if (!idle) return Fail(idle.error());
  cfg.AgentIdleWatchdog = *idle;

  auto openCodeIdle = durationFromEnv("KELM_OPENCODE_IDLE_WATCHDOG", 600s);
  if (!openCodeIdle) return Fail(openCodeIdle.error());
  cfg.OpenCodeIdleWatchdog = *openCodeIdle;

  // Defaults to the idle watchdog just read, not to a constant: setting only
  // KELM_AGENT_IDLE_WATCHDOG to 3h moves this one to 3h as well.
  auto tool = durationFromEnv("KELM_AGENT_TOOL_WATCHDOG", cfg.AgentIdleWatchdog);
  if (!tool) return Fail(tool.error());
  cfg.AgentToolWatchdog = *tool;

  // The default follows the longer of the two watchdogs, so raising either raises it too. With
  // idle 2h and tool 4h it is 4h; when both are zero or less it falls back to 600s.
  Duration semanticDefault = std::max(cfg.AgentIdleWatchdog, cfg.AgentToolWatchdog);
  if (semanticDefault <= 0s) semanticDefault = 600s;
  auto semantic = durationSetting(o.CodexSemanticInactivityTimeout, "KELM_CODEX_SEMANTIC_INACTIVITY_TIMEOUT",
                                  semanticDefault);
  if (!semantic) return Fail(semantic.error());
  cfg.CodexSemanticInactivityTimeout = *semantic;

  // The default of zero leaves the check in step 7 out.
  auto firstTurn = durationFromEnv("KELM_CODEX_FIRST_TURN_TIMEOUT", 0s);
  if (!firstTurn) return Fail(firstTurn.error());
  cfg.CodexFirstTurnNoProgressTimeout = *firstTurn;

  auto handshakeEnv = durationFromEnv("KELM_CODEX_HANDSHAKE_TIMEOUT", 30s);
  if (!handshakeEnv) return Fail(handshakeEnv.error());
  // One override sets both handshake limits alike, but only after the variable has parsed, so a
  // malformed variable still fails.
  if (o.CodexHandshakeTimeout > 0s) {
    cfg.CodexHandshakeTimeout = o.CodexHandshakeTimeout;
    cfg.CodexThreadHandshakeTimeout = o.CodexHandshakeTimeout;
  } else {
    // A positive variable also sets the thread handshake; an unset or
    // non-positive one leaves it at its own default.
    bool envPositive = !envUnset("KELM_CODEX_HANDSHAKE_TIMEOUT") && *handshakeEnv > 0s;
    cfg.CodexHandshakeTimeout = *handshakeEnv > 0s ? *handshakeEnv : 30s;
    // With the variable at 45s both limits are 45s. Unset or at zero, the first is 30s and the
    // thread handshake keeps its longer 60s.
    cfg.CodexThreadHandshakeTimeout = envPositive ? cfg.CodexHandshakeTimeout : 60s;
  }

  auto interrupt = durationFromEnv("KELM_CODEX_TURN_INTERRUPT_TIMEOUT", 2s);
  if (!interrupt) return Fail(interrupt.error());
  // Zero and negative values are replaced by the default here, so the interrupt timeout is always
  // positive.
  cfg.CodexTurnInterruptTimeout = *interrupt > 0s ? *interrupt : 2s;

  // The control port is open to every local program; a limit of zero or
  // less would let one of them hold a connection for ever, so it reads as
  // the default.
  auto controlRead = durationFromEnv("KELM_DAEMON_CONTROL_READ_TIMEOUT", kDefaultControlReadTimeout);
  if (!controlRead) return Fail(controlRead.error());
  cfg.ControlReadTimeout = *controlRead > 0s ? *controlRead : Duration(kDefaultControlReadTimeout);

  auto maxTasks = intFromEnv("KELM_DAEMON_MAX_CONCURRENT_TASKS", 20);
  if (!maxTasks) return Fail(maxTasks.error());
  // An override of zero or less means not given and leaves the choice to the variable.
  cfg.MaxConcurrentTasks = o.MaxConcurrentTasks > 0 ? o.MaxConcurrentTasks : *maxTasks;

  // 7. First-turn check.
  Duration effectiveSemantic = cfg.CodexSemanticInactivityTimeout > 0s ? cfg.CodexSemanticInactivityTimeout : 600s;
  // Equality warns as well: 600s against 600s leaves no margin between the two timers. The values
  // are only reported, not changed.
  if (cfg.CodexFirstTurnNoProgressTimeout > 0s && cfg.CodexFirstTurnNoProgressTimeout >= effectiveSemantic) {
    log.Warn(kFirstTurnWarning, {{"first_turn_timeout", FormatDuration(cfg.CodexFirstTurnNoProgressTimeout)},
                                 {"semantic_inactivity_timeout", FormatDuration(cfg.CodexSemanticInactivityTimeout)}});
  }

  // 8. Identity.
  cfg.Profile = o.Profile;
  cfg.DaemonID = o.DaemonID;
  // An ID from the override or the variable is used as is; EnsureDaemonID runs only when both are
  // empty, and its failure stops the load.
  if (cfg.DaemonID.empty()) cfg.DaemonID = envOrDefault("KELM_DAEMON_ID", "");
  if (cfg.DaemonID.empty()) {
    auto id = EnsureDaemonID(o.Profile);
    if (!id) return Fail(Wrap(id.error(), "ensure daemon id"));
    cfg.DaemonID = *id;
  }
  std::vector<std::string> legacy = LegacyDaemonIDs(host, o.Profile);
  // Older IDs are extra information, so a failure to read these is ignored and the ones from the
  // host name still count.
  if (auto uuids = LegacyDaemonUUIDs()) legacy.insert(legacy.end(), uuids->begin(), uuids->end());
  // The current ID may also turn up among the older ones. It is taken out so that the daemon does
  // not list itself as its own predecessor.
  std::erase(legacy, cfg.DaemonID);
  cfg.LegacyDaemonIDs = std::move(legacy);

  // 9. Names.
  cfg.DeviceName = !o.DeviceName.empty() ? o.DeviceName : envOrDefault("KELM_DAEMON_DEVICE_NAME", host);
  cfg.RuntimeName = !o.RuntimeName.empty() ? o.RuntimeName : envOrDefault("KELM_AGENT_RUNTIME_NAME", "Local Agent");

  // 10. Workspaces root.
  auto root = ResolveWorkspacesRoot(o.Profile, o.WorkspacesRoot);
  if (!root) return Fail(root.error());
  cfg.WorkspacesRoot = *root;
  // A port of zero or less counts as not given.
  cfg.HealthPort = o.HealthPort > 0 ? o.HealthPort : 19514;

  // 11. The rest.
  std::string keep = rawEnv("KELM_KEEP_ENV_AFTER_TASK");
  // Off unless the variable is exactly "true" or "1"; other spellings such as "TRUE" leave it off.
  cfg.KeepEnvAfterTask = keep == "true" || keep == "1";
  std::string gc = rawEnv("KELM_GC_ENABLED");
  // The reverse of the switch above: collection stays on unless the variable is exactly "false" or
  // "0", so a misspelt value does not turn it off.
  cfg.GCEnabled = !(gc == "false" || gc == "0");

  // Decides two defaults below, the completed-task TTL (336h when hosted, else 0) and automatic
  // updates (on when hosted). The variables can still change both.
  const bool hosted = isOfficialCloudServer(cfg.ServerBaseURL);
  // Pairs each field with its variable and default, so that one loop parses them all and any bad
  // duration fails the load. A new duration setting needs only a row here.
  const std::tuple<Duration*, const char*, Duration> gcDurations[] = {
      {&cfg.GCInterval, "KELM_GC_INTERVAL", 2h},
      {&cfg.GCTTL, "KELM_GC_TTL", 24h},
      {&cfg.GCCompletedTaskTTL, "KELM_GC_COMPLETED_TASK_TTL", hosted ? Duration(336h) : Duration(0)},
      {&cfg.GCOrphanTTL, "KELM_GC_ORPHAN_TTL", 72h},
      {&cfg.GCArtifactTTL, "KELM_GC_ARTIFACT_TTL", 12h},
      {&cfg.GCCodexSessionTTL, "KELM_GC_CODEX_SESSION_TTL", 336h},
      {&cfg.GCTaskTempLegacyTTL, "KELM_GC_TASK_TEMP_LEGACY_TTL", 0s},
      {&cfg.GCHermesMemoryTTL, "KELM_GC_HERMES_MEMORY_TTL", 2160h},
      {&cfg.GCHermesSessionTTL, "KELM_GC_HERMES_SESSION_TTL", 336h},
      {&cfg.GCRepoTTL, "KELM_GC_REPO_TTL", 720h},
  };
  for (const auto& [field, var, fallback] : gcDurations) {
    auto d = durationFromEnv(var, fallback);
    if (!d) return Fail(d.error());
    *field = *d;
  }
  cfg.GCRepoMaintenanceEnabled = boolFromEnv("KELM_GC_REPO_MAINTENANCE_ENABLED", true);
  cfg.GCArtifactPatterns = patternsFromEnv("KELM_GC_ARTIFACT_PATTERNS", {"node_modules", ".next", ".turbo"});

  // The disabling override wins outright, and the variable is then not even read. It can only
  // switch updates off, never on.
  cfg.AutoUpdateEnabled = o.DisableAutoUpdate ? false : boolFromEnv("KELM_DAEMON_AUTO_UPDATE", hosted);
  // Parsed even when updates are disabled, so a malformed interval fails the load in either case.
  auto updateInterval = durationSetting(o.AutoUpdateCheckInterval, "KELM_DAEMON_AUTO_UPDATE_INTERVAL", 6h);
  if (!updateInterval) return Fail(updateInterval.error());
  cfg.AutoUpdateCheckInterval = *updateInterval;
  cfg.AutoReloadEnabled = o.DisableAutoReload ? false : boolFromEnv("KELM_DAEMON_AUTO_RELOAD", true);

  // 12. CLIVersion and LaunchedBy stay empty for the caller.
  return cfg;
}

}  // namespace kelm::daemon
