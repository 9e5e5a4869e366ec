#pragma once
// Remote MCP endpoints: which ones the daemon may contact at all, the HTTP
// client used for every request to them, discovery of their tools and the
// canonical schema digests the server pins when it approves those tools.
//
// An endpoint lives on the public internet and is chosen by a plugin author,
// so everything here assumes a hostile or broken peer: the host is checked
// after name resolution and again at every connection the client opens (a
// name that rebinds between validation and dial is refused), redirects and
// environment proxies are never used, and every answer is size-capped.
//
// Two environment variables let a developer point a connection at a local
// server: KELM_PLUGIN_DEV_ORIGINS (comma-separated "scheme://host[:port]"
// origins, compared byte for byte) and KELM_PLUGIN_DEV_CA (a PEM file of CA
// certificates trusted alone for those origins). Both are read at every use.
//
// Nothing here keeps state between calls; every function is safe for
// concurrent use.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "daemon/api/task_record.h"
#include "net/http_client.h"
#include "net/ip.h"
#include "net/url.h"

namespace kelm::daemon::remotemcp {

inline constexpr std::string_view kDevOriginsEnv = "KELM_PLUGIN_DEV_ORIGINS";
inline constexpr std::string_view kDevCAEnv = "KELM_PLUGIN_DEV_CA";

// Name lookup, injectable for tests. Returns the addresses of host for
// network "ip" (IPv4 and IPv6 alike), in the resolver's order.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<net::IPAddr>> LookupNetIP(const Context& ctx, std::string_view network,
                                                       std::string_view host) = 0;
};

// Checks an endpoint URL (white space around it ignored) against the
// endpoint rules and returns it parsed. resolver may be null: the operating
// system's resolver is used. Errors, in the order checked:
//   "parse endpoint: %w"
//   "endpoint host is outside the Plugin endpoint policy" (allowed_hosts non-empty, no match)
//   "endpoint must be a public HTTPS URL without userinfo, query, or fragment"
//   "endpoint host is not public" (localhost, *.localhost)
//   "resolve endpoint host: %w"
//   "endpoint host resolves to non-public address %s" (IPv4-mapped named in IPv4 form)
// A development origin is checked against allowed_hosts only.
Result<net::URL> ValidatePublicHTTPSEndpoint(const Context& ctx, std::string_view endpoint,
                                             const std::vector<std::string>& allowed_hosts,
                                             Resolver* resolver = nullptr);

// A client for requests to a validated endpoint: no proxy, 10 s connect and
// TLS handshake, 30 s per whole request, redirects refused (see SecureDo),
// every connection checked by the dial step. For a development origin with a
// usable KELM_PLUGIN_DEV_CA only that file's certificates are trusted (TLS 1.2
// at least); the file is read here, once per client.
// Only HTTP/1.1 is spoken.
std::unique_ptr<net::Client> NewSecureHTTPClient(const net::URL& endpoint);

// Sends request through a client made by NewSecureHTTPClient. A 301, 302,
// 303, 307 or 308 answer with a Location header fails with "remote MCP
// redirects are not allowed" (its body unread, the target never contacted);
// any other answer is returned as it is. A refused or failed connection
// fails with the dial step's message as the cause of the transport error.
Result<net::Response> SecureDo(net::Client& client, const Context& ctx, const net::Request& request);

// Host of a URL as the host rules compare it: without port and brackets, one
// trailing "." dropped, lower case.
std::string endpointHost(const net::URL& url);

// Whether host (as endpointHost gives it) matches one of patterns: equal to
// a pattern (one trailing "." dropped, lower-cased), or ending in ".D" for a
// pattern "*.D" (never D itself).
bool hostAllowed(std::string_view host, const std::vector<std::string>& patterns);

// Whether ip, IPv4-mapped addresses taken as IPv4, may be contacted.
bool isPublicAddress(const net::IPAddr& ip);

// Whether url's "scheme://host[:port]" is listed in KELM_PLUGIN_DEV_ORIGINS.
bool isDevOrigin(const net::URL& url);

// TLS settings trusting only KELM_PLUGIN_DEV_CA's certificates, or none when
// the variable is empty or the file unusable (silently: the system store applies).
std::optional<net::TLSOptions> devTLSConfig();

