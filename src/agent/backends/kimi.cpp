/*
 * Runs the kimi agent on the shared ACP session template: Execute passes a spec of fixed settings
 * and two hooks, and the template calls back into the code here. One hook asks for the thinking
 * level before the prompt; the other turns token counts into a map by model. When the protocol
 * gave no counts, that second hook finds the session root, lists the session's wire logs, drops
 * those older than the run and adds up their records. A root, log or line that cannot be used adds
 * nothing and raises no error.
 */
#include "agent/backends/kimi.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/acp/acp_effort.h"
#include "agent/line_scanner.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::agent {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kKimi = "kimi";

// D7: the thinking level through the session's "thinking" option. Only
// logs: the prompt goes out whatever the agent answers.
void applyKimiThinkingLevel(acpSessionRun& run) {
  const std::string& level = run.opts.ThinkingLevel;
  if (level.empty()) return;
  auto answer = run.request("session/set_config_option",
                            ojson{{"sessionId", run.sessionID}, {"configId", "thinking"}, {"value", level}});
  if (!answer) {
    run.log.Warn("kimi rejected the thinking level request; sending the prompt anyway",
                 {{"requested_level", level}, {"effective_level", "unchanged"}, {"error", answer.error()}});
    return;
  }
  // An accepted request is not yet a confirmation: the answer must show the option at exactly this
  // value. "High" for "high" ends in the warning below.
  auto current = acpConfigOptionCurrentValue(*answer, "thinking");
  if (current && *current == level) {
    run.log.Info("kimi session thinking level confirmed", {{"level", level}});
    return;
  }
  run.log.Warn("kimi did not confirm the requested thinking level; sending the prompt anyway",
               {{"requested_level", level}, {"effective_level", current ? *current : std::string("unknown")}});
}

// D13: the protocol's token counts when it gave any; else the session logs,
// with the protocol's cost under the model key.
kimiUsageMap kimiUsage(acpSessionRun& run, const TokenUsage& acc) {
  const std::string key = run.modelKey();
  // One non-zero count is enough to take the protocol's numbers whole, so they are never added to
  // those of the logs. A cost alone does not count.
  if (acc.InputTokens > 0 || acc.OutputTokens > 0 || acc.CacheReadTokens > 0 || acc.CacheWriteTokens > 0) {
    return {{key, acc}};
  }
  std::string home;
  if (auto it = run.cfg.Env.find("KIMI_CODE_HOME"); it != run.cfg.Env.end()) home = it->second;
  kimiUsageMap usage = scanKimiSessionUsage(run.start, home, run.sessionID, !run.opts.ResumeSessionID.empty(), key);
  // Log records carry no cost, so nothing is overwritten here. If no record fell under key, this
  // creates an entry with the cost alone.
  if (acc.CostUSDTicks > 0) usage[key].CostUSDTicks = acc.CostUSDTicks;
  return usage;
}

bool kimiIsDir(const std::string& p) {
  auto info = platform::Stat(p);
  return info && info->IsDir();
}

// The directories inside dir, in name order; none when it cannot be listed.
std::vector<std::string> subdirectories(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    std::string p = platform::JoinPath({dir, name});
    if (kimiIsDir(p)) out.push_back(std::move(p));
  }
  return out;
}

// A JSON integer as int64; absent or null is 0. False for another type.
bool kimiReadInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  out = 0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // The JSON library calls unsigned values integers too, so they are handled apart: one above
  // INT64_MAX would turn negative in the cast and is refused. 3.0 is a float and is refused as
  // well.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  return false;
}

// What the sum needs from one log line. time is in milliseconds since the epoch, 0 when absent; an
// empty model means the caller's model key.
struct wireRecord {
  int64_t time = 0;
  std::string model;
  TokenUsage usage;
};

// A field of the wrong type voids the whole record, so a damaged line never adds part of its
// counts. Absent fields read as zero or empty.
std::optional<wireRecord> decodeWireRecord(std::string_view line) {
  auto v = ParseJSONLenient(line);
  if (!v.is_object()) return std::nullopt;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string() || type->get<std::string>() != "usage.record") return std::nullopt;
  wireRecord r;
  if (!kimiReadInt(v, "time", r.time)) return std::nullopt;
  if (auto m = v.find("model"); m != v.end() && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    r.model = m->get<std::string>();
  }
  if (auto u = v.find("usage"); u != v.end() && !u->is_null()) {
    if (!u->is_object()) return std::nullopt;
    if (!kimiReadInt(*u, "inputOther", r.usage.InputTokens) || !kimiReadInt(*u, "output", r.usage.OutputTokens) ||
        !kimiReadInt(*u, "inputCacheRead", r.usage.CacheReadTokens) ||
        !kimiReadInt(*u, "inputCacheCreation", r.usage.CacheWriteTokens)) {
      return std::nullopt;
    }
  }
  return r;
}

}  // namespace

