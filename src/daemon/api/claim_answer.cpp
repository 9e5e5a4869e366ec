/*
 * Splits a claim answer byte by byte into the records of its task list and everything else. Feed
 * sends each byte to feedTop, or to feedList while the list is open. feedTop copies the outer JSON
 * into rest_ with null in the list's place; feedElement gathers one record until endElement
 * decodes it into a task or an untaken entry. kept_ charges both sides against one limit. Finish
 * decodes rest_ and joins the tasks to it, Cut hands over what was collected before a fault, and
 * End chooses between them.
 */
#include "daemon/api/claim_answer.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json_reader.h"
#include "daemon/api/api_errors.h"
#include "daemon/api/wire_codec.h"

namespace kelm::daemon {

namespace {

// Member names and ids longer than this are not read (no id is this long).
constexpr size_t kClaimCaptureLimit = 1024;

bool isClaimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of a JSON string given as the bytes between its quotes; empty
// when they do not decode.
std::string unquoteClaimText(std::string_view raw) {
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.push_back('"');
  quoted.append(raw);
  quoted.push_back('"');
  JSONReader r(quoted);
  std::string out;
  if (!r.String(out)) return {};
  return out;
}

Error claimListFault(char c) {
  return Errorf("invalid character {} in the task list of the claim answer", Quote(std::string(1, c)));
}

}  // namespace

claimAnswerReader::claimAnswerReader(size_t limit) : limit_(limit) {}

Status claimAnswerReader::keep(std::string_view bytes) {
  if (kept_ + bytes.size() > limit_) {
    failed_ = true;
    return Fail(WrapWithText(errInvalidResponseBody(),
                             fmt::format("invalid response body: claim answer exceeds {} bytes", limit_)));
  }
  rest_.append(bytes);
  kept_ += bytes.size();
  return {};
}

Status claimAnswerReader::Feed(std::string_view piece) {
  if (failed_) return Fail(Errorf("claim answer reader already failed"));
  for (char c : piece) {
    Status st = inList_ ? feedList(c) : feedTop(c);
    if (!st) {
      failed_ = true;
      return st;
    }
  }
  return {};
}

// Follows strings, depth and member position just far enough to find the task list. It does not
// check the JSON: a misplaced or mismatched bracket goes into rest_ like other bytes and is left
// for Finish's decoder to judge.
Status claimAnswerReader::feedTop(char c) {
  switch (top_) {
    case top::whole:
    case top::done:
      // Not an object, or past its end: the decoder judges the bytes.
      return keep(std::string_view(&c, 1));
    case top::before:
      if (c == '{') {
        depth_ = 1;
        top_ = top::key;
      } else if (!isClaimSpace(c)) {
        top_ = top::whole;
      }
      return keep(std::string_view(&c, 1));
    default:
      break;
  }
  if (inString_) {
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      inString_ = false;
      if (keyCapture_) {
        keyCapture_ = false;
        top_ = top::colon;
      }
      return keep(std::string_view(&c, 1));
    }
    // Capture stops one byte past the limit, at 1025, so a size above 1024 marks a name that was
    // not read whole.
    if (keyCapture_ && key_.size() <= kClaimCaptureLimit) key_.push_back(c);
    return keep(std::string_view(&c, 1));
  }
  if (c == '"') {
    inString_ = true;
    if (depth_ == 1 && top_ == top::key) {
      keyCapture_ = true;
      key_.clear();
    } else if (depth_ == 1 && top_ == top::value) {
      top_ = top::inValue;
    }
    return keep(std::string_view(&c, 1));
  }
  if (depth_ == 1) {
    if (c == ':' && top_ == top::colon) {
      top_ = top::value;
      return keep(std::string_view(&c, 1));
    }
    if (c == ',') {
      top_ = top::key;
      return keep(std::string_view(&c, 1));
    }
    if (top_ == top::value && !isClaimSpace(c)) {
      if (c == '[' && key_.size() <= kClaimCaptureLimit && JSONNameEqualFold(unquoteClaimText(key_), "tasks")) {
        // The tasks are taken one by one below; the rest of the answer
        // reads them as null.
        inList_ = true;
        // The opening bracket is not counted in depth_, because feedList consumes the closing one.
        // depth_ is thus still 1 after the list, and the next comma or brace belongs to the top
        // object.
        list_ = list::elementOrEnd;
        top_ = top::inValue;
        return keep("null");
      }
      top_ = top::inValue;
    }
  }
  if (c == '{' || c == '[') {
    ++depth_;
  } else if (c == '}' || c == ']') {
    if (--depth_ <= 0) top_ = top::done;
  }
  return keep(std::string_view(&c, 1));
}

