// `kelm label`: the workspace's label definitions.

#include "cmd/planning/cmd_label.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/families.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// Counts bytes and returns shorter strings whole. With 10 it turns "2026-03-04T10:00:00Z" into the
// date "2026-03-04"; with 8 it leaves "short" as it is.
std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// The list's object entries; anything else in it is skipped.
std::vector<const json*> objectEntries(const json& list) {
  // The pointers refer into the caller's list, so that list must outlive them and stay unchanged
  // while they are used. Do not pass a temporary.
  std::vector<const json*> out;
  // Covers the null that labelsOf gives for a missing member: the tables then print their header
  // with no rows.
  if (!list.is_array()) return out;
  for (const json& e : list) {
    if (e.is_object()) out.push_back(&e);
  }
  return out;
}


// A non-empty type limits the search to labels of that type. The commands here pass "", so a short
// prefix has to be unique across issue and skill labels together.
Result<cli::resolvedID> resolveLabel(issueRequest& r, const std::string& ref, std::string_view type) {
  auto label = cli::resolveLabelID(r.ctx, r.client, ref, type);
  if (!label) return Fail(Wrap(label.error(), "resolve label"));
  return label;
}

// ID, NAME, RESOURCE TYPE, COLOR (and CREATED) of one label, full id.
void printOneLabel(cli::Command& cmd, const json& label, bool withCreated) {
  std::vector<std::string> header = {"ID", "NAME", "RESOURCE TYPE", "COLOR"};
  std::vector<std::string> row = {cli::strVal(label, "id"), cli::strVal(label, "name"),
                                  cli::strVal(label, "resource_type"), cli::strVal(label, "color")};
  // Header and row must grow together, or the cells would no longer line up with their titles.
  if (withCreated) {
    header.push_back("CREATED");
    row.push_back(cut(cli::strVal(label, "created_at"), 10));
  }
  cli::PrintTable(cmd.OutOrStdout(), header, {row});
}

// Builds the query from the workspace and the optional type filter, then prints the "labels"
// member. A bad type is refused before the GET is sent.
Error runLabelList(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  QueryValues q;
  // Left out when no workspace is set, so the query carries no empty workspace_id.
  if (!r.client.WorkspaceID.empty()) q["workspace_id"] = {r.client.WorkspaceID};
  if (std::string type = cmd.Flags().GetString("resource-type").value_or(""); !type.empty()) {
    if (auto st = validateLabelResourceType(type); !st) return st.error();
    q["resource_type"] = {type};
  }
  std::string path = "/api/labels";
  // EncodeQuery orders by key, not by insertion: workspace "ws-1" and type "skill" give
  // "?resource_type=skill&workspace_id=ws-1". With neither set, the path gets no question mark.
  if (!q.empty()) path += "?" + EncodeQuery(q);
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, path, &answer,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "list labels");
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "list labels");
  // A copy held in a local, which the pointers from objectEntries below rely on.
  json labels = labelsOf(answer);
  // JSON prints the member as received, including entries that are no objects, and prints null
  // when it is missing. Only the table filters. Any --output value other than json gives the table
  // here, the reverse of get, create and update.
  if (outputFlag(cmd) == "json") return printJSONTo(cmd, labels);
  const bool fullID = cmd.Flags().GetBool("full-id").value_or(false);
  std::vector<std::vector<std::string>> rows;
  for (const json* l : objectEntries(labels)) {
    std::string id = cli::strVal(*l, "id");
    rows.push_back({fullID ? id : cut(id, 8), cli::strVal(*l, "name"), cli::strVal(*l, "resource_type"),
                    cli::strVal(*l, "color"), cut(cli::strVal(*l, "created_at"), 10)});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "NAME", "RESOURCE TYPE", "COLOR", "CREATED"}, rows);
  return {};
}

// Works in two steps, since the reference may be a short prefix: resolve it to a full id, then
// fetch that label.
Error runLabelGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto label = resolveLabel(r, args[0], "");
  if (!label) return label.error();
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, "/api/labels/" + PathEscape(label->ID), &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "get label");
  }
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "get label");
  // Only the exact word table selects the table; every other value falls through to JSON.
  if (outputFlag(cmd) == "table") {
    printOneLabel(cmd, answer, true);
    return {};
  }
  return printJSONTo(cmd, answer);
}

// Unlike the other label commands, this one checks its flags before startRequest, so a missing
// flag is reported ahead of any client fault. The order is name, color, type, and the first
// failure wins.
Error runLabelCreate(cli::Command& cmd, const std::vector<std::string>&) {
  cli::FlagSet& fl = cmd.Flags();
  std::string name = fl.GetString("name").value_or("");
  std::string color = fl.GetString("color").value_or("");
  std::string type = fl.GetString("resource-type").value_or("");
  std::string description = fl.GetString("description").value_or("");
  if (name.empty()) return Errorf("--name is required");
  if (color.empty()) return Errorf("--color is required (e.g. #3b82f6)");
  // Passes when the flag is not given, because it defaults to "issue". An explicit empty value is
  // refused.
  if (auto st = validateLabelResourceType(type); !st) return st.error();
  // The ordered type fixes the key order of the body as name, color, resource_type and then the
  // optional description.
  nlohmann::ordered_json body = {{"name", name}, {"color", color}, {"resource_type", type}};
  if (!description.empty()) body["description"] = description;

  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, "/api/labels", body, &answer,
                                  cli::AnswerShape::object); !st) return Wrap(st.error(), "create label");
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "create label");
  if (outputFlag(cmd) == "table") {
    printOneLabel(cmd, answer, false);
    return {};
  }
  return printJSONTo(cmd, answer);
}

