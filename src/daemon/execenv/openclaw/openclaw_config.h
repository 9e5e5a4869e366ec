#pragma once
// The OpenClaw pieces that preparation calls: the gateway pin of the task's
// parameters, the per-task configuration, the named error of a timed-out
// OpenClaw command, and what every OpenClaw call shares: its time limit, the
// runner that starts it and words its errors, the search for the user's
// active configuration, and the readers of OpenClaw's error messages.
//
// Nothing here keeps state between calls; safe for concurrent use, except
// that the runner and the clock may only be replaced before any preparation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "daemon/execenv/openclaw/openclaw_config_cache.h"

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

// What prepareOpenclawConfig made: the per-task "openclaw-config.json" in
// the root, and the directory of the user's active configuration ("" when
// none was found).
struct OpenclawConfigResult {
  std::string ConfigPath;
  std::string IncludeRoot;
};

// Writes the task's OpenClaw configuration in root for a run in workDir
// (see openclaw_task_config.h for the file and the steps): bin is the
// OpenClaw program ("" means "openclaw"), cliTimeout the limit of each
// OpenClaw call (zero: resolveOpenclawCLITimeout decides), cacheDir the
// discovery cache ("" disables it), mcpConfig the task's MCP configuration
// as raw JSON ("" or "null": none). OpenClaw is always run with the
// daemon's whole environment, which the discovery cache fingerprints:
// envOverrides must be null or empty (anything else fails with "openclaw
// environment overrides are not supported", writing nothing).
// An OpenClaw command that timed out comes back wrapping
// ErrOpenclawCLITimeout.
Result<OpenclawConfigResult> prepareOpenclawConfig(const std::string& root, const std::string& workDir,
                                                   const std::string& bin,
                                                   const std::map<std::string, std::string>* envOverrides,
                                                   std::chrono::milliseconds cliTimeout, const std::string& cacheDir,
                                                   std::string_view mcpConfig, const OpenclawGatewayPin& pin,
                                                   const Logger& logger);

// ---- time limit and runner -----------------------------------------------

inline constexpr std::chrono::seconds kOpenclawDefaultCLITimeout{30};
inline constexpr std::chrono::seconds kOpenclawMinCLITimeout{1};
inline constexpr std::chrono::seconds kOpenclawMaxCLITimeout{60};
inline constexpr std::string_view kOpenclawCLITimeoutEnv = "KELM_OPENCLAW_CLI_TIMEOUT";

// The limit of one OpenClaw call. An explicit value above zero is returned
// as it is. Otherwise KELM_OPENCLAW_CLI_TIMEOUT decides: blank gives 30 s
// silently; a duration ("45s", "500ms") or a bare number of seconds
// ("45", "1.5") above zero is clamped to 1-60 s, with the warning
// "execenv: clamping openclaw CLI timeout override" {env, value, applied}
// when clamping changed it; anything else gives 30 s with the warning
// "execenv: ignoring unusable openclaw CLI timeout override; using default"
// {env, value, default}. Warnings only when logger is not null.
Duration resolveOpenclawCLITimeout(Duration explicitTimeout, const Logger* logger);

// What one OpenClaw call gave: its standard output on every path, and the
// error of a failed call.
struct OpenclawCLIOutput {
  std::string Stdout;
  Error Err;
};
using OpenclawCLIRunner =
    std::function<OpenclawCLIOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

// Every OpenClaw sub-command of the preparation is started through this
// value, never directly. It holds execOpenclawCLI; replace it only before
// any preparation runs (it is read without a lock).
extern OpenclawCLIRunner openclawCLIRunner;

