// `kelm issue reorder`: moves an issue inside its board column by giving it
// a position between its new neighbours. The client reads the whole column
// and does the arithmetic; the one write is a PUT of the new position, so
// every failure before it leaves the board as it was.

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_create.h"
#include "cmd/issue/cmd_issue_reorder.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// Sent as the limit of each page request. The loop in fetchIssueColumn moves its offset by the
// number of issues received, not by this value, so a server that answers with shorter pages is
// still read without gaps.
constexpr int kColumnPageSize = 100;

// Reads one issue by id, escaped because it becomes a path segment. Errors come back without
// context: runIssueReorder adds "get issue", while reorderTargetNotInColumnError drops them.
Result<json> fetchIssue(const Context& ctx, cli::APIClient& client, std::string_view id) {
  json issue;
  if (auto st = client.GetJSON(ctx, "/api/issues/" + PathEscape(id), &issue,
                               cli::AnswerShape::object); !st) return Fail(st.error());
  if (!issue.is_object()) return Fail(shapeError("answer", issue, "object"));
  return issue;
}

// Shared ending of the three successful outcomes: moved, already in place, and alone in the
// column. Any output value other than "table" prints JSON. The sentences for people go to stderr,
// so stdout holds just the issue and can be piped.
Error issueReorderOutput(cli::Command& cmd, const json& issue) {
  if (outputFlag(cmd) == "table") {
    printIssueRow(cmd.OutOrStdout(), issue);
    return {};
  }
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), issue); !st) return st.error();
  return {};
}

// Returns an error on every path; the extra request only serves to word it. If the target cannot
// be read, that failure is dropped and the message falls back to the target's Display form.
Error reorderTargetNotInColumnError(const Context& ctx, cli::APIClient& client, const cli::resolvedID& target,
                                    std::string_view issueKey, std::string_view status) {
  auto t = fetchIssue(ctx, client, target.ID);
  if (!t) return Errorf("issue {} was not found in the {} column", target.Display, Quote(status));
  std::string targetStatus = cli::strVal(*t, "status");
  std::string targetKey = cli::issueDisplayKey(*t);
  if (!targetStatus.empty() && targetStatus != status) {
    return Errorf(
        "issue {} is in the {} column but {} is in {}; move one with `kelm issue status` first, or pick a target in "
        "the same column",
        targetKey, Quote(targetStatus), issueKey, Quote(status));
  }
  // Reached when the target has the same status, or none, and still was not listed, for example
  // because it belongs to another project.
  return Errorf("issue {} was not found in the {} column", targetKey, Quote(status));
}

