// URL parsing (redirect targets, proxy settings, server addresses) and the
// server-address normalisation. Invariants: a parsed URL written back parses
// to the same text again; a normalised server address is http or https
// without query, fragment or trailing "/".

#include <string>

#include "cli/transport/server_url.h"
#include "fuzz_check.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelm::fuzz::AsText(data, size);

  if (auto u = kelm::net::ParseURL(text)) {
    std::string s = u->String();
    auto again = kelm::net::ParseURL(s);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->String() == s);
    (void)u->Hostname();
    (void)u->PortOrDefault();
    (void)u->HostPort();
    (void)u->RequestURI();
    // A redirect from a fixed base to the input.
    static const auto base = kelm::net::ParseURL("https://user@example.com:8443/a/b?q=1#f");
    FUZZ_CHECK(base.has_value());
    (void)kelm::net::ResolveReference(*base, *u).String();
  }

  if (auto n = kelm::cli::NormalizeServerBaseURL(text)) {
    FUZZ_CHECK(n->starts_with("http:") || n->starts_with("https:"));
    FUZZ_CHECK(!n->ends_with("/"));
    FUZZ_CHECK(n->find_first_of("?#") == std::string::npos);
  }
  return 0;
}
