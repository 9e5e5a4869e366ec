#pragma once
// The opencode backend: one `opencode run --format json` process per run.
// The prompt goes in on standard input, which is closed after it; event
// lines (opencode_stream.h) become messages and one Result. Standard error
// goes to the debug log only. When the run context ends, input is closed,
// under the 2.x contract the OpenCode server session is interrupted (the
// program's server may otherwise keep working), then the process tree gets
// the terminate signal and, after opencodeTerminateGrace, the kill signal.
//
// Registered for the agent type "opencode". Execute may be called from
// several threads at once; each run owns its own state.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/backend.h"
#include "agent/process/command.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/target_os.h"

namespace kelm::agent {

class opencodeBackend : public Backend {
 public:
  explicit opencodeBackend(Config c) : cfg(std::move(c)) {}
  // Fails, with nothing started, with "opencode executable not found at …",
  // an MCP configuration error (opencode_mcp.h), "opencode stdout pipe: …",
  // "opencode stdin pipe: …" or "start opencode: …".
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  // Times the run's deadline and the terminate grace; tests use a fake.
  Clock* clock = &RealClock();
};

std::unique_ptr<Backend> newOpenCodeBackend(Config cfg);

// The program's arguments (no launch prefix, no prompt): "run", "--format",
// "json", "--dangerously-skip-permissions"; "--dir" (not under 2.x);
// "--model"; "--variant" (not under 2.x, where the level is folded into the
// model); "--session"; then CustomArgs without opencode's blocked flags.
// Warns when MaxTurns is set (opencode has no such limit) and, under 2.x,
// when a thinking level comes without a model.
std::vector<std::string> buildOpenCodeArgs(const Logger* logger, const ExecOptions& opts, bool v2);

// How a run reaches its OpenCode server, for the interrupt on cancellation.
struct opencodeRunConnection {
  Command cmd;  // the run's executable and launch prefix
  std::string server;
  bool standalone = false;
  std::vector<std::string> env;
  std::string dir;
};
// "--standalone" sets standalone; "--server X" and "--server=X" set server
// (the later wins).
std::pair<std::string, bool> opencodeConnectionFromArgs(const std::vector<std::string>& args);

// Runs "<exe> api POST /api/session/<id>/interrupt [--server S]" with the
// run's environment and folder under its own 5 s limit; the id is escaped as
// one path segment. Nothing for an empty id or a standalone run. The outcome
// is only logged.
void opencodeInterruptSession(const std::string& sessionID, const Logger& logger, const opencodeRunConnection& conn);

// The terminate-to-kill grace of opencode runs. Process-wide; zero or below
// means 5 s. Safe for concurrent use.
Duration opencodeTerminateGrace();
void setOpenCodeTerminateGrace(Duration d);

// The native opencode.exe under a ".cmd" shim's directory
// (node_modules/opencode-ai/node_modules/<package>/bin/opencode.exe, for the
// packages of opencodeWindowsPackageCandidates in order), the first that
// exists; nullopt otherwise. exists is the file-status call.
std::optional<std::string> resolveOpenCodeNativeFromShim(const std::string& path,
                                                         const std::function<bool(const std::string&)>& exists,
                                                         platform::TargetOS os = platform::HostTargetOS());
const std::vector<std::string>& opencodeWindowsPackageCandidates();

}  // namespace kelm::agent
