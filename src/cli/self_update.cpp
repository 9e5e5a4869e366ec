/*
 * Replaces the installed executable with a published release build, and also compares versions,
 * finds the program's own path and recognises Homebrew installs. An update runs one way: tag to
 * release JSON, to the archive and checksum manifest entries, to both downloads, to the SHA-256
 * check, to the binary unpacked in memory, to a temporary file that is renamed into place. A
 * failing step ends the update with an error that reaches the caller as a Result or Status. The
 * path found by Resolve is kept for the life of the process, and the replaced image stays beside
 * the new one as "<path>.old" until a later cleanup.
 */
#include "cli/self_update.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json.h"

#include "base/gofmt.h"
#include "base/hash.h"
#include "cli/text_helpers.h"
#include "cli/zip_reader.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/real_path.h"

#if defined(__linux__)
#include <limits.h>
#include <unistd.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#endif

namespace kelm::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr Duration kReleaseAPITimeout = 10s;
// Stands in when the caller's timeout is zero or negative. The manifest and the archive are
// fetched separately, so each may use the full time.
constexpr Duration kDefaultDownloadTimeout = 120s;
// Bounds on what is held in memory: a release answer, a download, and the
// unpacked executable. Far above any real release, low enough that a broken
// or hostile feed cannot exhaust memory.
constexpr size_t kMaxReleaseJSONBytes = size_t(16) << 20;
constexpr size_t kMaxDownloadBytes = size_t(512) << 20;
constexpr size_t kMaxUnpackedBytes = size_t(1) << 30;
// A manifest line above this size fails the whole parse instead of being skipped.
constexpr size_t kMaxManifestLine = 64 * 1024;

// A prefix alone proves nothing, since /usr/local also holds hand-installed programs.
// MatchKnownBrewPrefix therefore wants "/Cellar/" right behind it.
constexpr std::string_view kKnownBrewPrefixes[] = {"/opt/homebrew", "/usr/local", "/home/linuxbrew/.linuxbrew"};

// An unset variable and a blank one both give "", which callers read as "no override". Trailing
// slashes go because callers add their own: a value ending in "/api//" comes back ending in
// "/api".
std::string envBaseURL(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return "";
  std::string s(TrimSpace(v));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The fields are views into s, so the text behind s must outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isASCIISpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isASCIISpace(s[j])) ++j;
    // After trailing white space j equals i, and this test keeps an empty field out of the result.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The version's three parts, shape-checked; nullopt when the shape is wrong.
std::optional<std::array<std::string_view, 3>> releaseVersionParts(std::string_view version) {
  std::string_view s = TrimSpace(version);
  if (s.starts_with('v')) s.remove_prefix(1);
  // The second trim accepts space after the prefix, so "v 1.2.3" has the same parts as "1.2.3".
  s = TrimSpace(s);
  std::array<std::string_view, 3> parts;
  size_t n = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // The count is tested before the write below, so a fourth part is refused instead of running
    // past the array. "1..2" fails here too, on its empty middle part, and "1.2." on its empty
    // last one.
    if (n == 3 || part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    parts[n++] = part;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // Reached with fewer than three parts, as for "1.2".
  if (n != 3) return std::nullopt;
  return parts;
}

// path.Base: the last element, trailing slashes ignored.
std::string_view baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // For "dist/kelm/" the slash at the end is already gone, so this finds the one before "kelm".
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Error notFoundInArchive(std::string_view exe_name) {
  return Errorf("binary {} not found in archive", Quote(exe_name));
}

Error errnoError(std::string op, std::string path, int err) {
  return platform::MakePathError(std::move(op), std::move(path), err);
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return Errorf("rename {} {}: {}", from, to, platform::ErrnoText(err));
}

Status renameFile(const std::string& from, const std::string& to) {
  // errno is read straight after the failed rename, before another library call can change it.
  if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(renameError(from, to, errno));
  return {};
}

net::ClientOptions httpOptions(Duration timeout) {
  net::ClientOptions opts;
  opts.timeout = timeout;
  return opts;
}

// ---- tar ---------------------------------------------------------------------

constexpr size_t kTarBlock = 512;

Error tarError(std::string_view text) { return Wrap(Errorf("{}", text), "tar reader"); }

// A tar text field that fills its whole width has no terminating NUL, so the field's own size is
// the fallback end.
std::string_view cString(std::string_view field) {
  size_t nul = field.find('\0');
  return nul == std::string_view::npos ? field : field.substr(0, nul);
}

// A numeric header field: octal text, or base-256 when the high bit of the
// first byte is set (large sizes written by GNU tar).
std::optional<uint64_t> tarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    uint64_t v = 0;
    for (size_t i = 0; i < field.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(field[i]);
      // The top bit of the first byte is the base-256 marker and not part of the number.
      if (i == 0) b &= 0x7f;
      // The shift below would push the top eight bits out, so a value that already uses them is
      // reported as unreadable instead of being cut.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | b;
    }
    return v;
  }
  std::string_view s = cString(field);
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
  // A blank field counts as zero.
  if (s.empty()) return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  // The whole field must be octal digits: "00000001750" gives 1000, while a stray 8 or letter
  // stops the scan early and is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Expects at least kTarBlock bytes. The stored sum was taken with its own eight bytes, 148 to 155,
