#pragma once
// Runs the built kelm executable (or any program) the way a person would, but
// sealed: a temporary HOME of its own, an environment that holds only PATH,
// HOME and what the test names, a chosen working directory and standard
// input, and a time limit after which everything it started is killed (its
// process group on POSIX, its job object on Windows). Programs are started
// through the platform layer's Cmd.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace kelm::test {

struct CliResult {
  int exit_code = -1;   // -1 when killed by a signal
  int signal = 0;       // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string spawn_error;  // non-empty when the program could not be started
  // Output was still held open (by something the program left behind) when
  // the drain after its exit ran out: out and err may be cut short.
  bool output_cut = false;

  // "exit 1", "signal 9", "timed out", "spawn failed: …", with ", output
  // cut" when it was: for a test's failure message.
  std::string Describe() const;
};

struct CliRunOptions {
  std::string stdin_data;
  std::string cwd;  // empty: the harness's home directory
  // Only a guard against a hang: a large upload through kelm.exe under wine
  // on a loaded two-core machine has taken over 20 s, and 6-11 s with eight
  // such tests at once on eight cores.
  std::chrono::milliseconds timeout{60000};
  // Extra variables for this run only (on top of the harness's).
  std::map<std::string, std::string> env;
  // POSIX, Start only: the program's limit on open files (RLIMIT_NOFILE),
  // set by /bin/sh's ulimit before it runs the program in its place. 0: the
  // test's own limit. Ignored on Windows.
  int open_files_limit = 0;
};

// A program started in the background (its own process group, or job
// object), for tests that signal it while it runs. Its standard output and
// error are collected by threads of their own. Dropping it kills everything
// it started and reaps the process.
class CliProcess {
 public:
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const;
  // Sends sig to the process (not its group). Windows ends the process for
  // SIGKILL and SIGTERM and refuses other signals (false).
  bool Signal(int sig) const;
  // Waits up to timeout for the process to exit; on time-out kills the
  // group (timed_out set). Output is complete once the pipes closed or 1 s
  // after the exit.
  CliResult Wait(std::chrono::milliseconds timeout);
  // True while the process has not exited (it is not reaped by this call).
  bool Running() const;
  // Output collected so far.
  std::string Out() const;
  std::string Err() const;

 private:
  friend class CliHarness;
  friend std::unique_ptr<CliProcess> startProcess(const std::string&, const std::vector<std::string>&,
                                                  const std::vector<std::string>&, const std::string&,
                                                  const std::string&, const std::string&, std::string*);
  CliProcess() = default;
  // Ends the process and everything it started.
  void killAll();

  std::unique_ptr<platform::Cmd> cmd_;
  std::string program_;  // its name and first arguments, for diagnostics
  // The harness's home when a harness started it: when the time limit ends
  // the program, the daemon logs there are shown (DaemonLogTails).
  std::string home_;
  std::unique_ptr<platform::OwnedTree> tree_;  // Windows: the job object
  std::shared_ptr<platform::BufferWriter> out_, err_;
  Status wait_status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wait_done_ = false;  // guarded by mu_
  std::thread waiter_;      // runs cmd_->Wait()
  bool reaped_ = false;
  CliResult result_;
};

// Starts program like RunProgram, without standard input, and returns at
// once; null (with *error set) when it could not be started.
std::unique_ptr<CliProcess> StartProgram(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& envp, const std::string& cwd,
                                         std::string* error);

// The name of the harness's home folder, for tests of what a person's name
// in the profile path does ("J\xC3\xBCrgen \xC3\x9Cnal"); UTF-8.
struct HomeNamed {
  std::string name;
};

class CliHarness {
 public:
  // Creates the temporary home; the binary defaults to the built kelm.
  CliHarness();
  explicit CliHarness(std::string binary);
  // The home is a folder of that name inside a temporary folder (both
  // removed at the end); the binary is the built kelm.
  explicit CliHarness(const HomeNamed& home);
  ~CliHarness();
  CliHarness(const CliHarness&) = delete;
  CliHarness& operator=(const CliHarness&) = delete;

  const std::string& Home() const { return home_; }
  // The profile's state directory under the temporary home (created):
  // HOME/.kelm, or HOME/.kelm/profiles/NAME for a named profile.
  std::string ProfileDir(std::string_view profile = {}) const;
  // Writes text to a file below the home (parent directories created).
  void WriteHomeFile(std::string_view relative, std::string_view text) const;

  // Variables every run gets. PATH starts as the test process's own PATH.
  void SetEnv(std::string name, std::string value);
  void UnsetEnv(const std::string& name);
  const std::map<std::string, std::string>& Env() const { return env_; }

  CliResult Run(const std::vector<std::string>& args, const CliRunOptions& options = {}) const;
  // Starts the program in the background (options.stdin_data and timeout
  // are not used); null when it could not be started.
  std::unique_ptr<CliProcess> Start(const std::vector<std::string>& args, const CliRunOptions& options = {}) const;

 private:
  std::string binary_;
  std::string root_;  // removed at the end: the home or the folder holding it
  std::string home_;
  std::map<std::string, std::string> env_;
};

// Runs program (a path) with argv[0] = program and args, the exact
// environment given ("NAME=value" entries), stdin, working directory and time
// limit. A run that could not start (NotStartedUnderWine) is run once more
// (RunOnceMoreIfNotStarted).
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& envp, const std::string& stdin_data, const std::string& cwd,
                     std::chrono::milliseconds timeout);

// STATUS_DLL_INIT_FAILED: on a busy machine wine now and then fails to
// start a Windows program, which then ends with this status before any of
// its own code ran.
inline constexpr int kDllInitFailedExit = static_cast<int>(0xC0000142u);

// Whether r is such a start that failed: exit status exactly
// kDllInitFailedExit and nothing printed, not timed out, no output cut.
bool NotStartedUnderWine(const CliResult& r);

// Runs attempt; when its result is NotStartedUnderWine, says so on standard
// error (naming what, the program and its arguments) and runs attempt once
// more, whose result is returned whatever it is. Any other result is
// returned as it is.
CliResult RunOnceMoreIfNotStarted(std::string_view what, const std::function<CliResult()>& attempt);

// How many lines of each daemon log DaemonLogTails shows.
inline constexpr std::size_t kDaemonLogTailLines = 60;

// The last lines of each daemon log (daemon.log, then daemon.err.log) of
// the default profile and of every named profile under home's ".kelm"
// folder, each headed by its path; empty when there is none. A program the
// harness ran that its time limit ended has this printed to standard error:
// the home, and the daemon's log in it, go with the harness at the end of
// the test.
std::string DaemonLogTails(const std::string& home, std::size_t lines = kDaemonLogTailLines);

}  // namespace kelm::test
