#pragma once
// The program's own releases: the release feed (an HTTP service answering in
// the JSON shape of a well-known releases API), release version rules, and
// replacing the installed executable with a verified copy of a release.
//
// An update downloads the release's archive and its "checksums.txt" manifest,
// checks the archive's SHA-256, takes the executable out of the archive, and
// swaps it in: the running executable is moved aside to "<path>.old" (a
// running image cannot be overwritten everywhere) and the new one renamed into
// its place. The aside copy is removed at the next start
// (CleanupStaleUpdateArtifacts, update_cleanup.h).
//
// Nothing here prints or keeps state; every operation may run on any thread.

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelm::cli {

// The release feed used when KELM_RELEASE_API_BASE_URL is empty.
inline constexpr std::string_view kDefaultReleaseAPIBaseURL = "https://releases.tevalon.com/api";

inline constexpr std::string_view kChecksumManifestName = "checksums.txt";

struct GitHubReleaseAsset {
  std::string Name;                // "name"
  std::string BrowserDownloadURL;  // "browser_download_url"
};

struct GitHubRelease {
  std::string TagName;  // "tag_name"
  std::string HTMLURL;  // "html_url"
  std::vector<GitHubReleaseAsset> Assets;
};

// The latest release on the feed.
Result<GitHubRelease> FetchLatestRelease(const Context& ctx = Background());

// Replaces the running executable with the release tag's build for this
// platform. timeout bounds each of the two downloads (zero or less: 120 s).
// Returns "Downloaded <asset> and replaced <path>".
Result<std::string> UpdateViaDownloadWithTimeout(std::string_view tag, Duration timeout,
                                                 const Context& ctx = Background());
Result<std::string> UpdateViaDownload(std::string_view tag, const Context& ctx = Background());

// major.minor.patch, optionally led by one "v", blanks around allowed.
bool IsReleaseVersion(std::string_view version);
// Both are release versions and candidate is strictly greater.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

// Absolute path of the running executable, as the system named it at the
// first call (the entry calls this before any command runs).
Result<std::string> Resolve();

// Whether the program was installed by the Homebrew package manager (it lies
// under a known prefix's "Cellar"); always false on Windows.
bool IsBrewInstall();
// "brew --prefix", trimmed; empty on any failure.
std::string GetBrewPrefix();
// The known prefix under whose "Cellar" directory path lies, else "".
std::string MatchKnownBrewPrefix(std::string_view path);

// ---- internal, exposed for tests ---------------------------------------------

// The operating-system and architecture names releases are published under,
// as this build knows them ("linux"/"amd64", "windows"/"amd64" …).
std::string_view hostReleaseOS();
std::string_view hostReleaseArch();
// "kelm.exe" for "windows", "kelm" otherwise.
std::string releaseExecutableName(std::string_view os);

std::string releaseAPIBaseURL();
// "" when KELM_RELEASE_DOWNLOAD_BASE_URL is not set.
std::string releaseDownloadBaseURL();
std::string releaseAssetDownloadURL(std::string_view asset_name, std::string_view tag,
                                    std::string_view browser_download_url);
std::string normalizeReleaseTag(std::string_view tag);

struct ReleaseVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};
std::optional<ReleaseVersion> parseReleaseVersion(std::string_view version);

std::string releaseArchiveExtension(std::string_view os);
std::vector<std::string> releaseAssetCandidates(std::string_view tag, std::string_view os,
                                                std::string_view arch);
Result<GitHubReleaseAsset> findReleaseAsset(const std::vector<GitHubReleaseAsset>& assets,
                                            std::string_view tag, std::string_view os,
                                            std::string_view arch);
Result<GitHubReleaseAsset> findChecksumManifestAsset(const std::vector<GitHubReleaseAsset>& assets);

// The lower-case sum the manifest gives for asset_name.
Result<std::string> parseChecksumManifest(std::string_view manifest, std::string_view asset_name);
Status verifyAssetSHA256(std::string_view data, std::string_view expected, std::string_view asset_name);

// Decodes one release from the feed's JSON.
Result<GitHubRelease> decodeGitHubRelease(std::string_view json);
Result<GitHubRelease> fetchReleaseByTag(const Context& ctx, std::string_view tag);
// The body of a 200 answer; one longer than limit fails rather than being cut.
Result<std::string> fetchURLBytes(const Context& ctx, std::string_view url, Duration timeout, size_t limit);

// The largest executable an update installs; a real build is a fraction.
inline constexpr size_t kMaxExecutableBytes = size_t(256) << 20;

// The content of the first non-directory entry whose last path element is
// exe_name, from a zip archive or a gzip-compressed tar archive in memory;
// more than kMaxExecutableBytes fails.
Result<std::string> extractBinaryFromZip(std::string_view archive, std::string_view exe_name);
Result<std::string> extractBinaryFromTarGz(std::string_view archive, std::string_view exe_name);
// As extractBinaryFromTarGz, streaming: the entry's bytes go to sink piece by
// piece as they are unpacked, so memory stays small whatever the archive
// holds (the whole stream is capped at 1 GiB all the same). sink's failure
// ends the extraction and is returned.
Status extractTarGzEntry(std::string_view archive, std::string_view exe_name,
                         const std::function<Status(std::string_view)>& sink);

// Whether an unpacked file can be this platform's executable before it
// replaces the installed one: not empty, at most kMaxExecutableBytes, and
// starting (head holds at least its first 4 KiB, or all of it) with an ELF
// header (linux and other Unix systems), a Mach-O header (darwin) or an
// MZ/PE header (windows) whose machine matches arch ("amd64", "arm64",
// "386", "arm"; another arch only needs the right format). size is the
// file's whole length. Failures: "new executable is empty", "executable is
// larger than the N-byte limit", "new executable is not a FORMAT executable
// for OS/ARCH".
Status checkReleaseExecutable(std::string_view head, uint64_t size, std::string_view os, std::string_view arch);

// Moves target aside to target + ".old" and renames new_path into its place,
// putting the old one back when that fails.
Status replaceBinary(const std::string& new_path, const std::string& target);

Duration updateDownloadTimeoutOrDefault(Duration timeout);

// What an update installs and where: the target path (links already
// resolved) and the platform names whose asset is wanted.
struct UpdateTarget {
  std::string path;
  std::string os;
  std::string arch;
};
// The update itself, on an explicit target (UpdateViaDownloadWithTimeout
// passes the running executable and this build's platform).
Result<std::string> updateBinaryFromRelease(const Context& ctx, const UpdateTarget& target,
                                            std::string_view tag, Duration timeout);

// Resolve's second way: the first program argument, looked up on the search
// path when it has no directory part. first_cause is why the system's query
// failed; it is joined to any failure here.
Result<std::string> resolveFromArgv0(const Error& first_cause, const std::string& argv0);

// Removes "<path>.old", links in path resolved first when they can be.
void cleanupStaleUpdateArtifactsOf(const std::string& path);

}  // namespace kelm::cli
