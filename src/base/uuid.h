#pragma once
// UUIDs: every server object's id, and the daemon's own (version 7, so ids
// made later sort later).

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  UUID() : bytes_{} {}  // the nil UUID
  explicit UUID(const Bytes& b) : bytes_(b) {}

  // Random (version 4).
  static UUID NewV4();
  // Time-ordered (version 7): 48 bits of Unix milliseconds, then 12 bits of
  // sub-millisecond time, then random bits. Ids made by one process are
  // strictly increasing even within one millisecond or when the clock steps
  // back.
  static UUID NewV7();
  // Version 7 for a given time, without the ordering guarantee (tests).
  static UUID NewV7At(std::chrono::system_clock::time_point t);

  // Reads the four stored forms, hex digits in either case: 8-4-4-4-12,
  // the same in braces, the same behind "urn:uuid:" (prefix in any case),
  // and 32 bare hex digits. Errors: "invalid UUID length: 35",
  // "invalid UUID format", `invalid urn prefix: "urn:uid:x"`.
  static Result<UUID> Parse(std::string_view s);
  static bool IsValid(std::string_view s) { return Parse(s).has_value(); }

  // Lower-case canonical text.
  std::string String() const;
  int Version() const { return bytes_[6] >> 4; }
  bool IsNil() const { return *this == UUID(); }
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_;
};

}  // namespace kelm

template <>
struct std::hash<kelm::UUID> {
  size_t operator()(const kelm::UUID& u) const noexcept {
    size_t h = 0;
    for (std::uint8_t b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
