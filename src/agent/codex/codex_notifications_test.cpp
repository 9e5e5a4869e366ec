/*
 * Feeds JSON-RPC lines to a codexClient and checks what its callbacks report, mostly as one
 * ordered list of strings. A line passes through handleLine, then the turn gate by way of
 * acceptNotification, and what the gate refuses appears as a "discarded" entry. Tests that need a
 * running turn call RawTurn first, which also empties the record of the start itself. The cases
 * cover the gate, the raw and legacy dialects, completion, errors, usage, tool items and the
 * streaming of agent-message text, where the receiver may refuse a piece.
 */
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/codex/codex_client.h"
#include "base/json.h"

namespace kelm::agent {
namespace codex_notifications_test {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A client whose callbacks write one line each into `events`, so a test
// states the whole observable outcome of a sequence of lines at once.
class CodexNotify : public ::testing::Test {
 protected:
  // Reset is kept apart from SetUp so that a test can start over in its body, as the table in
  // TurnCompletionByStatus does for each case.
  void SetUp() override { Reset(); }

  // Leaves takeChunks alone, so answers queued by a test outlive a Reset.
  void Reset() {
    capture_ = std::make_shared<CaptureHandler>();
    gate_ = std::make_unique<codexTurnNotificationGate>();
    c_ = std::make_unique<codexClient>();
    events.clear();
    messages.clear();
    chunks.clear();
    // Set before any line is fed, so that tests can look up the client's log records in capture_
    // afterwards.
    c_->cfg.Logger = Logger(capture_);
    c_->onMessage = [&](const Message& m) {
      messages.push_back(m);
      // The tool is added only when there is one: a status reads "message:status", the start of a
      // command "message:tool-use:exec_command".
      events.push_back("message:" + m.Type + (m.Tool.empty() ? "" : ":" + m.Tool));
    };
    // The return value tells the client whether the piece was taken. One queued answer is used up
    // per offer: with {false, false} two offers are refused and the third is taken, because an
    // empty queue means take.
    c_->onAgentMessageChunk = [&](const std::string& t) {
      bool take = takeChunks.empty() || takeChunks.front();
      if (!takeChunks.empty()) takeChunks.erase(takeChunks.begin());
      if (take) chunks.push_back(t);
      events.push_back(take ? "chunk" : "chunk refused");
      return take;
    };
    c_->onAgentMessage = [&](const std::string& t) { events.push_back("agent-message:" + t); };
    c_->onSemanticActivity = [&](const std::string& a) { events.push_back("activity:" + a); };
    c_->onTurnDone = [&](bool aborted) { events.push_back(aborted ? "done:aborted" : "done"); };
    c_->onFinalAnswer = [&](const std::string& t) { events.push_back("final:" + t); };
    // The gate is looked up through the fixture at each call, so arming it later takes effect at
    // once.
    c_->acceptNotification = [&](const std::string& m, const json& p) { return gate_->accept(m, p); };
    c_->onDiscardedNotification = [&](const std::string& m, const json&) { events.push_back("discarded:" + m); };
  }

  // Builds a message without an "id", which is what makes it a notification in JSON-RPC, and
  // serializes it so that the client's parsing is exercised too.
  void Note(const std::string& method, const json& params) {
    c_->handleLine(ToJSON(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}));
  }
  // Opens the gate without naming a turn, for tests that want to see the effects of "turn/started"
  // or do without it.
  void Armed() { gate_->arm(); }
  // Arms the gate and starts turn `turn` in the raw dialect.
  void RawTurn(const std::string& turn = "T1") {
    Armed();
    // Names the turn to the gate and the client, and settles the dialect as "raw".
    Note("turn/started", {{"turn", {{"id", turn}}}});
    // Drops the "running" status that the start reports, so that indexes into messages begin with
    // the test's own lines. chunks and takeChunks are not touched.
    events.clear();
    messages.clear();
  }
  // Carries no turn id, so an armed gate lets it pass whatever turn was started.
  void Delta(const std::string& item, const std::string& text) {
    Note("item/agentMessage/delta", {{"itemId", item}, {"delta", text}});
  }
  void Completed(const json& item) { Note("item/completed", {{"item", item}}); }

