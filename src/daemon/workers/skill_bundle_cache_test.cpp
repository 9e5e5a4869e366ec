/*
 * Exercises the skill bundle cache on a real directory tree below a temporary root, from the pure
 * name, path and validation helpers up to Store, Load and the per-reference lock. The fixture
 * builds one bundle whose declared hash and size come from its own manifest, plus a matching
 * reference, so an untouched pair hits and a case changes just what it wants refused. Expected
 * paths are put together by hand from that hash, so a changed disk layout shows up. Failing file
 * operations come from replacing the cache's rename and removeAll, and the lock test orders its
 * threads with promises rather than sleeps.
 */
#include "daemon/workers/skill_bundle_cache.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/skills/skill_bundle.h"
#include "platform/fs.h"
#include "platform/remove_all.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace skill_bundle_cache_test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends untranslated, so the text can be compared byte for byte. A file that
// cannot be opened reads as an empty text.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The parent directory has to exist already, because ofstream makes none.
void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every entry below root, relative, with "/" after directories.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // A missing root gives an empty set, the same as an empty directory.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // generic_string writes "/" on each platform, so the expected names need only one spelling.
    out.insert(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
  }
  return out;
}

// A bundle whose declared hash and size are the manifest's own.
SkillData makeBundle(std::vector<SkillFileData> files = {{"a.md", "A", "", 0}, {"sub/b.txt", "bee", "", 0}}) {
  // Hash and SizeBytes start empty and are filled in last: the manifest is computed from the other
  // members, and validateSkillBundle later computes it again from the same ones. A test that edits
  // the result therefore breaks the match on purpose.
  SkillData b{.ID = "skill-1",
              .Source = "plugin",
              .Name = "Skill",
              .Description = "",
              .Hash = "",
              .SizeBytes = 0,
              .Content = "body <x>",
              .Files = std::move(files)};
  cli::Bundle mb{.ID = b.ID, .Source = b.Source, .Name = b.Name, .Description = b.Description, .Content = b.Content,
                 .Files = {}};
  // Only path and content go into the manifest, in the bundle's order. The files' own SHA256 and
  // SizeBytes are left out, as they are in validation.
  for (const auto& f : b.Files) mb.Files.push_back({f.Path, f.Content});
  cli::Manifest m = cli::BuildManifest(mb);
  b.Hash = m.Hash;
  b.SizeBytes = m.SizeBytes;
  return b;
}

// The reference that accepts b: FileCount is taken from the real list, and Description and Files
// stay empty because validation does not look at them.
SkillRefData refOf(const SkillData& b) {
  return SkillRefData{.ID = b.ID,
                      .Source = b.Source,
                      .Name = b.Name,
                      .Description = {},
                      .Hash = b.Hash,
                      .SizeBytes = b.SizeBytes,
                      .FileCount = static_cast<int64_t>(b.Files.size()),
                      .Files = {}};
}

// The members build on one another in declaration order: root_ needs dir_, cache_ needs root_ and
// ref_ needs bundle_. Reordering them would read members not yet constructed.
class SkillBundleCacheTest : public ::testing::Test {
 protected:
  kelm::test::TempDir dir_{"kelm-skill-cache-"};
  fs::path root_ = dir_.path() / ".skill-cache" / "v1";
  std::shared_ptr<SkillBundleCache> cache_ = newSkillBundleCache(root_.string());
  SkillData bundle_ = makeBundle();
  SkillRefData ref_ = refOf(bundle_);

  fs::path hashDir(const std::string& ws = "ws-1") const {
    // The hash starts with "sha256:", which is 7 characters; the cache turns the ":" into "_", so
    // the prefix is written out here and the rest appended. "sha256:ab" gives "sha256_ab".
    return root_ / ws / "plugin" / "skill-1" / ("sha256_" + bundle_.Hash.substr(7));
  }
};

