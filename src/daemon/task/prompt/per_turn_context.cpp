// Facts about a run that hold whatever the kind of task, restated on every
// turn because the agent's resumed memory may predate them: a directory
// others may be writing, an unfinished merge, a lost session, the person it
// acts for, the workspace's connected apps and wakeups folded into the run.
#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/execenv/brief/runtime_brief.h"
#include "daemon/execenv/brief/runtime_brief_format.h"
#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

namespace {

// However many paths the server reports, the list adds at most this many
// bytes to the prompt; `git status` in the worktree has the rest.
constexpr std::size_t kUnmergedPathListBudget = 4096;

// Shared by the three notices whose conversation can still be read back; the unreadable case has
// its own opening.
constexpr std::string_view kLostSessionOpening =
    "This run was meant to continue an earlier conversation, but that provider session could not be restored, and "
    "this run does not continue it.";

// Starts with a space because it continues the paragraph before it, and ends with a blank line so
// the next block can follow directly.
constexpr std::string_view kLostMemoryRules =
    " What is gone is your own working memory of the lost turns: what you tried, what you ruled out, how far you had "
    "got. Re-derive what you need instead of assuming it, and claim no continuity that the record cannot back. Do "
    "not open your reply by announcing this; raise it only where it matters, such as when the user refers to "
    "reasoning that was never written down.\n\n";

// Copies the task record's apps into the type the brief builder accepts. The initializer is
// positional, so its order must match the fields of execenv::ConnectedApp; swapping two strings
// would still compile.
std::vector<execenv::ConnectedApp> connectedAppsForBrief(const std::vector<ConnectedApp>& apps) {
  std::vector<execenv::ConnectedApp> out;
  out.reserve(apps.size());
  for (const auto& a : apps) out.push_back({a.Provider, a.ServerName, a.ToolkitSlug, a.ToolkitName});
  return out;
}

}  // namespace

// The notice depends on where the conversation can be read back: an issue's
// comments and a kept chat transcript survive a lost session, a platform
// without a history reader leaves the agent with nothing but this message.
std::string sessionContinuityNoticeFor(const Task& task) {
  std::string out = "## Session Continuity Notice\n\n";
  // No chat session means the issue's comments are the record. The later branches deal with chats
  // only.
  if (task.ChatSessionID.empty()) {
    out += kLostSessionOpening;
    out +=
        " The issue and its full comment history are unaffected and remain the authoritative version of the "
        "conversation; your workflow already requires reading them.";
    out += kLostMemoryRules;
  } else if (task.ChatChannelType == "slack") {
    // Slack is tested before the general transcript check because its text differs: it names the
    // thread command as well and speaks of the channel, not of a copy stored by the platform.
    out += kLostSessionOpening;
    out +=
        " The channel conversation itself is unaffected: read it back with `kelm chat history` / `kelm chat thread` "
        "before acting, and treat it as authoritative.";
    out += kLostMemoryRules;
  } else if (execenv::SurfacePersistsTranscript(task.ChatChannelType)) {
    out += kLostSessionOpening;
    out +=
        " The conversation itself is unaffected, because Tevalon stored it: read it back with `kelm chat history` "
        "before acting, and treat it as authoritative.";
    out += kLostMemoryRules;
  } else {
    // Leaves out kLostMemoryRules on purpose: those rules forbid opening the reply with the loss,
    // whereas here the user must be told up front because nothing can be read back.
    out +=
        "This run was meant to continue an earlier conversation, but that session's context could NOT be restored — "
        "you are starting fresh with no memory of the previous turns. That history is not readable from anywhere: no "
        "command fetches it, and only the context in this message survives. **Tell the user up front, in one short "
        "sentence, that the previous conversation context was unavailable and this is a new session**, so they "
        "understand why the thread did not carry over.\n\n";
  }
  return out;
}

// An unshared directory gives an empty string, so the caller can append the result without a
// check.
std::string buildSharedLocalDirectoryBlock(bool shared) {
  if (!shared) return {};
  return "## Shared working directory\n\n"
         "Your working directory is the user's own checkout, and another task on this machine may be editing it "
         "while you run. This turn neither holds nor waits for the directory lock — that is what keeps a "
         "conversation from queueing behind a long build.\n\n"
         "Read freely. Treat writing the way the user treats saving a file in their own editor: reasonable for a "
         "small change they just asked for, wrong for a broad refactor, a dependency install or a build that "
         "rewrites many files. Work of that size belongs in an issue task, which is serialised against the other "
         "writers. Mention any write in your reply, because a sibling task may be looking at the same file.\n\n";
}

