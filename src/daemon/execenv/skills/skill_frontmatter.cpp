#include "daemon/execenv/skills/skill_frontmatter.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "base/strings.h"

namespace kelm::daemon::execenv {

FrontmatterSplit frontmatterParts(std::string_view content) {
  size_t start;
  if (content.starts_with("---\n")) {
    start = 4;
  } else if (content.starts_with("---\r\n")) {
    start = 5;
  } else {
    return {{}, content, false};
  }
  size_t lineStart = start;
  while (lineStart <= content.size()) {
    size_t nl = content.find('\n', lineStart);
    size_t lineEnd = nl == std::string_view::npos ? content.size() : nl;
    std::string_view line = content.substr(lineStart, lineEnd - lineStart);
    // "---\r" is the fence before "\r\n", or before nothing at the very end.
    if (line == "---" || line == "---\r") {
      size_t after = nl == std::string_view::npos ? content.size() : nl + 1;
      return {content.substr(start, lineStart - start), content.substr(after), true};
    }
    if (nl == std::string_view::npos) break;
    lineStart = nl + 1;
  }
  return {{}, content, false};
}

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// The block parsed as YAML; none when it does not parse. yaml-cpp reports
// errors as exceptions, which stay inside this file.
std::optional<YAML::Node> loadBlock(std::string_view block) {
  try {
    return YAML::Load(std::string(block));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A mapping whose top-level keys are unique: YAML forbids repeated keys, and
// agent programs that read the block strictly would reject it (or pick
// another "name" than the one edited here).
bool isUniqueKeyMapping(const YAML::Node& doc) {
  if (!doc.IsMap()) return false;
  std::set<std::string> seen;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->first.IsScalar() && !seen.insert(it->first.Scalar()).second) return false;
  }
  return true;
}

bool isScalarKey(const YAML::Node& key, std::string_view text) {
  return key.IsScalar() && key.Scalar() == text;
}

// The mapping's value under the top-level key "name"; an undefined node
// when there is none.
YAML::Node nameValue(const YAML::Node& map) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (isScalarKey(it->first, "name")) return it->second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// How a plain scalar resolves (YAML 1.2 core schema): true when the text is
// read as something other than a string (null, boolean, integer, float).
bool plainResolvesToNonString(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return true;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".NaN" ||
      s == ".NAN") {
    return true;
  }
  const char* begin = s.c_str();
  char* end = nullptr;
  if (s.starts_with("0x") || s.starts_with("0o")) {
    (void)std::strtoll(begin + 2, &end, s[1] == 'x' ? 16 : 8);
    return s.size() > 2 && end == begin + s.size();
  }
  (void)std::strtod(begin, &end);
  bool numeric = end == begin + s.size();
  // strtod also takes "inf", "nan" and hexadecimal floats, which YAML reads
  // as strings.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
  }
  return numeric;
}

bool isStringScalar(const YAML::Node& v) {
  if (!v.IsScalar()) return false;
  const std::string& tag = v.Tag();
  if (tag == "!" || tag == kStrTag) return true;  // quoted or tagged as text
  if (tag != "?") return false;
  return !plainResolvesToNonString(v.Scalar());
}

struct Line {
  size_t begin;  // offset in the block
  size_t end;    // offset after its "\n" (or the block's end)
  std::string_view text;  // without "\n"
};

std::vector<Line> frontmatterLines(std::string_view block) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
    size_t textEnd = nl == std::string_view::npos ? block.size() : nl;
    lines.push_back({pos, end, block.substr(pos, textEnd - pos)});
    pos = end;
  }
  return lines;
}

std::string_view withoutCR(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool looksLikeNameLine(std::string_view line) {
  line = withoutCR(line);
  return line.starts_with("name:") || line.starts_with("\"name\":") || line.starts_with("'name':");
}

std::string insertNameLine(std::string_view content, std::string_view name) {
  size_t afterOpening = content.find('\n') + 1;
  std::string out(content.substr(0, afterOpening));
  out += "name: ";
  out += name;
  out += '\n';
  out += content.substr(afterOpening);
  return out;
}

// Step 2a: the text edit of the "name" entry's lines. none when the entry's
// lines cannot be told apart (a flow mapping keeps its next key on the
// name's own line).
std::optional<std::string> setFrontmatterName(std::string_view content, const FrontmatterSplit& split,
                                              const YAML::Node& map, std::string_view name) {
  int nameLine = -1;
  int nextLine = -1;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (nameLine >= 0) {
      nextLine = it->first.Mark().line;
      break;
    }
    if (isScalarKey(it->first, "name")) nameLine = it->first.Mark().line;
  }
  std::vector<Line> lines = frontmatterLines(split.frontmatter);
  if (nameLine < 0 || static_cast<size_t>(nameLine) >= lines.size()) return std::nullopt;
  int last = nextLine >= 0 ? nextLine - 1 : static_cast<int>(lines.size()) - 1;
  while (last > nameLine) {
    std::string_view t = withoutCR(lines[last].text);
    if (!TrimSpace(t).empty() && !t.starts_with('#')) break;
    --last;
  }
  if (last < nameLine) return std::nullopt;
  const Line& lastLine = lines[last];
  std::string replacement = "name: ";
  replacement += name;
  if (lastLine.text.ends_with('\r')) replacement += '\r';
  if (lastLine.end > lastLine.begin + lastLine.text.size()) replacement += '\n';

  size_t blockStart = static_cast<size_t>(split.frontmatter.data() - content.data());
  std::string out(content.substr(0, blockStart + lines[nameLine].begin));
  out += replacement;
  out += content.substr(blockStart + lastLine.end);
  return out;
}

