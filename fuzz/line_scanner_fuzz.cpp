// The bounded line reader under every agent program's output. Input: two
// bytes setting the largest line and the read chunk size, then the stream.
// Invariants: the lines read are exactly the stream's lines (line ends
// "\n" and "\r\n" removed), delivered whatever the chunking, until a line
// longer than the limit stops the reader with "token too long".

#include <string>
#include <vector>

#include "agent/line_scanner.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelm::fuzz::AsText(data, size);
  const size_t maxLine = 1 + kelm::fuzz::TakeByte(text) % 64;
  const size_t chunk = 1 + kelm::fuzz::TakeByte(text) % 17;

  size_t pos = 0;
  kelm::agent::lineScanner scanner(
      [&](char* buf, size_t n) -> kelm::Result<size_t> {
        size_t take = std::min({n, chunk, text.size() - pos});
        std::copy_n(text.data() + pos, take, buf);
        pos += take;
        return take;
      },
      /*initial=*/1, maxLine);

  std::vector<std::string_view> want = kelm::fuzz::Lines(text);
  size_t i = 0;
  while (auto line = scanner.Next()) {
    FUZZ_CHECK(i < want.size());
    std::string_view w = want[i++];
    if (w.ends_with('\r')) w.remove_suffix(1);
    FUZZ_CHECK(*line == w);
    FUZZ_CHECK(line->size() <= maxLine);
  }
  if (scanner.err()) {
    FUZZ_CHECK(scanner.err() == kelm::agent::ErrLineTooLong());
    // Only a line that cannot fit (with its line end) stops the reader.
    FUZZ_CHECK(i < want.size() && want[i].size() + 1 > maxLine);
  } else {
    FUZZ_CHECK(i == want.size());
  }
  return 0;
}
