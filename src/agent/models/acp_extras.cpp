/*
 * Builds the kimi and hermes model lists by running the shared ACP discovery and then adding what
 * it lacks. For kimi, the probe also captures the CLI version; if that is at least 0.29.0, a
 * second process lists the providers and its JSON is turned into thinking records, which are
 * joined to the probed models by id. Trouble in that second step is logged at debug level and
 * leaves the probed models as they were. For hermes, probe errors are returned, and one that says
 * no provider is configured gets a hint about the daemon's environment added to its text.
 */
#include "agent/models/acp_extras.h"

#include <set>

#include <nlohmann/json.hpp>

#include "agent/acp/acp_effort.h"
#include "agent/models/acp_catalogs.h"
#include "agent/models/acp_discovery.h"
#include "agent/models/claude_models.h"
#include "agent/models/thinking_levels.h"
#include "agent/process/run_owned.h"
#include "agent/task_failure.h"
#include "agent/version.h"
#include "base/log.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

using json = nlohmann::json;

// Starts with a space because it is appended directly to the error text, with no separator added
// there.
constexpr std::string_view kHermesUnconfiguredHint =
    " [kelm] this is what hermes reported to the daemon, which runs `hermes acp` with its OWN environment — not "
    "your login shell. Credentials exported only from a shell rc file are invisible to it. Reproduce with "
    "`env -i HOME=\"$HOME\" PATH=\"$PATH\" hermes model`: if that fails while a plain `hermes model` succeeds, "
    "restart the daemon from a shell that already has those variables. Setting HERMES_HOME or custom_env on an "
    "agent will not populate this picker — model discovery is per-runtime and reads neither.";

// A text member, "" when absent or of another type.
std::string textMember(const json& obj, const char* name) {
  // The type check matters because get on a member of another type would throw.
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty array counts as absent, which lets the caller go on to the other spelling of the name.
// The pointer refers into obj and is valid only while obj lives unchanged.
const json* listMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

}  // namespace

bool kimiSupportsThinkingEfforts(std::string_view version) {
  // Text without a full semantic version fails the gate: "0.29" and "" both give false, while
  // "kimi 1.2.3 (build)" gives true.
  auto v = parseSemver(TrimSpace(version));
  if (!v) return false;
  return !v->lessThan(semver{0, 29, 0});
}

std::string kimiThinkingLabel(std::string_view value) {
  if (value == "low") return "Low";
  if (value == "medium") return "Medium";
  if (value == "high") return "High";
  if (value == "max") return "Max";
  return thinkingValueTitleCase(value);
}

// Problems with the document as a whole are errors; problems inside one model entry just drop that
// level or that model. The result can therefore be a successful but empty map.
kelm::Result<std::map<std::string, ModelThinking>> parseKimiProviderThinking(std::string_view output) {
  json doc;
  try {
    doc = json::parse(output);
  } catch (const json::exception& e) {
    return Fail(Wrap(Errorf("{}", e.what()), "parse kimi provider catalog"));
  }
  if (!doc.is_object()) return Fail(Wrap(Errorf("not a JSON object"), "parse kimi provider catalog"));
  auto models = doc.find("models");
  // Missing, null and empty all mean "no models" and share one error, while another type is
  // reported below as a parse failure.
  if (models == doc.end() || models->is_null() || (models->is_object() && models->empty())) {
    return Fail(Errorf("kimi provider catalog contained no models"));
  }
  if (!models->is_object()) return Fail(Wrap(Errorf("models is not an object"), "parse kimi provider catalog"));
  std::map<std::string, ModelThinking> out;
  for (const auto& [key, entry] : models->items()) {
    std::string id(TrimSpace(key));
    if (id.empty() || !entry.is_object()) continue;
    const json* efforts = listMember(entry, "supportEfforts");
    // The snake_case name is read only when the camelCase list is missing, empty or not an array.
    // A camelCase list whose values are all rejected does not fall back.
    if (!efforts) efforts = listMember(entry, "support_efforts");
    ModelThinking t;
    std::set<std::string, std::less<>> seen;
    if (efforts) {
      for (const auto& e : *efforts) {
        if (!e.is_string()) continue;
        std::string v(TrimSpace(e.get<std::string>()));
        // Values are compared after trimming, so "low", "low", " high " gives low and high, in
        // listing order.
        if (v.empty() || seen.contains(v) || !isValidDynamicThinkingValue(v)) continue;
        seen.insert(v);
        t.SupportedLevels.push_back({v, kimiThinkingLabel(v), ""});
      }
    }
    if (t.SupportedLevels.empty()) continue;
    std::string def(TrimSpace(textMember(entry, "defaultEffort")));
    if (def.empty()) def = std::string(TrimSpace(textMember(entry, "default_effort")));
    // A default is kept only if it is one of the accepted levels: levels low and high with default
    // "max" leave DefaultLevel unset.
    if (seen.contains(def)) t.DefaultLevel = def;
    // Keys that become equal once trimmed share one record, and the later one replaces the
    // earlier.
    out[id] = std::move(t);
  }
  return out;
}

