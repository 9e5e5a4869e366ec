/*
 * Exercises the client without a process: requests run on threads of their own, their lines land
 * in an in-memory sink, and the tests play the agent by passing answer lines straight to
 * handleLine. A test takes the written line from the sink before it answers, since an answer to an
 * id that is not pending is dropped. Queues put directly into the pending map, under the client's
 * lock, let matching be checked with no thread waiting. Later tests feed readLoop from a byte
 * string and run the two waiting helpers on a fake clock, which they move on once the timers are
 * known to be armed.
 */
#include "agent/hermes/hermes_client.h"
#include "support/local_checks.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::agent {
namespace hermes_client_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The agent's standard input: every line the client writes, in order.
class lineSink : public platform::Writer {
 public:
  // With fail_ set the write fails and nothing is recorded; otherwise the whole line is queued and
  // its full length reported, so the client sees no short write. Queuing does not block the
  // client's thread.
  kelm::Result<size_t> Write(std::string_view data) override {
    if (fail_) return Fail(fail_);
    lines_.try_send(std::string(data));
    return data.size();
  }
  // The next line written, waiting up to a few seconds.
  std::string Next() {
    // A line that does not come within five seconds turns into a marker text, so the test fails in
    // its comparison and does not hang.
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    auto l = lines_.recv(ctx);
    cancel();
    return l.value_or("<nothing written>");
  }
  // Counts the lines not yet taken by Next, not the total; a test that has taken its lines expects
  // zero here.
  size_t Written() const { return lines_.size(); }
  // Empty means that writes succeed. Tests change it between requests, not while one is running.
  Error fail_;

 private:
  Chan<std::string> lines_{1024};
};

struct clientFixture {
  hermesClient c;
  std::shared_ptr<lineSink> sink = std::make_shared<lineSink>();
  clientFixture() {
    c.agentStdin = sink;
    c.cfg.Logger = DiscardLogger();
  }
  // Registers a request of method under the next id without a requester
  // thread; its queue shows what was delivered.
  std::shared_ptr<Chan<rpcResult>> pend(int64_t id, const std::string& method) {
    // Room for one result lets handleLine deliver although nobody is receiving, and the queue's
    // size then tells whether it did.
    auto ch = std::make_shared<Chan<rpcResult>>(1);
    std::lock_guard l(c.mu);
    // The id is used as given and nextID is left alone, so a test that also sends real requests
    // has to pick ids those do not take.
    c.pending[id] = pendingRPC{ch, method};
    return ch;
  }
};

TEST(HermesClientTest, RequestLinesCarryConsecutiveIdsFromZero) {
  clientFixture f;
  // A request blocks until it is answered, so it runs on a second thread while this one plays the
  // agent.
  auto first = std::async(std::launch::async, [&] {
    return f.c.request(Background(), "initialize", {{"protocolVersion", 1}, {"clientInfo", {{"name", "kelm-agent-sdk"}}}});
  });
  // The outer members come in alphabetical order, while params keep the order the caller wrote:
  // protocolVersion stays ahead of clientInfo. The newline is part of the line, as it is what
  // separates messages on the pipe.
  EXPECT_EQ(f.sink->Next(),
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":1,"clientInfo":{"name":"kelm-agent-sdk"}}})"
            "\n");
  f.c.handleLine(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":1}})");
  EXPECT_EQ(first.get().value_or("<error>"), R"({"protocolVersion":1})");

  auto second = std::async(std::launch::async, [&] { return f.c.request(Background(), "session/new", nullptr); });
  // Null params are written out as null, not left away.
  EXPECT_EQ(f.sink->Next(), R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":null})"
                            "\n");
  // An answer without a jsonrpc member is accepted, and its result comes back as the text the
  // agent sent, with the angle brackets unescaped.
  f.c.handleLine(R"({"id":1,"result":{"sessionId":"s<1>"}})");
  EXPECT_EQ(second.get().value_or("<error>"), R"({"sessionId":"s<1>"})");
}

