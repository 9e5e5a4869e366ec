#pragma once
// Files that a task's Codex config.toml names by path: model_catalog_json,
// model_instructions_file and experimental_instructions_file. Codex reads a
// relative one against its home, so once config.toml is copied into the
// task's home the file it names must be there too: it is copied from the
// shared Codex home to the same relative path, written only through a
// rooted handle of the task's home, so no path and no link planted in the
// home can lead a write outside it.
//
// The caller holds the environment root's lock; the shared home is only
// read. Safe for concurrent use on different homes.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

// The keys of config.toml that name files, in the order they are handled.
inline constexpr std::string_view kCodexReferencedFileKeys[] = {"model_catalog_json", "model_instructions_file",
                                                                 "experimental_instructions_file"};

// Copies every file the task's <codexHome>/config.toml names by a relative
// path from sharedCodexHome into codexHome (syncCodexReferencedFile, keys in
// the order above). A missing config.toml is nothing to do. Errors: "read
// <path>: …"; "parse <path>: …" when the file is not valid TOML or a key
// holds something else than text; else the first key's error.
Status syncCodexReferencedFiles(const std::string& codexHome, const std::string& sharedCodexHome);

// One key's value: blank needs nothing; otherwise it is resolved
// (resolveCodexConfigPath against the shared home) and must exist ("<key>
// \"<value>\" resolved to missing file <path>: …", "<key> \"<value>\":
// cannot stat source <path>: …"). An absolute or "~" value needs nothing
// more. A relative one must name a regular file ("… resolved to <path>,
// which is not a regular file") by a local path ("<key> \"<value>\" must be
// a local relative path or an absolute path"), and is copied to the same
// relative path with materialiseInCodexHome.
Status syncCodexReferencedFile(const std::string& codexHome, const std::string& sharedCodexHome,
                               std::string_view key, std::string_view value);

// Opens codexHome as a rooted handle and checks it with verifyCodexHomeRoot
// (the handle is closed on a failed check). Errors: "open codex home
// <path>: …" and those of the check.
Result<platform::RootedDir> openVerifiedCodexHomeRoot(const std::string& codexHome, std::string_view key);

// Refuses to write through a home that is a link, or that is no longer the
// directory the handle was opened on. Checks, in order: "stat opened codex
// home <path>: …"; "stat codex home <path>: …" (the path, links not
// followed); "codex home <path> is a symlink; refusing to write <key>
// through it"; "codex home <path> was replaced while opening it; refusing
// to write <key> through it" (not the same volume and file id).
Status verifyCodexHomeRoot(const platform::RootedDir& home, const std::string& codexHome, std::string_view key);

// Copies source to rel (a local relative path) inside codexHome, only
// through the verified handle: parents made 0755 ("create <key> directory
// <dir>: …"), a single stale entry removed (a file, a link, an empty
// directory: "remove stale <key> copy <rel>: …"; "stat <key> copy <rel>:
// …"), the copy created exclusively with mode 0644 ("open <key> <source>:
// …", "create <key> copy <rel>: …", "copy <key> <source> to <rel>: …",
// "close <key> copy <rel>: …"). A link on the way fails rather than being
// followed. A failed copy leaves its partial file for the next run to
// remove.
Status materialiseInCodexHome(const std::string& codexHome, const std::string& rel, const std::string& source,
                              std::string_view key);

}  // namespace kelm::daemon::execenv
