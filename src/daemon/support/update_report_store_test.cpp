/*
 * Exercises the store that keeps update results on disk until they are removed, through its keep,
 * list and remove calls. States are planted either with keep or as raw files written straight into
 * the store's directory, then the returned listing is checked against what is on disk. Failures of
 * a single file come back inside a successful listing, as an error or as a set-aside entry, while
 * a link on the way to the directory fails the whole call. One test swaps the store's file reader
 * to produce system errors that are hard to provoke for real.
 */
#include "daemon/support/update_report_store.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelm::daemon::support {
namespace update_report_store_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Joins from left to right, starting from the first part, so parts must not be empty.
std::string JoinAll(const std::vector<std::string>& parts) {
  std::string out = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) out = platform::JoinPath({out, parts[i]});
  return out;
}

// Binary mode keeps the bytes exact on Windows too. A file that cannot be opened reads as an empty
// string, so comparing with non-empty text also proves that the file is still there.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file, but not its directory, and reports no failure. The stream is a
// temporary, so the data is flushed and the file closed by the end of the statement.
void WriteBytes(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

// The system's codes, as the platform layer reports them.
#ifdef _WIN32
constexpr int kTooManyOpenFiles = ERROR_TOO_MANY_OPEN_FILES;
constexpr int kIOError = ERROR_IO_DEVICE;
constexpr int kNotFound = ERROR_FILE_NOT_FOUND;
#else
constexpr int kTooManyOpenFiles = EMFILE;
constexpr int kIOError = EIO;
constexpr int kNotFound = ENOENT;
#endif

const json kCompleted{{"status", "completed"}, {"output", "Updated to v1.2.3"}};

class UpdateReportStoreTest : public ::testing::Test {
 protected:
  // The "ws" directory is only named here, not created, which lets tests check that a call left it
  // absent.
  std::string Root() const { return tmp_ / "ws"; }
  std::string KeptFile(const updateReportStore& s, std::string_view update = "u1") const {
    return platform::JoinPath({s.dir(), updateReportFileName("rt-1", update)});
  }

  // Must stay declared before store_: members are initialised in declaration order, and store_'s
  // initialiser calls Root(), which reads tmp_.
  kelm::test::TempDir tmp_;
  updateReportStore store_{Root(), "ns"};
};

// A link anywhere on the way from the workspaces root to the store's
// directory is refused: nothing is read, moved, written or removed in the
// directory it names, whose files are not kept states.
TEST_F(UpdateReportStoreTest, ALinkOnTheWayIsRefusedAndItsTargetLeftAlone) {
  const std::vector<std::string> below = {".pending-update-reports", "v1", "ns"};
  for (size_t at = 0; at < below.size(); ++at) {
    SCOPED_TRACE(below[at]);
    kelm::test::TempDir ws;
    kelm::test::TempDir elsewhere;
    // The link at below[at] names elsewhere, which holds the rest of the
    // way with a folder of someone's own files at its end.
    std::vector<std::string> linkParts{ws.str()}, targetParts{elsewhere.str()};
    // For at = 1 the link is <ws>/.pending-update-reports/v1 and the target is <elsewhere>/ns, so
    // following the link would reach the target as the store's own directory. For at = 2 the
    // second loop adds nothing and the target is elsewhere itself.
    for (size_t i = 0; i < at; ++i) linkParts.push_back(below[i]);
    for (size_t i = at + 1; i < below.size(); ++i) targetParts.push_back(below[i]);
    const std::string target = JoinAll(targetParts);
    ASSERT_TRUE(platform::MkdirAll(JoinAll(linkParts), 0755));
    ASSERT_TRUE(platform::MkdirAll(target, 0755));
    WriteBytes(platform::JoinPath({target, "config.json"}), "{\"theme\":\"dark\"}");
    WriteBytes(platform::JoinPath({target, "notes.json"}), "[1,2]");
    // Added only after the parents were made, so that the link's own place is still free.
    linkParts.push_back(below[at]);
    const std::string link = JoinAll(linkParts);
    if (!platform::testing::MakeLink(elsewhere.path(), link)) {
      GTEST_SKIP() << platform::testing::kNoLinksReason;
    }
    updateReportStore store(ws.str(), "ns");
    // The message names the component that is the link, not the full store directory. list() puts
    // its own prefix before it; keep() and remove() return it bare.
    const std::string want = "update report store is not a real directory: " + link;

    auto listed = store.list();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().Message(), "read update report store: " + want);
    auto kept = store.keep("rt-1", "u1", kCompleted);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().Message(), want);
    // Names a file that does exist in the target, so a remove that followed the link would delete
    // it and the byte checks below would fail.
    auto removed = store.remove({"config.json", "rt-1", "u1", kCompleted});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Message(), want);

    EXPECT_EQ(ReadBytes(platform::JoinPath({target, "config.json"})), "{\"theme\":\"dark\"}");
    EXPECT_EQ(ReadBytes(platform::JoinPath({target, "notes.json"})), "[1,2]");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 2u) << "nothing added or set aside there";
  }
}

