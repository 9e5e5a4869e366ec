/*
 * Checks the merge of runtime and agent MCP servers from end to end, then its parts: the file
 * table, comment stripping, member paths, decoding and the discovery of Claude plugins. Tests that
 * touch the disk run under a temporary HOME, write the configuration files an agent program would
 * have, and call the real functions, which find those files through the environment. The larger
 * tests are tables of cases, and each merge case gets a home of its own. Expected texts are
 * compared byte for byte where the output format matters, and error texts by their start.
 */
#include "daemon/workers/runtime_mcp_config.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/workers/claude_plugins.h"
#include "platform/test_util.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace runtime_mcp_config_test {
namespace {

namespace fs = std::filesystem;

// A temporary HOME and none of the variables that move agent programs'
// files, so the machine's own settings cannot leak in. Restored on
// destruction.
struct McpHome {
  // Unsets through env_, so the earlier values come back with it. A new variable that moves a
  // configuration file has to join this list, or a developer's own setting could decide a test.
  McpHome() {
    for (const char* name : {"CODEX_HOME", "CLAWDBOT_CONFIG_PATH", "OPENCLAW_STATE_DIR", "XDG_CONFIG_HOME",
                             "KIMI_CODE_HOME", "CODEBUDDY_CONFIG_DIR"}) {
      env_.Set(name, std::nullopt);
    }
  }

