#include "agent/backends/claude/claude_supplement.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/line_scanner.h"
#include "agent/stream/stream_frame.h"
#include "platform/pipe.h"

namespace kelm::agent {
namespace claude_supplement_test {
namespace {

using json = nlohmann::json;

// A session over a real pipe: what the session writes is read back line by
// line, as the agent would read it.
class ClaudeSupplementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = platform::MakePipe();
    ASSERT_TRUE(p.has_value());
    reader_ = std::make_shared<platform::PipeReader>(std::move(p->read));
    input_ = std::make_shared<streamInputWriter>(std::make_shared<platform::PipeWriter>(std::move(p->write)));
    scanner_ = std::make_unique<lineScanner>([r = reader_](char* b, size_t n) { return r->Read(b, n); });
    std::tie(runCtx_, cancelRun_) = WithCancel(Background());
    session_ = std::make_unique<claudeSupplementSession>(runCtx_, clock_);
  }
  void TearDown() override {
    session_->end();
    cancelRun_();
    input_->Close();
  }

  json nextLine() {
    auto line = scanner_->Next();
    EXPECT_TRUE(line.has_value());
    return line ? json::parse(*line) : json();
  }

  static claudeControlRequest hook(const std::string& id, const std::string& event, const std::string& callbackID,
                                   const std::string& agentID = "", const std::string& parent = "") {
    json req = {{"subtype", "hook_callback"},
                {"callback_id", callbackID},
                {"input", {{"hook_event_name", event}, {"agent_id", agentID}}}};
    return claudeControlRequest{id, req.dump(), parent};
  }
  static claudeControlRequest hook(const std::string& id, const std::string& event) {
    return hook(id, event, "kelm-supplement-" + event);
  }

  // Plays one callback and returns the answer's body as the agent reads it.
  json answer(const claudeControlRequest& req) {
    auto a = session_->prepareHook(req);
    EXPECT_TRUE(a.has_value());
    if (!a) return {};
    EXPECT_FALSE(a->write(*input_));
    json line = nextLine();
    EXPECT_EQ(line["type"], "control_response");
    EXPECT_EQ(line["response"]["subtype"], "success");
    EXPECT_EQ(line["response"]["request_id"], req.requestID);
    return line["response"]["response"];
  }

  // Starts a caller and returns once its text is queued.
  std::future<Error> queue(const std::string& text, Context ctx = Background()) {
    const std::size_t before = session_->pendingCount();
    auto f = std::async(std::launch::async, [this, text, ctx] { return session_->supplement(ctx, text); });
    for (int i = 0; i < 2000 && session_->pendingCount() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(session_->pendingCount(), before + 1);
    return f;
  }

  FakeClock clock_;
  std::shared_ptr<platform::PipeReader> reader_;
  std::shared_ptr<streamInputWriter> input_;
  std::unique_ptr<lineScanner> scanner_;
  Context runCtx_;
  CancelFunc cancelRun_;
  std::unique_ptr<claudeSupplementSession> session_;
};

TEST_F(ClaudeSupplementTest, InitializeRequestAndItsAnswers) {
  struct Case {
    std::string name;
    std::string response;  // empty: never answered
    std::string error;
  };
  const std::vector<Case> cases = {
      {"accepted", R"({"request_id":"kelm-supplement-initialize","subtype":"success"})", ""},
      {"rejected", R"({"request_id":"kelm-supplement-initialize","subtype":"error","error":"no hooks"})",
       "claude supplement initialization rejected: no hooks"},
      {"unanswered", "", "claude supplement initialization: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = std::make_unique<claudeSupplementSession>(runCtx_, clock_);
    auto f = std::async(std::launch::async, [&] { return session_->initialize(*input_, kClaudeSupplementInitializeLimit); });
    auto raw = scanner_->Next();
    ASSERT_TRUE(raw.has_value());
    auto req = nlohmann::ordered_json::parse(*raw);
    EXPECT_EQ(req["type"], "control_request");
    EXPECT_EQ(req["request_id"], "kelm-supplement-initialize");
    EXPECT_EQ(req["request"]["subtype"], "initialize");
    std::vector<std::string> events;
    for (auto& [event, matchers] : req["request"]["hooks"].items()) {
      events.push_back(event);
      EXPECT_EQ(json(matchers), json::parse(R"([{"hookCallbackIds":["kelm-supplement-)" + event + R"("]}])"));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"UserPromptSubmit", "PreToolUse", "PostToolUse",
                                                "PostToolUseFailure", "Stop"}));
    // Answers to other requests and undecodable answers are not the outcome.
    session_->handleResponse(R"({"request_id":"r1","subtype":"error","error":"x"})");
    session_->handleResponse(R"({"request_id":7})");
    if (c.response.empty()) {
      ASSERT_TRUE(clock_.BlockUntil(1));
      clock_.Advance(std::chrono::seconds(3));
    } else {
      session_->handleResponse(c.response);
    }
    Error err = f.get();
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
}

TEST_F(ClaudeSupplementTest, EndWakesAWaitingInitialize) {
  auto f = std::async(std::launch::async, [&] { return session_->initialize(*input_, Duration::zero()); });
  nextLine();
  session_->end();
  EXPECT_EQ(f.get(), ErrCanceled());
}

TEST_F(ClaudeSupplementTest, TextsQueuedBeforeACallbackGoOutTogetherOldestFirst) {
  EXPECT_EQ(session_->supplement(Background(), "early").Message(), "claude turn has not started");
  EXPECT_FALSE(session_->ready());
  EXPECT_EQ(answer(hook("h1", "UserPromptSubmit")), json::object());
  EXPECT_TRUE(session_->ready());

  auto a = queue("first");
  auto b = queue("second");
  EXPECT_EQ(answer(hook("h2", "PreToolUse")),
            json::parse(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"first\n\nsecond"}})"));
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());

