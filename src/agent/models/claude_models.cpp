/*
 * Finds the models that the claude CLI offers. It first sends the CLI a list_models control
 * request, scans its output lines for the matching reply, and turns the entries into available and
 * unavailable models. If that fails, it takes the built-in list and derives thinking levels from
 * the CLI's help text. Two stores shared by the process save repeated work: a memo of command and
 * version pairs that do not support the request, and a cache of parsed help. Both are passed in
 * through the deps, along with the clock and the time limits.
 */
#include "agent/models/claude_models.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "agent/models/catalog.h"
#include "agent/process/run_owned.h"
#include "agent/version.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

constexpr std::string_view kClaudeDefaultCommand = "claude";
// Must equal the request_id inside the request text below, since replies with another id are
// skipped.
constexpr std::string_view kRequestID = "kelm-list-models";
// Fixed, so encoding cannot fail.
constexpr std::string_view kListModelsRequest =
    R"({"type":"control_request","request_id":"kelm-list-models","request":{"subtype":"list_models"}})";

struct effortLabel {
  std::string_view value, label;
};
// Shared by the live list and the help text, so known values get the same label on both paths.
constexpr effortLabel kClaudeEffortLabels[] = {
    {"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"xhigh", "Extra high"}, {"max", "Max"},
};

std::optional<std::string_view> claudeEffortLabel(std::string_view value) {
  for (const auto& row : kClaudeEffortLabels) {
    if (row.value == value) return row.label;
  }
  return std::nullopt;
}

Command withDefaultPath(const Command& cmd) {
  // Works on a copy, so the caller's command keeps its empty path. Applying it twice changes
  // nothing, which lets the functions below call it whether or not their caller already did.
  Command c = cmd;
  if (c.Path.empty()) c.Path = std::string(kClaudeDefaultCommand);
  return c;
}

// Gives null when the command has no logger. The pointer refers into cmd and must not outlive it.
const Logger* loggerOf(const Command& cmd) { return cmd.logger ? &*cmd.logger : nullptr; }

// A failed detection becomes "", which the memo takes as unknown and neither stores nor matches.
std::string detectVersionOrEmpty(const Context& ctx, const Command& cmd) {
  auto v = DetectVersion(ctx, cmd);
  return v ? *v : std::string();
}

// Member readers with Go's decoding rules: absent or null leaves the zero
// value; any other type makes the whole document unreadable.
bool claudeModelsReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A return of false means a wrong type, not a false flag; out is left alone when the key is absent
// or null.
bool readBool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readModelInfo(const nlohmann::json& v, claudeModelInfo& out) {
  // A null entry is accepted as an empty record; having no id, it is skipped when the models are
  // built.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!claudeModelsReadString(v, "value", out.Value) || !claudeModelsReadString(v, "resolvedModel", out.ResolvedModel) ||
      !claudeModelsReadString(v, "displayName", out.DisplayName) || !claudeModelsReadString(v, "description", out.Description) ||
      !readBool(v, "supportsEffort", out.SupportsEffort) || !readBool(v, "disabled", out.Disabled)) {
    return false;
  }
  if (auto it = v.find("supportedEffortLevels"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& level : *it) {
      if (level.is_null()) {
        // A null level is kept as an empty string here and dropped later by
        // claudeThinkingFromInfo.
        out.SupportedEffortLevels.emplace_back();
        continue;
      }
      if (!level.is_string()) return false;
      out.SupportedEffortLevels.push_back(level.get<std::string>());
    }
  }
  return true;
}

// One output line as a control response; none when it is not one.
struct controlResponse {
  std::string type, subtype, requestID, error;
  std::vector<claudeModelInfo> models;
};

