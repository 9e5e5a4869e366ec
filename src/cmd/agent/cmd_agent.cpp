// The `agent` command family: list, get, create, update, archive, restore and
// tasks. Each command is one request: it builds the client, sends, prints the
// answer and returns. Later files attach further subcommands under the same
// `agent` node.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "cli/transport/client.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/agent/agent_settings.h"
#include "cmd/answer.h"
#include "cmd/agent/cmd_agent.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/families.h"
#include "cmd/root.h"

namespace kelm::cmd {

using nlohmann::json;

// Turns the flags of the `agent` commands into requests under /api/agents and prints what comes
// back. AttachAgent hangs a handler and a flag definer on each command node. A handler opens with
// startRequest, builds a query or a JSON body from the flags, sends it, checks the shape of the
// answer, then prints either JSON or text. Create and update fill their body through the same put
// helpers, and the first helper to fail ends the command before anything is sent. No state
// outlives a handler: the body, the answer and the request are its locals.
std::string agentPath(std::string_view id) { return "/api/agents/" + PathEscape(id); }

// Tells a typed flag from a default. For example, create declares --visibility with the default
// "private", but the key goes into the body only when the user typed the flag.
bool given(cli::Command& cmd, std::string_view name) { return cmd.Flags().Changed(name); }
// The result alone cannot tell an explicit empty string from a missing flag, so callers for whom
// that matters ask given first.
std::string str(cli::Command& cmd, std::string_view name) { return cmd.Flags().GetString(name).value_or(""); }

namespace {

// The answer object, or the one-line confirmation "Agent <verb>: name (id)".
Error printAgentResult(cli::Command& cmd, const json& agent, std::string_view verb) {
  // The four commands that end here declare --output with the default json, so the confirmation
  // line is for users who ask for another format.
  if (wantsJSON(cmd)) return printJSONTo(cmd, agent);
  cli::Printf(cmd.OutOrStdout(), "Agent {}: {} ({})\n", verb, cli::strVal(agent, "name"), cli::strVal(agent, "id"));
  return {};
}

// ---- list ----

Error runAgentList(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  // The first star unwraps the result, the second reaches the request it holds. r refers into that
  // request, so req has to stay in scope as long as r is used.
  issueRequest& r = **req;
  // The list query names its workspace explicitly, so an empty id cannot go out. The resolved id
  // is stored on the client first, and the query below reads it from there in both cases.
  if (r.client.WorkspaceID.empty()) {
    auto ws = cli::requireWorkspaceID(cmd);
    if (!ws) return ws.error();
    r.client.WorkspaceID = *ws;
  }
  QueryValues q{{"workspace_id", {r.client.WorkspaceID}}};
  // The key is added only for true. Without the flag, or with it set to false, the query says
  // nothing about archived agents.
  if (cmd.Flags().GetBool("include-archived").value_or(false)) q["include_archived"] = {"true"};
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, "/api/agents?" + EncodeQuery(q), &answer, cli::AnswerShape::list); !st) {
    return Wrap(st.error(), "list agents");
  }
  // Comes before both output forms, so an answer that is not a list of objects fails in JSON mode
  // too, and the row loop can read fields from every element.
  if (Error err = checkObjectList(answer)) return Wrap(err, "list agents");
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  std::vector<std::vector<std::string>> rows;
  for (const json& a : answer) {
    // The last cell is derived: an agent whose archived_at has text shows "yes", one whose field
    // reads as empty shows a blank. The cells must keep the order of the header passed to
    // PrintTable.
    rows.push_back({cli::strVal(a, "id"), cli::strVal(a, "name"), cli::strVal(a, "status"),
                    cli::strVal(a, "runtime_mode"), cli::strVal(a, "archived_at").empty() ? "" : "yes"});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "NAME", "STATUS", "RUNTIME", "ARCHIVED"}, rows);
  return {};
}

// ---- get ----

Error runAgentGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json agent;
  // Reading args[0] without a check relies on the exactArgs(1) that AttachAgent sets for this
  // command; a new handler that reads args needs the same rule.
  if (auto st = r.client.GetJSON(r.ctx, agentPath(args[0]), &agent,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "get agent");
  if (!agent.is_object()) return Wrap(shapeError("answer", agent, "object"), "get agent");
  if (wantsJSON(cmd)) return printJSONTo(cmd, agent);
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "NAME", "STATUS", "RUNTIME", "VISIBILITY", "AVATAR_URL", "DESCRIPTION"},
                  {{cli::strVal(agent, "id"), cli::strVal(agent, "name"), cli::strVal(agent, "status"),
                    cli::strVal(agent, "runtime_mode"), cli::strVal(agent, "visibility"),
                    cli::strVal(agent, "avatar_url"), cli::strVal(agent, "description")}});
  return {};
}

