#pragma once
// The co-authored-by commit hook. While a workspace's co-authored-by setting
// is on, every commit an agent makes in a task checkout gets the trailer
// kCoAuthoredByTrailer; while it is off, messages are left alone.
//
// Two things on disk carry it out: the workspace's state file
// (".kelm_co_authored_by" in the workspace's directory of the cache, "1" or
// "0" and a line feed), and a "prepare-commit-msg" hook in the repository a
// checkout commits into (the bare mirror for a linked worktree, so one hook
// serves all its worktrees; the clone's own ".git" for an isolated clone).
// The hook reads the state file at every commit, so a change of the setting
// applies at once; the hooks are then installed or removed to match.
//
// The hook runs under git's POSIX shell and needs "cat" and "grep". The
// state path enters it only as one single-quoted shell word, so a path with
// blanks, quotes, "$(...)" or backticks stays literal.
//
// Files are replaced whole through a temporary file and a rename, so a
// commit running meanwhile sees the old or the new file. No lock is taken
// here: the Cache methods (cache.h) document who serialises them.

#include <array>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelm::daemon::repocache {

// The state file's name in a workspace's cache directory.
inline constexpr const char* kCoAuthoredByStateFile = ".kelm_co_authored_by";
// The hook's file name in a "hooks" directory.
inline constexpr const char* kPrepareCommitMsgHook = "prepare-commit-msg";
// The address of the agent in the trailer: one fixed value of this
// deployment, a no-reply address so forges do not link a real account.
inline constexpr const char* kCoAuthoredByAgentEmail = "agent@noreply.kelm.dev";
// The trailer line the hook adds.
inline constexpr const char* kCoAuthoredByTrailer = "Co-authored-by: kelm-agent <agent@noreply.kelm.dev>";
// Either one anywhere in a hook makes it the daemon's; anything else is a
// foreign hook, which reconciliation never touches.
inline constexpr std::array<std::string_view, 2> daemonHookMarkers = {
    "# kelm:prepare-commit-msg:co-authored-by",
    "# Installed by the Tevalon daemon.",
};
// Hooks larger than this are never read whole; ours is about 1 KiB, so a
// larger one is foreign.
inline constexpr size_t kHookReadLimit = size_t(256) << 10;
// A state file is one digit; anything longer is not a valid state.
inline constexpr size_t kCoAuthoredByStateReadLimit = 64;

// The three operations the daemon publishes a workspace's setting through.
// The daemon finds them by a type check on its repository cache and skips
// the step when the cache lacks them. The caller serialises calls per
// workspace. Failures are returned for the daemon to log.
class coAuthoredByPublisher {
 public:
  virtual ~coAuthoredByPublisher() = default;
  virtual Status ReconcileCoAuthoredByHookInCheckout(const std::string& checkoutPath, const std::string& workspaceID,
                                                     bool enabled) = 0;
  virtual Status ReconcileCoAuthoredByHooks(const std::string& workspaceID, bool enabled) = 0;
  virtual Status WriteCoAuthoredByState(const std::string& workspaceID, bool enabled) = 0;
};

// The hook text for a state path: a fixed head (shebang, both markers,
// merge and squash commits left alone), the state block only for a
// non-empty path (a state file holding "0" leaves the message alone), then
// the fixed tail (no second trailer; git interpret-trailers appends it).
// The same path always gives byte-identical text. In the path, backslashes
// become "/" and each single quote is written "'\''".
std::string prepareCommitMsgHook(const std::string& statePath);

// True when content holds either of daemonHookMarkers.
bool isDaemonInstalledHook(std::string_view content);

// Replaces hookPath with content, mode 0755, through a temporary
// ".kelm-hook-*" file in the same directory and a rename. A failure removes
// the temporary file, leaves the old hook as it was and is returned
// unwrapped.
Status writeHookFile(const std::string& hookPath, const std::string& content);

// Writes the hook for statePath into "hooks" of checkoutDir's common git
// directory, replacing whatever hook is there (a foreign one included), even
// with the same text. Errors: "resolve git common dir: %w", "create hooks
// dir: %w", "write prepare-commit-msg hook: %w".
Status installCoAuthoredByHookContext(const Context& ctx, const std::string& checkoutDir,
                                      const std::string& statePath);

// Removes the daemon's hook from checkoutDir's common git directory; a
// missing or foreign hook is left alone. Errors: "resolve git common dir:
// %w", "read prepare-commit-msg hook: %w", "remove prepare-commit-msg hook:
// %w".
Status removeCoAuthoredByHookContext(const Context& ctx, const std::string& checkoutDir);

// Reads a hook with the bound kHookReadLimit. found is false for a missing
// hook (err empty then). A hook too large to be the daemon's is reported
// found with empty content, which no marker matches, so it counts as
// foreign rather than failing every reconciliation; so is an entry that is
// not a regular file (a link is followed to what it names).
struct HookContent {
  bool found = false;
  std::string content;
  Error err;
};
HookContent readHookFile(const std::string& hookPath);

}  // namespace kelm::daemon::repocache