// A failure to read a kept state that may pass (too many open files, an
// I/O error) keeps the state for the next start and says so; a file gone
// since the directory was read is simply left out. Only a readable state
// is ever listed.
TEST_F(UpdateReportStoreTest, APassingReadFailureKeepsTheState) {
  ASSERT_TRUE(store_.keep("rt-1", "u1", kCompleted));
  const std::string file = KeptFile(store_);
  const std::string bytes = ReadBytes(file);
  const struct {
    const char* name;
    int code;
    bool reported;
  } cases[] = {
      {"too many open files", kTooManyOpenFiles, true},
      {"I/O error", kIOError, true},
      {"gone meanwhile", kNotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails every read with this case's code. The lambda holds c by reference, so it may only be
    // called within this pass; the next pass, or the reset after the loop, replaces it.
    store_.readFile = [&](const std::string& path, size_t) -> Result<std::string> {
      return Fail(platform::MakePathError("read", path, c.code));
    };
    auto listed = store_.list();
    // The listing itself succeeds: a file that cannot be read is reported in err, not as a failed
    // call.
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->entries.empty());
    EXPECT_TRUE(listed->setAside.empty());
    EXPECT_EQ(bool(listed->err), c.reported);
    if (c.reported) {
      EXPECT_TRUE(listed->err.Message().starts_with("kept update report " + updateReportFileName("rt-1", "u1") +
                                                    ": read "))
          << listed->err.Message();
    }
    EXPECT_EQ(ReadBytes(file), bytes);
    EXPECT_FALSE(fs::exists(store_.unreadableDir()));
  }
  // With real reads back, the same file is listed again, which shows that the failures cost
  // nothing.
  store_.readFile = defaultKeptReportReader();
  auto listed = store_.list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].result, kCompleted);
}

// A file that can never be a kept state is moved aside once, never
// deleted; an earlier file of the same name there stays; directories, other
// names and a write under way are not the store's to touch.
TEST_F(UpdateReportStoreTest, UnusableFilesAreSetAsideNotDeleted) {
  // Besides giving the one good entry, this creates the store's directory, which the planted files
  // need.
  ASSERT_TRUE(store_.keep("rt-1", "good", kCompleted));
  auto record = [](std::string_view update) {
    return json{{"version", 1}, {"runtime_id", "rt-1"}, {"update_id", update}, {"result", kCompleted}}.dump();
  };
  // Each file is unusable for a different reason. The version 2 record lacks its ids as well, yet
  // the expected reason is the version, so that must be judged first. The first case's name is
  // used again below for the name clash.
  const struct {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string reason;  // the start of the reason given
  } cases[] = {
      {updateReportFileName("rt-1", "cut"), [](const std::string& p) { WriteBytes(p, "{\"version\":1,"); }, "decode "},
      {updateReportFileName("rt-1", "v2"),
       [&](const std::string& p) { WriteBytes(p, json{{"version", 2}, {"result", kCompleted}}.dump()); },
       "decode " + updateReportFileName("rt-1", "v2") + ": unsupported update report version"},
      {"0000.json", [&](const std::string& p) { WriteBytes(p, record("elsewhere")); },
       "update report 0000.json does not match its request"},
      {"c.json", [](const std::string& p) {
         WriteBytes(p, R"({"version":1,"runtime_id":"","update_id":"u","result":{"status":"completed"}})");
       },
       "decode c.json: update report has no runtime or update id"},
      {"d.json", [](const std::string& p) {
         WriteBytes(p, R"({"version":1,"runtime_id":"r","update_id":"u","result":{"output":"x"}})");
       },
       "decode d.json: update report has no result status"},
      {updateReportFileName("rt-1", "huge"),
       [](const std::string& p) {
         WriteBytes(p, "");
         // Grows the empty file to 1,048,577 bytes, one more than 1 MiB, without writing the
         // content out.
         fs::resize_file(p, (size_t(1) << 20) + 1);
       },
       "read " + updateReportFileName("rt-1", "huge") + ": larger than "},
  };
  for (const auto& c : cases) c.plant(platform::JoinPath({store_.dir(), c.name}));
  ASSERT_TRUE(platform::MkdirAll(store_.unreadableDir(), 0700));
  // Takes the name that the first case would get when moved, so the move has to pick another one.
  WriteBytes(platform::JoinPath({store_.unreadableDir(), cases[0].name}), "earlier");
  // Ends in .json like a report, so only its being a directory keeps it from being set aside.
  ASSERT_TRUE(platform::MkdirAll(platform::JoinPath({store_.dir(), "sub.json"}), 0700));
  WriteBytes(platform::JoinPath({store_.dir(), "notes.txt"}), "x");
  const std::string temp = "." + updateReportFileName("rt-1", "good") + "-123.tmp";
  WriteBytes(platform::JoinPath({store_.dir(), temp}), "half");

  auto first = store_.list();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->err) << first->err.Message();
  ASSERT_EQ(first->entries.size(), 1u);
  EXPECT_EQ(first->entries[0].updateID, "good");
  // With the lookup by name below, the exact count shows that nothing besides the planted cases
  // was moved.
  ASSERT_EQ(first->setAside.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(first->setAside.begin(), first->setAside.end(),
                           [&](const auto& a) { return a.fileName == c.name; });
    ASSERT_NE(it, first->setAside.end());
    EXPECT_TRUE(it->reason.Message().starts_with(c.reason)) << it->reason.Message();
    // Only the start is compared, because a file whose name is already taken there gets a longer
    // one.
    EXPECT_TRUE(it->movedTo.starts_with(platform::JoinPath({store_.unreadableDir(), c.name}))) << it->movedTo;
    EXPECT_TRUE(fs::exists(it->movedTo));
    EXPECT_FALSE(fs::exists(platform::JoinPath({store_.dir(), c.name})));
  }
  EXPECT_EQ(ReadBytes(platform::JoinPath({store_.unreadableDir(), cases[0].name})), "earlier");
  EXPECT_TRUE(fs::is_directory(platform::JoinPath({store_.dir(), "sub.json"})));
  EXPECT_EQ(ReadBytes(platform::JoinPath({store_.dir(), "notes.txt"})), "x");
  EXPECT_EQ(ReadBytes(platform::JoinPath({store_.dir(), temp})), "half");

  // The moved files are out of the listing's way, so a second pass finds only the good state and
  // has nothing to report.
  auto second = store_.list();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->entries.size(), 1u);
  EXPECT_TRUE(second->setAside.empty());
  EXPECT_FALSE(second->err);
}