// Checks the flags, resolves the issue and its target, reads the column, then works out the new
// position and writes it. The checks on flag values come before startRequest, so bad usage costs
// no request.
Error runIssueReorder(cli::Command& cmd, const std::vector<std::string>& args) {
  cli::FlagSet& fl = cmd.Flags();
  const std::string before = fl.GetString("before").value_or("");
  const std::string after = fl.GetString("after").value_or("");
  const bool top = fl.GetBool("top").value_or(false), bottom = fl.GetBool("bottom").value_or(false);
  // Changed tells `--before ""` from an omitted flag. Without these two checks an empty value
  // would leave no target, the index below would stay 0, and the issue would go to the top.
  if (fl.Changed("before") && before.empty()) return Errorf("--before requires an issue ID or key");
  if (fl.Changed("after") && after.empty()) return Errorf("--after requires an issue ID or key");
  // `--top=false` counts as a given flag and so satisfies the one-required group; without this
  // check it would still move the issue to the top, since index 0 is the default below.
  if (fl.Changed("top") && !top) {
    return Errorf("--top cannot be set to false; pass it on its own to move the issue to the top of its column");
  }
  if (fl.Changed("bottom") && !bottom) {
    return Errorf(
        "--bottom cannot be set to false; pass it on its own to move the issue to the bottom of its column");
  }

  // One deadline for every request of the move.
  auto req = startRequest(cmd);
  if (!req) return req.error();
  // A reference into req, which therefore has to stay alive until the last request is done.
  issueRequest& r = **req;
  std::string workspace = r.client.WorkspaceID;
  if (workspace.empty()) {
    auto ws = cli::requireWorkspaceID(cmd);
    if (!ws) return ws.error();
    workspace = *ws;
  }

  auto ref = cli::resolveIssueRef(r.ctx, r.client, args[0]);
  if (!ref) return Wrap(ref.error(), "resolve issue");
  auto issue = fetchIssue(r.ctx, r.client, ref->ID);
  if (!issue) return Wrap(issue.error(), "get issue");
  const std::string key = cli::issueDisplayKey(*issue);
  const std::string status = cli::strVal(*issue, "status");
  // The status selects the column, so without one there is nothing to list.
  if (status.empty()) return Errorf("issue {} has no status, cannot determine its column", key);

  std::optional<cli::resolvedID> target;
  // The flag group lets at most one of the two through, so a non-empty before means after is
  // empty. Both are empty for --top and --bottom.
  const std::string& targetRef = !before.empty() ? before : after;
  if (!targetRef.empty()) {
    auto t = cli::resolveIssueRef(r.ctx, r.client, targetRef);
    if (!t) return Wrap(t.error(), "resolve target issue");
    // Compares resolved ids, not the typed text, so a key and an id naming the same issue are
    // caught too.
    if (t->ID == ref->ID) return Errorf("cannot reorder issue {} relative to itself", key);
    target = std::move(*t);
  }

  auto column = fetchIssueColumn(r.ctx, r.client, workspace, cli::strVal(*issue, "project_id"), status);
  if (!column) return Wrapf(column.error(), "list {} column", status);

  // positions and keys cover the whole column, the moved issue included, because its current
  // position is needed later. others leaves it out but keeps the server's order, so the index
  // below counts places as they are once the issue has been lifted out.
  std::map<std::string, double> positions;
  std::map<std::string, std::string> keys;
  std::vector<std::string> others;
  for (const json& c : *column) {
    std::string id = cli::strVal(c, "id");
    positions[id] = columnPosition(c);
    keys[id] = cli::issueDisplayKey(c);
    if (id != ref->ID) others.push_back(std::move(id));
  }

  if (others.empty()) {
    // A named target cannot be in a column that holds nothing else, so this is an error, whereas
    // --top and --bottom are already fulfilled.
    if (target) return reorderTargetNotInColumnError(r.ctx, r.client, *target, key, status);
    cli::Printf(cmd.ErrOrStderr(), "Issue {} is the only issue in the {} column; nothing to reorder.\n", key, status);
    cmd.ErrOrStderr().flush();
    return issueReorderOutput(cmd, *issue);
  }

  // An index into others, where 0 serves --top.
  size_t index = 0;
  if (bottom) {
    index = others.size();
  } else if (target) {
    auto it = std::find(others.begin(), others.end(), target->ID);
    if (it == others.end()) return reorderTargetNotInColumnError(r.ctx, r.client, *target, key, status);
    // Taking the target's own index pushes the target down by one, which is "before"; one further
    // is "after".
    index = static_cast<size_t>(it - others.begin()) + (!after.empty() ? 1 : 0);
  }
  std::vector<std::string> order = others;
  // From here order[index] is the moved issue, and its new neighbours, where they exist, are at
  // index - 1 and index + 1.
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(index), ref->ID);
  auto pos = positions.find(ref->ID);
  const double current = pos == positions.end() ? 0 : pos->second;
  const double next = computeReorderPosition(order, ref->ID, positions, current);

  // Neighbours too close for a number between them: writing the shared value
  // would not produce the order asked for, so nothing is written.
  auto at = [&](size_t i) {
    auto p = positions.find(order[i]);
    return p == positions.end() ? 0.0 : p->second;
  };
  auto named = [&](size_t i) { return fmt::format("{} ({})", keys[order[i]], FormatFloatG(at(i))); };
  const bool hasPrev = index > 0, hasNext = index + 1 < order.size();
  // The new position must lie strictly between its neighbours. Doubles can fail this even at the
  // ends of the column: near 1e17 they are 16 apart, so 1e17 - 1 is 1e17 again. A midpoint whose
  // sum overflows to infinity is refused here as well. others is not empty, so at least one
  // neighbour exists and the last branch of the message can rely on a next one.
  if ((hasPrev && !(next > at(index - 1))) || (hasNext && !(next < at(index + 1)))) {
    std::string where = hasPrev && hasNext ? fmt::format("between {} and {}", named(index - 1), named(index + 1))
                        : hasPrev          ? fmt::format("below {}", named(index - 1))
                                           : fmt::format("above {}", named(index + 1));
    return Errorf(
        "no position fits issue {} {}: their positions leave no room between them; move one of them first (`kelm "
        "issue reorder <id> --top` or `--bottom`), then retry",
        key, where);
  }
  // Has to follow the room check: in a column at 2, 2, 2 the midpoint equals the current value
  // although no strict order exists. The comparison is by value, not by place, so a middle issue
  // at 2.5 between 1 and 3 is still rewritten to 2.
  if (next == current) {
    cli::Printf(cmd.ErrOrStderr(), "Issue {} is already in that position.\n", key);
    cmd.ErrOrStderr().flush();
    return issueReorderOutput(cmd, *issue);
  }

  json answer;
  nlohmann::ordered_json body = {{"position", next}};
  if (auto st = r.client.PutJSON(r.ctx, "/api/issues/" + PathEscape(ref->ID), body, &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "reorder issue");
  }
  // From here on a failure comes after the server has accepted the PUT, so the board may already
  // show the new position.
  if (!answer.is_object()) return Wrap(shapeError("answer", answer, "object"), "reorder issue");
  cli::Printf(cmd.ErrOrStderr(), "Issue {} reordered.\n", cli::issueDisplayKey(answer));
  cmd.ErrOrStderr().flush();
  return issueReorderOutput(cmd, answer);
}

