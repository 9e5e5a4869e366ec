/*
 * Runs the models cache against a throwaway shared home and task home on disk. Each sync() call
 * stands for one preparation, and the tests edit shared files or the home between calls, then look
 * at the cache and the binding file. Expected fingerprints are either hashed from a byte stream
 * spelled out by hand or taken from the fingerprint function itself.
 */
#include "daemon/execenv/codex/codex_models_cache.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace codex_models_cache_test {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// Looks at the entry itself, so a dangling link would still count as present; a plain exists()
// follows links and would miss it.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

class CodexModelsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  fs::path shared() const { return tmp_.path() / "shared"; }
  fs::path home() const { return tmp_.path() / "codex-home"; }
  fs::path cache() const { return home() / "models_cache.json"; }
  fs::path binding() const { return home() / ".models_cache_config.sha256"; }
  // One preparation: the home is new when it does not exist yet.
  Status sync() {
    // Must be read before the directory is created on the next line; afterwards every home would
    // look old and none would be seeded.
    bool isNew = !present(home());
    fs::create_directories(home());
    return syncCodexModelsCache(home().string(), shared().string(), isNew);
  }
  test::TempDir tmp_{"kelm-codexcache-"};
};

TEST_F(CodexModelsCacheTest, FingerprintCoversTheExactByteStream) {
  using namespace std::string_literals;
  fs::create_directories(shared());
  auto none = codexModelsCacheConfigFingerprint(shared().string());
  ASSERT_TRUE(none) << none.error().Message();
  // The s suffix keeps the embedded zero bytes; as a plain C string the text would end after
  // "config.json".
  EXPECT_EQ(*none, Sha256Hex("config.json\0missing\0config.toml\0missing\0"s));

  writeText(shared() / "config.json", "{}");
  writeText(shared() / "catalog.json", "[1,2]");
  // The blanks inside the quotes show that the catalog path is trimmed before it is resolved,
  // while the hash still takes the raw TOML bytes.
  const std::string toml = "model_catalog_json = \" catalog.json \"\n";
  writeText(shared() / "config.toml", toml);
  auto all = codexModelsCacheConfigFingerprint(shared().string());
  ASSERT_TRUE(all) << all.error().Message();
  // Each length is its own literal: "\0" directly followed by a digit in one literal would be read
  // as a longer octal escape. The lengths are 2 for "{}" and 5 for "[1,2]".
  EXPECT_EQ(*all, Sha256Hex("config.json\0"s "2\0"s "{}" "config.toml\0"s + std::to_string(toml.size()) + "\0"s +
                            toml + "model_catalog_json\0"s "5\0"s "[1,2]"));

  // An empty config.toml names no catalog.
  writeText(shared() / "config.toml", "");
  // Present but empty hashes as length "0", which differs from "missing".
  EXPECT_EQ(codexModelsCacheConfigFingerprint(shared().string()).value(),
            Sha256Hex("config.json\0"s "2\0"s "{}" "config.toml\0"s "0\0"s));
  writeText(shared() / "config.toml", "model_catalog_json = [\n");
  auto bad = codexModelsCacheConfigFingerprint(shared().string());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("parse codex model cache config "));
}

TEST_F(CodexModelsCacheTest, CacheLivesOnUntilTheCatalogChanges) {
  writeText(shared() / "catalog.json", "[1]");
  writeText(shared() / "config.toml", "model_catalog_json = \"catalog.json\"\n");
  ASSERT_TRUE(sync());
  const std::string bound = readText(binding());
  EXPECT_EQ(bound, codexModelsCacheConfigFingerprint(shared().string()).value() + "\n");

  // Codex writes its cache while it runs; the next turns keep it.
  writeText(cache(), "{\"models\":[\"a\"]}");
  ASSERT_TRUE(sync());
  ASSERT_TRUE(sync());
  EXPECT_EQ(readText(cache()), "{\"models\":[\"a\"]}");
  EXPECT_EQ(readText(binding()), bound);

  // config.toml stays the same here; the catalog's bytes alone change the fingerprint.
  writeText(shared() / "catalog.json", "[1,2]");
  ASSERT_TRUE(sync());
  EXPECT_FALSE(present(cache()));
  EXPECT_NE(readText(binding()), bound);
}

TEST_F(CodexModelsCacheTest, StableFingerprintWithoutConfigurationKeepsTheCache) {
  fs::create_directories(shared());
  ASSERT_TRUE(sync());
  writeText(cache(), "c");
  // Two "missing" entries still hash to a fixed value, so the binding matches.
  ASSERT_TRUE(sync());
  EXPECT_EQ(readText(cache()), "c");
}

TEST_F(CodexModelsCacheTest, BindingThatIsADirectoryCountsAsAbsent) {
  fs::create_directories(shared());
  fs::create_directories(home());
  // A file below the binding's path turns that path into a directory.
  writeText(binding() / "junk", "x");
  writeText(cache(), "c");
  ASSERT_TRUE(sync());
  EXPECT_FALSE(present(cache()));
  EXPECT_TRUE(fs::is_regular_file(binding()));
  EXPECT_EQ(readText(binding()), codexModelsCacheConfigFingerprint(shared().string()).value() + "\n");
}

TEST_F(CodexModelsCacheTest, OnlyANewHomeIsSeededFromTheSharedCache) {
  writeText(shared() / "models_cache.json", "shared");
  ASSERT_TRUE(sync());  // new home
  EXPECT_EQ(readText(cache()), "shared");

  // An existing home that lost its binding (and its cache) is not seeded.
  fs::remove(binding());
  fs::remove(cache());
  // The home directory still exists, so sync() passes homeIsNew as false.
  ASSERT_TRUE(sync());
  EXPECT_FALSE(present(cache()));
  EXPECT_TRUE(present(binding()));
}

}  // namespace
}  // namespace codex_models_cache_test
}  // namespace kelm::daemon::execenv
