/*
 * Checks how proxy settings are read from variables and how a proxy is then picked for a URL. Each
 * test builds a ProxyConfig from an in-memory map through Env, so the real process environment has
 * no influence. Most then hand it with a URL to Choose, which turns the possible outcomes (a
 * proxy, a direct connection, an error) into one string, so that tables can list the expected
 * answer as plain text.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace kelm::net {
namespace proxy_test {
namespace {

// The lambda holds its own copy of the map. A missing name reads as "", which is how FromEnv
// expects an unset variable to look.
ProxyConfig Env(std::map<std::string, std::string> vars) {
  return ProxyConfig::FromEnv([vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

// url must be one that ParseURL accepts, since the parsed target is used whatever the check above
// it reports.
std::string Choose(const ProxyConfig& cfg, const std::string& url) {
  auto target = ParseURL(url);
  EXPECT_TRUE(target.has_value()) << url;
  auto p = ProxyFor(cfg, *target);
  if (!p) return "error: " + p.error().Message();
  // There are two layers here: p itself tells success from error, and the optional inside it is
  // empty for a direct connection.
  return p->has_value() ? (*p)->String() : "direct";
}

TEST(ProxyTest, EnvironmentNamesUpperCaseFirst) {
  ProxyConfig cfg = Env({{"HTTP_PROXY", "http://UP:1"},
                         {"http_proxy", "http://low:1"},
                         {"https_proxy", "http://lowsecure:2"},
                         {"no_proxy", "skip.example"},
                         {"NO_PROXY", ""}});
  // Both spellings are set here and the upper-case one wins; its value is kept as written, with
  // "UP" not lowered.
  EXPECT_EQ(cfg.http_proxy, "http://UP:1");
  EXPECT_EQ(cfg.https_proxy, "http://lowsecure:2");
  // An empty upper-case value falls through to the lower-case one.
  EXPECT_EQ(cfg.no_proxy, "skip.example");
  EXPECT_FALSE(cfg.cgi);
  EXPECT_TRUE(Env({{"REQUEST_METHOD", "GET"}}).cgi);
}

TEST(ProxyTest, SchemeSelectsVariable) {
  ProxyConfig cfg = Env({{"HTTP_PROXY", "http://plain:3128"}, {"HTTPS_PROXY", "http://secure:3129"}});
  EXPECT_EQ(Choose(cfg, "http://api.example.com/x"), "http://plain:3128");
  EXPECT_EQ(Choose(cfg, "ws://api.example.com/x"), "http://plain:3128");
  EXPECT_EQ(Choose(cfg, "https://api.example.com/x"), "http://secure:3129");
  EXPECT_EQ(Choose(cfg, "wss://api.example.com/x"), "http://secure:3129");
  // Neither variable covers other schemes, so ftp goes direct although both are set.
  EXPECT_EQ(Choose(cfg, "ftp://api.example.com/x"), "direct");
  // There is no fallback between the variables: HTTP_PROXY alone leaves https direct.
  EXPECT_EQ(Choose(Env({{"HTTP_PROXY", "http://plain:3128"}}), "https://api.example.com/"), "direct");
}

TEST(ProxyTest, ProxyValueForms) {
  struct Case {
    std::string value, want;
  };
  // A value without a scheme is taken as an http proxy, and an empty one counts as not set.
  const Case cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://user:pw@proxy.corp:3128", "http://user:pw@proxy.corp:3128"},
      {"https://proxy.corp", "https://proxy.corp"},
      {"socks5://proxy.corp:1080", "socks5://proxy.corp:1080"},
      {"", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Choose(Env({{"HTTPS_PROXY", c.value}}), "https://api.example.com/"), c.want) << c.value;
  }
  // The space makes the setting malformed. That has to surface as an error, not as a silent direct
  // connection.
  EXPECT_TRUE(Choose(Env({{"HTTPS_PROXY", "http://bad host:1"}}), "https://api.example.com/").starts_with("error: "));
}

TEST(ProxyTest, LoopbackAndLocalhostNeverProxied) {
  ProxyConfig cfg = Env({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}});
  for (std::string url : {"http://localhost:8080/", "https://LOCALHOST/", "http://127.0.0.1:9/",
                          "http://127.9.9.9/", "http://[::1]:80/", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_EQ(Choose(cfg, url), "direct") << url;
  }
  // A name that merely starts with "localhost" is an ordinary host.
  EXPECT_EQ(Choose(cfg, "http://localhost.example.com/"), "http://p:1");
}

TEST(ProxyTest, NoProxyMatching) {
  struct Case {
    std::string no_proxy, url;
    bool direct;
  };
  // An entry's port is compared with the URL's effective port: "example.com:443" matches https
  // without a port, "example.com:8443" does not. An entry with a port but no host, such as ":80",
  // matches nothing.
  const Case cases[] = {
      {"*", "https://anything.example/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://api.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {".example.com", "https://example.com/", false},
      {".example.com", "https://api.example.com/", true},
      {"*.example.com", "https://example.com/", false},
      {"*.example.com", "https://a.b.example.com/", true},
      {"EXAMPLE.com", "https://Api.Example.COM/", true},
      {" other.org , example.com ", "https://x.example.com/", true},
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {"10.0.0.0/8", "http://10.20.30.40/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"192.168.1.5", "http://192.168.1.5:8080/", true},
      {"192.168.1.5:80", "http://192.168.1.5:8080/", false},
      {"[2001:db8::1]:80", "http://[2001:db8::1]/", true},
      {"2001:db8::/32", "http://[2001:db8::7]/", true},
      {":80", "http://example.com/", false},
      {"", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    // Both proxy variables are set, so whichever scheme a row uses, "direct" can only be the work
    // of NO_PROXY.
    ProxyConfig cfg = Env({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", c.no_proxy}});
    EXPECT_EQ(Choose(cfg, c.url) == "direct", c.direct) << "NO_PROXY=" << c.no_proxy << " url=" << c.url;
  }
}

TEST(ProxyTest, CGIRefusesHTTPProxyOnly) {
  // CGI passes a request header "Proxy" on as HTTP_PROXY, while HTTPS_PROXY cannot arise from a
  // header that way and stays usable.
  ProxyConfig cfg = Env({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}, {"REQUEST_METHOD", "POST"}});
  EXPECT_TRUE(Choose(cfg, "http://api.example.com/").starts_with("error: refusing to use HTTP_PROXY"));
  EXPECT_EQ(Choose(cfg, "https://api.example.com/"), "http://s:2");
}

}  // namespace
}  // namespace proxy_test
}  // namespace kelm::net