// Only the nested shape is checked here; type, subtype and request id are judged by
// parseClaudeModelCatalog. A missing or null response still gives a result, with the remaining
// members empty.
std::optional<controlResponse> readControlResponse(std::string_view line) {
  auto doc = ParseJSON(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  controlResponse out;
  if (!claudeModelsReadString(*doc, "type", out.type)) return std::nullopt;
  auto resp = doc->find("response");
  if (resp == doc->end() || resp->is_null()) return out;
  if (!resp->is_object()) return std::nullopt;
  if (!claudeModelsReadString(*resp, "subtype", out.subtype) || !claudeModelsReadString(*resp, "request_id", out.requestID) ||
      !claudeModelsReadString(*resp, "error", out.error)) {
    return std::nullopt;
  }
  auto inner = resp->find("response");
  if (inner == resp->end() || inner->is_null()) return out;
  if (!inner->is_object()) return std::nullopt;
  auto models = inner->find("models");
  if (models == inner->end() || models->is_null()) return out;
  if (!models->is_array()) return std::nullopt;
  for (const auto& m : *models) {
    claudeModelInfo info;
    // One unreadable entry rejects the whole line, so a partly understood list is not passed on as
    // complete.
    if (!readModelInfo(m, info)) return std::nullopt;
    out.models.push_back(std::move(info));
  }
  return out;
}

}  // namespace

const Error& errClaudeListModelsUnsupported() {
  // A single shared object, so that Is can recognise it inside wrapped errors.
  static const Error e = Error::New("claude CLI does not support the list_models control request");
  return e;
}

