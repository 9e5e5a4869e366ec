#include "daemon/execenv/hermes/hermes_config.h"

#include <cstdlib>
#include <functional>
#include <set>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/execenv/hermes/hermes_home.h"
#include "daemon/execenv/skills/skill_files.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {

// A user's config.yaml or .env is small; anything past this is not one.
constexpr size_t kHermesUserFileLimit = size_t(16) << 20;
// Deeper trees (or aliases that refer to themselves) are not configuration.
constexpr int kMaxTreeDepth = 256;

// ---- the parsed tree ----

bool isKey(const YAML::Node& key, std::string_view text) { return key.IsScalar() && key.Scalar() == text; }

// The value of the first key with this exact text, or an invalid node.
std::optional<YAML::Node> findValue(const YAML::Node& map, std::string_view key) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (isKey(it->first, key)) return it->second;
  }
  return std::nullopt;
}

// A text scalar that must be written quoted (so "" never reads as null and
// "true" never as a boolean). The "!" tag is YAML's own mark for a quoted,
// non-specific scalar, which is how the parser reports a quoted scalar.
YAML::Node textScalar(const std::string& text) {
  YAML::Node n(text);
  n.SetTag("!");
  return n;
}

YAML::Node textSequence(const std::vector<std::string>& items) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const auto& item : items) seq.push_back(textScalar(item));
  return seq;
}

// Sets key in map to value: the first entry of that key in place, else a
// new entry at the end.
void setInMap(YAML::Node map, std::string_view key, const YAML::Node& value) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (isKey(it->first, key)) {
      it->second = value;
      return;
    }
  }
  // A new key is written plain, which the parser reports with the "?" tag.
  YAML::Node k{std::string(key)};
  k.SetTag("?");
  map.force_insert(k, value);
}

// The mapping below key in map, made (appended, or in place of a
// non-mapping value) when needed.
YAML::Node childMap(YAML::Node map, std::string_view key) {
  auto v = findValue(map, key);
  if (v && v->IsMap()) return *v;
  YAML::Node fresh(YAML::NodeType::Map);
  setInMap(map, key, fresh);
  return *findValue(map, key);
}

bool sameTree(const YAML::Node& a, const YAML::Node& b, int depth) {
  if (depth > kMaxTreeDepth) return false;
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && a.Tag() == b.Tag();
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!sameTree(a[i], b[i], depth + 1)) return false;
      }
      return true;
    }
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (!sameTree(ia->first, ib->first, depth + 1) || !sameTree(ia->second, ib->second, depth + 1)) return false;
      }
      return true;
    }
    default:
      return a.Tag() == b.Tag();
  }
}

// ---- text edits ----

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string spaces(size_t n) { return std::string(n, ' '); }

// The value text of a sequence of text scalars as the value of a key
// indented by keyIndent: the items four spaces deeper.
std::string renderSequenceValue(const std::vector<std::string>& items, size_t keyIndent) {
  if (items.empty()) return " []";
  std::string out;
  for (const auto& item : items) out += "\n" + spaces(keyIndent + 4) + "- " + doubleQuoted(item);
  return out;
}

struct lineSpan {
  size_t start = 0;  // first byte
  size_t end = 0;    // the line feed (or a carriage return before it), or the text's end
};

