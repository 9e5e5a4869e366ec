/*
 * Decodes the configuration options of a session answer, finds the one that controls reasoning
 * effort and uses it in two ways: to fill a catalog's thinking levels and to request a level
 * before a prompt. Decoding is all or nothing, so one member of the wrong type leaves the caller
 * with no options. The request path first picks the option from the session answer, then sends its
 * id with the level, and last reads the runtime's reply to see which value is in force. Failures
 * on that path end in a warning and a return, so the prompt can still go out.
 */
#include "agent/acp/acp_effort.h"

#include "agent/acp/acp_json.h"
#include "base/utf8.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

// A null list element gives an empty choice, not a failure; parseACPEffortOption later drops it
// because its value is blank.
std::optional<acpChoice> decodeChoice(std::string_view raw) {
  acpChoice c;
  if (acpRawIsEmpty(raw)) return c;
  auto m = acpDecodeObject(raw);
  if (!m || !acpReadText(*m, "value", c.Value) || !acpReadText(*m, "name", c.Name)) return std::nullopt;
  return c;
}

std::optional<acpOption> decodeOption(std::string_view raw) {
  acpOption o;
  if (acpRawIsEmpty(raw)) return o;
  auto m = acpDecodeObject(raw);
  if (!m) return std::nullopt;
  std::vector<std::string_view> choices;
  // Both spellings of the current value are kept apart, so the reader can fall back from one to
  // the other after trimming. The chain stops at the first member of the wrong type.
  if (!acpReadText(*m, "id", o.ID) || !acpReadText(*m, "category", o.Category) ||
      !acpReadText(*m, "currentValue", o.CurrentValue) || !acpReadText(*m, "current_value", o.CurrentValueSnake) ||
      !acpReadList(*m, "options", choices)) {
    return std::nullopt;
  }
  for (std::string_view c : choices) {
    auto choice = decodeChoice(c);
    if (!choice) return std::nullopt;
    o.Options.push_back(std::move(*choice));
  }
  return o;
}

// An absent or null list gives an empty vector, while none means a decoding failure.
// parseACPConfigOptions relies on that difference to fall back on the first and give up on the
// second.
std::optional<std::vector<acpOption>> decodeOptionList(const acpRawMembers& m, std::string_view name) {
  std::vector<std::string_view> items;
  if (!acpReadList(m, name, items)) return std::nullopt;
  std::vector<acpOption> out;
  for (std::string_view item : items) {
    auto o = decodeOption(item);
    if (!o) return std::nullopt;
    out.push_back(std::move(*o));
  }
  return out;
}

// Ignores letter case and outer blanks, so " Effort " matches, but the whole name must match:
// "reasoning" does not.
bool isEffortName(std::string_view s) {
  std::string lower = ToLower(TrimSpace(s));
  return lower == "effort" || lower == "thought_level";
}

std::string joinValues(const std::vector<ThinkingLevel>& levels) {
  std::string out;
  for (const auto& l : levels) {
    if (!out.empty()) out += ",";
    out += l.Value;
  }
  return out;
}

}  // namespace

std::optional<std::vector<acpOption>> parseACPConfigOptions(std::string_view raw) {
  auto m = acpDecodeObject(raw);
  if (!m) return std::nullopt;
  // Both lists are decoded before one is picked, so a wrong type in the list that would not be
  // used still fails the answer.
  auto camel = decodeOptionList(*m, "configOptions");
  auto snake = decodeOptionList(*m, "config_options");
  if (!camel || !snake) return std::nullopt;
  return camel->empty() ? std::move(*snake) : std::move(*camel);
}

acpEffortOption parseACPEffortOption(std::string_view raw) {
  acpEffortOption out;
  auto options = parseACPConfigOptions(raw);
  if (!options) return out;
  for (const acpOption& o : *options) {
    std::string id = TrimSpaceCopy(o.ID);
    // The id is needed to address the option in the later request, so a blank one disqualifies the
    // option even when its category matches.
    if (id.empty() || !(isEffortName(id) || isEffortName(o.Category))) continue;
    out.configID = id;
    for (const acpChoice& c : o.Options) {
      std::string value = TrimSpaceCopy(c.Value);
      if (value.empty()) continue;
      // Values are compared after trimming and the first one wins: "low" followed by " low " named
      // "Again" leaves one level, with the label of the first.
      bool taken = false;
      for (const auto& l : out.levels) taken = taken || l.Value == value;
      if (taken) continue;
      std::string label = TrimSpaceCopy(c.Name);
      // A choice without a name gets its label from the value, as "extra high" gives "Extra High".
      if (label.empty()) label = TitleWords(value);
      out.levels.push_back(ThinkingLevel{.Value = value, .Label = label});
    }
    std::string current = TrimSpaceCopy(o.CurrentValue);
    if (current.empty()) current = TrimSpaceCopy(o.CurrentValueSnake);
    // The current value counts only when it is a listed level. With levels low and high, a current
    // value of "max" leaves currentLevel empty.
    for (const auto& l : out.levels) {
      if (l.Value == current) out.currentLevel = current;
    }
    // The search ends at the first match even if it has no usable choices; later options are not
    // tried, so callers must check levels as well as found.
    out.found = true;
    return out;
  }
  return out;
}

