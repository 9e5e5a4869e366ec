// The terminal-report queue's stored files: reports the daemon could not
// deliver, read back after a restart from disk, where a crash or another
// program may have left anything. Invariant: a record that decodes is
// written back and decodes to the same bytes again.

#include "daemon/support/terminal_report_queue.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::daemon::support;
  auto rec = decodePersistedTerminalReport(kelm::fuzz::AsText(data, size));
  if (!rec) return 0;
  std::string written = encodePersistedTerminalReport(*rec);
  auto back = decodePersistedTerminalReport(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(encodePersistedTerminalReport(*back) == written);
  return 0;
}
