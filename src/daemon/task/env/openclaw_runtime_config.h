#pragma once
// The RuntimeConfig of an OpenClaw agent's payload: whether the agent runs
// OpenClaw locally or pinned to a gateway. A configuration that cannot be
// read falls back to local mode with a warning; the run goes on. Pure;
// safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"

namespace kelm::daemon::task {

struct openclawRuntimeConfig {
  std::string mode;  // "local", "gateway", or what the server sent
  std::string gatewayHost;
  int64_t gatewayPort = 0;
  std::string gatewayToken;  // a secret: never logged
  bool gatewayTLS = false;
};

// raw is the JSON object {"mode": text, "gateway": {"host": text, "port":
// integer, "token": text, "tls": boolean}} (member names matched without
// regard to letter case, unknown members ignored, null as absent).
//  - blank raw: everything empty;
//  - undecodable (not an object, wrong member types): warning "openclaw
//    runtime_config: parse failed; falling back to local mode" {error},
//    everything empty;
//  - a mode other than "", "local", "gateway": warning "openclaw
//    runtime_config: unrecognized mode; falling back to local mode" {mode},
//    and the mode is still returned unchanged;
//  - gateway values only when mode is exactly "gateway".
// logger may be null.
openclawRuntimeConfig decodeOpenclawRuntimeConfig(std::string_view raw, const Logger* logger);

}  // namespace kelm::daemon::task
