#pragma once
// The openclaw backend: one run of "openclaw agent" with the prompt on the
// command line ("--message"), after a version check on every run. Standard
// output comes either as JSON event lines or as one whole result document
// (possibly pretty-printed and preceded by log lines); the program may
// print its document and then stay alive, so output is collected whole and
// a complete document followed by a quiet window ends the run early.
//
// Standard output is kept in memory for the run, bounded by
// kOpenclawOutputCap: beyond it the program is stopped and the run fails.
//
// Registered for the agent type "openclaw". Execute may be called from
// several threads at once; each run owns its own state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "base/clock.h"
#include "platform/pipe.h"
#include "platform/target_os.h"

namespace kelm::agent {

// Far above any real answer; beyond it the run fails and the program is
// stopped.
inline constexpr std::size_t kOpenclawOutputCap = std::size_t(64) << 20;
inline constexpr std::string_view kOpenclawMinimumVersion = "2026.5.5";

class openclawBackend : public Backend {
 public:
  explicit openclawBackend(Config c) : cfg(std::move(c)) {}
  // Fails, with nothing started, with "openclaw executable not found at …",
  // the version refusal (checkOpenclawVersion), the command-script refusal
  // (script_shim.h), "openclaw stdout pipe: …" or "start openclaw: …".
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  Clock* clock = &RealClock();
  // Zero or below: 2 s.
  Duration quietWindow{0};
  // Zero: kOpenclawOutputCap.
  std::size_t outputCap = 0;
  // How long the version probe's output pipes are drained after it exited
  // (checkOpenclawVersion's waitDelay). Zero or below: kDefaultProbeWaitDelay.
  Duration versionProbeWaitDelay{0};
  platform::TargetOS os = platform::HostTargetOS();
};

std::unique_ptr<Backend> newOpenclawBackend(Config cfg);

// Runs "<exe> [prefix] --version" within 10 s and refuses versions below
// 2026.5.5: "openclaw --version failed: …", "openclaw <v> is below the
// minimum supported version 2026.5.5. Run `openclaw update` to upgrade and
// try again." or "could not parse openclaw version from output: %q".
// The probe's output pipes are drained for waitDelay after it exited (zero
// or below: kDefaultProbeWaitDelay); pipes still held then are cut, and the
// run fails with platform::ErrWaitDelay unless its output named a version.
Error checkOpenclawVersion(const Context& ctx, const std::string& exe, const std::vector<std::string>& prefix,
                           const Logger* logger, Duration waitDelay = Duration::zero());
// The first "<n>.<n>.<n>" in output; "" when none.
std::string parseOpenclawVersion(std::string_view output);
// -1, 0 or 1, piece by piece as decimal numbers (a bad piece counts 0).
int compareOpenclawVersion(std::string_view a, std::string_view b);

// "agent", "--local" (not in "gateway" mode), "--json", "--session-id" <id>,
// "--timeout" <whole seconds>, "--agent" <Model> (unless a custom "--agent"
// is given), the filtered custom arguments, "--message" <system prompt,
// two line feeds, prompt>.
std::vector<std::string> buildOpenclawArgs(const std::string& prompt, const std::string& sessionID,
                                           const Logger* logger, const ExecOptions& opts);
// Whether an argument is flag or begins with "<flag>=".
bool customArgsContains(const std::vector<std::string>& args, std::string_view flag);

// What collecting standard output gave.
struct openclawStdout {
  std::string bytes;
  bool early = false;     // a whole document followed by the quiet window
  bool overflow = false;  // more than the cap was printed
  Error err;              // a read error other than the end of the stream
};
// Collects out in 32 KiB reads until the stream ends, or returns early once
// a whole result document has been followed by quiet (100 ms ticks on
// clock). The reading worker keeps running until the stream ends; join it
// with the thread left in reader. A full cap stops the collection
// (overflow). Fails with "start thread: …", reading nothing and leaving
// reader as it was, when the reading worker cannot be made.
kelm::Result<openclawStdout> readOpenclawStdout(const std::shared_ptr<platform::PipeReader>& out, Duration quiet,
                                                Clock& clock, std::size_t cap, std::thread& reader);

// The result document of a whole output: the trimmed text, else the text
// from the first line that begins with "{"; nullopt when neither decodes.
std::optional<nlohmann::json> parseWholeBufferOpenclawResult(std::string_view text);
// A document: begins with "{", an object whose "payloads" is an array or
// whose "meta"."durationMs" is non-zero.
std::optional<nlohmann::json> tryParseOpenclawResult(std::string_view text);
// An event: begins with "{", an object with a non-empty "type".
std::optional<nlohmann::json> tryParseOpenclawEvent(std::string_view text);

// The first non-zero number among keys (fractions cut toward zero; other
// kinds count 0).
int64_t openclawInt64FirstOf(const nlohmann::json& object, std::initializer_list<std::string_view> keys);
TokenUsage parseOpenclawUsage(const nlohmann::json& usage);

// What output interpretation hands to the run worker.
struct openclawOutcome {
  std::string status = ResultCompleted;
  std::string errorText;
  std::string output;
  std::string sessionID;
  TokenUsage usage;
  std::string model;
  bool deliveredBeforeExit = false;
  bool overflow = false;
};
// Interprets collected output, offering messages to messages.
openclawOutcome interpretOpenclawOutput(const openclawStdout& collected, Chan<Message>& messages,
                                        const Logger& log, std::atomic<int64_t>* dropped);
// interpretOpenclawOutput through the general JSON reader only. The usual
// path reads event lines in one pass over the text and must give the same
// outcome and messages; this is what it is held against.
openclawOutcome interpretOpenclawOutputGeneral(const openclawStdout& collected, Chan<Message>& messages,
                                               const Logger& log);

}  // namespace kelm::agent