Status claimAnswerReader::feedList(char c) {
  switch (list_) {
    case list::elementOrEnd:
    case list::element:
      if (isClaimSpace(c)) return {};
      if (c == ']') {
        // In the state element a comma has just been read, so a closing bracket is a fault;
        // straight after the opening bracket (elementOrEnd) it closes an empty list.
        if (list_ == list::element) return Fail(claimListFault(c));
        inList_ = false;
        return {};
      }
      if (c == ',' || c == '}' || c == ':') return Fail(claimListFault(c));
      list_ = list::inElement;
      (void)feedElement(c);
      return {};
    case list::inElement:
      if (!feedElement(c)) return {};
      endElement();
      // Set before the byte is fed again, so that a scalar's delimiter is read as the list's: in
      // [7,"x"] the comma ends 7 and then moves the list on to the next record.
      list_ = list::afterElement;
      // A scalar record ends at the byte after it, which is the list's.
      if (elementEndedBefore_) return feedList(c);
      return {};
    case list::afterElement:
      if (isClaimSpace(c)) return {};
      if (c == ',') {
        list_ = list::element;
        return {};
      }
      if (c == ']') {
        inList_ = false;
        return {};
      }
      return Fail(claimListFault(c));
  }
  return {};
}

bool claimAnswerReader::feedElement(char c) {
  elementEndedBefore_ = false;
  auto append = [&] {
    // Counted even after an overflow: the reason reports the full size, and a nonzero count is
    // what tells a begun record from a new one once element_ is empty.
    ++elementBytes_;
    if (overflow_) return;
    // Records already taken count too. With a limit of 1500 and 812 bytes kept, 688 bytes of a
    // record fit and the 689th sets overflow_.
    if (kept_ + element_.size() + 1 > limit_) {
      // Past the limit: the record goes, only its id is still looked for.
      overflow_ = true;
      std::string().swap(element_);
      return;
    }
    element_.push_back(c);
  };
  if (elementBytes_ == 0) {
    append();
    if (c == '{' || c == '[') {
      elemDepth_ = 1;
      member_ = member::key;
    } else if (c == '"') {
      elemString_ = true;
    } else {
      elemScalar_ = true;
    }
    return false;
  }
  if (elemScalar_) {
    if (isClaimSpace(c) || c == ',' || c == ']' || c == '}') {
      elementEndedBefore_ = true;
      return true;
    }
    append();
    return false;
  }
  append();
  if (elemString_) {
    if (elemEscape_) {
      elemEscape_ = false;
    } else if (c == '\\') {
      elemEscape_ = true;
    } else if (c == '"') {
      elemString_ = false;
      if (capturing_) {
        capturing_ = false;
        if (capture_.size() > kClaimCaptureLimit) {
          // An overlong name is cleared so that the previous member's name, such as id, does not
          // stay in force and claim this member's value. An overlong value leaves id_ or
          // runtimeID_ as it was.
          if (capturingKey_) memberKey_.clear();
        } else if (capturingKey_) {
          memberKey_ = unquoteClaimText(capture_);
        } else if (JSONNameEqualFold(memberKey_, "id")) {
          id_ = unquoteClaimText(capture_);
        } else {
          runtimeID_ = unquoteClaimText(capture_);
        }
        if (capturingKey_) member_ = member::colon;
      }
      return elemDepth_ == 0;
    }
    if (capturing_ && capture_.size() <= kClaimCaptureLimit) capture_.push_back(c);
    return false;
  }
  if (c == '"') {
    elemString_ = true;
    // Only names and values directly in the record are captured, so the id of a nested object is
    // passed over.
    if (elemDepth_ == 1) {
      if (member_ == member::key) {
        capturing_ = true;
        capturingKey_ = true;
        capture_.clear();
      } else if (member_ == member::value) {
        member_ = member::after;
        if (JSONNameEqualFold(memberKey_, "id") || JSONNameEqualFold(memberKey_, "runtime_id")) {
          capturing_ = true;
          capturingKey_ = false;
          capture_.clear();
        }
      }
    }
    return false;
  }
  if (elemDepth_ == 1) {
    if (c == ':') {
      member_ = member::value;
    } else if (c == ',') {
      member_ = member::key;
    } else if (!isClaimSpace(c) && member_ == member::value) {
      member_ = member::after;
    }
  }
  if (c == '{' || c == '[') {
    ++elemDepth_;
  } else if (c == '}' || c == ']') {
    if (--elemDepth_ <= 0) return true;
  }
  return false;
}

