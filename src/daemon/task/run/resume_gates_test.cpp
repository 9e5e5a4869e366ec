/*
 * Checks the gates that decide whether a run may go on with an earlier run's work directory and
 * agent session, and whether a failed run deserves another try with a fresh session. The
 * file-based tests build real directories, JSON records and session logs under a temporary
 * directory and call the gate on them. GateFixture pairs a task with its environment context,
 * because a dropped session must be noted in both, and captures the log. The wait for a Codex
 * rollout runs on a second thread against a fake clock that the test moves, so a two-second budget
 * needs no two-second wait. The pure decisions are covered by tables of named cases.
 */
#include "daemon/task/run/resume_gates.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "agent/backend.h"
#include "daemon/execenv/records/root_records.h"
#include "daemon/execenv/prepare/task_context.h"
#include "daemon/task/run/backend_run.h"
#include "platform/links.h"
#include "platform/target_os.h"
#include "support/temp_dir.h"

namespace kelm::daemon::task {
namespace resume_gates_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An existing file is replaced, which lets one path serve many cases in turn. Binary mode keeps
// "\n" a single byte on Windows too, so the line lengths computed in the session tests hold on
// disk. The stream is a temporary, closed at the end of the statement, so the text is written out
// before the caller reads the file.
void writeText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// False when the link could not be made, for example where the account may not create symbolic
// links. Callers then skip their link checks instead of failing.
bool makeLink(const fs::path& target, const fs::path& link) {
  return static_cast<bool>(platform::Symlink(target.string(), link.string()));
}

// What the two records in a managed work directory say.
struct records {
  std::string managedBy = std::string(execenv::kManagedEnvManagedBy);
  std::string workspace = "ws-1";
  std::string provAgent = "agent-1";
  std::string provIssue = "issue-1";
  std::string provChat;
  std::string markerManagedBy = "kelm-daemon-task";
  std::string markerAgent = "agent-1";
  std::string markerIssue = "issue-1";
  std::string markerChat;
};

// Writes both records into dir (the work directory) and its parent (the
// environment root).
void writeRecords(const fs::path& dir, const records& r) {
  fs::create_directories(dir);
  // ASSERT_TRUE returns from this helper only: a failed write is reported, but the calling test
  // goes on. The provenance goes to dir's parent, so two work directories under one parent would
  // share it; the tests give each its own task directory.
  ASSERT_TRUE(execenv::WriteManagedEnvProvenance(
      dir.parent_path().string(),
      {.WorkspaceID = r.workspace, .IssueID = r.provIssue, .ChatSessionID = r.provChat, .AgentID = r.provAgent}));
  // The marker as the daemon writes it; member names in another letter case
  // decode too.
  writeText(dir / ".kelm" / "daemon_task_context.json",
            R"({"managed_by":")" + r.markerManagedBy + R"(","AGENT_ID":")" + r.markerAgent + R"(","issue_id":")" +
                r.markerIssue + R"(","chat_session_id":")" + r.markerChat + R"("})");
}

// Agrees with the default records in its agent, workspace and issue, so a test changes one side to
// get exactly one mismatch.
Task issueTask(const std::string& priorWorkDir) {
  Task t;
  t.AgentID = "agent-1";
  t.WorkspaceID = "ws-1";
  t.IssueID = "issue-1";
  t.PriorWorkDir = priorWorkDir;
  return t;
}