constexpr const char* kReorderLong =
    "Reposition an issue inside its current status column by computing a new\nordering position, the same value the "
    "board's drag-and-drop sets.\n\nPick exactly one target:\n  --before <id>  place it directly above another "
    "issue in the same column\n  --after  <id>  place it directly below another issue in the same column\n  --top   "
    "       move it to the top of its column\n  --bottom       move it to the bottom of its column\n\nReorder stays "
    "inside the issue's current column. To move an issue to a\ndifferent column, change its status first with `kelm "
    "issue status`,\nwhich lands it at the top of the destination column \u2014 no follow-up\nreorder needed.";

}  // namespace

double columnPosition(const nlohmann::json& issue) {
  if (!issue.is_object()) return 0;
  auto it = issue.find("position");
  // A numeric string gives 0 too. There is no error path, so an issue without a usable position
  // takes part in the arithmetic as if it stood at 0.
  return it != issue.end() && it->is_number() ? it->get<double>() : 0;
}

Result<std::vector<nlohmann::json>> fetchIssueColumn(const Context& ctx, cli::APIClient& client,
                                                     std::string_view workspace, std::string_view project,
                                                     std::string_view status) {
  std::vector<json> out;
  // Kept across pages, so an issue that slides onto a later page while the column changes is
  // noticed as well as a repeat within one page.
  std::set<std::string, std::less<>> seen;
  for (int64_t offset = 0;;) {
    QueryValues q;
    q["workspace_id"] = {std::string(workspace)};
    q["status"] = {std::string(status)};
    // Left out when empty, so the listing is then not narrowed to a project.
    if (!project.empty()) q["project_id"] = {std::string(project)};
    q["sort"] = {"position"};
    q["limit"] = {std::to_string(kColumnPageSize)};
    q["offset"] = {std::to_string(offset)};
    json page;
    if (auto st = client.GetJSON(ctx, "/api/issues?" + EncodeQuery(q), &page,
                                 cli::AnswerShape::object); !st) return Fail(st.error());
    // Points into page, so it is valid only within this round of the loop.
    const json* issues = nullptr;
    if (page.is_object()) {
      if (auto it = page.find("issues"); it != page.end() && it->is_array()) issues = &*it;
    }
    if (!issues) return Fail(Errorf("invalid issue column response: expected an issues array"));
    for (const json& issue : *issues) {
      std::string id = issue.is_object() ? cli::strVal(issue, "id") : "";
      if (id.empty()) return Fail(Errorf("invalid issue in column response"));
      if (!seen.insert(id).second) {
        return Fail(Errorf("issue column returned duplicate issue {}; retry the reorder", id));
      }
      out.push_back(issue);
    }
    const int64_t count = static_cast<int64_t>(issues->size());
    offset += count;
    if (count == 0) break;
    auto total = page.find("total");
    if (total != page.end() && total->is_number()) {
      double t = total->get<double>();
      // With 150 issues the first page gives 150 > 100 but only 100 read, so reading goes on;
      // after the second, 150 > 50 and all 150 are read, so it stops. A total equal to the page
      // size cannot be told from a mere count of that page, so it costs one more request, which
      // ends on an empty page.
      if (t > static_cast<double>(count) && t <= static_cast<double>(out.size())) break;
    }
  }
  return out;
}

// Expects order to hold moved at its new place already. The result is not checked against the
// neighbours: equal or very close ones can give back one of their own values, which
// runIssueReorder has to catch.
double computeReorderPosition(const std::vector<std::string>& order, std::string_view moved,
                              const std::map<std::string, double>& positions, double current) {
  auto it = std::find(order.begin(), order.end(), moved);
  if (it == order.end() || order.size() == 1) return current;
  auto pos = [&](const std::string& id) {
    auto p = positions.find(id);
    return p == positions.end() ? 0.0 : p->second;
  };
  size_t i = static_cast<size_t>(it - order.begin());
  // order has at least two entries here, so the neighbour exists.
  if (i == 0) return pos(order[1]) - 1;
  if (i + 1 == order.size()) return pos(order[i - 1]) + 1;
  return (pos(order[i - 1]) + pos(order[i + 1])) * 0.5;
}

namespace {

// The two group rules at the end together demand exactly one of the four placement flags.
// runIssueReorder relies on that when it picks the target and the index.
void defineIssueReorderFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("before", "", "", "Place the issue directly above this issue (same column)");
  f.String("after", "", "", "Place the issue directly below this issue (same column)");
  f.Bool("top", "", false, "Move the issue to the top of its status column");
  f.Bool("bottom", "", false, "Move the issue to the bottom of its status column");
  f.String("output", "", "json", "Output format: table or json");
  (void)c.MarkFlagsMutuallyExclusive({"before", "after", "top", "bottom"});
  (void)c.MarkFlagsOneRequired({"before", "after", "top", "bottom"});
}

}  // namespace

// Hooks the command into the tree under root. The flags are set up through the stored define_flags
// function, not here.
void AttachIssueReorder(cli::Command& root) {
  cli::Command& c = attachIssueCommand(root, "reorder", runIssueReorder);
  c.long_desc = kReorderLong;
  c.define_flags = defineIssueReorderFlags;
}

}  // namespace kelm::cmd
