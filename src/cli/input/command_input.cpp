/*
 * Turns flag values into one text and finds machine-local paths in Markdown links. resolveTextFlag
 * picks the single source; a file goes through ensureFileFlagWithinWorkdir, and so normally
 * through fileWithinWorkingDir, before it is read. guardLocalPathLinks parses the Markdown with
 * cmark, lets classifyLocalPathTarget judge the targets by the same working-directory test, and
 * builds one refusal from the findings. The remaining functions write attachment references and
 * read single lines from std::cin. Path results depend on the process's current directory, which
 * is looked up again on each check.
 */
#include "cli/input/command_input.h"

#include <iostream>

#include <cmark.h>

#include <memory>
#include <set>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "cli/input/path_resolve.h"
#include "cli/task_context.h"
#include "cli/text_helpers.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path_rules.h"
#include "platform/real_path.h"

namespace kelm::cli {

namespace {

// Removes "\n" alone: "line\n\n" becomes "line\n", and "a\r\n" keeps its "\r".
void dropOneFinalNewline(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two digits must follow: in "a%z" i is 1 and i + 2 equals the size 3, so the escape is cut
    // off.
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The scheme of a destination that parses as a URL, lower-cased; empty when
// it has none or does not parse.
std::string urlScheme(std::string_view raw) {
  for (char c : raw) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they would
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";  // control characters never parse
  }
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (later && i > 0)) continue;
    if (c == ':' && i > 0) colon = i;
    break;
  }
  if (colon == std::string_view::npos) return "";
  // Bad percent escapes outside the query make the URL unparseable.
  std::string_view rest = raw.substr(colon + 1);
  std::string_view fragment;
  // The fragment is split off before the query, since a "?" after "#" belongs to the fragment,
  // whose escapes are checked too.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!validEscapes(rest) || !validEscapes(fragment)) return "";
  return AsciiToLower(raw.substr(0, colon));
}

struct CmarkNodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct CmarkIterDeleter {
  void operator()(cmark_iter* it) const { cmark_iter_free(it); }
};

}  // namespace

StdinReader ProcessStdinReader(size_t limit) {
  return [limit] { return platform::ReadStdin(limit); };
}

Result<TextFlagResult> resolveTextFlag(std::string_view base, const TextFlagValues& values,
                                       const StdinReader& readStdin) {
  const std::string flag(base);
  const std::string stdinFlag = flag + "-stdin";
  const std::string fileFlag = flag + "-file";
  const bool hasText = !values.text.empty();
  const bool hasFile = !values.file.empty();
  // Counts the sources before any is read, so a conflict does not consume standard input.
  if (int(hasText) + int(values.fromStdin) + int(hasFile) > 1) {
    return Fail(Errorf("--{}, --{}, and --{} are mutually exclusive", flag, stdinFlag, fileFlag));
  }
  if (values.fromStdin) {
    auto data = readStdin();
    if (!data) return Fail(Wrapf(data.error(), "read stdin for --{}", stdinFlag));
    std::string text = std::move(*data);
    dropOneFinalNewline(text);
    // Checked after the newline is dropped, so a lone "\n" is refused too. An empty --X, by
    // contrast, counts as not given.
    if (text.empty()) return Fail(Errorf("stdin content for --{} is empty", stdinFlag));
    return TextFlagResult{std::move(text), true};
  }
  if (hasFile) {
    if (auto ok = ensureFileFlagWithinWorkdir(values.allowExternalFile, fileFlag, base, values.file); !ok) {
      return Fail(ok.error());
    }
    auto data = platform::ReadFile(values.file);
    if (!data) return Fail(Wrapf(data.error(), "read file for --{}", fileFlag));
    std::string text = std::move(*data);
    dropOneFinalNewline(text);
    if (text.empty()) return Fail(Errorf("file content for --{} is empty", fileFlag));
    return TextFlagResult{std::move(text), true};
  }
  if (hasText) return TextFlagResult{UnescapeBackslashEscapes(values.text), true};
  return TextFlagResult{};
}

Status ensureFileFlagWithinWorkdir(std::optional<bool> allowExternalFile, std::string_view fileFlag,
                                   std::string_view base, std::string_view path) {
  if (allowExternalFile.value_or(false)) return {};
  auto inside = fileWithinWorkingDir(path);
  if (!inside) return Fail(Wrapf(inside.error(), "resolve --{} path {}", fileFlag, Quote(path)));
  if (*inside) return {};
  // The refusal comes in two wordings because the override helps only with a file that exists.
  if (pathExists(path)) {
    return Fail(Errorf(
        "--{} path {} resolves outside the current working directory; write agent temp files inside the run "
        "workdir (e.g. ./{}.md) rather than machine-shared paths like /tmp, where another run's stale file can "
        "be read by mistake. Pass --allow-external-file to override.",
        fileFlag, Quote(path), base));
  }
  return Fail(Errorf(
      "--{} path {} does not exist; it also resolves outside the current working directory, so "
      "--allow-external-file would not make this read succeed. Write the file inside the task workdir (e.g. "
      "./{}.md) and pass that path.",
      fileFlag, Quote(path), base));
}