// set to spaces, so they are counted as spaces here, and the other bytes as unsigned values.
bool tarChecksumOK(std::string_view h) {
  auto want = tarNumber(h.substr(148, 8));
  if (!want) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    sum += (i >= 148 && i < 156) ? uint64_t(' ') : uint64_t(static_cast<unsigned char>(h[i]));
  }
  return sum == *want;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> paxPath(std::string_view data) {
  std::optional<std::string> path;
  while (!data.empty()) {
    // A record is "<len> <key>=<value>\n", where len counts the whole record, its own digits and
    // the newline included. In "17 path=bin/kelm\n" the space is at 2, so the 14 bytes after it
    // are the record text.
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    size_t len = 0;
    auto [p, ec] = std::from_chars(data.data(), data.data() + sp, len);
    // A malformed record ends the walk and keeps a path found before it. The test against sp + 1
    // keeps the subtraction below from wrapping and makes sure the loop moves forward.
    if (ec != std::errc() || p != data.data() + sp || len <= sp + 1 || len > data.size()) break;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (rec.ends_with('\n')) rec.remove_suffix(1);
    // A later "path" record overrides an earlier one.
    if (rec.starts_with("path=")) path = std::string(rec.substr(5));
    data.remove_prefix(len);
  }
  return path;
}

Result<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and check the gzip trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(Errorf("gzip: cannot initialise"));
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // zlib counts input in a uInt. An archive fetched by fetchURLBytes is at most kMaxDownloadBytes,
  // which fits, so the input can be handed over in one piece.
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[1 << 16];
  Error err;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Tested after each chunk, so the output passes the limit by at most one 64 KiB buffer before
    // unpacking stops.
    if (out.size() > kMaxUnpackedBytes) {
      err = Errorf("gzip: archive unpacks to more than {} bytes", kMaxUnpackedBytes);
      break;
    }
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members form one stream.
      if (zs.avail_in == 0) break;
      // The reset keeps the input position, so the next member is read from where the last one
      // ended. Leftover bytes that are not a gzip member therefore make the unpacking fail.
      if (inflateReset(&zs) != Z_OK) {
        err = Errorf("gzip: invalid header");
        break;
      }
      continue;
    }
    // No progress and no input left means the data ended before the stream did. Empty input ends
    // here as well.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = Errorf("unexpected EOF");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = Errorf("gzip: {}", zs.msg ? zs.msg : "invalid data");
      break;
    }
  }
  // The loop is left by break alone, so zlib's state is released on success and on failure.
  inflateEnd(&zs);
  if (err) return Fail(err);
  return out;
}

}  // namespace

// ---- platform names and addresses ---------------------------------------------

std::string_view hostReleaseOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view hostReleaseArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Takes the target's system and not the host's, because the name is looked up inside the archive
// built for that target.
std::string releaseExecutableName(std::string_view os) { return os == "windows" ? "kelm.exe" : "kelm"; }

std::string releaseAPIBaseURL() {
  std::string base = envBaseURL("KELM_RELEASE_API_BASE_URL");
  return base.empty() ? std::string(kDefaultReleaseAPIBaseURL) : base;
}

std::string releaseDownloadBaseURL() { return envBaseURL("KELM_RELEASE_DOWNLOAD_BASE_URL"); }

