// The body of a run that a comment on an issue started. The history- and
// posting-dependent paragraphs come from the execution environment's turn
// hints, so the prompt and the runtime brief describe the same commands;
// this file decides which of them apply and in which order.
#include <fmt/format.h>

#include <map>

#include "base/strings.h"
#include "daemon/execenv/brief/turn_hints.h"
#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

namespace {

std::string agentPhrase(std::string_view name) {
  return fmt::format("Another agent ({})", name.empty() ? std::string_view("another agent") : name);
}

// The triggering comment's author. A person's name is not shown: the agent
// answers "a user" and learns who from the thread when it matters.
std::string triggerAuthorPhrase(const Task& task) {
  if (task.TriggerAuthorType == "system") return "The platform";
  if (task.TriggerAuthorType == "agent") return agentPhrase(task.TriggerAuthorName);
  return "A user";
}

// An earlier comment's author: several people may have written them, so
// names are shown here.
std::string coalescedAuthorPhrase(const CoalescedCommentData& c) {
  if (c.AuthorType == "system") return "The platform";
  if (c.AuthorType == "agent") return agentPhrase(c.AuthorName);
  return c.AuthorName.empty() ? std::string("A user") : c.AuthorName;
}

// Every line of the comment quoted, so that a line of the comment can never
// read as an instruction of the prompt.
std::string quotedContent(std::string_view content) {
  std::string out = "  > ";
  for (char ch : TrimSpace(content)) {
    if (ch == '\n') {
      out += "\n  > ";
    } else {
      out += ch;
    }
  }
  out += "\n";
  return out;
}

void appendCoalescedComments(std::string& out, const Task& task) {
  out += fmt::format(
      "This run also covers {} earlier comment(s) posted before it started — you must read and address them too, "
      "not just the one above. They may be in different threads, so each is reproduced here with its own "
      "thread:\n\n",
      task.CoalescedComments.size());
  for (const auto& c : task.CoalescedComments) {
    out += "- comment " + c.ID;
    if (!c.CreatedAt.empty()) {
      out += " (" + coalescedAuthorPhrase(c) + ", " + c.CreatedAt + ")";
    } else {
      out += " (" + coalescedAuthorPhrase(c) + ")";
    }
    if (!c.ThreadID.empty()) out += " [thread " + c.ThreadID + "]";
    out += ":\n";
    out += quotedContent(c.Content);
  }
  out += fmt::format(
      "\nIf you need the surrounding discussion for any of them, fetch its thread with `kelm issue comment list {} "
      "--thread <thread-id> --tail 30 --compact --output json` using the thread id shown above.\n\n",
      task.IssueID);
}

void appendCoalescedCommentIDs(std::string& out, const Task& task) {
  std::string ids;
  for (const auto& id : task.CoalescedCommentIDs) {
    if (!ids.empty()) ids += ", ";
    ids += id;
  }
  out += fmt::format(
      "This run also covers {} earlier comment(s) posted before it started — you must read and address every one of "
      "them, not just the one above: {}. They may be in DIFFERENT threads, so do not assume they share the "
      "triggering thread.\n\n",
      task.CoalescedCommentIDs.size(), ids);
  if (!task.NewCommentsSince.empty()) {
    out += fmt::format(
        "Start with `kelm issue comment list {} --since {} --compact --output json`. Treat that as a candidate "
        "window, not a guarantee — it also carries unrelated comments, and a retried run can carry ids older than "
        "the window. Check every id above against the result.\n\n",
        task.IssueID, task.NewCommentsSince);
  }
  out += fmt::format(
      "Fetch each id you still need directly: `kelm issue comment list {} --thread <comment-id> --tail 30 --compact "
      "--output json`. `--thread` accepts a reply id, not just a thread root, so you do not need to know which "
      "thread the comment lives in. If it is older than those 30 replies, page back with the `Next reply cursor` "
      "values (`--before` / `--before-id`) until it appears. Do not finish this turn until every id above is "
      "accounted for.\n\n",
      task.IssueID);
}

std::string commentHint(const Task& task, bool resumed) {
  if (resumed) {
    std::string hint = execenv::BuildNewCommentsHint(task.IssueID, task.TriggerCommentID, task.TriggerThreadID,
                                                     task.NewCommentsSince, task.NewCommentCount);
    if (!hint.empty()) return hint;
    hint = task.NewCommentsDeltaKnown
               ? execenv::BuildResumedCommentsHint(task.IssueID, task.TriggerCommentID, task.TriggerThreadID)
               : execenv::BuildResumedUnknownDeltaCommentsHint(task.IssueID, task.TriggerCommentID,
                                                               task.TriggerThreadID);
    if (!hint.empty()) return hint;
  }
  std::string hint = execenv::BuildColdCommentsHint(task.IssueID, task.TriggerCommentID, task.TriggerThreadID);
  if (!hint.empty()) return hint;
  return fmt::format(
      "Read the discussion: scan with `kelm issue comment list {} --roots-only --summary --compact --output json`, "
      "then expand what matters with `--thread <thread-id> --tail 30`.\n\n",
      task.IssueID);
}

}  // namespace

