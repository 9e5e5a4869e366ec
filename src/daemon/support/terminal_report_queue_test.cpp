/*
 * Exercises an on-disk queue of finished-task reports against real files in a temporary directory,
 * comparing exact bytes, names, modes and error texts. A report is enqueued as one JSON file named
 * by the hash of its task id, then read back by list, and leaves the queue through acknowledge or,
 * after repeated permanent refusals, by moving to a failed directory. Tests plant damaged,
 * interrupted, conflicting or linked files beside the good ones and check which are adopted, set
 * aside, reported or left alone. A shared fixture supplies the store and a clock that moves when a
 * test assigns to it. The last test needs no store: it checks which server errors count as
 * permanent refusals.
 */
#include "daemon/support/terminal_report_queue.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/hash.h"
#include "daemon/api/api_errors.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

namespace kelm::daemon::support {
namespace terminal_report_queue_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so callers must pass a well-formed RFC 3339 literal.
TimePoint At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// care about the difference check fs::exists as well.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the bytes can be read back by the next one.
void WriteBytes(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The callers sit inside the non-Windows blocks, so on Windows the function has no use and the
// attribute keeps the compiler quiet. Lstat looks at the path itself and does not follow a link.
[[maybe_unused]] uint32_t Mode(const std::string& path) { return platform::Lstat(path)->Perm(); }

// Directory iteration order is unspecified, so the names are sorted to make whole-vector
// comparisons stable. Subdirectories are included in the result.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Fills only the members a plain completion needs. Two calls with the same id and different output
// give the conflicting payloads used in several tests.
terminalTaskReport Completion(std::string id, std::string output = "all done") {
  terminalTaskReport r;
  r.kind = task::kTerminalReportComplete;
  r.taskID = std::move(id);
  r.output = std::move(output);
  return r;
}

// Same task id space as Completion, so a failure and a completion for one id compete for the same
// file name.
terminalTaskReport Failure(std::string id, std::string text = "agent crashed") {
  terminalTaskReport r;
  r.kind = task::kTerminalReportFail;
  r.taskID = std::move(id);
  r.errorMessage = std::move(text);
  r.failureReason = "agent_error.unknown";
  return r;
}

// Each test gets its own fixture object, and with it a new temporary directory, so no queue state
// passes between tests. tmp_ is declared before store_ because the constructor body needs the
// path, and members are destroyed in reverse, which releases this reference to the store before
// the directory goes.
class TerminalReportStoreTest : public ::testing::Test {
 protected:
  TerminalReportStoreTest() {
    Config cfg;
    cfg.WorkspacesRoot = tmp_ / "ws";
    cfg.ServerBaseURL = "https://x/";
    cfg.Profile = "dev";
    cfg.DaemonID = "daemon-1";
    store_ = newTerminalReportStore(cfg);
    // The lambda reads now_ at each call instead of copying it, so assigning to now_ in a test
    // changes the time the store sees next.
    store_->now = [this] { return now_; };
  }

  // Builds the path where a report for the task belongs, whether or not the file exists. Failed
  // below gives the same file name in the quarantine directory.
  std::string Pending(std::string_view taskID) const { return store_->dir() + "/" + terminalReportFileName(taskID); }
  std::string Failed(std::string_view taskID) const {
    return store_->failedDir() + "/" + terminalReportFileName(taskID);
  }
  // A record file as enqueue would write it, for planting.
  std::string Record(const terminalTaskReport& r) const {
    // The stamp is the current now_, so the result equals an enqueued file only if the clock has
    // not moved since that enqueue. The report must be a valid one, as the conversion result is
    // dereferenced unchecked.
    return encodePersistedTerminalReport(*persistedTerminalReport(now_, r));
  }

  kelm::test::TempDir tmp_;
  TimePoint now_ = At("2024-01-02T03:04:05.120Z");
  std::shared_ptr<terminalReportStore> store_;
};

TEST_F(TerminalReportStoreTest, RecordsAreByteExactWithModes) {
  // The text holds the characters that must come out escaped: angle brackets, the ampersand and
  // U+2028 as a real character. The expected bytes below show each as a backslash-u sequence.
  terminalTaskReport c = Completion("task-1", "done <ok> & \u2028");
  c.branchName = "kelm/fix";
  c.sessionID = "sess";
  c.sessionRolloutMissing = true;
  ::umask(0);  // the modes must not depend on the umask
  ASSERT_TRUE(store_->enqueue(c));
  ::umask(022);
  // Empty members such as error and work_dir are left out entirely, while a true
  // session_rollout_missing is written. The clock's .120 seconds lose their trailing zero and
  // appear as .12.
  EXPECT_EQ(ReadBytes(Pending("task-1")),
            "{\"version\":1,\"created_at\":\"2024-01-02T03:04:05.12Z\",\"kind\":\"complete\",\"task_id\":\"task-1\","
            "\"output\":\"done \\u003cok\\u003e \\u0026 \\u2028\",\"branch_name\":\"kelm/fix\",\"session_id\":\"sess\","
            "\"session_rollout_missing\":true}\n");
#ifndef _WIN32  // Windows keeps no POSIX mode bits
  EXPECT_EQ(Mode(Pending("task-1")), 0600u);
  EXPECT_EQ(Mode(store_->dir()), 0700u);
#endif

  // Every member of a failure, in order; a zero fraction is left out and a
  // local time is written in UTC.
  now_ = At("2024-01-02T05:04:05+02:00");
  // Members are given by position, so the order here must follow the struct's declaration. Kind 2
  // comes out as "fail", the false flag is omitted, and the clock's 05:04:05+02:00 becomes
  // 03:04:05Z. The blanks around the task id are kept both in the record and in the hashed name.
  terminalTaskReport f{2, " task-2 ", "out", "br", "boom", "s", "/w", "/d", "timeout", false, "old"};
  ASSERT_TRUE(store_->enqueue(f));
  EXPECT_EQ(ReadBytes(Pending(" task-2 ")),
            "{\"version\":1,\"created_at\":\"2024-01-02T03:04:05Z\",\"kind\":\"fail\",\"task_id\":\" task-2 \","
            "\"output\":\"out\",\"branch_name\":\"br\",\"error\":\"boom\",\"session_id\":\"s\",\"work_dir\":\"/w\","
            "\"durable_work_dir\":\"/d\",\"failure_reason\":\"timeout\",\"retired_session_id\":\"old\"}\n");

  // The refusal bookkeeping follows the report's members.
  auto r = store_->recordPermanentRejection(403, At("2024-01-02T04:00:00.5Z"),
                                            {terminalReportFileName(" task-2 "), f});
  ASSERT_FALSE(r.err) << r.err.Message();
  // One refusal gives a count of 1 and equal first and last times. Those times come from the
  // argument, not from the store's clock, and created_at keeps its original value although the
  // file was rewritten.
  EXPECT_EQ(ReadBytes(Pending(" task-2 ")),
            "{\"version\":1,\"created_at\":\"2024-01-02T03:04:05Z\",\"kind\":\"fail\",\"task_id\":\" task-2 \","
            "\"output\":\"out\",\"branch_name\":\"br\",\"error\":\"boom\",\"session_id\":\"s\",\"work_dir\":\"/w\","
            "\"durable_work_dir\":\"/d\",\"failure_reason\":\"timeout\",\"retired_session_id\":\"old\","
            "\"permanent_rejection_count\":1,\"first_permanent_rejection_at\":\"2024-01-02T04:00:00.5Z\","
            "\"last_permanent_rejection_at\":\"2024-01-02T04:00:00.5Z\",\"last_permanent_status\":403}\n");
#ifndef _WIN32  // Windows keeps no POSIX mode bits
  EXPECT_EQ(Mode(Pending(" task-2 ")), 0600u);
#endif
  // No temporary file is left behind by any of these writes.
  EXPECT_EQ(Names(store_->dir()).size(), 2u);
}

TEST_F(TerminalReportStoreTest, NamesAndNamespaces) {
  // The task id is hashed exactly as given, blanks included.
  EXPECT_EQ(terminalReportFileName("t"), Sha256Hex("t") + ".json");
  // If ids were trimmed before hashing, two distinct tasks could share a file and one report would
  // be taken for a conflict with the other.
  EXPECT_NE(terminalReportFileName(" t"), terminalReportFileName("t"));

  // Varies one input at a time, so that a change in ns can be put down to that input alone.
  auto storeFor = [&](std::string url, std::string profile, std::string id, std::string root) {
    Config cfg;
    cfg.ServerBaseURL = std::move(url);
    cfg.Profile = std::move(profile);
    cfg.DaemonID = std::move(id);
    cfg.WorkspacesRoot = std::move(root);
    return newTerminalReportStore(cfg);
  };
  auto a = storeFor("https://x/", "", "d", tmp_.str());
  // Any number of trailing slashes on the server URL gives the same namespace, so a cosmetic
  // change in configuration does not cut the daemon off from its pending reports. A different
  // profile or daemon id does give a new namespace.
  EXPECT_EQ(a->ns, storeFor("https://x", "", "d", tmp_.str())->ns);
  EXPECT_EQ(a->ns, storeFor("https://x///", "", "d", tmp_.str())->ns);
  EXPECT_NE(a->ns, storeFor("https://x", "p", "d", tmp_.str())->ns);
  EXPECT_NE(a->ns, storeFor("https://x", "", "e", tmp_.str())->ns);
  EXPECT_EQ(a->ns.size(), 32u);
  // A root made only of whitespace gives a null store instead of a queue at some relative path.
  // Callers must be ready for that null, and terminalReportStats accepts it.
  for (const char* blank : {"", "  ", "\t\n"}) EXPECT_EQ(storeFor("u", "", "d", blank), nullptr) << Quote(blank);
}

TEST_F(TerminalReportStoreTest, EnqueueIsIdempotentAndRefusesConflictsAndBadReports) {
  ASSERT_TRUE(store_->enqueue(Completion("t1")));
  const std::string first = ReadBytes(Pending("t1"));
  // Moving the clock makes the next check meaningful: a rewritten file would carry a created_at
  // one hour later and the bytes would differ.
  now_ += 1h;
  ASSERT_TRUE(store_->enqueue(Completion("t1")));
  EXPECT_EQ(ReadBytes(Pending("t1")), first);  // first created_at kept

  // Same task, different output: the first payload wins and the second is refused with an error
  // instead of overwriting it.
  auto conflict = store_->enqueue(Completion("t1", "other output"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Message(), "terminal report for task t1 conflicts with the original pending payload");
  EXPECT_EQ(ReadBytes(Pending("t1")), first);

  // Invalid reports touch nothing, not even the directories.
  kelm::test::TempDir other;
  Config cfg;
  cfg.WorkspacesRoot = other.str();
  // A separate root is needed because store_ has already created its directories. Here nothing
  // exists yet, so an empty root afterwards proves that validation runs before any directory is
  // made.
  auto fresh = newTerminalReportStore(cfg);
  terminalTaskReport kind0 = Completion("t2");
  kind0.kind = 0;
  terminalTaskReport kind3 = Completion("t2");
  kind3.kind = 3;
  struct Case {
    terminalTaskReport report;
    std::string want;
  } cases[] = {{kind0, "unsupported terminal task report kind 0"},
               {kind3, "unsupported terminal task report kind 3"},
               {Completion(" \t"), "terminal task report has no task id"},
               {Completion(""), "terminal task report has no task id"}};
  // An id of only blanks is refused just like an empty one, although blanks around real text, as
  // in " task-2 ", are accepted and kept.
  for (const auto& c : cases) {
    auto st = fresh->enqueue(c.report);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_TRUE(fs::is_empty(other.path()));

  // An unreadable existing file is reported and left alone.
  WriteBytes(Pending("t3"), "{not json");
  // Only the start of the message is compared, which leaves the decoder free to word its own part.
  auto bad = store_->enqueue(Completion("t3"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("existing terminal report " + terminalReportFileName("t3") +
                                                " is unreadable: "))
      << bad.error().Message();
  EXPECT_EQ(ReadBytes(Pending("t3")), "{not json");
}

TEST_F(TerminalReportStoreTest, ListSetsUnusableFilesAsideOnce) {
  // Two good reports, one of each kind, must survive the sweep of bad files around them.
  ASSERT_TRUE(store_->enqueue(Completion("good-b")));
  ASSERT_TRUE(store_->enqueue(Failure("good-a")));
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
    std::string reason;  // the start of the reason given
  };
  const std::string whole = Record(Completion("cut"));
  // The data is captured by value because the returned function runs later, in the planting loop,
  // after the argument has gone out of scope.
  auto bytes = [](std::string data) { return [data](const std::string& path) { WriteBytes(path, data); }; };
  // Sizes without writing the bytes: the file is all NULs.
  auto sized = [](uintmax_t n) {
    return [n](const std::string& path) {
      WriteBytes(path, "");
      fs::resize_file(path, n);
    };
  };
  // The content planted under this name is a valid record, so the mismatch between name and task
  // id is the only thing wrong with it.
  const std::string wrongName = "0000.json";
  // The two sized files separate the stages: 50,000,000 NUL bytes pass the size limit and fail in
  // decoding, while one byte over kMaxTerminalReportBytes already fails in reading. The binary
  // case passes length 6 because a plain C string would end at its leading NUL. The v2, k and
  // blank-id files bear the names their ids hash to, so it is their content that gets them
  // refused.
  const Case cases[] = {
      {terminalReportFileName("cut"), bytes(whole.substr(0, whole.size() / 2)), "decode "},
      {terminalReportFileName("empty"), bytes(""), "decode "},
      {terminalReportFileName("binary"), bytes(std::string("\x00\xff\xfe{\x01\n", 6)), "decode "},
      {terminalReportFileName("fifty"), sized(50'000'000), "decode "},
      {terminalReportFileName("huge"), sized(kMaxTerminalReportBytes + 1), "read "},
      {wrongName, bytes(Record(Completion("elsewhere"))), "terminal report " + wrongName + " does not match task id"},
      {terminalReportFileName("v2"), bytes(R"({"version":2,"kind":"complete","task_id":"v2"})" "\n"),
       "validate " + terminalReportFileName("v2") + ": unsupported terminal report version 2"},
      {terminalReportFileName("k"), bytes(R"({"version":1,"kind":"cancel","task_id":"k"})" "\n"),
       "validate " + terminalReportFileName("k") + ": unsupported terminal report kind \"cancel\""},
      {terminalReportFileName(" "), bytes(R"({"version":1,"kind":"fail","task_id":" "})" "\n"),
       "validate " + terminalReportFileName(" ") + ": terminal report has no task id"},
  };
  for (const auto& c : cases) c.plant(store_->dir() + "/" + c.name);
  // A file of the same name set aside earlier stays as it was.
  ASSERT_TRUE(fs::create_directories(store_->unreadableDir()));
  WriteBytes(store_->unreadableDir() + "/" + terminalReportFileName("empty"), "earlier");
  fs::create_directory(store_->dir() + "/sub.json");  // directories are skipped
  WriteBytes(store_->dir() + "/notes.txt", "x");      // as are other names

  std::vector<std::string> want = {"good-a", "good-b"};
  // Listing order follows the hashed file names, which have no relation to the order of the ids,
  // so the expected order is worked out from the hashes.
  if (terminalReportFileName("good-b") < terminalReportFileName("good-a")) std::swap(want[0], want[1]);
  auto ids = [](const terminalReportListing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.report.taskID);
    return out;
  };

  auto first = store_->list();
  EXPECT_EQ(ids(first), want);  // sorted by file name, whatever the directory order
  EXPECT_FALSE(first.err) << first.err.Message();
  // Setting files aside is not an error of the listing: err stays empty and each file is described
  // in setAside with its reason and new place.
  ASSERT_EQ(first.setAside.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(first.setAside.begin(), first.setAside.end(),
                           [&](const auto& a) { return a.fileName == c.name; });
    ASSERT_NE(it, first.setAside.end());
    EXPECT_TRUE(it->reason.Message().starts_with(c.reason)) << it->reason.Message();
    // A prefix check, since a name already taken in the directory forces a different final name.
    // That happens for the "empty" case, where the earlier file must not be overwritten.
    EXPECT_TRUE(it->movedTo.starts_with(platform::JoinPath({store_->unreadableDir(), c.name}))) << it->movedTo;
    EXPECT_TRUE(fs::exists(it->movedTo));
    EXPECT_FALSE(fs::exists(store_->dir() + "/" + c.name));
  }
  EXPECT_EQ(ReadBytes(store_->unreadableDir() + "/" + terminalReportFileName("empty")), "earlier");
  // Nine planted files plus the one that was there before make ten, so none replaced another.
  EXPECT_EQ(Names(store_->unreadableDir()).size(), std::size(cases) + 1);
#ifndef _WIN32  // Windows keeps no POSIX mode bits
  EXPECT_EQ(Mode(store_->unreadableDir()), 0700u);
#endif

  // Gone from the queue: the next listing says nothing of them, and they
  // are no longer counted.
  auto second = store_->list();
  EXPECT_EQ(ids(second), want);
  EXPECT_FALSE(second.err) << second.err.Message();
  EXPECT_TRUE(second.setAside.empty());
  Error err;
  auto stats = terminalReportStats(store_.get(), &err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(stats.PendingCount, 3);  // the two reports and notes.txt, which the queue leaves alone
  // Files set aside as unreadable do not count as failed reports, which are those quarantined
  // after refusals.
  EXPECT_EQ(stats.FailedCount, 0);
}

TEST_F(TerminalReportStoreTest, InterruptedWritesAreAdoptedDiscardedSetAsideOrReported) {
  ASSERT_TRUE(fs::create_directories(store_->dir()));
  // Rebuilds the name of a temporary file left by a cut-off write. Dropping the five characters of
  // ".json" leaves the hash, so digits "4" give a dot, the hash, then "-4.tmp".
  auto tmpName = [](std::string_view taskID, std::string digits) {
    std::string f = terminalReportFileName(taskID);
    return "." + f.substr(0, f.size() - 5) + "-" + digits + ".tmp";
  };
  const std::string full = Record(Completion("adopt"));
  // A complete record whose target is missing.
  WriteBytes(store_->dir() + "/" + tmpName("adopt", "1"), full);
  // Loose permissions on purpose: the adopted file must end up as 0600, so adoption cannot be a
  // bare rename that keeps the old mode.
  fs::permissions(store_->dir() + "/" + tmpName("adopt", "1"), fs::perms(0644));
  // A copy of a record that was published already.
  ASSERT_TRUE(store_->enqueue(Completion("dup")));
  WriteBytes(store_->dir() + "/" + tmpName("dup", "2"), ReadBytes(Pending("dup")));
  // A different record for a published task: a valid report, kept.
  ASSERT_TRUE(store_->enqueue(Completion("differs")));
  // Unlike the damaged files, this one decodes and matches its name, so throwing it away could
  // lose a real report. It stays in place and is reported instead.
  const std::string differs = tmpName("differs", "3");
  WriteBytes(store_->dir() + "/" + differs, Record(Completion("differs", "another output")));
  // Records that can never become a report: set aside once.
  struct Unusable {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  const std::string half = tmpName("half", "4");
  const std::string misnamed = tmpName("someone-else", "5");
  const std::string empty = tmpName("empty", "6");
  const std::string v2 = tmpName("v2", "7");
  // Cutting the record to 30 characters ends it inside the created_at value, just after "202, so
  // it is not complete JSON. The misnamed record is valid in itself but belongs to a task other
  // than the one its file name hashes.
  const Unusable unusable[] = {
      {half, Record(Completion("half")).substr(0, 30), "decode interrupted terminal report " + half + ": "},
      {empty, "", "decode interrupted terminal report " + empty + ": "},
      {v2, R"({"version":2,"kind":"complete","task_id":"v2"})" "\n",
       "validate interrupted terminal report " + v2 + ": unsupported terminal report version 2"},
      {misnamed, Record(Completion("stranger")), "interrupted terminal report " + misnamed + " does not match task id"},
  };
  for (const auto& u : unusable) WriteBytes(store_->dir() + "/" + u.name, u.bytes);

  // The first pass does all the moving and the second shows that the result is stable: same three
  // reports, nothing more set aside, and the conflict still reported.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto l = store_->list();
    std::vector<std::string> ids;
    for (const auto& e : l.entries) ids.push_back(e.report.taskID);
    // Entries arrive in order of hashed file name, so the ids are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"adopt", "differs", "dup"}));
    // The conflicting record alone is reported, at every listing.
    EXPECT_EQ(l.err.Message(), "interrupted terminal report " + differs + " conflicts with existing payload");
    if (pass == 1) {
      EXPECT_TRUE(l.setAside.empty());
      continue;
    }
    ASSERT_EQ(l.setAside.size(), std::size(unusable));
    for (const auto& u : unusable) {
      SCOPED_TRACE(u.name);
      auto it = std::find_if(l.setAside.begin(), l.setAside.end(), [&](const auto& a) { return a.fileName == u.name; });
      ASSERT_NE(it, l.setAside.end());
      EXPECT_TRUE(it->reason.Message().starts_with(u.reason)) << it->reason.Message();
      // No file of that name was set aside before, so the name is kept exactly and full equality
      // can be asked for.
      EXPECT_EQ(it->movedTo, platform::JoinPath({store_->unreadableDir(), u.name}));
      EXPECT_EQ(ReadBytes(it->movedTo), u.bytes);
      EXPECT_FALSE(fs::exists(store_->dir() + "/" + u.name));
    }
  }
  // Adoption publishes the interrupted record byte for byte, its original created_at included.
  EXPECT_EQ(ReadBytes(Pending("adopt")), full);
#ifndef _WIN32  // Windows keeps no POSIX mode bits
  EXPECT_EQ(Mode(Pending("adopt")), 0600u);
#endif
  EXPECT_FALSE(fs::exists(store_->dir() + "/" + tmpName("adopt", "1")));
  EXPECT_FALSE(fs::exists(store_->dir() + "/" + tmpName("dup", "2")));
  EXPECT_TRUE(fs::exists(store_->dir() + "/" + differs));
  // The published record wins over the leftover with other output and is not touched by the
  // conflict.
  EXPECT_EQ(ReadBytes(Pending("differs")), Record(Completion("differs")));
  // Out of the queue, so no longer counted: the three reports and the kept
  // conflicting record.
  Error err;
  EXPECT_EQ(terminalReportStats(store_.get(), &err).PendingCount, 4);
  EXPECT_FALSE(err) << err.Message();
}

// Both conditions must hold: at least three refusals, and at least ten minutes from the first to
// the latest. Refusals at 0, 3 and 5 minutes reach the count but span only five minutes, so the
// report stays. The one at 12 minutes is the fourth, spans twelve, and moves it.
TEST_F(TerminalReportStoreTest, QuarantineNeedsThreeRefusalsOverTenMinutes) {
  const terminalTaskReport c = Completion("q");
  ASSERT_TRUE(store_->enqueue(c));
  // The same entry serves for every refusal although the file is rewritten each time, because the
  // match is made on the report and not on the refusal bookkeeping.
  const pendingTerminalTaskReport entry{terminalReportFileName("q"), c};
  const TimePoint t0 = At("2024-03-01T10:00:00Z");
  for (auto minute : {0min, 3min, 5min}) {
    auto r = store_->recordPermanentRejection(403, t0 + minute, entry);
    EXPECT_FALSE(r.quarantined) << minute.count();
    EXPECT_FALSE(r.err) << r.err.Message();
  }
  auto rec = decodePersistedTerminalReport(ReadBytes(Pending("q")));
  EXPECT_EQ(rec->PermanentRejectionCount, 3);
  EXPECT_EQ(rec->FirstPermanentRejectionAt, "2024-03-01T10:00:00Z");
  EXPECT_EQ(rec->LastPermanentRejectionAt, "2024-03-01T10:05:00Z");
  EXPECT_TRUE(rec->QuarantinedAt.empty());

  // A different status does not restart the count. It goes on to 4 and only the last status
  // changes, from 403 to 400.
  auto r = store_->recordPermanentRejection(400, t0 + 12min, entry);
  EXPECT_TRUE(r.quarantined);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(fs::exists(Pending("q")));
  rec = decodePersistedTerminalReport(ReadBytes(Failed("q")));
  EXPECT_EQ(rec->PermanentRejectionCount, 4);
  EXPECT_EQ(rec->LastPermanentStatus, 400);
  EXPECT_EQ(rec->QuarantinedAt, "2024-03-01T10:12:00Z");
  // Quarantine adds bookkeeping but the report itself comes back unchanged.
  EXPECT_EQ(*rec->terminalReport(), c);
#ifndef _WIN32  // Windows keeps no POSIX mode bits
  EXPECT_EQ(Mode(store_->failedDir()), 0700u);
#endif

  // The quarantined report no longer lists, but still counts.
  EXPECT_TRUE(store_->list().entries.empty());
  Error err;
  auto s = terminalReportStats(store_.get(), &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(s.PendingCount, 0);
  EXPECT_EQ(s.FailedCount, 1);
  EXPECT_EQ(s.FailedBytes, int64_t(ReadBytes(Failed("q")).size()));

  // Ten minutes with only two refusals is not enough either.
  ASSERT_TRUE(store_->enqueue(Completion("two")));
  // Here the time is long enough first and the count is what is missing: two refusals 30 minutes
  // apart keep the report, and the third at 31 minutes quarantines it.
  const pendingTerminalTaskReport two{terminalReportFileName("two"), Completion("two")};
  EXPECT_FALSE(store_->recordPermanentRejection(403, t0, two).quarantined);
  EXPECT_FALSE(store_->recordPermanentRejection(403, t0 + 30min, two).quarantined);
  EXPECT_TRUE(store_->recordPermanentRejection(403, t0 + 31min, two).quarantined);
}

TEST_F(TerminalReportStoreTest, QuarantineAgainstWhatFailedHolds) {
  const TimePoint t0 = At("2024-03-01T10:00:00Z");
  // Refusals at 0, 5 and 10 minutes meet both thresholds exactly on the third call, so a span of
  // just ten minutes is enough. Only the last result is returned, as that is the call that
  // attempts the move.
  auto refuseUntilQuarantine = [&](const terminalTaskReport& r) {
    terminalReportRejection last;
    const pendingTerminalTaskReport e{terminalReportFileName(r.taskID), r};
    for (auto m : {0min, 5min, 10min}) last = store_->recordPermanentRejection(403, t0 + m, e);
    return last;
  };
  // The failed directory is made by hand because the tests below plant files in it before any
  // quarantine has taken place.
  ASSERT_TRUE(fs::create_directories(store_->failedDir()));

  // An identical report already quarantined: the pending copy goes.
  ASSERT_TRUE(store_->enqueue(Completion("same")));
  WriteBytes(Failed("same"), Record(Completion("same")));
  auto r = refuseUntilQuarantine(Completion("same"));
  EXPECT_TRUE(r.quarantined);
  EXPECT_FALSE(r.droppedForQuarantinedCompletion);
  EXPECT_FALSE(fs::exists(Pending("same")));
  // The copy already in quarantine is kept as it was, without refusal counts from the pending one.
  // Only the pending file is removed.
  EXPECT_EQ(ReadBytes(Failed("same")), Record(Completion("same")));

  // A different completion there: nothing moves.
  ASSERT_TRUE(store_->enqueue(Completion("diff")));
  WriteBytes(Failed("diff"), Record(Completion("diff", "older output")));
  // Neither payload may be lost when two completions differ, so the move fails with an error and
  // both files stay.
  r = refuseUntilQuarantine(Completion("diff"));
  EXPECT_FALSE(r.quarantined);
  EXPECT_EQ(r.err.Message(), "failed terminal report conflicts with queued payload");
  EXPECT_TRUE(fs::exists(Pending("diff")));
  EXPECT_EQ(ReadBytes(Failed("diff")), Record(Completion("diff", "older output")));

  // A failure refused for good while its task's completion sits in
  // quarantine is dropped rather than conflicting at every refusal.
  ASSERT_TRUE(store_->enqueue(Failure("settle")));
  WriteBytes(Failed("settle"), Record(Completion("settle")));
  r = refuseUntilQuarantine(Failure("settle"));
  EXPECT_TRUE(r.quarantined);
  // quarantined is true here as well, so a caller must look at this flag to tell a dropped failure
  // from a report that really lies in the failed directory.
  EXPECT_TRUE(r.droppedForQuarantinedCompletion);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(fs::exists(Pending("settle")));
  EXPECT_EQ(ReadBytes(Failed("settle")), Record(Completion("settle")));

  // A changed entry is not counted.
  ASSERT_TRUE(store_->enqueue(Completion("changed")));
  // The entry carries output "x" while the file holds "all done". A refusal of one payload must
  // not count against another, so the call fails and the file gains no bookkeeping.
  auto stale = store_->recordPermanentRejection(403, t0, {terminalReportFileName("changed"), Completion("changed", "x")});
  EXPECT_EQ(stale.err.Message(), "rejected terminal report no longer matches queued payload");
  EXPECT_EQ(ReadBytes(Pending("changed")), Record(Completion("changed")));
}

TEST_F(TerminalReportStoreTest, LinkedQueueDirectoryIsRefused) {
  kelm::test::TempDir elsewhere;
  // Only the parent is created, leaving the queue directory's own name free for the link.
  fs::create_directories(fs::path(store_->dir()).parent_path());
  if (!platform::testing::MakeLink(elsewhere.path(), store_->dir())) GTEST_SKIP() << platform::testing::kNoLinksReason;
  const std::string want = "terminal report queue is not a real directory: " + store_->dir();
  auto st = store_->enqueue(Completion("t"));
  ASSERT_FALSE(st);
  // Enqueue, list and refusal recording all give the same error, and the link's target stays
  // empty, so the check comes before any write.
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(store_->list().err.Message(), want);
  EXPECT_EQ(store_->recordPermanentRejection(403, now_, {terminalReportFileName("t"), Completion("t")}).err.Message(),
            want);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // A queue file that is a link is never followed.
  fs::remove(store_->dir());
  ASSERT_TRUE(store_->enqueue(Completion("real")));
  // The record is valid and the link's name matches its task id, so being a link is the only
  // ground for refusing it.
  WriteBytes(elsewhere / "secret.json", Record(Completion("linked")));
  if (!platform::testing::MakeLink(elsewhere / "secret.json", Pending("linked"))) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  auto l = store_->list();
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].report.taskID, "real");
  // The link itself is set aside; what it names stays where it is.
  ASSERT_EQ(l.setAside.size(), 1u);
  EXPECT_EQ(l.setAside[0].reason.Message(), "read " + terminalReportFileName("linked") + ": not a regular file");
  // symlink_status does not follow links, so the check shows that the link itself has left the
  // queue, not merely that its target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Pending("linked"))));
  EXPECT_EQ(ReadBytes(elsewhere / "secret.json"), Record(Completion("linked")));
}

// A link higher up, between the workspaces root and the queue, is refused
// as well: the queue never lists, sets aside or writes in the directory it
// names.
TEST_F(TerminalReportStoreTest, ALinkAboveTheQueueIsRefused) {
  kelm::test::TempDir elsewhere;
  const std::string planted = platform::JoinPath({tmp_ / "ws", ".pending-terminal-reports"});
  ASSERT_TRUE(fs::create_directories(tmp_ / "ws"));
  // Repeats under the link's target the levels that lie below the planted link. A store that
  // followed the link would find an existing queue directory with a .json file in it, ready to be
  // set aside as unreadable.
  const std::string theirs = platform::JoinPath({elsewhere.str(), "v1", store_->ns});
  ASSERT_TRUE(fs::create_directories(theirs));
  WriteBytes(platform::JoinPath({theirs, "config.json"}), "{\"theme\":\"dark\"}");
  if (!platform::testing::MakeLink(elsewhere.path(), planted)) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // The error names the linked ancestor, not the queue directory beneath it, so the message points
  // at the path that has to be put right.
  const std::string want = "terminal report queue is not a real directory: " + planted;
  auto l = store_->list();
  EXPECT_EQ(l.err.Message(), want);
  EXPECT_TRUE(l.setAside.empty());
  auto st = store_->enqueue(Completion("t"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(Names(theirs), std::vector<std::string>{"config.json"});
  EXPECT_EQ(ReadBytes(platform::JoinPath({theirs, "config.json"})), "{\"theme\":\"dark\"}");
}

TEST_F(TerminalReportStoreTest, AcknowledgeChecksTheNameAndToleratesAMissingFile) {
  ASSERT_TRUE(store_->enqueue(Completion("a")));
  // Pairs the file name of task b with the report of task a. The name must be the hash of the
  // report's own id, otherwise an acknowledgement could delete another task's file.
  auto wrong = store_->acknowledge({terminalReportFileName("b"), Completion("a")});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "terminal report acknowledgement does not match task id");
  EXPECT_TRUE(fs::exists(Pending("a")));
  ASSERT_TRUE(store_->acknowledge({terminalReportFileName("a"), Completion("a")}));
  EXPECT_FALSE(fs::exists(Pending("a")));
  // Acknowledging twice succeeds, so a repeated call after the file has gone needs no special
  // handling.
  EXPECT_TRUE(store_->acknowledge({terminalReportFileName("a"), Completion("a")}));
}

TEST_F(TerminalReportStoreTest, StatsAndOtherNamespaces) {
  Error err;
  // A null store, as a blank root produces, counts as an empty queue and not as an error.
  auto none = terminalReportStats(nullptr, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(none.PendingCount + none.FailedCount, 0);
  // Missing directories count as zero, and asking for the numbers must not create them.
  auto missing = terminalReportStats(store_.get(), &err);  // nothing created yet
  EXPECT_FALSE(err);
  EXPECT_EQ(missing.PendingCount, 0);
  EXPECT_FALSE(fs::exists(store_->dir()));

  // Other namespaces: counted when they hold anything, own one skipped.
  EXPECT_TRUE(store_->otherNamespaceStats(&err).empty());
  EXPECT_FALSE(err);
  ASSERT_TRUE(store_->enqueue(Completion("mine")));
  // Builds one namespace with a 3-byte pending file and a 5-byte failed one, next to an empty
  // namespace and a plain file. Only the first is returned: the empty one holds nothing, the stray
  // file is no directory, and the store's own namespace is skipped although it now has a report.
  // The failed subdirectory is counted apart and does not add to the pending numbers.
  fs::create_directories(store_->root + "/other/failed");
  WriteBytes(store_->root + "/other/x.json", "123");
  WriteBytes(store_->root + "/other/failed/y.json", "12345");
  fs::create_directories(store_->root + "/empty");
  WriteBytes(store_->root + "/stray-file", "1");
  auto others = store_->otherNamespaceStats(&err);
  EXPECT_FALSE(err);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].name, "other");
  EXPECT_EQ(others[0].stats.PendingCount, 1);
  EXPECT_EQ(others[0].stats.PendingBytes, 3);
  EXPECT_EQ(others[0].stats.FailedCount, 1);
  EXPECT_EQ(others[0].stats.FailedBytes, 5);
}

// A 404 is permanent only when its text says the task was not found, in whatever letter case; a
// bare page-not-found 404 still returns its status but is not permanent. The same text under a 500
// has no effect. A wrapped error is still recognised by the request error inside it. The remaining
// non-permanent cases give status 0.
TEST(TerminalReportPermanentRejection, OnlyLastingRefusalsArePermanent) {
  struct Case {
    Error err;
    int status;
    bool permanent;
  } cases[] = {
      {newRequestError("POST", "/p", 400, "bad"), 400, true},
      {newRequestError("POST", "/p", 403, "forbidden"), 403, true},
      {Wrap(newRequestError("POST", "/p", 403, "x"), "complete task"), 403, true},
      {newRequestError("POST", "/p", 404, "Task Not Found"), 404, true},
      {newRequestError("POST", "/p", 404, "404 page not found"), 404, false},
      // Every other refusal of the request itself lasts too: a task id too
      // long for the server's URLs is refused however often it is sent.
      {newRequestError("POST", "/p", 409, "conflict"), 409, true},
      {newRequestError("POST", "/p", 414, "URI Too Long"), 414, true},
      {newRequestError("POST", "/p", 413, ""), 413, true},
      {newRequestError("POST", "/p", 422, "unprocessable"), 422, true},
      {newRequestError("POST", "/p", 499, ""), 499, true},
      // Passing states of the server, and credentials that are renewed.
      {newRequestError("POST", "/p", 408, "timeout"), 0, false},
      {newRequestError("POST", "/p", 429, "slow down"), 0, false},
      {newRequestError("POST", "/p", 401, "token expired"), 0, false},
      {newRequestError("POST", "/p", 407, "proxy"), 0, false},
      {newRequestError("POST", "/p", 302, "moved"), 0, false},
      {newRequestError("POST", "/p", 500, "task not found"), 0, false},
      {Errorf("dial tcp: connection refused"), 0, false},
  };
  for (const auto& c : cases) {
    auto [status, permanent] = terminalReportPermanentRejection(c.err);
    // The error text is printed on a mismatch, since the table rows have no names of their own.
    EXPECT_EQ(status, c.status) << c.err.Message();
    EXPECT_EQ(permanent, c.permanent) << c.err.Message();
  }
}

}  // namespace
}  // namespace terminal_report_queue_test
}  // namespace kelm::daemon::support
