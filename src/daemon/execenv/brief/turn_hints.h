#pragma once
// Per-turn prompt hints for a run started by a comment on an issue: how to
// learn the issue's current state, how to read the comment history of this
// turn, and how to post the reply. They are the per-turn half of the
// runtime brief's issue workflow: the brief lets the agent skip reading the
// issue (step 1) or scanning the comments (step 2) only when one of these
// texts says so, and otherwise these hand over the exact commands.
//
// Each builder returns a finished paragraph (ending in two line feeds; the
// reply instructions end in one) or "" when its conditions fail, so the
// comment-prompt builder can fall through in this order:
//   1. BuildIssueStateHint, always;
//   2. resumed: BuildNewCommentsHint; when "", BuildResumedCommentsHint if
//      the server computed the comment delta, else
//      BuildResumedUnknownDeltaCommentsHint; when not resumed or still "",
//      BuildColdCommentsHint; when "" too, the caller's own generic text;
//   3. fewer than two threads to answer: BuildCommentReplyInstructions (only
//      with a trigger comment id); else
//      BuildMultiThreadCommentReplyInstructions.
//
// Ids and texts come from the server and are inserted as given.
// Pure functions, safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/execenv/prepare/task_context.h"
#include "platform/target_os.h"

namespace kelm::daemon::execenv {

// One comment thread a run must answer: ThreadID is the thread's root
// comment, ParentID the comment to pass as --parent when replying in it.
// The same record the task context carries for the brief.
using ThreadReplyTarget = CommentReplyTargetForEnv;

// The thread the run was triggered in: the trigger thread id, else the
// trigger comment id (a top-level comment is its own thread); "" when both
// are empty.
std::string_view activeThreadID(std::string_view triggerCommentID, std::string_view triggerThreadID);

// "unassigned" unless both type and id are set; then "<type> <id>".
std::string issueAssigneeLabel(std::string_view assigneeType, std::string_view assigneeID);

// Never "". When the run was resumed, the server compared the issue with the
// last run and the status is known: either the changed fields with the
// issue's state, or the statement that step 1 is answered. Otherwise the
// plain instruction to read the issue first.
std::string BuildIssueStateHint(std::string_view issueID, std::string_view status, std::string_view assigneeType,
                                std::string_view assigneeID, bool issueCompared,
                                const std::vector<std::string>& changedFields, bool resumed);

// The server's issue-wide delta of newComments since the anchor time, with
// the command that reads exactly those, plus the active thread's command
// when there is one. "" when newComments <= 0, the anchor or the issue id
// is empty.
std::string BuildNewCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                 std::string_view triggerThreadID, std::string_view since, std::int64_t newComments);

// Resumed session, no other new comments: step 2's scan is answered. ""
// without an issue id or an active thread.
std::string BuildResumedCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                     std::string_view triggerThreadID);

// Resumed session, but the server sent no comment delta: the scan command
// to run, and the active thread's command when there is one. "" without an
// issue id.
std::string BuildResumedUnknownDeltaCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                                 std::string_view triggerThreadID);

// A fresh session: the active thread's command and how to scan the rest.
// "" without an issue id or an active thread.
std::string BuildColdCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                  std::string_view triggerThreadID);

// How to post the one reply under the trigger comment. A squad leader's text
// leads with the `no_action` exception. os selects the shell form: on
// Windows a PowerShell and a Git Bash variant (the ids repeated in both),
// elsewhere one POSIX shell line; the program passes HostTargetOS().
std::string BuildCommentReplyInstructions(std::string_view issueID, std::string_view triggerCommentID,
                                          bool squadLeader, platform::TargetOS os = platform::HostTargetOS());

// One reply per thread, in the given (posting) order, each with its own
// --parent. "" when the issue id is empty or fewer than two targets are
// given: one thread takes the single-reply instructions.
std::string BuildMultiThreadCommentReplyInstructions(std::string_view issueID,
                                                     const std::vector<ThreadReplyTarget>& targets,
                                                     bool squadLeader);

}  // namespace kelm::daemon::execenv