// ---- create and update: the write body ----

// Puts key from the string flag when the flag was given, empty or not.
void putGiven(cli::Command& cmd, json& body, std::string_view flag, const char* key) {
  // An explicit empty string is kept because update uses it to clear a field: --model "" puts
  // "model": "" in the body, while leaving the flag out adds no key at all.
  if (given(cmd, flag)) body[key] = str(cmd, flag);
}

}  // namespace

// --runtime-config decoded as any JSON value, sent as decoded.
Status putRuntimeConfig(cli::Command& cmd, json& body) {
  if (!given(cmd, "runtime-config")) return {};
  const std::string text = str(cmd, "runtime-config");
  // The text is gone over twice: the reader takes one raw value and then runs its end check, and
  // only text that passes is decoded. A failure in either pass gets the same prefix, so the user
  // sees which flag was wrong.
  JSONReader check(text);
  Status st;
  if (auto raw = check.Raw(); !raw) {
    st = Fail(raw.error());
  } else {
    st = check.Finish();
  }
  if (!st) return Fail(Wrap(st.error(), "--runtime-config must be valid JSON"));
  auto value = DecodeJSON(text);
  if (!value) return Fail(Wrap(value.error(), "--runtime-config must be valid JSON"));
  // Reached only when both passes succeeded, so a failed call leaves the body as it was.
  body["runtime_config"] = std::move(*value);
  return {};
}

// The parser's error is handed on without a prefix, unlike the one for --runtime-config, so its
// message has to make sense to the user by itself.
Status putCustomArgs(cli::Command& cmd, json& body) {
  if (!given(cmd, "custom-args")) return {};
  auto args = parseCustomArgs(str(cmd, "custom-args"));
  if (!args) return Fail(args.error());
  body["custom_args"] = std::move(*args);
  return {};
}

// There is no given check up front because more than one flag can supply this value; the resolver
// looks at them all and reports through its own given field whether one was used.
Status putMcpConfig(cli::Command& cmd, json& body) {
  auto mcp = resolveMcpJSONObject(cmd, "mcp-config", /*allowNull=*/true);
  if (!mcp) return Fail(mcp.error());
  // The user's own text goes out byte for byte: re-encoding could change
  // numbers or member order the agent program relies on.
  if (mcp->given) body["mcp_config"] = RawJSON(mcp->text);
  return {};
}

Status putMaxConcurrentTasks(cli::Command& cmd, json& body) {
  // This early return must come before the range check. Update declares the flag with the default
  // 0, which lies outside 1 to 50, so without it every update that omits the flag would be
  // refused.
  if (!given(cmd, "max-concurrent-tasks")) return {};
  int32_t n = cmd.Flags().GetInt32("max-concurrent-tasks").value_or(0);
  // The fallback 0 above is out of range as well, so a value that could not be read is refused
  // here and not sent.
  if (Error err = validateAgentMaxConcurrentTasksFlag(n)) return Fail(err);
  body["max_concurrent_tasks"] = n;
  return {};
}