// Each refused directory differs from the accepted one in a single respect, its place or one
// record, so a failing row points at the rule that broke.
TEST(ShouldReusePriorWorkdir, OnlyTheDaemonsOwnWorkdirOfThisTask) {
  test::TempDir base;
  const fs::path root = base.path() / "root";
  const fs::path outside = base.path() / "outside";
  const fs::path good = root / "ws-1" / "task-a" / "workdir";
  writeRecords(good, {});
  // The same records in places that are not <root>/<ws>/<task>/workdir.
  writeRecords(outside / "ws-1" / "task-a" / "workdir", {});
  // Too shallow: the workdir sits two levels below the root instead of three, although its records
  // are valid.
  writeRecords(root / "ws-1" / "workdir", {});
  // One level too deep, again with valid records.
  writeRecords(root / "ws-1" / "a" / "task-a" / "workdir", {});
  writeRecords(root / "ws-1" / "task-b" / "work", {});
  // A link into the root (reused as its target) and a link inside the root
  // that leaves it (never reused).
  const bool links = makeLink(good, base.path() / "link-in") &&
                     makeLink(outside / "ws-1" / "task-a", root / "ws-1" / "task-out");
  // Records that disagree with the task.
  records otherAgent;
  // The provenance still says agent-1, so this shows that one agreeing record is not enough.
  otherAgent.markerAgent = "agent-2";
  writeRecords(root / "ws-1" / "task-c" / "workdir", otherAgent);
  records otherWorkspace;
  // The opposite split: here the provenance disagrees, while the marker carries no workspace at
  // all.
  otherWorkspace.workspace = "ws-2";
  writeRecords(root / "ws-1" / "task-d" / "workdir", otherWorkspace);
  records foreignMarker;
  foreignMarker.markerManagedBy = "someone-else";
  writeRecords(root / "ws-1" / "task-e" / "workdir", foreignMarker);
  records otherIssue;
  otherIssue.markerIssue = "issue-2";
  writeRecords(root / "ws-1" / "task-f" / "workdir", otherIssue);
  writeRecords(root / "ws-1" / "task-g" / "workdir", {});
  // Overwrites the valid marker from the line before, so the provenance stays good and only the
  // decoding can fail.
  writeText(root / "ws-1" / "task-g" / "workdir" / ".kelm" / "daemon_task_context.json", "{not json");

  struct Case {
    std::string name;
    fs::path prior;
    bool want;
  } cases[] = {
      {"own workdir", good, true},
      {"spelled with dot segments", root / "ws-1" / "task-a" / "." / "workdir", true},
      {"outside the root", outside / "ws-1" / "task-a" / "workdir", false},
      {"depth 2", root / "ws-1" / "workdir", false},
      {"depth 4", root / "ws-1" / "a" / "task-a" / "workdir", false},
      {"last part not workdir", root / "ws-1" / "task-b" / "work", false},
      {"missing", root / "ws-1" / "task-z" / "workdir", false},
      {"marker names another agent", root / "ws-1" / "task-c" / "workdir", false},
      {"provenance names another workspace", root / "ws-1" / "task-d" / "workdir", false},
      {"marker managed by someone else", root / "ws-1" / "task-e" / "workdir", false},
      {"marker names another issue", root / "ws-1" / "task-f" / "workdir", false},
      {"marker does not decode", root / "ws-1" / "task-g" / "workdir", false},
  };
  for (const Case& c : cases) {
    // nullopt means that the task has no local directory assigned; with one the answer is no, as
    // checked further down.
    auto got = shouldReusePriorWorkdir(std::nullopt, root.string(), issueTask(c.prior.string()));
    EXPECT_EQ(got.reuse, c.want) << c.name;
    // The result is the resolved path, hence canonical: the temporary directory may itself be
    // reached through a link. Both accepted rows lead to the same directory. A refusal leaves
    // workDir empty.
    EXPECT_EQ(got.workDir, c.want ? fs::canonical(good).string() : "") << c.name;
  }
  if (links) {
    auto viaLink = shouldReusePriorWorkdir(std::nullopt, root.string(), issueTask((base.path() / "link-in").string()));
    EXPECT_TRUE(viaLink.reuse);
    EXPECT_EQ(viaLink.workDir, fs::canonical(good).string()) << "the resolved directory, not the link";
    // The path as spelled has the right shape, root/ws-1/task-out/workdir, and valid records at
    // its end. Only resolving task-out shows that it lies outside the root, so the layout has to
    // be judged on the resolved path.
    EXPECT_FALSE(
        shouldReusePriorWorkdir(std::nullopt, root.string(), issueTask((root / "ws-1" / "task-out" / "workdir").string()))
            .reuse)
        << "a link inside the root that leads out of it";
  }

  // The task's own side.
  Task noAgent = issueTask(good.string());
  // The records name agent-1, so an empty agent id must not count as a match.
  noAgent.AgentID.clear();
  EXPECT_FALSE(shouldReusePriorWorkdir(std::nullopt, root.string(), noAgent).reuse);
  support::localDirectoryAssignment assignment;
  assignment.AbsPath = assignment.RealPath = base.str();
  // The directory and its records are those of the accepted case; the assignment alone turns the
  // answer to no.
  EXPECT_FALSE(shouldReusePriorWorkdir(assignment, root.string(), issueTask(good.string())).reuse);
  EXPECT_FALSE(shouldReusePriorWorkdir(std::nullopt, root.string(), issueTask("")).reuse);
  // A root that does not exist cannot contain the directory, so this is a plain refusal and not an
  // error.
  EXPECT_FALSE(shouldReusePriorWorkdir(std::nullopt, (base.path() / "no-root").string(), issueTask(good.string())).reuse);
}

