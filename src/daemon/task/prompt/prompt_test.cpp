/*
 * Pins the prompt texts down to the byte, so a change of wording, line breaks or block order in
 * the builders shows up here. The tests fill a plain Task record in memory and pass it either to
 * BuildPrompt, which joins the body and the per-turn blocks, or directly to one builder from
 * prompt_pieces.h. Short bodies are compared whole, while longer ones are checked by their
 * opening, ending and key phrases. Where only the choice or the joining matters, the expected
 * value is put together from the builders themselves, so those tests survive a change of wording.
 * No state is shared between tests, since each starts from its own fresh record.
 */
#include "daemon/task/prompt/prompt.h"

#include <gtest/gtest.h>

#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {
namespace prompt_test {
namespace {

// The smallest task the tests build on. It sets none of the members that select a special body, so
// buildPromptBody falls through to the issue prompt. Tests turn it into another kind by setting
// further members.
Task issueTask() {
  Task t;
  t.ID = "task-1";
  t.IssueID = "iss-1";
  return t;
}

// The closing lines that the issue prompt has with and without a handoff note. The id iss-1 is
// written out here and must stay equal to the IssueID that issueTask sets. Uses below wrap it in
// std::string because a string literal and a string_view cannot be joined with +.
constexpr std::string_view kIssueTail =
    "Start by running `kelm issue get iss-1 --output json` to understand your task, then complete it.\n"
    "For comment history, workflow step 2 applies. Scan the threads first with `kelm issue comment list iss-1 "
    "--roots-only --summary --compact --output json`, then expand only what matters with `--thread <thread-id> "
    "--tail 30`. For `--since` incremental polling, pagination, and folding, see `kelm issue comment list --help`.\n";

// Compares the entire prompt, which also shows that no per-turn block and no extra line break is
// added for a bare issue task.
TEST(IssuePrompt, WithAndWithoutHandoffNote) {
  Task t = issueTask();
  EXPECT_EQ(BuildPrompt(t, "claude"),
            "You are running as a local coding agent for a Tevalon workspace.\n\n"
            "Your assigned issue ID is: iss-1\n\n" +
                std::string(kIssueTail));

  // Two lines on purpose: the expected text has "> " before the first line only, and the second
  // line goes in exactly as written.
  t.HandoffNote = "Fix the login page first.\nLeave the API alone.";
  EXPECT_EQ(BuildPrompt(t, "claude"),
            "You are running as a local coding agent for a Tevalon workspace.\n\n"
            "Your assigned issue ID is: iss-1\n\n"
            "You were handed this issue with a handoff note. Treat it as the assigner's scoping instruction for this "
            "run; follow it before doing anything broader, and do not reply to it as if it were a comment:\n\n"
            "> Fix the login page first.\nLeave the API alone.\n\n" +
                std::string(kIssueTail));
}

// The trigger comment is set too, yet the wakeup body is expected because wakeup_id ranks first.
// Here c-7 does not select a comment prompt; it only becomes the --parent of the delivery line.
// The note stands under [WAKEUP] without the "> " that the issue prompt puts before it.
TEST(WakeupPrompt, PlainRuleWithDeliveryLine) {
  Task t = issueTask();
  t.WakeupID = "wk-9";
  t.HandoffNote = "Check whether the nightly build is green.";
  t.TriggerCommentID = "c-7";
  EXPECT_EQ(BuildPrompt(t, "codex"),
            "You are running as a local coding agent for a Tevalon workspace.\n\n"
            "Your assigned issue ID is: iss-1\n\n"
            "[WAKEUP]\nCheck whether the nightly build is green.\n\n"
            "Start by running `kelm issue get iss-1 --output json`, then read current run/comment state. Decide "
            "whether the instruction's goal is met; the trigger reports a fact, not business completion. This is an "
            "ordinary run with normal result delivery, except where the [WAKEUP] block offers a check-in.\n"
            "Scan comment threads with `kelm issue comment list iss-1 --roots-only --summary --compact --output "
            "json`, then expand relevant threads with `--thread <id> --tail 30`.\n"
            "Inspect this configuration with `kelm issue wakeup get iss-1 wk-9 --output json`. If recurring work is "
            "no longer needed, disable it with `kelm issue wakeup disable iss-1 wk-9`.\n"
            "Post your result using `kelm issue comment add iss-1 --parent c-7 --content-file ./reply.md --output "
            "table && rm ./reply.md`. This is the original delivery thread, not a new comment trigger.\n");
}

// Covers the other branch of each optional part of the wakeup body: a platform rule instead of a
// plain one, no note and no trigger comment.
TEST(WakeupPrompt, SystemRuleEmptyNoteNoTrigger) {
  Task t = issueTask();
  t.WakeupID = "wk-9";
  t.WakeupSystemRule = "sub_issues_done";
  const std::string p = BuildPrompt(t, "codex");
  // The block is written even for an empty note. "[WAKEUP]\n", the empty text and "\n\n" leave
  // three line breaks in a row before "Start by running".
  EXPECT_NE(p.find("Your assigned issue ID is: iss-1\n\n[WAKEUP]\n\n\nStart by running"), std::string::npos) << p;
  EXPECT_TRUE(p.ends_with(
      "This wakeup is the platform's sub-issue rule for this issue. Do not try to change or disable it; members "
      "manage it on the issue.\n"))
      << p;
  // The get and disable commands must be absent, because for a platform rule the sentence checked
  // above takes their place.
  EXPECT_EQ(p.find("kelm issue wakeup"), std::string::npos);
  // Without a trigger comment there is no thread to deliver to, so the delivery line is left out.
  EXPECT_EQ(p.find("Post your result"), std::string::npos);
}

// Starts with every selecting member set and clears the highest ranked one after each check, so
// each step proves that its kind beats all those below it. A new kind needs a member set in `all`
// and a clearing step at its rank.
TEST(PromptBody, FirstMatchingKindWins) {
  // Each row sets its own kind and every kind ranked below it.
  Task all = issueTask();
  all.WakeupID = "wk-1";
  all.ChatSessionID = "chat-1";
  all.ChatMessage = "hello";
  all.TriggerCommentID = "c-1";
  all.TriggerCommentContent = "please look";
  all.AutopilotRunID = "run-1";
  all.QuickCreatePrompt = "new bug";

  // Only this copy is stripped step by step; `all` keeps every member for the checks at the end.
  Task t = all;
  EXPECT_EQ(buildPromptBody(t, "claude"), buildWakeupPrompt(t));
  t.WakeupID.clear();
  EXPECT_EQ(buildPromptBody(t, "claude"), buildChatPrompt(t));
  t.ChatSessionID.clear();
  EXPECT_EQ(buildPromptBody(t, "claude"), buildCommentPrompt(t, "claude"));
  t.TriggerCommentID.clear();
  EXPECT_EQ(buildPromptBody(t, "claude"), buildAutopilotPrompt(t));
  t.AutopilotRunID.clear();
  EXPECT_EQ(buildPromptBody(t, "claude"), buildQuickCreatePrompt(t));
  t.QuickCreatePrompt.clear();
  // ChatMessage and TriggerCommentContent are still filled at this point. The issue prompt is
  // expected all the same, because the ids select the kind and not the texts that go with them.
  EXPECT_EQ(buildPromptBody(t, "claude"), buildIssuePrompt(t));

  // The kinds' bodies really differ, so the equalities above pin the choice.
  EXPECT_TRUE(buildWakeupPrompt(all).starts_with("You are running as a local coding agent"));
  // The builders are called directly here, so each writes its own body although the ids of the
  // other kinds are set as well. The choice is made in buildPromptBody alone.
  EXPECT_TRUE(buildChatPrompt(all).starts_with("You are running as a chat assistant"));
  EXPECT_NE(buildCommentPrompt(all, "claude").find("[NEW COMMENT]"), std::string::npos);
  EXPECT_NE(buildAutopilotPrompt(all).find("Autopilot run ID: run-1"), std::string::npos);
  EXPECT_TRUE(buildQuickCreatePrompt(all).starts_with("You are running as a quick-create assistant"));
}

// Checks both ways of joining body and blocks: one line break is added after a body that ends with
// a single "\n", and none after a body that already ends with a blank line.
TEST(BuildPromptFrame, BlocksFollowTheBodyAfterOneBlankLine) {
  Task t = issueTask();
  EXPECT_EQ(BuildPrompt(t, "claude"), buildIssuePrompt(t)) << "no block applies: the prompt is the body";
  t.WakeupJoined = "  \n\t ";
  EXPECT_EQ(BuildPrompt(t, "claude"), buildIssuePrompt(t)) << "a blank joined-wakeups text adds nothing";

  t.WakeupJoined = "Wakeup wk-2: deploy check";
  const std::string joined = "[WAKEUP — joined this run]\nWakeup wk-2: deploy check\n\n";
  // The issue body ends with one "\n", so the "\n" added here completes the blank line before the
  // block.
  EXPECT_EQ(BuildPrompt(t, "claude"), buildIssuePrompt(t) + "\n" + joined);

  // Copied after WakeupJoined was set, so the same joined block applies to a quick-create body.
  Task qc = t;
  qc.QuickCreatePrompt = "crash on save";
  const std::string body = buildQuickCreatePrompt(qc);
  // Guards the premise of the next check. If this body stopped ending with a blank line, the
  // comparison below would no longer exercise the case where nothing is added.
  ASSERT_TRUE(body.ends_with("\n\n"));
  EXPECT_EQ(BuildPrompt(qc, "claude"), body + joined);
}

TEST(BuildPromptFrame, OptionsApplyInOrder) {
  Task t = issueTask();
  const std::string body = buildIssuePrompt(t);

  // Options listed in the call go through the template overload, which gathers them into an array
  // and passes that on as a span.
  const std::string shared = BuildPrompt(t, "claude", WithSharedLocalDirectory());
  EXPECT_EQ(shared, body + "\n" + buildSharedLocalDirectoryBlock(true));
  EXPECT_TRUE(buildSharedLocalDirectoryBlock(true).starts_with(
      "## Shared working directory\n\nYour working directory is the user's own checkout, and another task on this "
      "machine may be editing it while you run."));
  EXPECT_EQ(buildSharedLocalDirectoryBlock(false), "");

  // The last conflict list wins, also when it is empty; the shared flag is
  // never turned off again.
  const std::string p = BuildPrompt(t, "claude", WithWorktreeReplayConflicts({"a.txt"}), WithSharedLocalDirectory(),
                                    WithWorktreeReplayConflicts({"b.txt"}));
  // The shared-directory block comes first although its option was given between the two conflict
  // lists. The order of options decides which value wins, not where a block stands.
  EXPECT_EQ(p, body + "\n" + buildSharedLocalDirectoryBlock(true) + buildWorktreeReplayConflictBlock({"b.txt"}));
  EXPECT_EQ(p.find("a.txt"), std::string::npos);

  // A vector does not satisfy the template's constraint, so this call reaches the span overload
  // directly. The final empty list removes the conflict block again, which leaves the same prompt
  // as the shared option alone.
  const std::vector<PromptOption> opts = {WithSharedLocalDirectory(), WithWorktreeReplayConflicts({"a.txt"}),
                                          WithWorktreeReplayConflicts({})};
  EXPECT_EQ(BuildPrompt(t, "claude", opts), shared);
}

// ---- per-turn blocks ----

std::string unmergedLines(const std::string& block) {
  // Cuts the path list out of the block by the fixed text around it. The start skips the three
  // characters ":\n\n" and keeps the first "- "; the end takes in the line break that closes the
  // last entry. If either anchor is gone, the marker returned makes the comparison fail readably
  // instead of calling substr with npos.
  const auto from = block.find(":\n\n- ");
  const auto to = block.find("\n\nResolve it before anything else, with ordinary git commands —");
  if (from == std::string::npos || to == std::string::npos) return "<missing>";
  return block.substr(from + 3, to + 1 - (from + 3));
}

TEST(UnmergedPathBlock, FixedLinesAndQuotedPaths) {
  EXPECT_EQ(buildWorktreeReplayConflictBlock({}), "");
  // One plain path, one with a quote and a line break, and one with non-ASCII UTF-8. Quoting keeps
  // each path on one line: the quote and the line break are escaped, while the bytes of é stay as
  // they are.
  const std::string block = buildWorktreeReplayConflictBlock({"src/a.go", "we\"ird\nname.txt", "caf\xc3\xa9.md"});
  EXPECT_TRUE(block.starts_with("## Unresolved merge in your working tree\n\n")) << block;
  EXPECT_EQ(unmergedLines(block), "- \"src/a.go\"\n- \"we\\\"ird\\nname.txt\"\n- \"caf\xc3\xa9.md\"\n");
  for (const char* phrase : {"`git status`", "`git diff`", "`git add <file>`", "\"ours\"", "\"theirs\""}) {
    EXPECT_NE(block.find(phrase), std::string::npos) << phrase;
  }
  EXPECT_TRUE(block.ends_with(
      "This run cannot deliver its branch while any file is still unmerged — the task fails and the worktree is "
      "kept for a human instead. Do not commit conflict markers.\n\n"));
}

// Tests the byte budget exactly at the limit, one byte over it, and with a very long list.
TEST(UnmergedPathBlock, ListStopsAt4096Bytes) {
  // "- \"" + path + "\"\n" is the path's length plus 5: four lines of 1024
  // bytes fill the budget exactly.
  std::vector<std::string> paths(4, std::string(1019, 'p'));
  std::string lines;
  for (const auto& p : paths) lines += "- \"" + p + "\"\n";
  // Makes sure the input really sits on the limit: 1019 + 5 = 1024 bytes per line, times four. A
  // full budget must still show every path and no count line.
  ASSERT_EQ(lines.size(), 4096u);
  EXPECT_EQ(unmergedLines(buildWorktreeReplayConflictBlock(paths)), lines);

  // The last line grows to 1025 bytes and the total to 4097, so three lines of 1024 bytes remain
  // and one path is counted as hidden.
  paths.back() += "q";  // one byte over: the last path goes, and is counted
  const std::string over = unmergedLines(buildWorktreeReplayConflictBlock(paths));
  EXPECT_EQ(over, lines.substr(0, 3 * 1024) + "- …and 1 more; `git status` in this worktree lists them all\n");

  // However many paths the server sends, the list stays within the budget.
  std::vector<std::string> many(100000, "dir/file-with-a-long-name.txt");
  const std::string manyLines = unmergedLines(buildWorktreeReplayConflictBlock(many));
  // The path has 29 bytes, so a line takes 34, and 4096 / 34 gives 120 whole lines. The count line
  // must then report 100000 - 120 = 99880 paths.
  const std::size_t shown = 4096 / (many[0].size() + 5);
  // The 100 extra bytes leave room for the count line, which comes on top of the budget for the
  // path lines.
  EXPECT_LE(manyLines.size(), 4096u + 100u);
  EXPECT_TRUE(manyLines.ends_with("- …and " + std::to_string(many.size() - shown) +
                                  " more; `git status` in this worktree lists them all\n"))
      << manyLines.substr(manyLines.size() - 100);
}

// Checks which paragraph the notice takes for each place a conversation can live, and that it
// appears only when the prior session is flagged as lost.
TEST(SessionContinuityNotice, VariantBySurface) {
  // The first entry of phrases is the paragraph's opening and must follow the heading directly;
  // the others may stand anywhere in the block.
  struct Case {
    const char* name;
    const char* chatSession;
    const char* channel;
    std::vector<std::string> phrases;
  };
  const std::string restored =
      "This run was meant to continue an earlier conversation, but that provider session could not be restored, "
      "and this run does not continue it.";
  const std::string fresh =
      "This run was meant to continue an earlier conversation, but that session's context could NOT be restored — "
      "you are starting fresh with no memory of the previous turns.";
  // The first row has a channel but no chat session, and must still be treated as issue work. The
  // last row shows that a channel type the code does not know gets the fresh-start text, with no
  // promise of readable history.
  const Case cases[] = {
      {"issue work, whatever the channel says", "", "telegram", {restored, "comment history"}},
      {"slack", "chat-1", "slack", {restored, "`kelm chat history` / `kelm chat thread`"}},
      {"web chat", "chat-1", "", {restored, "Tevalon stored it", "`kelm chat history`"}},
      {"feishu", "chat-1", "feishu", {restored, "Tevalon stored it"}},
      {"telegram", "chat-1", "telegram", {fresh, "**Tell the user up front"}},
      {"unknown platform", "chat-1", "matrix", {fresh}},
  };
  for (const auto& c : cases) {
    Task t = issueTask();
    t.ChatSessionID = c.chatSession;
    t.ChatChannelType = c.channel;
    EXPECT_EQ(perTurnContextBlocks(t, false, {}), "") << c.name << ": only a lost session writes the notice";
    t.PriorSessionResumeUnavailable = true;
    const std::string block = perTurnContextBlocks(t, false, {});
    EXPECT_TRUE(block.starts_with("## Session Continuity Notice\n\n" + c.phrases[0])) << c.name << "\n" << block;
    EXPECT_TRUE(block.ends_with(".\n\n")) << c.name;
    for (const auto& phrase : c.phrases) EXPECT_NE(block.find(phrase), std::string::npos) << c.name << ": " << phrase;
    // The request to tell the user belongs to the fresh-start text alone, so it must be absent
    // wherever the history can be read back.
    const bool toldUpFront = block.find("Tell the user up front") != std::string::npos;
    EXPECT_EQ(toldUpFront, c.phrases[0] == fresh) << c.name;
    const bool stored = block.find("Tevalon stored it") != std::string::npos;
    // The stored-conversation wording is expected only for a chat with an empty channel or feishu;
    // slack points to the history commands without it.
    EXPECT_EQ(stored, std::string(c.chatSession) != "" && (std::string(c.channel) == "" ||
                                                           std::string(c.channel) == "feishu"))
        << c.name;
  }
}

// Makes every per-turn block apply at once and checks their order and the blank lines between
// them.
TEST(PerTurnBlocks, AllBlocksInOrder) {
  Task t = issueTask();
  t.PriorSessionResumeUnavailable = true;
  t.InitiatorName = "Ada Lovelace";
  t.InitiatorEmail = "ada@example.com";
  t.ConnectedApps = {{"composio", "composio-gh", "github", "GitHub"}};
  t.WakeupJoined = "\n\n  wakeup A fired\nwakeup B fired  \n\n";
  const std::string blocks = perTurnContextBlocks(t, true, {"x.txt"});

  // Each search starts where the previous heading was found, so a heading that exists but stands
  // too early is reported as missing.
  std::size_t at = 0;
  for (const char* heading : {"## Shared working directory\n", "## Unresolved merge in your working tree\n",
                              "## Session Continuity Notice\n", "## On Behalf Of\n\nYou are acting on behalf of "
                              "**Ada Lovelace** (ada@example.com). ",
                              "## Connected Apps\n\n- GitHub (`github`) via MCP server `composio-gh`\n"}) {
    const auto found = blocks.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading << "\n" << blocks;
    at = found;
  }
  // Only the outer white space of the joined text is trimmed; the line break between the two
  // wakeups stays. The leading "\n\n" shows that the block before it closed with its own blank
  // line.
  EXPECT_TRUE(blocks.ends_with("\n\n[WAKEUP — joined this run]\nwakeup A fired\nwakeup B fired\n\n")) << blocks;
  EXPECT_EQ(buildJoinedWakeupsBlock(" \n "), "");
}

// Covers both sources of the answer. Once LeaderRoleResolved is set, the task's flags decide and
// the instructions are ignored; otherwise only the instructions count.
TEST(TaskIsSquadLeader, ServerDecisionElseProtocolInInstructions) {
  struct Case {
    const char* name;
    bool resolved;
    bool leaderTask;
    const char* squad;
    const char* instructions;  // nullptr: the task has no agent
    bool want;
  };
  const char* protocol = "Be kind.\n## Squad Operating Protocol\nDelegate.";
  // The third and fifth rows are the important ones: each offers evidence from the source that
  // must not be consulted, and expects false.
  const Case cases[] = {
      {"server: leader task", true, true, "", "", true},
      {"server: squad task", true, false, "sq-1", "", true},
      {"server: neither, protocol ignored", true, false, "", protocol, false},
      {"unresolved: protocol present", false, false, "", protocol, true},
      {"unresolved: flags ignored", false, true, "sq-1", "plain", false},
      {"unresolved: no agent", false, true, "sq-1", nullptr, false},
  };
  for (const auto& c : cases) {
    Task t = issueTask();
    t.LeaderRoleResolved = c.resolved;
    t.IsLeaderTask = c.leaderTask;
    t.SquadID = c.squad;
    // A null pointer leaves the task without an agent, whereas "" creates an agent with empty
    // instructions. The two are different inputs to taskIsSquadLeader.
    if (c.instructions) {
      t.Agent = AgentData{};
      t.Agent->Instructions = c.instructions;
    }
    EXPECT_EQ(taskIsSquadLeader(t), c.want) << c.name;
  }
}

}  // namespace
}  // namespace prompt_test
}  // namespace kelm::daemon::task
