#pragma once
// The model catalogs of pi and of its relative omp. pi is asked in its RPC
// mode first (which gives thinking levels and the current model); when that
// yields nothing, its "--list-models" table is read (ids only). omp prints a
// JSON catalog with "models --json".
//
// Every run uses the launch prefix, a hidden window and the daemon's
// environment unchanged, inside an owned tree killed at its limit; output
// kept is bounded. Thread-safety: every function is safe for concurrent use
// and runs on the caller's thread.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::agent {

// discoverPiModelsWithin with 7 s for the RPC mode and 8 s for the table.
kelm::Result<std::vector<Model>> discoverPiModels(const Context& ctx, const Command& cmd);

// The program is the Path, or "pi"; one that cannot be found gives "pi
// model discovery: <cause>". The RPC mode's models when it succeeded (even
// none), else discoverPiModelsTable's result. Each method has its own limit
// on ctx, so a hung RPC mode leaves the table its whole time; both limits
// run on clock.
kelm::Result<std::vector<Model>> discoverPiModelsWithin(const Context& ctx, const Command& cmd, Duration rpcLimit,
                                                        Duration tableLimit, Clock& clock = RealClock());

// One RPC exchange: both requests ("kelm-state" get_state, then
// "kelm-models" get_available_models) written at once, answers read (lines
// up to 32 MiB) until both are in or the output ends, then input closed and
// the rest drained. Second: whether it succeeded, i.e. a successful,
// non-empty models answer came and the child did not fail before ctx ended
// (a child killed at the limit does not count as failed). The child's tree
// is gone when it returns.
std::pair<std::vector<Model>, bool> discoverPiModelsRPC(const Context& ctx, const Command& cmd,
                                                        const std::string& resolvedPath);

// One RPC model of an available-models answer.
struct piRPCModel {
  std::string id, name, provider;
  bool reasoning = false;
  // Level name -> whether its value is non-null. Absent names are absent.
  std::vector<std::pair<std::string, bool>> thinkingLevelMap;
};
std::optional<piRPCModel> decodePiRPCModel(const nlohmann::json& j);

// Models "provider/id" (blank parts and repeats skipped); levels of a
// reasoning model from the pi levels minus those mapped to null, "xhigh" and
// "max" only when mapped non-null; the current model (provider/id) is the
// default, with thinkingLevel its default level when it is one of its levels.
std::vector<Model> piModelsFromRPC(const std::vector<piRPCModel>& models, const std::optional<piRPCModel>& current,
                                   std::string_view thinkingLevel);

// "<program> --list-models" within 15 s (and ctx): the models of standard
// output, or of standard error when standard output is blank. Fails only
// when no model was found and the run failed: "pi model discovery: RPC probe
// failed; --list-models: <run error>: <trimmed text>".
kelm::Result<std::vector<Model>> discoverPiModelsTable(const Context& ctx, const Command& cmd);
// The table: "provider/model", "provider:model" or two columns; a
// "provider" header, noise, one-field lines without a separator, ids
// without a model part and repeats are skipped. Lines longer than 1 MiB end
// the reading.
std::vector<Model> parsePiModels(std::string_view text);
bool isPiDiscoveryNoise(std::string_view trimmedLine);

// "<program> models --json" within 15 s (an empty Path means "omp"). A
// missing program gives "omp model discovery: <cause>"; a failed run "omp
// models --json: <run error>: <trimmed stderr>". The ModelDiscovery of the
// built-in runtime "omp".
kelm::Result<std::vector<Model>> discoverOmpModels(const Context& ctx, const Command& cmd);
// Entries { id, provider, selector, name, reasoning, thinking }: id is the
// selector, else provider/id, else id; undecodable output gives none.
std::vector<Model> parseOmpModels(std::string_view output);
// No record unless reasoning; otherwise the pi levels whose value is "off"
// or one of the listed efforts.
std::optional<ModelThinking> ompThinkingFromCatalogEntry(bool reasoning, const nlohmann::json* thinking);
// The names of a JSON list of strings; anything else gives none.
std::vector<std::string> parseOmpEfforts(const nlohmann::json* thinking);

}  // namespace kelm::agent
