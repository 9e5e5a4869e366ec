#pragma once
// The runtime brief's formatters. Names of people and apps, e-mail
// addresses and code tokens come from the server and end up in Markdown
// that an agent reads as instructions, so each is either made inert or left
// out: a value that fails a check gives the empty text rather than an
// escaped one.
//
// Pure functions; they never fail, never throw and are safe for concurrent
// use. Their results are always valid UTF-8 (formatProjectResource excepted:
// it passes the server's own texts through, see below).

#include <string>
#include <string_view>

#include "daemon/execenv/prepare/task_context.h"

namespace kelm::daemon::execenv {

// A person's or app's name as inert Markdown, walked by code points (an
// invalid byte reads as U+FFFD): a run of CR, LF, tab, VT and FF becomes
// one space (none at the start), other C0 controls and U+007F are dropped,
// each of * < [ \ ] _ and the backquote gets a backslash in front, and the
// result is trimmed of Unicode white space. Ordinary spaces are kept as
// they are.
std::string sanitizeNameForBriefMarkdown(std::string_view name);

// The trimmed address when it holds an "@" and no character that could
// break out of the brief's text (C0 controls, space, * \ ` U+007F < > [ ]);
// invalid UTF-8 also refuses the address. Otherwise the empty text.
std::string sanitizeEmailForBrief(std::string_view email);

// text trimmed when what is left is a non-empty run of ASCII letters,
// digits, "-", "." and "_" (safe inside backquotes and on a command line);
// otherwise the empty text.
std::string sanitizeBriefCodeToken(std::string_view text);

// One line for a project resource, nothing sanitised (the project's own
// configuration): "**GitHub repo**: <url>" with its checkout ref and default
// branch hint for "github_repo" (a reference that is not an object of
// strings counts as empty), "**<type>**: `<reference JSON>`" for any other
// type ("{}" without a reference), then " — <label>" when labelled.
std::string formatProjectResource(const ProjectResourceForEnv& resource);

// The display name of a chat channel type ("slack" gives "Slack",
// "feishu" gives "Feishu/Lark" …); an unknown type is returned unchanged.
std::string ChannelDisplayName(std::string_view channelType);

// Who can read an agent's chat reply.
enum class ChatAudience {
  Group,    // a group room: members who never spoke may read the reply
  Direct,   // a direct conversation with one person
  Unknown,  // an outside platform that did not say
};

// chatType "group" gives Group; "p2p", or any chat type in the service's own
// web chat (empty channelType), gives Direct; anything else Unknown.
ChatAudience AudienceOf(std::string_view chatType, std::string_view channelType);

// Whether the service keeps a transcript of the conversation that an agent
// can read back with `kelm chat history`: the web chat (empty channelType),
// "wecom", "feishu" and "dingtalk". Slack's history is read from Slack
// itself; every other platform has no history reader.
bool SurfacePersistsTranscript(std::string_view channelType);

}  // namespace kelm::daemon::execenv
