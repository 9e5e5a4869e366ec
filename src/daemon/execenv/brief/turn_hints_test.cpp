/*
 * Checks the wording and the choice of the per-turn prompt hints. Most tests compare a builder's
 * whole result with a text written out by hand for sample ids, so a changed word, flag or line
 * feed fails them. Sentences that several texts share are kept once as constants, and each test
 * appends them where the builder should. A local helper chains the comment-history builders the
 * way the caller is expected to, so a table of inputs can show which one answers first. The reply
 * tests pass the target system explicitly and so give the same result on any host.
 */
#include "daemon/execenv/brief/turn_hints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::daemon::execenv {
namespace turn_hints_test {
namespace {

using platform::TargetOS;

// --- issue state ------------------------------------------------------------

TEST(IssueStateHint, GoldenTexts) {
  // The changed fields appear in the order given, joined by a comma and a space: {"title",
  // "description"} becomes "title, description".
  const std::string changed =
      "Since your last run the issue changed: title, description (status: in_progress; assignee: agent ag-7). "
      "Read it: `kelm issue get ISS-1 --output json`.\n\n";
  // Expected for an empty list of changed fields. The text still gives status and assignee, so the
  // agent has the current state without reading the issue again.
  const std::string unchanged =
      "The issue is unchanged since your last run — the server compared title and description (status: todo; "
      "assignee: unassigned). That answers workflow step 1: continue from your resumed context, and re-read with "
      "`kelm issue get ISS-1 --output json` only if resumed memory is not enough.\n\n";
  // The fallback carries no status or assignee, since without a comparison or a resumed session
  // there is nothing to relate them to.
  const std::string start =
      "Start by running `kelm issue get ISS-1 --output json` to understand your task, then decide how to "
      "proceed.\n\n";

  // All conditions for the comparison hold here: a known status, a compared issue and a resumed
  // session. The list of changed fields then picks between the two texts.
  EXPECT_EQ(BuildIssueStateHint("ISS-1", "in_progress", "agent", "ag-7", true, {"title", "description"}, true),
            changed);
  // A type without an id (and an id without a type) names nobody.
  EXPECT_EQ(BuildIssueStateHint("ISS-1", "todo", "member", "", true, {}, true), unchanged);
  EXPECT_EQ(BuildIssueStateHint("ISS-1", "todo", "", "m-1", true, {}, true), unchanged);
  // Each missing condition falls back to the plain instruction.
  EXPECT_EQ(BuildIssueStateHint("ISS-1", "", "agent", "ag-7", true, {"title"}, true), start);
  // A changed field is passed as well, which shows that the list is ignored when the server did
  // not compare the issue.
  EXPECT_EQ(BuildIssueStateHint("ISS-1", "todo", "agent", "ag-7", false, {"title"}, true), start);
  // A fresh session has no earlier context to continue from, so even a completed comparison must
  // lead to the plain instruction.
  EXPECT_EQ(BuildIssueStateHint("ISS-1", "todo", "agent", "ag-7", true, {"title"}, false), start);
}

// Tests the two small helpers directly, because the longer texts show their results only as parts
// of a sentence.
TEST(IssueStateHint, AssigneeLabelAndActiveThread) {
  EXPECT_EQ(issueAssigneeLabel("agent", "a1"), "agent a1");
  EXPECT_EQ(issueAssigneeLabel("agent", ""), "unassigned");
  EXPECT_EQ(issueAssigneeLabel("", "a1"), "unassigned");
  // The thread id wins when both are given; the comment id is only the substitute.
  EXPECT_EQ(activeThreadID("c-9", "t-1"), "t-1");
  EXPECT_EQ(activeThreadID("c-9", ""), "c-9");
  // The empty result is what makes builders drop the thread sentence or return no text at all.
  EXPECT_EQ(activeThreadID("", ""), "");
}

// --- comment history --------------------------------------------------------

const std::string kThreadSentence =
    " Triggering thread in full, if resumed memory is not enough for the reply: "
    "`kelm issue comment list ISS-1 --thread T-1 --tail 30 --compact --output json`.";

// Covers the three endings of the text (thread id, comment id, neither) and then each condition
// that yields "".
TEST(CommentHints, NewCommentsGoldenTexts) {
  // Ends right after the closing bracket and full stop, so the thread sentence, which starts with
  // a space, or the two line feeds can follow directly.
  const std::string head =
      "3 new comment(s) on this issue since your last run, across all threads — the server computed this delta, "
      "and reading it is the scan workflow step 2 requires. Read exactly those comments with "
      "`kelm issue comment list ISS-1 --since 2026-12-14T10:00:00Z --compact --output json` (every comment "
      "created after that anchor, in every thread — it also returns the triggering comment and your own replies, "
      "which the count above excludes, so expect more rows than that number).";
  EXPECT_EQ(BuildNewCommentsHint("ISS-1", "C-5", "T-1", "2026-12-14T10:00:00Z", 3), head + kThreadSentence + "\n\n");
  // Without a thread id the trigger comment stands for its thread.
  std::string byComment = kThreadSentence;
  // The id occurs once in the sentence, so replacing its three characters gives `--thread C-5` and
  // leaves the rest alone.
  byComment.replace(byComment.find("T-1"), 3, "C-5");
  EXPECT_EQ(BuildNewCommentsHint("ISS-1", "C-5", "", "2026-12-14T10:00:00Z", 3), head + byComment + "\n\n");
  // Neither: the hint ends after the read command.
  EXPECT_EQ(BuildNewCommentsHint("ISS-1", "", "", "2026-12-14T10:00:00Z", 3), head + "\n\n");

  // From here on each call spoils one condition of the first, working call: the count is zero,
  // then negative, then the anchor is empty, then the issue id.
  EXPECT_EQ(BuildNewCommentsHint("ISS-1", "C-5", "T-1", "2026-12-14T10:00:00Z", 0), "");
  EXPECT_EQ(BuildNewCommentsHint("ISS-1", "C-5", "T-1", "2026-12-14T10:00:00Z", -1), "");
  EXPECT_EQ(BuildNewCommentsHint("ISS-1", "C-5", "T-1", "", 3), "");
  EXPECT_EQ(BuildNewCommentsHint("", "C-5", "T-1", "2026-12-14T10:00:00Z", 3), "");
}

// The two resumed texts share their opening but make opposite statements about step 2: one says
// the scan is answered, the other that it still has to be run.
TEST(CommentHints, ResumedNoDeltaAndColdGoldenTexts) {
  const std::string lead =
      "Your prior session is resumed, and the triggering comment is already included above. ";
  EXPECT_EQ(BuildResumedCommentsHint("ISS-1", "C-5", "T-1"),
            lead +
                "No other new comments on this issue since your last run — this turn's issue-wide delta is empty, "
                "which answers the scan workflow step 2 requires." +
                kThreadSentence + "\n\n");

  // Has no closing punctuation because the ending depends on the thread: with one, a clause about
  // expanding moved threads follows; without one, just a full stop.
  const std::string scan =
      "This turn carries no issue-wide comment delta, so nothing here answers the scan workflow step 2 requires — "
      "run it: `kelm issue comment list ISS-1 --roots-only --summary --compact --output json`";
  EXPECT_EQ(BuildResumedUnknownDeltaCommentsHint("ISS-1", "C-5", "T-1"),
            lead + scan + ", and expand what its `last_activity_at` shows has moved." + kThreadSentence + "\n\n");
  // Without any thread this builder still gives the scan command, which needs only the issue id.
  // The known-delta and cold builders return "" in that case.
  EXPECT_EQ(BuildResumedUnknownDeltaCommentsHint("ISS-1", "", ""), lead + scan + ".\n\n");

  // Names `--thread C-5` because the call below passes no thread id, so the trigger comment stands
  // in for its thread.
  const std::string cold =
      "Triggering thread: `kelm issue comment list ISS-1 --thread C-5 --tail 30 --compact --output json` (that "
      "thread's root + its 30 newest replies). The scan workflow step 2 requires is the same command with "
      "`--roots-only --summary` in place of `--thread ... --tail 30`.\n\n";
  EXPECT_EQ(BuildColdCommentsHint("ISS-1", "C-5", ""), cold);
}

// The caller's order: new comments, then resumed or no-delta, then cold,
// then its own text. Which builder answers first, for each combination.
std::string commentHint(bool resumed, bool deltaKnown, std::string_view issue, std::string_view comment,
                        std::string_view thread, std::string_view since, int count) {
  std::string out;
  if (resumed) {
    // The count and the anchor are tested inside the builder, so an empty result here covers both
    // "nothing new" and "no anchor".
    out = BuildNewCommentsHint(issue, comment, thread, since, count);
    if (out.empty()) {
      out = deltaKnown ? BuildResumedCommentsHint(issue, comment, thread)
                       : BuildResumedUnknownDeltaCommentsHint(issue, comment, thread);
    }
  }
  // Reached with an empty text in two cases: the session is fresh, or it is resumed and the
  // builders above had too few ids to work with.
  if (out.empty()) out = BuildColdCommentsHint(issue, comment, thread);
  // "generic" stands for the caller's own text, so a row of the table can expect it like any other
  // result.
  return out.empty() ? "generic" : out;
}

// Only the start of each text is compared, since the full wording is checked by the tests above.
TEST(CommentHints, FallThroughOrder) {
  struct Case {
    const char* name;
    bool resumed, deltaKnown;
    const char *issue, *comment, *thread, *since;
    int count;
    const char* startsWith;
  };
  // Row two, traced: the count is 2 but the anchor is "", so the new-comments builder returns "";
  // the delta is known, so the resumed text answers. In the row without an issue id every builder
  // returns "", even though a thread and a count are given.
  const Case cases[] = {
      {"new comments", true, true, "I", "C", "T", "t0", 2, "2 new comment(s)"},
      {"new comments but no anchor: resumed", true, true, "I", "C", "T", "", 2, "Your prior session"},
      {"no new comments, delta known: resumed", true, true, "I", "C", "", "t0", 0, "Your prior session"},
      {"delta unknown: no-delta", true, false, "I", "C", "T", "", 0, "Your prior session"},
      {"resumed without ids, delta known: cold is empty too", true, true, "I", "", "", "", 0, "generic"},
      {"resumed without ids, delta unknown: no-delta still speaks", true, false, "I", "", "", "", 0,
       "Your prior session"},
      {"not resumed: cold", false, true, "I", "C", "T", "t0", 5, "Triggering thread:"},
      {"not resumed, no ids: generic", false, true, "I", "", "", "t0", 5, "generic"},
      {"no issue id: generic", true, false, "", "C", "T", "t0", 5, "generic"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; without it a failure in the loop would not tell
    // which row broke.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(commentHint(c.resumed, c.deltaKnown, c.issue, c.comment, c.thread, c.since, c.count),
                ::testing::StartsWith(c.startsWith));
  }
  // Distinguish the two "Your prior session" forms.
  EXPECT_THAT(commentHint(true, true, "I", "C", "", "t0", 0), ::testing::HasSubstr("No other new comments"));
  // Both forms open with the same sentence, so only a phrase from the middle proves that the
  // deltaKnown flag picked the right one.
  EXPECT_THAT(commentHint(true, false, "I", "C", "T", "", 0), ::testing::HasSubstr("no issue-wide comment delta"));
}

// --- reply instructions -----------------------------------------------------

const std::string kNoEscapes =
    "Do NOT write literal `\\n` escapes to simulate line breaks; the file preserves real newlines.\n";

// Two openings and two shell parts give four texts. Checking all four shows that the leader flag
// changes only the opening and the system only the part after it.
TEST(ReplyInstructions, SingleReplyGoldenTexts) {
  const std::string plainLead =
      "Post your reply as a comment — always use the trigger comment ID below, do NOT reuse --parent values from "
      "previous turns in this session.\n\n";
  const std::string leaderLead =
      "Unless your outcome is `no_action`, post your reply as a comment — always use the trigger comment ID below, "
      "do NOT reuse --parent values from previous turns in this session.\n\n";
  const std::string posix =
      "Write the body file first (rules: ## Comment Formatting above — ZQT-2904 / #4182):\n\n"
      "    kelm issue comment add ISS-1 --parent C-5 --content-file ./reply.md --output table && rm ./reply.md\n\n"
      "Keep the `&&`: as two separate statements a failed post is masked by the cleanup's success, and the body "
      "file is deleted.\n\n" +
      kNoEscapes;
  // The post command appears twice with the same ids, once for each shell, because the agent's
  // command tool on Windows may run either.
  const std::string windows =
      "Write the body file first — never pipe via `--content-stdin` (PowerShell drops non-ASCII; full rules: "
      "## Comment Formatting above). Use the variant for the shell your command tool runs:\n\n"
      "PowerShell:\n\n"
      "    kelm issue comment add ISS-1 --parent C-5 --content-file ./reply.md --output table\n"
      "    if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }\n"
      "    Remove-Item ./reply.md\n\n"
      "Git Bash:\n\n"
      "    kelm issue comment add ISS-1 --parent C-5 --content-file ./reply.md --output table && rm ./reply.md\n\n"
      "Do NOT drop the exit-code check or the `&&`: a bare cleanup after a failed post reports success and "
      "deletes the body.\n\n" +
      kNoEscapes;

  EXPECT_EQ(BuildCommentReplyInstructions("ISS-1", "C-5", false, TargetOS::Posix), plainLead + posix);
  EXPECT_EQ(BuildCommentReplyInstructions("ISS-1", "C-5", true, TargetOS::Posix), leaderLead + posix);
  EXPECT_EQ(BuildCommentReplyInstructions("ISS-1", "C-5", false, TargetOS::Windows), plainLead + windows);
  EXPECT_EQ(BuildCommentReplyInstructions("ISS-1", "C-5", true, TargetOS::Windows), leaderLead + windows);
}

TEST(ReplyInstructions, MultiThreadGoldenTexts) {
  // In the first and third target the two ids differ, so mixing up thread and parent would show.
  // In the second they are equal, as when the reply goes straight to the thread's root comment.
  const std::vector<ThreadReplyTarget> targets = {{"T-1", "C-2"}, {"T-3", "T-3"}, {"T-4", "C-9"}};
  // Common to the plain and the leader text. The 3 and the numbers 1 to 3 follow from the three
  // targets above.
  const std::string rest =
      " — 3 in total. This OVERRIDES the \"post exactly one comment per run\" rule: for THIS run multiple replies "
      "are required and correct. Do NOT merge separate threads into one comment or post twice in the same "
      "thread.\n\n"
      "Reply targets, in posting order — OLDEST thread first, the newest (triggering) thread LAST. Use the exact "
      "`--parent` for each; never reuse a `--parent` from an earlier turn:\n"
      "1. thread T-1 → reply with `--parent C-2`\n"
      "2. thread T-3 → reply with `--parent T-3`\n"
      "3. thread T-4 → reply with `--parent C-9`\n"
      "\n"
      "Write and post each reply exactly as `## Comment Formatting` above directs, with ONE multi-thread delta: use "
      "a DISTINCT body file per thread (./reply-1.md, ./reply-2.md, …) so one reply's content can never leak into "
      "another's.\n";
  // The number of targets appears in the opening as well as in the shared part, and both must
  // agree.
  EXPECT_EQ(BuildMultiThreadCommentReplyInstructions("ISS-1", targets, false),
            "This run coalesced comments from 3 DISTINCT threads. Post ONE reply per thread" + rest);
  EXPECT_EQ(BuildMultiThreadCommentReplyInstructions("ISS-1", targets, true),
            "This run coalesced comments from 3 DISTINCT threads. **If your outcome is `no_action`, skip this ENTIRE "
            "fan-out block — post no replies at all and exit via `kelm squad activity` as your leader rules direct; "
            "everything below applies only otherwise.** Otherwise, post ONE reply per thread" +
                rest);

  // One target is below the minimum of two, and so is the empty list after it, whatever the leader
  // flag says. The last call has enough targets and fails on the issue id alone.
  EXPECT_EQ(BuildMultiThreadCommentReplyInstructions("ISS-1", {{"T-1", "C-2"}}, false), "");
  EXPECT_EQ(BuildMultiThreadCommentReplyInstructions("ISS-1", {}, true), "");
  EXPECT_EQ(BuildMultiThreadCommentReplyInstructions("", targets, false), "");
}

}  // namespace
}  // namespace turn_hints_test
}  // namespace kelm::daemon::execenv