kelm::Result<std::map<std::string, ModelThinking>> discoverKimiProviderThinking(const Context& ctx,
                                                                                const Command& cmd) {
  auto [limited, cancel] = WithTimeout(ctx, kKimiProviderListLimit);
  Command named = cmd;
  if (named.Path.empty()) named.Path = "kimi";
  auto child = named.exec(limited, {"provider", "list", "--json"});
  hideAgentWindow(*child);
  const Logger processLog = DefaultLogger();
  auto [out, err] = outputOwned(*child, &processLog, kCatalogOutputLimit);
  // Runs before the error check so that the timeout is released on both paths.
  cancel();
  if (err) return Fail(Wrap(err, "kimi provider list"));
  return parseKimiProviderThinking(out);
}

kelm::Result<std::vector<Model>> discoverKimiModels(const Context& ctx, const Command& cmd) {
  acpModelDiscoveryOptions o{.DefaultExecutable = "kimi",
                             .ClientName = "kelm-model-discovery",
                             .TempPrefix = "kelm-kimi-discovery-",
                             .Args = {"acp"}};
  std::string version;
  // The callback writes through a reference to the local, so version must be declared before the
  // probe runs. If it is not called, version stays empty and the gate below fails.
  o.OnInitialize = [&version](std::string_view raw) { version = acpAgentInfoVersion(raw); };
  auto models = discoverACPModels(ctx, cmd, o);
  // With no models there is nothing to annotate, so the second process is not started.
  if (!models || models->empty()) return models;
  if (!kimiSupportsThinkingEfforts(version)) {
    DefaultLogger().Debug("kimi CLI predates ACP effort selection; hiding thinking controls",
                          {{"detected_version", version}, {"required_version", "0.29.0"}});
    return models;
  }
  auto thinking = discoverKimiProviderThinking(ctx, cmd);
  if (!thinking) {
    DefaultLogger().Debug("kimi per-model thinking discovery unavailable; hiding thinking controls",
                          {{"reason", "provider_list_unavailable"}});
    return models;
  }
  for (auto& m : *models) {
    // A model whose id is not in the listing keeps its Thinking as the probe left it.
    if (auto it = thinking->find(m.ID); it != thinking->end()) m.Thinking = it->second;
  }
  return models;
}

Error annotateHermesDiscoveryUnconfigured(Error err) {
  if (!err || !ProviderUnconfigured(err.Message())) return err;
  // The new text is built before err is moved into the wrapper; the other order would read a
  // moved-from error.
  std::string text = err.Message() + std::string(kHermesUnconfiguredHint);
  return WrapWithText(std::move(err), std::move(text));
}

kelm::Result<std::vector<Model>> discoverHermesModels(const Context& ctx, const Command& cmd) {
  acpModelDiscoveryOptions o{.DefaultExecutable = "hermes",
                             .ClientName = "kelm-model-discovery",
                             .ExtraEnv = {"HERMES_YOLO_MODE=1"},
                             .TempPrefix = "kelm-hermes-discovery-",
                             .Args = {"acp"},
                             .ReportErrors = true,
                             .Timeout = kHermesDiscoveryLimit};
  o.Annotate = [](std::vector<Model>& models, std::string_view raw) { annotateACPThinkingForSessionModel(models, raw); };
  auto models = discoverACPModels(ctx, cmd, o);
  if (!models) return Fail(annotateHermesDiscoveryUnconfigured(models.error()));
  return models;
}

}  // namespace kelm::agent
