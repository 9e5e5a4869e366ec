/*
 * Turns a run's request into the JSON lines the runtime reads, and the lines it answers with into
 * run state and queued messages. On the way out, parseDazModelID and buildDazMCPServers prepare
 * parts of a dazExecuteCommand, which encodeDazExecute writes as one line. On the way in,
 * decodeDazFrame checks a line's types and handleDazFrame folds the frame into dazRunState. The
 * result takes over the session id and token usage gathered before it, so frames must be applied
 * in the order they arrive. Listing lines go through decodeDazModelsFrame and touch no run state.
 */
#include "agent/backends/daz/daz_protocol.h"

#include <nlohmann/json.hpp>

#include "agent/acp/acp_mcp_servers.h"
#include "agent/stream/json_fields.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

nlohmann::ordered_json textMap(const std::map<std::string, std::string>& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) out[k] = v;  // std::map: sorted, as the runtime's reader expects nothing else
  return out;
}

// The order of the assignments is the order of the keys on the wire, because ordered_json keeps
// insertion order. A timeout of 0 counts as unset and is left out like the empty members; name and
// transport are written even when empty.
nlohmann::ordered_json serverJSON(const dazMCPServer& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  j["transport"] = s.Transport;
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.Args.empty()) j["args"] = s.Args;
  if (!s.Env.empty()) j["env"] = textMap(s.Env);
  if (!s.Cwd.empty()) j["cwd"] = s.Cwd;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (!s.Headers.empty()) j["headers"] = textMap(s.Headers);
  if (s.ToolCallTimeoutMS != 0) j["tool_call_timeout_ms"] = s.ToolCallTimeoutMS;
  return j;
}

// {"name","value"} pairs as a map; pairs whose value is not text are left out.
std::map<std::string, std::string> pairsOf(const nlohmann::ordered_json& list) {
  std::map<std::string, std::string> out;
  if (!list.is_array()) return out;
  for (const auto& p : list) {
    if (!p.is_object()) continue;
    auto n = p.find("name");
    auto v = p.find("value");
    if (n == p.end() || v == p.end() || !n->is_string() || !v->is_string()) continue;
    // A later pair replaces an earlier one of the same name: X=1 followed by X=2 leaves X=2.
    out[n->get<std::string>()] = v->get<std::string>();
  }
  return out;
}

// A missing key and a value that is not text both come back as empty text, so buildDazMCPServers
// can choose the transport by testing for emptiness alone.
std::string dazTextOf(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string encodeDazExecute(const dazExecuteCommand& cmd) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["v"] = 1;
  j["type"] = "execute";
  j["request_id"] = cmd.RequestID;
  j["cwd"] = cmd.Cwd;
  j["prompt"] = cmd.Prompt;
  if (!cmd.ResumeSessionID.empty()) j["resume_session_id"] = cmd.ResumeSessionID;
  // The model's own effort goes inside the model object. The command's effort below is a separate
  // top-level key and is written even when no model is chosen.
  if (cmd.Model) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["provider"] = cmd.Model->Provider;
    m["id"] = cmd.Model->ID;
    if (!cmd.Model->ReasoningEffort.empty()) m["reasoning_effort"] = cmd.Model->ReasoningEffort;
    j["model"] = std::move(m);
  }
  if (!cmd.ReasoningEffort.empty()) j["reasoning_effort"] = cmd.ReasoningEffort;
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& s : cmd.MCPServers) servers.push_back(serverJSON(s));
  j["mcp_servers"] = std::move(servers);
  // The line break ends the frame. A newline inside the prompt cannot end it early, because JSON
  // text carries it as an escape.
  return ToJSON(j) + "\n";
}

std::string encodeDazCancel(std::string_view requestID) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["v"] = 1;
  j["type"] = "cancel";
  j["request_id"] = std::string(requestID);
  return ToJSON(j) + "\n";
}