TEST(HermesClientTest, ResponseIdMatching) {
  struct Case {
    std::string id;
    int answered;  // which of the pending requests 0..4 gets it; -1 none
  } cases[] = {
      {"3", 3},       {"3.0", 3},     {"3.9", 3},  {"-0.5", 0}, {"null", 0},    {"3e0", 3},
      {"\"3\"", -1},  {"true", -1},   {"[3]", -1}, {"{}", -1},  {"7", -1},      {"1e300", -1},
      {"-1", -1},     {"18446744073709551615", -1},
  };
  // A numeric id loses its fraction toward zero: 3.9 goes to request 3 and -0.5 to request 0. Null
  // counts as 0. Text, booleans, lists and objects match nothing, even "3" in quotes. The numbers
  // 7 and -1 are readable but have no request, and 1e300 and 18446744073709551615 lie beyond a
  // signed 64-bit id.
  for (const auto& c : cases) {
    clientFixture f;
    std::vector<std::shared_ptr<Chan<rpcResult>>> chans;
    for (int i = 0; i < 5; ++i) chans.push_back(f.pend(i, "m"));
    f.c.handleLine(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"result":"r"})");
    // All five queues are looked at, so an answer given to the wrong request shows up as well as a
    // lost one.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(chans[i]->size(), i == c.answered ? 1u : 0u) << "id " << c.id << " request " << i;
    }
    std::lock_guard l(f.c.mu);
    // A matched request leaves the map, four of five remaining; an unmatched answer must leave all
    // five waiting.
    EXPECT_EQ(f.c.pending.size(), c.answered >= 0 ? 4u : 5u) << c.id;
  }
}

TEST(HermesClientTest, InvalidUTF8InALineBecomesReplacementCharacters) {
  clientFixture f;
  auto ch = f.pend(0, "m");
  f.c.handleLine("{\"id\":0,\"result\":{\"text\":\"a\xff\xfe b \xe2\x82\"}}");
  auto got = ch->try_recv();
  ASSERT_TRUE(got.has_value()) << "the line was dropped";
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Each bad byte gets a replacement of its own: two for FF and FE, and two more for E2 82, the
  // start of a three-byte character that breaks off at the closing quote. That quote is not
  // swallowed, so the line still parses.
  EXPECT_EQ(got->result, "{\"text\":\"a" + r + r + " b " + r + r + "\"}");
}

TEST(HermesClientTest, AnAnswerIsDeliveredOnce) {
  clientFixture f;
  auto ch = f.pend(0, "m");
  // The first answer removes the request from the map, so the second finds nobody to go to and the
  // first result stands.
  f.c.handleLine(R"({"id":0,"result":1})");
  f.c.handleLine(R"({"id":0,"result":2})");
  ASSERT_EQ(ch->size(), 1u);
  EXPECT_EQ(ch->try_recv()->result, "1");
}

TEST(HermesClientTest, ErrorAnswers) {
  struct Case {
    std::string name;
    std::string method;
    std::string line;
    std::string text;  // empty: a success
    // What isACPSessionNotFound and isACPHeldByProcess must say about the error; both stay
    // unchecked for a success.
    bool session_not_found;
    bool held;
  } cases[] = {
      {"session error code with data object kept as written",
       "session/load",
       R"({"id":0,"error":{"code":-32002,"message":"Session NOT found: abc","data":{"b": 1,"a":[2]}}})",
       R"(session/load: Session NOT found: abc (code=-32002, data={"b": 1,"a":[2]}))",
       true, false},
      {"same wording, other code", "session/load",
       R"({"id":0,"error":{"code":-32601,"message":"Session not found"}})",
       "session/load: Session not found (code=-32601)", false, false},
      {"phrase in the data", "session/resume",
       R"({"id":0,"error":{"code":-32603,"message":"internal","data":"No Session Found for id"}})",
       "session/resume: internal (code=-32603, data=No Session Found for id)", true, false},
      {"unknown session with code -32000", "session/load",
       R"({"id":0,"error":{"code":-32000,"message":"unknown session x"}})",
       "session/load: unknown session x (code=-32000)", true, false},
      {"text data loses its quotes", "m", R"({"id":0,"error":{"code":1,"message":"m","data":"d \"q\""}})",
       R"(m: m (code=1, data=d "q"))", false, false},
      {"null data", "m", R"({"id":0,"error":{"code":1,"message":"x","data":null}})", "m: x (code=1)", false, false},
      {"empty text data", "m", R"({"id":0,"error":{"code":1,"message":"x","data":""}})", "m: x (code=1)", false,
       false},
      {"members of the wrong type stay empty", "m", R"({"id":0,"error":{"code":"7","message":5,"data":[1]}})",
       "m:  (code=0, data=[1])", false, false},
      {"a float code does not decode", "m", R"({"id":0,"error":{"code":-32002.0,"message":"session not found"}})",
       "m: session not found (code=0)", false, false},
      {"error not an object", "m", R"({"id":0,"error":"bad"})", "m:  (code=0)", false, false},
      {"member names in another case", "m", R"({"id":0,"error":{"Code":-32002,"MESSAGE":"session not found"}})",
       "m: session not found (code=-32002)", true, false},
      {"error and result together fail", "m", R"({"id":0,"result":{},"error":{"code":2,"message":"no"}})",
       "m: no (code=2)", false, false},
      {"held by another process", "session/load",
       R"({"id":0,"error":{"code":-32603,"message":"Session is HELD BY ANOTHER PROCESS"}})",
       "session/load: Session is HELD BY ANOTHER PROCESS (code=-32603)", false, true},
      {"null error beside a result is a success", "m", R"({"id":0,"result":{"ok":true},"error":null})", "", false,
       false},
  };
  // The wording is looked for without regard to case, and for a missing session also in the data,
  // but it does not suffice alone: code -32601 with the same words is no missing session. A code
  // given as text or as -32002.0 reads as 0, so the float case is not recognised either. A message
  // that is not text becomes empty, which leaves two spaces in "m:  (code=0)".
  for (const auto& c : cases) {
    clientFixture f;
    auto ch = f.pend(0, c.method);
    f.c.handleLine(c.line);
    auto got = ch->try_recv();
    ASSERT_TRUE(got.has_value()) << c.name;
    if (c.text.empty()) {
      EXPECT_FALSE(got->err) << c.name;
      continue;
    }
    ASSERT_TRUE(got->err) << c.name;
    // The checks below get the wrapped error, since callers add context on the way up; the type
    // and its fields must still be found through the wrapping.
    Error wrapped = Wrap(got->err, "resume");
    EXPECT_EQ(got->err.Message(), c.text) << c.name;
    const acpRPCError* e = As<acpRPCError>(wrapped);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Method, c.method) << c.name;
    EXPECT_EQ(isACPSessionNotFound(wrapped), c.session_not_found) << c.name;
    EXPECT_EQ(isACPHeldByProcess(wrapped), c.held) << c.name;
  }
  // Plain errors with the right words do not count: the checks ask for an error that came from the
  // agent's answer.
  EXPECT_FALSE(isACPSessionNotFound(Error::New("session not found")));
  EXPECT_FALSE(isACPHeldByProcess(Error::New("held by another process")));
}

