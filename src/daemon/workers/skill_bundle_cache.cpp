#include "daemon/workers/skill_bundle_cache.h"

#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/utf8.h"
#include "cli/skills/skill_bundle.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/remove_all.h"

namespace kelm::daemon {

namespace {

constexpr std::string_view kBundleFileName = "bundle.json";

bool usable(const SkillBundleCache* cache) { return cache != nullptr && !cache->root.empty(); }

// The hash directory of a bundle: bundlePath without "bundle.json".
std::string hashDir(const SkillBundleCache& cache, std::string_view workspaceID, std::string_view source,
                    std::string_view id, std::string_view hash) {
  return platform::JoinPath({cache.root, safeCacheSegment(workspaceID), safeCacheSegment(source),
                             safeCacheSegment(id), safeCacheSegment(hash)});
}

std::string refKey(std::string_view workspaceID, const SkillRefData& ref) {
  std::string key;
  key.reserve(workspaceID.size() + ref.Source.size() + ref.ID.size() + ref.Hash.size() + 3);
  key.append(workspaceID).push_back('\0');
  key.append(ref.Source).push_back('\0');
  key.append(ref.ID).push_back('\0');
  key.append(ref.Hash);
  return key;
}

Result<SkillData> decodeBundle(std::string_view text) {
  SkillData out;
  JSONReader r(text);
  if (auto st = ReadJSON(r, out); !st) return Fail(st.error());
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return out;
}

// Removes the temporary directory on every way out of Store; after a
// successful rename nothing is left there and the removal does nothing. It
// goes to the platform directly, not through the cache's replaceable
// removeAll, so a test that makes removeAll fail still sees it cleaned up.
struct tempDirGuard {
  std::string path;
  ~tempDirGuard() {
    if (!path.empty()) (void)platform::RemoveAll(path);
  }
};

}  // namespace

std::shared_ptr<SkillBundleCache> newSkillBundleCache(std::string root) {
  auto c = std::make_shared<SkillBundleCache>();
  c->root = std::move(root);
  c->rename = [](const std::string& from, const std::string& to) { return platform::Rename(from, to); };
  c->removeAll = [](const std::string& path) { return platform::RemoveAll(path); };
  return c;
}

std::string safeCacheSegment(std::string_view text) {
  if (text.empty()) return "_";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    char32_t r = d.rune;
    bool keep = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' ||
                r == '.' || r == '_';
    // An invalid byte decodes as U+FFFD with size 1, so it too becomes one "_".
    out.push_back(keep ? char(r) : '_');
    text.remove_prefix(d.size);
  }
  if (out == "." || out == "..") out.insert(out.begin(), '_');
  return out;
}

std::string bundlePath(const SkillBundleCache& cache, std::string_view workspaceID, std::string_view source,
                       std::string_view id, std::string_view hash) {
  return platform::JoinPath({hashDir(cache, workspaceID, source, id, hash), kBundleFileName});
}

bool safeSkillFilePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  // Slash rules on every host: these paths are the server's, not the
  // machine's.
  std::string cleaned = platform::PosixPathRules().Clean(path);
  if (cleaned != path || cleaned == ".") return false;
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

cli::Manifest skillBundleManifest(const SkillData& bundle) {
  cli::Bundle b{.ID = bundle.ID,
                .Source = bundle.Source,
                .Name = bundle.Name,
                .Description = bundle.Description,
                .Content = bundle.Content,
                .Files = {}};
  b.Files.reserve(bundle.Files.size());
  for (const auto& f : bundle.Files) b.Files.push_back(cli::File{.Path = f.Path, .Content = f.Content});
  return cli::BuildManifest(std::move(b));
}

bool validateSkillBundle(const SkillRefData& ref, const SkillData& bundle) {
  if (bundle.ID != ref.ID || bundle.Source != ref.Source) return false;
  if (bundle.Hash != ref.Hash || ref.FileCount != static_cast<int64_t>(bundle.Files.size())) return false;
  for (const auto& f : bundle.Files) {
    if (!safeSkillFilePath(f.Path)) return false;
  }
  cli::Manifest m = skillBundleManifest(bundle);
  if (m.Hash != ref.Hash) return false;
  return ref.SizeBytes <= 0 || ref.SizeBytes == m.SizeBytes;
}

std::shared_ptr<std::mutex> lockForKey(SkillBundleCache& cache, const std::string& key) {
  std::lock_guard l(cache.mu);
  auto& slot = cache.locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Status WithRefLock(SkillBundleCache* cache, std::string_view workspaceID, const SkillRefData& ref,
                   const std::function<Status()>& op) {
  if (cache == nullptr) return op();
  std::shared_ptr<std::mutex> m = lockForKey(*cache, refKey(workspaceID, ref));
  std::lock_guard l(*m);
  return op();
}

std::optional<SkillData> Load(SkillBundleCache* cache, std::string_view workspaceID, const SkillRefData& ref) {
  if (!usable(cache)) return std::nullopt;
  const std::string path = bundlePath(*cache, workspaceID, ref.Source, ref.ID, ref.Hash);
  // The cache lives in a directory agents can write to: a link planted at
  // the file's place is not followed (the read fails and the load misses).
  auto text = platform::ReadRegularFile(path, kSkillBundleFileLimit);
  if (!text) return std::nullopt;
  auto bundle = decodeBundle(*text);
  if (!bundle || !validateSkillBundle(ref, *bundle)) {
    // Only the file goes: the next load then misses without reading, and the
    // next store replaces the whole hash directory anyway.
    (void)platform::Remove(path);
    return std::nullopt;
  }
  return std::move(*bundle);
}

Status Store(SkillBundleCache* cache, std::string_view workspaceID, const SkillData& bundle) {
  if (!usable(cache)) return {};
  const std::string target = hashDir(*cache, workspaceID, bundle.Source, bundle.ID, bundle.Hash);
  const std::string idDir = platform::DirPath(target);

  auto tmp = platform::MkdirTemp(idDir, ".bundle-*");
  if (!tmp) {
    // First store of this skill in this workspace: make the chain and retry.
    if (auto st = platform::MkdirAll(idDir, 0755); !st) return st;
    tmp = platform::MkdirTemp(idDir, ".bundle-*");
    if (!tmp) return Fail(tmp.error());
  }
  tempDirGuard guard{*tmp};

  std::string data;
  AppendJSON(data, bundle);
  if (auto st = platform::WriteFile(platform::JoinPath({*tmp, kBundleFileName}), data, 0644); !st) return st;

  if (auto st = cache->removeAll(target); !st) return st;
  if (auto st = cache->rename(*tmp, target); !st) {
    if (!platform::IsExist(st.error())) return st;
    if (auto again = cache->removeAll(target); !again) return again;
    if (auto again = cache->rename(*tmp, target); !again) return again;
  }
  return {};
}

}  // namespace kelm::daemon
