/*
 * Checks the broker helpers with small in-memory tables, then runs real brokers between a test
 * client that plays the agent and a fake TLS upstream on this machine. The fixture prepares the
 * upstream, the environment and one connection. Start launches the brokers with a resolver that
 * hands out numbered credentials, and Agent posts to the loopback URL found in the returned JSON.
 * Tests steer the upstream and the resolver through shared atomic flags while a broker is running,
 * so the order of steps within a test matters. The recorded upstream requests and the credential
 * counter show what was forwarded and with which secret.
 */
#include "daemon/support/remote_mcp_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "support/fake_server.h"
#include "support/hostile_http.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace kelm::daemon {
namespace remote_mcp_broker_test {
namespace {

using remotemcp::DigestBytes;
using remotemcp::Tool;

// The key and the shortened id are joined by one more dash, so "My Tool!" gives "my-tool-" and
// then "-1a2b3c4d". In the third row the accented letter, the space and the emoji give one dash
// each and the separator a fourth, while an id made of dashes adds nothing. The last row has an
// invalid byte, which also becomes one dash; its literal is split so that the "b" is not read as
// part of the hex escape.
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

// The tool "extra" is discovered but not approved, and the first check must still pass.
TEST(RemoteMCPBrokerPins, ValidatePinnedTools) {
  std::vector<Tool> discovered = {{.Name = "a", .SchemaDigest = "sha256:1"},
                                  {.Name = "b", .SchemaDigest = "sha256:2"},
                                  {.Name = "extra", .SchemaDigest = "sha256:3"}};
  EXPECT_TRUE(validatePinnedRemoteMCPTools({{.Name = "b", .SchemaDigest = "sha256:2"}}, discovered));
  // The entry for "a" matches, so the check has to go on to the second entry to find the failure.
  // Because "gone" was not discovered, its digest plays no part in the message.
  auto missing = validatePinnedRemoteMCPTools(
      {{.Name = "a", .SchemaDigest = "sha256:1"}, {.Name = "gone", .SchemaDigest = "x"}}, discovered);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "approved tool \"gone\" is missing");
  // The name is found but sha256:9 differs from the discovered sha256:1, which has to be reported
  // as drift and not as a missing tool.
  auto drift = validatePinnedRemoteMCPTools({{.Name = "a", .SchemaDigest = "sha256:9"}}, discovered);
  ASSERT_FALSE(drift);
  EXPECT_EQ(drift.error().Message(), "approved tool \"a\" schema drifted");
}

// The first row covers several rules at once: the type matches in any case, the blank data line is
// passed over, the space and CR around the payload are trimmed, and the second payload with id 2
// is ignored. The JSON row keeps its outer white space because such bodies are not touched.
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
  // Written in canonical form, with "properties" before "type", so that its digest equals the one
  // taken from the upstream schema below, which lists the same members the other way round.
  const std::string schema_a = R"({"properties":{"q":{"type":"string"}},"type":"object"})";
  std::vector<Tool> approved = {
      {.Name = "zeta", .Description = "approved z", .SchemaDigest = DigestBytes("{}")},
      {.Name = "alpha", .Description = "", .SchemaDigest = DigestBytes(schema_a)},
  };
  // The upstream names alpha before zeta while the approved list has zeta first, and zeta's schema
  // holds a space that the canonical form drops before it is compared with the digest of "{}".
  const std::string upstream =
      R"({"result":{"nextCursor":"c<1","tools":[)"
      R"({"name":"alpha","description":"upstream text","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}},)"
      R"({"name":"hidden","inputSchema":{"type":"object"}},)"
      R"({"name":"zeta","inputSchema":{ }}]},"jsonrpc":"2.0","id":3})";
  auto got = filterToolsListResponse(upstream, approved);
  ASSERT_TRUE(got) << got.error().Message();
  // The approved description replaces the upstream one even when it is empty, as for alpha. The
  // cursor survives as another member of the result, with "<" written as an escape by the JSON
  // writer.
  EXPECT_EQ(*got, R"({"id":3,"jsonrpc":"2.0","result":{"nextCursor":"c\u003c1","tools":[)"
                  R"({"description":"","inputSchema":)" +
                      schema_a +
                      R"(,"name":"alpha"},{"description":"approved z","inputSchema":{},"name":"zeta"}]}})");

  // One unusable tool or an undecodable answer must fail the whole list; a shortened list is not
  // an accepted outcome. The "not json" row shows that event-stream text has to be unwrapped
  // before it reaches the filter.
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
  // The names stand in reverse order here, and plugin-a has "url" before "type". The expected text
  // sorts the server names but keeps the member order inside each entry, so entries must be
  // carried over as raw text.
  const std::string extra = R"({"mcpServers":{"plugin-b":{"type":"http","url":"http://127.0.0.1:2/t"},)"
                            R"("plugin-a":{"url":"http://127.0.0.1:1/t","type":"http"}}})";
  const std::string want_only_extra =
      R"({"mcpServers":{"plugin-a":{"url":"http://127.0.0.1:1/t","type":"http"},)"
      R"("plugin-b":{"type":"http","url":"http://127.0.0.1:2/t"}}})";
  // The first four bases hold no servers in different ways and must all give the same result. In
  // the last one plugin-b is replaced as a whole, so its "old" member disappears, "mine" is kept,
  // and "theme" is dropped.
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
  // With nothing to add, the base comes back byte for byte, including its outer spaces and the one
  // after the colon.
  EXPECT_EQ(*mergeTaskRemoteMCPConfig(" {\"a\": 1} ", ""), " {\"a\": 1} ");
  // A base that is valid JSON but no object is refused, and so is an extra whose mcpServers is a
  // list.
  EXPECT_FALSE(mergeTaskRemoteMCPConfig("[1]", extra));
  EXPECT_FALSE(mergeTaskRemoteMCPConfig("{}", "{\"mcpServers\":[]}"));
}

}  // namespace
}  // namespace remote_mcp_broker_test
}  // namespace kelm::daemon

