/*
 * Turns the configured server base URL into the websocket address to dial, rewriting scheme, path
 * and query in turn on a parsed copy, and extends the client's capability list for the opening
 * request.
 */
#include "daemon/api/task_wakeup.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/api/client.h"
#include "net/url.h"

namespace kelm::daemon {

namespace {

// The base URL's own query, read as url.Values: pairs that do not unescape
// are dropped, as a lenient reader does.
QueryValues parseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits, so "a=b=c" gives key "a" with value "b=c", and a bare "a" gets an
    // empty value.
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

}  // namespace

std::string taskWakeupCapabilitiesHeader() { return clientCapabilitiesHeader() + ",claim-poll-hints-v1"; }

Result<std::string> taskWakeupURL(std::string_view baseURL, const std::vector<std::string>& runtimeIDs) {
  auto parsed = net::ParseURL(TrimSpace(baseURL));
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid daemon server URL"));
  net::URL u = *parsed;
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  } else if (u.scheme != "ws" && u.scheme != "wss") {
    return Fail(Errorf("daemon server URL must use http, https, ws, or wss"));
  }
  // All trailing slashes go, so "/base//" becomes "/base/api/daemon/ws" and "/" becomes
  // "/api/daemon/ws".
  std::string path = u.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.path = path + "/api/daemon/ws";
  u.fragment.clear();
  u.has_fragment = false;

  QueryValues query = parseQuery(u.raw_query);
  if (!runtimeIDs.empty()) {
    // Sorting a copy makes the URL independent of the caller's order, which the connection keeps
    // for its heartbeats; duplicates stay.
    std::vector<std::string> ids = runtimeIDs;
    std::sort(ids.begin(), ids.end());
    std::string joined;
    for (size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + ids[i];
    // Assignment replaces any runtime_ids the base URL carried; with no ids, that parameter
    // survives unchanged.
    query["runtime_ids"] = {joined};
  }
  u.raw_query = EncodeQuery(query);
  u.force_query = false;
  return u.String();
}

}  // namespace kelm::daemon
