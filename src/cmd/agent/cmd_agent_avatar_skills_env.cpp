// Three children of `agent` that each edit one aspect of an existing agent:
// `avatar` (upload an image and make it the avatar), `skills` (which
// workspace skills are assigned) and `env` (the custom environment, whose
// values are secrets: they appear only in `env get`'s own output).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "cli/transport/client.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/agent/agent_settings.h"
#include "cmd/answer.h"
#include "cmd/agent/cmd_agent.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/root.h"
#include "platform/links.h"
#include "platform/shared_read_file.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// ---- avatar ----

constexpr int64_t kMaxAvatarBytes = 5242880;  // 5 MiB

// The final element's suffix from its last dot, lower-cased; both slash and
// backslash separate elements, so a Windows-style path gives the same answer
// everywhere.
std::string avatarExtension(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ToLower(base.substr(dot));
}

bool allowedAvatarExtension(std::string_view ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

// The file's bytes, read once and at most one byte past the limit: a file
// that grew after it was measured is still refused, and nothing larger than
// the limit is ever held.
Result<std::string> readAvatarFile(const std::string& path) {
  auto file = platform::SharedReadFile::Open(path);
  if (!file) return Fail(Wrap(file.error(), "read file"));
  std::string data;
  const size_t cap = size_t(kMaxAvatarBytes) + 1;
  data.resize(cap);
  size_t have = 0;
  while (have < cap) {
    auto n = file->Read(data.data() + have, cap - have);
    if (!n) return Fail(Wrap(n.error(), "read file"));
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  if (int64_t(have) > kMaxAvatarBytes) return Fail(Errorf("file too large: {} bytes (max 5MB)", have));
  return data;
}

Error runAgentAvatar(cli::Command& cmd, const std::vector<std::string>& args) {
  // One deadline for the lookup, the upload and the update: an upload of a
  // few megabytes may need longer than a single API call is given. It starts
  // before the file checks, which take no time worth counting.
  auto req = startRequest(cmd, cli::AtLeastAPITimeout(std::chrono::seconds(60)));
  if (!req) return req.error();
  issueRequest& r = **req;
  cli::APIClient* client = &r.client;
  const Context& ctx = r.ctx;
  const std::string path = str(cmd, "file");
  if (path.empty()) return Errorf("--file is required");
  auto info = platform::Stat(path);
  if (!info) return Wrap(info.error(), "file not found");
  const std::string ext = avatarExtension(path);
  if (!allowedAvatarExtension(ext)) {
    return Errorf("unsupported file format {}: must be .png, .jpg, .jpeg, .gif, or .webp", Quote(ext));
  }
  if (info->size > kMaxAvatarBytes) return Errorf("file too large: {} bytes (max 5MB)", info->size);
  auto data = readAvatarFile(path);
  if (!data) return data.error();

  const std::string& id = args[0];
  // A wrong id fails here, before anything is uploaded.
  if (auto st = client->GetJSON(ctx, agentPath(id)); !st) return Wrap(st.error(), "get agent");
  auto uploaded = client->UploadFileWithURL(ctx, *data, path);
  if (!uploaded) return Wrap(uploaded.error(), "upload avatar");
  json body = json::object();
  body["avatar_url"] = uploaded->URL;
  // A failure here leaves the uploaded file in place; the service has no
  // call to take it back.
  if (auto st = client->PutJSON(ctx, agentPath(id), body); !st) return Wrap(st.error(), "update agent avatar");

  if (wantsJSON(cmd)) {
    json out = json::object();
    out["agent_id"] = id;
    out["avatar_url"] = uploaded->URL;
    out["id"] = uploaded->ID;
    return printJSONTo(cmd, out);
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "AGENT_ID", "AVATAR_URL"}, {{uploaded->ID, id, uploaded->URL}});
  return {};
}

// ---- skills ----

void printSkillsTable(cli::Command& cmd, const json& skills) {
  std::vector<std::vector<std::string>> rows;
  for (const json& s : skills) {
    rows.push_back({cli::strVal(s, "id"), cli::strVal(s, "name"), cli::strVal(s, "description")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "NAME", "DESCRIPTION"}, rows);
}

Error runAgentSkillsList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, agentPath(args[0]) + "/skills", &answer, cli::AnswerShape::list); !st) {
    return Wrap(st.error(), "list agent skills");
  }
  if (Error err = checkObjectList(answer)) return Wrap(err, "list agent skills");
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  printSkillsTable(cmd, answer);
  return {};
}

// The answer of set and add. The change is made by then, so a table answer
// of the wrong shape is reported as unreadable, not as a failed change.
Error printAgentSkillsMutationResult(cli::Command& cmd, const std::string& agentID, const json& answer) {
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  if (!answer.is_array()) {
    return Errorf("decode agent skills response: answer is {}, expected array of skill objects", answer.type_name());
  }
  for (size_t i = 0; i < answer.size(); ++i) {
    if (!answer[i].is_object()) {
      return Errorf("decode agent skills response: element {} is {}, expected object", i, answer[i].type_name());
    }
  }
  if (answer.empty()) {
    cli::Printf(cmd.OutOrStdout(), "No skills assigned to agent {}\n", agentID);
    return {};
  }
  printSkillsTable(cmd, answer);
  return {};
}

