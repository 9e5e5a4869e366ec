#pragma once
// The prompt of one run of a claimed task: the single text an agent program
// is given as its first user message. It is a body chosen by the kind of the
// task, followed by the per-turn context blocks (prompt_pieces.h) that are
// stated afresh on every turn whatever the kind.
//
// The texts name the agent's own command-line client `kelm` and refer to the
// sections of the runtime brief that the execution environment has already
// written into the work directory ("workflow step 1", "## Comment
// Formatting", "## Output"), so the brief must be in place before the prompt
// is handed over.
//
// Building a prompt is pure string work on the task record: no files, no
// requests, no failure, no exception for any content (texts of any size,
// quotes, line breaks or invalid UTF-8 go in as the rules below say; %q
// texts are Go-quoted by kelm::Quote). Safe for concurrent use.

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelm::daemon {
struct Task;
}

namespace kelm::daemon::task {

// The options of one BuildPrompt call; both off by default.
struct promptOpts {
  // Add the "## Shared working directory" block: the run works in the
  // user's own directory without holding its lock.
  bool sharedLocalDirectory = false;
  // Paths left unmerged when the previous turn's work was replayed into the
  // local worktree; non-empty adds the "## Unresolved merge" block.
  std::vector<std::string> worktreeReplayConflicts;
};

// One edit of promptOpts. Build them with the With… functions below; they
// are applied in the order given, so a later option of the same kind wins.
// Plain value: copy freely.
class PromptOption {
 public:
  void apply(promptOpts& opts) const;

 private:
  enum class Kind { SharedLocalDirectory, WorktreeReplayConflicts };
  PromptOption(Kind kind, std::vector<std::string> paths) : kind_(kind), paths_(std::move(paths)) {}
  friend PromptOption WithSharedLocalDirectory();
  friend PromptOption WithWorktreeReplayConflicts(std::vector<std::string> paths);

  Kind kind_;
  std::vector<std::string> paths_;
};

// Turns the shared-working-directory block on (never off). The task runner
// passes it for a chat task whose project's local directory is used in
// place (execution mode other than "worktree"): chat runs neither take nor
// wait for the local-directory lock.
PromptOption WithSharedLocalDirectory();

// Sets the unmerged paths to exactly this list (an empty list removes the
// block again). The task runner passes it when the prepared local worktree
// reports unmerged paths after replaying the previous turn.
PromptOption WithWorktreeReplayConflicts(std::vector<std::string> paths);

// The whole prompt for one run of task. provider is the provider name of
// the task's agent program ("claude", "codex" …); only the comment prompt's
// reply instructions receive it.
//
// The body is chosen by the first of these task members that is not empty:
// wakeup_id (wakeup prompt), chat_session_id (chat), trigger_comment_id
// (comment), autopilot_run_id (autopilot), quick_create_prompt
// (quick-create); otherwise the issue prompt. When the per-turn blocks are
// empty the prompt is the body; otherwise body, then "\n" unless the body
// already ends with "\n\n", then the blocks.
//
// Called once per run after the runtime brief was written, and again when a
// run is retried from a fresh session (with the task's resume flags changed
// by the caller).
std::string BuildPrompt(const Task& task, std::string_view provider, std::span<const PromptOption> options = {});

// The same with the options listed in the call:
//   BuildPrompt(task, "claude", WithSharedLocalDirectory());
template <class... Options>
  requires(sizeof...(Options) > 0 && (std::is_same_v<std::remove_cvref_t<Options>, PromptOption> && ...))
std::string BuildPrompt(const Task& task, std::string_view provider, Options&&... options) {
  const PromptOption list[] = {std::forward<Options>(options)...};
  return BuildPrompt(task, provider, std::span<const PromptOption>(list));
}

}  // namespace kelm::daemon::task
