// The `workspace mcp` and `workspace member` subtrees, and the printer of MCP
// server lists that `agent mcp` shares. The library's stored server entries
// are write-only on the service: reads give ids, names and transports only,
// and nothing here echoes or logs the entry a user sends.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/transport/client.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/agent/agent_settings.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/workspace/cmd_workspace.h"

namespace kelm::cmd {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- MCP server lists

namespace {

// where names the value in decoding errors: "answer", "element 2".
Result<workspaceMcpServer> decodeServer(const json& v, std::string_view where) {
  // This check has to come first because the member lookups below need an object. A bare 7 at
  // index 2 ends here as "element 2 is number, expected object".
  if (!v.is_object()) return Fail(shapeError(where, v, "object"));
  workspaceMcpServer s;
  // Each row pairs a JSON key with the field of s that receives it, so all three strings share one
  // set of rules. The pointers aim into the local s and are used only within this function.
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &s.ID}, {"name", &s.Name}, {"transport", &s.Transport}};
  for (auto [key, dst] : fields) {
    auto it = v.find(key);
    // A missing or null member leaves its field as the empty string and is no error:
    // {"id":"m2","enabled":false} decodes with empty Name and Transport.
    if (it == v.end() || it->is_null()) continue;
    // The message names the member and the JSON type it has, without the value. An id of 1 in the
    // first element gives "element 0 member id is number, expected string".
    if (!it->is_string()) {
      return Fail(Errorf("decode response: {} member {} is {}, expected string", where, key, it->type_name()));
    }
    *dst = it->get<std::string>();
  }
  // Only a real boolean is a state; anything else says nothing about it.
  if (auto it = v.find("enabled"); it != v.end() && it->is_boolean()) s.Enabled = it->get<bool>();
  return s;
}

}  // namespace

// Here the whole response body is the server, as after a POST or PUT, so errors speak of "answer"
// and not of an element.
Result<workspaceMcpServer> decodeWorkspaceMcpServer(const json& v) { return decodeServer(v, "answer"); }