kelm::Result<std::optional<dazModelSelection>> parseDazModelID(std::string_view model) {
  std::string_view text = TrimSpace(model);
  // A blank text is a success without a selection, and encodeDazExecute then writes no "model"
  // key.
  if (text.empty()) return std::optional<dazModelSelection>{};
  // The split comes before the decoding, so an escaped slash stays inside its part: openai/gpt%2F5
  // splits at the plain slash and the id then decodes to gpt/5. Later plain slashes belong to the
  // id as well: a/b/c gives provider a and id b/c.
  auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
    return Fail(Errorf("daz model must use the provider/model ID advertised by DAZ"));
  }
  auto provider = PathUnescape(text.substr(0, slash));
  if (!provider) return Fail(Wrap(provider.error(), "decode dsh model provider"));
  auto id = PathUnescape(text.substr(slash + 1));
  if (!id) return Fail(Wrap(id.error(), "decode dsh model ID"));
  // The shape test above sees only the escaped text. A provider of %20 passes it as three
  // characters and turns out blank here, after decoding.
  if (TrimSpace(*provider).empty()) return Fail(Errorf("daz model provider is empty"));
  if (TrimSpace(*id).empty()) return Fail(Errorf("daz model ID is empty"));
  return std::optional<dazModelSelection>{dazModelSelection{*provider, *id, ""}};
}

kelm::Result<std::vector<dazMCPServer>> buildDazMCPServers(std::string_view raw, const Logger* log) {
  auto entries = buildACPMcpServers(raw, nullptr);
  if (!entries) return Fail(entries.error());
  std::vector<dazMCPServer> out;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    dazMCPServer s;
    s.Name = dazTextOf(e, "name");
    std::string command = dazTextOf(e, "command");
    // The command is looked at first, so an entry that has both a command and a URL becomes a
    // stdio server and its URL is not passed on.
    if (!command.empty()) {
      s.Transport = "stdio";
      s.Command = std::move(command);
      if (auto a = e.find("args"); a != e.end() && a->is_array()) {
        for (const auto& arg : *a) {
          // Arguments that are not text are dropped and the rest close up: ["-y", 5, "srv"]
          // becomes -y, srv.
          if (arg.is_string()) s.Args.push_back(arg.get<std::string>());
        }
      }
      if (auto env = e.find("env"); env != e.end()) s.Env = pairsOf(*env);
      out.push_back(std::move(s));
      continue;
    }
    // This test must come before the URL one. An SSE entry has a URL too and would otherwise be
    // sent to the runtime as streamable-http.
    if (dazTextOf(e, "type") == "sse") {
      return Fail(Errorf("daz MCP server {} uses SSE, but the DAZ runtime supports stdio and streamable HTTP only",
                         Quote(s.Name)));
    }
    std::string url = dazTextOf(e, "url");
    if (!url.empty()) {
      s.Transport = "streamable-http";
      s.URL = std::move(url);
      if (auto h = e.find("headers"); h != e.end()) s.Headers = pairsOf(*h);
      out.push_back(std::move(s));
      continue;
    }
    if (log) log->Warn("skipping invalid DAZ MCP server", {{"name", s.Name}});
  }
  return out;
}