std::vector<lineSpan> configLines(const std::string& text) {
  std::vector<lineSpan> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t contentEnd = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back({pos, contentEnd});
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

size_t indentOf(const std::string& text, const lineSpan& l) {
  size_t i = l.start;
  while (i < l.end && text[i] == ' ') ++i;
  return i - l.start;
}

bool blankOrComment(const std::string& text, const lineSpan& l) {
  size_t i = l.start + indentOf(text, l);
  return i >= l.end || text[i] == '#';
}

bool documentMarker(const std::string& text, const lineSpan& l) {
  std::string_view s(text.data() + l.start, l.end - l.start);
  if (!s.starts_with("---") && !s.starts_with("...")) return false;
  return s.size() == 3 || s[3] == ' ' || s[3] == '\t';
}

bool sequenceItemLine(const std::string& text, const lineSpan& l) {
  size_t i = l.start + indentOf(text, l);
  return i < l.end && text[i] == '-' && (i + 1 == l.end || text[i + 1] == ' ' || text[i + 1] == '\t');
}

// The last line that belongs to a block that starts on line first and whose
// lines are indented deeper than parentIndent (or, for a sequence written
// level with its key, start with "- " at parentIndent). Comment and blank
// lines after the last such line do not belong to it.
size_t lastLineOfBlock(const std::string& text, const std::vector<lineSpan>& lines, size_t first,
                       size_t parentIndent, bool levelItems) {
  size_t last = first;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    if (blankOrComment(text, lines[i])) continue;
    if (documentMarker(text, lines[i])) break;
    size_t ind = indentOf(text, lines[i]);
    if (ind > parentIndent || (levelItems && ind == parentIndent && sequenceItemLine(text, lines[i]))) {
      last = i;
      continue;
    }
    break;
  }
  return last;
}

// Where a block mapping's entry is in the text.
struct entrySpan {
  size_t indent = 0;      // the key's column
  size_t valueStart = 0;  // the byte after the ":" (or the end of the key's line)
  size_t valueEnd = 0;    // the end of the value's last line
  // A comment that ends the value's one line, with the blanks before it;
  // the region includes it and the new value keeps it.
  std::string comment;

  // The text that replaces the region for a rendered value.
  std::string replacement(const std::string& rendered) const {
    if (comment.empty()) return rendered;
    // A block value starts on the next line: the comment stays on the key's.
    return rendered.starts_with("\n") ? comment + rendered : rendered + comment;
  }
};

// Where a comment starts on a one-line value (from its blanks), or npos.
size_t inlineCommentStart(const std::string& text, size_t from, size_t end) {
  char quote = 0;
  for (size_t i = from; i < end; ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    // A quote opens a quoted scalar only where one can start ("it's" is plain).
    const bool tokenStart = i == from || std::string_view(" \t[{,:").find(text[i - 1]) != std::string_view::npos;
    if ((c == '"' || c == '\'') && tokenStart) {
      quote = c;
    } else if (c == '#' && i > from && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      size_t start = i;
      while (start > from && (text[start - 1] == ' ' || text[start - 1] == '\t')) --start;
      return start;
    }
  }
  return std::string::npos;
}

