/*
 * Brings the files that a task's config.toml names by relative path from the shared Codex home
 * into the task's home. The configuration is read and decoded first, then each value is resolved,
 * checked and, when relative, handed to materialiseInCodexHome. That step opens the home as a
 * rooted handle, verifies the handle against the path, and does all its changes in the home
 * through the handle. The first error ends the run, and copies made for earlier keys stay.
 */
#include "daemon/execenv/codex/codex_referenced_files.h"

#include <array>
#include <optional>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/execenv/codex/codex_home.h"
#include "daemon/execenv/codex/codex_managed_block.h"
#include "daemon/execenv/toml/toml_decode.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::daemon::execenv {

namespace {

// Creates rel and its missing parents below the handle. An entry that is
// already a directory is fine; a link on the way is refused by the handle.
Status mkdirAllBelow(const platform::RootedDir& dir, const std::string& rel, std::uint32_t perm) {
  std::string prefix;
  size_t start = 0;
  // For "a/b" the prefix grows from "a" to "a/b". Empty parts and "." are skipped, so doubled
  // slashes do no harm.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string_view part = std::string_view(rel).substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    prefix = prefix.empty() ? std::string(part) : prefix + "/" + std::string(part);
    // Creation is tried first and a failure examined afterwards, because an existing directory
    // fails too. Lstat does not follow links, so a link to a directory is no directory here and
    // the Mkdir error is returned.
    if (auto made = dir.Mkdir(prefix, perm); !made) {
      auto info = dir.Lstat(prefix);
      if (!info || !info->IsDir()) return made;
    }
  }
  return {};
}

}  // namespace

Status syncCodexReferencedFiles(const std::string& codexHome, const std::string& sharedCodexHome) {
  const std::string path = platform::JoinPath({codexHome, "config.toml"});
  auto text = platform::ReadFile(path, kCodexConfigReadLimit);
  if (!text) {
    if (platform::IsNotExist(text.error())) return {};
    return Fail(Wrapf(text.error(), "read {}", path));
  }
  // The whole file is decoded before anything is copied, so a broken
  // configuration never leaves half of its files brought in.
  std::array<std::optional<std::string>, std::size(kCodexReferencedFileKeys)> values;
  for (size_t i = 0; i < values.size(); ++i) {
    auto value = tomlStringAt(*text, {std::string(kCodexReferencedFileKeys[i])});
    if (!value) return Fail(Wrapf(value.error(), "parse {}", path));
    values[i] = std::move(*value);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // A key that config.toml does not set has no value and needs no file.
    if (!values[i]) continue;
    if (auto st = syncCodexReferencedFile(codexHome, sharedCodexHome, kCodexReferencedFileKeys[i], *values[i]); !st) {
      return st;
    }
  }
  return {};
}

Status syncCodexReferencedFile(const std::string& codexHome, const std::string& sharedCodexHome,
                               std::string_view key, std::string_view value) {
  std::string_view trimmed = TrimSpace(value);
  if (trimmed.empty()) return {};
  auto resolved = resolveCodexConfigPath(trimmed, sharedCodexHome, key);
  if (!resolved) return Fail(resolved.error());
  auto info = platform::Stat(*resolved);
  if (!info) {
    // A missing file gets its own message, apart from failures such as a denied lookup.
    if (platform::IsNotExist(info.error())) {
      return Fail(Wrapf(info.error(), "{} {} resolved to missing file {}", key, Quote(trimmed), *resolved));
    }
    return Fail(Wrapf(info.error(), "{} {}: cannot stat source {}", key, Quote(trimmed), *resolved));
  }
  // Codex reads an absolute or home-relative file where it is.
  if (platform::IsAbsPath(trimmed) || trimmed.starts_with('~')) return {};
  if (!info->IsRegular()) {
    return Fail(Errorf("{} {} resolved to {}, which is not a regular file", key, Quote(trimmed), *resolved));
  }
  // Cleaning comes first so that the check sees the real target: "prompts/./inst.md" becomes
  // "prompts/inst.md", while "a/../../x" becomes "../x" and is refused. A bare "." would name the
  // home itself.
  const std::string cleaned = platform::CleanPath(trimmed);
  if (!platform::IsLocalPath(cleaned) || cleaned == ".") {
    return Fail(Errorf("{} {} must be a local relative path or an absolute path", key, Quote(trimmed)));
  }
  return materialiseInCodexHome(codexHome, cleaned, *resolved, key);
}

