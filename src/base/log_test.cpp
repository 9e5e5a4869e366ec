/*
 * Checks the text written for each kind of field value, the whole lines Format builds, and how
 * loggers and handlers pass records along. Formatting tests call AppendLogField or Format
 * directly, on handlers with a null writer. The others log through a Logger and inspect what
 * arrives, either lines in a shared vector or records in a CaptureHandler. The default-logger test
 * changes process-wide state and has to put it back, and the last test drives one handler from
 * four threads.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace kelm {
namespace log_test {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogWriter writer() {
    // The writer holds its own reference to the vector, so it stays usable even if the handler
    // outlives this object.
    auto l = lines;
    return [l](std::string_view line) { l->emplace_back(line); };
  }
};

TEST(LogTest, FieldValues) {
  struct Case {
    LogField field;
    std::string want;
  };
  const Case cases[] = {
      {{"task_id", "1f2e"}, "task_id=1f2e"},
      {{"flag", "yes"}, "flag=yes"},  // a literal is text, not a bool
      {{"s", std::string("two words")}, R"(s="two words")"},
      {{"s", std::string_view("")}, R"(s="")"},
      {{"s", "a=b"}, R"(s="a=b")"},
      {{"s", "say \"hi\""}, R"(s="say \"hi\"")"},
      {{"s", "line\nbreak"}, R"(s="line\nbreak")"},
      {{"path", "C:\\work\\dir"}, R"(path=C:\work\dir)"},
      {{"s", "héllo"}, "s=héllo"},
      {{"s", "no\u00a0break"}, R"(s="no\u00a0break")"},
      {{"s", "bad\xff"}, R"(s="bad\xff")"},
      {{"n", 42}, "n=42"},
      {{"n", -7L}, "n=-7"},
      {{"n", std::numeric_limits<uint64_t>::max()}, "n=18446744073709551615"},
      {{"f", 1.5}, "f=1.5"},
      {{"f", 1e6}, "f=1e+06"},
      {{"ok", true}, "ok=true"},
      {{"ok", false}, "ok=false"},
      {{"took", 90s}, "took=1m30s"},
      {{"took", 1500ms}, "took=1.5s"},
      {{"took", 250us}, "took=250µs"},
      {{"err", Error::New("boom")}, "err=boom"},
      {{"err", Error::New("read config: no such file")}, R"(err="read config: no such file")"},
      {{"err", Error()}, "err=<nil>"},
      {{"my key", 1}, R"("my key"=1)"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, because AppendLogField appends and would otherwise keep the
    // earlier fields.
    std::string out;
    AppendLogField(out, c.field.key, c.field.value);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogTest, LongValuesAreCutOnACharacterBoundaryWithAMarker) {
  const size_t max = kMaxLogValueBytes;
  auto marker = [](size_t total) { return fmt::format(fmt::runtime(kLogValueCutMarker), total); };
  // "é" is two bytes: placed across the limit, it goes whole.
  const std::string straddling = std::string(max - 1, 'a') + "é" + "tail";
  // The straddling text is 8191 + 2 + 4 = 8197 bytes. Its two-byte character fills bytes 8191 and
  // 8192 counting from 0, so a cut at 8192 would split it; 8191 bytes are kept and the marker
  // reports 8197.
  struct Case {
    std::string name;
    LogValue value;
    std::string want;  // the value as written, unquoted
  } cases[] = {
      {"at the limit", std::string(max, 'x'), std::string(max, 'x')},
      {"one byte over", std::string(max + 1, 'x'), std::string(max, 'x') + marker(max + 1)},
      {"a character across the limit", straddling, std::string(max - 1, 'a') + marker(straddling.size())},
      {"an error", Error::New(std::string(1 << 20, 'e')), std::string(max, 'e') + marker(1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendLogField(out, "k", c.value);
    std::string want = "k=";
    // None of the inputs holds a blank, so a blank in the expected text can only come from the
    // marker. The value exactly at the limit therefore stays unquoted.
    want += c.want.find(' ') != std::string::npos ? Quote(c.want) : c.want;
    EXPECT_EQ(out, want);
    EXPECT_TRUE(ValidUTF8(out));
  }
  // A record of a huge task id and an error quoting it stays one short line.
  TextHandler h(nullptr, {.level = LogLevel::kDebug, .time = TextHandlerOptions::TimeForm::kNone});
  const std::string id(1 << 20, 'i');
  LogRecord rec;
  rec.level = LogLevel::kWarn;
  rec.message = "pending terminal report remains queued";
  // The id appears in both fields, so each of them goes over the limit and is cut separately.
  rec.fields = {{"task", id}, {"error", Error::New("POST /api/daemon/tasks/" + id + "/fail returned 414: too long")}};
  std::string line = h.Format(rec);
  // Two values of at most 8192 bytes make 16384; the third share of the bound leaves ample room
  // for markers, keys and message.
  EXPECT_LT(line.size(), 3 * max);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // Matches the task field only: the error's text is longer than the id, so its marker carries a
  // larger number.
  EXPECT_NE(line.find(marker(id.size())), std::string::npos);
}

LogRecord record(LogLevel level, std::string msg, LogFields fields = {}) {
  LogRecord r;
  // The seconds add up to 1700000007, which leaves 27 when divided by 60; with the 42 ms this
  // gives the "27.042" that TimeForms expects.
  r.time = std::chrono::system_clock::time_point{} + 1700000000s + 42ms + 7s;
  r.level = level;
  r.message = std::move(msg);
  r.fields = std::move(fields);
  return r;
}

TEST(LogTest, TextLine) {
  // A null writer is enough here because Format never calls it; Handle would throw.
  TextHandler h(nullptr, {.level = LogLevel::kDebug, .time = TextHandlerOptions::TimeForm::kNone});
  struct Case {
    LogRecord rec;
    std::string want;
  };
  const Case cases[] = {
      {record(LogLevel::kInfo, "task claimed", {{"task_id", "t1"}, {"attempt", 2}}),
       "INF task claimed task_id=t1 attempt=2\n"},
      {record(LogLevel::kDebug, "poll"), "DBG poll\n"},
      {record(LogLevel::kWarn, "retrying", {{"delay", 4s}}), "WRN retrying delay=4s\n"},
      {record(LogLevel::kError, "report failed", {{"error", Error::New("http 500")}}),
       "ERR report failed error=\"http 500\"\n"},
      // A message that would break the line is quoted.
      {record(LogLevel::kInfo, "two\nlines"), "INF \"two\\nlines\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Format(c.rec), c.want);
}

TEST(LogTest, ColouredLineKeepsTheTextBetweenSequences) {
  TextHandler h(nullptr, {.level = LogLevel::kDebug, .time = TextHandlerOptions::TimeForm::kNone, .color = true});
  // The key holds an "=" of its own, so this fails if the faint part ends at the first "=" rather
  // than at the separator.
  std::string line = h.Format(record(LogLevel::kWarn, "retrying", {{"a=b", "x y"}}));
  EXPECT_EQ(line, "\x1b[93mWRN\x1b[0m retrying \x1b[2m\"a=b\"=\x1b[0m\"x y\"\n");
  // Without the sequences it is the plain line.
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      // Jumps to the "m" that ends the sequence; the loop's own increment then steps past it.
      i = line.find('m', i);
      continue;
    }
    plain.push_back(line[i]);
  }
  TextHandler p(nullptr, {.level = LogLevel::kDebug, .time = TextHandlerOptions::TimeForm::kNone});
  EXPECT_EQ(plain, p.Format(record(LogLevel::kWarn, "retrying", {{"a=b", "x y"}})));
}

TEST(LogTest, TimeForms) {
  LogRecord rec = record(LogLevel::kInfo, "m");
  TextHandler clock(nullptr, {.time = TextHandlerOptions::TimeForm::kClock});
  // 12 characters of time, a blank, 3 of label, a blank, 1 of message and the newline make the 19
  // checked below.
  std::string line = clock.Format(rec);
  // "HH:MM:SS.mmm INF m": zone offsets move hours and minutes, never seconds.
  ASSERT_EQ(line.size(), 19u) << line;
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line.substr(6), "27.042 INF m\n");

  TextHandler full(nullptr, {.time = TextHandlerOptions::TimeForm::kRFC3339Millis});
  line = full.Format(rec);
  // The full form has a "T" between date and time, so the first blank marks the end of the
  // timestamp.
  size_t sp = line.find(' ');
  ASSERT_NE(sp, std::string::npos);
  auto back = ParseRFC3339(line.substr(0, sp));
  ASSERT_TRUE(back.has_value()) << line;
  // Exact equality works because the record's time has nothing finer than a millisecond to lose.
  EXPECT_EQ(*back, rec.time);
}

TEST(LogTest, LevelsAndWith) {
  Lines out;
  auto h = std::make_shared<TextHandler>(
      out.writer(), TextHandlerOptions{.level = LogLevel::kWarn,
                                       .time = TextHandlerOptions::TimeForm::kNone});
  Logger base(h, {{"component", "daemon"}});
  Logger task = base.With({{"task_id", "t9"}});
  base.Debug("hidden");
  base.Info("hidden");
  task.Warn("slow", {{"took", 3s}});
  base.Error("broken", {{"code", 3}});
  // Covers the path for fields held in a vector, which must also put the logger's own fields
  // first.
  task.LogFieldsAt(LogLevel::kError, "dynamic", {{"n", 1}});
  EXPECT_FALSE(base.Enabled(LogLevel::kInfo));
  EXPECT_TRUE(base.Enabled(LogLevel::kWarn));
  const std::vector<std::string> want = {
      "WRN slow component=daemon task_id=t9 took=3s\n",
      "ERR broken component=daemon code=3\n",  // the parent did not get the child's field
      "ERR dynamic component=daemon task_id=t9 n=1\n",
  };
  EXPECT_EQ(*out.lines, want);
}

TEST(LogTest, CaptureAndDiscard) {
  auto cap = std::make_shared<CaptureHandler>(LogLevel::kInfo);
  Logger log(cap);
  std::chrono::system_clock::time_point fixed{1234s};
  // Set before any logging, so each captured record carries the fixed time.
  log.SetNow([fixed] { return fixed; });
  log.Debug("too low");
  log.Info("started", {{"port", 19514}});
  log.Warn("started");
  log.Error("failed", {{"err", Error::New("x")}});
  EXPECT_EQ(cap->Messages(), (std::vector<std::string>{"started", "started", "failed"}));
  EXPECT_EQ(cap->Count("started"), 2u);
  EXPECT_EQ(cap->Count("too low"), 0u);
  // Two records share this message. Getting the info one, which has the port, shows that Find
  // returns the earliest.
  auto rec = cap->Find("started");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, LogLevel::kInfo);
  EXPECT_EQ(rec->time, fixed);
  ASSERT_NE(rec->Find("port"), nullptr);
  EXPECT_EQ(rec->Find("port")->Text(), "19514");
  EXPECT_EQ(rec->Find("missing"), nullptr);
  // The pointer from the inner Find refers into a temporary record, which lives just until this
  // statement ends.
  EXPECT_EQ(cap->Find("failed")->Find("err")->Text(), "x");
  EXPECT_FALSE(cap->Find("nothing").has_value());
  cap->Clear();
  EXPECT_TRUE(cap->Records().empty());

  Logger none = DiscardLogger();
  for (LogLevel l : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    EXPECT_FALSE(none.Enabled(l));
    EXPECT_FALSE(Logger().Enabled(l));
  }
}

TEST(LogTest, DefaultLogger) {
  // This copy keeps the previous handler alive while the capturing one is installed.
  Logger saved = DefaultLogger();
  auto cap = std::make_shared<CaptureHandler>();
  SetDefaultLogger(Logger(cap));
  DefaultLogger().Info("via default", {{"k", "v"}});
  // Restored before the checks, so a failing one cannot leave later tests logging into this
  // capture.
  SetDefaultLogger(saved);
  DefaultLogger().Debug("after restore");  // below the default level, and not captured
  EXPECT_EQ(cap->Messages(), std::vector<std::string>{"via default"});
  // Holds only if nothing earlier in the process has replaced the initial default, which starts at
  // info level.
  EXPECT_FALSE(saved.Enabled(LogLevel::kDebug));
  EXPECT_TRUE(saved.Enabled(LogLevel::kInfo));
}

TEST(LogTest, ConcurrentWritesStayWhole) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto lines = std::make_shared<std::vector<std::string>>();
  LogWriter w = [&, lines](std::string_view line) {
    // fetch_add returns the count before adding, so anything but 0 means another thread is still
    // inside the writer.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // The vector has no lock of its own and relies on the handler calling the writer under its
    // mutex.
    lines->emplace_back(line);
    inside.fetch_sub(1);
  };
  Logger log(std::make_shared<TextHandler>(
      w, TextHandlerOptions{.time = TextHandlerOptions::TimeForm::kNone}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      // Each thread derives its own logger, but all of them share one handler and so one lock.
      Logger mine = log.With({{"worker", t}});
      for (int i = 0; i < 500; ++i) mine.Info("tick", {{"i", i}});
    });
  }
  // Joining first makes it safe to read the vector without a lock.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  // 4 threads times 500 lines; a lost line would lower the count.
  ASSERT_EQ(lines->size(), 2000u);
  for (const std::string& l : *lines) {
    ASSERT_EQ(l.rfind("INF tick worker=", 0), 0u) << l;
    ASSERT_EQ(l.back(), '\n');
  }
}

}  // namespace
}  // namespace log_test
}  // namespace kelm
