/*
 * Builds the codex model catalog from the best source that answers: the program's live listing,
 * then its bundled listing, then rows built in here. The detected version comes first, because it
 * decides whether the program is asked for a listing and whether models are marked for the
 * explicit standard service tier. Both listings go through the same runner and the same strict
 * parser, and a failed run, a failed parse or an empty result moves on to the next source.
 * Discovery itself therefore returns no error, and a catalog from anything but the live listing is
 * marked as a fallback.
 */
#include "agent/models/codex_models.h"

#include <nlohmann/json.hpp>

#include "agent/models/claude_models.h"
#include "agent/models/thinking_levels.h"
#include "agent/process/run_owned.h"
#include "agent/version.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

constexpr std::string_view kCodexDefaultCommand = "codex";

struct fixedLabel {
  std::string_view id, label;
};
// These labels win over the display name the program reports. The same ids and labels appear in
// codexStaticModels, so change both together, or a model's label will depend on which source
// answered.
constexpr fixedLabel kCodexModelLabels[] = {
    {"gpt-6-astra", "GPT-6 Astra"},     {"gpt-6-sol", "GPT-6 Sol"},         {"gpt-6-luna", "GPT-6 Luna"},
    {"gpt-5.6-sol", "GPT-5.6 Sol"},     {"gpt-5.6-terra", "GPT-5.6 Terra"}, {"gpt-5.6-luna", "GPT-5.6 Luna"},
};

// The match is exact and case-sensitive; "gpt-5.5" has no row and keeps the label from the
// listing.
std::optional<std::string_view> normalizeCodexModelLabel(std::string_view id) {
  for (const auto& row : kCodexModelLabels) {
    if (row.id == id) return row.label;
  }
  return std::nullopt;
}

// Member readers with Go's decoding rules: absent or null leaves the zero
// value; another type fails the whole listing.
Status codexModelsReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
  out = it->get<std::string>();
  return {};
}

// The elements of an array member (none when absent or null).
kelm::Result<std::vector<const nlohmann::json*>> readArray(const nlohmann::json& obj, const char* key) {
  std::vector<const nlohmann::json*> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(Errorf("json: cannot unmarshal {} into field {} of type array", it->type_name(), key));
  for (const auto& e : *it) {
    // Dropping a null element has the same effect as reading it as an object with no fields, since
    // the callers skip entries without a slug, effort or id.
    if (e.is_null()) continue;
    if (!e.is_object()) return Fail(Errorf("json: cannot unmarshal {} into an element of {}", e.type_name(), key));
    // The pointers lead into obj, so the parsed document must outlive the returned list and stay
    // unchanged meanwhile.
    out.push_back(&e);
  }
  return out;
}

// The default level is copied as reported, without checking that it is among the supported levels.
kelm::Result<std::optional<ModelThinking>> codexThinkingFromDebugModel(const nlohmann::json& m) {
  std::string defaultLevel;
  if (auto st = codexModelsReadString(m, "default_reasoning_level", defaultLevel); !st) return Fail(st.error());
  auto levels = readArray(m, "supported_reasoning_levels");
  if (!levels) return Fail(levels.error());
  ModelThinking thinking{.DefaultLevel = defaultLevel};
  for (const nlohmann::json* l : *levels) {
    std::string effort, description;
    if (auto st = codexModelsReadString(*l, "effort", effort); !st) return Fail(st.error());
    if (auto st = codexModelsReadString(*l, "description", description); !st) return Fail(st.error());
    if (effort.empty()) continue;
    // An effort missing from the label table is still offered, with a label made from its own
    // text, so new levels need no change here.
    auto known = thinkingLevelLabel(codexThinkingLevelLabels, effort);
    thinking.SupportedLevels.push_back(ThinkingLevel{
        .Value = effort, .Label = known ? std::string(*known) : TitleWords(effort), .Description = description});
  }
  // With no usable level there is no thinking entry at all, and a reported default level is
  // dropped with it.
  if (thinking.SupportedLevels.empty()) return std::optional<ModelThinking>{};
  return std::optional<ModelThinking>{std::move(thinking)};
}

