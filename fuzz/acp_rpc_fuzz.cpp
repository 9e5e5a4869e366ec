// The Agent Client Protocol reader (hermes and the other ACP agents): the
// agent's standard output as the client reads it, with session updates,
// answers to pending requests and the agent's own requests (permission
// questions; terminals stay disabled, so no request starts a process).
// Answers go to a buffer. Input: one byte setting the line limit, then the
// stream. Invariants: no crash, no block; every answer written is one line
// of JSON; every pending request is settled once the stream ends.

#include <memory>

#include "agent/acp/acp_effort.h"
#include "agent/acp/acp_updates.h"
#include "agent/acp/acp_usage.h"
#include "agent/hermes/hermes_client.h"
#include "base/chan.h"
#include "base/json.h"
#include "base/log.h"
#include "fuzz_check.h"
#include "platform/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::agent;
  std::string_view text = kelm::fuzz::AsText(data, size);
  const size_t maxLine = 16 + kelm::fuzz::TakeByte(text) * 16;

  hermesClient client;
  client.cfg.Logger = kelm::DiscardLogger();
  client.maxLineBytes = maxLine;
  auto stdinBuf = std::make_shared<kelm::platform::BufferWriter>();
  client.agentStdin = stdinBuf;
  int messages = 0;
  client.updates.onMessage = [&](const Message&) { ++messages; };
  client.updates.onPromptDone = [](const hermesPromptResult&) {};
  // Requests the client would have sent: answers to ids 0..3 reach them.
  std::vector<std::shared_ptr<kelm::Chan<rpcResult>>> answers;
  for (const char* method : {"initialize", "session/new", "session/prompt", "session/set_model"}) {
    auto ch = std::make_shared<kelm::Chan<rpcResult>>(1);
    client.pending[client.nextID++] = pendingRPC{ch, method};
    answers.push_back(ch);
  }

  size_t pos = 0;
  signalQueue done(0);
  client.readLoop(
      [&](char* buf, size_t n) -> kelm::Result<size_t> {
        size_t take = std::min(n, text.size() - pos);
        std::copy_n(text.data() + pos, take, buf);
        pos += take;
        return take;
      },
      "fuzz-agent", done);

  FUZZ_CHECK(done.closed());
  for (auto& ch : answers) {
    auto r = ch->try_recv();
    FUZZ_CHECK(r.has_value());
    if (!r->err) {
      (void)parseACPTokenUsageSnapshot(r->result);
      (void)extractACPSessionID(r->result);
      (void)parseACPConfigOptions(r->result);
    }
  }
  const std::string written = stdinBuf->String();
  for (std::string_view answer : kelm::fuzz::Lines(written)) {
    FUZZ_CHECK(kelm::ParseJSON(answer).has_value());
  }
  return 0;
}
