#pragma once
// `kelm issue reorder` and the pieces of its arithmetic.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/command.h"

namespace kelm::cmd {

// An issue's "position" when it is a JSON number, else 0.
double columnPosition(const nlohmann::json& issue);

// Every issue of one board column (workspace, status, and project when not
// empty) in the server's position order, read in pages of 100. A page
// without an "issues" array fails with "invalid issue column response:
// expected an issues array", an element that is not an object with a
// non-empty id with "invalid issue in column response", an id seen before
// with "issue column returned duplicate issue %s; retry the reorder" (which
// also stops a server that ignores the offset). Reading stops after an empty
// page, or once a numeric "total" larger than the page is reached. Request
// failures come back unchanged.
Result<std::vector<nlohmann::json>> fetchIssueColumn(const Context& ctx, cli::APIClient& client,
                                                     std::string_view workspace, std::string_view project,
                                                     std::string_view status);

// The position of moved at its place in order: the next one's minus 1 at the
// top, the previous one's plus 1 at the bottom, else the midpoint of the two
// neighbours (ids missing from positions count as 0). current when moved is
// not in order or is alone.
double computeReorderPosition(const std::vector<std::string>& order, std::string_view moved,
                              const std::map<std::string, double>& positions, double current);

void AttachIssueReorder(cli::Command& root);

}  // namespace kelm::cmd
