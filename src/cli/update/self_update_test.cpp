/*
 * Checks the update code from its smallest rules up to whole updates. The first tests feed
 * version, tag, asset-name, address, checksum and archive functions from tables of cases, with
 * each table's empty "want" usually meaning that a failure is expected. Then come the file swap
 * and the search for the running executable, on real files in a temporary directory made for each
 * test. The last group runs updateBinaryFromRelease against a local HTTP server that plays the
 * release feed, so metadata, manifest, archive, extraction, format check and swap run in sequence.
 * After a refused update those tests compare the installed bytes and the whole directory listing,
 * so a leftover file fails them too.
 */
#include "cli/update/self_update.h"


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/hash.h"
#include "platform/fs.h"
#include "support/archive_builder.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "platform/process.h"
#include "platform/test_util.h"

namespace kelm::cli {
namespace self_update_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArchiveEntry;
using test::FakeResponse;
using test::FakeServer;
using test::ScopedEnv;
using ::testing::HasSubstr;

// A file that cannot be opened reads as "", the same as an empty one, so a comparison with
// non-empty text also proves that the file exists. Binary mode keeps line ends as they are on
// Windows.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the mode is set. An existing file is truncated, and the permissions replace the old ones
// whole, so the umask has no say in the result.
void writeFile(const fs::path& p, std::string_view data, fs::perms mode) {
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, mode);
}

// Directory iteration has no promised order, so the names are sorted to be compared with a literal
// list. Tests compare the full list rather than probing for single files, which makes an
// unexpected leftover visible.
std::vector<std::string> dirNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string errText(const Error& e) { return e.Message(); }

