#pragma once
// A JSON member kept as the exact text the server sent ("raw JSON"): the
// daemon passes it on byte for byte or hands it to the part that decodes it
// later. Empty text means absent; it is written as null where the member is
// not left out.

#include <string>

#include "base/error.h"
#include "base/json_reader.h"

namespace kelm::daemon {

struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Declares the writer and reader of one wire record (inside namespace
// kelm::daemon); the record's .cpp defines them over its member list
// (daemon/api/wire_codec.h). AppendJSON appends the record's JSON object;
// ReadJSON reads one object into a record that starts at its zero value.
#define KELM_WIRE_RECORD(T)                        \
  void AppendJSON(std::string& out, const T& v); \
  ::kelm::Status ReadJSON(::kelm::JSONReader& r, T& v);

}  // namespace kelm::daemon
