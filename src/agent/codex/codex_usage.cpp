/*
 * Counts the tokens of a Codex run from two sources: notifications, which add to the client's
 * running usage, and rollout files on disk as a fallback. The client's sum and the last cumulative
 * total are shared state under usageMu. For the fallback, scanCodexSessionUsage finds the session
 * root, lists the thread's rollouts, picks the newest and has it read line by line. Cumulative
 * totals become increments through subtractCodexRawTokenUsage, and codexTokenUsage then takes the
 * cached parts out of the input count.
 */
#include "agent/codex/codex_usage.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "agent/codex/codex_client.h"
#include "agent/codex/codex_payloads.h"
#include "agent/line_scanner.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::agent {

using json = nlohmann::json;

// A member that is absent or no number reads as 0, so a partial object still gives a usable
// record.
codexRawTokenUsage codexRawTokenUsageFromV2(const json& obj) {
  codexRawTokenUsage u;
  u.InputTokens = codexNumber(obj, "inputTokens");
  u.OutputTokens = codexNumber(obj, "outputTokens");
  u.CachedInputTokens = codexNumber(obj, "cachedInputTokens");
  u.CacheWriteInputTokens = codexNumber(obj, "cacheWriteInputTokens");
  u.ReasoningOutputTokens = codexNumber(obj, "reasoningOutputTokens");
  return u;
}

// Brings the two names for cached input to one field: cached 0 with cache-read 40 becomes cached
// 40, and a non-zero cached count wins. Clearing the other field makes a second call change
// nothing, which matters because values pass through here more than once.
codexRawTokenUsage normalizeCodexRawTokenUsage(codexRawTokenUsage u) {
  if (u.CachedInputTokens == 0) u.CachedInputTokens = u.CacheReadInputTokens;
  u.CacheReadInputTokens = 0;
  return u;
}

// The raw input count includes the cached and cache-write tokens; the result lists them apart.
// Input 1000 with 600 cached and 100 written gives 300. Each step stops at 0, so inconsistent
// counts cannot turn the input negative.
TokenUsage codexTokenUsage(const codexRawTokenUsage& raw) {
  codexRawTokenUsage n = normalizeCodexRawTokenUsage(raw);
  int64_t input = std::max<int64_t>(n.InputTokens - n.CachedInputTokens, 0);
  input = std::max<int64_t>(input - n.CacheWriteInputTokens, 0);
  TokenUsage t;
  t.InputTokens = input;
  t.OutputTokens = n.OutputTokens;
  t.CacheReadTokens = n.CachedInputTokens;
  t.CacheWriteTokens = n.CacheWriteInputTokens;
  return t;
}

codexRawTokenUsage subtractCodexRawTokenUsage(const codexRawTokenUsage& current, const codexRawTokenUsage& previous) {
  codexRawTokenUsage c = normalizeCodexRawTokenUsage(current);
  codexRawTokenUsage p = normalizeCodexRawTokenUsage(previous);
  // A counter below its previous value is taken as restarted and counts in full: 950 after 900
  // gives 50, and 50 after 900 also gives 50. Each field is judged on its own.
  auto growth = [](int64_t cur, int64_t prev) { return cur < prev ? cur : cur - prev; };
  codexRawTokenUsage d;
  d.InputTokens = growth(c.InputTokens, p.InputTokens);
  d.OutputTokens = growth(c.OutputTokens, p.OutputTokens);
  d.CachedInputTokens = growth(c.CachedInputTokens, p.CachedInputTokens);
  d.CacheWriteInputTokens = growth(c.CacheWriteInputTokens, p.CacheWriteInputTokens);
  d.ReasoningOutputTokens = growth(c.ReasoningOutputTokens, p.ReasoningOutputTokens);
  return d;
}

// ---- on the client: the counts the notifications carry ----