kelm::Result<std::vector<ModelServiceTier>> codexServiceTiersFromDebugModel(const nlohmann::json& m) {
  auto tiers = readArray(m, "service_tiers");
  if (!tiers) return Fail(tiers.error());
  std::vector<ModelServiceTier> out;
  for (const nlohmann::json* t : *tiers) {
    ModelServiceTier tier;
    if (auto st = codexModelsReadString(*t, "id", tier.ID); !st) return Fail(st.error());
    if (auto st = codexModelsReadString(*t, "name", tier.Name); !st) return Fail(st.error());
    if (auto st = codexModelsReadString(*t, "description", tier.Description); !st) return Fail(st.error());
    // The id is what identifies a tier, so an entry without one is skipped, whereas a missing name
    // is filled from the id.
    if (tier.ID.empty()) continue;
    if (tier.Name.empty()) tier.Name = tier.ID;
    out.push_back(std::move(tier));
  }
  return out;
}

Catalog fallbackCatalog(std::vector<Model> models, bool explicitTier) {
  // The marking has to come before the list is moved into shareList.
  annotateCodexExplicitStandardServiceTier(models, explicitTier);
  return Catalog{.Models = shareList(std::move(models)), .Fallback = true};
}

}  // namespace

// A version that cannot be parsed on either side counts as too old, so features stay off when in
// doubt. Against the minimum "0.122.0", "0.121.9" gives false and "0.122.0" gives true.
bool codexVersionAtLeast(std::string_view version, std::string_view minimum) {
  auto v = parseSemver(version);
  auto min = parseSemver(minimum);
  return v && min && !v->lessThan(*min);
}

bool codexSupportsDebugModels(std::string_view version) { return codexVersionAtLeast(version, "0.122.0"); }

bool codexSupportsExplicitStandardServiceTier(std::string_view version) {
  return codexVersionAtLeast(version, "0.133.0");
}

void annotateCodexExplicitStandardServiceTier(std::vector<Model>& models, bool supported) {
  if (!supported) return;
  for (auto& m : models) m.SupportsExplicitStandardServiceTier = true;
}

Catalog discoverCodexCatalog(const Context& ctx, const Command& given, const codexCatalogLimits& limits) {
  // Works on a copy because the caller's command is const and an empty Path has to be filled in
  // before both version detection and the listing runs.
  Command cmd = given;
  if (cmd.Path.empty()) cmd.Path = std::string(kCodexDefaultCommand);
  auto version = DetectVersion(ctx, cmd);
  // Without a version neither listing is tried and the explicit tier stays unmarked.
  if (!version) return fallbackCatalog(codexStaticModels(), false);
  const bool explicitTier = codexSupportsExplicitStandardServiceTier(*version);
  // The two thresholds differ: version 0.130.0 is asked for its listing but its models are not
  // marked for the explicit tier, while 0.133.0 gets both.
  if (!codexSupportsDebugModels(*version)) return fallbackCatalog(codexStaticModels(), explicitTier);

  if (auto out = runCodexDebugModels(ctx, cmd, {"debug", "models"}, limits.live, *limits.clock)) {
    // An empty listing counts as a failure here, so a program that answers with nothing usable
    // still leads to the bundled one.
    if (auto models = parseCodexModelCatalog(*out); models && !models->empty()) {
      annotateCodexExplicitStandardServiceTier(*models, explicitTier);
      return Catalog{.Models = shareList(std::move(*models))};
    }
  }
  // This run has its own time limit, so a live run that used up its limit does not shorten it. A
  // result from here is marked as a fallback although the program supplied it.
  if (auto out = runCodexDebugModels(ctx, cmd, {"debug", "models", "--bundled"}, limits.bundled, *limits.clock)) {
    if (auto models = parseCodexModelCatalog(*out); models && !models->empty()) {
      return fallbackCatalog(std::move(*models), explicitTier);
    }
  }
  return fallbackCatalog(codexStaticModels(), explicitTier);
}

kelm::Result<std::string> runCodexDebugModels(const Context& ctx, const Command& cmd,
                                              const std::vector<std::string>& args, Duration limit,
                                              Clock& clock) {
  auto [limited, cancel] = WithTimeout(ctx, limit, clock);
  auto child = cmd.exec(limited, args);
  hideAgentWindow(*child);
  auto [out, err] = outputOwned(*child, cmd.logger ? &*cmd.logger : nullptr, kCatalogOutputLimit);
  cancel();
  // Output printed before a failure or timeout is discarded, so a partial listing never reaches
  // the parser.
  if (err) return Fail(std::move(err));
  return out;
}

