// The `runtime` command family: the service's records of the agent programs
// that daemons registered, their usage and activity, self-updates, display
// names and deletion.

#include "cmd/cmd_runtime.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/families.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each wait comes before its poll, so the first status request goes out no sooner than 2s after
// the start request is answered.
constexpr Duration kUpdatePollInterval = 2s;
// Handed to AtLeastAPITimeout to get the deadline of a whole update command. If 150s is what comes
// back and requests took no time, 2s waits leave room for about 75 polls.
constexpr Duration kUpdateWaitAtLeast = 150s;

// The id comes straight from the command line, so it is escaped to stay one path segment. Callers
// append suffixes such as "/usage" after it.
std::string runtimePath(std::string_view id) { return "/api/runtimes/" + PathEscape(id); }

// Folds a missing value into "", so callers cannot tell an unset flag from an empty one.
std::string runtimeStrFlag(cli::Command& cmd, std::string_view name) { return cmd.Flags().GetString(name).value_or(""); }
bool runtimeBoolFlag(cli::Command& cmd, std::string_view name) { return cmd.Flags().GetBool(name).value_or(false); }

// A string member: null leaves out as it is, anything but a string fails.
Status runtimeReadString(JSONReader& r, std::string& out) {
  // Because null keeps the old value, a repeated member ending in null keeps the earlier text:
  // {"id":"a","id":null} reads as "a".
  if (r.TryNull()) return {};
  return r.String(out);
}

Status skipValue(JSONReader& r) {
  // Takes the whole value in one step, nested lists and objects included, and drops it. A value
  // that cannot be read still fails the decode.
  if (auto raw = r.Raw(); !raw) return Fail(raw.error());
  return {};
}

// Visits the members of the object at the reader (null is an empty object).
// visit returns false for a member it does not know, which is skipped.
Status readObject(JSONReader& r, const std::function<Result<bool>(std::string_view key)>& visit) {
  // Contract for visit: when it returns true it has consumed the member's value, and when it
  // returns false it has not touched it, because skipValue reads it next. Breaking either side
  // leaves the reader out of step for the members that follow.
  if (r.TryNull()) return {};
  if (auto st = r.ObjectBegin(); !st) return st;
  for (;;) {
    std::string_view key;
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    auto known = visit(key);
    if (!known) return Fail(known.error());
    if (!*known) {
      if (auto st = skipValue(r); !st) return st;
    }
  }
}

// Decodes in one forward pass over text. A bare null gives a payload with all fields empty, which
// runtimeDeleteConflict later turns down because its code does not match.
Result<runtimeDeleteConflictPayload> decodeDeleteConflict(std::string_view text) {
  runtimeDeleteConflictPayload p;
  JSONReader r(text);
  // Works on the same reader as the outer visitor, so an agent object must be read to its end
  // before the list loop asks for the next element.
  auto readAgent = [&r](runtimeDeleteConflictAgent& a) {
    return readObject(r, [&](std::string_view key) -> Result<bool> {
      Status st;
      if (JSONNameEqualFold(key, "id")) {
        st = runtimeReadString(r, a.id);
      } else if (JSONNameEqualFold(key, "name")) {
        st = runtimeReadString(r, a.name);
      } else {
        return false;
      }
      if (!st) return Fail(st.error());
      return true;
    });
  };
  auto st = readObject(r, [&](std::string_view key) -> Result<bool> {
    Status s;
    if (JSONNameEqualFold(key, "code")) {
      s = runtimeReadString(r, p.Code);
    } else if (JSONNameEqualFold(key, "error")) {
      s = runtimeReadString(r, p.Error);
    } else if (JSONNameEqualFold(key, "active_agents")) {
      // A repeated active_agents member replaces the earlier list instead of adding to it, and a
      // null one leaves it empty.
      p.ActiveAgents.clear();
      if (r.TryNull()) return true;
      if (s = r.ArrayBegin(); !s) return Fail(s.error());
      for (;;) {
        auto more = r.NextElement();
        if (!more) return Fail(more.error());
        if (!*more) break;
        // A fresh agent for each element keeps a missing name or id empty, rather than carrying
        // over the one before. A null element becomes an agent with both fields empty.
        runtimeDeleteConflictAgent a;
        if (s = readAgent(a); !s) return Fail(s.error());
        p.ActiveAgents.push_back(std::move(a));
      }
    } else {
      return false;
    }
    if (!s) return Fail(s.error());
    return true;
  });
  if (!st) return Fail(st.error());
  // The object has been read by now; an error from Finish still discards everything decoded.
  if (auto fin = r.Finish(); !fin) return Fail(fin.error());
  return p;
}

