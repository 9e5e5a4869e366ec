/*
 * Checks the wording test by itself and then the full classification, both with tables of errors.
 * The second table passes the same missing-session error under an expired, a cancelled and a live
 * context, which shows that the context is considered before the wording. A capturing log handler
 * confirms that the warning appears only for a rejected session.
 */
#include "agent/acp/acp_resume.h"

#include <gtest/gtest.h>

#include "agent/hermes/hermes_client.h"

namespace kelm::agent {
namespace acp_resume_test {
namespace {

using namespace std::chrono_literals;

// Builds an agent's error answer. The fixed method name and the default code reappear in the
// expected texts, as in "session/resume: internal error (code=-32603)".
Error rpcError(std::string message, std::string data = "", int64_t code = -32603) {
  return Error::Make<acpRPCError>("session/resume", code, std::move(message), std::move(data));
}

// Most rows vary the wording of an agent's answer. The write failure says "session not found" too
// but is no acpRPCError, so it must not count, while wrapping a real answer must not hide it.
TEST(IsACPResumeRejectedTest, Table) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"id between the words", rpcError("Session abc-123 not found"), true},
      {"quoted id", rpcError(R"(session "abc_1" does not exist)"), true},
      {"session id phrase", rpcError("Session ID 42 is unknown"), true},
      {"conversation expired", rpcError("conversation has expired"), true},
      {"session word alone", rpcError("session is busy"), false},
      {"conversation id expired", rpcError("conversation id c-9 expired"), true},
      {"no such thread", rpcError("No such thread"), true},
      {"no session found", rpcError("no session found for cwd"), true},
      {"unknown session wording", rpcError("Unknown Session"), true},
      {"in the data", rpcError("resume failed", R"({"reason": "session not found"})"), true},
      {"any code", rpcError("session not found", "", -32601), true},
      {"nonexistent conversation", rpcError("nonexistent conversation"), true},
      {"unrecognised thread", rpcError("unrecognised thread t1"), true},
      {"parameter complaint", rpcError("Invalid session params: missing cwd"), false},
      {"option complaint", rpcError("unknown session option 'mode'"), false},
      {"capability complaint", rpcError("missing session capabilities"), false},
      // A parameter complaint beside a real missing session still counts.
      {"both", rpcError("invalid session params; session s1 no longer exists"), true},
      {"unrelated failure", rpcError("rate limited"), false},
      {"wrapped", Wrap(rpcError("session s1 not found"), "resume"), true},
      {"agent exited", Errorf("hermes process exited"), false},
      {"write failure mentioning a session", Errorf("write session/resume: session not found"), false},
      {"no error", Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isACPResumeRejected(c.err), c.want) << c.name;
}

TEST(ClassifyACPResumeFailureTest, Table) {
  // The deadline is already a second in the past, so the row needs no waiting.
  auto [expired, cancelExpired] = WithDeadline(Background(), RealClock().Now() - 1s);
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  // Would count as rejected under a live context, which makes the expired and cancelled rows
  // meaningful.
  Error gone = rpcError("Session abc-123 not found");
  Error other = rpcError("internal error");
  struct Case {
    std::string name;
    Context ctx;
    Error err;
    // Only shapes the message; it does not end the context. Thirty minutes is printed as "30m0s",
    // and zero leaves the duration out.
    Duration timeout;
    // Rows that give no third value rely on rejected being false by default.
    acpResumeFailure want;
    bool wantWarning;
  };
  const Case cases[] = {
      {"deadline with timeout", expired, gone, 30min, {"timeout", "hermes timed out after 30m0s during session/resume"}, false},
      {"deadline without timeout", expired, gone, 0s, {"timeout", "hermes timed out during session/resume"}, false},
      {"cancelled", cancelled, gone, 30min, {"aborted", "execution cancelled"}, false},
      {"session gone", Background(), gone, 30min,
       {"failed", "hermes session/resume failed: session/resume: Session abc-123 not found (code=-32603)", true}, true},
      {"other failure", Background(), other, 30min,
       {"failed", "hermes session/resume failed: session/resume: internal error (code=-32603)", false}, false},
  };
  for (const auto& c : cases) {
    // A fresh handler for each case keeps an earlier case's warning from being found here.
    auto capture = std::make_shared<CaptureHandler>();
    Logger logger(capture);
    acpResumeFailure got = classifyACPResumeFailure(c.ctx, "hermes", "session/resume", c.err, c.timeout, &logger);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.errorText, c.want.errorText) << c.name;
    EXPECT_EQ(got.rejected, c.want.rejected) << c.name;
    auto warning = capture->Find("resumed session rejected by the runtime; the daemon will retry from a fresh session");
    EXPECT_EQ(warning.has_value(), c.wantWarning) << c.name;
    if (warning) {
      // Stops the test before the indexes below could run past the end of the fields.
      ASSERT_EQ(warning->fields.size(), 3u);
      EXPECT_EQ(warning->fields[0].key, "backend");
      EXPECT_EQ(warning->fields[1].key, "rpc");
      EXPECT_EQ(warning->fields[1].value.Text(), "session/resume");
      EXPECT_EQ(warning->fields[2].key, "error");
    }
  }
  cancelExpired();
  // Without a logger the classification is the same and nothing is logged.
  EXPECT_TRUE(classifyACPResumeFailure(Background(), "kimi", "session/load", gone, 0s, nullptr).rejected);
}

}  // namespace
}  // namespace acp_resume_test
}  // namespace kelm::agent
