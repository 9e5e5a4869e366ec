/*
 * Moves guidance from the server into a running agent's turn and reports back how each delivery
 * went. Each pass of the loop asks the session whether it can take input, claims one piece,
 * delivers it as an instruction and acknowledges the outcome, then claims again without a pause.
 * It waits when the session is not ready or a claim brings nothing, and a signal from notify ends
 * either wait early. Signals are hints: a lost one costs at most a poll interval, because the loop
 * claims again on its timer.
 */
#include "daemon/support/task_supplement.h"

#include <utility>

#include "agent/backend.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "base/words.h"
#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {
namespace support {

taskSupplementSubscription taskSupplementSignals::subscribe(const std::string& taskID) {
  std::shared_ptr<wakeupQueue> q;
  {
    std::lock_guard lock(mu);
    auto& slot = byTask[taskID];
    // The slot made by the lookup is null until this line fills it. Both happen under one hold of
    // mu, so notify can use any entry it finds without a null check.
    if (!slot) slot = std::make_shared<wakeupQueue>(1);
    q = slot;
  }
  // Holding the queue keeps its identity unique while the comparison can
  // still happen.
  auto unsubscribe = [this, taskID, mine = q] {
    std::lock_guard lock(mu);
    if (auto it = byTask.find(taskID); it != byTask.end() && it->second == mine) byTask.erase(it);
  };
  return {std::move(q), std::move(unsubscribe)};
}

void taskSupplementSignals::notify(const std::string& taskID) {
  std::lock_guard lock(mu);
  if (auto it = byTask.find(taskID); it != byTask.end()) it->second->try_send(std::monostate{});
}

bool waitTaskSupplement(const Context& ctx, wakeupQueue* signal, Duration d, Clock& clock) {
  // The caller learns whether to go on, not whether the timer or a signal ended the wait. The loop
  // needs no more, since it checks readiness and claims afresh either way.
  return sleepWithContextOrWakeup(ctx, d, signal, clock).has_value();
}

std::string formatTaskSupplementInstruction(std::string_view authorName, std::string_view content) {
  // Collapsing line breaks keeps the name on the header line: "  Ada \n Lovelace " becomes "Ada
  // Lovelace".
  std::string name = JoinFields(authorName);
  if (name.empty()) name = "a user";
  std::string out = "[ADDITIONAL GUIDANCE] Human " + Quote(name) + " added guidance while you were working.\n";
  out +=
      "\n"
      "Treat this as additional guidance for the same active task, not as a replacement:\n"
      "- Preserve and complete the original objective.\n"
      "- Incorporate this guidance into the work and the turn's single final response.\n"
      "- Do not send a separate acknowledgement.\n"
      "- Replace or cancel the original objective only if the human explicitly asks for replacement or "
      "cancellation.\n"
      "\n"
      "Human message:\n";
  out.append(content);
  return out;
}

std::string_view taskSupplementFailureReason(const Context& ctx, const Error& err) {
  if (!err) return "";
  if (Is(err, ErrDeadlineExceeded())) return "timeout";
  // Once the run has ended, any error except a deadline counts as "turn_ended", even one whose
  // text says the turn has not started.
  if (ctx.Done() || Is(err, ErrCanceled())) return "turn_ended";
  const std::string lower = ToLower(err.Message());
  if (lower.find("turn") != std::string::npos && lower.find("not started") != std::string::npos) {
    return "turn_not_started";
  }
  return "provider_rejected";
}

}  // namespace support

void Daemon::runTaskSupplementLoop(const Context& ctx, const agent::Session* session, const std::string& taskID,
                                   wakeupQueue* signal, const Logger& logger) {
  if (session == nullptr || !session->Supplement || !session->SupplementReady) return;
  Clock& clk = *clock;
  // A zero or negative interval counts as unset, so the loop cannot spin on waits of no length.
  const Duration poll = taskSupplementPollInterval > Duration::zero() ? taskSupplementPollInterval
                                                                      : kTaskSupplementPollInterval;
  const Duration readiness = taskSupplementReadyInterval > Duration::zero() ? taskSupplementReadyInterval
                                                                            : kTaskSupplementReadyInterval;
  while (!ctx.Done()) {
    // Readiness comes before the claim, so guidance stays unclaimed on the server while the
    // session cannot take it.
    if (!session->SupplementReady()) {
      if (!support::waitTaskSupplement(ctx, signal, readiness, clk)) return;
      continue;
    }

    // Derived from ctx, so the end of the run also cuts a claim short.
    auto [claimCtx, cancelClaim] = WithTimeout(ctx, support::kTaskSupplementClaimTimeout, clk);
    auto claimed = client->ClaimTaskSupplement(claimCtx, taskID);
    cancelClaim();
    if (!claimed) {
      // The task is gone or no longer takes guidance: nothing later will
      // change that.
      if (const auto* re = As<requestError>(claimed.error()); re && (re->StatusCode == 404 || re->StatusCode == 412)) {
        return;
      }
      logger.Debug("additional message claim failed", {{"error", claimed.error()}});
    }
    // A failed claim is retried at the same pace as an empty one, after the poll interval or the
    // next signal.
    if (!claimed || !claimed->has_value()) {
      if (!support::waitTaskSupplement(ctx, signal, poll, clk)) return;
      continue;
    }

    const TaskSupplement& guidance = **claimed;
    Error err = session->Supplement(ctx, support::formatTaskSupplementInstruction(guidance.AuthorName, guidance.Content));
    const std::string reason(support::taskSupplementFailureReason(ctx, err));
    if (err) {
      logger.Warn("additional message injection failed",
                  {{"comment_id", guidance.CommentID}, {"reason", reason}, {"error", err}});
    }
    // Guidance claimed just before the run ended is still answered: the
    // server would otherwise hold it as claimed and never show it again.
    auto [ackCtx, cancelAck] = WithTimeout(WithoutCancel(ctx), support::kTaskSupplementAckTimeout, clk);
    // A delivered piece is sent with an empty reason.
    Status ack = client->AckTaskSupplement(ackCtx, taskID, guidance.CommentID, !err, reason);
    cancelAck();
    if (!ack) {
      logger.Warn("additional message acknowledgement failed", {{"comment_id", guidance.CommentID}, {"error", ack.error()}});
    }
    // Straight on: more guidance may be waiting behind this one.
  }
}

}  // namespace kelm::daemon
