/*
 * Answers the requests an ACP agent sends to its client. handleAgentRequest reads the method and
 * the raw id, then takes one of two paths. A request that waits for a command's end is handed over
 * with a callback and answered later; each other one gets its answer built before the function
 * returns. Both paths end in writeAgentRequestResponse, which writes the answer as one line of
 * JSON. Permission requests go through selectACPPermissionOption unless the client has a
 * selectPermission of its own.
 */
#include "agent/acp/acp_agent_requests.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/acp/acp_json.h"
#include "agent/hermes/hermes_client.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

// The order is a ranking: the first id is looked for among all options before the second is tried.
constexpr std::string_view kPreferredSessionGrantIDs[] = {"allow_session", "approve_for_session"};

// Only kind is normalised, so want must already be lower case: "  Allow_Once\t" matches
// "allow_once".
bool kindIs(std::string_view kind, std::string_view want) { return AsciiToLower(TrimSpace(kind)) == want; }

// The offered options; none when the params do not read as {"options": [...]}.
std::optional<std::vector<acpPermissionOption>> permissionOptions(std::string_view params) {
  std::vector<acpPermissionOption> out;
  // Empty params count as an empty offer, not as unreadable ones; the default policy finds nothing
  // in either case.
  if (acpRawIsEmpty(params)) return out;
  auto m = acpDecodeObject(params);
  if (!m) return std::nullopt;
  std::vector<std::string_view> items;
  if (!acpReadList(*m, "options", items)) return std::nullopt;
  for (std::string_view item : items) {
    acpPermissionOption opt;
    // An empty item stays in the list with a blank id, which no pass of the policy can choose.
    if (!acpRawIsEmpty(item)) {
      auto o = acpDecodeObject(item);
      // One unreadable entry discards the whole list, so a good "allow_once" beside it is not
      // granted either.
      if (!o || !acpReadText(*o, "optionId", opt.OptionID) || !acpReadText(*o, "kind", opt.Kind)) return std::nullopt;
    }
    out.push_back(std::move(opt));
  }
  return out;
}

bool isTerminalMethod(std::string_view method) {
  return method == "terminal/create" || method == "terminal/output" || method == "terminal/wait_for_exit" ||
         method == "terminal/kill" || method == "terminal/release";
}

// Requests whose answer waits for a terminal's command to end: the wait
// itself, and a kill or a release, which return once the tree is gone (up
// to kACPTerminalEndBound for one that is slow to go).
bool waitsForTerminalEnd(std::string_view method) {
  return method == "terminal/wait_for_exit" || method == "terminal/kill" || method == "terminal/release";
}

// Every failure of a terminal call goes out as kRPCInvalidParams, with the error's own text as the
// message.
acpAgentAnswer terminalAnswer(std::string id, kelm::Result<nlohmann::ordered_json> r) {
  if (!r) return acpAgentAnswer::Error(std::move(id), kRPCInvalidParams, r.error().Message());
  return acpAgentAnswer::Result(std::move(id), std::move(*r));
}

}  // namespace

bool isACPGrantKind(std::string_view kind) {
  std::string k = AsciiToLower(TrimSpace(kind));
  return k == "allow_once" || k == "allow_always";
}

std::tuple<std::string, bool, bool> selectACPPermissionOption(std::string_view params) {
  auto options = permissionOptions(params);
  if (!options) return {"", false, false};
  for (std::string_view id : kPreferredSessionGrantIDs) {
    for (const auto& o : *options) {
      // The id alone is not enough: "allow_session" of kind "reject_once" is passed over here and
      // can still be picked below as a refusal.
      if (o.OptionID == id && isACPGrantKind(o.Kind)) return {o.OptionID, true, true};
    }
  }
  for (const auto& o : *options) {
    if (!o.OptionID.empty() && kindIs(o.Kind, "allow_once")) return {o.OptionID, true, true};
  }
  // Nothing may be granted: choosing the offered refusal tells the agent at
  // once instead of leaving it waiting for a person.
  for (const auto& o : *options) {
    if (!o.OptionID.empty() && kindIs(o.Kind, "reject_once")) return {o.OptionID, false, true};
  }
  return {"", false, false};
}

