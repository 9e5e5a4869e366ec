/*
 * Starts an ACP agent as a child process, exchanges line-delimited JSON-RPC with it over its stdin
 * and stdout, and turns the session/new answer into a list of models. The per-program functions at
 * the end fill their settings through baseOptions and call discoverACPModels, which runs runProbe
 * and decides whether a failure is reported or becomes an empty list. runProbe sends its requests
 * in a fixed order through probeRPC, while probeResources holds the child, its stdin and the
 * temporary directories for release. The parsing functions work on raw JSON text and need no
 * process.
 */
#include "agent/models/acp_discovery.h"

#include <algorithm>
#include <csignal>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/acp/acp_effort.h"
#include "agent/hermes/hermes_client.h"
#include "agent/line_scanner.h"
#include "agent/models/catalog.h"
#include "agent/process/process_tree.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/remove_all.h"

namespace kelm::agent {

namespace {

using json = nlohmann::json;

bool equalFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// A text member: "" when absent or null; false when of another type.
bool textOf(const json& obj, const char* name, std::string& out) {
  out.clear();
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A list member: empty when absent or null; false when of another type.
bool listOf(const json& obj, const char* name, const json*& out) {
  // Static, so the pointer handed out for a missing list stays valid after the return. Otherwise
  // out points into obj, which must outlive its use.
  static const json kEmpty = json::array();
  out = &kEmpty;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out = &*it;
  return true;
}

// The result as an object; null decodes as an empty one, other types fail.
std::optional<json> decodeResult(std::string_view raw) {
  // With exceptions off, malformed text comes back as a discarded value instead of a throw.
  json doc = json::parse(raw, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return json::object();
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// One stage failure; the stage name goes into the reported text.
struct stageError {
  std::string stage;
  Error cause;
};

// Allows one request at a time: call returns before the next id is used. The context is kept by
// reference and must outlive the object.
class probeRPC {
 public:
  probeRPC(const Context& ctx, std::shared_ptr<platform::PipeWriter> in, std::shared_ptr<platform::PipeReader> out)
      : ctx_(ctx),
        in_(std::move(in)),
        sc_([out](char* buf, size_t n) { return out->Read(buf, n); }, kLineBufferInitial, kACPDiscoveryMaxLine) {}

  // Returns the result member as JSON text, which the callers decode again. An encoding, write or
  // read failure, an error answer and the end of the output all come back as errors.
  kelm::Result<std::string> call(const std::string& method, json params) {
    const int64_t id = next_++;
    std::string line;
    try {
      // dump throws on a string that is not valid UTF-8, for example one inside a path in params;
      // the catch turns that into an ordinary failure.
      line = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
    } catch (const std::exception& e) {
      return Fail(Errorf("encode {} request: {}", method, e.what()));
    }
    // The newline ends the message; an agent that reads by lines would otherwise keep waiting for
    // the rest.
    line += '\n';
    if (auto w = in_->Write(line); !w) return Fail(w.error());
    const std::string want = std::to_string(id);
    for (;;) {
      auto next = sc_.Next();
      if (!next) break;
      std::string_view text = TrimSpace(*next);
      if (text.empty()) continue;
      // Bytes that are not UTF-8 must not cost the answer (it would end in a timeout).
      json doc = ParseJSONLenient(text);
      // Log text and other output that is not a JSON object is skipped, not treated as a failure.
      if (doc.is_discarded() || !doc.is_object()) continue;
      auto idIt = doc.find("id");
      // Only the exact number answers: a string "1" is someone else's line.
      if (idIt == doc.end() || !idIt->is_number() || idIt->dump() != want) continue;
      auto errIt = doc.find("error");
      // An error member of null counts as success, so an answer carrying both "error":null and a
      // result is accepted.
      if (errIt == doc.end() || errIt->is_null()) {
        auto resIt = doc.find("result");
        // Only an absent result fails. A null one is returned as the text "null", which
        // decodeResult later reads as an empty object.
        if (resIt == doc.end()) return Fail(Errorf("response contained neither result nor error"));
        return resIt->dump();
      }
      int64_t code = 0;
      std::string message, data;
      if (errIt->is_object()) {
        auto c = errIt->find("code");
        auto m = errIt->find("message");
        // Code and message are taken together or not at all: with {"code":"x","message":"m"} both
        // keep their defaults, 0 and "". The call still fails, and data is read independently of
        // this check.
        const bool ok = (c == errIt->end() || c->is_null() || c->is_number_integer()) &&
                        (m == errIt->end() || m->is_null() || m->is_string());
        if (ok) {
          if (c != errIt->end() && c->is_number_integer()) code = c->get<int64_t>();
          if (m != errIt->end() && m->is_string()) message = m->get<std::string>();
        }
        if (auto d = errIt->find("data"); d != errIt->end() && !d->is_null()) {
          // A string is used without its quotes; any other value is shown as JSON, such as
          // {"k":1}.
          data = d->is_string() ? d->get<std::string>() : std::string(TrimSpace(d->dump()));
        }
      }
      return Fail(Error::Make<acpRPCError>(method, code, std::move(message), std::move(data)));
    }
    // The scanner's own error comes first. An end of output after the limit has passed is then
    // reported as the context's error, so a timeout is not mistaken for an agent that simply quit.
    if (sc_.err()) return Fail(sc_.err());
    if (ctx_.Done()) return Fail(ctx_.Err());
    return Fail(Errorf("unexpected EOF"));
  }

 private:
  const Context& ctx_;
  std::shared_ptr<platform::PipeWriter> in_;
  lineScanner sc_;
  int64_t next_ = 1;
};

// Everything the probe owns, released in a fixed order on every way out.
// It owns the child too: the kill and wait below need the command object,
// which must not be gone before them.
struct probeResources {
  // An empty name means the directory was not created, and the destructor passes over it.
  std::string sessionDir, stateDir;
  std::shared_ptr<platform::PipeWriter> in;
  std::unique_ptr<platform::Cmd> child;
  // Set only after a successful start, so a child that never ran is neither signalled nor waited
  // for.
  bool started = false;
  // The state directory goes last, after the wait, because the child may still write there until
  // it has ended.
  ~probeResources() {
    if (!sessionDir.empty()) (void)platform::RemoveAll(sessionDir);
    if (in) in->Close();
    if (child && started) {
      // The kill must precede the wait, which could otherwise block for as long as the child
      // chooses to run.
      signalProcessGroup(*child, SIGKILL);
      (void)child->Wait();
      releaseProcessGroup(*child);
    }
    if (!stateDir.empty()) (void)platform::RemoveAll(stateDir);
  }
};

// Each step that fails returns through the fail helper, which records the stage for
// discoverACPModels. Cleanup is left to the destructors of the locals, so a new early return needs
// none of its own, provided whatever it acquired is already stored in res.
kelm::Result<std::vector<Model>> runProbe(const Context& ctx, const Command& cmd,
                                          const acpModelDiscoveryOptions& opts, stageError& failed) {
  auto fail = [&](std::string stage, Error cause) -> kelm::Result<std::vector<Model>> {
    failed = {std::move(stage), std::move(cause)};
    return Fail(failed.cause);
  };
  const std::string program = cmd.Path.empty() ? opts.DefaultExecutable : cmd.Path;
  // Checked before anything is created, so a missing program costs no directory and no process.
  if (auto found = platform::LookPath(program); !found) return fail("executable lookup", found.error());

  const Duration limit = opts.Timeout < Duration(1) ? kACPDiscoveryDefaultTimeout : opts.Timeout;
  // One limit covers the whole probe, not each request: initialize, authenticate and session/new
  // share it.
  auto [limited, cancel] = WithTimeout(ctx, limit);
  struct cancelAtEnd {
    CancelFunc& f;
    ~cancelAtEnd() { f(); }
  } cancelGuard{cancel};

  probeResources res;  // declared after the limit: released before it
  if (!opts.StateDirEnv.empty()) {
    auto dir = platform::MkdirTemp(platform::TempDir(), opts.TempPrefix + "state-");
    if (!dir) return fail("temporary state", dir.error());
    res.stateDir = *dir;
  }
  // A copy, because cmd is const and its Path may have to be filled in with the default program.
  Command named = cmd;
  named.Path = program;
  const std::vector<std::string> args = opts.Args.empty() ? std::vector<std::string>{"acp"} : opts.Args;
  res.child = named.exec(limited, args);
  platform::Cmd* child = res.child.get();
  hideAgentWindow(*child);
  std::vector<std::string> env = platform::Environ();
  env.insert(env.end(), opts.ExtraEnv.begin(), opts.ExtraEnv.end());
  // Done after ExtraEnv is appended, so an entry of the same name there is dropped too and the
  // temporary directory wins.
  if (!res.stateDir.empty()) env = replaceEnvValue(env, opts.StateDirEnv, res.stateDir);
  child->Env = env;

  // Both pipes are requested before the start, since the child receives its stdin and stdout when
  // it is created.
  auto in = child->StdinPipe();
  if (!in) return fail("stdin setup", in.error());
  res.in = *in;
  auto out = child->StdoutPipe();
  if (!out) return fail("stdout setup", out.error());
  const Logger processLog = DefaultLogger();
  if (auto st = startOwnedProcessTree(*child, &processLog); !st) return fail("process start", st.error());
  res.started = true;

  probeRPC rpc(limited, *in, *out);
  auto init = rpc.call("initialize", json{{"protocolVersion", 1},
                                          {"clientInfo", {{"name", opts.ClientName}, {"version", "0.1.0"}}},
                                          {"clientCapabilities", json::object()}});
  if (!init) return fail("initialize", init.error());
  // Called before authentication and session/new, so the caller gets this result even when a later
  // stage fails.
  if (opts.OnInitialize) opts.OnInitialize(*init);

  auto cwd = platform::MkdirTemp(platform::TempDir(), opts.TempPrefix);
  if (!cwd) return fail("temporary cwd", cwd.error());
  res.sessionDir = *cwd;

  // The selector sees the child's final environment, including the state directory. Without a
  // selector no authenticate is sent and session/new takes id 2 instead of 3.
  if (opts.SelectAuthMethod) {
    auto method = opts.SelectAuthMethod(*init, env);
    if (!method) return fail("auth method selection", method.error());
    auto auth = rpc.call("authenticate", json{{"methodId", *method}, {"_meta", {{"headless", true}}}});
    if (!auth) return fail("authenticate (" + *method + ")", auth.error());
  }

  auto session = rpc.call("session/new", json{{"cwd", res.sessionDir}, {"mcpServers", json::array()}});
  if (!session) return fail("session/new", session.error());
  auto models = parseACPSessionNewModels(*session);
  // None means the result did not decode; an empty list means it decoded but named no models. Both
  // are logged, but only the first is a failure.
  if (!models || models->empty()) {
    std::string keys;
    // Only the member names are logged, joined as in "configOptions,sessionId", and not their
    // values.
    if (auto k = acpResultTopLevelKeys(*session)) {
      for (const auto& key : *k) keys += (keys.empty() ? "" : ",") + key;
    }
    DefaultLogger().Debug("ACP model discovery found no models in session/new response",
                          {{"binary", program}, {"result_keys", keys}});
    if (!models) return fail("session/new model parsing", Errorf("response contained no model catalog"));
  }
  // If the limit has passed or the caller has cancelled by now, the probe fails even though the
  // models have been read.
  if (limited.Done()) return fail("completion", limited.Err());
  if (opts.Annotate) opts.Annotate(*models, *session);
  return std::move(*models);
}

// exe is the program to start, while program only goes into the directory names: "kiro-cli" with
// "kiro" gives the prefix "kelm-kiro-discovery-". ReportErrors and Timeout keep their defaults, so
// these probes are silent and use the default limit.
acpModelDiscoveryOptions baseOptions(std::string exe, std::string program, std::vector<std::string> args) {
  acpModelDiscoveryOptions o;
  o.DefaultExecutable = std::move(exe);
  o.ClientName = "kelm-model-discovery";
  o.TempPrefix = "kelm-" + program + "-discovery-";
  o.Args = std::move(args);
  return o;
}

}  // namespace

kelm::Result<std::vector<Model>> discoverACPModels(const Context& ctx, const Command& cmd,
                                                   const acpModelDiscoveryOptions& opts) {
  stageError failed;
  auto models = runProbe(ctx, cmd, opts, failed);
  if (models) return models;
  // The stage and cause are dropped here, so the caller cannot tell a failed probe from an agent
  // without models.
  if (!opts.ReportErrors) return std::vector<Model>{};
  return Fail(Wrapf(failed.cause, "ACP model discovery {} failed", failed.stage));
}

std::optional<std::vector<Model>> parseACPSessionNewModels(std::string_view raw) {
  auto doc = decodeResult(raw);
  if (!doc) return std::nullopt;
  // camel and snake below point into this copy, so it has to live until the loop is done.
  json modelsObj = json::object();
  if (auto it = doc->find("models"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    modelsObj = *it;
  }
  const json *camel = nullptr, *snake = nullptr;
  // Both spellings are checked for type even though only one list is used.
  if (!listOf(modelsObj, "availableModels", camel) || !listOf(modelsObj, "available_models", snake)) {
    return std::nullopt;
  }
  std::string cur, curSnake;
  if (!textOf(modelsObj, "currentModelId", cur) || !textOf(modelsObj, "current_model_id", curSnake)) {
    return std::nullopt;
  }
  const json* cfgA = nullptr;
  const json* cfgB = nullptr;
  // Only the types are checked here; parseACPConfigOptionModels reads the options again from raw
  // if they are needed.
  if (!listOf(*doc, "configOptions", cfgA) || !listOf(*doc, "config_options", cfgB)) return std::nullopt;
  // The lists are not merged: the snake-case one counts only when the other is empty.
  const json& infos = camel->empty() ? *snake : *camel;
  std::string current(TrimSpace(cur));
  if (current.empty()) current = std::string(TrimSpace(curSnake));
  std::vector<Model> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& info : infos) {
    if (info.is_null()) continue;
    // A null entry is skipped, but any other entry that is not an object, such as 3, rejects the
    // whole result.
    if (!info.is_object()) return std::nullopt;
    std::string id, idSnake, name;
    if (!textOf(info, "modelId", id) || !textOf(info, "model_id", idSnake) || !textOf(info, "name", name)) {
      return std::nullopt;
    }
    std::string trimmed(TrimSpace(id));
    if (trimmed.empty()) trimmed = std::string(TrimSpace(idSnake));
    // The first entry with an id wins; a later one is dropped along with its name.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(acpModelEntry(trimmed, name, current));
  }
  if (out.empty()) {
    // A none from the options is not passed on: the result itself decoded, so the answer stays an
    // empty list.
    if (auto fromOptions = parseACPConfigOptionModels(raw); fromOptions && !fromOptions->empty()) return fromOptions;
  }
  return out;
}

std::optional<std::vector<Model>> parseACPConfigOptionModels(std::string_view raw) {
  auto doc = decodeResult(raw);
  if (!doc) return std::nullopt;
  const json *camel = nullptr, *snake = nullptr;
  if (!listOf(*doc, "configOptions", camel) || !listOf(*doc, "config_options", snake)) return std::nullopt;
  const json& opts = camel->empty() ? *snake : *camel;
  for (const auto& opt : opts) {
    if (!opt.is_object()) continue;
    std::string id, category, cur, curSnake;
    if (!textOf(opt, "id", id) || !textOf(opt, "category", category) || !textOf(opt, "currentValue", cur) ||
        !textOf(opt, "current_value", curSnake)) {
      return std::nullopt;
    }
    // Either the id or the category may mark the option, ignoring case and outer spaces, so "
    // MODEL " matches.
    if (!equalFold(TrimSpace(id), "model") && !equalFold(TrimSpace(category), "model")) continue;
    std::string current(TrimSpace(cur));
    if (current.empty()) current = std::string(TrimSpace(curSnake));
    const json* choices = nullptr;
    if (!listOf(opt, "options", choices)) return std::nullopt;
    std::vector<Model> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      std::string value, name;
      if (!textOf(choice, "value", value) || !textOf(choice, "name", name)) return std::nullopt;
      std::string v(TrimSpace(value));
      if (v.empty() || !seen.insert(v).second) continue;
      out.push_back(acpModelEntry(v, name, current));
    }
    // A model option without usable choices does not end the search; a later one may still supply
    // the list.
    if (!out.empty()) return out;
  }
  return std::nullopt;
}

std::string acpModelLabel(std::string_view name, std::string_view id) {
  std::string_view n = TrimSpace(name);
  // An agent's placeholder name "unknown", in any letter case, counts as no name.
  if (n.empty() || equalFold(n, "unknown")) return std::string(id);
  return std::string(n);
}

Model acpModelEntry(std::string_view id, std::string_view name, std::string_view currentID) {
  Model m;
  m.ID = std::string(id);
  m.Label = acpModelLabel(name, id);
  // The provider is the part before the first colon: "p:m" gives "p". With the colon at position
  // 0, as in ":odd", it stays empty.
  if (auto colon = id.find(':'); colon != std::string_view::npos && colon > 0) m.Provider = std::string(id.substr(0, colon));
  // An exact comparison, so both ids must already be trimmed, as the two parsers do. They also
  // skip empty ids, so an empty currentID marks no default.
  m.Default = id == currentID;
  return m;
}

std::optional<std::vector<std::string>> acpResultTopLevelKeys(std::string_view raw) {
  json doc = json::parse(raw, nullptr, false);
  // Unlike decodeResult, this does not take null as an empty object.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string acpAgentInfoVersion(std::string_view raw) {
  auto doc = decodeResult(raw);
  if (!doc) return "";
  auto versionIn = [&](const char* name) -> std::string {
    auto it = doc->find(name);
    if (it == doc->end() || !it->is_object()) return "";
    std::string v;
    if (!textOf(*it, "version", v)) return "";
    return std::string(TrimSpace(v));
  };
  std::string v = versionIn("agentInfo");
  // A blank version in agentInfo also falls through to agent_info, not just a missing one.
  return v.empty() ? versionIn("agent_info") : v;
}

std::vector<std::string> replaceEnvValue(const std::vector<std::string>& env, std::string_view name,
                                          std::string_view value) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& e : env) {
    // An entry without '=' is compared as a whole, since find then returns npos and substr takes
    // the full text.
    std::string_view key = std::string_view(e).substr(0, e.find('='));
    if (!equalFold(key, name)) out.push_back(e);
  }
  out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

std::string inferCopilotProvider(std::string_view id) {
  if (id.starts_with("gpt-")) return "openai";
  // Accepts "o" plus digits, alone or followed by a dash: "o3" and "o4-mini" match, "omni" fails
  // at its second character and "o3x" at the x.
  if (id.size() > 1 && id[0] == 'o' && id[1] >= '0' && id[1] <= '9') {
    size_t i = 1;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
    if (i == id.size() || id[i] == '-') return "openai";
  }
  if (id.starts_with("claude-")) return "anthropic";
  if (id.starts_with("gemini-")) return "google";
  if (id.starts_with("grok-")) return "xai";
  return "";
}

kelm::Result<std::vector<Model>> discoverTraecliModels(const Context& ctx, const Command& cmd) {
  return discoverACPModels(ctx, cmd, baseOptions("traecli", "traecli", {"acp", "serve", "--yolo"}));
}

kelm::Result<std::vector<Model>> discoverQoderModels(const Context& ctx, const Command& cmd,
                                                     std::string_view defaultExecutable) {
  // The executable comes from the caller, but the temporary directories are named after "qoder"
  // whichever one is started.
  return discoverACPModels(ctx, cmd, baseOptions(std::string(defaultExecutable), "qoder", {"--yolo", "--acp"}));
}

kelm::Result<std::vector<Model>> discoverReasonixModels(const Context& ctx, const Command& cmd) {
  auto o = baseOptions("reasonix", "reasonix",
                       {"acp", "--profile", "balanced", "--planner", "auto", "--sandbox-network", "auto",
                        "--sandbox-bash", "auto", "--workspace-only"});
  o.StateDirEnv = "REASONIX_STATE_HOME";
  // raw is the session/new result, from which the annotation takes the session's thinking
  // settings.
  o.Annotate = [](std::vector<Model>& models, std::string_view raw) { annotateACPThinkingForSessionModel(models, raw); };
  return discoverACPModels(ctx, cmd, o);
}

kelm::Result<std::vector<Model>> discoverKiroModels(const Context& ctx, const Command& cmd) {
  return discoverACPModels(ctx, cmd, baseOptions("kiro-cli", "kiro", {"acp"}));
}

kelm::Result<Catalog> discoverCopilotModels(const Context& ctx, const Command& cmd) {
  auto models = discoverACPModels(ctx, cmd, baseOptions("copilot", "copilot", {"--acp"}));
  if (!models || models->empty()) return Catalog{.Models = shareList(copilotStaticModels()), .Fallback = true};
  for (auto& m : *models) {
    // A provider taken from an id prefix is kept; only ids without one, such as "gpt-5", are
    // inferred.
    if (m.Provider.empty()) m.Provider = inferCopilotProvider(m.ID);
  }
  return Catalog{.Models = shareList(std::move(*models))};
}

kelm::Result<Catalog> discoverDimModels(const Context& ctx, const Command& cmd) {
  auto models = discoverACPModels(ctx, cmd, baseOptions("dim", "dim", {"acp"}));
  if (!models || models->empty()) return Catalog{.Fallback = true};
  return Catalog{.Models = shareList(std::move(*models))};
}

}  // namespace kelm::agent