std::string kimiToolNameFromTitle(const std::string& title) {
  std::string_view t = TrimSpace(title);
  if (t.empty()) return "";
  // A leading colon cuts nothing, so ":Read" becomes ":read". The second trim is for "Read : a",
  // which leaves a blank before the colon.
  if (size_t colon = t.find(':'); colon != std::string_view::npos && colon > 0) t = TrimSpace(t.substr(0, colon));
  std::string lower = ToLower(t);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"bash", "terminal"},        {"shell", "terminal"},       {"terminal", "terminal"},
      {"run command", "terminal"}, {"run shell command", "terminal"},
      {"read", "read_file"},       {"read file", "read_file"},  {"edit", "edit_file"},
      {"patch", "edit_file"},      {"write", "write_file"},     {"write file", "write_file"},
      {"find", "search_files"},    {"grep", "search_files"},    {"search", "search_files"},
      {"glob", "glob"},            {"fetch", "web_fetch"},      {"web fetch", "web_fetch"},
      {"web search", "web_search"}, {"todo", "todo_write"},     {"todo write", "todo_write"},
  };
  for (const auto& [from, to] : table) {
    if (lower == from) return std::string(to);
  }
  std::replace(lower.begin(), lower.end(), ' ', '_');
  return lower;
}

std::string kimiSessionRoot(const std::string& home) {
  std::string h(TrimSpace(home));
  if (h.empty()) {
    h = std::string(TrimSpace(platform::Getenv("KIMI_CODE_HOME")));
  }
  // A home without a sessions directory does not end the search; the user's home is tried next.
  if (!h.empty() && kimiIsDir(platform::JoinPath({h, "sessions"}))) return platform::JoinPath({h, "sessions"});
  if (auto user = platform::UserHomeDir(); user && !user->empty()) {
    std::string root = platform::JoinPath({*user, ".kimi-code", "sessions"});
    if (kimiIsDir(root)) return root;
  }
  return "";
}

std::vector<std::string> kimiSessionWireLogs(const std::string& root, const std::string& sessionID) {
  std::string id(TrimSpace(sessionID));
  // The id names a directory: nothing that could leave the root.
  if (root.empty() || id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
    return {};
  }
  std::vector<std::string> out;
  for (const std::string& parent : subdirectories(root)) {
    // The id does not tell which parent holds the session, so each one is tried; a parent without
    // it lists as empty. The log's existence is not checked here: scanKimiSessionUsage drops a
    // missing one.
    for (const std::string& agent : subdirectories(platform::JoinPath({parent, id, "agents"}))) {
      out.push_back(platform::JoinPath({agent, "wire.jsonl"}));
    }
  }
  return out;
}

void accumulateKimiWireUsage(kimiUsageMap& usage, const std::string& path, TimePoint start, const std::string&,
                             const std::string&, bool resumed, const std::string& modelKey) {
  const int64_t startMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  (void)forEachFileLine(path, kLineBufferInitial, kLineBufferMax, [&](std::string_view line) {
    // This text search saves parsing lines that cannot be usage records. The decoder still
    // compares the type, as the words may stand anywhere in a line.
    if (line.find("usage.record") == std::string_view::npos) return true;
    auto rec = decodeWireRecord(line);
    if (!rec) return true;
    // A record without a time cannot be placed before or after the start. In a fresh session it
    // must be this run's; in a resumed one it may be left from an earlier run.
    bool counts = rec->time > 0 ? rec->time >= startMs : !resumed;
    if (!counts) return true;
    TokenUsage& u = usage[rec->model.empty() ? modelKey : rec->model];
    u.InputTokens += rec->usage.InputTokens;
    u.OutputTokens += rec->usage.OutputTokens;
    u.CacheReadTokens += rec->usage.CacheReadTokens;
    u.CacheWriteTokens += rec->usage.CacheWriteTokens;
    return true;
  });
}

kimiUsageMap scanKimiSessionUsage(TimePoint start, const std::string& home, const std::string& sessionID,
                                  bool resumed, const std::string& modelKey) {
  std::string root = kimiSessionRoot(home);
  if (root.empty()) return {};
  // File times may be kept to the second only.
  const auto since = std::chrono::floor<std::chrono::seconds>(start);
  kimiUsageMap usage;
  for (const std::string& log : kimiSessionWireLogs(root, sessionID)) {
    auto info = platform::Stat(log);
    if (!info) continue;
    // A log last written before the run holds nothing of it. With a start at 5.7 s the bound is 5
    // s, so a log stamped 5 s is still read.
    if (info->mtime < since) continue;
    accumulateKimiWireUsage(usage, log, start, home, sessionID, resumed, modelKey);
  }
  return usage;
}

acpBackendSpec kimiACPSpec() {
  acpBackendSpec s;
  s.name = kKimi;
  s.defaultExecutable = "kimi";
  s.fixedArgs = {"acp"};
  s.trusted = {{0, "acp"}};
  // Custom arguments that repeat the protocol word are dropped: "acp", "--verbose" and "acp=1"
  // leave only "--verbose".
  s.blocked = blockedArgsFor("kimi");
  s.resumeMethod = "session/resume";
  s.terminal = true;
  s.gate = acpMessageGate::PromptFlag;
  s.toolName = kimiToolNameFromTitle;
  s.kimiStyleSniffer = true;
  s.finalizeSniffer = true;
  // A provider error about the stored history fails fresh and resumed runs alike, but only the
  // resumed one is also reported as a rejected resume.
  s.poisonedHistoryRejectsResume = true;
  s.readerWait = acpReaderWait::AfterChildExit;
  return s;
}

acpSessionHooks kimiSessionHooks() {
  acpSessionHooks h;
  h.sessionSettings = applyKimiThinkingLevel;
  h.usage = kimiUsage;
  return h;
}

kelm::Result<Session> kimiBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  return runACPSession(kimiACPSpec(), kimiSessionHooks(), cfg, timings, ctx, prompt, std::move(opts));
}

std::unique_ptr<Backend> newKimiBackend(Config cfg) { return std::make_unique<kimiBackend>(std::move(cfg)); }

}  // namespace kelm::agent
