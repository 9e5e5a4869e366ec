#pragma once
// The model catalog of the claude program. A program that supports it
// answers a list_models control request on its stream-json interface with
// its live model list (disabled models and per-model reasoning efforts
// included). Every other outcome gives the built-in claude rows with
// thinking levels read from the program's "--help", marked as a fallback.
//
// Two memories keep a program from being asked in vain: the list_models
// memo (a version that rejected the request is not asked again for 10
// minutes) and the thinking cache (the help text of a version is read at
// most once per 10 minutes). Both are process-wide and only grow.
//
// Thread-safety: everything here is safe for concurrent use; the memories
// hold their own mutexes only while their maps are read or written, never
// while a program runs, so two concurrent calls may both run the program.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "agent/models/thinking_cache.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::agent {

// The most output kept from one catalog run; the rest is drained unread.
inline constexpr std::size_t kCatalogOutputLimit = 8 * 1024 * 1024;

// "claude CLI does not support the list_models control request", compared
// by identity.
const Error& errClaudeListModelsUnsupported();

// One entry of the program's list_models answer.
struct claudeModelInfo {
  std::string Value;          // "value": what selects the model
  std::string ResolvedModel;  // "resolvedModel": the concrete model id
  std::string DisplayName;    // "displayName"
  std::string Description;    // "description"
  bool SupportsEffort = false;                     // "supportsEffort"
  std::vector<std::string> SupportedEffortLevels;  // "supportedEffortLevels"
  bool Disabled = false;                           // "disabled"
};

// The list_models memo: (command key, CLI version) -> the end of the time
// in which the program is known to reject the request. Safe for concurrent
// use. An empty version is never read nor written, so a program whose
// version cannot be read is asked every time.
class claudeListModelsMemo {
 public:
  static constexpr Duration kTTL = std::chrono::minutes(10);
  // The clock must outlive the memo.
  explicit claudeListModelsMemo(Clock& clock) : clock_(clock) {}
  claudeListModelsMemo(const claudeListModelsMemo&) = delete;
  claudeListModelsMemo& operator=(const claudeListModelsMemo&) = delete;

  // True when the key's entry exists and now is not after its end.
  bool knownUnsupported(const std::string& command, const std::string& cliVersion);
  // Sets the key's end to now + 10 minutes.
  void remember(const std::string& command, const std::string& cliVersion);

 private:
  Clock& clock_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, TimePoint> until_;
};

// The process-wide memo on the real clock, and its two operations.
claudeListModelsMemo& processClaudeListModelsMemo();
bool claudeListModelsKnownUnsupported(const std::string& command, const std::string& cliVersion);
void rememberClaudeListModelsUnsupported(const std::string& command, const std::string& cliVersion);

// The memories and limits one discovery uses. The process-wide instance
// (claudeCatalogDeps::process()) uses the process-wide memories; tests build
// their own on a fake clock with short limits. The referenced objects must
// outlive every call.
struct claudeCatalogDeps {
  claudeListModelsMemo* memo = nullptr;
  thinkingCache* thinking = nullptr;
  Duration listModelsLimit = std::chrono::seconds(20);
  // The "--help" run has the same limit, so a program that hangs there
  // cannot hold a thread and a process for the daemon's lifetime.
  Duration helpLimit = std::chrono::seconds(20);
  // Runs both limits, so a test can pass one once the run has started.
  Clock* clock = &RealClock();
  static const claudeCatalogDeps& process();
};

// The catalog for the program of cmd (an empty Path means "claude"). Never
// fails: a live answer gives its models and unavailable models (Fallback
// false); every failure gives claudeStaticCatalog, after logging it at debug
// level. A rejected request is memoised for the command key and version.
// Every run's process tree is gone when it returns.
Catalog discoverClaudeCatalog(const Context& ctx, const Command& cmd,
                              const claudeCatalogDeps& deps = claudeCatalogDeps::process());

// The usable and unavailable models of a live answer; errors as
// runClaudeListModels and parseClaudeModelCatalog give them, or "claude
// list_models returned no usable models".
kelm::Result<std::pair<std::vector<Model>, std::vector<UnavailableModel>>> discoverClaudeModels(
    const Context& ctx, const Command& cmd, const claudeCatalogDeps& deps);

// Sends the list_models request on standard input (then end of input) to
// "<cmd> --print --verbose --input-format stream-json --output-format
// stream-json --strict-mcp-config" within deps.listModelsLimit and gives
// what it printed (the first 8 MiB). A failing exit fails the run even when
// it printed an answer.
kelm::Result<std::string> runClaudeListModels(const Context& ctx, const Command& cmd, const claudeCatalogDeps& deps);

// The first control_response line for the request "kelm-list-models"
// decides: "success" gives its models (possibly none); an error whose text
// contains "unsupported control request subtype" in any case gives
// errClaudeListModelsUnsupported wrapped with the text; any other gives
// "claude list_models failed: <text>". Blank, undecodable and unrelated
// lines are skipped; no deciding line gives "claude list_models produced no
// control response".
kelm::Result<std::vector<claudeModelInfo>> parseClaudeModelCatalog(std::string_view output);

// The usable models (provider "anthropic", first of an id wins) and the
// disabled ones, in order. The "default" entry marks the listed model it
// resolves to, or is appended as the default unless disabled.
std::pair<std::vector<Model>, std::vector<UnavailableModel>> claudeModelsFromInfos(
    const std::vector<claudeModelInfo>& infos);

std::string claudeModelID(const claudeModelInfo& info);
std::string claudeModelLabel(const claudeModelInfo& info);
// Levels only for a model that supports effort and lists levels; no
// default level.
std::optional<ModelThinking> claudeThinkingFromInfo(const claudeModelInfo& info);

// The fallback: fresh built-in rows with levels from the help text, Fallback
// true, CLIThinkingLevels the help's flag list.
Catalog claudeStaticCatalog(const Context& ctx, const Command& cmd, const claudeCatalogDeps& deps);
// Gives every model its own copy of the picker levels (default "medium")
// and returns the flag list.
std::optional<std::vector<std::string>> annotateClaudeThinking(const Context& ctx, std::vector<Model>& models,
                                                               const Command& cmd, const claudeCatalogDeps& deps);
// The effort help through the thinking cache (provider "claude", the
// command key, the detected version); a miss reads and stores it, failed
// reads included.
claudeEffortHelp loadClaudeEffortHelp(const Context& ctx, const Command& cmd, const claudeCatalogDeps& deps);
// Runs "<cmd> --help" within deps.helpLimit; a failing run gives the picker
// low, medium, high and no flag list.
claudeEffortHelp readClaudeEffortHelp(const Context& ctx, const Command& cmd, const claudeCatalogDeps& deps);
claudeEffortHelp claudeEffortHelpFromText(std::string_view text);
// The values of "--effort … (a, b, c)" in the help text; empty when absent.
std::vector<std::string> parseClaudeEffortHelp(std::string_view text);
std::vector<ThinkingLevel> claudeThinkingLevels(const std::vector<std::string>& values);

}  // namespace kelm::agent
