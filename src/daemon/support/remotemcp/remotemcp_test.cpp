/*
 * Tests the remote MCP endpoint checks, the HTTP client built from a checked URL, the canonical
 * JSON digests and the whole discovery exchange. The endpoint and address tests use a resolver
 * with fixed answers, while the client and discovery tests talk to a fake server on this machine.
 * Such a server has a loopback address, so it can be reached only when its URL is listed in
 * KELM_PLUGIN_DEV_ORIGINS, and that variable must be set before validating or dialling. The
 * discovery fixture also supplies a CA file and scripts the initialize, initialized and tools/list
 * answers that Discover asks for in that order.
 */
#include "daemon/support/remotemcp/remotemcp.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "platform/fs.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace kelm::daemon::remotemcp {
namespace remotemcp_test {
namespace {

using net::IPAddr;
using test::FakeResponse;
using test::FakeServer;

// Dereferences the parse result unchecked, so the literals passed in must be valid addresses.
IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

// Answers from a fixed table and keeps each question in call order as "network host", so a test
// can tell whether a check ended before the lookup. A host listed with no addresses succeeds with
// an empty list, while a host that is not listed fails; validation reports the two differently.
class StubResolver : public Resolver {
 public:
  std::map<std::string, std::vector<IPAddr>> answers;
  std::vector<std::string> asked;
  Result<std::vector<IPAddr>> LookupNetIP(const Context&, std::string_view network, std::string_view host) override {
    asked.push_back(std::string(network) + " " + std::string(host));
    auto it = answers.find(std::string(host));
    if (it == answers.end()) return Fail(Errorf("lookup {}: no such host", host));
    return it->second;
  }
};

TEST(RemoteMCPEndpoint, ValidationTable) {
  // Unset, so that a value inherited from the shell cannot exempt a case from the checks.
  test::ScopedEnv env{{"KELM_PLUGIN_DEV_ORIGINS", std::nullopt}};
  StubResolver r;
  r.answers["mcp.example.com"] = {ip("93.184.216.34")};
  r.answers["loop.example.com"] = {ip("127.0.0.1")};
  r.answers["mapped.example.com"] = {ip("::ffff:10.1.2.3")};
  r.answers["mixed.example.com"] = {ip("93.184.216.34"), ip("192.168.1.5")};
  r.answers["empty.example.com"] = {};
  const std::string shape = "endpoint must be a public HTTPS URL without userinfo, query, or fragment";
  struct Case {
    std::string endpoint;
    std::vector<std::string> allowed;
    std::string want_error;  // empty: passes
  } cases[] = {
      {"  HTTPS://mcp.example.com/mcp ", {}, ""},
      {"https://MCP.example.com./mcp", {"mcp.example.com"}, ""},
      {"https://mcp.example.com:8443/mcp", {}, ""},
      {"https://mcp.example.com/mcp?", {}, ""},
      {"https://mcp.example.com/mcp?x=1", {}, shape},
      {"https://mcp.example.com/mcp#frag", {}, shape},
      {"https://user@mcp.example.com/mcp", {}, shape},
      {"http://mcp.example.com/mcp", {}, shape},
      {"https:///mcp", {}, shape},
      {"https://localhost/mcp", {}, "endpoint host is not public"},
      {"https://a.LOCALHOST/mcp", {}, "endpoint host is not public"},
      {"https://mcp.example.com/mcp", {"other.example.com"}, "endpoint host is outside the Plugin endpoint policy"},
      {"https://loop.example.com/mcp", {}, "endpoint host resolves to non-public address 127.0.0.1"},
      {"https://127.0.0.1/mcp", {}, "endpoint host resolves to non-public address 127.0.0.1"},
      {"https://mapped.example.com/mcp", {}, "endpoint host resolves to non-public address 10.1.2.3"},
      {"https://mixed.example.com/mcp", {}, "endpoint host resolves to non-public address 192.168.1.5"},
      {"https://unknown.example.com/mcp", {}, "resolve endpoint host: lookup unknown.example.com: no such host"},
      {"https://empty.example.com/mcp", {}, "resolve endpoint host: no addresses found"},
      {"https://bad host/", {}, "parse endpoint: "},
  };
  // An empty want_error means the endpoint passes. One that ends in a colon and a space is only a
  // prefix, because the URL parser words the rest; anything else must match the whole message.
  for (const Case& c : cases) {
    auto got = ValidatePublicHTTPSEndpoint(Background(), c.endpoint, c.allowed, &r);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.endpoint << ": " << got.error().Message();
      // The first case spells the scheme in capitals, so this also checks that the returned URL
      // carries it in lower case.
      EXPECT_EQ(got->scheme, "https") << c.endpoint;
    } else if (c.want_error.ends_with(": ")) {
      ASSERT_FALSE(got) << c.endpoint;
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.endpoint;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.endpoint;
    }
  }
  // The trailing dot is dropped before the lookup; it always asks for "ip".
  EXPECT_EQ(std::count(r.asked.begin(), r.asked.end(), "ip mcp.example.com"), 4);
}

TEST(RemoteMCPEndpoint, DevelopmentOriginSkipsAllButThePolicy) {
  // The blanks around the entries must be trimmed for the first one to match. The second ends in
  // "/", which keeps it from ever equaling an origin.
  test::ScopedEnv env{{"KELM_PLUGIN_DEV_ORIGINS", " http://127.0.0.1:9999 , https://dev.local/ "}};
  StubResolver r;
  // Plain http on a loopback address passes here, although either fact alone refuses an ordinary
  // endpoint.
  EXPECT_TRUE(ValidatePublicHTTPSEndpoint(Background(), "http://127.0.0.1:9999/mcp", {}, &r));
  auto outside = ValidatePublicHTTPSEndpoint(Background(), "http://127.0.0.1:9999/mcp", {"example.com"}, &r);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "endpoint host is outside the Plugin endpoint policy");
  // Compared byte for byte: another port, or an entry with a "/", is no origin.
  EXPECT_TRUE(r.asked.empty());
  // Port 9998 is not the listed 9999, so the ordinary rules apply and the http scheme fails the
  // shape check.
  auto other_port = ValidatePublicHTTPSEndpoint(Background(), "http://127.0.0.1:9998/mcp", {}, &r);
  ASSERT_FALSE(other_port);
  EXPECT_EQ(other_port.error().Message(), "endpoint must be a public HTTPS URL without userinfo, query, or fragment");
  auto slash = ValidatePublicHTTPSEndpoint(Background(), "https://dev.local/mcp", {}, &r);
  ASSERT_FALSE(slash);
  // The https URL has a good shape, so it gets as far as the lookup, which fails for want of an
  // entry. It is the only question of the whole test, so the port 9998 case asked nothing either.
  EXPECT_EQ(r.asked, std::vector<std::string>{"ip dev.local"});
}