// Turns the gathered record into a task or an untaken entry, then resets the per-record fields
// except elementEndedBefore_, which feedList still reads after this call.
void claimAnswerReader::endElement() {
  std::string reason;
  Task task;
  if (overflow_) {
    reason = fmt::format("task record of {} bytes does not fit in the claim answer's limit of {} bytes",
                         elementBytes_, limit_);
  } else if (auto st = wire::Unmarshal(element_, task); !st) {
    reason = "decode task: " + st.error().Message();
  }
  if (reason.empty()) {
    // Only a taken record is charged; a dropped one leaves its room to the records after it.
    kept_ += element_.size();
    out_.Tasks.push_back(std::move(task));
  } else {
    out_.Untaken.push_back({std::move(id_), std::move(runtimeID_), std::move(reason)});
  }
  std::string().swap(element_);
  overflow_ = false;
  elementBytes_ = 0;
  elemDepth_ = 0;
  elemString_ = elemEscape_ = elemScalar_ = false;
  member_ = member::key;
  capturing_ = capturingKey_ = false;
  capture_.clear();
  memberKey_.clear();
  id_.clear();
  runtimeID_.clear();
}

Result<claimTasksResult> claimAnswerReader::Finish() {
  if (failed_) return Fail(Errorf("claim answer reader already failed"));
  if (inList_) {
    // A scalar record at the very end has not met its delimiter yet; the
    // list is unfinished either way.
    return Fail(Errorf("unexpected end of JSON input"));
  }
  claimTasksResult out;
  // Decoding comes before the moves: if it fails, out_ still holds the tasks for Cut to hand over.
  if (auto st = wire::Unmarshal(rest_, out); !st) return Fail(st.error());
  out.Tasks = std::move(out_.Tasks);
  out.Untaken = std::move(out_.Untaken);
  return out;
}

std::optional<claimTasksResult> claimAnswerReader::Cut(const Error& cause) {
  // After a failed Feed the tasks taken before the fault are still whole.
  if (cut_) return std::nullopt;
  cut_ = true;
  failed_ = true;
  claimTasksResult out;
  out.Tasks = std::move(out_.Tasks);
  out.Untaken = std::move(out_.Untaken);
  // A fault found by Feed inside the list falls between records, so this case is reached when the
  // input stops within one. The id is filled in only if its closing quote had arrived.
  if (inList_ && list_ == list::inElement) {
    out.Untaken.push_back({std::move(id_), std::move(runtimeID_), "claim answer cut short: " + cause.Message()});
  }
  if (out.Tasks.empty() && out.Untaken.empty()) return std::nullopt;
  out.answerCut = cause;
  return out;
}

Result<claimTasksResult> claimAnswerReader::End(const Error& fault) {
  Error cause = fault;
  if (!cause) {
    auto out = Finish();
    if (out) {
      cut_ = true;
      return out;
    }
    cause = out.error();
  }
  // The server dispatched every task of the answer to this daemon before
  // the fault: the ones that came whole are taken, not dropped with it.
  if (auto partial = Cut(cause)) return std::move(*partial);
  return Fail(cause);
}

Result<claimTasksResult> decodeClaimAnswer(std::string_view body, size_t limit) {
  claimAnswerReader reader(limit);
  Error fault;
  if (auto st = reader.Feed(body); !st) fault = st.error();
  return reader.End(fault);
}

}  // namespace kelm::daemon
