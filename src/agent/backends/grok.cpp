/*
 * Runs grok on the shared ACP session template: Execute pairs a spec, which fixes the command line
 * and how answers are read, with hooks that add authentication, a status message and mid-run
 * input. One grokSupplementSession is made per run and shared by the hooks and the functions
 * placed on the Session. The hooks store the session id before the prompt, then open and close the
 * turn around it; send and ready read that state from other threads. Authentication comes first
 * and decides whether a session is opened at all.
 */
#include "agent/backends/grok.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/acp/acp_json.h"
#include "agent/acp/acp_updates.h"
#include "agent/backends/kimi.h"
#include "agent/process/child_env.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::agent {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kAPIKeyMethod = "xai.api_key";
constexpr const char* kCachedTokenMethod = "cached_token";

// "grok x.ai/interject": the texts name the method without its underscore.
std::string interjectName() { return "grok " + std::string(kGrokInterjectMethod.substr(1)); }

// After initialize: grok answers nothing before it is authenticated.
Status authenticateGrok(acpSessionRun& run, std::string_view initResult) {
  // The key is looked up in the environment built from the run's config, so a value set or blanked
  // there decides the method.
  bool key = envHasNonEmpty(buildEnv(run.cfg.Env), "XAI_API_KEY");
  auto method = selectGrokAuthMethod(extractACPAuthMethods(initResult), key);
  if (!method) return Fail(Wrap(method.error(), "grok authentication setup failed"));
  auto answer = run.request("authenticate", ojson{{"methodId", *method}, {"_meta", {{"headless", true}}}});
  // The two failures read differently: "setup failed" means no method could be chosen and nothing
  // was sent, while this one names the method that grok refused.
  if (!answer) return Fail(Wrapf(answer.error(), "grok authenticate ({}) failed", *method));
  run.log.Info("grok authenticated", {{"method", *method}});
  return {};
}

// Each lambda holds its own shared_ptr to supp, so the state lives as long as any hook or Session
// function that uses it.
acpSessionHooks grokSessionHooks(std::shared_ptr<grokSupplementSession> supp) {
  acpSessionHooks h;
  h.afterInitialize = authenticateGrok;
  h.beforePrompt = [supp](acpSessionRun& run) {
    {
      // The inner block releases the lock before the status is emitted, so code that reacts to the
      // message can call ready or send without waiting on it.
      std::unique_lock l(supp->mu);
      supp->sessionID = run.sessionID;
    }
    Message m;
    m.Type = MessageStatus;
    m.Status = "running";
    m.SessionID = run.sessionID;
    run.emit(std::move(m));
  };
  h.promptSent = [supp](acpSessionRun& run) {
    // Without the option the flag stays false. The id was stored earlier, in beforePrompt, so a
    // caller that sees the flag set finds the session id filled in.
    if (run.opts.EnableTaskSupplement) supp->active.store(true);
  };
  h.promptReturned = [supp](acpSessionRun&) { supp->active.store(false); };
  h.decorateSession = [supp](const std::shared_ptr<acpSessionRun>& run, Session& s) {
    // Kept as a weak_ptr, so a Session that outlives its run does not keep the run and its client
    // alive.
    supp->run = run;
    // With the option off, both functions stay empty, and callers can test for that.
    if (!run->opts.EnableTaskSupplement) return;
    s.Supplement = [supp](const Context& ctx, const std::string& text) { return supp->send(ctx, text); };
    s.SupplementReady = [supp] { return supp->ready(); };
  };
  return h;
}

}  // namespace

// The answer is a snapshot: the turn may end right after it, which is why send checks the same
// state again.
bool grokSupplementSession::ready() {
  if (!active.load()) return false;
  std::shared_lock l(mu);
  return !sessionID.empty();
}

Error grokSupplementSession::send(const Context& ctx, const std::string& text) {
  if (!active.load()) return Errorf("grok turn is no longer active");
  std::string id;
  {
    std::shared_lock l(mu);
    // Copied out so that the lock is not held while the request waits for its answer, which can
    // take as long as limit.
    id = sessionID;
  }
  if (id.empty()) return Errorf("grok session is not ready for interjection");
  // Holding r until the return keeps the run and its client alive during the request. A run that
  // is already gone gets the same error as a finished turn.
  auto r = run.lock();
  if (!r || !r->client) return Errorf("grok turn is no longer active");
  const std::string name = interjectName();

  auto [bounded, cancel] = WithTimeout(ctx, limit);
  auto answer = r->client->request(bounded, std::string(kGrokInterjectMethod), ojson{{"sessionId", id}, {"text", text}});
  cancel();
  if (!answer) return Wrap(answer.error(), name + " failed");

  auto outer = acpDecodeObject(*answer);
  if (!outer) return Wrap(Errorf("result is not a JSON object: {}", *answer), name + " returned an invalid response");
  // Looked at before "result", so an answer carrying both counts as a rejection. A null error
  // counts as absent, but an empty string does not and gets the fallback text.
  if (std::string_view err = acpRawMember(*outer, "error"); !acpRawIsEmpty(err)) {
    // Parsing is set not to throw. A value that is not a string, such as 7, leaves why empty and
    // so ends in the fallback text.
    auto v = nlohmann::json::parse(err, nullptr, false);
    std::string why = v.is_string() ? v.get<std::string>() : "";
    if (why.empty()) why = "provider extension error";
    return Errorf("{} rejected: {}", name, why);
  }
  // Stays empty when the answer has no inner result, so "{}" ends in the error: returned status
  // "", want queued.
  std::string status;
  if (std::string_view inner = acpRawMember(*outer, "result"); !acpRawIsEmpty(inner)) {
    auto obj = acpDecodeObject(inner);
    if (!obj || !acpReadText(*obj, "status", status)) {
      return Wrap(Errorf("result is not a status object: {}", inner), name + " returned an invalid result");
    }
  }
  if (status != "queued") return Errorf("{} returned status {}, want queued", name, Quote(status));
  return Error();
}

