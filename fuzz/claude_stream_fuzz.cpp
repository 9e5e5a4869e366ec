// The stream-json reader of claude (and the programs that print its
// format): each input line is one line of the agent's standard output, fed
// to the run's event state as the backend feeds it, and to the record
// decoders on their own. Invariants: no crash, counters consistent, nothing
// blocks (messages beyond the queue's room are dropped, never waited for).

#include <memory>

#include "agent/backend.h"
#include "agent/backends/claude/claude_stream.h"
#include "agent/stream/claude_stream_json.h"
#include "base/chan.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::agent;
  auto messages = std::make_shared<kelm::Chan<Message>>(64);
  claudeStreamState state(messages, "claude-test-model", nullptr);
  int64_t lines = 0;
  for (std::string_view line : kelm::fuzz::Lines(kelm::fuzz::AsText(data, size))) {
    state.handleLine(line);
    ++lines;

    claudeSDKMessage msg;
    if (decodeClaudeSDKMessage(line, msg)) {
      claudeMessageContent content;
      if (decodeClaudeMessageContent(msg.message, content)) {
        for (const auto& block : content.content) (void)claudeToolResultHasAsyncLaunch(block.content);
      }
      claudeControlRequestPayload req;
      (void)decodeClaudeControlRequestPayload(msg.request, req);
      (void)claudeModelUsage(msg.modelUsage);
    }
  }
  FUZZ_CHECK(state.eventCount + state.invalidEventCount <= lines);
  FUZZ_CHECK(state.assistantEventCount <= state.eventCount);
  FUZZ_CHECK(static_cast<int64_t>(messages->size()) <= 64);
  return 0;
}
