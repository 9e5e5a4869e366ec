/*
 * Hashing and random bytes come from libcrypto, and a libcrypto call that fails there ends the
 * process through fatal instead of returning an error. HexDecode differs: bad text comes back as a
 * failed Result. One-shot and incremental hashing both yield a Sha256Digest, which the hex
 * variants pass to HexEncode. The incremental hasher keeps one OpenSSL context and initialises it
 * again after each sum.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kelm {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    fatal("sha-256 digest failed");
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) { return HexEncode(Sha256(bytes)); }

// Keeps OpenSSL types out of the header. State owns ctx and frees it when the hasher goes.
struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
  void reset() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) fatal("sha-256 init failed");
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) fatal("sha-256 context allocation failed");
  state_->reset();
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it. A
// moved-from hasher has a null state_, so it may only be destroyed or assigned to.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) fatal("sha-256 update failed");
}

Sha256Digest Sha256Hasher::Sum() {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1) fatal("sha-256 final failed");
  // A finalised context takes no more data until it is initialised again.
  state_->reset();
  return out;
}

std::string Sha256Hasher::HexSum() { return HexEncode(Sum()); }

void FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes its length as an int, so larger requests are filled in pieces of at most
    // INT_MAX bytes.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) fatal("secure random source failed");
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  FillRandom(out.data(), n);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A negative char would give a negative index after the shift. 0xAF yields 10 and 15, so "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto invalid = [](char c) {
    // Go names the offending byte as a rune (%#U): "U+0067 'g'", or just
    // "U+0000" when it is not printable.
    auto r = static_cast<char32_t>(static_cast<unsigned char>(c));
    std::string msg = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(r));
    if (IsPrint(r)) msg += " '" + EncodeRune(r) + "'";
    return Fail(Error::New(std::move(msg)));
  };
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  // Stops before an unpaired last digit and leaves i on it: "abc" ends with i = 2.
  for (; i + 1 < hex.size(); i += 2) {
    int hi = val(hex[i]);
    if (hi < 0) return invalid(hex[i]);
    int lo = val(hex[i + 1]);
    if (lo < 0) return invalid(hex[i + 1]);
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (hex.size() % 2 == 1) {
    // Go reports a bad last byte before the odd length.
    if (val(hex[i]) < 0) return invalid(hex[i]);
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace kelm
