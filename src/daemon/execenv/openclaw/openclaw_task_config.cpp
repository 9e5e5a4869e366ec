/*
 * Builds the per-task OpenClaw configuration file from what the user's own installation reports.
 * Preparation first discovers the active configuration and agent list, from the cache or by
 * running the CLI, then validates the task's MCP servers, and only then writes the files. The
 * agent list is sought in up to three places, and its source label travels with it because the
 * builder shapes the "agents" member by that label. Nothing is held in memory between calls; what
 * persists is the cache and the files under the task's root.
 */
#include "daemon/execenv/openclaw/openclaw_task_config.h"

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kelm::daemon::execenv {

namespace {

// These texts only name the command in error messages. The arguments really run are spelled out at
// each runner call, so a change to one must be made to the other.
constexpr std::string_view kListCommand = "config get agents.list --json";
constexpr std::string_view kEntriesCommand = "config get agents.entries --json";
constexpr std::string_view kRegistryCommand = "agents list --json";

bool emptyOrNull(std::string_view out) {
  std::string_view t = TrimSpace(out);
  return t.empty() || t == "null";
}

// A null document counts as an empty array. Text before the JSON, such as a progress line, makes
// the parse fail instead of being skipped.
Result<std::vector<nlohmann::json>> decodeArray(std::string_view out) {
  auto doc = ParseJSON(TrimSpace(out));
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return std::vector<nlohmann::json>{};
  if (!doc->is_array()) return Fail(Errorf("json: cannot unmarshal {} into an array", doc->type_name()));
  return std::vector<nlohmann::json>(doc->begin(), doc->end());
}

// Ties a deadline to a block: the destructor cancels the context on each return path, so its timer
// does not outlive the call. The deadline runs on openclawClock(), which lets tests drive it with
// a fake clock.
struct DeadlineScope {
  Context ctx;
  CancelFunc cancel;
  explicit DeadlineScope(Duration timeout) {
    auto made = WithTimeout(Background(), timeout, openclawClock());
    ctx = std::move(made.first);
    cancel = std::move(made.second);
  }
  ~DeadlineScope() { cancel(); }
};

}  // namespace

Result<OpenclawAgentsList> openclawResolvedAgentsList(const std::string& program, Duration timeout) {
  // This one deadline covers both the agents.list and the agents.entries call; whatever the first
  // uses up is lost to the second.
  DeadlineScope d(timeout);
  return openclawResolvedAgentsListWithinDeadline(d.ctx, program, timeout);
}

Result<OpenclawAgentsList> openclawResolvedAgentsListWithinDeadline(const Context& ctx, const std::string& program,
                                                                   Duration timeout) {
  constexpr std::string_view kKey = "agents.list";
  OpenclawCLIOutput out = openclawCLIRunner(ctx, program, {"config", "get", "agents.list", "--json"});
  if (out.Err) {
    // Only a failure that says the key is missing may move on to another source. Any other one
    // ends the lookup here, so that a broken installation is not taken for one without agents.
    if (!isOpenclawKeyMissingResult(out.Stdout, out.Err, kKey)) return Fail(annotateOpenclawJSONError(out.Err, out.Stdout));
    // A path OpenClaw does not know at all leads to agents.entries. A known path that merely has
    // no value goes straight to the registry.
    if (openclawUnknownConfigPath(out.Stdout, out.Err, kKey)) {
      return openclawResolvedAgentsEntriesOrRegistry(ctx, program, timeout);
    }
    return openclawRegistryAgentsList(program, timeout);
  }
  // Blank or null output is a real answer, "no agents", so no other source is asked. The source
  // stays "list" while the agents are absent.
  if (emptyOrNull(out.Stdout)) return OpenclawAgentsList{std::nullopt, "list"};
  // OpenClaw may also report an error as JSON on stdout while exiting with status 0. The same
  // three-way choice as above is then made on the message text.
  if (auto msg = openclawJSONErrorMessage(out.Stdout)) {
    if (!openclawKeyMissingMessageForPath(*msg, kKey)) return Fail(openclawStdoutEnvelopeError(kListCommand, *msg));
    if (openclawUnknownConfigPathMessage(*msg, kKey)) return openclawResolvedAgentsEntriesOrRegistry(ctx, program, timeout);
    return openclawRegistryAgentsList(program, timeout);
  }
  auto list = decodeArray(out.Stdout);
  if (!list) return Fail(Wrapf(list.error(), "parse `openclaw {}` output", kListCommand));
  return OpenclawAgentsList{std::move(*list), "list"};
}

Result<OpenclawAgentsList> openclawResolvedAgentsEntriesOrRegistry(const Context& ctx, const std::string& program,
                                                                   Duration timeout) {
  constexpr std::string_view kKey = "agents.entries";
  OpenclawCLIOutput out = openclawCLIRunner(ctx, program, {"config", "get", "agents.entries", "--json"});
  if (out.Err) {
    // Unlike the agents.list step there is no further split here: any form of missing key leads to
    // the registry, the last source.
    if (!isOpenclawKeyMissingResult(out.Stdout, out.Err, kKey)) return Fail(annotateOpenclawJSONError(out.Err, out.Stdout));
    return openclawRegistryAgentsList(program, timeout);
  }
  if (emptyOrNull(out.Stdout)) return OpenclawAgentsList{std::nullopt, "entries"};
  if (auto msg = openclawJSONErrorMessage(out.Stdout)) {
    if (openclawKeyMissingMessageForPath(*msg, kKey)) return openclawRegistryAgentsList(program, timeout);
    return Fail(openclawStdoutEnvelopeError(kEntriesCommand, *msg));
  }
  auto doc = ParseJSON(TrimSpace(out.Stdout));
  // A wrong shape is folded into doc as an error, so that it gets the same "parse" heading as
  // malformed text.
  if (doc && !doc->is_object()) doc = Fail(Errorf("json: cannot unmarshal {} into an object", doc->type_name()));
  if (!doc) return Fail(Wrapf(doc.error(), "parse `openclaw {}` output", kEntriesCommand));
  std::vector<nlohmann::json> list;
  for (const auto& [name, value] : doc->items()) {
    if (!value.is_object()) {
      return Fail(Errorf("parse `openclaw {}` output: entry {} is not an object", kEntriesCommand, Quote(name)));
    }
    // Only the entry's name is kept; its value is checked to be an object and then dropped.
    // {"main":{"model":"m"}} becomes [{"__kelm_entries_key":"main"}], the form
    // buildPerTaskOpenclawConfig turns back into an object.
    list.push_back(nlohmann::json{{std::string(kOpenclawEntriesKey), name}});
  }
  return OpenclawAgentsList{std::move(list), "entries"};
}

Result<OpenclawAgentsList> openclawRegistryAgentsList(const std::string& program, Duration timeout) {
  // The registry gets a fresh deadline rather than the caller's remainder, so a whole lookup can
  // take up to about twice the timeout.
  DeadlineScope d(timeout);
  OpenclawCLIOutput out = openclawCLIRunner(d.ctx, program, {"agents", "list", "--json"});
  // Absent agents with the source "registry": the answer when OpenClaw has no such key or
  // sub-command. It is a success, not an error.
  OpenclawAgentsList none{std::nullopt, "registry"};
  if (out.Err) {
    // A timeout or cancellation never reads as an unknown sub-command: its
    // text is ours, not OpenClaw's.
    if (!Is(out.Err, ErrDeadlineExceeded()) && !Is(out.Err, ErrCanceled()) &&
        (isOpenclawKeyMissing(out.Err) || isOpenclawUnknownSubcommand(out.Err))) {
      return none;
    }
    return Fail(annotateOpenclawJSONError(out.Err, out.Stdout));
  }
  if (emptyOrNull(out.Stdout)) return none;
  if (auto msg = openclawJSONErrorMessage(out.Stdout)) {
    // The same leniency for a message delivered with exit status 0. No deadline test is needed,
    // since this text came from the program's stdout.
    if (isOpenclawKeyMissingMessage(*msg) || isOpenclawUnknownSubcommandMessage(*msg)) return none;
    return Fail(openclawStdoutEnvelopeError(kRegistryCommand, *msg));
  }
  auto list = decodeArray(out.Stdout);
  if (!list) return Fail(Wrapf(list.error(), "parse `openclaw {}` output", kRegistryCommand));
  return OpenclawAgentsList{std::move(*list), "registry"};
}

Result<OpenclawDiscoveryResult> discoverOpenclawConfig(const std::string& program, Duration timeout,
                                                       const std::string& cacheDir, const Logger& logger) {
  std::string cachePath = openclawDiscoveryCachePath(cacheDir);
  if (auto entry = loadOpenclawDiscoveryCache(cachePath, program, openclawClock().Now())) {
    // A loaded entry may still hold a list of the wrong shape. That is no reason to fail the task:
    // the code warns and falls through to a full discovery, whose store then replaces the entry.
    auto list = decodeOpenclawCachedAgentsList(*entry->AgentsList);
    if (list) {
      return OpenclawDiscoveryResult{entry->ActiveConfigPath, true, {std::move(*list), entry->AgentsSource}, true};
    }
    logger.Warn("execenv: openclaw discovery cache entry unusable; rediscovering",
                {{"cache", cachePath}, {"error", list.error()}});
  }
  auto loc = openclawActiveConfigPath(program, timeout);
  if (!loc) return Fail(Wrap(loc.error(), "locate openclaw active config"));
  // Since this outcome is not cached, a configuration the user creates later is noticed by the
  // next task.
  if (!loc->Exists) return OpenclawDiscoveryResult{loc->Path, false, {}, false};
  auto agents = openclawResolvedAgentsList(program, timeout);
  if (!agents) return Fail(Wrap(agents.error(), "read openclaw agents.list"));
  // The cache only saves time, so a failed store is logged and the fresh result still returned.
  // The store must come before the list is moved out of agents below.
  if (auto st = storeOpenclawDiscoveryCache(cachePath, program, loc->Path, agents->Agents, agents->Source,
                                            openclawClock().Now());
      !st) {
    logger.Warn("execenv: could not cache openclaw discovery; next task will rerun the CLI",
                {{"cache", cachePath}, {"error", st.error()}});
  }
  return OpenclawDiscoveryResult{loc->Path, true, std::move(*agents), false};
}

Result<OpenclawManagedMcp> openclawManagedMcpServers(std::string_view mcpConfig) {
  std::string_view text = TrimSpace(mcpConfig);
  // Managed false leaves the user's own servers in force. It differs from "{}", which is managed
  // with no servers and so leads to an empty set.
  if (text.empty() || text == "null") return OpenclawManagedMcp{nlohmann::json::object(), false};
  auto doc = ParseJSON(text);
  if (doc && !doc->is_object()) doc = Fail(Errorf("json: cannot unmarshal {} into an object", doc->type_name()));
  if (doc) {
    auto it = doc->find("mcpServers");
    // A missing or null "mcpServers" passes here and yields an empty managed set below; only some
    // other non-object type is an error.
    if (it != doc->end() && !it->is_null() && !it->is_object()) {
      doc = Fail(Errorf("json: cannot unmarshal {} into the mcpServers object", it->type_name()));
    }
  }
  if (!doc) return Fail(Wrap(doc.error(), "parse mcp_config json"));
  OpenclawManagedMcp out{nlohmann::json::object(), true};
  auto it = doc->find("mcpServers");
  if (it == doc->end() || it->is_null()) return out;
  // nlohmann keeps members sorted by byte order, so the first failing name
  // is the first in that order.
  for (const auto& [name, server] : it->items()) {
    // Null is tested before the general type check because it has a message of its own.
    if (server.is_null()) return Fail(Errorf("mcp_servers.{} must be a JSON object", name));
    if (!server.is_object()) {
      return Fail(Wrapf(Errorf("json: cannot unmarshal {} into an object", server.type_name()), "mcp_servers.{}", name));
    }
    // A member of another type or with only white space does not count as declared: {"command":"
    // ","url":" x "} passes through its url alone.
    auto declares = [&](const char* key) {
      auto m = server.find(key);
      return m != server.end() && m->is_string() && !TrimSpace(m->get_ref<const std::string&>()).empty();
    };
    if (!declares("command") && !declares("url")) {
      return Fail(Errorf("mcp_servers.{} must declare either `command` (stdio) or `url` (http/sse)", name));
    }
    // The definition is copied as the task gave it, members unknown here included; the trimming
    // above is only for the test.
    out.Servers[name] = server;
  }
  return out;
}

nlohmann::json buildPerTaskOpenclawConfig(const std::string& activePath, bool exists, const std::string& resetPath,
                                          const OpenclawAgentsList& agents, const nlohmann::json& servers,
                                          const std::string& workDir, bool managed, const OpenclawGatewayPin& pin) {
  nlohmann::json cfg = nlohmann::json::object();
  if (exists) {
    nlohmann::json include = nlohmann::json::array({activePath});
    // The reset file has to follow the active configuration, because it clears the server set
    // which that file brings in.
    if (!resetPath.empty()) include.push_back(resetPath);
    cfg["$include"] = std::move(include);
  }
  nlohmann::json agentsObj = {{"defaults", {{"workspace", workDir}}}};
  const std::vector<nlohmann::json> none;
  const std::vector<nlohmann::json>& list = agents.Agents ? *agents.Agents : none;
  // The source decides the shape. A list from "registry", or with no source, matches neither
  // branch, so only the default workspace is written.
  if (agents.Source == "list") {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& a : list) {
      // Elements that are not objects cannot carry a workspace and are dropped:
      // [{"id":"main"},"text"] yields one element.
      if (!a.is_object()) continue;
      nlohmann::json copy = a;
      copy["workspace"] = workDir;
      out.push_back(std::move(copy));
    }
    // If nothing is left, "list" is omitted altogether rather than written as an empty array.
    if (!out.empty()) agentsObj["list"] = std::move(out);
  } else if (agents.Source == "entries" && !list.empty()) {
    nlohmann::json entries = nlohmann::json::object();
    bool all = true;
    for (const nlohmann::json& a : list) {
      auto key = a.is_object() ? a.find(kOpenclawEntriesKey) : a.end();
      if (!a.is_object() || key == a.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
        // All or nothing: one element without a usable name drops the whole "entries" member,
        // leaving the default workspace, instead of writing a partial set.
        all = false;
        break;
      }
      entries[key->get<std::string>()] = {{"workspace", workDir}};
    }
    if (all) agentsObj["entries"] = std::move(entries);
  }
  cfg["agents"] = std::move(agentsObj);
  // Managed with no servers still writes {"servers":{}}; anything that is not an object is
  // replaced by an empty one.
  if (managed) cfg["mcp"] = {{"servers", servers.is_object() ? servers : nlohmann::json::object()}};
  if (!pin.IsZero()) {
    nlohmann::json gw = nlohmann::json::object();
    // A field at its zero value is left out, so a pin with only a token produces just "auth".
    if (!pin.Host.empty()) gw["host"] = pin.Host;
    if (pin.Port != 0) gw["port"] = pin.Port;
    if (pin.TLS) gw["tls"] = true;
    if (!pin.Token.empty()) gw["auth"] = {{"mode", "token"}, {"token", pin.Token}};
    cfg["gateway"] = std::move(gw);
  }
  return cfg;
}

