/*
 * Decodes the JSON lines of a claude stream, derives token usage and failure text from them, and
 * builds the JSON lines sent in reply. decodeClaudeSDKMessage handles the outer line and leaves
 * "message", "request" and "response" as raw text, which the message content and control request
 * decoders take in a second step. Usage flows from the decoded message through
 * claudeResultUsageSince, which prefers per-model counts and subtracts a baseline. The functions
 * keep no state between calls, and a decoder that returns false may leave its output partly
 * filled.
 */
#include "agent/stream/claude_stream_json.h"

#include "agent/stream/json_fields.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

// The chain stops at the first bad field, with earlier ones already written to u. The caller
// therefore passes a copy and stores it only on success.
bool decodeUsageInto(std::string_view raw, claudeUsage& u) {
  auto f = jsonFields::split(raw);
  if (!f) return false;
  return jsonReadInt64Field(*f, "input_tokens", u.input_tokens) && jsonReadInt64Field(*f, "output_tokens", u.output_tokens) &&
         jsonReadInt64Field(*f, "cache_read_input_tokens", u.cache_read_input_tokens) &&
         jsonReadInt64Field(*f, "cache_creation_input_tokens", u.cache_creation_input_tokens);
}

// Per-model entries spell their members in camel case while the plain usage object uses
// underscores, so the two decoders are not interchangeable.
bool decodeModelUsageInto(std::string_view raw, claudeResultModelUsage& u) {
  auto f = jsonFields::split(raw);
  if (!f) return false;
  return jsonReadInt64Field(*f, "inputTokens", u.inputTokens) && jsonReadInt64Field(*f, "outputTokens", u.outputTokens) &&
         jsonReadInt64Field(*f, "cacheReadInputTokens", u.cacheReadInputTokens) &&
         jsonReadInt64Field(*f, "cacheCreationInputTokens", u.cacheCreationInputTokens);
}

// A null block counts as decoded and stays at its defaults, so a content list [null, {...}] still
// yields two blocks and positions are preserved.
bool decodeBlock(std::string_view raw, claudeContentBlock& b) {
  if (jsonKindOf(raw) == jsonKind::null) return true;
  auto f = jsonFields::split(raw);
  if (!f) return false;
  return jsonReadTextField(*f, "type", b.type) && jsonReadTextField(*f, "text", b.text) && jsonReadTextField(*f, "id", b.id) &&
         jsonReadTextField(*f, "name", b.name) && jsonReadRawField(*f, "input", b.input) &&
         jsonReadTextField(*f, "tool_use_id", b.tool_use_id) && jsonReadRawField(*f, "content", b.content);
}

}  // namespace

// An absent value keeps what out holds, null clears it, an object is decoded over it, and any
// other kind fails. On failure out is unchanged, because the work is done on a copy.
bool decodeClaudeUsage(std::string_view raw, std::optional<claudeUsage>& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
      return true;
    case jsonKind::null:
      out.reset();
      return true;
    case jsonKind::object: {
      // A repeated member decodes into the value already there.
      claudeUsage u = out.value_or(claudeUsage{});
      if (!decodeUsageInto(raw, u)) return false;
      out = u;
      return true;
    }
    default:
      return false;
  }
}

// Entries are added to whatever out already holds; a repeated model name replaces the earlier
// entry instead of merging with it. A bad entry fails the call but leaves the entries before it in
// the map.
bool decodeClaudeModelUsageMap(std::string_view raw, std::map<std::string, claudeResultModelUsage>& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
      return true;
    case jsonKind::null:
      out.clear();
      return true;
    case jsonKind::object:
      break;
    default:
      return false;
  }
  auto f = jsonFields::split(raw);
  if (!f) return false;
  for (const auto& m : f->members()) {
    // Starts from fresh counts for each model, so a null entry is stored under its name with
    // default values.
    claudeResultModelUsage u;
    if (jsonKindOf(m.value) != jsonKind::null) {
      if (jsonKindOf(m.value) != jsonKind::object || !decodeModelUsageInto(m.value, u)) return false;
    }
    // The key is a view of the text between its quotes. Stepping back one byte and widening by two
    // takes the quotes in again (abc, 3 bytes, becomes "abc", 5 bytes), so that escapes can be
    // resolved. This holds only while the key points into the original JSON text.
    std::string key = jsonUnquote(std::string_view(m.key.data() - 1, m.key.size() + 2));
    out[std::move(key)] = u;
  }
  return true;
}

