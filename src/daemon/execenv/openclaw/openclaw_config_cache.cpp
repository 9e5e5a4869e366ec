/*
 * Saves one discovery result as a JSON file and decides on each read whether it may still be used.
 * A store takes the size and modification time of the program and the configuration, encodes them
 * with the result and renames the finished file into place. A load decodes that file, checks
 * version, members and age, then rebuilds the fingerprint from the path held in the entry and
 * compares. Both directions build the fingerprint through one function, but the JSON key names are
 * spelled separately in the writer and the decoder and must agree.
 */
#include "daemon/execenv/openclaw/openclaw_config_cache.h"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/config.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

// A cache file is a few hundred bytes plus the agent list; anything far
// larger is not ours.
constexpr std::size_t kCacheReadLimit = std::size_t(8) << 20;

// Names and order go into the fingerprint text itself, so adding, dropping or moving one makes
// entries already on disk miss even without a new version number.
constexpr const char* kEnvFingerprintNames[] = {"OPENCLAW_CONFIG_PATH", "OPENCLAW_HOME", "OPENCLAW_STATE_DIR",
                                                "CLAWDBOT_CONFIG_PATH", "CLAWDBOT_STATE_DIR", "HOME",
                                                "USERPROFILE"};

std::int64_t unixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A key renamed here but not in decodeEntry would read back as its default, so the comparison in
// loadOpenclawDiscoveryCache would fail.
nlohmann::ordered_json fingerprintJSON(const OpenclawDiscoveryFingerprint& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = f.Version;
  j["bin_path"] = f.BinPath;
  j["bin_size"] = f.BinSize;
  j["bin_mod_time_nano"] = f.BinModTimeNano;
  j["env"] = f.Env;
  j["config_path"] = f.ConfigPath;
  j["config_size"] = f.ConfigSize;
  j["config_mod_time_nano"] = f.ConfigModTimeNano;
  return j;
}

// Member readers that tell a wrong type from an absent member: a wrong type
// makes the whole file undecodable, as a typed decoder would.
bool readInt(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  // Absent and null both count as success and leave out at the caller's default; the checks in
  // loadOpenclawDiscoveryCache then judge that default.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // An unsigned value such as 9223372036854775808 would turn negative when read as int64, so it is
  // refused before the conversion.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
  out = it->get<std::int64_t>();
  return true;
}

bool cacheReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Refuses only malformed text and wrong types, not incomplete entries: "{}" decodes to an entry
// with version 0, which loadOpenclawDiscoveryCache then turns down.
std::optional<OpenclawDiscoveryCacheEntry> decodeEntry(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  OpenclawDiscoveryCacheEntry e;
  auto fp = doc->find("fingerprint");
  if (fp != doc->end() && !fp->is_null()) {
    if (!fp->is_object()) return std::nullopt;
    OpenclawDiscoveryFingerprint& f = e.Fingerprint;
    if (!readInt(*fp, "version", f.Version) || !cacheReadText(*fp, "bin_path", f.BinPath) ||
        !readInt(*fp, "bin_size", f.BinSize) || !readInt(*fp, "bin_mod_time_nano", f.BinModTimeNano) ||
        !cacheReadText(*fp, "env", f.Env) || !cacheReadText(*fp, "config_path", f.ConfigPath) ||
        !readInt(*fp, "config_size", f.ConfigSize) || !readInt(*fp, "config_mod_time_nano", f.ConfigModTimeNano)) {
      return std::nullopt;
    }
  }
  if (!readInt(*doc, "cached_at_nano", e.CachedAtNano) || !cacheReadText(*doc, "active_config_path", e.ActiveConfigPath) ||
      !cacheReadText(*doc, "agents_source", e.AgentsSource)) {
    return std::nullopt;
  }
  // Any JSON type is taken here and kept as text; decodeOpenclawCachedAgentsList is what insists
  // on an array or null.
  if (auto list = doc->find("agents_list"); list != doc->end()) e.AgentsList = ToJSON(*list);
  return e;
}

}  // namespace

std::string openclawProfileCacheDir(std::string_view profile, const Logger& logger) {
  auto dir = cli::ProfileDir(std::string(profile));
  if (!dir) {
    logger.Warn("execenv: openclaw discovery cache disabled; could not resolve profile dir",
                {{"profile", profile}, {"error", dir.error()}});
    // The empty string carries the disabled state onward: openclawDiscoveryCachePath maps it to an
    // empty path, on which a load misses and a store succeeds without writing.
    return "";
  }
  return *dir;
}

