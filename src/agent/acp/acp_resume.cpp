/*
 * Turns the error of a failed resume or load into the outcome of the run. classifyACPResumeFailure
 * first asks acpStepEndedByContext whether the context has ended, and only otherwise judges the
 * error's wording through isACPResumeRejected.
 */
#include "agent/acp/acp_resume.h"

#include <re2/re2.h>

#include "agent/backend.h"
#include "agent/hermes/hermes_client.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

// "invalid session params", "unknown session option" …: the session exists,
// the request was wrong.
const re2::RE2& sessionParameterPattern() {
  // Both patterns are in lower case and match case-sensitively, so the text must be lowered first.
  static const re2::RE2 re(
      R"((no such|unknown|invalid|expired|unrecogni[sz]ed|nonexistent|missing)\s+(session|conversation|thread)\s+)"
      R"((params?|parameters?|request|requests|config|configuration|option|options|capability|capabilities|mode|setup))");
  return re;
}

const re2::RE2& missingSessionPattern() {
  // The optional word after the noun admits an id, as in "session abc-123 not found", and also
  // lets "conversation has expired" match, with "has" in the id's place.
  static const re2::RE2 re(
      R"((no such|unknown|invalid|expired|unrecogni[sz]ed|nonexistent|missing)\s+(session|conversation|thread))"
      R"(|no\s+(session|conversation|thread)\s+found)"
      R"(|(session|conversation|thread)(\s+(id|identifier))?(\s+"?[\w-]+"?)?\s+(is\s+)?)"
      R"((not found|does not exist|doesn't exist|no longer exists|expired|invalid|unknown|unrecogni[sz]ed))");
  return re;
}

}  // namespace

bool isACPResumeRejected(const Error& err) {
  const acpRPCError* e = As<acpRPCError>(err);
  if (e == nullptr) return false;
  std::string text = ToLower(e->Msg + " " + e->Data);
  // Must come before the search: "invalid session params" contains "invalid session", which would
  // count as a missing session. Only the phrase is removed, so a real report beside it still
  // matches.
  re2::RE2::GlobalReplace(&text, sessionParameterPattern(), " ");
  return acpSessionNotFoundWording(text) || re2::RE2::PartialMatch(text, missingSessionPattern());
}

std::optional<acpResumeFailure> acpStepEndedByContext(const Context& ctx, const std::string& backend,
                                                      const std::string& method, Duration timeout) {
  Error done = ctx.Err();
  if (Is(done, ErrDeadlineExceeded())) {
    if (timeout <= Duration::zero()) return acpResumeFailure{ResultTimeout, fmt::format("{} timed out during {}", backend, method)};
    return acpResumeFailure{ResultTimeout,
                            fmt::format("{} timed out after {} during {}", backend, FormatDuration(timeout), method)};
  }
  if (Is(done, ErrCanceled())) return acpResumeFailure{ResultAborted, "execution cancelled"};
  return std::nullopt;
}

acpResumeFailure classifyACPResumeFailure(const Context& ctx, const std::string& backend, const std::string& method,
                                          const Error& err, Duration timeout, const Logger* logger) {
  // An ended context wins over the error, so even "session not found" is then not marked as
  // rejected.
  if (auto ended = acpStepEndedByContext(ctx, backend, method, timeout)) return *ended;

  acpResumeFailure out{ResultFailed, fmt::format("{} {} failed: {}", backend, method, err)};
  if (isACPResumeRejected(err)) {
    if (logger) {
      logger->Warn("resumed session rejected by the runtime; the daemon will retry from a fresh session",
                   {{"backend", backend}, {"rpc", method}, {"error", err}});
    }
    // The status stays failed; this flag alone sets a lost session apart.
    out.rejected = true;
  }
  return out;
}

}  // namespace kelm::agent
