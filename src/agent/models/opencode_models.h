#pragma once
// The model listing of opencode-family programs ("models", and "models
// --verbose", which follows each id line with a JSON block of metadata)
// turned into models. Pure text functions: safe for concurrent use, never
// fail.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/model_catalog.h"

namespace kelm::agent {

// The models of a listing in the order of first appearance: ID and Label
// the id, Provider the text before its first "/" (empty when it begins with
// "/"), Thinking from the reasoning variants of the id's metadata block.
// An id listed again adds nothing; a later block still applies to its
// entry. Blocks that never become valid JSON before the next id line or
// the end are dropped.
std::vector<Model> parseOpenCodeModels(std::string_view text);

// The id of an id line (trimmed): its first white-space-separated field,
// when that does not begin with '"', "{" or "[", contains "/" and holds a
// character that upper-casing changes; otherwise "".
std::string parseOpenCodeModelIDLine(std::string_view line);

// The block that begins at lines[start], lines joined with "\n" until the
// text is valid JSON, and the index of the next line to read. Stops before
// a later id line, or at the end; the block is then not valid JSON.
std::pair<std::string, std::size_t> collectOpenCodeModelJSON(const std::vector<std::string_view>& lines,
                                                             std::size_t start);

// Sets m.Thinking from a decoded metadata block ("reasoning", "variants"):
// only when the model reasons or its variants look like reasoning, and only
// when at least one level results. Blocks of another shape change nothing.
void annotateOpenCodeModelMetadata(Model& m, const nlohmann::json& block);

// The enabled, named variants as levels: common level names by strength
// first, then the rest by byte order; labels from the common table, else the
// name with "-" as a blank and each word capitalised.
std::vector<ThinkingLevel> openCodeThinkingLevelsFromVariants(const nlohmann::json& variants);

}  // namespace kelm::agent