// Reads only the code and the message. Other members, an agent list among them, are skipped, so it
// also decodes bodies meant for decodeDeleteConflict.
Result<serverConflict> decodeConflictMessage(std::string_view text) {
  serverConflict c;
  JSONReader r(text);
  auto st = readObject(r, [&](std::string_view key) -> Result<bool> {
    Status s;
    if (JSONNameEqualFold(key, "code")) {
      s = runtimeReadString(r, c.code);
    } else if (JSONNameEqualFold(key, "error")) {
      s = runtimeReadString(r, c.message);
    } else {
      return false;
    }
    if (!s) return Fail(s.error());
    return true;
  });
  if (!st) return Fail(st.error());
  if (auto fin = r.Finish(); !fin) return Fail(fin.error());
  return c;
}

const cli::HTTPError* conflictError(const Error& err) {
  // The returned pointer is borrowed, so use it only while err is alive.
  const cli::HTTPError* he = As<cli::HTTPError>(err);
  return he != nullptr && he->StatusCode == 409 ? he : nullptr;
}

// A value as a default %v print shows it: <nil>, numbers in %g form, lists
// as [a b], objects as map[k:v] with sorted keys.
std::string goValueText(const json& v) {
  // Nested values recurse: {"b":[1,null],"a":true} prints as map[a:true b:[1 <nil>]]. The key
  // order comes from nlohmann::json, whose default object type is a sorted map.
  switch (v.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += goValueText(v[i]);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + goValueText(e);
      }
      return out + "]";
    }
    default:
      // Signed, unsigned and floating numbers share this path through double, which holds integers
      // exactly up to 2^53.
      if (v.is_number()) return FormatFloatG(v.get<double>());
      return ToJSON(v);
  }
}

// ---- list, usage, activity ----

Error printRows(cli::Command& cmd, const json& answer, const std::vector<std::string>& headers,
                const std::vector<const char*>& members) {
  // JSON output prints the answer whole, including members that have no table column.
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  std::vector<std::vector<std::string>> rows;
  for (const json& item : answer) {
    std::vector<std::string> row;
    // Cells follow the order of members, so headers and members must have the same length and
    // order. A mismatch would put values under the wrong heading.
    for (const char* m : members) row.push_back(cli::strVal(item, m));
    rows.push_back(std::move(row));
  }
  cli::PrintTable(cmd.OutOrStdout(), headers, rows);
  return {};
}

// Fetches and checks in one place, so both a failed request and an answer of the wrong shape carry
// the same wrap text. Callers must return on error and not print answer.
Error getList(issueRequest& r, const std::string& path, json& answer, std::string_view wrap) {
  if (auto st = r.client.GetJSON(r.ctx, path, &answer, cli::AnswerShape::list); !st) return Wrap(st.error(), wrap);
  if (Error err = checkObjectList(answer)) return Wrap(err, wrap);
  return {};
}

Error runRuntimeList(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  json answer;
  if (Error err = getList(**req, "/api/runtimes", answer, "list runtimes")) return err;
  return printRows(cmd, answer, {"ID", "NAME", "MODE", "PROVIDER", "STATUS", "LAST_SEEN"},
                   {"id", "name", "runtime_mode", "provider", "status", "last_seen_at"});
}