bool claudeListModelsMemo::knownUnsupported(const std::string& command, const std::string& cliVersion) {
  // Without a version the entry could not tell an upgraded CLI from the old one, so such a command
  // counts as not known and is asked again.
  if (cliVersion.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = until_.find({command, cliVersion});
  // The entry still holds at the exact moment of expiry and ends after it. Expired entries are not
  // erased here; remember overwrites them.
  return it != until_.end() && !(clock_.Now() > it->second);
}

void claudeListModelsMemo::remember(const std::string& command, const std::string& cliVersion) {
  if (cliVersion.empty()) return;
  TimePoint end = clock_.Now() + kTTL;
  std::lock_guard lock(mu_);
  // Remembering the same pair again replaces its end time, so the period starts afresh.
  until_.insert_or_assign({command, cliVersion}, end);
}

claudeListModelsMemo& processClaudeListModelsMemo() {
  // Never destroyed: a worker may still list models while the process exits.
  static claudeListModelsMemo* memo = new claudeListModelsMemo(RealClock());
  return *memo;
}

bool claudeListModelsKnownUnsupported(const std::string& command, const std::string& cliVersion) {
  return processClaudeListModelsMemo().knownUnsupported(command, cliVersion);
}

void rememberClaudeListModelsUnsupported(const std::string& command, const std::string& cliVersion) {
  processClaudeListModelsMemo().remember(command, cliVersion);
}

const claudeCatalogDeps& claudeCatalogDeps::process() {
  // Names only the two shared stores; the clock and limits keep the defaults of their members. The
  // static lives as long as the process, so callers may hold the reference.
  static const claudeCatalogDeps deps{.memo = &processClaudeListModelsMemo(), .thinking = &processThinkingCache()};
  return deps;
}

// Never reports an error: when the live list cannot be had, the static catalog is returned and
// marked Fallback.
Catalog discoverClaudeCatalog(const Context& ctx, const Command& given, const claudeCatalogDeps& deps) {
  Command cmd = withDefaultPath(given);
  std::string version = detectVersionOrEmpty(ctx, cmd);
  // Taken after the default path is filled in, so an empty path and an explicit "claude" lead to
  // the same key.
  std::string key = cmd.cacheKey();
  if (!deps.memo->knownUnsupported(key, version)) {
    auto live = discoverClaudeModels(ctx, cmd, deps);
    if (live) {
      return Catalog{.Models = shareList(std::move(live->first)), .Unavailable = shareList(std::move(live->second))};
    }
    // Only the "unsupported" error is remembered. A timeout or another failure may pass, so the
    // next call tries the live list again.
    if (Is(live.error(), errClaudeListModelsUnsupported())) deps.memo->remember(key, version);
    if (const Logger* log = loggerOf(cmd)) {
      log->Debug("claude model discovery failed, using static catalog", {{"error", live.error()}});
    }
  }
  return claudeStaticCatalog(ctx, cmd, deps);
}

kelm::Result<std::pair<std::vector<Model>, std::vector<UnavailableModel>>> discoverClaudeModels(
    const Context& ctx, const Command& cmd, const claudeCatalogDeps& deps) {
  auto out = runClaudeListModels(ctx, cmd, deps);
  if (!out) return Fail(out.error());
  auto infos = parseClaudeModelCatalog(*out);
  if (!infos) return Fail(infos.error());
  auto models = claudeModelsFromInfos(*infos);
  // A reply with nothing but disabled or blank entries counts as a failure, which sends the caller
  // to the static catalog.
  if (models.first.empty()) return Fail(Errorf("claude list_models returned no usable models"));
  return models;
}

// Returns the raw output, which may hold other stream lines besides the reply.
kelm::Result<std::string> runClaudeListModels(const Context& ctx, const Command& given,
                                              const claudeCatalogDeps& deps) {
  Command cmd = withDefaultPath(given);
  auto [limited, cancel] = WithTimeout(ctx, deps.listModelsLimit, *deps.clock);
  auto child = cmd.exec(limited, {"--print", "--verbose", "--input-format", "stream-json", "--output-format",
                                  "stream-json", "--strict-mcp-config"});
  // The input format is one JSON document per line, so the newline completes the request.
  child->StdinData = std::string(kListModelsRequest) + "\n";
  hideAgentWindow(*child);
  auto [out, err] = outputOwned(*child, loggerOf(cmd), kCatalogOutputLimit);
  // Called before the error check, so the timeout is released on failure as well.
  cancel();
  if (err) return Fail(std::move(err));
  return out;
}

// The first reply with the right type and request id decides the result. Blank lines, unreadable
// lines and other messages are passed over.
kelm::Result<std::vector<claudeModelInfo>> parseClaudeModelCatalog(std::string_view output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // The last line may lack a newline: end becomes the size, start goes one past it and the loop
    // stops.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = TrimSpace(output.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto resp = readControlResponse(line);
    if (!resp || resp->type != "control_response" || resp->requestID != kRequestID) continue;
    if (resp->subtype == "success") return std::move(resp->models);
    std::string message = TrimSpaceCopy(resp->error);
    // A reply without error text is described by its subtype, so the message still says something.
    if (message.empty()) message = resp->subtype;
    // Older CLIs are recognised by this phrase, in any letter case. The shared error is wrapped
    // with the CLI's message, so Is still matches it and the memo can be filled.
    if (AsciiToLower(message).find("unsupported control request subtype") != std::string::npos) {
      return Fail(WrapWithText(errClaudeListModelsUnsupported(),
                               errClaudeListModelsUnsupported().Message() + ": " + message));
    }
    return Fail(Errorf("claude list_models failed: {}", message));
  }
  return Fail(Errorf("claude list_models produced no control response"));
}

std::string claudeModelID(const claudeModelInfo& info) {
  // The resolved id is preferred because Value may be an alias such as "default"; Value serves
  // when there is no resolved id.
  std::string id = TrimSpaceCopy(info.ResolvedModel);
  return id.empty() ? TrimSpaceCopy(info.Value) : id;
}

std::string claudeModelLabel(const claudeModelInfo& info) {
  std::string label = TrimSpaceCopy(info.DisplayName);
  // An entry without a display name shows its id, so the label is empty only if the id is too.
  return label.empty() ? claudeModelID(info) : label;
}

