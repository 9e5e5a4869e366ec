/*
 * Replaces the running program with a published release. An update runs in a fixed order: resolve
 * the executable's real path, fetch the release's JSON by tag, pick the platform's archive and the
 * checksum manifest, download the manifest and then the archive, compare the SHA-256, unpack the
 * executable into a temporary file beside the target, check its header, and swap it in by renames.
 * The installed file is not changed before those renames, and the temporary file is removed when a
 * step fails. The remaining functions compare release versions, delete the copy an update set
 * aside and detect Homebrew installs.
 */
#include "cli/update/self_update.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json.h"

#include "base/gofmt.h"
#include "base/hash.h"
#include "cli/text_helpers.h"
#include "cli/skills/zip_reader.h"
#include "net/http_client.h"
#include "net/transport_error.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/real_path.h"

#if defined(__linux__)
#include <limits.h>
#include <unistd.h>
#endif
#if defined(_WIN32)
#include <windows.h>

#include "platform/windows/wide.h"
#endif

namespace kelm::cli {

using namespace std::chrono_literals;

namespace {

constexpr Duration kReleaseAPITimeout = 10s;
constexpr Duration kDefaultDownloadTimeout = 120s;
// Bounds on what is held in memory: a release answer, a download, and the
// unpacked executable. Far above any real release, low enough that a broken
// or hostile feed cannot exhaust memory.
constexpr size_t kMaxReleaseJSONBytes = size_t(16) << 20;
// This bound also keeps an archive's length within zlib's input counter, which GzipStream fills
// with a single cast to uInt.
constexpr size_t kMaxReleaseArchiveBytes = size_t(512) << 20;
constexpr size_t kMaxUnpackedBytes = size_t(1) << 30;
constexpr size_t kMaxManifestLine = 64 * 1024;
// A checksum list names a handful of assets; a megabyte is thousands of lines.
constexpr size_t kMaxManifestBytes = size_t(1) << 20;

Error tooLargeExecutable() {
  return Errorf("executable is larger than the {}-byte limit", kMaxExecutableBytes);
}

constexpr std::string_view kKnownBrewPrefixes[] = {"/opt/homebrew", "/usr/local", "/home/linuxbrew/.linuxbrew"};

std::string envBaseURL(const char* name) {
  std::string s(TrimSpace(platform::Getenv(name)));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of ASCII whitespace, so no field is empty: "ab12   kelm.zip" gives two fields.
// The views point into s and are valid only as long as its text is.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isASCIISpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isASCIISpace(s[j])) ++j;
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
  // One leading "v" is optional, so "v1.2.3" and "1.2.3" give the same parts, while "vv1.2.3"
  // fails the digit check.
  if (s.starts_with('v')) s.remove_prefix(1);
  s = TrimSpace(s);
  std::array<std::string_view, 3> parts;
  size_t n = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (n == 3 || part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    parts[n++] = part;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (n != 3) return std::nullopt;
  return parts;
}

// path.Base: the last element, trailing slashes ignored.
std::string_view slashBaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Error notFoundInArchive(std::string_view exe_name) {
  return Errorf("binary {} not found in archive", Quote(exe_name));
}

#if defined(_WIN32)
// The C runtime's rename takes the ANSI code page; paths are UTF-8 here.
// MoveFileEx renames a running executable too (its image allows it), which
// is what moving the running binary aside relies on.
Status renameFile(const std::string& from, const std::string& to) {
  // Without a replace flag the move fails when the destination exists, so replaceBinary has to
  // delete the earlier ".old" file first.
  if (!MoveFileExW(platform::Widen(from).c_str(), platform::Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    return Fail(Errorf("rename {} {}: {}", from, to, platform::Win32ErrorText(err)));
  }
  return {};
}
// Fails quietly for a running image: the next start removes it.
void removeFile(const std::string& path) { DeleteFileW(platform::Widen(path).c_str()); }
#else
Status renameFile(const std::string& from, const std::string& to) { return platform::Rename(from, to); }
void removeFile(const std::string& path) { (void)platform::Remove(path); }
#endif

net::ClientOptions httpOptions(Duration timeout) {
  net::ClientOptions opts;
  opts.timeout = timeout;
  return opts;
}

// ---- tar ---------------------------------------------------------------------

constexpr size_t kTarBlock = 512;

Error tarError(std::string_view text) { return Wrap(Errorf("{}", text), "tar reader"); }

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
      if (i == 0) b &= 0x7f;
      // Once the top byte is in use the next shift would push set bits out, so a value over 64
      // bits is refused instead of wrapping.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | b;
    }
    return v;
  }
  std::string_view s = cString(field);
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  // All of the remaining text must be octal digits: "0000644" gives 420, while "12x" stops at the
  // x and is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The sum covers the 512 header bytes, with the checksum field itself, bytes 148 to 155, counted
// as eight spaces because it cannot include its own value. h must hold a full block.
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
  // Each record is a decimal length, a space, key=value and a newline, and the length counts the
  // whole record including its own digits. For "path=bin/kelm" the length is 17: two digits, the
  // space, 13 characters and the newline. sp is then 2, and rec is the 14 bytes from offset 3. A
  // later path record replaces an earlier one.
  std::optional<std::string> path;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    size_t len = 0;
    auto [p, ec] = std::from_chars(data.data(), data.data() + sp, len);
    // A malformed length ends the scan and keeps what was found so far. len must exceed sp + 1, or
    // the subtraction below could wrap; a len of 0 would also leave the loop without progress.
    if (ec != std::errc() || p != data.data() + sp || len <= sp + 1 || len > data.size()) break;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (rec.ends_with('\n')) rec.remove_suffix(1);
    if (rec.starts_with("path=")) path = std::string(rec.substr(5));
    data.remove_prefix(len);
  }
  return path;
}