std::string releaseAssetDownloadURL(std::string_view asset_name, std::string_view tag,
                                    std::string_view browser_download_url) {
  // With an override the address is built as base/tag/asset and the feed's own address is ignored.
  // Without one the feed's address is used unchanged.
  std::string base = releaseDownloadBaseURL();
  if (base.empty()) return std::string(browser_download_url);
  return fmt::format("{}/{}/{}", base, PathEscape(normalizeReleaseTag(tag)), PathEscape(asset_name));
}

// Can be applied twice without harm: "1.2.3" and " v1.2.3 " both become "v1.2.3". An empty tag
// becomes "v".
std::string normalizeReleaseTag(std::string_view tag) {
  std::string_view t = TrimSpace(tag);
  if (t.starts_with('v')) return std::string(t);
  return "v" + std::string(t);
}

// ---- versions ----------------------------------------------------------------

std::optional<ReleaseVersion> parseReleaseVersion(std::string_view version) {
  auto parts = releaseVersionParts(version);
  if (!parts) return std::nullopt;
  uint64_t v[3];
  for (size_t i = 0; i < 3; ++i) {
    std::string_view p = (*parts)[i];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    // The digits were checked before, so what fails here is a part too large for 64 bits.
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  return ReleaseVersion{v[0], v[1], v[2]};
}

// Tests the shape alone: three runs of digits of any length. A part too large for 64 bits passes
// here, though parseReleaseVersion returns nullopt for it.
bool IsReleaseVersion(std::string_view version) { return releaseVersionParts(version).has_value(); }

bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  auto c = parseReleaseVersion(candidate);
  auto cur = parseReleaseVersion(current);
  // If either version has no three-number form, such as a build with a suffix, the answer is false
  // and no update is indicated.
  if (!c || !cur) return false;
  return *c > *cur;
}

// ---- assets ------------------------------------------------------------------

std::string releaseArchiveExtension(std::string_view os) { return os == "windows" ? "zip" : "tar.gz"; }

std::vector<std::string> releaseAssetCandidates(std::string_view tag, std::string_view os,
                                                std::string_view arch) {
  std::string_view version = TrimSpace(tag);
  if (version.starts_with('v')) version.remove_prefix(1);
  std::string ext = releaseArchiveExtension(os);
  // The order is the order of preference. For v1.2.3 on linux/amd64 the names are
  // "kelm-cli-1.2.3-linux-amd64.tar.gz" and then "kelm_linux_amd64.tar.gz".
  return {fmt::format("kelm-cli-{}-{}-{}.{}", version, os, arch, ext), fmt::format("kelm_{}_{}.{}", os, arch, ext)};
}

Result<GitHubReleaseAsset> findReleaseAsset(const std::vector<GitHubReleaseAsset>& assets,
                                            std::string_view tag, std::string_view os,
                                            std::string_view arch) {
  std::vector<std::string> names = releaseAssetCandidates(tag, os, arch);
  // Names form the outer loop so that the preferred name wins even when the feed lists the other
  // one first.
  for (const std::string& name : names) {
    for (const GitHubReleaseAsset& a : assets) {
      if (a.Name == name) return a;
    }
  }
  return Fail(Errorf("no matching release asset for {}/{} (tried: {})", os, arch, fmt::join(names, ", ")));
}

// A release without a manifest is an error, so updateBinaryFromRelease stops there instead of
// installing something it cannot check.
Result<GitHubReleaseAsset> findChecksumManifestAsset(const std::vector<GitHubReleaseAsset>& assets) {
  for (const GitHubReleaseAsset& a : assets) {
    if (a.Name == kChecksumManifestName) return a;
  }
  return Fail(Errorf("checksum manifest {} not present in release", Quote(kChecksumManifestName)));
}

// ---- checksums -----------------------------------------------------------------