void codexClient::updateThreadTokenUsage(const json& params) {
  std::string turn = codexString(params, "turnId");
  // The check for empty comes first so that an update without a turn cannot match an empty current
  // turn.
  if (turn.empty() || turn != usageTurnID()) return;  // another or no turn
  const json* tu = codexObject(params, "tokenUsage");
  if (!tu) return;
  const json* total = codexObject(*tu, "total");
  const json* last = codexObject(*tu, "last");
  // Both parts are required; otherwise the update is dropped and the baseline stays where it was.
  if (!total || !last) return;
  codexRawTokenUsage t = codexRawTokenUsageFromV2(*total);
  codexRawTokenUsage l = codexRawTokenUsageFromV2(*last);
  // One lock covers the baseline and the sum, so two updates cannot subtract the same previous
  // total.
  std::lock_guard g(usageMu);
  // The first update counts its turn's own usage: on a resumed thread the
  // cumulative total still holds the turns before this run.
  codexRawTokenUsage inc = usageTotalSet ? subtractCodexRawTokenUsage(t, usageTotal) : l;
  // The baseline moves on every accepted update. With a first total of 5000 and last of 300, 300
  // is added; a next total of 5200 then adds 200.
  usageTotal = t;
  usageTotalSet = true;
  TokenUsage add = codexTokenUsage(inc);
  usage.InputTokens += add.InputTokens;
  usage.OutputTokens += add.OutputTokens;
  usage.CacheReadTokens += add.CacheReadTokens;
  usage.CacheWriteTokens += add.CacheWriteTokens;
}

// Reads usage from an object with varying member names and adds it to the sum. Nothing is
// subtracted from earlier calls, so each call must carry new usage only.
void codexClient::extractUsageFromMap(const json& obj) {
  const json* u = nullptr;
  for (const char* name : {"usage", "token_usage", "tokens"}) {
    // The first name that holds an object wins; the others are not looked at or merged.
    if ((u = codexObject(obj, name))) break;
  }
  if (!u) return;
  auto first = [&](std::initializer_list<const char*> names) -> int64_t {
    for (const char* n : names) {
      // Zero counts as absent, so a later name can still supply the value.
      if (int64_t v = codexNumber(*u, n); v != 0) return v;
    }
    return 0;
  };
  int64_t input = first({"input_tokens", "input", "prompt_tokens"});
  int64_t cached = first({"cached_input_tokens", "cache_read_tokens", "cache_read_input_tokens"});
  int64_t output = first({"output_tokens", "output", "completion_tokens"});
  int64_t cacheWrite = first({"cache_write_tokens", "cache_creation_input_tokens"});
  std::lock_guard g(usageMu);
  // The input includes the cached tokens: 500 with 200 cached adds 300 here and 200 below.
  usage.InputTokens += std::max<int64_t>(input - cached, 0);
  usage.OutputTokens += output;
  usage.CacheReadTokens += cached;
  usage.CacheWriteTokens += cacheWrite;
}

// Returns a copy taken under the lock, so the four counts belong to the same moment.
TokenUsage codexClient::getUsage() {
  std::lock_guard g(usageMu);
  return usage;
}

// ---- the rollout fallback ----