std::string lowerASCIIForTest(std::string s) {
  // The cast matters: tolower on a negative char value is undefined.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- versions and tags ---------------------------------------------------------

TEST(ReleaseVersionTest, Shapes) {
  struct Case {
    std::string text;
    bool release;
  };
  // Only the shape is judged here. A part too large for 64 bits still counts as a release version,
  // although the next test shows that it cannot be compared. Blanks are accepted around the text
  // and after the "v", but not inside the numbers, and a capital "V" or a second "v" is refused.
  const Case cases[] = {
      {"1.2.3", true},         {"v1.2.3", true},        {"  v1.2.3 \t", true},  {"v 1.2.3", true},
      {"01.002.3", true},      {"0.0.0", true},         {"1.2", false},         {"1.2.3.4", false},
      {"1.2.3-beta", false},   {"1.2.3+build", false},  {"vv1.2.3", false},     {"", false},
      {"v", false},            {"1..3", false},         {".1.2", false},        {"1.2.", false},
      {"1.-2.3", false},       {"1.+2.3", false},       {"V1.2.3", false},      {"1.2.3 ", true},
      {"1. 2.3", false},       {"99999999999999999999.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsReleaseVersion(c.text), c.release) << Quote(c.text);
  }
}

TEST(ReleaseVersionTest, Newer) {
  struct Case {
    std::string candidate, current;
    bool newer;
  };
  // Parts compare as numbers, so 1.10.0 is newer than 1.9.0 although it sorts lower as text. If
  // either side is not a plain release version the answer is false: a "dev" or "-rc1" build is
  // never told that 1.2.4 is newer. The same holds for a part past 18446744073709551615, the top
  // of uint64_t.
  const Case cases[] = {
      {"0.7.0", "0.6.12", true},
      {"v0.7.0", "0.6.12", true},
      {"0.7.0", "v0.6.12", true},
      {"0.6.12", "0.7.0", false},
      {"1.2.3", "1.2.3", false},
      {"v1.2.3", "1.2.3", false},
      {"1.10.0", "1.9.0", true},
      {"1.9.0", "1.10.0", false},
      {"1.2.10", "1.2.9", true},
      {"2.0.0", "1.99.99", true},
      {"1.02.0", "1.1.9", true},  // leading zeros do not count
      {"1.2.4", "dev", false},
      {"1.2.4", "1.2.3-rc1", false},
      {"next", "1.2.3", false},
      {"99999999999999999999.0.0", "1.0.0", false},  // beyond 64 bits
      {"18446744073709551615.0.0", "1.0.0", true},   // the largest that fits
      {"1.0.0", "99999999999999999999.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(ReleaseTagTest, Normalize) {
  // Normalizing trims blanks and puts a "v" in front unless one is there already. It does not
  // validate: "" becomes "v" and "vnext" passes unchanged, so a bad tag shows up later as a
  // release that the feed does not have.
  const std::pair<std::string, std::string> cases[] = {
      {"1.4.0", "v1.4.0"}, {"v1.4.0", "v1.4.0"}, {"  1.4.0\n", "v1.4.0"}, {"", "v"}, {"vnext", "vnext"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeReleaseTag(in), want) << Quote(in);
}

// ---- asset selection -----------------------------------------------------------

std::vector<GitHubReleaseAsset> assetsNamed(std::initializer_list<std::string> names) {
  // Each address is derived from its asset's name, so a test can tell that the name and the
  // address it got back belong to the same asset.
  std::vector<GitHubReleaseAsset> out;
  for (const auto& n : names) out.push_back({n, "https://example.invalid/" + n});
  return out;
}

TEST(ReleaseAssetTest, Selection) {
  struct Case {
    std::vector<GitHubReleaseAsset> assets;
    std::string tag, os, arch;
    std::string want;  // "" when none is found
  };
  // The order of the name patterns decides, not the order of the feed's list: in the first case
  // the short name is listed first, yet the one carrying the version wins. The tag gives the same
  // name with or without its "v", since "v1.4.0" and "1.4.0" both look for "kelm-cli-1.4.0-…".
  // Names must match exactly, including the archive extension that belongs to the system.
  const Case cases[] = {
      {assetsNamed({"kelm_windows_amd64.zip", "kelm-cli-1.4.0-windows-amd64.zip"}), "v1.4.0", "windows", "amd64",
       "kelm-cli-1.4.0-windows-amd64.zip"},
      {assetsNamed({"checksums.txt", "kelm_windows_amd64.zip"}), "v1.4.0", "windows", "amd64",
       "kelm_windows_amd64.zip"},
      {assetsNamed({"kelm-cli-1.4.0-windows-amd64.zip"}), "1.4.0", "windows", "amd64",
       "kelm-cli-1.4.0-windows-amd64.zip"},
      {assetsNamed({"kelm-cli-1.4.0-linux-arm64.tar.gz", "kelm-cli-1.4.0-linux-amd64.tar.gz"}), "v1.4.0", "linux",
       "amd64", "kelm-cli-1.4.0-linux-amd64.tar.gz"},
      {assetsNamed({"kelm_linux_amd64.zip"}), "v1.4.0", "linux", "amd64", ""},          // wrong extension
      {assetsNamed({"KELM_windows_amd64.zip"}), "v1.4.0", "windows", "amd64", ""},      // case matters
      {assetsNamed({"kelm-cli-1.3.0-windows-amd64.zip"}), "v1.4.0", "windows", "amd64", ""},  // other version
  };
  for (const Case& c : cases) {
    auto got = findReleaseAsset(c.assets, c.tag, c.os, c.arch);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.tag << " " << c.os;
    } else {
      ASSERT_TRUE(got.has_value()) << errText(got.error());
      EXPECT_EQ(got->Name, c.want);
      EXPECT_EQ(got->BrowserDownloadURL, "https://example.invalid/" + c.want);
    }
  }
}

TEST(ReleaseAssetTest, MissingAssetNamesWhatWasTried) {
  auto got = findReleaseAsset(assetsNamed({"checksums.txt"}), "v2.0.1", "windows", "amd64");
  ASSERT_FALSE(got.has_value());
  // The message lists the candidates in the order they are tried, with the tag's "v" dropped from
  // the versioned one.
  EXPECT_EQ(errText(got.error()),
            "no matching release asset for windows/amd64 (tried: kelm-cli-2.0.1-windows-amd64.zip, "
            "kelm_windows_amd64.zip)");
}

TEST(ReleaseAssetTest, ChecksumManifestAsset) {
  // The signature file comes first in the list to show that a name which merely starts with
  // "checksums.txt" is passed over. A repeated manifest name is no error.
  auto found = findChecksumManifestAsset(assetsNamed({"checksums.txt.sig", "checksums.txt", "checksums.txt"}));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Name, "checksums.txt");
  auto missing = findChecksumManifestAsset(assetsNamed({"Checksums.txt", "kelm_windows_amd64.zip"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errText(missing.error()), "checksum manifest \"checksums.txt\" not present in release");
}

TEST(ReleaseURLTest, BaseAddressesFromTheEnvironment) {
  {
    ScopedEnv env{{"KELM_RELEASE_API_BASE_URL", std::nullopt}, {"KELM_RELEASE_DOWNLOAD_BASE_URL", std::nullopt}};
    EXPECT_EQ(releaseAPIBaseURL(), kDefaultReleaseAPIBaseURL);
    EXPECT_EQ(releaseDownloadBaseURL(), "");
    EXPECT_EQ(releaseAssetDownloadURL("a.zip", "1.0.0", "https://cdn.invalid/a.zip"), "https://cdn.invalid/a.zip");
  }
  {
    // A variable holding nothing but blanks counts as unset, so the built-in feed address and the
    // asset's own address are used.
    ScopedEnv env{{"KELM_RELEASE_API_BASE_URL", "  \t "}, {"KELM_RELEASE_DOWNLOAD_BASE_URL", " "}};
    EXPECT_EQ(releaseAPIBaseURL(), kDefaultReleaseAPIBaseURL);
    EXPECT_EQ(releaseAssetDownloadURL("a.zip", "1.0.0", "https://cdn.invalid/a.zip"), "https://cdn.invalid/a.zip");
  }
  ScopedEnv env{{"KELM_RELEASE_API_BASE_URL", " http://feed.test/api// \n"},
                {"KELM_RELEASE_DOWNLOAD_BASE_URL", "http://mirror.test/dl///"}};
  EXPECT_EQ(releaseAPIBaseURL(), "http://feed.test/api");
  // The tag always carries its "v" there, and both segments are escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"1.4.0", "http://mirror.test/dl/v1.4.0/kelm%20x%2Fy.zip"},
      {"v1.4.0", "http://mirror.test/dl/v1.4.0/kelm%20x%2Fy.zip"},
      {"v1.4.0/../x", "http://mirror.test/dl/v1.4.0%2F..%2Fx/kelm%20x%2Fy.zip"},
  };
  // With a download base set, the feed's own address for the asset is ignored. A slash inside a
  // segment turns into %2F, so the tag "v1.4.0/../x" stays one path segment and cannot climb out
  // of the base directory.
  for (const auto& [tag, want] : cases) {
    EXPECT_EQ(releaseAssetDownloadURL("kelm x/y.zip", tag, "https://cdn.invalid/a.zip"), want) << tag;
  }
}

// ---- checksums -----------------------------------------------------------------

TEST(ChecksumManifestTest, Lookup) {
  // Upper-case digits in sumB show that the returned sum is lowered, while sumA reads the same
  // either way and serves the cases about layout.
  const std::string sumA(64, 'a');
  const std::string sumB = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::string name;
    std::string manifest;
    std::string want;  // "" when not found
  };
  // A line is read as blank-separated fields: the sum, then the name, with further words ignored.
  // The name has to equal the asset's name in full, so "*kelm_windows_amd64.zip",
  // "./kelm_windows_amd64.zip" and a ".sig" suffix all miss. Tabs and carriage returns count as
  // blanks, and the first matching line ends the search.
  const Case cases[] = {
      {"upper case, two blanks", sumB + "  kelm_windows_amd64.zip\n", lowerASCIIForTest(sumB)},
      {"first of two lines wins", sumA + "  kelm_windows_amd64.zip\n" + sumB + "  kelm_windows_amd64.zip\n", sumA},
      {"binary-mode star is not stripped", sumA + " *kelm_windows_amd64.zip\n", ""},
      {"comments and blanks", "# " + sumB + "  kelm_windows_amd64.zip\n\n   \n  " + sumA + "\tkelm_windows_amd64.zip  \n",
       sumA},
      {"carriage returns", sumB + "  other.zip\r\n" + sumA + "  kelm_windows_amd64.zip\r\n", sumA},
      {"no final newline", sumA + "  kelm_windows_amd64.zip", sumA},
      {"extra fields ignored", sumA + "  kelm_windows_amd64.zip  trailing words\n", sumA},
      {"name must match exactly", sumA + "  kelm_windows_amd64.zip.sig\n" + sumA + "  ./kelm_windows_amd64.zip\n", ""},
      {"sum alone", sumA + "\n", ""},
      {"empty manifest", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseChecksumManifest(c.manifest, "kelm_windows_amd64.zip");
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(errText(got.error()), "checksum for \"kelm_windows_amd64.zip\" not found in manifest");
    } else {
      ASSERT_TRUE(got.has_value()) << errText(got.error());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ChecksumManifestTest, OverlongLineStopsTheReading) {
  const std::string sumA(64, 'a');
  // The good entry comes after a comment line of more than 70000 characters. Reading fails at that
  // line instead of skipping it, and the caller is told of a read error, not that the checksum is
  // missing.
  std::string manifest = "# " + std::string(70000, 'x') + "\n" + sumA + "  kelm_windows_amd64.zip\n";
  auto got = parseChecksumManifest(manifest, "kelm_windows_amd64.zip");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(errText(got.error()), ::testing::StartsWith("read checksum manifest: "));
  // A match before the long line has already ended the search.
  auto early = parseChecksumManifest(sumA + "  kelm_windows_amd64.zip\n" + std::string(70000, 'x'),
                                     "kelm_windows_amd64.zip");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, sumA);
}

TEST(ChecksumVerifyTest, Outcomes) {
  const std::string data = "release bytes";
  const std::string sum = Sha256Hex(data);
  std::string upper = sum;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // The expected sum is compared without regard to case, so the caller may pass it as a manifest
  // spells it.
  EXPECT_TRUE(verifyAssetSHA256(data, sum, "a.zip").has_value());
  EXPECT_TRUE(verifyAssetSHA256(data, upper, "a.zip").has_value());
  // An empty expected sum has its own error, apart from a mismatch, so a missing value cannot pass
  // for a comparison that was made.
  auto empty = verifyAssetSHA256(data, "", "a.zip");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(errText(empty.error()), "empty expected checksum for \"a.zip\"");
  // The capital "F" shows that the message quotes the expected sum as it was given, next to the
  // sum computed from the data.
  const std::string wrong = "F" + std::string(63, '0');
  auto bad = verifyAssetSHA256(data, wrong, "a.zip");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(errText(bad.error()), "checksum mismatch for \"a.zip\": expected " + wrong + ", got " + sum);
  EXPECT_FALSE(verifyAssetSHA256(data + "x", sum, "a.zip").has_value());
}

// ---- release answers -----------------------------------------------------------

TEST(ReleaseDecodeTest, ReadsTheMembersItNeeds) {
  // Members that the decoder has no use for, such as "id", "draft" and "size", are ignored, so the
  // feed may add more without breaking updates.
  auto r = decodeGitHubRelease(R"({"id": 7, "tag_name": "v1.4.0", "html_url": "https://x/r", "draft": false,
    "assets": [{"name": "checksums.txt", "browser_download_url": "https://x/c", "size": 12},
               {"name": "kelm_linux_amd64.tar.gz", "browser_download_url": "https://x/k"}]})");
  ASSERT_TRUE(r.has_value()) << errText(r.error());
  EXPECT_EQ(r->TagName, "v1.4.0");
  EXPECT_EQ(r->HTMLURL, "https://x/r");
  ASSERT_EQ(r->Assets.size(), 2u);
  EXPECT_EQ(r->Assets[1].Name, "kelm_linux_amd64.tar.gz");
  EXPECT_EQ(r->Assets[1].BrowserDownloadURL, "https://x/k");

  // Each of these must fail as a whole rather than yield a half-filled release: empty and cut-off
  // text, a list at the top level, a tag that is not a string, assets that are not a list, and a
  // list element that is not an object.
  for (std::string bad : {"", "{", "[]", R"({"tag_name": 5})", R"({"assets": {}})", R"({"assets": [7]})"}) {
    EXPECT_FALSE(decodeGitHubRelease(bad).has_value()) << bad;
  }
}

// The smallest header the installer's plausibility check accepts for os and
// arch, followed by text that tells builds apart.
std::string fakeExecutable(std::string_view os, std::string_view arch, std::string_view text) {
  // 128 zero bytes leave room for either header: the last field written ends at offset 0x45 for PE
  // and at 19 for ELF. Bytes not set below stay zero, and text appended after the header is out of
  // the check's way.
  std::string h(128, '\0');
  // Writes a 16-bit value low byte first, as both formats store it here: 0xaa64 becomes the bytes
  // 64 aa.
  auto put16 = [&](size_t at, uint32_t v) {
    h[at] = char(v & 0xff);
    h[at + 1] = char(v >> 8);
  };
  const uint32_t elf = arch == "arm64" ? 183 : arch == "386" ? 3 : 62;
  const uint32_t pe = arch == "arm64" ? 0xaa64 : arch == "386" ? 0x14c : 0x8664;
  if (os == "windows") {
    h[0] = 'M';
    h[1] = 'Z';
    // Offset 0x3c of an MZ file holds the little-endian offset of the PE header. Its other three
    // bytes are already zero, so this one byte gives 0x40.
    h[0x3c] = 0x40;
    // The length 4 is spelled out because a string built from the bare literal would end at the
    // first zero byte. The machine field follows these four signature bytes directly, at 0x44.
    h.replace(0x40, 4, std::string("PE\0\0", 4));
    put16(0x44, pe);
  } else {
    // The literal is split because a hex escape takes in every hex digit after it: joined up, the
    // "E" of "ELF" would become part of the escape.
    h.replace(0, 4, "\x7f" "ELF");
    // Byte 4 of an ELF header tells 32-bit (1) from 64-bit (2), byte 5 set to 1 means
    // little-endian, and the machine number sits at offset 18.
    h[4] = arch == "386" || arch == "arm" ? 1 : 2;
    h[5] = 1;
    put16(18, elf);
  }
  return h + std::string(text);
}

// ---- archives ------------------------------------------------------------------

using Builder = std::string (*)(const std::vector<ArchiveEntry>&);
using Extractor = Result<std::string> (*)(std::string_view, std::string_view);

// Pairs the maker of one archive format with its extractor, so the same cases run over zip and
// tar.gz and both must give the same content and the same "not found" message. The pointers take
// plain one-argument functions, which is why the gzip maker is wrapped in a lambda that captures
// nothing.
struct ArchiveKind {
  const char* name;
  Builder build;
  Extractor extract;
};

const ArchiveKind kArchiveKinds[] = {
    {"zip", test::MakeZip, extractBinaryFromZip},
    {"tar.gz", [](const std::vector<ArchiveEntry>& e) { return test::MakeTarGz(e); }, extractBinaryFromTarGz},
};

TEST(ArchiveExtractTest, FindsTheExecutable) {
  const std::string deep(120, 'd');  // a path longer than a tar header holds
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string want;  // "" when not found
  };
  // Only a regular file whose last path element is exactly the wanted name counts; a directory or
  // link of that name is passed over and the search goes on. The long path has 125 characters,
  // past the 100-byte name field of a tar header. As "" stands for "not found" here, an empty
  // executable cannot be a case in this table.
  const std::vector<Case> cases = {
      {"top level", {{"README.md", "read me"}, {"kelm", "BIN"}}, "BIN"},
      {"inside a directory",
       {{"kelm-1.4.0/", "", ArchiveEntry::kDir}, {"kelm-1.4.0/kelm", "NESTED"}},
       "NESTED"},
      {"directory of that name skipped",
       {{"kelm/", "", ArchiveEntry::kDir}, {"kelm/kelm", "INNER"}},
       "INNER"},
      {"link of that name skipped", {{"kelm", "/bin/sh", ArchiveEntry::kSymlink}, {"bin/kelm", "REAL"}}, "REAL"},
      {"first in archive order", {{"a/kelm", "FIRST"}, {"kelm", "SECOND"}}, "FIRST"},
      {"long path", {{deep + "/kelm", "LONG"}}, "LONG"},
      {"name must match whole", {{"kelm.sig", "x"}, {"xkelm", "y"}, {"KELM", "z"}}, ""},
      {"empty archive", {}, ""},
  };
  for (const ArchiveKind& kind : kArchiveKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      auto got = kind.extract(kind.build(c.entries), "kelm");
      if (c.want.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(errText(got.error()), "binary \"kelm\" not found in archive");
      } else {
        ASSERT_TRUE(got.has_value()) << errText(got.error());
        EXPECT_EQ(*got, c.want);
      }
    }
  }
}

TEST(ArchiveExtractTest, LargeBinaryRoundTrips) {
  std::string big;
  // A fixed seed makes the 300000 bytes the same in each run. The top byte of the state is taken
  // because the low bits of such a generator repeat after short periods and would compress too
  // well.
  uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    big += char(x >> 24);  // every byte value, poorly compressible
  }
  for (const ArchiveKind& kind : kArchiveKinds) {
    auto got = kind.extract(kind.build({{"dist/kelm.exe", big}}), "kelm.exe");
    ASSERT_TRUE(got.has_value()) << kind.name << ": " << errText(got.error());
    EXPECT_EQ(*got, big) << kind.name;
  }
}

