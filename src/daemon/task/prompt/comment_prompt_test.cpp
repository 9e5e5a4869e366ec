/*
 * Checks the prompt text built for a run started by an issue comment, and the choice of reply
 * threads behind it. Each test takes the same baseline task, changes the fields it is about, and
 * inspects what buildCommentPrompt or commentReplyThreads returns. Expected hints and reply
 * instructions mostly come from calling the same execenv builders as the code under test, so these
 * tests pin which builder is chosen and where its text lands more than its wording. The tests
 * share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "daemon/execenv/brief/turn_hints.h"
#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {
namespace comment_prompt_test {
namespace {

using execenv::ThreadReplyTarget;

// Trigger c-9 sits in thread T1 and no prior session is set, so an unchanged task takes the
// cold-start path; a test of resumed runs has to fill in the session fields itself.
Task commentTask() {
  Task t;
  t.ID = "task-1";
  t.IssueID = "iss-1";
  t.TriggerCommentID = "c-9";
  t.TriggerThreadID = "T1";
  t.TriggerCommentContent = "Can you also fix the footer?";
  t.TriggerAuthorType = "member";
  t.TriggerAuthorName = "Grace";  // never shown for the trigger
  return t;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Compares the whole prompt rather than fragments, so a moved paragraph or a changed blank line
// fails here.
TEST(CommentPrompt, ReproducedCommentsAcrossTwoThreads) {
  Task t = commentTask();
  // Fields are ID, thread, author type, author name, content, creation time. The first comment has
  // padding around two lines to show that it is trimmed before quoting and that both lines get the
  // quote prefix; the second has no time, so its header shows the name alone.
  t.CoalescedComments = {
      {"c-1", "T1", "agent", "", "  \n\nfirst line\nsecond line\n\n  ", "2026-12-14T10:00:00Z"},
      {"c-2", "T2", "member", "Alice", "Please rename it.", ""},
  };
  t.CoalescedCommentIDs = {"c-1", "c-2"};  // ignored: the comments themselves are here

  // T1 is noted first through c-1 and T2 next through c-2. The trigger then arrives in T1, which
  // keeps its first place but has its parent replaced, giving T1 with c-9 instead of c-1.
  const std::vector<ThreadReplyTarget> targets = {{"T1", "c-9"}, {"T2", "c-2"}};
  const std::string want =
      "You are running as a local coding agent for a Tevalon workspace.\n\n"
      "Your assigned issue ID is: iss-1\n\n"
      "[NEW COMMENT] A user just left a new comment. Focus on THIS comment — do not confuse it with previous "
      "ones:\n\n"
      "> Can you also fix the footer?\n\n"
      "This run also covers 2 earlier comment(s) posted before it started — you must read and address them too, not "
      "just the one above. They may be in different threads, so each is reproduced here with its own thread:\n\n"
      "- comment c-1 (Another agent (another agent), 2026-12-14T10:00:00Z) [thread T1]:\n"
      "  > first line\n"
      "  > second line\n"
      "- comment c-2 (Alice) [thread T2]:\n"
      "  > Please rename it.\n"
      "\nIf you need the surrounding discussion for any of them, fetch its thread with `kelm issue comment list iss-1 "
      "--thread <thread-id> --tail 30 --compact --output json` using the thread id shown above.\n\n" +
      execenv::BuildIssueStateHint("iss-1", "", "", "", false, {}, false) +
      execenv::BuildColdCommentsHint("iss-1", "c-9", "T1") +
      execenv::BuildMultiThreadCommentReplyInstructions("iss-1", targets, false);
  // The provider argument does not influence a comment prompt, so any value would give the same
  // text.
  EXPECT_EQ(buildCommentPrompt(t, "claude"), want);
  EXPECT_EQ(commentReplyThreads(t), targets);
}

// Runs each author through both phrase functions, as trigger and as earlier comment. They differ
// only for a named person: Alice is "A user" as the trigger but "Alice" in the earlier list. For
// the system type the name is ignored.
TEST(CommentPrompt, AuthorPhrases) {
  struct Case {
    const char* type;
    const char* name;
    const char* trigger;
    const char* earlier;
  };
  const Case cases[] = {
      {"system", "Platform bot", "The platform", "The platform"},
      {"agent", "", "Another agent (another agent)", "Another agent (another agent)"},
      {"agent", "Reviewer", "Another agent (Reviewer)", "Another agent (Reviewer)"},
      {"member", "Alice", "A user", "Alice"},
      {"", "", "A user", "A user"},
  };
  for (const auto& c : cases) {
    Task t = commentTask();
    t.TriggerAuthorType = c.type;
    t.TriggerAuthorName = c.name;
    // With neither thread nor time the header closes right after the author, which is why the
    // check below expects the colon directly behind the bracket.
    t.CoalescedComments = {{"c-1", "", c.type, c.name, "x", ""}};
    const std::string p = buildCommentPrompt(t, "claude");
    EXPECT_TRUE(has(p, std::string("[NEW COMMENT] ") + c.trigger + " just left a new comment.")) << c.type << c.name;
    EXPECT_TRUE(has(p, std::string("- comment c-1 (") + c.earlier + "):\n  > x\n")) << c.type << c.name;
  }
}

// Only ids are set here, which selects the id list; reproduced comments would take precedence over
// it.
TEST(CommentPrompt, IdListWithAndWithoutSince) {
  Task t = commentTask();
  t.CoalescedCommentIDs = {"c-1", "c-2"};
  std::string p = buildCommentPrompt(t, "claude");
  // One unbroken string spans the end of the first paragraph and the start of the fetch
  // instruction, so it also proves that the "Start with" paragraph is absent while
  // NewCommentsSince is empty.
  EXPECT_TRUE(has(p,
                  "> Can you also fix the footer?\n\n"
                  "This run also covers 2 earlier comment(s) posted before it started — you must read and address "
                  "every one of them, not just the one above: c-1, c-2. They may be in DIFFERENT threads, so do not "
                  "assume they share the triggering thread.\n\n"
                  "Fetch each id you still need directly: `kelm issue comment list iss-1 --thread <comment-id> "
                  "--tail 30 --compact --output json`."))
      << p;
  EXPECT_TRUE(has(p, "Do not finish this turn until every id above is accounted for.\n\n"));

  t.NewCommentsSince = "2026-12-14T09:00:00Z";
  p = buildCommentPrompt(t, "claude");
  // Now the window paragraph must stand between those same two neighbours.
  EXPECT_TRUE(has(p,
                  "the triggering thread.\n\n"
                  "Start with `kelm issue comment list iss-1 --since 2026-12-14T09:00:00Z --compact --output json`. "
                  "Treat that as a candidate window, not a guarantee — it also carries unrelated comments, and a "
                  "retried run can carry ids older than the window. Check every id above against the result.\n\n"
                  "Fetch each id you still need directly:"))
      << p;

  // Without the trigger's content the whole new-comment block goes, id list
  // included; the hints and the reply instructions stay.
  t.TriggerCommentContent.clear();
  // The single-thread reply form is still expected, because commentReplyThreads looks at
  // CoalescedComments and not at the bare ids.
  p = buildCommentPrompt(t, "claude");
  EXPECT_FALSE(has(p, "[NEW COMMENT]"));
  EXPECT_FALSE(has(p, "c-1, c-2"));
  EXPECT_TRUE(p.ends_with(execenv::BuildCommentReplyInstructions("iss-1", "c-9", false)));
}

// Exactly one history hint may appear, since two would give the agent competing reading
// instructions. Resumption is decided first, and the comment count and delta flag matter only for
// a resumed run.
TEST(CommentPrompt, OneHistoryHintByResumeState) {
  struct Case {
    const char* name;
    const char* prior;
    bool unavailable;
    bool deltaKnown;
    std::int64_t newCount;
    std::string wantHint;
  };
  // The last two rows keep a count of 3 and a known delta to show that these do not override a
  // cold start. The second row depends on BuildNewCommentsHint returning an empty string for a
  // count of 0, which lets commentHint move on to the next choice.
  const Case cases[] = {
      {"resumed with new comments", "sess-1", false, true, 3,
       execenv::BuildNewCommentsHint("iss-1", "c-9", "T1", "2026-12-14T09:00:00Z", 3)},
      {"resumed, delta known and empty", "sess-1", false, true, 0,
       execenv::BuildResumedCommentsHint("iss-1", "c-9", "T1")},
      {"resumed, delta unknown", "sess-1", false, false, 0,
       execenv::BuildResumedUnknownDeltaCommentsHint("iss-1", "c-9", "T1")},
      {"cold", "", false, true, 3, execenv::BuildColdCommentsHint("iss-1", "c-9", "T1")},
      {"prior session unavailable counts as cold", "sess-1", true, true, 3,
       execenv::BuildColdCommentsHint("iss-1", "c-9", "T1")},
  };
  const std::vector<std::string> hints = {
      execenv::BuildNewCommentsHint("iss-1", "c-9", "T1", "2026-12-14T09:00:00Z", 3),
      execenv::BuildResumedCommentsHint("iss-1", "c-9", "T1"),
      execenv::BuildResumedUnknownDeltaCommentsHint("iss-1", "c-9", "T1"),
      execenv::BuildColdCommentsHint("iss-1", "c-9", "T1"),
  };
  for (const auto& c : cases) {
    Task t = commentTask();
    t.PriorSessionID = c.prior;
    t.PriorSessionResumeUnavailable = c.unavailable;
    t.NewCommentsDeltaKnown = c.deltaKnown;
    t.NewCommentCount = c.newCount;
    t.NewCommentsSince = "2026-12-14T09:00:00Z";
    t.IssueStateDeltaKnown = true;
    t.IssueStatus = "in_progress";
    // Mirrors the rule in buildCommentPrompt: a session id counts only if the session could be
    // restored. The state hint takes the same flag, so both hints must agree on it.
    const bool resumed = std::string(c.prior) != "" && !c.unavailable;
    const std::string state = execenv::BuildIssueStateHint("iss-1", "in_progress", "", "", true, {}, resumed);
    const std::string p = buildCommentPrompt(t, "claude");
    // Joining the three parts into one search string pins their order and adjacency: issue state,
    // history hint, reply instructions.
    EXPECT_TRUE(has(p, "\n\n" + state + c.wantHint + "Post your reply as a comment")) << c.name << "\n" << p;
    for (const auto& other : hints) {
      if (other != c.wantHint) {
        EXPECT_FALSE(has(p, other)) << c.name;
      }
    }
  }
}

// An empty trigger id makes the cold hint come back empty, so commentHint falls through to its
// generic text. That text must also end the prompt, since there is no comment to reply under.
TEST(CommentPrompt, GenericHintWithoutTriggerComment) {
  Task t = commentTask();
  t.TriggerCommentID.clear();
  t.TriggerThreadID.clear();
  EXPECT_TRUE(buildCommentPrompt(t, "claude")
                  .ends_with("Read the discussion: scan with `kelm issue comment list iss-1 --roots-only --summary "
                             "--compact --output json`, then expand what matters with `--thread <thread-id> --tail "
                             "30`.\n\n"))
      << "no reply instructions without a trigger comment";
}

TEST(CommentReplyThreads, ThreadsInOrderWithTheirParents) {
  struct Case {
    const char* name;
    std::vector<CoalescedCommentData> comments;
    const char* triggerThread;
    std::vector<ThreadReplyTarget> want;
  };
  // In the first row T2 holds c-2 and c-3 and the later one becomes its parent. In the second,
  // comments without a thread id are keyed by their own id, so three threads result. The last two
  // rows yield one thread each and therefore an empty list: below two, the single-reply form is
  // used.
  const Case cases[] = {
      {"trigger thread first seen among the comments",
       {{"c-1", "T1", "", "", "", ""}, {"c-2", "T2", "", "", "", ""}, {"c-3", "T2", "", "", "", ""}},
       "T1",
       {{"T1", "c-9"}, {"T2", "c-3"}}},
      {"root comments are their own threads; trigger last",
       {{"c-1", "", "", "", "", ""}, {"c-2", "", "", "", "", ""}},
       "",
       {{"c-1", "c-1"}, {"c-2", "c-2"}, {"c-9", "c-9"}}},
      {"everything in one thread", {{"c-1", "T1", "", "", "", ""}}, "T1", {}},
      {"no coalesced comments", {}, "T1", {}},
  };
  for (const auto& c : cases) {
    Task t = commentTask();
    t.CoalescedComments = c.comments;
    t.TriggerThreadID = c.triggerThread;
    EXPECT_EQ(commentReplyThreads(t), c.want) << c.name;
  }
  // T1 and T2 would be enough for two targets, so the empty result can only come from the early
  // return on a missing trigger id.
  Task none = commentTask();
  none.TriggerCommentID.clear();
  none.CoalescedComments = {{"c-1", "T1", "", "", "", ""}, {"c-2", "T2", "", "", "", ""}};
  EXPECT_TRUE(commentReplyThreads(none).empty()) << "no trigger comment, no targets";
}

// The earlier comment shares T1 with the trigger, so there is one distinct thread and the
// single-reply instructions apply despite the coalesced comment.
TEST(CommentPrompt, SingleThreadUsesSingleReplyAndLeaderForm) {
  Task t = commentTask();
  t.CoalescedComments = {{"c-1", "T1", "member", "Bob", "same thread", ""}};
  std::string p = buildCommentPrompt(t, "claude");
  EXPECT_TRUE(p.ends_with(execenv::BuildCommentReplyInstructions("iss-1", "c-9", false))) << p;
  EXPECT_FALSE(has(p, "DISTINCT threads"));

  // LeaderRoleResolved has to be set too: without it taskIsSquadLeader disregards IsLeaderTask and
  // searches the agent's instructions instead.
  t.LeaderRoleResolved = true;
  t.IsLeaderTask = true;
  p = buildCommentPrompt(t, "claude");
  EXPECT_TRUE(p.ends_with(execenv::BuildCommentReplyInstructions("iss-1", "c-9", true)));
  EXPECT_TRUE(has(p, "Unless your outcome is `no_action`"));
}

}  // namespace
}  // namespace comment_prompt_test
}  // namespace kelm::daemon::task
