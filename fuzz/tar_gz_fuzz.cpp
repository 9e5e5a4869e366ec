// The gzip-compressed tar reader of self-update, fed archives from the
// release feed. Invariants: no read outside the archive (ASan), the sink
// never sees more than the executable cap, and the whole-file form agrees
// with the streaming one.

#include <string>

#include "cli/update/self_update.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive = kelm::fuzz::AsText(data, size);
  std::string streamed;
  auto st = kelm::cli::extractTarGzEntry(archive, "kelm", [&](std::string_view piece) -> kelm::Status {
    streamed.append(piece);
    FUZZ_CHECK(streamed.size() <= kelm::cli::kMaxExecutableBytes);
    return {};
  });
  auto whole = kelm::cli::extractBinaryFromTarGz(archive, "kelm");
  if (st && whole) FUZZ_CHECK(*whole == streamed);
  return 0;
}