TEST(ArchiveExtractTest, DamagedArchives) {
  const std::string zip = test::MakeZip({{"kelm.exe", std::string(5000, 'z')}});
  // The tar is kept apart from its gzip form so that it can be damaged first and compressed
  // afterwards. The gzip layer is then intact and the fault is met by the tar reader, which is
  // what the prefixes below tell apart.
  const std::string tar = test::MakeTar({{"kelm", std::string(5000, 't')}});
  const std::string targz = test::Gzip(tar);
  std::string bad_sum = tar;
  bad_sum[0] ^= 1;  // header no longer matches its checksum
  std::string bad_local = zip;
  bad_local[0] ^= 1;  // the entry's local header signature
  std::string bad_data = zip;
  // 30 bytes of fixed local header and the 8 letters of "kelm.exe" come first, so this flips a bit
  // in the third byte of the entry's data. The directory at the end of the zip is unharmed: the
  // entry is found, and the failure comes while its content is read.
  bad_data[30 + 8 + 2] ^= 1;  // inside the entry's data, after its local header and name
  struct Case {
    std::string name;
    Extractor extract;
    std::string data;
    std::string prefix;
  };
  // Half a zip has lost the directory at its end, so it fails before an entry is looked up. The
  // shortened tar keeps 1024 bytes, its 512-byte header and the first 512 of 5000 content bytes,
  // and must fail rather than return a short executable. Causes may be worded by a library, so
  // only the prefix naming the step is compared.
  const Case cases[] = {
      {"zip: not a zip", extractBinaryFromZip, "plain text, not an archive", "zip reader: "},
      {"zip: cut short", extractBinaryFromZip, zip.substr(0, zip.size() / 2), "zip reader: "},
      {"zip: local header", extractBinaryFromZip, bad_local, "open zip entry: "},
      {"zip: entry data", extractBinaryFromZip, bad_data, "read binary: "},
      {"gz: not gzip", extractBinaryFromTarGz, "plain text, not an archive", "gzip reader: "},
      {"gz: cut short", extractBinaryFromTarGz, targz.substr(0, targz.size() / 2), "gzip reader: "},
      {"tar: header checksum", extractBinaryFromTarGz, test::Gzip(bad_sum), "tar reader: "},
      {"tar: cut inside data", extractBinaryFromTarGz, test::Gzip(tar.substr(0, 1024)), "tar reader: "},
  };
  for (const Case& c : cases) {
    // The extractor chosen for the case also tells which name its archive holds.
    auto got = c.extract(c.data, c.extract == extractBinaryFromZip ? "kelm.exe" : "kelm");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(errText(got.error()), ::testing::StartsWith(c.prefix)) << c.name;
  }
}

