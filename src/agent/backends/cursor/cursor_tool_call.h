#pragma once
// One shell or other tool call of cursor-agent as its "tool_call" events
// describe it. The background tools keep the launching call of a background
// shell so that its withheld tool result can be reported when the shell ends.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelm::agent {

struct cursorToolCall {
  std::string Name;
  std::string CallID;
  // Absent when the event had no readable arguments.
  std::optional<std::map<std::string, nlohmann::json>> Input;
  std::string Result;  // the raw JSON text of the launch result, as it stood
  bool Background = false;
  // As the agent reported it: outside input, checked before any use.
  int64_t PID = 0;
};

}  // namespace kelm::agent
