#pragma once
// The builders behind BuildPrompt (prompt.h), one file each: the bodies of
// the task kinds and the per-turn context blocks. BuildPrompt is the
// pipeline's entry; these are exposed for the task runner (which also needs
// commentReplyThreads and taskIsSquadLeader for the runtime brief) and for
// tests.
//
// Every function is pure string work on the task record: no I/O, no
// failure, nothing thrown for any content. Server texts are inserted
// unchanged where a rule says %s and Go-quoted (kelm::Quote) where it says
// %q. Safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::daemon {
struct Task;
}

namespace kelm::daemon::execenv {
struct CommentReplyTargetForEnv;
}

namespace kelm::daemon::task {

// ---- bodies (prompt.cpp) ----

// The body alone, chosen as BuildPrompt describes.
std::string buildPromptBody(const Task& task, std::string_view provider);

// A run that a wakeup rule of the issue started: the [WAKEUP] block with the
// handoff note (written even when the note is empty), the commands to read
// the issue and its comment threads, how to inspect the rule (or, for the
// platform's sub-issue rule, not to touch it), and the delivery line under
// the trigger comment when there is one. Ends with one "\n".
std::string buildWakeupPrompt(const Task& task);

// Plain work on the assigned issue, with the assigner's handoff note
// (first line after "> ") when there is one. Ends with one "\n".
std::string buildIssuePrompt(const Task& task);

// ---- comment-triggered body (comment_prompt.cpp) ----

// The comment to answer (its author shown as "The platform", "Another agent
// (…)" or "A user"), the earlier comments the server folded into this run
// (reproduced with every line quoted, or as an id list), the issue-state
// hint, one comment-history hint and the reply instructions (single or one
// per thread). provider only reaches the reply instructions.
std::string buildCommentPrompt(const Task& task, std::string_view provider);

// The threads one run must answer separately, in order of first appearance
// among the coalesced comments, the trigger's thread last; each with the
// comment to reply under (the trigger in its own thread, else the thread's
// last listed comment). Empty without a trigger comment or when everything
// is in one thread.
std::vector<execenv::CommentReplyTargetForEnv> commentReplyThreads(const Task& task);

// ---- chat body and slash skills (chat_prompt.cpp) ----

// The chat body: audience, the platform's history and reply rules, the
// skills the user picked with slash-skill links (by the agent's own names),
// the message with its attachments and how files reach the user. With
// chat_intro set, only the fixed introduction request.
std::string buildChatPrompt(const Task& task);

// One slash-skill link of a message: [/Label](slash://skill/ID).
struct SlashSkillRef {
  std::string Label;  // "\[" and "\]" unescaped; other backslashes kept
  std::string ID;
  friend bool operator==(const SlashSkillRef&, const SlashSkillRef&) = default;
};

// The slash-skill links of message, left to right, one per skill id (a
// later link to the same id is dropped, whatever its label).
std::vector<SlashSkillRef> ExtractSlashSkills(std::string_view message);

// ---- quick-create and autopilot bodies (quick_create_prompt.cpp) ----

// The job of turning quick-create input into one `kelm issue create`
// command, the input (with the captured source context in a fence no line
// of it can close) and one rule per issue field. Ends with "\n\n".
std::string buildQuickCreatePrompt(const Task& task);

// One run-only autopilot run: its identity, trigger and instructions.
std::string buildAutopilotPrompt(const Task& task);

// ---- per-turn context blocks (per_turn_context.cpp) ----

// In order, each only when it applies: shared working directory, unresolved
// merge, session continuity notice (prior session could not be restored),
// on behalf of, connected apps, joined wakeups. Each block ends with its own
// blank line; "" when none applies.
std::string perTurnContextBlocks(const Task& task, bool sharedLocalDirectory,
                                 const std::vector<std::string>& unmergedPaths);

// "" when the flag is off.
std::string buildSharedLocalDirectoryBlock(bool shared);

// The "## Session Continuity Notice" block for a task whose prior session
// could not be restored, its paragraph chosen by where the conversation can
// be read back (the issue, a chat channel's history, or nowhere). The
// per-turn blocks add it when PriorSessionResumeUnavailable is set; the task
// runner otherwise hands it to the backend to use should the resume fail.
std::string sessionContinuityNoticeFor(const Task& task);

// One "- %q\n" line per path while those lines stay within 4096 bytes in
// all; the rest is counted in one "- …and %d more; …" line. "" for no paths.
std::string buildWorktreeReplayConflictBlock(const std::vector<std::string>& paths);

// "[WAKEUP — joined this run]\n" and the trimmed text; "" when the text is
// blank.
std::string buildJoinedWakeupsBlock(std::string_view text);

// Whether the task's agent acts as a squad leader: the server's decision
// when it made one (leader_role_resolved), else whether the agent's
// instructions hold "## Squad Operating Protocol".
bool taskIsSquadLeader(const Task& task);

}  // namespace kelm::daemon::task