TEST(HermesClientTest, OtherLinesAreIgnoredOrRouted) {
  clientFixture f;
  auto ch = f.pend(0, "m");
  std::vector<std::pair<std::string, std::string>> notes;
  f.c.updates.onNotification = [&](const std::string& method, std::string_view params) {
    notes.emplace_back(method, std::string(params));
  };
  // None of these may end the waiting request. The line {"id":0} carries its id, but has no
  // result, error or method, so it is not an answer.
  for (std::string line : {"plain text", "[1,2,3]", R"({"id":0})", R"({"jsonrpc":"2.0"})", "{broken", "null"}) {
    f.c.handleLine(line);
  }
  // The params reach the callback as written, blanks included, and absent params come as an empty
  // text.
  f.c.handleLine(R"({"jsonrpc":"2.0","method":"session/update","params":{"z": 1, "a": "<"}})");
  f.c.handleLine(R"({"method":"bare"})");
  EXPECT_EQ(ch->size(), 0u);
  // The client sends no complaint about lines it cannot use.
  EXPECT_EQ(f.sink->Written(), 0u);
  EXPECT_THAT(notes, ElementsAre(std::pair<std::string, std::string>{"session/update", R"({"z": 1, "a": "<"})"},
                                 std::pair<std::string, std::string>{"bare", ""}));
}

TEST(HermesClientTest, UnservedAgentRequestsGetMethodNotFoundWithTheirOwnId) {
  clientFixture f;
  // An id together with a method makes the line a request from the agent. It must get a reply, or
  // the agent could wait for it without end.
  f.c.handleLine(R"({"jsonrpc":"2.0","id":"abc","method":"fs/read_text_file","params":{}})");
  EXPECT_EQ(f.sink->Next(),
            R"({"error":{"code":-32601,"message":"method not found: fs/read_text_file"},"id":"abc","jsonrpc":"2.0"})"
            "\n");
  // The id goes back exactly as it came: an object is allowed, and 1.50 keeps its last zero, which
  // reading it as a number would lose. A method that is not text still makes this a request, with
  // an empty name in the reply.
  f.c.handleLine(R"({"id":{"n":1.50},"method":7})");
  EXPECT_EQ(f.sink->Next(), R"({"error":{"code":-32601,"message":"method not found: "},"id":{"n":1.50},"jsonrpc":"2.0"})"
                            "\n");
}

