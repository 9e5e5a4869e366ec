/*
 * Reads Codex JSON payloads leniently and turns file changes and MCP tool calls into the input map
 * and output text of tool messages. The accessors give an empty value, null, false or 0 for a
 * field that is missing or of another type, so the code built on them needs few checks. Changes
 * from either dialect are first normalized into one record form, which codexPatchInput redacts and
 * fits into a byte budget and codexPatchResultOutput sums up in a headline.
 */
#include "agent/codex/codex_payloads.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "agent/redact.h"
#include "agent/process/stderr_tail.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::agent {

using json = nlohmann::json;

// The result does not tell a missing member, one of another type and an empty string apart; code
// that must keep empty text looks the member up itself.
std::string codexString(const json& obj, std::string_view name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The pointer leads into obj, so it must not be used after obj is gone or the member is removed.
const json* codexObject(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Only a JSON true counts; 1 and "true" read as false.
bool codexBool(const json& obj, std::string_view name) {
  if (!obj.is_object()) return false;
  auto it = obj.find(name);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

int64_t codexNumber(const json* v) {
  if (!v) return 0;
  // Must come before the signed test, because is_number_integer() also holds for unsigned values,
  // and one above the int64_t maximum would turn negative there. Such a value is clamped instead.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // Cuts toward zero: 12.9 gives 12 and -12.9 gives -12. NaN is sorted out first because it
    // would fail both range checks and reach the cast, which is undefined for it.
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return 0;
    // 2^63 itself does not fit; everything below it does.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

int64_t codexNumber(const json& obj, std::string_view name) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(name);
  return it == obj.end() ? 0 : codexNumber(&*it);
}

// Takes an object keyed by path and gives one record per object-valued member; other members are
// skipped.
codexChangeRecords codexNormalizeLegacyChanges(const json& changes) {
  codexChangeRecords out;
  if (!changes.is_object()) return out;
  // json objects keep their members sorted by byte order already.
  for (const auto& [path, v] : changes.items()) {
    if (!v.is_object()) continue;
    json rec = json::object();
    rec["path"] = path;
    if (auto kind = codexString(v, "type"); !kind.empty()) rec["kind"] = kind;
    if (auto diff = codexString(v, "unified_diff"); !diff.empty()) rec["diff"] = diff;
    // Looked up directly so that the empty content of an empty file is kept, unlike the other
    // fields, which are left out when empty.
    if (auto it = v.find("content"); it != v.end() && it->is_string()) rec["content"] = *it;
    if (auto mv = codexString(v, "move_path"); !mv.empty()) rec["move_path"] = mv;
    out.push_back(std::move(rec));
  }
  return out;
}

// Takes an array whose elements name their own path. "kind" may be a plain string or an object
// with "type" and "move_path".
codexChangeRecords codexNormalizeRawChanges(const json& changes) {
  codexChangeRecords out;
  if (!changes.is_array()) return out;
  for (const auto& el : changes) {
    if (!el.is_object()) continue;
    json rec = json::object();
    if (auto path = codexString(el, "path"); !path.empty()) rec["path"] = path;
    std::string kind, movePath;
    if (const json* k = codexObject(el, "kind")) {
      kind = codexString(*k, "type");
      movePath = codexString(*k, "move_path");
    } else {
      kind = codexString(el, "kind");
    }
    if (!kind.empty()) rec["kind"] = kind;
    if (!movePath.empty()) rec["move_path"] = movePath;
    auto diffIt = el.find("diff");
    bool diffIsString = diffIt != el.end() && diffIt->is_string();
    std::string diff = diffIsString ? diffIt->get<std::string>() : std::string();
    auto contentIt = el.find("content");
    bool contentIsString = contentIt != el.end() && contentIt->is_string();
    // For a whole file, "diff" holds its text and not a patch, so it is stored as "content", even
    // when empty; a "content" member is used only if there is no "diff" string.
    if (kind == "add" || kind == "delete") {
      if (diffIsString) {
        rec["content"] = diff;
      } else if (contentIsString) {
        rec["content"] = *contentIt;
      }
    } else if (!diff.empty()) {
      if (!movePath.empty()) {
        // The move is already recorded in move_path, so the same note at the end of the diff is
        // cut off. It goes only if it matches exactly, down to the last byte.
        std::string ending = "\n\nMoved to: " + movePath;
        if (diff.ends_with(ending)) diff.resize(diff.size() - ending.size());
      }
      rec["diff"] = diff;
    } else if (contentIsString) {
      rec["content"] = *contentIt;
    }
    // An element with no usable field is dropped and so does not count in the headline's number of
    // files.
    if (!rec.empty()) out.push_back(std::move(rec));
  }
  return out;
}

namespace {

// The order matters: within a record the diff draws on the budget before the content. Paths and
// the other fields are not counted.
constexpr const char* kBudgetMembers[] = {"diff", "content"};

std::size_t patchTextBytes(const codexChangeRecords& records) {
  std::size_t n = 0;
  for (const auto& rec : records) {
    for (const char* m : kBudgetMembers) n += codexString(rec, m).size();
  }
  return n;
}

}  // namespace

// Works in place, in record order. With 10 bytes left and texts of 6, 7 and 2 bytes, the first
// stays whole, the second is cut to 4 and the third is removed; the last two records are marked
// "truncated".
void applyCodexPatchBudget(codexChangeRecords& records) {
  std::size_t remaining = kCodexPatchBudgetBytes;
  for (auto& rec : records) {
    if (!rec.is_object()) continue;
    for (const char* m : kBudgetMembers) {
      auto it = rec.find(m);
      if (it == rec.end() || !it->is_string()) continue;
      const std::string& text = it->get_ref<const std::string&>();
      if (text.empty()) continue;
      if (text.size() <= remaining) {
        remaining -= text.size();
        continue;
      }
      // Invalid bytes go, so a character split by the cut does not survive
      // as a broken sequence.
      std::string kept = ToValidUTF8(std::string_view(text).substr(0, remaining), "");
      if (kept.empty()) {
        rec.erase(m);
      } else {
        *it = std::move(kept);
      }
      rec["truncated"] = true;
      // Set to 0 even if dropping a split character left a few bytes unused, so no later text
      // slips in after the cut.
      remaining = 0;
    }
  }
}

// Redacts before cutting, since a secret split by the cut might no longer be recognized. The
// budget is checked against the redacted text, but original_bytes reports the size before
// redaction.
codexToolInput codexPatchInput(const codexChangeRecords& records) {
  if (records.empty()) return {};
  std::size_t unredacted = patchTextBytes(records);
  redact::InputMapT wrapped{{"changes", json(records)}};
  auto redacted = redact::redactMap(wrapped, 0);
  codexChangeRecords changes;
  if (auto it = redacted.find("changes"); it != redacted.end() && it->second.is_array()) {
    changes.assign(it->second.begin(), it->second.end());
  }
  codexToolInput input;
  if (patchTextBytes(changes) <= kCodexPatchBudgetBytes) {
    input["changes"] = json(std::move(changes));
    return input;
  }
  applyCodexPatchBudget(changes);
  input["changes"] = json(std::move(changes));
  input["truncated"] = true;
  input["original_bytes"] = static_cast<uint64_t>(unredacted);
  return input;
}

// "failed" with 2 gives "failed (2 files)", "completed" with 0 just "completed", an empty status
// with 1 "1 file changed", and an empty status with 0 an empty string.
std::string codexPatchHeadline(std::string_view status, std::size_t n) {
  std::string files = n == 1 ? "1 file" : fmt::format("{} files", n);
  if (status.empty()) return n == 0 ? std::string() : files + " changed";
  if (n == 0) return std::string(status);
  return fmt::format("{} ({})", status, files);
}

namespace {

// Skips empty parts, so no blank line or stray line break appears.
std::string joinNonEmpty(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

}  // namespace

std::string codexPatchResultOutput(std::string_view status, const codexChangeRecords& records,
                                   std::string_view stdoutText, std::string_view stderrText) {
  std::string headline = codexPatchHeadline(status, records.size());
  return joinNonEmpty({headline, TrimSpace(stdoutText), TrimSpace(stderrText)});
}

// A blank server is left out, while the arguments are passed on whatever their JSON type; the
// whole map is redacted before it is returned.
codexToolInput codexMCPToolInput(const json& item) {
  redact::InputMapT in;
  if (auto server = codexString(item, "server"); !TrimSpace(server).empty()) in["server"] = server;
  if (item.is_object()) {
    if (auto it = item.find("arguments"); it != item.end()) in["arguments"] = *it;
  }
  return redact::redactMap(in, 0);
}

std::string codexMCPToolResultOutput(const json& item) {
  std::string status = codexString(item, "status");
  if (status.empty()) {
    status = "completed";
  } else if (status == "inProgress") {
    status = "in_progress";
  }
  std::string duration;
  int64_t ms = codexNumber(item, "durationMs");
  // The second spelling is tried when the first is missing or 0. A duration that is not positive
  // is left out.
  if (ms == 0) ms = codexNumber(item, "duration_ms");
  if (ms > 0) duration = fmt::format("duration: {} ms", ms);
  std::string error;
  if (const json* e = codexObject(item, "error")) {
    std::string msg = codexString(*e, "message");
    if (!TrimSpace(msg).empty()) error = "error: " + sanitizeAgentDiagnostic(msg);
  }
  // An "inProgress" item with a durationMs of 12 and no error gives "in_progress" and, on the next
  // line, "duration: 12 ms".
  return joinNonEmpty({status, duration, error});
}

}  // namespace kelm::agent
