/*
 * Runs the effort functions on literal JSON answers, from parsing through catalog annotation to
 * the request made before a prompt. The parsing tests fix which option is picked, how its choices
 * are trimmed and deduplicated, and which malformed answers count as holding nothing. The request
 * test replaces the runtime with a lambda and the log with a capturing handler, so each case can
 * check what was sent and what was logged. Tables name their cases or print the JSON, so that a
 * failure can be traced to its row.
 */
#include "agent/acp/acp_effort.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace acp_effort_test {
namespace {

// The id "reasoning" is not an effort name, so the option qualifies through its category,
// "Effort", despite the capital. Its six choices give four levels: " low " repeats "low" once
// trimmed, and the blank value is dropped although it has a name.
const char* kReasoningAnswer = R"({
  "sessionId": "s1",
  "configOptions": [
    {"id": "model", "category": "model", "currentValue": "m1", "options": [{"value": "m1"}]},
    {"id": " reasoning ", "category": "Effort", "currentValue": "medium",
     "options": [{"value": "low"}, {"value": "medium", "name": "Medium"}, {"value": " low ", "name": "Again"},
                 {"value": "", "name": "Blank"}, {"value": "extra high"}, {"value": "x-high_max"}]}
  ]
})";

TEST(ParseACPEffortOptionTest, FindsTheEffortOptionAndItsLevels) {
  acpEffortOption got = parseACPEffortOption(kReasoningAnswer);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.configID, "reasoning");
  EXPECT_EQ(got.currentLevel, "medium");
  // The labels show the fallback for choices without a name: words are capitalised after a space
  // and a hyphen but not after an underscore, so "x-high_max" becomes "X-High_max".
  std::vector<ThinkingLevel> want = {
      {"low", "Low", ""}, {"medium", "Medium", ""}, {"extra high", "Extra High", ""}, {"x-high_max", "X-High_max", ""}};
  EXPECT_EQ(got.levels, want);
}

// Covers the choice between the two list spellings, the ways an option qualifies, and answers that
// give the default result.
TEST(ParseACPEffortOptionTest, Table) {
  struct Case {
    std::string name, json;
    bool found;
    std::string configID, current;
    std::vector<std::string> values;
  };
  // Found and an empty list of values can go together, as in "no choices". In the wrong-type case
  // a good option comes first, yet the numeric id in the second one voids the whole answer.
  const Case cases[] = {
      {"current value not among the choices",
       R"({"configOptions": [{"id": "reasoning", "category": "effort", "currentValue": "max",
           "options": [{"value": "low"}, {"value": "high"}]}]})",
       true, "reasoning", "", {"low", "high"}},
      {"snake-case current value and list",
       R"({"config_options": [{"id": "thought_level", "current_value": " high ",
           "options": [{"value": "low"}, {"value": "high"}]}]})",
       true, "thought_level", "high", {"low", "high"}},
      {"camel-case list preferred when not empty",
       R"({"configOptions": [{"id": "effort", "options": [{"value": "a"}]}],
           "config_options": [{"id": "effort", "options": [{"value": "b"}]}]})",
       true, "effort", "", {"a"}},
      {"empty camel-case list falls back",
       R"({"configOptions": [], "config_options": [{"id": "effort", "options": [{"value": "b"}]}]})", true,
       "effort", "", {"b"}},
      {"id names the option", R"({"configOptions": [{"id": "EFFORT", "options": [{"value": "hi"}]}]})", true,
       "EFFORT", "", {"hi"}},
      {"no choices", R"({"configOptions": [{"id": "effort"}]})", true, "effort", "", {}},
      {"first qualifying option only",
       R"({"configOptions": [{"id": "e1", "category": "effort", "options": [{"value": "x"}]},
                             {"id": "e2", "category": "effort", "options": [{"value": "y"}]}]})",
       true, "e1", "", {"x"}},
      {"blank id never qualifies", R"({"configOptions": [{"id": "  ", "category": "effort"}]})", false, "", "", {}},
      {"other options only", R"({"configOptions": [{"id": "mode", "category": "mode"}]})", false, "", "", {}},
      {"wrong member type fails the answer",
       R"({"configOptions": [{"id": "effort", "options": [{"value": "x"}]}, {"id": 7}]})", false, "", "", {}},
      {"not an object", "[]", false, "", "", {}},
      {"empty answer", "", false, "", "", {}},
  };
  for (const auto& c : cases) {
    acpEffortOption got = parseACPEffortOption(c.json);
    EXPECT_EQ(got.found, c.found) << c.name;
    EXPECT_EQ(got.configID, c.configID) << c.name;
    EXPECT_EQ(got.currentLevel, c.current) << c.name;
    // Only the values are collected, so this table says nothing about labels.
    std::vector<std::string> values;
    for (const auto& l : got.levels) values.push_back(l.Value);
    EXPECT_EQ(values, c.values) << c.name;
  }
}