TEST_F(SkillBundleCacheTest, StoreThenLoadRoundTripsWithTheFileBytesAndModes) {
  ASSERT_TRUE(Store(cache_.get(), "ws-1", bundle_));

  // The whole chain below root was made; no temporary directory is left.
  EXPECT_EQ(tree(root_ / "ws-1"), (std::set<std::string>{"plugin/", "plugin/skill-1/",
                                                         fs::relative(hashDir(), root_ / "ws-1").generic_string() + "/",
                                                         fs::relative(hashDir(), root_ / "ws-1").generic_string() +
                                                             "/bundle.json"}));
  const fs::path file = hashDir() / "bundle.json";
  EXPECT_EQ(file.string(), bundlePath(*cache_, "ws-1", "plugin", "skill-1", bundle_.Hash));
  EXPECT_EQ(readText(file), R"({"id":"skill-1","source":"plugin","name":"Skill","hash":")" + bundle_.Hash +
                                R"(","size_bytes":)" + std::to_string(bundle_.SizeBytes) +
                                R"(,"content":"body \u003cx\u003e","files":[{"path":"a.md","content":"A"},)"
                                R"({"path":"sub/b.txt","content":"bee"}]})");
  // Owner read and write is required on every platform; the absence of the other bits is checked
  // only where the platform has real mode bits.
  auto perms = fs::status(file).permissions();
  EXPECT_EQ(perms & (fs::perms::owner_read | fs::perms::owner_write),
            fs::perms::owner_read | fs::perms::owner_write);
  if (platform::testing::kModeBits) {
    EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_write | fs::perms::others_write |
                       fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
  }
  // Compares two directories of the chain with each other rather than with 0755, since the
  // process's umask may take bits away from both.
  EXPECT_EQ(fs::status(root_ / "ws-1").permissions() & fs::perms::all,
            fs::status(root_ / "ws-1" / "plugin").permissions() & fs::perms::all);

  auto got = Load(cache_.get(), "ws-1", ref_);
  ASSERT_TRUE(got.has_value());
  // Whole equality also shows that the members omitted from the JSON come back as their empty or
  // zero values.
  EXPECT_EQ(*got, bundle_);
  // Another workspace is another entry.
  EXPECT_FALSE(Load(cache_.get(), "ws-2", ref_).has_value());
}

// Damages a stored bundle in one way per case and checks both the miss and the clean-up. The Store
// at the top of each round replaces the hash directory the previous case left empty.
TEST_F(SkillBundleCacheTest, BrokenEntryMissesIsDeletedAndTheNextLoadTouchesNothing) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;  // null: write `raw` instead
    const char* raw;
  };
  // Several edits keep the length, such as "A" to "a" or "sub/b.txt" to "sub/c.txt", so the total
  // size still agrees and only the recomputed hash can tell. Adding or removing a file gives 3 or
  // 1 files against the reference's 2. The raw texts fail earlier, at decoding.
  const std::vector<Case> cases = {
      {"content byte", [](auto& j) { j["content"] = "body <y>"; }, nullptr},
      {"file byte", [](auto& j) { j["files"][0]["content"] = "a"; }, nullptr},
      {"file added", [](auto& j) { j["files"].push_back({{"path", "c.md"}, {"content", ""}}); }, nullptr},
      {"file removed", [](auto& j) { j["files"].erase(1); }, nullptr},
      {"path changed", [](auto& j) { j["files"][1]["path"] = "sub/c.txt"; }, nullptr},
      {"unsafe path", [](auto& j) { j["files"][1]["path"] = "sub/../b.txt"; }, nullptr},
      {"name changed", [](auto& j) { j["name"] = "Other"; }, nullptr},
      {"truncated", nullptr, R"({"id":"skill-1","source":"plu)"},
      {"not an object", nullptr, "[]"},
      {"wrong member type", nullptr, R"({"id":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Store(cache_.get(), "ws-1", bundle_));
    const fs::path file = hashDir() / "bundle.json";
    if (c.edit) {
      auto j = nlohmann::ordered_json::parse(readText(file));
      c.edit(j);
      // dump writes "<" plainly where Store escaped it. Both decode to the same character, so the
      // case's own edit is the only difference that counts.
      writeText(file, j.dump());
    } else {
      writeText(file, c.raw);
    }
    EXPECT_FALSE(Load(cache_.get(), "ws-1", ref_).has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(hashDir()));  // only the file goes
    // The second Load finds no file at all, which is a plain miss; the listing taken before it has
    // to stay the same, empty hash directory included.
    auto before = tree(root_);
    EXPECT_FALSE(Load(cache_.get(), "ws-1", ref_).has_value());
    EXPECT_EQ(tree(root_), before);
  }
}

