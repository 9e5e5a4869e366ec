#pragma once
// The structured inputs and short result texts of the tool messages that the
// Codex backend makes from file-change and MCP tool-call events. Both
// notification dialects' change lists are brought to one record form, then
// redacted and held to a size budget, so a huge generated file cannot blow up
// a tool-use message. All functions are pure and safe for concurrent use.
//
// A change record is a JSON object with, when present: "path", "kind",
// "diff", "content", "move_path" (strings) and "truncated" (true).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::agent {

// What a patch input may carry in "diff" and "content" strings together.
inline constexpr std::size_t kCodexPatchBudgetBytes = 65536;

using codexChangeRecords = std::vector<nlohmann::json>;
using codexToolInput = std::map<std::string, nlohmann::json>;

// Legacy form: an object path → {"type", "unified_diff", "content",
// "move_path"}. Records in ascending byte order of the path; entries that are
// no object are skipped. Empty for anything but a non-empty object.
codexChangeRecords codexNormalizeLegacyChanges(const nlohmann::json& changes);

// Raw form: a list of {"path", "kind", "diff", "content"} where "kind" is a
// string or {"type", "move_path"}. "add"/"delete" carry their text as
// "content"; other kinds keep "diff" without the "\n\nMoved to: <path>"
// ending the server appends for moves. Records without any member are
// dropped. Empty for anything but a non-empty list.
codexChangeRecords codexNormalizeRawChanges(const nlohmann::json& changes);

// {"changes": records} redacted at depth 0; when the redacted texts exceed
// the budget they are cut (applyCodexPatchBudget) and the input gets
// "truncated": true and "original_bytes": the size before redaction. Empty
// for no records.
codexToolInput codexPatchInput(const codexChangeRecords& records);

// Cuts records in place so that their "diff" and "content" strings, in list
// order, hold at most kCodexPatchBudgetBytes together; a cut ends on a UTF-8
// boundary, emptied members are removed, and every cut record is marked
// "truncated": true.
void applyCodexPatchBudget(codexChangeRecords& records);

// "3 files changed", "completed (1 file)", the status alone, or empty.
std::string codexPatchHeadline(std::string_view status, std::size_t n);

// The headline, trimmed stdout and trimmed stderr, the non-empty ones joined
// with "\n".
std::string codexPatchResultOutput(std::string_view status, const codexChangeRecords& records,
                                   std::string_view stdoutText, std::string_view stderrText);

// {"server": non-blank server, "arguments": whatever the item carries, null
// included}, redacted at depth 0.
codexToolInput codexMCPToolInput(const nlohmann::json& item);

// The status ("completed" when empty, "in_progress" for "inProgress"), the
// line "duration: N ms" when positive, and "error: <sanitised message>".
std::string codexMCPToolResultOutput(const nlohmann::json& item);

// Generic-JSON reads shared by the Codex notification code: a member of the
// stated type, or empty (a member of another type reads as empty).
std::string codexString(const nlohmann::json& obj, std::string_view name);
const nlohmann::json* codexObject(const nlohmann::json& obj, std::string_view name);
bool codexBool(const nlohmann::json& obj, std::string_view name);
// A JSON number as a signed 64-bit integer; floats are cut toward zero and
// clamped to the int64 range; anything else is 0.
int64_t codexNumber(const nlohmann::json* v);
int64_t codexNumber(const nlohmann::json& obj, std::string_view name);

}  // namespace kelm::agent
