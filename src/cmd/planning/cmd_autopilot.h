#pragma once
// Autopilots: the `autopilot` family (list, get, create, update, delete,
// trigger, runs and the trigger-* commands of cmd_autopilot_trigger.cpp),
// and what those share with other families: relative times, the redaction
// of webhook credentials, agent and subscriber resolution, and the mapping
// of the service's refusals to messages for the user.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/command.h"
#include "cli/input/id_resolve.h"

namespace kelm::cmd {

// The time from reference to the RFC 3339 timestamp text (blanks trimmed) as
// "in 5m" or "3h ago": whole seconds below a minute, minutes below an hour,
// hours below a day, else days, every count truncated; "in 0s" at the
// reference itself. "—" for an empty text or one that is not a timestamp.
std::string relativeTimestampAt(std::string_view text, TimePoint reference);
// relativeTimestampAt with the clock's now.
std::string relativeTimestamp(std::string_view text, Clock& clock = RealClock());

// Removes live webhook credentials from an autopilot detail answer, in
// place: every object in its "triggers" list that has webhook_token,
// webhook_path or webhook_url (even null) gets has_webhook_token, a
// webhook_token_hint of the token's last four bytes (null when shorter) and
// those three members set to null. Anything else is left as it is.
void redactAutopilotWebhookCredentials(nlohmann::json& detail);

// An agent's id: a canonical UUID (either case) as typed with no request;
// otherwise the one workspace agent whose name contains ref, ignoring case.
// Errors: no workspace id, "fetch agents: …", "no agent found matching
// \"x\"", or "ambiguous agent \"x\"; matches:" with one line per match.
Result<std::string> resolveAgent(const Context& ctx, cli::APIClient& client, std::string_view ref);

// Each value resolved among the workspace's members, as a list of
// {"user_type": "member", "user_id": id} in first-seen order without
// repeats. The first failing value ends it ("--subscriber cannot be empty",
// "resolve subscriber \"x\": …").
Result<nlohmann::json> resolveAutopilotSubscriberInputs(const Context& ctx, cli::APIClient& client,
                                                        const std::vector<std::string>& values);

// A refused write with a code the service documents becomes a UserMessageError
// over the untouched cause (the exit code still follows the HTTP status);
// any other failure is wrapped "<op>: …".
Error autopilotWriteRequestError(std::string_view op, const Error& err);
// The same for a manual trigger; "trigger autopilot: …" otherwise.
Error autopilotTriggerRequestError(const Error& err);

// "Webhook URL: <url>" from the trigger's webhook_url, else the client's base
// URL (trailing "/" removed) joined to webhook_path; nothing without either.
void printWebhookURL(std::ostream& out, const cli::APIClient& client, const nlohmann::json& trigger);

// An id of more than 8 code points cut to its first 8, unless full.
std::string shortAutopilotID(const std::string& id, bool full);

// The autopilot a typed reference names, wrapped "resolve autopilot: …".
Result<cli::resolvedID> resolveAutopilotRef(const Context& ctx, cli::APIClient& client, std::string_view ref);

// trigger-add, trigger-list, trigger-update, trigger-delete,
// trigger-rotate-url below `autopilot` (cmd_autopilot_trigger.cpp).
void AttachAutopilotTriggers(cli::Command& autopilot);

}  // namespace kelm::cmd