TEST_F(SkillBundleCacheTest, UnreadableEntryMissesAndStays) {
  // A directory where the file belongs cannot be read as one; it is left
  // alone rather than removed.
  fs::create_directories(hashDir() / "bundle.json");
  EXPECT_FALSE(Load(cache_.get(), "ws-1", ref_).has_value());
  EXPECT_TRUE(fs::is_directory(hashDir() / "bundle.json"));
}

// Calls validateSkillBundle directly, without any file, to separate what is compared from what is
// ignored.
TEST_F(SkillBundleCacheTest, ValidationOfAReference) {
  struct Case {
    const char* name;
    std::function<void(SkillRefData&, SkillData&)> edit;
    bool want;
  };
  // The two path cases build a new bundle and derive the reference from it, so id, hash, size and
  // count all agree and only the path rule can refuse. In "bundle declares another hash" the
  // content still hashes to the reference's value, so the comparison of the declared hash alone
  // must refuse it.
  const std::vector<Case> cases = {
      {"as built", [](auto&, auto&) {}, true},
      {"size 0 accepts any size", [](auto& r, auto&) { r.SizeBytes = 0; }, true},
      {"negative size not compared", [](auto& r, auto&) { r.SizeBytes = -1; }, true},
      {"wrong size", [](auto& r, auto&) { r.SizeBytes += 1; }, false},
      {"wrong file count", [](auto& r, auto&) { r.FileCount = 3; }, false},
      {"other id", [](auto& r, auto&) { r.ID = "skill-2"; }, false},
      {"other source", [](auto& r, auto&) { r.Source = "workspace"; }, false},
      {"bundle declares another hash", [](auto&, auto& b) { b.Hash = "sha256:00"; }, false},
      {"ref name and description not compared",
       [](auto& r, auto&) {
         r.Name = "x";
         r.Description = "y";
       },
       true},
      {"stored file digests not compared",
       [](auto&, auto& b) {
         b.Files[0].SHA256 = "sha256:bogus";
         b.Files[0].SizeBytes = 99;
       },
       true},
      {"backslash path refused as a whole",
       [](auto& r, auto& b) {
         b = makeBundle({{"a.md", "A", "", 0}, {"sub\\file.md", "x", "", 0}});
         r = refOf(b);
       },
       false},
      {"dot-dot path refused as a whole",
       [](auto& r, auto& b) {
         b = makeBundle({{"a/../b", "x", "", 0}});
         r = refOf(b);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copies, so no change leaks into the next one.
    SkillRefData r = ref_;
    SkillData b = bundle_;
    c.edit(r, b);
    EXPECT_EQ(validateSkillBundle(r, b), c.want);
  }
}

// The file count is not part of the cache path, so a reference that differs only there finds the
// same file. Load judges the file by the reference that asks: 1 against 2 files is a mismatch, and
// an otherwise whole bundle is deleted.
TEST_F(SkillBundleCacheTest, ReferenceWithAnotherFileCountMissesAndDeletes) {
  ASSERT_TRUE(Store(cache_.get(), "ws-1", bundle_));
  SkillRefData r = ref_;
  r.FileCount = 1;
  EXPECT_FALSE(Load(cache_.get(), "ws-1", r).has_value());
  EXPECT_FALSE(fs::exists(hashDir() / "bundle.json"));

  // Stored again because the mismatch above deleted the file. A size of 0 in the reference
  // switches the size comparison off, so this one hits.
  ASSERT_TRUE(Store(cache_.get(), "ws-1", bundle_));
  r = ref_;
  r.SizeBytes = 0;
  EXPECT_TRUE(Load(cache_.get(), "ws-1", r).has_value());
}

TEST(SkillBundleCacheSegments, SafeCacheSegment) {
  // "..." stays as it is because only a result of exactly "." or ".." gets the extra "_". The last
  // row passes a length of 3 so that the NUL is part of the input and becomes a "_".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "_"},
      {".", "_."},
      {"..", "_.."},
      {"...", "..."},
      {"sha256:AB", "sha256_AB"},
      {"\xC3\xA9/x", "__x"},            // é is one "_", the slash another
      {"\xF0\x9F\x98\x80", "_"},        // a 4-byte character is one "_"
      {"\xFF\xFEz", "__z"},             // each invalid byte is one "_"
      {"Ab-9._z", "Ab-9._z"},
      {"a b\\c\0d", "a_b_c"},           // stops at the literal's NUL
      {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(safeCacheSegment(in), want);
  }
}

TEST(SkillBundleCacheSegments, SafeSkillFilePath) {
  // "a/..b/c" and "..a" pass because ".." counts only as a whole path element, not as the start of
  // a longer name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.md", true},  {"SKILL.md", true}, {"a/..b/c", true}, {"..a", true},
      {"", false},       {"/a", false},      {"a\\b", false},   {"./a", false},  {"a/./b", false},
      {"a//b", false},   {"a/", false},      {"a/../b", false}, {"../a", false}, {"..", false},
      {".", false},      {std::string("a\0b", 3), false},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(safeSkillFilePath(in), want);
  }
}

TEST_F(SkillBundleCacheTest, EmptyAndDotSegmentsLandInTheirCleanedDirectories) {
  EXPECT_EQ(bundlePath(*cache_, "", ".", "..", "sha256:AB"),
            (root_ / "_" / "_." / "_.." / "sha256_AB" / "bundle.json").string());
}

// Store swaps the whole directory instead of writing into the old one, so a stray file and a stray
// subdirectory must both be gone, not just the old "bundle.json".
TEST_F(SkillBundleCacheTest, StoreReplacesAnExistingHashDirectoryCompletely) {
  fs::create_directories(hashDir() / "old-sub");
  writeText(hashDir() / "old.txt", "stale");
  writeText(hashDir() / "bundle.json", "stale");
  ASSERT_TRUE(Store(cache_.get(), "ws-1", bundle_));
  EXPECT_EQ(tree(hashDir()), std::set<std::string>{"bundle.json"});
  EXPECT_TRUE(Load(cache_.get(), "ws-1", ref_).has_value());
}

// Wraps the real rename and removal with counters and planned failures. The hooks refer to this
// test's local variables, so the cache may be used only inside this body.
TEST_F(SkillBundleCacheTest, FailedStepsAreReturnedAndLeaveNoTemporaryDirectory) {
  const fs::path idDir = hashDir().parent_path();
  int renames = 0, removes = 0;
  std::vector<bool> renameFailsWithExist;  // per call; past the end: success
  bool removeFails = false;
  cache_->rename = [&](const std::string& from, const std::string& to) -> Status {
    // The call's position picks its outcome: true fails with the code for a taken name, false with
    // EACCES, and a call past the end of the list does the real rename.
    size_t i = size_t(renames++);
    if (i < renameFailsWithExist.size()) {
      // The system's own code for a taken name (a PathError holds it).
      return Fail(platform::MakePathError("rename", from + " " + to,
                                          renameFailsWithExist[i] ? platform::testing::kErrExists : EACCES));
    }
    return platform::Rename(from, to);
  };
  cache_->removeAll = [&](const std::string& path) -> Status {
    ++removes;
    if (removeFails) return Fail(platform::MakePathError("unlinkat", path, EACCES));
    return platform::RemoveAll(path);
  };

  // A taken target: removed once more and renamed once more.
  renameFailsWithExist = {true};
  ASSERT_TRUE(Store(cache_.get(), "ws-1", bundle_));
  EXPECT_EQ(renames, 2);
  // One removal before the first rename and one more before the retry.
  EXPECT_EQ(removes, 2);
  EXPECT_TRUE(Load(cache_.get(), "ws-1", ref_).has_value());

  struct Case {
    const char* name;
    std::vector<bool> renames;
    bool removeFails;
    const char* wantOp;
  };
  // Since calls past the list succeed, a failed Store also proves how often it tried: with {false}
  // a retry would have succeeded, and with {true, true} a third rename would have.
  for (const Case& c : {Case{"rename fails otherwise", {false}, false, "rename"},
                        Case{"second rename fails", {true, true}, false, "rename"},
                        Case{"removal fails", {}, true, "unlinkat"}}) {
    SCOPED_TRACE(c.name);
    // renames is also the index into the planned failures, so without this reset a later case
    // would start past its list and not fail.
    renames = removes = 0;
    renameFailsWithExist = c.renames;
    removeFails = c.removeFails;
    auto st = Store(cache_.get(), "ws-1", bundle_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.wantOp)) << st.error().Message();
    // In the removal case the removeAll hook refuses each call, so the temporary directory must go
    // by another way than that hook.
    for (const auto& e : fs::directory_iterator(idDir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".bundle-")) << e.path();
    }
  }
}

