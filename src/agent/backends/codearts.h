#pragma once
// The codearts backend: the CodeArts agent program, built on opencode,
// run once per task run as "codearts run --format json --auto". It prints
// opencode's events and reads opencode's configuration variables, so the
// run is opencode's (opencode_run.h) with its own arguments, a fixed child
// environment, no 2.x contract and no server-side interrupt, and one more
// end-of-stream rule: a program that printed no event at all fails with
// the cleaned start of what it printed instead.
//
// Registered for the agent type "codearts". Execute may be called from
// several threads at once; each run owns its own state. The terminate-to-
// kill grace is opencode's (opencodeTerminateGrace).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/clock.h"
#include "base/context.h"
#include "platform/target_os.h"

namespace kelm::agent {

class codeartsBackend : public Backend {
 public:
  explicit codeartsBackend(Config c) : cfg(std::move(c)) {}
  // Fails, with nothing started, with "codearts executable not found at …",
  // an MCP configuration error, "codearts stdout pipe: …", "codearts stdin
  // pipe: …" or "start codearts: …".
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  Clock* clock = &RealClock();
};

std::unique_ptr<Backend> newCodeArtsBackend(Config cfg);

// "run", "--format", "json", "--auto"; "--model"; "--session"; then
// CustomArgs without codearts's blocked flags. No "--dir" and no
// "--variant": a thinking level and MaxTurns are only warned about.
std::vector<std::string> buildCodeArtsArgs(const Logger* logger, const ExecOptions& opts);

// The child environment: the fixed CodeArts table (the three directory
// variables under "<home>/.codeartsdoer" only when home is non-empty), the
// custom entries over it, merged into this process's environment as
// buildEnv does. Reads the environment at each call.
std::vector<std::string> buildCodeArtsEnvWithHome(const std::map<std::string, std::string>& custom,
                                                  const std::string& home);
// As above with the user's home directory ($HOME; absent when unset).
std::vector<std::string> buildCodeArtsEnv(const std::map<std::string, std::string>& custom);

// "<dir>/bin/codearts.exe" for a shim whose base name is "codearts.cmd" in
// any letter case, when exists says that file is there; nullopt otherwise.
std::optional<std::string> resolveCodeArtsNativeFromShim(const std::string& path,
                                                         const std::function<bool(const std::string&)>& exists,
                                                         platform::TargetOS os = platform::HostTargetOS());

// The models codearts lists: "models --verbose", then, when that gives
// none, "models", both within one 15 s limit taken from ctx, with the fixed
// environment; thinking levels are dropped (codearts takes none). A missing
// program, a failing run or junk output give fewer models, never an error.
std::vector<Model> discoverCodeArtsModels(const Context& ctx, const Command& cmd);

}  // namespace kelm::agent
