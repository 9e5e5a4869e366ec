#pragma once
// The shared vocabulary of issue statuses and their lifecycle categories.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::cli::issuestatus {

// A fresh copy of the categories, in order.
std::vector<std::string> Categories();
bool IsCategory(std::string_view s);
// A category name, an accepted alias ("canceled", "completed") or a built-in
// status, mapped to its category.
std::optional<std::string> ParseCategory(std::string_view s);
std::optional<std::string> CategoryForBehavior(std::string_view status);
std::vector<std::string> BehaviorsForCategory(std::string_view category);
// The built-in statuses, in order.
std::span<const std::string_view> Behaviors();

}  // namespace kelm::cli::issuestatus