// ---- brokers against a development-origin upstream over TLS ----

namespace kelm::daemon {
namespace remote_mcp_broker_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// Holds one upstream, one connection and the switches that tests flip while brokers run. The flags
// are atomic because the upstream handler and the credential resolver read them while the test
// body writes them.
class RemoteMCPBrokerServe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = test::MakeTestPki({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(pki) << pki.error().Message();
    ASSERT_TRUE(dir_.ok());
    // The test CA has to be on disk because the environment variable set below passes a file path,
    // not the certificate itself.
    ASSERT_TRUE(platform::WriteFile(dir_ / "ca.pem", pki->ca_cert_pem, 0600));
    upstream_ = std::make_unique<test::FakeServer>(test::FakeServerOptions{.tls = pki->server});
    // This has to follow the creation of the upstream, whose URL is the value of the first
    // variable. The object is kept in the fixture so that the variables stay set for the whole
    // test.
    env_ = std::make_unique<test::ScopedEnv>(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"KELM_PLUGIN_DEV_ORIGINS", upstream_->URL()}, {"KELM_PLUGIN_DEV_CA", dir_ / "ca.pem"}});
    upstream_->RouteFunc("POST", "/mcp", [this](const test::RecordedRequest& r) { return Answer(r); });
    // The pinned digest is that of "{}", the schema Answer gives for echo while drift_ is false,
    // so a plain Start passes the pin check. Tests that need another policy or more approved tools
    // change conn_ before they call Start.
    conn_ = {.InstallationID = "inst",
             .ContributionID = "1a2b-3c4d-5e6f",
             .ContributionKey = "My Tool!",
             .Endpoint = upstream_->URL() + "/mcp",
             .CredentialHeader = "X-Api-Key",
             .ApprovedTools = {{.Name = "echo", .Description = "approved echo", .SchemaDigest = remotemcp::DigestBytes("{}")}},
             .FailurePolicy = "required"};
  }
  void TearDown() override {
    // Frees upstream handlers still waiting in a held tools/call. A promise can be set just once,
    // so a test that has already released the handlers must leave a fresh promise here, or this
    // call throws.
    release_.set_value();
    // Empty when the test never called Start.
    if (cancel_) cancel_();
  }

  // Plays the MCP endpoint. The id of the message is echoed so that a test can match answers, and
  // a body that is no JSON object falls through to the last return with a null id.
  FakeResponse Answer(const test::RecordedRequest& r) {
    auto msg = DecodeJSON(r.body);
    std::string method = msg && msg->is_object() && msg->contains("method") ? (*msg)["method"].get<std::string>() : "";
    nlohmann::json id = msg && msg->is_object() && msg->contains("id") ? (*msg)["id"] : nlohmann::json();
    // The session header and X-Upstream are sent together so that a test can see the broker pass
    // on the first and drop the second.
    auto sse = [&](const nlohmann::json& result) {
      std::string body = ToJSON(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
      return FakeResponse{.status = 200,
                          .headers = {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "s1"}, {"X-Upstream", "1"}},
                          .body = "event: message\ndata: " + body + "\n\n"};
    };
    // This is the first of the versions Discover offers by default, so the negotiation succeeds.
    if (method == "initialize") return sse({{"protocolVersion", "2025-03-26"}});
    // An answer without a body is enough here, since notify asks for a 2xx status and does not
    // decode anything.
    if (method == "notifications/initialized") return FakeResponse{.status = 202};
    if (method == "tools/list") {
      // Turning drift_ on changes the schema from {} to {"type":"object"}, whose digest no longer
      // equals the pin. The tool "hidden" is listed either way.
      nlohmann::json schema = drift_ ? nlohmann::json{{"type", "object"}} : nlohmann::json::object();
      return sse({{"tools",
                   {{{"name", "hidden"}, {"inputSchema", nlohmann::json::object()}},
                    {{"name", "echo"}, {"description", "upstream words"}, {"inputSchema", schema}}}}});
    }
    if (method == "tools/call") {
      // Keeps the call open, and with it a concurrency slot of the broker, until the test sets
      // release_.
      if (hold_) release_future_.wait();
      return sse({{"content", {{{"type", "text"}, {"text", "hi"}}}}});
    }
    // Members are written in the order jsonrpc, id, result and not sorted, so a test that compares
    // the whole body can tell that the broker relayed it without rewriting it.
    return FakeResponse::Json(200, R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{}})");
  }

  // Each call makes a new task context and copies conn_ as it stands at that moment. The cancel
  // function is kept so that a test, or TearDown, can end the task.
  Result<RemoteMCPBrokerStart> Start(std::string provider = "claude") {
    auto [ctx, cancel] = WithCancel(Background());
    task_ctx_ = ctx;
    cancel_ = cancel;
    return startTaskRemoteMCPBrokers(
        Background(), task_ctx_, "task-1", provider,
        [this](const Context&, const std::string& id) -> Result<net::HeaderFields> {
          // Makes startup fail if the broker passes anything but the contribution id, such as the
          // installation id or the key.
          if (id != "1a2b-3c4d-5e6f") return Fail(Errorf("wrong contribution {}", id));
          if (revoked_) return Fail(Errorf("revoked"));
          net::HeaderFields h;
          // Each fetch gives a different secret, so the header seen upstream tells which fetch it
          // came from. Startup takes secret-1, and forwarded requests go on from secret-2.
          h.Add("X-Api-Key", "secret-" + std::to_string(++fetches_));
          return h;
        },
        {conn_}, Logger(log_));
  }

  std::string BrokerURL(const RemoteMCPBrokerStart& s) {
    auto doc = nlohmann::json::parse(s.json);
    // The member name is the one derived from the key and id in conn_, so the lookup also depends
    // on the naming rule tested above.
    return doc["mcpServers"]["plugin-my-tool--1a2b3c4d"]["url"].get<std::string>();
  }

  // Sends a session id, which should reach the upstream, and an Authorization header of the
  // agent's own, which should not. The 8 MiB read limit lies above the broker's 4 MiB answer
  // limit, so the client is not the one to cut an answer short.
  Result<net::BufferedResponse> Agent(const std::string& url, const std::string& body, std::string method = "POST") {
    net::Request req;
    req.method = std::move(method);
    req.url = url;
    req.body = body;
    req.headers.Set("Mcp-Session-Id", "s1");
    req.headers.Set("Authorization", "Bearer agent-token");
    return agent_.DoBuffered(Background(), req, 8 << 20);
  }

  test::TempDir dir_;
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  std::unique_ptr<test::FakeServer> upstream_;
  std::unique_ptr<test::ScopedEnv> env_;
  remotemcp::Connection conn_;
  Context task_ctx_;
  CancelFunc cancel_;
  net::Client agent_;
  std::atomic<bool> drift_{false};
  std::atomic<bool> revoked_{false};
  std::atomic<bool> hold_{false};
  std::atomic<int> fetches_{0};
  std::promise<void> release_;
  // Shared because eight handlers wait on it at once. It is initialised from release_ and must
  // therefore be declared after it. Replacing release_ later does not change this future, which
  // stays tied to the first promise.
  std::shared_future<void> release_future_ = release_.get_future().share();
};