Result<bool> fileWithinWorkingDir(std::string_view path) {
  auto wd = platform::HostLinkFileSystem().Getwd();
  if (!wd) return Fail(wd.error());
  // Both sides are resolved; otherwise a working directory reached through a link would not match
  // paths inside it, and a link inside could lead out unnoticed.
  auto realWd = ResolveSymlinksBestEffort(*wd);
  if (!realWd) return false;
  auto realPath = ResolveSymlinksBestEffort(path);
  if (!realPath) return false;
  const platform::PathRules& rules = platform::HostPathRules();
  auto rel = rules.Rel(*realWd, *realPath);
  if (!rel) return false;
  if (*rel == "..") return false;
  // "../x" has a separator at index 2 and lies outside; "..notes.md" has an "n" there and is an
  // ordinary name inside. The size test keeps index 2 in range.
  if (rel->size() >= 3 && rel->starts_with("..") && rules.IsPathSeparator((*rel)[2])) return false;
  return true;
}

bool pathExists(std::string_view path) {
  auto st = platform::HostLinkFileSystem().Stat(std::string(path));
  // Failures other than not-exist, such as denied access, count as existing.
  return st.has_value() || !platform::IsNotExist(st.error());
}

std::string classifyLocalPathTarget(std::string_view destination) {
  std::string_view dest = TrimSpace(destination);
  if (dest.empty()) return "";
  if (platform::HostPathRules().IsAbs(dest)) {
    // Being inside is enough, whether or not the file exists yet. Elsewhere only an existing
    // non-directory is reported, so an absolute path like /docs that names nothing here passes.
    auto inside = fileWithinWorkingDir(dest);
    if (inside && *inside) return std::string(kReasonInsideWorkdir);
    auto st = platform::HostLinkFileSystem().Stat(std::string(dest));
    if (st && !st->isDir) return std::string(kReasonLocalFile);
    return "";
  }
  if (urlScheme(dest) == "file") return std::string(kReasonFileURL);
  return "";
}

std::vector<localPathLinkFinding> findLocalPathLinks(std::string_view markdown) {
  std::vector<localPathLinkFinding> out;
  std::unique_ptr<cmark_node, CmarkNodeDeleter> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
  if (!doc) return out;
  // Declared after doc, so it is freed before the tree it walks.
  std::unique_ptr<cmark_iter, CmarkIterDeleter> iter(cmark_iter_new(doc.get()));
  std::set<std::string> reported;
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    // A link is both entered and left; taking both events would examine it twice.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    cmark_node_type type = cmark_node_get_type(node);
    if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
    const char* url = cmark_node_get_url(node);
    std::string dest = url ? url : "";
    if (reported.contains(dest)) continue;
    std::string reason = classifyLocalPathTarget(dest);
    if (reason.empty()) continue;
    // Stored before dest is moved from below. Destinations found harmless are not stored and are
    // classified again if they recur.
    reported.insert(dest);
    out.push_back(localPathLinkFinding{std::move(dest), std::move(reason)});
  }
  return out;
}

Status guardLocalPathLinks(std::string_view markdown, std::string_view label, std::string_view remedy) {
  if (!inAgentExecutionContext()) return {};
  std::vector<localPathLinkFinding> findings = findLocalPathLinks(markdown);
  if (findings.empty()) return {};
  std::string msg =
      fmt::format("{} links {} runtime-local path(s), which no reader can open:\n", label, findings.size());
  for (const auto& f : findings) msg += fmt::format("  - {} \u2014 {}\n", Quote(f.Target), f.Reason);
  msg += "\nThe path exists only on the machine running you; for everyone else the link is dead. ";
  msg += remedy;
  msg +=
      "\nTo merely reference a code location, use inline code instead of a link (`path/to/file.ts:42`) \u2014 "
      "code spans and fenced blocks are not checked.";
  return Fail(Errorf(std::move(msg)));
}

std::string escapeMarkdownLabel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // No byte of a multi-byte UTF-8 character equals one of these ASCII characters, so working
    // byte by byte leaves such characters whole.
    if (c == '\\' || c == '[' || c == ']' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

std::string attachmentMarkdown(std::string_view fileName, std::string_view contentType, std::string_view url) {
  std::string label = escapeMarkdownLabel(fileName);
  if (contentType.starts_with("image/")) return fmt::format("![{}]({})", label, url);
  return fmt::format("!file[{}]({})", label, url);
}

std::optional<std::string> ReadStdinLine(size_t limit) {
  std::string line;
  bool any = false;
  for (;;) {
    // An int keeps end of input distinct from the byte 0xFF.
    int c = std::cin.get();
    if (c == std::char_traits<char>::eof()) {
      if (std::cin.bad() || !any) return std::nullopt;
      break;
    }
    // Set before the newline test, so an empty line returns "" rather than nullopt.
    any = true;
    if (c == '\n') break;
    // Tested after the newline, so with limit 3 "abc\n" is a line, while "abcd" fails at the d,
    // which has then been consumed.
    if (line.size() >= limit) return std::nullopt;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kelm::cli
