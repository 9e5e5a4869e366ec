/*
 * Builds the `issue` command tree and runs three of its read-only commands, which fetch an issue,
 * its pull requests or its sub-issues and print them as a table or JSON. One constant table
 * supplies the texts and argument rule of each command; attaching looks a path up there and
 * creates missing parents on the way. A run function first gets a request object that owns the
 * client, the deadline and the resolved issue id, then makes its server call with them and checks
 * the shape of the answer. Sub-issues take a longer path: each is reduced on arrival, the list is
 * sorted by stage, and only then printed, because the grouped output depends on that order.
 */
#include "cmd/issue/cmd_issue.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/input/assignee.h"
#include "cli/transport/client.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/issue/cmd_issue_create.h"
#include "cmd/issue/cmd_issue_list.h"
#include "cmd/issue/cmd_issue_reorder.h"
#include "cmd/issue/cmd_issue_search.h"
#include "cmd/issue/cmd_issue_timeline.h"
#include "cmd/issue/cmd_issue_wakeup.h"
#include "cmd/issue/cmd_issue_property.h"
#include "cmd/planning/cmd_label.h"
#include "cmd/root.h"
#include "platform/console.h"

namespace kelm::cmd {

namespace {

// Listed in messages as suggestions only: validateIssueStatus accepts a well-formed key that is
// absent from here, so adding a status does not change what passes.
constexpr std::string_view kStatuses[] = {"backlog", "todo",    "in_progress", "in_review",
                                          "done",    "blocked", "cancelled"};
constexpr std::string_view kPriorities[] = {"urgent", "high", "medium", "low", "none"};
constexpr std::string_view kFieldNames[] = {
    "id",          "workspace_id",    "number",          "identifier",      "title",        "description",
    "status",      "status_category", "status_name",     "priority",        "assignee_type", "assignee_id",
    "creator_type", "creator_id",     "parent_issue_id", "duplicate_of",    "project_id",   "position",
    "stage",       "start_date",      "due_date",        "created_at",      "updated_at",   "revision",
    "last_activity_at", "metadata",   "properties",      "labels"};

// The tree table holds spans over these alias arrays, not copies, so the arrays need static
// storage that lasts as long as the table.
constexpr std::string_view kPrsAliases[] = {"prs"};
constexpr std::string_view kSubissuesAliases[] = {"subissues"};
constexpr std::string_view kHistoryAliases[] = {"history"};

constexpr std::span<const std::string_view> none() { return {}; }

using A = issueArgs;

// clang-format off
constexpr issueCommandInfo kTree[] = {
    {"list", "list", none(), "List issues in the workspace", A::none},
    {"get", "get <id>", none(), "Get issue details", A::exact1},
    {"pull-requests", "pull-requests <id>", kPrsAliases, "List pull requests linked to an issue", A::exact1},
    {"children", "children <id>", kSubissuesAliases, "List an issue's sub-issues grouped by stage", A::exact1},
    {"create", "create", none(), "Create a new issue", A::none},
    {"update", "update <id>", none(), "Update an issue", A::exact1},
    {"assign", "assign <id>", none(), "Assign an issue to a member, agent, or squad", A::exact1},
    {"status", "status <id> <status>", none(), "Change issue status", A::exact2},
    {"reorder", "reorder <id>", none(), "Move an issue within its status column", A::exact1},
    {"comment", "comment", none(), "Work with issue comments", A::group},
    {"comment list", "list <issue-id>", none(), "List comments on an issue", A::exact1},
    {"comment add", "add <issue-id>", none(), "Add a comment to an issue", A::exact1},
    {"comment update", "update <comment-id>", none(), "Update a comment", A::exact1},
    {"comment delete", "delete <comment-id>", none(), "Delete a comment", A::exact1},
    {"comment resolve", "resolve <comment-id>", none(), "Resolve a comment thread", A::exact1},
    {"comment unresolve", "unresolve <comment-id>", none(), "Unresolve a comment thread", A::exact1},
    {"subscriber", "subscriber", none(), "Work with issue subscribers", A::group},
    {"subscriber list", "list <issue-id>", none(), "List subscribers of an issue", A::exact1},
    {"subscriber add", "add <issue-id>", none(), "Subscribe a user or agent to an issue (defaults to the caller)", A::exact1},
    {"subscriber remove", "remove <issue-id>", none(), "Unsubscribe a user or agent from an issue (defaults to the caller)", A::exact1},
    {"runs", "runs <issue-id>", none(), "List execution history for an issue", A::exact1},
    {"run-messages", "run-messages <run-id>", none(), "List messages for an execution", A::exact1},
    {"usage", "usage <issue-id>", none(), "Show aggregated token usage for an issue", A::exact1},
    {"rerun", "rerun <id>", none(), "Re-enqueue an issue's current agent assignment as a fresh run", A::exact1},
    {"cancel-task", "cancel-task <run-id>", none(), "Cancel an in-progress or queued run (interrupts in-flight agent)", A::exact1},
    {"search", "search <query>", none(), "Search issues by title, description, or comments", A::parser1},
    {"label", "label", none(), "Manage labels on an issue", A::group},
    {"label list", "list <issue-id>", none(), "List labels on an issue", A::exact1},
    {"label add", "add <issue-id> <label-id>", none(), "Attach a label to an issue", A::exact2},
    {"label remove", "remove <issue-id> <label-id>", none(), "Remove a label from an issue", A::exact2},
    {"metadata", "metadata", none(), "Manage per-issue metadata (KV)", A::group},
    {"metadata list", "list <issue-id>", none(), "List all metadata keys on an issue", A::exact1},
    {"metadata get", "get <issue-id>", none(), "Get a single metadata key value", A::exact1},
    {"metadata set", "set <issue-id>", none(), "Set a single metadata key value", A::exact1},
    {"metadata delete", "delete <issue-id>", none(), "Delete a single metadata key", A::exact1},
    {"timeline", "timeline <id>", kHistoryAliases, "Chronological issue history — when status/assignee changed, how long it has been stuck", A::exact1},
    {"wakeup", "wakeup", none(), "Manage event and time wakeups that start ordinary runs", A::group},
    {"property", "property", none(), "Manage custom property values on an issue", A::group},
    {"property list", "list <issue-id>", none(), "List custom property values set on an issue", A::exact1},
    {"property set", "set <issue-id>", none(), "Set a custom property value on an issue", A::exact1},
    {"property unset", "unset <issue-id>", none(), "Remove a custom property value from an issue", A::exact1},
};
// clang-format on

std::string joinList(std::span<const std::string_view> values) { return fmt::format("{}", fmt::join(values, ", ")); }

// Changes only the bytes A to Z, whatever the locale. Bytes of multi-byte UTF-8 characters stay as
// they are, so non-ASCII letters are not folded.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Turns the table's rule into the check the parser runs. Groups and commands without arguments get
// nullptr, meaning no check is installed, which is how extra words come to be accepted. The two
// one-argument rules go to different functions, exactArgs and cli::ExactArgs, and are not
// interchangeable.
cli::PositionalArgs argsRule(issueArgs a) {
  switch (a) {
    case issueArgs::exact1:
      return exactArgs(1);
    case issueArgs::exact2:
      return exactArgs(2);
    case issueArgs::parser1:
      return cli::ExactArgs(1);
    case issueArgs::group:
    case issueArgs::none:
      break;
  }
  return nullptr;
}

// Copies the table's views into strings owned by the command. The run function is left unset:
// attachIssueCommand sets it for the command asked for, while a group created on the way keeps
// none.
cli::Command& makeCommand(cli::Command& parent, const issueCommandInfo& info) {
  cli::Command& c = parent.Add(std::string(info.use), std::string(info.short_desc));
  for (std::string_view a : info.aliases) c.aliases.emplace_back(a);
  c.args = argsRule(info.args);
  return c;
}

// Ends the process, since a path outside the table can only come from the program itself and not
// from user input. Because it never returns, callers may dereference their table entry right after
// the null check.
[[noreturn]] void unknownIssueCommand(std::string_view path) {
  platform::WriteStderr(fmt::format("internal error: issue command {} is not in the tree\n", Quote(path)));
  std::abort();
}

// Counts bytes, not characters, so it suits ASCII text such as timestamps but could split a
// multi-byte character in free text. Shorter strings, the empty one included, come back whole.
std::string firstN(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// Only the exact value "table" selects the table; any other --output value prints JSON. The table
// branch returns before --resolve-properties is read, which is why that flag has no effect there.
Error runIssueGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  // The reference points into the object owned by req, so req must stay alive until the function
  // ends; destroying it cancels the context that the later lookups also use.
  issueRequest& r = **req;
  nlohmann::json issue;
  if (auto st = r.client.GetJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID), &issue,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "get issue");
  }
  if (!issue.is_object()) return Wrap(shapeError("answer", issue, "object"), "get issue");
  std::ostream& out = cmd.OutOrStdout();
  if (outputFlag(cmd) == "table") {
    cli::actorDisplayLookupState state;
    cli::PrintTable(out, {"KEY", "TITLE", "STATUS", "PRIORITY", "ASSIGNEE", "START DATE", "DUE DATE", "DESCRIPTION"},
                    {{cli::issueDisplayKey(issue), cli::strVal(issue, "title"), cli::strVal(issue, "status"),
                      cli::strVal(issue, "priority"), cli::formatAssignee(issue, r.ctx, r.client, &state),
                      firstN(cli::strVal(issue, "start_date"), 10), firstN(cli::strVal(issue, "due_date"), 10),
                      cli::strVal(issue, "description")}});
    return {};
  }
  if (cmd.Flags().GetBool("resolve-properties").value_or(false)) {
    // Rows print in their member order, so the issue goes out as an ordered
    // document (its own keys sorted, as before).
    std::vector<nlohmann::ordered_json> issues = {nlohmann::ordered_json::parse(ToJSON(issue))};
    // The resolver works on a list, so the single issue is wrapped in a vector of one, rewritten
    // in place and printed from index 0. If resolving fails, the error is returned and nothing has
    // been printed.
    memberDirectory dir;
    if (auto st = resolveIssueProperties(r.ctx, r.client, nullptr, dir, issues); !st) return st.error();
    if (auto st = cli::PrintJSON(out, issues[0]); !st) return st.error();
    return {};
  }
  if (auto st = cli::PrintJSON(out, issue); !st) return st.error();
  return {};
}

