/*
 * Checks codexClient from both ends of its pipe without starting a process: requests go out
 * through a fake standard input, and answers come back as text passed to `handleLine` or through a
 * fake read function given to `readCodexStdout`. A test answers in one of two ways. Either
 * `onLine` replies inside the write itself, or the request runs on a `std::async` thread while the
 * test waits for the written line and then sends an answer, a cancellation, a clock step or the
 * end of the process. The later tests cover thread start and resume, lifecycle log records, the
 * exact JSON of the parameters, and the small state setters.
 */
#include "agent/codex/codex_client.h"

#include <future>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace kelm::agent {
namespace codex_client_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The server end of the client's standard input: keeps every line, hands each
// to the test through `written`, and may answer at once on the writing thread
// (before the client starts to wait).
class scriptedServer : public platform::Writer {
 public:
  // Runs on whichever thread makes the client write. The lock covers only the recorded lists and
  // is released before `onLine`, because a callback may feed the client a line that makes it write
  // again, and `std::mutex` cannot be locked twice by one thread.
  kelm::Result<size_t> Write(std::string_view data) override {
    std::string line(data);
    EXPECT_TRUE(line.ends_with("\n")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per write: " << line;
    line.pop_back();
    json msg = json::parse(line, nullptr, false);
    {
      std::lock_guard l(mu);
      // Recorded before the failure check, so that `Attempted` also counts writes that fail.
      // Answers to server requests have no method and are recorded as an empty string.
      attempted.push_back(msg.value("method", ""));
      if (failWrites) return Fail(Errorf("broken pipe"));
      lines.push_back(line);
    }
    // Sent before `onLine` runs and before the write returns. Whoever receives the message knows
    // that the line was written, not that the requester has begun to wait.
    written.try_send(msg);
    if (onLine) onLine(msg);
    return data.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
  std::vector<std::string> Attempted() {
    std::lock_guard l(mu);
    return attempted;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> attempted;  // methods, also of failed writes
  bool failWrites = false;
  Chan<json> written{256};
  // Tests set this, like `failWrites`, before they start the request that is to meet it; `mu` does
  // not cover the assignment.
  std::function<void(const json&)> onLine;
};

// Pastes `result` in as raw JSON, so a string result must bring its own quotes, as in
// `R"("late")"`. The doubled braces are fmt escapes: id 1 and `{}` give
// `{"jsonrpc":"2.0","id":1,"result":{}}`.
std::string answerLine(int64_t id, std::string_view result) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result);
}

// A deadline that only guards against a hang; requester threads call it too.
Context Guard() {
  // The cancel functions are stored and not called, so a guard ends by its 10 s deadline alone.
  // The list is shared between the test thread and requester threads, hence the lock.
  static std::mutex mu;
  static std::vector<CancelFunc> keep;
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  std::lock_guard l(mu);
  keep.push_back(cancel);
  return ctx;
}

// Holds one client wired to one scripted server. `capture_` is not replaced by `SetUp`, so after a
// second call in the same test the log still holds the earlier records, while request ids,
// recorded lines and `onLine` start afresh.
class CodexClientTest : public ::testing::Test {
 protected:
  // Also called again inside table tests: a fresh client and server.
  void SetUp() override {
    server_ = std::make_shared<scriptedServer>();
    client_ = std::make_unique<codexClient>();
    client_->cfg.Logger = Logger(capture_);
    client_->childStdin = server_;
  }
  // Lets a test act while a request is in flight on another thread. If the guard runs out, the
  // test is marked failed and a null value is returned, so the caller goes on instead of hanging.
  json NextWritten() {
    auto v = server_->written.recv(Guard());
    EXPECT_TRUE(v.has_value()) << "nothing written in time";
    return v.value_or(json());
  }

  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<scriptedServer> server_ = std::make_shared<scriptedServer>();
  std::unique_ptr<codexClient> client_;
};

TEST_F(CodexClientTest, NumbersRequestsFromOneAndWritesCompactLines) {
  // The answer reaches the client while `request` is still inside its write, so the client has to
  // know the id as pending before it writes. Notifications carry no id and are left unanswered;
  // each result repeats its id, which shows that answers reach the right caller.
  server_->onLine = [&](const json& m) {
    if (m.contains("id")) client_->handleLine(answerLine(m["id"], R"({"echo":)" + m["id"].dump() + "}"));
  };
  auto r1 = client_->request(Guard(), "initialize", codexInitializeParams());
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  EXPECT_EQ(*r1, R"({"echo":1})");
  client_->notify("initialized");
  auto r2 = client_->request(Guard(), "turn/steer", {{"threadId", "t<1>"}});
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2, R"({"echo":2})");
  EXPECT_THAT(server_->Lines(),
              ElementsAre(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"kelm-agent-sdk",)"
                          R"("title":"Tevalon Agent SDK","version":"0.2.0"},"capabilities":{"experimentalApi":true}}})",
                          R"({"jsonrpc":"2.0","method":"initialized"})",
                          R"({"jsonrpc":"2.0","id":2,"method":"turn/steer","params":{"threadId":"t\u003c1\u003e"}})"));
}