// Runs program with args in the daemon's working directory with the
// daemon's whole environment, through agent::RunCollectQuiet (bounded
// output, owned process tree); a call with an argument exactly "--json"
// ends as soon as its output is one complete JSON value and has been quiet
// for the collector's idle threshold. Errors, A being the arguments joined
// with spaces and S the trimmed standard error:
//  - ctx's deadline passed: an openclawCLITimeoutError "openclaw A: <ctx
//    error> (process: <run error>[; stderr: S])", unwrapping to both the
//    deadline error and ErrOpenclawCLITimeout;
//  - ctx cancelled: "openclaw A: <ctx error> (process: …[; stderr: S])"
//    wrapping ctx's error;
//  - ctx live, S not empty: "openclaw A: <run error> (stderr: S)" wrapping
//    the run's error;
//  - ctx live, S empty: "openclaw A: <run error>", followed by " (<shim
//    diagnostic>)" when openclawShimDiagnostic has one, wrapping the run's
//    error.
OpenclawCLIOutput execOpenclawCLI(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

// The clock of OpenClaw deadlines and of the runner's collector. Tests set
// a fake one (null restores the real clock) before any call.
Clock& openclawClock();
void setOpenclawClockForTesting(Clock* clock);

// ---- active configuration ---------------------------------------------------

// A configuration path and whether a file is there.
struct OpenclawConfigLocation {
  std::string Path;
  bool Exists = false;
  friend bool operator==(const OpenclawConfigLocation&, const OpenclawConfigLocation&) = default;
};

// The user's active OpenClaw configuration, under one deadline of timeout
// on a fresh background context (the task's cancellation does not reach
// it): the "path" of `config validate --json` (its exit status ignored;
// relative paths only as "~" or $OPENCLAW_HOME forms), else the last
// non-empty line of `config file`, else, when OpenClaw does not know that
// sub-command (isOpenclawConfigFileUnsupported), the fallback search
// (failing: "fallback after unsupported `openclaw config file` (<err>):
// <fallback err>"). Other failures of `config file` are returned as the
// runner gave them (a timeout stays an openclawCLITimeoutError).
Result<OpenclawConfigLocation> openclawActiveConfigPath(const std::string& program, Duration timeout);

// The expanded absolute path that `config validate --json` reports, or
// nullopt when it reports none that may be taken.
std::optional<std::string> openclawValidatedConfigPath(const Context& ctx, const std::string& program);

// The path on the last non-empty line of `config file`'s output, expanded
// and checked. Empty output: "`openclaw config file` returned empty
// output".
Result<OpenclawConfigLocation> openclawParseActiveConfigPath(std::string_view output);

// Whether err says OpenClaw has no `config file` sub-command: its
// lower-cased text contains "too many arguments for 'config'", "expected 0
// arguments but got 1", or all of "unknown", "config" and "file".
bool isOpenclawConfigFileUnsupported(const Error& err);

// The search without OpenClaw: OPENCLAW_CONFIG_PATH alone when set
// (existing or not); else the first existing candidate; else the default
// path with exists false.
Result<OpenclawConfigLocation> openclawFallbackActiveConfigPath();

struct OpenclawConfigCandidates {
  std::vector<std::string> Candidates;  // environment entries verbatim
  std::string Default;                  // <home>/.openclaw/openclaw.json
};
// CLAWDBOT_CONFIG_PATH; OPENCLAW_STATE_DIR then CLAWDBOT_STATE_DIR each
// with the four file names; then the 16 home candidates (state directory
// names times file names). Errors: "resolve OPENCLAW_HOME: …", "resolve
// openclaw home: …".
Result<OpenclawConfigCandidates> openclawFallbackConfigCandidates();

// OPENCLAW_HOME, trimmed, with a leading "~" form expanded. Errors:
// "environment variable is empty", "expand `~` in OPENCLAW_HOME: …".
Result<std::string> openclawHomeFromEnv();

// path with only a leading home token ("$OPENCLAW_HOME", "${OPENCLAW_HOME}")
// or "~" (alone or followed by a slash or backslash) expanded, made
// absolute against the working directory. Errors: "expand OPENCLAW_HOME in
// openclaw config path %q: …", "expand `~` in openclaw config path %q: …",
// "resolve openclaw config path %q: …".
Result<std::string> expandOpenclawPath(std::string_view path);

// Whether a file is at path. A relative path fails with "openclaw reported
// non-absolute config path %q"; a directory with "openclaw config path %s
// is a directory, not a file"; another status failure with "stat openclaw
// config %s: …". A missing file is no error.
Result<OpenclawConfigLocation> openclawStatConfigPath(const std::string& path);
Result<bool> openclawConfigPathExists(const std::string& path);

// ---- OpenClaw's error messages ----------------------------------------------

// The message of an error envelope {"error": "…"} or {"error": {"message":
// "…"}} on standard output, white space collapsed and trimmed; nullopt
// when there is none or it is blank.
std::optional<std::string> openclawJSONErrorMessage(std::string_view output);
// err unchanged, or "<err> (json error: <message>)" wrapping err when the
// output carries an envelope; messages are cut to 1024 characters plus "…".
Error annotateOpenclawJSONError(Error err, std::string_view output);
// "`openclaw <subcommand>` reported: <message>", wrapping nothing.
Error openclawStdoutEnvelopeError(std::string_view subcommand, std::string_view message);

// Whether message names keyPath right after prefix / right before suffix,
// as a whole path (bounded by the end, white space, quotes, brackets or
// punctuation, or a "." that ends a sentence). message is compared with
// its white space collapsed and lower-cased; an empty key path never
// matches.
bool openclawMessageNamesPathAfter(std::string_view message, std::string_view prefix, std::string_view keyPath);
bool openclawMessageNamesPathBefore(std::string_view message, std::string_view keyPath, std::string_view suffix);

// Whether the message says keyPath is not set ("missing key: agents.list",
// "agents.list is not set", "config path agents.list not found" …).
bool openclawKeyMissingMessageForPath(std::string_view message, std::string_view keyPath);
// Whether the message says keyPath is no configuration key OpenClaw knows.
bool openclawUnknownConfigPathMessage(std::string_view message, std::string_view keyPath);
// For a failed call (never for a cancellation or a passed deadline):
// whether its error, else its output's envelope, says keyPath is not set.
bool isOpenclawKeyMissingResult(std::string_view output, const Error& err, std::string_view keyPath);
// For a failed call: whether its envelope, or without one its error, says
// keyPath is unknown.
bool openclawUnknownConfigPath(std::string_view output, const Error& err, std::string_view keyPath);
// Loose tests of any message or error text.
bool isOpenclawKeyMissingMessage(std::string_view message);
bool isOpenclawKeyMissing(const Error& err);
bool isOpenclawUnknownSubcommandMessage(std::string_view message);
bool isOpenclawUnknownSubcommand(const Error& err);

}  // namespace kelm::daemon::execenv