Error runIssuePullRequests(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  nlohmann::json answer;
  if (auto st = r.client.GetJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID) + "/pull-requests", &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "list issue pull requests");
  }
  if (!answer.is_object()) return Wrap(shapeError("answer", answer, "object"), "list issue pull requests");
  // A missing or null member is accepted and leads to a table without rows; any other non-array,
  // such as an object, is reported as a decoding error. The check runs before the output form is
  // chosen, so JSON output is held to it too.
  if (auto it = answer.find("pull_requests"); it != answer.end() && !it->is_null() && !it->is_array()) {
    return Wrap(shapeError("member \"pull_requests\"", *it, "array"), "list issue pull requests");
  }
  // The reverse of the get command's test: only the exact value "json" selects JSON here, and any
  // other value prints the table.
  if (outputFlag(cmd) == "json") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), answer); !st) return st.error();
    return {};
  }
  printIssuePullRequestsTable(cmd.OutOrStdout(), answer);
  return {};
}

// Collects the children one at a time in reduced form instead of parsing the whole answer first.
// The output form must be known before the request starts, because makeChildIssue keeps only what
// that form needs.
Error runIssueChildren(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  childOutput form = outputFlag(cmd) == "table" ? childOutput::table : childOutput::json;
  std::vector<childIssue> children;
  // The first callback drops everything collected so far, so a read that begins again does not
  // leave earlier children in the list twice. The second receives each child and keeps nothing of
  // the parsed value beyond the reduced copy.
  auto st = r.client.GetJSONArrayMember(
      r.ctx, "/api/issues/" + PathEscape(r.issueID) + "/children", "issues", [&] { children.clear(); },
      [&](nlohmann::json&& child) -> Status {
        children.push_back(makeChildIssue(child, form));
        return {};
      });
  if (!st) return Wrap(st.error(), "list child issues");
  // Must come before either output: the table shows rows in this order, and the JSON printer finds
  // its groups by comparing neighbours.
  sortChildIssues(children);

  std::ostream& out = cmd.OutOrStdout();
  if (form == childOutput::table) {
    cli::actorDisplayLookupState state;
    std::vector<std::vector<std::string>> rows;
    rows.reserve(children.size());
    for (auto& child : children) {
      // makeChildIssue left five cells; this adds the sixth, matching the ASSIGNEE column at the
      // end. The same lookup state is passed for every row. The cells are moved out on the next
      // line, so a child's row cannot be used again afterwards.
      child.cells.push_back(cli::formatAssignee(child.assignee, r.ctx, r.client, &state));
      rows.push_back(std::move(child.cells));
    }
    cli::PrintTable(out, {"STAGE", "KEY", "TITLE", "STATUS", "PRIORITY", "ASSIGNEE"}, rows);
    return {};
  }
  if (auto st = printChildIssuesJSON(out, children); !st) return st.error();
  return {};
}

}  // namespace