// Lists as many unmerged paths as fit the budget, then tells the agent how to resolve them and
// what happens if it does not. An empty list means there was no conflict and gives no block.
std::string buildWorktreeReplayConflictBlock(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::string out = "## Unresolved merge in your working tree\n\n";
  out +=
      "This branch carries your previous turn's work. The user has since edited the same lines in their own "
      "directory, and git failed to merge the two. The paths below are written as quoted string literals, because a "
      "file name may itself contain quotes or line breaks:\n\n";
  // Two separate tallies: bytes enforces the budget, written gives the number of paths left out.
  std::size_t written = 0;
  std::size_t bytes = 0;
  for (const auto& path : paths) {
    std::string line = "- " + Quote(path) + "\n";
    // Stops at the first line that does not fit instead of trying shorter ones later, so the shown
    // paths are a prefix of the input and whole lines only. With lines of 100 bytes, 40 make 4000
    // and the next would reach 4100, over 4096; of 50 paths, 40 are shown and the text below says
    // 10 more. If even the first is too long, only that summary line appears.
    if (bytes + line.size() > kUnmergedPathListBudget) break;
    bytes += line.size();
    out += line;
    ++written;
  }
  // The check also keeps the unsigned subtraction from being printed as a pointless "0 more" when
  // every path fitted.
  if (written < paths.size()) {
    out += fmt::format("- …and {} more; `git status` in this worktree lists them all\n", paths.size() - written);
  }
  out +=
      "\nResolve it before anything else, with ordinary git commands — `git status` lists the unmerged paths, `git "
      "diff` shows both sides, and `git add <file>` marks each one done. The \"ours\" side is what you wrote last "
      "turn; \"theirs\" is the user's newer edit, the side you have not seen, so read it before choosing. Keep both "
      "intentions where they are compatible; where they are not, the user's wins, and your reply says so.\n\n";
  out +=
      "This run cannot deliver its branch while any file is still unmerged — the task fails and the worktree is kept "
      "for a human instead. Do not commit conflict markers.\n\n";
  return out;
}

// Text made only of whitespace counts as no wakeup, so no bare marker line is left in the prompt.
std::string buildJoinedWakeupsBlock(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return {};
  std::string out = "[WAKEUP — joined this run]\n";
  out += trimmed;
  out += "\n\n";
  return out;
}

// Uses the explicit flags once the role is marked as resolved; either the leader flag or a squad
// id is then enough. Otherwise it falls back to finding the protocol heading in the agent's
// instructions, so rewording that heading would change the answer for such tasks. A task without
// an agent is not a leader. buildCommentPrompt passes the result on to the reply instructions.
bool taskIsSquadLeader(const Task& task) {
  if (task.LeaderRoleResolved) return task.IsLeaderTask || !task.SquadID.empty();
  return task.Agent && task.Agent->Instructions.find("## Squad Operating Protocol") != std::string::npos;
}

// Joins the blocks in a fixed order, starting with the state of the working directory. Blocks that
// do not apply add nothing, and BuildPrompt relies on an empty result to leave the body untouched.
std::string perTurnContextBlocks(const Task& task, bool sharedLocalDirectory,
                                 const std::vector<std::string>& unmergedPaths) {
  std::string out = buildSharedLocalDirectoryBlock(sharedLocalDirectory);
  out += buildWorktreeReplayConflictBlock(unmergedPaths);
  // The flag is tested here because sessionContinuityNoticeFor writes a notice for any task. The
  // same flag makes buildCommentPrompt treat the run as a cold start, so the notice and the
  // history hint agree.
  if (task.PriorSessionResumeUnavailable) out += sessionContinuityNoticeFor(task);
  out += execenv::BuildOnBehalfOfBlock(task.InitiatorName, task.InitiatorEmail);
  if (!task.ConnectedApps.empty()) out += execenv::BuildConnectedAppsBlock(connectedAppsForBrief(task.ConnectedApps));
  out += buildJoinedWakeupsBlock(task.WakeupJoined);
  return out;
}

}  // namespace kelm::daemon::task
