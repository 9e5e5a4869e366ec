#pragma once
// A private temporary directory holding one config.toml, for the tests of
// the config.toml writers; removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/links.h"
#include "platform/rooted_dir.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv::testing {

class CodexConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-codexcfg-");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/config.toml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& content) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // nullopt when the file does not exist.
  std::optional<std::string> read() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes replace the file by rename. A hard link taken before a call
  // keeps the old inode alive (so its number cannot be reused); the path
  // still naming it afterwards proves nothing was written.
  void pin() {
    std::filesystem::remove(dir_ + "/pinned");
    ASSERT_TRUE(platform::HardLink(path_, dir_ + "/pinned"));
  }
  bool untouchedSincePin() const {
    auto a = platform::Stat(path_);
    auto b = platform::Stat(dir_ + "/pinned");
    return a && b && platform::SameFile(*a, *b);
  }

  std::string dir_;
  std::string path_;
};

}  // namespace kelm::daemon::execenv::testing
