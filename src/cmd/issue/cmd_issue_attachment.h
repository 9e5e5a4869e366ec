#pragma once
// Local files that issue and comment commands attach: which `--attachment`
// values are local files, the rule that keeps an agent's attachments inside
// its working directory, reading every file before the first upload, the
// Markdown references of uploads in a text, and the merging of attachment id
// lists (flags and the quick-create task's environment).
//
// Plain functions over their arguments; none keeps state. The file reads and
// the working-directory test touch the file system; nothing here uses the
// network.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/command.h"
#include "cli/input/command_input.h"

namespace kelm::cmd {

// One local file queued for upload: the value as the user typed it, and the
// whole file.
struct pendingAttachment {
  std::string path;
  std::string data;
};

// The largest file one `--attachment` reads; a larger one fails its read
// rather than filling memory.
inline constexpr size_t kMaxAttachmentBytes = cli::kMaxDownloadBytes;

// True when text, surrounding blanks removed, begins with "http://" or
// "https://" (lower case only: "HTTPS://x" is a local path here).
bool isHTTPURL(std::string_view text);

// The working-directory rule of one `--attachment` path: allowed without any
// test when allowExternalFile; otherwise a path outside the working directory
// (links resolved) fails with one of two messages, depending on whether it
// exists. A working directory that cannot be read fails as "resolve
// --attachment path %q: %w".
Status ensureAttachmentWithinWorkdir(bool allowExternalFile, std::string_view path);

// The `--attachment` values turned into files to upload, in order: URL
// values are skipped with a notice on `notices`; each other value passes the
// working-directory rule and is read whole by the value exactly as typed
// ("read attachment %s: %w"). The first failure ends the collection, so a
// caller that uploads only after this returns uploads nothing when any value
// is bad. Paths are not de-duplicated.
Result<std::vector<pendingAttachment>> collectLocalAttachments(std::ostream& notices, bool allowExternalFile,
                                                               const std::vector<std::string>& values);

// Whether text already references the upload: it holds the upload's
// markdown_url (when non-empty) or "/api/attachments/" and its id (when
// non-empty). An empty text references nothing.
bool descriptionReferencesAttachment(std::string_view text, const cli::AttachmentResponse& upload);

// text with a Markdown reference for every upload it does not already
// reference (judged on text as given), separated by blank lines and placed
// after the text's trailing newlines are dropped and a blank line; a text of
// blanks only is replaced by the references. No references: text unchanged.
std::string appendAttachmentReferences(std::string_view text, const std::vector<cli::AttachmentResponse>& uploads);

// a then b, each entry trimmed, empties and repeats dropped, first
// appearance kept.
std::vector<std::string> appendUniqueStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The attachment ids of KELM_QUICK_CREATE_ATTACHMENT_IDS (a JSON array of
// texts; unset, blank or null: none), trimmed and without repeats. Anything
// else fails as "parse KELM_QUICK_CREATE_ATTACHMENT_IDS: %w".
Result<std::vector<std::string>> quickCreateAttachmentIDsFromEnv();
// The same rules over a given value, for tests and callers that hold it.
Result<std::vector<std::string>> parseQuickCreateAttachmentIDs(std::string_view raw);

// The flags of the text family `base` (--X, --X-stdin, --X-file) and
// --allow-external-file as parsed on cmd; a flag cmd does not define reads as
// unset.
cli::TextFlagValues readTextFlagValues(cli::Command& cmd, std::string_view base);

// The request deadline of a command that may upload: the API timeout, but at
// least 60 s when anything is to be attached.
Duration uploadCommandTimeout(bool attaching);

}  // namespace kelm::cmd
