#pragma once
// The `issue` command family: the shape of its tree (use lines, aliases,
// short texts, argument rules), the status and priority checks issue
// commands run before any request, the fixed value lists they share, and
// the read-only commands get, children and pull-requests.
//
// Commands are attached through attachIssueCommand, which takes their texts
// and argument rule from the one tree table, so every issue command (also
// those in other source files) looks the same in help however it is built.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/command.h"

namespace kelm::cmd {

// ---- fixed value lists, in the order messages list them ----

std::span<const std::string_view> validIssueStatuses();
std::span<const std::string_view> validIssuePriorities();
// Top-level members of an issue object that `issue list --fields` may keep.
std::span<const std::string_view> issueFieldNames();

// "" when the value, blanks trimmed and lower-cased, is a well-formed status
// key; the server judges keys it does not know.
Error validateIssueStatus(std::string_view value);
// Byte-for-byte membership; name only appears in the message.
Error validateIssueEnum(std::string_view name, std::string_view value,
                        std::span<const std::string_view> allowed);

// ---- the tree ----

// How a command checks its positional arguments.
enum class issueArgs {
  group,   // holds subcommands, runs nothing itself
  none,    // extra words accepted and ignored
  exact1,  // exactArgs(1): help after the count message
  exact2,  // exactArgs(2)
  parser1, // the parser's own exact-count check of one
};

struct issueCommandInfo {
  std::string_view path;  // below `issue`: "get", "comment list"
  std::string_view use;
  std::span<const std::string_view> aliases;
  std::string_view short_desc;
  issueArgs args;
};

// Every command of the tree, groups included.
std::span<const issueCommandInfo> issueCommandTree();
const issueCommandInfo* findIssueCommandInfo(std::string_view path);

// Creates the command at path below root's `issue` (its group parents first,
// when missing) with the table's texts and argument rule, and the given run
// function. A path that the table does not hold is a programming error.
cli::Command& attachIssueCommand(cli::Command& root, std::string_view path, cli::RunFunc run);

// Attaches every issue command: get, pull-requests and children from this
// file, and the groups built in their own files.
void AttachIssue(cli::Command& root);
// `issue comment` (cmd_issue_comment.cpp).
void AttachIssueComment(cli::Command& root);
// `issue metadata` (cmd_issue_metadata.cpp).
void AttachIssueMetadata(cli::Command& root);
// runs, usage, run-messages, rerun, cancel-task (cmd_issue_runs.cpp).
void AttachIssueRuns(cli::Command& root);

// A usage total for the table: ">=" before it when the newer counts are in
// use and some terminal runs reported no usage, "—" when none of them did
// and no run counted at all, else the total as formatMetadataValue shows it.
std::string formatIssueUsageTokens(const nlohmann::json& total, const nlohmann::json& terminal,
                                   const nlohmann::json& metered, const nlohmann::json& taskCount,
                                   bool newerCounts);

// ---- the common start of issue commands ----

// A command's client and request context (cancelled when this goes), and
// the issue its argument names when there is one.
struct issueRequest {
  cli::APIClient client;
  Context ctx;
  CancelFunc cancel;
  std::string issueID;       // canonical id
  std::string issueDisplay;  // the key when known, else the id

  issueRequest() = default;
  issueRequest(const issueRequest&) = delete;
  issueRequest& operator=(const issueRequest&) = delete;
  ~issueRequest();
};
// Client and a request deadline of timeout (APITimeout when none is given).
Result<std::unique_ptr<issueRequest>> startRequest(cli::Command& cmd, std::optional<Duration> timeout = {});
// startRequest, then the issue ref resolved ("resolve issue: %w").
Result<std::unique_ptr<issueRequest>> startIssueRequest(cli::Command& cmd, const std::string& ref,
                                                        std::optional<Duration> timeout = {});

// The command's --output value ("" when it has none).
std::string outputFlag(cli::Command& cmd);
// A well-formed answer of the wrong shape (a list where an object belongs, an
// object where a list belongs) is a decoding failure, not an empty result:
// "decode response: <what> is <type>, expected <want>".
Error shapeError(std::string_view what, const nlohmann::json& got, std::string_view want);

// ---- helpers of get / children / pull-requests ----

// The stage ordinal of a child issue: its "stage" member when that is a
// JSON number, fraction dropped toward zero.
std::optional<int64_t> childStage(const nlohmann::json& issue);
// "status_category", else "status", is exactly "done" or "cancelled".
bool isTerminalChildIssue(const nlohmann::json& issue);
// "url" when non-empty, else "html_url".
std::string pullRequestURL(const nlohmann::json& pr);

// One child issue reduced, as it arrives, to what the chosen output needs,
// so that a long list never holds the parsed answer: its tree takes about
// 3.5 times the answer's text, the output text about 1.4 times.
struct childIssue {
  std::optional<int64_t> stage;
  bool terminal = false;
  // --output json: the issue as compact JSON, laid out for its place in the
  // grouped document when printed.
  std::string json;
  // table: the cells before the assignee, and the members the assignee's
  // cell is made from (filled in once the list is sorted, so that the names
  // are looked up in table order).
  std::vector<std::string> cells;
  nlohmann::json assignee;
};
enum class childOutput { json, table };
childIssue makeChildIssue(const nlohmann::json& issue, childOutput form);
// Staged children first by ascending stage, then the unstaged ones; ties
// keep the server's order.
void sortChildIssues(std::vector<childIssue>& children);
// Writes {"total", "stages": [{"stage", "total", "done", "issues"}],
// "unstaged"} of children already sorted and made for json, indented, with a
// line end, a piece at a time. The stream's failure is returned.
Status printChildIssuesJSON(std::ostream& w, const std::vector<childIssue>& sorted);
void printIssuePullRequestsTable(std::ostream& w, const nlohmann::json& answer);

}  // namespace kelm::cmd
