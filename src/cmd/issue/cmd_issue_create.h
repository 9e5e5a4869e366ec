#pragma once
// The commands that write an issue: `issue create` (one POST carrying
// everything the new issue gets, uploads included), and `issue update`,
// `issue assign` and `issue status` (one PUT each of only what was named on
// the command line). Below are the pieces of them that stand on their own.
//
// Plain functions over their arguments; no state, no requests.

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/command.h"

namespace kelm::cmd {

// The server's own explanation when err is (or wraps) an HTTP 409 whose body
// is a JSON object with "code" exactly "active_duplicate_issue" and a
// non-empty "error"; nullopt for anything else (other status or code, an
// empty explanation, a body that is not JSON).
std::optional<std::string> activeDuplicateIssueCreateMessage(const Error& err);

// Checks that the created issue's "properties" snapshot holds every sent
// property (id → canonical JSON text) with an equal value: decoded JSON
// compared deeply, numbers by value (3 equals 3.0), arrays in order. Members
// that were not sent are ignored. The first difference found fails:
// "response omitted the properties snapshot", "response omitted property %s",
// "decode expected property %s: %w", "response property %s does not match
// the canonical value".
Status verifyIssueCreateProperties(const std::map<std::string, std::string>& sent, const nlohmann::json& answer);

// The table form of one written issue: KEY, TITLE, STATUS, PRIORITY and one
// row (display key, title, status, priority).
void printIssueRow(std::ostream& w, const nlohmann::json& issue);

// `issue create` (cmd_issue_create.cpp).
void AttachIssueCreate(cli::Command& root);
// `issue update`, `issue assign`, `issue status` (cmd_issue_update.cpp).
void AttachIssueUpdate(cli::Command& root);

}  // namespace kelm::cmd