// A chat task has no issue id, so the chat id takes its place in the comparison. The records are
// written with empty issue ids to match.
TEST(ShouldReusePriorWorkdir, ChatTaskNeedsBothRecordsToNameItsChat) {
  test::TempDir base;
  const fs::path root = base.path();
  auto chatRecords = [](std::string prov, std::string marker) {
    records r;
    r.provIssue = r.markerIssue = "";
    r.provChat = std::move(prov);
    r.markerChat = std::move(marker);
    return r;
  };
  writeRecords(root / "ws-1" / "both" / "workdir", chatRecords("chat-1", "chat-1"));
  // The marker names another chat, chat-2, while the provenance is right.
  writeRecords(root / "ws-1" / "prov-only" / "workdir", chatRecords("chat-1", "chat-2"));
  // The marker is right, but the provenance has an empty chat id, which must not be read as
  // "matches whatever is asked".
  writeRecords(root / "ws-1" / "marker-only" / "workdir", chatRecords("", "chat-1"));
  auto chatTask = [&](const std::string& dir) {
    Task t = issueTask((root / "ws-1" / dir / "workdir").string());
    t.IssueID.clear();
    t.ChatSessionID = "chat-1";
    return t;
  };
  EXPECT_TRUE(shouldReusePriorWorkdir(std::nullopt, root.string(), chatTask("both")).reuse);
  EXPECT_FALSE(shouldReusePriorWorkdir(std::nullopt, root.string(), chatTask("prov-only")).reuse);
  EXPECT_FALSE(shouldReusePriorWorkdir(std::nullopt, root.string(), chatTask("marker-only")).reuse);
  // An issue task never matches on chat ids alone.
  Task issue = chatTask("both");
  // The task now has both ids. The chat ids still agree in both records, but the recorded issue
  // ids are empty and differ from issue-1, and the issue decides.
  issue.IssueID = "issue-1";
  EXPECT_FALSE(shouldReusePriorWorkdir(std::nullopt, root.string(), issue).reuse);
}

