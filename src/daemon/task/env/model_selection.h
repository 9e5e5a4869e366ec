#pragma once
// The model, thinking level and service tier a task's run hands to its
// agent program. Agent programs are strict about these: some want model ids
// qualified by their provider ("provider/model"), and a level or tier the
// model does not offer can stop the program from starting. Just before the
// backend starts, the task runner passes the agent's values through
// resolveTaskModelSelection and puts the result into the run's ExecOptions.
//
// Nothing here ever fails a run: a catalog that cannot be read leaves the
// values as configured, and a value the catalog rules out is dropped with a
// warning so the program starts with its own default.
//
// Listing a catalog can start the agent program (bounded by the listing's
// own limits and ctx). It happens at most once per call, and not at all for
// a plain model of a provider that needs no qualifier when neither a level
// nor a tier is set.
//
// Thread-safety: the functions are safe for concurrent use; a catalog getter
// belongs to one call and must not be shared between threads.

#include <string>
#include <string_view>

#include "agent/process/command.h"
#include "agent/models/validate.h"
#include "base/context.h"
#include "base/log.h"

namespace kelm::daemon::task {

// A catalog getter over the ListModels slot (daemon/operations.h) with ctx,
// provider and the launch command's path, prefix and logger: the listing
// runs on the first call only; that call's catalog or error is remembered
// and given to every later call of the getter and its copies.
agent::CatalogLoader taskCatalogGetter(const Context& ctx, std::string provider, agent::Command launch);

// The model to launch with:
//  1. an empty model comes back at once;
//  2. when agent::ModelSelectorMustBeProviderQualified(provider) is false
//     and levelOrTierSet is false, the model comes back unchanged and the
//     catalog is not asked;
//  3. a catalog error logs the warning "model: catalog lookup failed; using
//     the configured model as-is" (provider, model, error) and keeps the
//     model;
//  4. otherwise agent::QualifyModelID decides; a rewrite logs at info level
//     "model: qualified against the runtime catalog" (provider,
//     configured_model, model) and gives the qualified id; no rewrite keeps
//     the model as given.
std::string qualifyTaskModel(std::string_view provider, const std::string& model, bool levelOrTierSet,
                             const agent::CatalogLoader& getCatalog, const Logger& logger);

struct taskModelSelection {
  std::string Model;
  std::string ThinkingLevel;
  std::string ServiceTier;
  friend bool operator==(const taskModelSelection&, const taskModelSelection&) = default;
};

// The values for one run, with one catalog getter (taskCatalogGetter) for
// the whole call:
//  1. the model through qualifyTaskModel (levelOrTierSet: either is set);
//  2. a non-empty tier through agent::ValidateServiceTierWith (provider as
//     given, the qualified model): an error logs "service_tier: catalog
//     cannot validate; passing through" (provider, model, service_tier,
//     error) and keeps the tier; false logs "service_tier: not valid for
//     this (provider, model); skipping injection" (provider, model,
//     service_tier) and clears it;
//  3. a non-empty level the same way through
//     agent::ValidateThinkingLevelWith: "thinking_level: catalog cannot
//     validate; passing through" (with error; kept) or "thinking_level: not
//     valid for this (provider, model); skipping injection" (cleared), each
//     with provider, model and thinking_level. An empty model is checked as
//     the catalog's default model.
taskModelSelection resolveTaskModelSelection(const Context& ctx, const std::string& provider, const Logger& logger,
                                             const agent::Command& launch, const std::string& model,
                                             const std::string& thinkingLevel, const std::string& serviceTier);

// resolveTaskModelSelection with a given catalog getter (tests count its
// calls).
taskModelSelection resolveTaskModelSelectionWith(const std::string& provider, const Logger& logger,
                                                 const agent::CatalogLoader& getCatalog, const std::string& model,
                                                 const std::string& thinkingLevel, const std::string& serviceTier);

}  // namespace kelm::daemon::task
