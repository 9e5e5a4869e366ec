#include "daemon/task/prep/skill_bundles.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/workers/skill_bundle_cache.h"
#include "daemon/task/run/terminal_report.h"
#include "daemon/test_env.h"
#include "daemon/api/wire_codec.h"
#include "net/transport_error.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace skill_bundles_test {
namespace {

using namespace std::chrono_literals;
using kelm::test::FakeResponse;
using kelm::test::FakeServer;
using kelm::test::RecordedRequest;
using task::describeSkillBundleFailure;
using task::errSkillBundleUnavailable;
using task::formatBytes;
using task::isSkillBundleTransferFailure;
using task::proxyEnvSummary;
using task::skillBundleResolveTimeout;
using task::skillRefFromBundle;

constexpr std::string_view kResolvePath = "/api/daemon/runtimes/r1/tasks/t1/skill-bundles/resolve";

// A bundle whose hash and size are its content's own.
SkillData bundleOf(std::string id, std::string source, std::string content,
                   std::vector<std::pair<std::string, std::string>> files = {{"ref/a.md", "A"}}) {
  SkillData b{.ID = std::move(id), .Source = std::move(source), .Content = std::move(content)};
  b.Name = "Skill " + b.ID;
  for (auto& [p, c] : files) b.Files.push_back({.Path = p, .Content = c});
  SkillRefData own = skillRefFromBundle(b);
  b.Hash = own.Hash;
  b.SizeBytes = own.SizeBytes;
  return b;
}

// The reference the server would send for a bundle.
SkillRefData refOf(const SkillData& b) {
  SkillRefData r = skillRefFromBundle(b);
  r.Name = b.Name;
  return r;
}

std::string answerOf(const SkillData& b) {
  skillBundleResponse resp;
  resp.Bundles.push_back(b);
  return wire::Marshal(resp);
}

// The id a resolve request asks for.
std::string requestedID(const RecordedRequest& r) {
  return nlohmann::json::parse(r.body).at("skills").at(0).at("id").get<std::string>();
}

class SkillBundlesTest : public testing::DaemonEnvTest {
 protected:
  SkillBundlesTest() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env_.Set(v, std::nullopt);
    Config cfg;
    cfg.ServerBaseURL = server_.URL();
    cfg.DaemonID = "daemon-1";
    cfg.WorkspacesRoot = root_.str();
    d_ = New(cfg, Logger(capture_), clock_);
    // Retry pauses pass on the fake clock, so elapsed times are exact.
    savedSleep_ = setRetrySleep([this](const Context& ctx, Duration d) -> Status {
      if (ctx.Err()) return Fail(ctx.Err());
      clock_.Advance(d);
      return {};
    });
    server_.RouteFunc("POST", std::string(kResolvePath), [this](const RecordedRequest& r) {
      std::lock_guard l(mu_);
      auto it = answers_.find(requestedID(r));
      return it == answers_.end() ? FakeResponse::Text(404, "no such skill") : it->second;
    });
  }
  ~SkillBundlesTest() override {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.Stop();
    setRetrySleep(savedSleep_);
  }

  void Answer(const std::string& id, FakeResponse resp) {
    std::lock_guard l(mu_);
    answers_[id] = std::move(resp);
  }
  Task TaskWith(std::vector<SkillRefData> refs) {
    Task t;
    t.ID = "t1";
    t.RuntimeID = "r1";
    t.WorkspaceID = "ws1";
    t.Agent.emplace();
    t.Agent->SkillRefs = std::move(refs);
    t.Agent->Skills = {SkillData{.ID = "inline", .Name = "sent by the server"}};
    return t;
  }
  std::vector<std::string> Fetched() {
    std::vector<std::string> ids;
    for (const auto& r : server_.RequestsTo(kResolvePath)) ids.push_back(requestedID(r));
    return ids;
  }
  std::filesystem::path CachedFile(const SkillData& b) {
    return root_.path() / ".skill-cache" / "v1" / "ws1" / b.Source / b.ID / safeCacheSegment(b.Hash) / "bundle.json";
  }
  bool CacheEmpty() { return !std::filesystem::exists(root_.path() / ".skill-cache"); }

