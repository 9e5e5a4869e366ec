/*
 * Checks the decisions taken before an opencode run starts, by feeding text or a Config to pure
 * functions and comparing the exact documents, error texts or flags that come back. Most checks
 * are table rows run through one loop, and a row's name or inputs are printed when it fails. The
 * translation rows go through a helper that folds success and failure into one string, so a single
 * comparison covers both. The tests share no state, so rows and tests can be added or reordered
 * freely.
 */
#include "agent/backends/opencode/opencode_mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace kelm::agent {
namespace opencode_mcp_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The document's "mcp" member, or the error text.
std::string translate(const std::string& config) {
  auto doc = buildOpenCodeMCPConfigContent(config);
  // The prefix keeps the two outcomes apart: a document is either empty or starts with a brace, so
  // a row that expects one can't pass on an error.
  if (!doc) return "error: " + doc.error().Message();
  return *doc;
}

TEST(OpenCodeMCPTest, TranslationTable) {
  // Shared by two rows that mark the limits of the bare override: an object without "enabled", and
  // one where "enabled" has company. Only "enabled" standing alone may go without a type.
  const std::string missingType =
      R"(missing required field `type` (must be "local" or "remote", or use bare {"enabled": bool} to override an inherited server))";
  // The two "timeout 0" rows expect the same text from both forms, since a translated common-form
  // entry passes through the same validation as one written in opencode's form.
  struct Case {
    std::string name, config, want;
  } cases[] = {
      {"nothing", "", ""},
      {"empty servers and no mcp", R"({"mcpServers":{}})", ""},
      {"text command with args, env moved, type ignored",
       R"({"mcpServers":{"fs":{"type":"sse","command":"npx","args":["-y","fs <srv>"],"env":{"K":"v"},"enabled":true,"timeout":30}}})",
       R"({"mcp":{"fs":{"command":["npx","-y","fs \u003csrv\u003e"],"enabled":true,"environment":{"K":"v"},"timeout":30,"type":"local"}}})"},
      {"list command ignores args, non-boolean enabled dropped",
       R"({"mcpServers":{"fs":{"command":["a","b"],"args":["c"],"enabled":"yes","environment":{"E":"1"}}}})",
       R"({"mcp":{"fs":{"command":["a","b"],"environment":{"E":"1"},"type":"local"}}})"},
      {"empty url with a command is local", R"({"mcpServers":{"x":{"url":"","command":"run"}}})",
       R"({"mcp":{"x":{"command":["run"],"type":"local"}}})"},
      {"url wins over command",
       R"({"mcpServers":{"r":{"url":"https://h/mcp","command":"run","headers":{"A":"b"},"oauth":false}}})",
       R"({"mcp":{"r":{"headers":{"A":"b"},"oauth":false,"type":"remote","url":"https://h/mcp"}}})"},
      {"neither", R"({"mcpServers":{"x":{"args":["a"]}}})", R"(error: server "x" has neither url nor command)"},
      {"bad args", R"({"mcpServers":{"x":{"command":"c","args":"a"}}})", R"(error: server "x": args must be an array)"},
      {"bad args element", R"({"mcpServers":{"x":{"command":"c","args":[1]}}})",
       R"(error: server "x": args must contain only strings)"},
      {"bad command list", R"({"mcpServers":{"x":{"command":["c",1]}}})",
       R"(error: server "x": command array must contain only strings)"},
      {"bad command", R"({"mcpServers":{"x":{"command":7}}})",
       R"(error: server "x": command must be a string or string array)"},
      {"timeout 0 in the common form", R"({"mcpServers":{"x":{"command":"c","timeout":0}}})",
       R"(error: opencode mcp_config: server "x": `timeout` must be a positive integer, got 0)"},
      {"timeout 0 in opencode's form", R"({"mcp":{"x":{"type":"remote","url":"u","timeout":0}}})",
       R"(error: opencode mcp_config: server "x": `timeout` must be a positive integer, got 0)"},
      {"oauth true", R"({"mcpServers":{"r":{"url":"u","oauth":true}}})",
       "error: opencode mcp_config: server \"r\": `oauth`: must be an object or `false`, got true"},
      {"callback port 65535", R"({"mcp":{"r":{"type":"remote","url":"u","oauth":{"clientId":"c","callbackPort":65535}}}})",
       R"({"mcp":{"r":{"oauth":{"callbackPort":65535,"clientId":"c"},"type":"remote","url":"u"}}})"},
      {"callback port 65536", R"({"mcp":{"r":{"type":"remote","url":"u","oauth":{"callbackPort":65536}}}})",
       "error: opencode mcp_config: server \"r\": `oauth`: `callbackPort` must be in 1..65535, got 65536"},
      {"unknown oauth key", R"({"mcp":{"r":{"type":"remote","url":"u","oauth":{"secret":"s"}}}})",
       "error: opencode mcp_config: server \"r\": `oauth`: json: unknown field \"secret\""},
      {"unknown key in an mcp entry", R"({"mcp":{"l":{"type":"local","command":["c"],"cwd":"/x"}}})",
       R"(error: opencode mcp_config: server "l": json: unknown field "cwd")"},
      {"wrong type of a declared key", R"({"mcp":{"l":{"type":"local","command":"c"}}})",
       R"(error: opencode mcp_config: server "l": json: cannot unmarshal string into Go struct field opencodeMCPLocal.command of type []string)"},
      {"local without command", R"({"mcp":{"l":{"type":"local","command":[]}}})",
       "error: opencode mcp_config: server \"l\": local server missing required field `command`"},
      {"remote without url", R"({"mcp":{"r":{"type":"remote"}}})",
       "error: opencode mcp_config: server \"r\": remote server missing required field `url`"},
      {"enabled only passes unchanged", R"({"mcp":{"mine":{"enabled":false}}})", R"({"mcp":{"mine":{"enabled":false}}})"},
      {"empty object", R"({"mcp":{"e":{}}})", "error: opencode mcp_config: server \"e\": " + missingType},
      {"enabled and a second key", R"({"mcp":{"e":{"enabled":true,"command":["c"]}}})",
       "error: opencode mcp_config: server \"e\": " + missingType},
      {"type not a text", R"({"mcp":{"t":{"type":["local"]}}})",
       "error: opencode mcp_config: server \"t\": `type` must be a string, got [\"local\"]"},
      {"unknown type", R"({"mcp":{"t":{"type":"stdio"}}})",
       R"(error: opencode mcp_config: server "t": invalid type "stdio" (must be "local" or "remote"))"},
      {"entry not an object", R"({"mcp":{"t":"on"}})", R"(error: opencode mcp_config: server "t": entry must be a JSON object)"},
      {"name in both members: the common form wins",
       R"({"mcp":{"fs":{"type":"remote","url":"u"},"other":{"enabled":true}},"mcpServers":{"fs":{"command":"c"}}})",
       R"({"mcp":{"fs":{"command":["c"],"type":"local"},"other":{"enabled":true}}})"},
  };
  // The expectation doesn't stop the loop, so one broken rule shows every row it affects.
  for (const auto& c : cases) EXPECT_EQ(translate(c.config), c.want) << c.name;

  // A document that does not read is refused with the decoder's words.
  EXPECT_THAT(translate("{\"mcpServers\":"), StartsWith("error: opencode mcp_config: parse mcp_config: "));
  // This text is well-formed JSON, but a common-form server that is not an object already fails
  // the parse step. An "mcp" entry of the wrong kind gets past that step and is refused by server
  // name, as the row "entry not an object" shows.
  EXPECT_THAT(translate(R"({"mcpServers":{"x":"c"}})"), StartsWith("error: opencode mcp_config: parse mcp_config: "));
}

TEST(OpenCodeMCPTest, AcceptedEntryIsHandedOverAsWritten) {
  // Values are not rebuilt from the record: numbers, nesting and order-free
  // keys come through as the user wrote them.
  auto entry = validateOpenCodeNativeMCPEntry("r", R"( {"url":"u","type":"remote","headers":{"X-Key":"a&b"},"timeout":1} )");
  // The error text is read only on failure; the assertion has to stop here because the next line
  // dereferences the entry.
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  // Both sides are parsed values, so the blanks around the raw text and its key order don't
  // matter, while a dropped, added or altered member would fail.
  EXPECT_EQ(*entry, nlohmann::json::parse(R"({"type":"remote","url":"u","headers":{"X-Key":"a&b"},"timeout":1})"));
}

TEST(OpenCodeContractTest, V2Table) {
  struct Case {
    std::string version;
    bool builtin, v2;
  } versions[] = {
      {"2.0.1", true, true},         {"v2.0.1", true, true},   {"opencode 2.0.1 (linux)", true, true},
      {" 2.0.1\n", true, true},      {"2.0.1", false, false},  {"1.9.9", true, false},
      {"", true, false},             {"unreadable", true, false},
  };
  for (const auto& c : versions) {
    Config cfg;
    cfg.CLIVersion = c.version;
    cfg.BuiltinRuntime = c.builtin;
    EXPECT_EQ(opencodeUsesV2Contract(cfg), c.v2) << c.version << " builtin=" << c.builtin;
  }

  // A level already written into the model wins, so "openai/gpt-5#low" with "high" stays as it is.
  // The flag is false only for a level without a model; with both empty there is nothing to lose
  // and the result is ("", true).
  struct ModelCase {
    std::string model, level, want;
    bool ok;
  } models[] = {
      {"openai/gpt-5", "high", "openai/gpt-5#high", true},
      {"openai/gpt-5#low", "high", "openai/gpt-5#low", true},
      {"openai/gpt-5", "", "openai/gpt-5", true},
      {"", "high", "", false},
      {"", "", "", true},
  };
  for (const auto& c : models) {
    EXPECT_EQ(opencodeModelArg(c.model, c.level), std::make_pair(c.want, c.ok)) << c.model << " " << c.level;
  }

  EXPECT_TRUE(opencodeCheckMCPSupport("").has_value());
  // A configuration that is present but yields no entry is accepted, so the refusal depends on the
  // entries and not on the text being non-empty.
  EXPECT_TRUE(opencodeCheckMCPSupport(R"({"mcpServers":{}})").has_value());
  // Even an entry that merely switches a server off is refused, because it couldn't be delivered
  // either.
  auto refused = opencodeCheckMCPSupport(R"({"mcp":{"mine":{"enabled":false}}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kOpenCodeV2MCPRefusal);
  EXPECT_THAT(std::string(kOpenCodeV2MCPRefusal), HasSubstr("OpenCode 1.x runtime"));
  // The translation error comes back in place of the refusal, so a user with a broken
  // configuration learns about that first.
  auto malformed = opencodeCheckMCPSupport(R"({"mcpServers":{"x":{}}})");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().Message(), "server \"x\" has neither url nor command");
}

// Versions compare by number and not as text: 1.10.0 qualifies although it would sort before
// 1.3.16 as a string. Apart from surrounding white space the whole text must be a version, so
// "1.3.16-beta" and "opencode 1.4.0" don't qualify, which is stricter than the 2.x check above.
// Major 2 is excluded as well.
TEST(OpenCodeContractTest, ReasoningSeparatedFrom1316On) {
  struct Case {
    std::string version;
    bool builtin, want;
  } cases[] = {
      {"1.3.16", true, true},  {"v1.3.16", true, true},       {"1.4.0", true, true},   {" 1.10.0 ", true, true},
      {"1.3.15", true, false}, {"1.3.16-beta", true, false},  {"2.0.0", true, false},  {"1.3.16", false, false},
      {"", true, false},       {"opencode 1.4.0", true, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.CLIVersion = c.version;
    cfg.BuiltinRuntime = c.builtin;
    EXPECT_EQ(opencodeSeparatesReasoning(cfg), c.want) << c.version << " builtin=" << c.builtin;
  }
}

}  // namespace
}  // namespace opencode_mcp_test
}  // namespace kelm::agent
