/*
 * Runs pi and omp as child processes and turns what they print into Model lists. For pi, an RPC
 * exchange comes first and its decoded records go to piModelsFromRPC; if it reports failure, a
 * second run prints a table that parsePiModels reads. omp needs one run, whose JSON goes to
 * parseOmpModels. The discover functions own the children and their time limits, while the parsing
 * functions work only on their arguments and drop repeated ids, so the first occurrence keeps its
 * place.
 */
#include "agent/models/pi_models.h"

#include <set>

#include "agent/backends/pi/pi.h"
#include "agent/line_scanner.h"
#include "agent/models/claude_models.h"
#include "agent/models/text_listings.h"
#include "agent/models/thinking_levels.h"
#include "agent/process/process_tree.h"
#include "agent/process/run_owned.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/io.h"

namespace kelm::agent {

namespace {

constexpr Duration kPiRPCLimit = std::chrono::seconds(7);
constexpr Duration kPiTableLimit = std::chrono::seconds(8);
// Applies inside discoverPiModelsTable on top of the caller's context. By way of discoverPiModels
// the 8 s limit ends first, so this one matters for direct calls with a longer context or none.
constexpr Duration kPiTableInnerLimit = std::chrono::seconds(15);
constexpr Duration kOmpLimit = std::chrono::seconds(15);
constexpr Duration kPiRPCPipeGrace = std::chrono::seconds(1);
// These ids go out with the two requests and are matched against the answers.
constexpr std::string_view kStateID = "kelm-state";
constexpr std::string_view kModelsID = "kelm-models";

// A missing member and one of another type both read as "", so callers need a single emptiness
// test.
std::string piStringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Changes ASCII letters only; the bytes of multi-byte characters pass through unchanged.
std::string piLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // "\n" is not a separator here, because callers pass single lines.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

ThinkingLevel piLevel(const thinkingLevelName& n) { return {std::string(n.value), std::string(n.label), {}}; }

// Standard error kept in full up to the catalog limit.
std::shared_ptr<platform::CappedBufferWriter> captureStderr(platform::Cmd& cmd) {
  // The writer is shared: the command fills it during the run and the caller reads it afterwards.
  auto w = std::make_shared<platform::CappedBufferWriter>(kCatalogOutputLimit);
  cmd.Stderr = w;
  return w;
}

}  // namespace

kelm::Result<std::vector<Model>> discoverPiModels(const Context& ctx, const Command& cmd) {
  return discoverPiModelsWithin(ctx, cmd, kPiRPCLimit, kPiTableLimit);
}

kelm::Result<std::vector<Model>> discoverPiModelsWithin(const Context& ctx, const Command& cmd, Duration rpcLimit,
                                                        Duration tableLimit, Clock& clock) {
  const std::string exe = cmd.Path.empty() ? std::string("pi") : cmd.Path;
  // Looked up before either attempt, so a missing program fails at once and is not mistaken for a
  // failed RPC exchange.
  auto found = platform::LookPath(exe);
  if (!found) return Fail(Wrap(found.error(), "pi model discovery"));
  {
    Command named = cmd;
    named.Path = exe;
    auto [limited, cancel] = WithTimeout(ctx, rpcLimit, clock);
    auto [models, ok] = discoverPiModelsRPC(limited, named, *found);
    cancel();
    if (ok) return models;
  }
  // Derived from ctx and not from the spent RPC context, so the table gets its full time: with the
  // default limits the two attempts together may take about 15 s.
  auto [limited, cancel] = WithTimeout(ctx, tableLimit, clock);
  auto result = discoverPiModelsTable(limited, cmd);
  cancel();
  return result;
}

std::optional<piRPCModel> decodePiRPCModel(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  // Members of the wrong type become empty or false instead of rejecting the record;
  // piModelsFromRPC later skips models without an id or provider.
  piRPCModel m{.id = piStringMember(j, "id"),
               .name = piStringMember(j, "name"),
               .provider = piStringMember(j, "provider"),
               .reasoning = boolMember(j, "reasoning")};
  if (auto it = j.find("thinkingLevelMap"); it != j.end() && it->is_object()) {
    // Only null or not null is kept: {"high": null, "max": "x"} gives (high, false) and (max,
    // true).
    for (const auto& [k, v] : it->items()) m.thinkingLevelMap.emplace_back(k, !v.is_null());
  }
  return m;
}

std::pair<std::vector<Model>, bool> discoverPiModelsRPC(const Context& ctx, const Command& cmd,
                                                        const std::string& resolvedPath) {
  const std::vector<std::string> args = {
      "--mode", "rpc", "--no-session", "--no-skills", "--no-prompt-templates", "--no-context-files"};
  // The routing notice is the daemon's business, not the caller's.
  const Logger processLog = DefaultLogger();
  resolvedCommand rc = cmd.execVia(
      ctx,
      [](const std::string& e, const std::string& res, const std::vector<std::string>& a, const Logger* l) {
        return choosePiInvocation(e, res, a, l);
      },
      resolvedPath, args, &processLog);
  platform::Cmd& child = *rc.cmd;
  hideAgentWindow(child);
  child.WaitDelay = kPiRPCPipeGrace;
  auto in = child.StdinPipe();
  if (!in) return {{}, false};
  auto out = child.StdoutPipe();
  if (!out) {
    (*in)->Close();
    return {{}, false};
  }
  if (!startOwnedProcessTree(child, &processLog)) {
    (*in)->Close();
    return {{}, false};
  }
  // Releases the process group on every return after a successful start. It is declared after rc,
  // so it is destroyed first, while the child it refers to still exists.
  struct treeRelease {
    platform::Cmd& c;
    ~treeRelease() { releaseProcessGroup(c); }
  } release{child};

  // Each request is one JSON object on a line of its own, and both are written before any answer
  // is read.
  const std::string requests = nlohmann::json{{"id", kStateID}, {"type", "get_state"}}.dump() + "\n" +
                               nlohmann::json{{"id", kModelsID}, {"type", "get_available_models"}}.dump() + "\n";
  // The child is already running here, so it has to be waited for before returning.
  if (!(*in)->Write(requests)) {
    (*in)->Close();
    (void)child.Wait();
    return {{}, false};
  }

  std::shared_ptr<platform::PipeReader> reader = *out;
  // The lambda holds its own reference to the reader, which is used again below to drain the
  // output.
  lineScanner sc([reader](char* buf, size_t n) { return reader->Read(buf, n); }, kLineBufferInitial, kLineBufferMax);
  bool haveState = false, haveModels = false;
  std::optional<piRPCModel> current;
  std::string thinkingLevel;
  std::vector<piRPCModel> listed;
  // The two answers may come in either order.
  while (!(haveState && haveModels)) {
    auto line = sc.Next();
    if (!line) break;
    auto doc = ParseJSONLenient(*line);
    // Lines that are not JSON objects, and messages of a type other than "response", are passed
    // over without ending the exchange.
    if (doc.is_discarded() || !doc.is_object() || piStringMember(doc, "type") != "response") continue;
    const std::string id = piStringMember(doc, "id"), command = piStringMember(doc, "command");
    const bool success = boolMember(doc, "success");
    auto data = doc.find("data");
    // Either the id or the command name identifies an answer, so one that lacks the id still
    // counts.
    if (id == kStateID || command == "get_state") {
      // Set even for an unsuccessful answer, since waiting longer would bring nothing. The models
      // are then listed without a default.
      haveState = true;
      if (success && data != doc.end() && data->is_object()) {
        if (auto m = data->find("model"); m != data->end() && !m->is_null()) current = decodePiRPCModel(*m);
        thinkingLevel = piStringMember(*data, "thinkingLevel");
      }
    } else if (id == kModelsID || command == "get_available_models") {
      haveModels = true;
      if (success && data != doc.end() && data->is_object()) {
        if (auto ms = data->find("models"); ms != data->end() && ms->is_array()) {
          // A further models answer replaces the earlier list instead of adding to it.
          listed.clear();
          for (const auto& m : *ms) {
            if (auto d = decodePiRPCModel(m)) listed.push_back(std::move(*d));
          }
        }
      }
    }
  }
  // Closed input ends a well-behaved pi; one that keeps running is killed at
  // the limit while its output is drained.
  (*in)->Close();
  // Scratch space for output that is read and thrown away. Reading to the end keeps the child from
  // blocking on a full pipe while it is being waited for.
  std::string sink(64 * 1024, '\0');
  for (;;) {
    auto n = reader->Read(sink.data(), sink.size());
    if (!n || *n == 0) break;
  }
  auto waited = child.Wait();
  // A failed exit counts only while ctx is still live. A child killed at the limit after it had
  // listed its models still yields them.
  if (!waited && !ctx.Done()) return {{}, false};
  if (listed.empty()) return {{}, false};
  return {piModelsFromRPC(listed, current, thinkingLevel), true};
}

std::vector<Model> piModelsFromRPC(const std::vector<piRPCModel>& models, const std::optional<piRPCModel>& current,
                                   std::string_view thinkingLevel) {
  // Stays empty when the current model is unknown. A key contains at least a "/", so no model then
  // becomes the default.
  std::string currentKey;
  if (current && !current->provider.empty() && !current->id.empty()) currentKey = current->provider + "/" + current->id;
  std::vector<Model> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : models) {
    const std::string provider(TrimSpace(m.provider)), id(TrimSpace(m.id));
    if (provider.empty() || id.empty()) continue;
    std::string key = provider + "/" + id;
    if (!seen.insert(key).second) continue;
    Model model{.ID = key, .Label = key, .Provider = provider, .Default = key == currentKey};
    if (m.reasoning) {
      std::vector<ThinkingLevel> levels;
      for (const auto& level : piThinkingLevelLabels) {
        // Three states: unset when the map does not name the level, otherwise whether its value is
        // non-null.
        std::optional<bool> named;
        for (const auto& [name, nonNull] : m.thinkingLevelMap) {
          if (name == level.value) named = nonNull;
        }
        const bool optIn = level.value == "xhigh" || level.value == "max";
        // An explicit entry decides; without one, every level but the opt-in ones is kept. With
        // {"high": null, "max": "x"}, "high" is dropped, "max" is kept and "xhigh", which is not
        // named, is left out.
        if (named ? *named : !optIn) levels.push_back(piLevel(level));
      }
      if (!levels.empty()) {
        model.Thinking = ModelThinking{.SupportedLevels = std::move(levels)};
        if (model.Default) {
          for (const auto& l : model.Thinking->SupportedLevels) {
            // The default level is set only when the reported level is among the supported ones;
            // otherwise it stays empty.
            if (l.Value == thinkingLevel) model.Thinking->DefaultLevel = l.Value;
          }
        }
      }
    }
    out.push_back(std::move(model));
  }
  return out;
}

