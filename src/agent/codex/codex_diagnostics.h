#pragma once
// What a Codex attempt watches and reports while its turn runs: the limits
// of the turn watchdogs, the record of the wait for the turn's first item,
// the reading of the child's standard error, the texts of a timed-out turn
// (with a version probe of the program) and the per-message activity text.
//
// Everything here is safe for concurrent use unless a comment says otherwise.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "base/clock.h"
#include "base/log.h"

namespace kelm::agent {

inline constexpr Duration kCodexDefaultSemanticInactivityTimeout = std::chrono::seconds(600);
inline constexpr Duration kCodexDefaultFirstItemTimeout = std::chrono::seconds(60);
inline constexpr Duration kCodexDefaultInterruptTimeout = std::chrono::seconds(2);
inline constexpr Duration kCodexSteerTimeout = std::chrono::seconds(8);
inline constexpr Duration kCodexShutdownGrace = std::chrono::seconds(10);
inline constexpr Duration kCodexWaitDelay = std::chrono::seconds(10);
inline constexpr Duration kCodexVersionProbeTimeout = std::chrono::seconds(2);

// SemanticInactivityTimeout, else 600 s.
Duration codexSemanticInactivityTimeout(const ExecOptions& opts);
// FirstTurnNoProgressTimeout when set; else 60 s, or 4/5 of the semantic
// limit s when s is at most 60 s (s itself when that rounds to zero).
Duration codexFirstItemTimeout(const ExecOptions& opts);

// What the child's standard error says about a stalled start.
struct codexStderrClassification {
  int64_t modelRefreshFailure = 0;
  int64_t modelRefreshTimeout = 0;
  int64_t mcpInitTransport = 0;
  int64_t bareTimeout = 0;
  friend bool operator==(const codexStderrClassification&, const codexStderrClassification&) = default;
};
codexStderrClassification classifyCodexStartupStderr(std::string_view stderrText, bool timeout);

// How long the turn waited for its first item, and how that wait ended. The
// first start and the first finish win; later calls change nothing.
class codexFirstItemWaitObservation {
 public:
  void start(TimePoint at, const std::string& turnID);
  // Ignored before start or after an earlier finish.
  void finish(TimePoint at, const std::string& outcome, const codexStderrClassification& stderrClass);
  struct snapshotData {
    bool present = false;  // started and finished with an outcome
    Duration wait{0};
    std::string turnID;
    std::string outcome;
    codexStderrClassification stderrClass;
  };
  snapshotData snapshot() const;
  bool started() const;

 private:
  mutable std::mutex mu;
  TimePoint startedAt{};
  TimePoint finishedAt{};
  std::string turnID;
  std::string outcome;
  codexStderrClassification stderrClass;
};

// `codex_version="…" thread_id="…" turn_id="…" model="…"`; blank values read
// "unknown", a blank model "default(empty)".
std::string formatCodexDiagnosticFields(std::string_view version, std::string_view threadID, std::string_view turnID,
                                        std::string_view model);

// Kind 1: the semantic inactivity limit ended the turn; kind 2: no first item
// came in time.
inline constexpr int kCodexDiagSemanticInactivity = 1;
inline constexpr int kCodexDiagNoFirstItem = 2;
struct codexTimeoutDiagnostic {
  int kind = 0;
  Duration limit{0};
  std::string lastActivity;
  std::string threadID;
  std::string turnID;
  std::string model;
  std::string version;
};
// The error text of a timed-out turn; the standard error (sanitized here) is
// appended, with a diagnosis when Codex failed to load its model catalog.
std::string buildCodexTimeoutDiagnosticError(std::string_view stderrText, const codexTimeoutDiagnostic& d);

// "<exe> [prefix…] --version" under its own 2 s limit (not the run's, which
// may be over); the version line of its output, or "unknown".
std::string detectCodexVersionForDiagnostics(const std::string& exe, const std::vector<std::string>& prefix,
                                             const Logger* logger, const std::vector<std::string>& env,
                                             Clock& clock = RealClock());

// "status:<status>", "<type>:<tool>" for tool messages, else the type.
std::string describeCodexSemanticActivity(const Message& m);
void logCodexAgentMessage(const Logger* logger, const Message& m);

// "initialize" failed: the error text and whether the attempt may be
// repeated. A timed-out initialize (timeout) is safe to repeat only when the
// server showed no sign of life and its process group is confirmed gone.
struct codexInitializeFailure {
  std::string text;
  bool retrySafe = false;
};
codexInitializeFailure codexInitializeFailureText(const Error& err, bool timeout, bool activity, bool reaped,
                                                  std::string_view sanitizedStderr);

}  // namespace kelm::agent
