// The Go-compatible JSON writer, fed every document nlohmann's parser builds
// from the input. Invariants: what it writes parses back to the same
// document, in compact and indented form, and writing that again gives the
// same bytes (so re-sent records do not drift); member order is kept for
// ordered documents.

#include <string>

#include "base/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelm::fuzz::AsText(data, size);

  auto doc = kelm::ParseJSON(text);
  if (doc) {
    // NaN and infinities (an out-of-range literal parses as one) have no
    // JSON form; the writer documents null for them, so no round trip.
    auto written = kelm::MarshalJSON(*doc);
    if (written) {
      FUZZ_CHECK(*written == kelm::ToJSON(*doc));
      auto back = kelm::ParseJSON(*written);
      FUZZ_CHECK(back && *back == *doc);
      FUZZ_CHECK(kelm::ToJSON(*back) == *written);

      auto indented = kelm::ToJSON(*doc, 2);
      auto fromIndented = kelm::ParseJSON(indented);
      FUZZ_CHECK(fromIndented && *fromIndented == *doc);

      std::string reindented;
      kelm::AppendIndentedJSON(reindented, *written, 2);
      FUZZ_CHECK(reindented == indented);
    }
  }

  auto ordered = kelm::ParseOrderedJSON(text);
  FUZZ_CHECK(ordered.has_value() == doc.has_value());
  if (ordered) {
    auto written = kelm::MarshalJSON(*ordered);
    if (written) {
      auto back = kelm::ParseOrderedJSON(*written);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(kelm::ToJSON(*back) == *written);
    }
  }

  // The streaming decoder of list answers: each element is handed over and
  // dropped; it must fail or finish cleanly whatever the text.
  size_t elements = 0;
  (void)kelm::DecodeArrayMember(
      text, "issues", [] {},
      [&](nlohmann::json&&) -> kelm::Status {
        ++elements;
        return {};
      });
  return 0;
}
