// The pull reader that decodes every server answer and agent event record,
// and Go's json.Compact on top of it. Invariants: the typed walk, a plain
// skip and CompactJSON agree on whether the text is one JSON value;
// compacting is idempotent; whatever nlohmann's stricter parser accepts, the
// reader accepts too.

#include <string>

#include "base/json.h"
#include "base/json_reader.h"
#include "fuzz_check.h"

namespace {

using kelm::JSONReader;

// Consumes one value through the typed calls a record decoder makes.
bool walk(JSONReader& r) {
  auto kind = r.Peek();
  if (!kind) return false;
  switch (*kind) {
    case JSONReader::Kind::kNull:
      // Peek looks at the first byte only: "nul" is no null.
      return r.TryNull();
    case JSONReader::Kind::kBool: {
      bool b = false;
      return r.Bool(b).has_value();
    }
    case JSONReader::Kind::kNumber: {
      auto raw = r.Raw();
      if (!raw) return false;
      // Each numeric reading either succeeds or fails cleanly on the literal.
      JSONReader n(*raw);
      double d = 0;
      (void)n.Double(d);
      JSONReader i(*raw);
      int64_t v = 0;
      (void)i.Int64(v);
      return true;
    }
    case JSONReader::Kind::kString: {
      std::string s;
      return r.String(s).has_value();
    }
    case JSONReader::Kind::kArray: {
      if (!r.ArrayBegin()) return false;
      for (;;) {
        auto more = r.NextElement();
        if (!more) return false;
        if (!*more) return true;
        if (!walk(r)) return false;
      }
    }
    case JSONReader::Kind::kObject: {
      if (!r.ObjectBegin()) return false;
      for (;;) {
        std::string_view key;
        auto more = r.NextMember(key);
        if (!more) return false;
        if (!*more) return true;
        if (!walk(r)) return false;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelm::fuzz::AsText(data, size);

  JSONReader typed(text);
  const bool typedOK = walk(typed) && typed.Finish().has_value();

  JSONReader skipping(text);
  const bool skipOK = skipping.Raw().has_value() && skipping.Finish().has_value();
  FUZZ_CHECK(typedOK == skipOK);

  auto compact = kelm::CompactJSON(text);
  FUZZ_CHECK(compact.has_value() == skipOK);
  if (compact) {
    auto again = kelm::CompactJSON(*compact);
    FUZZ_CHECK(again && *again == *compact);
    auto escaped = kelm::CompactJSON(text, true);
    FUZZ_CHECK(escaped.has_value());
    FUZZ_CHECK(kelm::CompactJSON(*escaped).has_value());
  }

  (void)kelm::CheckJSONDepth(text);
  // nlohmann skips a leading byte-order mark, which Go's decoder refuses.
  if (!text.starts_with("\xEF\xBB\xBF") && kelm::ParseJSON(text)) FUZZ_CHECK(skipOK);
  return 0;
}