// Inflates a gzip stream (concatenated members form one stream) piece by
// piece, so that what an archive unpacks to is never held whole. Failures
// come back as "gzip reader: …".
class GzipStream {
 public:
  // Holds a view, not a copy: the compressed bytes must outlive the stream.
  explicit GzipStream(std::string_view data) : data_(data) {}
  ~GzipStream() {
    if (started_) inflateEnd(&zs_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Fills buf with up to n bytes; 0 only at the end of the stream.
  Result<size_t> Read(char* buf, size_t n) {
    if (!started_) {
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its
      // own format.
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail(gzError("gzip: cannot initialise"));
      started_ = true;
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data()));
      zs_.avail_in = static_cast<uInt>(data_.size());
    }
    size_t got = 0;
    while (got < n && !done_) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf + got);
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n - got, 1u << 30));
      uInt before = zs_.avail_out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      got += before - zs_.avail_out;
      total_ += before - zs_.avail_out;
      // total_ runs on across calls and members, so the bound holds for the whole archive, skipped
      // entries included, however small the single reads are.
      if (total_ > kMaxUnpackedBytes) {
        return Fail(gzError(fmt::format("gzip: archive unpacks to more than {} bytes", kMaxUnpackedBytes)));
      }
      // The end of a member is the end of the data only when no input is left. Otherwise the next
      // member must start with a gzip header of its own, and trailing bytes that are not gzip make
      // the read fail.
      if (rc == Z_STREAM_END) {
        if (zs_.avail_in == 0) {
          done_ = true;
          break;
        }
        if (inflateReset(&zs_) != Z_OK) return Fail(gzError("gzip: invalid header"));
        continue;
      }
      // Output space is left but there is no input, so the data stops inside a member. An empty
      // archive also ends here, on its first read.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) return Fail(gzError("unexpected EOF"));
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(gzError(fmt::format("gzip: {}", zs_.msg ? zs_.msg : "invalid data")));
    }
    return got;
  }

 private:
  static Error gzError(std::string text) { return Wrap(Error::New(std::move(text)), "gzip reader"); }

  std::string_view data_;
  z_stream zs_{};
  bool started_ = false;
  bool done_ = false;
  uint64_t total_ = 0;
};

