/*
 * Tests the two listings against configuration files written into a home directory made for the
 * test. Most cases write files with Put, call the listing and compare the whole result, so order,
 * source and enabled state are checked along with the names. The transport and enabled rules are
 * tested on parsed JSON alone. Steps within one test build on each other: files written earlier
 * stay in place, and some later checks depend on them.
 */
#include "daemon/workers/runtime_mcp_inventory.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/inventory_test_home.h"

namespace kelm::daemon {
namespace runtime_mcp_inventory_test {
namespace {

using nlohmann::json;
using summaries = std::vector<runtimeLocalMcpServerSummary>;

// InventoryHome provides the helpers used below: Put writes a file under the home, Home gives its
// path and InstallClaudePlugins sets up plugins.
class RuntimeMcpInventoryTest : public ::testing::Test, public testing::InventoryHome {};

TEST_F(RuntimeMcpInventoryTest, WhichProvidersCanBeListed) {
  // No configuration the daemon reads: nothing, and not listable.
  auto qwen = listRuntimeLocalMcpServers("qwen");
  ASSERT_TRUE(qwen) << qwen.error().Message();
  // The call succeeds for a provider without a file; only the supported flag tells this apart from
  // codex's empty list below.
  EXPECT_FALSE(qwen->supported);
  EXPECT_TRUE(qwen->value.empty());
  // A missing file is the normal case: listable, empty.
  auto codex = listRuntimeLocalMcpServers("codex");
  ASSERT_TRUE(codex) << codex.error().Message();
  EXPECT_TRUE(codex->supported);
  EXPECT_TRUE(codex->value.empty());

  // The table's formats: TOML for codex, JSON with comments for codearts
  // (under "mcp"), a nested path for openclaw.
  Put(".codex/config.toml", "[mcp_servers.docs]\nurl = \"https://x\"\n[mcp_servers.fs]\ncommand = \"fs\"\n");
  Put(".codeartsdoer/codearts_cli.jsonc", "{ // mine\n \"mcp\": {\"a\": {\"type\": \"sse\",},},}");
  // The server is switched off but must still be listed, with enabled false.
  Put(".openclaw/openclaw.json", R"({"mcp":{"servers":{"o":{"command":"c","enabled":false}}}})");
  struct {
    const char* provider;
    summaries want;
  } cases[] = {
      {"codex", {{"docs", "http", "User config", true}, {"fs", "stdio", "User config", true}}},
      {"codearts", {{"a", "sse", "User config", true}}},
      {"openclaw", {{"o", "stdio", "User config", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto got = listRuntimeLocalMcpServers(c.provider);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->supported);
    // Compares all four fields of every summary, and the order, through the defaulted operator==.
    EXPECT_EQ(got->value, c.want);
  }

  // A file that does not decode is an error (the action turns it into a
  // warning and an unlistable, empty list).
  Put(".cursor/mcp.json", R"({"mcpServers":)");
  // The JSON stops after the colon, so decoding fails although the file can be read.
  auto broken = listRuntimeLocalMcpServers("cursor");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("parse runtime MCP config: ")) << broken.error().Message();
  // The content is made valid first, so a failure after the permission change can only come from
  // reading.
  Put(".cursor/mcp.json", "{}");
  std::filesystem::permissions(Home() + "/.cursor/mcp.json", std::filesystem::perms::none);
  if (auto unreadable = listRuntimeLocalMcpServers("cursor"); !unreadable) {  // root reads anything
    EXPECT_TRUE(unreadable.error().Message().starts_with("read runtime MCP config: "));
  }
}

TEST_F(RuntimeMcpInventoryTest, TransportAndEnabledRules) {
  // The parsed object holds its members sorted by name, not as written here, which is why the
  // expected list is alphabetical.
  const json servers = json::parse(R"({
    "remote-with-command": {"command": "x", "type": "remote"},
    "url-only": {"url": "https://x"},
    "command-only": {"command": "x"},
    "bare": {},
    "upper-sse": {"type": "SSE", "command": "x"},
    "local": {"type": "local"},
    "streamable": {"type": "streamable-http"},
    "typed-number": {"type": 3, "url": "u"},
    "enabled-false": {"enabled": false},
    "disabled-true": {"disabled": true},
    "enabled-string": {"enabled": "no"},
    "both": {"enabled": true, "disabled": true},
    "   ": {"command": "x"},
    "not-an-object": "x"
  })");
  // Twelve of the fourteen entries remain: the blank name and the string value are dropped.
  // "enabled-string" stays enabled because "no" is not a boolean, and "both" is off because
  // "disabled" wins.
  summaries want{
      {"bare", "unknown", "S", true},           {"both", "unknown", "S", false},
      {"command-only", "stdio", "S", true},     {"disabled-true", "unknown", "S", false},
      {"enabled-false", "unknown", "S", false}, {"enabled-string", "unknown", "S", true},
      {"local", "stdio", "S", true},            {"remote-with-command", "http", "S", true},
      {"streamable", "http", "S", true},        {"typed-number", "http", "S", true},
      {"upper-sse", "sse", "S", true},          {"url-only", "http", "S", true},
  };
  EXPECT_EQ(runtimeMcpSummaries(servers, "S"), want);
}

TEST_F(RuntimeMcpInventoryTest, ClaudeUserConfigAndPluginsWithoutSecrets) {
  // "shared" is also defined by a plugin below with a url; the expected "stdio" shows that this
  // entry won.
  Put(".claude.json", R"({"mcpServers": {
    "Beta": {"command": "run-beta", "args": ["--token=argsecret"], "env": {"API_KEY": "envsecret"}},
    "shared": {"command": "user-shared"}}})");
  // The order matters: "acme@m" comes before "later@m", so its servers win shared names.
  InstallClaudePlugins({"acme@m", "later@m"});
  // The manifest gives the display name used in the source and points to a second server file,
  // read besides .mcp.json.
  Put("plugins/acme@m/.claude-plugin/plugin.json", R"({"name": "Acme Tools", "mcpServers": "conf/more.json"})");
  Put("plugins/acme@m/.mcp.json", R"({"mcpServers": {
    "Gamma": {"url": "https://urlsecret.example/mcp", "headers": {"Authorization": "Bearer headersecret"}},
    "shared": {"url": "https://plugin"}}})");
  Put("plugins/acme@m/conf/more.json", R"({"mcpServers": {"alpha": {"type": "sse", "url": "https://a"}}})");
  // "alpha" loses to the one in acme's conf/more.json, and "broken" is skipped because its value
  // is a number.
  Put("plugins/later@m/.mcp.json", R"({"mcpServers": {"alpha": {"command": "later"}, "broken": 1}})");

  auto got = listRuntimeLocalMcpServers("claude");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->supported);
  const std::string acme = "Claude Plugin \u00b7 Acme Tools";
  // First name wins (user file, then earlier plugin and file); sorted by
  // lower-cased name.
  EXPECT_EQ(got->value, (summaries{{"alpha", "sse", acme, true},
                                   {"Beta", "stdio", "User config", true},
                                   {"Gamma", "http", acme, true},
                                   {"shared", "stdio", "User config", true}}));

  nlohmann::ordered_json wire = nlohmann::ordered_json::array();
  for (const auto& s : got->value) wire.push_back(localMcpServerWire(s));
  // Index 1 is Beta, since "alpha" sorts before "beta" once lower-cased. The exact text also fixes
  // the member order.
  EXPECT_EQ(wire[1].dump(), R"({"name":"Beta","transport":"stdio","source":"User config","enabled":true})");
  const std::string text = wire.dump();
  // The list holds member names as well as values, so even an empty "env" or "headers" member in
  // the output would fail.
  for (const char* secret : {"run-beta", "argsecret", "envsecret", "API_KEY", "urlsecret", "headersecret",
                             "Authorization", "user-shared", "command", "url", "args", "env", "headers"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RuntimeMcpInventoryTest, CodeArtsConfiguredModels) {
  auto none = loadCodeArtsConfiguredModels(Home());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // The JSON-with-comments file of the MCP table, trailing commas included.
  Put(".codeartsdoer/codearts_cli.jsonc", R"({
    /* hand-edited */
    "provider": {
      "p1": {"models": {"m2": {"name": " Two "}, "m1": "a string entry", "  ": {}, "m3": {"name": "  "},},},
      " p0 ": {"models": {"x": 1}},
      "": {"models": {"skipped": {}}},
      "p2": {"models": []},
      "p3": "not an object",
    },
  })");
  // The blank provider, "p2" with its array and "p3" with its string give nothing. In "p1" the
  // blank model key is dropped, "m2" takes its trimmed name, and "m1" and "m3" fall back to their
  // keys.
  auto got = loadCodeArtsConfiguredModels(Home());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<agent::Model>{{.ID = "p0/x", .Label = "x", .Provider = "p0"},
                                             {.ID = "p1/m1", .Label = "m1", .Provider = "p1"},
                                             {.ID = "p1/m2", .Label = "Two", .Provider = "p1"},
                                             {.ID = "p1/m3", .Label = "m3", .Provider = "p1"}}));

  // The ".json" name comes first when both exist.
  Put(".codeartsdoer/codearts_cli.json", R"({"provider": {"only": {"models": {"m": {}}}}})");
  got = loadCodeArtsConfiguredModels(Home());
  ASSERT_TRUE(got);
  // The earlier models are gone: one file is chosen and the two are not merged.
  EXPECT_EQ(*got, (std::vector<agent::Model>{{.ID = "only/m", .Label = "m", .Provider = "only"}}));

  // The .jsonc file from above is still there and valid, so the error shows that a broken .json
  // file does not fall back to it.
  Put(".codeartsdoer/codearts_cli.json", R"({"provider": /* open)");
  got = loadCodeArtsConfiguredModels(Home());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "parse runtime MCP config: unterminated block comment");
}

}  // namespace
}  // namespace runtime_mcp_inventory_test
}  // namespace kelm::daemon
