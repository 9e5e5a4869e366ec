#pragma once
// `kelm issue wakeup`: rules stored on an issue that later make the service
// start an ordinary run (on an event, a condition or a time). Everything a
// rule does happens on the server; the client builds one request from the
// flags, checks a few inputs before sending, retries one conflict once and
// prints the answer.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/command.h"

namespace kelm::cmd {

// True only for an HTTP 409 whose body is a JSON object with "code"
// "wakeup_source_busy": the one failure `wakeup create` sends again.
bool isWakeupSourceBusy(const Error& err);

// The one condition object the --until-* flags name (nullopt for none).
// Format errors are reported flag by flag, before the count: an --until-issue
// key is looked up even when the count then fails with "use one --until-*
// condition per wakeup".
Result<std::optional<nlohmann::ordered_json>> wakeupConditionFromFlags(const Context& ctx, cli::Command& cmd,
                                                                       cli::APIClient& client);

// The seconds of a positive whole-second duration text ("90s", "1h30m"),
// else "--%s requires a positive whole-second duration" naming flag.
Result<int64_t> wakeupSeconds(std::string_view flag, std::string_view text);

// The fixed catalog `wakeup events` prints.
nlohmann::json wakeupEventsCatalog();

// Attaches the ten children under `issue wakeup`.
void AttachIssueWakeup(cli::Command& root);

}  // namespace kelm::cmd
