// `agent copy`: a brand-new agent made from an existing one. The source's
// portable settings are carried over under fixed rules, the command's flags
// override them, and the copy is created with the same request as `agent
// create`. Secret and machine-local settings (custom environment, MCP
// configuration, runtime configuration) never travel from the source; the
// copy gets them only from this command's own flags.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/transport/client.h"
#include "cli/output.h"
#include "cmd/agent/agent_settings.h"
#include "cmd/answer.h"
#include "cmd/agent/cmd_agent.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// A member that is a string; any other type, or none, reads as "" so that a
// source of an unexpected shape copies nothing wrong.
std::string sourceText(const json& src, const char* key) {
  // find gives end() for a missing key, where operator[] on a const json would be undefined
  // behaviour.
  auto it = src.find(key);
  return it != src.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member present and not null, for values copied as they decoded.
const json* sourceValue(const json& src, const char* key) {
  auto it = src.find(key);
  // The pointer leads into src, so it is good only while src is alive and unchanged.
  return it != src.end() && !it->is_null() ? &*it : nullptr;
}

// The source's concurrency limit when it is a whole number from 1 to 50;
// anything else (0, 2.5, 80, a string) is left for the service's default.
std::optional<int32_t> sourceMaxConcurrentTasks(const json& src) {
  auto it = src.find("max_concurrent_tasks");
  if (it == src.end() || !it->is_number()) return std::nullopt;
  // Read as a double so that 50.0 passes as 50 and 2.5 is seen as it is; reading an integer
  // directly would cut 2.5 down to 2.
  const double v = it->get<double>();
  // The range is tested before the cast below, because converting a double that does not fit in
  // int32_t is undefined.
  if (v < 1 || v > 50 || std::trunc(v) != v) return std::nullopt;
  return int32_t(v);
}

// The non-empty ids of the source's skill objects, in order.
std::vector<std::string> sourceSkillIDs(const json& src) {
  std::vector<std::string> ids;
  auto it = src.find("skills");
  if (it == src.end() || !it->is_array()) return ids;
  for (const json& skill : *it) {
    if (!skill.is_object()) continue;
    // An id that is missing, empty or not a string reads as "" and is skipped. Duplicates are
    // kept.
    if (std::string id = sourceText(skill, "id"); !id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// Builds the new agent's body in layers: settings from the source first, then the flags, which
// overwrite them under the same keys. Every flag check comes before the POST, so a refused command
// creates nothing. An Error that tests true is a failure; the empty one returned at the end is
// success.
Error runAgentCopy(cli::Command& cmd, const std::vector<std::string>& args) {
  // A wrong limit is the user's to fix before anything else, even with no
  // server to reach.
  if (given(cmd, "max-concurrent-tasks")) {
    if (Error err = validateAgentMaxConcurrentTasksFlag(cmd.Flags().GetInt32("max-concurrent-tasks").value_or(0))) {
      return err;
    }
  }
  // One deadline covers reading the source and creating the copy.
  auto req = startRequest(cmd);
  if (!req) return req.error();
  // A reference into what req holds, so req must stay in scope until the last call. Both requests
  // share r.ctx and with it the deadline.
  issueRequest& r = **req;

  json src;
  if (auto st = r.client.GetJSON(r.ctx, agentPath(args[0]), &src,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "get source agent");
  // Without this, an answer that is not an object would read as a source with every member
  // missing, and the user would be told that it has no runtime.
  if (!src.is_object()) return Wrap(shapeError("answer", src, "object"), "get source agent");

  // Kept apart from the chosen runtime so that the two can be compared below.
  const std::string sourceRuntime = sourceText(src, "runtime_id");
  std::string runtime = sourceRuntime;
  if (given(cmd, "runtime-id")) {
    runtime = str(cmd, "runtime-id");
    // An empty value given on purpose is an error and does not fall back to the source's runtime.
    if (runtime.empty()) return Errorf("--runtime-id must not be empty");
  }
  if (runtime.empty()) return Errorf("source agent has no runtime; pass --runtime-id to choose a target runtime");
  // Naming the source's own runtime is no fork: its model still fits.
  const bool sameRuntime = runtime == sourceRuntime;

  // The suffix is added each time: copying "Ana (copy)" gives "Ana (copy) (copy)".
  std::string name = sourceText(src, "name") + " (copy)";
  if (given(cmd, "name")) {
    name = str(cmd, "name");
    if (name.empty()) return Errorf("--name must not be empty");
  }

  // nlohmann's default object sorts its keys, so the order of the assignments below does not show
  // in the request. It matters only where a later one overwrites an earlier one.
  json body = json::object();
  body["name"] = name;
  body["runtime_id"] = runtime;
  // Tests whether the flag was given, not whether it has text, so --description "" clears the
  // description. This key and instructions are sent even when empty.
  body["description"] = given(cmd, "description") ? str(cmd, "description") : sourceText(src, "description");
  body["instructions"] = given(cmd, "instructions") ? str(cmd, "instructions") : sourceText(src, "instructions");

  // An empty list of starters is carried over, unlike empty custom_args below, which are left out.
  if (auto it = src.find("conversation_starters"); it != src.end() && it->is_array()) {
    body["conversation_starters"] = *it;
  }
  if (const json* avatar = sourceValue(src, "avatar_url")) body["avatar_url"] = *avatar;
  if (auto it = src.find("custom_args"); it != src.end() && it->is_array() && !it->empty()) {
    body["custom_args"] = *it;
  }
  // Must come after the copied arguments, so that --custom-args replaces the source's list.
  if (auto st = putCustomArgs(cmd, body); !st) return st.error();

  // The flag's range was checked at the top. A source value out of range is dropped without an
  // error, since the user did not type it.
  if (given(cmd, "max-concurrent-tasks")) {
    body["max_concurrent_tasks"] = cmd.Flags().GetInt32("max-concurrent-tasks").value_or(0);
  } else if (auto n = sourceMaxConcurrentTasks(src)) {
    body["max_concurrent_tasks"] = *n;
  }

  // These three settings depend on the runtime, so they are copied only when it stays the same. On
  // a different runtime the command insists on --model.
  if (sameRuntime) {
    for (const char* key : {"model", "thinking_level", "service_tier"}) {
      if (std::string v = sourceText(src, key); !v.empty()) body[key] = v;
    }
  } else if (!given(cmd, "model")) {
    return Errorf(
        "copying to a different runtime (--runtime-id) requires --model, because the source model may not exist on "
        "the target runtime; pass --model \"\" to accept the target runtime default");
  }
  // Runs for both runtime cases and after the copying above, so a flag wins. An empty value is
  // sent as "": --model "" puts an empty model in the body.
  for (auto [flag, key] : {std::pair{"model", "model"}, std::pair{"thinking-level", "thinking_level"},
                           std::pair{"service-tier", "service_tier"}}) {
    if (given(cmd, flag)) body[key] = str(cmd, flag);
  }

  const bool permissionGiven = given(cmd, "permission-mode") || given(cmd, "public-to-workspace") ||
                               given(cmd, "public-to-member") || given(cmd, "visibility");
  // Any one of these flags drops both the source's mode and its targets. Merging them could pair a
  // mode chosen here with targets meant for the source's mode.
  if (permissionGiven) {
    if (given(cmd, "visibility")) body["visibility"] = str(cmd, "visibility");
    applyAgentPermissionFlags(cmd, body);
  } else {
    if (std::string mode = sourceText(src, "permission_mode"); !mode.empty()) body["permission_mode"] = mode;
    if (const json* targets = sourceValue(src, "invocation_targets")) body["invocation_targets"] = *targets;
  }

  if (!cmd.Flags().GetBool("no-skills").value_or(false)) {
    // With no usable id the key is left out; an empty list is not sent.
    if (std::vector<std::string> ids = sourceSkillIDs(src); !ids.empty()) body["skill_ids"] = ids;
  }

  auto env = resolveCustomEnv(cmd);
  if (!env) return env.error();
  // Tests whether the environment was given, not whether it is empty, so an explicit empty map is
  // still sent.
  if (env->given) body["custom_env"] = json(env->env);
  if (auto st = putMcpConfig(cmd, body); !st) return st.error();
  if (auto st = putRuntimeConfig(cmd, body); !st) return st.error();

  json agent;
  if (auto st = r.client.PostJSON(r.ctx, "/api/agents", body, &agent,
                                  cli::AnswerShape::object); !st) return Wrap(st.error(), "copy agent");
  // The service has answered the POST by now, so an agent may exist even though the command
  // reports an error.
  if (!agent.is_object()) return Wrap(shapeError("answer", agent, "object"), "copy agent");
  if (wantsJSON(cmd)) return printJSONTo(cmd, agent);
  cli::Printf(cmd.OutOrStdout(), "Agent copied: {} ({})\n", cli::strVal(agent, "name"), cli::strVal(agent, "id"));
  return {};
}

// Restates the rules coded in runAgentCopy, so a change to what is copied there needs a change
// here too.
constexpr const char* kCopyLong =
    "Copy an existing agent into a new one. The source agent is left untouched.\n\n"
    "Copied by default: the name with \" (copy)\" appended, description, instructions, conversation starters "
    "(no flag overrides them), avatar, custom_args, max_concurrent_tasks, the invocation permission, the assigned "
    "workspace skills, and model, thinking_level and service_tier when the runtime stays the same.\n\n"
    "Never copied: custom_env, mcp_config and runtime_config; set them on the copy with their own flags.\n\n"
    "Changing the runtime with --runtime-id requires --model, because the source model may not exist on the "
    "target runtime (pass --model \"\" to accept the target runtime's default); thinking_level and service_tier "
    "are then dropped unless set explicitly.";

}  // namespace

// The defaults are mostly for show: runAgentCopy asks whether a flag was given before it uses the
// value, so an unset text flag does not blank out a copied setting.
void registerAgentCopyFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("name", "", "", "Name of the copy (default: the source name followed by \" (copy)\")");
  f.String("runtime-id", "", "", "Target runtime (default: the source's); a different runtime forks the agent");
  f.String("description", "", "", "Override the copied description");
  f.String("instructions", "", "", "Override the copied instructions");
  f.String("model", "", "",
           "Model of the copy; required when --runtime-id selects a different runtime (an empty value accepts the "
           "target runtime's default)");
  f.String("thinking-level", "", "",
           "Override the copied reasoning/effort level. Not carried across a runtime change unless set here.");
  f.String("service-tier", "", "",
           "Override the copied Codex service tier. Not carried across a runtime change unless set here.");
  f.String("custom-args", "", "", "Override custom CLI arguments as a JSON array.");
  // The 6 is not sent when the flag is absent; then the source's limit is used, or the key is left
  // out.
  f.Int32("max-concurrent-tasks", "", 6, "Override maximum concurrent tasks");
  f.String("visibility", "", "", "Override visibility: private or workspace (legacy; mapped to the permission mode)");
  f.String("permission-mode", "", "",
           "Override invocation permission mode: private or public_to. Authoritative over --visibility.");
  f.Bool("public-to-workspace", "", false, "public_to: allow every workspace member to invoke the copy.");
  f.StringSlice("public-to-member", "", {}, "public_to: allow the given member user id(s) to invoke the copy. Repeatable.");
  f.Bool("no-skills", "", false, "Do not copy the source agent's workspace skill assignments.");
  addCustomEnvFlags(c);
  addMcpConfigFlags(c, /*clearHint=*/false);
  f.String("runtime-config", "", "", "Set runtime_config on the copy as a JSON string (never copied from the source).");
  f.String("output", "", "json", "Output format: table or json");
}

void AttachAgentCopy(cli::Command& agent) {
  // A reference, because the fields below must be set on the command held by the parent and not on
  // a duplicate of it.
  cli::Command& copy =
      agent.Add("copy <source-agent-id>", "Copy an existing agent into a new one (optionally on a different runtime)");
  copy.long_desc = kCopyLong;
  // Guarantees that args[0] exists when runAgentCopy reads it.
  copy.args = exactArgs(1);
  copy.run = runAgentCopy;
  copy.define_flags = registerAgentCopyFlags;
}

}  // namespace kelm::cmd