// Reads exactly n bytes; a shorter stream is the tar reader's "unexpected EOF".
Status readFull(GzipStream& in, char* buf, size_t n) {
  // GzipStream::Read comes up short only at the end of the stream, so a short piece is followed by
  // a 0, which becomes the error. With n of 0 nothing is read and the call succeeds.
  size_t got = 0;
  while (got < n) {
    auto r = in.Read(buf + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(tarError("unexpected EOF"));
    got += *r;
  }
  return {};
}

// Passes n bytes of the stream to sink (nullptr: discards them) in pieces.
Status pipeBytes(GzipStream& in, uint64_t n, const std::function<Status(std::string_view)>* sink) {
  char buf[1 << 16];
  while (n > 0) {
    size_t want = size_t(std::min<uint64_t>(n, sizeof buf));
    if (auto st = readFull(in, buf, want); !st) return st;
    if (sink != nullptr) {
      // The view is valid only during the call, because the next round overwrites the buffer.
      if (auto st = (*sink)(std::string_view(buf, want)); !st) return st;
    }
    n -= want;
  }
  return {};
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
  // machineFor has no row for this name, so the executable check tests the file format but not the
  // machine.
  return "unknown";
#endif
}

std::string releaseExecutableName(std::string_view os) { return os == "windows" ? "kelm.exe" : "kelm"; }

std::string releaseAPIBaseURL() {
  std::string base = envBaseURL("KELM_RELEASE_API_BASE_URL");
  return base.empty() ? std::string(kDefaultReleaseAPIBaseURL) : base;
}

std::string releaseDownloadBaseURL() { return envBaseURL("KELM_RELEASE_DOWNLOAD_BASE_URL"); }

std::string releaseAssetDownloadURL(std::string_view asset_name, std::string_view tag,
                                    std::string_view browser_download_url) {
  std::string base = releaseDownloadBaseURL();
  if (base.empty()) return std::string(browser_download_url);
  return fmt::format("{}/{}/{}", base, PathEscape(normalizeReleaseTag(tag)), PathEscape(asset_name));
}

// Adds a "v" only when it is missing, so "1.2.3" and " v1.2.3 " both become "v1.2.3". A blank tag
// becomes a lone "v".
std::string normalizeReleaseTag(std::string_view tag) {
  std::string_view t = TrimSpace(tag);
  if (t.starts_with('v')) return std::string(t);
  return "v" + std::string(t);
}

// ---- versions ----------------------------------------------------------------

std::optional<ReleaseVersion> parseReleaseVersion(std::string_view version) {
  auto parts = releaseVersionParts(version);
  if (!parts) return std::nullopt;
  // releaseVersionParts has made sure that each part is all digits, so the conversion below can
  // fail only on a number that does not fit 64 bits.
  uint64_t v[3];
  for (size_t i = 0; i < 3; ++i) {
    std::string_view p = (*parts)[i];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  return ReleaseVersion{v[0], v[1], v[2]};
}

// Checks the shape alone; unlike parseReleaseVersion it accepts a part too large for 64 bits.
bool IsReleaseVersion(std::string_view version) { return releaseVersionParts(version).has_value(); }

// The answer is false when either side does not parse, so a current version such as "dev" counts
// as having no newer release.
bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  auto c = parseReleaseVersion(candidate);
  auto cur = parseReleaseVersion(current);
  if (!c || !cur) return false;
  return *c > *cur;
}

// ---- assets ------------------------------------------------------------------

std::string releaseArchiveExtension(std::string_view os) { return os == "windows" ? "zip" : "tar.gz"; }

// Returned in order of preference. For "v1.2.3", linux and amd64 the names are
// "kelm-cli-1.2.3-linux-amd64.tar.gz" and then "kelm_linux_amd64.tar.gz".
std::vector<std::string> releaseAssetCandidates(std::string_view tag, std::string_view os,
                                                std::string_view arch) {
  std::string_view version = TrimSpace(tag);
  if (version.starts_with('v')) version.remove_prefix(1);
  std::string ext = releaseArchiveExtension(os);
  return {fmt::format("kelm-cli-{}-{}-{}.{}", version, os, arch, ext), fmt::format("kelm_{}_{}.{}", os, arch, ext)};
}

Result<GitHubReleaseAsset> findReleaseAsset(const std::vector<GitHubReleaseAsset>& assets,
                                            std::string_view tag, std::string_view os,
                                            std::string_view arch) {
  std::vector<std::string> names = releaseAssetCandidates(tag, os, arch);
  // The outer loop runs over the names, so the first candidate wins over the second wherever the
  // two stand in the release's list.
  for (const std::string& name : names) {
    for (const GitHubReleaseAsset& a : assets) {
      if (a.Name == name) return a;
    }
  }
  return Fail(Errorf("no matching release asset for {}/{} (tried: {})", os, arch, fmt::join(names, ", ")));
}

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
    // An unterminated last line has no newline to skip. npos + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxManifestLine) {
      return Fail(Wrap(Errorf("line longer than {} bytes", kMaxManifestLine), "read checksum manifest"));
    }
    line = TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() >= 2 && fields[1] == asset_name) return lowerASCII(fields[0]);
  }
  return Fail(Errorf("checksum for {} not found in manifest", Quote(asset_name)));
}