// Decoding is all or nothing: the first bad element ends it, and the servers read before it are
// dropped with the partial list.
Result<std::vector<workspaceMcpServer>> decodeWorkspaceMcpServers(const json& answer) {
  std::vector<workspaceMcpServer> out;
  if (answer.is_null()) return out;
  if (!answer.is_array()) return Fail(shapeError("answer", answer, "array"));
  out.reserve(answer.size());
  for (size_t i = 0; i < answer.size(); ++i) {
    // Error labels count from zero in answer order, so "element 0" is the first server.
    auto s = decodeServer(answer[i], fmt::format("element {}", i));
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Error printWorkspaceMcpServers(cli::Command& cmd, const std::vector<workspaceMcpServer>& servers) {
  // Only "table" picks the table: these lists default to JSON.
  if (outputFlag(cmd) != "table") {
    // ordered_json keeps members in the order they are inserted. Plain json sorts its keys, which
    // would put "enabled" ahead of "id".
    ordered_json out = ordered_json::array();
    for (const workspaceMcpServer& s : servers) {
      ordered_json o = {{"id", s.ID}, {"name", s.Name}, {"transport", s.Transport}};
      // An unknown state writes no key at all, so a reader of the JSON can tell it from an
      // explicit false.
      if (s.Enabled) o["enabled"] = *s.Enabled;
      out.push_back(std::move(o));
    }
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), out); !st) return st.error();
    return {};
  }
  // Only table output gets this line. With JSON the branch above has already returned, and an
  // empty list prints as an empty array.
  if (servers.empty()) {
    cmd.OutOrStdout() << "no MCP servers\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(servers.size());
  for (const workspaceMcpServer& s : servers) {
    // The state has three outcomes: true gives "enabled", false gives "disabled", and an unset
    // optional gives an empty cell. It must be tested for presence before it is dereferenced.
    rows.push_back({s.ID, s.Name, s.Transport, !s.Enabled ? "" : (*s.Enabled ? "enabled" : "disabled")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "NAME", "TRANSPORT", "STATUS"}, rows);
  return {};
}

namespace {

// The workspace after the command's own leading arguments; an empty result
// fails before any client is built.
Result<std::string> targetAfter(cli::Command& cmd, const std::vector<std::string>& args, size_t own) {
  // own counts the arguments that belong to the command itself: {"srv", "alpha"} with own 1 leaves
  // {"alpha"}. The min keeps the start iterator inside args when fewer than own were passed.
  std::vector<std::string> rest(args.begin() + std::min(own, args.size()), args.end());
  // A slug or prefix costs a request for the workspace list here, which is why callers check their
  // own arguments first.
  auto id = resolveWorkspaceArg(cmd, rest);
  if (!id) return Fail(id.error());
  // An empty id is a successful result of the resolver when no default is set. Let through, it
  // would build a path with an empty segment, "/api/workspaces//mcp-servers".
  if (id->empty()) return Fail(workspaceIDRequiredError());
  return id;
}

// workspacePath has already escaped the id, so the suffix added here always starts a new segment.
std::string mcpServersPath(std::string_view workspace) { return workspacePath(workspace) + "/mcp-servers"; }

// ---- mcp list, add, update, remove

Error runWorkspaceMcpList(cli::Command& cmd, const std::vector<std::string>& args) {
  // The command has no leading arguments of its own, so own is 0 and args[0], if present, is the
  // workspace reference.
  auto ws = targetAfter(cmd, args, 0);
  if (!ws) return ws.error();
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json answer;
  auto st = client->GetJSON(ctx, mcpServersPath(*ws), &answer, cli::AnswerShape::list);
  // Cancelling straight after the request, before its status is looked at, covers the success and
  // failure paths with one call.
  cancel();
  if (!st) return Wrap(st.error(), "list workspace mcp servers");
  auto servers = decodeWorkspaceMcpServers(answer);
  // Transport and decoding failures carry the same prefix, so the user sees which operation failed
  // in either case.
  if (!servers) return Wrap(servers.error(), "list workspace mcp servers");
  return printWorkspaceMcpServers(cmd, *servers);
}

// One POST or PUT whose answer is a single server, printed as a list of one.
Error sendAndPrintOne(cli::Command& cmd, cli::APIClient& client, std::string_view method, const std::string& path,
                      const json& body, std::string_view wrap) {
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json answer;
  // Only the exact text "POST" selects a POST; any other method value goes out as a PUT. The two
  // callers pass "POST" and "PUT" as literals.
  auto st = method == "POST" ? client.PostJSON(ctx, path, body, &answer,
                                               cli::AnswerShape::object) : client.PutJSON(ctx, path, body, &answer);
  cancel();
  if (!st) return Wrap(st.error(), wrap);
  auto server = decodeWorkspaceMcpServer(answer);
  if (!server) return Wrap(server.error(), wrap);
  // The braces build a one-element vector, so add and update print a JSON array or table in the
  // same form as the list command.
  return printWorkspaceMcpServers(cmd, {*server});
}

// Checks run from cheap to costly: the name, then the workspace (which may need a list request),
// then the entry, and only then the client. A bad entry given with a slug therefore fails after
// the lookup but before the POST.
Error runWorkspaceMcpAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  // args[0] is read without a check because the command is registered with RangeArgs(1, 2).
  const std::string name(TrimSpace(args[0]));
  if (name.empty()) return Errorf("server name must not be empty");
  auto ws = targetAfter(cmd, args, 1);
  if (!ws) return ws.error();
  // A JSON null is refused for a server entry. The result keeps the user's text, which RawJSON
  // later places in the body, so a number written 1.50 is not reduced to 1.5.
  auto entry = resolveMcpJSONObject(cmd, "server-config", /*allowNull=*/false);
  if (!entry) return entry.error();
  // A successful result with given unset means that no source flag was used, which add cannot
  // accept but update can.
  if (!entry->given) return Errorf("one of --server-config, --server-config-stdin, or --server-config-file is required");
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  // The entry goes out as the user wrote it, never rebuilt.
  json body = {{"name", name}, {"config", RawJSON(entry->text)}};
  return sendAndPrintOne(cmd, *client, "POST", mcpServersPath(*ws), body, "add workspace mcp server");
}

Error runWorkspaceMcpUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string serverID(TrimSpace(args[0]));
  if (serverID.empty()) return Errorf("server ID must not be empty");
  auto ws = targetAfter(cmd, args, 1);
  if (!ws) return ws.error();
  // The body starts as an empty object and gains a member only for a flag the user gave. That lets
  // body.empty() below stand for "nothing to update".
  json body = json::object();
  // Changed separates a name given as blank from one not given. With --name "  " the body is
  // {"name":""}; without the flag it has no name member.
  if (cmd.Flags().Changed("name")) body["name"] = std::string(TrimSpace(cmd.Flags().GetString("name").value_or("")));
  auto entry = resolveMcpJSONObject(cmd, "server-config", /*allowNull=*/false);
  if (!entry) return entry.error();
  if (entry->given) body["config"] = RawJSON(entry->text);
  if (body.empty()) {
    return Errorf(
        "nothing to update; pass --name and/or one of --server-config, --server-config-stdin, --server-config-file");
  }
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  // Escaping keeps the id inside one path segment: "a/b" becomes "a%2Fb" and cannot add a level to
  // the path.
  return sendAndPrintOne(cmd, *client, "PUT", mcpServersPath(*ws) + "/" + PathEscape(serverID), body,
                         "update workspace mcp server");
}

