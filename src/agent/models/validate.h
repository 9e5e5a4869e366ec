#pragma once
// Checks of a task's thinking level and service tier against the runtime's
// model catalog, made before the agent starts so that a value the chosen
// model cannot take is not handed to the program.
//
// The validators take the catalog through a loader so that a check that
// needs no catalog starts no agent program; each calls it at most once, and
// only where a value cannot be decided without it. They keep no state and
// only read what the loader returns: safe for concurrent use.
//
// Answers: true (pass the value on), false without an error (drop it), or
// an error, always with false (the catalog cannot decide: the caller passes
// the value through unchanged). A loader's error comes back unchanged; a
// catalog that is a fallback or lists no models gives an error that Is
// errCatalogNotAuthoritative().

#include <functional>
#include <string_view>
#include <vector>

#include "agent/model_catalog.h"
#include "base/error.h"

namespace kelm::agent {

// Gives the runtime's catalog (usually through ListModels).
using CatalogLoader = std::function<kelm::Result<Catalog>()>;

// "model discovery did not return the runtime's own catalog"
const Error& errCatalogNotAuthoritative();

// An empty level is valid. Otherwise, after the catalog's
// CLIThinkingLevels (when present, the level must be one of them, even on a
// fallback catalog), the level must be among the SupportedLevels of the
// model, looked up by modelIDForCapabilityLookup; an empty model means the
// catalog's default model. Not Verified: "<errCatalogNotAuthoritative>;
// cannot validate %s thinking level %q" (agent type, level).
kelm::Result<bool> ValidateThinkingLevelWith(const CatalogLoader& load, std::string_view agentType,
                                             std::string_view model, std::string_view level);

// An empty tier is valid; only "codex" takes tiers. The tier "default" is
// valid when some model of any catalog accepts the explicit standard tier;
// any other tier must be among the ServiceTiers of the model with exactly
// that id. Not Verified: "<errCatalogNotAuthoritative>; cannot validate %s
// service tier %q" (agent type, tier).
kelm::Result<bool> ValidateServiceTierWith(const CatalogLoader& load, std::string_view agentType,
                                           std::string_view model, std::string_view tier);

// Whether a thinking level needs a named model: "codex" and "omp" have no
// catalog default to fall back on.
bool ThinkingRequiresExplicitModel(std::string_view agentType);

// The id under which a model's capabilities are looked up: for "claude" one
// context-size suffix at the very end ("[1m]", "[200k]": "[", a number
// without leading zero, "k" or "m", "]") is removed; other types unchanged.
std::string modelIDForCapabilityLookup(std::string_view agentType, std::string_view model);

// Whether some model's thinking data lists level (exact comparison).
bool anyModelSupportsThinkingValue(const std::vector<Model>& models, std::string_view level);

}  // namespace kelm::agent
