#pragma once
// The process-wide cache of what an agent program's help text says about
// thinking levels, so the help is read at most once per program, launch
// command and version every 10 minutes. Keyed by provider (the agent type),
// the launch command's cacheKey and the detected CLI version (empty when
// detection failed); an upgraded program is asked again at once.
//
// Safe for concurrent use: the mutex is held only while the map is read or
// written, never while a program runs. Entries are never removed; an
// expired one is overwritten by the next store under its key.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"

namespace kelm::agent {

// What claude's help text says about reasoning effort.
struct claudeEffortHelp {
  // The values its "--effort" option accepts: absent when the help does not
  // list them, present and empty when there is no such option.
  std::optional<std::vector<std::string>> flag;
  // The levels to offer for every model.
  std::optional<std::vector<std::string>> picker;
  friend bool operator==(const claudeEffortHelp&, const claudeEffortHelp&) = default;
};

class thinkingCache {
 public:
  static constexpr Duration kTTL = std::chrono::minutes(10);

  // The clock must outlive the cache.
  explicit thinkingCache(Clock& clock) : clock_(clock) {}
  thinkingCache(const thinkingCache&) = delete;
  thinkingCache& operator=(const thinkingCache&) = delete;

  // The stored help when an entry exists and now is not after its expiry;
  // none otherwise.
  std::optional<claudeEffortHelp> get(const std::string& provider, const std::string& command,
                                      const std::string& cliVersion);
  // Stores help, fresh for 10 minutes, replacing any entry under the key.
  void put(const std::string& provider, const std::string& command, const std::string& cliVersion,
           claudeEffortHelp help);

 private:
  using thinkingCacheKey = std::tuple<std::string, std::string, std::string>;
  struct thinkingCacheEntry {
    claudeEffortHelp value;
    TimePoint expiresAt;
  };
  Clock& clock_;
  std::mutex mu_;
  std::map<thinkingCacheKey, thinkingCacheEntry> entries_;
};

// The process-wide cache on the real clock.
thinkingCache& processThinkingCache();

std::optional<claudeEffortHelp> thinkingCacheGet(const std::string& provider, const std::string& command,
                                                 const std::string& cliVersion);
void thinkingCachePut(const std::string& provider, const std::string& command, const std::string& cliVersion,
                      claudeEffortHelp help);

}  // namespace kelm::agent
