// The stream-json readers of the other one-shot agent programs: the
// opencode family (each dialect), qwen, and cursor's event decoders (its
// run state also watches background shells by process id, which a fuzzer
// must not drive, so only its pure decoding is fed). Input: one selector
// byte, then the agent's standard output. Invariants: no crash, no block,
// and the opencode reader keeps no more undecodable output than its limit.

#include <memory>

#include "agent/backend.h"
#include "agent/backends/cursor/cursor_stream.h"
#include "agent/backends/opencode/opencode_stream.h"
#include "agent/backends/qwen/qwen_stream.h"
#include "base/chan.h"
#include "base/log.h"
#include "fuzz_check.h"

namespace {

using namespace kelm::agent;

void opencode(std::string_view text, uint8_t flags) {
  auto messages = std::make_shared<kelm::Chan<Message>>(64);
  opencodeSessionTracker tracker;
  opencodeDialect dialect;
  dialect.requireEvent = flags & 1;
  dialect.stepChecks = flags & 2;
  dialect.minimalRecords = flags & 4;
  opencodeStreamState state(messages, &tracker, flags & 8, kelm::DiscardLogger(), dialect);
  for (std::string_view line : kelm::fuzz::Lines(text)) state.handleLine(line);
  auto result = state.finish(kelm::Error());
  if (result.errorText.starts_with("opencode returned no parseable JSON events")) {
    // Kept bytes are capped; cleaning may widen each (U+FFFD for a bad byte).
    FUZZ_CHECK(result.errorText.size() <= 4 * kOpenCodeUnparsedLimit + 64);
  }
}

void qwen(std::string_view text, uint8_t flags) {
  auto messages = std::make_shared<kelm::Chan<Message>>(64);
  qwenStreamState state(messages, "qwen-test-model", flags & 1);
  for (std::string_view line : kelm::fuzz::Lines(text)) {
    state.handleLine(line);
    qwenStreamEvent event;
    if (decodeQwenStreamEvent(line, event)) {
      qwenMessage msg;
      (void)decodeQwenMessage(event.Message, msg);
      (void)qwenErrorText(event);
    }
  }
}

void cursor(std::string_view text) {
  for (std::string_view line : kelm::fuzz::Lines(text)) {
    std::string normalized = normalizeCursorStreamLine(line);
    cursorStreamEvent event;
    if (!decodeCursorStreamEvent(normalized, event)) continue;
    (void)event.readSessionID();
    (void)event.hasResultUsage();
    (void)cursorErrorText(event);
    (void)observedCursorEventType(event.Type);
    (void)parseCursorToolCall(event);
    (void)cursorResultReportsBackground(event.ResultText);
    (void)cursorCallID(event.CallID);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelm::fuzz::AsText(data, size);
  const uint8_t selector = kelm::fuzz::TakeByte(text);
  switch (selector % 3) {
    case 0: opencode(text, selector / 3); break;
    case 1: qwen(text, selector / 3); break;
    default: cursor(text); break;
  }
  return 0;
}
