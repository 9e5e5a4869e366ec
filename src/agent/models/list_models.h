#pragma once
// ListModels: the one entry point that gives an agent program's model
// catalog. It picks the discovery routine for the agent type (the built-in
// runtime table first, then the dispatch table) and puts a process-wide
// 60-second cache in front of every discovery.
//
// Thread-safety: ListModels and the cache are safe for concurrent use. The
// cache's mutex is held only to look an entry up and to store one, never
// while a discovery runs: two callers that miss the same key at once both
// run the discovery, and the later store wins. Catalogs given out share
// their lists with the cache; nobody changes them after return.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "agent/registry.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::agent {

// The catalog of the agent program of agentType (such as "claude"), started
// as path (empty: the program's default name) with the launch prefix before
// its own arguments. A null logger means the default logger.
//
// Adds no time limit of its own: each discovery bounds its own program runs
// and ctx bounds the rest. Errors: "unknown agent type: %q" for a type no
// table names; otherwise a discovery's error, unchanged (most discoveries
// never fail and give an empty or fallback catalog instead). The agent
// types "qwen", "mcode", "qwenpaw" and "zeroclaw" give a present, empty
// model list at once: nothing is run or cached.
kelm::Result<Catalog> ListModels(const Context& ctx, std::string_view agentType, const std::string& path,
                                 const std::vector<std::string>& prefix, const Logger* logger);

// The cache key of one discovery: the bare agent type when path and prefix
// are both empty, else "<type>:" followed by the launch command's cacheKey
// (the path, then each prefix entry after a NUL byte). The program's
// version is not part of it.
std::string discoveryCacheKey(std::string_view agentType, const std::string& path,
                              const std::vector<std::string>& prefix);

// A catalog discovery of one agent type: runs the program of the launch
// command and gives its catalog, or an error.
using catalogDiscoveryFunc = std::function<kelm::Result<Catalog>(const Context&, const Command&)>;

// One row of the dispatch table. Without a discovery the type has no
// catalog to discover: ListModels gives a present, empty list without
// running or caching anything.
struct modelDiscoveryRow {
  std::string_view agentType;
  catalogDiscoveryFunc discover;
};
using modelDiscoveryTable = std::vector<modelDiscoveryRow>;

// This build's dispatch table, one row per supported agent type (the
// built-in runtimes are served from their own table). Built on first use;
// never changes afterwards.
const modelDiscoveryTable& modelDiscoveries();

// The discovery cache: discovery key -> the last Verified catalog's models
// and unavailable models, fresh for 60 s on the given clock. Entries are
// never removed; an expired one stays until a new success replaces it.
// Safe for concurrent use.
class discoveryCache {
 public:
  static constexpr Duration kTTL = std::chrono::seconds(60);

  // The clock must outlive the cache.
  explicit discoveryCache(Clock& clock) : clock_(clock) {}
  discoveryCache(const discoveryCache&) = delete;
  discoveryCache& operator=(const discoveryCache&) = delete;

  // A fresh entry under key gives its models and unavailable models only
  // (Fallback false, CLIThinkingLevels absent) and runs nothing. Otherwise
  // discovery runs without the cache's mutex held; its error comes back
  // unchanged and is not stored, nor is a catalog that is not Verified. A
  // Verified catalog is stored (replacing an older entry) and returned whole.
  kelm::Result<Catalog> cachedDiscovery(const std::string& key,
                                        const std::function<kelm::Result<Catalog>()>& discovery);

 private:
  struct modelCacheEntry {
    SharedList<Model> models;
    SharedList<UnavailableModel> unavailable;
    TimePoint expiresAt;
  };
  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, modelCacheEntry> entries_;
};

// The process-wide cache on the real clock, shared by every caller of
// ListModels.
discoveryCache& processDiscoveryCache();

// ListModels over given tables and cache (tests give stub discoveries and a
// cache on a fake clock). The tables and the cache must outlive the call.
struct modelListing {
  const std::vector<BuiltinRuntime>& runtimes;
  const modelDiscoveryTable& discoveries;
  discoveryCache& cache;
};
kelm::Result<Catalog> listModelsWith(const modelListing& listing, const Context& ctx, std::string_view agentType,
                                     const std::string& path, const std::vector<std::string>& prefix,
                                     const Logger* logger);

}  // namespace kelm::agent