std::optional<dazFrame> decodeDazFrame(std::string_view line) {
  auto f = jsonFields::decode(line);
  if (!f) return std::nullopt;
  dazFrame fr;
  // The three readers below differ only in the type they accept. Each gives false when its member
  // holds a value of another type, which refuses the whole line.
  auto text = [&](std::string_view name, std::string& out) {
    return jsonReadField(*f, name, [&](std::string_view raw) { return jsonReadText(raw, out); });
  };
  auto num = [&](std::string_view name, int64_t& out) {
    return jsonReadField(*f, name, [&](std::string_view raw) { return jsonReadInt64(raw, out); });
  };
  auto flag = [&](std::string_view name, bool& out) {
    return jsonReadField(*f, name, [&](std::string_view raw) { return jsonReadBool(raw, out); });
  };
  // The chain stops at the first member that cannot be read. What was filled in up to then is
  // thrown away with fr, so a caller gets a whole frame or none.
  bool ok = num("v", fr.Version) && text("type", fr.Type) && text("runtime", fr.Runtime) &&
            num("protocol_version", fr.ProtocolVersion) && text("request_id", fr.RequestID) &&
            text("session_id", fr.SessionID) && flag("resumed", fr.Resumed) && text("content", fr.Content) &&
            text("call_id", fr.CallID) && text("name", fr.Name) && text("arguments", fr.Arguments) &&
            text("output", fr.Output) && flag("is_error", fr.IsError) && text("provider", fr.Provider) &&
            text("model", fr.Model) && num("input_tokens", fr.InputTokens) && num("output_tokens", fr.OutputTokens) &&
            num("cache_read_tokens", fr.CacheReadTokens) && num("cache_write_tokens", fr.CacheWriteTokens) &&
            text("status", fr.Status) && text("stop_reason", fr.StopReason) &&
            flag("resume_rejected", fr.ResumeRejected) && text("code", fr.Code) && text("message", fr.Message);
  if (!ok) return std::nullopt;
  ok = jsonReadField(*f, "error", [&](std::string_view raw) {
    // A null error means no error: fr.Error stays unset, and the run's Result gets no error text
    // from it.
    if (jsonKindOf(raw) == jsonKind::null) return true;
    auto e = jsonFields::split(raw);
    if (!e) return false;
    // Both members are read into a copy, which replaces fr.Error only when both are good, so a
    // half-read error is not stored.
    dazWireError we = fr.Error.value_or(dazWireError{});
    bool good = jsonReadField(*e, "code", [&](std::string_view r) { return jsonReadText(r, we.Code); }) &&
                jsonReadField(*e, "message", [&](std::string_view r) { return jsonReadText(r, we.Message); });
    if (good) fr.Error = std::move(we);
    return good;
  });
  if (!ok) return std::nullopt;
  return fr;
}

