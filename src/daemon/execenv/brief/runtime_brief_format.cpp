/*
 * Turns values from the server into text for the brief, and answers a few questions about chat
 * channels. Names are repaired by escaping and dropping characters, while e-mail addresses and
 * code tokens are accepted whole or refused whole. Project resources are only laid out, not
 * sanitised. The functions share no state, and apart from the name and e-mail functions walking
 * code points with DecodeRune, each stands alone.
 */
#include "daemon/execenv/brief/runtime_brief_format.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::daemon::execenv {

namespace {

bool isBreakRune(char32_t r) { return r == '\r' || r == '\n' || r == '\t' || r == '\v' || r == '\f'; }

// ">" is not in the set, so "<d>" becomes "\<d>". The e-mail check, by contrast, refuses both
// brackets.
bool isMarkdownMeta(char32_t r) {
  return r == '*' || r == '<' || r == '[' || r == '\\' || r == ']' || r == '_' || r == '`';
}

// Works on single bytes: those of a multi-byte UTF-8 character fall in none of the ranges, so "é"
// is refused without decoding.
bool isCodeTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The fields of a "github_repo" reference. Member names match in any letter
// case and the last match wins, as the server's own decoder reads them; a
// reference of any other shape leaves all three empty.
struct GitHubRepoRef {
  std::string url;
  std::string defaultBranchHint;
  std::string ref;
};

GitHubRepoRef decodeGitHubRepoRef(const std::optional<nlohmann::ordered_json>& raw) {
  GitHubRepoRef out;
  if (!raw.has_value() || raw->is_null()) return out;
  if (!raw->is_object()) return {};
  for (const auto& [key, value] : raw->items()) {
    // Stays null for a name not listed here, so such members may hold any type.
    std::string* field = nullptr;
    if (EqualFold(key, "url")) {
      field = &out.url;
    } else if (EqualFold(key, "default_branch_hint")) {
      field = &out.defaultBranchHint;
    } else if (EqualFold(key, "ref")) {
      field = &out.ref;
    }
    // A null member leaves the field as it was: {"ref":"v1","REF":null} keeps "v1".
    if (field == nullptr || value.is_null()) continue;
    // One member of the wrong type discards those already read too: {"url":"u","ref":5} gives an
    // empty url.
    if (!value.is_string()) return {};
    *field = value.get<std::string>();
  }
  return out;
}

}  // namespace

std::string sanitizeNameForBriefMarkdown(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool lastWasBreakSpace = false;
  while (!name.empty()) {
    auto [r, size] = DecodeRune(name);
    name.remove_prefix(size);
    // Has to come before the control check below, since all five break characters are under 0x20
    // and would otherwise vanish and join two words.
    if (isBreakRune(r)) {
      if (!out.empty() && !lastWasBreakSpace) {
        out.push_back(' ');
        lastWasBreakSpace = true;
      }
      continue;
    }
    // A dropped control leaves lastWasBreakSpace alone, so "a\n\x01\nb" still gives a single
    // space: "a b".
    if (r < 0x20 || r == 0x7f) continue;
    if (isMarkdownMeta(r)) out.push_back('\\');
    AppendRune(out, r);
    lastWasBreakSpace = false;
  }
  // Removes the space that a trailing break left behind, and any ordinary white space at either
  // end.
  return std::string(TrimSpace(out));
}

std::string sanitizeEmailForBrief(std::string_view email) {
  std::string_view trimmed = TrimSpace(email);
  if (trimmed.empty() || trimmed.find('@') == std::string_view::npos) return "";
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    auto [r, size] = DecodeRune(rest);
    // An invalid byte would make the brief invalid UTF-8; an address with
    // one is not a usable address either.
    if (r == kRuneError && size == 1) return "";
    if (r < 0x20 || r == ' ' || r == '*' || r == '\\' || r == '`' || r == 0x7f || r == '<' || r == '>' ||
        r == '[' || r == ']') {
      return "";
    }
    rest.remove_prefix(size);
  }
  return std::string(trimmed);
}

std::string sanitizeBriefCodeToken(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return "";
  for (char c : trimmed) {
    // One bad character refuses the whole token; with the character merely removed, the token
    // would name something else.
    if (!isCodeTokenByte(c)) return "";
  }
  return std::string(trimmed);
}

std::string formatProjectResource(const ProjectResourceForEnv& resource) {
  std::string out;
  if (resource.ResourceType == "github_repo") {
    GitHubRepoRef ref = decodeGitHubRepoRef(resource.ResourceRef);
    out = "**GitHub repo**: " + ref.url;
    // Collects the optional details so that the comma appears only between two of them and the
    // parentheses only around at least one.
    std::string parts;
    if (!ref.ref.empty()) parts += "checkout ref: `" + ref.ref + "`";
    if (!ref.defaultBranchHint.empty()) {
      if (!parts.empty()) parts += ", ";
      parts += "default branch hint: `" + ref.defaultBranchHint + "`";
    }
    if (!parts.empty()) out += " (" + parts + ")";
  } else {
    std::string raw = resource.ResourceRef.has_value() && !resource.ResourceRef->is_null()
                          ? ToJSON(*resource.ResourceRef)
                          : std::string("{}");
    out = "**" + resource.ResourceType + "**: `" + raw + "`";
  }
  if (!resource.Label.empty()) out += " — " + resource.Label;
  return out;
}

std::string ChannelDisplayName(std::string_view channelType) {
  // The size is fixed: a new row needs a larger number, or the table does not compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNames = {{
      {"slack", "Slack"},
      {"wecom", "WeCom"},
      {"feishu", "Feishu/Lark"},
      {"dingtalk", "DingTalk"},
      {"telegram", "Telegram"},
  }};
  for (const auto& [type, display] : kNames) {
    if (channelType == type) return std::string(display);
  }
  return std::string(channelType);
}

ChatAudience AudienceOf(std::string_view chatType, std::string_view channelType) {
  if (chatType == "group") return ChatAudience::Group;
  // Group was decided above, so a group in the web chat stays Group. Here the empty channel wins
  // over the chat type: "channel" is Direct in the web chat but Unknown on "slack".
  if (chatType == "p2p" || channelType.empty()) return ChatAudience::Direct;
  return ChatAudience::Unknown;
}

bool SurfacePersistsTranscript(std::string_view channelType) {
  // The match is exact, so "Feishu" counts as a platform without a transcript.
  return channelType.empty() || channelType == "wecom" || channelType == "feishu" || channelType == "dingtalk";
}

}  // namespace kelm::daemon::execenv