Result<OpenclawConfigResult> prepareOpenclawConfig(const std::string& root, const std::string& workDir,
                                                   const std::string& bin,
                                                   const std::map<std::string, std::string>* envOverrides,
                                                   std::chrono::milliseconds cliTimeout, const std::string& cacheDir,
                                                   std::string_view mcpConfig, const OpenclawGatewayPin& pin,
                                                   const Logger& logger) {
  if (envOverrides != nullptr && !envOverrides->empty()) {
    return Fail(Errorf("openclaw environment overrides are not supported"));
  }
  Duration timeout = resolveOpenclawCLITimeout(cliTimeout, &logger);
  std::string program = bin.empty() ? std::string("openclaw") : bin;
  auto disc = discoverOpenclawConfig(program, timeout, cacheDir, logger);
  if (!disc) return Fail(disc.error());
  if (!disc->Exists) {
    logger.Warn(
        "execenv: openclaw active config not found; task wrapper will omit $include so the user's models and auth "
        "profiles will NOT be visible to this task",
        {{"reported_path", disc->ActiveConfigPath}});
  }
  // Checked before either task file is written, so a bad MCP configuration leaves no half-prepared
  // files behind.
  auto mcp = openclawManagedMcpServers(mcpConfig);
  if (!mcp) return Fail(Wrap(mcp.error(), "render openclaw mcp_config"));

  std::string resetPath;
  // The reset only makes sense beside an included user configuration. Without one there is no
  // inherited server set to clear, and resetPath stays empty.
  if (mcp->Managed && disc->Exists) {
    std::string path = platform::JoinPath({root, kOpenclawMcpResetFile});
    // Rebuilt at every preparation: no flush to disk is needed.
    if (auto st = platform::WriteFileAtomic(path, kOpenclawMcpResetContent, 0600, {}, false); !st) {
      return Fail(Wrap(st.error(), "write openclaw mcp reset"));
    }
    resetPath = path;
  }
  nlohmann::json cfg = buildPerTaskOpenclawConfig(disc->ActiveConfigPath, disc->Exists, resetPath, disc->Agents,
                                                  mcp->Servers, workDir, mcp->Managed, pin);
  auto text = MarshalJSON(cfg, JSONOptions{.indent = 2});
  if (!text) return Fail(Wrap(text.error(), "marshal openclaw config"));
  std::string configPath = platform::JoinPath({root, kOpenclawConfigFile});
  // Written after the reset file, so the files named in "$include" are in place by the time this
  // one appears.
  if (auto st = platform::WriteFileAtomic(configPath, *text, 0600, {}, false); !st) {
    return Fail(Wrap(st.error(), "write openclaw config"));
  }
  // The directory of the included file, for example "/home/u/.openclaw" for
  // "/home/u/.openclaw/openclaw.json"; empty when nothing is included.
  std::string includeRoot = disc->Exists ? platform::DirPath(disc->ActiveConfigPath) : std::string();
  // Only paths, sources and flags are logged. The configuration text may hold the gateway token in
  // clear, so neither it nor the pin belongs in this record.
  logger.Info("execenv: prepared openclaw config",
              {{"active_config", disc->ActiveConfigPath},
               {"active_config_exists", disc->Exists},
               {"include_target", !disc->Exists ? "none" : (resetPath.empty() ? "user-config" : "user-config+mcp-reset")},
               {"include_root", includeRoot},
               {"agents_source", disc->Agents.Source},
               {"discovery_cached", disc->Cached},
               {"managed_mcp", mcp->Managed}});
  return OpenclawConfigResult{configPath, includeRoot};
}

}  // namespace kelm::daemon::execenv
