#pragma once
// The grok backend: the grok agent program in its ACP mode ("agent ...
// stdio"), run on the ACP session template (acp_session.h). Its own parts:
// authentication after initialize (the method chosen from what grok
// advertises and whether XAI_API_KEY is set), a "running" status before the
// prompt, two stop reasons that fail the run, and mid-run input: text sent
// to the working prompt through grok's interject extension request.

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"

namespace kelm::agent {

// grok's interject extension request (its vendor prefix, then "/interject").
inline constexpr std::string_view kGrokInterjectMethod = "_x.ai/interject";
// How long an interject may wait for grok's answer.
inline constexpr Duration kGrokInterjectLimit = std::chrono::seconds(8);

// The mid-run input state of one run. ready and send are safe for
// concurrent use with the run's own threads.
class grokSupplementSession {
 public:
  // The run whose client carries the request; not kept alive by this.
  std::weak_ptr<acpSessionRun> run;
  std::shared_mutex mu;   // sessionID
  std::string sessionID;  // empty until the session exists
  // Set once session/prompt was written to grok, cleared when it returned.
  std::atomic<bool> active{false};
  Duration limit = kGrokInterjectLimit;

  // Whether the prompt is being worked on and the session exists.
  bool ready();
  // Delivers text to the working prompt. No error only when grok answered
  // that it queued the text. Errors, each "grok x.ai/interject …":
  // "grok turn is no longer active", "grok session is not ready for
  // interjection", "… failed: <cause>" (the request failed; the limit
  // ending it still tests as ErrDeadlineExceeded), "… returned an invalid
  // response: …", "… returned an invalid result: …", "… returned status
  // "x", want queued", "… rejected: <text>".
  Error send(const Context& ctx, const std::string& text);
};

class grokBackend : public Backend {
 public:
  explicit grokBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  acpSessionTimings timings;
  Duration interjectLimit = kGrokInterjectLimit;
};

std::unique_ptr<Backend> newGrokBackend(Config cfg);

acpBackendSpec grokACPSpec();

// The authentication method for grok: "xai.api_key" when it is advertised
// and a key is present, else "cached_token" when advertised; otherwise an
// error naming what is missing (only the API-key method without a key,
// unsupported methods, none at all). ids are trimmed; empty ones ignored.
// Pure. Model discovery uses it on its probe's answer too.
kelm::Result<std::string> selectGrokAuthMethod(const std::vector<std::string>& ids, bool apiKeyPresent);

// Whether env ("NAME=value" entries) gives name a value that is not blank;
// the last entry for name decides (exact case). Pure.
bool envHasNonEmpty(const std::vector<std::string>& env, std::string_view name);

}  // namespace kelm::agent