TEST(RemoteMCPEndpoint, HostPatterns) {
  // Written in mixed case with a trailing dot, so a match also shows that patterns are normalized
  // before they are compared.
  const std::vector<std::string> star = {"*.Example.COM."};
  // The star stands for one or more labels: "x.y.example.com" matches, but the bare domain does
  // not, nor does ".example.com", whose first label is empty. "xexample.com" shows that the dot
  // after the star is part of the match and the pattern is no plain text suffix.
  struct Case {
    std::string host;
    bool want;
  } cases[] = {{"a.example.com", true},  {"x.y.example.com", true}, {"example.com", false},
               {"xexample.com", false},  {"a.example.org", false},  {".example.com", false}};
  for (const Case& c : cases) EXPECT_EQ(hostAllowed(c.host, star), c.want) << c.host;
  EXPECT_TRUE(hostAllowed("example.com", {"other.org", "EXAMPLE.com."}));
  // An entry must be a bare host or start with "*.". One with a scheme, a port or a star without
  // its dot matches nothing, and does not fall back to the host inside it.
  EXPECT_FALSE(hostAllowed("example.com", {"https://example.com", "example.com:443", "*example.com"}));
  // An empty list allows nothing here, while ValidatePublicHTTPSEndpoint accepts endpoints when
  // given an empty list. The caller therefore has to treat "no policy" itself before asking this
  // function.
  EXPECT_FALSE(hostAllowed("example.com", {}));
}