// The dial step of the secure client, given the addresses the transport
// resolved for host (in resolver order): the host (one trailing "." dropped,
// case ignored) must be the endpoint's ("remote MCP redirect changed endpoint
// host"); addresses are unmapped; the first non-public one refuses the whole
// dial ("remote MCP endpoint resolved to a non-public address") unless dev
// is set; an empty list is "resolve endpoint host: no addresses found".
// Returns exactly the addresses checked, in order, for the transport to try.
Result<std::vector<net::IPAddr>> dialCheck(std::string_view endpoint_host, bool dev,
                                           std::string_view host,
                                           const std::vector<net::IPAddr>& resolved);

// ---- Discovery, calls and digests ----

// The task's wire records: a tool (approved or discovered; InputSchema is
// raw JSON, canonical in discovered tools) and a server-approved connection.
using daemon::Connection;
using daemon::Tool;

struct DiscoveryResult {
  std::vector<Tool> Tools;  // sorted by name
  std::string ToolSetDigest;
};

// Opens an MCP session with the endpoint (initialize, the initialized
// notification, the first tools/list page) and returns its tools in
// canonical form with their digests. headers are sent with every request.
// Errors as the steps name them: the validation's own error unchanged,
// "initialize remote MCP: %w", "remote MCP negotiated unsupported protocol
// version %q", "confirm remote MCP initialization: %w", "list remote MCP
// tools: %w", "decode tools/list result: %w", "remote MCP returned an invalid
// or duplicate tool name", "tool %q input schema: %w", "sha256 digest ...".
// resolver is for tests (null: the system's).
Result<DiscoveryResult> Discover(const Context& ctx, std::string_view endpoint,
                                 const std::vector<std::string>& allowed_hosts,
                                 const net::HeaderFields& headers,
                                 const std::vector<std::string>& protocol_versions,
                                 Resolver* resolver = nullptr);

// "sha256:" and 64 lower-case hex digits.
std::string DigestBytes(std::string_view bytes);

// The digest of a tool set: schemas made canonical, sorted by name, written
// as one compact JSON array. tools itself is not changed.
Result<std::string> ToolSetDigest(const std::vector<Tool>& tools);

// A schema in canonical form: empty becomes {"type":"object"}; parsed with
// the Go-style reader (invalid UTF-8 and lone surrogate escapes become
// U+FFFD, last duplicate wins, every number a double); written compact with
// sorted members, Go's number form and HTML-safe escapes. Not valid JSON,
// or nesting deeper than kMaxJSONDepth, is an error.
Result<std::string> canonicalJSON(std::string_view raw);

// The decoded answer of a call.
struct RPCAnswer {
  std::string jsonrpc;
  std::string id;      // raw JSON
  std::string result;  // raw JSON, empty when absent
};

// The largest answer body read, plus one: reaching it is refused.
inline constexpr size_t kMaxResponseBytes = (size_t{4} << 20) + 1;

// One JSON-RPC request expecting an answer. message is written with sorted
// members. Returns the answer's HTTP headers and record. Errors: transport
// failures, "remote MCP returned HTTP %d", readResponse's, "decode JSON-RPC
// response: %w", "remote MCP error %d: %s".
struct CallResult {
  net::HeaderFields headers;
  RPCAnswer answer;
};
Result<CallResult> call(net::Client& client, const Context& ctx, const std::string& url,
                        const net::HeaderFields& headers, const std::string& session_id,
                        const nlohmann::json& message);
// One notification; the answer body is drained up to the size limit.
Status notify(net::Client& client, const Context& ctx, const std::string& url,
              const net::HeaderFields& headers, const std::string& session_id,
              const nlohmann::json& message);

// The answer of response: the whole body, or for "text/event-stream" the
// first non-blank "data:" line. Errors: "remote MCP response exceeds size
// limit", "remote MCP SSE response contained no data", read errors.
Result<std::string> readResponse(net::Response& response);

// The request headers of call and notify: caller headers under canonical
// names, then Content-Type, Accept and (when non-empty) Mcp-Session-Id,
// each replacing a caller header of that name.
net::HeaderFields requestHeaders(const net::HeaderFields& caller, const std::string& session_id);

}  // namespace kelm::daemon::remotemcp