std::vector<execenv::CommentReplyTargetForEnv> commentReplyThreads(const Task& task) {
  if (task.TriggerCommentID.empty()) return {};
  std::vector<std::string> order;
  std::map<std::string, std::string, std::less<>> parentOf;
  auto note = [&](const std::string& thread, const std::string& parent) {
    auto [it, inserted] = parentOf.try_emplace(thread, parent);
    if (inserted) {
      order.push_back(thread);
    } else {
      it->second = parent;  // the last listed comment of a thread wins
    }
  };
  for (const auto& c : task.CoalescedComments) note(c.ThreadID.empty() ? c.ID : c.ThreadID, c.ID);
  // The trigger last, and always the parent in its own thread: it is the
  // comment the run was started for.
  note(task.TriggerThreadID.empty() ? task.TriggerCommentID : task.TriggerThreadID, task.TriggerCommentID);

  if (order.size() < 2) return {};
  std::vector<execenv::CommentReplyTargetForEnv> targets;
  targets.reserve(order.size());
  for (const auto& thread : order) targets.push_back({thread, parentOf.find(thread)->second});
  return targets;
}

std::string buildCommentPrompt(const Task& task, std::string_view /*provider: the reply texts do not vary by it*/) {
  std::string out = "You are running as a local coding agent for a Tevalon workspace.\n\n";
  out += fmt::format("Your assigned issue ID is: {}\n\n", task.IssueID);

  if (!task.TriggerCommentContent.empty()) {
    out += fmt::format(
        "[NEW COMMENT] {} just left a new comment. Focus on THIS comment — do not confuse it with previous ones:\n\n",
        triggerAuthorPhrase(task));
    out += "> " + task.TriggerCommentContent + "\n\n";
    if (!task.CoalescedComments.empty()) {
      appendCoalescedComments(out, task);
    } else if (!task.CoalescedCommentIDs.empty()) {
      appendCoalescedCommentIDs(out, task);
    }
  }

  // A session that exists but could not be restored starts cold: nothing
  // of the earlier turns is in the agent's memory.
  const bool resumed = !task.PriorSessionID.empty() && !task.PriorSessionResumeUnavailable;
  out += execenv::BuildIssueStateHint(task.IssueID, task.IssueStatus, task.IssueAssigneeType, task.IssueAssigneeID,
                                      task.IssueStateDeltaKnown, task.IssueChangedFields, resumed);
  out += commentHint(task, resumed);

  const bool leader = taskIsSquadLeader(task);
  const auto targets = commentReplyThreads(task);
  if (targets.size() < 2) {
    if (!task.TriggerCommentID.empty()) {
      out += execenv::BuildCommentReplyInstructions(task.IssueID, task.TriggerCommentID, leader);
    }
  } else {
    out += execenv::BuildMultiThreadCommentReplyInstructions(task.IssueID, targets, leader);
  }
  return out;
}

}  // namespace kelm::daemon::task