TEST(RemoteMCPEndpoint, PublicAddresses) {
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {
      {"0.0.0.0", false},        {"0.1.2.3", true},          {"10.0.0.1", false},       {"100.64.0.1", false},
      {"100.128.0.1", true},     {"127.5.5.5", false},       {"169.254.169.254", false}, {"172.16.0.1", false},
      {"172.32.0.1", true},      {"192.0.0.8", false},       {"192.0.2.1", false},      {"192.168.0.1", false},
      {"198.18.0.1", false},     {"198.20.0.1", true},       {"198.51.100.7", false},   {"203.0.113.9", false},
      {"224.0.0.1", false},      {"239.1.1.1", false},       {"240.0.0.1", false},      {"255.255.255.255", false},
      {"8.8.8.8", true},         {"::", false},              {"::1", false},            {"2001:db8::1", false},
      {"fd00::1", false},        {"fe80::1", false},         {"ff02::1", false},        {"2606:4700::1111", true},
      {"::ffff:10.1.2.3", false}, {"::ffff:8.8.8.8", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isPublicAddress(ip(c.addr)), c.want) << c.addr;
  // A default-constructed address holds no address at all and must count as not public.
  EXPECT_FALSE(isPublicAddress(IPAddr()));
}

TEST(RemoteMCPEndpoint, DialCheck) {
  const std::string pub = "93.184.216.34";
  struct Case {
    std::string host;
    bool dev;
    std::vector<IPAddr> addrs;
    std::string want_error;
    std::vector<IPAddr> want;
  } cases[] = {
      {"MCP.example.com.", false, {ip(pub), ip("10.0.0.1")}, "remote MCP endpoint resolved to a non-public address", {}},
      {"mcp.example.com", false, {ip("10.0.0.1"), ip(pub)}, "remote MCP endpoint resolved to a non-public address", {}},
      {"mcp.example.com", false, {ip("::ffff:93.184.216.34"), ip("2606:4700::1")}, "",
       {ip(pub), ip("2606:4700::1")}},
      {"evil.example.com", false, {ip(pub)}, "remote MCP redirect changed endpoint host", {}},
      {"mcp.example.com", true, {ip("127.0.0.1"), ip("::ffff:10.0.0.1")}, "", {ip("127.0.0.1"), ip("10.0.0.1")}},
      {"mcp.example.com", false, {}, "resolve endpoint host: no addresses found", {}},
  };
  for (const Case& c : cases) {
    // The first argument is the host the client was made for, the third the host now being
    // dialled. They differ only for evil.example.com, which fails although its address is public.
    auto got = dialCheck("mcp.example.com", c.dev, c.host, c.addrs);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
  // Public first, private after: the private one ends the dial even though
  // the public one would have come first, since a hostile resolver chooses
  // the order. The first case above covers it; the transport never sees a
  // partial list.
}

TEST(RemoteMCPClient, RefusesRedirectsAndIgnoresProxies) {
  FakeServer upstream;
  FakeServer proxy({.proxy = true});
  // The redirect target is a working route on the same server, so a client that followed the
  // redirect would succeed and leave a request to /target behind.
  upstream.Route("POST", "/mcp", FakeResponse{.status = 302, .headers = {{"Location", "/target"}}});
  // 304 is in the 3xx range and carries a Location here, but it is no redirect and must come back
  // as an ordinary answer.
  upstream.Route("POST", "/other", FakeResponse{.status = 304, .headers = {{"Location", "/target"}}});
  upstream.Route("", "/target", FakeResponse::Json(200, "{}"));
  // Both spellings of the proxy variables point at a server that counts its requests. NO_PROXY is
  // unset so that an inherited exemption cannot be the reason why the proxy stays unused.
  test::ScopedEnv env{{"KELM_PLUGIN_DEV_ORIGINS", upstream.URL()},
                      {"HTTP_PROXY", proxy.URL()},
                      {"http_proxy", proxy.URL()},
                      {"HTTPS_PROXY", proxy.URL()},
                      {"NO_PROXY", std::nullopt},
                      {"no_proxy", std::nullopt}};
  auto url = ValidatePublicHTTPSEndpoint(Background(), upstream.URL() + "/mcp", {});
  ASSERT_TRUE(url) << url.error().Message();
  auto client = NewSecureHTTPClient(*url);
  net::Request req;
  req.method = "POST";
  req.url = upstream.URL() + "/mcp";
  auto resp = SecureDo(*client, Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "remote MCP redirects are not allowed");
  req.url = upstream.URL() + "/other";
  auto other = SecureDo(*client, Background(), req);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->status, 304);
  EXPECT_TRUE(upstream.RequestsTo("/target").empty());
  // Exactly one request: the refused redirect is not retried.
  EXPECT_EQ(upstream.RequestsTo("/mcp").size(), 1u);
  EXPECT_EQ(proxy.RequestCount(), 0u);
  // A tunnel would show up as a CONNECT and not as a plain request, so both are checked.
  EXPECT_TRUE(proxy.ConnectRequests().empty());
}

TEST(RemoteMCPClient, DialRefusesLoopbackOutsideDevelopment) {
  FakeServer upstream;
  upstream.Route("POST", "/mcp", FakeResponse::Json(200, "{}"));
  test::ScopedEnv env{{"KELM_PLUGIN_DEV_ORIGINS", std::nullopt}};
  // Built from a URL that validation would refuse: the dial step is the last
  // line of defence against a name that rebinds after validation.
  auto url = net::ParseURL(upstream.URL() + "/mcp");
  // net::ParseURL only parses. It stands in for validation here because validation would refuse
  // this http loopback URL.
  ASSERT_TRUE(url);
  auto client = NewSecureHTTPClient(*url);
  net::Request req;
  req.method = "POST";
  req.url = upstream.URL() + "/mcp";
  auto resp = SecureDo(*client, Background(), req);
  ASSERT_FALSE(resp);
  // Searched for and not compared whole, because the transport may put its own text around the
  // dial error.
  EXPECT_NE(resp.error().Message().find("remote MCP endpoint resolved to a non-public address"), std::string::npos)
      << resp.error().Message();
  // Refused before anything was sent, not after an answer came back.
  EXPECT_EQ(upstream.RequestCount(), 0u);
}

TEST(RemoteMCPDigest, CanonicalFormsMatchReference) {
  // Expected bytes and digests come from an independent Python script that
  // reads JSON as the server does and writes it in the same form.
  struct Case {
    // Some literals below are split after a hex escape because the next letter, "b", is itself a
    // hex digit and would be read as part of the escape.
    std::string in;
    // Keys come out sorted and blanks are dropped. Numbers are read as doubles and written in
    // their shortest form: 2.0 becomes 2, and 18446744073709551616 becomes 18446744073709552000.
    // Exponents appear from 1e21 upwards and below 0.000001. Of two equal keys the last wins, so
    // "a":1 gives way to the object. Empty input counts as the schema {"type":"object"}.
    std::string canon;
    std::string digest;
  } cases[] = {
      {R"({"b":1,"a":2.0})", R"({"a":2,"b":1})",
       "sha256:d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772"},
      {R"({ "a" : 2, "b" : 1.0 })", R"({"a":2,"b":1})",
       "sha256:d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772"},
      {"", R"({"type":"object"})", "sha256:a2c799262a3ce3c19ef5cdd983bf3d12b43ab3c426227091b909dcb7054738c0"},
      {"[1e21,1e-7,18446744073709551616,1e20,0.000001,-0.5]",
       "[1e+21,1e-7,18446744073709552000,100000000000000000000,0.000001,-0.5]",
       "sha256:3a580408386e268f0f2a770a29f66ac594664b09f3817272901d12b52c9a4467"},
      {"\"<&>\xe2\x80\xa8\"", R"("\u003c\u0026\u003e\u2028")",
       "sha256:abbd1b1159041b1299d98dcae49d43e8a192239ea4615af487094ef2e037542f"},
      {"\"a\xff" "b\"", "\"a\xef\xbf\xbd" "b\"",
       "sha256:da0b6b76a1813c97f0710c9b5e238b54c57ea04dfa0f794627e1ce8f500a6975"},
      // Lone surrogate escapes become U+FFFD like an invalid byte; a valid
      // pair is kept.
      {R"("a\ud800b")", "\"a\xef\xbf\xbd" "b\"",
       "sha256:da0b6b76a1813c97f0710c9b5e238b54c57ea04dfa0f794627e1ce8f500a6975"},
      {R"("\ud83d\ude00\udc00")", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\"", ""},
      {R"({"a":1,"a":{"z":null,"y":[true,false]}})", R"({"a":{"y":[true,false],"z":null}})", ""},
  };
  for (const Case& c : cases) {
    auto got = canonicalJSON(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.canon) << c.in;
    // Two cases pin only the canonical text and leave the digest empty.
    if (!c.digest.empty()) {
      EXPECT_EQ(DigestBytes(*got), c.digest) << c.in;
    }
  }
  // An unclosed object, text after a complete value, a trailing comma and a bare word: each must
  // be an error and not a partial result.
  for (std::string bad : {"{", "{} x", "[1,]", "nope"}) {
    EXPECT_FALSE(canonicalJSON(bad)) << bad;
  }
}

TEST(RemoteMCPDigest, ToolSetDigestOfEcho) {
  // The schema is {} and not empty, so it stays {} and does not turn into the default
  // {"type":"object"}.
  std::vector<Tool> tools = {{.Name = "echo",
                              .InputSchema = RawJSON{"{}"},
                              .SchemaDigest = "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"}};
  auto d = ToolSetDigest(tools);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, "sha256:32f9057d29fb6f224debf4e77e96046416592663a7634c25b5a681e5774856c3");
  EXPECT_EQ(tools[0].InputSchema.text, "{}");  // the caller's list is untouched

  // Order of the input does not matter; a broken schema names its tool.
  std::vector<Tool> two = {{.Name = "b", .InputSchema = RawJSON{"{}"}}, {.Name = "a", .Description = "x"}};
  // The same two tools swapped. Tool a has no schema at all, which must not fail, since empty
  // input has a canonical form.
  std::vector<Tool> rev = {two[1], two[0]};
  EXPECT_EQ(*ToolSetDigest(two), *ToolSetDigest(rev));
  auto bad = ToolSetDigest({{.Name = "t", .InputSchema = RawJSON{"{"}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("tool \"t\" input schema: ")) << bad.error().Message();
}

TEST(RemoteMCPDigest, DeepNestingFailsCleanly) {
  // Both inputs are balanced and valid JSON, so only their depth can make them fail. A parser that
  // recursed once per level without a limit could run out of stack here and take the process down.
  std::string deep(100000, '[');
  deep.append(100000, ']');
  EXPECT_FALSE(canonicalJSON(deep));
  std::string deep_obj;
  for (int i = 0; i < 100000; ++i) deep_obj += R"({"a":)";
  deep_obj += "1" + std::string(100000, '}');
  EXPECT_FALSE(canonicalJSON(deep_obj));
}

// A development-origin MCP server over TLS, trusted only through the CA file.
class RemoteMCPDiscover : public ::testing::Test {
 protected:
  // The steps depend on each other: the server needs the generated certificate, and the
  // environment needs both the CA path and the URL, which exists only once the server does. The
  // blank and the newline around the CA path check that the value is trimmed.
  void SetUp() override {
    auto pki = test::MakeTestPki({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(pki) << pki.error().Message();
    ASSERT_TRUE(dir_.ok());
    ca_path_ = dir_ / "ca.pem";
    ASSERT_TRUE(platform::WriteFile(ca_path_, pki->ca_cert_pem, 0600));
    server_ = std::make_unique<FakeServer>(test::FakeServerOptions{.tls = pki->server});
    env_ = std::make_unique<test::ScopedEnv>(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"KELM_PLUGIN_DEV_ORIGINS", server_->URL()}, {"KELM_PLUGIN_DEV_CA", " " + ca_path_ + "\n"}});
    server_->RouteFunc("POST", "/mcp", [this](const test::RecordedRequest& r) { return Answer(r); });
  }

  // Plays the server's side of the exchange from the fixture's fields, so a test sets those before
  // it calls Run. Any method other than the two handshake ones is answered as tools/list. An
  // override is sent as it stands, as plain JSON, whatever sse_ says.
  FakeResponse Answer(const test::RecordedRequest& r) {
    auto msg = DecodeJSON(r.body);
    if (!msg) return FakeResponse::Text(400, "bad json");
    std::string method = (*msg)["method"].get<std::string>();
    nlohmann::json result;
    if (method == "initialize") {
      offered_ = (*msg)["params"]["protocolVersion"].get<std::string>();
      result = {{"protocolVersion", answer_version_}, {"capabilities", nlohmann::json::object()}};
    } else if (method == "notifications/initialized") {
      return FakeResponse{.status = 202};
    } else if (!tools_list_override_.empty()) {
      return FakeResponse::Json(200, tools_list_override_);
    } else {
      // Offers a further page on purpose; the test that counts three requests shows that Discover
      // does not ask for it.
      result = {{"tools", tools_}, {"nextCursor", "page2"}};
    }
    std::string body = ToJSON(nlohmann::json{{"jsonrpc", "2.0"}, {"id", (*msg)["id"]}, {"result", result}});
    FakeResponse resp;
    if (sse_) {
      resp.headers.push_back({"Content-Type", "Text/Event-Stream; charset=utf-8"});
      // The answer that counts is the first data line with content. The blank data line before it
      // must be skipped and the event after it ignored. The media type is in mixed case and has a
      // parameter, so it cannot be recognized by a plain string comparison.
      resp.body = "event: message\r\nid: 7\r\ndata:   \r\ndata: " + body + "\r\n\r\ndata: {\"ignored\":1}\n";
    } else {
      resp.headers.push_back({"Content-Type", "application/json"});
      resp.body = body;
    }
    // Handed out on initialize only; the client has to remember it for the later requests.
    if (method == "initialize" && !session_.empty()) resp.headers.push_back({"Mcp-Session-Id", session_});
    return resp;
  }

  // Header names are given in lower case, and the server side looks them up in canonical case. An
  // empty version list leaves the choice to Discover's defaults.
  Result<DiscoveryResult> Run(std::vector<std::string> versions = {}) {
    net::HeaderFields h;
    h.Add("x-api-key", "secret-1");
    h.Add("content-type", "text/plain");  // replaced by the fixed one
    return Discover(Background(), server_->URL() + "/mcp", {}, h, versions);
  }

  test::TempDir dir_;
  std::string ca_path_;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<test::ScopedEnv> env_;
  std::string offered_;
  std::string answer_version_ = "2025-03-26";
  std::string session_ = "sess-42";
  bool sse_ = false;
  std::string tools_list_override_;
  // Out of order on purpose. "echo" has no schema and gets the default one, and "echo " with its
  // trailing blank is a different name, not a duplicate.
  nlohmann::json tools_ = nlohmann::json::array(
      {{{"name", "zeta"}, {"description", "last"}, {"inputSchema", {{"type", "object"}, {"b", 1.0}, {"a", 2}}}},
       {{"name", "echo"}},
       {{"name", "echo "}, {"inputSchema", nlohmann::json::object()}}});
};

TEST_F(RemoteMCPDiscover, JSONAndEventStreamAnswers) {
  for (bool sse : {false, true}) {
    sse_ = sse;
    // Without this the second pass would find six requests and not three.
    server_->ClearRequests();
    auto got = Run();
    ASSERT_TRUE(got) << "sse=" << sse << ": " << got.error().Message();
    ASSERT_EQ(got->Tools.size(), 3u);
    // Sorted by name: "echo" comes before "echo " because it is a prefix of it, and "zeta" is last
    // although the server lists it first.
    EXPECT_EQ(got->Tools[0].Name, "echo");
    EXPECT_EQ(got->Tools[0].InputSchema.text, R"({"type":"object"})");
    EXPECT_EQ(got->Tools[0].SchemaDigest,
              "sha256:a2c799262a3ce3c19ef5cdd983bf3d12b43ab3c426227091b909dcb7054738c0");
    EXPECT_EQ(got->Tools[1].Name, "echo ");
    EXPECT_EQ(got->Tools[2].Name, "zeta");
    EXPECT_EQ(got->Tools[2].Description, "last");
    EXPECT_EQ(got->Tools[2].InputSchema.text, R"({"a":2,"b":1,"type":"object"})");
    // The digest in the result can be computed again from the returned tools, whose schemas are
    // already canonical.
    EXPECT_EQ(got->ToolSetDigest, *ToolSetDigest(got->Tools));

    auto reqs = server_->RequestsTo("/mcp");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0].tls);
    EXPECT_EQ(reqs[0].body,
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"kelm-plugin-review","version":"1"},"protocolVersion":"2025-03-26"}})");
    // A notification has no id, so the next call continues with 2.
    EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_EQ(reqs[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].Header("X-Api-Key"), "secret-1");
      // Exactly one value: the caller's text/plain is replaced, not joined by a second header.
      EXPECT_EQ(reqs[i].headers.Values("Content-Type"), std::vector<std::string>{"application/json"});
      EXPECT_EQ(reqs[i].Header("Accept"), "application/json, text/event-stream");
      EXPECT_EQ(reqs[i].Header("Mcp-Session-Id"), i == 0 ? "" : "sess-42");
      EXPECT_FALSE(reqs[i].headers.Has("Mcp-Protocol-Version"));
    }
  }
}