// The id is inserted as raw JSON, so callers pass null, 2 or an object as text, and a string id
// would need its own quotes. The message is not escaped and must hold no quotes or backslashes.
std::string rpcError(std::string_view id, int code, std::string_view msg) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(msg) + R"("},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})" + "\n";
}

TEST_F(RemoteMCPBrokerServe, StartUpPolicies) {
  // The null resolver does no harm because there is no connection to fetch a credential for.
  auto none = startTaskRemoteMCPBrokers(Background(), Background(), "t", "claude", nullptr, {}, Logger());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->json.empty() && none->warnings.empty() && none->set == nullptr);

  conn_.FailurePolicy = "optional";
  // The same incompatible provider is tried under both policies: here it gives a warning and a
  // successful start without brokers, below it is an error with the same text.
  auto optional = Start("opencode");
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->warnings, std::vector<std::string>{"Remote MCP My Tool! is incompatible with provider opencode"});
  EXPECT_EQ(optional->set, nullptr);
  EXPECT_TRUE(optional->json.empty());

  conn_.FailurePolicy = "required";
  auto required = Start("opencode");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Message(), "Remote MCP My Tool! is incompatible with provider opencode");

  // The upstream never lists "gone", so discovery itself succeeds and the failure comes from
  // comparing the pins.
  conn_.ApprovedTools.push_back({.Name = "gone", .SchemaDigest = "sha256:x"});
  auto missing = Start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "Remote MCP My Tool! failed startup validation: approved tool \"gone\" is missing");

  // The connection still has the missing tool from above, yet the warning names the credential,
  // which shows that the credential is fetched before discovery. The expected warning does not
  // carry the resolver's own text, "revoked".
  revoked_ = true;
  conn_.FailurePolicy = "optional";
  auto revoked = Start();
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->warnings, std::vector<std::string>{"Remote MCP My Tool! credential is unavailable"});
}