Result<std::string> parseChecksumManifest(std::string_view manifest, std::string_view asset_name) {
  std::string_view rest = manifest;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack its newline; the rest is then used up and the loop ends.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The length is tested before trimming and before the name is compared, so an overlong comment
    // line ahead of the wanted entry also fails the parse.
    if (line.size() > kMaxManifestLine) {
      return Fail(Wrap(Errorf("line longer than {} bytes", kMaxManifestLine), "read checksum manifest"));
    }
    line = TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> fields = splitFields(line);
    // A line holds the digest first and the file name second. The name must match exactly, the
    // first match wins, and further fields are ignored.
    if (fields.size() >= 2 && fields[1] == asset_name) return lowerASCII(fields[0]);
  }
  return Fail(Errorf("checksum for {} not found in manifest", Quote(asset_name)));
}

Status verifyAssetSHA256(std::string_view data, std::string_view expected, std::string_view asset_name) {
  if (expected.empty()) return Fail(Errorf("empty expected checksum for {}", Quote(asset_name)));
  std::string got = Sha256Hex(data);
  // Only the expected side is lowered, so the comparison relies on Sha256Hex giving lower-case
  // digits.
  if (lowerASCII(expected) != got) {
    return Fail(Errorf("checksum mismatch for {}: expected {}, got {}", Quote(asset_name), expected, got));
  }
  return {};
}

// ---- the feed ------------------------------------------------------------------

Result<GitHubRelease> decodeGitHubRelease(std::string_view json) {
  auto parsed = ParseJSON(json);
  if (!parsed) return Fail(parsed.error());
  nlohmann::json j = std::move(*parsed);
  if (!j.is_object()) return Fail(Errorf("release answer is not a JSON object"));
  // Copies an optional text member. A missing or null member leaves *out as it was, while another
  // type is an error, so a feed of the wrong shape is reported instead of read as empty.
  auto text = [&](const nlohmann::json& obj, const char* key, std::string* out) -> Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Errorf("release member {} is not a string", Quote(key)));
    *out = it->get<std::string>();
    return {};
  };
  GitHubRelease r;
  if (auto s = text(j, "tag_name", &r.TagName); !s) return Fail(s.error());
  if (auto s = text(j, "html_url", &r.HTMLURL); !s) return Fail(s.error());
  auto assets = j.find("assets");
  // A missing or null list is accepted as no assets. The update then fails later, in
  // findReleaseAsset, with the names it looked for.
  if (assets != j.end() && !assets->is_null()) {
    if (!assets->is_array()) return Fail(Errorf("release member \"assets\" is not a list"));
    for (const nlohmann::json& a : *assets) {
      // A null element becomes an asset with no name set, which keeps the list's length and
      // positions.
      if (a.is_null()) {
        r.Assets.emplace_back();
        continue;
      }
      if (!a.is_object()) return Fail(Errorf("release asset is not a JSON object"));
      GitHubReleaseAsset asset;
      if (auto s = text(a, "name", &asset.Name); !s) return Fail(s.error());
      if (auto s = text(a, "browser_download_url", &asset.BrowserDownloadURL); !s) return Fail(s.error());
      r.Assets.push_back(std::move(asset));
    }
  }
  return r;
}

namespace {

// path must begin with "/", because a base address taken from the environment has had its trailing
// slashes removed.
Result<GitHubRelease> fetchRelease(const Context& ctx, const std::string& path) {
  net::Client client(httpOptions(kReleaseAPITimeout));
  net::Request req;
  req.url = releaseAPIBaseURL() + path;
  req.headers.Set("Accept", "application/vnd.github+json");
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    // The status is copied first so that the message does not depend on the response after Close.
    int status = resp->status;
    resp->Close();
    return Fail(Errorf("release API returned {}", status));
  }
  auto body = resp->ReadAll(kMaxReleaseJSONBytes);
  // Closed before the body is checked, so a failed read releases the response too.
  resp->Close();
  if (!body) return Fail(body.error());
  return decodeGitHubRelease(*body);
}

}  // namespace

Result<GitHubRelease> FetchLatestRelease(const Context& ctx) {
  return fetchRelease(ctx, "/repos/tevalon/kelm/releases/latest");
}

// Uses the tag as given. Callers put it through normalizeReleaseTag first, as
// updateBinaryFromRelease does.
Result<GitHubRelease> fetchReleaseByTag(const Context& ctx, std::string_view tag) {
  return fetchRelease(ctx, "/repos/tevalon/kelm/releases/tags/" + PathEscape(tag));
}

Duration updateDownloadTimeoutOrDefault(Duration timeout) {
  return timeout <= Duration::zero() ? kDefaultDownloadTimeout : timeout;
}