Status verifyAssetSHA256(std::string_view data, std::string_view expected, std::string_view asset_name) {
  if (expected.empty()) return Fail(Errorf("empty expected checksum for {}", Quote(asset_name)));
  std::string got = Sha256Hex(data);
  // A manifest may write its hex digits in either case, so the expected side is lowered before the
  // comparison.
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
  // Copies an optional string member: absent or null leaves the target as it was, which is empty
  // here, and another type fails the whole answer.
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
  if (assets != j.end() && !assets->is_null()) {
    if (!assets->is_array()) return Fail(Errorf("release member \"assets\" is not a list"));
    for (const nlohmann::json& a : *assets) {
      if (a.is_null()) {
        // A null entry stays in the list as an asset with empty strings; its name equals none of
        // the names searched for.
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

Result<GitHubRelease> fetchRelease(const Context& ctx, const std::string& path) {
  net::Client client(httpOptions(kReleaseAPITimeout));
  net::Request req;
  req.url = releaseAPIBaseURL() + path;
  req.headers.Set("Accept", "application/vnd.github+json");
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    int status = resp->status;
    resp->Close();
    return Fail(Errorf("release API returned {}", status));
  }
  // The answer is closed on both outcomes before the error is looked at, so neither return below
  // leaves the exchange open.
  auto body = resp->ReadAll(kMaxReleaseJSONBytes);
  resp->Close();
  if (!body) return Fail(body.error());
  return decodeGitHubRelease(*body);
}

}  // namespace

Result<GitHubRelease> FetchLatestRelease(const Context& ctx) {
  return fetchRelease(ctx, "/repos/tevalon/kelm/releases/latest");
}

Result<GitHubRelease> fetchReleaseByTag(const Context& ctx, std::string_view tag) {
  return fetchRelease(ctx, "/repos/tevalon/kelm/releases/tags/" + PathEscape(tag));
}

Duration updateDownloadTimeoutOrDefault(Duration timeout) {
  // Zero or a negative value selects the default here, whereas the HTTP client takes a zero
  // timeout as no limit at all.
  return timeout <= Duration::zero() ? kDefaultDownloadTimeout : timeout;
}

Result<std::string> fetchURLBytes(const Context& ctx, std::string_view url, Duration timeout, size_t limit) {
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
  auto body = resp->ReadAll(limit);
  resp->Close();
  if (!body) {
    if (Is(body.error(), net::ErrBodyTooLarge())) {
      return Fail(Errorf("{} is larger than the {}-byte limit", url, limit));
    }
    return Fail(body.error());
  }
  return std::move(*body);
}

// ---- archives ------------------------------------------------------------------

Result<std::string> extractBinaryFromZip(std::string_view archive, std::string_view exe_name) {
  auto zr = ZipReader::Open(archive);
  if (!zr) return Fail(Wrap(zr.error(), "zip reader"));
  for (const ZipEntry& e : zr->Entries()) {
    // Only the base name counts, so "kelm-1.2.3/kelm" matches as well as "kelm". The first entry
    // that passes these tests is used.
    if (e.name.ends_with('/') || slashBaseName(e.name) != exe_name) continue;
    if (e.madeBy == kZipMadeByUnix) {
      // Unix modes sit in the high half; a directory or a link is not the
      // executable, whatever it is called.
      uint32_t type = (e.externalAttrs >> 16) & 0170000;
      // In the Unix file type bits, 0040000 is a directory and 0120000 a symbolic link.
      if (type == 0040000 || type == 0120000) continue;
    }
    if (auto st = zr->OpenEntry(e); !st) return Fail(Wrap(st.error(), "open zip entry"));
    auto data = zr->Read(e, kMaxExecutableBytes);
    if (!data) return Fail(Wrap(data.error(), "read binary"));
    return std::move(*data);
  }
  return Fail(notFoundInArchive(exe_name));
}

// Streams the wanted entry to sink without holding the unpacked archive. The walk alternates
// between a 512-byte header and that entry's data, padded to a multiple of 512, and stops at the
// first match, so sink sees the bytes of one entry. When an error comes back sink may already have
// received part of it, which the caller must discard.
Status extractTarGzEntry(std::string_view archive, std::string_view exe_name,
                         const std::function<Status(std::string_view)>& sink) {
  // Long names and pax records are metadata; anything larger is not one.
  constexpr uint64_t kMaxMetaEntry = uint64_t(1) << 20;
  GzipStream in(archive);
  std::optional<std::string> long_name;
  char h_buf[kTarBlock];
  while (true) {
    // A stream that simply stops after the last entry is accepted, as common
    // readers do; a cut inside a header is not.
    auto first = in.Read(h_buf, kTarBlock);
    if (!first) return Fail(first.error());
    if (*first == 0) break;
    if (*first < kTarBlock) {
      if (auto st = readFull(in, h_buf + *first, kTarBlock - *first); !st) return st;
    }
    std::string_view h(h_buf, kTarBlock);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;  // end-of-archive block
    if (!tarChecksumOK(h)) return Fail(tarError("invalid tar header"));
    auto size = tarNumber(h.substr(124, 12));
    if (!size) return Fail(tarError("invalid tar header"));
    char type = h[156];
    // The outer remainder turns a full block of padding into none: size 1000 needs 24 bytes, size
    // 1024 needs 0.
    uint64_t padding = (kTarBlock - *size % kTarBlock) % kTarBlock;

    if (type == 'L' || type == 'x') {  // GNU long name / pax header of the next entry
      if (*size > kMaxMetaEntry) return Fail(tarError("metadata entry too large"));
      // The bound above has to come first, because the size is read from the archive and decides
      // how much is allocated here.
      std::string data(size_t(*size), '\0');
      if (auto st = readFull(in, data.data(), data.size()); !st) return st;
      if (auto st = pipeBytes(in, padding, nullptr); !st) return st;
      if (type == 'L') {
        long_name = std::string(cString(data));
      } else if (auto p = paxPath(data)) {
        long_name = std::move(p);
      }
      continue;
    }
    bool meta = type == 'g' || type == 'K';

    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      long_name.reset();
    } else {
      std::string_view prefix = cString(h.substr(345, 155));
      std::string_view base = cString(h.substr(0, 100));
      bool ustar = h.substr(257, 5) == "ustar";
      name = (ustar && !prefix.empty()) ? std::string(prefix) + "/" + std::string(base) : std::string(base);
    }
    // Only a regular file can be the executable: links and directories that
    // bear its name are skipped.
    bool regular = type == '0' || type == '\0' || type == '7';
    // An unwanted entry is skipped by inflating and discarding its bytes, since a gzip stream
    // cannot seek.
    if (meta || !regular || name.ends_with('/') || slashBaseName(name) != exe_name) {
      if (auto st = pipeBytes(in, *size, nullptr); !st) return st;
      // The last entry's padding may be missing, as common readers allow.
      char pad[kTarBlock];
      if (auto r = in.Read(pad, size_t(padding)); !r) return Fail(r.error());
      continue;
    }
    // The header already says when the entry cannot be installed.
    if (*size > kMaxExecutableBytes) return Fail(tooLargeExecutable());
    return pipeBytes(in, *size, &sink);
  }
  return Fail(notFoundInArchive(exe_name));
}

Result<std::string> extractBinaryFromTarGz(std::string_view archive, std::string_view exe_name) {
  std::string out;
  auto st = extractTarGzEntry(archive, exe_name, [&](std::string_view chunk) -> Status {
    if (out.size() + chunk.size() > kMaxExecutableBytes) return Fail(tooLargeExecutable());
    out.append(chunk);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

// ---- checking what was unpacked ----------------------------------------------------

namespace {

// The casts to uint8_t matter: a char from 0x80 up may be negative and would spread ones over the
// higher bits. The bytes 0x64 0x86 read as 0x8664. There is no bounds check, so callers test the
// length first.
uint32_t le16(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8;
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
uint32_t be32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

struct MachineIDs {
  int elfClass;        // 1: 32-bit, 2: 64-bit
  uint32_t elf;        // e_machine
  uint32_t pe;         // COFF Machine
  uint32_t macho;      // cputype (0 for none)
};

// nullopt means an architecture without a row; the matchers then test the file format but not the
// machine.
std::optional<MachineIDs> machineFor(std::string_view arch) {
  if (arch == "amd64") return MachineIDs{2, 62, 0x8664, 0x01000007};
  if (arch == "arm64") return MachineIDs{2, 183, 0xaa64, 0x0100000c};
  if (arch == "386") return MachineIDs{1, 3, 0x14c, 7};
  if (arch == "arm") return MachineIDs{1, 40, 0x1c4, 12};
  return std::nullopt;
}

// The machine field is two bytes at offset 18, so at least 20 bytes are needed before it can be
// read.
bool elfMatches(std::string_view h, const std::optional<MachineIDs>& m) {
  if (h.size() < 20 || h.substr(0, 4) != "\x7f" "ELF") return false;
  if (!m) return true;
  // Little-endian, the right word size, the right machine.
  return uint8_t(h[4]) == m->elfClass && h[5] == 1 && le16(h, 18) == m->elf;
}

bool machoMatches(std::string_view h, const std::optional<MachineIDs>& m) {
  if (h.size() < 8) return false;
  // Single-architecture files for these machines are little-endian and the universal header is
  // big-endian, hence the two ways of reading the same four bytes.
  uint32_t magic = le32(h, 0);
  if (magic == 0xfeedfacf || magic == 0xfeedface) return !m || le32(h, 4) == m->macho;
  // A universal binary lists its slices; one of them must be ours.
  if (be32(h, 0) == 0xcafebabe) {
    uint32_t n = be32(h, 4);
    if (!m) return n > 0;
    // n comes from the file, so the loop is also bounded by the bytes at hand. Slice i has its
    // cputype at 8 + 20 * i, so slice 0 is read at 8 and slice 1 at 28. A 4096-byte head has room
    // for 204 slices.
    for (uint32_t i = 0; i < n && 8 + 20 * (i + 1) <= h.size(); ++i) {
      if (be32(h, 8 + 20 * i) == m->macho) return true;
    }
  }
  return false;
}

bool peMatches(std::string_view h, const std::optional<MachineIDs>& m) {
  if (h.size() < 0x40 || h.substr(0, 2) != "MZ") return false;
  uint32_t at = le32(h, 0x3c);
  // The offset is read from the file and can be any 32-bit value; widening it before adding 6
  // keeps the sum from wrapping past the check. The six bytes are the four-byte signature and the
  // machine field.
  if (uint64_t(at) + 6 > h.size() || h.substr(at, 4) != std::string_view("PE\0\0", 4)) return false;
  return !m || le16(h, at + 4) == m->pe;
}

}  // namespace

// head is only the start of the file, so the full size is passed separately. Success means that
// the format matches and, for an architecture machineFor knows, the machine too; it does not show
// that the program runs.
Status checkReleaseExecutable(std::string_view head, uint64_t size, std::string_view os, std::string_view arch) {
  if (size == 0) return Fail(Errorf("new executable is empty"));
  if (size > kMaxExecutableBytes) return Fail(tooLargeExecutable());
  auto m = machineFor(arch);
  std::string_view format = os == "windows" ? "PE" : os == "darwin" ? "Mach-O" : "ELF";
  bool ok = os == "windows" ? peMatches(head, m) : os == "darwin" ? machoMatches(head, m) : elfMatches(head, m);
  if (!ok) return Fail(Errorf("new executable is not a {} executable for {}/{}", format, os, arch));
  return {};
}

// ---- installing ------------------------------------------------------------------

Status replaceBinary(const std::string& new_path, const std::string& target) {
  const std::string old = target + ".old";
  // A copy left by an earlier update would block the next rename on Windows. A failed deletion is
  // not reported here; the rename then decides.
  removeFile(old);
  // Between this rename and the next nothing exists at target, and the file at old is what a
  // failed install is rolled back from.
  if (auto s = renameFile(target, old); !s) return Fail(Wrap(s.error(), "move running binary aside"));
  auto install = renameFile(new_path, target);
  if (install) return {};
  // Puts the old program back so that a failed install leaves target as it was. If that fails too,
  // the message carries both causes while the install error stays the wrapped one.
  auto restore = renameFile(old, target);
  if (!restore) {
    return Fail(WrapWithText(install.error(), fmt::format("install new binary: {} (and failed to restore: {})",
                                                          install.error().Message(), restore.error().Message())));
  }
  return Fail(Wrap(install.error(), "install new binary"));
}

namespace {

// A new file "kelm-update-<random>" in dir, open for writing. The unpacked
// executable is streamed into it; the caller removes it on any failure.
Result<platform::NewFile> createTempExecutable(const std::string& dir) {
  // A name clash is retried with new random bytes, up to 16 tries in all; another kind of error
  // ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    // Exclusive: fail rather than write into a file that is already there.
    auto f = platform::NewFile::CreateExclusive(platform::JoinPath({dir, "kelm-update-" + HexEncode(RandomBytes(8))}),
                                                0600);
    if (f || !platform::IsExist(f.error()) || attempt == 15) {
      if (!f) return Fail(Wrap(f.error(), "create temp file"));
      return f;
    }
  }
}

// Unpacks the executable of archive into a new temporary file beside the
// target, checks that it is a plausible executable for the target platform
// and returns the file's path. Nothing is left behind on failure.
Result<std::string> unpackExecutable(std::string_view archive, const UpdateTarget& target) {
  // Enough for every header the check reads (ELF, Mach-O with its slice
  // list, and the PE header behind the MZ stub).
  constexpr size_t kHeadBytes = 4096;
  // The file has to be in the target's own directory: a rename cannot move it across file systems,
  // and replaceBinary relies on renames.
  auto created = createTempExecutable(platform::DirPath(target.path));
  if (!created) return Fail(created.error());
  platform::NewFile f = std::move(*created);
  const std::string path = f.Path();
  std::string head;
  uint64_t size = 0;
  Status written;
  // Serves both archive kinds: it bounds the size, keeps the first 4096 bytes for the header check
  // and writes the piece. A write failure is also kept in written, so that it can be told apart
  // from a failure of the archive itself.
  auto sink = [&](std::string_view chunk) -> Status {
    if (size + chunk.size() > kMaxExecutableBytes) return Fail(tooLargeExecutable());
    if (head.size() < kHeadBytes) head.append(chunk.substr(0, std::min(chunk.size(), kHeadBytes - head.size())));
    if (auto st = f.Write(chunk); !st) {
      written = Fail(Wrap(st.error(), "write temp file"));
      return written;
    }
    size += chunk.size();
    return {};
  };
  const std::string exe_name = releaseExecutableName(target.os);
  Status extracted;
  if (releaseArchiveExtension(target.os) == "zip") {
    auto data = extractBinaryFromZip(archive, exe_name);
    extracted = data ? sink(*data) : Status(Fail(data.error()));
  } else {
    extracted = extractTarGzEntry(archive, exe_name, sink);
  }
  // Closing comes before the removal below, because Windows does not normally delete an open file,
  // and it may itself report a write error. An earlier write error is kept.
  if (auto st = f.Close(); !st && written) written = Fail(Wrap(st.error(), "write temp file"));
  Status checked;
  // A write failure during unpacking makes extracted fail as well, so it is tested first and
  // reported without the "extract binary" prefix.
  if (!written) {
    checked = written;
  } else if (!extracted) {
    checked = Fail(Wrap(extracted.error(), "extract binary"));
  } else if (auto st = checkReleaseExecutable(head, size, target.os, target.arch); !st) {
    // Checksums only prove the archive is the one published; this catches a
    // release that holds something other than a program for this machine.
    checked = Fail(Wrap(st.error(), "check new executable"));
  }
  if (!checked) {
    (void)platform::Remove(path);
    return Fail(checked.error());
  }
  return path;
}

}  // namespace

// The manifest is fetched and searched before the archive, so a release without a checksum for the
// asset fails before the large download. The timeout applies to the two downloads separately, not
// to their sum.
Result<std::string> updateBinaryFromRelease(const Context& ctx, const UpdateTarget& target,
                                            std::string_view raw_tag, Duration timeout) {
  const std::string tag = normalizeReleaseTag(raw_tag);
  auto release = fetchReleaseByTag(ctx, tag);
  if (!release) return Fail(Wrap(release.error(), "fetch release metadata"));
  auto asset = findReleaseAsset(release->Assets, tag, target.os, target.arch);
  if (!asset) return Fail(asset.error());
  auto manifest_asset = findChecksumManifestAsset(release->Assets);
  if (!manifest_asset) return Fail(manifest_asset.error());
  std::string asset_url = releaseAssetDownloadURL(asset->Name, tag, asset->BrowserDownloadURL);
  std::string manifest_url = releaseAssetDownloadURL(manifest_asset->Name, tag, manifest_asset->BrowserDownloadURL);
  timeout = updateDownloadTimeoutOrDefault(timeout);

  auto manifest = fetchURLBytes(ctx, manifest_url, timeout, kMaxManifestBytes);
  if (!manifest) return Fail(Wrap(manifest.error(), "download checksum manifest"));
  auto sum = parseChecksumManifest(*manifest, asset->Name);
  if (!sum) return Fail(Wrap(sum.error(), "parse checksum manifest"));

  auto archive = fetchURLBytes(ctx, asset_url, timeout, kMaxReleaseArchiveBytes);
  if (!archive) return Fail(Wrap(archive.error(), "download failed"));
  // This must come before unpackExecutable, so that nothing in the archive is parsed until its
  // digest matches.
  if (auto s = verifyAssetSHA256(*archive, *sum, asset->Name); !s) return Fail(Wrap(s.error(), "verify download"));

  auto tmp = unpackExecutable(*archive, target);
  if (!tmp) return Fail(tmp.error());
  // The archive can be hundreds of megabytes and is no longer needed. clear alone keeps the
  // capacity, so shrink_to_fit asks for it to be given back.
  archive->clear();
  archive->shrink_to_fit();

  auto original = platform::Stat(target.path);
  if (!original) {
    (void)platform::Remove(*tmp);
    return Fail(Wrap(original.error(), "stat original binary"));
  }
  // The temporary file was created with mode 0600; without this step the installed program would
  // lack its execute bits.
  if (auto s = platform::Chmod(*tmp, original->Perm()); !s) {
    (void)platform::Remove(*tmp);
    return Fail(Wrap(s.error(), "chmod temp file"));
  }
  // A failed swap means the new file was not renamed, so it still has its temporary name and is
  // removed here.
  if (auto s = replaceBinary(*tmp, target.path); !s) {
    (void)platform::Remove(*tmp);
    return Fail(Wrap(s.error(), "replace binary"));
  }
  return fmt::format("Downloaded {} and replaced {}", asset->Name, target.path);
}

Result<std::string> UpdateViaDownloadWithTimeout(std::string_view tag, Duration timeout, const Context& ctx) {
  auto exe = Resolve();
  if (!exe) return Fail(Wrap(exe.error(), "resolve executable path"));
  // The renames must act on the file itself. If the target were a link such as
  // /usr/local/bin/kelm, the swap would replace the link and leave the real program as it was.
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
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return Fail(platform::MakePathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, size_t(n));
#elif defined(_WIN32)
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return Fail(Errorf("GetModuleFileNameW: error {}", GetLastError()));
    // A result that fills the buffer means the path was cut, so the buffer doubles, from 260 to
    // 520 to 1040 characters, until the length is below its size.
    if (n < buf.size()) {
      buf.resize(n);
      return platform::Narrow(buf);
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
  return {};
#endif
}

}  // namespace

// The fallback for when the system cannot name the executable. A bare name is looked up with
// LookPath and a name with a slash is used as a path; the result must be an existing regular file.
// Failures are joined to first_cause, so the error shows why both ways failed.
Result<std::string> resolveFromArgv0(const Error& first_cause, const std::string& argv0) {
  if (argv0.empty()) return Fail(Join({first_cause, Errorf("argv[0] is empty")}));
  auto attempt = [&]() -> Result<std::string> {
    std::string path = argv0;
    if (argv0.find('/') == std::string::npos) {
      auto found = platform::LookPath(argv0);
      if (!found) return Fail(found.error());
      path = *found;
    }
    auto abs = platform::AbsPath(path);
    if (!abs) return Fail(abs.error());
    auto st = platform::Stat(*abs);
    if (!st) return Fail(st.error());
    if (!st->IsRegular()) return Fail(Errorf("{} is not a regular file", *abs));
    return *abs;
  };
  auto r = attempt();
  if (r) return r;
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
  // The fallback's result is not stored, so it is worked out again on each call.
  return resolveFromArgv0(Wrap(exe.error(), "query executable path"), firstProgramArgument());
}

// Deletes the copy that replaceBinary left behind. The path goes through the same link resolution
// as an update, because the ".old" file lies beside the real program and not beside a link to it.
// If that resolution fails, the path is used as given.
void cleanupStaleUpdateArtifactsOf(const std::string& path) {
  auto real = platform::HostLinkFileSystem().FinalPath(path);
  std::string old = (real ? *real : path) + ".old";
  removeFile(old);
}

// ---- package manager ------------------------------------------------------------------

std::string MatchKnownBrewPrefix(std::string_view path) {
  for (std::string_view prefix : kKnownBrewPrefixes) {
    // "/opt/homebrew/Cellar/kelm/1.2.3/bin/kelm" gives "/opt/homebrew". "/usr/local/bin/kelm" does
    // not match, because lying under a prefix is not enough without the Cellar directory right
    // after it.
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
  // Homebrew links programs from its Cellar into a bin directory, so the link must be followed
  // before the path shows the Cellar. If that fails, the unresolved path is tested.
  auto real = platform::HostLinkFileSystem().FinalPath(*exe);
  return !MatchKnownBrewPrefix(real ? *real : *exe).empty();
#endif
}

std::string GetBrewPrefix() {
  // brew is a separate program that might hang, so it runs under a ten-second context. A run that
  // reports failure gives an empty string, not an error.
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto cmd = platform::Cmd::CommandContext(ctx, "brew", {"--prefix"});
  auto out = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = out;
  cmd->WaitDelay = 2s;
  auto s = cmd->Run();
  cancel();
  if (!s) return "";
  return std::string(TrimSpace(out->String()));
}

}  // namespace kelm::cli
