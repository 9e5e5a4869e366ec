/*
 * Small steps shared by the request commands: pick the output form, check the shape of the decoded
 * answer, print it. Errors are returned, not printed, and an empty Error means success.
 */
#include "cmd/answer.h"

#include <fmt/format.h>

#include "cli/output.h"
#include "cmd/issue/cmd_issue.h"

namespace kelm::cmd {

bool wantsJSON(cli::Command& cmd) { return outputFlag(cmd) == "json"; }

Error checkObjectList(const nlohmann::json& answer) {
  if (!answer.is_array()) return shapeError("answer", answer, "array");
  // Stops at the first element that is no object: [{}, 3, null] reports element 1, and an empty
  // array passes.
  for (size_t i = 0; i < answer.size(); ++i) {
    if (!answer[i].is_object()) return shapeError(fmt::format("element {}", i), answer[i], "object");
  }
  return {};
}

Error checkObjectAnswer(const nlohmann::json& answer) {
  if (answer.is_object() || answer.is_null()) return {};
  return shapeError("answer", answer, "object");
}

Error printJSONTo(cli::Command& cmd, const nlohmann::json& v) {
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), v); !st) return st.error();
  return {};
}

Error printJSONTo(cli::Command& cmd, const nlohmann::ordered_json& v) {
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), v); !st) return st.error();
  return {};
}

}  // namespace kelm::cmd