std::string openclawDiscoveryCachePath(std::string_view dir) {
  if (TrimSpace(dir).empty()) return "";
  return platform::JoinPath({dir, kOpenclawDiscoveryCacheFile});
}

std::string resolveOpenclawBinPath(std::string_view program) {
  std::string bin = program.empty() ? std::string("openclaw") : std::string(program);
#ifdef _WIN32
  constexpr char kSep = '\\';
#else
  constexpr char kSep = '/';
#endif
  // Only the platform's own separator counts, so "./openclaw" skips the lookup on POSIX, while on
  // Windows "tools/openclaw" still goes through it.
  if (bin.find(kSep) == std::string::npos) {
    if (auto found = platform::LookPath(bin)) return *found;
  }
  return bin;
}

std::string openclawDiscoveryEnvFingerprint() {
  std::string out;
  bool first = true;
  for (const char* name : kEnvFingerprintNames) {
    // An environment value cannot contain NUL, so no value can imitate the start of the next
    // entry, as one holding a line break could if lines were the separator. It is pushed as a char
    // because appending the literal "\0" would add nothing.
    if (!first) out.push_back('\0');
    first = false;
    out += name;
    out += '=';
    out += platform::Getenv(name);
  }
  return out;
}

// Neither file's content is read; size and modification time stand for it, which keeps the check
// cheap enough for every load. If either file cannot be examined there is no fingerprint, so a
// store writes nothing and a load misses.
Result<OpenclawDiscoveryFingerprint> buildOpenclawDiscoveryFingerprint(std::string_view program,
                                                                        const std::string& activeConfigPath) {
  std::string bin = resolveOpenclawBinPath(program);
  auto binInfo = platform::Stat(bin);
  if (!binInfo) return Fail(Wrap(binInfo.error(), "stat openclaw binary"));
  auto cfgInfo = platform::Stat(activeConfigPath);
  if (!cfgInfo) return Fail(Wrap(cfgInfo.error(), "stat openclaw active config"));
  OpenclawDiscoveryFingerprint f;
  f.Version = kOpenclawDiscoveryCacheVersion;
  f.BinPath = bin;
  f.BinSize = binInfo->size;
  f.BinModTimeNano = unixNano(binInfo->mtime);
  f.Env = openclawDiscoveryEnvFingerprint();
  f.ConfigPath = activeConfigPath;
  f.ConfigSize = cfgInfo->size;
  f.ConfigModTimeNano = unixNano(cfgInfo->mtime);
  return f;
}

std::optional<OpenclawDiscoveryCacheEntry> loadOpenclawDiscoveryCache(const std::string& cachePath,
                                                                      std::string_view program,
                                                                      std::chrono::system_clock::time_point now) {
  if (cachePath.empty()) return std::nullopt;
  auto text = platform::ReadFile(cachePath, kCacheReadLimit);
  if (!text) return std::nullopt;
  auto entry = decodeEntry(*text);
  if (!entry) return std::nullopt;
  // These checks need no file access, so they come before the fingerprint. A missing
  // cached_at_nano reads as 0 and is refused here.
  if (entry->Fingerprint.Version != kOpenclawDiscoveryCacheVersion || entry->ActiveConfigPath.empty() ||
      !entry->AgentsList || entry->CachedAtNano <= 0) {
    return std::nullopt;
  }
  // Compared in nanoseconds so that both bounds are exact.
  std::int64_t age = unixNano(now) - entry->CachedAtNano;
  // An age of exactly 60000000000 passes and 60000000001 misses; cut to whole seconds, 60.9 s
  // would still count as 60. A negative age means the stamp lies ahead of now, and -1000000000 is
  // the lowest accepted.
  if (age < -std::chrono::nanoseconds(kOpenclawDiscoveryCacheFutureSkew).count() ||
      age > std::chrono::nanoseconds(kOpenclawDiscoveryCacheTTL).count()) {
    return std::nullopt;
  }
  // The program comes from the caller and the configuration path from the entry, so asking for
  // another program misses through BinPath, and a configuration deleted since the store misses
  // because the build fails.
  auto current = buildOpenclawDiscoveryFingerprint(program, entry->ActiveConfigPath);
  if (!current || !(*current == entry->Fingerprint)) return std::nullopt;
  return entry;
}