TEST_F(RemoteMCPDiscover, NoSessionHeaderWhenNoneGiven) {
  session_.clear();
  ASSERT_TRUE(Run());
  // Has tells an absent header from an empty one, which a comparison with "" might not.
  for (const auto& r : server_->RequestsTo("/mcp")) EXPECT_FALSE(r.headers.Has("Mcp-Session-Id"));
}

TEST_F(RemoteMCPDiscover, ProtocolVersions) {
  // With no list, 2025-03-26 is offered and 2024-11-05 is accepted as well. A given list replaces
  // both: with only 2024-11-05 in it, an answer of 2025-03-26 is refused although it is a default.
  struct Case {
    std::vector<std::string> versions;
    std::string answer;
    std::string want_offered;
    bool ok;
  } cases[] = {
      {{}, "2025-03-26", "2025-03-26", true},
      {{}, "2024-11-05", "2025-03-26", true},
      {{}, "2025-06-18", "2025-03-26", false},
      {{"2024-11-05"}, "2024-11-05", "2024-11-05", true},
      {{"2024-11-05"}, "2025-03-26", "2024-11-05", false},
  };
  for (const Case& c : cases) {
    answer_version_ = c.answer;
    auto got = Run(c.versions);
    EXPECT_EQ(offered_, c.want_offered);
    EXPECT_EQ(bool(got), c.ok) << c.answer;
    // Reads the error only where there is one; an unexpected success has already been reported
    // above.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().Message(), "remote MCP negotiated unsupported protocol version \"" + c.answer + "\"");
    }
  }
}