TEST_F(RemoteMCPBrokerServe, ForwardsOnlyWhatIsApproved) {
  auto started = Start();
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_NE(started->set, nullptr);
  const std::string url = BrokerURL(*started);
  EXPECT_EQ(started->json, R"({"mcpServers":{"plugin-my-tool--1a2b3c4d":{"type":"http","url":")" + url + R"("}}})");
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));
  // The agent receives this JSON, so the credential must not appear in it.
  EXPECT_EQ(started->json.find("secret"), std::string::npos);
  // Drops the requests made by discovery during startup, so that the counts and positions checked
  // below cover forwarded calls alone.
  upstream_->ClearRequests();

  // An event-stream tool list arrives as JSON with only the approved tool.
  auto list = Agent(url, R"({"jsonrpc":"2.0","id":"L","method":"tools/list"})");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(list->body, R"({"id":"L","jsonrpc":"2.0","result":{"tools":[)"
                        R"({"description":"approved echo","inputSchema":{},"name":"echo"}]}})");
  EXPECT_EQ(list->headers.Get("Mcp-Session-Id"), "s1");
  EXPECT_FALSE(list->headers.Has("X-Upstream"));

  // A tools/call event stream passes unchanged.
  auto call = Agent(url, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(call->body, "event: message\ndata: {\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"hi\",\"type\":\"text\"}]}}\n\n");

  // Refusals of a JSON-RPC message come with status 200 and echo the id as it was sent, even when
  // it is an object. A batch is an array with no id of its own and gets null. A wrong method or
  // path is refused as plain HTTP, with 404.
  struct Refusal {
    std::string name, url, method, body, want;
    int status = 200;
  } refusals[] = {
      {"resources", url, "POST", R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"resources/list"})",
       rpcError(R"({"k":[1]})", -32601, "Only approved Remote MCP tools are available")},
      {"unapproved", url, "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hidden"}})",
       rpcError("2", -32602, "Remote MCP tool is not approved")},
      {"name not a string", url, "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":1}})",
       rpcError("2", -32602, "Remote MCP tool is not approved")},
      {"jsonrpc 1.0", url, "POST", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       rpcError("3", -32600, "Remote MCP request is invalid")},
      {"batch", url, "POST", R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])",
       rpcError("null", -32600, "Remote MCP request is invalid")},
      {"GET", url, "GET", "", "not found\n", 404},
      {"DELETE", url, "DELETE", "", "not found\n", 404},
      {"wrong token", url.substr(0, url.rfind('/')) + "/" + std::string(48, 'a'), "POST", "{}", "not found\n", 404},
      {"token suffix", url + "/x", "POST", "{}", "not found\n", 404},
  };
  for (const Refusal& r : refusals) {
    auto got = Agent(r.url, r.body, r.method);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->status, r.status) << r.name;
    EXPECT_EQ(got->body, r.want) << r.name;
  }

  // The credential went upstream on every request, fetched anew each time;
  // the agent's own Authorization did not.
  auto seen = upstream_->RequestsTo("/mcp");
  // Two requests, the list and the call: none of the nine refusals above reached the upstream.
  ASSERT_EQ(seen.size(), 2u);
  // Discovery used up secret-1, so the first forwarded request carries the second one.
  EXPECT_EQ(seen[0].Header("X-Api-Key"), "secret-2");
  EXPECT_EQ(seen[1].Header("X-Api-Key"), "secret-3");
  EXPECT_EQ(seen[1].Header("Mcp-Session-Id"), "s1");
  EXPECT_FALSE(seen[1].headers.Has("Authorization"));
  // Looks for the credential in the headers and bodies of both answers that went back to the
  // agent.
  for (const auto* resp : {&*list, &*call}) {
    for (const auto& [k, v] : resp->headers.Fields()) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
    EXPECT_EQ(resp->body.find("secret"), std::string::npos);
  }

  // Drift during the task: tools/list refused, approved calls still pass.
  drift_ = true;
  auto drifted = Agent(url, R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
  ASSERT_TRUE(drifted);
  EXPECT_EQ(drifted->body, rpcError("9", -32004, "Remote MCP tool schema changed and requires review"));
  // The upstream schema has drifted, but a call is matched by tool name and still goes through;
  // the pins are enforced on the tool list.
  auto still = Agent(url, R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"echo"}})");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->headers.Get("Content-Type"), "text/event-stream");

  // The broker is already running, so this works only because the credential is fetched again for
  // each forwarded request.
  revoked_ = true;
  auto revoked = Agent(url, R"({"jsonrpc":"2.0","id":11,"method":"ping"})");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->body, rpcError("11", -32005, "Remote MCP credential is revoked or unavailable"));
}