  std::shared_ptr<CaptureHandler> capture_;
  // Declared before c_, so it is destroyed after the client whose callback uses it.
  std::unique_ptr<codexTurnNotificationGate> gate_;
  std::unique_ptr<codexClient> c_;
  // Holds the callbacks' entries in call order. An index here differs from one in messages, which
  // has entries from onMessage alone.
  std::vector<std::string> events;
  std::vector<Message> messages;
  // Only the pieces that were taken; a refused one shows up in events as "chunk refused".
  std::vector<std::string> chunks;
  std::vector<bool> takeChunks;  // answers for the next offers; empty: take
};

// Uses neither Armed nor RawTurn, so both lines must end at onDiscardedNotification and cause no
// message or activity.
TEST_F(CodexNotify, BeforeArmingEverythingIsDiscarded) {
  Note("thread/started", {{"thread", {{"id", "th"}}}});
  Note("item/started", {{"item", {{"type", "commandExecution"}, {"id", "c1"}}}});
  EXPECT_THAT(events, ElementsAre("discarded:thread/started", "discarded:item/started"));
  // The dialect was not decided by what the gate refused.
  EXPECT_EQ(c_->notificationProtocol, "unknown");
}

// With turn A running, c1 names turn B and is refused, c2 names none and passes, c3 names A and
// passes. The completion carries its turn id inside "turn" instead of "turnId", and B must be
// recognized there too.
TEST_F(CodexNotify, ItemsOfAnotherTurnAreDiscardedThoseWithoutTurnPass) {
  RawTurn("A");
  Note("item/completed", {{"turnId", "B"}, {"item", {{"type", "commandExecution"}, {"id", "c1"}}}});
  Note("item/completed", {{"item", {{"type", "commandExecution"}, {"id", "c2"}, {"aggregatedOutput", "ok"}}}});
  Note("item/completed", {{"turnId", "A"}, {"item", {{"type", "commandExecution"}, {"id", "c3"}}}});
  Note("turn/completed", {{"turn", {{"id", "B"}, {"status", "completed"}}}});
  EXPECT_THAT(events, ElementsAre("discarded:item/completed", "activity:item/completed:commandExecution:c2",
                                  "message:tool-result:exec_command", "activity:item/completed:commandExecution:c3",
                                  "message:tool-result:exec_command", "discarded:turn/completed"));
  // The first message is that of c2, because the refused c1 produced none.
  EXPECT_EQ(messages[0].CallID, "c2");
  EXPECT_EQ(messages[0].Output, "ok");
  EXPECT_FALSE(c_->turnCompleted);
}

// The th2 completion has no turn id, so the gate alone would let it pass. That events has neither
// a "done" nor a "discarded" entry for it shows that the thread is checked separately. Lines
// without a threadId, such as the one RawTurn sends, still pass.
TEST_F(CodexNotify, AnotherThreadIsDroppedSilently) {
  c_->setThreadID("th1");
  Note("item/started", {{"threadId", "th2"}, {"item", {{"type", "commandExecution"}, {"id", "c1"}}}});
  RawTurn();
  Note("turn/completed", {{"threadId", "th2"}, {"turn", {{"status", "completed"}}}});
  Note("item/started", {{"threadId", "th1"}, {"item", {{"type", "commandExecution"}, {"id", "c1"}}}});
  EXPECT_THAT(events, ElementsAre("activity:item/started:commandExecution:c1", "message:tool-use:exec_command"));
}

// Arms the gate by hand, since RawTurn would clear the very status message checked here.
TEST_F(CodexNotify, TurnStartedSetsTheTurnAndReportsRunning) {
  c_->setThreadID("th1");
  Armed();
  Note("turn/started", {{"turn", {{"id", "T9"}}}});
  EXPECT_EQ(c_->notificationProtocol, "raw");
  EXPECT_EQ(c_->activeTurnID(), "T9");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Type, "status");
  EXPECT_EQ(messages[0].Status, "running");
  EXPECT_EQ(messages[0].SessionID, "th1");
}

