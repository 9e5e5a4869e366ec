#pragma once
// The records of an agent program's model catalog that the agent runtime
// fills in: models, their service tiers and their thinking levels.

#include <optional>
#include <string>
#include <vector>

namespace kelm::agent {

// One thinking (reasoning-effort) level a model accepts.
struct ThinkingLevel {
  std::string Value;
  std::string Label;
  std::string Description;  // left out of JSON when empty
  friend bool operator==(const ThinkingLevel&, const ThinkingLevel&) = default;
};

struct ModelThinking {
  std::vector<ThinkingLevel> SupportedLevels;
  std::string DefaultLevel;  // left out of JSON when empty
  friend bool operator==(const ModelThinking&, const ModelThinking&) = default;
};

struct ModelServiceTier {
  std::string ID;
  std::string Name;
  std::string Description;
  friend bool operator==(const ModelServiceTier&, const ModelServiceTier&) = default;
};

struct Model {
  std::string ID;
  std::string Label;
  std::string Provider;
  bool Default = false;
  std::vector<ModelServiceTier> ServiceTiers;
  bool SupportsExplicitStandardServiceTier = false;
  std::optional<ModelThinking> Thinking;  // absent: the catalog knows no levels
  friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace kelm::agent