  std::string Home() const { return home_.str(); }
  // Writes text to a path below HOME, making its directories.
  std::string Put(const std::string& rel, const std::string& text) const {
    fs::path p = home_.path() / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps line ends as given on every platform. The stream is a temporary, so the
    // file is flushed and closed when this statement ends, before a caller reads it.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Claude settings enabling the given plugins and a user installation of
  // each at "<HOME>/plugins/<id>".
  void InstallClaudePlugins(const std::vector<std::string>& ids) const {
    // Both files are written whole, so a second call replaces the first one's plugins. A test that
    // adds a plugin must name the earlier ones again.
    nlohmann::json enabled = nlohmann::json::object(), installed = nlohmann::json::object();
    for (const auto& id : ids) {
      enabled[id] = true;
      // The braces build an array holding one object: an id maps to a list of installations, each
      // with a scope and a path.
      installed[id] = {{{"scope", "user"}, {"installPath", (home_.path() / "plugins" / id).string()}}};
    }
    Put(".claude/settings.json", nlohmann::json{{"enabledPlugins", enabled}}.dump());
    Put(".claude/plugins/installed_plugins.json", nlohmann::json{{"plugins", installed}}.dump());
  }

  // Must stay above env_, whose initializer reads the directory's path. Destruction runs the other
  // way, so the variables are restored before the directory object goes.
  kelm::test::TempDir home_{"kelm-mcp-home-"};
  kelm::test::ScopedEnv env_{{kelm::test::kHomeVar, home_.str()}};
};

// Gives each test a home through inheritance. Table tests create a further McpHome per case, which
// takes over HOME until the case ends.
class RuntimeMcpTest : public ::testing::Test, public McpHome {};

// Pins the exact output for the merged providers: which side wins a name, where each file is
// found, and how the result is written.
TEST_F(RuntimeMcpTest, MergeGoldenOutputs) {
  struct Case {
    const char* name;
    const char* provider;
    std::function<void(McpHome&)> setup;
    std::string agent;
    std::string want;
  };
  // Shares the name b with claudeAB to show the agent winning, writes "url" before "type" to show
  // members being sorted, and carries "x" to show other members being dropped.
  const std::string agentBC = R"({"mcpServers":{"b":{"command":"agent-b"},"c":{"url":"u","type":"sse"}},"x":1})";
  const std::string claudeAB = R"({"mcpServers":{"a":{"command":"user-a"},"b":{"command":"user-b"}},"other":1})";
  const std::vector<Case> cases = {
      {"claude: user a, agent b and c", "claude", [&](auto& t) { t.Put(".claude.json", claudeAB); }, agentBC,
       R"({"mcpServers":{"a":{"command":"user-a"},"b":{"command":"agent-b"},"c":{"type":"sse","url":"u"}}})"},
      {"claude plugin server below the user's", "claude",
       [&](auto& t) {
         // Three sources meet here: a is in the user's file and the plugin, and the user's stays;
         // b is in the user's file and the agent's, and the agent's stays; d comes from the plugin
         // alone.
         t.Put(".claude.json", claudeAB);
         t.InstallClaudePlugins({"tools@market"});
         t.Put("plugins/tools@market/.mcp.json",
               R"({"mcpServers":{"a":{"command":"plugin-a"},"d":{"command":"plugin-d"}}})");
       },
       agentBC,
       R"({"mcpServers":{"a":{"command":"user-a"},"b":{"command":"agent-b"},"c":{"type":"sse","url":"u"},)"
       R"("d":{"command":"plugin-d"}}})"},
      {"codex http completion", "codex",
       [](auto& t) {
         t.env_.Set("CODEX_HOME", (t.home_.path() / "cx").string());
         // Covers each branch of the completion: remote has no "type" or "headers" and gets both,
         // typed keeps its "sse", and local has no "url" and so gains nothing. The top-level model
         // setting is outside the servers' table and must not appear.
         t.Put("cx/config.toml",
               "model = \"o3\"\n"
               "[mcp_servers.remote]\nurl = \"https://x.test/mcp\"\n"
               "http_headers = { Authorization = \"Bearer t\" }\n"
               "[mcp_servers.typed]\nurl = \"https://y.test\"\ntype = \"sse\"\n"
               "[mcp_servers.local]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nstartup_timeout_sec = 2.5\n");
       },
       R"({"mcpServers":{}})",
       R"({"mcpServers":{"local":{"args":["-y","srv"],"command":"npx","startup_timeout_sec":2.5},)"
       R"("remote":{"headers":{"Authorization":"Bearer t"},"http_headers":{"Authorization":"Bearer t"},)"
       R"("type":"http","url":"https://x.test/mcp"},"typed":{"type":"sse","url":"https://y.test"}}})"},
      {"codex home variable blank: default folder", "codex",
       [](auto& t) {
         // Two blanks trim to nothing, so the default folder below HOME has to be used instead of
         // a path made of spaces.
         t.env_.Set("CODEX_HOME", "  ");
         t.Put(".codex/config.toml", "[mcp_servers.s]\ncommand = \"x\"\n");
       },
       "{}", R"({"mcpServers":{"s":{"command":"x"}}})"},
      {"opencode agent mcp member", "opencode",
       [](auto& t) { t.Put(".config/opencode/opencode.json", R"({"mcp":{"r":{"type":"remote","url":"v"}}})"); },
       R"({"mcp":{"s":{"type":"local","command":["x"]}}})",
       R"({"mcpServers":{"r":{"type":"remote","url":"v"},"s":{"command":["x"],"type":"local"}}})"},
      {"opencode in XDG_CONFIG_HOME", "opencode",
       [](auto& t) {
         // The agent's text in this case has both members; since "mcpServers" is an object, "mcp"
         // must be ignored.
         t.env_.Set("XDG_CONFIG_HOME", (t.home_.path() / "xdg").string());
         t.Put("xdg/opencode/opencode.json", R"({"mcp":{"r":{"url":"xdg"}}})");
       },
       R"({"mcpServers":{"s":{}},"mcp":{"ignored":{}}})", R"({"mcpServers":{"r":{"url":"xdg"},"s":{}}})"},
      {"codearts mcp member, comments and trailing commas", "codearts",
       [](auto& t) {
         // Only the .jsonc file exists, so the path lookup has to move past the .json name. The
         // text holds three trailing commas, one of them with a comment before its bracket, and a
         // "//" inside a string that must survive. The agent's "mcpServers" is null, which sends
         // the merge to its "mcp" member.
         t.Put(".codeartsdoer/codearts_cli.jsonc",
               "{\n  // user servers\n  \"mcp\": {\n    \"r\": {\"url\": \"http://a//b\", /* note */},\n  },\n}\n");
       },
       R"({"mcpServers":null,"mcp":{"s":{"command":"y"}}})",
       R"({"mcpServers":{"r":{"url":"http://a//b"},"s":{"command":"y"}}})"},
      {"claude agent mcp member is not read", "claude", [&](auto& t) { t.Put(".claude.json", claudeAB); },
       R"({"mcp":{"s":{"command":"y"}}})",
       R"({"mcpServers":{"a":{"command":"user-a"},"b":{"command":"user-b"}}})"},
      {"openclaw nested servers from the named file", "openclaw",
       [](auto& t) {
         // Put returns the full path, which is what this variable expects: a file, not a
         // directory.
         t.env_.Set("CLAWDBOT_CONFIG_PATH", t.Put("elsewhere/oc.json", R"({"mcp":{"servers":{"o":{"command":"z"}}}})"));
       },
       "{}", R"({"mcpServers":{"o":{"command":"z"}}})"},
      {"openclaw state directory", "openclaw",
       [](auto& t) {
         // Both places hold a server named o with different commands, so the result shows which
         // file was read.
         t.env_.Set("OPENCLAW_STATE_DIR", (t.home_.path() / "state").string());
         t.Put("state/openclaw.json", R"({"mcp":{"servers":{"o":{"command":"state"}}}})");
         t.Put(".openclaw/openclaw.json", R"({"mcp":{"servers":{"o":{"command":"home"}}}})");
       },
       "{}", R"({"mcpServers":{"o":{"command":"state"}}})"},
      {"servers path not an object", "openclaw",
       [](auto& t) { t.Put(".openclaw/openclaw.json", R"({"mcp":{"servers":[1]}})"); }, agentBC,
       R"({"mcpServers":{"b":{"command":"agent-b"},"c":{"type":"sse","url":"u"}}})"},
      {"missing runtime file still normalises", "cursor", [](auto&) {},
       "  {\"x\":[1],\"mcpServers\":{\"<s>\":{\"args\":[\"a&b\"],\"n\":1.0}}}\n",
       R"({"mcpServers":{"\u003cs\u003e":{"args":["a\u0026b"],"n":1}}})"},
      {"cursor file", "cursor", [](auto& t) { t.Put(".cursor/mcp.json", R"({"mcpServers":{"k":true}})"); }, "{}",
       R"({"mcpServers":{"k":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case, so files and variables set by one case cannot reach the next.
    McpHome t;
    c.setup(t);
    auto got = mergeRuntimeAndAgentMcpConfig(c.provider, c.agent);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RuntimeMcpTest, ConfigurationsThatPassUnchanged) {
  // Gives claude a server that would show up in the output if an empty or null configuration were
  // merged after all.
  Put(".claude.json", R"({"mcpServers":{"a":{"command":"user-a"}}})");
  // A kimi file exists too, so an unchanged result shows that the provider is not merged, not
  // merely that nothing was found.
  Put(".kimi-code/mcp.json", R"({"mcpServers":{"k":{"command":"kimi"}}})");
  // Extra spaces, z before a, and an additional member: parsing and writing this text again would
  // change it visibly.
  const std::string odd = " { \"mcpServers\" : {\"z\":{}, \"a\":{}} , \"extra\" : [ 1 ] } ";
  struct Case {
    const char* provider;
    std::string agent;
  };
  // The last case is not JSON at all and still passes, because kimi is turned away before the
  // agent's text is parsed.
  for (const Case& c : {Case{"claude", ""}, Case{"claude", " \n\t"}, Case{"claude", "null"},
                        Case{"claude", "  null "}, Case{"codex", "null"}, Case{"kimi", odd}, Case{"omp", odd},
                        Case{"", odd}, Case{"kimi", "not json at all"}}) {
    SCOPED_TRACE(std::string(c.provider) + " [" + c.agent + "]");
    auto got = mergeRuntimeAndAgentMcpConfig(c.provider, c.agent);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.agent);
  }
}

// Each case fails at one stage: finding the home, reading the file, decoding it, or parsing the
// agent's text.
TEST_F(RuntimeMcpTest, MergeErrors) {
  struct Case {
    const char* name;
    const char* provider;
    std::function<void(McpHome&)> setup;
    std::string agent;
    std::string wantPrefix;
  };
  // The agent cases use cursor with no file on disk, so the load succeeds and the error can only
  // come from the agent's text. The unreadable file is a directory in the file's place: that is
  // not a "does not exist" error and so must not count as "no servers".
  const std::vector<Case> cases = {
      {"agent not an object", "cursor", [](auto&) {}, "[1]", "parse agent MCP config: json: cannot unmarshal array"},
      {"agent malformed", "cursor", [](auto&) {}, R"({"mcpServers":)", "parse agent MCP config: "},
      {"agent trailing data", "cursor", [](auto&) {}, R"({} x)", "parse agent MCP config: invalid character 'x'"},
      {"half-written runtime file", "claude", [](auto& t) { t.Put(".claude.json", R"({"mcpServers":{"a":)"); },
       "{}", "parse runtime MCP config: "},
      {"runtime file not an object", "cursor", [](auto& t) { t.Put(".cursor/mcp.json", "[]"); }, "{}",
       "parse runtime MCP config: json: cannot unmarshal array"},
      {"unterminated block comment", "codearts",
       [](auto& t) { t.Put(".codeartsdoer/codearts_cli.json", "{\"mcp\": {} /* open"); }, "{}",
       "parse runtime MCP config: unterminated block comment"},
      {"bad TOML", "codex", [](auto& t) { t.Put(".codex/config.toml", "[mcp_servers\n"); }, "{}",
       "parse runtime MCP config: line 1"},
      {"runtime file unreadable", "cursor", [](auto& t) { fs::create_directories(t.home_.path() / ".cursor/mcp.json"); },
       "{}", "read runtime MCP config: "},
      {"no home", "cursor", [](auto& t) { t.env_.Set(kelm::test::kHomeVar, std::nullopt); }, "{}", "resolve user home: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpHome t;
    c.setup(t);
    auto got = mergeRuntimeAndAgentMcpConfig(c.provider, c.agent);
    ASSERT_FALSE(got) << *got;
    // Only the start is compared, since several of the tails are worded by the parser or the
    // operating system.
    EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << got.error().Message();
  }
}

TEST_F(RuntimeMcpTest, LoadReportsWhichProvidersAreMerged) {
  Put(".kimi-code/mcp.json", R"({"mcpServers":{"k":{}}})");
  // Shared by all the calls below on purpose: it starts as null, and each call has to set it to an
  // object.
  nlohmann::json servers;
  // The first three have a row in the table but are not merged; "hermes" and the empty name have
  // no row at all. Both kinds must give false without an error.
  for (const char* p : {"kimi", "omp", "codebuddy", "hermes", ""}) {
    SCOPED_TRACE(p);
    auto merged = loadRuntimeMcpServerConfigs(p, servers);
    ASSERT_TRUE(merged);
    EXPECT_FALSE(*merged);
    EXPECT_EQ(servers, nlohmann::json::object());
  }
  // No cursor file exists here, yet the answer is true: it tells about the provider, not about
  // whether servers were found.
  auto merged = loadRuntimeMcpServerConfigs("cursor", servers);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(*merged);
}

TEST_F(RuntimeMcpTest, ConfigurationFileTable) {
  const fs::path h = home_.path();
  // Dereferences the optional unchecked, so it may be used only with providers that have a row.
  auto pathOf = [&](const char* provider) { return runtimeMcpConfigSourceFor(provider, Home())->path; };
  // make_preferred turns the slashes of the literal into the platform's separator, which the
  // joined paths are expected to use.
  EXPECT_EQ(pathOf("claude"), (h / ".claude.json").make_preferred().string());
  EXPECT_EQ(pathOf("omp"), (h / ".omp/agent/mcp.json").make_preferred().string());
  EXPECT_EQ(pathOf("kimi"), (h / ".kimi-code/mcp.json").make_preferred().string());
  // Neither CodeArts file exists yet, so the first candidate is the answer.
  EXPECT_EQ(pathOf("codearts"), (h / ".codeartsdoer/codearts_cli.json").make_preferred().string());
  EXPECT_FALSE(runtimeMcpConfigSourceFor("hermes", Home()).has_value());
  auto codex = *runtimeMcpConfigSourceFor("codex", Home());
  EXPECT_EQ(codex.format, "toml");
  EXPECT_EQ(codex.serversAt, "mcp_servers");
  EXPECT_EQ(runtimeMcpConfigSourceFor("openclaw", Home())->serversAt, "mcp.servers");
  EXPECT_FALSE(runtimeMcpConfigSourceFor("codebuddy", Home())->readForMerge);

  // The blanks around the value must be trimmed before the file name is joined on.
  env_.Set("KIMI_CODE_HOME", " /opt/kimi ");
  EXPECT_EQ(pathOf("kimi"), fs::path("/opt/kimi/mcp.json").make_preferred().string());

  // First existing, directories not counting; the first candidate otherwise.
  EXPECT_EQ(codebuddyUserMcpConfigPath(Home()), (h / ".codebuddy/.mcp.json").make_preferred().string());
  // A directory under the first candidate's name must be skipped. With mcp.json still missing, the
  // search reaches the file directly in HOME.
  fs::create_directories(h / ".codebuddy/.mcp.json");
  Put(".codebuddy.json", "{}");
  EXPECT_EQ(codebuddyUserMcpConfigPath(Home()), (h / ".codebuddy.json").make_preferred().string());
  // Now the second candidate exists and comes before the one in HOME, which is still there.
  Put(".codebuddy/mcp.json", "{}");
  EXPECT_EQ(codebuddyUserMcpConfigPath(Home()), (h / ".codebuddy/mcp.json").make_preferred().string());
  // Moves the first two candidates to another directory; the files in .codebuddy remain and must
  // no longer be chosen.
  env_.Set("CODEBUDDY_CONFIG_DIR", (h / "cb").make_preferred().string());
  Put("cb/mcp.json", "{}");
  EXPECT_EQ(codebuddyUserMcpConfigPath(Home()), (h / "cb/mcp.json").make_preferred().string());

  // The same directory rule for CodeArts: the .json name is taken by a directory, so the .jsonc
  // file is used.
  fs::create_directories(h / ".codeartsdoer/codearts_cli.json");
  Put(".codeartsdoer/codearts_cli.jsonc", "{}");
  EXPECT_EQ(pathOf("codearts"), (h / ".codeartsdoer/codearts_cli.jsonc").make_preferred().string());
}

TEST(StripJSONC, Cases) {
  struct Case {
    std::string in, want;
  };
  // The string cases hold comment marks, a comma before a bracket, an escaped quote and an escaped
  // backslash, none of which may be mistaken for syntax. In "[1,x]" the x shows that the comma
  // separates values, so it stays. A lone slash, even as the last byte, is no comment.
  const std::vector<Case> cases = {
      {R"({"a":1,})", R"({"a":1 })"},
      {"[1,2,\n]", "[1,2 \n]"},
      {"[1, // c\n]", "[1      \n]"},
      {"[1,/* x\ny */]", "[1     \n    ]"},
      {"{} // to the end", "{}              "},
      {"// only\r\n{}", "        \n{}"},  // the carriage return too
      {R"({"u":"http://x//y","c":"/* no */","t":"a,}"})", R"({"u":"http://x//y","c":"/* no */","t":"a,}"})"},
      {R"({"e":"q\"//,","f":[1,]})", R"({"e":"q\"//,","f":[1 ]})"},
      {R"(["\\",])", R"(["\\" ])"},
      {"[1,x]", "[1,x]"},
      {"a/b", "a/b"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = stripJSONC(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // Equal length is what keeps positions in later parse errors true to the user's file.
    EXPECT_EQ(got->size(), c.in.size());
  }
  for (std::string bad : {"{} /* open", "/*", "[1] /* a */ /* b *"}) {
    SCOPED_TRACE(bad);
    auto got = stripJSONC(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "unterminated block comment");
  }
}

TEST(NestedRuntimeMcpMap, Paths) {
  auto doc = nlohmann::json::parse(R"({"mcp":{"servers":{"a":1},"list":[]},"top":{}, "s":"x"})");
  EXPECT_EQ(*nestedRuntimeMcpMap(doc, "mcp.servers"), nlohmann::json::parse(R"({"a":1})"));
  // An empty object counts as found, which differs from the nullptr for a missing one.
  EXPECT_EQ(*nestedRuntimeMcpMap(doc, "top"), nlohmann::json::object());
  // In order: an array, a missing member, a string, a step through a string, and a number at the
  // end. The last two look up a member with an empty name, which doc does not have.
  for (const char* miss : {"mcp.list", "mcp.none", "s", "s.x", "mcp.servers.a", "", "mcp."}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(nestedRuntimeMcpMap(doc, miss), nullptr);
  }
  // A document that is not an object gives nullptr before any lookup is tried.
  EXPECT_EQ(nestedRuntimeMcpMap(nlohmann::json::array(), "a"), nullptr);
}

TEST(UnmarshalRuntimeMcpConfig, Formats) {
  // JSON has no date type, so the TOML date is expected as the text it was written in.
  auto toml = unmarshalRuntimeMcpConfig("a = 1\nd = 1979-05-27\n[t]\nb = [true, \"x\"]\n", "toml");
  ASSERT_TRUE(toml) << toml.error().Message();
  EXPECT_EQ(*toml, nlohmann::json::parse(R"({"a":1,"d":"1979-05-27","t":{"b":[true,"x"]}})"));
  // Two trailing commas: one right before its bracket, the other with a comment and a line feed in
  // between.
  auto jsonc = unmarshalRuntimeMcpConfig("{\"a\": [1,], // c\n}", "jsonc");
  ASSERT_TRUE(jsonc) << jsonc.error().Message();
  EXPECT_EQ(*jsonc, nlohmann::json::parse(R"({"a":[1]})"));
  // Plain JSON takes no comments, whatever the format's name.
  EXPECT_FALSE(unmarshalRuntimeMcpConfig("{\"a\": [1,]}", "yaml"));
  auto null = unmarshalRuntimeMcpConfig("null", "json");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, nlohmann::json::object());
}

TEST_F(RuntimeMcpTest, ClaudePluginDiscovery) {
  const fs::path h = home_.path();
  auto dirOf = [&](const std::string& id) { return (h / "plugins" / id).string(); };
  // Seven plugins are named and three should come back. Of the others, one is switched off, one
  // has no installation, one has a blank path, and one has nothing but a space before the "@".
  Put(".claude/settings.json",
      R"({"enabledPlugins":{"zeta@m":true,"alpha@m":true,"off@m":false,"missing@m":true,"blank@m":true,)"
      R"("named@m":true," @m":true}})");
  // zeta has a user and a project installation, and the user one is expected, with the blanks
  // around its path trimmed. alpha has no user installation, and its local one, listed second, is
  // expected over the project one.
  nlohmann::json installed = {
      {"zeta@m", {{{"scope", "user"}, {"installPath", " " + dirOf("zeta-user") + " "}},
                  {{"scope", "project"}, {"installPath", dirOf("zeta-project")}}}},
      {"alpha@m", {{{"scope", "project"}, {"installPath", dirOf("alpha-1")}},
                   {{"scope", "local"}, {"installPath", dirOf("alpha-2")}}}},
      {"off@m", {{{"scope", "user"}, {"installPath", dirOf("off")}}}},
      {"blank@m", {{{"scope", "user"}, {"installPath", "  "}}}},
      {"named@m", {{{"scope", "user"}, {"installPath", dirOf("named")}}}},
      {" @m", {{{"scope", "user"}, {"installPath", dirOf("nameless")}}}},
  };
  Put(".claude/plugins/installed_plugins.json", nlohmann::json{{"plugins", installed}}.dump());
  // The manifest's name is expected to replace the part of the id before "@", trimmed to "Pretty".
  Put("plugins/named/.claude-plugin/plugin.json", R"({"name":"  Pretty  ","mcpServers":"conf/servers.json"})");

  // Expected in order of id, although the settings name zeta first.
  EXPECT_EQ(listEnabledClaudePlugins(Home()),
            (std::vector<claudePluginInstall>{{"alpha@m", "alpha", dirOf("alpha-2")},
                                              {"named@m", "Pretty", dirOf("named")},
                                              {"zeta@m", "zeta", dirOf("zeta-user")}}));

  auto manifest = readClaudePluginManifest(dirOf("named"));
  ASSERT_TRUE(manifest);
  // The manifest reader gives the name as written, blanks included; the trimmed form above belongs
  // to the listing.
  EXPECT_EQ(manifest->name, "  Pretty  ");
  // The member is handed on as raw JSON text, quotes included, because it may be a string or a
  // list; an absent member such as skills is an empty string.
  EXPECT_EQ(manifest->mcpServers, R"("conf/servers.json")");
  EXPECT_EQ(manifest->skills, "");
  Put("plugins/named/.claude-plugin/plugin.json", R"({"name":7})");
  EXPECT_FALSE(readClaudePluginManifest(dirOf("named")));

  // A member of the wrong type spoils the whole file.
  Put(".claude/settings.json", R"({"enabledPlugins":{"zeta@m":"yes"}})");
  EXPECT_TRUE(listEnabledClaudePlugins(Home()).empty());
  // Makes the settings valid again, so that the empty result below can only come from the
  // installations file, where zeta has an object in place of a list.
  Put(".claude/settings.json", R"({"enabledPlugins":{"zeta@m":true}})");
  Put(".claude/plugins/installed_plugins.json", R"({"plugins":{"zeta@m":{"scope":"user"}}})");
  EXPECT_TRUE(listEnabledClaudePlugins(Home()).empty());
}

TEST_F(RuntimeMcpTest, PluginFilesOutsideTheInstallDirectoryAreNeverRead) {
  const fs::path h = home_.path();
  InstallClaudePlugins({"p@m", "q@m"});
  // Placed below HOME but outside every plugin folder. If the rules were broken, a server named
  // "stolen" would turn up in the result.
  const std::string secret = Put("secret/.mcp.json", R"({"mcpServers":{"stolen":{}}})");
  // Lists the outside file twice, once by climbing up and once by its absolute path, then one file
  // inside the plugin and a blank entry. Only the inside file may be read.
  Put("plugins/p@m/.claude-plugin/plugin.json",
      nlohmann::json{{"mcpServers", {"../../secret/.mcp.json", secret, "conf/extra.json", "  "}}}.dump());
  // x stands in both files to show that the plugin's default file wins over one its manifest
  // names; y is only in the latter.
  Put("plugins/p@m/.mcp.json", R"({"mcpServers":{"x":{"from":"p-default"}}})");
  Put("plugins/p@m/conf/extra.json", R"({"mcpServers":{"x":{"from":"p-extra"},"y":{}}})");
  // A link at a component file is not followed out of the plugin.
  fs::create_directories(h / "plugins/q@m");
  // Where links cannot be made the test is skipped here, and the checks below do not run.
  if (!platform::testing::MakeLink(secret, h / "plugins/q@m/.mcp.json")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // A malformed file of a later plugin is passed over.
  InstallClaudePlugins({"p@m", "q@m", "r@m"});
  Put("plugins/r@m/.mcp.json", R"({"mcpServers":)");

  // Holds only p's servers: nothing through q's link, nothing from r's broken file, and no failure
  // for the rest because of them.
  EXPECT_EQ(loadClaudePluginMcpServerConfigs(Home()),
            nlohmann::json::parse(R"({"x":{"from":"p-default"},"y":{}})"));

  // The path rules alone.
  const std::string dir = (h / "plugins/p@m").string();
  // The doubled slash is cleaned away, and the two spellings of the default file come out as one
  // path, ahead of the one from the manifest.
  EXPECT_EQ(claudePluginComponentPaths(dir, R"("sub//a.json")", {".mcp.json", "./.mcp.json"}),
            (std::vector<std::string>{dir + "/.mcp.json", dir + "/sub/a.json"}));
  // One entry that is not a string voids the whole list, including the usable "a".
  EXPECT_EQ(claudePluginComponentPaths(dir, R"(["a",1])", {}), std::vector<std::string>{});
  EXPECT_EQ(claudePluginComponentPaths(dir, R"({"a":"b"})", {}), std::vector<std::string>{});
  // The first path climbs out and comes back in, so it counts once it is resolved. ".." lies above
  // the plugin, and dir + "2/x" is in a sibling folder that merely begins with the same
  // characters, so a plain prefix comparison would wrongly accept it.
  EXPECT_EQ(claudePluginComponentPaths(dir, nlohmann::json(dir + "/../p@m/in.json").dump(), {"..", dir + "2/x"}),
            std::vector<std::string>{dir + "/in.json"});
  // The plugin's own directory counts as inside it.
  EXPECT_EQ(claudePluginComponentPaths(dir, R"(".")", {}), std::vector<std::string>{dir});
}

}  // namespace
}  // namespace runtime_mcp_config_test
}  // namespace kelm::daemon