// Locates the entry whose key node is key. Only a key that opens its line,
// written plain or quoted on one line, is handled; anything else gives
// nothing and the document is then written from its tree.
std::optional<entrySpan> locateEntry(const std::string& text, const std::vector<lineSpan>& lines,
                                     const YAML::Node& key) {
  YAML::Mark m = key.Mark();
  if (m.line < 0 || static_cast<size_t>(m.line) >= lines.size()) return std::nullopt;
  const size_t lineNo = static_cast<size_t>(m.line);
  const lineSpan& l = lines[lineNo];
  const size_t ind = indentOf(text, l);
  if (static_cast<size_t>(m.column) != ind) return std::nullopt;
  size_t i = l.start + ind;
  if (i >= l.end) return std::nullopt;
  // Past the key's own text.
  if (text[i] == '"' || text[i] == '\'') {
    const char q = text[i++];
    while (i < l.end) {
      if (q == '"' && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (text[i] == q) {
        if (q == '\'' && i + 1 < l.end && text[i + 1] == '\'') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    if (i >= l.end) return std::nullopt;
    ++i;
  } else {
    const std::string& k = key.Scalar();
    if (text.compare(i, k.size(), k) != 0) return std::nullopt;
    i += k.size();
  }
  while (i < l.end && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= l.end || text[i] != ':') return std::nullopt;
  ++i;
  entrySpan span;
  span.indent = ind;
  size_t rest = i;
  while (rest < l.end && (text[rest] == ' ' || text[rest] == '\t')) ++rest;
  const bool valueOnNextLines = rest >= l.end || text[rest] == '#';
  span.valueStart = valueOnNextLines ? l.end : i;
  size_t last = lastLineOfBlock(text, lines, lineNo, ind, true);
  span.valueEnd = lines[last].end;
  if (!valueOnNextLines && last == lineNo) {
    if (size_t c = inlineCommentStart(text, rest, l.end); c != std::string::npos) {
      span.comment = text.substr(c, l.end - c);
    }
  }
  return span;
}

// The end of the last line of a block mapping (its first key given), and its
// indentation.
std::optional<std::pair<size_t, size_t>> mappingEnd(const std::string& text, const std::vector<lineSpan>& lines,
                                                    const YAML::Node& map) {
  if (map.Style() == YAML::EmitterStyle::Flow || map.size() == 0) return std::nullopt;
  YAML::Node firstKey = map.begin()->first;
  YAML::Mark m = firstKey.Mark();
  if (m.line < 0 || static_cast<size_t>(m.line) >= lines.size()) return std::nullopt;
  const size_t lineNo = static_cast<size_t>(m.line);
  const size_t ind = indentOf(text, lines[lineNo]);
  if (static_cast<size_t>(m.column) != ind) return std::nullopt;
  // Lines level with the keys belong to the mapping too (its next keys).
  size_t last = lineNo;
  for (size_t i = lineNo + 1; i < lines.size(); ++i) {
    if (blankOrComment(text, lines[i])) continue;
    if (documentMarker(text, lines[i])) break;
    if (indentOf(text, lines[i]) < ind) break;
    last = i;
  }
  return std::make_pair(lines[last].end, ind);
}

std::string newlineOf(const std::string& text) {
  size_t nl = text.find('\n');
  return nl != std::string::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string withNewlines(std::string s, const std::string& nl) {
  if (nl == "\n") return s;
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += nl;
    } else {
      out += c;
    }
  }
  return out;
}

// Sets root[section][key] in the text to a value rendered for a key at a
// given indentation. False when the layout is not one the text edit handles.
bool spliceSectionValue(std::string& text, std::string_view section, std::string_view key,
                        const std::function<std::string(size_t keyIndent)>& render) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return false;
  }
  const std::string nl = newlineOf(text);
  if (root.IsNull() && std::string_view(TrimSpace(text)).empty()) {
    // A document made here from nothing: the section is its first entry.
    std::string add = std::string(section) + ":\n" + spaces(4) + std::string(key) + ":" + render(4) + "\n";
    text += withNewlines(add, nl);
    return true;
  }
  if (!root.IsMap() || root.Style() == YAML::EmitterStyle::Flow) return false;
  const std::vector<lineSpan> lines = configLines(text);

  std::optional<YAML::Node> sectionKey;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (isKey(it->first, section)) {
      sectionKey = it->first;
      break;
    }
  }
  if (!sectionKey) {
    auto end = mappingEnd(text, lines, root);
    if (!end) return false;
    const size_t ind = end->second;
    std::string add = "\n" + spaces(ind) + std::string(section) + ":" + "\n" + spaces(ind + 4) + std::string(key) +
                      ":" + render(ind + 4);
    text.insert(end->first, withNewlines(add, nl));
    return true;
  }
  auto sectionSpan = locateEntry(text, lines, *sectionKey);
  if (!sectionSpan) return false;
  YAML::Node sectionValue = *findValue(root, section);
  if (!sectionValue.IsMap()) {
    std::string value = "\n" + spaces(sectionSpan->indent + 4) + std::string(key) + ":" + render(sectionSpan->indent + 4);
    text.replace(sectionSpan->valueStart, sectionSpan->valueEnd - sectionSpan->valueStart,
                 withNewlines(sectionSpan->replacement(value), nl));
    return true;
  }
  if (sectionValue.Style() == YAML::EmitterStyle::Flow) return false;
  std::optional<YAML::Node> keyNode;
  for (auto it = sectionValue.begin(); it != sectionValue.end(); ++it) {
    if (isKey(it->first, key)) {
      keyNode = it->first;
      break;
    }
  }
  if (!keyNode) {
    auto end = mappingEnd(text, lines, sectionValue);
    if (!end || end->second <= sectionSpan->indent) return false;
    std::string add = "\n" + spaces(end->second) + std::string(key) + ":" + render(end->second);
    text.insert(end->first, withNewlines(add, nl));
    return true;
  }
  auto keySpan = locateEntry(text, lines, *keyNode);
  if (!keySpan) return false;
  text.replace(keySpan->valueStart, keySpan->valueEnd - keySpan->valueStart,
               withNewlines(keySpan->replacement(render(keySpan->indent)), nl));
  return true;
}