Error runRuntimeUsage(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  // The fallback of 0 lies outside the accepted range, so a missing value ends in the range error
  // and not in a request.
  const int64_t days = cmd.Flags().GetInt("days").value_or(0);
  // Both bounds are accepted: 1 and 365 pass, 0 and 366 fail. The check comes before the usage
  // request is sent.
  if (days < 1 || days > 365) return Errorf("--days must be between 1 and 365");
  json answer;
  if (Error err = getList(**req, fmt::format("{}/usage?days={}", runtimePath(args[0]), days), answer,
                          "get runtime usage")) {
    return err;
  }
  return printRows(cmd, answer,
                   {"DATE", "PROVIDER", "MODEL", "INPUT_TOKENS", "OUTPUT_TOKENS", "CACHE_READ", "CACHE_WRITE"},
                   {"date", "provider", "model", "input_tokens", "output_tokens", "cache_read_tokens",
                    "cache_write_tokens"});
}

Error runRuntimeActivity(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  json answer;
  if (Error err = getList(**req, runtimePath(args[0]) + "/activity", answer, "get runtime activity")) return err;
  return printRows(cmd, answer, {"HOUR", "COUNT"}, {"hour", "count"});
}

// ---- update ----

bool updateEnded(const json& record) {
  // Any other status counts as still running. A new final status on the server must be added here,
  // or the wait goes on until its deadline.
  const std::string status = cli::strVal(record, "status");
  return status == "completed" || status == "failed" || status == "timeout";
}

Error runRuntimeUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = cli::newAPIClient(cmd);
  if (!client) return client.error();
  // args[0] exists because the command is registered with exactArgs(1). The deadline is set up
  // inside the called function, on the clock passed here.
  return runRuntimeUpdateWith(cmd, *client, args[0], RealClock());
}

// ---- rename ----

Error runRuntimeRename(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  // r refers into the object held by req, so req must stay in scope for the whole function.
  issueRequest& r = **req;
  const std::string& name = args[1];
  json body = {{"custom_name", name}};
  // The member is sent only when the flag is set; otherwise the body holds custom_name alone,
  // untrimmed.
  if (runtimeBoolFlag(cmd, "machine")) body["apply_to_machine"] = true;
  json answer;
  if (auto st = r.client.PatchJSON(r.ctx, runtimePath(args[0]), body, &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "rename runtime");
  }
  if (!answer.is_object() && !answer.is_null()) return Wrap(shapeError("answer", answer, "object"), "rename runtime");
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  std::ostream& err = cmd.ErrOrStderr();
  // The argument picks the sentence, while the name shown is taken from the server's answer. An
  // argument of "" or only spaces takes the cleared form and shows the answer's name member.
  if (!TrimSpace(name).empty()) {
    cli::Printf(err, "Runtime renamed to {}.\n", Quote(cli::strVal(answer, "custom_name")));
  } else {
    cli::Printf(err, "Custom name cleared; runtime is now {}.\n", Quote(cli::strVal(answer, "name")));
  }
  err.flush();
  return {};
}

// ---- delete ----

