#include "net/url.h"

#include <gtest/gtest.h>

#include "net/ip.h"

namespace kelm::net {
namespace url_test {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme, user, host, hostname, port, path, query, fragment, request_uri;
};

TEST(URLTest, ParsesParts) {
  const ParseCase cases[] = {
      {"https://api.example.com/v1/x?a=1&b=2#frag", "https", "", "api.example.com", "api.example.com", "",
       "/v1/x", "a=1&b=2", "frag", "/v1/x?a=1&b=2"},
      {"HTTP://Example.COM:8080", "http", "", "Example.COM:8080", "Example.COM", "8080", "", "", "", "/"},
      {"http://user:p%40ss@h:1/p", "http", "user:p%40ss", "h:1", "h", "1", "/p", "", "", "/p"},
      {"ws://[::1]:9000/ws?runtime_ids=a%2Cb", "ws", "", "[::1]:9000", "::1", "9000", "/ws", "runtime_ids=a%2Cb",
       "", "/ws?runtime_ids=a%2Cb"},
      {"/api/upload-file?x=1", "", "", "", "", "", "/api/upload-file", "x=1", "", "/api/upload-file?x=1"},
      {"https://h/e?", "https", "", "h", "h", "", "/e", "", "", "/e?"},
      {"files/a%20b.txt", "", "", "", "", "", "files/a%20b.txt", "", "", "files/a%20b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
    EXPECT_EQ(u->IsAbs(), !c.scheme.empty());
  }
}

TEST(URLTest, RoundTripsThroughString) {
  for (std::string s : {"https://api.example.com/v1/x?a=1#f", "http://user@h:1/p", "ws://[::1]:9000/ws",
                        "/rel/path?q", "https://h/e?", "mailto:someone@example.com"}) {
    auto u = ParseURL(s);
    ASSERT_TRUE(u.has_value()) << s;
    EXPECT_EQ(u->String(), s);
  }
  // An empty authority before a path that starts "//": written without it,
  // the path's first segment would read back as the host.
  for (std::string s : {"////evil.example/x", "/////'/'"}) {
    auto u = ParseURL(s);
    ASSERT_TRUE(u.has_value()) << s;
    EXPECT_EQ(u->host, "") << s;
    EXPECT_EQ(u->String(), s);
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value()) << s;
    EXPECT_EQ(again->host, "") << s;
    EXPECT_EQ(again->path, u->path) << s;
  }
}

TEST(URLTest, RefusesUnsafeOrMalformed) {
  for (std::string s : {"http://h/a b", "http://h/a\r\nX-Evil: 1", "http://h:80x/", "http://h:port/",
                        "http://[::1/", ":nothing", "http://a b/", "1a:b", "http://h/\x7f"}) {
    EXPECT_FALSE(ParseURL(s).has_value()) << s;
  }
}

TEST(URLTest, DefaultPortsAndHostPort) {
  struct Case {
    std::string url, host_port;
  };
  for (const Case& c : std::initializer_list<Case>{{"http://h/", "h:80"},
                                                   {"https://h/", "h:443"},
                                                   {"ws://h/", "h:80"},
                                                   {"wss://h:8443/", "h:8443"},
                                                   {"https://[2001:db8::1]/", "[2001:db8::1]:443"}}) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->HostPort(), c.host_port) << c.url;
  }
}

TEST(URLTest, ResolvesReferencesLikeRedirects) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  // RFC 3986 section 5.4 examples plus absolute and scheme-relative forms.
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x", "https://other:8443/x"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r.has_value()) << ref;
    EXPECT_EQ(ResolveReference(*base, *r).String(), want) << ref;
  }
}

TEST(IPTest, ParsesPrintsAndClassifies) {
  struct Case {
    std::string in;
    std::string out;
    bool v4, loopback, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true, true, false},
      {"127.255.0.9", "127.255.0.9", true, true, false},
      {"10.1.2.3", "10.1.2.3", true, false, false},
      {"0.0.0.0", "0.0.0.0", true, false, true},
      {"::1", "::1", false, true, false},
      {"::", "::", false, false, true},
      {"2001:DB8::1", "2001:db8::1", false, false, false},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3", false, false, false},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IPAddr::Parse(c.in);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->Is4(), c.v4);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified);
  }
  EXPECT_EQ(IPAddr::Parse("::ffff:10.1.2.3")->Unmap().String(), "10.1.2.3");
  EXPECT_TRUE(IPAddr::Parse("::ffff:10.1.2.3")->Unmap().Is4());
  for (std::string bad : {"", "1.2.3", "1.2.3.256", "example.com", "[::1]", "1.2.3.4:80", "fe80::1%eth0"}) {
    EXPECT_FALSE(IPAddr::Parse(bad).has_value()) << bad;
  }
  EXPECT_FALSE(IPAddr().Valid());
}

TEST(IPTest, PrefixContains) {
  struct Case {
    std::string prefix, ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},   {"10.0.0.0/8", "11.0.0.1", false},
      {"100.64.0.0/10", "100.127.255.255", true}, {"100.64.0.0/10", "100.128.0.0", false},
      {"172.16.0.0/12", "172.31.0.1", true}, {"172.16.0.0/12", "172.32.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true}, {"fc00::/7", "fd12::1", true},
      {"fc00::/7", "fe00::1", false},       {"0.0.0.0/0", "8.8.8.8", true},
      {"2001:db8::/32", "10.0.0.1", false}, {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.7/32", "192.168.1.8", false},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.prefix);
    ASSERT_TRUE(p.has_value()) << c.prefix;
    EXPECT_EQ(p->Contains(*IPAddr::Parse(c.ip)), c.in) << c.prefix << " " << c.ip;
  }
  for (std::string bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "x/8"}) {
    EXPECT_FALSE(IPPrefix::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace url_test
}  // namespace kelm::net
