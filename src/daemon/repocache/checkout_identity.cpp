// Local excludes and the per-worktree git identity of task checkouts.

#include "daemon/repocache/checkout_identity.h"

#include <map>
#include <vector>

#include "base/strings.h"
#include "daemon/repocache/git_runner.h"
#include "daemon/repocache/worktree.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::daemon::repocache {

namespace {

// An exclude file is a short list; a huge one is not read (and then counts
// as empty, so the pattern is appended once more, which is harmless).
constexpr size_t kExcludeReadLimit = size_t(1) << 20;
// Git configuration files of a mirror or worktree are small; the bound only
// keeps a planted giant from being loaded whole.
constexpr size_t kGitConfigReadLimit = size_t(8) << 20;

// A git answer naming a directory: trimmed, and joined to base when git gave
// it relative to the directory it ran in.
std::string gitDirAnswer(const std::string& base, std::string_view output) {
  // Trimming comes first because git ends its answer with a line feed, which would otherwise
  // become part of the path. With base "/w/t", the answer ".git\n" gives "/w/t/.git"; an absolute
  // answer is kept as it is.
  std::string dir(TrimSpace(output));
  if (!platform::IsAbsPath(dir)) dir = platform::JoinPath({base, dir});
  return dir;
}

std::string gitOutputText(const std::string& output) { return std::string(TrimSpace(output)); }

}  // namespace