std::string joinComma(const std::vector<std::string>& items) {
  // The separator goes before each item but the first, so an empty list gives "" and one item
  // comes back unchanged.
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

Error runRuntimeDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  const std::string& id = args[0];
  // The plain delete is tried first even with --cascade. The flag matters only once the server has
  // refused with a conflict that lists agents.
  auto st = r.client.DeleteJSON(r.ctx, runtimePath(id), cli::AnswerShape::none);
  if (st) return printRuntimeDeleteResult(cmd, json{{"id", id}, {"deleted", true}});

  // Must be tested before serverConflictMessage, which would accept the same body if it carries an
  // error text and would hide both the agent list and the cascade route.
  if (auto conflict = runtimeDeleteConflict(st.error())) {
    if (!runtimeBoolFlag(cmd, "cascade")) {
      return Errorf(
          "delete runtime: runtime has active agents bound to it ({}); rebind them to another runtime first, or "
          "rerun with --cascade to unbind them and delete the runtime (the agents and their history are kept)",
          joinComma(conflict->AgentDisplays()));
    }
    json result;
    // Sends the ids from the refusal just received, not a newly fetched list. An agent bound
    // between the two requests is therefore not among them.
    json body = {{"expected_active_agent_ids", conflict->AgentIDs()}};
    if (auto cs = r.client.PostJSON(r.ctx, runtimePath(id) + "/unbind-agents-and-delete", body, &result,
                                    cli::AnswerShape::none); !cs) {
      return Wrap(cs.error(), "cascade delete runtime");
    }
    // No body holds nothing more than the deletion itself.
    if (result.is_null()) result = json::object();
    // Setting a member by key on a list or scalar makes nlohmann::json throw, so the shape is
    // settled before id and deleted are written. Those two then replace any values the server sent
    // under the same names.
    if (!result.is_object()) return Wrap(shapeError("answer", result, "object"), "cascade delete runtime");
    result["id"] = id;
    result["deleted"] = true;
    return printRuntimeDeleteResult(cmd, result);
  }
  // The server's text is passed as an argument and not as the format string, so braces in it print
  // literally.
  if (auto msg = serverConflictMessage(st.error())) return Errorf("{}", msg->message);
  return Wrap(st.error(), "delete runtime");
}

// ---- the tree ----

constexpr const char* kRenameLong =
    "Set a custom display name for a runtime.\n\n"
    "An empty name clears the custom name, so the default name shows again. With --machine the name applies to "
    "every runtime on the same machine.";
constexpr const char* kRuntimeDeleteLong =
    "Delete a runtime from the workspace.\n\n"
    "By default the deletion is refused while active agents are bound to the runtime. --cascade unbinds those "
    "agents, cancels their queued or active runs and deletes the runtime. Unbound agents keep their "
    "configuration, chats and run history, and run again once bound to another runtime.";

}  // namespace

// The result can be shorter than ActiveAgents, since agents without an id are dropped.
std::vector<std::string> runtimeDeleteConflictPayload::AgentIDs() const {
  std::vector<std::string> out;
  for (const auto& a : ActiveAgents) {
    if (!a.id.empty()) out.push_back(a.id);
  }
  return out;
}

// Name "bot" with id "7" shows as "bot (7)"; with only one of them, that one is shown alone. An
// agent with neither is left out.
std::vector<std::string> runtimeDeleteConflictPayload::AgentDisplays() const {
  std::vector<std::string> out;
  for (const auto& a : ActiveAgents) {
    if (!a.name.empty() && !a.id.empty()) {
      out.push_back(fmt::format("{} ({})", a.name, a.id));
    } else if (!a.name.empty()) {
      out.push_back(a.name);
    } else if (!a.id.empty()) {
      out.push_back(a.id);
    }
  }
  return out;
}

std::optional<runtimeDeleteConflictPayload> runtimeDeleteConflict(const Error& err) {
  const cli::HTTPError* he = conflictError(err);
  if (he == nullptr) return std::nullopt;
  auto p = decodeDeleteConflict(he->Body);
  // A body that does not decode, another code or an empty list all give nullopt, which leaves the
  // conflict to serverConflictMessage. The list must have entries because the caller names or
  // unbinds them.
  if (!p || p->Code != "runtime_has_active_agents" || p->ActiveAgents.empty()) return std::nullopt;
  return std::move(*p);
}

std::optional<serverConflict> serverConflictMessage(const Error& err) {
  const cli::HTTPError* he = conflictError(err);
  if (he == nullptr) return std::nullopt;
  std::string_view body = TrimSpace(he->Body);
  if (body.empty()) return std::nullopt;
  auto c = decodeConflictMessage(body);
  // A body that does not decode as such an object, for example the plain text "runtime busy",
  // becomes the message itself with an empty code.
  if (!c) return serverConflict{"", std::string(body)};
  // A decoded object with a blank error has nothing to show, so the caller falls back to the
  // wrapped HTTP error.
  if (TrimSpace(c->message).empty()) return std::nullopt;
  return std::move(*c);
}

