// `kelm issue label`: the labels of one issue. Labels are looked for among
// the workspace's issue labels only.

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/planning/cmd_label.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// Lists, attaches and detaches the labels of one issue through its labels endpoint. Each run
// function opens a request from its first argument; add and remove then turn their second argument
// into a label ID, and an answer passes a shape check before it is printed as JSON or a table.
// Removing takes a second request, because the DELETE reads no answer. AttachIssueLabel binds the
// run functions to their command paths and gives each the same two flags.
std::string labelsPath(const issueRequest& r) { return "/api/issues/" + PathEscape(r.issueID) + "/labels"; }

Error printLabels(cli::Command& cmd, const json& answer) {
  json labels = labelsOf(answer);
  if (outputFlag(cmd) == "json") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), labels); !st) return st.error();
    return {};
  }
  printLabelTable(cmd.OutOrStdout(), labels, cmd.Flags().GetBool("full-id").value_or(false));
  return {};
}

// Null passes along with objects, so an answer without content reaches printLabels instead of
// failing a command whose request succeeded.
Status checkLabelAnswer(const json& answer) {
  if (answer.is_object() || answer.is_null()) return {};
  return Fail(shapeError("answer", answer, "object"));
}

// Both add and remove call this before their POST or DELETE, so a label that can't be resolved
// ends the command with the issue unchanged.
Result<std::string> resolveIssueLabel(issueRequest& r, const std::string& ref) {
  auto label = cli::resolveLabelID(r.ctx, r.client, ref, "issue");
  if (!label) return Fail(Wrap(label.error(), "resolve label"));
  return label->ID;
}

Error runIssueLabelList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, labelsPath(r), &answer,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "list issue labels");
  if (auto st = checkLabelAnswer(answer); !st) return Wrap(st.error(), "list issue labels");
  return printLabels(cmd, answer);
}

Error runIssueLabelAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto label = resolveIssueLabel(r, args[1]);
  if (!label) return label.error();
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, labelsPath(r), json{{"label_id", *label}}, &answer,
                                  cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "attach label");
  }
  if (auto st = checkLabelAnswer(answer); !st) return Wrap(st.error(), "attach label");
  return printLabels(cmd, answer);
}

Error runIssueLabelRemove(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto label = resolveIssueLabel(r, args[1]);
  if (!label) return label.error();
  if (auto st = r.client.DeleteJSONResponse(r.ctx, labelsPath(r) + "/" + PathEscape(*label), nullptr,
                                            cli::AnswerShape::none); !st) {
    return Wrap(st.error(), "detach label");
  }
  // The remaining labels come from a fresh GET. Its error is not returned, because a failing exit
  // would suggest that the label is still attached.
  json answer;
  auto refreshed = r.client.GetJSON(r.ctx, labelsPath(r), &answer, cli::AnswerShape::object);
  // The shape check runs only after a successful GET; if either fails, control falls through to
  // the plain confirmation below.
  if (refreshed && checkLabelAnswer(answer)) return printLabels(cmd, answer);
  // The label is detached; only the listing of what remains failed.
  if (outputFlag(cmd) == "json") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), json{{"detached", true}}); !st) return st.error();
    return {};
  }
  cmd.OutOrStdout() << "Label detached.\n";
  return {};
}

}  // namespace

void AttachIssueLabel(cli::Command& root) {
  for (auto [path, run] : {std::pair<const char*, cli::RunFunc>{"label list", runIssueLabelList},
                           {"label add", runIssueLabelAdd},
                           {"label remove", runIssueLabelRemove}}) {
    // The flags go on the command that attachIssueCommand returns, so c has to stay a reference to
    // the attached command.
    cli::Command& c = attachIssueCommand(root, path, run);
    c.Flags().String("output", "", "table", "Output format: table or json");
    c.Flags().Bool("full-id", "", false, "Show full UUIDs in table output");
  }
}

}  // namespace kelm::cmd
