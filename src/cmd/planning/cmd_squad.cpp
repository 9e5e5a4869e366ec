// `kelm squad`: named teams led by an agent, their members and roles, and
// the evaluation record a squad leader leaves on an issue.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/answer.h"
#include "cmd/planning/cmd_autopilot.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/planning/cmd_squad.h"
#include "cmd/families.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The id is escaped on its own and callers append suffixes such as /members afterwards, so a slash
// typed inside an id does not open a further path segment.
std::string squadPath(std::string_view id) { return "/api/squads/" + PathEscape(id); }

// The match is exact and case-sensitive: "Agent" and an empty string are both refused.
bool validMemberType(std::string_view t) { return t == "agent" || t == "member"; }

// A list answer: an array of objects, or null for none.
Error checkSquadList(const json& answer) {
  // Null passes as an empty list. The callers' later empty() test is true for null as well, so in
  // table mode it ends in the same "No ... found." notice as [].
  if (answer.is_null()) return {};
  return checkObjectList(answer);
}

// A flag with no value reads as an empty string, so this cannot tell "not given" from "given as
// empty". Where that difference matters, runSquadUpdate asks Changed first.
std::string flag(cli::Command& cmd, std::string_view name) { return cmd.Flags().GetString(name).value_or(""); }

// Fetches, checks the shape, then picks the output form. The check stands ahead of the JSON
// branch, so a malformed answer fails in both forms instead of being printed as if it were a list.
Error runSquadList(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  // The first star opens the result and the second the pointer it holds. r refers into req, so req
  // has to stay in scope until the last use of r.
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, "/api/squads", &answer,
                                 cli::AnswerShape::list); !st) return Wrap(st.error(), "list squads");
  if (Error e = checkSquadList(answer)) return Wrap(e, "list squads");
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  // An empty list is a success. The notice goes to stderr, which leaves stdout empty for a caller
  // that reads rows from it.
  if (answer.empty()) {
    cmd.ErrOrStderr() << "No squads found.\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const json& s : answer) {
    // A squad without a leader_id still gets its row, with a blank cell in that column; a missing
    // or zero member count shows as "-".
    rows.push_back({cli::strVal(s, "id"), cli::strVal(s, "name"), cli::strVal(s, "leader_id"), memberCountDisplay(s)});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "NAME", "LEADER ID", "MEMBERS"}, rows);
  return {};
}

// Reads args[0] without a length test because AttachSquad registers the command with exactArgs(1).
Error runSquadGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, squadPath(args[0]), &answer,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "get squad");
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "get squad");
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  std::ostream& out = cmd.OutOrStdout();
  // These labels are printed even when a field is missing: a squad with no description gives
  // "Description:" followed by padding alone.
  cli::Printf(out, "ID:           {}\nName:         {}\nDescription:  {}\nLeader ID:    {}\nCreated:      {}\n",
              cli::strVal(answer, "id"), cli::strVal(answer, "name"), cli::strVal(answer, "description"),
              cli::strVal(answer, "leader_id"), cli::strVal(answer, "created_at"));
  // Instructions are the exception to the fixed block above: the line is left out when there is
  // nothing to show.
  if (std::string v = cli::strVal(answer, "instructions"); !v.empty()) cli::Printf(out, "Instructions: {}\n", v);
  return {};
}

// The required flags are checked before startRequest, so a missing one is reported without a
// configured server and without any request. runSquadUpdate works in the other order.
Error runSquadCreate(cli::Command& cmd, const std::vector<std::string>&) {
  std::string name = flag(cmd, "name"), leader = flag(cmd, "leader"), description = flag(cmd, "description");
  if (name.empty()) return Errorf("--name is required");
  if (leader.empty()) return Errorf("--leader is required (agent name or ID)");
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  // The leader may be typed as a name or an ID, and the body needs the ID. A failed lookup returns
  // before the POST, so no squad is created without its leader.
  auto leaderID = resolveAgent(r.ctx, r.client, leader);
  if (!leaderID) return Wrap(leaderID.error(), "resolve leader");
  ordered_json body = {{"name", name}, {"leader_id", *leaderID}};
  // An empty description is left out of the body here, while runSquadUpdate sends one that was
  // given explicitly.
  if (!description.empty()) body["description"] = description;
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, "/api/squads", body, &answer,
                                  cli::AnswerShape::object); !st) return Wrap(st.error(), "create squad");
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  cli::Printf(cmd.OutOrStdout(), "Squad created: {} ({})\n", cli::strVal(answer, "name"), cli::strVal(answer, "id"));
  return {};
}

