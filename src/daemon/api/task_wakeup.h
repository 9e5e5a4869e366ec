#pragma once
// Pieces of the task wakeup websocket that stand on their own: the
// connection's URL and the capabilities its opening request offers. The
// connection itself (reader, writer, heartbeats over the socket) lives in
// task_wakeup_connection.cpp, the request/response calls in ws_rpc.h.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm::daemon {

// The largest message the connection reads (a websocket claim answer is one
// message); a larger one ends the connection.
inline constexpr size_t kTaskWakeupReadLimit = 64u << 20;

// The X-Client-Capabilities value of the websocket's opening request: the
// server client's eleven (clientCapabilitiesHeader), then
// "claim-poll-hints-v1", which only the websocket offers.
std::string taskWakeupCapabilitiesHeader();

// The websocket URL for the server base URL and the connection's runtime
// ids: scheme http -> ws, https -> wss (ws and wss kept), the base path
// without its trailing "/" followed by "/api/daemon/ws", the base's own
// query parameters kept, and with ids the parameter runtime_ids set to the
// ids sorted by bytes and joined by "," (query keys sorted, values
// query-escaped, so the comma goes out as %2C); the fragment is dropped.
// Errors: "invalid daemon server URL: …" for a base that does not parse;
// "daemon server URL must use http, https, ws, or wss" for another scheme.
Result<std::string> taskWakeupURL(std::string_view baseURL, const std::vector<std::string>& runtimeIDs);

}  // namespace kelm::daemon
