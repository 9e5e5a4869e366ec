// A task's MCP configuration as the server list of ACP session requests, and
// the capability filter applied once the agent has introduced itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/acp/acp_mcp_servers.h"

namespace kelm::agent {
namespace acp_mcp_servers_test {
namespace {

using ojson = nlohmann::ordered_json;
using ::testing::ElementsAreArray;

// The records of a capture as "message key=value ...", fields in order.
std::vector<std::string> logLines(const CaptureHandler& capture) {
  // Flattens each record to one string, so that a comparison covers message, field names, values
  // and their order at once.
  std::vector<std::string> out;
  for (const auto& rec : capture.Records()) {
    std::string line = rec.message;
    for (const auto& f : rec.fields) line += " " + f.key + "=" + f.value.Text();
    out.push_back(line);
  }
  return out;
}

// One configuration with the exact list and log lines it must give; empty logs mean that nothing
// may be logged.
struct buildRow {
  std::string name;
  std::string config;
  std::string servers;  // compact JSON of the list
  std::vector<std::string> logs;
};

TEST(BuildACPMcpServers, ConvertsEntriesInNameOrder) {
  // Repeats the hint of warnNonCanonicalMcpConfigKey word for word, so the two texts have to
  // change together.
  const std::string kHint =
      "hint=mcp_config must be shaped {\"mcpServers\": {\"<name>\": {...}}}; a runtime's own config file is not "
      "accepted verbatim";
  const std::string kNoKey = "mcp_config has no \"mcpServers\" key, so no MCP servers will be sent to the runtime";
  // Some rows depend on details of the code. "B" (0x42) sorts before "a" (0x61), so byte order
  // puts it first. Among the foreign keys, "servers" is a list and "mcp" is empty, so
  // "mcp_servers" is reported with a count of 1, although its entry {} could not be converted: the
  // count is of members, not of usable servers. In the last row the warnings follow name order,
  // and "worse" fails for its env in spite of a valid command.
  const std::vector<buildRow> rows = {
      {"empty", "", "[]", {}},
      {"blank", " \n\t", "[]", {}},
      {"null", " null ", "[]", {}},
      {"no servers", R"({"mcpServers": {}})", "[]", {}},
      {"null servers", R"({"mcpServers": null})", "[]", {}},
      {"another tool's shape", R"({"servers": {"a": {"command": "x"}, "b": {"url": "http://b"}}})", "[]",
       {kNoKey + " found_key=servers server_count=2 " + kHint}},
      {"the first non-empty foreign key counts", R"({"mcp_servers": {"x": {}}, "mcp": {}, "servers": []})", "[]",
       {kNoKey + " found_key=mcp_servers server_count=1 " + kHint}},
      {"foreign keys beside the real one say nothing", R"({"mcpServers": {}, "servers": {"a": {}}})", "[]", {}},
      {"names in byte order",
       R"({"mcpServers": {"b": {"command": "bee"}, "a": {"command": "ay"}, "B": {"command": "big"}}})",
       R"([{"name":"B","command":"big","args":[],"env":[]},{"name":"a","command":"ay","args":[],"env":[]},)"
       R"({"name":"b","command":"bee","args":[],"env":[]}])",
       {}},
      {"a command wins over a url; values other than the command are not trimmed",
       R"({"mcpServers": {"k": {"command": "  npx ", "args": [" -y ", "srv"], "env": {"Z": " z ", "A": "a"},)"
       R"( "url": "http://ignored", "type": "sse"}}})",
       R"([{"name":"k","command":"npx","args":[" -y ","srv"],)"
       R"("env":[{"name":"A","value":"a"},{"name":"Z","value":" z "}]}])",
       {}},
      {"remote transports",
       R"({"mcpServers": {)"
       R"("a": {"url": " http://a ", "type": " SSE "}, "b": {"url": "http://b", "type": "streamable-http"},)"
       R"("c": {"url": "http://c"}, "d": {"url": "http://d", "type": "websocket", "command": "  ",)"
       R"( "headers": {"X-Z": "1", "Authorization": "Bearer t"}}}})",
       R"([{"type":"sse","name":"a","url":"http://a","headers":[]},)"
       R"({"type":"http","name":"b","url":"http://b","headers":[]},)"
       R"({"type":"http","name":"c","url":"http://c","headers":[]},)"
       R"({"type":"http","name":"d","url":"http://d","headers":)"
       R"([{"name":"Authorization","value":"Bearer t"},{"name":"X-Z","value":"1"}]}])",
       {}},
      {"invalid entries are skipped, the rest kept",
       R"({"mcpServers": {"bad": {"type": "http"}, "list": {"command": "x", "args": "-y"}, "ok": {"command": "y"},)"
       R"( "text": "server", "worse": {"env": {"A": 1}, "command": "z"}}})",
       R"([{"name":"ok","command":"y","args":[],"env":[]}])",
       {"skipping invalid mcp_config entry name=bad error=entry has neither command nor url",
        "skipping invalid mcp_config entry name=list error=parse entry: \"args\" is not a list of strings",
        "skipping invalid mcp_config entry name=text error=parse entry: entry is not a JSON object",
        "skipping invalid mcp_config entry name=worse error=parse entry: \"env\" is not an object of strings"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new handler for each row, so records of one row cannot show up in the next.
    auto capture = std::make_shared<CaptureHandler>();
    Logger logger(capture);
    auto servers = buildACPMcpServers(row.config, &logger);
    // Later lines dereference the result, so a failure has to end the test here.
    ASSERT_TRUE(servers.has_value()) << servers.error().Message();
    EXPECT_TRUE(servers->is_array());
    // Compared as text, which makes the order of the keys inside each server part of the
    // expectation; comparing parsed values with sorted keys would miss it.
    EXPECT_EQ(servers->dump(), row.servers);
    // Checks the number and order of the records too, so an unexpected extra warning fails the
    // row.
    EXPECT_THAT(logLines(*capture), ElementsAreArray(row.logs));
    // Without a logger the same list comes back and nothing breaks.
    auto quiet = buildACPMcpServers(row.config, nullptr);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->dump(), row.servers);
  }
}

TEST(BuildACPMcpServers, ConfigurationThatDoesNotDecodeIsAnError) {
  // The four inputs are broken JSON, a list at the top, and "mcpServers" as a list and as a
  // string. Unlike a bad entry, each must fail the call as a whole.
  for (std::string config : {"{not json", R"(["mcpServers"])", R"({"mcpServers": ["a"]})", R"({"mcpServers": "a"})"}) {
    SCOPED_TRACE(config);
    auto servers = buildACPMcpServers(config, nullptr);
    ASSERT_FALSE(servers.has_value());
    // Only the prefix is fixed, since the rest may be the JSON library's own wording.
    EXPECT_THAT(servers.error().Message(), ::testing::StartsWith("parse mcp_config json: "));
  }
}

// An "initialize" answer and what must be read from it; http and sse are expected to be false
// unless the state is declared.
struct capsRow {
  std::string answer;
  acpMcpCapabilityState state;
  bool http, sse;
};

TEST(ExtractACPMcpCapabilities, States) {
  using S = acpMcpCapabilityState;
  // The rows separate a missing key, which is absent, from one that is null or of the wrong type,
  // which is unknown. An empty "mcpCapabilities" object is a declaration with both flags false.
  // The string "yes" spoils the whole answer, while "ws": 1 does no harm because only "http" and
  // "sse" are looked at.
  const std::vector<capsRow> rows = {
      {"not json", S::unknown, false, false},
      {"[]", S::unknown, false, false},
      {"{}", S::absent, false, false},
      {R"({"agentCapabilities": {"loadSession": true}})", S::absent, false, false},
      {R"({"agentCapabilities": []})", S::unknown, false, false},
      {R"({"agentCapabilities": null})", S::unknown, false, false},
      {R"({"agentCapabilities": {"mcpCapabilities": null}})", S::unknown, false, false},
      {R"({"agentCapabilities": {"mcpCapabilities": {"http": "yes"}}})", S::unknown, false, false},
      {R"({"agentCapabilities": {"mcpCapabilities": {}}})", S::declared, false, false},
      {R"({"agentCapabilities": {"mcpCapabilities": {"http": true}}})", S::declared, true, false},
      {R"({"agentCapabilities": {"mcpCapabilities": {"http": false, "sse": true, "ws": 1}}})", S::declared, false,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    auto caps = extractACPMcpCapabilities(row.answer);
    EXPECT_EQ(caps.state, row.state);
    EXPECT_EQ(caps.http, row.http);
    EXPECT_EQ(caps.sse, row.sse);
  }
}

// One call of the filter: what the agent declared, which backend it is and whether it is the
// built-in runtime, with the elements and log lines expected.
struct filterRow {
  std::string name;
  acpMcpCapabilities caps;
  std::string backend;
  bool builtin;
  std::vector<std::string> kept;  // names, or "*" for the element that is no server
  std::vector<std::string> logs;
};

TEST(FilterACPMcpServersByCapability, DropsUndeclaredRemoteServers) {
  using S = acpMcpCapabilityState;
  // Built by the real conversion, so the filter sees the shapes it gets in use. Name order gives
  // "h" (http), "local", "s" (sse), and the expected names and warnings follow that order.
  auto servers = buildACPMcpServers(
      R"({"mcpServers": {"h": {"url": "http://h"}, "local": {"command": "x"}, "s": {"url": "http://s", "type": "sse"}}})",
      nullptr);
  ASSERT_TRUE(servers.has_value());
  // An element that is no object must pass through every row untouched; it appears as "*" in kept.
  servers->push_back("not a server");

  const std::string kDropHTTP = "dropping http MCP server: runtime did not advertise mcpCapabilities.http";
  const std::string kDropSSE = "dropping sse MCP server: runtime did not advertise mcpCapabilities.sse";
  // Includes the backend field because the exception applies to this one name.
  const std::string kException =
      "runtime declared no mcpCapabilities; forwarding remote MCP servers under this runtime's verified exception "
      "backend=hermes";
  // The exception needs an absent state, the backend "hermes" and the built-in runtime. One row
  // meets all three and keeps every server with a single notice. The rows with nothing declared, a
  // custom command, another backend and an unknown state each break one of the conditions, and so
  // lose both remote servers with a warning for each.
  const std::vector<filterRow> rows = {
      {"http declared", {S::declared, true, false}, "kimi", true, {"h", "local", "*"},
       {kDropSSE + " backend=kimi name=s"}},
      {"both declared", {S::declared, true, true}, "kimi", true, {"h", "local", "s", "*"}, {}},
      {"nothing declared", {S::declared, false, false}, "hermes", true, {"local", "*"},
       {kDropHTTP + " backend=hermes name=h", kDropSSE + " backend=hermes name=s"}},
      {"absent: the verified exception", {S::absent, false, false}, "hermes", true, {"h", "local", "s", "*"},
       {kException}},
      {"absent, but a custom runtime's command", {S::absent, false, false}, "hermes", false, {"local", "*"},
       {kDropHTTP + " backend=hermes name=h", kDropSSE + " backend=hermes name=s"}},
      {"absent for a runtime without the exception", {S::absent, false, false}, "kimi", true, {"local", "*"},
       {kDropHTTP + " backend=kimi name=h", kDropSSE + " backend=kimi name=s"}},
      {"unknown is no exception", {S::unknown, false, false}, "hermes", true, {"local", "*"},
       {kDropHTTP + " backend=hermes name=h", kDropSSE + " backend=hermes name=s"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto capture = std::make_shared<CaptureHandler>();
    Config cfg;
    // The logger shares the handler, so the records can be read from capture after the call.
    cfg.Logger = Logger(capture);
    cfg.BuiltinRuntime = row.builtin;
    ojson out = filterACPMcpServersByCapability(*servers, row.caps, row.backend, cfg);
    std::vector<std::string> kept;
    // Each server object has a "name" from the conversion, so the lookup finds one; other elements
    // are marked "*".
    for (const auto& s : out) kept.push_back(s.is_object() ? s["name"].get<std::string>() : "*");
    EXPECT_THAT(kept, ElementsAreArray(row.kept));
    EXPECT_THAT(logLines(*capture), ElementsAreArray(row.logs));
  }
}

// All conditions of the exception hold, but no server is remote, so the list comes back unchanged
// and the notice would be pointless.
TEST(FilterACPMcpServersByCapability, ExceptionWithOnlyLocalServersLogsNothing) {
  auto servers = buildACPMcpServers(R"({"mcpServers": {"local": {"command": "x"}}})", nullptr);
  ASSERT_TRUE(servers.has_value());
  auto capture = std::make_shared<CaptureHandler>();
  Config cfg;
  cfg.Logger = Logger(capture);
  cfg.BuiltinRuntime = true;
  ojson out =
      filterACPMcpServersByCapability(*servers, {acpMcpCapabilityState::absent, false, false}, "hermes", cfg);
  EXPECT_EQ(out, *servers);
  EXPECT_TRUE(capture->Records().empty());
  // An empty list stays an empty list, not null.
  EXPECT_EQ(filterACPMcpServersByCapability(ojson::array(), {}, "kimi", cfg).dump(), "[]");
}

}  // namespace
}  // namespace acp_mcp_servers_test
}  // namespace kelm::agent