// Builds a partial update: a key enters the body when its flag was given, and fields that are not
// mentioned are not sent. The client is started first because resolving a leader needs it, so a
// setup error is reported ahead of "no fields to update".
Error runSquadUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  cli::FlagSet& fl = cmd.Flags();
  ordered_json body = ordered_json::object();
  // Changed, not the value, decides. With --description "" the body is {"description": ""},
  // whereas leaving the flag out leaves the key out; testing for an empty value would make it
  // impossible to blank a field.
  if (fl.Changed("name")) body["name"] = flag(cmd, "name");
  if (fl.Changed("description")) body["description"] = flag(cmd, "description");
  if (fl.Changed("instructions")) body["instructions"] = flag(cmd, "instructions");
  // The lookup runs when --leader was given. If it fails, the function returns before the PUT, so
  // the other fields in the same call are not changed either.
  if (fl.Changed("leader")) {
    auto leaderID = resolveAgent(r.ctx, r.client, flag(cmd, "leader"));
    if (!leaderID) return Wrap(leaderID.error(), "resolve leader");
    body["leader_id"] = *leaderID;
  }
  if (fl.Changed("avatar-url")) body["avatar_url"] = flag(cmd, "avatar-url");
  // Counts keys, not values: --name "" still makes a body with one key and goes on to the server.
  if (body.empty()) return Errorf("no fields to update; use flags like --name, --description, --instructions, --leader");
  json answer;
  if (auto st = r.client.PutJSON(r.ctx, squadPath(args[0]), body, &answer,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "update squad");
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  cli::Printf(cmd.OutOrStdout(), "Squad updated: {} ({})\n", cli::strVal(answer, "name"), cli::strVal(answer, "id"));
  return {};
}

// The request expects no answer body, so both the JSON and the text confirmation are made from the
// id as it was typed.
Error runSquadDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  if (auto st = r.client.DeleteJSON(r.ctx, squadPath(args[0]),
                                    cli::AnswerShape::none); !st) return Wrap(st.error(), "delete squad");
  // Plain json sorts its keys, so "deleted" is printed before "id" although it is written second
  // here.
  if (wantsJSON(cmd)) return printJSONTo(cmd, json{{"id", args[0]}, {"deleted", true}});
  cli::Printf(cmd.ErrOrStderr(), "Squad {} deleted.\n", args[0]);
  return {};
}

// Uses the same list rule as runSquadList: null or an array of objects. One element of another
// type fails the whole command before a row is printed.
Error runSquadMemberList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, squadPath(args[0]) + "/members", &answer, cli::AnswerShape::list); !st) {
    return Wrap(st.error(), "list members");
  }
  if (Error e = checkSquadList(answer)) return Wrap(e, "list members");
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  if (answer.empty()) {
    cmd.ErrOrStderr() << "No members found.\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const json& m : answer) {
    rows.push_back({cli::strVal(m, "member_id"), cli::strVal(m, "member_type"), cli::strVal(m, "role")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"MEMBER ID", "TYPE", "ROLE"}, rows);
  return {};
}

// The member flags of add and remove, checked before the client.
Error memberFlags(cli::Command& cmd, std::string_view typeFlag, std::string* id, std::string* type) {
  *id = flag(cmd, "member-id");
  *type = flag(cmd, typeFlag);
  // Tested before the type, so when both flags are wrong the message is about --member-id.
  if (id->empty()) return Errorf("--member-id is required");
  // typeFlag is the flag name without dashes. It serves both the lookup and this message, so each
  // command complains about the flag it really has: --type for add and remove, --member-type for
  // set-role.
  if (!validMemberType(*type)) return Errorf("--{} must be 'agent' or 'member'", typeFlag);
  return {};
}

// Flags are checked before a client exists, so a bad type costs no request. The member ID is sent
// as typed; unlike a leader, it is not looked up by name.
Error runSquadMemberAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  std::string id, type;
  if (Error e = memberFlags(cmd, "type", &id, &type)) return e;
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  // The role comes from the flag's default, "member", when not given. An explicit --role "" is
  // sent as an empty string, which set-role would refuse.
  ordered_json body = {{"member_type", type}, {"member_id", id}, {"role", flag(cmd, "role")}};
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, squadPath(args[0]) + "/members", body, &answer,
                                  cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "add member");
  }
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  cli::Printf(cmd.OutOrStdout(), "Member {} added to squad.\n", id);
  return {};
}

// The member is named in the body by type and ID together, not in the path. Type, ID and role are
// all settled before the client is started.
Error runSquadMemberSetRole(cli::Command& cmd, const std::vector<std::string>& args) {
  std::string id, type;
  if (Error e = memberFlags(cmd, "member-type", &id, &type)) return e;
  std::string role = flag(cmd, "role");
  // set-role gives --role no default, so leaving it out is caught here; add falls back to "member"
  // instead.
  if (role.empty()) return Errorf("--role is required");
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  ordered_json body = {{"member_type", type}, {"member_id", id}, {"role", role}};
  json answer;
  if (auto st = r.client.PatchJSON(r.ctx, squadPath(args[0]) + "/members/role", body, &answer,
                                   cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "set member role");
  }
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  // This confirmation goes to stderr, while the one from add goes to stdout. Scripts that capture
  // either stream depend on the difference.
  cli::Printf(cmd.ErrOrStderr(), "Member {} role updated to {}.\n", id, role);
  return {};
}

