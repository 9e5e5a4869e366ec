#pragma once
// The kimi and hermes catalogs: the ACP discovery probe plus what each
// program needs beyond it. kimi (from 0.29.0) names each model's reasoning
// efforts in its provider listing; hermes's "no provider configured" failure
// gets a hint, since the daemon runs it with the daemon's own environment
// rather than the user's login shell.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::agent {

inline constexpr Duration kKimiProviderListLimit = std::chrono::seconds(15);
inline constexpr Duration kHermesDiscoveryLimit = std::chrono::seconds(40);

// The probe's models; from kimi 0.29.0 on each model named by the provider
// listing gets its thinking record. Never fails (the probe does not report
// errors; a failed listing leaves the models without thinking).
kelm::Result<std::vector<Model>> discoverKimiModels(const Context& ctx, const Command& cmd);
// The version text holds a semantic version of at least 0.29.0.
bool kimiSupportsThinkingEfforts(std::string_view version);
// Runs "<kimi> <prefix> provider list --json" (15 s). Errors: "kimi provider
// list: <cause>", or those of parseKimiProviderThinking.
kelm::Result<std::map<std::string, ModelThinking>> discoverKimiProviderThinking(const Context& ctx,
                                                                                const Command& cmd);
// Errors: "parse kimi provider catalog: <cause>"; "kimi provider catalog
// contained no models".
kelm::Result<std::map<std::string, ModelThinking>> parseKimiProviderThinking(std::string_view output);
std::string kimiThinkingLabel(std::string_view value);

// The probe's models or its error, with the hint appended to an
// unconfigured-provider failure.
kelm::Result<std::vector<Model>> discoverHermesModels(const Context& ctx, const Command& cmd);
// err unchanged, unless its text says no LLM provider is configured: then
// an error wrapping err whose text is err's followed by the hint.
Error annotateHermesDiscoveryUnconfigured(Error err);

}  // namespace kelm::agent
