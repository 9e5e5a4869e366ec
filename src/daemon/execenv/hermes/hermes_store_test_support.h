#pragma once
// Test fixture of the Hermes store tests: a temporary HOME (so the daemon's
// profile directory and the default Hermes home lie in it), the stores'
// fake clock, and helpers to age trees and run work in child processes.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "cli/config.h"
#include "daemon/execenv/hermes/hermes_memory.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/links.h"
#include "platform/rooted_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv::testing {

class HermesStoreTest : public ::testing::Test {
 protected:
  HermesStoreTest()
      : env_({{kelm::test::kHomeVar, (tmp_.path() / "home").string()},
              {"HERMES_HOME", std::nullopt},
              {"LOCALAPPDATA", std::nullopt},
              {"KELM_TASK_CONFIG_ROOT", std::nullopt}}) {
    std::filesystem::create_directories(tmp_.path() / "home");
    setHermesStoreClockForTesting(&clock_);
  }
  ~HermesStoreTest() override { setHermesStoreClockForTesting(nullptr); }

  std::filesystem::path profileDir() const {
    auto d = cli::ProfileDir("");
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::filesystem::path(*d) : std::filesystem::path();
  }
  // The host's default Hermes home for the test's home directory, with no
  // LOCALAPPDATA.
  std::filesystem::path defaultHermesHome() const {
#ifdef _WIN32
    return tmp_.path() / "home" / "AppData" / "Local" / "hermes";
#else
    return tmp_.path() / "home" / ".hermes";
#endif
  }

  static std::chrono::system_clock::time_point mtimeOf(const std::filesystem::path& p) {
    auto info = platform::Lstat(p.string());
    EXPECT_TRUE(info) << p;
    return info ? info->mtime : std::chrono::system_clock::time_point();
  }
  // Sets the times of every entry of a tree, the top included, links not
  // followed.
  static void ageTree(const std::filesystem::path& top, std::chrono::system_clock::time_point t) {
    std::vector<std::filesystem::path> all{top};
    if (std::filesystem::is_directory(std::filesystem::symlink_status(top))) {
      for (auto it = std::filesystem::recursive_directory_iterator(top);
           it != std::filesystem::recursive_directory_iterator(); ++it) {
        all.push_back(it->path());
      }
    }
#ifdef _WIN32
    // No call sets a link's own times here; wine creates no links anyway.
    for (const auto& p : all) {
      if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p))) {
        ASSERT_TRUE(platform::Chtimes(p.string(), t, t)) << p;
      }
    }
#else
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    for (const auto& p : all) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
#endif
  }

#ifndef _WIN32
  // Runs each function in a child process of its own and returns their
  // exit codes. The children start together: each waits until every one
  // has been forked.
  static std::vector<int> runInChildren(const std::vector<std::function<int()>>& work) {
    int go[2];
    EXPECT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (const auto& fn : work) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // returns at end of file: all forked
        ::_exit(fn());
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::vector<int> codes;
    for (pid_t pid : pids) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
  }
#endif

  kelm::test::TempDir tmp_{"kelm-hermes-store-"};
  kelm::test::ScopedEnv env_;
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 55))};
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger logger_{logs_};
};

}  // namespace kelm::daemon::execenv::testing