Error printRuntimeDeleteResult(cli::Command& cmd, const json& result) {
  if (wantsJSON(cmd)) return printJSONTo(cmd, result);
  const std::string id = cli::strVal(result, "id");
  std::string line;
  // With id "r1", agents_unbound 3 and autopilots_paused 1, the line reads "Runtime r1 deleted;
  // unbound 3 agent(s) and paused 1 autopilot(s)." Each contains test must precede its lookup,
  // because indexing a const json by a missing key is undefined.
  if (result.contains("agents_unbound")) {
    line = fmt::format("Runtime {} deleted; unbound {} agent(s)", id, goValueText(result["agents_unbound"]));
    if (result.contains("autopilots_paused")) {
      line += fmt::format(" and paused {} autopilot(s)", goValueText(result["autopilots_paused"]));
    }
    line += ".\n";
  } else if (result.contains("agents_archived")) {
    line = fmt::format("Runtime {} deleted; processed {} agent(s).\n", id, goValueText(result["agents_archived"]));
  } else {
    line = fmt::format("Runtime {} deleted.\n", id);
  }
  cmd.ErrOrStderr() << line;
  cmd.ErrOrStderr().flush();
  return {};
}

Result<json> waitForRuntimeUpdate(const Context& ctx, Clock& clock, json record, const runtimeUpdatePoll& poll) {
  // Later answers are merged in by key, which needs an object to start from.
  if (!record.is_object()) record = json::object();
  for (;;) {
    // A poll due at the deadline itself would only fail on it.
    if (auto st = Sleep(ctx, kUpdatePollInterval, clock); !st || ctx.Done()) {
      return Fail(Errorf("timed out waiting for update (last status: {})", cli::strVal(record, "status")));
    }
    // Fresh on every round, so a null answer cannot be mistaken for the previous one.
    json answer;
    // A single failed poll ends the wait; there is no retry.
    if (auto st = poll(ctx, answer); !st) return Fail(Wrap(st.error(), "get update status"));
    if (answer.is_object()) {
      // Overlays the top-level members and keeps those the poll left out. Starting from
      // {"id":"u1","status":"pending"}, a poll of {"status":"completed","output":"ok"} gives a
      // record with id u1, status completed and output ok. A null answer changes nothing and leads
      // to another round.
      for (auto& [key, value] : answer.items()) record[key] = std::move(value);
    } else if (!answer.is_null()) {
      return Fail(Wrap(shapeError("answer", answer, "object"), "get update status"));
    }
    if (updateEnded(record)) return record;
  }
}

Error runRuntimeUpdateWith(cli::Command& cmd, cli::APIClient& client, const std::string& id, Clock& clock) {
  const std::string target = runtimeStrFlag(cmd, "target-version");
  // Checked before anything is sent, and an explicitly empty value is refused too.
  if (target.empty()) return Errorf("--target-version is required");
  // One deadline for the start request and every poll.
  auto [ctx, cancel] = WithTimeout(cmd.Ctx(), cli::AtLeastAPITimeout(kUpdateWaitAtLeast), clock);
  // Calls cancel on every way out of the function, the early error returns included.
  struct canceller {
    CancelFunc f;
    ~canceller() { f(); }
  } done{cancel};

  json record;
  if (auto st = client.PostJSON(ctx, runtimePath(id) + "/update", json{{"target_version", target}}, &record,
                                cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "initiate update");
  }
  // An answer of null is taken as an empty record; any other non-object fails.
  if (record.is_null()) record = json::object();
  if (!record.is_object()) return Wrap(shapeError("answer", record, "object"), "initiate update");

  if (runtimeBoolFlag(cmd, "wait")) {
    // Built before record is moved into the wait, because the update's id is read from it. The
    // lambda refers to this string, which outlives the call.
    const std::string pollPath = runtimePath(id) + "/update/" + PathEscape(cli::strVal(record, "id"));
    auto waited = waitForRuntimeUpdate(ctx, clock, std::move(record), [&](const Context& c, json& answer) {
      return client.GetJSON(c, pollPath, &answer);
    });
    if (!waited) return waited.error();
    if (wantsJSON(cmd)) return printJSONTo(cmd, *waited);
    const std::string status = cli::strVal(*waited, "status");
    // A status of failed or timeout is also a finished wait: it is printed with the record's error
    // text and the function returns without an error.
    if (status == "completed") {
      cli::Printf(cmd.OutOrStdout(), "Update completed: {}\n", cli::strVal(*waited, "output"));
    } else {
      cli::Printf(cmd.OutOrStdout(), "Update {}: {}\n", status, cli::strVal(*waited, "error"));
    }
    return {};
  }
  // record is still intact here, since it is moved from only in the wait branch, which has
  // returned.
  if (wantsJSON(cmd)) return printJSONTo(cmd, record);
  cli::Printf(cmd.OutOrStdout(), "Update initiated: {} (status: {})\n", cli::strVal(record, "id"),
                                 cli::strVal(record, "status"));
  return {};
}