  FakeServer server_;
  kelm::test::TempDir root_{"kelm-skill-bundles-"};
  FakeClock clock_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d_;
  RetrySleepFunc savedSleep_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, FakeResponse> answers_;
};

TEST_F(SkillBundlesTest, MissIsFetchedAndStoredThenHitsWithoutRequest) {
  SkillData a = bundleOf("s1", "workspace", "body");
  Answer("s1", FakeResponse::Json(200, answerOf(a)));
  Task first = TaskWith({refOf(a)});
  ASSERT_TRUE(d_->ensureTaskSkillBundles(Background(), &first));
  EXPECT_EQ(first.Agent->Skills, std::vector<SkillData>{a});
  EXPECT_EQ(Fetched(), std::vector<std::string>{"s1"});
  EXPECT_TRUE(std::filesystem::is_regular_file(CachedFile(a))) << CachedFile(a);

  Task second = TaskWith({refOf(a)});
  ASSERT_TRUE(d_->ensureTaskSkillBundles(Background(), &second));
  EXPECT_EQ(second.Agent->Skills, std::vector<SkillData>{a});
  EXPECT_EQ(server_.RequestsTo(kResolvePath).size(), 1u);

  // Nothing to resolve: nothing changes, nothing is asked.
  Task none = TaskWith({});
  ASSERT_TRUE(d_->ensureTaskSkillBundles(Background(), &none));
  EXPECT_EQ(none.Agent->Skills.size(), 1u);
  Task noAgent;
  ASSERT_TRUE(d_->ensureTaskSkillBundles(Background(), &noAgent));
  EXPECT_EQ(server_.RequestsTo(kResolvePath).size(), 1u);
}

TEST_F(SkillBundlesTest, OnlyMissesAreFetchedAndOrderIsTheReferences) {
  SkillData a = bundleOf("a", "workspace", "first");
  SkillData b = bundleOf("b", "workspace", "second");
  ASSERT_TRUE(Store(d_->skillCache.get(), "ws1", a));
  Answer("b", FakeResponse::Json(200, answerOf(b)));
  Task t = TaskWith({refOf(b), refOf(a)});
  ASSERT_TRUE(d_->ensureTaskSkillBundles(Background(), &t));
  EXPECT_EQ(Fetched(), std::vector<std::string>{"b"});
  EXPECT_EQ(t.Agent->Skills, (std::vector<SkillData>{b, a}));
}

TEST_F(SkillBundlesTest, FirstFailureStopsThePassAndLeavesTheTask) {
  SkillData a = bundleOf("a", "workspace", "first");
  SkillData c = bundleOf("c", "workspace", "third");
  Answer("a", FakeResponse::Json(200, answerOf(a)));
  Answer("b", FakeResponse::Text(400, "skill revoked"));
  Answer("c", FakeResponse::Json(200, answerOf(c)));
  SkillRefData refB = refOf(bundleOf("b", "workspace", "second"));
  Task t = TaskWith({refOf(a), refB, refOf(c)});
  Task before = t;

  Status st = d_->ensureTaskSkillBundles(Background(), &t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), fmt::format("skill bundle unavailable: POST {} returned 400: skill revoked",
                                              kResolvePath));
  EXPECT_TRUE(Is(st.error(), errSkillBundleUnavailable()));
  ASSERT_NE(As<requestError>(st.error()), nullptr);
  EXPECT_EQ(task::taskRunFailureReason(st.error()), "skill_bundle_unavailable");
  EXPECT_EQ(Fetched(), (std::vector<std::string>{"a", "b"}));  // c never asked for
  EXPECT_EQ(t, before);
  EXPECT_TRUE(std::filesystem::exists(CachedFile(a)));  // kept for later tasks
}