// A failed turn counts as done, not aborted; the failure shows only in the turn error, which falls
// back to "codex turn failed" when the payload has no message. The cases without an id rely on the
// gate passing a completion that names no turn.
TEST_F(CodexNotify, TurnCompletionByStatus) {
  struct Case {
    json turn;
    const char* done;
    const char* turnError;
  };
  const Case cases[] = {
      {{{"id", "T1"}, {"status", "completed"}}, "done", ""},
      {{{"id", "T1"}, {"status", "interrupted"}}, "done:aborted", ""},
      {{{"status", "cancelled"}}, "done:aborted", ""},
      {{{"status", "canceled"}}, "done:aborted", ""},
      {{{"status", "aborted"}}, "done:aborted", ""},
      {{{"status", "failed"}}, "done", "codex turn failed"},
      {{{"status", "failed"}, {"error", {{"message", "quota exceeded"}}}}, "done", "quota exceeded"},
      {{{"status", 7}}, "done", ""},  // a status of another type reads as empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn.dump());
    // Needed for each case: a client counts one completion only, and the first turn error stays.
    Reset();
    RawTurn("T1");
    Note("turn/completed", {{"turn", c.turn}});
    EXPECT_THAT(events, ElementsAre(c.done));
    EXPECT_EQ(c_->getTurnError(), c.turnError);
    // The completion ends the active turn, but the turn that usage belongs to must still be known
    // afterwards.
    EXPECT_EQ(c_->activeTurnID(), "");
    EXPECT_EQ(c_->usageTurnID(), "T1");
  }
}

// Both completions are logged, so the second one does reach the handler and is dropped there, not
// by the gate. It adds no second "done", and usage stays at 5 rather than growing to 10.
TEST_F(CodexNotify, OnlyTheFirstCompletionCounts) {
  RawTurn();
  c_->setTurnError("unsupported codex app-server request: x");
  Note("turn/completed", {{"turn", {{"id", "T1"}, {"status", "failed"}, {"usage", {{"input_tokens", 5}}}}}});
  Note("turn/completed", {{"turn", {{"id", "T1"}, {"status", "interrupted"}, {"usage", {{"input_tokens", 5}}}}}});
  EXPECT_THAT(events, ElementsAre("done"));
  EXPECT_EQ(capture_->Count("codex turn/completed received"), 2u);
  EXPECT_EQ(c_->getTurnError(), "unsupported codex app-server request: x");  // the first error stays
  EXPECT_EQ(c_->getUsage().InputTokens, 5);
}

// Four notifications give three activities: the one with an empty message is passed over. A
// retried error leaves the turn error empty. The string "no" is not a boolean, so that error
// counts as terminal and sets "out of credits", which "later" does not replace.
TEST_F(CodexNotify, ErrorNotifications) {
  RawTurn();
  Note("error", {{"error", {{"message", "stream disconnected"}}}, {"willRetry", true}});
  EXPECT_EQ(c_->getTurnError(), "");
  Note("error", {{"message", "out of credits"}, {"willRetry", "no"}});
  Note("error", {{"error", {{"message", ""}}}});
  Note("error", {{"message", "later"}});
  EXPECT_THAT(events, ElementsAre("activity:error:retry", "activity:error:terminal", "activity:error:terminal"));
  EXPECT_EQ(c_->getTurnError(), "out of credits");
  auto rec = capture_->Find("codex error notification");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("message")->Text(), "stream disconnected");
  EXPECT_EQ(rec->Find("will_retry")->Text(), "true");
}

// The update fits the active turn and passes the armed gate, yet is dropped because it does not
// settle the dialect itself. After "thread/started" has done so, the same update counts, and the
// 10 comes from "last", not the 50 from "total".
TEST_F(CodexNotify, TokenUpdateBeforeTheDialectIsKnownIsDropped) {
  Armed();
  c_->setActiveTurnID("T1");
  json update = {{"turnId", "T1"},
                 {"tokenUsage", {{"total", {{"inputTokens", 50}}}, {"last", {{"inputTokens", 10}}}}}};
  Note("thread/tokenUsage/updated", update);
  EXPECT_EQ(c_->notificationProtocol, "unknown");
  EXPECT_EQ(c_->getUsage().InputTokens, 0);
  Note("thread/started", {{"thread", {{"id", "th"}}}});
  Note("thread/tokenUsage/updated", update);
  EXPECT_EQ(c_->notificationProtocol, "raw");
  EXPECT_EQ(c_->getUsage().InputTokens, 10);
}

