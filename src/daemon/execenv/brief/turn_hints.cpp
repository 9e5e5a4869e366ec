// Issue-state and comment-history hints of a comment-triggered turn. The
// sentences are read by agents that follow them literally: "answers workflow
// step 1" and "the scan workflow step 2 requires" are the phrases the
// runtime brief tells the agent to look for before skipping a step.
#include "daemon/execenv/brief/turn_hints.h"

#include <fmt/format.h>

namespace kelm::daemon::execenv {

namespace {

// Adds the separator only once there is text, so {"title", "description"} becomes "title,
// description". An empty list gives an empty string, and an empty first entry leaves no stray
// comma.
std::string joinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
}

// " Triggering thread in full, …`." with its leading space: it continues the
// sentence before it on the same line.
std::string triggeringThreadSentence(std::string_view issueID, std::string_view threadID) {
  // Ends with a full stop but no newline; the callers add the blank line. Both ids are inserted as
  // given, so callers check them for emptiness first.
  return fmt::format(
      " Triggering thread in full, if resumed memory is not enough for the reply: "
      "`kelm issue comment list {} --thread {} --tail 30 --compact --output json`.",
      issueID, threadID);
}

// The trailing space lets the next sentence follow directly. The claim about a resumed session is
// why BuildColdCommentsHint does not use it.
constexpr std::string_view kResumedLeadIn =
    "Your prior session is resumed, and the triggering comment is already included above. ";

}  // namespace

std::string_view activeThreadID(std::string_view triggerCommentID, std::string_view triggerThreadID) {
  // A comment without a thread id is taken as the root of its own thread: ("c7", "") gives "c7"
  // and ("c7", "t2") gives "t2". The result is empty only when both are. It is a view of an
  // argument, so it must not outlive the caller's string.
  return triggerThreadID.empty() ? triggerCommentID : triggerThreadID;
}

std::string issueAssigneeLabel(std::string_view assigneeType, std::string_view assigneeID) {
  // Half an assignee counts as none, so the label never shows a type without an id or the reverse.
  if (assigneeType.empty() || assigneeID.empty()) return "unassigned";
  return fmt::format("{} {}", assigneeType, assigneeID);
}

std::string BuildIssueStateHint(std::string_view issueID, std::string_view status, std::string_view assigneeType,
                                std::string_view assigneeID, bool issueCompared,
                                const std::vector<std::string>& changedFields, bool resumed) {
  const std::string read = fmt::format("`kelm issue get {} --output json`", issueID);
  // All three are needed before speaking of changes: a resumed memory, a comparison that was made,
  // and a status to show. If one is missing, changedFields is ignored and the agent is told to
  // read the issue.
  if (resumed && issueCompared && !status.empty()) {
    const std::string state =
        fmt::format("status: {}; assignee: {}", status, issueAssigneeLabel(assigneeType, assigneeID));
    if (!changedFields.empty()) {
      return fmt::format("Since your last run the issue changed: {} ({}). Read it: {}.\n\n", joinFields(changedFields),
                         state, read);
    }
    return fmt::format(
        "The issue is unchanged since your last run — the server compared title and description ({}). "
        "That answers workflow step 1: continue from your resumed context, and re-read with {} only if resumed "
        "memory is not enough.\n\n",
        state, read);
  }
  return fmt::format("Start by running {} to understand your task, then decide how to proceed.\n\n", read);
}

std::string BuildNewCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                 std::string_view triggerThreadID, std::string_view since, std::int64_t newComments) {
  // An empty result means there is no delta to offer. Without an anchor or issue id the `--since`
  // command could not be formed, and a zero or negative count has nothing to announce.
  if (newComments <= 0 || since.empty() || issueID.empty()) return {};
  // The count and the rows returned differ on purpose. With 2 new comments, the trigger and one
  // reply of the agent's own after the anchor, the command returns 4 rows, and the text warns of
  // this so the agent does not distrust the result.
  std::string out = fmt::format(
      "{} new comment(s) on this issue since your last run, across all threads — the server computed this delta, "
      "and reading it is the scan workflow step 2 requires. Read exactly those comments with "
      "`kelm issue comment list {} --since {} --compact --output json` (every comment created after that anchor, "
      "in every thread — it also returns the triggering comment and your own replies, which the count above "
      "excludes, so expect more rows than that number).",
      newComments, issueID, since);
  if (std::string_view thread = activeThreadID(triggerCommentID, triggerThreadID); !thread.empty()) {
    out += triggeringThreadSentence(issueID, thread);
  }
  out += "\n\n";
  return out;
}

std::string BuildResumedCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                     std::string_view triggerThreadID) {
  std::string_view thread = activeThreadID(triggerCommentID, triggerThreadID);
  // Both the issue and a thread are needed for the command at the end. The function has no count
  // to check, so the caller must already know that the delta is empty; calling it otherwise would
  // waive the scan wrongly.
  if (issueID.empty() || thread.empty()) return {};
  std::string out(kResumedLeadIn);
  out +=
      "No other new comments on this issue since your last run — this turn's issue-wide delta is empty, which "
      "answers the scan workflow step 2 requires.";
  out += triggeringThreadSentence(issueID, thread);
  out += "\n\n";
  return out;
}

std::string BuildResumedUnknownDeltaCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                                 std::string_view triggerThreadID) {
  // Unlike BuildResumedCommentsHint, a missing thread does not silence this hint, because the scan
  // needs only the issue id.
  if (issueID.empty()) return {};
  std::string out(kResumedLeadIn);
  out += fmt::format(
      "This turn carries no issue-wide comment delta, so nothing here answers the scan workflow step 2 requires — "
      "run it: `kelm issue comment list {} --roots-only --summary --compact --output json`",
      issueID);
  // The scan sentence is still open at this point. With a thread it continues with a comma and the
  // expand advice; without one it just gets its full stop.
  if (std::string_view thread = activeThreadID(triggerCommentID, triggerThreadID); !thread.empty()) {
    out += ", and expand what its `last_activity_at` shows has moved.";
    out += triggeringThreadSentence(issueID, thread);
  } else {
    out += ".";
  }
  out += "\n\n";
  return out;
}

std::string BuildColdCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                  std::string_view triggerThreadID) {
  std::string_view thread = activeThreadID(triggerCommentID, triggerThreadID);
  // Nothing is written without a thread, since the scan is described here only as a variation of
  // the thread command.
  if (issueID.empty() || thread.empty()) return {};
  return fmt::format(
      "Triggering thread: `kelm issue comment list {} --thread {} --tail 30 --compact --output json` (that "
      "thread's root + its 30 newest replies). The scan workflow step 2 requires is the same command with "
      "`--roots-only --summary` in place of `--thread ... --tail 30`.\n\n",
      issueID, thread);
}

}  // namespace kelm::daemon::execenv