kelm::Result<std::vector<Model>> parseCodexModelCatalog(std::string_view output) {
  auto doc = ParseJSON(output);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    // A bare null reads as a listing without models, which discovery then treats like a failed
    // one.
    if (doc->is_null()) return std::vector<Model>{};
    return Fail(Errorf("json: cannot unmarshal {} into the model listing", doc->type_name()));
  }
  auto listed = readArray(*doc, "models");
  if (!listed) return Fail(listed.error());
  std::vector<Model> models;
  for (const nlohmann::json* m : *listed) {
    std::string slug, displayName, visibility;
    if (auto st = codexModelsReadString(*m, "slug", slug); !st) return Fail(st.error());
    if (auto st = codexModelsReadString(*m, "display_name", displayName); !st) return Fail(st.error());
    if (auto st = codexModelsReadString(*m, "visibility", visibility); !st) return Fail(st.error());
    auto thinking = codexThinkingFromDebugModel(*m);
    if (!thinking) return Fail(thinking.error());
    auto tiers = codexServiceTiersFromDebugModel(*m);
    if (!tiers) return Fail(tiers.error());
    // The skip comes after all fields are decoded, so a wrongly typed field fails the listing even
    // when it sits in a hidden model.
    if (slug.empty() || visibility == "hide") continue;
    std::string label;
    if (auto fixed = normalizeCodexModelLabel(slug)) {
      label = std::string(*fixed);
    } else {
      label = displayName.empty() ? slug : displayName;
    }
    models.push_back(Model{.ID = slug,
                           .Label = std::move(label),
                           .Provider = "openai",
                           .ServiceTiers = std::move(*tiers),
                           .Thinking = std::move(*thinking)});
  }
  // The default is the first model left after skipping: with a hidden "a" followed by "b" and "c",
  // it is "b". The check matters because front() on an empty vector is undefined.
  if (!models.empty()) models.front().Default = true;
  return models;
}

std::vector<Model> codexStaticModels() {
  // The level lists build on one another: base has four levels, withMax five and withUltra six.
  // Each call returns a new vector, which row can then move into its model.
  auto base = [] {
    return std::vector<ThinkingLevel>{
        {"low", "Low", "Fast responses with lighter reasoning"},
        {"medium", "Medium", "Balances speed and reasoning depth for everyday tasks"},
        {"high", "High", "Greater reasoning depth for complex problems"},
        {"xhigh", "Extra high", "Extra high reasoning depth for complex problems"},
    };
  };
  const ThinkingLevel maxLevel{"max", "Max", "Maximum reasoning depth for the hardest problems"};
  const ThinkingLevel ultraLevel{"ultra", "Ultra", "Maximum reasoning with automatic task delegation"};
  auto withMax = [&] {
    auto l = base();
    l.push_back(maxLevel);
    return l;
  };
  auto withUltra = [&] {
    auto l = withMax();
    l.push_back(ultraLevel);
    return l;
  };
  auto row = [](const char* id, const char* label, std::vector<ThinkingLevel> levels, const char* defaultLevel) {
    return Model{.ID = id,
                 .Label = label,
                 .Provider = "openai",
                 .Thinking = ModelThinking{.SupportedLevels = std::move(levels), .DefaultLevel = defaultLevel}};
  };
  // Order matters, since the first row becomes the default model. The gpt-5.2 row spells out its
  // levels because its descriptions differ from those in base, though the values are the same.
  std::vector<Model> rows = {
      row("gpt-6-astra", "GPT-6 Astra", withUltra(), "low"),
      row("gpt-6-sol", "GPT-6 Sol", withUltra(), "medium"),
      row("gpt-6-luna", "GPT-6 Luna", withMax(), "medium"),
      row("gpt-5.6-sol", "GPT-5.6 Sol", withUltra(), "low"),
      row("gpt-5.6-terra", "GPT-5.6 Terra", withUltra(), "medium"),
      row("gpt-5.6-luna", "GPT-5.6 Luna", withMax(), "medium"),
      row("gpt-5.5", "GPT-5.5", base(), "medium"),
      row("gpt-5.4", "GPT-5.4", base(), "medium"),
      row("gpt-5.4-mini", "GPT-5.4-Mini", base(), "medium"),
      row("gpt-5.3-codex", "GPT-5.3-Codex", base(), "medium"),
      row("gpt-5.2", "GPT-5.2",
          {
              {"low", "Low",
               "Balances speed with some reasoning; useful for straightforward queries and short explanations"},
              {"medium", "Medium", "Provides a solid balance of reasoning depth and latency for general-purpose tasks"},
              {"high", "High", "Maximizes reasoning depth for complex or ambiguous problems"},
              {"xhigh", "Extra high", "Extra high reasoning for complex problems"},
          },
          "medium"),
  };
  rows.front().Default = true;
  return rows;
}

}  // namespace kelm::agent
