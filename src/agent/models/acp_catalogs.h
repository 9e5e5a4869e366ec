#pragma once
// The grok and codebuddy catalogs: the ACP discovery probe, the reasoning
// efforts each program announces in its session answer, and built-in rows
// (Fallback) when the probe fails or lists nothing. Pure functions apart
// from the probe's child; safe for concurrent use.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/context.h"

namespace kelm::agent {

// Never fail: a probe error is logged at debug level and replaced by the
// built-in rows.
Catalog discoverGrokModels(const Context& ctx, const Command& cmd);
Catalog discoverCodebuddyModels(const Context& ctx, const Command& cmd);

// The grok probe's authentication choice: selectGrokAuthMethod over the
// initialize result's methods, with XAI_API_KEY taken from env.
kelm::Result<std::string> grokDiscoveryAuthMethod(std::string_view initializeResult,
                                                  const std::vector<std::string>& env);

// Sets each model's Thinking from its "_meta" reasoning efforts in the
// session answer (none for a model without a usable announcement).
void annotateGrokThinkingFromACP(std::vector<Model>& models, std::string_view raw);
std::vector<Model> grokStaticModels();

std::vector<Model> codebuddyStaticModels();
Catalog codebuddyFallbackCatalog();
void applyCodebuddyStaticThinking(std::vector<Model>& models);
// One shared ModelThinking (default "medium") for every model; empty map
// without values.
std::map<std::string, ModelThinking> codebuddyThinkingByModel(const std::vector<Model>& models,
                                                              const std::vector<std::string>& values);
struct codebuddyEffort {
  std::vector<std::string> values;  // announced values codebuddy knows, in order
  std::string current;              // "" unless known
};
codebuddyEffort parseACPCodebuddyEffort(std::string_view raw);
void annotateCodebuddyThinkingFromACP(std::vector<Model>& models, std::string_view raw);
std::string codebuddyModelProvider(std::string_view id);

// A thinking value as a label: each word's first letter upper-cased, the
// rest unchanged; a word begins at the start and after any character other
// than an ASCII letter, digit or "_" ("extra-high" -> "Extra-High").
std::string thinkingValueTitleCase(std::string_view v);

}  // namespace kelm::agent
