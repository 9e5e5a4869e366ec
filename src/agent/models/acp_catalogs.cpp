/*
 * Builds the model lists of two agent programs by probing each one over ACP and, when that gives
 * an error or no models, by using built-in rows marked Fallback. Each discover function fills in
 * the probe options, and its annotate callback turns the raw session answer into thinking levels
 * on the model vector. Blank providers are filled in afterwards, and the vector is then moved into
 * a shared list. Grok levels come from per-model metadata, while codebuddy announces one effort
 * option that applies to every model.
 */
#include "agent/models/acp_catalogs.h"

#include <set>

#include <nlohmann/json.hpp>

#include "agent/acp/acp_effort.h"
#include "agent/acp/acp_updates.h"
#include "agent/backends/grok.h"
#include "agent/models/acp_discovery.h"
#include "agent/models/catalog.h"
#include "agent/models/thinking_levels.h"
#include "base/log.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

using json = nlohmann::json;

struct labelled {
  std::string_view value, label;
};
// One table serves as label lookup, as the filter for announced efforts and, in this order, as the
// level list used when nothing usable is announced, so a new row changes all three.
constexpr labelled kCodebuddyLabels[] = {{"minimal", "Minimal"}, {"low", "Low"},       {"medium", "Medium"},
                                         {"high", "High"},       {"xhigh", "Extra high"}, {"max", "Max"}};

// Matches exactly, case included. The result points into the constant table, so it stays valid;
// null is how callers recognise an unknown value.
const labelled* codebuddyLabel(std::string_view v) {
  for (const auto& l : kCodebuddyLabels) {
    if (l.value == v) return &l;
  }
  return nullptr;
}

}  // namespace

std::string thinkingValueTitleCase(std::string_view v) {
  std::string out(v);
  bool start = true;
  for (char& c : out) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (start && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    start = !word;
  }
  return out;
}

namespace {

acpModelDiscoveryOptions probeOptions(std::string exe, std::vector<std::string> args) {
  acpModelDiscoveryOptions o;
  o.DefaultExecutable = exe;
  o.ClientName = "kelm-model-discovery";
  o.TempPrefix = "kelm-" + exe + "-discovery-";
  o.Args = std::move(args);
  o.ReportErrors = true;
  return o;
}

std::vector<ThinkingLevel> grokLevels(bool xhigh) {
  std::vector<ThinkingLevel> l = {{"low", "Low", ""}, {"medium", "Medium", ""}, {"high", "High", ""}};
  if (xhigh) l.push_back({"xhigh", "Extra high", ""});
  return l;
}

}  // namespace

kelm::Result<std::string> grokDiscoveryAuthMethod(std::string_view initializeResult,
                                                  const std::vector<std::string>& env) {
  return selectGrokAuthMethod(extractACPAuthMethods(initializeResult), envHasNonEmpty(env, "XAI_API_KEY"));
}

void annotateGrokThinkingFromACP(std::vector<Model>& models, std::string_view raw) {
  json doc = json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  // Levels are gathered here first and applied only after the whole answer has been read, so an
  // exception halfway leaves no model partly updated.
  std::map<std::string, ModelThinking> byID;
  try {
    auto ms = doc.find("models");
    // A missing or null "models" member skips the loop but not the final pass, so every model's
    // Thinking is then cleared.
    if (ms != doc.end() && !ms->is_null()) {
      const json& list = ms->value("availableModels", json::array());
      for (const auto& entry : list) {
        const json& meta = entry.value("_meta", json::object());
        // A missing flag counts as false. A flag that is not a boolean makes value() throw, which
        // abandons the whole answer, not just this entry.
        if (!meta.is_object() || !meta.value("supportsReasoningEffort", false)) continue;
        ModelThinking t;
        std::set<std::string, std::less<>> seen;
        for (const auto& effort : meta.value("reasoningEfforts", json::array())) {
          std::string value(TrimSpace(effort.value("value", "")));
          // The first of several equal values wins, and a skipped repeat cannot change its label
          // or the default. Trimming comes first, so " high " and "high" are the same value.
          if (value.empty() || seen.contains(value) || !isValidDynamicThinkingValue(value)) continue;
          seen.insert(value);
          std::string label(TrimSpace(effort.value("label", "")));
          t.SupportedLevels.push_back({value, label.empty() ? value : label, ""});
          if (effort.value("default", false)) t.DefaultLevel = value;
        }
        if (!t.SupportedLevels.empty()) byID[std::string(TrimSpace(entry.value("modelId", "")))] = std::move(t);
      }
    }
  } catch (const json::exception&) {
    return;  // an announcement of the wrong shape leaves the models as they are
  }
  for (auto& m : models) {
    auto it = byID.find(m.ID);
    if (it == byID.end()) {
      m.Thinking.reset();
    } else {
      m.Thinking = it->second;
    }
  }
}

std::vector<Model> grokStaticModels() {
  std::vector<Model> ms = {
      {.ID = "grok-4.6", .Label = "Grok 4.6", .Provider = "xai", .Default = true},
      {.ID = "grok-4.5", .Label = "Grok 4.5", .Provider = "xai"},
      {.ID = "grok-composer-2.5-fast", .Label = "Grok Composer 2.5 Fast", .Provider = "xai"},
  };
  // These indexes depend on the row order above. The third row keeps Thinking absent, and neither
  // list names a default level.
  ms[0].Thinking = ModelThinking{.SupportedLevels = grokLevels(true)};
  ms[1].Thinking = ModelThinking{.SupportedLevels = grokLevels(false)};
  return ms;
}