namespace {

bool isDir(const std::string& path) {
  auto info = platform::Stat(path);
  // A failed Stat reads as "no directory".
  return info && info->IsDir();
}

// The rollout lines of a file, at most kCodexRolloutMaxLine each.
bool forEachLine(const std::string& path, std::size_t initialBuffer,
                 const std::function<bool(std::string_view)>& fn) {
  return forEachFileLine(path, initialBuffer, kCodexRolloutMaxLine, fn);
}

// A member as Go's decoder finds it: the exact name, else one equal under
// case folding.
const json* field(const json& obj, std::string_view name) {
  // The pointer returned from here refers into obj and holds only while obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Typed reads for a record: false when the member has another type (the
// record then does not decode); an absent or null member reads as empty.
bool readString(const json& obj, std::string_view name, std::string& out) {
  const json* v = field(obj, name);
  // out is left untouched here, so callers pass in a string that is already empty.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readObject(const json& obj, std::string_view name, const json*& out) {
  // Cleared first, so that true with a null out means the member is absent or null.
  out = nullptr;
  const json* v = field(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  out = v;
  return true;
}

bool readInt(const json& obj, std::string_view name, int64_t& out) {
  const json* v = field(obj, name);
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    // Values above the int64 maximum are refused, since the cast would turn them negative.
    if (v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  // Floats are refused too, even 20.0, where codexNumber would cut them to an integer.
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// A single count of the wrong type refuses the whole object. out is set only at the end, so it
// never holds half-read counts; an absent object leaves it empty and still succeeds.
bool readRawUsage(const json& obj, std::string_view name, std::optional<codexRawTokenUsage>& out) {
  const json* v = nullptr;
  if (!readObject(obj, name, v)) return false;
  if (!v) return true;
  codexRawTokenUsage u;
  if (!readInt(*v, "input_tokens", u.InputTokens) || !readInt(*v, "output_tokens", u.OutputTokens) ||
      !readInt(*v, "cached_input_tokens", u.CachedInputTokens) ||
      !readInt(*v, "cache_read_input_tokens", u.CacheReadInputTokens) ||
      !readInt(*v, "cache_write_input_tokens", u.CacheWriteInputTokens) ||
      !readInt(*v, "reasoning_output_tokens", u.ReasoningOutputTokens)) {
    return false;
  }
  out = u;
  return true;
}

// One rollout line as the usage reader needs it.
struct sessionTokenCount {
  std::optional<SysTime> timestamp;
  std::string type;
  // Tells a record without a payload from one whose payload has empty members; hasInfo does the
  // same one level down.
  bool hasPayload = false;
  std::string payloadType;
  std::string payloadModel;
  bool hasInfo = false;
  std::optional<codexRawTokenUsage> total;
  std::optional<codexRawTokenUsage> last;
  std::string infoModel;
};

// Empty means the line is no object or a member has the wrong type. A well-formed record that
// lacks its payload or info is still returned, with the flags left false.
std::optional<sessionTokenCount> decodeTokenCount(std::string_view line) {
  json v = ParseJSONLenient(line);
  if (!v.is_object()) return std::nullopt;
  sessionTokenCount r;
  std::string ts;
  if (!readString(v, "timestamp", ts) || !readString(v, "type", r.type)) return std::nullopt;
  // ts is empty both for an absent and for an empty timestamp, so the member is looked up again. A
  // string that is present has to parse, or the record is dropped; an absent one leaves the time
  // unset.
  if (const json* t = field(v, "timestamp"); t && t->is_string()) {
    auto parsed = ParseRFC3339(ts);
    if (!parsed) return std::nullopt;
    r.timestamp = *parsed;
  }
  const json* payload = nullptr;
  if (!readObject(v, "payload", payload)) return std::nullopt;
  if (!payload) return r;
  r.hasPayload = true;
  if (!readString(*payload, "type", r.payloadType) || !readString(*payload, "model", r.payloadModel)) {
    return std::nullopt;
  }
  const json* info = nullptr;
  if (!readObject(*payload, "info", info)) return std::nullopt;
  if (!info) return r;
  r.hasInfo = true;
  if (!readRawUsage(*info, "total_token_usage", r.total) || !readRawUsage(*info, "last_token_usage", r.last) ||
      !readString(*info, "model", r.infoModel)) {
    return std::nullopt;
  }
  return r;
}

bool isRolloutName(std::string_view name) {
  // 14 is the prefix of 8 plus the suffix of 6, so "rollout-.jsonl" is the shortest name that
  // passes.
  return name.size() >= 14 && name.starts_with("rollout-") && name.ends_with(".jsonl");
}

std::vector<std::string> sortedNames(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  // A directory that cannot be read counts as empty, and the search goes on with the others.
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// The rollout files directly in dir, then `levels` directory levels below
// it, each level in name order, as a glob of "*/…/rollout-*.jsonl" lists
// them.
void globRollouts(const std::string& dir, int levels, std::vector<std::string>& out) {
  for (const auto& name : sortedNames(dir)) {
    std::string p = dir + "/" + name;
    // Files are taken only where the count reaches 0: with 3 levels, a path has exactly three
    // directories between the root and the file.
    if (levels == 0) {
      if (isRolloutName(name)) out.push_back(p);
    } else if (isDir(p)) {
      globRollouts(p, levels - 1, out);
    }
  }
}

std::optional<SysTime> modTime(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return std::nullopt;
  // Brought to SysTime's own precision so that it can be compared with the start of the run.
  return std::chrono::time_point_cast<SysTime::duration>(info->mtime);
}

}  // namespace

// Gives the first sessions directory that exists, or an empty string. CODEX_HOME is asked only
// when the configured home is blank. A home without a sessions directory falls through to the one
// under the user's home.
std::string codexSessionRoot(std::string_view configuredHome) {
  std::string home(TrimSpace(configuredHome));
  if (home.empty()) {
    home = platform::Getenv("CODEX_HOME");
  }
  if (!home.empty()) {
    std::string root = home + "/sessions";
    if (isDir(root)) return root;
  }
  if (auto userHome = platform::UserHomeDir(); userHome && !userHome->empty()) {
    std::string root = *userHome + "/.codex/sessions";
    if (isDir(root)) return root;
  }
  return {};
}

std::optional<std::string> readCodexRolloutThreadID(const std::string& path) {
  std::optional<std::string> found;
  int lines = 0;
  forEachLine(path, kCodexRolloutIDBuffer, [&](std::string_view line) {
    // Every line counts towards the limit, matching or not, which bounds the work on a long file.
    if (++lines > kCodexRolloutIDLines) return false;
    // A cheap text test that spares parsing most lines. The words may also occur inside other
    // text, so the type is checked again after decoding.
    if (line.find("session_meta") == std::string_view::npos) return true;
    json v = ParseJSONLenient(line);
    std::string type, id;
    const json* payload = nullptr;
    // A line that does not decode is skipped, and the search continues with the next one.
    if (!v.is_object() || !readString(v, "type", type) || !readObject(v, "payload", payload)) return true;
    if (payload && !readString(*payload, "id", id)) return true;
    if (type == "session_meta" && !id.empty()) {
      found = id;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<std::string> findCodexSessionRollouts(const std::string& root, std::string_view threadID) {
  std::string id(TrimSpace(threadID));
  if (root.empty() || id.empty()) return {};
  std::vector<std::string> files;
  globRollouts(root, 0, files);
  globRollouts(root, 3, files);

  std::vector<std::string> kept;
  // The ending also fits a longer ID: "-ab.jsonl" matches a file of thread "x-ab". The recorded ID
  // below sorts those out.
  std::string suffix = "-" + id + ".jsonl";
  for (const auto& f : files) {
    if (!f.ends_with(suffix)) continue;
    auto recorded = readCodexRolloutThreadID(f);
    // Only a recorded ID that differs rules a file out; with none recorded, the name is enough.
    if (!recorded || *recorded == id) kept.push_back(f);
  }
  if (!kept.empty()) return kept;
  // Reached only when no name matched. The name says nothing here, so the file must record the ID
  // itself.
  for (const auto& f : files) {
    auto recorded = readCodexRolloutThreadID(f);
    if (recorded && *recorded == id) kept.push_back(f);
  }
  return kept;
}

// Sums the usage recorded after since, or all of it without since. Each total adds its growth over
// the one before: totals of 1000 before since, then 1300 and 1500 after it, give 300 + 200 = 500.
// Empty when the file cannot be read or no record counted.
std::optional<codexSessionUsage> parseCodexSessionFileSince(const std::string& path, std::optional<SysTime> since,
                                                            bool resumed) {
  codexRawTokenUsage sum, result, prevTotal;
  bool prevKnown = false, found = false, seenAfter = false;
  std::string model;
  auto add = [](codexRawTokenUsage& a, const codexRawTokenUsage& b) {
    a.InputTokens += b.InputTokens;
    a.OutputTokens += b.OutputTokens;
    a.CachedInputTokens += b.CachedInputTokens;
    a.CacheWriteInputTokens += b.CacheWriteInputTokens;
    a.ReasoningOutputTokens += b.ReasoningOutputTokens;
  };
  bool opened = forEachLine(path, kCodexRolloutUsageBuffer, [&](std::string_view line) {
    if (line.find("token_count") == std::string_view::npos && line.find("turn_context") == std::string_view::npos) {
      return true;
    }
    auto rec = decodeTokenCount(line);
    if (!rec || !rec->hasPayload) return true;
    // Strictly later: a record stamped exactly at since belongs to the time before.
    bool after = since && rec->timestamp && *rec->timestamp > *since;
    if (after) seenAfter = true;
    if (rec->type == "turn_context" && !rec->payloadModel.empty()) {
      model = rec->payloadModel;
      return true;
    }
    if (rec->payloadType != "token_count" || !rec->hasInfo) return true;
    // A record without a time is counted in a fresh session, but in a resumed one only once a
    // later-stamped record has been seen, since it may otherwise belong to an earlier run.
    bool counted = !since || after || (!rec->timestamp && (!resumed || seenAfter));
    if (rec->total) {
      codexRawTokenUsage cur = normalizeCodexRawTokenUsage(*rec->total);
      if (counted) {
        // Without a previous total the first one counts in full.
        add(sum, prevKnown ? subtractCodexRawTokenUsage(cur, prevTotal) : cur);
        result = sum;
        found = true;
      }
      // The baseline moves for uncounted records too; otherwise the first counted total would
      // bring in the usage from before since.
      prevTotal = cur;
      prevKnown = true;
    } else if (rec->last && counted) {
      // A record without a total replaces the result and leaves sum alone, so the next counted
      // total sets the result from sum again.
      result = normalizeCodexRawTokenUsage(*rec->last);
      found = true;
    }
    if (!rec->infoModel.empty()) model = rec->infoModel;
    return true;
  });
  if (!opened || !found) return std::nullopt;
  return codexSessionUsage{codexTokenUsage(result), model};
}

std::optional<codexSessionUsage> scanCodexSessionUsage(SysTime since, std::string_view configuredHome,
                                                       std::string_view threadID, bool resumed) {
  std::string root = codexSessionRoot(configuredHome);
  if (root.empty() || TrimSpace(threadID).empty()) return std::nullopt;
  std::optional<std::pair<SysTime, std::string>> newest;
  for (auto& path : findCodexSessionRollouts(root, threadID)) {
    auto mt = modTime(path);
    // A file last written before the run started cannot hold its usage; an equal time is kept.
    if (!mt || *mt < since) continue;
    std::pair<SysTime, std::string> c{*mt, path};
    // Pairs compare by time and then by path, so files with equal times give the same choice on
    // every call.
    if (!newest || c > *newest) newest = std::move(c);
  }
  if (!newest) return std::nullopt;
  auto u = parseCodexSessionFileSince(newest->second, since, resumed);
  if (!u) return std::nullopt;
  const TokenUsage& t = u->usage;
  // All zeros are reported as no usage, so the caller need not tell an empty count from a missing
  // one.
  if (t.InputTokens == 0 && t.OutputTokens == 0 && t.CacheReadTokens == 0 && t.CacheWriteTokens == 0) {
    return std::nullopt;
  }
  return u;
}

}  // namespace kelm::agent