TEST_F(RemoteMCPBrokerServe, BodyLimit) {
  auto started = Start();
  ASSERT_TRUE(started) << started.error().Message();
  const std::string url = BrokerURL(*started);
  upstream_->ClearRequests();
  std::string exact = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Pads the message with spaces to exactly 1048576 bytes. White space after the value keeps it
  // valid JSON, so size is the one thing under test.
  exact.resize(size_t{1} << 20, ' ');
  auto ok = Agent(url, exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  auto seen = upstream_->RequestsTo("/mcp");
  ASSERT_EQ(seen.size(), 1u);
  // The upstream must get the padding too, meaning that the body is forwarded as received and not
  // written anew.
  EXPECT_EQ(seen[0].body, exact);
  // One byte over the limit. The answer has a null id although the body names id 1, as the message
  // is refused for its size and not read for its id.
  auto over = Agent(url, exact + " ");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->body, rpcError("null", -32600, "Remote MCP request is invalid"));

  // Bodies that cannot be read whole are refused the same way, not with the
  // HTTP server's own 400 or a silent close.
  const int port = started->set->Ports().at(0);
  // Starts at the last slash, so the path keeps its leading slash and the token.
  const std::string path = url.substr(url.rfind('/'));
  for (const auto& [name, r] : test::PostUnreadableBodies(port, path)) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, rpcError("null", -32600, "Remote MCP request is invalid"));
  }
  // Still the single request from the exact-size case, so none of the oversized or unreadable
  // bodies was forwarded.
  EXPECT_EQ(upstream_->RequestsTo("/mcp").size(), 1u);
}

