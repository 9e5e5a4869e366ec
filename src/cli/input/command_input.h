#pragma once
// Shared input helpers of the commands that send text to the service: one
// text taken from an inline flag, standard input or a file kept inside the
// working directory; the guard against Markdown links that only work on the
// agent's own machine; the Markdown reference of an uploaded attachment.
//
// The functions take the parsed flag values rather than the command, so each
// command reads its own flags ("--X", "--X-stdin", "--X-file",
// "--allow-external-file") and passes them here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm::cli {

// One text-flag family as parsed. A flag the command does not define stays
// at its zero value.
struct TextFlagValues {
  std::string text;        // --X
  bool fromStdin = false;  // --X-stdin
  std::string file;        // --X-file
  // --allow-external-file; nullopt when the command does not define it, so
  // the confinement of its file flag cannot be lifted.
  std::optional<bool> allowExternalFile;
};

struct TextFlagResult {
  std::string text;
  bool given = false;
};

// One line of the process's standard input (std::cin), without its line end
// ("\n" or "\r\n"). A last line without a line end counts. nullopt when
// there is no line: end of input before any character, a read error, or a
// line longer than limit bytes (the rest of that line is not consumed).
// Reads byte by byte through std::cin's buffer, so successive prompts of one
// command see the input in order. Requires external synchronisation.
std::optional<std::string> ReadStdinLine(size_t limit);

// Reads standard input to its end (platform::ReadStdin: typed at a Windows
// console up to a line that begins with Ctrl+Z, as UTF-8 with "\n" line
// ends; from a pipe or a file the bytes unchanged). With a limit, more than
// limit bytes fail with "input is larger than N bytes" instead of being cut
// short.
using StdinReader = std::function<Result<std::string>()>;
StdinReader ProcessStdinReader(size_t limit = SIZE_MAX);

// The text of the family with base name `base` ("description", "content" …):
// from --X (backslash escapes decoded), --X-stdin or --X-file (one final
// newline dropped, never unescaped). At most one may be given.
Result<TextFlagResult> resolveTextFlag(std::string_view base, const TextFlagValues& values,
                                       const StdinReader& readStdin = ProcessStdinReader());

// Refuses a file flag's path that resolves outside the working directory
// unless --allow-external-file is defined and set.
Status ensureFileFlagWithinWorkdir(std::optional<bool> allowExternalFile, std::string_view fileFlag,
                                   std::string_view base, std::string_view path);

// Whether the path, links resolved, lies in the working directory (the
// directory itself included). Only a working directory that cannot be read is
// an error; a path that cannot be resolved counts as outside.
Result<bool> fileWithinWorkingDir(std::string_view path);

// True unless the path is known not to exist.
bool pathExists(std::string_view path);

inline constexpr std::string_view kReasonInsideWorkdir = "it is inside this task's working directory";
inline constexpr std::string_view kReasonLocalFile = "it names a file that exists only on this machine";
inline constexpr std::string_view kReasonFileURL = "it is a file:// URL";

struct localPathLinkFinding {
  std::string Target;  // the destination as the Markdown gives it
  std::string Reason;  // one of the reason texts above
  friend bool operator==(const localPathLinkFinding&, const localPathLinkFinding&) = default;
};

// Inside an agent task, refuses Markdown whose links or images point at paths
// that exist only on this machine. label names the text ("issue description",
// "comment body"); remedy is the caller's sentence on how to attach instead.
Status guardLocalPathLinks(std::string_view markdown, std::string_view label, std::string_view remedy);

// Link, image and autolink destinations that are runtime-local, in document
// order, each destination once. Code spans and code blocks hold no links.
std::vector<localPathLinkFinding> findLocalPathLinks(std::string_view markdown);

// The reason a destination is runtime-local, or empty when it is fine.
std::string classifyLocalPathTarget(std::string_view destination);

// "![name](url)" for images, "!file[name](url)" for other files.
std::string attachmentMarkdown(std::string_view fileName, std::string_view contentType, std::string_view url);

// Backslash before every "\", "[", "]", "(" and ")".
std::string escapeMarkdownLabel(std::string_view text);

}  // namespace kelm::cli