// The DELETE carries a body because a member is identified by type and ID together. The type
// defaults to "agent", so removing m1 of type member takes --type member and sends
// {"member_type":"member","member_id":"m1"}.
Error runSquadMemberRemove(cli::Command& cmd, const std::vector<std::string>& args) {
  std::string id, type;
  if (Error e = memberFlags(cmd, "type", &id, &type)) return e;
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  ordered_json body = {{"member_type", type}, {"member_id", id}};
  if (auto st = r.client.DeleteJSONWithBody(r.ctx, squadPath(args[0]) + "/members", body,
                                            cli::AnswerShape::none); !st) {
    return Wrap(st.error(), "remove member");
  }
  if (wantsJSON(cmd)) {
    // Built locally, as the request expects no answer body; squad_id and member_id repeat what was
    // typed.
    return printJSONTo(cmd, json{{"squad_id", args[0]}, {"member_id", id}, {"removed", true}});
  }
  cli::Printf(cmd.ErrOrStderr(), "Member {} removed from squad.\n", id);
  return {};
}

// The outcome is checked first, by exact spelling, so "Action" is refused before the issue is
// looked up. startIssueRequest then supplies the issue's ID for the path and its display form for
// the message.
Error runSquadActivity(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& outcome = args[1];
  if (outcome != "action" && outcome != "no_action" && outcome != "failed") {
    return Errorf("invalid outcome {}; valid values: action, no_action, failed", Quote(outcome));
  }
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  // The reason is sent even when empty, so the body has both keys in each call.
  ordered_json body = {{"outcome", outcome}, {"reason", flag(cmd, "reason")}};
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID) + "/squad-evaluated", body, &answer,
                                  cli::AnswerShape::object);
      !st) {
    return Wrap(st.error(), "record evaluation");
  }
  // Unlike the other commands here, this one prints its confirmation in JSON mode too. It must
  // stay on stderr, or stdout would no longer parse as JSON.
  cli::Printf(cmd.ErrOrStderr(), "Squad evaluation recorded: {} (issue {})\n", outcome, r.issueDisplay);
  // Flushed before the JSON is written, so the two keep their order when both streams end up in
  // the same place.
  cmd.ErrOrStderr().flush();
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  return {};
}

}  // namespace

// Each numeric kind of the JSON library has its own branch, because reading a value through the
// wrong C++ type could wrap or overflow. Text such as "3" is not a number and gives "-".
std::string memberCountDisplay(const json& squad) {
  if (!squad.is_object()) return "-";
  auto it = squad.find("member_count");
  if (it == squad.end() || !it->is_number()) return "-";
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Written as a negated test so that NaN, for which every comparison is false, also gives "-".
    if (!(d > 0)) return "-";
    // Casting a double outside the int64_t range is undefined behaviour, so large values are held
    // first. The literal rounds to 2^63 as a double, hence >=: 1e19 prints 9223372036854775807,
    // and 3.7 is cut to 3.
    return fmt::format("{}", d >= 9223372036854775807.0 ? INT64_MAX : static_cast<int64_t>(d));
  }
  // The parser stores non-negative integers as unsigned. Reading them as uint64_t keeps the digits
  // of a value above INT64_MAX, which a signed read would turn negative.
  if (it->is_number_unsigned()) return it->get<uint64_t>() == 0 ? "-" : std::to_string(it->get<uint64_t>());
  // Reached by parsed negative numbers and by values built from a signed C++ int.
  int64_t n = it->get<int64_t>();
  return n > 0 ? std::to_string(n) : "-";
}