// Requests the parser refuses (fields it cannot hold, headers over the
// limit, malformed lines) are answered by the broker's server, and the
// broker goes on relaying.
TEST_F(RemoteMCPBrokerServe, RefusedRequestsAreAnsweredAndTheBrokerGoesOn) {
  auto started = Start();
  ASSERT_TRUE(started) << started.error().Message();
  const std::string url = BrokerURL(*started);
  const int port = started->set->Ports().at(0);
  for (const test::RefusedRequest& c : test::RefusedRequests()) {
    SCOPED_TRACE(c.name);
    // A raw socket is used, with a new connection for each case, because the bytes have to go out
    // exactly as given.
    test::RawConn conn;
    ASSERT_TRUE(conn.Connect(port));
    (void)conn.Send(c.bytes);  // the answer may come before all of it was sent
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // Sent after the whole series, so a server that stopped at one of the refused requests would be
  // noticed here.
  auto ok = Agent(url, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

// A broker whose listener breaks says so once; closing it later does not.
TEST_F(RemoteMCPBrokerServe, BrokenListenerIsLogged) {
  auto started = Start();
  ASSERT_TRUE(started) << started.error().Message();
  // The log is checked straight after this call, so the test relies on the message being written
  // before the call returns.
  started->set->Server(0).FailAcceptForTesting(std::errc::bad_file_descriptor);
  EXPECT_EQ(log_->Count("Remote MCP broker stopped unexpectedly"), 1u);
  auto rec = log_->Find("Remote MCP broker stopped unexpectedly");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, LogLevel::kWarn);
  // The task id and the contribution key let a reader of the log tell which broker stopped.
  EXPECT_EQ(rec->Find("task_id")->Text(), "task-1");
  EXPECT_EQ(rec->Find("contribution")->Text(), "My Tool!");
  EXPECT_EQ(rec->Find("error")->Text(), "accept tcp 127.0.0.1:" + std::to_string(started->set->Ports().at(0)) +
                                            ": bad file descriptor");
  // Closing on purpose must not add a second message, hence the repeated count of one.
  started->set->Close();
  EXPECT_EQ(log_->Count("Remote MCP broker stopped unexpectedly"), 1u);
}

TEST_F(RemoteMCPBrokerServe, CallAndConcurrencyLimits) {
  auto started = Start();
  ASSERT_TRUE(started) << started.error().Message();
  const std::string url = BrokerURL(*started);
  upstream_->ClearRequests();
  // Set after Start and before the calls go out, so that each of the eight is held by the
  // upstream.
  hold_ = true;
  std::vector<std::thread> held;
  for (int i = 0; i < 8; ++i) {
    held.emplace_back([&] {
      net::Client c;
      net::Request req;
      req.method = "POST";
      req.url = url;
      req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";
      (void)c.DoBuffered(Background(), req, 1 << 20);
    });
  }
  // Waits until all eight calls are inside the upstream and hold their slots. Without this the
  // ninth could arrive early and be let through.
  ASSERT_TRUE(upstream_->WaitForRequests(8));
  auto ninth = Agent(url, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(ninth);
  // The id is null although the request names id 1, because the limit is applied before the
  // message is parsed.
  EXPECT_EQ(ninth->body, rpcError("null", -32003, "Remote MCP concurrency limit exceeded"));
  release_.set_value();
  // The held handlers wait on the shared state of the old promise, which has been fulfilled, so
  // replacing the promise does not disturb them.
  release_ = std::promise<void>();  // TearDown sets this fresh one
  // The slots must be free again before the loop below, or its requests could meet the concurrency
  // limit instead of the expected error.
  for (auto& t : held) t.join();

  // The loop runs from 9 to 255, which is 247 calls, and 9 + 247 = 256 uses up the budget exactly.
  // The request after it is number 257.
  for (int i = 9; i < 256; ++i) {  // 9 calls so far; every POST counts, refused ones too
    auto r = Agent(url, "not json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, rpcError("null", -32600, "Remote MCP request is invalid")) << i;
  }
  auto over = Agent(url, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->body, rpcError("null", -32002, "Remote MCP task call limit exceeded"));
}

TEST_F(RemoteMCPBrokerServe, TaskEndClosesBrokers) {
  auto started = Start();
  ASSERT_TRUE(started) << started.error().Message();
  const std::string url = BrokerURL(*started);
  // Ends the task without touching the set, so the brokers have to notice the end of the context
  // themselves.
  cancel_();
  bool closed = false;
  // Closing happens in the background, so the test polls, sleeping at most 200 times 10 ms, about
  // two seconds. Each try has its own client, so no connection from an earlier try can be reused.
  for (int i = 0; i < 200 && !closed; ++i) {
    net::Client fresh;
    net::Request req;
    req.method = "POST";
    req.url = url;
    // Any HTTP answer, even a refusal, counts as still open; the request has to fail altogether.
    closed = !fresh.Do(Background(), req);
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
  // An explicit close after the task has ended must be harmless. Binding the same port again then
  // shows that the listener was really released.
  started->set->Close();
  net::HttpServerOptions o;
  o.port = started->set->Ports().at(0);
  net::HttpServer again(o);
  EXPECT_TRUE(again.Listen());
}

}  // namespace
}  // namespace remote_mcp_broker_test
}  // namespace kelm::daemon