// Fields are read in the order of the chain and the first failure ends it. Fields read before that
// stay set in out, so out must not be used after a false return.
bool decodeClaudeSDKMessage(std::string_view line, claudeSDKMessage& out) {
  auto f = jsonFields::decode(line);
  if (!f) return false;
  bool ok = jsonReadTextField(*f, "type", out.type) && jsonReadRawField(*f, "message", out.message) &&
            jsonReadTextField(*f, "subtype", out.subtype) && jsonReadTextField(*f, "session_id", out.session_id) &&
            jsonReadTextField(*f, "model", out.model) && jsonReadTextField(*f, "parent_tool_use_id", out.parent_tool_use_id) &&
            jsonReadTextField(*f, "result", out.result) &&
            jsonReadField(*f, "is_error", [&](std::string_view r) { return jsonReadBool(r, out.is_error); }) &&
            jsonReadTextField(*f, "terminal_reason", out.terminal_reason) &&
            jsonReadField(*f, "duration_ms", [&](std::string_view r) { return jsonReadFloat64(r, out.duration_ms); }) &&
            jsonReadInt64Field(*f, "num_turns", out.num_turns) &&
            jsonReadField(*f, "usage", [&](std::string_view r) { return decodeClaudeUsage(r, out.usage); }) &&
            jsonReadField(*f, "modelUsage",
                          [&](std::string_view r) { return decodeClaudeModelUsageMap(r, out.modelUsage); }) &&
            jsonReadField(*f, "log",
                          [&](std::string_view r) {
                            switch (jsonKindOf(r)) {
                              case jsonKind::null:
                                out.log.reset();
                                return true;
                              case jsonKind::object: {
                                auto lf = jsonFields::split(r);
                                claudeLogEntry e = out.log.value_or(claudeLogEntry{});
                                // lf is tested first, so it is not dereferenced when the split
                                // failed. The entry is filled in a copy, and out.log changes only
                                // when both fields decode.
                                if (!lf || !jsonReadTextField(*lf, "level", e.level) || !jsonReadTextField(*lf, "message", e.message)) {
                                  return false;
                                }
                                out.log = std::move(e);
                                return true;
                              }
                              default:
                                return false;
                            }
                          }) &&
            jsonReadTextField(*f, "request_id", out.request_id) && jsonReadRawField(*f, "request", out.request) &&
            jsonReadRawField(*f, "response", out.response);
  return ok;
}

// Null is accepted and leaves out as it was, but a missing value is an error here, unlike in
// decodeClaudeUsage.
bool decodeClaudeMessageContent(std::string_view raw, claudeMessageContent& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::null:
      return true;
    case jsonKind::object:
      break;
    default:
      return false;  // missing or of another type
  }
  auto f = jsonFields::split(raw);
  if (!f) return false;
  bool ok = jsonReadTextField(*f, "id", out.id) && jsonReadTextField(*f, "role", out.role) && jsonReadTextField(*f, "model", out.model) &&
            jsonReadField(*f, "usage", [&](std::string_view r) { return decodeClaudeUsage(r, out.usage); });
  if (!ok) return false;
  return jsonReadField(*f, "content", [&](std::string_view r) {
    if (jsonKindOf(r) == jsonKind::null) {
      out.content.clear();
      return true;
    }
    auto items = jsonSplitList(r);
    if (!items) return false;
    // A list replaces the earlier content instead of extending it, and the clearing waits until
    // the list has been split. If a later block is bad, the blocks decoded before it remain in out
    // although the call fails.
    out.content.clear();
    out.content.reserve(items->size());
    for (std::string_view item : *items) {
      claudeContentBlock b;
      if (!decodeBlock(item, b)) return false;
      out.content.push_back(std::move(b));
    }
    return true;
  });
}

// Follows the same rule as the message content: null succeeds without touching out, while missing
// text or another kind fails. The tool input stays raw so the caller can parse it separately.
bool decodeClaudeControlRequestPayload(std::string_view raw, claudeControlRequestPayload& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::null:
      return true;
    case jsonKind::object:
      break;
    default:
      return false;
  }
  auto f = jsonFields::split(raw);
  if (!f) return false;
  return jsonReadTextField(*f, "subtype", out.subtype) && jsonReadTextField(*f, "tool_name", out.tool_name) &&
         jsonReadRawField(*f, "input", out.input);
}

