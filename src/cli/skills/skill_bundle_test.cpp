/*
 * Checks the manifest against hashes printed by a separate script and against properties the hash
 * must keep: independence from input order, sensitivity to a change in a field or file, and a
 * defined order for files that share a path. Most of the cases start from the "basic" fixture
 * directory, read from disk into a bundle, and alter copies of it; the last two build their
 * bundles in memory.
 */
#include "cli/skills/skill_bundle.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_paths.h"

namespace kelm::cli {
namespace skill_bundle_test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as stored, which the byte counts and hashes depend on. A file
// that cannot be opened reads as empty text.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a bundle from a fixture directory the way the reference script
// reads it (bundle.json, SKILL.md, files/).
Bundle loadFixture(const std::string& name) {
  fs::path dir = fs::path(KELM_FIXTURES_DIR) / "skill_bundle" / name;
  auto meta = nlohmann::json::parse(readAll(dir / "bundle.json"));
  Bundle b;
  b.ID = meta.at("id");
  b.Source = meta.at("source");
  b.Name = meta.at("name");
  b.Description = meta.at("description");
  b.Content = readAll(dir / "SKILL.md");
  // A skill without files has no such directory, and iterating a missing one would throw.
  if (fs::is_directory(dir / "files")) {
    for (const auto& e : fs::recursive_directory_iterator(dir / "files")) {
      if (!e.is_regular_file()) continue;
      // The walk gives entries in no set order, and generic_string() yields forward slashes on any
      // host, so the hashed paths agree between platforms.
      b.Files.push_back(File{fs::relative(e.path(), dir / "files").generic_string(), readAll(e.path())});
    }
  }
  return b;
}

TEST(BuildManifestTest, MatchesTheReferenceScript) {
  // Printed by tests/fixtures/skill_bundle/manifest_golden.py.
  struct Golden {
    std::string bundle, hash;
    int64_t size;
    int count;
  };
  const std::vector<Golden> golden = {
      {"basic", "sha256:5b3af0c1aee3eeb187fa4fe6b4794044467c446eac5f9ee242725a5850d5996f", 201, 8},
      {"nofiles", "sha256:aa4e8d1d4e25df4fe72516c2f2d563c16f4fecff278a3999586e767065f81e05", 13, 0},
  };
  for (const auto& g : golden) {
    Bundle b = loadFixture(g.bundle);
    // Stops here when the fixture is incomplete, so that a missing file shows up as such and not
    // as a puzzling hash mismatch.
    ASSERT_EQ(static_cast<int>(b.Files.size()), g.count) << g.bundle << ": fixture files missing";
    Manifest m = BuildManifest(b);
    EXPECT_EQ(m.Hash, g.hash) << g.bundle;
    EXPECT_EQ(m.SizeBytes, g.size) << g.bundle;
    EXPECT_EQ(m.FileCount, g.count) << g.bundle;
    EXPECT_EQ(m.Files.size(), static_cast<size_t>(g.count)) << g.bundle;
  }
}

TEST(BuildManifestTest, ListsFilesInByteOrderWithTheirDigests) {
  Manifest m = BuildManifest(loadFixture("basic"));
  std::vector<std::string> paths;
  for (const auto& f : m.Files) paths.push_back(f.Path);
  // Upper case before lower case, "-" before "/", non-ASCII last.
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "Z.txt", "a-b.txt", "a/b.txt", "data/blob.bin",
                                             "empty.txt", "scripts/run.sh", "\xC3\xA9.txt"}));
  // The zero-byte file still gets an entry: its digest is the SHA-256 of no input and its size is
  // 0.
  auto empty = std::find_if(m.Files.begin(), m.Files.end(), [](const FileRef& f) { return f.Path == "empty.txt"; });
  ASSERT_NE(empty, m.Files.end());
  EXPECT_EQ(*empty, (FileRef{"empty.txt", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0}));
  auto readme = std::find_if(m.Files.begin(), m.Files.end(), [](const FileRef& f) { return f.Path == "README.md"; });
  ASSERT_NE(readme, m.Files.end());
  EXPECT_EQ(readme->SizeBytes, 9);
}

TEST(BuildManifestTest, HashDependsOnContentNotOnInputOrder) {
  Bundle base = loadFixture("basic");
  const std::string want = BuildManifest(base).Hash;

  Bundle reversed = base;
  std::reverse(reversed.Files.begin(), reversed.Files.end());
  EXPECT_EQ(BuildManifest(reversed).Hash, want);

  // The same texts in exchanged positions must hash differently, because a field is identified by
  // its place in the header alone. This needs a fixture whose ID and Source differ.
  Bundle swapped = base;
  std::swap(swapped.ID, swapped.Source);
  EXPECT_NE(BuildManifest(swapped).Hash, want);

  // Moving bytes between adjacent fields changes the hash: the length
  // prefixes keep the records apart.
  Bundle shifted = base;
  // Name and Description joined together stay the same here; just the boundary between them moves
  // by one byte. With an empty description nothing would move and the hashes would be equal.
  shifted.Name += shifted.Description.substr(0, 1);
  shifted.Description.erase(0, 1);
  EXPECT_NE(BuildManifest(shifted).Hash, want);

  Bundle renamed = base;
  renamed.Files[0].Path += "x";
  EXPECT_NE(BuildManifest(renamed).Hash, want);

  Bundle edited = base;
  edited.Files[0].Content += "x";
  EXPECT_NE(BuildManifest(edited).Hash, want);
}

TEST(BuildManifestTest, DuplicatePathsHashTheSameInAnyOrder) {
  Bundle a;
  a.Files = {{"x", "one"}, {"x", "two"}};
  Bundle b;
  b.Files = {{"x", "two"}, {"x", "one"}};
  EXPECT_EQ(BuildManifest(a).Hash, BuildManifest(b).Hash);
}

TEST(BuildManifestTest, EmptyBundle) {
  Bundle b;
  b.Content = "body";
  Manifest m = BuildManifest(b);
  EXPECT_EQ(m.FileCount, 0);
  EXPECT_EQ(m.SizeBytes, 4);
  EXPECT_TRUE(m.Files.empty());
  // 7 is the length of "sha256:", and 64 the hex digits of a 32-byte digest.
  EXPECT_EQ(m.Hash.size(), 7u + 64u);
  EXPECT_TRUE(m.Hash.starts_with("sha256:"));
}

}  // namespace
}  // namespace skill_bundle_test
}  // namespace kelm::cli