// A request that was default-constructed, and never given a deadline, has no cancel function,
// hence the test. Otherwise leaving a command by any return path cancels its context.
issueRequest::~issueRequest() {
  if (cancel) cancel();
}

// The request lives behind a unique_ptr because it can be neither copied nor moved: its copy
// operations are deleted, which also suppresses the implicit moves. The context derives from the
// command's own, so cancelling that one ends the request as well.
Result<std::unique_ptr<issueRequest>> startRequest(cli::Command& cmd, std::optional<Duration> timeout) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return Fail(client.error());
  auto req = std::make_unique<issueRequest>();
  req->client = std::move(*client);
  auto [ctx, cancel] = WithTimeout(cmd.Ctx(), timeout.value_or(cli::APITimeout()));
  req->ctx = ctx;
  req->cancel = cancel;
  return req;
}

// The deadline starts before the reference is resolved, so resolving and the command's later calls
// share one time budget. When resolving fails, the request is destroyed on return and its context
// cancelled.
Result<std::unique_ptr<issueRequest>> startIssueRequest(cli::Command& cmd, const std::string& ref,
                                                        std::optional<Duration> timeout) {
  auto req = startRequest(cmd, timeout);
  if (!req) return Fail(req.error());
  auto resolved = cli::resolveIssueRef((*req)->ctx, (*req)->client, ref);
  if (!resolved) return Fail(Wrap(resolved.error(), "resolve issue"));
  (*req)->issueID = resolved->ID;
  (*req)->issueDisplay = resolved->Display;
  return req;
}