TEST_F(CodexClientTest, DeadlineDependsOnTheMethod) {
  // The rows show how a limit is chosen. `thread/start` and `thread/resume` use the thread value,
  // then the handshake value, then 60s: {10s, 20s} gives 20s, {45s, 0s} gives 45s, {0s, 0s} gives
  // 60s. `thread/name/set` and `turn/start` use the handshake value even when a thread value is
  // set. `turn/steer` and `turn/interrupt` get no deadline. An empty `text` means that the message
  // is not compared.
  struct Case {
    Duration handshake, thread;
    const char* method;
    Duration want;  // zero: no deadline
    const char* text;
  };
  const Case cases[] = {
      {0s, 0s, "initialize", 30s, "codex app-server handshake timeout: initialize did not respond after 30s"},
      {0s, 0s, "thread/start", 60s, "codex app-server handshake timeout: thread/start did not respond after 1m0s"},
      {45s, 0s, "thread/start", 45s, "codex app-server handshake timeout: thread/start did not respond after 45s"},
      {45s, 0s, "turn/start", 45s, ""},
      {0s, 0s, "thread/resume", 60s, ""},
      {10s, 20s, "thread/resume", 20s, ""},
      {10s, 20s, "thread/name/set", 10s, ""},
      {200ms, 0s, "initialize", 200ms, "codex app-server handshake timeout: initialize did not respond after 200ms"},
      {10s, 20s, "turn/steer", 0s, ""},
      {10s, 20s, "turn/interrupt", 0s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    SetUp();
    FakeClock clock;
    ExecOptions opts;
    opts.HandshakeTimeout = c.handshake;
    opts.ThreadHandshakeTimeout = c.thread;
    auto t = codexClientTimeouts(opts);
    client_->handshakeTimeout = t.handshake;
    client_->threadHandshakeTimeout = t.threadHandshake;
    client_->clock = &clock;
    // The extra cancel layer is what ends the rows without a deadline, since no timer would ever
    // finish them. The thread captures its own copy of the context.
    auto [ctx, cancel] = WithCancel(Guard());
    auto fut = std::async(std::launch::async, [&, ctx = ctx] { return client_->request(ctx, c.method, json::object()); });
    (void)NextWritten();
    if (c.want == 0s) {
      EXPECT_EQ(clock.PendingTimers(), 0u);
      cancel();
      auto r = fut.get();
      ASSERT_FALSE(r.has_value());
      // A cancelled request is not a transport error: the caller gave up, and nothing was learned
      // about the state of the connection.
      EXPECT_EQ(r.error(), ErrCanceled());
      EXPECT_FALSE(isCodexTransportError(r.error()));
      continue;
    }
    // Wait until the request has set its timer; moving the clock earlier would find nothing to
    // fire. The step returned by `AdvanceToNext` is then the very timeout that the client chose.
    ASSERT_TRUE(clock.BlockUntil(1));
    EXPECT_EQ(clock.AdvanceToNext(), c.want);
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    const auto* e = As<codexHandshakeTimeoutError>(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->Method, c.method);
    EXPECT_EQ(e->Timeout, c.want);
    if (*c.text) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
    // The timeout matches the general deadline error and yet counts as a transport error, whereas
    // a bare `ErrDeadlineExceeded` does not, as `ContextErrors` checks.
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
    EXPECT_TRUE(isCodexTransportError(r.error()));
    // The late answer finds nothing waiting; the next request gets its own.
    client_->handleLine(answerLine(1, R"("late")"));
    // The client is new in each row, so the request that timed out had id 1 and this one gets id
    // 2. Had the late answer been kept and given to the next caller, the result would be "late".
    server_->onLine = [&](const json& m) { client_->handleLine(answerLine(m["id"], R"("fresh")")); };
    client_->clock = &RealClock();
    auto next = client_->request(Guard(), "turn/steer", json::object());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, R"("fresh")");
    cancel();
  }
}