Catalog discoverGrokModels(const Context& ctx, const Command& cmd) {
  auto o = probeOptions("grok", {"--no-auto-update", "agent", "--always-approve", "stdio"});
  o.SelectAuthMethod = grokDiscoveryAuthMethod;
  o.Annotate = annotateGrokThinkingFromACP;
  auto models = discoverACPModels(ctx, cmd, o);
  // An empty list is handled like a failure, except that only an error is logged, so a
  // non-fallback catalog from here has at least one model.
  if (models && !models->empty()) {
    for (auto& m : *models) {
      if (m.Provider.empty()) m.Provider = "xai";
    }
    return Catalog{.Models = shareList(std::move(*models))};
  }
  if (!models) {
    DefaultLogger().Debug("grok model discovery fell back to static catalog", {{"error", models.error().Message()}});
  }
  return Catalog{.Models = shareList(grokStaticModels()), .Fallback = true};
}

std::string codebuddyModelProvider(std::string_view id) {
  constexpr std::pair<std::string_view, std::string_view> prefixes[] = {
      {"claude-", "anthropic"}, {"gemini-", "google"},   {"gpt-", "openai"}, {"glm-", "zhipu"},
      {"minimax-", "minimax"},  {"kimi-", "kimi"}};
  for (const auto& [p, provider] : prefixes) {
    if (id.starts_with(p)) return std::string(provider);
  }
  // The length check protects id[2]. "hy3" gives hunyuan, while "hy" and "hyx" go on and end with
  // an empty provider.
  if (id.size() > 2 && id.starts_with("hy") && id[2] >= '0' && id[2] <= '9') return "hunyuan";
  if (id.starts_with("deepseek-")) return "deepseek";
  return "";
}

std::vector<Model> codebuddyStaticModels() {
  return {
      {.ID = "claude-sonnet-4.6", .Label = "Claude Sonnet 4.6", .Provider = "anthropic", .Default = true},
      {.ID = "claude-opus-4.7", .Label = "Claude Opus 4.7", .Provider = "anthropic"},
      {.ID = "gemini-3.1-pro", .Label = "Gemini 3.1 Pro", .Provider = "google"},
      {.ID = "gpt-5.5", .Label = "GPT 5.5", .Provider = "openai"},
      {.ID = "deepseek-v3-2-volc-ioa", .Label = "Deepseek V3 2 Volc IOA", .Provider = "deepseek"},
  };
}

std::map<std::string, ModelThinking> codebuddyThinkingByModel(const std::vector<Model>& models,
                                                              const std::vector<std::string>& values) {
  std::map<std::string, ModelThinking> out;
  if (values.empty()) return out;
  ModelThinking shared{.DefaultLevel = "medium"};
  for (const auto& v : values) {
    // A value outside the table is kept and labelled by title casing; values that come through
    // parseACPCodebuddyEffort are already limited to the table.
    const labelled* l = codebuddyLabel(v);
    shared.SupportedLevels.push_back({v, l ? std::string(l->label) : thinkingValueTitleCase(v), ""});
  }
  for (const auto& m : models) out[m.ID] = shared;
  return out;
}

void applyCodebuddyStaticThinking(std::vector<Model>& models) {
  std::vector<std::string> all;
  for (const auto& l : kCodebuddyLabels) all.emplace_back(l.value);
  auto byID = codebuddyThinkingByModel(models, all);
  for (auto& m : models) m.Thinking = byID[m.ID];
}

Catalog codebuddyFallbackCatalog() {
  auto models = codebuddyStaticModels();
  applyCodebuddyStaticThinking(models);
  return Catalog{.Models = shareList(std::move(models)), .Fallback = true};
}

codebuddyEffort parseACPCodebuddyEffort(std::string_view raw) {
  codebuddyEffort out;
  acpEffortOption opt = parseACPEffortOption(raw);
  if (!opt.found) return out;
  for (const auto& l : opt.levels) {
    // Drops unknown choices yet keeps the announced order: low, turbo, high becomes low, high. If
    // nothing is left, the annotator uses the built-in levels.
    if (codebuddyLabel(l.Value)) out.values.push_back(l.Value);
  }
  if (codebuddyLabel(opt.currentLevel)) out.current = opt.currentLevel;
  return out;
}

void annotateCodebuddyThinkingFromACP(std::vector<Model>& models, std::string_view raw) {
  codebuddyEffort effort = parseACPCodebuddyEffort(raw);
  if (effort.values.empty()) {
    applyCodebuddyStaticThinking(models);
    return;
  }
  auto byID = codebuddyThinkingByModel(models, effort.values);
  for (auto& m : models) {
    ModelThinking t = byID[m.ID];
    // Replaces the shared "medium" with the announced current value, or with an empty string when
    // that value is unknown, so no default is claimed that the program did not give.
    t.DefaultLevel = effort.current;
    m.Thinking = std::move(t);
  }
}

Catalog discoverCodebuddyModels(const Context& ctx, const Command& cmd) {
  auto o = probeOptions("codebuddy", {"--acp"});
  o.Annotate = annotateCodebuddyThinkingFromACP;
  auto models = discoverACPModels(ctx, cmd, o);
  if (models && !models->empty()) {
    for (auto& m : *models) {
      if (m.Provider.empty()) m.Provider = codebuddyModelProvider(m.ID);
    }
    // The catalog counts as live even if its thinking levels came from the built-in table, because
    // the models themselves were announced.
    return Catalog{.Models = shareList(std::move(*models))};
  }
  if (!models) {
    DefaultLogger().Debug("codebuddy model discovery fell back to static catalog",
                          {{"error", models.error().Message()}});
  }
  return codebuddyFallbackCatalog();
}

}  // namespace kelm::agent
