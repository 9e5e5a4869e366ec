/*
 * Turns an agent type into a model catalog by finding its discovery and running it behind a cache.
 * The built-in runtimes are searched first, then the dispatch table, whose rows wrap discoveries
 * of different shapes into one function type. A type without a discovery gets an empty catalog
 * straight away; the others go through cachedDiscovery under a key made from type, path and
 * prefix. Only Verified catalogs are stored, so a failure or a fallback is tried again on the next
 * call.
 */
#include "agent/models/list_models.h"

#include <utility>

#include "agent/backends/codearts.h"
#include "agent/backends/daz/daz.h"
#include "agent/backends/deveco.h"
#include "agent/backends/qoder.h"
#include "agent/models/acp_catalogs.h"
#include "agent/models/acp_discovery.h"
#include "agent/models/acp_extras.h"
#include "agent/models/catalog.h"
#include "agent/models/claude_models.h"
#include "agent/models/codex_models.h"
#include "agent/models/pi_models.h"
#include "agent/models/text_listings.h"
#include "base/gofmt.h"

namespace kelm::agent {

namespace {

// A type that has nothing to discover.
modelDiscoveryRow noDiscovery(std::string_view agentType) { return {agentType, nullptr}; }

// Exact, case-sensitive match; the first row wins. The pointer leads into the table and holds only
// while the table is unchanged; null means no such row.
const modelDiscoveryRow* findRow(const modelDiscoveryTable& table, std::string_view agentType) {
  for (const auto& row : table) {
    if (row.agentType == agentType) return &row;
  }
  return nullptr;
}

const BuiltinRuntime* findBuiltin(const std::vector<BuiltinRuntime>& runtimes, std::string_view id) {
  for (const auto& rt : runtimes) {
    if (rt.ID == id) return &rt;
  }
  return nullptr;
}

// The row of a discovery that gives a plain model list (never an error).
modelDiscoveryRow listed(std::string_view agentType, std::vector<Model> (*discover)(const Context&, const Command&)) {
  // Captures the function pointer by value, so the row does not depend on this call's parameters.
  // An empty list is not Verified, so it reaches the caller but is not cached.
  return {agentType, [discover](const Context& ctx, const Command& cmd) -> kelm::Result<Catalog> {
            return Catalog{.Models = shareList(discover(ctx, cmd))};
          }};
}

// The row of a discovery that gives a whole catalog and never fails.
modelDiscoveryRow whole(std::string_view agentType, Catalog (*discover)(const Context&, const Command&)) {
  return {agentType,
          [discover](const Context& ctx, const Command& cmd) -> kelm::Result<Catalog> { return discover(ctx, cmd); }};
}

// The list is present and empty, which differs from a default Catalog, whose Models is null.
Catalog emptyCatalog() { return Catalog{.Models = shareList(std::vector<Model>{})}; }

}  // namespace

// The static local is initialised once, even when several threads make the first call together.
// Small lambdas wrap discoveries such as discoverCodexCatalog because a function pointer cannot
// carry default arguments like its limits; having no captures, they convert to the pointer type
// that whole and listed take.
const modelDiscoveryTable& modelDiscoveries() {
  static const modelDiscoveryTable table = {
      whole("claude", [](const Context& ctx, const Command& cmd) { return discoverClaudeCatalog(ctx, cmd); }),
      whole("codex", [](const Context& ctx, const Command& cmd) { return discoverCodexCatalog(ctx, cmd); }),
      whole("copilot", [](const Context& ctx, const Command& cmd) { return *discoverCopilotModels(ctx, cmd); }),
      whole("grok", discoverGrokModels),
      whole("codebuddy", discoverCodebuddyModels),
      whole("dim", [](const Context& ctx, const Command& cmd) { return *discoverDimModels(ctx, cmd); }),
      {"kimi", [](const Context& ctx, const Command& cmd) { return discovered(discoverKimiModels(ctx, cmd)); }},
      {"traecli", [](const Context& ctx, const Command& cmd) { return discovered(discoverTraecliModels(ctx, cmd)); }},
      {"reasonix",
       [](const Context& ctx, const Command& cmd) { return discovered(discoverReasonixModels(ctx, cmd)); }},
      {"kiro", [](const Context& ctx, const Command& cmd) { return discovered(discoverKiroModels(ctx, cmd)); }},
      {"qoder",
       [](const Context& ctx, const Command& cmd) { return discovered(discoverQoderModels(ctx, cmd, qoderDefaultBinary("qoder"))); }},
      {"qoderclicn",
       [](const Context& ctx, const Command& cmd) {
         // Shares its discovery with "qoder"; the two rows differ only in the default binary they
         // pass.
         return discovered(discoverQoderModels(ctx, cmd, qoderDefaultBinary("qoderclicn")));
       }},
      {"hermes", [](const Context& ctx, const Command& cmd) { return discovered(discoverHermesModels(ctx, cmd)); }},
      listed("opencode", [](const Context& ctx, const Command& cmd) { return discoverOpenCodeModels(ctx, cmd); }),
      listed("codearts", discoverCodeArtsModels),
      listed("deveco", discoverDevecoModels),
      {"daz", [](const Context& ctx, const Command& cmd) { return discovered(discoverDazModels(ctx, cmd)); }},
      {"pi", [](const Context& ctx, const Command& cmd) { return discovered(discoverPiModels(ctx, cmd)); }},
      listed("openclaw", [](const Context& ctx, const Command& cmd) { return discoverOpenclawAgents(ctx, cmd); }),
      listed("antigravity",
             [](const Context& ctx, const Command& cmd) { return discoverAntigravityModels(ctx, cmd); }),
      whole("cursor", [](const Context& ctx, const Command& cmd) { return discoverCursorModels(ctx, cmd); }),
      noDiscovery("qwen"),        noDiscovery("mcode"),       noDiscovery("qwenpaw"),
      noDiscovery("zeroclaw"),
  };
  return table;
}

std::string discoveryCacheKey(std::string_view agentType, const std::string& path,
                              const std::vector<std::string>& prefix) {
  // A prefix alone is enough to leave the bare key: type "claude" with prefix "--a" gives
  // "claude:", a NUL byte and "--a". The separator keeps the prefix {"--profile", "x"} apart from
  // {"--profile x"}.
  if (path.empty() && prefix.empty()) return std::string(agentType);
  return std::string(agentType) + ":" + NewCommand(path, prefix).cacheKey();
}

kelm::Result<Catalog> discoveryCache::cachedDiscovery(const std::string& key,
                                                      const std::function<kelm::Result<Catalog>()>& discovery) {
  {
    // The enclosing block ends the lock before the discovery starts. Holding it longer would block
    // callers of other keys and deadlock a discovery that lists models itself.
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // Strictly before the expiry: an entry stored at time 0 still answers at 59.999 s and no
    // longer at 60 s.
    if (it != entries_.end() && clock_.Now() < it->second.expiresAt) {
      return Catalog{.Models = it->second.models, .Unavailable = it->second.unavailable};
    }
  }
  auto result = discovery();
  // The error test has to come first, since an error holds no catalog to ask. Returning here
  // leaves an expired entry untouched; it stays expired, so the next call runs the discovery
  // again.
  if (!result || !result->Verified()) return result;
  std::lock_guard lock(mu_);
  // The 60 seconds count from the store and not from the start of the discovery, so a slow program
  // does not shorten them. insert_or_assign matters: a plain insert would keep the expired entry
  // and each later call would miss.
  entries_.insert_or_assign(key, modelCacheEntry{result->Models, result->Unavailable, clock_.Now() + kTTL});
  return result;
}

discoveryCache& processDiscoveryCache() {
  // Never destroyed: a worker thread may still list models while the
  // process exits.
  static discoveryCache* cache = new discoveryCache(RealClock());
  return *cache;
}

kelm::Result<Catalog> listModelsWith(const modelListing& listing, const Context& ctx, std::string_view agentType,
                                     const std::string& path, const std::vector<std::string>& prefix,
                                     const Logger* logger) {
  Command cmd = NewCommand(path, prefix);
  // Set before the command reaches a discovery, so a null logger from the caller never arrives
  // there as an absent one.
  cmd.logger = logger ? *logger : DefaultLogger();

  // Searched before the dispatch table, so an id named in both would be served by the runtime's
  // own discovery.
  if (const BuiltinRuntime* rt = findBuiltin(listing.runtimes, agentType)) {
    if (!rt->ModelDiscovery) return emptyCatalog();
    const ModelDiscoveryFunc& discover = rt->ModelDiscovery;
    // Capturing by reference works because cachedDiscovery calls the function, if at all, before
    // it returns and does not keep it. discovered turns the result holding a model list into one
    // holding a catalog.
    return listing.cache.cachedDiscovery(discoveryCacheKey(agentType, path, prefix),
                                         [&] { return discovered(discover(ctx, cmd)); });
  }

  const modelDiscoveryRow* row = findRow(listing.discoveries, agentType);
  if (!row) return Fail(Errorf("unknown agent type: {}", Quote(agentType)));
  // Rows made by noDiscovery hold an empty function, and calling that would throw
  // std::bad_function_call.
  if (!row->discover) return emptyCatalog();
  return listing.cache.cachedDiscovery(discoveryCacheKey(agentType, path, prefix),
                                       [&] { return row->discover(ctx, cmd); });
}

kelm::Result<Catalog> ListModels(const Context& ctx, std::string_view agentType, const std::string& path,
                                 const std::vector<std::string>& prefix, const Logger* logger) {
  // The temporary listing holds only references and lives until the call has returned.
  return listModelsWith({builtinRuntimes(), modelDiscoveries(), processDiscoveryCache()}, ctx, agentType, path,
                        prefix, logger);
}

}  // namespace kelm::agent