TEST_F(CodexClientTest, MalformedAndStrayAnswersAreDropped) {
  auto fut = std::async(std::launch::async, [&] { return client_->request(Guard(), "turn/steer", json::object()); });
  (void)NextWritten();
  // Each line is unusable in its own way: not JSON, not an object, an id that is a string, a
  // float, unknown or null, and lastly the right id with neither result nor error. If any of them
  // completed the request, the error text expected below would not appear.
  for (const char* line : {"warming up", R"(["an array"])", R"({"jsonrpc":"2.0","id":"1","result":{}})",
                           R"({"id":1.0,"result":{}})", R"({"id":99,"result":{}})", R"({"id":null,"result":{}})",
                           R"({"id":1})"}) {
    client_->handleLine(line);
  }
  // Both members: the error decides.
  client_->handleLine(R"({"jsonrpc":"2.0","id":1,"result":{"a":1},"error":{"code":-32000,"message":"bad"}})");
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "turn/steer: bad (code=-32000)");
  EXPECT_FALSE(isCodexTransportError(r.error()));
}

TEST_F(CodexClientTest, ErrorMembersOfTheWrongTypeReadAsEmpty) {
  struct Case {
    const char* answer;
    std::string want;  // error text, or "ok:" and the result
  };
  // A wrongly typed code reads as 0 and a wrongly typed message as empty, which explains the two
  // spaces in `turn/steer:  (code=0)`. The request still fails, because an `error` member of the
  // wrong type is an error all the same; only null counts as absent and lets the result through.
  const Case cases[] = {
      {R"({"id":ID,"error":{"code":"x","message":5}})", "turn/steer:  (code=0)"},
      {R"({"id":ID,"error":"boom"})", "turn/steer:  (code=0)"},
      {R"({"id":ID,"error":{"code":7,"message":"m","data":1}})", "turn/steer: m (code=7)"},
      {R"({"id":ID,"error":null,"result":{"ok":true}})", R"(ok:{"ok":true})"},
  };
  for (const auto& c : cases) {
    server_->onLine = [&](const json& m) {
      std::string a = c.answer;
      // The same client serves every row, so the ids go up and the placeholder is filled from the
      // request. Every answer must contain `ID`, otherwise `replace` throws on the failed `find`.
      a.replace(a.find("ID"), 2, m["id"].dump());
      client_->handleLine(a);
    };
    auto r = client_->request(Guard(), "turn/steer", json::object());
    EXPECT_EQ(r ? "ok:" + *r : r.error().Message(), c.want) << c.answer;
  }
}

// The server relays bytes from files and tools: a line with bytes that are
// not UTF-8 is read with U+FFFD for each of them, not dropped (which left the
// request waiting until its deadline).
TEST_F(CodexClientTest, InvalidUTF8InALineBecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string answer;
    std::string want;  // error text, or "ok:" and the result
  };
  // Replacement goes by byte, not by sequence: the cut-off three-byte character `\xe2\x82` gives
  // two replacement characters, just like the unrelated bytes `\xff\xfe`. A lone `\xc3` before a
  // space gives one, and the space survives.
  const Case cases[] = {
      {"{\"id\":ID,\"result\":{\"text\":\"a\xff\xfe b \xe2\x82\"}}", "ok:{\"text\":\"a" + r + r + " b " + r + r + "\"}"},
      {"{\"id\":ID,\"error\":{\"code\":7,\"message\":\"bad \xc3 byte\"}}", "turn/steer: bad " + r + " byte (code=7)"},
  };
  for (const auto& c : cases) {
    server_->onLine = [&](const json& m) {
      std::string a = c.answer;
      a.replace(a.find("ID"), 2, m["id"].dump());
      client_->handleLine(a);
    };
    // Shorter than the usual guard, so that a dropped line shows up after 2 s as a deadline error
    // in place of the expected text.
    auto [ctx, cancel] = WithTimeout(Background(), 2s);
    auto r2 = client_->request(ctx, "turn/steer", json::object());
    cancel();
    EXPECT_EQ(r2 ? "ok:" + *r2 : r2.error().Message(), c.want);
  }
}