// Works on text alone: none of these paths needs to exist, and the path rules are passed in, so
// the Windows rows are checked on a POSIX host too. The accepted shape is root, then exactly two
// parts, then workdir; trailing separators do not matter.
TEST(ManagedWorkdirLayout, SplitsAtThePlatformSeparator) {
  struct Case {
    platform::TargetOS os;
    std::string root, dir;
    bool want;
  } cases[] = {
      {platform::TargetOS::Posix, "/r", "/r/w/t/workdir", true},
      {platform::TargetOS::Posix, "/r/", "/r/w/t/workdir/", true},
      {platform::TargetOS::Posix, "/r", "/r/w/workdir", false},
      {platform::TargetOS::Posix, "/r", "/r/w/t/x/workdir", false},
      {platform::TargetOS::Posix, "/r", "/r/w/t/Workdir", false},
      {platform::TargetOS::Posix, "/r", "/other/w/t/workdir", false},
      {platform::TargetOS::Posix, "/r", "/r", false},
      // A backslash is part of a name under the POSIX rules.
      {platform::TargetOS::Posix, "/r", "/r/w\\t/workdir", false},
      {platform::TargetOS::Windows, "C:\\r", "C:\\r\\w\\t\\workdir", true},
      // Windows compares the root without letter case, the last part exactly.
      {platform::TargetOS::Windows, "C:\\R", "c:\\r\\w\\t\\workdir", true},
      {platform::TargetOS::Windows, "C:\\r", "C:\\r\\w\\t\\WORKDIR", false},
      {platform::TargetOS::Windows, "C:\\r", "C:\\r\\w\\workdir", false},
      {platform::TargetOS::Windows, "C:\\r", "D:\\r\\w\\t\\workdir", false},
      {platform::TargetOS::Windows, "C:\\r", "C:\\other\\w\\t\\workdir", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(managedWorkdirLayout(platform::PathRulesFor(c.os), c.root, c.dir), c.want) << c.root << " " << c.dir;
  }
}

// Two spellings are equal when they lead to the same directory on disk. Both must exist, so equal
// text is neither needed nor enough.
TEST(SameExistingDir, ComparesIdentityNotText) {
  test::TempDir base;
  fs::create_directories(base.path() / "a");
  fs::create_directories(base.path() / "b");
  EXPECT_TRUE(sameExistingDir(base / "a", base.str() + "/./a"));
  EXPECT_FALSE(sameExistingDir(base / "a", base / "b"));
  EXPECT_FALSE(sameExistingDir(base / "gone", base / "gone")) << "equal texts of a missing path";
  // Two empty paths are no match, which keeps an unset prior work directory from passing as the
  // current one.
  EXPECT_FALSE(sameExistingDir("", ""));
  if (makeLink(base.path() / "a", base.path() / "link")) {
    EXPECT_TRUE(sameExistingDir(base / "a", base / "link"));
  }
}

// The provider name decides whether a session id is treated as the path of a session file. An
// unknown or empty name is not in the family.
TEST(PiSession, ProvidersOfThePiFamily) {
  EXPECT_TRUE(providerUsesPiSessionFile("pi"));
  EXPECT_TRUE(providerUsesPiSessionFile("omp")) << "a built-in runtime on the pi family";
  EXPECT_FALSE(providerUsesPiSessionFile("claude"));
  EXPECT_FALSE(providerUsesPiSessionFile(""));
}

// Two questions are asked of each file: whether it can be resumed at all, and whether it can when
// the recorded working directory must exist. Finding no session line within the scan limits passes
// both, since there is then no directory to check; an empty file fails both.
TEST(PiSession, FileAndRecordedWorkingDirectory) {
  test::TempDir base;
  const std::string missing = (base.path() / "gone").string();
  const std::string present = base.str();
  // The path as a JSON string: a Windows path's backslashes are escaped.
  auto sessionLine = [](const std::string& cwd) {
    return R"({"type":"session","cwd":)" + nlohmann::json(cwd).dump() + "}\n";
  };
  std::string filler;
  // These 63 lines put the session line at position 64, the last one that is read. With one more
  // "{}" line it is the 65th and goes unseen, so its missing directory no longer counts. The cwd
  // "x" in the filler must be ignored, as its type is not session.
  for (int i = 0; i < 63; ++i) filler += R"({"type":"message","cwd":"x"})" "\n";
  // In the 1 MiB row the 25 stands for the 24 bytes of {"type":"session","cwd": plus the closing
  // brace. Subtracting it and the quoted path from 1048576 gives the number of padding spaces, so
  // the line without its newline is exactly 1 MiB and is still read. The 2 MiB row is over the
  // limit: the scan stops there and never reaches the session line behind it.
  struct Case {
    std::string name;
    std::string content;
    bool wantChecked;    // piSessionResumable with the cwd check
    bool wantUnchecked;  // and without
  } cases[] = {
      {"empty file", "", false, false},
      {"session names a missing directory", sessionLine(missing), false, true},
      {"session names an existing directory", sessionLine(present), true, true},
      {"session with an empty cwd", sessionLine(""), true, true},
      {"no session line", "{\"type\":\"message\"}\n", true, true},
      {"undecodable lines skipped", "not json\n[1]\n{\"type\":7}\n\n" + sessionLine(missing), false, true},
      {"first session line wins", sessionLine(present) + sessionLine(missing), true, true},
      {"session line is the 64th", filler + sessionLine(missing), false, true},
      {"session line is the 65th", filler + "{}\n" + sessionLine(missing), true, true},
      {"a 2 MiB first line ends the scan", std::string(2 << 20, 'x') + "\n" + sessionLine(missing), true, true},
      {"a first line just at 1 MiB is read", "{\"type\":\"session\",\"cwd\":" + nlohmann::json(missing).dump() +
                                                 std::string((1 << 20) - 25 - nlohmann::json(missing).dump().size(), ' ') +
                                                 "}\n",
       false, true},
  };
  // One file is rewritten for each case, so no case sees content left by the one before.
  for (const Case& c : cases) {
    const fs::path file = base.path() / "session.jsonl";
    writeText(file, c.content);
    EXPECT_EQ(piSessionResumable(file.string(), true), c.wantChecked) << c.name;
    EXPECT_EQ(piSessionResumable(file.string(), false), c.wantUnchecked) << c.name;
  }
  // Reads the file left by the last row, whose padded line does hold a session entry. Moving or
  // adding rows at the end of the table changes what this line checks.
  EXPECT_EQ(piSessionRecordedCwd((base.path() / "session.jsonl").string()).found, true);
  // A missing file, a directory and an empty path fail even without the cwd check: a session needs
  // a file to read.
  EXPECT_FALSE(piSessionResumable(missing, false));
  EXPECT_FALSE(piSessionResumable(base.str(), false)) << "a directory";
  EXPECT_FALSE(piSessionResumable("", false));
  writeText(base.path() / "real.jsonl", sessionLine(present));
  if (makeLink(base.path() / "real.jsonl", base.path() / "linked.jsonl")) {
    EXPECT_TRUE(piSessionResumable((base.path() / "linked.jsonl").string(), true)) << "links are followed";
  }
}

#ifndef _WIN32
TEST(PiSession, FifoIsRefusedWithoutBlocking) {
  test::TempDir base;
  const std::string fifo = (base.path() / "session.fifo").string();
  // The mode gives the owner read access, so a refusal comes from the file's kind and not from its
  // permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer: run the checks on their
  // own thread so a regression fails the test instead of hanging it.
  auto checks = std::async(std::launch::async, [&] {
    return std::pair(piSessionResumable(fifo, true), piSessionRecordedCwd(fifo).found);
  });
  // Five seconds is far more than the check needs. The future from std::async waits for its thread
  // when destroyed, so returning while the reader still hangs would hang the test as well; opening
  // the FIFO for writing lets the reader go on.
  if (checks.wait_for(5s) != std::future_status::ready) {
    // Unblock the reader so the test fails instead of hanging.
    std::ofstream(fifo) << "";
    FAIL() << "the check blocked on the FIFO";
  }
  EXPECT_EQ(checks.get(), std::pair(false, false));
}
#endif

// A task whose prior session and work directory the gates look at, with a
// captured logger.
struct GateFixture {
  test::TempDir base;
  // Held here as well as by the logger, so a test can search the captured lines after the gate has
  // returned.
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  Logger logger{logs};
  Task task;
  execenv::TaskContextForEnv envCtx;

  // Starts in the resumed state, with a prior session and both directories in place. A drop is
  // then visible as a change, and a missing directory cannot be the cause of a result by accident.
  GateFixture() {
    fs::create_directories(base.path() / "prior");
    fs::create_directories(base.path() / "fresh");
    task.PriorSessionID = "sess-1";
    task.PriorWorkDir = base / "prior";
    envCtx.PriorSessionResumed = true;
  }
  // A drop must change four things together: the id is cleared, the context no longer claims a
  // resume, and both objects say that the resume was unavailable. If they disagreed, the run and
  // its environment would describe different sessions.
  void expectDropped(const char* what) {
    EXPECT_EQ(task.PriorSessionID, "") << what;
    EXPECT_TRUE(task.PriorSessionResumeUnavailable) << what;
    EXPECT_FALSE(envCtx.PriorSessionResumed) << what;
    EXPECT_TRUE(envCtx.PriorSessionResumeUnavailable) << what;
  }
  // Compares with the fixture's own id, so a test that sets another session id has to check that
  // id itself.
  void expectKept(const char* what) {
    EXPECT_EQ(task.PriorSessionID, "sess-1") << what;
    EXPECT_FALSE(task.PriorSessionResumeUnavailable) << what;
    EXPECT_TRUE(envCtx.PriorSessionResumed) << what;
    EXPECT_FALSE(envCtx.PriorSessionResumeUnavailable) << what;
  }
};

// The captured lines are found by this exact text, so rewording the message in the gate means
// changing it here.
constexpr std::string_view kDropLine = "dropping prior session: session store not reachable from this run";

TEST(GateResumeToReachableSession, NonPiProviderNeedsThePriorWorkdirAndAReachableHome) {
  {
    GateFixture f;
    // The two flags are, in order, whether the session home is reachable and whether a pi
    // session's recorded directory must exist. Here only the work directory differs from the prior
    // one.
    EXPECT_FALSE(gateResumeToReachableSession(f.task, f.envCtx, "claude", f.base / "fresh", true, false, f.logger));
    f.expectDropped("a fresh work directory");
    auto line = f.logs->Find(kDropLine);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, LogLevel::kInfo);
    EXPECT_EQ(line->Find("provider")->Text(), "claude");
    // The task's id is already empty by now, yet the line holds the old one: the gate has to take
    // the id for the log before it clears the task.
    EXPECT_EQ(line->Find("session_id")->Text(), "sess-1");
    EXPECT_EQ(line->Find("prior_workdir")->Text(), f.base / "prior");
    EXPECT_EQ(line->Find("workdir")->Text(), f.base / "fresh");
    EXPECT_EQ(line->Find("session_home_reachable")->Text(), "true");
  }
  {
    GateFixture f;
    // The same directory spelled another way.
    EXPECT_TRUE(gateResumeToReachableSession(f.task, f.envCtx, "claude", f.base.str() + "/./prior", true, false,
                                             f.logger));
    f.expectKept("the reused work directory");
    EXPECT_EQ(f.logs->Count(kDropLine), 0u);
  }
  {
    GateFixture f;
    // The work directory is the prior one, so the unreachable home alone causes the drop.
    EXPECT_FALSE(gateResumeToReachableSession(f.task, f.envCtx, "hermes", f.base / "prior", false, false, f.logger));
    f.expectDropped("an unreachable session home");
    EXPECT_EQ(f.logs->Find(kDropLine)->Find("session_home_reachable")->Text(), "false");
  }
  {
    GateFixture f;
    // The directory on disk is still the same, but the task no longer names it, so there is
    // nothing to compare the current one with.
    f.task.PriorWorkDir.clear();
    EXPECT_FALSE(gateResumeToReachableSession(f.task, f.envCtx, "claude", f.base / "prior", true, false, f.logger));
    f.expectDropped("no prior work directory");
  }
}

