// The zip reader of self-update, fed archives from the release feed.
// Invariants: no read outside the archive (ASan), no entry larger than the
// limit asked for, and what an entry yields has the size its directory
// record declares.

#include "cli/update/self_update.h"
#include "cli/skills/zip_reader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive = kelm::fuzz::AsText(data, size);
  auto zip = kelm::cli::ZipReader::Open(archive);
  if (zip) {
    constexpr uint64_t kLimit = 1 << 20;
    int n = 0;
    for (const auto& e : zip->Entries()) {
      if (++n > 64) break;
      auto content = zip->Read(e, kLimit);
      if (content) {
        FUZZ_CHECK(content->size() <= kLimit);
        FUZZ_CHECK(content->size() == e.uncompressedSize);
      }
    }
  }
  (void)kelm::cli::extractBinaryFromZip(archive, "kelm");
  return 0;
}