// Gives none, not an empty record, when effort is unsupported or no level survives trimming.
std::optional<ModelThinking> claudeThinkingFromInfo(const claudeModelInfo& info) {
  if (!info.SupportsEffort || info.SupportedEffortLevels.empty()) return std::nullopt;
  ModelThinking thinking;
  for (const auto& raw : info.SupportedEffortLevels) {
    std::string value = TrimSpaceCopy(raw);
    if (value.empty()) continue;
    std::string label;
    if (auto known = claudeEffortLabel(value)) {
      label = std::string(*known);
    } else {
      label = value;
      // The value is not empty here, so label[0] exists. Only an ASCII lowercase letter is raised:
      // "turbo" becomes "Turbo".
      if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    }
    thinking.SupportedLevels.push_back(ThinkingLevel{.Value = value, .Label = std::move(label)});
  }
  if (thinking.SupportedLevels.empty()) return std::nullopt;
  return thinking;
}

// Keeps the order of the CLI. At most one model ends up as the default, and each id appears once
// among the available models; the unavailable list is not checked for repeats.
std::pair<std::vector<Model>, std::vector<UnavailableModel>> claudeModelsFromInfos(
    const std::vector<claudeModelInfo>& infos) {
  std::vector<Model> models;
  std::vector<UnavailableModel> unavailable;
  const claudeModelInfo* defaultEntry = nullptr;
  // The pointer refers into models, and a later push_back can invalidate it, so use it at once.
  auto listed = [&](const std::string& id) -> Model* {
    for (auto& m : models) {
      if (m.ID == id) return &m;
    }
    return nullptr;
  };
  for (const auto& info : infos) {
    std::string id = claudeModelID(info);
    if (id.empty()) continue;
    if (TrimSpaceCopy(info.Value) == "default") {
      // The "default" entry is an alias, not a model of its own, so it is set aside until the
      // other entries are in. If there are several, the last one counts. This test comes before
      // the Disabled test, so a disabled default is not listed as unavailable.
      defaultEntry = &info;
      continue;
    }
    if (info.Disabled) {
      unavailable.push_back(
          UnavailableModel{.ID = id, .Label = claudeModelLabel(info), .Reason = TrimSpaceCopy(info.Description)});
      continue;
    }
    // The first entry for an id wins; a later one with the same id is dropped with its label and
    // levels.
    if (listed(id)) continue;
    models.push_back(Model{
        .ID = id, .Label = claudeModelLabel(info), .Provider = "anthropic", .Thinking = claudeThinkingFromInfo(info)});
  }
  // If "default" resolves to "m1" and m1 is already listed, m1 is just marked. If m1 is not
  // listed, it is appended as the default, unless the entry is disabled. An unresolved entry is
  // appended under the id "default".
  if (defaultEntry) {
    std::string id = claudeModelID(*defaultEntry);
    if (Model* m = listed(id)) {
      m->Default = true;
    } else if (!defaultEntry->Disabled) {
      models.push_back(Model{.ID = id,
                             .Label = claudeModelLabel(*defaultEntry),
                             .Provider = "anthropic",
                             .Default = true,
                             .Thinking = claudeThinkingFromInfo(*defaultEntry)});
    }
  }
  return {std::move(models), std::move(unavailable)};
}

Catalog claudeStaticCatalog(const Context& ctx, const Command& cmd, const claudeCatalogDeps& deps) {
  std::vector<Model> models = claudeStaticModels();
  // Must run before models is moved into the catalog, since it writes the thinking data into that
  // list.
  auto flag = annotateClaudeThinking(ctx, models, cmd, deps);
  return Catalog{.Models = shareList(std::move(models)), .Fallback = true, .CLIThinkingLevels = std::move(flag)};
}

// Fills in the models from the picker levels and returns the flag values separately. An unset
// result means the accepted values are not known, while an empty list means the CLI has no effort
// flag.
std::optional<std::vector<std::string>> annotateClaudeThinking(const Context& ctx, std::vector<Model>& models,
                                                               const Command& cmd, const claudeCatalogDeps& deps) {
  claudeEffortHelp help = loadClaudeEffortHelp(ctx, cmd, deps);
  std::vector<ThinkingLevel> levels = help.picker ? claudeThinkingLevels(*help.picker) : std::vector<ThinkingLevel>{};
  // Without picker levels the models keep no thinking data, so no choice is offered.
  if (!levels.empty()) {
    for (auto& m : models) m.Thinking = ModelThinking{.SupportedLevels = levels, .DefaultLevel = "medium"};
  }
  return help.flag;
}

