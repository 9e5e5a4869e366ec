// The co-authored-by commit hook: its text, its installation at checkout
// time and the publication of a workspace's setting.

#include "daemon/repocache/co_authored_by.h"

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/git_runner.h"
#include "daemon/repocache/naming.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::daemon::repocache {

namespace {

// One single-quoted shell word. Backslashes become "/" first: the hook runs
// under git's sh, which takes forward slashes on every system, and no
// backslash is then left to mean anything.
std::string shellSingleQuote(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\\') {
      out += '/';
    } else if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The directory git commits of a checkout go through: its common git
// directory (the mirror for a linked worktree, ".git" for a clone).
Result<std::string> gitCommonDir(const Context& ctx, const std::string& checkoutDir) {
  auto r =
      runGitOutputWithTimeoutContext(ctx, kGitCommandTimeout, {"-C", checkoutDir, "rev-parse", "--git-common-dir"});
  if (r.err) return Fail(Wrap(r.err, "resolve git common dir"));
  std::string dir(TrimSpace(r.output));
  if (!platform::IsAbsPath(dir)) dir = platform::JoinPath({checkoutDir, dir});
  return dir;
}

// Removes a hook; one already gone counts as removed.
Status removeHook(const std::string& hookPath) {
  if (auto st = platform::Remove(hookPath); !st && !platform::IsNotExist(st.error())) {
    return Fail(Wrap(st.error(), "remove prepare-commit-msg hook"));
  }
  return {};
}

}  // namespace

std::string prepareCommitMsgHook(const std::string& statePath) {
  std::string text =
      "#!/bin/sh\n"
      "# kelm:prepare-commit-msg:co-authored-by\n"
      "# Adds the Co-authored-by trailer of the kelm agent to commit messages.\n"
      "# Installed by the Tevalon daemon. Do not edit \xe2\x80\x94 it will be overwritten.\n"
      "\n"
      "COMMIT_MSG_FILE=\"$1\"\n"
      "COMMIT_SOURCE=\"$2\"\n"
      "\n"
      "# Merge and squash commits keep the message git prepared.\n"
      "case \"$COMMIT_SOURCE\" in\n"
      "  merge|squash) exit 0 ;;\n"
      "esac\n"
      "\n";
  if (!statePath.empty()) {
    text +=
        "# The workspace's current setting, refreshed by the daemon.\n"
        "# \"0\" means the co-authored-by toggle is off.\n"
        "STATE_FILE=" +
        shellSingleQuote(statePath) +
        "\n"
        "if [ -f \"$STATE_FILE\" ] && [ \"$(cat \"$STATE_FILE\" 2>/dev/null)\" = \"0\" ]; then\n"
        "  exit 0\n"
        "fi\n"
        "\n";
  }
  text += fmt::format(
      "TRAILER=\"{}\"\n"
      "\n"
      "# A message that carries the trailer already keeps its one copy.\n"
      "if grep -qF -- \"$TRAILER\" \"$COMMIT_MSG_FILE\"; then\n"
      "  exit 0\n"
      "fi\n"
      "\n"
      "# Append the trailer in git's trailer format.\n"
      "git interpret-trailers --in-place --trailer \"$TRAILER\" \"$COMMIT_MSG_FILE\"\n",
      kCoAuthoredByTrailer);
  return text;
}