std::string outputFlag(cli::Command& cmd) { return cmd.Flags().GetString("output").value_or(""); }

// For a list received in place of an object the text reads "decode response: answer is array,
// expected object".
Error shapeError(std::string_view what, const nlohmann::json& got, std::string_view want) {
  return Errorf("decode response: {} is {}, expected {}", what, got.type_name(), want);
}

std::span<const std::string_view> validIssueStatuses() { return kStatuses; }
std::span<const std::string_view> validIssuePriorities() { return kPriorities; }
std::span<const std::string_view> issueFieldNames() { return kFieldNames; }

// Judges a trimmed, lower-cased copy, so " Done " is checked as "done", but that copy is not
// handed back: a caller that needs the normalised key must make it itself. Messages quote the
// value as it was given. Blank input gets its own shorter message.
Error validateIssueStatus(std::string_view value) {
  std::string key = lowerASCII(TrimSpace(value));
  if (key.empty()) {
    return Errorf("invalid status {}; valid values: {}", Quote(value), joinList(kStatuses));
  }
  if (re2::RE2::FullMatch(key, statusKeyPattern())) return {};
  return Errorf(
      "invalid status {}; a status key is 1-32 characters of lowercase letters, digits or underscore. Built-in "
      "values: {}",
      Quote(value), joinList(kStatuses));
}

// Nothing is trimmed or folded here, unlike in validateIssueStatus: with the priority list, "high"
// passes and "High" is refused.
Error validateIssueEnum(std::string_view name, std::string_view value, std::span<const std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
  return Errorf("invalid {} {}; valid values: {}", name, Quote(value), joinList(allowed));
}

std::span<const issueCommandInfo> issueCommandTree() { return kTree; }

// Compares the full path exactly; aliases and use lines are not searched. The pointer refers to
// the constant table and stays valid for the whole run; nullptr means there is no such path.
const issueCommandInfo* findIssueCommandInfo(std::string_view path) {
  for (const auto& info : kTree) {
    if (info.path == path) return &info;
  }
  return nullptr;
}

// For "comment add" the text before the first space names the group: "comment" is looked up under
// `issue`, created from its own table entry if missing, and "add" goes below it. Source files can
// therefore attach their commands in any order. Only parents are looked up first; the command
// itself is added without a check, so each path should be attached once.
cli::Command& attachIssueCommand(cli::Command& root, std::string_view path, cli::RunFunc run) {
  const issueCommandInfo* info = findIssueCommandInfo(path);
  if (!info) unknownIssueCommand(path);
  cli::Command* parent = root.Child("issue");
  if (!parent) parent = &root.Add("issue", "Work with issues");
  if (size_t sp = path.find(' '); sp != std::string_view::npos) {
    std::string_view group = path.substr(0, sp);
    cli::Command* g = parent->Child(group);
    if (!g) {
      const issueCommandInfo* ginfo = findIssueCommandInfo(group);
      if (!ginfo) unknownIssueCommand(group);
      g = &makeCommand(*parent, *ginfo);
    }
    parent = g;
  }
  cli::Command& c = makeCommand(*parent, *info);
  c.run = std::move(run);
  return c;
}