TEST_F(SkillBundlesTest, RefusedAnswersAreNeverStored) {
  SkillData pinned = bundleOf("p1", "plugin", "v1");
  SkillData moved = bundleOf("p1", "plugin", "v2");  // self-consistent, other hash
  SkillData other = bundleOf("other", "workspace", "x");
  SkillData climbing = bundleOf("s2", "workspace", "x", {{"../escape.md", "boom"}});
  SkillData badHash = bundleOf("s3", "workspace", "x");
  badHash.Hash = "sha256:" + std::string(64, '0');
  struct Case {
    SkillRefData ref;
    SkillData served;
    std::string want;
  } cases[] = {
      {refOf(pinned), moved,
       "skill bundle unavailable: resolve skill bundle returned invalid bundle: skill_id=p1 source=plugin hash=" +
           moved.Hash},
      {refOf(bundleOf("s1", "workspace", "x")), other,
       "skill bundle unavailable: resolve skill bundle returned wrong skill: requested source=workspace id=s1, got "
       "source=workspace id=other"},
      {refOf(climbing), climbing,
       "skill bundle unavailable: resolve skill bundle returned invalid bundle: skill_id=s2 source=workspace hash=" +
           climbing.Hash},
      {refOf(bundleOf("s3", "workspace", "x")), badHash,
       "skill bundle unavailable: resolve skill bundle returned invalid bundle: skill_id=s3 source=workspace hash=" +
           badHash.Hash},
  };
  for (const auto& c : cases) {
    Answer(c.ref.ID, FakeResponse::Json(200, answerOf(c.served)));
    Task t = TaskWith({c.ref});
    Status st = d_->ensureTaskSkillBundles(Background(), &t);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(Is(st.error(), errSkillBundleUnavailable()));
    EXPECT_FALSE(isSkillBundleTransferFailure(st.error()));
    EXPECT_TRUE(CacheEmpty()) << c.want;
  }
}

TEST_F(SkillBundlesTest, NonPluginBundleNeedOnlyMatchItsOwnContent) {
  SkillData old = bundleOf("s1", "workspace", "v1");
  SkillData fresh = bundleOf("s1", "workspace", "v2");
  Answer("s1", FakeResponse::Json(200, answerOf(fresh)));
  Task t = TaskWith({refOf(old)});
  ASSERT_TRUE(d_->ensureTaskSkillBundles(Background(), &t));
  EXPECT_EQ(t.Agent->Skills, std::vector<SkillData>{fresh});
  EXPECT_TRUE(std::filesystem::exists(CachedFile(fresh)));  // under its own hash
}

TEST_F(SkillBundlesTest, StoreFailureWarnsAndTheRunGoesOn) {
  d_->skillCache->rename = [](const std::string&, const std::string&) -> Status { return Fail(Errorf("disk full")); };
  SkillData a = bundleOf("s1", "workspace", "body");
  Answer("s1", FakeResponse::Json(200, answerOf(a)));
  Task t = TaskWith({refOf(a)});
  ASSERT_TRUE(d_->ensureTaskSkillBundles(Background(), &t));
  EXPECT_EQ(t.Agent->Skills, std::vector<SkillData>{a});
  auto w = capture_->Find("skill bundle cache store failed; continuing with downloaded bundle");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->level, LogLevel::kWarn);
  EXPECT_EQ(w->Find("workspace_id")->Text(), "ws1");
  EXPECT_EQ(w->Find("skill_id")->Text(), "s1");
  EXPECT_EQ(w->Find("source")->Text(), "workspace");
  EXPECT_EQ(w->Find("hash")->Text(), a.Hash);
  EXPECT_EQ(w->Find("error")->Text(), "disk full");
}

