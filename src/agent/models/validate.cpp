#include "agent/models/validate.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/gofmt.h"

namespace kelm::agent {

const Error& errCatalogNotAuthoritative() {
  static const Error err = Error::New("model discovery did not return the runtime's own catalog");
  return err;
}

bool ThinkingRequiresExplicitModel(std::string_view agentType) { return agentType == "codex" || agentType == "omp"; }

std::string modelIDForCapabilityLookup(std::string_view agentType, std::string_view model) {
  if (agentType != "claude") return std::string(model);
  static const RE2 sizeSuffix(R"(\[[1-9][0-9]*[km]\]$)");
  std::string out(model);
  RE2::Replace(&out, sizeSuffix, "");
  return out;
}

namespace {

bool levelListed(const Model& m, std::string_view level) {
  if (!m.Thinking) return false;
  const auto& levels = m.Thinking->SupportedLevels;
  return std::any_of(levels.begin(), levels.end(), [&](const ThinkingLevel& l) { return l.Value == level; });
}

}  // namespace

bool anyModelSupportsThinkingValue(const std::vector<Model>& models, std::string_view level) {
  return std::any_of(models.begin(), models.end(), [&](const Model& m) { return levelListed(m, level); });
}

kelm::Result<bool> ValidateThinkingLevelWith(const CatalogLoader& load, std::string_view agentType,
                                             std::string_view model, std::string_view level) {
  if (level.empty()) return true;
  if (model.empty() && ThinkingRequiresExplicitModel(agentType)) return false;
  auto catalog = load();
  if (!catalog) return Fail(std::move(catalog.error()));
  // The program's own command line decides first, even on a built-in
  // catalog: a level it does not accept would fail the run.
  if (const auto& cli = catalog->CLIThinkingLevels) {
    if (std::find(cli->begin(), cli->end(), level) == cli->end()) return false;
  }
  if (!catalog->Verified()) {
    return Fail(WrapWithText(errCatalogNotAuthoritative(),
                             fmt::format("{}; cannot validate {} thinking level {}",
                                         errCatalogNotAuthoritative().Message(), agentType, Quote(level))));
  }
  const auto& models = catalog->models();
  std::string wanted = modelIDForCapabilityLookup(agentType, model);
  if (wanted.empty()) {
    auto def = std::find_if(models.begin(), models.end(), [](const Model& m) { return m.Default; });
    // Stripped like every id it is compared with below, or a default model
    // listed with a size suffix would never find itself.
    if (def != models.end()) wanted = modelIDForCapabilityLookup(agentType, def->ID);
  }
  if (wanted.empty()) {
    // opencode names no default model; any model that takes the level will do.
    if (agentType == "opencode") return anyModelSupportsThinkingValue(models, level);
    return false;
  }
  for (const Model& m : models) {
    if (modelIDForCapabilityLookup(agentType, m.ID) == wanted) return levelListed(m, level);
  }
  return false;
}

kelm::Result<bool> ValidateServiceTierWith(const CatalogLoader& load, std::string_view agentType,
                                           std::string_view model, std::string_view tier) {
  if (tier.empty()) return true;
  if (agentType != "codex") return false;
  if (tier != "default" && model.empty()) return false;
  auto catalog = load();
  if (!catalog) return Fail(std::move(catalog.error()));
  const auto& models = catalog->models();
  // The standard tier is a property of the program, not of one model, so any
  // catalog (the bundled list included) can vouch for it.
  if (tier == "default") {
    return std::any_of(models.begin(), models.end(),
                       [](const Model& m) { return m.SupportsExplicitStandardServiceTier; });
  }
  if (!catalog->Verified()) {
    return Fail(WrapWithText(errCatalogNotAuthoritative(),
                             fmt::format("{}; cannot validate {} service tier {}",
                                         errCatalogNotAuthoritative().Message(), agentType, Quote(tier))));
  }
  auto it = std::find_if(models.begin(), models.end(), [&](const Model& m) { return m.ID == model; });
  if (it == models.end()) return false;
  return std::any_of(it->ServiceTiers.begin(), it->ServiceTiers.end(),
                     [&](const ModelServiceTier& t) { return t.ID == tier; });
}

}  // namespace kelm::agent
