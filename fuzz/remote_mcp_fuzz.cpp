// What a remote MCP server answers the task's broker: the body as JSON or
// as an event stream (SSE "data:" lines), the tools/list answer filtered to
// the approved tools, and the canonical form of each tool schema that the
// pinned digests are computed over. Input: one selector byte, then the
// body. Invariants: canonical JSON is a fixed point (a digest computed twice
// agrees) and is valid JSON; a filtered answer is valid JSON.

#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/support/remote_mcp_broker.h"
#include "daemon/support/remotemcp/remotemcp.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::daemon;
  std::string_view text = kelm::fuzz::AsText(data, size);
  const uint8_t selector = kelm::fuzz::TakeByte(text);

  std::string body(text);
  if (selector & 1) {
    auto decoded = decodeRemoteMCPSSEData("text/event-stream; charset=utf-8", text);
    if (!decoded) return 0;
    FUZZ_CHECK(decoded->size() <= text.size());
    body = *decoded;
  }

  if (auto canon = remotemcp::canonicalJSON(body)) {
    auto again = remotemcp::canonicalJSON(*canon);
    FUZZ_CHECK(again && *again == *canon);
    FUZZ_CHECK(kelm::ParseJSON(*canon).has_value());
  }

  // One approved tool whose pinned digest is that of an empty object schema.
  static const std::vector<Tool> approved = [] {
    Tool t;
    t.Name = "search";
    t.Description = "approved";
    t.InputSchema.text = "{}";
    auto canon = remotemcp::canonicalJSON("{}");
    FUZZ_CHECK(canon.has_value());
    t.SchemaDigest = remotemcp::DigestBytes(*canon);
    return std::vector<Tool>{t};
  }();
  if (auto filtered = filterToolsListResponse(body, approved)) {
    FUZZ_CHECK(kelm::ParseJSON(*filtered).has_value());
  }
  return 0;
}
