/*
 * Decides whether a task's models cache may stay, by binding it to a SHA-256 fingerprint of the
 * shared configuration. syncCodexModelsCache computes the fingerprint and compares it with the one
 * stored beside the cache: a match keeps the cache, anything else removes it. The new binding is
 * written last, so a step that fails earlier leaves no fresh fingerprint behind, and the error
 * goes to the caller.
 */
#include "daemon/execenv/codex/codex_models_cache.h"

#include <optional>

#include "base/hash.h"
#include "base/strings.h"
#include "daemon/execenv/codex/codex_home.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/toml/toml_decode.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {

// A binding holds 64 hex digits and a line feed; anything near this is not
// one.
constexpr size_t kBindingReadLimit = 64 << 10;

// The length in front of the content keeps neighbouring records apart: content "ab" adds the name,
// a zero byte, "2", a zero byte and "ab".
void addRecord(Sha256Hasher& h, std::string_view name, std::string_view content) {
  h.Update(name);
  // The length is given because a view made from the literal alone would end at the zero byte and
  // be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(std::to_string(content.size()));
  h.Update(std::string_view("\0", 1));
  h.Update(content);
}

}  // namespace

// The order of the files and the record format are part of the result. Changing either alters the
// fingerprints, so existing bindings stop matching and their caches are discarded.
Result<std::string> codexModelsCacheConfigFingerprint(const std::string& sharedCodexHome) {
  Sha256Hasher h;
  std::optional<std::string> configToml;
  for (std::string_view name : {std::string_view("config.json"), std::string_view("config.toml")}) {
    const std::string path = platform::JoinPath({sharedCodexHome, name});
    auto data = platform::ReadFile(path);
    if (!data) {
      if (!platform::IsNotExist(data.error())) {
        return Fail(Wrapf(data.error(), "read codex model cache config {}", path));
      }
      h.Update(name);
      // Nine bytes: a zero byte, seven letters and a zero byte. An empty file is hashed with the
      // length "0" instead, so missing and empty stay distinct.
      h.Update(std::string_view("\0missing\0", 9));
      continue;
    }
    addRecord(h, name, *data);
    if (name == "config.toml") configToml = std::move(*data);
  }
  if (configToml && !configToml->empty()) {
    const std::string path = platform::JoinPath({sharedCodexHome, "config.toml"});
    auto value = tomlStringAt(*configToml, {"model_catalog_json"});
    if (!value) return Fail(Wrapf(value.error(), "parse codex model cache config {}", path));
    // An absent key and a blank value are treated alike and add no record.
    std::string_view catalog = *value ? TrimSpace(**value) : std::string_view();
    if (!catalog.empty()) {
      auto resolved = resolveCodexConfigPath(catalog, sharedCodexHome, "model_catalog_json");
      if (!resolved) return Fail(resolved.error());
      // The catalog's content is hashed, so editing it changes the fingerprint even when
      // config.toml stays the same. A missing catalog is an error, unlike a missing config file.
      auto data = platform::ReadFile(*resolved);
      if (!data) return Fail(Wrapf(data.error(), "read model_catalog_json {}", *resolved));
      addRecord(h, "model_catalog_json", *data);
    }
  }
  return h.HexSum();
}

Result<CodexModelsCacheBinding> readCodexModelsCacheBinding(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info) {
    if (platform::IsNotExist(info.error())) return CodexModelsCacheBinding{};
    return Fail(Wrapf(info.error(), "stat codex models cache binding {}", path));
  }
  // A link or directory here is removed and not followed; the result then equals having no
  // binding.
  if (!info->IsRegular()) {
    if (auto st = platform::RemoveAll(path); !st) {
      return Fail(Wrapf(st.error(), "remove non-regular codex models cache binding {}", path));
    }
    return CodexModelsCacheBinding{};
  }
  auto data = platform::ReadRegularFile(path, kBindingReadLimit);
  if (!data) return Fail(Wrapf(data.error(), "read codex models cache binding {}", path));
  // Trimming removes the line feed the writer adds. An empty file counts as present but matches no
  // fingerprint.
  return CodexModelsCacheBinding{std::string(TrimSpace(*data)), true};
}

Status writeCodexModelsCacheBinding(const std::string& path, std::string_view fingerprint) {
  // The exclusive write below needs the path to be free.
  if (auto st = platform::RemoveAll(path); !st) {
    return Fail(Wrapf(st.error(), "remove prior codex models cache binding {}", path));
  }
  std::string content(fingerprint);
  content += '\n';
  if (auto st = platform::WriteFileExclusive(path, content, 0644); !st) {
    const auto* pe = As<platform::PathError>(st.error());
    std::string_view step = "write";
    // A failed open is worded as "create", since the file is new at this point.
    if (pe != nullptr && pe->op() == "open") step = "create";
    if (pe != nullptr && pe->op() == "close") step = "close";
    return Fail(Wrapf(st.error(), "{} codex models cache binding {}", step, path));
  }
  return {};
}

Status syncCodexModelsCache(const std::string& codexHome, const std::string& sharedCodexHome, bool homeIsNew) {
  auto fingerprint = codexModelsCacheConfigFingerprint(sharedCodexHome);
  if (!fingerprint) return Fail(fingerprint.error());
  const std::string bindingPath = platform::JoinPath({codexHome, kCodexModelsCacheBindingFile});
  auto binding = readCodexModelsCacheBinding(bindingPath);
  if (!binding) return Fail(binding.error());

  const std::string cache = platform::JoinPath({codexHome, kCodexModelsCacheFile});
  auto cacheInfo = platform::Lstat(cache);
  if (!cacheInfo && !platform::IsNotExist(cacheInfo.error())) {
    return Fail(Wrapf(cacheInfo.error(), "stat codex models cache {}", cache));
  }
  const bool cacheExists = cacheInfo.has_value();

  // A match leaves the binding unwritten and accepts a missing cache; only a cache that is not a
  // regular file is removed.
  if (binding->present && binding->fingerprint == *fingerprint) {
    if (cacheExists && !cacheInfo->IsRegular()) {
      if (auto st = platform::RemoveAll(cache); !st) {
        return Fail(Wrapf(st.error(), "remove non-regular codex models cache {}", cache));
      }
    }
    return {};
  }
  if (cacheExists) {
    if (auto st = platform::RemoveAll(cache); !st) {
      return Fail(Wrapf(st.error(), "remove unbound codex models cache {}", cache));
    }
  }
  // Only a brand-new home takes the shared cache: an existing home's cache
  // (or its absence) belongs to the task, and a changed configuration must
  // not bring back a cache made for another one.
  if (homeIsNew && !binding->present && !cacheExists) {
    const std::string shared = platform::JoinPath({sharedCodexHome, kCodexModelsCacheFile});
    if (auto st = seedCopiedFile(shared, cache); !st) return Fail(Wrap(st.error(), "seed codex models cache"));
  }
  return writeCodexModelsCacheBinding(bindingPath, *fingerprint);
}

}  // namespace kelm::daemon::execenv
