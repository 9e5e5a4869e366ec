/*
 * Carries texts from callers' threads into hook answers and the write outcomes back. A caller
 * queues its text and blocks on that text's own queue; the next accepted callback takes every live
 * waiting text under the lock, and writing the answer afterwards releases the callers. Three flags
 * decide whether texts are admitted: started once a callback was accepted, active while the turn
 * can still take one, ended for good. Initialization blocks until its response is handed in, so
 * that response must arrive on another thread.
 */
#include "agent/backends/claude/claude_supplement.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/stream/json_fields.h"
#include "agent/stream/stream_frame.h"
#include "base/json.h"

namespace kelm::agent {

namespace {

using ojson = nlohmann::ordered_json;

std::string frameLine(const ojson& v) {
  // Only strings the session built or the agent sent (valid UTF-8 after
  // unquoting) go in, so encoding cannot fail in practice; a failure still
  // yields an empty answer rather than a broken line.
  auto text = MarshalJSON(v);
  return text ? *text + "\n" : std::string("{}\n");
}

bool isSupplementEvent(std::string_view name) {
  return std::ranges::find(kClaudeSupplementEvents, name) != std::end(kClaudeSupplementEvents);
}

// The hook callback form of a control request's "request".
struct hookCallback {
  std::string subtype;
  std::string callbackID;
  std::string eventName;
  std::string agentID;
};

bool decodeHookCallback(std::string_view raw, hookCallback& out) {
  auto f = jsonFields::decode(raw);
  if (!f) return false;
  if (!jsonReadField(*f, "subtype", [&](std::string_view v) { return jsonReadText(v, out.subtype); }) ||
      !jsonReadField(*f, "callback_id", [&](std::string_view v) { return jsonReadText(v, out.callbackID); })) {
    return false;
  }
  // The lambda cannot return from this function, so a failure inside it is carried out in this
  // flag. A null input is no failure: the event name stays empty and prepareHook answers without
  // taking texts.
  bool ok = true;
  f->each("input", [&](std::string_view v) {
    const jsonKind k = jsonKindOf(v);
    if (k == jsonKind::null) return;
    auto in = jsonFields::split(v);
    if (!in) {
      ok = false;
      return;
    }
    if (!jsonReadField(*in, "hook_event_name", [&](std::string_view x) { return jsonReadText(x, out.eventName); }) ||
        !jsonReadField(*in, "agent_id", [&](std::string_view x) { return jsonReadText(x, out.agentID); })) {
      ok = false;
    }
  });
  return ok;
}

}  // namespace

Error claudeSupplementAnswer::write(streamInputWriter& input) {
  Error err;
  if (auto st = input.Write(frame); !st) err = st.error();
  // Each text gets the same outcome, a null error on success. Its queue has one slot, still free
  // because prepareHook takes only texts it has not answered, so no send blocks.
  for (auto& in : taken) in->done.try_send(err);
  return err;
}

Error claudeSupplementSession::initialize(streamInputWriter& input, Duration limit) {
  if (limit <= Duration::zero()) limit = std::chrono::seconds(60);
  auto [waitCtx, cancel] = WithTimeout(ctx_, limit, *clock_);
  ojson hooks = ojson::object();
  // For "Stop" this gives "Stop":[{"hookCallbackIds":["kelm-supplement-Stop"]}]. prepareHook
  // accepts a callback only when its id is this same prefix plus event name, so the two must
  // change together.
  for (std::string_view ev : kClaudeSupplementEvents) {
    hooks[std::string(ev)] = ojson::array(
        {{{"hookCallbackIds", ojson::array({std::string(kClaudeSupplementCallbackPrefix) + std::string(ev)})}}});
  }
  const ojson req = {{"type", "control_request"},
                     {"request_id", kClaudeSupplementInitializeID},
                     {"request", {{"subtype", "initialize"}, {"hooks", hooks}}}};
  if (auto st = input.Write(frameLine(req)); !st) {
    cancel();
    return st.error();
  }
  Error out;
  // The answer may come before this wait begins; the one-slot queue keeps it until then.
  auto r = Select(waitCtx, {RecvCase(initialized_, [&](std::optional<Error> e) {
                    out = e ? *e : ErrCanceled();
                  })});
  if (!r) out = Wrap(waitCtx.Err(), "claude supplement initialization");
  cancel();
  return out;
}

void claudeSupplementSession::handleResponse(std::string_view rawResponse) {
  auto f = jsonFields::decode(rawResponse);
  if (!f) return;
  std::string requestID, subtype, error;
  if (!jsonReadField(*f, "request_id", [&](std::string_view v) { return jsonReadText(v, requestID); }) ||
      !jsonReadField(*f, "subtype", [&](std::string_view v) { return jsonReadText(v, subtype); }) ||
      !jsonReadField(*f, "error", [&](std::string_view v) { return jsonReadText(v, error); })) {
    return;
  }
  if (requestID != kClaudeSupplementInitializeID) return;
  Error outcome;
  if (subtype != "success") outcome = Errorf("claude supplement initialization rejected: {}", error);
  initialized_.try_send(outcome);
}

std::optional<claudeSupplementAnswer> claudeSupplementSession::prepareHook(const claudeControlRequest& req) {
  hookCallback cb;
  if (!decodeHookCallback(req.request, cb) || cb.subtype != "hook_callback") return std::nullopt;

  claudeSupplementAnswer answer;
  ojson body = ojson::object();
  {
    std::lock_guard l(mu_);
    // Callbacks from a nested agent or tool use are refused, so the texts keep waiting for the
    // main agent. A refused callback changes no state and is answered with an empty body.
    const bool accepted = isSupplementEvent(cb.eventName) &&
                          cb.callbackID == std::string(kClaudeSupplementCallbackPrefix) + cb.eventName &&
                          cb.agentID.empty() && req.parentToolUseID.empty() && !ended_ && !ctx_.Done();
    if (accepted) {
      started_ = true;
      for (auto& in : pending_) {
        // A caller that already gave up gets its context error and its text is left out of the
        // frame.
        if (Error e = in->ctx.Err()) {
          in->done.try_send(e);  // its own queue, which has room
          continue;
        }
        // From here supplement no longer withdraws the text and waits without a limit, so an
        // answer with taken texts must always be passed to write.
        in->writing = true;
        answer.taken.push_back(in);
      }
      pending_.clear();
      // A "Stop" with nothing to deliver ends the turn, and supplement then refuses new texts.
      // With a text taken, the answer blocks the stop and the turn stays active; a later accepted
      // callback of another event also makes it active again.
      active_ = !(cb.eventName == "Stop" && answer.taken.empty());
    }
    if (!answer.taken.empty()) {
      std::string texts;
      for (const auto& in : answer.taken) {
        // Texts are joined in queue order with a blank line between: "a" and "b" become "a\n\nb".
        if (!texts.empty()) texts += "\n\n";
        texts += in->text;
      }
      if (cb.eventName == "Stop") {
        body = {{"decision", "block"}, {"reason", texts}};
      } else {
        body = {{"hookSpecificOutput", {{"hookEventName", cb.eventName}, {"additionalContext", texts}}}};
      }
    }
  }
  answer.frame = frameLine(
      {{"type", "control_response"},
       {"response", {{"subtype", "success"}, {"request_id", req.requestID}, {"response", std::move(body)}}}});
  return answer;
}

Error claudeSupplementSession::supplement(const Context& caller, const std::string& text) {
  auto in = std::make_shared<claudeSupplementInput>();
  in->ctx = caller;
  in->text = text;
  {
    std::lock_guard l(mu_);
    // Checked under the lock that also covers the push, so a text is either refused here or seen
    // by a later end; it cannot slip in between and wait unanswered.
    if (Error e = caller.Err()) return e;
    if (ended_ || ctx_.Done()) return ErrCanceled();
    if (!active_) return started_ ? ErrCanceled() : Errorf("claude turn has not started");
    pending_.push_back(in);
  }
  if (onQueued) onQueued();
  Error out;
  auto r = Select(caller, {RecvCase(in->done, [&](std::optional<Error> e) { out = e ? *e : ErrCanceled(); }),
                           DoneCase(ctx_)});
  // Index 0 is the delivery case. Index 1 means the run ended, and no index means the caller's
  // context did.
  if (r && *r == 0) return out;

  // A context ended first.
  std::unique_lock l(mu_);
  // The text is already in an answer, so only the write can tell its fate. The lock is released
  // first, or prepareHook and end would block for as long as the write takes; the background
  // context keeps the caller's cancellation from cutting the wait short.
  if (in->writing) {
    l.unlock();
    auto v = in->done.recv(Background());
    return v ? *v : ErrCanceled();
  }
  // prepareHook or end may have settled the text just before the lock was taken; that outcome wins
  // over the context error.
  if (auto v = in->done.try_recv()) return *v;
  // Removed under the lock, so no later callback can pick the text up after its caller was told it
  // failed.
  std::erase(pending_, in);
  if (Error e = caller.Err()) return e;
  return ctx_.Err();
}

bool claudeSupplementSession::ready() {
  std::lock_guard l(mu_);
  return active_ && !ended_ && !ctx_.Done();
}

std::size_t claudeSupplementSession::pendingCount() {
  std::lock_guard l(mu_);
  return pending_.size();
}

void claudeSupplementSession::end() {
  std::lock_guard l(mu_);
  ended_ = true;
  active_ = false;
  // Texts already taken into an answer are no longer in this list and still get their outcome from
  // the write.
  for (auto& in : pending_) in->done.try_send(ErrCanceled());
  pending_.clear();
  // Wakes an initialize that is still waiting. If a response already fills the slot, this send
  // does nothing and the response stands.
  initialized_.try_send(ErrCanceled());
}

}  // namespace kelm::agent