// The quotes keep leading and trailing spaces, "#" and ";" inside the value, where git would
// otherwise drop them or start a comment. For example a"b\c becomes "a\"b\\c", and an empty value
// becomes "", which git reads as set but empty.
std::string quoteGitConfig(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

Status excludeFromGitContext(const Context& ctx, const std::string& checkoutDir, std::string_view pattern) {
  auto r = runGitOutputWithTimeoutContext(ctx, kGitCommandTimeout, {"-C", checkoutDir, "rev-parse", "--git-dir"});
  if (r.err) return Fail(Wrap(r.err, "resolve git dir"));
  const std::string gitDir = gitDirAnswer(checkoutDir, r.output);
  const std::string infoDir = platform::JoinPath({gitDir, "info"});
  if (auto st = platform::MkdirAll(infoDir, 0755); !st) return Fail(Wrap(st.error(), "create info dir"));
  const std::string excludePath = platform::JoinPath({infoDir, "exclude"});
  if (auto current = platform::ReadFile(excludePath, kExcludeReadLimit);
      current && current->find(pattern) != std::string::npos) {
    return {};
  }
  // The leading line feed guards against a last line without one: "*.log" followed directly by
  // ".pi" would become the single pattern "*.log.pi".
  std::string entry = "\n";
  entry.append(pattern);
  entry += '\n';
  if (auto st = platform::AppendFile(excludePath, entry, 0644); !st) {
    // Opening and writing happen in one call, so the operation recorded in the path error decides
    // which step the message names.
    const auto* pe = As<platform::PathError>(st.error());
    return Fail(Wrap(st.error(), pe != nullptr && pe->op() == "open" ? "open exclude file" : "write exclude pattern"));
  }
  return {};
}

// With --bool git prints "true" for yes, on and 1 as well, so one comparison is enough. Exit
// status 1 is git's answer for an absent key and is not a failure; after any other failure the
// bool means nothing, so callers test the error first.
std::pair<bool, Error> worktreeConfigEnabledContext(const Context& ctx, const std::string& configFile) {
  auto r = runGitOutputWithTimeoutContext(
      ctx, kGitCommandTimeout, {"config", "--file", configFile, "--bool", "--get", "extensions.worktreeConfig"});
  if (r.err && isExitStatus(r.err, 1)) return {false, Error()};
  return {TrimSpace(r.output) == "true", r.err};
}

// The lock is taken before the read, so a git process that honours it cannot change the file
// between the read and the rename. Readers of path see the old content or the new, never a
// half-written file.
Status editGitConfigFileWithRename(const std::string& path, const GitConfigEdit& edit, const GitConfigRename& rename) {
  const std::string lockPath = path + ".lock";
  if (auto st = platform::WriteFileExclusive(lockPath, "", 0600); !st) {
    return Fail(Wrap(st.error(), "lock Git config"));
  }
  // From here the lock is ours; it goes on every way out but the rename.
  auto failRemovingLock = [&](Error err) -> Status {
    (void)platform::Remove(lockPath);
    return Fail(std::move(err));
  };
  std::string old;
  bool exists = true;
  if (auto content = platform::ReadFile(path, kGitConfigReadLimit)) {
    old = std::move(*content);
  } else if (platform::IsNotExist(content.error())) {
    exists = false;
  } else {
    return failRemovingLock(content.error());
  }
  if (exists) {
    // The rename replaces the file together with its mode, so without this copy a config that
    // others could read would end up with the lock's 0600.
    auto info = platform::Stat(path);
    if (!info) return failRemovingLock(info.error());
    if (auto st = platform::Chmod(lockPath, info->Perm()); !st) return failRemovingLock(st.error());
  }
  // The content goes in before edit runs, since an edit may point "git config --file" at the lock
  // file and expects to find the current settings there.
  if (auto st = platform::WriteFile(lockPath, old, 0600); !st) return failRemovingLock(st.error());
  auto edited = edit(old, lockPath);
  if (!edited) return failRemovingLock(edited.error());
  // The returned text decides, not what the edit left in the lock file. An equal result also
  // leaves a missing file missing.
  if (*edited == old) {
    (void)platform::Remove(lockPath);
    return {};
  }
  // An edit may return new text without touching the lock file, as both identity edits do, so the
  // result is written out here in every case.
  if (auto st = platform::WriteFile(lockPath, *edited, 0600); !st) return failRemovingLock(st.error());
  if (auto st = rename(lockPath, path); !st) return failRemovingLock(st.error());
  return {};
}

Status enableWorktreeConfigContext(const Context& ctx, const std::string& mirrorPath) {
  const std::string configPath = platform::JoinPath({mirrorPath, "config"});
  const std::string worktreeConfigPath = platform::JoinPath({mirrorPath, "config.worktree"});
  // Asking without the lock keeps the usual case, already enabled, from needing the lock at all;
  // the edit asks again once it holds it.
  auto [enabled, err] = worktreeConfigEnabledContext(ctx, configPath);
  if (err) return Fail(err);
  if (enabled) return {};
  auto edit = [&](const std::string& content, const std::string& lockPath) -> Result<std::string> {
    // Another git may have switched it on between the question and the lock.
    auto [onNow, qerr] = worktreeConfigEnabledContext(ctx, lockPath);
    if (qerr) return Fail(qerr);
    if (onNow) return content;
    // With the extension on, "config.worktree" of the main working tree is
    // where these belong; left in "config" they would apply to every linked
    // worktree too and make git take them for bare.
    for (const char* key : {"core.bare", "core.worktree"}) {
      auto got = runGitOutputWithTimeoutContext(ctx, kGitCommandTimeout, {"config", "--file", lockPath, "--get", key});
      if (got.err) {
        // The key is absent, so there is nothing to move.
        if (isExitStatus(got.err, 1)) continue;
        return Fail(Wrapf(got.err, "read {}", key));
      }
      std::string value = got.output;
      // Only git's own line feed goes; a full trim would also eat spaces that belong to a path in
      // core.worktree.
      if (!value.empty() && value.back() == '\n') value.pop_back();
      // The value is copied before it is unset. If a later step fails, "config" is still unchanged
      // and git ignores the copy while the extension is off; a rerun sets the same value again.
      auto set = runGitCombinedOutputWithTimeoutContext(ctx, kGitCommandTimeout,
                                                         {"config", "--file", worktreeConfigPath, key, value});
      if (set.err) return Fail(Wrapf(set.err, "set {} in config.worktree: {}", key, gitOutputText(set.output)));
      auto unset = runGitCombinedOutputWithTimeoutContext(ctx, kGitCommandTimeout,
                                                           {"config", "--file", lockPath, "--unset-all", key});
      if (unset.err) return Fail(Wrapf(unset.err, "unset {}: {}", key, gitOutputText(unset.output)));
    }
    auto on = runGitCombinedOutputWithTimeoutContext(
        ctx, kGitCommandTimeout, {"config", "--file", lockPath, "extensions.worktreeConfig", "true"});
    if (on.err) return Fail(Wrapf(on.err, "set extensions.worktreeConfig: {}", gitOutputText(on.output)));
    // git edited the lock file on disk, so the new text has to be read back from there.
    return platform::ReadFile(lockPath, kGitConfigReadLimit);
  };
  return editGitConfigFileWithRename(configPath, edit, platform::Rename);
}

Status isolateWorktreeIdentityContext(const Context& ctx, const std::string& mirrorPath,
                                      const std::string& checkoutDir) {
  // A linked worktree has a ".git" file that points into the mirror, while a clone has a
  // directory.
  auto dotGit = platform::Lstat(platform::JoinPath({checkoutDir, ".git"}));
  if (!dotGit) {
    if (platform::IsNotExist(dotGit.error())) return {};
    return Fail(Wrap(dotGit.error(), "inspect checkout .git"));
  }
  if (dotGit->IsDir()) return {};

  auto common =
      runGitOutputWithTimeoutContext(ctx, kGitCommandTimeout, {"-C", checkoutDir, "rev-parse", "--git-common-dir"});
  if (common.err) return Fail(Wrap(common.err, "resolve linked worktree common dir"));
  const std::string commonDir = gitDirAnswer(checkoutDir, common.output);
  // Checked before anything is written: on a mismatch the extension would be switched on in one
  // repository and the identity written into another.
  if (!sameResolvedPath(commonDir, mirrorPath)) {
    return Fail(Errorf("linked worktree common dir {} does not match cache {}", commonDir, mirrorPath));
  }

  // git reads a worktree's "config.worktree" only while the extension is on, so without this step
  // the files written below would have no effect.
  if (auto st = enableWorktreeConfigContext(ctx, mirrorPath); !st) return st;

  auto gitDir =
      runGitOutputWithTimeoutContext(ctx, kGitCommandTimeout, {"-C", checkoutDir, "rev-parse", "--absolute-git-dir"});
  if (gitDir.err) return Fail(Wrap(gitDir.err, "resolve worktree config directory"));
  const std::string privateDir(TrimSpace(gitDir.output));

  auto ident = runGitOutputWithTimeoutContext(ctx, kGitCommandTimeout,
                                              {"-C", checkoutDir, "config", "--null", "--show-scope", "--includes",
                                               "--get-regexp", "^(user|author|committer)\\.(name|email)$"});
  // Exit status 1 means that no key matched; the map then stays empty and all six values are
  // pinned to "".
  if (ident.err && !isExitStatus(ident.err, 1)) return Fail(Wrap(ident.err, "read user Git identity"));
  // Pairs of NUL-terminated pieces: the scope, then "key\nvalue". Only the
  // machine user's own settings count; the repository's (shared by every
  // task of the mirror), the worktree's (our include file among them) and
  // the command line's are what this step overrides.
  std::map<std::string, std::string, std::less<>> values;
  if (!ident.err) {
    std::vector<std::string_view> pieces;
    std::string_view rest = ident.output;
    // "global\0user.name\nbot\0" yields the pieces "global" and "user.name\nbot"; the final NUL
    // leaves nothing behind, so no empty piece follows.
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      pieces.push_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
      if (pieces[i] != "global" && pieces[i] != "system") continue;
      std::string_view kv = pieces[i + 1];
      // Only the first line feed separates key from value, since a value may contain more. A key
      // written without "=" has none and counts as empty.
      size_t lf = kv.find('\n');
      std::string_view key = kv.substr(0, lf);
      std::string_view value = lf == std::string_view::npos ? std::string_view() : kv.substr(lf + 1);
      // git lists system settings before global ones, so overwriting lets the global value win.
      values[std::string(key)] = std::string(value);
    }
  }
  std::string include;
  for (const char* section : {"user", "author", "committer"}) {
    include += fmt::format("[{}]\n", section);
    for (const char* key : {"name", "email"}) {
      auto it = values.find(fmt::format("{}.{}", section, key));
      // A missing key is written as "" and not left out, because an omitted one would let the
      // value in the mirror's shared "config" through.
      include += fmt::format("\t{} = {}\n", key, quoteGitConfig(it == values.end() ? std::string_view() : it->second));
    }
  }
  // Written before the header that refers to it: git silently skips a missing include, so the
  // reverse order could leave the identity unpinned after a failure.
  if (auto st = editGitConfigFileWithRename(
          platform::JoinPath({privateDir, kIdentityIncludeFile}),
          [&](const std::string&, const std::string&) -> Result<std::string> { return include; }, platform::Rename);
      !st) {
    return st;
  }
  // git resolves the header's relative include path against the directory of the including file,
  // so both files must lie in privateDir.
  return editGitConfigFileWithRename(
      platform::JoinPath({privateDir, "config.worktree"}),
      [](const std::string& content, const std::string&) -> Result<std::string> {
        if (content.starts_with(identityIncludeHeader)) return content;
        return std::string(identityIncludeHeader) + content;
      },
      platform::Rename);
}

}  // namespace kelm::daemon::repocache