// The client is already on "raw" when the first legacy event arrives. From then on the raw
// "item/started" and "turn/completed" leave no entry, while legacy events are told apart by the
// type in "msg", whether or not the method has a suffix. The empty agent_message is silent too.
// Unlike in the raw dialect, the abort after task_complete is still reported.
TEST_F(CodexNotify, ALegacyEventSwitchesForGood) {
  RawTurn();
  Note("codex/event/task_started", {{"msg", {{"type", "task_started"}}}});
  Note("item/started", {{"item", {{"type", "commandExecution"}, {"id", "c1"}}}});
  Note("turn/completed", {{"turn", {{"status", "completed"}}}});
  Note("codex/event", {{"msg", {{"type", "exec_command_begin"}, {"call_id", "k1"}, {"command", "ls -la"}}}});
  Note("codex/event", {{"msg", {{"type", "exec_command_end"}, {"call_id", "k1"}, {"output", "total 0"}}}});
  Note("codex/event", {{"msg", {{"type", "agent_message"}, {"message", "Done."}}}});
  Note("codex/event", {{"msg", {{"type", "agent_message"}, {"message", ""}}}});
  Note("codex/event", {{"msg", {{"type", "task_complete"}, {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}}}});
  Note("codex/event", {{"msg", {{"type", "turn_aborted"}}}});
  EXPECT_EQ(c_->notificationProtocol, "legacy");
  EXPECT_THAT(events, ElementsAre("message:status", "message:tool-use:exec_command",
                                  "message:tool-result:exec_command", "message:text", "agent-message:Done.", "done",
                                  "done:aborted"));
  EXPECT_EQ(messages[1].Input.at("command"), "ls -la");
  EXPECT_EQ(messages[2].Output, "total 0");
  EXPECT_EQ(c_->getUsage().InputTokens, 12);
  EXPECT_EQ(c_->getUsage().OutputTokens, 3);
}

// The changes are keyed by path and listed with b.txt first, but come out with a.txt first because
// JSON objects are kept sorted. In the records "type" becomes "kind" and "unified_diff" becomes
// "diff".
TEST_F(CodexNotify, LegacyPatchEvents) {
  Armed();
  json changes = {{"b.txt", {{"type", "update"}, {"unified_diff", "@@ -1 +1 @@"}}},
                  {"a.txt", {{"type", "add"}, {"content", "hi\n"}}}};
  Note("codex/event", {{"msg", {{"type", "patch_apply_begin"}, {"call_id", "p1"}, {"changes", changes}}}});
  Note("codex/event", {{"msg",
                        {{"type", "patch_apply_end"},
                         {"call_id", "p1"},
                         {"success", false},
                         {"changes", changes},
                         {"stderr", "  hunk failed\n"}}}});
  Note("codex/event", {{"msg", {{"type", "patch_apply_end"}, {"status", "inProgress"}}}});
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(ToJSON(json(messages[0].Input)),
            R"({"changes":[{"content":"hi\n","kind":"add","path":"a.txt"},)"
            R"({"diff":"@@ -1 +1 @@","kind":"update","path":"b.txt"}]})");
  // Without a status, success=false gives "failed"; the two changes give the count, and the stderr
  // text is trimmed before it goes on its own line.
  EXPECT_EQ(messages[1].Output, "failed (2 files)\nhunk failed");
  EXPECT_THAT(messages[1].Output, StartsWith("failed"));
  EXPECT_EQ(messages[1].Status, "");
  // Without changes there is no file count, so the status stands alone.
  EXPECT_EQ(messages[2].Output, "in_progress");
}