void hermesClient::handleAgentRequest(const rawMembers& msg) {
  std::string method;
  {
    auto m = nlohmann::json::parse(msg.at("method"), nullptr, false);
    // A method that is not text leaves the name empty, which ends in the "method not found" branch
    // and so still gets an answer.
    if (m.is_string()) method = m.get<std::string>();
  }
  std::string id(msg.at("id"));  // echoed exactly as the agent wrote it
  std::string_view params = acpRawMember(msg, "params");

  // With terminals off these methods fall through to the refusal below.
  if (terminalEnabled && waitsForTerminalEnd(method)) {
    // Answered once the command has ended, by the thread that sees it end:
    // the agent's other traffic keeps flowing meanwhile.
    acpTerminalAwaitEnd(method, params, [this, method, id](kelm::Result<nlohmann::ordered_json> r) {
      // The callback can run after this function has returned, so it holds copies of method and
      // id; the client itself is held by pointer and must still exist then.
      writeAgentRequestResponse(method, terminalAnswer(id, std::move(r)));
    });
    return;
  }

  acpAgentAnswer answer;
  if (isTerminalMethod(method)) {
    if (!terminalEnabled) {
      answer = acpAgentAnswer::Error(id, kRPCMethodNotFound, "terminal capability is not enabled");
    } else {
      // Only create and output get here with terminals on, as the three waiting methods have
      // returned above.
      answer = terminalAnswer(id, method == "terminal/create" ? acpTerminalCreate(params)
                                                              : acpTerminalResponse(method, params));
    }
  } else if (method == "session/request_permission") {
    auto [option, granted, found] = selectPermission ? selectPermission(params) : selectACPPermissionOption(params);
    if (!found) {
      logger().Warn("no safely selectable permission option offered; returning error", {{"method", method}});
      answer = acpAgentAnswer::Error(id, kRPCInternalError, "no auto-selectable permission option offered");
    } else {
      if (granted) {
        logger().Debug("auto-approved agent permission request", {{"method", method}, {"optionId", option}});
      } else {
        logger().Warn("no safe grant offered; selecting offered reject option",
                      {{"method", method}, {"optionId", option}});
      }
      // A refusal has the same shape as a grant,
      // {"outcome":{"outcome":"selected","optionId":"deny"}}; only the chosen id tells them apart.
      nlohmann::ordered_json outcome = {{"outcome", "selected"}, {"optionId", option}};
      answer = acpAgentAnswer::Result(id, {{"outcome", std::move(outcome)}});
    }
  } else {
    logger().Debug("unhandled agent→client request", {{"method", method}});
    answer = acpAgentAnswer::Error(id, kRPCMethodNotFound, "method not found: " + method);
  }
  writeAgentRequestResponse(method, answer);
}

void hermesClient::writeAgentRequestResponse(const std::string& method, const acpAgentAnswer& answer) {
  std::string line;
  if (answer.failed) {
    // The id goes in unquoted because it is already JSON text, while the message is plain text and
    // needs quoting.
    line = fmt::format(R"({{"error":{{"code":{},"message":{}}},"id":{},"jsonrpc":"2.0"}})", answer.code,
                       QuoteJSON(answer.message), answer.id);
  } else {
    auto result = MarshalJSON(answer.result);
    if (!result) {
      logger().Warn("marshal agent-request response", {{"method", method}, {"error", result.error()}});
      // Without a result text nothing is written, so the agent gets no answer to this request.
      return;
    }
    line = fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", answer.id, *result);
  }
  line += '\n';
  if (auto st = writeLine(line); !st) {
    logger().Warn("write agent-request response", {{"method", method}, {"error", st.error()}});
  }
}

}  // namespace kelm::agent