// ---- writing a tree (when the text cannot be kept) ----

bool emitNode(YAML::Emitter& out, const YAML::Node& n, int depth) {
  if (depth > kMaxTreeDepth) return false;
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (auto it = n.begin(); it != n.end(); ++it) {
        out << YAML::Key;
        if (!emitNode(out, it->first, depth + 1)) return false;
        out << YAML::Value;
        if (!emitNode(out, it->second, depth + 1)) return false;
      }
      out << YAML::EndMap;
      return true;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : n) {
        if (!emitNode(out, item, depth + 1)) return false;
      }
      out << YAML::EndSeq;
      return true;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag == "!") {
        out << YAML::DoubleQuoted << n.Scalar();
      } else if (tag.empty() || tag == "?") {
        out << n.Scalar();
      } else {
        out << YAML::VerbatimTag(tag) << n.Scalar();
      }
      return true;
    }
    default:
      out << YAML::Null;
      return true;
  }
}

// os.Expand's reading of a name after "$" (s is the text after it): the name
// and how many bytes it takes; an empty name with a width is bad syntax to
// drop, an empty name without one leaves the "$" as it is.
std::pair<std::string, size_t> shellName(std::string_view s) {
  auto special = [](char c) {
    return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
  };
  auto alnum = [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (s[0] == '{') {
    if (s.size() > 2 && special(s[1]) && s[2] == '}') return {std::string(s.substr(1, 1)), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {"", 2};
        return {std::string(s.substr(1, i - 1)), i + 1};
      }
    }
    return {"", 1};
  }
  if (special(s[0])) return {std::string(s.substr(0, 1)), 1};
  size_t i = 0;
  while (i < s.size() && alnum(s[i])) ++i;
  return {std::string(s.substr(0, i)), i};
}

std::string expandShell(std::string_view s, const std::function<std::string(const std::string&)>& mapping) {
  std::string out;
  size_t from = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(from, j - from));
    auto [name, width] = shellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: dropped
    } else if (name.empty()) {
      out += '$';
    } else {
      out += mapping(name);
    }
    j += width;
    from = j + 1;
  }
  out.append(s.substr(std::min(from, s.size())));
  return out;
}

}  // namespace

// ---- the document ----

Result<hermesConfigDocument> hermesConfigDocument::Parse(std::string_view text) {
  hermesConfigDocument doc;
  doc.text_ = std::string(text);
  try {
    doc.tree_ = YAML::Load(doc.text_);
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("{}", e.what()));
  }
  return doc;
}

hermesConfigDocument hermesConfigDocument::EmptyMapping() {
  hermesConfigDocument doc;
  doc.tree_ = YAML::Node(YAML::NodeType::Map);
  return doc;
}

