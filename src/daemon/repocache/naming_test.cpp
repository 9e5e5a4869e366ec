#include "daemon/repocache/naming.h"

#include <gtest/gtest.h>

namespace kelm::daemon::repocache {
namespace repocache_naming_test {
namespace {

TEST(RepoCacheNaming, BareDirName) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://GitHub.COM:8443/Org/Repo/", "github.com%3A8443+Org+Repo.git"},
      {"https://github.com/org/repo.git", "github.com+org+repo.git"},
      {"https://github.com/org/repo", "github.com+org+repo.git"},
      {"git@github.com:org/repo.git", "github.com+org+repo.git"},
      {"https://user:secret@github.com/org/repo", "github.com+org+repo.git"},
      {"ssh://git@host.example:2222/team/sub/proj.git", "host.example%3A2222+team+sub+proj.git"},
      {"https://h.example/a%20b/c", "h.example+a b+c.git"},
      {"/srv/git/origin.git", "srv+git+origin.git"},
      {"file:///srv/git/origin.git", "file+srv+git+origin.git"},
      {"", "repo.git"},
      {"///", "repo.git"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bareDirName(c.url), c.want) << c.url;
  }
}

TEST(RepoCacheNaming, SplitHostAndPath) {
  struct Case {
    const char* url;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"https://u:p@Host:8443/a/b", "Host:8443", "a/b"},
      {"git@host:org/repo", "host", "org/repo"},
      {"host:org/repo", "host", "org/repo"},
      {"just/a/path", "", "just/a/path"},
  };
  for (const auto& c : cases) {
    auto [host, path] = splitHostAndPath(c.url);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

TEST(RepoCacheNaming, RepoNameFromURL) {
  struct Case {
    const char* url;
    const char* want;  // "" = refused
  };
  const Case cases[] = {
      {"https://github.com/org/name.git", "name"},
      {"https://github.com/org/name.git/", "name"},
      {"git@github.com:org/name", "name"},
      {"git@github.com:name.git", "name"},
      {"https://github.com/org/Name.GIT", "Name.GIT"},
      {"", "repo"},
      {"https://github.com/org/ .git", "repo"},
      {"https://github.com/org/..", ""},
      {"https://github.com/org/..\\..\\evil", ""},
      {"https://github.com/org/a\x01", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repoNameFromURL(c.url), c.want) << c.url;
  }
}

TEST(RepoCacheNaming, BranchParts) {
  EXPECT_EQ(sanitizeName("Review Bot #2"), "review-bot-2");
  EXPECT_EQ(sanitizeName("#!?"), "agent");
  EXPECT_EQ(taskKey("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), "0c1d2e3f4a5b");
}

TEST(RepoCacheNaming, PlainPathElements) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "..\\x", "a\nb", "a\x7f"}) {
    EXPECT_FALSE(isPlainPathElement(bad)) << bad;
    EXPECT_EQ(joinChild("/cache", bad), "") << bad;
  }
  for (const char* good : {"ws-1", "...git", "h%3A1+a+b.git", "a b"}) {
    EXPECT_TRUE(isPlainPathElement(good)) << good;
  }
  EXPECT_EQ(joinChild("/cache", "ws"), "/cache/ws");
  EXPECT_EQ(joinChild("/cache/", "ws"), "/cache/ws");
  EXPECT_EQ(joinChild("", "ws"), "");
}

// A Windows device name is no folder: a checkout named "CON" or "nul.txt"
// would write into the device. The POSIX rules keep such names.
TEST(RepoCacheNaming, DeviceNamesAreNoFoldersUnderWindowsRules) {
  const platform::PathRules& windows = platform::WindowsPathRules();
  const platform::PathRules& posix = platform::PosixPathRules();
  for (const char* device : {"CON", "con", "NUL", "nul.txt", "COM1", "lpt3.git.bak", "AUX", "PRN .x", "CONIN$"}) {
    SCOPED_TRACE(device);
    EXPECT_FALSE(isPlainPathElement(device, windows));
    EXPECT_TRUE(isPlainPathElement(device, posix));
    const std::string url = std::string("https://example.com/org/") + device + ".git";
    EXPECT_EQ(repoNameFromURL(url, windows), "");
    EXPECT_NE(repoNameFromURL(url, posix), "");
  }
  for (const char* name : {"console", "nullable", "COM", "com10x", "ws-1", "h%3A1+a+b.git"}) {
    EXPECT_TRUE(isPlainPathElement(name, windows)) << name;
  }
  EXPECT_EQ(repoNameFromURL("https://example.com/org/CON", windows), "");
  EXPECT_EQ(repoNameFromURL("git@example.com:org/Con.git", windows), "");
}

}  // namespace
}  // namespace repocache_naming_test
}  // namespace kelm::daemon::repocache