// False has two meanings for the caller: a session was dropped, or there was none to resume. Only
// the first may log a line and set the unavailable flags.
TEST(GateResumeToReachableSession, WithoutPriorSessionNothingIsDropped) {
  GateFixture f;
  f.task.PriorSessionID.clear();
  EXPECT_FALSE(gateResumeToReachableSession(f.task, f.envCtx, "claude", f.base / "fresh", true, false, f.logger));
  EXPECT_EQ(f.logs->Count(kDropLine), 0u);
  EXPECT_FALSE(f.task.PriorSessionResumeUnavailable);
  EXPECT_FALSE(f.envCtx.PriorSessionResumeUnavailable);
}

// For pi the session id is the path of the session file, so the file itself can be examined
// wherever the run works.
TEST(GateResumeToReachableSession, PiChecksTheSessionFileNotTheWorkdir) {
  GateFixture f;
  const fs::path file = f.base.path() / "s.jsonl";
  writeText(file, R"({"type":"session","cwd":)" + nlohmann::json(f.base / "gone").dump() + "}\n");
  f.task.PriorSessionID = file.string();
  // A fresh work directory does not matter to pi; the recorded cwd does.
  EXPECT_TRUE(gateResumeToReachableSession(f.task, f.envCtx, "pi", f.base / "fresh", false, false, f.logger));
  EXPECT_EQ(f.task.PriorSessionID, file.string());
  // The first call left the task as it was, so this one starts from the same state. Only the cwd
  // check can cause the drop, because the home flag, false before, is now true.
  EXPECT_FALSE(gateResumeToReachableSession(f.task, f.envCtx, "pi", f.base / "fresh", true, true, f.logger));
  f.expectDropped("pi with a missing recorded cwd");
  // One line for two calls shows that the kept session was not logged.
  EXPECT_EQ(f.logs->Count(kDropLine), 1u);
}