std::vector<std::string> existingHermesExternalDirs(const hermesConfigDocument& doc) {
  const YAML::Node& root = doc.tree();
  if (!root.IsMap()) return {};
  auto skills = findValue(root, "skills");
  if (!skills || !skills->IsMap()) return {};
  auto dirs = findValue(*skills, "external_dirs");
  if (!dirs) return {};
  if (dirs->IsScalar()) return {dirs->Scalar()};
  std::vector<std::string> out;
  if (dirs->IsSequence()) {
    for (const auto& item : *dirs) {
      if (item.IsScalar()) out.push_back(item.Scalar());
    }
  }
  return out;
}

std::vector<std::string> computeHermesExternalDirs(const std::string& sourceHome,
                                                   const std::vector<std::string>& existing,
                                                   const HermesEnvMap& env) {
  auto mapping = [&env](const std::string& name) -> std::string {
    if (env) {
      if (auto it = env->find(name); it != env->end()) return it->second;
    }
    if (auto v = platform::LookupEnv(name)) return *v;
    return "${" + name + "}";
  };
  auto home = platform::UserHomeDir();
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (!p.empty() && seen.insert(p).second) out.push_back(p);
  };
  for (const auto& raw : existing) {
    std::string entry(TrimSpace(raw));
    if (entry.empty()) continue;
    entry = std::string(TrimSpace(expandShell(entry, mapping)));
    if (entry.empty()) continue;
    if (entry.find("${") != std::string::npos) {
      add(entry);
      continue;
    }
    if ((entry == "~" || entry.starts_with("~/")) && home && !home->empty()) {
      entry = platform::JoinPath({*home, std::string_view(entry).substr(1)});
    }
    if (!platform::IsAbsPath(entry)) entry = platform::JoinPath({sourceHome, entry});
    add(platform::CleanPath(entry));
  }
  add(platform::JoinPath({sourceHome, "skills"}));
  return out;
}

Status setHermesExternalDirs(hermesConfigDocument& doc, const std::vector<std::string>& dirs) {
  if (!doc.tree_.IsMap()) return Fail(Errorf("hermes config: unexpected root node"));
  if (doc.textInStep_) {
    doc.textInStep_ = spliceSectionValue(doc.text_, "skills", "external_dirs",
                                         [&dirs](size_t ind) { return renderSequenceValue(dirs, ind); });
  }
  setInMap(childMap(doc.tree_, "skills"), "external_dirs", textSequence(dirs));
  return {};
}

void disableHermesMemoryProvider(hermesConfigDocument& doc) {
  if (!doc.tree_.IsMap()) return;
  if (doc.textInStep_) {
    doc.textInStep_ = spliceSectionValue(doc.text_, "memory", "provider", [](size_t) { return " \"\""; });
  }
  setInMap(childMap(doc.tree_, "memory"), "provider", textScalar(""));
}

