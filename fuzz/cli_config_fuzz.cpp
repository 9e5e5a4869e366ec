// The CLI configuration file (config.json of a profile), which users edit by
// hand. Invariant: whatever decodes, written back and decoded again, is the
// same configuration, and writing it is stable.

#include "cli/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = kelm::cli::DecodeCLIConfig(kelm::fuzz::AsText(data, size));
  if (!cfg) return 0;
  std::string written = kelm::cli::EncodeCLIConfig(*cfg);
  auto back = kelm::cli::DecodeCLIConfig(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *cfg);
  FUZZ_CHECK(kelm::cli::EncodeCLIConfig(*back) == written);
  return 0;
}
