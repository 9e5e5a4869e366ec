// The driver of a fuzz target when no fuzzing engine is linked: runs every
// file named on the command line, or found directly in a named directory,
// through the target once. CI uses it to replay the checked-in corpora (seeds
// and kept crash inputs) under the sanitizers as an ordinary test. A crash
// or a failed invariant aborts the run; the driver names the file first.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

// Larger inputs would point at a corpus that went wrong; libFuzzer's own
// default cap on generated inputs is 4 KiB.
constexpr std::uintmax_t kMaxInputBytes = std::uintmax_t(1) << 20;

int runFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxInputBytes) {
    std::fprintf(stderr, "replay: %s: %s\n", path.c_str(), ec ? ec.message().c_str() : "input too large");
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "replay: %s: read failed\n", path.c_str());
    return 1;
  }
  std::fprintf(stderr, "replay: %s\n", path.c_str());
  // A copy of exactly the input's size, so ASan sees reads past its end.
  std::vector<uint8_t> buf(data.begin(), data.end());
  LLVMFuzzerTestOneInput(buf.data(), buf.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIR...\n", argv[0]);
    return 2;
  }
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      files.push_back(arg);
    }
    if (files.empty()) {
      // A corpus that vanished must not pass as an empty replay.
      std::fprintf(stderr, "replay: %s: no inputs\n", argv[i]);
      return 1;
    }
    for (const auto& f : files) {
      if (runFile(f) != 0) return 1;
      ++inputs;
    }
  }
  std::printf("replayed %d inputs\n", inputs);
  return 0;
}