TEST(ArchiveExtractTest, StreamsTheEntryInSmallPieces) {
  // 64 MiB of zeros in a sub-megabyte archive: the entry reaches the sink in
  // bounded pieces, never as one buffer, and a sink's refusal ends the work.
  const uint64_t size = uint64_t(64) << 20;
  const std::string archive = test::GzipOfZeroEntry("dist/kelm", size);
  ASSERT_LT(archive.size(), size_t(1) << 20);
  uint64_t total = 0;
  size_t largest = 0;
  auto st = extractTarGzEntry(archive, "kelm", [&](std::string_view chunk) -> Status {
    total += chunk.size();
    largest = std::max(largest, chunk.size());
    return {};
  });
  ASSERT_TRUE(st.has_value()) << errText(st.error());
  EXPECT_EQ(total, size);
  EXPECT_LE(largest, size_t(64) << 10);

  // The second sink refuses once it has seen more than 1 MiB. As a piece is at most 64 KiB, the
  // total at that moment is at most 1 MiB plus 64 KiB; a higher count would mean that pieces still
  // arrived after the refusal. The sink's own error comes back without a prefix.
  total = 0;
  st = extractTarGzEntry(archive, "kelm", [&](std::string_view chunk) -> Status {
    total += chunk.size();
    if (total > (uint64_t(1) << 20)) return Fail(Errorf("enough"));
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(errText(st.error()), "enough");
  EXPECT_LE(total, (uint64_t(1) << 20) + (64 << 10));
}

TEST(ExecutableCheckTest, FormatsAndMachines) {
  auto put32le = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xff);
  };
  // A universal Mach-O file stores its header high byte first, unlike the single-machine files
  // here: 0xcafebabe is written as ca fe ba be, while put32le writes 0xfeedfacf as cf fa ed fe.
  auto put32be = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * (3 - i))) & 0xff);
  };
  std::string macho(64, '\0');
  put32le(macho, 0, 0xfeedfacf);
  put32le(macho, 4, 0x0100000c);  // arm64
  // After the magic number and the slice count come records of 20 bytes each, starting at offset
  // 8. The machine type opens a record, so the second one is at 28.
  std::string fat(64, '\0');
  put32be(fat, 0, 0xcafebabe);
  put32be(fat, 4, 2);
  put32be(fat, 8, 0x01000007);   // x86_64 slice
  put32be(fat, 28, 0x0100000c);  // arm64 slice
  struct Case {
    std::string name;
    std::string head;
    uint64_t size;
    std::string os, arch;
    bool ok;
  };
  // The size is passed apart from the head, so the case beyond the limit needs no 256 MiB buffer.
  // A universal file passes when one of its slices fits. For an architecture name without a known
  // machine number, such as "riscv64", the right format is enough, so even an arm64 header is
  // accepted there.
  const Case cases[] = {
      {"elf amd64", fakeExecutable("linux", "amd64", ""), 128, "linux", "amd64", true},
      {"elf arm64", fakeExecutable("linux", "arm64", ""), 128, "linux", "arm64", true},
      {"elf 386", fakeExecutable("linux", "386", ""), 128, "linux", "386", true},
      {"elf of another arch name", fakeExecutable("linux", "arm64", ""), 128, "linux", "riscv64", true},
      {"pe amd64", fakeExecutable("windows", "amd64", ""), 128, "windows", "amd64", true},
      {"pe arm64 for amd64", fakeExecutable("windows", "arm64", ""), 128, "windows", "amd64", false},
      {"elf for windows", fakeExecutable("linux", "amd64", ""), 128, "windows", "amd64", false},
      {"mach-o arm64", macho, 64, "darwin", "arm64", true},
      {"mach-o arm64 for amd64", macho, 64, "darwin", "amd64", false},
      {"universal", fat, 64, "darwin", "amd64", true},
      {"too large", fakeExecutable("linux", "amd64", ""), uint64_t(kMaxExecutableBytes) + 1, "linux", "amd64", false},
      {"empty", "", 0, "linux", "amd64", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkReleaseExecutable(c.head, c.size, c.os, c.arch).has_value(), c.ok) << c.name;
  }
}

