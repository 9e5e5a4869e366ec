/*
 * Lookups scan small constant tables in order and compare exactly, so letter case matters.
 * ParseCategory builds on the others: it tries the category names, then two alternative spellings,
 * then falls back to CategoryForBehavior. Names are returned as owned copies, except by Behaviors,
 * whose span points into static storage.
 */
#include "cli/input/issue_status.h"

#include <array>

namespace kelm::cli::issuestatus {

namespace {

struct BehaviorCategory {
  std::string_view behavior;
  std::string_view category;
};

constexpr std::array<std::string_view, 4> kCategories = {"unstarted", "started", "done", "closed"};
constexpr std::array<BehaviorCategory, 7> kBehaviors = {{
    {"backlog", "unstarted"},
    {"todo", "unstarted"},
    {"in_progress", "started"},
    {"in_review", "started"},
    {"blocked", "started"},
    {"done", "done"},
    {"cancelled", "closed"},
}};
// Must repeat the first column of kBehaviors in the same order: Behaviors needs a contiguous run
// of names to hand out, which the table of pairs cannot give.
constexpr std::array<std::string_view, 7> kBehaviorNames = {
    "backlog", "todo", "in_progress", "in_review", "blocked", "done", "cancelled"};

}  // namespace

std::vector<std::string> Categories() { return {kCategories.begin(), kCategories.end()}; }

bool IsCategory(std::string_view s) {
  for (auto c : kCategories) {
    if (c == s) return true;
  }
  return false;
}

std::optional<std::string> CategoryForBehavior(std::string_view status) {
  for (const auto& b : kBehaviors) {
    if (b.behavior == status) return std::string(b.category);
  }
  return std::nullopt;
}

std::optional<std::string> ParseCategory(std::string_view s) {
  if (IsCategory(s)) return std::string(s);
  // kBehaviors holds only the spelling with two l's, which is reached through the fallback below.
  if (s == "canceled") return "closed";
  if (s == "completed") return "done";
  return CategoryForBehavior(s);
}

std::vector<std::string> BehaviorsForCategory(std::string_view category) {
  std::vector<std::string> out;
  for (const auto& b : kBehaviors) {
    if (b.category == category) out.emplace_back(b.behavior);
  }
  return out;
}

std::span<const std::string_view> Behaviors() { return kBehaviorNames; }

}  // namespace kelm::cli::issuestatus