// Two models, with the default one second, show that the flag and not the position selects the
// model.
TEST(AnnotateACPThinkingTest, GivesOnlyTheDefaultModelTheAdvertisedLevels) {
  std::vector<Model> models = {{.ID = "a"}, {.ID = "b", .Default = true}};
  annotateACPThinkingForSessionModel(models, kReasoningAnswer);
  EXPECT_FALSE(models[0].Thinking.has_value());
  // An assertion that stops the test, because the next lines dereference the optional.
  ASSERT_TRUE(models[1].Thinking.has_value());
  EXPECT_EQ(models[1].Thinking->DefaultLevel, "medium");
  EXPECT_EQ(models[1].Thinking->SupportedLevels.size(), 4u);

  // No levels: the catalog stays as it was.
  std::vector<Model> untouched = {{.ID = "c", .Default = true}};
  // The option is found here but lists no choices, which must count the same as no option at all.
  annotateACPThinkingForSessionModel(untouched, R"({"configOptions": [{"id": "effort"}]})");
  EXPECT_FALSE(untouched[0].Thinking.has_value());
}

// Lookup by exact id, unlike the looser matching used to find the effort option.
TEST(ACPConfigOptionCurrentValueTest, Table) {
  struct Case {
    std::string json, id;
    std::optional<std::string> want;
  };
  // Rows with a blank value, a missing option or unreadable JSON all expect none; the caller
  // cannot tell these apart.
  const Case cases[] = {
      {R"({"configOptions": [{"id": "effort", "currentValue": " high "}]})", "effort", "high"},
      {R"({"configOptions": [{"id": "effort", "current_value": "low"}]})", "effort", "low"},
      {R"({"configOptions": [{"id": "mode", "currentValue": "x"}],
           "config_options": [{"id": "effort", "currentValue": "max"}]})",
       "effort", "max"},
      {R"({"configOptions": [{"id": "effort", "currentValue": " "}]})", "effort", std::nullopt},
      {R"({"configOptions": [{"id": "mode", "currentValue": "x"}]})", "effort", std::nullopt},
      {"{}", "effort", std::nullopt},
      {"not json", "effort", std::nullopt},
      {"[]", "effort", std::nullopt},
      // Blank camel-case value: the snake-case one counts.
      {R"({"configOptions": [{"id": "thinking", "currentValue": " ", "current_value": "high"}]})", "thinking", "high"},
      // Exact ids only: no case folding, no trimming.
      {R"({"configOptions": [{"id": "Thinking", "currentValue": "high"}]})", "thinking", std::nullopt},
      {R"({"configOptions": [{"id": " thinking", "currentValue": "high"}]})", "thinking", std::nullopt},
      // configOptions wins over config_options.
      {R"({"config_options": [{"id": "thinking", "currentValue": "low"}],
           "configOptions": [{"id": "thinking", "currentValue": "high"}]})",
       "thinking", "high"},
      // An option member of the wrong type makes the result unreadable.
      {R"({"configOptions": [{"id": "thinking", "currentValue": "high"}], "config_options": [{"id": 3}]})",
       "thinking", std::nullopt},
      {R"({"configOptions": {"id": "thinking"}})", "thinking", std::nullopt},
  };
  // Optionals are compared whole, so none differs from an empty string.
  for (const auto& c : cases) EXPECT_EQ(acpConfigOptionCurrentValue(c.json, c.id), c.want) << c.json;
}

// One call made through the fake request function, copied so it can be checked after the call
// returns.
struct sentRequest {
  std::string method;
  nlohmann::ordered_json params;
};

