// The prompt frame: which body a task gets, and how the per-turn blocks are
// attached to it. The wakeup and issue bodies live here because nothing else
// builds them.
#include "daemon/task/prompt/prompt.h"

#include <fmt/format.h>

#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

namespace {

// buildCommentPrompt spells out the same sentence itself, so a change of wording has to be made in
// both places.
constexpr std::string_view kLocalAgentIntro = "You are running as a local coding agent for a Tevalon workspace.\n\n";

}  // namespace

// Options add up across kinds, but a second conflict option replaces the earlier path list instead
// of extending it. The shared-directory option can only switch its flag on.
void PromptOption::apply(promptOpts& opts) const {
  switch (kind_) {
    case Kind::SharedLocalDirectory:
      opts.sharedLocalDirectory = true;
      break;
    case Kind::WorktreeReplayConflicts:
      opts.worktreeReplayConflicts = paths_;
      break;
  }
}

// This kind carries no paths, and apply does not read them for it.
PromptOption WithSharedLocalDirectory() { return PromptOption(PromptOption::Kind::SharedLocalDirectory, {}); }

PromptOption WithWorktreeReplayConflicts(std::vector<std::string> paths) {
  return PromptOption(PromptOption::Kind::WorktreeReplayConflicts, std::move(paths));
}

// Here HandoffNote holds the wakeup's instruction and goes under the [WAKEUP] marker, whereas
// buildIssuePrompt quotes the same field as the assigner's note.
std::string buildWakeupPrompt(const Task& task) {
  const std::string& issue = task.IssueID;
  std::string out(kLocalAgentIntro);
  out += fmt::format("Your assigned issue ID is: {}\n\n[WAKEUP]\n{}\n\n", issue, task.HandoffNote);
  out += fmt::format(
      "Start by running `kelm issue get {} --output json`, then read current run/comment state. Decide whether the "
      "instruction's goal is met; the trigger reports a fact, not business completion. This is an ordinary run with "
      "normal result delivery, except where the [WAKEUP] block offers a check-in.\n",
      issue);
  out += fmt::format(
      "Scan comment threads with `kelm issue comment list {} --roots-only --summary --compact --output json`, then "
      "expand relevant threads with `--thread <id> --tail 30`.\n",
      issue);
  // A platform rule cannot be managed by the agent, so it gets no get or disable command. Other
  // wakeups do, and the numbered placeholders let the issue and wakeup ids serve both commands.
  if (!task.WakeupSystemRule.empty()) {
    out +=
        "This wakeup is the platform's sub-issue rule for this issue. Do not try to change or disable it; members "
        "manage it on the issue.\n";
  } else {
    out += fmt::format(
        "Inspect this configuration with `kelm issue wakeup get {0} {1} --output json`. If recurring work is no "
        "longer needed, disable it with `kelm issue wakeup disable {0} {1}`.\n",
        issue, task.WakeupID);
  }
  // A wakeup may carry the comment it came from. The result is then posted under that comment, and
  // the text says it is no new trigger so the agent does not answer it again.
  if (!task.TriggerCommentID.empty()) {
    out += fmt::format(
        "Post your result using `kelm issue comment add {} --parent {} --content-file ./reply.md --output table && "
        "rm ./reply.md`. This is the original delivery thread, not a new comment trigger.\n",
        issue, task.TriggerCommentID);
  }
  return out;
}

// The fallback body, used when no more specific trigger field is set. Any handoff note comes
// before the first command, so its scope is read before work starts.
std::string buildIssuePrompt(const Task& task) {
  const std::string& issue = task.IssueID;
  std::string out(kLocalAgentIntro);
  out += fmt::format("Your assigned issue ID is: {}\n\n", issue);
  if (!task.HandoffNote.empty()) {
    out +=
        "You were handed this issue with a handoff note. Treat it as the assigner's scoping instruction for this "
        "run; follow it before doing anything broader, and do not reply to it as if it were a comment:\n\n";
    // Only the first line carries the marker; the rest of a long note
    // follows as written.
    out += "> " + task.HandoffNote + "\n\n";
  }
  out += fmt::format("Start by running `kelm issue get {} --output json` to understand your task, then complete it.\n",
                     issue);
  out += fmt::format(
      "For comment history, workflow step 2 applies. Scan the threads first with `kelm issue comment list {} "
      "--roots-only --summary --compact --output json`, then expand only what matters with `--thread <thread-id> "
      "--tail 30`. For `--since` incremental polling, pagination, and folding, see `kelm issue comment list "
      "--help`.\n",
      issue);
  return out;
}

// The order is the rule, as several of these fields can be set at once and the first match wins. A
// wakeup with a TriggerCommentID must reach buildWakeupPrompt, which uses that id only for
// delivery; testing the comment first would present it as a new comment.
std::string buildPromptBody(const Task& task, std::string_view provider) {
  if (!task.WakeupID.empty()) return buildWakeupPrompt(task);
  if (!task.ChatSessionID.empty()) return buildChatPrompt(task);
  if (!task.TriggerCommentID.empty()) return buildCommentPrompt(task, provider);
  if (!task.AutopilotRunID.empty()) return buildAutopilotPrompt(task);
  if (!task.QuickCreatePrompt.empty()) return buildQuickCreatePrompt(task);
  return buildIssuePrompt(task);
}

// Collects the options first, then builds the body and the per-turn blocks independently from the
// same task. Without blocks the body is returned as it is.
std::string BuildPrompt(const Task& task, std::string_view provider, std::span<const PromptOption> options) {
  promptOpts opts;
  for (const auto& option : options) option.apply(opts);

  std::string prompt = buildPromptBody(task, provider);
  const std::string blocks = perTurnContextBlocks(task, opts.sharedLocalDirectory, opts.worktreeReplayConflicts);
  if (blocks.empty()) return prompt;
  // The blocks are Markdown sections: keep one blank line between the body
  // and the first heading without doubling one the body already ends with.
  if (!prompt.ends_with("\n\n")) prompt += "\n";
  // The separator above adds at most one newline, so a body has to end with at least one itself.
  // The issue body ends with one and gets a second; the generic comment hint already ends with two
  // and gets none.
  prompt += blocks;
  return prompt;
}

}  // namespace kelm::daemon::task
