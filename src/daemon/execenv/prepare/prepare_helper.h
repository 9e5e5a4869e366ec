#pragma once
// The preparation helper: Prepare and Reuse (prepare.h) run in a child
// process of the daemon, so that everything a preparation starts (git, the
// OpenClaw command line …) lives in one process tree that the daemon ends
// as a whole, and a preparation that hangs or is cancelled leaves nothing
// behind.
//
// The child is this program started as "<exe> __kelm_execenv_prepare". It
// reads one request object on standard input and writes one answer object
// and "\n" on standard output:
//   request {"action":"prepare"|"reuse","prepare":{PrepareParams},"reuse":{ReuseParams}}
//   answer  {"environment":{Environment},"error":"…","error_kind":"openclaw_cli_timeout"}
// (each member of the answer left out when empty). The parameter records
// carry the gateway token in clear: requests are never logged.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/prepare/environment.h"
#include "daemon/execenv/prepare/prepare_params.h"

namespace kelm::platform {
class Cmd;
class OwnedTree;
}  // namespace kelm::platform

namespace kelm::daemon::execenv {

// The hidden argument that turns the program into the preparation helper
// when it is the only one. The daemon's helper command and the program's
// entry both use this one definition.
inline constexpr const char* kPreparationHelperArg = "__kelm_execenv_prepare";

// The answer's error kind for an error that is or wraps ErrOpenclawCLITimeout.
inline constexpr std::string_view kOpenclawCLITimeoutKind = "openclaw_cli_timeout";

// The largest request the helper accepts. Parameters carry skill texts and
// files, so the bound is generous; it only stops a runaway writer.
inline constexpr std::size_t kMaxPreparationRequestBytes = std::size_t{64} << 20;

// ---- child side -------------------------------------------------------------

// Reads one request from in (nothing after its closing brace is read), runs
// Prepare or Reuse with logger, and writes the answer and "\n" to out.
// A failed Prepare is an answer, not an error. Errors (the program then
// exits 1): "decode preparation request: …" (malformed, truncated, wrong
// member types, over kMaxPreparationRequestBytes), "invalid prepare
// request", "invalid reuse request", "unknown preparation action %q",
// "encode preparation response: …" (out failed).
Status RunPreparationHelper(std::istream& in, std::ostream& out, const Logger& logger);

// ---- the protocol -----------------------------------------------------------

struct preparationRequest {
  std::string action;
  std::optional<PrepareParams> prepare;  // absent when left out or null
  std::optional<ReuseParams> reuse;
};

// Compact request JSON; a member whose parameters are null is left out.
Result<std::string> marshalPreparationRequest(std::string_view action, const PrepareParams* prepare,
                                              const ReuseParams* reuse);
// Reads exactly one JSON value from in (bounded as above) and decodes it.
// Member names match in any letter case; unknown members are skipped.
Result<preparationRequest> decodePreparationRequest(std::istream& in);

struct preparationResponse {
  std::optional<Environment> environment;
  std::string error;
  std::string error_kind;
};
std::string encodePreparationResponse(const preparationResponse& resp);
// Exactly one object (white space around it allowed); anything else is an
// error.
Result<preparationResponse> decodePreparationResponse(std::string_view text);

// An error rebuilt from an answer with an error kind: its text is the
// helper's, and it unwraps to the named error the kind stands for.
class preparationKindError : public ErrorNode {
 public:
  preparationKindError(std::string msg, Error kind) : msg_(std::move(msg)), kind_(std::move(kind)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return {kind_}; }

 private:
  std::string msg_;
  Error kind_;
};

// ---- parent side ------------------------------------------------------------

// Prepares in a helper started from command (program and arguments) and
// returns its environment with logger attached. Errors:
//  - "execenv: preparation helper command is empty" (nothing started);
//  - Cause(ctx) when ctx is done before the start, or at any point before
//    the call returns (the tree is stopped first; cancellation wins);
//  - "execenv: stop preparation process tree: …" when the tree could not be
//    ended or drained (wins over the helper's own outcome);
//  - "execenv: start preparation helper: …", "execenv: attach preparation
//    helper process: …", "execenv: create preparation stdin: …";
//  - "execenv: preparation helper failed: <wait error>[: <stderr trimmed>]"
//    when the child failed or kept its pipes open past the wait delay;
//  - "execenv: write preparation request: …";
//  - "execenv: decode preparation response: …";
//  - the answer's error text exactly, unwrapping to ErrOpenclawCLITimeout
//    for the kind "openclaw_cli_timeout".
// Every process the helper started is ended before the call returns, also
// after a success. The environment holds no lock (the child's ended with
// it). Safe for concurrent use; each call owns its own child.
Result<Environment> PrepareIsolated(const Context& ctx, const std::vector<std::string>& command,
                                    const PrepareParams& params, const Logger& logger);
// As PrepareIsolated for a reuse; no environment when the helper refused
// the reuse.
Result<std::optional<Environment>> ReuseIsolated(const Context& ctx, const std::vector<std::string>& command,
                                                 const ReuseParams& params, const Logger& logger);

struct preparationProcessOptions {
  // How long waiting for the child lasts after it exited while something
  // still holds its output pipes.
  Duration waitDelay = std::chrono::seconds(2);
  // Times the drain of the tree (nullptr: the real clock).
  Clock* clock = nullptr;
};

// The shared body of PrepareIsolated and ReuseIsolated; exactly one of
// prepare and reuse is given, matching action.
Result<std::optional<Environment>> runPreparationProcess(const Context& ctx,
                                                         const std::vector<std::string>& command,
                                                         std::string_view action, const PrepareParams* prepare,
                                                         const ReuseParams* reuse, const Logger& logger,
                                                         const preparationProcessOptions& opts = {});

// The tree that holds the helper and everything it starts. On POSIX the
// child leads its own process group (platform::PrepareOwnedStart), and the
// tree is owned right after the start. Requires external synchronisation.
class preparationProcessController {
 public:
  // Prepares cmd (not yet started) so its tree can be owned.
  static Result<std::unique_ptr<preparationProcessController>> newPreparationProcessController(
      platform::Cmd& cmd, Clock* clock = nullptr);
  ~preparationProcessController();

  // Owns the tree of the started cmd, then lets the child run (Windows
  // starts it suspended).
  Status attach(const platform::Cmd& cmd);
  // Kills every member. A failed kill is reported only when members are
  // left (or cannot be counted).
  Status stop();
  // Kills what is left and polls every 10 ms on the clock until no member
  // lives. Nothing to do before attach.
  Status finish();
  // Live members (0 before attach).
  Result<std::uint32_t> activeProcesses() const;
  // Ends whatever is still in the tree and forgets it. Idempotent.
  void close();

 private:
  explicit preparationProcessController(Clock* clock);
  Clock* clock_;
  std::unique_ptr<platform::OwnedTree> tree_;
};

}  // namespace kelm::daemon::execenv
