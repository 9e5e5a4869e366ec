/*
 * Settles the model, thinking level and service tier for one run against the provider's catalog.
 * The model is qualified first, and the tier and then the level are checked against that result.
 * All three steps share one catalog getter, which lists on first use and remembers the outcome.
 * Failures are logged and never returned, so the caller always gets a usable selection.
 */
#include "daemon/task/env/model_selection.h"

#include <memory>
#include <optional>
#include <utility>

#include "agent/models/catalog.h"
#include "agent/registry.h"
#include "daemon/operations.h"

namespace kelm::daemon::task {

agent::CatalogLoader taskCatalogGetter(const Context& ctx, std::string provider, agent::Command launch) {
  struct state {
    Context ctx;
    std::string provider;
    agent::Command launch;
    std::optional<Result<agent::Catalog>> got;
  };
  // Held by shared_ptr because copying the getter copies the lambda: all copies then see the same
  // remembered result. The state owns its context, provider and command, so the getter does not
  // depend on the caller's arguments staying alive.
  auto st = std::make_shared<state>(state{ctx, std::move(provider), std::move(launch), std::nullopt});
  return [st]() -> Result<agent::Catalog> {
    // The optional records whether the catalog was asked, the Result inside it how that went. A
    // stored error therefore counts as an answer and is not retried.
    if (!st->got) {
      // Points into the shared state, which the lambda keeps alive during the call.
      const Logger* log = st->launch.logger ? &*st->launch.logger : nullptr;
      st->got = ops().listModels(st->ctx, st->provider, st->launch.Path, st->launch.Prefix, log);
    }
    return *st->got;
  };
}

std::string qualifyTaskModel(std::string_view provider, const std::string& model, bool levelOrTierSet,
                             const agent::CatalogLoader& getCatalog, const Logger& logger) {
  if (model.empty()) return model;
  // A level or tier makes the catalog necessary even for a provider that takes bare model names,
  // since the later checks are given the model returned here.
  if (!agent::ModelSelectorMustBeProviderQualified(provider) && !levelOrTierSet) return model;
  Result<agent::Catalog> catalog = getCatalog();
  if (!catalog) {
    logger.Warn("model: catalog lookup failed; using the configured model as-is",
                {{"provider", std::string(provider)}, {"model", model}, {"error", catalog.error()}});
    return model;
  }
  auto [qualified, changed] = agent::QualifyModelID(model, *catalog);
  if (!changed) return model;
  logger.Info("model: qualified against the runtime catalog",
              {{"provider", std::string(provider)}, {"configured_model", model}, {"model", qualified}});
  return qualified;
}

taskModelSelection resolveTaskModelSelectionWith(const std::string& provider, const Logger& logger,
                                                 const agent::CatalogLoader& getCatalog, const std::string& model,
                                                 const std::string& thinkingLevel, const std::string& serviceTier) {
  // Model is filled in first and the checks below read out.Model, so they see the qualified id
  // rather than the configured one.
  taskModelSelection out{.Model = qualifyTaskModel(provider, model, !thinkingLevel.empty() || !serviceTier.empty(),
                                                   getCatalog, logger),
                         .ThinkingLevel = thinkingLevel,
                         .ServiceTier = serviceTier};
  if (!out.ServiceTier.empty()) {
    Result<bool> valid = agent::ValidateServiceTierWith(getCatalog, provider, out.Model, out.ServiceTier);
    // An error and a false answer are different outcomes: an unreadable catalog proves nothing
    // against the tier, so it stays, while a clear "not valid" removes it. With a failing catalog,
    // "gpt-5", "high" and "flex" all come back unchanged.
    if (!valid) {
      logger.Warn("service_tier: catalog cannot validate; passing through", {{"provider", provider},
                                                                             {"model", out.Model},
                                                                             {"service_tier", out.ServiceTier},
                                                                             {"error", valid.error()}});
    } else if (!*valid) {
      logger.Warn("service_tier: not valid for this (provider, model); skipping injection",
                  {{"provider", provider}, {"model", out.Model}, {"service_tier", out.ServiceTier}});
      out.ServiceTier.clear();
    }
  }
  // Checked independently of the tier: a tier cleared above neither clears the level nor skips
  // this check.
  if (!out.ThinkingLevel.empty()) {
    Result<bool> valid = agent::ValidateThinkingLevelWith(getCatalog, provider, out.Model, out.ThinkingLevel);
    if (!valid) {
      logger.Warn("thinking_level: catalog cannot validate; passing through", {{"provider", provider},
                                                                               {"model", out.Model},
                                                                               {"thinking_level", out.ThinkingLevel},
                                                                               {"error", valid.error()}});
    } else if (!*valid) {
      logger.Warn("thinking_level: not valid for this (provider, model); skipping injection",
                  {{"provider", provider}, {"model", out.Model}, {"thinking_level", out.ThinkingLevel}});
      out.ThinkingLevel.clear();
    }
  }
  return out;
}

taskModelSelection resolveTaskModelSelection(const Context& ctx, const std::string& provider, const Logger& logger,
                                             const agent::Command& launch, const std::string& model,
                                             const std::string& thinkingLevel, const std::string& serviceTier) {
  // A new getter for each call, so a catalog or error remembered for one run is not carried into
  // the next.
  return resolveTaskModelSelectionWith(provider, logger, taskCatalogGetter(ctx, provider, launch), model,
                                       thinkingLevel, serviceTier);
}

}  // namespace kelm::daemon::task