TEST(HermesClientTest, LateAnswerAfterCancellationIsDropped) {
  clientFixture f;
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel comes from the callback that runs once the line is written, so the request is known
  // to be sent and unanswered.
  auto slow = f.c.requestAndNotifySent(ctx, "slow", nullptr, [&, cancel = cancel] { cancel(); });
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(Is(slow.error(), ErrCanceled()));
  // Takes the line of the cancelled request out of the sink, so that the next call to Next sees
  // the following request.
  f.sink->Next();
  {
    std::lock_guard l(f.c.mu);
    // A cancelled request has to remove its own entry; if it stayed, the late answer would be
    // delivered to a queue nobody reads.
    EXPECT_TRUE(f.c.pending.empty());
  }
  auto next = std::async(std::launch::async, [&] { return f.c.request(Background(), "next", nullptr); });
  // The id of the cancelled request is not used again. With id 0 reused, the late answer below
  // would be taken for the answer to "next".
  EXPECT_THAT(f.sink->Next(), ::testing::HasSubstr(R"("id":1,)"));
  f.c.handleLine(R"({"id":0,"result":"late"})");
  f.c.handleLine(R"({"id":1,"result":"mine"})");
  EXPECT_EQ(next.get().value_or("<error>"), R"("mine")");
}

TEST(HermesClientTest, PromptResultReachesCallbackBeforeTheRequestReturns) {
  clientFixture f;
  std::atomic<bool> returned{false};
  std::vector<std::tuple<std::string, std::string, bool>> seen;
  // The flag is read inside the callback, so false in the record proves that the request had not
  // returned by then. Callers can thus rely on the callback's effects once they have the result.
  f.c.updates.onPromptDone = [&](const hermesPromptResult& r) { seen.emplace_back(r.stopReason, r.modelID, returned.load()); };
  auto prompt = std::async(std::launch::async, [&] {
    auto r = f.c.request(Background(), "session/prompt", {{"prompt", nlohmann::ordered_json::array()}});
    returned = true;
    return r;
  });
  f.sink->Next();
  // The modelId is blank after trimming, so model_id is used instead, and " p:m " loses its outer
  // spaces.
  f.c.handleLine(R"({"id":0,"result":{"stopReason":"end_turn","_meta":{"modelId":"  ","model_id":" p:m "}}})");
  ASSERT_TRUE(prompt.get().has_value());
  EXPECT_THAT(seen, ElementsAre(std::make_tuple("end_turn", "p:m", false)));

  // Only prompt answers are parsed, and only object results.
  auto other = f.pend(1, "session/new");
  // The same stopReason in the answer to another method must not call the callback: what counts is
  // the method stored with the request.
  f.c.handleLine(R"({"id":1,"result":{"stopReason":"x"}})");
  auto bad = f.pend(2, "session/prompt");
  // A result that is plain text calls no callback, yet it is still delivered to the requester, as
  // the queue's size shows below.
  f.c.handleLine(R"({"id":2,"result":"done"})");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(bad->size(), 1u);
}

TEST(HermesClientTest, ClosingFailsWaitingAndLaterRequestsAtOnce) {
  clientFixture f;
  auto waiting = std::async(std::launch::async, [&] { return f.c.request(Background(), "session/prompt", nullptr); });
  // Waiting for the line makes sure the request is under way before the close; otherwise this
  // would test a later request instead of a waiting one.
  f.sink->Next();
  Error exited = Error::New("kimi process exited");
  f.c.closeAllPending(exited);
  auto w = waiting.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), exited);

  // No deadline: a request that waited for an answer would never return.
  auto later = f.c.request(Background(), "session/close", nullptr);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), exited);
  // The one line written was taken by Next above, so zero means that the later request failed
  // before it wrote anything.
  EXPECT_EQ(f.sink->Written(), 0u);
  // The first reason stays.
  f.c.closeAllPending(Error::New("other"));
  EXPECT_EQ(f.c.request(Background(), "x", nullptr).error(), exited);
}