TEST(ArchiveExtractTest, ConcatenatedGzipMembers) {
  const std::string tar = test::MakeTar({{"kelm", "JOINED"}});
  // Gzip allows several members in a row, which unpack to one stream. The cut at 700 lies past the
  // 512-byte header and the 6 content bytes, in the padding of the data block, so the second
  // member goes on in the middle of a tar block.
  auto got = extractBinaryFromTarGz(test::Gzip(tar.substr(0, 700)) + test::Gzip(tar.substr(700)), "kelm");
  ASSERT_TRUE(got.has_value()) << errText(got.error());
  EXPECT_EQ(*got, "JOINED");
}

// ---- swapping the executable -------------------------------------------------------

class TempDir : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with an empty dir_.
  void SetUp() override {
    auto made = platform::MkdirTemp(fs::temp_directory_path().string(), "kelm-selfupdate-");
    ASSERT_TRUE(made.has_value());
    dir_ = *made;
  }
  // The error_code form does not throw, so a file that cannot be removed does not turn a finished
  // test into a failure. If SetUp failed, dir_ is empty and there is nothing to remove.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

using ReplaceBinaryTest = TempDir;

// A "kelm.old" from an earlier update must not block the next one: it is overwritten by the
// executable being moved aside. The new file is renamed, not copied, so its old name is gone from
// the listing.
TEST_F(ReplaceBinaryTest, SwapsAndKeepsTheOldCopy) {
  const fs::path target = dir_ / "kelm", fresh = dir_ / "kelm-update-1", old = dir_ / "kelm.old";
  writeFile(target, "OLD", fs::perms::owner_all);
  writeFile(fresh, "NEW", fs::perms::owner_all);
  writeFile(old, "STALE", fs::perms::owner_all);  // left by an earlier update
  ASSERT_TRUE(replaceBinary(fresh.string(), target.string()).has_value());
  EXPECT_EQ(readFile(target), "NEW");
  EXPECT_EQ(readFile(old), "OLD");
  EXPECT_EQ(dirNames(dir_), (std::vector<std::string>{"kelm", "kelm.old"}));
}

// The first rename succeeds and the second fails, because the new file does not exist. The old
// executable has to return to its name, and the listing shows that no "kelm.old" stays behind.
TEST_F(ReplaceBinaryTest, FailedInstallPutsTheOldOneBack) {
  const fs::path target = dir_ / "kelm";
  writeFile(target, "OLD", fs::perms::owner_all);
  const std::string missing = (dir_ / "kelm-update-gone").string();
  auto s = replaceBinary(missing, target.string());
  ASSERT_FALSE(s.has_value());
  const std::string step = "install new binary: rename " + missing + " " + target.string() + ": ";
#ifdef _WIN32
  // The cause is the system's text for ERROR_FILE_NOT_FOUND.
  EXPECT_TRUE(errText(s.error()).starts_with(step)) << errText(s.error());
#else
  EXPECT_EQ(errText(s.error()), step + "no such file or directory");
#endif
  EXPECT_EQ(readFile(target), "OLD");
  EXPECT_EQ(dirNames(dir_), (std::vector<std::string>{"kelm"}));
}