TEST_F(CodexClientTest, ProcessEndFailsWaitingAndLaterRequestsWithoutWriting) {
  auto fut = std::async(std::launch::async, [&] { return client_->request(Guard(), "turn/start", json::object()); });
  (void)NextWritten();
  // An empty cause yields exactly `errCodexProcessExited`; a real cause is appended to its text,
  // as the reader test shows with "boom".
  client_->markProcessExited(Error());
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), errCodexProcessExited());
  EXPECT_EQ(r.error().Message(), "codex process exited");

  client_->markProcessExited(Errorf("second"));  // the first cause stays
  EXPECT_EQ(client_->getProcessErr(), errCodexProcessExited());
  EXPECT_TRUE(client_->processDone()->closed());
  auto later = client_->request(Guard(), "turn/interrupt", json::object());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), errCodexProcessExited());
  // Only the first request reached the pipe. The later one failed on the stored process error
  // before any write.
  EXPECT_EQ(server_->Attempted().size(), 1u);
}

TEST_F(CodexClientTest, AnAnswerReadBeforeTheEndIsStillReturned) {
  // Answer and end arrive together, before the requester waits: whichever the
  // wait sees first, the answer wins.
  for (int i = 0; i < 50; ++i) {
    // Both events are already in place when the wait begins, so one lucky choice would prove
    // little; repeating with a fresh client makes a wrong preference likely to show.
    SetUp();
    server_->onLine = [&](const json& m) {
      client_->handleLine(answerLine(m["id"], R"({"turn":{"id":"u1"}})"));
      client_->markProcessExited(Error());
    };
    auto r = client_->request(Guard(), "turn/start", json::object());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, R"({"turn":{"id":"u1"}})");
  }
}

TEST_F(CodexClientTest, ContextErrors) {
  auto [done, cancel] = WithCancel(Background());
  cancel();
  // A context that has already ended is noticed before the write, so the server sees no attempt at
  // all. In the next case the write is attempted and its failure is wrapped with the method name.
  auto r = client_->request(done, "initialize", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrCanceled());
  EXPECT_TRUE(server_->Attempted().empty());

  server_->failWrites = true;
  auto w = client_->request(Guard(), "initialize", json::object());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "write initialize: broken pipe");
  EXPECT_TRUE(isCodexTransportError(w.error()));

  auto [ctx, cancel2] = WithCancelCause(Background());
  // A cancellation that carries a cause is reported as that cause, and only a plain one as
  // `ErrCanceled`. This keeps a handshake timeout recognisable when it reaches a request through
  // its context.
  cancel2(Error::Make<codexHandshakeTimeoutError>("initialize", 1s));
  EXPECT_NE(As<codexHandshakeTimeoutError>(codexRequestContextError(ctx)), nullptr);
  auto [plain, cancel3] = WithCancel(Background());
  cancel3();
  EXPECT_EQ(codexRequestContextError(plain), ErrCanceled());

  // These lines fix which errors count as transport errors, the distinction by which a failed
  // resume may or may not fall back to a new thread. Wrapping does not hide a process exit, and an
  // error that merely reads like a server refusal does not count.
  EXPECT_FALSE(isCodexTransportError(Error()));
  EXPECT_FALSE(isCodexTransportError(ErrDeadlineExceeded()));
  EXPECT_TRUE(isCodexTransportError(Wrap(errCodexProcessExited(), "turn")));
  EXPECT_FALSE(isCodexTransportError(Errorf("thread/resume: gone (code=-32600)")));
}

TEST_F(CodexClientTest, ReaderEndsTheProcessWithTheReadError) {
  // A blank line, then the answer, then a failing read. The blank line must not stop the reader,
  // and the answer must be delivered before the read error ends the process; otherwise the waiting
  // request would fail.
  std::vector<std::string> chunks = {"  \n", answerLine(1, "{}") + "\n"};
  auto fut = std::async(std::launch::async, [&] { return client_->request(Guard(), "turn/steer", json::object()); });
  (void)NextWritten();
  readCodexStdout(*client_, [&](char* buf, size_t n) -> kelm::Result<size_t> {
    if (chunks.empty()) return Fail(Errorf("boom"));
    std::string c = chunks.front();
    chunks.erase(chunks.begin());
    EXPECT_LE(c.size(), n);
    std::copy(c.begin(), c.end(), buf);
    return c.size();
  });
  EXPECT_TRUE(fut.get().has_value());
  Error e = client_->getProcessErr();
  EXPECT_EQ(e.Message(), "codex process exited: boom");
  EXPECT_TRUE(Is(e, errCodexProcessExited()));

  codexClient other;
  // 100 bytes without a newline against a limit of 16: the reader must give up instead of
  // buffering on, and it records the reason as the process error.
  std::string big(100, 'x');
  readCodexStdout(
      other,
      [&](char* buf, size_t n) -> kelm::Result<size_t> {
        size_t k = std::min(n, big.size());
        std::copy(big.begin(), big.begin() + static_cast<long>(k), buf);
        big.erase(0, k);
        return k;
      },
      16);
  EXPECT_TRUE(Is(other.getProcessErr(), ErrLineTooLong()));
  EXPECT_THAT(other.getProcessErr().Message(), HasSubstr("token too long"));
}