// The regular file blocks the creation of "ws-1/plugin/skill-1", and that failure has to reach the
// caller.
TEST_F(SkillBundleCacheTest, StoreFailsWhenTheChainCannotBeMade) {
  // A file where the workspace directory belongs.
  fs::create_directories(root_);
  writeText(root_ / "ws-1", "");
  EXPECT_FALSE(Store(cache_.get(), "ws-1", bundle_));
}

TEST_F(SkillBundleCacheTest, NullCacheAndEmptyRoot) {
  EXPECT_FALSE(Load(nullptr, "ws-1", ref_).has_value());
  EXPECT_TRUE(Store(nullptr, "ws-1", bundle_));
  int ran = 0;
  auto st = WithRefLock(nullptr, "ws-1", ref_, [&]() -> Status {
    ++ran;
    return Fail(Errorf("boom"));
  });
  EXPECT_EQ(ran, 1);
  ASSERT_FALSE(st);
  // The exact text shows that the operation's error comes back without a prefix.
  EXPECT_EQ(st.error().Message(), "boom");

  auto empty = newSkillBundleCache("");
  EXPECT_TRUE(Store(empty.get(), "ws-1", bundle_));
  EXPECT_FALSE(Load(empty.get(), "ws-1", ref_).has_value());
  EXPECT_FALSE(fs::exists("ws-1"));  // nothing relative to the working directory
}