// Each row gives one session answer, one requested level and one scripted reply, and expects at
// most one request and one log line.
TEST(ApplyACPEffortOptionTest, Table) {
  const std::string advertised =
      R"({"configOptions": [{"id": "reasoning", "category": "effort", "currentValue": "low",
          "options": [{"value": "low"}, {"value": "high"}]}]})";
  // Builds a reply in which the runtime reports v as the current value. Passing a level other than
  // the requested one simulates a runtime that kept its own choice.
  auto confirm = [](const std::string& v) {
    return kelm::Result<std::string>(R"({"configOptions": [{"id": "reasoning", "currentValue": ")" + v + R"("}]})");
  };
  struct Case {
    std::string name;
    std::string answer;
    std::string requested;
    bool check;
    // Null where no request is expected; the fake then has a default answer to return.
    std::function<kelm::Result<std::string>()> reply;
    bool wantRequest;
    std::string wantLog;
    LogLevel wantLevel;
    LogFields wantFields;
  };
  // The two "HIGH" rows differ only in the check flag: with it the level is refused before any
  // request, without it the level is sent as written and confirmed. The last two rows separate a
  // reply that reports "low" from one that reports nothing, logged as "unknown".
  const Case cases[] = {
      {"nothing requested", advertised, "", true, nullptr, false, "", LogLevel::kInfo, {}},
      {"confirmed", advertised, "high", true, [&] { return confirm("high"); }, true,
       "session reasoning effort confirmed", LogLevel::kInfo,
       {{"backend", "hermes"}, {"config_id", "reasoning"}, {"level", "high"}}},
      {"no effort option", R"({"configOptions": []})", "high", true, nullptr, false,
       "session advertises no reasoning-effort option; sending the prompt without it", LogLevel::kWarn,
       {{"backend", "hermes"}, {"requested_level", "high"}}},
      {"option without levels", R"({"configOptions": [{"id": "effort"}]})", "high", false, nullptr, false,
       "session advertises no reasoning-effort option; sending the prompt without it", LogLevel::kWarn,
       {{"backend", "hermes"}, {"requested_level", "high"}}},
      {"not advertised, checked", advertised, "HIGH", true, nullptr, false,
       "session does not advertise the requested reasoning effort; sending the prompt without it",
       LogLevel::kWarn,
       {{"backend", "hermes"}, {"config_id", "reasoning"}, {"requested_level", "HIGH"},
        {"advertised_levels", "low,high"}}},
      {"not advertised, unchecked", advertised, "HIGH", false, [&] { return confirm("HIGH"); }, true,
       "session reasoning effort confirmed", LogLevel::kInfo,
       {{"backend", "hermes"}, {"config_id", "reasoning"}, {"level", "HIGH"}}},
      {"request fails", advertised, "high", true,
       [] { return kelm::Result<std::string>(Fail(Errorf("session/set_config_option: nope (code=-32602)"))); },
       true, "runtime rejected the reasoning effort request; sending the prompt anyway", LogLevel::kWarn,
       {{"backend", "hermes"}, {"config_id", "reasoning"}, {"requested_level", "high"},
        {"effective_level", "unchanged"}, {"error", "session/set_config_option: nope (code=-32602)"}}},
      {"answer shows another level", advertised, "high", true, [&] { return confirm("low"); }, true,
       "runtime did not confirm the requested reasoning effort; sending the prompt anyway", LogLevel::kWarn,
       {{"backend", "hermes"}, {"config_id", "reasoning"}, {"requested_level", "high"},
        {"effective_level", "low"}}},
      {"answer without the option", advertised, "high", true, [] { return kelm::Result<std::string>("{}"); }, true,
       "runtime did not confirm the requested reasoning effort; sending the prompt anyway", LogLevel::kWarn,
       {{"backend", "hermes"}, {"config_id", "reasoning"}, {"requested_level", "high"},
        {"effective_level", "unknown"}}},
  };
  for (const auto& c : cases) {
    // A new handler and a new list of sent requests for each row keep earlier records out of the
    // counts below.
    auto capture = std::make_shared<CaptureHandler>();
    Logger logger(capture);
    std::vector<sentRequest> sent;
    acpRequestFunc request = [&](const Context&, const std::string& method, const nlohmann::ordered_json& params) {
      sent.push_back({method, params});
      // An unexpected call is still recorded in sent, so it shows up as a failed expectation
      // instead of a call through an empty function.
      return c.reply ? c.reply() : kelm::Result<std::string>("{}");
    };
    applyACPEffortOption(Background(), request, "hermes", &logger, "sess-9", c.check, c.answer, c.requested);

    if (c.wantRequest) {
      // Stops the test before sent[0] is read from an empty vector.
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].method, "session/set_config_option") << c.name;
      // ordered_json keeps insertion order, so comparing the dumps checks the order of the members
      // as well as their values.
      EXPECT_EQ(sent[0].params.dump(),
                nlohmann::ordered_json({{"sessionId", "sess-9"}, {"configId", "reasoning"}, {"value", c.requested}})
                    .dump())
          << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
    auto records = capture->Records();
    // A row without an expected message demands silence, and the remaining checks would have no
    // record to read.
    if (c.wantLog.empty()) {
      EXPECT_TRUE(records.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, c.wantLog) << c.name;
    EXPECT_EQ(records[0].level, c.wantLevel) << c.name;
    // The sizes must agree before the loop indexes both lists by the same position. Field order is
    // therefore part of the expectation.
    ASSERT_EQ(records[0].fields.size(), c.wantFields.size()) << c.name;
    for (size_t i = 0; i < c.wantFields.size(); ++i) {
      EXPECT_EQ(records[0].fields[i].key, c.wantFields[i].key) << c.name;
      // Values are compared by their text, which lets the error field be expected as a plain
      // string.
      EXPECT_EQ(records[0].fields[i].value.Text(), c.wantFields[i].value.Text()) << c.name << " " << c.wantFields[i].key;
    }
  }
}

}  // namespace
}  // namespace acp_effort_test
}  // namespace kelm::agent