constexpr std::string_view kCodexDropLine =
    "dropping prior codex session: rollout not present in task CODEX_HOME; starting a fresh thread";

TEST(GateCodexResumeToRolloutPresence, DropsOnlyACodexSessionWithoutRollout) {
  {
    GateFixture f;
    const std::string home = f.base / "codex-home";
    // The sessions directory exists but is empty, so the result comes from the absent rollout and
    // not from an absent directory.
    fs::create_directories(fs::path(home) / "sessions");
    gateCodexResumeToRolloutPresence(f.task, f.envCtx, "codex", home, f.logger);
    f.expectDropped("rollout missing");
    auto line = f.logs->Find(kCodexDropLine);
    ASSERT_TRUE(line.has_value());
    // A warning here, whereas the drop for an unreachable session store is logged as info.
    EXPECT_EQ(line->level, LogLevel::kWarn);
    EXPECT_EQ(line->Find("session_id")->Text(), "sess-1");
    EXPECT_EQ(line->Find("codex_home")->Text(), home);
  }
  {
    GateFixture f;
    const std::string home = f.base / "codex-home";
    // The rollout lies three levels below sessions, and its name ends in the session id. The
    // polling test puts one directly in sessions, so the search must find both.
    writeText(fs::path(home) / "sessions" / "2026" / "01" / "02" / "rollout-2026-01-02T03-04-05-sess-1.jsonl", "{}");
    gateCodexResumeToRolloutPresence(f.task, f.envCtx, "codex", home, f.logger);
    f.expectKept("rollout present");
    // Not codex, or no Codex home: nothing to check.
    gateCodexResumeToRolloutPresence(f.task, f.envCtx, "claude", f.base / "nowhere", f.logger);
    // The fixture still holds a live session, so these two calls would drop it if either one
    // looked for a rollout.
    gateCodexResumeToRolloutPresence(f.task, f.envCtx, "codex", "", f.logger);
    f.expectKept("nothing to check");
    EXPECT_EQ(f.logs->Count(kCodexDropLine), 0u);
  }
}