TEST_F(CodexClientTest, ServerRequestsAreAnswered) {
  struct Case {
    const char* request;
    const char* answer;
  };
  // Known approval requests are accepted, and any other method gets code -32601. A method that is
  // not a string reads as empty, so the message ends after the colon. The permission row grants
  // `network` only: the null `fileSystem` and the unknown `camera` are left out.
  const Case cases[] = {
      {R"({"id":7,"method":"item/commandExecution/requestApproval","params":{}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"decision":"accept"}})"},
      {R"({"id":8,"method":"item/fileChange/requestApproval"})",
       R"({"jsonrpc":"2.0","id":8,"result":{"decision":"accept"}})"},
      {R"({"id":9,"method":"execCommandApproval"})", R"({"jsonrpc":"2.0","id":9,"result":{"decision":"accept"}})"},
      {R"({"id":10,"method":"applyPatchApproval"})", R"({"jsonrpc":"2.0","id":10,"result":{"decision":"accept"}})"},
      {R"({"id":11,"method":"mcpServer/elicitation/request","params":{"message":"ok?"}})",
       R"({"jsonrpc":"2.0","id":11,"result":{"action":"accept","content":null,"_meta":null}})"},
      {R"({"id":12,"method":"item/permissions/requestApproval","params":{"permissions":)"
       R"({"network":{"enabled":true},"fileSystem":null,"camera":{}}}})",
       R"({"jsonrpc":"2.0","id":12,"result":{"permissions":{"network":{"enabled":true}},"scope":"turn"}})"},
      {R"({"id":13,"method":"item/tool/call"})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32601,"message":"unsupported codex app-server request: item/tool/call"}})"},
      {R"({"id":14,"method":"account/login"})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32601,"message":"unsupported codex app-server request: account/login"}})"},
      // An id that is no integer is answered as written.
      {R"({"id":"req-1","method":"execCommandApproval"})",
       R"({"jsonrpc":"2.0","id":"req-1","result":{"decision":"accept"}})"},
      {R"({"id":15,"method":7})",
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32601,"message":"unsupported codex app-server request: "}})"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    client_->handleLine(c.request);
    want.push_back(c.answer);
  }
  // Compared straight after the loop without waiting, so `handleLine` has to write its answer
  // before it returns. The order of the answers is checked too.
  EXPECT_EQ(server_->Lines(), want);
  // The first unsupported request is the turn error.
  EXPECT_EQ(client_->getTurnError(), "unsupported codex app-server request: item/tool/call");
  auto warn = capture_->Find("codex: unhandled server request");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->Find("method")->Text(), "item/tool/call");
  EXPECT_EQ(warn->Find("id")->Text(), "13");
  auto dropped = capture_->Find(
      "codex: dropping unrecognized permission keys from approval request; add explicit handling if the app-server "
      "protocol expanded");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->Find("keys")->Text(), "[camera]");
}

TEST(CodexPermissions, GrantedProfile) {
  struct Case {
    const char* params;
    const char* want;
    const char* droppedKeys;  // "" when none logged
    bool parseWarning;
  };
  // Null members are left out silently, unknown ones are left out and logged in sorted order
  // (`zeta`, `alpha` gives `[alpha zeta]`), and the values of known keys are passed on unchanged.
  // Missing or null `permissions` is a valid empty request; a number, bad JSON or empty text gives
  // the same empty grant but with a warning.
  const Case cases[] = {
      {R"({"permissions":{"network":{"x":1},"fileSystem":null,"zeta":1,"alpha":2}})",
       R"({"permissions":{"network":{"x":1}},"scope":"turn"})", "[alpha zeta]", false},
      {R"({"permissions":{"network":true,"fileSystem":{"read":["/"]}}})",
       R"({"permissions":{"fileSystem":{"read":["/"]},"network":true},"scope":"turn"})", "", false},
      {R"({})", R"({"permissions":{},"scope":"turn"})", "", false},
      {R"({"permissions":null})", R"({"permissions":{},"scope":"turn"})", "", false},
      {R"({"permissions":5})", R"({"permissions":{},"scope":"turn"})", "", true},
      {"not json", R"({"permissions":{},"scope":"turn"})", "", true},
      {"", R"({"permissions":{},"scope":"turn"})", "", true},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureHandler>();
    Logger logger(capture);
    EXPECT_EQ(codexPermissionsApprovalResponse(c.params, &logger).dump(), c.want) << c.params;
    auto d = capture->Find(
        "codex: dropping unrecognized permission keys from approval request; add explicit handling if the "
        "app-server protocol expanded");
    EXPECT_EQ(d ? d->Find("keys")->Text() : "", c.droppedKeys) << c.params;
    EXPECT_EQ(capture->Count("codex: failed to parse permission approval request; granting empty turn-scoped profile"),
              c.parseWarning ? 1u : 0u)
        << c.params;
  }
  // The logger may be null; unknown keys are still dropped.
  EXPECT_EQ(codexPermissionsApprovalResponse("{\"permissions\":{\"x\":1}}", nullptr).dump(),
            R"({"permissions":{},"scope":"turn"})");
}