TEST_F(UpdateReportStoreTest, KeepsOneStatePerRequestUntilRemoved) {
  // Nothing kept yet: not even the directory exists.
  auto none = store_.list();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->entries.empty());
  EXPECT_FALSE(fs::exists(Root()));

  // The characters <&> check that the error text comes back unchanged after being written and
  // read.
  const json failed{{"status", "failed"}, {"error", "download update failed: <&>"}};
  ASSERT_TRUE(store_.keep("rt-1", "u1", failed).has_value());
  ASSERT_TRUE(store_.keep("rt-1", "u1", kCompleted).has_value());  // the same request: replaced
  ASSERT_TRUE(store_.keep("rt-2", "u1", failed).has_value());
  auto listed = store_.list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->err);
  // Three keeps but two requests: the second "rt-1" keep replaced the first, so its result is now
  // kCompleted, while "rt-2" has the failed one.
  ASSERT_EQ(listed->entries.size(), 2u);
  for (const auto& e : listed->entries) {
    EXPECT_EQ(e.fileName, updateReportFileName(e.runtimeID, e.updateID));
    EXPECT_EQ(e.updateID, "u1");
    EXPECT_EQ(e.result, e.runtimeID == "rt-1" ? kCompleted : failed) << e.runtimeID;
  }
  // A directory and files only their owner reads.
  auto info = platform::Lstat(platform::JoinPath({store_.dir(), listed->entries[0].fileName}));
  ASSERT_TRUE(info.has_value());
  if (platform::testing::kModeBits) {
    EXPECT_EQ(info->Perm(), 0600u);
    EXPECT_EQ(platform::Lstat(store_.dir())->Perm(), 0700u);
  }

  ASSERT_TRUE(store_.remove(listed->entries[0]).has_value());
  // Removing is repeatable: a file already gone counts as success.
  ASSERT_TRUE(store_.remove(listed->entries[0]).has_value());  // already gone
  auto left = store_.list();
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->entries.size(), 1u);
  // The earlier listing is a snapshot that removal does not change, so its second entry tells
  // which state must remain, whatever the order.
  EXPECT_EQ(left->entries[0].runtimeID, listed->entries[1].runtimeID);
}

// Listing or removing in a store never made creates nothing.
TEST_F(UpdateReportStoreTest, AMissingStoreListsNothingAndCreatesNothing) {
  auto listed = store_.list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->entries.empty());
  // The entry is built by hand, since there is no listing to take one from; the missing directory
  // still counts as removed.
  EXPECT_TRUE(store_.remove({updateReportFileName("rt-1", "u1"), "rt-1", "u1", kCompleted}));
  EXPECT_FALSE(fs::exists(Root()));
}

}  // namespace
}  // namespace update_report_store_test
}  // namespace kelm::daemon::support