// The kind check turns away other values before the cost of a full parse. A parse failure shows up
// as a discarded value, so it has to be tested before the result is used.
std::optional<nlohmann::json> decodeJSONObject(std::string_view raw) {
  if (jsonKindOf(raw) != jsonKind::object) return std::nullopt;
  auto v = ParseJSONLenient(raw);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

namespace {

// The kind is checked before unquoting, so a missing or non-string status is simply no match.
// Comparing the unquoted text also matches a value written with escapes.
bool statusIsAsyncLaunched(const jsonFields& f) {
  std::string_view status = f.exact("status");
  return jsonKindOf(status) == jsonKind::string && jsonUnquote(status) == "async_launched";
}

}  // namespace

// Looks at the object's own status, then at the elements of "content" if that is a list.
// {"content":[{"status":"async_launched"}]} matches, but the same object placed directly under
// "content", without the list, does not.
bool claudeMapHasAsyncLaunchStatus(std::string_view rawObject) {
  auto f = jsonFields::split(rawObject);
  if (!f) return false;
  if (statusIsAsyncLaunched(*f)) return true;
  std::string_view content = f->exact("content");
  return jsonKindOf(content) == jsonKind::array && claudeArrayHasAsyncLaunchStatus(content);
}

// Only the status of each element counts; an element's own "content" is not searched, so the
// lookup cannot recurse. Elements that are not objects are skipped, and text that is not a list
// gives false.
bool claudeArrayHasAsyncLaunchStatus(std::string_view rawList) {
  auto items = jsonSplitList(rawList);
  if (!items) return false;
  for (std::string_view item : *items) {
    if (jsonKindOf(item) != jsonKind::object) continue;
    auto f = jsonFields::split(item);
    if (f && statusIsAsyncLaunched(*f)) return true;
  }
  return false;
}

bool claudeToolResultHasAsyncLaunch(std::string_view rawContent) {
  // Tool results are mostly plain strings; only objects and lists are
  // looked into, and only one level of their members.
  switch (jsonKindOf(rawContent)) {
    case jsonKind::object:
      return claudeMapHasAsyncLaunchStatus(rawContent);
    case jsonKind::array:
      return claudeArrayHasAsyncLaunchStatus(rawContent);
    default:
      return false;
  }
}

// An empty result means that this reason is not treated as a failure, so callers must test for
// emptiness. Result text is trimmed and added in parentheses only if something is left: " too long
// " ends the message with " (too long)".
std::string claudeTerminalReasonFailure(std::string_view terminalReason, std::string_view resultText) {
  if (TrimSpace(terminalReason) != "prompt_too_long") return {};
  std::string text =
      "claude ended the turn with terminal_reason=prompt_too_long: the session's context window is exhausted and "
      "compaction could not recover it";
  std::string_view detail = TrimSpace(resultText);
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ")";
  }
  return text;
}

bool claudeUsageHasTokens(const claudeResultModelUsage& u) {
  return u.inputTokens > 0 || u.outputTokens > 0 || u.cacheReadInputTokens > 0 || u.cacheCreationInputTokens > 0;
}

// Drops models without a name or without a positive counter, so a report holding only zeros comes
// out empty. claudeResultUsageSince relies on that to fall back to the plain usage object.
usageMap claudeModelUsage(const std::map<std::string, claudeResultModelUsage>& m) {
  usageMap out;
  for (const auto& [model, u] : m) {
    if (model.empty() || !claudeUsageHasTokens(u)) continue;
    out[model] = TokenUsage{.InputTokens = u.inputTokens,
                            .OutputTokens = u.outputTokens,
                            .CacheReadTokens = u.cacheReadInputTokens,
                            .CacheWriteTokens = u.cacheCreationInputTokens};
  }
  return out;
}

// Tells whether current can be a running total that continues from baseline: each baseline model
// must be present with no counter lower than before. With 100 input tokens in the baseline, 150
// passes and 80 does not; no baseline passes trivially.
bool claudeUsageIncludesBaseline(const usageMap& current, const usageMap* baseline) {
  if (!baseline) return true;
  for (const auto& [model, base] : *baseline) {
    auto it = current.find(model);
    if (it == current.end()) return false;
    const TokenUsage& cur = it->second;
    if (cur.InputTokens < base.InputTokens || cur.OutputTokens < base.OutputTokens ||
        cur.CacheReadTokens < base.CacheReadTokens || cur.CacheWriteTokens < base.CacheWriteTokens) {
      return false;
    }
  }
  return true;
}