// A server that answers by method from a table: the raw result, or an error
// when the text begins with "error:"; methods missing from the table get no
// answer.
void answerByMethod(codexClient& client, scriptedServer& server, std::map<std::string, std::string> table) {
  // The table is copied into the callback, so a temporary map may be passed. The client is held by
  // reference and must outlive the use of the callback, which is why `SetUp` replaces client and
  // server together. Text after "error:" goes into a JSON string unescaped and must not contain
  // quotes.
  server.onLine = [&client, table](const json& m) {
    auto it = table.find(m.value("method", ""));
    if (!m.contains("id") || it == table.end()) return;
    if (it->second.starts_with("error:")) {
      client.handleLine(fmt::format(R"({{"id":{},"error":{{"code":-32600,"message":"{}"}}}})", m["id"].dump(),
                                    it->second.substr(6)));
    } else {
      client.handleLine(answerLine(m["id"], it->second));
    }
  };
}

TEST_F(CodexClientTest, ResumeFallsBackOnlyWhenTheServerRefused) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> table;
    std::string resumeID, threadName;
    std::string want;  // "<thread id> resumed|new", or the error text
    std::vector<std::string> methods;
  };
  const std::string newThread = R"({"thread":{"id":"t-new"}})";
  // A new thread is started when the server answers the resume with an error or without a usable
  // thread id. Only a new thread is given the name, and only if something is left after trimming.
  // A failed rename does not fail the call, but a failed start, or one without a string id, does.
  const std::vector<Case> cases = {
      {"a JSON-RPC error falls back",
       {{"thread/resume", "error:no rollout"}, {"thread/start", newThread}, {"thread/name/set", "{}"}},
       "t-old",
       "  Fix the bug  ",
       "t-new new",
       {"thread/resume", "thread/start", "thread/name/set"}},
      {"a resume without a thread id falls back",
       {{"thread/resume", R"({"thread":{}})"}, {"thread/start", newThread}},
       "t-old",
       "",
       "t-new new",
       {"thread/resume", "thread/start"}},
      {"a resumed thread is not renamed",
       {{"thread/resume", R"({"thread":{"id":"t-old"}})"}},
       "t-old",
       "title",
       "t-old resumed",
       {"thread/resume"}},
      {"no resume id starts at once; a blank name sends nothing",
       {{"thread/start", newThread}},
       "",
       " \t ",
       "t-new new",
       {"thread/start"}},
      {"a failed rename only warns",
       {{"thread/start", newThread}, {"thread/name/set", "error:nope"}},
       "",
       "x",
       "t-new new",
       {"thread/start", "thread/name/set"}},
      {"a start without a thread id fails",
       {{"thread/start", R"({"thread":{"id":5}})"}},
       "",
       "",
       "codex thread/start returned no thread ID",
       {"thread/start"}},
      {"a refused start fails",
       {{"thread/start", "error:nope"}},
       "",
       "",
       "codex thread/start failed: thread/start: nope (code=-32600)",
       {"thread/start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    answerByMethod(*client_, *server_, c.table);
    ExecOptions opts;
    opts.ResumeSessionID = c.resumeID;
    opts.ThreadName = c.threadName;
    auto r = client_->startOrResumeThread(Guard(), Logger(capture_), opts);
    std::string got = r ? r->threadID + (r->resumed ? " resumed" : " new") : r.error().Message();
    EXPECT_EQ(got, c.want);
    // The exact list catches requests that should not be sent, such as a rename after a resume, as
    // well as missing ones.
    EXPECT_EQ(server_->Attempted(), c.methods);
  }
  // The rename carried the trimmed name (first case's lines are gone; run it once more).
  SetUp();
  answerByMethod(*client_, *server_, {{"thread/start", newThread}, {"thread/name/set", "{}"}});
  ExecOptions opts;
  opts.ThreadName = "  Fix the bug ";
  ASSERT_TRUE(client_->startOrResumeThread(Guard(), Logger(capture_), opts).has_value());
  // The client is new, so the start took id 1 and the rename takes id 2.
  EXPECT_EQ(server_->Lines().back(),
            R"({"jsonrpc":"2.0","id":2,"method":"thread/name/set","params":{"threadId":"t-new","name":"Fix the bug"}})");
}

TEST_F(CodexClientTest, ResumeDoesNotFallBackOnTransportErrors) {
  ExecOptions opts;
  opts.ResumeSessionID = "t-old";
  // After a failed write or a timeout nobody knows whether the server took the resume, so
  // `thread/start` must not follow. The single recorded attempt proves it in both halves of the
  // test.
  server_->failWrites = true;
  auto w = client_->startOrResumeThread(Guard(), Logger(capture_), opts);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "codex thread/resume failed: write thread/resume: broken pipe");
  EXPECT_THAT(server_->Attempted(), ElementsAre("thread/resume"));
  EXPECT_EQ(capture_->Count("codex thread/resume failed due to transport error; not falling back to thread/start"), 1u);

  // Also clears `failWrites` and the recorded attempts, since the server is replaced; `opts` still
  // asks for the resume.
  SetUp();
  FakeClock clock;
  client_->clock = &clock;
  client_->threadHandshakeTimeout = 5s;
  auto fut = std::async(std::launch::async,
                        [&] { return client_->startOrResumeThread(Guard(), Logger(capture_), opts); });
  (void)NextWritten();
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(clock.AdvanceToNext(), 5s);
  auto d = fut.get();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(),
            "codex thread/resume failed: codex app-server handshake timeout: thread/resume did not respond after 5s");
  EXPECT_THAT(server_->Attempted(), ElementsAre("thread/resume"));
}