namespace {

Error runAgentCreate(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  const std::string name = str(cmd, "name");
  // Tested by value and not by given, so --name "" is refused just like a missing --name. The same
  // holds for --runtime-id below.
  if (name.empty()) return Errorf("--name is required");
  const std::string runtimeID = str(cmd, "runtime-id");
  if (runtimeID.empty()) return Errorf("--runtime-id is required");

  json body = json::object();
  body["name"] = name;
  body["runtime_id"] = runtimeID;
  // Create drops an empty description or instructions, since a new agent has nothing to clear;
  // update sends the empty string for these same two flags.
  if (std::string d = str(cmd, "description"); !d.empty()) body["description"] = d;
  if (std::string i = str(cmd, "instructions"); !i.empty()) body["instructions"] = i;
  if (auto st = applyConversationStartersFlag(cmd, body); !st) return st.error();
  if (auto st = putRuntimeConfig(cmd, body); !st) return st.error();
  if (auto st = putCustomArgs(cmd, body); !st) return st.error();
  // Only create takes the environment together with the other fields. Update has no such flags,
  // and its message for an empty body points to `agent env set`.
  auto env = resolveCustomEnv(cmd);
  if (!env) return env.error();
  if (env->given) body["custom_env"] = json(env->env);
  if (auto st = putMcpConfig(cmd, body); !st) return st.error();
  putGiven(cmd, body, "model", "model");
  putGiven(cmd, body, "thinking-level", "thinking_level");
  putGiven(cmd, body, "service-tier", "service_tier");
  // Sent only when typed: the declared default "private" is shown in the help but does not reach
  // the body on its own.
  putGiven(cmd, body, "visibility", "visibility");
  applyAgentPermissionFlags(cmd, body);
  if (auto st = putMaxConcurrentTasks(cmd, body); !st) return st.error();

  json agent;
  if (auto st = r.client.PostJSON(r.ctx, "/api/agents", body, &agent,
                                  cli::AnswerShape::object); !st) return Wrap(st.error(), "create agent");
  // The service has already accepted the request by now, so an error here is about the answer's
  // shape and does not show that no agent was created.
  if (!agent.is_object()) return Wrap(shapeError("answer", agent, "object"), "create agent");
  return printAgentResult(cmd, agent, "created");
}

constexpr std::string_view kNoFieldsToUpdate =
    "no fields to update; use --name, --description, --instructions, --conversation-starters, --runtime-id, "
    "--runtime-config, --model, --thinking-level, --service-tier, --custom-args, --mcp-config, --visibility, "
    "--status, or --max-concurrent-tasks (env vars now live behind `kelm agent env set <id>`)";

// Sends a partial body that holds just the fields whose flags were given. For example, `update 42
// --name Bo` puts {"name":"Bo"} to /api/agents/42.
Error runAgentUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json body = json::object();
  putGiven(cmd, body, "name", "name");
  putGiven(cmd, body, "description", "description");
  putGiven(cmd, body, "instructions", "instructions");
  if (auto st = applyConversationStartersFlag(cmd, body); !st) return st.error();
  putGiven(cmd, body, "runtime-id", "runtime_id");
  if (auto st = putRuntimeConfig(cmd, body); !st) return st.error();
  if (auto st = putCustomArgs(cmd, body); !st) return st.error();
  putGiven(cmd, body, "model", "model");
  putGiven(cmd, body, "thinking-level", "thinking_level");
  putGiven(cmd, body, "service-tier", "service_tier");
  putGiven(cmd, body, "visibility", "visibility");
  applyAgentPermissionFlags(cmd, body);
  putGiven(cmd, body, "status", "status");
  if (auto st = putMaxConcurrentTasks(cmd, body); !st) return st.error();
  if (auto st = putMcpConfig(cmd, body); !st) return st.error();
  // Has to stay after the last helper, and works because a helper adds nothing when its flag is
  // absent. An explicit empty value still counts as a field: --description "" alone passes. The
  // message goes in as an argument, so it is not read as a format string.
  if (body.empty()) return Errorf("{}", kNoFieldsToUpdate);

  json agent;
  if (auto st = r.client.PutJSON(r.ctx, agentPath(args[0]), body, &agent, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "update agent");
  }
  if (!agent.is_object()) return Wrap(shapeError("answer", agent, "object"), "update agent");
  return printAgentResult(cmd, agent, "updated");
}

// ---- archive and restore ----

Error postAgentAction(cli::Command& cmd, const std::string& id, std::string_view action, std::string_view verb) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  // The two words serve different places. With "archive" and "archived", the request goes to
  // /api/agents/<id>/archive, errors start with "archive agent", and the confirmation reads "Agent
  // archived: name (id)". The action joins the path unescaped, so callers pass fixed words.
  const std::string wrap = fmt::format("{} agent", action);
  json agent;
  // The endpoints take no parameters; the body is the JSON text null.
  if (auto st = r.client.PostJSON(r.ctx, agentPath(id) + "/" + std::string(action), json(nullptr), &agent,
                                  cli::AnswerShape::object); !st) {
    return Wrap(st.error(), wrap);
  }
  if (!agent.is_object()) return Wrap(shapeError("answer", agent, "object"), wrap);
  return printAgentResult(cmd, agent, verb);
}

Error runAgentArchive(cli::Command& cmd, const std::vector<std::string>& args) {
  return postAgentAction(cmd, args[0], "archive", "archived");
}

Error runAgentRestore(cli::Command& cmd, const std::vector<std::string>& args) {
  return postAgentAction(cmd, args[0], "restore", "restored");
}

// ---- tasks ----

