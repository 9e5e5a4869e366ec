// The body of a chat run: who reads the answer, where the conversation's
// history lives on this surface, the skills the user picked, the message
// and how files reach the reader. The surface rules (audience, display
// name, kept transcript) are the execution environment's, shared with the
// runtime brief and the continuity notice.
#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "base/gofmt.h"
#include "daemon/execenv/brief/runtime_brief_format.h"
#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {

namespace {

// Both forms of the prompt start with this line. It ends in a single newline, so the audience line
// or the introduction request follows directly beneath it.
constexpr std::string_view kChatIntro = "You are running as a chat assistant for a Tevalon workspace.\n";

// Picks the sentence from the audience computed out of chat type and channel together, since the
// type alone does not settle it. Each sentence ends in a blank line that sets it off from the
// block that follows.
std::string_view audienceLine(const Task& task) {
  switch (execenv::AudienceOf(task.ChatType, task.ChatChannelType)) {
    case execenv::ChatAudience::Group:
      return "Audience: group room; not private; unseen members may read replies.\n\n";
    case execenv::ChatAudience::Direct:
      return "Audience: direct room.\n\n";
    case execenv::ChatAudience::Unknown:
      // Leaves the switch for the shared return below, which also catches a value outside the
      // enumerators, so the function returns a line in every case.
      break;
  }
  return "Audience: unknown.\n\n";
}

// Expects a non-empty channel; buildChatPrompt skips the call for the web chat. Branches test the
// raw channel key, while the text shows only the display name. One of three history paragraphs is
// chosen: commands to read the platform, a stored transcript, or no reader at all.
void appendPlatformBlock(std::string& out, const Task& task, const std::string& display) {
  const std::string& channel = task.ChatChannelType;
  out += fmt::format(
      "You are operating inside a {} conversation — not the Tevalon web app. Never look in Tevalon issues or "
      "comments for this conversation.\n",
      display);
  // Tested before the transcript check, so this channel gets the two-command instructions whatever
  // SurfacePersistsTranscript would say about it.
  if (channel == "slack") {
    out += fmt::format(
        "This conversation and its history live in {}, NOT in Tevalon. The message below may be only what "
        "triggered you. Read the conversation with:\n",
        display);
    out +=
        "- `kelm chat history --output json` — the channel overview: recent top-level messages, each thread tagged "
        "with a `thread_id` and `reply_count`. It does NOT expand thread contents.\n";
    out +=
        "- `kelm chat thread [<thread_id>] --output json` — read one thread's messages; omit the id to read the "
        "thread you are in, or pass a `thread_id` from the overview to read a specific thread.\n";
    // The starting command depends on where the mention happened: inside a thread the thread comes
    // first and the channel second, at top level the reverse. Only this branch reads ChatInThread.
    out += task.ChatInThread
               ? "You were @mentioned inside a thread: start with `kelm chat thread` to read it; if you need the "
                 "wider channel, run `kelm chat history` and open a specific thread with `kelm chat thread "
                 "<thread_id>`.\n"
               : "You were @mentioned at the channel top level: start with `kelm chat history` to see the channel, "
                 "then read a specific thread's contents with `kelm chat thread <thread_id>`.\n";
    out +=
        "Do these reads SILENTLY as an internal step — they are how you gather context, not part of your "
        "answer.\n";
  } else if (execenv::SurfacePersistsTranscript(channel)) {
    out += fmt::format(
        "The conversation happens in {}, and Tevalon stores a transcript of it. The message below may be only what "
        "triggered you — read it back with `kelm chat history` when you need earlier context that is not below.\n",
        display);
  } else {
    out += fmt::format(
        "This conversation and its history live in {}, NOT in Tevalon, and Tevalon has no history reader for it. "
        "Work from the context already provided to you below — no command can fetch more of this conversation. If "
        "you genuinely need earlier context that is not here, ask the user for it rather than guessing.\n",
        display);
  }
  // Written for all three history cases. Its double newline closes the platform block, so the
  // skills or the user message start after a blank line.
  out += fmt::format(
      "Reply to {} with the final outcome only. Do NOT narrate planned or in-progress steps (\"我先读取…\"); "
      "completed actions are part of the outcome.\n\n",
      display);
}

// Skills the user linked explicitly, by the agent's own names: the link's
// label is the user's text and may not match what the agent knows the skill
// as. Links to skills the agent does not have are ignored.
void appendSelectedSkills(std::string& out, const Task& task) {
  // Agent is optional and must be tested before Skills is read through it.
  if (!task.Agent || task.Agent->Skills.empty()) return;
  std::vector<const SkillData*> listed;
  // The outer loop runs over the message's links, so the list follows the order in the message,
  // not the agent's. Links to s2 and then s1 list s2's skill first even when the agent holds s1
  // first.
  for (const auto& ref : ExtractSlashSkills(task.ChatMessage)) {
    for (const auto& skill : task.Agent->Skills) {
      if (skill.ID != ref.ID) continue;
      bool seen = false;
      for (const SkillData* s : listed) seen = seen || s == &skill;
      // Stores a pointer into task.Agent->Skills, which stays valid because task is const here and
      // outlives the list.
      if (!seen) listed.push_back(&skill);
      break;
    }
  }
  // Without this return, a message whose links all name unknown skills would produce a heading
  // with nothing under it.
  if (listed.empty()) return;
  out += "Explicitly selected skills:\n";
  for (const SkillData* s : listed) out += "- " + s->Name + "\n";
  out += "\n";
}

// Starts with a newline because the message before it ends in only one; together they make the
// blank line between the two blocks.
void appendAttachments(std::string& out, const Task& task) {
  if (task.ChatMessageAttachments.empty()) return;
  out += "\nAttachments on this message:\n";
  for (const auto& a : task.ChatMessageAttachments) {
    // Quote keeps each attachment on one line: a file name holding a line break comes out as the
    // two characters \n, and inner double quotes are escaped. An empty content type drops the
    // whole field.
    out += "- id=" + a.ID + " filename=" + Quote(a.Filename);
    if (!a.ContentType.empty()) out += " content_type=" + a.ContentType;
    out += "\n";
  }
  out += "Use `kelm attachment download <id>` to fetch each file locally before referring to it.\n";
  out +=
      "When creating an issue that should preserve one of these attachments, pass `--attachment-id <id>` to `kelm "
      "issue create` in addition to keeping the attachment markdown inline.\n";
}

// Chooses one of three paragraphs. The empty channel is tested first, so for the web chat
// ChatChannelDeliversFiles is not consulted and display goes unused.
void appendFileDelivery(std::string& out, const Task& task, const std::string& display) {
  if (task.ChatChannelType.empty()) {
    out +=
        "\nTo include a file or image you produced in your reply, run `kelm attachment upload <local-path>`. The "
        "file binds to your reply automatically and appears as an attachment card below it even if you paste "
        "nothing. The command also returns a `markdown` snippet you may paste on its own line to place the item "
        "where you want it (files render as a card, images inline).\n";
  } else if (task.ChatChannelDeliversFiles) {
    out += fmt::format(
        "\nTo include a file or image you produced in your reply, run `kelm attachment upload <local-path>`. It "
        "binds to your reply and Tevalon sends it into the {} conversation as a separate message right after your "
        "text — there is no way to place it inline, so write your reply to read correctly with the file arriving "
        "after it.\n",
        display);
  } else {
    out += fmt::format(
        "\nThis reply is delivered to {} as text. You cannot attach a file to it: `kelm attachment upload` binds to "
        "a Tevalon chat reply, which this is not. If you produce a file, describe it in words — never write its "
        "local path as a link, and never upload it and then write as though it arrived.\n",
        display);
  }
}

// Latin-1 mode makes every byte one character: the pattern's classes then
// treat an invalid UTF-8 byte as an ordinary character, as a rune-based
// matcher does with U+FFFD, and "]", "\" and ")" are never inside a
// multi-byte sequence, so valid UTF-8 matches exactly as it would by runes.
const RE2& slashSkillPattern() {
  // Compiled once on first use, with thread-safe static initialization, and never deleted, so the
  // returned reference stays valid through program exit.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"(\[/((?:[^\]\\]|\\.)+)\]\(slash://skill/([^)]+)\))", opts);
  }();
  return *re;
}

