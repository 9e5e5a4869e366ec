#pragma once
// Asking the user's login shell where agent programs live. People often put
// an agent on PATH (or behind an alias) only in shell start-up files that a
// service never reads, so the daemon runs the login shell once with a
// fixed script and reads back "name, tab, absolute path" lines.
//
// A shell's start-up files are outside code: they may hang, fork, or print
// noise. The shell runs without a controlling terminal (an interactive
// shell would otherwise stop itself as a background job), bounded in time
// (its whole process tree is killed at the limit and when it ends), its output is capped, only well-formed lines naming an
// existing executable count, and every failure just gives an empty table,
// without a log line: the lookup is a best effort that must never hold up
// or break discovery.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace kelm::daemon {

using shellResolvedTable = std::map<std::string, std::string>;

// Limits of one login-shell run.
inline constexpr std::chrono::seconds kLoginShellLimit{3};
inline constexpr std::chrono::seconds kLoginShellPipeWait{2};
// Output kept from the shell; the rest is read and dropped.
inline constexpr std::size_t kLoginShellOutputCap = 256 * 1024;

// The default of the login-shell slot: SHELL (trimmed) must name one of the
// trusted shells by its base name, and only non-empty names of ASCII
// letters, digits, "-", "." and "_" are asked about; otherwise, or on any
// failure of the run, the table is empty. Safe for concurrent use.
shellResolvedTable resolveCommandsViaLoginShell(const std::vector<std::string>& names);

// The same with the shell path and limit given, the limit timed on clock
// (tests shorten the limit or drive it).
shellResolvedTable resolveCommandsViaLoginShellWith(const std::string& shell, const std::vector<std::string>& names,
                                                    std::chrono::nanoseconds limit, Clock& clock = RealClock());

// The answer lines as the lookup reads them: the output trimmed, each line
// split at its first tab; a line is kept when its second part, trimmed, is
// an absolute path the executable search accepts. A later line for the
// same name wins.
shellResolvedTable parseLoginShellOutput(std::string_view output);

// The cache key of shellResolveCache: PATH, SHELL and HOME (empty when
// unset) joined by NUL characters.
std::string shellResolveEnvKey();

// The path exists, is not a directory, and the platform's executable search
// accepts it as given.
bool executableCandidate(const std::string& path);

// The login-shell answer for all agent command names, kept 1800 s for as
// long as PATH, SHELL and HOME are unchanged. An empty answer is kept too,
// so a shell that fails is not run again within the period. Concurrent
// callers wait for the one run. Safe for concurrent use.
//
// In the background mode (the daemon's) get() never waits for a run: it
// answers with the kept answer when it is fresh, else with an empty table,
// and starts the run needed on a thread of its own. A shell's start-up files
// may take seconds; programs found on PATH need not wait for them. When no
// thread can be made, the caller that needs the run does it and waits for
// it, as outside the background mode.
class shellResolveCache {
 public:
  static constexpr std::chrono::seconds kTTL{1800};

  explicit shellResolveCache(Clock& clock = RealClock()) : clock_(clock) {}
  // Waits for a background run still going.
  ~shellResolveCache() { await(); }
  // Goes through the login-shell slot (ops().loginShellResolve) with
  // agentCommandNames() when the kept answer is missing, stale or keyed by
  // other variables.
  shellResolvedTable get();
  // Switches the background mode on. onDone runs (on the run's thread)
  // after each background run that some get() answered without, and at
  // once when such a run has ended already. onDone must not wait on this
  // cache: await() waits for it.
  void setBackground(std::function<void()> onDone);
  bool inBackground();
  // Whether a run is under way, and waiting for it to end (a background
  // run's onDone included). await(ctx) gives up when ctx ends first and then
  // answers false.
  bool pending();
  void await();
  bool await(const Context& ctx);

 private:
  struct entry {
    shellResolvedTable table;
    std::string key;
    TimePoint at;
  };
  void run(std::string key, TimePoint at);

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool running_ = false;
  int threads_ = 0;  // background run threads not yet ended
  bool background_ = false;
  bool answeredWithout_ = false;  // a get() went without the run's answer
  std::function<void()> onDone_;
  std::optional<entry> cached_;
};

// The process's cache, on the real clock.
shellResolveCache& processShellResolveCache();
shellResolvedTable cachedShellResolvedAgents();

}  // namespace kelm::daemon