std::optional<acpConfigOptionState> findACPConfigOption(std::string_view raw, std::string_view optionID) {
  auto m = acpDecodeObject(raw);
  if (!m) return std::nullopt;
  // Both lists decode first, as one record would: a bad member anywhere
  // makes the whole result unreadable.
  std::vector<acpConfigOptionState> lists[2];
  std::string_view names[2] = {"configOptions", "config_options"};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string_view> items;
    if (!acpReadList(*m, names[i], items)) return std::nullopt;
    for (std::string_view item : items) {
      acpConfigOptionState st;
      if (!acpRawIsEmpty(item)) {
        auto o = acpDecodeObject(item);
        if (!o || !acpReadText(*o, "id", st.id) || !acpReadText(*o, "currentValue", st.currentValue) ||
            !acpReadText(*o, "current_value", st.current_value)) {
          return std::nullopt;
        }
      }
      lists[i].push_back(std::move(st));
    }
  }
  for (const auto& list : lists) {
    for (const auto& st : list) {
      if (st.id == optionID) return st;
    }
  }
  return std::nullopt;
}

std::optional<std::string> acpConfigOptionCurrentValue(std::string_view raw, std::string_view optionID) {
  auto st = findACPConfigOption(raw, optionID);
  if (!st) return std::nullopt;
  std::string v = TrimSpaceCopy(st->currentValue);
  // The fallback depends on a blank value, not on an absent member, so " " also leads to the
  // second spelling.
  if (v.empty()) v = TrimSpaceCopy(st->current_value);
  if (v.empty()) return std::nullopt;
  return v;
}

void annotateACPThinkingForSessionModel(std::vector<Model>& models, std::string_view raw) {
  acpEffortOption effort = parseACPEffortOption(raw);
  // Returning here keeps whatever Thinking the models already had.
  if (!effort.found || effort.levels.empty()) return;
  ModelThinking thinking{.SupportedLevels = effort.levels, .DefaultLevel = effort.currentLevel};
  for (Model& m : models) {
    if (m.Default) m.Thinking = thinking;
  }
}

void applyACPEffortOption(const Context& ctx, const acpRequestFunc& request, const std::string& backend,
                          const Logger* logger, const std::string& sessionID, bool checkAdvertised,
                          std::string_view sessionAnswer, const std::string& requestedLevel) {
  // No requested level means nothing to do, so this comes before the warning about a missing
  // option.
  if (requestedLevel.empty()) return;
  Logger log = logger ? *logger : DefaultLogger();
  acpEffortOption effort = parseACPEffortOption(sessionAnswer);
  if (!effort.found || effort.levels.empty()) {
    log.Warn("session advertises no reasoning-effort option; sending the prompt without it",
             {{"backend", backend}, {"requested_level", requestedLevel}});
    return;
  }
  if (checkAdvertised) {
    bool advertised = false;
    // The comparison is exact, letter case included: "HIGH" is refused when the session lists
    // "high".
    for (const auto& l : effort.levels) advertised = advertised || l.Value == requestedLevel;
    if (!advertised) {
      log.Warn("session does not advertise the requested reasoning effort; sending the prompt without it",
               {{"backend", backend},
                {"config_id", effort.configID},
                {"requested_level", requestedLevel},
                {"advertised_levels", joinValues(effort.levels)}});
      return;
    }
  }
  nlohmann::ordered_json params = {{"sessionId", sessionID}, {"configId", effort.configID}, {"value", requestedLevel}};
  // An empty function would throw when called, so it is turned into a failed result and takes the
  // same warning path as a rejected request.
  auto answer = request ? request(ctx, "session/set_config_option", params)
                        : kelm::Result<std::string>(Fail(Errorf("no request function")));
  if (!answer) {
    log.Warn("runtime rejected the reasoning effort request; sending the prompt anyway",
             {{"backend", backend},
              {"config_id", effort.configID},
              {"requested_level", requestedLevel},
              {"effective_level", "unchanged"},
              {"error", answer.error()}});
    return;
  }
  // A successful reply is not proof that the level was set; the value it reports for the same
  // option decides.
  auto current = acpConfigOptionCurrentValue(*answer, effort.configID);
  // The test for a missing value must come first, since the comparison dereferences it.
  if (!current || *current != requestedLevel) {
    log.Warn("runtime did not confirm the requested reasoning effort; sending the prompt anyway",
             {{"backend", backend},
              {"config_id", effort.configID},
              {"requested_level", requestedLevel},
              {"effective_level", current ? *current : std::string("unknown")}});
    return;
  }
  log.Info("session reasoning effort confirmed",
           {{"backend", backend}, {"config_id", effort.configID}, {"level", requestedLevel}});
}

}  // namespace kelm::agent
