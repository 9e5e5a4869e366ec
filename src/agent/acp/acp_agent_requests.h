#pragma once
// What an ACP client answers when the agent asks something of it. The
// daemon runs agents unattended, so no request waits for a person:
// permission requests are answered at once by a fixed policy that picks one
// of the offered options, terminal requests by the client's terminals (the
// ones that wait for a command's end from a task of their own), everything
// else with "method not found".

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace kelm::agent {

// JSON-RPC error codes of the answers.
inline constexpr int64_t kRPCMethodNotFound = -32601;
inline constexpr int64_t kRPCInvalidParams = -32602;
inline constexpr int64_t kRPCInternalError = -32603;

// The answer to one agent request: its id exactly as the agent wrote it, and
// either a result object or an error.
struct acpAgentAnswer {
  std::string id;  // raw JSON
  nlohmann::ordered_json result;
  bool failed = false;
  int64_t code = 0;
  std::string message;

  static acpAgentAnswer Result(std::string id, nlohmann::ordered_json result) {
    return acpAgentAnswer{std::move(id), std::move(result), false, 0, {}};
  }
  static acpAgentAnswer Error(std::string id, int64_t code, std::string message) {
    return acpAgentAnswer{std::move(id), nullptr, true, code, std::move(message)};
  }
};

// One option of a permission request.
struct acpPermissionOption {
  std::string OptionID;  // "optionId"
  std::string Kind;      // "kind"
};

// "allow_once" or "allow_always", blanks and letter case ignored.
bool isACPGrantKind(std::string_view kind);

// The default policy: (option id, granted, found). A session-wide grant
// offered under a preferred id ("allow_session", "approve_for_session") wins,
// then the first "allow_once", then the first "reject_once"; no other option
// is ever chosen.
std::tuple<std::string, bool, bool> selectACPPermissionOption(std::string_view params);

}  // namespace kelm::agent