// set (PUT, replaces) and add (POST, keeps the existing assignments).
Error mutateAgentSkills(cli::Command& cmd, const std::string& agentID, bool replace) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  if (!given(cmd, "skill-ids")) {
    return Errorf("{}", replace ? "--skill-ids is required (comma-separated skill IDs; use --skill-ids '' to clear all)"
                                : "--skill-ids is required (comma-separated skill IDs)");
  }
  std::vector<std::string> ids = cleanSkillIDsFlag(cmd);
  if (!replace && ids.empty()) return Errorf("--skill-ids must include at least one skill ID");
  json body = json::object();
  body["skill_ids"] = json(ids);  // [] when empty: set clears every assignment
  json answer;
  Status st = replace ? r.client.PutJSON(r.ctx, agentPath(agentID) + "/skills", body, &answer)
                      : r.client.PostJSON(r.ctx, agentPath(agentID) + "/skills/add", body, &answer);
  if (!st) return Wrap(st.error(), replace ? "set agent skills" : "add agent skills");
  return printAgentSkillsMutationResult(cmd, agentID, answer);
}

Error runAgentSkillsSet(cli::Command& cmd, const std::vector<std::string>& args) {
  return mutateAgentSkills(cmd, args[0], /*replace=*/true);
}

Error runAgentSkillsAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  return mutateAgentSkills(cmd, args[0], /*replace=*/false);
}

// ---- env ----

Error runAgentEnvGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, agentPath(args[0]) + "/env", &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "get agent env");
  }
  if (!answer.is_object()) return Wrap(shapeError("answer", answer, "object"), "get agent env");
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  std::vector<std::vector<std::string>> rows;
  if (auto it = answer.find("custom_env"); it != answer.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) rows.push_back({key, cli::strVal(*it, key)});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"KEY", "VALUE"}, rows);
  return {};
}

Error runAgentEnvSet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto env = resolveCustomEnv(cmd);
  if (!env) return env.error();
  if (!env->given) {
    return Errorf("specify the new env via --custom-env, --custom-env-stdin, or --custom-env-file (pass '{}' to clear)");
  }
  // The map replaces the stored one whole; a value of exactly "****" is the
  // service's sign to keep that key's stored value, so it goes out as it is.
  json body = json::object();
  body["custom_env"] = json(env->env);
  json answer;
  if (auto st = r.client.PutJSON(r.ctx, agentPath(args[0]) + "/env", body, &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "update agent env");
  }
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  size_t keys = 0;
  if (answer.is_object()) {
    if (auto it = answer.find("custom_env"); it != answer.end() && it->is_object()) keys = it->size();
  }
  cli::Printf(cmd.OutOrStdout(), "Env updated for agent {} ({} keys)\n", args[0], keys);
  return {};
}

constexpr const char* kEnvSetTextUsage =
    "New custom environment as a JSON object of string values; replaces the stored map whole. Values equal to "
    "'****' preserve the existing entry. The values are secret: on the command line they are visible in shell "
    "history and process listings, so prefer --custom-env-stdin or --custom-env-file (suggested mode: 0600). "
    "Pass '{}' to clear all keys.";

constexpr const char* kEnvLong =
    "Read and update an agent's custom environment variables.\n\n"
    "The values are secrets: only the agent's owner and workspace owners and admins may use these commands, and "
    "the service records every call.";

}  // namespace

void AttachAgentAvatarSkillsEnv(cli::Command& agent) {
  cli::Command& avatar = agent.Add("avatar <id>", "Upload an avatar image for an agent");
  avatar.args = exactArgs(1);
  avatar.run = runAgentAvatar;
  avatar.define_flags = [](cli::Command& c) {
    c.Flags().String("file", "", "", "Path to the avatar image file (required)");
    c.Flags().String("output", "", "json", "Output format: table or json");
  };

  cli::Command& skills = agent.Add("skills", "Manage agent skill assignments");
  cli::Command& list = skills.Add("list <agent-id>", "List skills assigned to an agent");
  list.args = exactArgs(1);
  list.run = runAgentSkillsList;
  list.define_flags = [](cli::Command& c) { c.Flags().String("output", "", "table", "Output format: table or json"); };
  cli::Command& set = skills.Add("set <agent-id>", "Set skills for an agent (replaces all current assignments)");
  set.args = exactArgs(1);
  set.run = runAgentSkillsSet;
  set.define_flags = [](cli::Command& c) {
    c.Flags().StringSlice("skill-ids", "", {}, "Skill IDs to assign (comma-separated)");
    c.Flags().String("output", "", "json", "Output format: table or json");
  };
  cli::Command& add = skills.Add("add <agent-id>", "Add skills to an agent without replacing existing assignments");
  add.args = exactArgs(1);
  add.run = runAgentSkillsAdd;
  add.define_flags = [](cli::Command& c) {
    c.Flags().StringSlice("skill-ids", "", {}, "Skill IDs to add (comma-separated)");
    c.Flags().String("output", "", "json", "Output format: table or json");
  };

  cli::Command& env = agent.Add("env", "Read and update an agent's custom environment variables (audited)");
  env.long_desc = kEnvLong;
  cli::Command& get = env.Add("get <agent-id>",
                              "Print an agent's custom_env as a JSON map (agent owner or workspace owner/admin; every "
                              "call is recorded)");
  get.args = exactArgs(1);
  get.run = runAgentEnvGet;
  get.define_flags = [](cli::Command& c) { c.Flags().String("output", "", "json", "Output format: json or table"); };
  cli::Command& envSet = env.Add("set <agent-id>",
                                 "Replace an agent's custom_env (agent owner or workspace owner/admin; values equal "
                                 "to **** preserve the existing entry)");
  envSet.args = exactArgs(1);
  envSet.run = runAgentEnvSet;
  envSet.define_flags = [](cli::Command& c) {
    addCustomEnvFlags(c, kEnvSetTextUsage);
    c.Flags().String("output", "", "json", "Output format: json or table");
  };
}

}  // namespace kelm::cmd
