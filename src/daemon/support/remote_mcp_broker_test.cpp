#include "daemon/support/remote_mcp_broker.h"

#include <gtest/gtest.h>

namespace kelm::daemon {
namespace {

using remotemcp::DigestBytes;
using remotemcp::Tool;

TEST(RemoteMCPBrokerNames, ServerName) {
  struct Case {
    std::string key, id, want;
  } cases[] = {
      {"My Tool!", "1a2b-3c4d-5e6f", "plugin-my-tool--1a2b3c4d"},
      {"ok_Name-2", "abc", "plugin-ok_name-2-abc"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "----", "plugin-caf----"},
      {"a\xff" "b", "0123456789", "plugin-a-b-01234567"},
  };
  for (const Case& c : cases) EXPECT_EQ(remoteMCPServerName(c.key, c.id), c.want) << c.key;
}

TEST(RemoteMCPBrokerPins, ValidatePinnedTools) {
  std::vector<Tool> discovered = {{.Name = "a", .SchemaDigest = "sha256:1"},
                                  {.Name = "b", .SchemaDigest = "sha256:2"},
                                  {.Name = "extra", .SchemaDigest = "sha256:3"}};
  EXPECT_TRUE(validatePinnedRemoteMCPTools({{.Name = "b", .SchemaDigest = "sha256:2"}}, discovered));
  auto missing = validatePinnedRemoteMCPTools(
      {{.Name = "a", .SchemaDigest = "sha256:1"}, {.Name = "gone", .SchemaDigest = "x"}}, discovered);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "approved tool \"gone\" is missing");
  auto drift = validatePinnedRemoteMCPTools({{.Name = "a", .SchemaDigest = "sha256:9"}}, discovered);
  ASSERT_FALSE(drift);
  EXPECT_EQ(drift.error().Message(), "approved tool \"a\" schema drifted");
}

TEST(RemoteMCPBrokerSSE, DecodeData) {
  struct Case {
    std::string type, body, want;
    bool ok;
  } cases[] = {
      {"Text/Event-Stream", "event: message\ndata:  \ndata: {\"id\":1} \r\ndata: {\"id\":2}\n", "{\"id\":1}", true},
      {"text/event-stream", "data: x", "x", true},
      {"text/event-stream", "event: e\ndata:\n\n", "", false},
      {"application/json", "  {\"raw\":true}\n", "  {\"raw\":true}\n", true},
  };
  for (const Case& c : cases) {
    auto got = decodeRemoteMCPSSEData(c.type, c.body);
    ASSERT_EQ(bool(got), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), "Remote MCP SSE response contained no data");
    }
  }
}

TEST(RemoteMCPBrokerFilter, KeepsOnlyApprovedToolsWithPinnedSchemas) {
  const std::string schema_a = R"({"properties":{"q":{"type":"string"}},"type":"object"})";
  std::vector<Tool> approved = {
      {.Name = "zeta", .Description = "approved z", .SchemaDigest = DigestBytes("{}")},
      {.Name = "alpha", .Description = "", .SchemaDigest = DigestBytes(schema_a)},
  };
  const std::string upstream =
      R"({"result":{"nextCursor":"c<1","tools":[)"
      R"({"name":"alpha","description":"upstream text","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}},)"
      R"({"name":"hidden","inputSchema":{"type":"object"}},)"
      R"({"name":"zeta","inputSchema":{ }}]},"jsonrpc":"2.0","id":3})";
  auto got = filterToolsListResponse(upstream, approved);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"id":3,"jsonrpc":"2.0","result":{"nextCursor":"c\u003c1","tools":[)"
                  R"({"description":"","inputSchema":)" +
                      schema_a +
                      R"(,"name":"alpha"},{"description":"approved z","inputSchema":{},"name":"zeta"}]}})");

  struct Bad {
    std::string name, body;
  } bad[] = {
      {"schema drifted", R"({"result":{"tools":[{"name":"alpha","inputSchema":{"type":"object"}},)"
                         R"({"name":"zeta","inputSchema":{}}]}})"},
      {"approved missing", R"({"result":{"tools":[{"name":"zeta","inputSchema":{}}]}})"},
      {"schema absent", R"({"result":{"tools":[{"name":"zeta"}]}})"},
      {"error answer", R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})"},
      {"no tools", R"({"result":{}})"},
      {"not json", "data: {}"},
      {"tools not a list", R"({"result":{"tools":{}}})"},
  };
  for (const Bad& b : bad) EXPECT_FALSE(filterToolsListResponse(b.body, approved)) << b.name;
}

TEST(RemoteMCPBrokerMerge, MergeConfig) {
  const std::string extra = R"({"mcpServers":{"plugin-b":{"type":"http","url":"http://127.0.0.1:2/t"},)"
                            R"("plugin-a":{"url":"http://127.0.0.1:1/t","type":"http"}}})";
  const std::string want_only_extra =
      R"({"mcpServers":{"plugin-a":{"url":"http://127.0.0.1:1/t","type":"http"},)"
      R"("plugin-b":{"type":"http","url":"http://127.0.0.1:2/t"}}})";
  struct Case {
    std::string base, want;
  } cases[] = {
      {"null", want_only_extra},
      {"", want_only_extra},
      {" \n", want_only_extra},
      {R"({"other":1,"mcpServers":null})", want_only_extra},
      {R"({"theme":"x","mcpServers":{"plugin-b":{"old":true},"mine":{"command":"run"}}})",
       R"({"mcpServers":{"mine":{"command":"run"},"plugin-a":{"url":"http://127.0.0.1:1/t","type":"http"},)"
       R"("plugin-b":{"type":"http","url":"http://127.0.0.1:2/t"}}})"},
  };
  for (const Case& c : cases) {
    auto got = mergeTaskRemoteMCPConfig(c.base, extra);
    ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
  EXPECT_EQ(*mergeTaskRemoteMCPConfig(" {\"a\": 1} ", ""), " {\"a\": 1} ");
  EXPECT_FALSE(mergeTaskRemoteMCPConfig("[1]", extra));
  EXPECT_FALSE(mergeTaskRemoteMCPConfig("{}", "{\"mcpServers\":[]}"));
}

}  // namespace
}  // namespace kelm::daemon
