/*
 * Checks the exact wording and block order of the chat prompt, and the parsing of skill links.
 * Most tests start from chatTask, change the few fields under test, and compare the text from
 * buildChatPrompt as a whole, by its start or end, or by a fragment. The last test calls
 * ExtractSlashSkills directly. Tests share no state, but several reuse one Task across successive
 * checks, so the order of statements inside them matters. Because the expected texts are literals,
 * a wording change in the prompt has to be repeated here.
 */
#include <gtest/gtest.h>

#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {
namespace chat_prompt_test {
namespace {

// A group chat with a short message and no agent, skills or attachments. The flags it leaves alone
// count as off: the expected "delivered as text" paragraphs depend on ChatChannelDeliversFiles
// being false.
Task chatTask(std::string channel) {
  Task t;
  t.ID = "task-1";
  t.ChatSessionID = "chat-1";
  t.ChatChannelType = std::move(channel);
  t.ChatType = "group";
  t.ChatMessage = "What broke the build?";
  return t;
}

// On failure this reports only true or false, which is why some callers stream the whole prompt
// after the assertion.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Compares the complete prompt once, so blank lines and the order of blocks are pinned as well as
// the words. The other tests can then look at fragments.
TEST(ChatPrompt, SlackThreadGolden) {
  Task t = chatTask("slack");
  t.ChatInThread = true;
  EXPECT_EQ(buildChatPrompt(t),
            "You are running as a chat assistant for a Tevalon workspace.\n"
            "Audience: group room; not private; unseen members may read replies.\n\n"
            "You are operating inside a Slack conversation — not the Tevalon web app. Never look in Tevalon issues or "
            "comments for this conversation.\n"
            "This conversation and its history live in Slack, NOT in Tevalon. The message below may be only what "
            "triggered you. Read the conversation with:\n"
            "- `kelm chat history --output json` — the channel overview: recent top-level messages, each thread "
            "tagged with a `thread_id` and `reply_count`. It does NOT expand thread contents.\n"
            "- `kelm chat thread [<thread_id>] --output json` — read one thread's messages; omit the id to read the "
            "thread you are in, or pass a `thread_id` from the overview to read a specific thread.\n"
            "You were @mentioned inside a thread: start with `kelm chat thread` to read it; if you need the wider "
            "channel, run `kelm chat history` and open a specific thread with `kelm chat thread <thread_id>`.\n"
            "Do these reads SILENTLY as an internal step — they are how you gather context, not part of your "
            "answer.\n"
            "Reply to Slack with the final outcome only. Do NOT narrate planned or in-progress steps "
            "(\"我先读取…\"); completed actions are part of the outcome.\n\n"
            "User message:\nWhat broke the build?\n"
            "\nThis reply is delivered to Slack as text. You cannot attach a file to it: `kelm attachment upload` "
            "binds to a Tevalon chat reply, which this is not. If you produce a file, describe it in words — never "
            "write its local path as a link, and never upload it and then write as though it arrived.\n");

  // Same task, now mentioned at the top level. The fragments include text from the neighbouring
  // sentences, which shows that only the middle sentence changed and that it kept its place.
  t.ChatInThread = false;
  const std::string top = buildChatPrompt(t);
  EXPECT_TRUE(has(top,
                  "tagged with a `thread_id` and `reply_count`. It does NOT expand thread contents.\n- `kelm chat "
                  "thread"));
  EXPECT_TRUE(has(top,
                  "a specific thread.\nYou were @mentioned at the channel top level: start with `kelm chat history` "
                  "to see the channel, then read a specific thread's contents with `kelm chat thread "
                  "<thread_id>`.\nDo these reads SILENTLY"))
      << top;
}

// Covers the three history paragraphs and the web chat, which has none.
TEST(ChatPrompt, PlatformBlocksBySurface) {
  struct Case {
    const char* channel;
    const char* display;
    const char* history;  // the history paragraph's opening; "" for none
  };
  // Feishu and WeCom have a stored transcript, Telegram and matrix have no history reader. The
  // matrix row also shows a channel whose display name is its own key.
  const Case cases[] = {
      {"feishu", "Feishu/Lark", "The conversation happens in Feishu/Lark, and Tevalon stores a transcript of it."},
      {"wecom", "WeCom", "The conversation happens in WeCom, and Tevalon stores a transcript of it."},
      {"telegram", "Telegram",
       "This conversation and its history live in Telegram, NOT in Tevalon, and Tevalon has no history reader for "
       "it."},
      {"matrix", "matrix",
       "This conversation and its history live in matrix, NOT in Tevalon, and Tevalon has no history reader for it."},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Task t = chatTask(c.channel);
    // Replaces the group type from chatTask, so every row, the web chat included, expects the same
    // "direct room" head.
    t.ChatType = "p2p";
    const std::string p = buildChatPrompt(t);
    const std::string head = "You are running as a chat assistant for a Tevalon workspace.\nAudience: direct room.\n\n";
    // The channel is a C string, so an empty one is recognised by its first character being the
    // terminator.
    if (*c.channel == '\0') {
      // The web chat: no platform block at all, its own upload paragraph.
      EXPECT_EQ(p, head +
                       "User message:\nWhat broke the build?\n"
                       "\nTo include a file or image you produced in your reply, run `kelm attachment upload "
                       "<local-path>`. The file binds to your reply automatically and appears as an attachment card "
                       "below it even if you paste nothing. The command also returns a `markdown` snippet you may "
                       "paste on its own line to place the item where you want it (files render as a card, images "
                       "inline).\n");
      continue;
    }
    // Matching from the very start proves that the audience line, the platform sentence and the
    // history paragraph follow one another with nothing between them.
    EXPECT_TRUE(p.starts_with(head + "You are operating inside a " + c.display +
                              " conversation — not the Tevalon web app. Never look in Tevalon issues or comments for "
                              "this conversation.\n" +
                              c.history))
        << p;
    // The leading newline in the searched text requires the sentence to begin a line. The next
    // check does the same for the delivery paragraph.
    EXPECT_TRUE(has(p, std::string("\nReply to ") + c.display + " with the final outcome only."));
    EXPECT_TRUE(has(p, std::string("\nThis reply is delivered to ") + c.display + " as text."));
  }

  // A channel that can carry files gets the paragraph about a separate message. Using ends_with
  // also shows that file delivery is the last block of the prompt.
  Task files = chatTask("dingtalk");
  files.ChatChannelDeliversFiles = true;
  EXPECT_TRUE(buildChatPrompt(files).ends_with(
      "\nTo include a file or image you produced in your reply, run `kelm attachment upload <local-path>`. It binds "
      "to your reply and Tevalon sends it into the DingTalk conversation as a separate message right after your "
      "text — there is no way to place it inline, so write your reply to read correctly with the file arriving "
      "after it.\n"));
}

// Shows that the audience follows from chat type and channel together.
TEST(ChatPrompt, AudienceLine) {
  struct Case {
    const char* chatType;
    const char* channel;
    const char* line;
  };
  // The type "channel" appears twice: without a chat channel it reads as a direct room, with
  // "slack" as unknown. "group" and "p2p" are tried with one channel value each.
  const Case cases[] = {
      {"group", "", "Audience: group room; not private; unseen members may read replies.\n\n"},
      {"p2p", "slack", "Audience: direct room.\n\n"},
      {"channel", "", "Audience: direct room.\n\n"},
      {"channel", "slack", "Audience: unknown.\n\n"},
  };
  for (const auto& c : cases) {
    Task t = chatTask(c.channel);
    t.ChatType = c.chatType;
    // The expected line ends in two newlines, so the blank line after the audience is checked too.
    EXPECT_TRUE(buildChatPrompt(t).starts_with(std::string("You are running as a chat assistant for a Tevalon "
                                                           "workspace.\n") +
                                               c.line))
        << c.chatType << "/" << c.channel;
  }
}

// Sets a channel, a message and an attachment, each of which would add text to a normal prompt,
// and expects none of it once ChatIntro is on.
TEST(ChatPrompt, IntroIgnoresEverythingElse) {
  Task t = chatTask("slack");
  t.ChatIntro = true;
  t.ChatMessageAttachments = {{"att-1", "a.png", "image/png"}};
  const std::string p = buildChatPrompt(t);
  EXPECT_TRUE(p.starts_with(
      "You are running as a chat assistant for a Tevalon workspace.\nYou were just created, and this is the very "
      "first message in a direct chat with the person who created you."))
      << p;
  // Each entry is a trace of one part that must be missing: the audience line, the platform name,
  // the message text, the attachment id and the message heading.
  for (const char* absent : {"Audience", "Slack", "What broke", "att-1", "User message"}) {
    EXPECT_FALSE(has(p, absent)) << absent;
  }
}

TEST(ChatPrompt, AttachmentsWithQuotedNames) {
  Task t = chatTask("");
  // The first name contains double quotes and the second a line break, so both kinds of escaping
  // are exercised. The second also has an empty content type, and its line must end right after
  // the name.
  t.ChatMessageAttachments = {{"att-1", "report \"final\".pdf", "application/pdf"}, {"att-2", "notes\n.txt", ""}};
  // The fragment runs from the message to the start of the delivery paragraph, which fixes the
  // position of the attachment block and the blank lines on both sides.
  EXPECT_TRUE(has(buildChatPrompt(t),
                  "User message:\nWhat broke the build?\n"
                  "\nAttachments on this message:\n"
                  "- id=att-1 filename=\"report \\\"final\\\".pdf\" content_type=application/pdf\n"
                  "- id=att-2 filename=\"notes\\n.txt\"\n"
                  "Use `kelm attachment download <id>` to fetch each file locally before referring to it.\n"
                  "When creating an issue that should preserve one of these attachments, pass `--attachment-id <id>` "
                  "to `kelm issue create` in addition to keeping the attachment markdown inline.\n"
                  "\nTo include a file"));
}

TEST(ChatPrompt, SelectedSkillsByTheAgentsOwnNames) {
  Task t = chatTask("");
  // Four links for three ids: s2 twice under different labels, s1 once, and s9, which the agent
  // does not have. No label equals the agent's name for the skill.
  t.ChatMessage =
      "Use [/rev](slash://skill/s2) then [/Deploy](slash://skill/s1), again [/review](slash://skill/s2) and "
      "[/ghost](slash://skill/s9).";
  t.Agent = AgentData{};
  // Adds s1 before s2, the reverse of the message. The expected list, code-review and then
  // deploy-helper, therefore proves that message order wins.
  for (auto [id, name] : {std::pair{"s1", "deploy-helper"}, std::pair{"s2", "code-review"}}) {
    SkillData skill;
    skill.ID = id;
    skill.Name = name;
    t.Agent->Skills.push_back(skill);
  }
  EXPECT_TRUE(has(buildChatPrompt(t),
                  "Audience: group room; not private; unseen members may read replies.\n\n"
                  "Explicitly selected skills:\n- code-review\n- deploy-helper\n\n"
                  "User message:\n"));

  // Three separate ways to get no heading: a link to an unknown skill, an agent without skills,
  // and no agent at all. The last two keep a link to s1, which matched earlier, so the missing
  // heading comes from the agent's side.
  t.ChatMessage = "only [/ghost](slash://skill/s9)";
  EXPECT_FALSE(has(buildChatPrompt(t), "Explicitly selected skills"));
  t.ChatMessage = "[/deploy](slash://skill/s1)";
  t.Agent->Skills.clear();
  EXPECT_FALSE(has(buildChatPrompt(t), "Explicitly selected skills"));
  t.Agent.reset();
  EXPECT_FALSE(has(buildChatPrompt(t), "Explicitly selected skills"));
}

TEST(ExtractSlashSkills, LabelsIdsAndDuplicates) {
  // Both links carry id s1, so one entry comes back, with the first label and its escaped bracket
  // restored.
  EXPECT_EQ(ExtractSlashSkills(R"([/a\]b](slash://skill/s1) and [/other](slash://skill/s1))"),
            (std::vector<SlashSkillRef>{{"a]b", "s1"}}));
  EXPECT_EQ(ExtractSlashSkills(R"(x [/x\[y\\z](slash://skill/s2) [no slash](slash://skill/s3) [/e](slash://skill/))"),
            (std::vector<SlashSkillRef>{{R"(x[y\\z)", "s2"}}))
      << "other backslashes stay; a link without '/' or without an id is no slash skill";
  // The byte \xff cannot occur in valid UTF-8. It must come back unchanged in the label, next to a
  // proper two-byte character.
  EXPECT_EQ(ExtractSlashSkills("[/caf\xc3\xa9 \xff](slash://skill/s4)x)"),
            (std::vector<SlashSkillRef>{{"caf\xc3\xa9 \xff", "s4"}}))
      << "the id ends at the first ')'; invalid UTF-8 in a label is an ordinary character";
  EXPECT_TRUE(ExtractSlashSkills("").empty());
}

}  // namespace
}  // namespace chat_prompt_test
}  // namespace kelm::daemon::task