// The first group matches anywhere in the line, the second only at its start, both without regard
// to ASCII case. "Warning: old config" is noise, but a line with "warning:" in the middle is not
// noise for that reason.
bool isPiDiscoveryNoise(std::string_view trimmedLine) {
  const std::string l = piLower(trimmedLine);
  for (std::string_view part :
       {"no models match pattern", "`", "--help", "usage:", "unknown flag", "unknown command"}) {
    if (l.find(part) != std::string::npos) return true;
  }
  for (std::string_view start : {"warning:", "error:", "info:"}) {
    if (l.starts_with(start)) return true;
  }
  return false;
}

// Reduces the accepted line forms to "provider/model". Ids such as "/gpt" or "openai/" are
// dropped, as the text before or after their only slash is empty.
std::vector<Model> parsePiModels(std::string_view text) {
  std::vector<Model> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : listingLines(text)) {
    if (line.empty() || isPiDiscoveryNoise(line)) continue;
    const auto f = fieldsOf(line);
    // The header is recognised by its first field in any letter case.
    if (piLower(f[0]) == "provider") continue;
    std::string id;
    // Without a separator the first two columns form the id: "openai gpt-5 200K" gives
    // "openai/gpt-5". With one, the first field is the id by itself and the other columns are
    // ignored.
    if (f[0].find_first_of(":/") == std::string_view::npos) {
      if (f.size() < 2) continue;
      id = std::string(f[0]) + "/" + std::string(f[1]);
    } else {
      id = std::string(f[0]);
      // "openai:gpt-5" becomes "openai/gpt-5", so both spellings count as one model in the repeat
      // check below.
      if (auto colon = id.find(':'); colon != std::string::npos) id[colon] = '/';
    }
    // A provider part and a model part are both needed.
    if (id.find('/', 1) == std::string::npos || id.find('/') + 1 == id.size()) continue;
    if (!seen.insert(id).second) continue;
    out.push_back(Model{.ID = id, .Label = id, .Provider = id.substr(0, id.find('/'))});
  }
  return out;
}

