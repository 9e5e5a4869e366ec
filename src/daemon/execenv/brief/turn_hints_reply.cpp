// Reply instructions of a comment-triggered turn: where and how the agent
// posts its answer. Texts are built by concatenation rather than fmt so the
// PowerShell braces need no escaping.
#include <fmt/format.h>

#include "daemon/execenv/brief/turn_hints.h"

namespace kelm::daemon::execenv {

namespace {

// The body file is written first and removed only after a successful post:
// piping through stdin loses non-ASCII text in PowerShell, and a cleanup
// that runs after a failed post would report success and lose the body.
std::string buildCommentReplyInstructionsSlim(std::string_view issueID, std::string_view triggerCommentID,
                                              bool squadLeader, platform::TargetOS os) {
  // Both openings stop after a comma and a space because the --parent warning appended next
  // finishes the sentence. A squad leader's text puts the `no_action` exception first, so it is
  // read before the order to post.
  std::string out;
  out += squadLeader
             ? "Unless your outcome is `no_action`, post your reply as a comment — always use the trigger comment ID "
               "below, "
             : "Post your reply as a comment — always use the trigger comment ID below, ";
  out += "do NOT reuse --parent values from previous turns in this session.\n\n";

  // Built once and used for every shell variant, so ids and flags cannot drift apart. For issue
  // ISS-1 and comment C-5 it gives `kelm issue comment add ISS-1 --parent C-5 --content-file
  // ./reply.md --output table`, without a line end, so each variant can add its own cleanup.
  std::string post = "kelm issue comment add ";
  post.append(issueID).append(" --parent ").append(triggerCommentID);
  post += " --content-file ./reply.md --output table";

  if (os == platform::TargetOS::Windows) {
    out +=
        "Write the body file first — never pipe via `--content-stdin` (PowerShell drops non-ASCII; full rules: "
        "## Comment Formatting above). Use the variant for the shell your command tool runs:\n\n";
    out += "PowerShell:\n\n";
    out += "    " + post + "\n";
    // PowerShell carries on after a native program fails, so the exit code has to be tested by
    // hand. Leaving here keeps reply.md and passes the failure on to the command tool.
    out += "    if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }\n";
    out += "    Remove-Item ./reply.md\n\n";
    out += "Git Bash:\n\n";
    out += "    " + post + " && rm ./reply.md\n\n";
    out +=
        "Do NOT drop the exit-code check or the `&&`: a bare cleanup after a failed post reports success and "
        "deletes the body.\n\n";
  } else {
    out += "Write the body file first (rules: ## Comment Formatting above — ZQT-2904 / #4182):\n\n";
    // With `&&` the shell runs rm only when the post exits with 0, and a failed post's code stays
    // the code of the whole line.
    out += "    " + post + " && rm ./reply.md\n\n";
    out +=
        "Keep the `&&`: as two separate statements a failed post is masked by the cleanup's success, and the body "
        "file is deleted.\n\n";
  }
  out += "Do NOT write literal `\\n` escapes to simulate line breaks; the file preserves real newlines.\n";
  return out;
}

}  // namespace

// Tests neither id, unlike the multi-thread builder, so the caller must have both before asking
// for this text.
std::string BuildCommentReplyInstructions(std::string_view issueID, std::string_view triggerCommentID,
                                          bool squadLeader, platform::TargetOS os) {
  return buildCommentReplyInstructionsSlim(issueID, triggerCommentID, squadLeader, os);
}

std::string BuildMultiThreadCommentReplyInstructions(std::string_view issueID,
                                                     const std::vector<ThreadReplyTarget>& targets,
                                                     bool squadLeader) {
  // The issue id never enters this text; it only decides whether there is one.
  if (issueID.empty() || targets.size() < 2) return {};
  const std::size_t n = targets.size();
  std::string list;
  // Nothing is sorted here, yet the text promises oldest first and the triggering thread last, so
  // the targets must arrive in that order.
  for (std::size_t i = 0; i < n; ++i) {
    list += fmt::format("{}. thread {} → reply with `--parent {}`\n", i + 1, targets[i].ThreadID, targets[i].ParentID);
  }
  // The number is the count of targets, so the caller must pass one target per thread for
  // "DISTINCT" to hold.
  std::string out = fmt::format("This run coalesced comments from {} DISTINCT threads. ", n);
  // Both choices end without punctuation because the shared text that follows starts with a dash.
  out += squadLeader
             ? "**If your outcome is `no_action`, skip this ENTIRE fan-out block — post no replies at all and exit "
               "via `kelm squad activity` as your leader rules direct; everything below applies only otherwise.** "
               "Otherwise, post ONE reply per thread"
             : "Post ONE reply per thread";
  out += fmt::format(
      " — {} in total. This OVERRIDES the \"post exactly one comment per run\" rule: for THIS run multiple replies "
      "are required and correct. Do NOT merge separate threads into one comment or post twice in the same "
      "thread.\n\n",
      n);
  out +=
      "Reply targets, in posting order — OLDEST thread first, the newest (triggering) thread LAST. Use the exact "
      "`--parent` for each; never reuse a `--parent` from an earlier turn:\n";
  out += list;
  out += "\n";
  out +=
      "Write and post each reply exactly as `## Comment Formatting` above directs, with ONE multi-thread delta: use "
      "a DISTINCT body file per thread (./reply-1.md, ./reply-2.md, …) so one reply's content can never leak into "
      "another's.\n";
  return out;
}

}  // namespace kelm::daemon::execenv
