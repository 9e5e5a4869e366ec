#pragma once
// SHA-256, secure random bytes and hex text, on OpenSSL's libcrypto.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::string_view bytes);
// Lower-case hex of the SHA-256 of bytes (64 characters).
std::string Sha256Hex(std::string_view bytes);

// SHA-256 over data given in pieces (files, streams).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far; the hasher then starts afresh.
  Sha256Digest Sum();
  std::string HexSum();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// n bytes from the system's secure random source. A failing source is not a
// condition callers can handle sensibly (keys and ids would be guessable), so
// the process stops with a message, as Go's crypto/rand does.
std::string RandomBytes(size_t n);
void FillRandom(void* buf, size_t n);

// Lower-case hex.
std::string HexEncode(std::string_view bytes);
template <size_t N>
std::string HexEncode(const std::array<std::uint8_t, N>& bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// Hex in either case. Errors as Go's encoding/hex: "encoding/hex: odd length
// hex string", "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view hex);

}  // namespace kelm