TEST_F(SkillBundlesTest, SameSkillTwiceGetsTheBundlePutLast) {
  SkillData cached = bundleOf("s1", "workspace", "v1");
  SkillData fetched = bundleOf("s1", "workspace", "v2");
  ASSERT_TRUE(Store(d_->skillCache.get(), "ws1", cached));
  Answer("s1", FakeResponse::Json(200, answerOf(fetched)));
  Task t = TaskWith({refOf(cached), refOf(fetched)});
  ASSERT_TRUE(d_->ensureTaskSkillBundles(Background(), &t));
  EXPECT_EQ(Fetched(), std::vector<std::string>{"s1"});
  EXPECT_EQ(t.Agent->Skills, (std::vector<SkillData>{fetched, fetched}));
}

TEST_F(SkillBundlesTest, AnswerThatNeverStartsEndsAtTheSizeLimit) {
  SkillRefData ref = refOf(bundleOf("s1", "workspace", "body"));
  ref.SizeBytes = 0;  // 30 s
  server_.RouteFunc("POST", std::string(kResolvePath), [this](const RecordedRequest&) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return released_; });
    return FakeResponse::Text(500, "late");
  });
  Task t = TaskWith({ref});
  auto run = std::async(std::launch::async, [&] { return d_->ensureTaskSkillBundles(Background(), &t); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(29999ms);
  EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  Status st = run.get();
  ASSERT_FALSE(st);
  const std::string want =
      "skill bundle unavailable: network error downloading skill \"Skill s1\" (id=s1): no successful response from "
      "server after 30s overall; declared skill content size 0 B; no proxy configured (HTTPS_PROXY unset); the skill "
      "content is not at fault: ";
  EXPECT_EQ(st.error().Message().substr(0, want.size()), want) << st.error().Message();
  EXPECT_TRUE(Is(st.error(), errSkillBundleUnavailable()));
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
}

TEST_F(SkillBundlesTest, CutBodyReportsBytesOfOneAttempt) {
  SkillData a = bundleOf("s1", "workspace", "body");
  SkillRefData ref = refOf(a);
  ref.SizeBytes = 3000;
  std::string body = std::string(2000, ' ') + answerOf(a);
  Answer("s1", FakeResponse{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body,
                            .drop_after = 1500});
  Task t = TaskWith({ref});
  Status st = d_->ensureTaskSkillBundles(Background(), &t);
  ASSERT_FALSE(st);
  const std::string want =
      "skill bundle unavailable: network error downloading skill \"Skill s1\" (id=s1): received up to 1 KB of "
      "response body data in one attempt; failed after 2.5s overall; declared skill content size 3 KB; no proxy "
      "configured (HTTPS_PROXY unset); the skill content is not at fault: ";
  EXPECT_EQ(st.error().Message().substr(0, want.size()), want) << st.error().Message();
  ASSERT_NE(As<net::TransportError>(st.error()), nullptr);
  EXPECT_EQ(Fetched().size(), 3u);  // the client's two retries, inside the limit
  EXPECT_TRUE(CacheEmpty());
}

// ---- the pure pieces ----

TEST(SkillBundleText, ResolveTimeoutFollowsDeclaredSize) {
  struct {
    int64_t size;
    Duration want;
  } cases[] = {{-5, 30s},          {0, 30s},           {30 * 51200, 30s}, {31 * 51200, 31s},
               {31 * 51200 - 1, 30s}, {300 * 51200, 300s}, {301 * 51200, 300s}, {INT64_MAX, 300s}};
  for (const auto& c : cases) EXPECT_EQ(skillBundleResolveTimeout(c.size), c.want) << c.size;
}

TEST(SkillBundleText, FormatBytes) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{-1, "unknown size"}, {0, "0 B"},          {1023, "1023 B"},     {1024, "1 KB"},
               {1500, "1 KB"},       {1048575, "1024 KB"}, {1048576, "1.00 MB"}, {5 * 1048576 + 524288, "5.50 MB"}};
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

