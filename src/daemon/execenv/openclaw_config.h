#pragma once
// The OpenClaw pieces that preparation calls: the gateway pin of the task's
// parameters, the discovery-cache directory, the per-task configuration and
// the named error of a timed-out OpenClaw command.
//
// Writing the per-task configuration is not built yet: prepareOpenclawConfig
// fails (see below), so an "openclaw" task cannot be prepared in this build.
//
// Safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/log.h"

namespace kelm::daemon::execenv {

// "openclaw cli timeout": what an OpenClaw command that ran out of time
// wraps, through preparation and the preparation helper alike; the task
// runner classifies it as a runtime CLI timeout. Test with Is.
const Error& ErrOpenclawCLITimeout();

// The error of an OpenClaw call whose time limit ran out: its text is msg,
// and it unwraps to both cause (the call context's deadline error) and
// ErrOpenclawCLITimeout, so a test for either answers yes on it and on
// everything that wraps it.
class openclawCLITimeoutError : public ErrorNode {
 public:
  openclawCLITimeoutError(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override;

 private:
  std::string msg_;
  Error cause_;
};
Error newOpenclawCLITimeoutError(std::string msg, Error cause);

// Host, port, token and TLS flag of an OpenClaw gateway that the task pins.
// Two JSON forms share the keys {"host","port","token","tls"}, each left out
// when empty, zero or false: AppendJSON/ReadJSON are the wire form the
// preparation parameters travel in to the helper process, and carry the
// token in clear (never log an encoded parameter record); MarshalJSON is
// the pin's own form for anything shown or stored, with the token as "***".
// String() masks the token too.
struct OpenclawGatewayPin {
  std::string Host;
  std::int64_t Port = 0;
  std::string Token;
  bool TLS = false;

  bool IsZero() const { return Host.empty() && Port == 0 && Token.empty() && !TLS; }
  // "OpenclawGatewayPin{Host:\"h\" Port:1 Token:*** TLS:false}"; the token
  // is "***" when set and nothing when empty.
  std::string String() const;
  // Compact JSON with a non-empty token written as "***".
  std::string MarshalJSON() const;
  friend bool operator==(const OpenclawGatewayPin&, const OpenclawGatewayPin&) = default;
};

void AppendJSON(std::string& out, const OpenclawGatewayPin& v);
Status ReadJSON(JSONReader& r, OpenclawGatewayPin& v);

// The discovery cache of an OpenClaw task lives in the command-line
// profile's directory (cli::ProfileDir). When that cannot be resolved the
// cache is disabled: "" with the warning "execenv: openclaw discovery cache
// disabled; could not resolve profile dir" {profile, error}.
std::string openclawProfileCacheDir(std::string_view profile, const Logger& logger);

// What prepareOpenclawConfig made: the per-task "openclaw-config.json" in
// the root, and the directory of the user's active configuration ("" when
// none was found).
struct OpenclawConfigResult {
  std::string ConfigPath;
  std::string IncludeRoot;
};

// Writes the task's OpenClaw configuration in root for a run in workDir:
// bin is the OpenClaw program ("" means "openclaw"), envOverrides the
// environment of its command-line calls (null: none), cliTimeout their time
// limit (zero: the default), cacheDir the discovery cache ("" disables it),
// mcpConfig the task's MCP configuration as raw JSON ("" or "null": none).
// An OpenClaw command that timed out comes back wrapping
// ErrOpenclawCLITimeout.
// Placeholder in this build: always fails with "openclaw per-task
// configuration is not available in this build", writing nothing.
Result<OpenclawConfigResult> prepareOpenclawConfig(const std::string& root, const std::string& workDir,
                                                   const std::string& bin,
                                                   const std::map<std::string, std::string>* envOverrides,
                                                   std::chrono::milliseconds cliTimeout, const std::string& cacheDir,
                                                   std::string_view mcpConfig, const OpenclawGatewayPin& pin,
                                                   const Logger& logger);

}  // namespace kelm::daemon::execenv