TEST_F(RemoteMCPDiscover, AnswerFaults) {
  // The prefix tells the stage: "list remote MCP tools" for a failed call, "decode tools/list
  // result" for a good answer whose result has the wrong type. A name of blanks only is refused,
  // though "echo " with a trailing blank is fine. The schema with the lone surrogate passes, since
  // it is replaced and not rejected.
  struct Case {
    std::string tools_list_body;
    std::string want_error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})",
       "list remote MCP tools: remote MCP error -32601: Method not found"},
      {R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":" "}]}})",
       "remote MCP returned an invalid or duplicate tool name"},
      {R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a"},{"name":"a"}]}})",
       "remote MCP returned an invalid or duplicate tool name"},
      {R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a","inputSchema":"x\ud800"}]}})", ""},
      {R"({"jsonrpc":"2.0","id":2,"result":{"tools":7}})", "decode tools/list result: "},
      {R"(not json)", "list remote MCP tools: decode JSON-RPC response: "},
  };
  for (const Case& c : cases) {
    tools_list_override_ = c.tools_list_body;
    auto got = Run();
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << c.tools_list_body << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.tools_list_body;
    if (c.want_error.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

TEST_F(RemoteMCPDiscover, AnswerSizeLimitAndEmptyEventStream) {
  // The exemption is for the origin, so another path on the same server passes too.
  auto url = ValidatePublicHTTPSEndpoint(Background(), server_->URL() + "/big", {});
  ASSERT_TRUE(url) << url.error().Message();
  auto client = NewSecureHTTPClient(*url);
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{},"pad":")";
  // Builds a valid answer of exactly n bytes: the head, the filler and the two closing characters.
  // 4u << 20 is 4194304 bytes, the largest size accepted, and one byte more is refused.
  auto sized = [&](size_t n) { return head + std::string(n - head.size() - 2, 'x') + "\"}"; };
  struct Case {
    FakeResponse resp;
    std::string want_error;
  } cases[] = {
      {FakeResponse::Json(200, sized(4u << 20)), ""},
      {FakeResponse::Json(200, sized((4u << 20) + 1)), "remote MCP response exceeds size limit"},
      {FakeResponse{.status = 200,
                    .headers = {{"Content-Type", "text/event-stream"}},
                    .body = "event: message\ndata:\ndata:   \n\n"},
       "remote MCP SSE response contained no data"},
      {FakeResponse::Json(500, "{}"), "remote MCP returned HTTP 500"},
  };
  for (const Case& c : cases) {
    server_->Route("POST", "/big", c.resp);
    // Calls the transport step directly, with no extra headers and an empty session, so the errors
    // come without the prefix Discover adds.
    auto got = call(*client, Background(), url->String(), {}, "", nlohmann::json{{"id", 1}});
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

TEST_F(RemoteMCPDiscover, UntrustedWithoutTheDevelopmentCA) {
  // Replaces the fixture's value for this test only; the origin stays listed, so trust in the
  // certificate is the only thing taken away.
  test::ScopedEnv env{{"KELM_PLUGIN_DEV_CA", dir_ / "missing.pem"}};
  auto got = Run();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("initialize remote MCP: ")) << got.error().Message();
  // The connection fails before any HTTP request reaches the server.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

}  // namespace
}  // namespace remotemcp_test
}  // namespace kelm::daemon::remotemcp