// Drops the backslash only before a square bracket; other backslashes are kept, so "x\[y\\z"
// becomes "x[y\\z".
std::string unescapeBrackets(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    // The bounds test comes before the look at the next byte, because a label may end in a
    // backslash, as "a\\" does.
    if (label[i] == '\\' && i + 1 < label.size() && (label[i + 1] == '[' || label[i + 1] == ']')) {
      out += label[++i];
    } else {
      out += label[i];
    }
  }
  return out;
}

}  // namespace

// Returns the links in message order, one per id. Label and id are views into message until they
// are copied into the result, so message must stay alive during the call only.
std::vector<SlashSkillRef> ExtractSlashSkills(std::string_view message) {
  std::vector<SlashSkillRef> refs;
  std::set<std::string, std::less<>> seen;
  re2::StringPiece input(message.data(), message.size());
  re2::StringPiece label;
  re2::StringPiece id;
  // Each match moves input past the link it found, so the search resumes behind it and the loop
  // ends when no link remains.
  while (RE2::FindAndConsume(&input, slashSkillPattern(), &label, &id)) {
    // A repeated id is skipped, so the first link's label is the one kept.
    if (!seen.emplace(id.data(), id.size()).second) continue;
    refs.push_back({unescapeBrackets(std::string_view(label.data(), label.size())), std::string(id.data(), id.size())});
  }
  return refs;
}

// Fixes the order of the blocks: audience, platform, skills, message, attachments, file delivery.
// Each helper appends its own separators and adds nothing when its data is absent, so moving a
// block also means checking the blank lines around it.
std::string buildChatPrompt(const Task& task) {
  std::string out(kChatIntro);
  // Here the agent speaks first, so there is no message to answer. Returning early leaves out
  // every later block, even when channel, message or attachments are set.
  if (task.ChatIntro) {
    out +=
        "You were just created, and this is the very first message in a direct chat with the person who created "
        "you. They have not written anything yet: you open the conversation. Introduce yourself in a short, warm, "
        "first-person message — who you are, what you are good at, and how to work with you. Do not phrase it as "
        "an answer to a question, and do not repeat any prompt back.\n";
    return out;
  }

  out += audienceLine(task);
  const std::string display = execenv::ChannelDisplayName(task.ChatChannelType);
  if (!task.ChatChannelType.empty()) appendPlatformBlock(out, task, display);
  appendSelectedSkills(out, task);
  // The message goes in verbatim, slash links included; the skill list above it only adds the
  // agent's names for them.
  out += "User message:\n" + task.ChatMessage + "\n";
  appendAttachments(out, task);
  appendFileDelivery(out, task, display);
  return out;
}

}  // namespace kelm::daemon::task
