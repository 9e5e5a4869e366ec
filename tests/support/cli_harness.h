#pragma once
// Runs the built kelm executable (or any program) the way a person would, but
// sealed: a temporary HOME of its own, an environment that holds only PATH,
// HOME and what the test names, a chosen working directory and standard
// input, and a time limit after which the whole process group is killed.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::test {

struct CliResult {
  int exit_code = -1;   // -1 when killed by a signal
  int signal = 0;       // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string spawn_error;  // non-empty when the program could not be started
};

struct CliRunOptions {
  std::string stdin_data;
  std::string cwd;  // empty: the harness's home directory
  std::chrono::milliseconds timeout{20000};
  // Extra variables for this run only (on top of the harness's).
  std::map<std::string, std::string> env;
};

class CliHarness {
 public:
  // Creates the temporary home; the binary defaults to the built kelm.
  CliHarness();
  explicit CliHarness(std::string binary);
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

 private:
  std::string binary_;
  std::string home_;
  std::map<std::string, std::string> env_;
};

// Runs program (a path) with argv[0] = program and args, the exact
// environment given ("NAME=value" entries), stdin, working directory and time
// limit.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& envp, const std::string& stdin_data, const std::string& cwd,
                     std::chrono::milliseconds timeout);

}  // namespace kelm::test
