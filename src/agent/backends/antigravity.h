#pragma once
// The antigravity backend: the `agy` program, run once per task run in its
// print mode with the prompt on the command line, printing stream-json
// events. Besides the stream it writes a log file kelm hands it; after the
// run that file tells the conversation id, the model really used, a print-
// mode timeout, a provider error and where the program keeps its
// transcript, from which the answer is taken when the stream carried none.
//
// Registered for the agent type "antigravity". Execute may be called from
// several threads at once; each run owns its own state. The helpers below are
// pure functions of their input (the log and transcript readers read files).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "agent/model_catalog.h"
#include "base/clock.h"
#include "base/context.h"
#include "platform/target_os.h"

namespace kelm::agent {

// The catalog the model check asks for; ListModels unless a test replaces it.
using antigravityModelLister = std::function<kelm::Result<Catalog>(
    const Context&, const std::string& path, const std::vector<std::string>& prefix, const Logger* logger)>;

class antigravityBackend : public Backend {
 public:
  explicit antigravityBackend(Config c);
  // Fails, with nothing left behind, with "agy executable not found at …",
  // the command-script refusal (the prompt is an argument), the model
  // refusal of antigravityModelError, "create agy log file: …", "agy stdout
  // pipe: …" or "start agy: …".
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  Clock* clock = &RealClock();
  platform::TargetOS os = platform::HostTargetOS();
  antigravityModelLister listModels;
};

std::unique_ptr<Backend> newAntigravityBackend(Config cfg);

// No error when models is empty or holds model exactly; else "antigravity
// model %q is not available from `agy models`; pick one of: %s".
Error antigravityModelError(const std::string& model, const std::vector<std::string>& models);

// timeout, or 24 h when it is zero or less.
Duration antigravityPrintTimeout(Duration timeout);
// Whole seconds in unit notation ("24h0m0s", "1m30s"), never under "1s".
std::string antigravityFormatTimeout(Duration d);

std::vector<std::string> buildAntigravityArgs(const std::string& prompt, const std::string& logFile, Duration timeout,
                                              const Logger* logger, const ExecOptions& opts);

// The tool parameters with agy's key names mapped to the ones the task
// runner shows ("CommandLine" -> "command" and so on).
std::map<std::string, nlohmann::json> antigravityToolInput(const nlohmann::json& parameters);

struct antigravityToolState {
  std::string name;
  bool done = false;
};
// The tool-use and tool-result messages of one "step_update" object; at most
// one of each per step over the whole run. states is updated.
std::vector<Message> antigravityToolMessages(const nlohmann::json& step, std::map<int64_t, antigravityToolState>& states);

// What one run keeps from agy's stream (the run worker's alone).
struct antigravityEventState {
  std::string output;  // the answer text streamed, or the lines that were no event
  std::string sessionID;
  std::string initModel;
  std::string resultStatus, resultResponse, resultError;  // of the "result" event
  TokenUsage resultUsage;
  int64_t responseIndex = -1;  // the latest agent response step
  bool responseDone = false;
  std::map<int64_t, antigravityToolState> tools;
  std::map<int64_t, TokenUsage> stepUsage;  // of finished steps
};
// One line of agy's standard output. Text goes to offer; tool messages go to
// deliver, which may wait for room: when it returns false the line is left
// there and so is false returned (the run stops reading).
bool handleAntigravityLine(antigravityEventState& state, std::string_view line,
                           const std::function<void(Message)>& offer, const std::function<bool(Message)>& deliver);

// handleAntigravityLine read through the general JSON reader only. The
// usual path reads an event line in one pass over its text and must have
// the same effect; this is what it is held against.
bool handleAntigravityLineGeneral(antigravityEventState& state, std::string_view line,
                                  const std::function<void(Message)>& offer,
                                  const std::function<bool(Message)>& deliver);

// "completed", "aborted", "timeout", "cancelled" or "failed".
std::string antigravityResultStatus(std::string_view status);
bool antigravityCompletedDespiteTrailingNetworkError(std::string_view err, std::string_view response, bool done);

// Readers of the run's log file; an empty path or unreadable file gives the
// empty answer. The file is read one line at a time, however large it is; a
// line longer than kLineBufferMax ends the reading there.
std::string readAntigravityConversationID(const std::string& logFile);
std::string readAntigravityAppDataDir(const std::string& logFile);
std::string antigravityProviderError(const std::string& logFile);
bool antigravityPrintTimedOut(const std::string& logFile);
std::string readAntigravitySelectedModel(const std::string& logFile, const std::string& initModel,
                                         const std::string& taskModel);
// The model's answers after the last user input in the transcript of
// conversationID, joined by a blank line. Empty when the id is not one plain
// path element (it names a folder), or nothing is found. The transcript is
// read line by line, each line at most kLineBufferMax.
std::string readAntigravityTranscriptOutput(const std::string& logFile, const std::string& conversationID);

}  // namespace kelm::agent