// Help texts and argument rules come from the table, but flags are declared here, next to each run
// function. The --output defaults differ: json for get, table for the other two.
void AttachIssue(cli::Command& root) {
  cli::Command& get = attachIssueCommand(root, "get", runIssueGet);
  get.Flags().String("output", "", "json", "Output format: table or json");
  get.Flags().Bool("resolve-properties", "", false,
                   "JSON output only: replace the properties id map with the rows `issue property list` prints "
                   "(property name and type, option and member names beside the stored ids). Omit for the raw map. "
                   "No effect on --output table.");

  cli::Command& prs = attachIssueCommand(root, "pull-requests", runIssuePullRequests);
  prs.Flags().String("output", "", "table", "Output format: table or json");

  cli::Command& children = attachIssueCommand(root, "children", runIssueChildren);
  children.Flags().String("output", "", "table", "Output format: table or json");
  // Kept for scripts that pass it; the table has no UUID column to widen.
  children.Flags().Bool("full-id", "", false, "Show full UUIDs in table output");

  AttachIssueList(root);
  AttachIssueCreate(root);
  AttachIssueUpdate(root);
  AttachIssueReorder(root);
  AttachIssueSearch(root);
  AttachIssueTimeline(root);
  AttachIssueWakeup(root);
  AttachIssueComment(root);
  AttachIssueMetadata(root);
  AttachIssueRuns(root);
  AttachIssueLabel(root);
  AttachIssueProperty(root);
}

