/*
 * Checks which custom variable names and values are refused, and what the two table functions do
 * with the rest. The layering tests start from an environment table, apply a custom one and
 * compare the whole result, so an extra or lost variable fails as well as a wrong one. Where
 * warnings matter, a CaptureHandler behind the logger records them for counting and inspection.
 */
#include "daemon/task/env/custom_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::daemon::task {
namespace custom_env_test {
namespace {

using ::testing::UnorderedElementsAre;

TEST(IsBlockedEnvKey, ReservedNamesInAnyCase) {
  // Mixed spellings prove the upper-case fold; "Kelm_" is the bare prefix with nothing after it,
  // which is already reserved.
  for (const char* name : {"KELM_TOKEN", "kelm_debug", "Kelm_", "TMP", "temp", "User", "TERM", "Path", "home",
                           "SHELL", "tmpdir", "codex_home", "Cursor_Data_Dir", "REASONIX_STATE_HOME",
                           "openclaw_config_path", "CURSOR_MCP_AUTH_SOURCE", "OPENCLAW_INCLUDE_ROOTS"}) {
    EXPECT_TRUE(isBlockedEnvKey(name)) << name;
  }
  // Near misses: "KELM" lacks the underscore, "XKELM_A" has the prefix in the wrong place and
  // "PATHS" only begins like a listed name. The empty name is not reserved either; isValidEnvName
  // is what refuses it.
  for (const char* name : {"MY_VAR", "KELM", "XKELM_A", "PATHS", "HERMES_HOME", "DAZ_TELEMETRY_DISABLED",
                           "OPENAI_API_KEY", ""}) {
    EXPECT_FALSE(isBlockedEnvKey(name)) << name;
  }
}

TEST(LayerCustomEnv, OnlyUnreservedCarriableNamesPassAndKeysAreLoggedWithoutValues) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  envTable env = {{"PATH", "/self:/usr/bin"}, {"TMP", "/t"}, {"KELM_TOKEN", "kat_x"}, {"MY_VAR", "old"}};
  // Four of the five entries must be refused. "Path" differs from the composed "PATH" as a map
  // key, so without the case fold it would be added beside it; "PATH=/x" is caught by its "=", not
  // by the reserved list.
  const envTable custom = {{"kelm_debug", "secret-1"}, {"Path", "secret-2"}, {"TMP", "secret-3"},
                           {"MY_VAR", "new"},          {"PATH=/x", "secret-4"}};
  layerCustomEnvAndHermesHome(env, &custom, "", &logger);

  EXPECT_EQ(env, (envTable{{"PATH", "/self:/usr/bin"}, {"TMP", "/t"}, {"KELM_TOKEN", "kat_x"}, {"MY_VAR", "new"}}));
  std::vector<std::string> keys;
  for (const auto& r : capture->Records()) {
    EXPECT_EQ(r.level, LogLevel::kWarn);
    EXPECT_EQ(r.message, "custom_env: blocked key skipped");
    ASSERT_NE(r.Find("key"), nullptr);
    keys.push_back(r.Find("key")->Text());
    // Each refused value contains "secret", so a value leaking into any logged field is noticed.
    for (const auto& f : r.fields) EXPECT_THAT(f.value.Text(), ::testing::Not(::testing::HasSubstr("secret")));
  }
  EXPECT_THAT(keys, UnorderedElementsAre("kelm_debug", "Path", "TMP", "PATH=/x"));
}

TEST(LayerCustomEnv, UncarriableEntriesAreSkipped) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  envTable env;
  // The explicit lengths keep the embedded NUL; built from the bare literal, the strings would end
  // before it. "=" is barred from names only, so the value "a=b" passes.
  const envTable custom = {{"", "v"}, {std::string("A\0B", 3), "v"}, {"NUL_VALUE", std::string("a\0b", 3)},
                           {"OK", "a=b"}};
  layerCustomEnvAndHermesHome(env, &custom, "", &logger);
  EXPECT_EQ(env, (envTable{{"OK", "a=b"}}));
  EXPECT_EQ(capture->Count("custom_env: blocked key skipped"), 3u);
}

// Only variable names reach the agent: a line feed in a name would start a
// line of its own in the agent's environment listing, and blanks, dots,
// dashes or a leading digit make names no shell can use.
TEST(LayerCustomEnv, NamesThatAreNotVariableNamesAreSkipped) {
  const std::vector<std::string> refused = {
      "NL\nX", "A B", " A", "A\t", "A\rB", "1A", "A-B", "A.B", "A(x86)", "\xc3\x89T\xc3\x89", "A\x1b[31m", "$A",
  };
  const std::vector<std::string> accepted = {"_", "_A1", "a", "My_Var2", "HERMES_HOME"};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isValidEnvName(name));
    auto capture = std::make_shared<CaptureHandler>();
    Logger logger(capture);
    envTable env;
    const envTable custom = {{name, "v"}};
    layerCustomEnvAndHermesHome(env, &custom, "", &logger);
    EXPECT_TRUE(env.empty());
    EXPECT_EQ(capture->Count("custom_env: blocked key skipped"), 1u);
    // sanitizeAgentEnv must refuse the same name, yet it returns a present, empty table because
    // its input was not empty.
    EXPECT_TRUE(sanitizeAgentEnv(&custom)->empty());
  }
  for (const auto& name : accepted) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isValidEnvName(name));
    envTable env;
    const envTable custom = {{name, "v"}};
    layerCustomEnvAndHermesHome(env, &custom, "", nullptr);
    EXPECT_EQ(env, custom);
  }
}

TEST(LayerCustomEnv, HermesHomeFromTheEnvironmentWins) {
  // HERMES_HOME may be customised, but only as long as the caller passes no home of its own.
  const envTable custom = {{"HERMES_HOME", "/custom/hermes"}};
  envTable without;
  layerCustomEnvAndHermesHome(without, &custom, "", nullptr);
  EXPECT_EQ(without.at("HERMES_HOME"), "/custom/hermes");

  envTable with;
  layerCustomEnvAndHermesHome(with, &custom, "/task/hermes", nullptr);
  EXPECT_EQ(with.at("HERMES_HOME"), "/task/hermes");

  envTable noCustom;
  layerCustomEnvAndHermesHome(noCustom, nullptr, "/task/hermes", nullptr);
  EXPECT_EQ(noCustom, (envTable{{"HERMES_HOME", "/task/hermes"}}));
}

TEST(SanitizeAgentEnv, CopyWithoutReservedNames) {
  EXPECT_FALSE(sanitizeAgentEnv(nullptr).has_value());
  const envTable empty;
  EXPECT_FALSE(sanitizeAgentEnv(&empty).has_value());
  // "MY_VAR" and "my_var" are separate keys and both survive: case is folded for the reserved-name
  // check alone, never in the output.
  const envTable custom = {{"kelm_x", "1"}, {"HOME", "/h"}, {"A=B", "1"}, {"MY_VAR", "v"}, {"my_var", "w"}};
  auto got = sanitizeAgentEnv(&custom);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (envTable{{"MY_VAR", "v"}, {"my_var", "w"}}));
  const envTable onlyBlocked = {{"PATH", "/x"}};
  auto none = sanitizeAgentEnv(&onlyBlocked);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace custom_env_test
}  // namespace kelm::daemon::task