// Here the first rename already fails, so the new file must still lie under its own name. The
// error's prefix names the step that failed.
TEST_F(ReplaceBinaryTest, MissingTargetChangesNothing) {
  const fs::path fresh = dir_ / "kelm-update-1";
  writeFile(fresh, "NEW", fs::perms::owner_all);
  auto s = replaceBinary(fresh.string(), (dir_ / "kelm").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(errText(s.error()), ::testing::StartsWith("move running binary aside: rename "));
  EXPECT_EQ(dirNames(dir_), (std::vector<std::string>{"kelm-update-1"}));
}

using CleanupTest = TempDir;

TEST_F(CleanupTest, RemovesTheAsideCopyBesideTheRealFile) {
  fs::create_directories(dir_ / "real");
  fs::create_directories(dir_ / "bin");
  writeFile(dir_ / "real" / "kelm", "EXE", fs::perms::owner_all);
  writeFile(dir_ / "real" / "kelm.old", "OLD", fs::perms::owner_all);
  // This file lies beside the link, not beside the real executable. It must survive, since the
  // aside copy is looked for where the link leads.
  writeFile(dir_ / "bin" / "kelm.old", "NOT OURS", fs::perms::owner_all);
  if (!platform::testing::MakeLink(dir_ / "real" / "kelm", dir_ / "bin" / "kelm")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  cleanupStaleUpdateArtifactsOf((dir_ / "bin" / "kelm").string());
  EXPECT_FALSE(fs::exists(dir_ / "real" / "kelm.old"));
  EXPECT_TRUE(fs::exists(dir_ / "bin" / "kelm.old"));
  EXPECT_TRUE(fs::exists(dir_ / "real" / "kelm"));
  // A path that does not resolve is used as it stands; nothing to remove is fine.
  writeFile(dir_ / "ghost.old", "OLD", fs::perms::owner_all);
  cleanupStaleUpdateArtifactsOf((dir_ / "ghost").string());
  EXPECT_FALSE(fs::exists(dir_ / "ghost.old"));
  // With the file already gone a second call has nothing to do; the function returns no status, so
  // coming back quietly is the whole check.
  cleanupStaleUpdateArtifactsOf((dir_ / "ghost").string());
}

// ---- the running executable ----------------------------------------------------------

using ResolveTest = TempDir;

TEST_F(ResolveTest, FromTheFirstArgument) {
#ifdef _WIN32
  GTEST_SKIP() << "an extension-less script found by its execute bit is POSIX; Windows finds programs by "
                  "PATHEXT (the platform's LookPath tests)";
#endif
  writeFile(dir_ / "prog", "#!/bin/sh\n", fs::perms::owner_all);
  fs::create_directories(dir_ / "sub");
  const Error first = Errorf("query executable path: boom");
  // The search path holds just the test's directory, so "prog" can be found there alone and
  // "nosuchprog" cannot turn up elsewhere on the machine.
  ScopedEnv env{{"PATH", dir_.string()}};
  fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so all results are collected first and the
  // old directory is restored before the first ASSERT, which could leave the function early and
  // strand later tests in a deleted directory.
  fs::current_path(dir_);

  auto abs = resolveFromArgv0(first, (dir_ / "prog").string());
  auto rel = resolveFromArgv0(first, "./prog");
  auto looked_up = resolveFromArgv0(first, "prog");
  auto empty = resolveFromArgv0(first, "");
  auto dir = resolveFromArgv0(first, "./sub");
  auto absent = resolveFromArgv0(first, "nosuchprog");
  fs::current_path(cwd);

  for (const auto* r : {&abs, &rel, &looked_up}) {
    ASSERT_TRUE(r->has_value()) << errText(r->error());
    // Both sides are made canonical because the temporary directory may itself be reached through
    // a link.
    EXPECT_EQ(fs::canonical(**r), fs::canonical(dir_ / "prog"));
    EXPECT_TRUE(fs::path(**r).is_absolute());
  }
  ASSERT_FALSE(empty.has_value());
  // The cause of the system's failed query comes first and the new failure follows on its own
  // line. Is still finds the first cause inside the joined error, so callers can test for it.
  EXPECT_EQ(errText(empty.error()), "query executable path: boom\nargv[0] is empty");
  EXPECT_TRUE(Is(empty.error(), first));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(errText(dir.error()), "query executable path: boom\nresolve argv[0] \"./sub\": " +
                                      (dir_ / "sub").string() + " is not a regular file");
  ASSERT_FALSE(absent.has_value());
  EXPECT_THAT(errText(absent.error()), HasSubstr("\nresolve argv[0] \"nosuchprog\": "));
  EXPECT_TRUE(Is(absent.error(), first));
}

TEST(ResolveRunningTest, NamesThisTestProgram) {
  auto exe = Resolve();
  ASSERT_TRUE(exe.has_value()) << errText(exe.error());
  EXPECT_TRUE(fs::path(*exe).is_absolute());
#ifdef _WIN32
  EXPECT_TRUE(fs::path(*exe).filename() == "cli_test.exe") << *exe;
#else
  // Compares the files rather than their spellings, so a path that goes through a link is accepted
  // as well.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
#endif
}

TEST(BrewPrefixTest, KnownPrefixes) {
  // The prefix must start the path and be followed by a whole "Cellar" element with something
  // below it. So "Cellarx", "/usr/localCellar", the bare "Cellar" directory and a prefix further
  // down the path all give "".
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/homebrew/Cellar/kelm/1.4.0/bin/kelm", "/opt/homebrew"},
      {"/usr/local/Cellar/kelm/1.4.0/bin/kelm", "/usr/local"},
      {"/home/linuxbrew/.linuxbrew/Cellar/kelm/1.4.0/bin/kelm", "/home/linuxbrew/.linuxbrew"},
      {"/usr/local/bin/kelm", ""},
      {"/usr/local/Cellarx/kelm", ""},
      {"/usr/localCellar/kelm", ""},
      {"/opt/homebrew/Cellar", ""},
      {"/home/me/opt/homebrew/Cellar/kelm", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(MatchKnownBrewPrefix(path), want) << path;
}

using BrewCommandTest = TempDir;

TEST_F(BrewCommandTest, PrefixFromTheCommand) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in brew is a shell script; Homebrew installs are a macOS and Linux matter";
#endif
  struct Case {
    std::string name;
    std::optional<std::string> script;  // no brew on the path when absent
    std::string want;
  };
  // The first script exits with 2 unless its argument is "--prefix", so the case also proves how
  // the command is called. The second prints a usable path but fails, and its output must be
  // dropped.
  const Case cases[] = {
      {"trimmed output", "#!/bin/sh\n[ \"$1\" = --prefix ] || exit 2\nprintf '  /opt/fakebrew \\n\\n'\n", "/opt/fakebrew"},
      {"failing command", "#!/bin/sh\necho /opt/fakebrew\nexit 1\n", ""},
      {"no command", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the last script has to go, or the "no command" case would
    // still find it. Removing a file that does not exist is not an error.
    fs::remove(dir_ / "brew");
    if (c.script) writeFile(dir_ / "brew", *c.script, fs::perms::owner_all);
    ScopedEnv env{{"PATH", dir_.string()}};
    EXPECT_EQ(GetBrewPrefix(), c.want);
  }
}

// ---- updates against a fake feed -----------------------------------------------------

const std::string kOldExe = fakeExecutable("linux", "amd64", "old build");
// Both builds have the same header and the same length, so both pass the format check and just the
// text at the end tells which one is installed.
const std::string kNewExe = fakeExecutable("linux", "amd64", "new build");

// Sets up one installed executable and a server that answers as the feed, with the environment
// pointing the update code at it. The members are public because the case tables call them through
// an UpdateTest reference: a test class derived from this one could not use protected members that
// way.
class UpdateTest : public TempDir {
 public:
  void SetUp() override {
    TempDir::SetUp();
    // The slash added to the address must be trimmed by the code under test, or the request paths
    // would not match the routes. The proxy variables are cleared so that requests reach the local
    // server directly.
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"KELM_RELEASE_API_BASE_URL", server_.URL() + "/"},
        {"KELM_RELEASE_DOWNLOAD_BASE_URL", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"http_proxy", std::nullopt}});
    target_ = dir_ / "kelm";
    // Mode 0750 is an unusual choice for a new file, so finding it again after the update shows
    // that it was carried over from the old executable.
    writeFile(target_, kOldExe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  void TearDown() override {
    env_.reset();
    TempDir::TearDown();
  }

  // Publishes a release for tag with the given files under /dl/.
  void publish(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& files) {
    // Each file gets an entry in the release and a route that serves it, in the given order. A
    // test that wants a failing download calls publish first and then sets another answer on the
    // same route. The tag goes into the route unescaped, so it must be one that needs no escaping.
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& [name, data] : files) {
      assets.push_back({{"name", name}, {"browser_download_url", server_.URL() + "/dl/" + name}});
      server_.Route("GET", "/dl/" + name, FakeResponse::Text(200, data));
    }
    nlohmann::json rel = {{"tag_name", tag}, {"html_url", "https://example.invalid/r"}, {"assets", assets}};
    server_.Route("GET", "/repos/tevalon/kelm/releases/tags/" + tag, FakeResponse::Json(200, rel.dump()));
  }

  static std::string manifestFor(const std::vector<std::pair<std::string, std::string>>& files) {
    // The leading comment line makes each update that uses this manifest pass over a line that is
    // no entry.
    std::string m = "# sums\n";
    for (const auto& [name, data] : files) m += Sha256Hex(data) + "  " + name + "\n";
    return m;
  }

  // The whole update has 20 seconds and each download 5, so a hanging request ends the test.
  // System and architecture are parameters, so the Windows zip path is covered on other systems
  // too.
  Result<std::string> update(std::string_view tag, std::string os = "linux", std::string arch = "amd64") {
    UpdateTarget t{target_.string(), std::move(os), std::move(arch)};
    return updateBinaryFromRelease(WithTimeout(Background(), 20s).first, t, tag, 5s);
  }

  // The listing matters as much as the content: a partly written new executable or a "kelm.old"
  // left after a failure would show up in it.
  void expectUntouched() {
    EXPECT_EQ(readFile(target_), kOldExe);
    EXPECT_EQ(dirNames(dir_), (std::vector<std::string>{"kelm"}));
  }

  FakeServer server_;
  std::optional<ScopedEnv> env_;
  fs::path target_;
};

// Returns what the shell command writes to standard output. If the command cannot be started, the
// marker text makes the caller's comparison fail with a readable reason.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return "<popen failed>";
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST_F(UpdateTest, ReplacesTheExecutableAndTheNextStartCleansUp) {
  struct Case {
    std::string name;
    std::string os;
    std::string tag_asked;  // as the caller gives it
    std::vector<std::string> published;
    std::string want_asset;
  };
  const Case cases[] = {
      {"linux first pattern", "linux", "1.4.0", {"kelm-cli-1.4.0-linux-amd64.tar.gz", "kelm_linux_amd64.tar.gz"},
       "kelm-cli-1.4.0-linux-amd64.tar.gz"},
      {"linux second pattern", "linux", "v1.4.0", {"kelm_linux_amd64.tar.gz"}, "kelm_linux_amd64.tar.gz"},
      {"windows zip", "windows", " v1.4.0 ", {"kelm_windows_amd64.zip", "kelm-cli-1.4.0-windows-amd64.zip"},
       "kelm-cli-1.4.0-windows-amd64.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case installed its new build, so the old executable and its mode are put back
    // first.
    writeFile(target_, kOldExe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // One server serves all the cases, and the exact request counts below would otherwise include
    // those of earlier ones.
    server_.ClearRequests();
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : c.published) {
      // Only the wanted asset holds the new build, so picking another shows.
      std::string payload = fakeExecutable(c.os, "amd64", name == c.want_asset ? "new build" : "wrong asset");
      std::vector<ArchiveEntry> entries = {{"dist/", "", ArchiveEntry::kDir},
                                           {"dist/" + releaseExecutableName(c.os), payload}};
      files.push_back({name, c.os == "windows" ? test::MakeZip(entries) : test::MakeTarGz(entries)});
    }
    // The argument is evaluated before the manifest joins the list, so it covers the archives and
    // not itself.
    files.push_back({"checksums.txt", manifestFor(files)});
    publish("v1.4.0", files);

    auto got = update(c.tag_asked, c.os);
    ASSERT_TRUE(got.has_value()) << errText(got.error());
    EXPECT_EQ(*got, "Downloaded " + c.want_asset + " and replaced " + target_.string());
    EXPECT_EQ(readFile(target_), fakeExecutable(c.os, "amd64", "new build"));
    EXPECT_EQ(readFile(dir_ / "kelm.old"), kOldExe);
    EXPECT_EQ(dirNames(dir_), (std::vector<std::string>{"kelm", "kelm.old"}));
#ifndef _WIN32
    // The previous mode carries over, so the new build runs (Windows keeps
    // no execute bits).
    EXPECT_EQ(fs::status(target_).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif

    // Whatever form of the tag was asked for, "1.4.0", "v1.4.0" or with blanks around it, there is
    // a single metadata request and its path has "v1.4.0". No credentials go with it.
    auto feed = server_.RequestsTo("/repos/tevalon/kelm/releases/tags/v1.4.0");
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].Header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(feed[0].Header("Authorization"), "");
    EXPECT_EQ(server_.RequestsTo("/dl/" + c.want_asset).size(), 1u);
    EXPECT_EQ(server_.RequestsTo("/dl/checksums.txt").size(), 1u);

    // Plays the part of the next start and also brings the directory back to one file, as the
    // listing checked in the next case expects.
    cleanupStaleUpdateArtifactsOf(target_.string());
    EXPECT_EQ(dirNames(dir_), (std::vector<std::string>{"kelm"}));
  }
}

TEST_F(UpdateTest, ARealProgramIsInstalledAndRuns) {
#ifdef _WIN32
  GTEST_SKIP() << "installs and runs /bin/echo; on Windows the swap of a running kelm.exe is the "
                  "self_update_swap test";
#endif
  // This machine's own echo stands in for a release build of this platform.
  const std::string echo = readFile("/bin/echo");
  ASSERT_FALSE(echo.empty());
  const std::string asset = "kelm_linux_" + std::string(hostReleaseArch()) + ".tar.gz";
  const std::vector<std::pair<std::string, std::string>> files = {{asset, test::MakeTarGz({{"kelm", echo}})}};
  publish("v1.4.0", {files[0], {"checksums.txt", manifestFor(files)}});
  // The program copied from this machine carries this machine's code, so the wanted architecture
  // is the host's and not the default "amd64".
  auto got = update("1.4.0", "linux", std::string(hostReleaseArch()));
  ASSERT_TRUE(got.has_value()) << errText(got.error());
  // Running it proves more than comparing bytes would: the installed file must be complete and
  // still have its execute bit.
  EXPECT_EQ(runCommand(target_.string() + " new build"), "new build\n");
}

TEST_F(UpdateTest, ImplausibleExecutablesAreNotInstalled) {
  // Each archive is the published one (its checksum matches); what it holds
  // is not a program for this platform, so the installed one stays.
  const std::string asset = "kelm_linux_amd64.tar.gz";
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // All but the empty entry share one message, whatever is wrong with the header. The cut header
  // keeps 10 bytes, so the ELF mark, the word size and the byte order are there, but the machine
  // number at offset 18 is not; a short file has to be refused without reading past its end.
  const Case cases[] = {
      {"empty entry", "", "check new executable: new executable is empty"},
      {"text file", "#!/bin/sh\necho hi\n", "check new executable: new executable is not a ELF executable for linux/amd64"},
      {"other machine", fakeExecutable("linux", "arm64", "x"),
       "check new executable: new executable is not a ELF executable for linux/amd64"},
      {"32-bit build", fakeExecutable("linux", "386", "x"),
       "check new executable: new executable is not a ELF executable for linux/amd64"},
      {"windows build", fakeExecutable("windows", "amd64", "x"),
       "check new executable: new executable is not a ELF executable for linux/amd64"},
      {"cut header", kNewExe.substr(0, 10), "check new executable: new executable is not a ELF executable for linux/amd64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, std::string>> files = {{asset, test::MakeTarGz({{"kelm", c.content}})}};
    publish("v1.4.0", {files[0], {"checksums.txt", manifestFor(files)}});
    auto got = update("1.4.0");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(errText(got.error()), c.want);
    expectUntouched();
  }
}

TEST_F(UpdateTest, OversizedFeedFilesAreRefused) {
  const std::string asset = "kelm_linux_amd64.tar.gz";
  const std::string archive = test::MakeTarGz({{"kelm", kNewExe}});
  // A checksum list padded past 1 MiB.
  std::string manifest = Sha256Hex(archive) + "  " + asset + "\n";
  // The right entry stands in the first line, so a manifest merely cut at the limit would still
  // give a match. The first line and 1048576 bytes of padding exceed the limit, and the download
  // fails before the manifest is parsed.
  manifest += std::string((size_t(1) << 20), '#');
  publish("v1.4.0", {{asset, archive}, {"checksums.txt", manifest}});
  auto got = update("1.4.0");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(errText(got.error()),
            "download checksum manifest: " + server_.URL() + "/dl/checksums.txt is larger than the 1048576-byte limit");
  expectUntouched();

  // An executable past the cap, made of zeros that compress to almost
  // nothing: refused while streaming, nothing left behind.
  const std::string bomb = test::GzipOfZeroEntry("kelm", kMaxExecutableBytes + 1);
  const std::vector<std::pair<std::string, std::string>> files = {{asset, bomb}};
  publish("v1.4.0", {files[0], {"checksums.txt", manifestFor(files)}});
  got = update("1.4.0");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(errText(got.error()), "extract binary: executable is larger than the 268435456-byte limit");
  expectUntouched();
}

TEST_F(UpdateTest, DownloadBaseReplacesTheAssetAddresses) {
  const std::string archive = test::MakeTarGz({{"kelm", kNewExe}});
  const std::vector<std::pair<std::string, std::string>> files = {{"kelm_linux_amd64.tar.gz", archive}};
  // The feed still supplies the release and its asset names, but the contents at its own addresses
  // are useless. The update can succeed only if both the archive and the manifest come from the
  // mirror.
  publish("v2.0.0", {{"kelm_linux_amd64.tar.gz", "not this"}, {"checksums.txt", "not this either"}});
  server_.Route("GET", "/mirror/v2.0.0/kelm_linux_amd64.tar.gz", FakeResponse::Text(200, archive));
  server_.Route("GET", "/mirror/v2.0.0/checksums.txt", FakeResponse::Text(200, manifestFor(files)));
  ScopedEnv env{{"KELM_RELEASE_DOWNLOAD_BASE_URL", " " + server_.URL() + "/mirror/ "}};

  auto got = update("2.0.0");
  ASSERT_TRUE(got.has_value()) << errText(got.error());
  EXPECT_EQ(readFile(target_), kNewExe);
  EXPECT_TRUE(server_.RequestsTo("/dl/kelm_linux_amd64.tar.gz").empty());
  EXPECT_TRUE(server_.RequestsTo("/dl/checksums.txt").empty());
}

TEST_F(UpdateTest, FailuresLeaveTheExecutableAlone) {
  const std::string asset = "kelm_linux_amd64.tar.gz";
  const std::string archive = test::MakeTarGz({{"kelm", kNewExe}});
  const std::string sum = Sha256Hex(archive);
  const std::string wrong_sum = Sha256Hex("something else");
  struct Case {
    std::string name;
    std::function<void(UpdateTest&)> arrange;
    std::function<std::string(UpdateTest&)> want;
  };
  // Wraps a fixed message as a function, so it fits the same field as the messages that must be
  // built from the server's address.
  auto text = [](std::string s) { return [s](UpdateTest&) { return s; }; };
  // The cases follow the steps of an update: metadata, choice of assets, downloads, checksum,
  // extraction. Each message starts with the step that failed, which shows that the update got
  // that far and no further. A null "want" means that the cause is the JSON reader's own text, so
  // just the prefix is compared.
  const Case cases[] = {
      {"unknown tag", [](UpdateTest&) {},
       text("fetch release metadata: release API returned 404")},
      {"feed fails",
       [](UpdateTest& t) {
         t.server_.Route("GET", "/repos/tevalon/kelm/releases/tags/v1.4.0", FakeResponse::Text(500, "oops"));
       },
       text("fetch release metadata: release API returned 500")},
      {"feed answer not JSON",
       [](UpdateTest& t) {
         t.server_.Route("GET", "/repos/tevalon/kelm/releases/tags/v1.4.0", FakeResponse::Text(200, "<html>"));
       },
       nullptr},
      {"checksum mismatch",
       [&](UpdateTest& t) { t.publish("v1.4.0", {{asset, archive}, {"checksums.txt", wrong_sum + "  " + asset}}); },
       text("verify download: checksum mismatch for \"" + asset + "\": expected " + wrong_sum + ", got " + sum)},
      {"missing asset",
       [&](UpdateTest& t) {
         t.publish("v1.4.0", {{"kelm_linux_arm64.tar.gz", archive}, {"checksums.txt", sum + "  " + asset}});
       },
       text("no matching release asset for linux/amd64 (tried: kelm-cli-1.4.0-linux-amd64.tar.gz, "
            "kelm_linux_amd64.tar.gz)")},
      {"missing manifest", [&](UpdateTest& t) { t.publish("v1.4.0", {{asset, archive}}); },
       text("checksum manifest \"checksums.txt\" not present in release")},
      {"missing checksum line",
       [&](UpdateTest& t) { t.publish("v1.4.0", {{asset, archive}, {"checksums.txt", sum + "  other.tar.gz\n"}}); },
       text("parse checksum manifest: checksum for \"" + asset + "\" not found in manifest")},
      {"manifest download fails",
       [&](UpdateTest& t) {
         // The manifest has to be listed in the release before its route is replaced; otherwise
         // the update would stop earlier, at the missing manifest.
         t.publish("v1.4.0", {{asset, archive}, {"checksums.txt", ""}});
         t.server_.Route("GET", "/dl/checksums.txt", FakeResponse::Text(403, "no"));
       },
       [](UpdateTest& t) { return "download checksum manifest: HTTP 403 from " + t.server_.URL() + "/dl/checksums.txt"; }},
      {"archive download fails",
       [&](UpdateTest& t) {
         t.publish("v1.4.0", {{asset, archive}, {"checksums.txt", sum + "  " + asset}});
         t.server_.Route("GET", "/dl/" + asset, FakeResponse::Text(404, "gone"));
       },
       [&](UpdateTest& t) { return "download failed: HTTP 404 from " + t.server_.URL() + "/dl/" + asset; }},
      {"archive without the executable",
       [&](UpdateTest& t) {
         // The checksum is that of this very archive, so verification passes and the search for
         // "kelm" is what fails: "kelmd" is a different name.
         std::string other = test::MakeTarGz({{"bin/kelmd", kNewExe}});
         t.publish("v1.4.0", {{asset, other}, {"checksums.txt", Sha256Hex(other) + "  " + asset}});
       },
       text("extract binary: binary \"kelm\" not found in archive")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the release that an earlier case published under the same tag. For "unknown tag",
    // which arranges nothing, this 404 is the answer being tested.
    server_.Route("GET", "/repos/tevalon/kelm/releases/tags/v1.4.0", FakeResponse::Text(404, "{}"));
    c.arrange(*this);
    auto got = update("1.4.0");
    ASSERT_FALSE(got.has_value());
    if (c.want) {
      EXPECT_EQ(errText(got.error()), c.want(*this));
    } else {
      EXPECT_THAT(errText(got.error()), ::testing::StartsWith("fetch release metadata: "));
    }
    expectUntouched();
  }
}

TEST_F(UpdateTest, FeedAddressAndLatestRelease) {
  server_.Route("GET", "/repos/tevalon/kelm/releases/latest",
                FakeResponse::Json(200, R"({"tag_name": "v3.1.4", "html_url": "h", "assets": []})"));
  auto latest = FetchLatestRelease(WithTimeout(Background(), 20s).first);
  ASSERT_TRUE(latest.has_value()) << errText(latest.error());
  EXPECT_EQ(latest->TagName, "v3.1.4");

  // The tag is one escaped path segment.
  auto odd = fetchReleaseByTag(WithTimeout(Background(), 20s).first, "v1/../x y");
  ASSERT_FALSE(odd.has_value());
  auto reqs = server_.Requests();
  // One request for the latest release and one for the odd tag: a refused answer is not tried
  // again.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/repos/tevalon/kelm/releases/tags/v1%2F..%2Fx%20y");
}

}  // namespace
}  // namespace self_update_test
}  // namespace kelm::cli