claudeEffortHelp loadClaudeEffortHelp(const Context& ctx, const Command& given, const claudeCatalogDeps& deps) {
  Command cmd = withDefaultPath(given);
  std::string version = detectVersionOrEmpty(ctx, cmd);
  std::string key = cmd.cacheKey();
  // A hit avoids starting the CLI for its help text; the version in the key makes an upgraded CLI
  // be read again.
  if (auto hit = deps.thinking->get(std::string(kClaudeDefaultCommand), key, version)) return *hit;
  claudeEffortHelp help = readClaudeEffortHelp(ctx, cmd, deps);
  // The guess made after a failed help run is handed to the cache in the same way as parsed help.
  deps.thinking->put(std::string(kClaudeDefaultCommand), key, version, help);
  return help;
}

claudeEffortHelp readClaudeEffortHelp(const Context& ctx, const Command& given, const claudeCatalogDeps& deps) {
  Command cmd = withDefaultPath(given);
  auto [limited, cancel] = WithTimeout(ctx, deps.helpLimit, *deps.clock);
  auto child = cmd.exec(limited, {"--help"});
  hideAgentWindow(*child);
  // Collects standard output and standard error together, so the help is found whichever stream it
  // is printed to.
  auto [out, err] = combinedOutputOwned(*child, loggerOf(cmd), kCatalogOutputLimit);
  cancel();
  // When the help cannot be read, the picker offers three levels and flag stays unset, since
  // nothing was learned about the accepted values.
  if (err) return claudeEffortHelp{.picker = std::vector<std::string>{"low", "medium", "high"}};
  return claudeEffortHelpFromText(out);
}

// Tells three cases apart: listed values fill both flag and picker; no mention of --effort gives
// an empty flag list and no picker; a mention without a readable list gives five picker levels and
// leaves flag unset.
claudeEffortHelp claudeEffortHelpFromText(std::string_view text) {
  std::vector<std::string> values = parseClaudeEffortHelp(text);
  if (!values.empty()) return claudeEffortHelp{.flag = values, .picker = values};
  if (text.find("--effort") == std::string_view::npos) return claudeEffortHelp{.flag = std::vector<std::string>{}};
  return claudeEffortHelp{.picker = std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}};
}

std::vector<std::string> parseClaudeEffortHelp(std::string_view text) {
  // Matches for example "--effort <level> Effort level for the session (low, high)" and captures
  // "low, high". The placeholder and the description are optional, but a description must begin
  // with "Effort level". The static keeps the pattern compiled between calls.
  static const RE2 re(R"(--effort\s*(?:<[^>]+>)?\s*(?:Effort level[^(]*)?\(([^)]+)\))");
  std::string list;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &list)) return {};
  std::vector<std::string> values;
  size_t start = 0;
  // For "low, high" the pieces are "low" and " high", trimmed to "high"; then start is 10, past
  // the size of 9, and the loop ends. Empty pieces, as after a trailing comma, are dropped.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string piece = TrimSpaceCopy(std::string_view(list).substr(start, comma - start));
    if (!piece.empty()) values.push_back(std::move(piece));
    start = comma + 1;
  }
  return values;
}

std::vector<ThinkingLevel> claudeThinkingLevels(const std::vector<std::string>& values) {
  std::vector<ThinkingLevel> levels;
  levels.reserve(values.size());
  for (const auto& v : values) {
    auto known = claudeEffortLabel(v);
    // Values outside the label table get a label from TitleWords, so a level new to the CLI can
    // still be shown.
    levels.push_back(ThinkingLevel{.Value = v, .Label = known ? std::string(*known) : TitleWords(v)});
  }
  return levels;
}

}  // namespace kelm::agent