bool isDaemonInstalledHook(std::string_view content) {
  for (std::string_view marker : daemonHookMarkers) {
    if (content.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

Status writeHookFile(const std::string& hookPath, const std::string& content) {
  return platform::WriteFileAtomic(hookPath, content, 0755, ".kelm-hook-*");
}

HookContent readHookFile(const std::string& hookPath) {
  HookContent out;
  auto info = platform::Stat(hookPath);
  if (!info) {
    if (!platform::IsNotExist(info.error())) out.err = info.error();
    return out;
  }
  // Neither a directory, a device nor a giant can be our hook; none is
  // opened (a FIFO would block the read).
  if (!info->IsRegular() || info->size > std::int64_t(kHookReadLimit)) {
    out.found = true;
    return out;
  }
  auto content = platform::ReadFile(hookPath, kHookReadLimit);
  if (!content) {
    if (platform::IsNotExist(content.error())) return out;  // removed meanwhile
    const auto* pe = As<platform::PathError>(content.error());
    if (pe == nullptr) {
      // Grown past the bound since the status call: still too large to be ours.
      out.found = true;
      return out;
    }
    out.err = content.error();
    return out;
  }
  out.found = true;
  out.content = std::move(*content);
  return out;
}

Status installCoAuthoredByHookContext(const Context& ctx, const std::string& checkoutDir,
                                      const std::string& statePath) {
  auto common = gitCommonDir(ctx, checkoutDir);
  if (!common) return Fail(common.error());
  const std::string hooksDir = platform::JoinPath({*common, "hooks"});
  if (auto st = platform::MkdirAll(hooksDir, 0755); !st) return Fail(Wrap(st.error(), "create hooks dir"));
  if (auto st = writeHookFile(platform::JoinPath({hooksDir, kPrepareCommitMsgHook}), prepareCommitMsgHook(statePath));
      !st) {
    return Fail(Wrap(st.error(), "write prepare-commit-msg hook"));
  }
  return {};
}

Status removeCoAuthoredByHookContext(const Context& ctx, const std::string& checkoutDir) {
  auto common = gitCommonDir(ctx, checkoutDir);
  if (!common) return Fail(common.error());
  const std::string hookPath = platform::JoinPath({*common, "hooks", kPrepareCommitMsgHook});
  auto hook = readHookFile(hookPath);
  if (hook.err) return Fail(Wrap(hook.err, "read prepare-commit-msg hook"));
  if (!hook.found || !isDaemonInstalledHook(hook.content)) return {};
  return removeHook(hookPath);
}

std::string Cache::CoAuthoredByStatePath(const std::string& workspaceID) const {
  const std::string wsDir = workspaceDir(workspaceID);
  if (wsDir.empty()) return {};
  return platform::JoinPath({wsDir, kCoAuthoredByStateFile});
}

std::pair<bool, bool> Cache::readCoAuthoredByState(const std::string& workspaceID) const {
  const std::string path = CoAuthoredByStatePath(workspaceID);
  if (path.empty()) return {false, false};
  auto content = platform::ReadRegularFile(path, kCoAuthoredByStateReadLimit);
  if (!content) return {false, false};
  std::string_view digit = TrimSpace(*content);
  if (digit == "1") return {true, true};
  if (digit == "0") return {false, true};
  return {false, false};
}

Status Cache::WriteCoAuthoredByState(const std::string& workspaceID, bool enabled) {
  if (workspaceID.empty()) return {};
  const std::string wsDir = workspaceDir(workspaceID);
  if (wsDir.empty()) return Fail(Errorf("invalid workspace id {}", Quote(workspaceID)));
  // An unchanged setting writes nothing: the daemon publishes on every
  // refresh, and a rewrite would only churn the file.
  if (auto [current, known] = readCoAuthoredByState(workspaceID); known && current == enabled) return {};
  if (auto st = platform::MkdirAll(wsDir, 0755); !st) return Fail(Wrap(st.error(), "create workspace cache dir"));
  // Readable by whoever commits: the hook reads it as the committing user.
  auto st = platform::WriteFileAtomic(CoAuthoredByStatePath(workspaceID), enabled ? "1\n" : "0\n", 0644,
                                      std::string(kCoAuthoredByStateFile) + ".*");
  if (!st) {
    const auto* pe = As<platform::PathError>(st.error());
    const std::string op = pe != nullptr ? pe->op() : std::string();
    if (op == "open") return Fail(Wrap(st.error(), "create co-authored-by state temp file"));
    if (op == "rename") return Fail(Wrap(st.error(), "publish co-authored-by state"));
    return Fail(Wrap(st.error(), "write co-authored-by state"));
  }
  return {};
}

Status Cache::reconcileHookAt(const std::string& hooksDir, const std::string& workspaceID, bool enabled) {
  const std::string hookPath = platform::JoinPath({hooksDir, kPrepareCommitMsgHook});
  auto hook = readHookFile(hookPath);
  // A user's own hook is never touched by reconciliation.
  if (hook.found && !isDaemonInstalledHook(hook.content)) return {};
  if (hook.err) return Fail(Wrap(hook.err, "read prepare-commit-msg hook"));
  if (enabled) {
    const std::string text = prepareCommitMsgHook(CoAuthoredByStatePath(workspaceID));
    if (hook.found && hook.content == text) return {};
    if (auto st = platform::MkdirAll(hooksDir, 0755); !st) return Fail(Wrap(st.error(), "create hooks dir"));
    if (auto st = writeHookFile(hookPath, text); !st) return Fail(Wrap(st.error(), "write prepare-commit-msg hook"));
    return {};
  }
  if (!hook.found) return {};
  return removeHook(hookPath);
}

Status Cache::ReconcileCoAuthoredByHooks(const std::string& workspaceID, bool enabled) {
  if (workspaceID.empty()) return {};
  const std::string wsDir = workspaceDir(workspaceID);
  if (wsDir.empty()) return Fail(Errorf("invalid workspace id {}", Quote(workspaceID)));
  auto names = platform::ReadDirNames(wsDir);
  if (!names) {
    if (platform::IsNotExist(names.error())) return {};
    return Fail(Wrap(names.error(), "read workspace cache dir"));
  }
  Error first;
  for (const auto& name : *names) {
    const std::string dir = platform::JoinPath({wsDir, name});
    // A link in the cache is nobody's mirror: never write through it.
    auto info = platform::Lstat(dir);
    if (!info || !info->IsDir() || !isBareRepo(dir)) continue;
    if (auto st = reconcileHookAt(platform::JoinPath({dir, "hooks"}), workspaceID, enabled); !st && !first) {
      first = st.error();
    }
  }
  if (first) return Fail(first);
  return {};
}

Status Cache::ReconcileCoAuthoredByHookInCheckout(const std::string& checkoutPath, const std::string& workspaceID,
                                                  bool enabled) {
  if (checkoutPath.empty() || workspaceID.empty()) return {};
  const std::string dotGit = platform::JoinPath({checkoutPath, ".git"});
  auto info = platform::Lstat(dotGit);
  if (!info || !info->IsDir()) return {};
  return reconcileHookAt(platform::JoinPath({dotGit, "hooks"}), workspaceID, enabled);
}

void Cache::applyCoAuthoredBySettingContext(const Context& ctx, const std::string& checkoutPath,
                                            const std::string& workspaceID, bool coAuthoredByEnabled) {
  auto [stored, known] = readCoAuthoredByState(workspaceID);
  const bool enabled = known ? stored : coAuthoredByEnabled;
  if (enabled) {
    if (auto st = installCoAuthoredByHookContext(ctx, checkoutPath, CoAuthoredByStatePath(workspaceID)); !st) {
      logger_.Warn("repo checkout: install co-authored-by hook failed (non-fatal)",
                   {{"error", st.error().Message()}});
    }
    return;
  }
  if (auto st = removeCoAuthoredByHookContext(ctx, checkoutPath); !st) {
    logger_.Warn("repo checkout: remove co-authored-by hook failed (non-fatal)", {{"error", st.error().Message()}});
  }
}

}  // namespace kelm::daemon::repocache
