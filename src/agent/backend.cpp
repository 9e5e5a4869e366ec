/*
 * Supplies the shared plumbing of an agent session: creating its two channels, sending messages
 * that are dropped when the queue is full, and delivering one result before both channels close.
 * It also converts costs, sets up the run's context, and decides from the reported id and texts
 * whether resuming an earlier session was refused.
 */
#include "agent/backend.h"
#include "base/utf8.h"

#include <cctype>
#include <cmath>


namespace kelm::agent {

// One dollar is 1e10 ticks, so 0.25 becomes 2500000000. Rounding absorbs binary fraction error
// that truncation could turn into a tick less.
int64_t CostUSDToTicks(double usd) { return static_cast<int64_t>(std::llround(usd * 1e10)); }

Session newSession() {
  Session s;
  s.Messages = std::make_shared<Chan<Message>>(kMessageQueueCapacity);
  s.Result = std::make_shared<Chan<::kelm::agent::Result>>(1);
  return s;
}

bool trySend(Chan<Message>& ch, Message msg, std::atomic<int64_t>* dropped) {
  if (ch.try_send(std::move(msg))) return true;
  if (dropped) dropped->fetch_add(1);
  return false;
}

void finishSession(const Session& s, ::kelm::agent::Result r, int64_t dropped, const ::kelm::Logger* logger,
                   const std::string& provider) {
  if (dropped > 0) {
    // The drops themselves are by design; the count keeps them visible.
    (logger ? *logger : DefaultLogger())
        .Warn("agent messages dropped: queue full", {{"provider", provider}, {"dropped", dropped}});
  }
  s.Result->try_send(std::move(r));
  s.Result->close();
  s.Messages->close();
}

Session failedSession(::kelm::agent::Result r) {
  Session s = newSession();
  s.Messages->close();
  s.Result->try_send(std::move(r));
  s.Result->close();
  return s;
}

std::pair<Context, CancelFunc> runContext(const Context& parent, Duration timeout, Clock& clock) {
  // A zero or negative timeout adds no deadline, and clock is then unused.
  if (timeout > Duration::zero()) return WithTimeout(parent, timeout, clock);
  return WithCancel(parent);
}

namespace {

// Phrases with which agents refuse a session they cannot continue.
constexpr const char* kResumeRefusals[] = {
    "no conversation found", "no saved session found", "已绑定另外", "bound to another account",
    "bound to a different account",
};

}  // namespace

bool resumeWasRejected(const std::string& requested, const std::string& reported, bool failed,
                       const std::vector<std::string>& texts) {
  if (!failed || requested.empty()) return false;
  for (const auto& t : texts) {
    // The phrases are compared with lowered text, so their ASCII letters must be lower case.
    std::string lower = AsciiToLower(t);
    for (const char* phrase : kResumeRefusals) {
      if (lower.find(phrase) != std::string::npos) return true;
    }
  }
  // Without a known phrase, a failed run that reports another id than the one requested also
  // counts as refused.
  return !reported.empty() && reported != requested;
}

std::string resolveSessionID(const std::string& requested, const std::string& reported, bool failed,
                             const std::vector<std::string>& texts) {
  if (resumeWasRejected(requested, reported, failed, texts)) return {};
  return reported;
}

}  // namespace kelm::agent