TEST(HermesClientTest, WriteAndEncodingFailuresLeaveNothingPending) {
  clientFixture f;
  f.sink->fail_ = Error::New("broken pipe");
  auto r = f.c.request(Background(), "session/new", nullptr);
  ASSERT_FALSE(r.has_value());
  // The method is put in front of the write error, so a caller can tell which request failed.
  EXPECT_EQ(r.error().Message(), "write session/new: broken pipe");

  f.sink->fail_ = Error();
  // JSON has no NaN, so this request fails while its line is being built and the sink stays empty.
  auto bad = f.c.request(Background(), "m", {{"x", std::nan("")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(f.sink->Written(), 0u);
  std::lock_guard l(f.c.mu);
  EXPECT_TRUE(f.c.pending.empty());
  // Both failed requests used up an id, 0 and 1. Ids may have gaps, but are not handed out twice.
  EXPECT_EQ(f.c.nextID, 2);
}

TEST(HermesClientTest, ReadLoopTrimsSkipsBlankLinesAndReportsTheExit) {
  clientFixture f;
  auto ch = f.pend(0, "session/prompt");
  auto ch2 = f.pend(9, "session/new");
  std::vector<std::string> methods;
  f.c.updates.onNotification = [&](const std::string& m, std::string_view) { methods.push_back(m); };
  // Covers blanks around a message, a carriage return before the newline, empty and blank lines,
  // and a last message with no newline, which must still be handled when the input ends.
  std::string data = "  {\"method\":\"a\"}  \r\n\n   \n\t{\"id\":9,\"result\":{}}\n{\"method\":\"b\"}";
  size_t pos = 0;
  signalQueue done;
  f.c.readLoop(
      [&](char* buf, size_t n) -> kelm::Result<size_t> {
        // Gives at most four bytes a call, so a message is spread over many reads and has to be
        // put together again. When the data is used up, k is 0, which the loop takes as the end of
        // the input.
        size_t k = std::min<size_t>({n, 4, data.size() - pos});
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        return k;
      },
      "kimi", done);
  EXPECT_THAT(methods, ElementsAre("a", "b"));
  // Request 9 was answered before the input ended, so it must not receive the exit error as well.
  EXPECT_FALSE(ch2->try_recv()->err);
  auto r = ch->try_recv();
  ASSERT_TRUE(r.has_value());
  // Request 0 had no answer, so the end of the input fails it, with the name passed to readLoop in
  // the text.
  EXPECT_EQ(r->err.Message(), "kimi process exited");
  EXPECT_TRUE(done.closed());
}

// Lines whose reading depends on the record reader's rules (exact names,
// the last of repeated members, escaped names, nulls, the wrapped update
// form, blanks), each with everything the client makes of it: the methods
// seen, activity, messages and usage.
TEST(HermesClientTest, UpdateLinesReadByTheRecordRules) {
  // Places an update in a full session/update message. Cases about the outer members write their
  // whole line themselves.
  const auto upd = [](const std::string& update) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)" + update + "}}";
  };
  struct Case {
    std::string line;
    // What the callbacks saw, in order, joined by bars: the note with the method, "act" for
    // activity, then the messages, and the usage at the end if there is any.
    std::string want;
  };
  const std::string chunkA = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})";
  const std::string chunkB = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b"}})";
  // Activity is reported once there is an update other than null, even one the client cannot read,
  // such as a text. A null update or one under the name "Update" gives just the note. A finished
  // tool call that was not announced first yields an empty tool-use before its result, so a result
  // has a call to belong to. In the c8 case the diff becomes a short summary with the sizes of the
  // old and new text, "ab" and "abc", hence 2 and 3 bytes.
  const Case cases[] = {
      {upd(chunkA), "note session/update|act|text a"},
      // The last of repeated members, at every level.
      {R"({"jsonrpc":"2.0","method":"x","method":"session/update","params":{"update":)" + chunkA +
           R"(,"update":)" + chunkB + "}}",
       "note session/update|act|text b"},
      {R"({"method":"session/update","params":{"update":)" + chunkA + R"(},"params":{"update":null}})",
       "note session/update"},
      {upd(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a"},"content":{"text":"c"}})"),
       "note session/update|act|text c"},
      {upd(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a","text":"d"}})"),
       "note session/update|act|text d"},
      // Escaped names are the names they spell; names differing in case are
      // other names.
      {R"({"meth\u006fd":"session\/update","params":{"upd\u0061te":{"session\u0055pdate":"agent_thought_chunk","content":{"t\u0065xt":"e\u00e9"}}}})",
       "note session/update|act|thinking e\xC3\xA9"},
      {R"({"method":"session/update","params":{"Update":)" + chunkA + "}}", "note session/update"},
      {upd(R"({"SessionUpdate":"agent_message_chunk","content":{"text":"a"}})"), "note session/update|act"},
      {upd(R"({"sessionUpdate":"agent_message_chunk","Content":{"text":"a"}})"), "note session/update|act"},
      // The kind from "type" when "sessionUpdate" is null, not text or empty.
      {upd(R"({"sessionUpdate":null,"type":"agent_message_chunk","content":{"text":"f"}})"),
       "note session/update|act|text f"},
      {upd(R"({"sessionUpdate":7,"type":"agentMessageChunk","content":{"text":"g"}})"),
       "note session/update|act|text g"},
      {upd(R"({"sessionUpdate":"","type":"agent_message_chunk","content":{"text":"h"}})"),
       "note session/update|act|text h"},
      // The wrapped form: one name, repeated or not, escaped or not.
      {upd(R"({"agent_message_chunk":{"content":{"text":"i"}}})"), "note session/update|act|text i"},
      {upd(R"({"agent_message_chunk":{"content":{"text":"i"}},"agent_message_chunk":{"content":{"text":"j"}}})"),
       "note session/update|act|text j"},
      {upd(R"({"agent\u005fmessage_chunk":{"content":{"text":"k"}}})"), "note session/update|act|text k"},
      {upd(R"({"agent_message_chunk":{"content":{"text":"i"}},"plan":{}})"), "note session/update|act"},
      {upd(R"({"agent_message_chunk":null})"), "note session/update|act"},
      {upd(R"({"agent_message_chunk":[1]})"), "note session/update|act"},
      // Nulls, absent members and members of other types.
      {R"({"method":"session/update","params":null})", "note session/update"},
      {R"({"method":"session/update","params":[1]})", "note session/update"},
      {R"({"method":"session/update","params":{"update":"text"}})", "note session/update|act"},
      {R"({"method":null,"params":{"update":)" + chunkA + "}}", "note "},
      {R"({"method":5,"params":{"update":)" + chunkA + "}}", "note "},
      {upd(R"({"sessionUpdate":"agent_message_chunk","content":null})"), "note session/update|act"},
      {upd(R"({"sessionUpdate":"agent_message_chunk","content":{"type":null,"text":"l"}})"),
       "note session/update|act|text l"},
      {upd(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":null}})"), "note session/update|act"},
      {R"({"method":"session/notification","params":{"update":)" + chunkA + "}}", "note session/notification|act|text a"},
      // Blanks everywhere JSON allows them.
      {" \t{ \"method\" : \"session/update\" ,\r\n \"params\" : { \"update\" : { \"sessionUpdate\" : "
       "\"agent_message_chunk\" , \"content\" : { \"text\" : \"m\" } } } } ",
       "note session/update|act|text m"},
      // Text with escapes, surrogate pairs and controls.
      {upd(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"q\"\\\/\b\f\n\r\t\ud83d\ude00\u0001"}})"),
       "note session/update|act|text q\"\\/\b\f\n\r\t\xF0\x9F\x98\x80\x01"},
      // Tool calls: input from rawInput, input or parameters; results from
      // rawOutput (text or a list of text blocks), output, or the content.
      {upd(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read: a","kind":"read","rawInput":{"path":"a","n":1,"n":2}})"),
       "note session/update|act|tool-use Read c1 {\"n\":2,\"path\":\"a\"}"},
      {upd(R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"","kind":"execute","rawInput":null,"input":{"command":"ls"}})"),
       "note session/update|act|tool-use terminal c2 {\"command\":\"ls\"}"},
      {upd(R"({"sessionUpdate":"tool_call","toolCallId":"c3","title":"x","rawInput":"no"})"), "note session/update|act"},
      {upd(R"({"sessionUpdate":"tool_call_update","toolCallId":"c4","status":"completed","rawOutput":"out\n1"})"),
       "note session/update|act|tool-use  c4 {}|tool-result c4 completed out\n1"},
      {upd(R"({"sessionUpdate":"tool_call_update","toolCallId":"c5","status":"failed","rawOutput":[{"type":"text","text":"x"},{"type":"text","text":"y"}]})"),
       "note session/update|act|tool-use  c5 {}|tool-result c5 failed x\ny"},
      {upd(R"({"sessionUpdate":"tool_call_update","toolCallId":"c6","status":"completed","rawOutput":[{"type":"image"}],"output":"o"})"),
       "note session/update|act|tool-use  c6 {}|tool-result c6 completed [{\"type\":\"image\"}]"},
      {upd(R"({"sessionUpdate":"tool_call_update","toolCallId":"c7","status":"completed","rawOutput":null,"output":{"a":1}})"),
       "note session/update|act|tool-use  c7 {}|tool-result c7 completed {\"a\":1}"},
      {upd(R"({"sessionUpdate":"tool_call_update","toolCallId":"c8","status":"completed","content":[{"type":"content","content":{"type":"text","text":"p"}},{"type":"diff","path":"f","oldText":"ab","newText":"abc"},{"type":"content","content":{"type":"image","text":"no"}},{"type":"content","content":{"type":"text","text":"r"},"content":{"type":"text","text":"s"}}]})"),
       "note session/update|act|tool-use  c8 {}|tool-result c8 completed p\n--- f\n+++ f\n(edited: 2 \xE2\x86\x92 3 bytes)\ns"},
      {upd(R"({"sessionUpdate":"tool_call_update","toolCallId":"c9","status":"completed","content":{"type":"content"}})"),
       "note session/update|act"},
      {upd(R"({"sessionUpdate":"tool_call_update","toolCallId":"c10","status":"in_progress","content":[]})"),
       "note session/update|act"},
      {upd(R"({"sessionUpdate":"usage_update","usage":{"inputTokens":10,"outputTokens":"3"},"usage":{"inputTokens":12}})"),
       "note session/update|act|usage 12/0"},
  };
  // Each case starts with a new client, because tool calls and usage are carried from one line to
  // the next.
  for (const auto& c : cases) {
    clientFixture f;
    std::string got;
    const auto add = [&](const std::string& s) { got += (got.empty() ? "" : "|") + s; };
    f.c.updates.onNotification = [&](const std::string& method, std::string_view) { add("note " + method); };
    f.c.updates.onActivity = [&] { add("act"); };
    f.c.updates.onMessage = [&](const Message& m) {
      if (m.Type == MessageToolUse) {
        // nlohmann::json sorts the keys, so the input reads the same whatever order the agent
        // used: path, n, n comes out as n, path, with the last n, 2, kept.
        add(fmt::format("tool-use {} {} {}", m.Tool, m.CallID, nlohmann::json(m.Input).dump()));
      } else if (m.Type == MessageToolResult) {
        add(fmt::format("tool-result {} {} {}", m.CallID, m.Status, m.Output));
      } else {
        add(m.Type + " " + m.Content);
      }
    };
    f.c.handleLine(c.line);
    // Usage has no callback in this test and is read from the running total. In its case the
    // second usage object replaces the first as a whole, so the output count is 0 and nothing of
    // the first is added.
    if (auto u = f.c.updates.accumulatedUsage(); u != TokenUsage{}) {
      add(fmt::format("usage {}/{}", u.InputTokens, u.OutputTokens));
    }
    // Comparing one joined text checks the order of the callbacks too, and also that no further
    // one came.
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// A fake clock that counts every timer arming, so a test knows when the code
// under test has re-armed a timer before it moves time on.
class countingClock : public FakeClock {
 public:
  // Counts after the base class has armed the timer, so a test woken by the count can advance the
  // clock and be sure that the timer takes part.
  std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) override {
    auto id = FakeClock::ScheduleAfter(d, std::move(fn));
    {
      std::lock_guard l(m_);
      ++armed_;
    }
    cv_.notify_all();
    return id;
  }
  // Waits (in real time) until n armings happened in total.
  bool AwaitArmed(int n) {
    // The predicate is checked before sleeping, so an arming that happened earlier is not missed.
    // When the guard time runs out the result is false.
    std::unique_lock l(m_);
    return cv_.wait_for(l, kelm::test::kHangGuard, [&] { return armed_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Counts armings over the clock's whole life and does not go down when a timer fires or is
  // stopped. Tests therefore wait for running totals: 2 at the start, 3 after the first activity.
  int armed_ = 0;
};

TEST(QuiescenceTest, EndsAfterTheQuietPeriodRestartedByActivity) {
  countingClock clock;
  // One slot is enough for activity, which says that something happened and not how often. The
  // done queue needs no slot, as closing it is its signal.
  signalQueue activity(1), done(0);
  TimePoint start = clock.Now();
  auto waiter = std::async(std::launch::async, [&] {
    waitForACPNotificationQuiescence(Background(), &activity, &done, kACPQuiescenceQuiet, kACPQuiescenceMax, clock);
    return clock.Now();
  });
  // The first two armings are the quiet period and the maximum, both counted from the start.
  ASSERT_TRUE(clock.AwaitArmed(2));
  clock.Advance(200ms);
  ASSERT_TRUE(activity.try_send({}));
  ASSERT_TRUE(clock.AwaitArmed(3));  // the quiet timer re-armed at 200ms
  // Brings the clock to 449ms, which is past the first quiet deadline of 250ms but one short of
  // the new one, 200 + 250.
  clock.Advance(249ms);
  EXPECT_EQ(clock.PendingTimers(), 2u);  // neither timer has fired
  clock.Advance(1ms);
  EXPECT_EQ(waiter.get() - start, 450ms);
  // The wait ended by the quiet timer, so it has to stop the timer for the maximum before it
  // returns.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(QuiescenceTest, SteadyActivityIsCappedByTheMaximum) {
  countingClock clock;
  signalQueue activity(1), done(0);
  TimePoint start = clock.Now();
  std::atomic<bool> finished{false};
  auto waiter = std::async(std::launch::async, [&] {
    waitForACPNotificationQuiescence(Background(), &activity, &done, kACPQuiescenceQuiet, kACPQuiescenceMax, clock);
    finished = true;
    return clock.Now();
  });
  ASSERT_TRUE(clock.AwaitArmed(2));
  int armed = 2;
  // Activity every 100ms keeps the 250ms quiet period from running out. Nineteen rounds bring the
  // clock to 1900ms, when the quiet deadline stands at 2150ms; the last step reaches 2s, so it is
  // the maximum that ends the wait.
  for (int i = 1; i < 20; ++i) {
    clock.Advance(100ms);
    ASSERT_TRUE(activity.try_send({}));
    // Waiting for the new timer keeps the steps apart: the signal has been taken, so the next
    // try_send finds a free slot, and the quiet period counts from this round's time.
    ASSERT_TRUE(clock.AwaitArmed(++armed));
  }
  EXPECT_FALSE(finished.load());
  clock.Advance(100ms);
  EXPECT_EQ(waiter.get() - start, 2s);
}

TEST(QuiescenceTest, EndsAtOnceWhenTheReaderIsDoneOrTheContextEnds) {
  {
    FakeClock clock;
    signalQueue activity(1), done(0);
    // Closed before the call, so the wait must notice it first and return without arming anything.
    // Nobody moves this clock, so a wait that relied on its timers would hang.
    done.close();
    waitForACPNotificationQuiescence(Background(), &activity, &done, kACPQuiescenceQuiet, kACPQuiescenceMax, clock);
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    FakeClock clock;
    signalQueue activity(1);
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    // Here the context is what ends the wait. The null pointer shows that a caller without a
    // reader queue may leave it out.
    waitForACPNotificationQuiescence(ctx, &activity, nullptr, kACPQuiescenceQuiet, kACPQuiescenceMax, clock);
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    // A closed activity queue is no activity: the quiet period still ends it.
    FakeClock clock;
    signalQueue activity(1);
    // A closed queue is ready to receive at once. Taken for activity, it would restart the quiet
    // period again and again, and the wait would last until the maximum.
    activity.close();
    auto waiter = std::async(std::launch::async, [&] {
      waitForACPNotificationQuiescence(Background(), &activity, nullptr, kACPQuiescenceQuiet, kACPQuiescenceMax,
                                       clock);
    });
    ASSERT_TRUE(clock.BlockUntil(2));
    clock.Advance(250ms);
    // The five seconds are real time and just guard against a hang; the fake clock stands at
    // 250ms, where the wait has to end.
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
  }
}

TEST(PipeDrainTest, BothReadersMustFinishWithinTheGrace) {
  {
    FakeClock clock;
    signalQueue out(0), err(0);
    out.close();
    err.close();
    EXPECT_TRUE(waitForHermesPipeDrain(&out, &err, kHermesPipeDrainGrace, clock));
    // A null queue stands for a reader that was not started and counts as finished.
    EXPECT_TRUE(waitForHermesPipeDrain(nullptr, nullptr, kHermesPipeDrainGrace, clock));
    EXPECT_TRUE(waitForHermesPipeDrain(&out, nullptr, kHermesPipeDrainGrace, clock));
    // With both readers done, no timer is armed, so the usual case costs no delay.
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    FakeClock clock;
    signalQueue out(0), err(1);
    out.close();
    err.try_send({});  // a value is not the end
    auto waiter = std::async(std::launch::async,
                             [&] { return waitForHermesPipeDrain(&out, &err, kHermesPipeDrainGrace, clock); });
    // One timer covers both readers: the grace is for the two together, not for one after the
    // other.
    ASSERT_TRUE(clock.BlockUntil(1));
    // The grace is 2s: at 1999ms the timer still stands, and one more millisecond ends the wait
    // with false, as err has not been closed.
    clock.Advance(1999ms);
    EXPECT_EQ(clock.PendingTimers(), 1u);  // the grace has not run out
    clock.Advance(1ms);
    EXPECT_FALSE(waiter.get());
  }
  {
    FakeClock clock;
    signalQueue out(0), err(0);
    auto waiter = std::async(std::launch::async,
                             [&] { return waitForHermesPipeDrain(&out, &err, kHermesPipeDrainGrace, clock); });
    ASSERT_TRUE(clock.BlockUntil(1));
    // The readers may finish in either order, here the second argument first. The clock has not
    // moved, so true comes from the two closes, and the timer must be gone afterwards.
    err.close();
    out.close();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

}  // namespace
}  // namespace hermes_client_test
}  // namespace kelm::agent
