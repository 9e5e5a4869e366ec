// The codex app-server JSON-RPC reader: the program's standard output as the
// client reads it (line by line through the bounded scanner), with
// notifications, answers and server requests. Server requests are answered
// into a buffer. Input: one byte setting the line limit, then the stream.
// Invariants: no crash, no block; every answer written is one line of JSON.

#include <memory>

#include "agent/codex/codex_client.h"
#include "base/json.h"
#include "base/log.h"
#include "fuzz_check.h"
#include "platform/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::agent;
  std::string_view text = kelm::fuzz::AsText(data, size);
  const size_t maxLine = 16 + kelm::fuzz::TakeByte(text) * 16;

  codexClient client;
  client.cfg.Logger = kelm::DiscardLogger();
  auto stdinBuf = std::make_shared<kelm::platform::BufferWriter>();
  client.childStdin = stdinBuf;
  int messages = 0;
  client.onMessage = [&](const Message&) { ++messages; };
  client.onAgentMessageChunk = [](const std::string&) { return true; };
  client.acceptNotification = [](const std::string&, const nlohmann::json&) { return true; };

  size_t pos = 0;
  readCodexStdout(
      client,
      [&](char* buf, size_t n) -> kelm::Result<size_t> {
        size_t take = std::min(n, text.size() - pos);
        std::copy_n(text.data() + pos, take, buf);
        pos += take;
        return take;
      },
      maxLine);

  const std::string written = stdinBuf->String();
  for (std::string_view answer : kelm::fuzz::Lines(written)) {
    FUZZ_CHECK(kelm::ParseJSON(answer).has_value());
  }
  return 0;
}
