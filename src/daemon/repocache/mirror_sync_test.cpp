#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/naming.h"
#include "platform/process.h"
#include "support/local_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::repocache {
namespace mirror_sync_test {
namespace {

namespace fs = std::filesystem;

// Collects every log line as the daemon's text log would show it, and lets a
// test act when a given message is logged.
class LineLog : public LogHandler {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Handle(const LogRecord& record) override {
    std::string line;
    {
      std::lock_guard l(mu_);
      line = text_.Format(record);
      all_ += line;
    }
    if (onRecord) onRecord(record);
  }
  std::string All() {
    std::lock_guard l(mu_);
    return all_;
  }
  std::function<void(const LogRecord&)> onRecord;

 private:
  std::mutex mu_;
  TextHandler text_{[](std::string_view) {}, TextHandlerOptions{LogLevel::kDebug}};
  std::string all_;
};

// Runs git for the test's own set-up; fails the test on error.
std::string git(const std::vector<std::string>& args) {
  auto cmd = platform::Cmd::Command("git", args);
  auto out = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = out;
  cmd->Stderr = out;
  auto st = cmd->Run();
  EXPECT_TRUE(st) << "git " << fmt::format("{}", fmt::join(args, " ")) << ": " << out->String();
  return std::string(TrimSpace(out->String()));
}

class RepoCacheSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(tmp_.ok());
    git({"init", "-q", "--bare", "-b", "main", origin_});
    git({"init", "-q", "-b", "main", work_});
    git({"-C", work_, "remote", "add", "origin", origin_});
    commit("first");
  }

  // A new commit on origin's main; returns its id.
  std::string commit(const std::string& message) {
    git({"-C", work_, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m",
         message});
    git({"-C", work_, "push", "-q", "origin", "main"});
    return git({"-C", work_, "rev-parse", "HEAD"});
  }

  bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  }

  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp_{"kelm-repocache-"};
  test::ScopedEnv env_{{"HOME", tmp_.str()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  std::string origin_ = tmp_ / "origin.git";
  std::string work_ = tmp_ / "work";
  std::string root_ = tmp_ / "workspaces/.repos";
  std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
  Cache cache_{root_, Logger(log_)};
};

TEST_F(RepoCacheSync, ClonesWithTheRemoteTrackingLayoutAndFetchesNewCommits) {
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {{"path", origin_}, {"file URL", "file://" + origin_}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = "ws" + std::to_string(++n);
    ASSERT_TRUE(cache_.Sync(ws, {{c.url}}));
    const std::string mirror = cache_.BarePath(ws, c.url);
    EXPECT_EQ(mirror, root_ + "/" + ws + "/" + bareDirName(c.url));
    EXPECT_EQ(cache_.Lookup(ws, c.url), mirror);
#ifndef _WIN32  // Windows has no mode bits or umask to check
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/" + ws).c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
#endif

    EXPECT_EQ(git({"-C", mirror, "config", "--get-all", "remote.origin.fetch"}), kOriginFetchRefspec);
    EXPECT_EQ(git({"-C", mirror, "symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main");
    EXPECT_EQ(git({"-C", mirror, "rev-parse", "refs/remotes/origin/main"}), git({"-C", work_, "rev-parse", "HEAD"}));

    const std::string second = commit("second " + std::to_string(n));
    ASSERT_TRUE(cache_.Sync(ws, {{c.url}}));
    EXPECT_EQ(git({"-C", mirror, "rev-parse", "refs/remotes/origin/main"}), second);

    const std::string third = commit("third " + std::to_string(n));
    ASSERT_TRUE(cache_.Fetch(mirror));
    EXPECT_EQ(git({"-C", mirror, "rev-parse", "refs/remotes/origin/main"}), third);
  }
  const std::string lines = log_->All();
  EXPECT_NE(lines.find("repo cache: cloning"), std::string::npos);
  EXPECT_NE(lines.find("repo cache: fetching"), std::string::npos);
}

TEST_F(RepoCacheSync, MigratesAPlainBareMirror) {
  const std::string mirror = cache_.BarePath("ws", origin_);
  fs::create_directories(fs::path(mirror).parent_path());
  git({"clone", "-q", "--bare", origin_, mirror});
  ASSERT_EQ(cache_.Lookup("ws", origin_), mirror);
  const std::string head = commit("after the plain clone");

  ASSERT_TRUE(cache_.Sync("ws", {{origin_}}));
  EXPECT_EQ(git({"-C", mirror, "config", "--get-all", "remote.origin.fetch"}), kOriginFetchRefspec);
  EXPECT_EQ(git({"-C", mirror, "rev-parse", "refs/remotes/origin/main"}), head);
  EXPECT_EQ(git({"-C", mirror, "symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main");
}

TEST_F(RepoCacheSync, FailedCloneLeavesNoDirectory) {
  const std::string missing = tmp_ / "missing.git";
  auto st = cache_.Sync("ws", {{missing}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("git clone --bare: ")) << st.error().Message();
  EXPECT_FALSE(exists(cache_.BarePath("ws", missing)));
  EXPECT_NE(log_->All().find("repo cache: clone failed"), std::string::npos);

  // A directory without HEAD is no mirror: git refuses to clone into it, it
  // goes, and the next sync clones afresh.
  const std::string mirror = cache_.BarePath("ws", origin_);
  fs::create_directories(mirror);
  std::ofstream(mirror + "/stray") << "x";
  ASSERT_FALSE(cache_.Sync("ws", {{origin_}}));
  EXPECT_FALSE(exists(mirror));
  ASSERT_TRUE(cache_.Sync("ws", {{origin_}}));
  EXPECT_EQ(cache_.Lookup("ws", origin_), mirror);
}

TEST_F(RepoCacheSync, SkipsEmptyURLsAndStopsWithTheCauseOnceCancelled) {
  ASSERT_TRUE(cache_.Sync("ws", {{""}}));
  EXPECT_TRUE(entries(root_ + "/ws").empty());

  auto [ctx, cancel] = WithCancelCause(Background());
  const Error cause = Error::New("daemon stopping");
  log_->onRecord = [&cancel, &cause](const LogRecord& r) {
    if (r.message == "repo cache: clone failed") cancel(cause);
  };
  const std::string missing = tmp_ / "missing.git";
  auto st = cache_.SyncContext(ctx, "ws", {{""}, {missing}, {origin_}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), cause) << st.error().Message();
  EXPECT_EQ(cache_.Lookup("ws", origin_), "");
}

TEST_F(RepoCacheSync, RefusesHostileWorkspaceIdsAndURLs) {
  const auto before = entries(tmp_.str());
  for (const char* ws : {"", ".", "..", "a/b", "a\\b", "..\\..", "x\x01"}) {
    SCOPED_TRACE(Quote(ws));
    EXPECT_EQ(cache_.BarePath(ws, origin_), "");
    EXPECT_EQ(cache_.Lookup(ws, origin_), "");
    auto st = cache_.Sync(ws, {{origin_}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("invalid workspace id")) << st.error().Message();
  }
  EXPECT_EQ(entries(tmp_.str()), before);

  for (const std::string url : {"https://h.example/a\\..\\..\\x", "..\\evil", "-uhelp", "--upload-pack=touch /tmp/x",
                                "https://h.example/\x01x"}) {
    SCOPED_TRACE(Quote(url));
    if (!url.starts_with('-')) {
      EXPECT_EQ(cache_.BarePath("ws", url), "");
    }
    auto st = cache_.Sync("ws", {{url}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("invalid repository URL")) << st.error().Message();
  }
  EXPECT_TRUE(entries(root_ + "/ws").empty());
  EXPECT_EQ(entries(root_), std::vector<std::string>{"ws"});
}

TEST_F(RepoCacheSync, CredentialsReachNoLogAndNoError) {
  const std::string url = fmt::format("http://user:secret@127.0.0.1:{}/x.git", kelm::test::DeadLoopbackPort());

  auto st = cache_.Sync("ws", {{url}});
  ASSERT_FALSE(st);
  const std::string lines = log_->All();
  EXPECT_EQ(st.error().Message().find("secret"), std::string::npos) << st.error().Message();
  EXPECT_EQ(lines.find("secret"), std::string::npos) << lines;
  EXPECT_NE(lines.find("http://***@127.0.0.1"), std::string::npos) << lines;
  EXPECT_FALSE(exists(cache_.BarePath("ws", url)));
}

#ifndef _WIN32  // the stalling upload-pack is a POSIX shell pipeline
// A fetch cut while its pack streams in: git leaves the half-written pack
// below objects/pack, and the fetch removes it before it gives the mirror's
// lock back. A temporary that was there before the fetch (another git's)
// and the packs in use stay, and a later fetch completes.
TEST_F(RepoCacheSync, AFetchCutWhileThePackStreamsInLeavesNoHalfWrittenPack) {
  FakeClock clock;
  Cache cache{root_, Logger(log_), clock};
  cache.setSyncFetchTimeout(std::chrono::minutes(1));
  ASSERT_TRUE(cache.Sync("ws", {{origin_}}));
  const std::string mirror = cache.Lookup("ws", origin_);
  ASSERT_FALSE(mirror.empty());
  const std::string packDir = mirror + "/objects/pack";
  git({"-C", mirror, "repack", "-q", "-a", "-d"});  // a pack in use

  // A commit whose pack streams for a while: a few MB that do not compress.
  {
    std::mt19937 bits(161);
    std::string data(4 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(bits());
    std::ofstream(work_ + "/blob.bin", std::ios::binary) << data;
  }
  git({"-C", work_, "add", "blob.bin"});
  const std::string head = commit("a big blob");
  // An upload-pack that passes on the first part of its answer and then
  // stalls with the connection open; a pack however small, so that git
  // writes it as one.
  git({"-C", mirror, "config", "remote.origin.uploadpack",
       "sh -c 'git-upload-pack \"$1\" | dd bs=65536 count=24 status=none; exec sleep 600' upload-pack"});
  git({"-C", mirror, "config", "fetch.unpackLimit", "1"});
  std::ofstream(packDir + "/tmp_pack_another") << "another git's";
  auto isTemporary = [](const std::string& name) { return name.starts_with("tmp_"); };
  auto packs = [&] {
    auto names = entries(packDir);
    std::erase_if(names, isTemporary);
    return names;
  };
  const auto packsBefore = packs();
  ASSERT_FALSE(packsBefore.empty());

  auto sync = std::async(std::launch::async, [&] { return cache.Sync("ws", {{origin_}}); });
  ASSERT_TRUE(test::Eventually([&] {
    for (const auto& name : entries(packDir)) {
      std::error_code ec;
      if (name.starts_with("tmp_pack_") && name != "tmp_pack_another" && fs::file_size(packDir + "/" + name, ec) > 0) {
        return true;
      }
    }
    return false;
  }));
  clock.Advance(std::chrono::minutes(1));
  ASSERT_EQ(sync.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  auto st = sync.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "git fetch did not finish within 1m0s");
  auto temporaries = entries(packDir);
  std::erase_if(temporaries, [&](const std::string& n) { return !isTemporary(n); });
  EXPECT_EQ(temporaries, std::vector<std::string>{"tmp_pack_another"});
  EXPECT_EQ(packs(), packsBefore);
  EXPECT_NE(log_->All().find("repo cache: removed what a failed fetch left"), std::string::npos) << log_->All();

  git({"-C", mirror, "config", "--unset", "remote.origin.uploadpack"});
  ASSERT_TRUE(cache.Sync("ws", {{origin_}}));
  EXPECT_EQ(git({"-C", mirror, "rev-parse", "refs/remotes/origin/main"}), head);
}
#endif

TEST(RepoCacheStamp, RoundTripAndRefusedContents) {
  test::TempDir dir;
  const std::string stamp = dir / kLastUsedFile;
  EXPECT_FALSE(Cache::LastUsed(dir.str()).second);

  const auto before = std::chrono::system_clock::now();
  Cache::MarkUsed(dir.str(), nullptr);
  auto [t, ok] = Cache::LastUsed(dir.str());
  ASSERT_TRUE(ok);
  EXPECT_GE(t, before - std::chrono::seconds(1));
  EXPECT_LE(t, std::chrono::system_clock::now());
  std::ifstream in(stamp);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.ends_with("Z")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text, FormatRFC3339Nano(t));

  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {" \t2024-05-01T10:20:30.5Z\n\n", true},
      {"2024-05-01T10:20:30+02:00", true},
      {"", false},
      {"yesterday", false},
      {"2024-05-01T10:20:30Z 2024-05-02T10:20:30Z", false},
      {"2024-05-01T10:20:30Z" + std::string(300, ' '), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.content));
    std::ofstream(stamp, std::ios::trunc) << c.content;
    auto [got, valid] = Cache::LastUsed(dir.str());
    EXPECT_EQ(valid, c.ok);
    if (c.ok) {
      EXPECT_EQ(got, *ParseRFC3339(TrimSpace(c.content)));
    }
  }

  Cache::MarkUsed("", nullptr);  // nothing to stamp
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  Cache::MarkUsed(dir / "no-such-mirror", &logger);
  EXPECT_EQ(capture->Count("repo cache: write last-used stamp failed"), 1u);
}

}  // namespace
}  // namespace mirror_sync_test
}  // namespace kelm::daemon::repocache