kelm::Result<std::string> selectGrokAuthMethod(const std::vector<std::string>& ids, bool apiKeyPresent) {
  // The set trims away blanks and duplicates and also sorts, so the error text does not depend on
  // the order grok advertised.
  std::set<std::string> set;
  for (const auto& id : ids) {
    std::string t(TrimSpace(id));
    if (!t.empty()) set.insert(std::move(t));
  }
  // The order of these checks is the preference: the API key wins if it is usable, then the cached
  // token. Reaching the third check with the API-key method in the set means that no key is
  // present.
  if (apiKeyPresent && set.contains(kAPIKeyMethod)) return std::string(kAPIKeyMethod);
  if (set.contains(kCachedTokenMethod)) return std::string(kCachedTokenMethod);
  if (set.contains(kAPIKeyMethod)) {
    return Fail(Errorf("Grok advertised only API-key authentication, but XAI_API_KEY is not set"));
  }
  if (!set.empty()) {
    std::string list;
    for (const auto& id : set) {  // std::set: byte order
      if (!list.empty()) list += " ";
      list += Quote(id);
    }
    return Fail(Errorf(
        "Grok advertised unsupported authentication methods [{}]; update Tevalon or authenticate with XAI_API_KEY / "
        "`grok login`",
        list));
  }
  return Fail(Errorf("Grok advertised no usable authentication methods; set XAI_API_KEY or run `grok login`"));
}

bool envHasNonEmpty(const std::vector<std::string>& env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  // Searched from the back so that a later entry overrides an earlier one: "K=k" followed by "K="
  // gives false. The "=" in the prefix keeps longer names from matching.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->starts_with(prefix)) return !TrimSpace(std::string_view(*it).substr(prefix.size())).empty();
  }
  return false;
}

acpBackendSpec grokACPSpec() {
  acpBackendSpec s;
  s.name = "grok";
  s.defaultExecutable = "grok";
  s.fixedArgs = {"--no-auto-update", "agent", "--always-approve"};
  s.optionArgs = [](const ExecOptions& o) {
    std::vector<std::string> a;
    if (!o.ThinkingLevel.empty()) a = {"--effort", o.ThinkingLevel};
    return a;
  };
  s.trailingArgs = {"stdio"};
  // These positions must agree with the argument lists above: counted from zero, "agent" is at 1,
  // and "stdio" is last.
  s.trusted = {{1, "agent"}, {-1, "stdio"}};
  s.blocked = blockedArgsFor("grok");
  s.resumeMethod = "session/load";
  // With this gate, text that arrives while session/new is still open does not become part of the
  // run.
  s.gate = acpMessageGate::PromptFlagAndStream;
  s.toolName = kimiToolNameFromTitle;
  s.readerWait = acpReaderWait::Together;
  s.modelKeyFromSession = true;
  s.modelKeyFromPromptResult = true;
  // A reason not listed here, such as "refusal", leaves the run completed.
  s.stopReasons = {
      {"cancelled", ResultAborted, "grok cancelled the prompt"},
      {"max_tokens", ResultFailed, "grok reached its maximum generated tokens (max_tokens)"},
      {"max_turn_requests", ResultFailed, "grok reached its maximum turn requests (max_turn_requests)"},
  };
  return s;
}

kelm::Result<Session> grokBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  // Made anew for each call, so two runs of one backend never share a session id or an active
  // flag.
  auto supp = std::make_shared<grokSupplementSession>();
  supp->limit = interjectLimit;
  return runACPSession(grokACPSpec(), grokSessionHooks(supp), cfg, timings, ctx, prompt, std::move(opts));
}

std::unique_ptr<Backend> newGrokBackend(Config cfg) { return std::make_unique<grokBackend>(std::move(cfg)); }

}  // namespace kelm::agent