void AttachRuntime(cli::Command& root) {
  cli::Command* runtime = root.Child("runtime");
  // The runtime command must already be under root; otherwise nothing is attached.
  if (runtime == nullptr) return;
  auto outputFlag = [](const char* def) {
    // def is captured by value as a pointer, so it must be a string literal or something that
    // lives as long as the command tree.
    return [def](cli::Command& c) { c.Flags().String("output", "", def, kOutputUsage); };
  };

  cli::Command& list = runtime->Add("list", "List runtimes in the workspace");
  list.run = runRuntimeList;
  list.define_flags = outputFlag("table");

  cli::Command& usage = runtime->Add("usage <runtime-id>", "Get token usage for a runtime");
  // Handlers index args without checking, so these counts must match what they read.
  usage.args = exactArgs(1);
  usage.run = runRuntimeUsage;
  usage.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "table", kOutputUsage);
    // The limit in the help text is enforced by runRuntimeUsage, not by the flag.
    c.Flags().Int("days", "", 90, "Number of days of usage data to retrieve (max 365)");
  };

  cli::Command& activity = runtime->Add("activity <runtime-id>", "Get hourly run activity for a runtime");
  activity.args = exactArgs(1);
  activity.run = runRuntimeActivity;
  activity.define_flags = outputFlag("table");

  cli::Command& update = runtime->Add("update <runtime-id>", "Initiate a CLI update on a runtime");
  update.args = exactArgs(1);
  update.run = runRuntimeUpdate;
  update.define_flags = [](cli::Command& c) {
    // Unlike the other subcommands here, update defaults to json, so its text lines appear only
    // when another output is chosen.
    c.Flags().String("output", "", "json", kOutputUsage);
    c.Flags().String("target-version", "", "", "Target version to update to (required)");
    c.Flags().Bool("wait", "", false, "Wait for update to complete (poll until done)");
  };

  cli::Command& rename = runtime->Add("rename <runtime-id> <name>", "Set a custom display name for a runtime");
  rename.long_desc = kRenameLong;
  // Both arguments are needed even to clear a name, so the empty one has to be given explicitly as
  // "".
  rename.args = exactArgs(2);
  rename.run = runRuntimeRename;
  rename.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Bool("machine", "", false, "Apply the name to every runtime on the same machine");
  };

  cli::Command& del = runtime->Add("delete <runtime-id>", "Delete a runtime from the workspace");
  del.long_desc = kRuntimeDeleteLong;
  del.args = exactArgs(1);
  del.run = runRuntimeDelete;
  del.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Bool("cascade", "", false,
                   "Unbind active agents from the runtime, cancel their runs, then delete the runtime");
  };

  attachRuntimeProfile(*runtime);
}

}  // namespace kelm::cmd