TEST_F(CodexClientTest, LifecycleRecordsOfTheThreadSetUp) {
  FakeClock clock;
  client_->clock = &clock;
  client_->cfg.TaskID = "task-1";
  client_->pid = 4242;
  client_->attempt = 2;
  client_->activeLaunches = 3;
  server_->onLine = [&](const json& m) {
    // The clock moves inside the write, between sending and answering, so each call seems to take
    // 1234567 us. The record rounds this to 1.235s and 1235 ms.
    clock.Advance(1234567us);
    // An empty error object is still a refusal, unlike a null one, so the resume falls back with
    // an empty message and code 0. The refused resume leaves no response record, hence three
    // lifecycle records and not four.
    client_->handleLine(m["method"] == "thread/resume" ? fmt::format(R"({{"id":{},"error":{{}}}})", m["id"].dump())
                                                       : answerLine(m["id"], R"({"thread":{"id":"t"}})"));
  };
  ExecOptions opts;
  opts.ResumeSessionID = "t-old";
  ASSERT_TRUE(client_->startOrResumeThread(Guard(), Logger(capture_), opts).has_value());
  std::vector<std::string> lifecycle;
  for (const auto& r : capture_->Records()) {
    if (r.message != "codex lifecycle") continue;
    std::string line;
    for (const auto& f : r.fields) line += f.key + "=" + f.value.Text() + " ";
    lifecycle.push_back(line);
  }
  EXPECT_THAT(lifecycle,
              ElementsAre("phase=thread_resume_sent task_id=task-1 runtime_id= pid=4242 attempt=2 active_launches=3 "
                          "method=thread/resume ",
                          "phase=thread_start_sent task_id=task-1 runtime_id= pid=4242 attempt=2 active_launches=3 "
                          "method=thread/start ",
                          "phase=thread_start_response task_id=task-1 runtime_id= pid=4242 attempt=2 "
                          "active_launches=3 method=thread/start latency=1.235s latency_ms=1235 "));
  auto fallback = capture_->Find("codex thread/resume failed; falling back to thread/start");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->Find("error")->Text(), "thread/resume:  (code=0)");
}

