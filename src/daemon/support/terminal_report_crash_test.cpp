// Crash safety of the terminal-report queue with real processes: a writer
// process runs the live delivery and is killed (SIGKILL) at a named step or
// at a random moment; a fresh daemon then replays what was left. The
// server's request log, across both processes, must show every report
// whose enqueue returned exactly once (twice only for a kill between the
// send and the acknowledgement), and never a partial one.

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/lifecycle/daemon.h"
#include "platform/io.h"
#include "platform/process.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace terminal_report_crash_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Built beside the test program (report_writer.exe beside daemon_test.exe).
std::string WriterPath() {
  const fs::path self = kelm::test::TestProgramPath();
  return (self.parent_path() / ("report_writer" + self.extension().string())).string();
}

std::string OutputOf(int i) { return "report " + std::to_string(i) + " " + std::string(200 + i, 'x'); }

struct WriterRun {
  std::vector<std::string> lines;  // what the writer printed before it died
  bool Printed(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  int LastBegun() const {
    int last = -1;
    for (const auto& l : lines) {
      if (l.starts_with("BEGIN ")) last = std::stoi(l.substr(6));
    }
    return last;
  }
};

class TerminalReportCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.RoutePrefix("POST", "/api/daemon/tasks/",
                        [](const test::RecordedRequest&) { return test::FakeResponse::Json(200, "{}"); });
  }

  // Starts the writer; with stopAt, waits for it to reach that step, else
  // lets it run for killAfter. Then kills it and collects its output.
  WriterRun RunAndKill(const std::string& root, int count, std::vector<std::string> stopAt,
                       std::chrono::microseconds killAfter) {
    std::vector<std::string> args = {root, server_.URL(), std::to_string(count)};
    args.insert(args.end(), stopAt.begin(), stopAt.end());
    auto cmd = platform::Cmd::Command(WriterPath(), args);
    cmd->Stderr = std::make_shared<platform::BufferWriter>();
    auto out = cmd->StdoutPipe();
    EXPECT_TRUE(out);
    EXPECT_TRUE(cmd->Start());
    std::string text;
    char buf[4096];
    auto readSome = [&] {
      auto n = (*out)->Read(buf, sizeof buf);
      if (!n || *n == 0) return false;
      text.append(buf, *n);
      return true;
    };
    if (!stopAt.empty()) {
      while (text.find("STOP\n") == std::string::npos && readSome()) {
      }
      EXPECT_NE(text.find("STOP\n"), std::string::npos) << "the writer never reached " << stopAt[1];
    } else {
      std::this_thread::sleep_for(killAfter);
    }
    (void)cmd->Kill();
    while (readSome()) {
    }
    (void)cmd->Wait();
    WriterRun run;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      run.lines.push_back(text.substr(start, nl - start));
    }
    return run;
  }

  Config ConfigFor(const std::string& root) {
    Config cfg;
    cfg.WorkspacesRoot = root;
    cfg.ServerBaseURL = server_.URL();
    cfg.DaemonID = "crash-daemon";
    return cfg;
  }

  // What the queue set aside as unreadable, by name.
  std::vector<std::string> SetAside(const std::string& root) {
    std::vector<std::string> out;
    const std::string dir = newTerminalReportStoreFor(root)->unreadableDir();
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  std::shared_ptr<support::terminalReportStore> newTerminalReportStoreFor(const std::string& root) {
    return support::newTerminalReportStore(ConfigFor(root));
  }

  // Replays with a fresh daemon until nothing readable is left; returns the
  // last listing's error.
  Error ReplayAll(const std::string& root) {
    auto d = New(ConfigFor(root), DiscardLogger());
    for (int pass = 0; pass < 5; ++pass) {
      d->replayPendingTerminalReports(Background());
      auto l = d->terminalReports->list();
      if (l.entries.empty()) return l.err;
    }
    ADD_FAILURE() << "reports were left after five passes";
    return Error();
  }

  // Requests per task index; every body must be a whole report.
  std::map<int, int> Arrivals() {
    std::map<int, int> got;
    for (const auto& req : server_.Requests()) {
      const std::string prefix = "/api/daemon/tasks/task-";
      EXPECT_TRUE(req.path.starts_with(prefix) && req.path.ends_with("/complete")) << req.path;
      int i = std::stoi(req.path.substr(prefix.size()));
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      EXPECT_FALSE(body.is_discarded()) << req.body;
      if (!body.is_discarded()) {
        EXPECT_EQ(body.value("output", ""), OutputOf(i)) << "partial report " << i;
      }
      got[i]++;
    }
    return got;
  }

  test::FakeServer server_;
};

TEST_F(TerminalReportCrashTest, KilledAtEachStepOfTheLiveDelivery) {
  ASSERT_TRUE(fs::exists(WriterPath())) << WriterPath();
  struct Case {
    std::string step;
    int arrivalsOfStopped;  // requests for report 3 across both processes
    bool tempSetAside;      // a temporary file cut before it was whole
  } cases[] = {
      {"created", 0, true}, {"half", 0, true}, {"synced", 1, false}, {"published", 1, false}, {"sent", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    server_.ClearRequests();
    test::TempDir root;
    auto run = RunAndKill(root.str(), 6, {"3", c.step}, 0us);
    EXPECT_EQ(run.Printed("ENQUEUED 3"), c.step == "sent");
    Error left = ReplayAll(root.str());
    auto got = Arrivals();
    for (int i : {0, 1, 2}) EXPECT_EQ(got[i], 1) << i;
    EXPECT_EQ(got[3], c.arrivalsOfStopped);
    EXPECT_EQ(got[4] + got[5], 0);
    EXPECT_FALSE(left) << left.Message();
    auto aside = SetAside(root.str());
    if (c.tempSetAside) {
      // Moved out of the queue once, kept for a person, never sent.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(aside[0].starts_with(".") && aside[0].ends_with(".tmp")) << aside[0];
      EXPECT_FALSE(ReplayAll(root.str()));
      EXPECT_EQ(Arrivals()[3], 0);
    } else {
      EXPECT_TRUE(aside.empty());
    }
  }
}

TEST_F(TerminalReportCrashTest, KilledAtRandomMoments) {
  ASSERT_TRUE(fs::exists(WriterPath())) << WriterPath();
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 150000);
  for (int round = 0; round < 6; ++round) {
    const auto after = std::chrono::microseconds(delay(rng));
    SCOPED_TRACE("killed after " + std::to_string(after.count()) + "us");
    server_.ClearRequests();
    test::TempDir root;
    auto run = RunAndKill(root.str(), 40, {}, after);
    (void)ReplayAll(root.str());
    auto got = Arrivals();
    const int last = run.LastBegun();
    for (int i = 0; i < 40; ++i) {
      if (run.Printed("ENQUEUED " + std::to_string(i))) {
        EXPECT_GE(got[i], 1) << "report " << i << " was lost";
      }
      if (i > last) {
        EXPECT_EQ(got[i], 0) << i;
      }
      // Only the report in flight at the kill may have been sent before its
      // acknowledgement: it alone may arrive a second time.
      EXPECT_LE(got[i], i == last ? 2 : 1) << i;
    }
  }
}

}  // namespace
}  // namespace terminal_report_crash_test
}  // namespace kelm::daemon