  // At the end of the turn a text is the reason to go on, and the turn stays open.
  auto c = queue("keep going");
  EXPECT_EQ(answer(hook("h3", "Stop")), json::parse(R"({"decision":"block","reason":"keep going"})"));
  EXPECT_FALSE(c.get());
  EXPECT_TRUE(session_->ready());

  // A Stop with nothing waiting ends the turn.
  EXPECT_EQ(answer(hook("h4", "Stop")), json::object());
  EXPECT_FALSE(session_->ready());
  EXPECT_EQ(session_->supplement(Background(), "late"), ErrCanceled());
  // A later callback opens it again.
  EXPECT_EQ(answer(hook("h5", "PostToolUse")), json::object());
  EXPECT_TRUE(session_->ready());
}

TEST_F(ClaudeSupplementTest, CallbacksThatAreNotTheMainTurnsDeliverNothing) {
  EXPECT_EQ(answer(hook("h0", "UserPromptSubmit")), json::object());
  auto pending = queue("for the main agent");
  const std::vector<claudeControlRequest> ignored = {
      hook("s1", "PreToolUse", "kelm-supplement-PreToolUse", "sub-agent-1"),
      hook("s2", "PreToolUse", "kelm-supplement-PreToolUse", "", "toolu_1"),
      hook("s3", "PreToolUse", "kelm-supplement-Stop"),
      hook("s4", "Notification", "kelm-supplement-Notification"),
  };
  for (const auto& req : ignored) {
    SCOPED_TRACE(req.requestID);
    EXPECT_EQ(answer(req), json::object());
    EXPECT_EQ(session_->pendingCount(), 1u);
  }
  // Not a hook callback at all: left to the ordinary control answer.
  EXPECT_FALSE(session_->prepareHook({"c1", R"({"subtype":"can_use_tool","tool_name":"Bash"})", ""}));
  EXPECT_FALSE(session_->prepareHook({"c2", R"({"subtype":"hook_callback","input":"text"})", ""}));
  EXPECT_EQ(answer(hook("h1", "PostToolUseFailure"))["hookSpecificOutput"]["additionalContext"], "for the main agent");
  EXPECT_FALSE(pending.get());
}

TEST_F(ClaudeSupplementTest, ACallerThatGivesUpIsNeverWritten) {
  EXPECT_EQ(answer(hook("h0", "UserPromptSubmit")), json::object());
  auto [callerCtx, cancelCaller] = WithCancel(Background());
  auto withdrawn = queue("withdrawn", callerCtx);
  auto kept = queue("kept");
  cancelCaller();
  EXPECT_EQ(withdrawn.get(), ErrCanceled());
  EXPECT_EQ(answer(hook("h1", "PreToolUse"))["hookSpecificOutput"]["additionalContext"], "kept");
  EXPECT_FALSE(kept.get());

  // A caller whose context already ended is refused before queueing.
  EXPECT_EQ(session_->supplement(callerCtx, "x"), ErrCanceled());
}

TEST_F(ClaudeSupplementTest, TextTakenIntoAnAnswerWaitsForItsWrite) {
  EXPECT_EQ(answer(hook("h0", "UserPromptSubmit")), json::object());
  auto [callerCtx, cancelCaller] = WithCancel(Background());
  auto f = queue("taken", callerCtx);
  auto a = session_->prepareHook(hook("h1", "PreToolUse"));
  ASSERT_TRUE(a.has_value());
  cancelCaller();
  // The caller gave up after the text was taken: it gets the write's outcome.
  input_->Close();
  Error writeErr = a->write(*input_);
  ASSERT_TRUE(writeErr);
  EXPECT_EQ(f.get(), writeErr);
}

TEST_F(ClaudeSupplementTest, EndingTheSessionOrTheRunCancelsWaitingTexts) {
  EXPECT_EQ(answer(hook("h0", "UserPromptSubmit")), json::object());
  auto f = queue("never");
  session_->end();
  EXPECT_EQ(f.get(), ErrCanceled());
  EXPECT_FALSE(session_->ready());
  EXPECT_EQ(session_->supplement(Background(), "after"), ErrCanceled());
  EXPECT_EQ(answer(hook("h1", "PreToolUse")), json::object());

  // The run context ending works the same without an explicit end.
  session_ = std::make_unique<claudeSupplementSession>(runCtx_, clock_);
  EXPECT_EQ(answer(hook("h2", "UserPromptSubmit")), json::object());
  auto g = queue("never either");
  cancelRun_();
  EXPECT_EQ(g.get(), ErrCanceled());
  EXPECT_EQ(session_->pendingCount(), 0u);
  EXPECT_FALSE(session_->ready());
}

}  // namespace
}  // namespace claude_supplement_test
}  // namespace kelm::agent