std::optional<int64_t> childStage(const nlohmann::json& issue) {
  if (!issue.is_object()) return std::nullopt;
  auto it = issue.find("stage");
  if (it == issue.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    // Unsigned values are tested apart because they can exceed the signed range:
    // 9223372036854775808 is one above INT64_MAX and is clamped to it instead of turning negative.
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
  }
  double d = std::trunc(it->get<double>());
  // Out-of-range ordinals saturate instead of overflowing the conversion.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  // The bound is 2 to the power 63. Its negative is exactly INT64_MIN, so equality loses nothing
  // here, while the positive bound is already one past INT64_MAX and has to be caught before the
  // cast.
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

bool isTerminalChildIssue(const nlohmann::json& issue) {
  std::string s = cli::strVal(issue, "status_category");
  if (s.empty()) s = cli::strVal(issue, "status");
  return s == "done" || s == "cancelled";
}

std::string pullRequestURL(const nlohmann::json& pr) {
  std::string url = cli::strVal(pr, "url");
  return url.empty() ? cli::strVal(pr, "html_url") : url;
}

namespace {

// Where a child's JSON sits in the grouped document: inside
// "stages"[i]["issues"], or inside "unstaged".
constexpr int kStagedDepth = 4;
constexpr int kUnstagedDepth = 2;
// Depth counts the enclosing brackets. A staged child sits inside the document, the stages array,
// the stage object and its issues array, so it starts at 4 * 2 = 8 spaces; an unstaged one starts
// at 2 * 2 = 4. The literal spaces in printChildIssuesJSON must agree with these values.
constexpr int kIndent = 2;

}  // namespace

// Fills either the JSON text or the cells and assignee, never both, so the result must be printed
// in the form it was made for. The stage and terminal flag are set for both.
childIssue makeChildIssue(const nlohmann::json& issue, childOutput form) {
  childIssue c;
  c.stage = childStage(issue);
  c.terminal = isTerminalChildIssue(issue);
  if (form == childOutput::json) {
    // Compact, laid out when printed: the indented text of a deeply nested
    // child is a third longer, and every child is held until the list is in.
    c.json = cli::EscapeC1InJSON(ToJSON(issue));  // as PrintJSON writes it
    // Returns spare capacity left over from building the text, which would otherwise add up over a
    // long list.
    c.json.shrink_to_fit();
    return c;
  }
  c.cells = {c.stage ? std::to_string(*c.stage) : "-", cli::issueDisplayKey(issue), cli::strVal(issue, "title"),
             cli::strVal(issue, "status"), cli::strVal(issue, "priority")};
  // Starts as an empty object, not the default null, so the later lookup gets an object even when
  // the issue has no assignee. Only the two members copied below are kept; a member that is
  // present but null is copied as null.
  c.assignee = nlohmann::json::object();
  if (issue.is_object()) {
    for (const char* key : {"assignee_type", "assignee_id"}) {
      if (auto it = issue.find(key); it != issue.end()) c.assignee[key] = *it;
    }
  }
  return c;
}

// Stages 2, none, 1, 1 become 1, 1, 2, none. Two unstaged children compare as equal, which keeps
// the ordering valid, and the stable sort then leaves them as they arrived.
void sortChildIssues(std::vector<childIssue>& children) {
  std::stable_sort(children.begin(), children.end(), [](const childIssue& a, const childIssue& b) {
    if (a.stage && b.stage) return *a.stage < *b.stage;
    return a.stage.has_value() && !b.stage.has_value();
  });
}

// Relies on the order sortChildIssues gives: a stage split over two places would be written as two
// groups, and a staged child after the first unstaged one would land in "unstaged". An empty list
// gives total 0 and two empty arrays.
Status printChildIssuesJSON(std::ostream& w, const std::vector<childIssue>& sorted) {
  // The layout kelm::ToJSON gives the same document with two-space indents;
  // the children's own text is already indented for its depth.
  std::string buf;
  auto flush = [&](bool force) {
    // Pieces go out once 65536 bytes have gathered, so the buffer holds little more than that plus
    // one child's text. The forced call at the end writes what is left.
    if (!force && buf.size() < (64u << 10)) return;
    w.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
  };
  buf += fmt::format("{{\n  \"total\": {},\n  \"stages\": ", sorted.size());
  // Splits the list in two: everything before this position has a stage, so the stage values in
  // the loop below can be dereferenced without a test.
  auto unstaged = std::find_if(sorted.begin(), sorted.end(), [](const childIssue& c) { return !c.stage; });
  if (unstaged == sorted.begin()) buf += "[]";
  for (auto it = sorted.begin(); it != unstaged;) {
    // Finds where the run of equal stages ends. For stages 1, 1, 2 the first group covers two
    // children and the second one, and their totals come from the distance between the two
    // positions.
    auto end = std::find_if(it, unstaged, [&](const childIssue& c) { return *c.stage != *it->stage; });
    auto done = std::count_if(it, end, [](const childIssue& c) { return c.terminal; });
    buf += it == sorted.begin() ? "[\n    {\n" : ",\n    {\n";
    buf += fmt::format("      \"stage\": {},\n      \"total\": {},\n      \"done\": {},\n      \"issues\": [",
                       *it->stage, end - it, done);
    for (auto c = it; c != end; ++c) {
      buf += c == it ? "\n        " : ",\n        ";
      // The child was stored compact and gets its line breaks and indentation only here, straight
      // into the buffer. The first line's indentation is already written by the separator above.
      AppendIndentedJSON(buf, c->json, kIndent, kStagedDepth);
      flush(false);
    }
    buf += "\n      ]\n    }";
    it = end;
    // The array is closed after the last group only. With no staged children the loop does not
    // run, and the "[]" written earlier is already complete.
    if (it == unstaged) buf += "\n  ]";
  }
  buf += ",\n  \"unstaged\": ";
  if (unstaged == sorted.end()) buf += "[]";
  for (auto c = unstaged; c != sorted.end(); ++c) {
    buf += c == unstaged ? "[\n    " : ",\n    ";
    AppendIndentedJSON(buf, c->json, kIndent, kUnstagedDepth);
    flush(false);
  }
  if (unstaged != sorted.end()) buf += "\n  ]";
  buf += "\n}\n";
  flush(true);
  w.flush();
  // One check at the end is enough, since a stream keeps its failure state after a failed write.
  // Flushing first lets errors that appear only when buffered data is pushed out show up here too.
  if (!w) return Fail(Errorf("write output: stream error"));
  return {};
}

// Tolerates what it cannot show: an answer or member of another shape gives a table without rows,
// and elements that are not objects are skipped. Reporting a wrong shape is left to the caller,
// which does so before calling this.
void printIssuePullRequestsTable(std::ostream& w, const nlohmann::json& answer) {
  std::vector<std::vector<std::string>> rows;
  if (answer.is_object()) {
    auto it = answer.find("pull_requests");
    if (it != answer.end() && it->is_array()) {
      for (const auto& pr : *it) {
        if (!pr.is_object()) continue;
        rows.push_back(
            {cli::strVal(pr, "number"), cli::strVal(pr, "state"), cli::strVal(pr, "title"), pullRequestURL(pr)});
      }
    }
  }
  cli::PrintTable(w, {"NUMBER", "STATE", "TITLE", "URL"}, rows);
}

}  // namespace kelm::cmd