kelm::Result<std::vector<Model>> discoverPiModelsTable(const Context& ctx, const Command& given) {
  Command cmd = given;
  if (cmd.Path.empty()) cmd.Path = "pi";
  auto [limited, cancel] = WithTimeout(ctx, kPiTableInnerLimit);
  auto child = cmd.exec(limited, {"--list-models"});
  hideAgentWindow(*child);
  auto stderrText = captureStderr(*child);
  auto [out, err] = outputOwned(*child, cmd.logger ? &*cmd.logger : nullptr, kCatalogOutputLimit);
  cancel();
  // Standard error is used only when standard output is blank; the two are not mixed.
  std::string text = TrimSpace(out).empty() ? stderrText->String() : out;
  std::vector<Model> models = parsePiModels(text);
  // Models that were found win over a failed run, and a successful run without models gives an
  // empty list, not an error.
  if (!models.empty() || !err) return models;
  return Fail(WrapWithText(
      err, fmt::format("pi model discovery: RPC probe failed; --list-models: {}: {}", err.Message(), TrimSpace(text))));
}

kelm::Result<std::vector<Model>> discoverOmpModels(const Context& ctx, const Command& given) {
  const std::string exe = given.Path.empty() ? std::string("omp") : given.Path;
  auto found = platform::LookPath(exe);
  if (!found) return Fail(Wrap(found.error(), "omp model discovery"));
  Command cmd = given;
  // The resolved path replaces the name, so the run uses the very program that the lookup found.
  cmd.Path = *found;
  auto [limited, cancel] = WithTimeout(ctx, kOmpLimit);
  auto child = cmd.exec(limited, {"models", "--json"});
  hideAgentWindow(*child);
  auto stderrText = captureStderr(*child);
  auto [out, err] = outputOwned(*child, cmd.logger ? &*cmd.logger : nullptr, kCatalogOutputLimit);
  cancel();
  // Unlike the pi table, a failed run is an error here even when it printed something to standard
  // output.
  if (err) {
    return Fail(
        WrapWithText(err, fmt::format("omp models --json: {}: {}", err.Message(), TrimSpace(stderrText->String()))));
  }
  return parseOmpModels(out);
}

