#pragma once
// Test helpers: a directory tree as text, to compare what a writer left, and
// an entry's permission bits.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/rooted_dir.h"
#include "platform/test_util.h"

namespace kelm::daemon::execenv::testing {

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits of p itself (a link is not followed); a missing entry
// fails the test and gives 0.
inline unsigned permOf(const std::filesystem::path& p) {
  auto info = platform::Lstat(p.string());
  EXPECT_TRUE(info) << p;
  return info ? info->Perm() : 0;
}

// Expects p's permission bits to be want where the system keeps mode bits;
// elsewhere only that p is there.
#define EXPECT_PERM(p, want)                                                                        \
  do {                                                                                             \
    const unsigned kelm_perm_got = ::kelm::daemon::execenv::testing::permOf(p);                    \
    if constexpr (::kelm::platform::testing::kModeBits) {                                          \
      EXPECT_EQ(kelm_perm_got, want) << (p);                                                       \
    }                                                                                              \
  } while (0)

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry below dir (links not followed) by relative path: "dir/" for
// directories, "-> target" for links, the bytes for files.
inline std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    // Lexical: relative() would resolve a link on the way to its target.
    // Generic form: "/" between names on every system.
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = readText(it->path());
    }
  }
  return out;
}

}  // namespace kelm::daemon::execenv::testing