Status storeOpenclawDiscoveryCache(const std::string& cachePath, std::string_view program,
                                   const std::string& activeConfigPath,
                                   const std::optional<std::vector<nlohmann::json>>& agents,
                                   std::string_view agentsSource, std::chrono::system_clock::time_point now) {
  if (cachePath.empty() || activeConfigPath.empty()) return {};
  auto fp = buildOpenclawDiscoveryFingerprint(program, activeConfigPath);
  if (!fp) return Fail(fp.error());

  // Absent agents are stored as null and an empty vector as [], yet decodeOpenclawCachedAgentsList
  // returns an empty list for both.
  nlohmann::json list = nullptr;
  if (agents) list = nlohmann::json::array_t(agents->begin(), agents->end());
  auto listText = kelm::MarshalJSON(list);
  if (!listText) return Fail(Wrap(listText.error(), "marshal openclaw agents list"));

  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["fingerprint"] = fingerprintJSON(*fp);
  entry["cached_at_nano"] = unixNano(now);
  entry["active_config_path"] = activeConfigPath;
  entry["agents_list"] = RawOrderedJSON(*listText);
  entry["agents_source"] = std::string(agentsSource);
  auto data = kelm::MarshalJSON(entry);
  if (!data) return Fail(Wrap(data.error(), "marshal openclaw discovery cache"));

  std::string dir = platform::DirPath(cachePath);
  if (auto st = platform::MkdirAll(dir, 0700); !st) return Fail(Wrap(st.error(), "create openclaw discovery cache dir"));

  // A name of our own beside the cache file; a clash with another store's
  // name is retried with a fresh random part.
  std::string tmpPath;
  // Placeholder value only; the first pass of the loop overwrites it.
  Result<platform::NewFile> file = Fail(Errorf("no attempt"));
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Eight random bytes give sixteen hex digits after the dot. The file sits in the cache's own
    // directory because a rename can replace the target in one step only within one file system.
    tmpPath = platform::JoinPath({dir, std::string(kOpenclawDiscoveryCacheFile) + "." + HexEncode(RandomBytes(8))});
    file = platform::NewFile::CreateExclusive(tmpPath, 0600);
    if (file) break;
    auto* pe = As<platform::PathError>(file.error());
    // Only a name clash is worth another try; other failures end the loop at once. After sixteen
    // clashes the last error is reported below.
    if (pe == nullptr || pe->code() != EEXIST) break;
  }
  if (!file) return Fail(Wrap(file.error(), "create openclaw discovery cache temp"));
  // Declared only once the file was created, so it cannot delete another store's file. It covers
  // each later return; after a successful rename the name is gone and the failed removal is
  // ignored. The error paths close the file first, since Windows may refuse to delete an open one.
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { (void)platform::Remove(path); }
  } cleanup{tmpPath};

  // On POSIX the umask can strip bits from the mode given at creation; this sets it exactly.
  if (auto st = file->Chmod(0600); !st) {
    (void)file->Close();
    return Fail(Wrap(st.error(), "chmod openclaw discovery cache temp"));
  }
  if (auto st = file->Write(*data); !st) {
    (void)file->Close();
    return Fail(Wrap(st.error(), "write openclaw discovery cache temp"));
  }
  // Some write errors surface only at close, so its result is checked before the rename, and a
  // failure leaves the previous cache file in place.
  if (auto st = file->Close(); !st) return Fail(Wrap(st.error(), "close openclaw discovery cache temp"));
  if (auto st = platform::Rename(tmpPath, cachePath); !st) return Fail(Wrap(st.error(), "commit openclaw discovery cache"));
  return {};
}

Result<std::vector<nlohmann::json>> decodeOpenclawCachedAgentsList(std::string_view raw) {
  if (raw.empty()) return Fail(Errorf("empty cached agents list"));
  auto doc = ParseJSON(raw);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return std::vector<nlohmann::json>{};
  if (!doc->is_array()) {
    return Fail(Errorf("cached agents list is a JSON {}, not an array", doc->type_name()));
  }
  // Elements are passed on unchecked, so a list such as [1, "a"] succeeds and the caller must test
  // each element's type.
  return std::vector<nlohmann::json>(doc->begin(), doc->end());
}

}  // namespace kelm::daemon::execenv