Error runWorkspaceMcpRemove(cli::Command& cmd, const std::vector<std::string>& args) {
  // The trimmed id serves twice: escaped in the request path, and as plain text in the
  // confirmation line.
  const std::string serverID(TrimSpace(args[0]));
  if (serverID.empty()) return Errorf("server ID must not be empty");
  auto ws = targetAfter(cmd, args, 1);
  if (!ws) return ws.error();
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  auto st = client->DeleteJSON(ctx, mcpServersPath(*ws) + "/" + PathEscape(serverID), cli::AnswerShape::none);
  cancel();
  if (!st) return Wrap(st.error(), "remove workspace mcp server");
  // A plain line whatever --output says: there is no answer to print.
  cli::Printf(cmd.OutOrStdout(), "removed MCP server {}\n", serverID);
  return {};
}

// ---- member list, invite

Error runWorkspaceMembers(cli::Command& cmd, const std::vector<std::string>& args) {
  auto ws = targetAfter(cmd, args, 0);
  if (!ws) return ws.error();
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json members;
  auto st = client->GetJSON(ctx, workspacePath(*ws) + "/members", &members, cli::AnswerShape::list);
  cancel();
  if (!st) return Wrap(st.error(), "list members");
  // Null is turned into an empty list before the output format is chosen, so JSON output shows []
  // and the table has no rows.
  if (members.is_null()) members = json::array();
  // This must precede the row loop, which reads members by name from each element. It also runs
  // before JSON output, so a malformed answer is an error in both formats.
  if (Error err = checkObjectList(members)) return Wrap(err, "list members");
  // The test is the reverse of the one in the server lists: only a JSON request leaves the table,
  // so --output yaml prints a table here but JSON there.
  if (wantsJSON(cmd)) return printJSONTo(cmd, members);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(members.size());
  for (const json& m : members) {
    rows.push_back(
        {cli::strVal(m, "user_id"), cli::strVal(m, "name"), cli::strVal(m, "email"), cli::strVal(m, "role")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"USER ID", "NAME", "EMAIL", "ROLE"}, rows);
  return {};
}

// Email and role are settled locally before targetAfter, so bad input fails without even the
// workspace lookup.
Error runWorkspaceMemberInvite(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string email = ToLower(TrimSpace(args[0]));
  if (email.empty()) return Errorf("email is required");
  std::string role = ToLower(TrimSpace(cmd.Flags().GetString("role").value_or("")));
  // This covers a role passed as blank, such as --role "". The flag's own default applies only
  // when --role is left out.
  if (role.empty()) role = "member";
  // Tested ahead of the general check so that owner gets an explanation of its own instead of
  // "invalid --role".
  if (role == "owner") return Errorf("cannot invite as owner; use --role member or --role admin");
  // The quoted role is the trimmed, lower-case form, so " Guest " is reported as "guest".
  if (role != "member" && role != "admin") return Errorf("invalid --role {}; expected member or admin", Quote(role));
  auto ws = targetAfter(cmd, args, 1);
  if (!ws) return ws.error();
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json invitation;
  auto st = client->PostJSON(ctx, workspacePath(*ws) + "/members", json{{"email", email}, {"role", role}}, &invitation,
                             cli::AnswerShape::object);
  cancel();
  if (!st) return Wrap(st.error(), "invite member");
  if (Error err = checkObjectAnswer(invitation)) return Wrap(err, "invite member");
  if (wantsJSON(cmd)) return printJSONTo(cmd, invitation);
  cli::Printf(cmd.OutOrStdout(), "Invitation sent to {} (role: {}, status: {})\n",
                                 cli::strVal(invitation, "invitee_email"), cli::strVal(invitation, "role"),
                                 cli::strVal(invitation, "status"));
  return {};
}

// ---- flags

void addServerConfigFlags(cli::FlagSet& f, bool replacement) {
  // This phrase completes the stdin and file help texts. The inline flag has separate wording
  // because it adds the shell history warning.
  const char* what = replacement ? "replacement server entry" : "server entry";
  f.String("server-config", "", "",
           replacement ? "Replacement server entry as JSON (avoid: lands in shell history)"
                       : "Server entry as JSON (avoid: lands in shell history)");
  f.Bool("server-config-stdin", "", false, fmt::format("Read the {} JSON from stdin", what));
  f.String("server-config-file", "", "", fmt::format("Read the {} JSON from a file", what));
}

// The default is a parameter because the commands differ: "table" for the member commands, "json"
// for the MCP ones.
void outputFlagDefault(cli::Command& c, const char* def) {
  c.Flags().String("output", "", def, kOutputUsage);
}

}  // namespace