// Runs codexSessionResumable on its own thread against a fake clock that
// the test moves 50 ms at a time once the check sleeps; onStep runs while
// it sleeps, before each step, with the time elapsed.
template <class OnStep>
std::pair<bool, Duration> resumableOnFakeClock(const std::string& home, Duration budget, OnStep onStep,
                                               const Context& ctx = Background()) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  // The lambda refers to clock, which is declared earlier and therefore destroyed later than this
  // future. The thread is joined before the clock goes away, even on an early exit.
  auto result = std::async(std::launch::async,
                           [&] { return codexSessionResumable(ctx, home, "sess-1", budget, clock); });
  while (result.wait_for(0ms) != std::future_status::ready) {
    // Waits until the check is asleep on the clock. On a timeout the loop asks again whether the
    // result is ready, since a check that has finished never sleeps again. Advancing without a
    // sleeper would move time on while the check is still looking and make the elapsed time wrong.
    if (!clock.BlockUntil(1, 100ms)) continue;
    onStep(clock.Now() - start);
    // One poll interval per step, so the check wakes for each poll and none is skipped.
    clock.Advance(kCodexRolloutPollInterval);
  }
  return {result.get(), clock.Now() - start};
}

TEST(CodexSessionResumable, PollsOnTheClockUntilTheBudget) {
  test::TempDir base;
  const std::string home = base / "home";
  fs::create_directories(fs::path(home) / "sessions");
  // The real clock will do, as both calls are expected to answer without waiting: with no session
  // id or no Codex home there is no rollout to look for.
  EXPECT_TRUE(codexSessionResumable(Background(), home, "", 2s, RealClock())) << "no session id: nothing to check";
  EXPECT_TRUE(codexSessionResumable(Background(), "", "sess-1", 2s, RealClock()));

  // The file never appears, so the clock takes 40 steps of 50 ms and ends at exactly 2 s.
  auto none = resumableOnFakeClock(home, 2s, [](Duration) {});
  EXPECT_FALSE(none.first);
  EXPECT_EQ(none.second, 2s) << "gives up when the budget is spent, not before";

  auto later = resumableOnFakeClock(home, 2s, [&](Duration elapsed) {
    // Equality is reliable because elapsed grows in steps of 50 ms and meets 1 s exactly, after 20
    // steps. The file is written while the check sleeps, so the wake-up at 1050 ms finds it.
    if (elapsed == 1s) writeText(fs::path(home) / "sessions" / "rollout-2026-sess-1.jsonl", "{}");
  });
  EXPECT_TRUE(later.first);
  EXPECT_EQ(later.second, 1050ms) << "found at the first poll after the file appeared";

  // Cancellation ends the wait early with one last look.
  for (bool appears : {false, true}) {
    // Removes the rollout left by the block above or by the previous round, which would otherwise
    // end the check at once.
    fs::remove_all(fs::path(home) / "sessions");
    auto [ctx, cancel] = WithCancel(Background());
    auto cancelled = resumableOnFakeClock(
        home, 2s,
        [&](Duration elapsed) {
          if (elapsed != 200ms) return;
          // The file must be there before cancel, because the cancelled check looks only once
          // more.
          if (appears) writeText(fs::path(home) / "sessions" / "rollout-2026-sess-1.jsonl", "{}");
          cancel();
        },
        ctx);
    EXPECT_EQ(cancelled.first, appears);
    // Only a bound, not an exact time: the cancelled check may wake before or after the clock's
    // next step.
    EXPECT_LT(cancelled.second, 2s) << "a cancelled wait ends early";
  }
}