Error runAgentTasks(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  const int64_t limit = cmd.Flags().GetInt("limit").value_or(0);
  // Zero and negative numbers stop here, before any request; so does the fallback 0 for a flag
  // that could not be read. Omitting the flag gives the declared default of 200.
  if (limit < 1) return Errorf("limit must be a positive integer");
  // Read once because it steers two steps: what the query asks for and how the page is printed.
  const bool asJSON = wantsJSON(cmd);
  QueryValues q{{"limit", {std::to_string(limit)}}};
  if (std::string before = str(cmd, "before"); !before.empty()) q["before"] = {before};
  // Usage is requested only for JSON output, since the table below has no column for it.
  if (asJSON) q["include_usage"] = {"true"};

  json page;
  net::HeaderFields headers;
  // The cursor for the next page travels in a response header, which is why this call also
  // collects headers; the body remains a plain list of runs.
  if (auto st = r.client.GetJSONWithHeaders(r.ctx, agentPath(args[0]) + "/tasks?" + EncodeQuery(q), &page, &headers,
                                            cli::AnswerShape::list);
      !st) {
    return Wrap(st.error(), "list agent runs");
  }
  if (Error err = checkObjectList(page)) return Wrap(err, "list agent runs");
  // An empty cursor means there is no further page to offer. Otherwise the hint goes to the error
  // stream, so JSON on standard output stays parseable. The user passes the cursor back through
  // --before, which becomes the "before" query value above.
  if (std::string cursor = headers.Get("X-Agent-Tasks-Next-Cursor"); !cursor.empty()) {
    cli::Printf(cmd.ErrOrStderr(), "More runs available; use --before {} to fetch the next page.\n", Quote(cursor));
    // Flushed before the page is printed, so the hint is not held back in a buffer behind the
    // output that follows.
    cmd.ErrOrStderr().flush();
  }
  if (asJSON) return printJSONTo(cmd, page);
  std::vector<std::vector<std::string>> rows;
  for (const json& run : page) {
    rows.push_back({cli::strVal(run, "id"), cli::strVal(run, "issue_id"), cli::strVal(run, "status"),
                    cli::strVal(run, "created_at")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "ISSUE_ID", "STATUS", "CREATED_AT"}, rows);
  return {};
}

// ---- flags ----

constexpr const char* kStartersUsage =
    "Conversation starters as a JSON array of {\"label\",\"prompt\"} objects (at most 3; label ≤80, prompt ≤4000), "
    "shown above the chat composer; picking one fills the composer without starting a run. Omit for none.";
// Shared by create and update. Update appends a sentence on clearing the value, so this text has
// to end as a complete sentence; the starters and service tier texts are used the same way.
constexpr const char* kThinkingUsage =
    "Reasoning/effort level; the accepted set depends on runtime and model (Claude: low, medium, high, xhigh, "
    "max). The server rejects malformed values, the daemon validates the model and level pair, and some runtimes "
    "reject every value. Empty means the runtime default.";
constexpr const char* kServiceTierUsage =
    "Codex execution speed: empty inherits the local Codex configuration, \"default\" asks for the explicit "
    "standard tier where the daemon's Codex supports it, a catalog tier such as \"priority\" asks for the fast "
    "tier.";
constexpr const char* kCustomArgsUsage =
    "Extra agent program arguments as a JSON array of strings; some providers reject a model option here (use "
    "--model).";

// The update switch changes only the help text of --permission-mode. Flag names and defaults are
// the same for both commands, so applyAgentPermissionFlags can serve both.
void addPermissionFlags(cli::Command& c, bool update) {
  cli::FlagSet& f = c.Flags();
  f.String("permission-mode", "", "",
           update ? "New invocation permission mode: private or public_to. Authoritative over --visibility. "
                    "Owner-only."
                  : "private (owner only) or public_to (allow-list via --public-to-*). Authoritative over "
                    "--visibility when set.");
  f.Bool("public-to-workspace", "", false, "public_to: allow every workspace member to invoke this agent.");
  f.StringSlice("public-to-member", "", {},
                "public_to: allow the given member user id(s) to invoke this agent. Repeatable.");
}

void addCreateFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("name", "", "", "Agent name (required)");
  f.String("description", "", "", "Agent description");
  f.String("instructions", "", "", "Agent instructions");
  f.String("conversation-starters", "", "", kStartersUsage);
  f.String("runtime-id", "", "", "Runtime ID (required)");
  f.String("runtime-config", "", "", "Runtime config as JSON string");
  f.String("model", "", "", "Model identifier; preferred over a model option inside --custom-args");
  f.String("thinking-level", "", "", kThinkingUsage);
  f.String("service-tier", "", "", kServiceTierUsage);
  f.String("custom-args", "", "", kCustomArgsUsage);
  addCustomEnvFlags(c);
  addMcpConfigFlags(c, /*clearHint=*/false);
  f.String("visibility", "", "private",
           "Visibility: private or workspace (legacy; mapped to --permission-mode. private->private, "
           "workspace->public_to+workspace target)");
  addPermissionFlags(c, /*update=*/false);
  // The 6 is what the help shows. putMaxConcurrentTasks skips a flag that was not typed, so
  // changing this default would alter the help and not the request.
  f.Int32("max-concurrent-tasks", "", 6, "Maximum concurrent runs (1-50)");
  f.String("output", "", "json", kOutputUsage);
}