// Sends only the fields that were given, although the method is PUT. The label's resource type
// cannot be changed from here.
Error runLabelUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto label = resolveLabel(r, args[0], "");
  if (!label) return label.error();
  cli::FlagSet& fl = cmd.Flags();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // An empty name or color counts as not given, so neither can be blanked by accident.
  if (std::string v = fl.GetString("name").value_or(""); !v.empty()) body["name"] = v;
  if (std::string v = fl.GetString("color").value_or(""); !v.empty()) body["color"] = v;
  // The description may be cleared, so the test is whether the flag was given: --description ""
  // sends {"description":""}.
  if (fl.Changed("description")) body["description"] = fl.GetString("description").value_or("");
  if (body.empty()) return Errorf("nothing to update \u2014 provide --name, --color, and/or --description");
  json answer;
  if (auto st = r.client.PutJSON(r.ctx, "/api/labels/" + PathEscape(label->ID), body, &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "update label");
  }
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "update label");
  if (outputFlag(cmd) == "table") {
    printOneLabel(cmd, answer, false);
    return {};
  }
  return printJSONTo(cmd, answer);
}

// Resolves first so that a prefix works, and keeps the resolved label for the message after the
// delete.
Error runLabelDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto label = resolveLabel(r, args[0], "");
  if (!label) return label.error();
  // No answer is collected, so the JSON printed below is built from the resolved id rather than
  // from the reply.
  if (auto st = r.client.DeleteJSONResponse(r.ctx, "/api/labels/" + PathEscape(label->ID), nullptr,
                                            cli::AnswerShape::none); !st) {
    return Wrap(st.error(), "delete label");
  }
  if (outputFlag(cmd) == "json") return printJSONTo(cmd, json{{"deleted", true}, {"id", label->ID}});
  // Display depends on how the label was found: the prefix of a label named lint prints "Label
  // lint deleted.", while a full id prints the id itself.
  cli::Printf(cmd.OutOrStdout(), "Label {} deleted.\n", label->Display);
  return {};
}

}  // namespace

// Compares exactly, so "Skill" and "issue " fail, and so does an empty string. runLabelList
// therefore tests for an absent filter before calling this.
Status validateLabelResourceType(std::string_view resourceType) {
  if (resourceType == "issue" || resourceType == "skill") return {};
  return Fail(Errorf("resource type must be issue or skill"));
}

// Leaves out the type and date columns that `label list` has. A value that is no array prints the
// header alone.
void printLabelTable(std::ostream& w, const json& labels, bool fullID) {
  std::vector<std::vector<std::string>> rows;
  for (const json* l : objectEntries(labels)) {
    std::string id = cli::strVal(*l, "id");
    rows.push_back({fullID ? id : cut(id, 8), cli::strVal(*l, "name"), cli::strVal(*l, "color")});
  }
  cli::PrintTable(w, {"ID", "NAME", "COLOR"}, rows);
}

// Returns a copy, so the result stays valid after the answer is gone. The null for a missing
// member is passed through on purpose: JSON output shows it as null, distinct from an empty list.
json labelsOf(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("labels");
  return it == answer.end() ? json(nullptr) : *it;
}

void AttachLabel(cli::Command& root) {
  // Reuses a label group that is already registered, so the subcommands join it instead of
  // creating a second group of the same name.
  cli::Command* group = root.Child("label");
  if (!group) group = &root.Add("label", "Work with labels");
  const char* output = "Output format: table or json";

  cli::Command& list = group->Add("list", "List labels in the workspace");
  list.run = runLabelList;
  list.Flags().String("output", "", "table", output);
  list.Flags().Bool("full-id", "", false, "Show full UUIDs in table output");
  // With no value given, no type is sent and the service decides what to list.
  list.Flags().String("resource-type", "", "", "Filter by resource type: issue or skill (default: issue)");

  cli::Command& get = group->Add("get <id>", "Get label details");
  get.args = exactArgs(1);
  get.run = runLabelGet;
  get.Flags().String("output", "", "json", output);

  cli::Command& create = group->Add("create", "Create a new label");
  // No argument rule is set, here or for list, so stray positional arguments are ignored.
  create.run = runLabelCreate;
  create.Flags().String("name", "", "", "Label name (required)");
  create.Flags().String("color", "", "", "Hex color like #3b82f6 (required)");
  create.Flags().String("resource-type", "", "issue", "Resource type: issue or skill");
  create.Flags().String("description", "", "", "Label description");
  create.Flags().String("output", "", "json", output);

  cli::Command& update = group->Add("update <id>", "Update a label");
  update.args = exactArgs(1);
  update.run = runLabelUpdate;
  update.Flags().String("name", "", "", "New name");
  update.Flags().String("color", "", "", "New hex color");
  update.Flags().String("description", "", "", "New description");
  update.Flags().String("output", "", "json", output);

  cli::Command& del = group->Add("delete <id>", "Delete a label");
  del.args = exactArgs(1);
  del.run = runLabelDelete;
  del.Flags().String("output", "", "json", output);
}

}  // namespace kelm::cmd