// A retry needs a failed run, a prior session and no tool calls, since work already begun must not
// be done twice. Beyond that it takes a sign that the session was at fault: a rejection flag, a
// telling error text or, for some providers, the absence of a new session id.
TEST(ShouldRetryWithFreshSession, DecisionTable) {
  auto failed = [](std::string error) {
    agent::Result r;
    r.Status = "failed";
    r.Error = std::move(error);
    return r;
  };
  agent::Result rejected = failed("boom");
  rejected.ResumeRejected = true;
  agent::Result transient = failed("boom");
  transient.ResumeRejectedTransient = true;
  // Copies the rejected result and changes the status alone, so the row shows that the rejection
  // flag does not count unless the run failed.
  agent::Result completedRejected = rejected;
  completedRejected.Status = "completed";
  agent::Result withSession = failed("boom");
  // A new session id means that the provider did start a session, so for cursor the failure is no
  // longer put down to the resume.
  withSession.SessionID = "new-sess";
  const agent::Result network = failed("Connection error.");
  agent::Result networkRejected = network;
  // Paired with the plain network failure: the same text gives no retry for cursor without the
  // flag and a retry with it, so an explicit rejection outranks the error text.
  networkRejected.ResumeRejected = true;

  struct Case {
    std::string name;
    std::string prior;
    std::int64_t toolCalls;
    std::string provider;
    agent::Result result;
    bool want;
  } cases[] = {
      {"rejected", "s", 0, "claude", rejected, true},
      {"transient rejection", "s", 0, "claude", transient, true},
      {"tool calls made", "s", 1, "claude", rejected, false},
      {"negative tool count counts as none", "s", -1, "claude", rejected, true},
      {"not failed", "s", 0, "claude", completedRejected, false},
      {"no prior session (dropped by the gates)", "", 0, "claude", rejected, false},
      {"unresumable history", "s", 0, "claude", failed("messages.1.content: must not be empty"), true},
      {"authentication method", "s", 0, "claude", failed("Could not resolve authentication method"), true},
      {"claude without a signal", "s", 0, "claude", failed("boom"), false},
      {"cursor without a signal", "s", 0, "cursor", failed("boom"), true},
      {"cursor that got a session", "s", 0, "cursor", withSession, false},
      {"cursor network failure", "s", 0, "cursor", network, false},
      {"cursor network failure with rejection", "s", 0, "cursor", networkRejected, true},
      {"opencode timeout", "s", 0, "opencode", failed("codex timed out after 2h0m0s"), false},
      {"copilot context overflow", "s", 0, "copilot", failed("Prompt Is Too Long"), true},
  };
  // The claude and cursor rows with "boom" differ only in the provider: without a signal, claude
  // gets no retry and cursor does.
  for (const Case& c : cases) {
    EXPECT_EQ(shouldRetryWithFreshSession(c.prior, c.toolCalls, c.provider, c.result), c.want) << c.name;
  }
}

// Judges the error text alone. Timeouts, missing credentials, network, payment, overload, version
// and model errors would meet a fresh session too, so they give false. Text that fits none of
// these classes, the empty one included, gives true.
TEST(FreshSessionMayHelp, FalseForTheUnmendableClasses) {
  const std::pair<std::string, bool> rows[] = {
      {"codex timed out after 2h0m0s", false},
      {"OPENAI_API_KEY is missing", false},
      {"Connection error.", false},
      {"402 Payment Required", false},
      {"upstream answered 503", false},
      {"HTTP 403 from provider", false},
      {"fork/exec /x/agent: exec format error", false},
      {"gemini 0.1 is below the minimum supported version 0.2", false},
      {"Model claude-9 not found", false},
      {"529 Overloaded", false},
      {"Prompt Is Too Long", true},
      {"claude returned empty output", true},
      {"agent process: exit status 2", true},
      {"", true},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(freshSessionMayHelp(text), want) << text;
}

}  // namespace
}  // namespace resume_gates_test
}  // namespace kelm::daemon::task
