#pragma once
// The model catalog of the codex program. From 0.122.0 the program prints
// its catalog as JSON for "debug models" (its live list) and "debug models
// --bundled" (the list built into it); older or unreadable versions get the
// built-in rows below. From 0.133.0 the program accepts the service tier
// "default" by name, which every model of the catalog then announces.
//
// No state of its own: safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::agent {

// Limits of the two listing runs. The "--bundled" run gets one as well, so
// a program that hangs there cannot hold a thread and a process for the
// daemon's lifetime; tests shorten both.
struct codexCatalogLimits {
  Duration live = std::chrono::seconds(15);
  Duration bundled = std::chrono::seconds(15);
  // Runs the limits, so a test can pass one once a run has started.
  Clock* clock = &RealClock();
};

// The catalog for the program of cmd (an empty Path means "codex"). Never
// fails: only a successful, non-empty "debug models" listing is live
// (Fallback false); a "--bundled" listing or the built-in rows are
// Fallback. Never any unavailable models or CLIThinkingLevels. Every run's
// process tree is gone when it returns.
Catalog discoverCodexCatalog(const Context& ctx, const Command& cmd, const codexCatalogLimits& limits = {});

// True only when both versions parse (three numbers, optional "v") and
// version is not below minimum.
bool codexVersionAtLeast(std::string_view version, std::string_view minimum);
bool codexSupportsDebugModels(std::string_view version);                  // 0.122.0
bool codexSupportsExplicitStandardServiceTier(std::string_view version);  // 0.133.0

// Runs the program with args within limit; the first 8 MiB of standard
// output, or the run's error (a failing exit is not parsed).
kelm::Result<std::string> runCodexDebugModels(const Context& ctx, const Command& cmd,
                                              const std::vector<std::string>& args, Duration limit,
                                              Clock& clock = RealClock());

// The visible models with a slug, in the program's order, the first the
// default; fixed labels for the six current model families. A decoding
// failure is the error; no model is no error.
kelm::Result<std::vector<Model>> parseCodexModelCatalog(std::string_view output);

void annotateCodexExplicitStandardServiceTier(std::vector<Model>& models, bool supported);

// The eleven built-in rows: a fresh copy (thinking data included) per call.
std::vector<Model> codexStaticModels();

}  // namespace kelm::agent