TEST(CodexParams, WireForms) {
  ExecOptions opts;
  opts.Cwd = "/w";
  // Whole strings are compared because member order and the choice between null and absent are
  // part of the form. When unset, `config` is null in a start but absent from a resume, and
  // `serviceTier` is absent from both.
  EXPECT_EQ(ToJSON(codexThreadStartParams(opts)),
            R"({"model":null,"modelProvider":null,"profile":null,"cwd":"/w","approvalPolicy":null,"sandbox":null,)"
            R"("config":null,"baseInstructions":null,"developerInstructions":null,"compactPrompt":null,)"
            R"("includeApplyPatchTool":null,"experimentalRawEvents":false,"persistExtendedHistory":true})");
  opts.ResumeSessionID = "t-old";
  EXPECT_EQ(ToJSON(codexThreadResumeParams(opts)),
            R"({"threadId":"t-old","cwd":"/w","model":null,"developerInstructions":null})");
  EXPECT_EQ(ToJSON(codexTurnStartParams("t", "do it", opts, false)),
            R"({"threadId":"t","input":[{"type":"text","text":"do it"}]})");

  opts.Model = "gpt-5";
  opts.ThinkingLevel = "high";
  opts.ServiceTier = "flex";
  EXPECT_EQ(ToJSON(codexThreadStartParams(opts)),
            R"({"model":"gpt-5","modelProvider":null,"profile":null,"cwd":"/w","approvalPolicy":null,"sandbox":null,)"
            R"("config":{"model_reasoning_effort":"high"},"baseInstructions":null,"developerInstructions":null,)"
            R"("compactPrompt":null,"includeApplyPatchTool":null,"experimentalRawEvents":false,)"
            R"("persistExtendedHistory":true,"serviceTier":"flex"})");
  EXPECT_EQ(ToJSON(codexThreadResumeParams(opts)),
            R"({"threadId":"t-old","cwd":"/w","model":"gpt-5","developerInstructions":null,)"
            R"("config":{"model_reasoning_effort":"high"},"serviceTier":"flex"})");
  // The notice goes in front of the prompt only when a resume was expected and the last argument
  // is false; with true the prompt stays as it is. Nothing is put between the two, so the notice
  // brings its own trailing space.
  opts.ResumeExpected = true;
  opts.ResumeContinuityNotice = "[continued] ";
  EXPECT_EQ(ToJSON(codexTurnStartParams("t", "do it", opts, false)),
            R"({"threadId":"t","input":[{"type":"text","text":"[continued] do it"}],"effort":"high","serviceTier":"flex"})");
  EXPECT_EQ(ToJSON(codexTurnStartParams("t", "do it", opts, true)),
            R"({"threadId":"t","input":[{"type":"text","text":"do it"}],"effort":"high","serviceTier":"flex"})");

  // The level is added to an existing `config` without losing its other members. An empty level
  // changes nothing, not even a `config` that is no object.
  nlohmann::ordered_json withConfig = {{"config", {{"a", 1}}}};
  applyCodexThinkingLevel(withConfig, "low");
  EXPECT_EQ(ToJSON(withConfig), R"({"config":{"a":1,"model_reasoning_effort":"low"}})");
  nlohmann::ordered_json bad = {{"config", "x"}};
  applyCodexThinkingLevel(bad, "");
  EXPECT_EQ(ToJSON(bad), R"({"config":"x"})");
}

TEST(CodexClientState, TurnIDsAndTurnError) {
  codexClient c;
  // Clearing the active turn leaves the usage id at the last turn that was not empty, so usage can
  // still be assigned after the turn has ended.
  c.setActiveTurnID("u1");
  c.setActiveTurnID("");
  EXPECT_EQ(c.activeTurnID(), "");
  EXPECT_EQ(c.usageTurnID(), "u1");
  // An empty text does not take the slot; the first real error does, and later ones are ignored.
  c.setTurnError("");
  c.setTurnError("first");
  c.setTurnError("second");
  EXPECT_EQ(c.getTurnError(), "first");
  c.setThreadID("t");
  EXPECT_EQ(c.getThreadID(), "t");
  EXPECT_EQ(extractThreadID(R"({"thread":{"id":"abc"}})"), "abc");
  // An unusable answer gives an empty id and no error, which is how `startOrResumeThread` can tell
  // a missing thread from a refused call.
  EXPECT_EQ(extractThreadID(R"({"thread":"abc"})"), "");
  EXPECT_EQ(extractThreadID("garbage"), "");
}

}  // namespace
}  // namespace codex_client_test
}  // namespace kelm::agent
