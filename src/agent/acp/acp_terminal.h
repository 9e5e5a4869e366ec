#pragma once
// Terminals an ACP client runs for its agent: each command runs as an owned
// process tree bound to the run, its combined output is kept up to a byte
// limit (newest bytes win) and its exit status is recorded for the agent.
// The requests themselves are served by hermesClient (acpTerminalCreate and
// acpTerminalResponse).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/io.h"
#include "platform/process.h"

namespace kelm::agent {

// Output kept per terminal when the agent names no limit.
inline constexpr int64_t kACPTerminalDefaultOutputLimit = 50000;

// How long ending a terminal waits for it to end, terminating its tree again
// at every poll, before it reports the terminal as one it could not end.
inline constexpr Duration kACPTerminalEndBound = std::chrono::seconds(5);
inline constexpr Duration kACPTerminalEndPoll = std::chrono::milliseconds(10);

// How a terminal's command ended. A command ended by a signal has no exit
// code and names the signal ("SIGKILL").
struct acpTerminalExitStatus {
  std::optional<uint32_t> exitCode;
  std::optional<std::string> signal;
  friend bool operator==(const acpTerminalExitStatus&, const acpTerminalExitStatus&) = default;
};

// {"exitCode": n or null, "signal": name or null}; both members always.
nlohmann::ordered_json acpTerminalExitStatusResult(const acpTerminalExitStatus& st);

struct acpTerminal {
  std::unique_ptr<platform::Cmd> cmd;
  std::mutex mu;        // output, truncated, exitStatus, exitWaiters, enders, ending
  std::string output;   // the newest part of standard output and error
  int64_t limit = kACPTerminalDefaultOutputLimit;
  bool truncated = false;
  Chan<std::monostate> done{0};  // closed once the command has been waited for
  std::optional<acpTerminalExitStatus> exitStatus;
  Clock* clock = nullptr;  // times kill's bound; absent: the real clock
  // Callbacks waiting for the command's end (onExit), answered by whoever
  // records it, so that any number of waits hold no thread of their own.
  std::vector<std::function<void()>> exitWaiters;
  // Callbacks waiting for one kill of the tree to finish, and whether that
  // kill is under way: kills asked for meanwhile share it (see
  // hermesClient::acpTerminalAwaitEnd).
  std::vector<std::function<void(const Status&)>> enders;
  bool ending = false;

  struct snapshotResult {
    std::string output;  // valid UTF-8
    bool truncated = false;
    std::optional<acpTerminalExitStatus> exitStatus;
  };
  // The output as text: a character still arriving is left out, invalid
  // bytes become U+FFFD, and the text stays within the limit.
  snapshotResult snapshot();
  // Ends the command's whole tree and returns once the terminal has ended
  // (its status recorded). A tree member may survive one termination (wine
  // passes over a process still starting), so the tree is terminated again
  // every kACPTerminalEndPoll until then. Fails with "process tree still
  // running after 5s" when the terminal has not ended within
  // kACPTerminalEndBound: a process out of the tree's reach holds its
  // output. Nothing for a command that never started. Safe for concurrent
  // use.
  Status kill();
  // Records how the command ended and closes done; returns the callbacks
  // that waited for it, for the caller to run (outside any lock). Called
  // once, by the terminal's exit watcher.
  [[nodiscard]] std::vector<std::function<void()>> recordExit(acpTerminalExitStatus st);
  // Runs fn once the command has ended and its status is recorded: at once
  // on this thread when it already has, otherwise on the thread that
  // records it. Safe for concurrent use.
  void onExit(std::function<void()> fn);
  // Returns once the command has ended and its status is recorded.
  void wait();
  // The same, or false once ctx ends first.
  bool wait(const Context& ctx);
};

// Both output streams of a terminal's command write here. Never fails, so
// the command is never stopped by its own output.
class acpTerminalOutputWriter : public platform::Writer {
 public:
  explicit acpTerminalOutputWriter(acpTerminal* t) : terminal(t) {}
  kelm::Result<size_t> Write(std::string_view data) override;

  acpTerminal* terminal;  // owns the command that owns this writer
};

// The program and arguments that run a command line through the system's
// command interpreter: "cmd.exe /d /s /c <line>" on Windows, "/bin/sh -c
// <line>" elsewhere. cmd.exe reads its own line by rules of its own (a
// quote escaped as \" is not one), so on Windows the line reaches it
// verbatim in commandLine, `cmd.exe /d /s /c "<line>"`, which /s turns back
// into the line by dropping the outer quotes; it is empty elsewhere.
struct acpShellCommand {
  std::string program;
  std::vector<std::string> args;
  std::string commandLine;
};
#ifdef _WIN32
inline constexpr bool kACPTerminalWindowsShell = true;
#else
inline constexpr bool kACPTerminalWindowsShell = false;
#endif
acpShellCommand acpTerminalShell(const std::string& line, bool windows = kACPTerminalWindowsShell);

// The name of a signal as the agent is told it ("SIGTERM").
std::string acpSignalName(int sig);

}  // namespace kelm::agent
