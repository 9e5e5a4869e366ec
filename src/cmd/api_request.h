#pragma once
// What the one-request commands share: the client and deadline of one run,
// the --output choice, and the checks that a well-formed answer has the
// shape the command prints (a list where a list belongs, objects inside).

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"
#include "cli/command.h"

namespace kelm::cmd {

// The client and request deadline of one command run; the deadline's cancel
// runs when the object goes. Not copyable; one thread.
struct apiRequest {
  cli::APIClient client;
  Context ctx;
  CancelFunc cancel;

  apiRequest() = default;
  apiRequest(const apiRequest&) = delete;
  apiRequest& operator=(const apiRequest&) = delete;
  ~apiRequest() {
    if (cancel) cancel();
  }
};

// newAPIClient and an APIContext deadline; the client's error as it is.
Result<std::unique_ptr<apiRequest>> startAPIRequest(cli::Command& cmd);

// "--output" is exactly "json"; every other value picks the table or text.
bool wantsJSON(cli::Command& cmd);

// "decode response: answer is <kind>, expected <want>".
Error answerShapeError(const nlohmann::json& got, std::string_view want);
// No error for an array of objects; otherwise the shape error of the answer
// or "decode response: element N is <kind>, expected object".
Error checkObjectList(const nlohmann::json& answer);

// Writes v with PrintJSON to the command's standard output.
Error printJSONTo(cli::Command& cmd, const nlohmann::json& v);

}  // namespace kelm::cmd