// Step 2b: the tree edit. Only the mapping's "name" slot is rebound to a
// new scalar; the old value node, which aliases elsewhere may share, is left
// as it is, so those places keep the old value.
std::optional<std::string> renameFrontmatterNameViaNode(const FrontmatterSplit& split, const YAML::Node& map,
                                                        std::string_view name) {
  try {
    YAML::Node renamed(YAML::NodeType::Map);
    YAML::Node value{std::string(name)};
    if (plainResolvesToNonString(std::string(name))) value.SetTag(std::string(kStrTag));
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (isScalarKey(it->first, "name")) {
        renamed.force_insert(it->first, value);
      } else {
        renamed.force_insert(it->first, it->second);
      }
    }
    YAML::Emitter emitter;
    emitter << renamed;
    if (!emitter.good()) return std::nullopt;
    std::string out = "---\n";
    out += emitter.c_str();
    if (!out.ends_with('\n')) out += '\n';
    out += "---\n";
    out += split.body;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string yamlEscapeInline(std::string_view text) {
  std::string oneLine;
  oneLine.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      oneLine += ' ';
    } else if (c == '\n') {
      oneLine += ' ';
    } else {
      oneLine += c;
    }
  }
  std::string out = "\"";
  for (char c : oneLine) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string synthesizeFrontmatter(std::string_view body, std::string_view name, std::string_view description) {
  std::string out = "---\nname: ";
  out += name;
  out += '\n';
  if (!TrimSpace(description).empty()) {
    out += "description: ";
    out += yamlEscapeInline(description);
    out += '\n';
  }
  out += "---\n\n";
  out += body;
  return out;
}

bool frontmatterNameIs(std::string_view content, std::string_view name) {
  FrontmatterSplit split = frontmatterParts(content);
  if (!split.found) return false;
  std::optional<YAML::Node> doc = loadBlock(split.frontmatter);
  if (!doc || !isUniqueKeyMapping(*doc)) return false;
  try {
    YAML::Node v = nameValue(*doc);
    return v.IsDefined() && isStringScalar(v) && v.Scalar() == name;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ensureSkillFrontmatter(std::string_view content, std::string_view name, std::string_view description) {
  if (!content.starts_with("---\n") && !content.starts_with("---\r\n")) {
    return synthesizeFrontmatter(content, name, description);
  }
  FrontmatterSplit split = frontmatterParts(content);
  std::optional<YAML::Node> doc;
  if (split.found && !TrimSpace(split.frontmatter).empty()) doc = loadBlock(split.frontmatter);
  if (doc && isUniqueKeyMapping(*doc)) {
    if (!nameValue(*doc).IsDefined()) return insertNameLine(content, name);
    if (auto edited = setFrontmatterName(content, split, *doc, name); edited && frontmatterNameIs(*edited, name)) {
      return *edited;
    }
    if (auto encoded = renameFrontmatterNameViaNode(split, *doc, name); encoded && frontmatterNameIs(*encoded, name)) {
      return *encoded;
    }
    return synthesizeFrontmatter(split.body, name, description);
  }
  // No usable block: look for a name line before the first "\n---".
  size_t afterOpening = content.find('\n') + 1;
  size_t fence = content.find("\n---", afterOpening - 1);
  std::string_view head;
  if (fence == std::string_view::npos) {
    head = content.substr(afterOpening);
  } else if (fence >= afterOpening) {
    head = content.substr(afterOpening, fence - afterOpening);
  }
  for (const Line& line : frontmatterLines(head)) {
    if (looksLikeNameLine(line.text)) return synthesizeFrontmatter(split.body, name, description);
  }
  return insertNameLine(content, name);
}

}  // namespace kelm::daemon::execenv