// Returns the whole body in memory, up to kMaxDownloadBytes. A status other than 200 is an error,
// so an error page is not taken for an archive or a manifest.
Result<std::string> fetchURLBytes(const Context& ctx, std::string_view url, Duration timeout) {
  net::Client client(httpOptions(updateDownloadTimeoutOrDefault(timeout)));
  net::Request req;
  req.url = std::string(url);
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    int status = resp->status;
    resp->Close();
    return Fail(Errorf("HTTP {} from {}", status, url));
  }
  auto body = resp->ReadAll(kMaxDownloadBytes);
  resp->Close();
  if (!body) return Fail(body.error());
  return std::move(*body);
}

// ---- archives ------------------------------------------------------------------

Result<std::string> extractBinaryFromZip(std::string_view archive, std::string_view exe_name) {
  auto zr = ZipReader::Open(archive);
  if (!zr) return Fail(Wrap(zr.error(), "zip reader"));
  for (const ZipEntry& e : zr->Entries()) {
    // The folder inside the archive does not matter: "kelm-1.2.3/kelm" matches "kelm". The slash
    // test comes first because baseName would drop the slash and let a directory "kelm/" match.
    if (e.name.ends_with('/') || baseName(e.name) != exe_name) continue;
    if (e.madeBy == kZipMadeByUnix) {
      // Unix modes sit in the high half; a directory or a link is not the
      // executable, whatever it is called.
      uint32_t type = (e.externalAttrs >> 16) & 0170000;
      if (type == 0040000 || type == 0120000) continue;
    }
    auto data = zr->Read(e, kMaxUnpackedBytes);
    // A matching entry that cannot be read ends the search; later entries of the same name are not
    // tried.
    if (!data) return Fail(Wrap(data.error(), "read binary"));
    return std::move(*data);
  }
  return Fail(notFoundInArchive(exe_name));
}

// Walks the unpacked tar block by block, with rest as the part not yet read. Records that carry a
// long name set long_name, which the next ordinary entry uses up. The first regular file with the
// wanted base name is returned.
Result<std::string> extractBinaryFromTarGz(std::string_view archive, std::string_view exe_name) {
  auto tar = gunzip(archive);
  if (!tar) return Fail(Wrap(tar.error(), "gzip reader"));
  std::string_view rest = *tar;
  std::optional<std::string> long_name;
  while (true) {
    if (rest.size() < kTarBlock) {
      // A stream that simply stops after the last entry is accepted, as
      // common readers do; a cut inside a header is not.
      if (rest.empty()) break;
      return Fail(tarError("unexpected EOF"));
    }
    std::string_view h = rest.substr(0, kTarBlock);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;  // end-of-archive block
    if (!tarChecksumOK(h)) return Fail(tarError("invalid tar header"));
    auto size = tarNumber(h.substr(124, 12));
    if (!size) return Fail(tarError("invalid tar header"));
    char type = h[156];
    rest.remove_prefix(kTarBlock);
    // Entry data is filled up to whole blocks: 1000 bytes take (1000 + 511) / 512 = 2 blocks, so
    // 1024.
    uint64_t padded = (*size + kTarBlock - 1) / kTarBlock * kTarBlock;
    // The size is compared first because padded can wrap round for a size near the 64-bit limit.
    // The data must be there in full, but the last entry may lack its padding, which is why the
    // step below is capped at what remains.
    if (*size > rest.size() || padded > rest.size() + kTarBlock) return Fail(tarError("unexpected EOF"));
    std::string_view data = rest.substr(0, size_t(*size));
    rest.remove_prefix(std::min<size_t>(size_t(padded), rest.size()));

    if (type == 'L') {  // GNU long name of the next entry
      // The stored name may end in a NUL, which must not become part of it.
      long_name = std::string(cString(data));
      continue;
    }
    if (type == 'x') {  // pax header of the next entry
      // A pax path replaces a name from an earlier record, while a pax header without a path
      // leaves that name in place.
      if (auto p = paxPath(data)) long_name = std::move(p);
      continue;
    }
    // Global headers and long link names do not name the next file. Their data is already passed,
    // and a pending long_name is kept.
    if (type == 'g' || type == 'K') continue;

    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      // A moved-from optional still counts as set, so without the reset the following entries
      // would get this name as well.
      long_name.reset();
    } else {
      std::string_view prefix = cString(h.substr(345, 155));
      std::string_view base = cString(h.substr(0, 100));
      // The prefix field is used only with the ustar mark, because older headers give those bytes
      // no such meaning. Prefix "dist" and name "kelm" give "dist/kelm".
      bool ustar = h.substr(257, 5) == "ustar";
      name = (ustar && !prefix.empty()) ? std::string(prefix) + "/" + std::string(base) : std::string(base);
    }
    // Only a regular file can be the executable: links and directories that
    // bear its name are skipped.
    bool regular = type == '0' || type == '\0' || type == '7';
    if (!regular || name.ends_with('/') || baseName(name) != exe_name) continue;
    // Copied out, because data points into the unpacked tar, which is gone after the return.
    return std::string(data);
  }
  return Fail(notFoundInArchive(exe_name));
}

