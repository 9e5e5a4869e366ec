#pragma once
// Chat: `chat history` and `chat thread`, read-only views of the
// conversation the calling chat task answers.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::cmd {

// The member as a whole number in decimal (a fraction cut toward zero, held
// inside 64 bits) when it is a JSON number other than zero; "" for zero, a
// missing member, any other type, or obj not being an object.
std::string numVal(const nlohmann::json& obj, std::string_view key);

}  // namespace kelm::cmd