// With a baseline of 100 input tokens, a current count of 150 gives 50. If current is 80 it cannot
// contain the baseline, so the whole map is returned as new usage. Passing that check is also what
// keeps the subtractions below from going negative.
usageMap subtractClaudeUsage(const usageMap& current, const usageMap* baseline) {
  if (!claudeUsageIncludesBaseline(current, baseline)) return current;
  usageMap out;
  for (const auto& [model, cur] : current) {
    TokenUsage d = cur;
    d.CostUSDTicks = 0;
    if (baseline) {
      if (auto it = baseline->find(model); it != baseline->end()) {
        d.InputTokens -= it->second.InputTokens;
        d.OutputTokens -= it->second.OutputTokens;
        d.CacheReadTokens -= it->second.CacheReadTokens;
        d.CacheWriteTokens -= it->second.CacheWriteTokens;
      }
    }
    // Models that gained nothing since the baseline are left out, so the map may be empty although
    // usage was reported.
    if (d.InputTokens > 0 || d.OutputTokens > 0 || d.CacheReadTokens > 0 || d.CacheWriteTokens > 0) out[model] = d;
  }
  return out;
}

// The flag says whether the message carried usage at all, so {empty map, true} means that nothing
// was added since the baseline. The fallback to the plain usage object applies no baseline and
// needs a model name, from the message or else from runModel; without one the counts are not
// reported.
std::pair<usageMap, bool> claudeResultUsageSince(const std::string& runModel, const usageMap* baseline,
                                                 const claudeSDKMessage& msg) {
  usageMap byModel = claudeModelUsage(msg.modelUsage);
  if (!byModel.empty()) return {subtractClaudeUsage(byModel, baseline), true};
  if (msg.usage) {
    std::string model = msg.model.empty() ? runModel : msg.model;
    const claudeUsage& u = *msg.usage;
    if (!model.empty() && (u.input_tokens > 0 || u.output_tokens > 0 || u.cache_read_input_tokens > 0 ||
                           u.cache_creation_input_tokens > 0)) {
      return {usageMap{{model, TokenUsage{.InputTokens = u.input_tokens,
                                          .OutputTokens = u.output_tokens,
                                          .CacheReadTokens = u.cache_read_input_tokens,
                                          .CacheWriteTokens = u.cache_creation_input_tokens}}},
              true};
    }
  }
  return {usageMap{}, false};
}

// The ordered JSON type keeps the members in the order written here, and array() states outright
// that content is a list instead of leaving it to brace deduction. The newline ends the message in
// a line-based stream.
kelm::Result<std::string> buildClaudeInput(const std::string& prompt) {
  nlohmann::ordered_json msg = {
      {"type", "user"},
      {"message", {{"role", "user"}, {"content", nlohmann::ordered_json::array({{{"type", "text"}, {"text", prompt}}})}}}};
  auto text = MarshalJSON(msg);
  if (!text) return Fail(Wrap(text.error(), "marshal claude input"));
  return *text + "\n";
}

// Edits input in place and returns true only if it changed something. The flag must be the boolean
// true; a missing flag, false or the string "true" leaves the input alone. The member is set to
// false, not removed.
bool forceClaudeToolInputForeground(nlohmann::json& input) {
  auto it = input.find("run_in_background");
  if (it == input.end() || !it->is_boolean() || !it->get<bool>()) return false;
  *it = false;
  return true;
}

// Sends the whole tool input back, including any change made by forceClaudeToolInputForeground
// beforehand. Its object members come out sorted by name, because the plain JSON type has already
// sorted them, while the surrounding envelope keeps the order written here.
kelm::Result<std::string> buildClaudeControlAllow(const std::string& requestID, const nlohmann::json& updatedInput) {
  nlohmann::ordered_json answer = {
      {"type", "control_response"},
      {"response",
       {{"subtype", "success"},
        {"request_id", requestID},
        {"response", {{"behavior", "allow"}, {"updatedInput", nlohmann::ordered_json(updatedInput)}}}}}};
  auto text = MarshalJSON(answer);
  if (!text) return Fail(text.error());
  return *text + "\n";
}

}  // namespace kelm::agent
