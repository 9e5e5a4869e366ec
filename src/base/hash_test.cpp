/*
 * Checks hashing, random bytes and hex against fixed answers and against each other. Known SHA-256
 * digests pin down the one-shot functions, which then serve as the reference for the incremental
 * hasher. Hex runs in both directions, with the exact error text for bad input.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelm {
namespace hash_test {
namespace {

TEST(HashTest, Sha256KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex) << c.in.substr(0, 10);
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.hex);
  }
}

TEST(HashTest, IncrementalMatchesOneShot) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 7 % 256));
  const std::string want = Sha256Hex(data);
  // 63, 64 and 65 put the ends of pieces around SHA-256's 64-byte block boundary.
  for (size_t chunk : {1u, 3u, 63u, 64u, 65u, 4096u}) {
    Sha256Hasher h;
    for (size_t off = 0; off < data.size(); off += chunk) {
      // substr shortens the last piece: with chunk 4096 the pieces are 4096 and 904 bytes.
      h.Update(std::string_view(data).substr(off, chunk));
    }
    EXPECT_EQ(h.HexSum(), want) << "chunk " << chunk;
    // After a sum the hasher starts afresh.
    h.Update("abc");
    EXPECT_EQ(h.HexSum(), Sha256Hex("abc"));
  }
  // The move comes in the middle of a message, so the bytes given before it must travel with the
  // state.
  Sha256Hasher moved;
  moved.Update("ab");
  Sha256Hasher other = std::move(moved);
  other.Update("c");
  EXPECT_EQ(other.HexSum(), Sha256Hex("abc"));
}

TEST(HashTest, RandomBytes) {
  EXPECT_EQ(RandomBytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string b = RandomBytes(16);
    ASSERT_EQ(b.size(), 16u);
    seen.insert(b);
  }
  // A repeat among 100 draws of 128 bits is too unlikely to happen by chance.
  EXPECT_EQ(seen.size(), 100u);
  // Every byte value turns up in a large sample: the output is not, say,
  // limited to printable characters or left partly zero.
  std::string big = RandomBytes(1 << 16);
  std::set<unsigned char> values(big.begin(), big.end());
  // In 65536 bytes each value is expected about 256 times, so chance does not explain a missing
  // one.
  EXPECT_EQ(values.size(), 256u);
}

TEST(HashTest, Hex) {
  struct Case {
    std::string bytes, hex;
  };
  // The explicit length of 4 keeps the string that starts with a NUL from ending there.
  const Case cases[] = {
      {"", ""},
      {"A", "41"},
      {std::string("\x00\x0f\xf0\xff", 4), "000ff0ff"},
      {"hello", "68656c6c6f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes), c.hex);
    EXPECT_EQ(HexDecode(c.hex).value(), c.bytes);
  }
  EXPECT_EQ(HexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");
  // "abx" has an odd length too, but its bad last byte is reported first.
  const std::pair<std::string, std::string> bad[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"ab0", "encoding/hex: odd length hex string"},
      {"abx", "encoding/hex: invalid byte: U+0078 'x'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& [in, err] : bad) {
    auto got = HexDecode(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Message(), err);
  }
}

}  // namespace
}  // namespace hash_test
}  // namespace kelm