std::vector<Model> parseOmpModels(std::string_view output) {
  auto doc = ParseJSONLenient(output);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto list = doc.find("models");
  // Output of another shape gives an empty list, which the caller cannot tell from an empty
  // catalog.
  if (list == doc.end() || !list->is_array()) return {};
  std::vector<Model> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const std::string id(TrimSpace(piStringMember(e, "id")));
    if (id.empty()) continue;
    const std::string provider(TrimSpace(piStringMember(e, "provider")));
    const std::string selector(TrimSpace(piStringMember(e, "selector")));
    // With provider "openai" and id "gpt-5" the key is "openai/gpt-5"; a selector would replace it
    // entirely, and without a provider it is just "gpt-5". Repeats are judged by this key, not by
    // the id.
    std::string key = !selector.empty() ? selector : !provider.empty() ? provider + "/" + id : id;
    if (!seen.insert(key).second) continue;
    std::string label(TrimSpace(piStringMember(e, "name")));
    if (label.empty()) label = key;
    auto thinking = e.find("thinking");
    out.push_back(Model{.ID = key,
                        .Label = std::move(label),
                        .Provider = provider,
                        .Thinking = ompThinkingFromCatalogEntry(boolMember(e, "reasoning"),
                                                                thinking == e.end() ? nullptr : &*thinking)});
  }
  return out;
}

std::optional<ModelThinking> ompThinkingFromCatalogEntry(bool reasoning, const nlohmann::json* thinking) {
  if (!reasoning) return std::nullopt;
  // "off" is allowed from the start, so a reasoning model whose effort list is missing or
  // malformed can still offer it.
  std::set<std::string, std::less<>> allowed = {"off"};
  for (const auto& e : parseOmpEfforts(thinking)) allowed.emplace(TrimSpace(e));
  ModelThinking t;
  // Walking the pi level table instead of the efforts gives the levels the table's order and drops
  // effort names the table does not have.
  for (const auto& level : piThinkingLevelLabels) {
    if (allowed.contains(level.value)) t.SupportedLevels.push_back(piLevel(level));
  }
  return t;
}

std::vector<std::string> parseOmpEfforts(const nlohmann::json* thinking) {
  if (!thinking || !thinking->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *thinking) {
    // One entry that is not a string voids the whole list: ["low", 3] gives nothing, not "low".
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace kelm::agent
