#pragma once
// The small file operations the per-agent homes are built from: a directory
// or file link with a fallback for users who may not create symbolic links,
// a file kept in step with its shared source, a file seeded only once, a
// copy that never writes through what is already at its destination, and
// the shared Codex plugin cache exposed inside a task's Codex home.
//
// Removing anything here removes a link as a link, never what it points
// at. No locking: callers hold the environment root's lock for the task's
// side; the shared side is only read, or created where missing by calls
// that succeed when another task created it first. Each operation reports
// its first failure and leaves what it already did in place; none retries.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace kelm::daemon::execenv {

// Mode of a copy made where a file link cannot be made. Such copies carry
// logins (a Codex or Hermes auth.json), so only the owner may read them.
inline constexpr std::uint32_t kLinkFallbackCopyMode = 0600;

// The symbolic-link call of the package (target, link), platform::Symlink
// unless replaced. Tests replace it to force the copy and junction
// fallbacks; the Hermes session-database steps reach it through here too.
// Replace only while no other thread uses the package.
using SymlinkFunc = std::function<Status(const std::string& target, const std::string& link)>;
SymlinkFunc& symlinkFunc();

// The copy call of the package (source, destination, permission bits),
// copyFile unless replaced. Same rules as symlinkFunc.
using CopyFileFunc = std::function<Status(const std::string& src, const std::string& dst, std::uint32_t perm)>;
CopyFileFunc& copyFileFunc();

// A symbolic link at link to target (a directory link on Windows). Where
// that fails, Windows makes a directory junction through the file-system
// API ("create junction <link> <target>: <cause>"); elsewhere the symbolic
// link's error is the result.
Status createDirLink(const std::string& target, const std::string& link);

// A symbolic link at link to src; where none can be made, a copy of src
// made through copyFileFunc with kLinkFallbackCopyMode, whose error is the
// result.
Status createFileLink(const std::string& src, const std::string& link);

// Keeps dst a link to src (or a copy, through createFileLink). A missing
// src changes nothing, so a link or copy of an earlier run stays. A link
// at dst whose text is exactly src stays; anything else there is removed as
// a single entry ("remove stale dst <dst>: <cause>"), so a directory that
// holds entries fails that way.
Status ensureSymlink(const std::string& src, const std::string& dst);

// Makes dst a fresh copy of src (mode 0644), or removes dst when src no
// longer exists. "stat src <src>: <cause>" when src cannot be examined,
// "remove stale dst <dst>: <cause>" when the old entry cannot go (a single
// entry is removed, never a tree).
Status syncCopiedFile(const std::string& src, const std::string& dst);

// Copies src to dst only when dst holds no regular file yet: an existing
// regular file, even an empty one, stays; anything else at dst (directory,
// link, device) is removed with everything below it, links as links
// ("remove non-regular dst <dst>: <cause>"). A missing src copies nothing.
// "stat dst …" / "stat src …" for other status failures.
Status seedCopiedFile(const std::string& src, const std::string& dst);

// Copies src to a new file dst with the given permission bits (before the
// umask). dst is created exclusively: when anything is at dst, a link
// included, it fails with "create <dst>: <cause>" and nothing is written
// through it. "open <src>: <cause>" when src cannot be opened or is not a
// regular file (a FIFO would block, a directory has no content);
// "copy <src> → <dst>: <cause>" when the content cannot be copied, which
// leaves the partial dst in place for the caller to remove.
Status copyFile(const std::string& src, const std::string& dst, std::uint32_t perm = 0644);

// Makes <codexHome>/plugins/cache a directory link to
// <sharedCodexHome>/plugins/cache, creating the shared cache (and the shared
// home) when missing. A link that already points there stays; another link
// is removed as a link, anything else with everything below it. Errors:
// "create shared plugin cache dir: …", "create codex plugin dir: …",
// "remove stale plugin cache link: …", "remove stale plugin cache path: …",
// "expose shared plugin cache: …".
Status exposeSharedCodexPluginCache(const std::string& codexHome, const std::string& sharedCodexHome);

}  // namespace kelm::daemon::execenv
