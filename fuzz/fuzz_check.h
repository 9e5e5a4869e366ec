#pragma once
// What every fuzz target shares: the entry point's declaration and a check
// that stops the run loudly (the engine or the replay driver then keeps the
// input that broke an invariant, as it keeps one that crashed).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Unlike assert, kept in every build type: the fuzz build is optimised.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

namespace kelm::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input's lines without their "\n", for targets that read an agent's
// output line by line (the last line may lack its line end).
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(text);
      break;
    }
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Splits off a leading selector byte, for targets that drive several readers
// from one corpus; 0 for empty input.
inline uint8_t TakeByte(std::string_view& text) {
  if (text.empty()) return 0;
  uint8_t b = static_cast<uint8_t>(text.front());
  text.remove_prefix(1);
  return b;
}

}  // namespace kelm::fuzz