Result<std::string> marshalHermesConfig(const hermesConfigDocument& doc) {
  if (doc.textInStep()) {
    // The edited text is used only when it reads back exactly as the tree.
    try {
      if (sameTree(YAML::Load(doc.text()), doc.tree(), 0)) return doc.text();
    } catch (const YAML::Exception&) {
    }
  }
  YAML::Emitter out;
  out.SetIndent(4);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  if (!emitNode(out, doc.tree(), 0)) return Fail(Errorf("marshal hermes config: document is nested too deeply"));
  if (!out.good()) return Fail(Errorf("marshal hermes config: {}", out.GetLastError()));
  std::string text = out.c_str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

Status marshalYAMLToFile(const hermesConfigDocument& doc, const std::string& path) {
  auto text = marshalHermesConfig(doc);
  if (!text) return Fail(text.error());
  return writeFileAtomic(path, *text, 0600);
}

Status writeDerivedHermesConfig(const std::string& sourceHome, const std::string& overlay, const HermesEnvMap& env,
                                const Logger& logger) {
  const std::string target = platform::JoinPath({overlay, "config.yaml"});
  auto data = platform::ReadRegularFileFollowingLinks(platform::JoinPath({sourceHome, "config.yaml"}),
                                                      kHermesUserFileLimit);
  if (!data && platform::IsNotExist(data.error())) {
    auto info = platform::Stat(sourceHome);
    if (!info || !info->IsDir()) {
      logger.Warn("execenv: hermes source home does not exist; this task runs without file-backed provider config or "
                  "credentials, though the environment may still supply them",
                  {{"source_home", sourceHome}, {"overlay_home", overlay}});
    } else {
      logger.Warn("execenv: hermes source home has no config.yaml; this task runs without a configured provider "
                  "unless the environment supplies one",
                  {{"source_home", sourceHome}, {"overlay_home", overlay}});
    }
    hermesConfigDocument doc = hermesConfigDocument::EmptyMapping();
    if (auto st = setHermesExternalDirs(doc, computeHermesExternalDirs(sourceHome, {}, env)); !st) return st;
    return marshalYAMLToFile(doc, target);
  }
  if (!data) return Fail(Wrap(data.error(), "read shared config"));
  auto doc = hermesConfigDocument::Parse(*data);
  if (!doc) {
    logger.Warn("execenv: hermes-home config parse failed; copying verbatim", {{"error", doc.error()}});
    return writeFileAtomic(target, *data, 0600);
  }
  auto dirs = computeHermesExternalDirs(sourceHome, existingHermesExternalDirs(*doc), env);
  if (auto st = setHermesExternalDirs(*doc, dirs); !st) {
    logger.Warn("execenv: hermes-home set external_dirs failed; copying verbatim", {{"error", st.error()}});
    return writeFileAtomic(target, *data, 0600);
  }
  disableHermesMemoryProvider(*doc);
  return marshalYAMLToFile(*doc, target);
}

Result<std::string> hermesHomeEnvLine(const std::string& overlay) {
  if (overlay.find_first_of("\r\n") != std::string::npos) {
    return Fail(Errorf("hermes-home path {} holds a line break", Quote(overlay)));
  }
  if (overlay.find('\'') == std::string::npos) return "HERMES_HOME='" + overlay + "'\n";
  std::string line = "HERMES_HOME=\"";
  for (char c : overlay) {
    if (c == '\\' || c == '"') line += '\\';
    line += c;
  }
  return line + "\"\n";
}

Status writeDerivedHermesEnv(const std::string& sourceHome, const std::string& overlay) {
  auto line = hermesHomeEnvLine(overlay);
  if (!line) return Fail(line.error());
  std::string content;
  auto data = platform::ReadRegularFileFollowingLinks(platform::JoinPath({sourceHome, ".env"}), kHermesUserFileLimit);
  if (data) {
    content = std::move(*data);
  } else if (!platform::IsNotExist(data.error())) {
    return Fail(Wrap(data.error(), "read shared .env"));
  }
  std::string out = stripDotenvAssignment(content, "HERMES_HOME");
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += *line;
  return writeFileAtomic(platform::JoinPath({overlay, ".env"}), out, 0600);
}

std::string stripDotenvAssignment(std::string_view content, std::string_view key) {
  std::string out;
  bool first = true;
  size_t pos = 0;
  while (true) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (dotenvLineKey(line) != key) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string dotenvLineKey(std::string_view line) {
  std::string_view s = TrimSpace(line);
  if (s.empty() || s.front() == '#') return {};
  if (s.starts_with("export") && s.size() > 6 && (s[6] == ' ' || s[6] == '\t')) s = TrimSpace(s.substr(6));
  size_t eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return std::string(TrimSpace(s.substr(0, eq)));
}

Status writeHermesBoundSkills(const std::string& overlay, const std::vector<SkillContextForEnv>& skills,
                              const Logger& /*logger*/) {
  const std::string dir = platform::JoinPath({overlay, "skills"});
  if (auto st = platform::RemoveAll(dir); !st) return Fail(Wrap(st.error(), "clear hermes skills dir"));
  if (!skills.empty()) return writeSkillFiles(dir, skills, nullptr);
  return platform::MkdirAll(dir, 0700);
}

}  // namespace kelm::daemon::execenv