Result<platform::RootedDir> openVerifiedCodexHomeRoot(const std::string& codexHome, std::string_view key) {
  auto home = platform::RootedDir::Open(codexHome);
  if (!home) return Fail(Wrapf(home.error(), "open codex home {}", codexHome));
  if (auto st = verifyCodexHomeRoot(*home, codexHome, key); !st) return Fail(st.error());
  // Ownership of the open handle moves to the caller, which writes through the very directory that
  // was checked.
  return std::move(*home);
}

Status verifyCodexHomeRoot(const platform::RootedDir& home, const std::string& codexHome, std::string_view key) {
  auto opened = home.Stat();
  if (!opened) return Fail(Wrapf(opened.error(), "stat opened codex home {}", codexHome));
  auto named = platform::Lstat(codexHome);
  if (!named) return Fail(Wrapf(named.error(), "stat codex home {}", codexHome));
  // Tested before the identity comparison: a link has an id of its own and would otherwise be
  // reported as a replaced home.
  if (platform::IsLink(*named)) {
    return Fail(Errorf("codex home {} is a symlink; refusing to write {} through it", codexHome, key));
  }
  if (!platform::SameFile(*opened, *named)) {
    return Fail(Errorf("codex home {} was replaced while opening it; refusing to write {} through it", codexHome, key));
  }
  return {};
}

Status materialiseInCodexHome(const std::string& codexHome, const std::string& rel, const std::string& source,
                              std::string_view key) {
  auto home = openVerifiedCodexHomeRoot(codexHome, key);
  if (!home) return Fail(home.error());

  const std::string parent = platform::DirPath(rel);
  // A bare file name such as "inst.md" has the parent ".", which is the home itself and needs no
  // creation.
  if (parent != ".") {
    if (auto st = mkdirAllBelow(*home, parent, 0755); !st) {
      return Fail(Wrapf(st.error(), "create {} directory {}", key, parent));
    }
  }
  // Lstat and Remove act on the entry itself, so a link goes and its target stays. The entry has
  // to go because the exclusive create below fails on an existing name; a directory with content
  // fails to be removed and keeps its files.
  if (auto stale = home->Lstat(rel)) {
    if (auto st = home->Remove(rel); !st) return Fail(Wrapf(st.error(), "remove stale {} copy {}", key, rel));
  } else if (!platform::IsNotExist(stale.error())) {
    return Fail(Wrapf(stale.error(), "stat {} copy {}", key, rel));
  }

  // Opened before the destination is created, so an unreadable source leaves no empty copy behind.
  auto in = platform::OpenRegularFileForRead(source);
  if (!in) return Fail(Wrapf(in.error(), "open {} {}", key, source));
  auto out = home->CreateExclusive(rel, 0644);
  if (!out) return Fail(Wrapf(out.error(), "create {} copy {}", key, rel));
  // The bytes go through the open descriptor; this joined path only accompanies it as a name.
  const std::string dstName = platform::JoinPath({codexHome, rel});
  if (auto st = platform::CopyFdContent(*in, source, *out, dstName); !st) {
    return Fail(Wrapf(st.error(), "copy {} {} to {}", key, source, rel));
  }
  // The result of closing counts, since a delayed write error may show up only here.
  if (auto st = platform::CloseFd(*out, dstName); !st) return Fail(Wrapf(st.error(), "close {} copy {}", key, rel));
  return {};
}

}  // namespace kelm::daemon::execenv
