// `agent mcp`: which servers of the workspace MCP library an agent uses, each
// assignment with its own on/off switch. Every command sends one request and
// prints the agent's assigned servers as the answer gives them after it.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/transport/client.h"
#include "cli/input/resolve.h"
#include "cmd/agent/cmd_agent.h"
#include "cmd/workspace/cmd_workspace.h"
#include "cmd/root.h"

namespace kelm::cmd {

using nlohmann::json;

namespace {

// "/api/agents/<agent>/mcp-servers" and "/<segment>" for each further one,
// every id trimmed and escaped as one path segment. An id that trims to
// nothing still makes its (empty) segment: the service answers for it.
std::string agentMcpPath(std::string_view agentID, std::initializer_list<std::string_view> more = {}) {
  // Blanks go before escaping, or they would be encoded as part of the id. With agentID " A " and
  // more {"s1", "enabled"} the result is "/api/agents/A/mcp-servers/s1/enabled". A slash inside an
  // id is escaped too, so "a/b" stays one segment, "a%2Fb".
  std::string path = "/api/agents/" + PathEscape(TrimSpace(agentID)) + "/mcp-servers";
  for (std::string_view seg : more) path += "/" + PathEscape(TrimSpace(seg));
  return path;
}

// The last value is spelled del because delete is a C++ keyword.
enum class method { get, post, put, del };

// The single path for the five commands: build the client, send, decode, print. body goes out only
// with post and put; the get and del callers pass a null json that is not sent. wrap names the
// action in request and decode errors, while a failure to build the client is returned without it.
Error sendAgentMcp(cli::Command& cmd, method m, const std::string& path, const json& body, std::string_view wrap) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  json answer;
  Status st;
  // Each enumerator has its case, so st holds the result of a real call afterwards. A new method
  // needs a case here as well. Every call asks for a list, since the service answers changes with
  // the assignments too.
  switch (m) {
    case method::get:
      st = client->GetJSON(ctx, path, &answer, cli::AnswerShape::list);
      break;
    case method::post:
      st = client->PostJSON(ctx, path, body, &answer, cli::AnswerShape::list);
      break;
    case method::put:
      st = client->PutJSON(ctx, path, body, &answer, cli::AnswerShape::list);
      break;
    case method::del:
      st = client->DeleteJSONResponse(ctx, path, &answer, cli::AnswerShape::list);
      break;
  }
  // The context is released before st is looked at, so the error returns below need no cancel of
  // their own. The answer has been read by then.
  cancel();
  if (!st) return Wrap(st.error(), wrap);
  auto servers = decodeWorkspaceMcpServers(answer);
  if (!servers) return Wrap(servers.error(), wrap);
  return printWorkspaceMcpServers(cmd, *servers);
}

// args[0] exists because AttachAgentMcp registers this handler with an exact count of one
// argument.
Error runAgentMcpList(cli::Command& cmd, const std::vector<std::string>& args) {
  return sendAgentMcp(cmd, method::get, agentMcpPath(args[0]), json(), "list agent mcp servers");
}

Error runAgentMcpAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  // The server id travels in the body here, not in the path, so agentMcpPath never trims it and it
  // has to be trimmed at this point: " s1 " is sent as {"server_id":"s1"}.
  return sendAgentMcp(cmd, method::post, agentMcpPath(args[0]), json{{"server_id", TrimSpace(args[1])}},
                      "add agent mcp server");
}

// enable and disable differ only in the state they send.
Error setAgentMcpEnabled(cli::Command& cmd, const std::vector<std::string>& args, bool enabled) {
  // args[1] is passed untrimmed because agentMcpPath trims each segment.
  return sendAgentMcp(cmd, method::put, agentMcpPath(args[0], {args[1], "enabled"}), json{{"enabled", enabled}},
                      "update agent mcp server");
}

Error runAgentMcpRemove(cli::Command& cmd, const std::vector<std::string>& args) {
  return sendAgentMcp(cmd, method::del, agentMcpPath(args[0], {args[1]}), json(), "remove agent mcp server");
}

}  // namespace

void AttachAgentMcp(cli::Command& agent) {
  cli::Command& mcp = agent.Add("mcp", "Manage which workspace MCP servers an agent uses");
  mcp.long_desc =
      "Manage which workspace MCP servers an agent uses.\n\n"
      "The workspace keeps a library of MCP servers ('kelm workspace mcp'); a server reaches an agent only once it "
      "is assigned here, and each assignment can be switched off and on. This is separate from the agent's own "
      "MCP configuration (--mcp-config on 'kelm agent update'). Both are merged at claim time; the agent's own "
      "entry wins on a name collision.";

  // Captures nothing, so one lambda can serve every child; each command defines its own --output
  // flag through it.
  auto outputFlag = [](cli::Command& c) { c.Flags().String("output", "", "table", "Output format: table or json"); };
  // One row per subcommand. args is the exact count handed to exactArgs and must cover the highest
  // index that run reads.
  struct child {
    const char* use;
    const char* short_desc;
    const char* long_desc;
    int args;
    cli::RunFunc run;
  };
  const child children[] = {
      {"list <agent-id>", "List the workspace MCP servers assigned to an agent", "", 1, runAgentMcpList},
      {"add <agent-id> <server-id>", "Give a workspace MCP server to an agent",
       "Give a workspace MCP server to an agent.\n\n"
       "The server is assigned in the enabled state. Take the server id from 'kelm workspace mcp list'. Adding a "
       "server the agent already has does nothing.",
       2, runAgentMcpAdd},
      {"enable <agent-id> <server-id>", "Turn an assigned MCP server back on for this agent", "", 2,
       [](cli::Command& c, const std::vector<std::string>& a) { return setAgentMcpEnabled(c, a, true); }},
      {"disable <agent-id> <server-id>", "Turn an assigned MCP server off for this agent",
       "Turn an assigned MCP server off for this agent.\n\n"
       "The assignment is kept, so switching the server back on is one command ('kelm agent mcp enable').",
       2, [](cli::Command& c, const std::vector<std::string>& a) { return setAgentMcpEnabled(c, a, false); }},
      {"remove <agent-id> <server-id>", "Take a workspace MCP server away from an agent",
       "Take a workspace MCP server away from an agent.\n\n"
       "Only the assignment is dropped: the library entry stays, and other agents keep theirs.",
       2, runAgentMcpRemove},
  };
  // The rows live only for this call, but their texts are string literals, and run is copied into
  // the command.
  for (const child& ch : children) {
    cli::Command& c = mcp.Add(ch.use, ch.short_desc);
    c.long_desc = ch.long_desc;
    c.args = exactArgs(ch.args);
    c.run = ch.run;
    c.define_flags = outputFlag;
  }
}

}  // namespace kelm::cmd