TEST(SkillBundleText, ProxySummaryNamesTheVariableNeverTheValue) {
  kelm::test::ScopedEnv env({{"HTTPS_PROXY", std::nullopt},
                             {"https_proxy", std::nullopt},
                             {"HTTP_PROXY", std::nullopt},
                             {"http_proxy", "http://user:secret@proxy:3128"}});
#ifdef _WIN32
  // Variable names are case-insensitive on Windows: each scheme has one
  // variable, found first under its upper-case name.
  EXPECT_EQ(proxyEnvSummary(), "proxy configured (HTTP_PROXY)");
  env.Set("HTTP_PROXY", " \t ");  // blanks count as unset
  EXPECT_EQ(proxyEnvSummary(), "no proxy configured (HTTPS_PROXY unset)");
  env.Set("https_proxy", "http://p:1");
  EXPECT_EQ(proxyEnvSummary(), "proxy configured (HTTPS_PROXY)");
#else
  EXPECT_EQ(proxyEnvSummary(), "proxy configured (http_proxy)");
  env.Set("HTTP_PROXY", " \t ");  // blanks count as unset
  EXPECT_EQ(proxyEnvSummary(), "proxy configured (http_proxy)");
  env.Set("https_proxy", "http://p:1");
  EXPECT_EQ(proxyEnvSummary(), "proxy configured (https_proxy)");
#endif
  env.Set("https_proxy", std::nullopt);
  env.Set("http_proxy", "  ");
  EXPECT_EQ(proxyEnvSummary(), "no proxy configured (HTTPS_PROXY unset)");
}

TEST(SkillBundleText, FailureDescriptionProgressAndDuration) {
  kelm::test::ScopedEnv env({{"HTTPS_PROXY", "http://h:1"}});
  SkillRefData ref{.ID = "s9", .Name = "Deploy \"prod\"", .SizeBytes = 2048};
  const std::string tail = "; declared skill content size 2 KB; proxy configured (HTTPS_PROXY); the skill content "
                           "is not at fault";
  const std::string head = "network error downloading skill \"Deploy \\\"prod\\\"\" (id=s9): ";
  struct {
    TransferStats stats;
    Duration elapsed;
    std::string progress;
  } cases[] = {
      {{false, 0}, 850400us, "no successful response from server after 850ms overall"},
      {{true, 1500}, 2499500us, "received up to 1 KB of response body data in one attempt; failed after 2.5s overall"},
      {{true, 0}, 60s + 250400us,
       "a successful response started but delivered no body bytes before failing after 1m0.25s overall"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeSkillBundleFailure(c.stats, c.elapsed, ref), head + c.progress + tail);
  }
}

TEST(SkillBundleText, TransferFailureClassification) {
  Error answer = newRequestError("POST", "/x", 503, "busy");
  Error cut = net::MakeTransportError(net::TransportErrorKind::kOffline, "read response body", "connection reset");
  struct {
    Error err;
    bool want;
  } cases[] = {
      {Error(), false},
      {Wrap(answer, "resolve"), false},
      {Join({answer, cut}), false},  // the server's word wins
      {Wrap(cut, "resolve"), true},
      {Wrap(ErrDeadlineExceeded(), "wait"), true},
      {Wrap(errInvalidResponseBody(), "too large"), false},
      {Errorf("resolve skill bundle: expected 1 bundle, got 2"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSkillBundleTransferFailure(c.err), c.want) << c.err.Message();
}

TEST(SkillBundleText, ReferenceFromBundleIsItsOwnManifest) {
  SkillData b = bundleOf("s1", "workspace", "body", {{"z.md", "zz"}, {"a.md", "a"}});
  SkillRefData r = skillRefFromBundle(b);
  EXPECT_EQ(r.ID, "s1");
  EXPECT_EQ(r.Source, "workspace");
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.FileCount, 2);
  EXPECT_EQ(r.SizeBytes, 4 + 2 + 1);
  ASSERT_EQ(r.Files.size(), 2u);
  EXPECT_EQ(r.Files[0].Path, "a.md");  // hashed order
  EXPECT_TRUE(validateSkillBundle(r, b));
  b.Content = "changed";
  EXPECT_FALSE(validateSkillBundle(r, b));
}

}  // namespace
}  // namespace skill_bundles_test
}  // namespace kelm::daemon