namespace {

// Gives nullopt both for a malformed value and for one without levels. The caller does not tell
// the two apart: the model is listed without thinking levels in either case.
std::optional<ModelThinking> thinkingOf(std::string_view raw) {
  auto f = jsonFields::split(raw);
  if (!f) return std::nullopt;
  ModelThinking t;
  if (!jsonReadTextField(*f, "default_level", t.DefaultLevel)) return std::nullopt;
  bool ok = jsonReadField(*f, "supported_levels", [&](std::string_view list) {
    if (jsonKindOf(list) == jsonKind::null) return true;
    auto items = jsonSplitList(list);
    if (!items) return false;
    for (auto item : *items) {
      auto lf = jsonFields::split(item);
      if (!lf) return false;
      ThinkingLevel l;
      if (!jsonReadTextField(*lf, "value", l.Value) || !jsonReadTextField(*lf, "label", l.Label) ||
          !jsonReadTextField(*lf, "description", l.Description)) {
        return false;
      }
      t.SupportedLevels.push_back(std::move(l));
    }
    return true;
  });
  if (!ok || t.SupportedLevels.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::vector<Model>> decodeDazModelsFrame(std::string_view line) {
  auto f = jsonFields::decode(line);
  if (!f) return std::nullopt;
  int64_t v = 0;
  std::string type;
  // v starts at 0 and type empty, so a line that lacks either member fails the comparison and is
  // refused like a frame of another kind.
  if (!jsonReadField(*f, "v", [&](std::string_view raw) { return jsonReadInt64(raw, v); }) ||
      !jsonReadTextField(*f, "type", type) || v != 1 || type != "models") {
    return std::nullopt;
  }
  std::vector<Model> out;
  bool ok = jsonReadField(*f, "models", [&](std::string_view list) {
    // A null list is an empty one. The caller gets an empty vector, which differs from the nullopt
    // of a line that is no listing frame.
    if (jsonKindOf(list) == jsonKind::null) return true;
    auto items = jsonSplitList(list);
    if (!items) return false;
    for (auto item : *items) {
      auto mf = jsonFields::split(item);
      if (!mf) return false;
      Model m;
      if (!jsonReadTextField(*mf, "id", m.ID) || !jsonReadTextField(*mf, "label", m.Label) || !jsonReadTextField(*mf, "provider", m.Provider) ||
          !jsonReadField(*mf, "default", [&](std::string_view raw) { return jsonReadBool(raw, m.Default); })) {
        // One model with a member of the wrong type refuses the whole line, including the models
        // already read from it.
        return false;
      }
      // Thinking is the exception to that strictness: a malformed value costs the model its levels
      // but keeps the model.
      if (auto t = mf->get("thinking"); !t.empty()) m.Thinking = thinkingOf(t);
      out.push_back(std::move(m));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

void handleDazFrame(std::string_view requestID, Chan<Message>& messages, dazRunState& state, const dazFrame& frame) {
  // The version is checked before the request id, so a foreign frame of another version is
  // reported too. A frame without "v" arrives as version 0 and ends here.
  if (frame.Version != 1) {
    state.protocolError = fmt::format("daz returned unsupported protocol version {}", frame.Version);
    return;
  }
  if (!frame.RequestID.empty() && frame.RequestID != requestID) return;
  const std::string& t = frame.Type;
  if (t == "ready") {
    // Assigned rather than set to true, so a "ready" from a differently named runtime leaves the
    // run not ready, even after a good one.
    state.ready = frame.Runtime == "daz";
  } else if (t == "session") {
    // Kept in the state as well as in the message, because a later "result" that names no session
    // falls back on it.
    state.sessionID = frame.SessionID;
    Message m;
    m.Type = MessageStatus;
    m.Status = "running";
    m.SessionID = frame.SessionID;
    trySend(messages, std::move(m));
  } else if (t == "text" || t == "thinking") {
    if (frame.Content.empty()) return;
    Message m;
    m.Type = t == "text" ? MessageText : MessageThinking;
    m.Content = frame.Content;
    trySend(messages, std::move(m));
  } else if (t == "tool_call") {
    Message m;
    m.Type = MessageToolUse;
    m.Tool = frame.Name;
    m.CallID = frame.CallID;
    if (!frame.Arguments.empty()) {
      // With exceptions turned off, unreadable text parses to a discarded value, which is neither
      // object nor null. It takes the raw branch, as valid JSON such as [1] does.
      auto parsed = nlohmann::json::parse(frame.Arguments, nullptr, false);
      if (parsed.is_object()) {
        for (auto& [k, v] : parsed.items()) m.Input[k] = v;
      } else if (!parsed.is_null()) {  // "null" decodes as no arguments
        // Arguments the runtime could not encode as an object still reach the
        // user, as they were written.
        m.Input = {{"raw", frame.Arguments}};
      }
    }
    trySend(messages, std::move(m));
  } else if (t == "tool_result") {
    Message m;
    m.Type = MessageToolResult;
    m.Tool = frame.Name;
    m.CallID = frame.CallID;
    m.Output = frame.Output;
    trySend(messages, std::move(m));
  } else if (t == "usage") {
    // Usage is kept per model: provider openai with model gpt counts under "openai/gpt", and model
    // local without a provider under "local". With neither there is nothing to charge it to.
    std::string key = frame.Provider.empty() ? frame.Model : frame.Provider + "/" + frame.Model;
    if (key.empty()) return;
    TokenUsage& u = state.usage[key];
    // Counts add up over frames: input tokens of 3 and later 10 for the same key give 13.
    u.InputTokens += frame.InputTokens;
    u.OutputTokens += frame.OutputTokens;
    u.CacheReadTokens += frame.CacheReadTokens;
    u.CacheWriteTokens += frame.CacheWriteTokens;
    // Usage the runtime reports after its result still belongs to the run.
    if (state.result) state.result->Usage = state.usage;
  } else if (t == "result") {
    ::kelm::agent::Result r;
    r.Status = frame.Status;
    r.Output = frame.Output;
    // The trim removes blanks at the ends only: code E with message "m " gives "E: m".
    if (frame.Error) r.Error = std::string(TrimSpace(frame.Error->Code + ": " + frame.Error->Message));
    r.SessionID = frame.SessionID.empty() ? state.sessionID : frame.SessionID;
    r.Usage = state.usage;
    r.ResumeRejected = frame.ResumeRejected;
    // A further "result" replaces this one whole. The usage survives that, since it is copied from
    // the running totals.
    state.result = std::move(r);
  } else if (t == "protocol_error") {
    // Shares its field with the version error above, and the later of the two stands. It does not
    // stop the run's state from taking a result afterwards.
    state.protocolError = std::string(TrimSpace(frame.Code + ": " + frame.Message));
  }
}

}  // namespace kelm::agent