// Each item yields an activity entry, and the tool items a message after it. The reasoning item
// has no message, and params without an item still count as activity of type "unknown". A blank
// MCP tool name falls back to "mcp_tool", while the later completion uses its own "read".
TEST_F(CodexNotify, RawItems) {
  RawTurn();
  Note("item/started", {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", {"ls"}}}}});
  Note("item/started", {{"item", {{"type", "fileChange"},
                                  {"id", "f1"},
                                  {"changes", {{{"path", "n.go"}, {"kind", "add"}, {"diff", "package n\n"}}}}}}});
  Note("item/completed", {{"item", {{"type", "fileChange"}, {"id", "f1"}, {"status", "completed"}, {"changes", json::array()}}}});
  Note("item/started", {{"item", {{"type", "mcpToolCall"}, {"id", "m1"}, {"tool", "  "}, {"server", "files"},
                                  {"arguments", {{"token", "Bearer abcdefghijklmnop"}}}}}});
  Note("item/completed", {{"item", {{"type", "mcpToolCall"}, {"id", "m1"}, {"tool", "read"}, {"status", "inProgress"}}}});
  Note("item/started", {{"item", {{"type", "reasoning"}, {"id", "r1"}}}});
  Note("item/started", json::object());
  EXPECT_THAT(events, ElementsAre("activity:item/started:commandExecution:c1", "message:tool-use:exec_command",
                                  "activity:item/started:fileChange:f1", "message:tool-use:patch_apply",
                                  "activity:item/completed:fileChange:f1", "message:tool-result:patch_apply",
                                  "activity:item/started:mcpToolCall:m1", "message:tool-use:mcp_tool",
                                  "activity:item/completed:mcpToolCall:m1", "message:tool-result:read",
                                  "activity:item/started:reasoning:r1", "activity:item/started:unknown"));
  EXPECT_EQ(messages[0].Input.at("command"), "");  // not a string
  // The "diff" of an added file is its plain text and therefore ends up as "content".
  EXPECT_EQ(ToJSON(json(messages[1].Input)), R"({"changes":[{"content":"package n\n","kind":"add","path":"n.go"}]})");
  EXPECT_EQ(messages[2].Output, "completed");
  // The secret in the arguments is masked before the message reaches the receiver.
  EXPECT_EQ(ToJSON(json(messages[3].Input)), R"({"arguments":{"token":"Bearer [REDACTED]"},"server":"files"})");
  EXPECT_EQ(messages[4].Status, "in_progress");
  EXPECT_EQ(messages[4].Output, "in_progress");
}

// An empty type is replaced by a word, whereas an empty id takes its colon with it.
TEST(CodexItemActivity, Describe) {
  EXPECT_EQ(describeCodexItemProgressActivity("item/started", "commandExecution", "c1"),
            "item/started:commandExecution:c1");
  EXPECT_EQ(describeCodexItemProgressActivity("item/completed", "", "c1"), "item/completed:unknown:c1");
  EXPECT_EQ(describeCodexItemProgressActivity("item/started", "", ""), "item/started:unknown");
}

// ---- agent-message streaming ----

TEST_F(CodexNotify, FirstDeltaAtOnceTheRestAtCompletion) {
  RawTurn();
  Delta("m1", "A");
  Delta("m1", "B");
  Delta("m1", "C");
  EXPECT_THAT(chunks, ElementsAre("A"));
  Completed({{"type", "agentMessage"}, {"id", "m1"}, {"text", "ABC"}, {"phase", "final_answer"}});
  EXPECT_THAT(chunks, ElementsAre("A", "BC"));
  EXPECT_THAT(events, ::testing::Contains("agent-message:ABC"));
  EXPECT_EQ(events.back(), "final:ABC");
  EXPECT_TRUE(c_->agentMessageStreams.empty());
  // Nothing more comes at the turn's end.
  Note("turn/completed", {{"turn", {{"status", "completed"}}}});
  EXPECT_THAT(chunks, ElementsAre("A", "BC"));
}

// After the refusal takeChunks is empty, so an offer made for "B" would have been taken. That
// chunks is still empty shows that "B" only joined the pending text. Nothing was delivered, so
// completion offers all of "AB".
TEST_F(CodexNotify, ARefusedFirstDeltaIsOfferedWithTheRest) {
  RawTurn();
  takeChunks = {false};
  Delta("m1", "A");
  Delta("m1", "B");
  EXPECT_THAT(chunks, IsEmpty());
  Completed({{"type", "agentMessage"}, {"id", "m1"}, {"text", "AB"}});
  EXPECT_THAT(chunks, ElementsAre("AB"));
}

// Completion offers "BC", the completed text after the delivered "A", and is refused; so is the
// offer at the turn's end. The stream must outlive both, or the text would be lost. The explicit
// flush is the third offer, is taken, and removes the entry.
TEST_F(CodexNotify, ARefusedPieceStaysPendingUntilAFlush) {
  RawTurn();
  Delta("m1", "A");
  Delta("m1", "B");
  takeChunks = {false, false};
  Completed({{"type", "agentMessage"}, {"id", "m1"}, {"text", "ABC"}});  // "BC" refused
  Note("turn/completed", {{"turn", {{"status", "completed"}}}});          // refused again
  EXPECT_THAT(chunks, ElementsAre("A"));
  ASSERT_EQ(c_->agentMessageStreams.count("m1"), 1u);
  c_->flushAgentMessageDeltas();
  EXPECT_THAT(chunks, ElementsAre("A", "BC"));
  EXPECT_TRUE(c_->agentMessageStreams.empty());
}

// The "x" is delivered and no longer counts. Two pieces of 204800 bytes make 409600, below the
// limit of 524288; the last 114688 bytes reach it exactly, so the comparison must include
// equality.
TEST_F(CodexNotify, LargePendingTextIsOfferedAtOnce) {
  RawTurn();
  Delta("m1", "x");
  std::string piece(200 * 1024, 'y');
  Delta("m1", piece);
  Delta("m1", piece);
  EXPECT_EQ(chunks.size(), 1u);
  Delta("m1", std::string(kCodexAgentMessageFlushBytes - 2 * piece.size(), 'z'));  // exactly the limit
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].size(), kCodexAgentMessageFlushBytes);
  EXPECT_TRUE(c_->agentMessageStreams.at("m1").pending.empty());
}