// ---- installing ------------------------------------------------------------------

Status replaceBinary(const std::string& new_path, const std::string& target) {
  // The running file is moved aside because Windows lets a running image be renamed but not
  // overwritten. An older leftover is removed first, since rename there fails if the destination
  // exists. Both paths must be on one filesystem.
  const std::string old = target + ".old";
  (void)std::remove(old.c_str());
  // If this fails, the target is still in place. Once it succeeds, nothing exists under the target
  // name until the next rename.
  if (auto s = renameFile(target, old); !s) return Fail(Wrap(s.error(), "move running binary aside"));
  auto install = renameFile(new_path, target);
  if (install) return {};
  auto restore = renameFile(old, target);
  // With both renames failed, the former executable remains under the ".old" name, so the message
  // carries both causes.
  if (!restore) {
    return Fail(WrapWithText(install.error(), fmt::format("install new binary: {} (and failed to restore: {})",
                                                          install.error().Message(), restore.error().Message())));
  }
  return Fail(Wrap(install.error(), "install new binary"));
}

namespace {

// A new file "kelm-update-<random>" in dir holding data. Removed again when
// writing it fails.
Result<std::string> writeTempExecutable(const std::string& dir, std::string_view data) {
  std::string path;
  std::FILE* f = nullptr;
  // Only a name that is already taken leads to another try with new random bytes. Other errors,
  // such as a missing directory, return at once.
  for (int attempt = 0; attempt < 16 && f == nullptr; ++attempt) {
    path = (fs::path(dir) / ("kelm-update-" + HexEncode(RandomBytes(8)))).string();
    // "x": fail rather than write into a file that is already there.
    f = std::fopen(path.c_str(), "wbx");
    if (f == nullptr && errno != EEXIST) return Fail(Wrap(errnoError("open", path, errno), "create temp file"));
  }
  if (f == nullptr) return Fail(Wrap(errnoError("open", path, EEXIST), "create temp file"));
  size_t written = std::fwrite(data.data(), 1, data.size(), f);
  // The first error is the one reported. EIO stands in when the library fails without setting
  // errno.
  int write_err = written == data.size() ? 0 : (errno ? errno : EIO);
  // Output is buffered, so a full disk may show up only at the flush or the close. The file is
  // closed even after an earlier error, so that it can be removed below.
  if (std::fflush(f) != 0 && write_err == 0) write_err = errno ? errno : EIO;
  if (std::fclose(f) != 0 && write_err == 0) write_err = errno ? errno : EIO;
  if (write_err != 0) {
    (void)std::remove(path.c_str());
    return Fail(Wrap(errnoError("write", path, write_err), "write temp file"));
  }
  return path;
}

}  // namespace