// The argument limits set here are preconditions of the run functions: those that read args[0]
// rely on a minimum of one, and targetAfter looks only at what follows the command's own
// arguments.
void AttachWorkspaceMcpAndMembers(cli::Command& workspace) {
  cli::Command& member = workspace.Add("member", "Manage workspace members");

  cli::Command& mlist = member.Add("list [workspace-id|slug|prefix]", "List workspace members");
  mlist.args = cli::MaximumNArgs(1);
  mlist.run = runWorkspaceMembers;
  mlist.define_flags = [](cli::Command& c) { outputFlagDefault(c, "table"); };

  cli::Command& invite = member.Add("invite <email> [workspace-id|slug|prefix]", "Invite a member to a workspace by email");
  invite.long_desc =
      "Invite a member to a workspace by email.\n\n"
      "The invitee receives a pending invitation to accept; nobody is added to the workspace at once. The role "
      "defaults to member; pass --role admin to invite an admin. Owners cannot be invited.";
  invite.args = cli::RangeArgs(1, 2);
  invite.run = runWorkspaceMemberInvite;
  invite.define_flags = [](cli::Command& c) {
    c.Flags().String("role", "", "member", "Member role to grant: member or admin (owner is not allowed)");
    outputFlagDefault(c, "table");
  };

  cli::Command& mcp = workspace.Add("mcp", "Manage the workspace's MCP server library");
  mcp.long_desc =
      "Manage the workspace's MCP server library.\n\n"
      "Owners and admins keep named MCP server entries here; an entry reaches an agent only once it is assigned "
      "with 'kelm agent mcp add'. The stored configuration is write-only: reads return the server names and "
      "transports, never the urls, commands, headers, or env.";

  cli::Command& list = mcp.Add("list [workspace-id|slug|prefix]", "List the workspace's MCP servers");
  list.args = cli::MaximumNArgs(1);
  list.run = runWorkspaceMcpList;
  list.define_flags = [](cli::Command& c) { outputFlagDefault(c, "json"); };

  cli::Command& add = mcp.Add("add <server-name> [workspace-id|slug|prefix]",
                              "Add an MCP server to the workspace library (admin/owner only)");
  add.long_desc =
      "Add an MCP server to the workspace library (admin/owner only).\n\n"
      "The new entry is assigned to no agent; use 'kelm agent mcp add' for that. The payload is a single server "
      "entry, the same object shape that sits under a name in an \"mcpServers\" object, for example "
      "{\"command\": \"npx\", \"args\": [\"-y\", \"some-server\"]} or {\"url\": \"https://…\", \"headers\": {…}}.\n\n"
      "Prefer --server-config-stdin or --server-config-file: an inline --server-config lands in shell history and "
      "process listings.";
  add.args = cli::RangeArgs(1, 2);
  add.run = runWorkspaceMcpAdd;
  // The replacement argument changes help wording only; add and update get the same three flags.
  add.define_flags = [](cli::Command& c) {
    addServerConfigFlags(c.Flags(), /*replacement=*/false);
    outputFlagDefault(c, "json");
  };

  cli::Command& update = mcp.Add("update <server-id> [workspace-id|slug|prefix]",
                                 "Rename or replace a workspace MCP server (admin/owner only)");
  update.long_desc =
      "Rename or replace a workspace MCP server (admin/owner only).\n\n"
      "Agents keep their assignment across a rename, because assignments key off the server id.";
  update.args = cli::RangeArgs(1, 2);
  update.run = runWorkspaceMcpUpdate;
  // Neither --name nor an entry flag is marked as required here, because either one alone is
  // enough. The run function rejects a call with none of them.
  update.define_flags = [](cli::Command& c) {
    c.Flags().String("name", "", "", "New server name");
    addServerConfigFlags(c.Flags(), /*replacement=*/true);
    outputFlagDefault(c, "json");
  };

  cli::Command& remove = mcp.Add("remove <server-id> [workspace-id|slug|prefix]",
                                 "Remove an MCP server from the workspace library (admin/owner only)");
  remove.long_desc = "Removes the server from the library and from every agent it was assigned to.";
  remove.args = cli::RangeArgs(1, 2);
  remove.run = runWorkspaceMcpRemove;
  // Kept for scripts that pass it everywhere; remove prints one line.
  remove.define_flags = [](cli::Command& c) { outputFlagDefault(c, "json"); };
}

}  // namespace kelm::cmd
