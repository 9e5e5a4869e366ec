#pragma once
// Two finishing steps of every task checkout made from a bare mirror:
//
//   - local excludes: the files the execution environment writes into a
//     work directory for the agent (instruction files, per-agent settings)
//     are listed in the checkout's private "info/exclude", never in a tracked
//     ignore file, so they neither show up as changes nor get committed;
//   - identity isolation: every linked worktree of a mirror reads the
//     mirror's "config", so an identity set there would sign every task's
//     commits. Each linked worktree gets a private "config.worktree" that
//     includes "kelm-identity.config", which pins user, author and committer
//     name and e-mail to the machine user's global and system values;
//     settings made explicitly for the worktree still win.
//
// Git commands go through the cache's git runner with kGitCommandTimeout
// each, bound to the caller's context. Configuration files are edited under
// git's own lock-file name ("<file>.lock", created exclusively), so the
// edits exclude git processes of agents writing the same file, and replaced
// by a rename. In-process serialisation is the caller's: it holds the
// mirror's repository lock. The functions keep no state and are safe for
// concurrent use on different repositories.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace kelm::daemon::repocache {

// The agents' own files, excluded in every checkout, in the order added.
inline constexpr std::array<std::string_view, 11> checkoutExcludePatterns = {
    ".agent_context", "CLAUDE.md",    "AGENTS.md",  ".claude", ".opencode", ".codeartsdoer",
    ".deveco",        "CODEBUDDY.md", ".codebuddy", ".pi",     ".omp",
};

// The include file written into a linked worktree's private git directory.
inline constexpr const char* kIdentityIncludeFile = "kelm-identity.config";
// The first lines of every isolated worktree's "config.worktree"; what the
// file held before follows them, so explicit worktree settings override the
// included identity.
inline constexpr std::string_view identityIncludeHeader =
    "# Tevalon identity defaults; explicit worktree settings below take precedence.\n"
    "[include]\n"
    "\tpath = kelm-identity.config\n";

// Adds pattern to the exclude file ("info/exclude" in the git directory that
// "rev-parse --git-dir" names for checkoutDir) as an empty line, the pattern
// and a line feed, unless the file already contains pattern anywhere (even
// inside a longer line). "info" is made 0755 and the file 0644 (before the
// umask) when missing. The file is read with a bound; an unreadable one
// counts as empty. Errors: "resolve git dir: %w", "create info dir: %w",
// "open exclude file: %w", "write exclude pattern: %w".
Status excludeFromGitContext(const Context& ctx, const std::string& checkoutDir, std::string_view pattern);

// Pins a linked worktree's identity as described above. Does nothing when
// checkoutDir's ".git" is missing or a directory (an isolated clone keeps its
// own configuration). Otherwise the worktree's common directory must be
// mirrorPath (both made absolute, links resolved, cleaned, compared
// exactly), else "linked worktree common dir %s does not match cache %s".
// Then enableWorktreeConfigContext on the mirror, the include file rewritten
// from the global and system identity (later entries win; a missing key is
// an empty string), and the header put in front of "config.worktree" unless
// it starts with it already. A second run on an unchanged checkout changes no
// byte. Errors: "resolve linked worktree common dir: %w", "resolve worktree
// config directory: %w", "read user Git identity: %w", and those of
// enableWorktreeConfigContext and editGitConfigFileWithRename unchanged
// ("lock Git config: %w" when a lock file is held, even a stale one: nothing
// here removes it).
Status isolateWorktreeIdentityContext(const Context& ctx, const std::string& mirrorPath,
                                      const std::string& checkoutDir);

// value as a double-quoted git configuration value: backslash, double
// quote, line feed, tab and backspace escaped; nothing else changed.
std::string quoteGitConfig(std::string_view value);

// Switches "extensions.worktreeConfig" on in the mirror's "config", moving
// "core.bare" and "core.worktree" from there into the mirror's own
// "config.worktree" (the main working tree's file) in the same edit, so
// linked worktrees stop inheriting them. Nothing when already on. The
// question's failure, or the edit's, is returned.
Status enableWorktreeConfigContext(const Context& ctx, const std::string& mirrorPath);

// Whether configFile sets "extensions.worktreeConfig" to true, by git's
// boolean rules. Not set: (false, nil). Otherwise the answer together with
// the command's failure, if any.
std::pair<bool, Error> worktreeConfigEnabledContext(const Context& ctx, const std::string& configFile);

// The edit of a configuration file: gets the current content and the lock
// file's path (which holds that content, for git commands that edit it with
// "--file") and returns the new content.
using GitConfigEdit = std::function<Result<std::string>(const std::string& content, const std::string& lockPath)>;
// The rename that puts the lock file in place (platform::Rename; tests
// replace it).
using GitConfigRename = std::function<Status(const std::string& from, const std::string& to)>;

// Edits path under "<path>.lock": the lock is created exclusively with mode
// 0600 ("lock Git config: %w" at once when that fails, no retry), gets the
// file's permission bits when the file exists, and receives the current
// content (a missing file is empty; a read bounded at a few MiB). When the
// edit's content equals the old one byte for byte nothing is written;
// otherwise the lock file gets the new content and is renamed over path. The
// lock file is removed on every way out but a successful rename. Failures
// other than the lock's are returned unwrapped; path is untouched by them.
Status editGitConfigFileWithRename(const std::string& path, const GitConfigEdit& edit, const GitConfigRename& rename);

}  // namespace kelm::daemon::repocache