Result<std::string> updateBinaryFromRelease(const Context& ctx, const UpdateTarget& target,
                                            std::string_view raw_tag, Duration timeout) {
  const std::string tag = normalizeReleaseTag(raw_tag);
  auto release = fetchReleaseByTag(ctx, tag);
  if (!release) return Fail(Wrap(release.error(), "fetch release metadata"));
  // Both assets are looked up before anything is downloaded, so an incomplete release costs one
  // request.
  auto asset = findReleaseAsset(release->Assets, tag, target.os, target.arch);
  if (!asset) return Fail(asset.error());
  auto manifest_asset = findChecksumManifestAsset(release->Assets);
  if (!manifest_asset) return Fail(manifest_asset.error());
  std::string asset_url = releaseAssetDownloadURL(asset->Name, tag, asset->BrowserDownloadURL);
  std::string manifest_url = releaseAssetDownloadURL(manifest_asset->Name, tag, manifest_asset->BrowserDownloadURL);
  timeout = updateDownloadTimeoutOrDefault(timeout);

  // The small manifest comes first: if it has no entry for the archive, the large download does
  // not happen.
  auto manifest = fetchURLBytes(ctx, manifest_url, timeout);
  if (!manifest) return Fail(Wrap(manifest.error(), "download checksum manifest"));
  auto sum = parseChecksumManifest(*manifest, asset->Name);
  if (!sum) return Fail(Wrap(sum.error(), "parse checksum manifest"));

  auto archive = fetchURLBytes(ctx, asset_url, timeout);
  if (!archive) return Fail(Wrap(archive.error(), "download failed"));
  // Must stay ahead of the unpacking, so that no archive reader sees data whose digest does not
  // match.
  if (auto s = verifyAssetSHA256(*archive, *sum, asset->Name); !s) return Fail(Wrap(s.error(), "verify download"));

  const std::string exe_name = releaseExecutableName(target.os);
  auto binary = releaseArchiveExtension(target.os) == "zip" ? extractBinaryFromZip(*archive, exe_name)
                                                             : extractBinaryFromTarGz(*archive, exe_name);
  if (!binary) return Fail(Wrap(binary.error(), "extract binary"));
  // The binary is a string of its own by now, so the archive's memory, possibly hundreds of
  // megabytes, can be given back before writing.
  archive->clear();
  archive->shrink_to_fit();

  // Written into the target's own directory so that the renames in replaceBinary stay on one
  // filesystem.
  auto tmp = writeTempExecutable(fs::path(target.path).parent_path().string(), *binary);
  if (!tmp) return Fail(tmp.error());

  std::error_code ec;
  fs::file_status st = fs::status(target.path, ec);
  if (ec) {
    (void)std::remove(tmp->c_str());
    return Fail(Wrap(errnoError("stat", target.path, ec.value()), "stat original binary"));
  }
  // The temporary file is created without execute permission. It takes over the target's mode
  // before the swap, so the new binary is runnable as soon as it has its final name.
  fs::permissions(*tmp, st.permissions(), fs::perm_options::replace, ec);
  if (ec) {
    (void)std::remove(tmp->c_str());
    return Fail(Wrap(errnoError("chmod", *tmp, ec.value()), "chmod temp file"));
  }
  // In each failure case of replaceBinary the new file has not been moved, so it is still under
  // its temporary name and is removed here.
  if (auto s = replaceBinary(*tmp, target.path); !s) {
    (void)std::remove(tmp->c_str());
    return Fail(Wrap(s.error(), "replace binary"));
  }
  return fmt::format("Downloaded {} and replaced {}", asset->Name, target.path);
}

Result<std::string> UpdateViaDownloadWithTimeout(std::string_view tag, Duration timeout, const Context& ctx) {
  auto exe = Resolve();
  if (!exe) return Fail(Wrap(exe.error(), "resolve executable path"));
  // Links are followed first. Renaming the link itself would move the link aside and leave the
  // real executable unchanged.
  auto real = platform::HostLinkFileSystem().FinalPath(*exe);
  if (!real) return Fail(Wrap(real.error(), "resolve symlink"));
  UpdateTarget target{*real, std::string(hostReleaseOS()), std::string(hostReleaseArch())};
  return updateBinaryFromRelease(ctx, target, tag, timeout);
}

Result<std::string> UpdateViaDownload(std::string_view tag, const Context& ctx) {
  return UpdateViaDownloadWithTimeout(tag, kDefaultDownloadTimeout, ctx);
}

// ---- the executable's own path -----------------------------------------------------

namespace {

Result<std::string> osExecutable() {
#if defined(__linux__)
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return Fail(errnoError("readlink", "/proc/self/exe", errno));
  // readlink adds no terminating NUL, so the string is built from the returned length.
  return std::string(buf, size_t(n));
#elif defined(_WIN32)
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return Fail(Errorf("GetModuleFileNameW: error {}", GetLastError()));
    // A result equal to the buffer size means the path was cut, so the buffer is doubled, from 260
    // to 520 and so on. A smaller result is the full length.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf).string();
    }
    buf.resize(buf.size() * 2);
  }
