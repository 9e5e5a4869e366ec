#pragma once
// Squads: the `squad` family (squads, their members and roles, and a squad
// leader's evaluation record on an issue).

#include <string>

#include <nlohmann/json.hpp>

namespace kelm::cmd {

// The squad's "member_count" as a whole number when it is a JSON number
// above 0 (a fraction cut, held inside 64 bits); "-" otherwise.
std::string memberCountDisplay(const nlohmann::json& squad);

}  // namespace kelm::cmd
