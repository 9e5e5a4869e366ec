#pragma once
// The records of an agent program's model catalog: models, their service
// tiers and thinking levels, the models the program lists but cannot use,
// and the catalog that model discovery returns (see agent/models/ for the
// discovery entry point, its cache and the validators).
//
// All records are plain values, safe to copy and to read from several
// threads at once. A Catalog's lists are shared, immutable vectors: the
// discovery cache hands the same lists to every caller, so nobody may
// change them after the catalog is returned (build a new list instead).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm::agent {

// One thinking (reasoning-effort) level a model accepts.
struct ThinkingLevel {
  std::string Value;        // passed to the program
  std::string Label;
  std::string Description;  // left out of JSON when empty
  friend bool operator==(const ThinkingLevel&, const ThinkingLevel&) = default;
};

struct ModelThinking {
  std::vector<ThinkingLevel> SupportedLevels;  // the program's order; always written
  std::string DefaultLevel;                    // left out of JSON when empty
  friend bool operator==(const ModelThinking&, const ModelThinking&) = default;
};

struct ModelServiceTier {
  std::string ID;
  std::string Name;
  std::string Description;  // left out of JSON when empty
  friend bool operator==(const ModelServiceTier&, const ModelServiceTier&) = default;
};

struct Model {
  std::string ID;
  std::string Label;
  std::string Provider;  // model vendor ("anthropic", "openai" …); may be empty
  bool Default = false;  // the program's default model
  std::vector<ModelServiceTier> ServiceTiers;
  bool SupportsExplicitStandardServiceTier = false;  // accepts the tier "default" by name
  std::optional<ModelThinking> Thinking;             // absent: the catalog knows no levels
  friend bool operator==(const Model&, const Model&) = default;
};

// A model the program lists but cannot use now.
struct UnavailableModel {
  std::string ID;
  std::string Label;
  std::string Reason;  // left out of JSON when empty
  friend bool operator==(const UnavailableModel&, const UnavailableModel&) = default;
};

// An immutable list shared between the discovery cache and its callers.
// Null means the list is absent.
template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

// Moves v into a new shared list (present, possibly empty).
template <class T>
SharedList<T> shareList(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

// What model discovery gives for one agent program. It has no JSON form of
// its own: the model-list answer writes its lists member by member.
struct Catalog {
  SharedList<Model> Models;                  // usable models, program's order; null: absent
  SharedList<UnavailableModel> Unavailable;  // listed but disabled models; null: absent
  // Not the program's own live answer (a built-in table, the program's
  // bundled list, a placeholder): reported as non-authoritative and never
  // trusted by validation or cached.
  bool Fallback = false;
  // The thinking-level values the installed program accepts on its command
  // line whatever the model. Absent: not read. Present and empty: the
  // program takes no thinking level at all.
  std::optional<std::vector<std::string>> CLIThinkingLevels;

  // Not a fallback and lists at least one model: the only kind of catalog
  // that is cached, used to qualify a model or trusted to refuse a value.
  bool Verified() const { return !Fallback && Models && !Models->empty(); }
  // The lists, empty when absent. The references live as long as the catalog
  // (or any copy of it) does.
  const std::vector<Model>& models() const;
  const std::vector<UnavailableModel>& unavailable() const;
};

// Go-compatible JSON forms (write them with kelm::ToJSON). Members come in
// this order, empty optional members left out:
//   Model: "id", "label", "provider", "default", "thinking", "service_tiers",
//          "supports_explicit_standard_service_tier"
//   ModelThinking: "supported_levels", "default_level"
//   ThinkingLevel: "value", "label", "description"
//   ModelServiceTier: "id", "name", "description"
//   UnavailableModel: "id", "label", "reason"
void to_json(nlohmann::ordered_json& j, const ThinkingLevel& v);
void to_json(nlohmann::ordered_json& j, const ModelThinking& v);
void to_json(nlohmann::ordered_json& j, const ModelServiceTier& v);
void to_json(nlohmann::ordered_json& j, const Model& v);
void to_json(nlohmann::ordered_json& j, const UnavailableModel& v);

}  // namespace kelm::agent