#else
  return Fail(Errorf("not supported on this system"));
#endif
}

std::string firstProgramArgument() {
#if defined(__GLIBC__)
  return program_invocation_name ? std::string(program_invocation_name) : std::string();
#else
  // An empty result makes resolveFromArgv0 report an error that still includes the first cause.
  return {};
#endif
}

}  // namespace

Result<std::string> resolveFromArgv0(const Error& first_cause, const std::string& argv0) {
  if (argv0.empty()) return Fail(Join({first_cause, Errorf("argv[0] is empty")}));
  auto attempt = [&]() -> Result<std::string> {
    std::string path = argv0;
    // A bare name was found by the shell through PATH, so the same search is repeated. A name with
    // a slash is taken relative to the current directory, which gives the right file only if the
    // program has not changed directory since it started.
    if (argv0.find('/') == std::string::npos) {
      auto found = platform::LookPath(argv0);
      if (!found) return Fail(found.error());
      path = *found;
    }
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return Fail(errnoError("abs", path, ec.value()));
    fs::file_status st = fs::status(abs, ec);
    if (ec) return Fail(errnoError("stat", abs.string(), ec.value()));
    if (!fs::is_regular_file(st)) return Fail(Errorf("{} is not a regular file", abs.string()));
    return abs.string();
  };
  auto r = attempt();
  if (r) return r;
  // Joined with the first cause, so the reader sees why both ways of finding the path failed.
  return Fail(Join({first_cause, WrapWithText(r.error(), fmt::format("resolve argv[0] {}: {}", Quote(argv0),
                                                                           r.error().Message()))}));
}

Result<std::string> Resolve() {
  // Asked once per process: after an update has moved the running image
  // aside, the system names it "<path>.old", and a second update in the same
  // process would then install the new build there, where the next start
  // deletes it.
  static const Result<std::string> first = osExecutable();
  const Result<std::string>& exe = first;
  if (exe) return exe;
  // Unlike the system's answer, this fallback is worked out again on each call.
  return resolveFromArgv0(Wrap(exe.error(), "query executable path"), firstProgramArgument());
}

void cleanupStaleUpdateArtifactsOf(const std::string& path) {
  auto real = platform::HostLinkFileSystem().FinalPath(path);
  // Links are resolved as in the update, so this is the same name that replaceBinary gave the old
  // image. A failed removal is ignored, because usually there is no such file.
  std::string old = (real ? *real : path) + ".old";
  (void)std::remove(old.c_str());
}

// ---- package manager ------------------------------------------------------------------

std::string MatchKnownBrewPrefix(std::string_view path) {
  for (std::string_view prefix : kKnownBrewPrefixes) {
    // "/usr/local/Cellar/kelm/1.2.3/bin/kelm" gives "/usr/local", while "/usr/local/bin/kelm"
    // gives "". Callers should therefore pass a path with its links resolved.
    if (path.starts_with(prefix) && path.substr(prefix.size()).starts_with("/Cellar/")) return std::string(prefix);
  }
  return "";
}

bool IsBrewInstall() {
#if defined(_WIN32)
  return false;
#else
  auto exe = Resolve();
  if (!exe) return false;
  // Homebrew links its programs from bin into the Cellar, so the unresolved path would not show
  // it. If resolving fails, the path is tested as it stands.
  auto real = platform::HostLinkFileSystem().FinalPath(*exe);
  return !MatchKnownBrewPrefix(real ? *real : *exe).empty();
#endif
}

// Asks brew itself and waits for the answer. A missing brew, a failed run or a timeout gives "",
// with no reason reported.
std::string GetBrewPrefix() {
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto cmd = platform::Cmd::CommandContext(ctx, "brew", {"--prefix"});
  auto out = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = out;
  cmd->WaitDelay = 2s;
  auto s = cmd->Run();
  // Called before the result is checked, so the timer is released on both ways out.
  cancel();
  if (!s) return "";
  return std::string(TrimSpace(out->String()));
}

}  // namespace kelm::cli