// Builds the command tree and ties each leaf to its run function. The argument rules and flag
// defaults set here are what those functions rely on when they index args or read a flag.
void AttachSquad(cli::Command& root) {
  cli::Command* squad = root.Child("squad");
  // An existing "squad" command is reused, so the subcommands join it instead of a second one of
  // the same name.
  if (!squad) squad = &root.Add("squad", "Work with squads");
  auto outputFlag = [](const char* def) {
    // Captures the pointer, not the text, and runs later; def must therefore outlive this
    // function, as the string literals passed below do.
    return [def](cli::Command& c) { c.Flags().String("output", "", def, kOutputUsage); };
  };

  cli::Command& list = squad->Add("list", "List squads in the workspace");
  list.args = cli::NoArgs();
  list.run = runSquadList;
  list.define_flags = outputFlag("table");

  cli::Command& get = squad->Add("get <squad-id>", "Get squad details");
  get.args = exactArgs(1);
  get.run = runSquadGet;
  get.define_flags = outputFlag("table");

  cli::Command& create = squad->Add("create", "Create a new squad");
  create.args = cli::NoArgs();
  create.run = runSquadCreate;
  create.define_flags = [](cli::Command& c) {
    c.Flags().String("name", "", "", "Squad name (required)");
    c.Flags().String("description", "", "", "Squad description");
    c.Flags().String("leader", "", "", "Leader agent (name or ID) \u2014 required");
    // create, update, add and set-role default to JSON, so their one-line text confirmation
    // appears only with another --output value, such as table.
    c.Flags().String("output", "", "json", kOutputUsage);
  };

  cli::Command& update = squad->Add("update <squad-id>", "Update a squad");
  update.args = exactArgs(1);
  update.run = runSquadUpdate;
  // The empty defaults are never sent, since runSquadUpdate takes a flag into the body only if it
  // was changed.
  update.define_flags = [](cli::Command& c) {
    c.Flags().String("name", "", "", "New name");
    c.Flags().String("description", "", "", "New description");
    c.Flags().String("instructions", "", "", "New instructions");
    c.Flags().String("leader", "", "", "New leader agent (name or ID)");
    c.Flags().String("avatar-url", "", "", "New avatar URL");
    c.Flags().String("output", "", "json", kOutputUsage);
  };

  cli::Command& del = squad->Add("delete <squad-id>", "Delete (archive) a squad");
  del.args = exactArgs(1);
  del.run = runSquadDelete;
  del.define_flags = outputFlag("table");

  // Has no run function of its own; it groups the four member subcommands.
  cli::Command& member = squad->Add("member", "Work with squad members");

  cli::Command& mlist = member.Add("list <squad-id>", "List members of a squad");
  mlist.args = exactArgs(1);
  mlist.run = runSquadMemberList;
  mlist.define_flags = outputFlag("table");

  cli::Command& add = member.Add("add <squad-id>", "Add a member to a squad");
  add.args = exactArgs(1);
  add.run = runSquadMemberAdd;
  add.define_flags = [](cli::Command& c) {
    c.Flags().String("member-id", "", "", "Member or agent ID (required)");
    c.Flags().String("type", "", "agent", "Member type: agent or member");
    // This "member" is a role, unrelated to the member type of the same spelling: adding with
    // defaults sends type "agent" and role "member".
    c.Flags().String("role", "", "member", "Role in the squad");
    c.Flags().String("output", "", "json", kOutputUsage);
  };

  cli::Command& setRole = member.Add("set-role <squad-id>", "Change a squad member's role");
  setRole.args = exactArgs(1);
  setRole.run = runSquadMemberSetRole;
  setRole.define_flags = [](cli::Command& c) {
    c.Flags().String("member-id", "", "", "Member or agent ID (required)");
    // Named --member-type here but --type in add and remove. The string that runSquadMemberSetRole
    // passes to memberFlags has to match this name.
    c.Flags().String("member-type", "", "agent", "Member type: agent or member");
    c.Flags().String("role", "", "", "New role in the squad (required)");
    c.Flags().String("output", "", "json", kOutputUsage);
  };

  cli::Command& remove = member.Add("remove <squad-id>", "Remove a member from a squad");
  remove.args = exactArgs(1);
  remove.run = runSquadMemberRemove;
  remove.define_flags = [](cli::Command& c) {
    c.Flags().String("member-id", "", "", "Member or agent ID (required)");
    c.Flags().String("type", "", "agent", "Member type: agent or member");
    c.Flags().String("output", "", "table", kOutputUsage);
  };

  cli::Command& activity =
      squad->Add("activity <issue-id> <outcome>", "Record a squad leader evaluation on an issue");
  // The outcomes listed here repeat the ones tested in runSquadActivity; a new outcome has to be
  // added in both places and in that function's error message.
  activity.long_desc =
      "Record a squad leader's evaluation decision in the issue's timeline. Squad leader agents call this after\n"
      "each trigger. Outcomes:\n"
      "  action     the leader delegated or took action\n"
      "  no_action  the leader evaluated and decided that no action is needed\n"
      "  failed     the leader met an error\n"
      "\n"
      "Pass the issue the current turn runs on; it need not be assigned to the squad. Authorisation comes from the\n"
      "leader task itself, so a mention of the squad on an individually owned issue and a leader task bound to a\n"
      "child issue both work. A leader woken by a stage barrier runs on the parent issue and records against it.";
  // Two arguments are required because runSquadActivity reads args[1], the outcome, before
  // anything else.
  activity.args = exactArgs(2);
  activity.run = runSquadActivity;
  activity.define_flags = [](cli::Command& c) {
    c.Flags().String("reason", "", "", "Short explanation of the decision");
    c.Flags().String("output", "", "table", kOutputUsage);
  };
}

}  // namespace kelm::cmd
