/*
 * Opens a request for a command and judges and prints its answer. A command keeps the returned
 * object for as long as it uses the context, because destroying it cancels the deadline.
 */
#include "cmd/api_request.h"

#include "cli/output.h"
#include "cli/resolve.h"

namespace kelm::cmd {

Result<std::unique_ptr<apiRequest>> startAPIRequest(cli::Command& cmd) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return Fail(client.error());
  auto req = std::make_unique<apiRequest>();
  // Moved out of the Result, so the local client must not be used after this line.
  req->client = std::move(*client);
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  req->ctx = ctx;
  // From here the destructor runs cancel; the early return above comes before a deadline exists.
  req->cancel = cancel;
  return req;
}

bool wantsJSON(cli::Command& cmd) { return cmd.Flags().GetString("output").value_or("") == "json"; }

Error answerShapeError(const nlohmann::json& got, std::string_view want) {
  return Errorf("decode response: answer is {}, expected {}", got.type_name(), want);
}

Error checkObjectList(const nlohmann::json& answer) {
  if (!answer.is_array()) return answerShapeError(answer, "array");
  for (size_t i = 0; i < answer.size(); ++i) {
    if (!answer[i].is_object()) {
      return Errorf("decode response: element {} is {}, expected object", i, answer[i].type_name());
    }
  }
  return {};
}

Error printJSONTo(cli::Command& cmd, const nlohmann::json& v) {
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), v); !st) return st.error();
  return {};
}

}  // namespace kelm::cmd
