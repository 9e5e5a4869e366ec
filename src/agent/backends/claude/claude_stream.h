#pragma once
// What a claude run learns from its standard output, one line at a time:
// messages offered to the run's queue, the session id, token usage, the
// terminal result and the counters of the protocol summary. The process
// side of a run (claude.cpp) feeds lines in and reacts through the hooks;
// the state itself touches no process, so it can be driven from memory.
//
// Owned and used by the run worker alone (requires external
// synchronisation); the hooks run on that worker.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/backend.h"
#include "agent/stream/claude_stream_json.h"
#include "agent/stream/stream_frame.h"
#include "base/chan.h"
#include "base/log.h"

namespace kelm::agent {

class streamInputWriter;

// A control request copied out of its line, for a worker of its own.
struct claudeControlRequest {
  std::string requestID;
  std::string request;  // the raw "request" member
  std::string parentToolUseID;
};

// The assistant event handling: offers text, thinking and tool-use
// messages, adds usage once per message id (only for the main agent, with
// a model and an input or cache count above zero; output tokens never) and
// returns the turn.
assistantTurn handleAssistant(Chan<Message>& messages, usageMap& usage, std::set<std::string>& countedIDs,
                              const claudeSDKMessage& event, std::atomic<int64_t>* dropped = nullptr);
// The user event handling: offers a tool-result message per tool result
// (Output is the raw "content" text as written); true when one of them
// reported an async launch.
bool handleUser(Chan<Message>& messages, const claudeSDKMessage& event, std::atomic<int64_t>* dropped = nullptr);
// Answers a control request with "allow", its tool input with
// "run_in_background": true forced to false. A request whose body does not
// decode is left unanswered; encoding and write failures are logged only.
void handleControlRequest(streamInputWriter& input, const Logger& log, const claudeControlRequest& req);

class claudeStreamState {
 public:
  claudeStreamState(std::shared_ptr<Chan<Message>> messages, std::string runModel, const usageMap* baseline)
      : messages_(std::move(messages)), runModel_(std::move(runModel)), baseline_(baseline) {}

  // Called for the first "result" event and every later one.
  std::function<void()> onResult;
  // Called for every "control_request" event.
  std::function<void(claudeControlRequest)> onControlRequest;
  // Called with the raw "response" of every "control_response" event.
  std::function<void(std::string_view)> onControlResponse;
  // Called for every "system" event after the session id was taken.
  std::function<void(const claudeSDKMessage&)> onSystem;
  // Whether a result's "terminal_reason" decides the failure text (claude
  // only; the programs shaped like it print none worth reading).
  bool readTerminalReason = true;

  // One line of standard output: trimmed, skipped when empty, counted as
  // invalid when it does not decode, else counted and dispatched by type.
  void handleLine(std::string_view line);

  streamOutcome outcome;
  usageMap usage;
  bool asyncLaunch = false;
  std::optional<claudeSDKMessage> retainedResult;  // views cleared: usage fields only
  int64_t eventCount = 0;
  int64_t invalidEventCount = 0;
  int64_t assistantEventCount = 0;
  int64_t toolUseCount = 0;
  int64_t unreadableAssistantCount = 0;
  std::atomic<int64_t> dropped{0};

 private:
  void handleResult(const claudeSDKMessage& event);

  std::shared_ptr<Chan<Message>> messages_;
  std::string runModel_;
  const usageMap* baseline_;
  std::set<std::string> countedIDs_;
};

}  // namespace kelm::agent
