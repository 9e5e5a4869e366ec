#pragma once
// The reasoning-effort configuration option of an ACP session: finding it in
// a session answer, setting the task's thinking level through it before the
// prompt, and turning its choices into a catalog's thinking levels.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/model_catalog.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::agent {

// Sends one JSON-RPC request and waits for its answer: the raw "result"
// text, or the failure. The ACP client's request is passed here.
using acpRequestFunc = std::function<kelm::Result<std::string>(const Context&, const std::string& method,
                                                                const nlohmann::ordered_json& params)>;

struct acpChoice {
  std::string Value;
  std::string Name;
};

// One entry of a session answer's "configOptions" ("config_options").
struct acpOption {
  std::string ID;
  std::string Category;
  std::string CurrentValue;
  std::string CurrentValueSnake;
  std::vector<acpChoice> Options;
};

// The configuration options of a session answer; none when the answer does
// not decode (any member of the wrong JSON type).
std::optional<std::vector<acpOption>> parseACPConfigOptions(std::string_view raw);

struct acpEffortOption {
  std::string configID;
  std::string currentLevel;  // empty unless it is one of levels
  std::vector<ThinkingLevel> levels;
  bool found = false;  // true even when no level survived
};

// The first option whose id or category names the effort ("effort",
// "thought_level").
acpEffortOption parseACPEffortOption(std::string_view raw);

// One configuration option as the lookup reads it; other members are not
// read, so their types do not matter.
struct acpConfigOptionState {
  std::string id;
  std::string currentValue;
  std::string current_value;
};

// The first option whose id equals optionID exactly (letter case counts, no
// trimming), searched in "configOptions" before "config_options". A result
// that does not decode (not an object, a list or an option member of the
// wrong JSON type) holds no option.
std::optional<acpConfigOptionState> findACPConfigOption(std::string_view raw, std::string_view optionID);

// The trimmed currentValue of that option, else its trimmed current_value;
// none when the option is missing or both are blank.
std::optional<std::string> acpConfigOptionCurrentValue(std::string_view raw, std::string_view optionID);

// Gives the session's own model (the catalog's default) the advertised
// levels.
void annotateACPThinkingForSessionModel(std::vector<Model>& models, std::string_view raw);

// Sets the requested level before the prompt. Never fails the run: its only
// effects are at most one request and log lines. checkAdvertised refuses a
// level the answer does not list (callers ask for it when the run kept the
// session's model, since after a switch the choices may be the old model's).
// A null logger means the default logger.
void applyACPEffortOption(const Context& ctx, const acpRequestFunc& request, const std::string& backend,
                          const Logger* logger, const std::string& sessionID, bool checkAdvertised,
                          std::string_view sessionAnswer, const std::string& requestedLevel);

}  // namespace kelm::agent
