/*
 * Help results are kept in one locked map and handed back as copies, so a caller can use its
 * result after the lock is gone. The free functions forward to a single shared instance.
 */
#include "agent/models/thinking_cache.h"

#include <utility>

namespace kelm::agent {

std::optional<claudeEffortHelp> thinkingCache::get(const std::string& provider, const std::string& command,
                                                   const std::string& cliVersion) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(thinkingCacheKey{provider, command, cliVersion});
  // The strict comparison still serves an entry at its exact expiry: stored at 12:00, it is
  // returned through 12:10 and refused after that.
  if (it == entries_.end() || clock_.Now() > it->second.expiresAt) return std::nullopt;
  return it->second.value;
}

void thinkingCache::put(const std::string& provider, const std::string& command, const std::string& cliVersion,
                        claudeEffortHelp help) {
  // Computed before locking, so any wait for the mutex counts against the ten minutes.
  TimePoint expiresAt = clock_.Now() + kTTL;
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(thinkingCacheKey{provider, command, cliVersion},
                            thinkingCacheEntry{std::move(help), expiresAt});
}

thinkingCache& processThinkingCache() {
  // Never destroyed, like the discovery cache: workers may outlive exit.
  static thinkingCache* cache = new thinkingCache(RealClock());
  return *cache;
}

std::optional<claudeEffortHelp> thinkingCacheGet(const std::string& provider, const std::string& command,
                                                 const std::string& cliVersion) {
  return processThinkingCache().get(provider, command, cliVersion);
}

void thinkingCachePut(const std::string& provider, const std::string& command, const std::string& cliVersion,
                      claudeEffortHelp help) {
  processThinkingCache().put(provider, command, cliVersion, std::move(help));
}

}  // namespace kelm::agent
