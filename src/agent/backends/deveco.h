#pragma once
// The deveco backend: the DevEco agent program, built on opencode, run once
// per task run as "deveco run --format json --dangerously-skip-permissions
// … <prompt>". It prints a smaller set of opencode's events and takes the
// prompt as its last argument; standard input is not connected and no MCP
// configuration is handed over. Its outcome follows only the run context,
// the exit of the process and error events: the program has no dependable
// end-of-turn signal, so a stream that ends inside a step stays completed.
//
// Registered for the agent type "deveco". Execute may be called from
// several threads at once; each run owns its own state. The terminate-to-
// kill grace is opencode's (opencodeTerminateGrace).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/clock.h"
#include "platform/target_os.h"

namespace kelm::agent {

class devecoBackend : public Backend {
 public:
  explicit devecoBackend(Config c) : cfg(std::move(c)) {}
  // Fails, with nothing started, with "deveco executable not found at …",
  // the command-script refusal (script_shim.h) when the program that would
  // start is a ".cmd" or ".bat" file under os's rules, "deveco stdout pipe:
  // …" or "start deveco: …".
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  Clock* clock = &RealClock();
  // The rules the shim resolution and the command-script refusal follow;
  // tests take the Windows rules on any host.
  platform::TargetOS os = platform::HostTargetOS();
};

std::unique_ptr<Backend> newDevecoBackend(Config cfg);

// "run", "--format", "json", "--dangerously-skip-permissions"; "--dir";
// "--model"; "--variant" (any level, passed as it is); "--session"; the
// custom arguments without deveco's blocked flags; the prompt last.
std::vector<std::string> buildDevecoArgs(const Logger* logger, const ExecOptions& opts, const std::string& prompt);

// For a ".cmd" shim: the first of node_modules/@deveco/<package>/bin/
// deveco.exe beside it, for the packages "deveco-code", "deveco-code-
// windows-x64" and "deveco-code-windows-x64-baseline", that exists;
// nullopt otherwise.
std::optional<std::string> resolveDevecoNativeFromShim(const std::string& path,
                                                       const std::function<bool(const std::string&)>& exists,
                                                       platform::TargetOS os = platform::HostTargetOS());

// The ids of a "deveco models" listing in order of first appearance: each
// line's first field when it is a model id as opencode's listing has them
// (parseOpenCodeModelIDLine); no thinking levels. Pure.
std::vector<Model> parseDevecoModels(std::string_view text);

// Runs "deveco models" within 15 s taken from ctx, with this process's
// environment, and parses what it printed. A missing program, a failing
// run or junk output give an empty list, never an error.
std::vector<Model> discoverDevecoModels(const Context& ctx, const Command& cmd);

}  // namespace kelm::agent
