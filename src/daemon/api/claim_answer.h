#pragma once
// The reader of a claim answer ({"tasks": [...], "claim_poll_hint_supported":
// ..., "next_deferred_task_after_ms": ...}), whichever way it came (an HTTP
// body read piece by piece, or one websocket message).
//
// The tasks are taken one by one. The server has dispatched every task of
// the answer to this daemon by the time it is read, so a task that cannot be
// taken must not take the others down with it, nor be left dispatched: a
// task record that does not decode, or that does not fit in what is left of
// the answer's limit, is dropped (its bytes are not kept) and listed in
// claimTasksResult::Untaken with its id and runtime id as far as they could
// be read, and the reason, for the caller to fail it back to the server. Only
// a fault of the answer as a whole (not JSON, a member of the wrong kind, a
// broken task list) fails the claim.
//
// Memory: the tasks kept and the answer's other members together hold at
// most the limit; the bytes of a task over it are counted and dropped as
// they arrive.
//
// A claimAnswerReader is used by one thread at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/api/api_records.h"
#include "daemon/api/task_wakeup.h"

namespace kelm::daemon {

// The most a claim answer keeps, whichever way it came: the largest
// websocket message the task wakeup connection reads, so that the HTTP claim
// and the websocket claim take the same tasks.
inline constexpr size_t kMaxClaimAnswerBytes = kTaskWakeupReadLimit;

class claimAnswerReader {
 public:
  explicit claimAnswerReader(size_t limit = kMaxClaimAnswerBytes);

  // The next piece of the answer, in order. An error (a broken task list,
  // or more than the limit outside the task list) ends the reading: the
  // claim fails.
  Status Feed(std::string_view piece);
  // The answer once every piece was fed. Tasks: every task taken, in the
  // answer's order (a null entry becomes a task without id, as it always
  // did); Untaken: the tasks dropped, in order. Errors: the answer's
  // decoder's (the whole answer, its task list read as null) or "unexpected
  // end of JSON input" for an answer cut short inside the task list.
  Result<claimTasksResult> Finish();
  // The answer as far as it came, when its reading failed (cause) after
  // some of it was fed: the tasks taken so far and those dropped, plus the
  // task record the cut fell in, listed in Untaken with the reason "claim
  // answer cut short: <cause>" (and its id and runtime id when they were
  // read whole); answerCut is cause, the poll hints are left unset. Nothing
  // when no task record had begun (or Finish already gave the tasks away).
  // Ends the reader.
  std::optional<claimTasksResult> Cut(const Error& cause);
  // The answer once the reading stopped. fault is what stopped it early (a
  // Feed error, a failed read), empty when every piece was fed. Finish's
  // answer when there is no fault and it decodes; otherwise the tasks that
  // came whole are still handed over (Cut with the fault, or with Finish's
  // error for a broken tail); only when there are none is that error
  // returned. Ends the reader.
  Result<claimTasksResult> End(const Error& fault = {});

 private:
  enum class top { before, key, colon, value, inValue, after, done, whole };
  enum class list { elementOrEnd, element, inElement, afterElement };
  enum class member { key, colon, value, after };

  Status feedTop(char c);
  Status feedList(char c);
  // One byte of a task record; true when the record ended, with this byte
  // or (elementEndedBefore_, a scalar record) before it.
  bool feedElement(char c);
  void endElement();
  Status keep(std::string_view bytes);

  size_t limit_;
  size_t kept_ = 0;  // bytes held in rest_ and in the tasks taken
  std::string rest_;  // the answer with its task list read as null
  claimTasksResult out_;
  bool failed_ = false;
  bool cut_ = false;

  // Outside the task list.
  top top_ = top::before;
  int depth_ = 0;
  bool inString_ = false, escape_ = false;
  bool keyCapture_ = false;
  std::string key_;  // the last member name of the top object, raw
  bool inList_ = false;
  list list_ = list::elementOrEnd;

  // Inside one task record.
  std::string element_;
  bool overflow_ = false;
  bool elementEndedBefore_ = false;
  size_t elementBytes_ = 0;
  int elemDepth_ = 0;
  bool elemString_ = false, elemEscape_ = false, elemScalar_ = false;
  member member_ = member::key;
  bool capturing_ = false, capturingKey_ = false;
  std::string capture_, memberKey_;
  std::string id_, runtimeID_;
};

// The whole answer at once (a websocket message), read as End reads it: a
// fault after whole tasks hands them over with answerCut set.
Result<claimTasksResult> decodeClaimAnswer(std::string_view body, size_t limit = kMaxClaimAnswerBytes);

}  // namespace kelm::daemon
