/*
 * Makes and reads 16-byte ids. Both version 7 makers turn a time into one 60-bit number, fill the
 * bytes with random data and then stamp the number over the front, so a bytewise comparison looks
 * at time first. NewV7 also keeps the last number used by the process under a mutex; NewV7At does
 * not touch it. Parse strips the wrapper of a longer form and then reads the 36-character layout
 * that String writes.
 */
#include "base/uuid.h"

#include <mutex>

#include "base/gofmt.h"
#include "base/hash.h"

namespace kelm {

namespace {

constexpr char kUUIDHex[] = "0123456789abcdef";

// Puts the 60-bit time value (ms << 12 | sub-ms) and version/variant bits
// into b, whose remaining bytes are already random.
void stampV7(UUID::Bytes& b, uint64_t v) {
  uint64_t ms = v >> 12;
  auto sub = static_cast<uint16_t>(v & 0xFFF);
  // Highest byte first: byte order must equal time order for ids to sort by age.
  for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<uint8_t>(0x70 | (sub >> 8));
  b[7] = static_cast<uint8_t>(sub & 0xFF);
  // Only the top two bits are fixed (to 10); the low six stay random.
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));
}

uint64_t timeValue(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before the epoch counts as the epoch; cast to unsigned, it would become a huge value.
  if (ns < 0) ns = 0;
  auto u = static_cast<uint64_t>(ns);
  uint64_t ms = u / 1000000;
  // The sub-millisecond part scaled to 12 bits (1/4096 ms steps).
  uint64_t sub = (u % 1000000) * 4096 / 1000000;
  // 250000 ns past the millisecond gives 1024; the largest remainder, 999999, gives 4095 and still
  // fits the 12 bits.
  return (ms << 12) | sub;
}

}  // namespace

UUID UUID::NewV4() {
  Bytes b;
  FillRandom(b.data(), b.size());
  b[6] = static_cast<uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));
  return UUID(b);
}

UUID UUID::NewV7At(std::chrono::system_clock::time_point t) {
  Bytes b;
  FillRandom(b.data(), b.size());
  stampV7(b, timeValue(t));
  return UUID(b);
}

UUID UUID::NewV7() {
  static std::mutex mu;
  static uint64_t last = 0;
  uint64_t v = timeValue(std::chrono::system_clock::now());
  {
    std::lock_guard<std::mutex> lock(mu);
    // Covers both a repeated step and a clock set back. The increment may carry into the
    // milliseconds: 5 ms with sub 4095 is followed by 6 ms with sub 0.
    if (v <= last) v = last + 1;
    last = v;
  }
  // Filled outside the lock, since v alone settles the order.
  Bytes b;
  FillRandom(b.data(), b.size());
  stampV7(b, v);
  return UUID(b);
}

Result<UUID> UUID::Parse(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes b;
  if (s.size() == 32) {
    for (size_t j = 0; j < 16; ++j) {
      int hi = val(s[2 * j]), lo = val(s[2 * j + 1]);
      if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
      b[j] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return UUID(b);
  }
  if (s.size() == 36 + 9) {
    constexpr std::string_view kUrn = "urn:uuid:";
    for (size_t i = 0; i < kUrn.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrn[i]) return Fail(Errorf("invalid urn prefix: {}", Quote(s.substr(0, kUrn.size()))));
    }
    s.remove_prefix(kUrn.size());
  } else if (s.size() == 36 + 2) {
    if (s.front() != '{' || s.back() != '}') return Fail(Error::New("invalid UUID format"));
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return Fail(Errorf("invalid UUID length: {}", s.size()));
  }
  size_t j = 0;
  for (size_t i = 0; i < 36;) {
    // The digit runs between hyphens have even lengths (8, 4, 4, 4, 12), so steps of two land on
    // each hyphen and s[i + 1] stays inside the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return Fail(Error::New("invalid UUID format"));
      ++i;
      continue;
    }
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
    b[j++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return UUID(b);
}

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kUUIDHex[bytes_[i] >> 4]);
    out.push_back(kUUIDHex[bytes_[i] & 0xF]);
  }
  return out;
}

}  // namespace kelm