// Defaults here are empty or zero because an omitted flag means the stored value is left alone.
// Each flag added here also needs a matching step in runAgentUpdate before its check for an empty
// body.
void addUpdateFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("name", "", "", "New name");
  f.String("description", "", "", "New description");
  f.String("instructions", "", "", "New instructions");
  f.String("conversation-starters", "", "",
           std::string(kStartersUsage) + " Pass '[]' to clear. Omit to leave the stored value unchanged.");
  f.String("runtime-id", "", "", "New runtime ID");
  f.String("runtime-config", "", "", "New runtime config as JSON string");
  f.String("model", "", "",
           "New model identifier. Pass an empty string to clear and fall back to the runtime default.");
  f.String("thinking-level", "", "",
           std::string(kThinkingUsage) + " Pass an empty string to clear and fall back to the runtime default.");
  f.String("service-tier", "", "",
           std::string(kServiceTierUsage) + " Pass an empty string to clear and inherit local Codex configuration.");
  f.String("custom-args", "", "", kCustomArgsUsage);
  addMcpConfigFlags(c, /*clearHint=*/true);
  f.String("visibility", "", "", "New visibility: private or workspace (legacy; mapped to --permission-mode)");
  addPermissionFlags(c, /*update=*/true);
  f.String("status", "", "", "New status");
  // The default 0 is outside the permitted range and only stands for "not given"; typing 0 is
  // refused by putMaxConcurrentTasks.
  f.Int32("max-concurrent-tasks", "", 0, "New max concurrent runs (1-50)");
  f.String("output", "", "json", kOutputUsage);
}

}  // namespace

// The `agent` node must already hang under root when this runs; if it does not, nothing is
// attached and no error is raised.
void AttachAgent(cli::Command& root) {
  cli::Command* agent = root.Child("agent");
  if (agent == nullptr) return;
  // Flags are defined only for the command that runs (see define_flags).
  auto outputFlag = [](const char* def) {
    // The inner lambda runs after outputFlag has returned, so it captures def by value. Only the
    // pointer is copied, which is fine for the string literals passed here but would not be for a
    // temporary string.
    return [def](cli::Command& c) { c.Flags().String("output", "", def, kOutputUsage); };
  };

  // List and tasks print many rows and default to a table; the other five commands added here
  // default to json.
  cli::Command& list = agent->Add("list", "List agents in the workspace");
  list.run = runAgentList;
  list.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Bool("include-archived", "", false, "Include archived agents");
  };

  cli::Command& get = agent->Add("get <id>", "Get agent details");
  get.args = exactArgs(1);
  get.run = runAgentGet;
  get.define_flags = outputFlag("json");

  cli::Command& create = agent->Add("create", "Create a new agent");
  create.run = runAgentCreate;
  create.define_flags = addCreateFlags;

  cli::Command& update = agent->Add("update <id>", "Update an agent");
  update.args = exactArgs(1);
  update.run = runAgentUpdate;
  update.define_flags = addUpdateFlags;

  cli::Command& archive = agent->Add("archive <id>", "Archive an agent");
  archive.args = exactArgs(1);
  archive.run = runAgentArchive;
  archive.define_flags = outputFlag("json");

  cli::Command& restore = agent->Add("restore <id>", "Restore an archived agent");
  restore.args = exactArgs(1);
  restore.run = runAgentRestore;
  restore.define_flags = outputFlag("json");

  cli::Command& tasks = agent->Add("tasks <id>", "List runs for an agent");
  tasks.args = exactArgs(1);
  tasks.run = runAgentTasks;
  tasks.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Int("limit", "", 200, "Maximum runs per page (1-200)");
    c.Flags().String("before", "", "", "Cursor from the previous page");
  };

  // These add their subcommands to the same node and take it by reference, so they must stay after
  // the null check at the top.
  AttachAgentAvatarSkillsEnv(*agent);
  AttachAgentCopy(*agent);
  AttachAgentMcp(*agent);
}

}  // namespace kelm::cmd