TEST_F(SkillBundleCacheTest, OneKeyIsSerialisedAndTwoKeysAreNot) {
  SkillRefData other = ref_;
  other.Hash = "sha256:other";
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    (void)WithRefLock(cache_.get(), "ws-1", ref_, [&]() -> Status {
      // Signalled from inside the operation, so once entered is ready the key's mutex is certainly
      // held.
      entered.set_value();
      released.wait();
      return {};
    });
  });
  entered.get_future().wait();
  // The key's mutex is held while the operation runs, and is the one every
  // caller of that key takes.
  auto m = lockForKey(*cache_, std::string("ws-1\0plugin\0skill-1\0", 20) + ref_.Hash);
  EXPECT_FALSE(m->try_lock());
  // Another key (the same skill at another hash, or another workspace) runs
  // meanwhile; were it serialised behind the holder this would never finish.
  auto otherKey = std::async(std::launch::async, [&] {
    int n = 0;
    auto count = [&]() -> Status {
      ++n;
      return {};
    };
    (void)WithRefLock(cache_.get(), "ws-1", other, count);
    (void)WithRefLock(cache_.get(), "ws-2", ref_, count);
    return n;
  });
  ASSERT_EQ(otherKey.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(otherKey.get(), 2);
  release.set_value();
  holder.join();
  EXPECT_TRUE(m->try_lock());
  // Given back at once, as the workers below take this same mutex.
  m->unlock();

  // Many users of one key never overlap, and each sees the other's store.
  std::atomic<int> inside{0}, maxInside{0}, hits{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        (void)WithRefLock(cache_.get(), "ws-1", ref_, [&]() -> Status {
          int now = ++inside;
          int seen = maxInside.load();
          // Raises the maximum without losing another thread's higher value: a failed exchange
          // reloads seen, and the loop ends when seen is no longer below now.
          while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
          }
          if (Load(cache_.get(), "ws-1", ref_)) ++hits;
          auto st = Store(cache_.get(), "ws-1", bundle_);
          // Counted down while the key's mutex is still held; doing it after WithRefLock returned
          // would let the next holder see 2.
          --inside;
          return st;
        });
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(maxInside.load(), 1);
  // 8 threads with 20 rounds make 160 loads. The first finds nothing stored yet, and each later
  // one follows a complete Store, which gives 159.
  EXPECT_EQ(hits.load(), 8 * 20 - 1);  // all but the very first find the bundle whole
}

}  // namespace
}  // namespace skill_bundle_cache_test
}  // namespace kelm::daemon