// "Goodbye" does not begin with the delivered "Hello", which cannot be taken back, so the pending
// " there" is still offered and the mismatch is logged. The 5 delivered bytes are "Hello" alone,
// without the pending text.
TEST_F(CodexNotify, CompletionThatDoesNotContinueTheDeliveredText) {
  RawTurn();
  Delta("m1", "Hello");
  Delta("m1", " there");
  Completed({{"type", "agentMessage"}, {"id", "m1"}, {"text", "Goodbye"}});
  EXPECT_THAT(chunks, ElementsAre("Hello", " there"));
  auto rec = capture_->Find("codex agent-message delta did not match completed text");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("item_id")->Text(), "m1");
  EXPECT_EQ(rec->Find("delivered_bytes")->Text(), "5");
  EXPECT_EQ(rec->Find("completed_bytes")->Text(), "7");
}

// An item without deltas is offered whole. An empty completed text does not discard the pending
// "Q", and it gives no final answer in spite of the phase.
TEST_F(CodexNotify, CompletionWithoutDeltasAndEmptyCompletion) {
  RawTurn();
  Completed({{"type", "agentMessage"}, {"id", "new"}, {"text", "Whole"}});
  Delta("m2", "P");
  Delta("m2", "Q");
  Completed({{"type", "agentMessage"}, {"id", "m2"}, {"text", ""}, {"phase", "final_answer"}});
  EXPECT_THAT(chunks, ElementsAre("Whole", "P", "Q"));
  EXPECT_THAT(events, ::testing::Not(::testing::Contains(StartsWith("final:"))));
  EXPECT_THAT(events, ::testing::Contains("agent-message:Whole"));
  EXPECT_TRUE(c_->agentMessageStreams.empty());
}

// With no receiver to refuse it, the first piece becomes a text message. A delta without an item
// id or without text is ignored, which is why there is just one message.
TEST_F(CodexNotify, WithoutAChunkReceiverPiecesBecomeTextMessages) {
  c_->onAgentMessageChunk = nullptr;
  RawTurn();
  Delta("m1", "A");
  Delta("", "ignored");
  Delta("m1", "");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Type, "text");
  EXPECT_EQ(messages[0].Content, "A");
}

// "A" and "C" go out at once as the first deltas of their items, while "B" and "D" wait for m1. No
// completion follows, so the end of the output is the last chance to offer "BD". The blank lines
// between the messages must do no harm.
TEST_F(CodexNotify, TheEndOfOutputOffersWhatIsPending) {
  RawTurn();
  std::string out = R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"A"}})"
                    "\n\n  "
                    R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"B"}})"
                    "\n"
                    R"({"method":"item/agentMessage/delta","params":{"itemId":"m2","delta":"C"}})"
                    "\n"
                    R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"D"}})"
                    "\n";
  std::size_t pos = 0;
  // Hands out at most n bytes per call. Once all of the text is consumed k is 0, which the reader
  // takes as the end of the output.
  readCodexStdout(*c_, [&](char* buf, size_t n) -> kelm::Result<size_t> {
    size_t k = std::min(n, out.size() - pos);
    std::copy_n(out.data() + pos, k, buf);
    pos += k;
    return k;
  });
  EXPECT_THAT(chunks, ElementsAre("A", "C", "BD"));
  EXPECT_EQ(c_->getProcessErr(), errCodexProcessExited());
}

}  // namespace
}  // namespace codex_notifications_test
}  // namespace kelm::agent
