// The real program against answers, files, flags and environments that a
// broken or hostile world hands it: each case must end in a clear error (or a
// harmless rendering), never a crash, a hang, runaway output, a write outside
// the profile folders or a silent success.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"

namespace kelm::cmd {
namespace hostile_input_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The routes are registered under exactly this id, so a command that asked for another one would
// not get the prepared answer.
constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";

// Gives each test a server and a home of its own. The server address and workspace reach the
// program through its environment, which holds for later runs too unless a test changes it or
// passes other values for a single run.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
  }

  // Tests call this repeatedly for the same path and rely on the latest answer replacing the one
  // before.
  void answerIssue(test::FakeResponse resp) { server_.Route("GET", std::string("/api/issues/") + kIssueID, resp); }
  void answerChildren(test::FakeResponse resp) {
    server_.Route("GET", std::string("/api/issues/") + kIssueID + "/children", resp);
  }

  test::FakeServer server_;
  test::CliHarness h_;
};

// Ended by an exit code, not a signal or the harness's time limit.
#define EXPECT_CLEAN_EXIT(r, code)                          \
  do {                                                      \
    EXPECT_EQ((r).signal, 0) << (r).err;                    \
    EXPECT_FALSE((r).timed_out);                            \
    EXPECT_EQ((r).exit_code, code) << (r).out << (r).err;   \
  } while (0)

// Builds arrays inside one another: nested(3) is "[[[]]]". The text is valid JSON, so it can be
// refused for its depth alone.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(HostileTest, DeeplyNestedAnswersAreRefusedNotRecursedInto) {
  // 20,000 levels used to overflow the stack in copies and the writer, and
  // 5,000 to print tens of megabytes of indentation.
  for (size_t depth : {size_t(5000), size_t(20000)}) {
    SCOPED_TRACE(depth);
    std::string deep = nested(depth);
    answerIssue(test::FakeResponse::Json(200, R"({"id":"x","title":)" + deep + "}"));
    answerChildren(test::FakeResponse::Json(200, R"({"issues":[{"title":)" + deep + "}]}"));
    // Both commands and both output forms must fail with the same decoding error and print
    // nothing. That places the limit in the decoder, ahead of the code that renders a table or
    // JSON.
    for (const char* cmd : {"get", "children"}) {
      for (const char* output : {"json", "table"}) {
        test::CliResult r = h_.Run({"issue", cmd, kIssueID, "--output", output});
        EXPECT_CLEAN_EXIT(r, 1);
        EXPECT_NE(r.err.find("decode response: json: nesting exceeds 1000 levels"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
      }
    }
  }
  // Ordinary depth still works, nested members included.
  answerIssue(test::FakeResponse::Json(200, R"({"id":"x","title":"t","metadata":)" + nested(50) + "}"));
  // Fifty levels stay far below the limit of 1000, so this guards against a check that refuses
  // ordinary nesting.
  test::CliResult r = h_.Run({"issue", "get", kIssueID});
  EXPECT_CLEAN_EXIT(r, 0);
  EXPECT_EQ(json::parse(r.out)["title"], "t");
}

TEST_F(HostileTest, OversizedIdentityValuesFailWithAClearError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows caps a variable and a command line at 32,767 characters, so no value over the 32 KiB "
                  "header limit can reach the program that way";
#endif
  answerIssue(test::FakeResponse::Json(200, R"({"id":"x"})"));
  // 65,536 characters are twice the 32 KiB header limit.
  const std::string huge(65536, 'a');
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The value takes three ways into a header: the token variable, the workspace flag and the user
  // part of the server address. The last becomes an Authorization header as well, so its message
  // starts with "URL user:" to name the source.
  const Case cases[] = {
      {{"issue", "get", kIssueID}, {{"KELM_TOKEN", huge}}, "header field value for \"Authorization\" is too long"},
      {{"issue", "get", kIssueID, "--workspace-id", huge}, {}, "header field value for \"X-Workspace-ID\" is too long"},
      {{"issue", "get", kIssueID},
       {{"KELM_SERVER_URL", "http://" + huge + "@" + server_.HostPort()}},
       "URL user: header field value for \"Authorization\" is too long"},
  };
  for (const Case& c : cases) {
    test::CliResult r = h_.Run(c.args, {.env = c.env});
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  // The values are refused before anything is sent, so the server must not have seen a single
  // request from the three runs.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HostileTest, HugeTimeoutsSaturateInsteadOfExpiringAtOnce) {
  test::FakeResponse slow = test::FakeResponse::Json(200, R"({"id":"x","title":"late"})");
  // The delay makes the timeout matter: a limit that had wrapped round into the past would expire
  // before the answer arrives.
  slow.delay = 300ms;
  answerIssue(slow);
  // Both values sit at the edge of a signed 64-bit count of nanoseconds, which holds 9,223,372,036
  // whole seconds. 2562047 hours are 9,223,369,200 seconds, so adding the current time to such a
  // span can overflow.
  for (const char* timeout : {"9223372036", "2562047h"}) {
    test::CliResult r = h_.Run({"issue", "get", kIssueID}, {.env = {{"KELM_HTTP_TIMEOUT", timeout}}});
    EXPECT_CLEAN_EXIT(r, 0);
    EXPECT_NE(r.out.find("\"late\""), std::string::npos) << timeout;
  }
}

TEST_F(HostileTest, ProfileNamesNeverLeaveTheProfilesFolder) {
  const std::string outside = h_.Home() + "/x";
  // Each name is tried with a command that writes the configuration and one that only reads it,
  // since both turn the name into a path. Parent steps, a separator, an absolute path and a line
  // break are all refused by the same message.
  for (const char* name : {"../../../x", "..", ".", "a/b", "/tmp/kelm-hostile-x", "line\nbreak"}) {
    SCOPED_TRACE(name);
    test::CliResult r = h_.Run({"config", "set", "server_url", "https://evil", "--profile", name});
    EXPECT_CLEAN_EXIT(r, 1);
    EXPECT_NE(r.err.find("invalid Tevalon profile name"), std::string::npos) << r.err;
    r = h_.Run({"issue", "get", kIssueID, "--profile", name});
    EXPECT_CLEAN_EXIT(r, 1);
    EXPECT_NE(r.err.find("invalid Tevalon profile name"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists("/tmp/kelm-hostile-x"));
  // A refused name must not fall back to the default profile either, so its file may not appear.
  // The next check looks for the folder that "a/b" would have created first.
  EXPECT_FALSE(fs::exists(h_.Home() + "/.kelm/config.json"));
  EXPECT_FALSE(fs::exists(h_.Home() + "/.kelm/profiles/a"));
}

TEST_F(HostileTest, BrokenConfigurationFilesAreReportedWithTheirPath) {
  // With the address taken from the environment away, the program has to get it from the file
  // under test.
  h_.UnsetEnv("KELM_SERVER_URL");
  // As the program names it: with the host's separators.
  const std::string path = (fs::path(h_.ProfileDir()) / "config.json").make_preferred().string();
  // The first text is cut off and the second is valid JSON with a number where a string belongs.
  // Neither may be treated like a missing file, which is why "No server configured" must not
  // appear.
  for (const char* text : {"{\"server_url\": ", "{\"server_url\": 5}"}) {
    h_.WriteHomeFile(".kelm/config.json", text);
    test::CliResult r = h_.Run({"issue", "get", kIssueID});
    EXPECT_CLEAN_EXIT(r, 1);
    EXPECT_NE(r.err.find("parse CLI config: " + path + ": "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No server configured"), std::string::npos) << r.err;
  }
#ifndef _WIN32  // Windows has no FIFOs in the file system.
  // A FIFO in the file's place is refused at once instead of waiting for a
  // writer forever.
  fs::remove(path);
  // Opening a FIFO for reading normally blocks until somebody opens it for writing. The broken
  // file had to be removed first, because mkfifo fails when the name is taken.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "show"}, std::vector<std::string>{"issue", "get", kIssueID}}) {
    test::CliResult r = h_.Run(args, {.timeout = 10s});
    EXPECT_CLEAN_EXIT(r, 1);
    EXPECT_NE(r.err.find(path + ": not a regular file"), std::string::npos) << r.err;
  }
#endif
}

TEST_F(HostileTest, ConfigSetRefusesAHomeThatIsNotAnExistingAbsoluteFolder) {
  const std::string work = h_.Home() + "/work";
  fs::create_directories(work);
  // A relative path, an empty value and an absolute path that does not exist. The value replaces
  // the home variable for the program only; the work folder's path was computed before.
  for (const char* home : {"relhome", "", "/nonexistent/kelm-home"}) {
    SCOPED_TRACE(home);
    h_.SetEnv(test::kHomeVar, home);
    // Runs inside the empty work folder, because a relative or empty home would be resolved
    // against the current directory. A stray file would then show up there in the check after the
    // loop.
    test::CliResult r = h_.Run({"config", "set", "server_url", "https://s"}, {.cwd = work});
    EXPECT_CLEAN_EXIT(r, 1);
  }
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_FALSE(fs::exists("/nonexistent/kelm-home"));
}

TEST_F(HostileTest, ServerTextCannotDriveTheTerminal) {
  // The text is put together from pieces for a reason: a hexadecimal escape takes in as many
  // digits as follow, so "\x07b" would be one character and not a bell and a "b". The NUL is added
  // as a counted string because a literal would end at it.
  const std::string nasty = std::string("a\x1b]0;pwned\x07") + "b\x1b]8;;http://evil\x1b\\link\x1b]8;;\x1b\\" +
                            "\x08\x7f\xc2\x9b" + "c\r" + std::string(1, '\0') + "\x9b";
  json issue = {{"id", kIssueID}, {"identifier", "X-1"}, {"title", nasty}, {"status", nasty}};
  // The last byte of the title is not valid UTF-8, and the default dump would throw on it. The
  // ignore handler leaves it out and keeps the rest.
  answerIssue(test::FakeResponse::Json(200, issue.dump(-1, ' ', false, json::error_handler_t::ignore)));
  test::CliResult r = h_.Run({"issue", "get", kIssueID, "--output", "table"});
  EXPECT_CLEAN_EXIT(r, 0);
  for (char c : r.out) {
    // char may be signed, and then bytes from 0x80 up would be negative and fail the comparison,
    // although they are ordinary parts of UTF-8 text.
    unsigned char b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b >= 0x20 || c == '\n') << "raw control byte " << int(b) << " in " << r.out;
    EXPECT_NE(b, 0x7f);
  }
  EXPECT_NE(r.out.find("a\\x1b]0;pwned\\x07b"), std::string::npos) << r.out;
  // The loop above lets bytes from 0x80 up pass, so it cannot notice the control character U+009B.
  // Finding its written-out form shows that it was escaped too.
  EXPECT_NE(r.out.find("\\u009b"), std::string::npos) << r.out;

  // Error texts from 409/422 answers and --debug bodies alike.
  for (int status : {409, 422}) {
    // The first 20 bytes are plain ASCII, so the strict default of dump() does not throw here.
    answerIssue(test::FakeResponse::Json(status, json{{"message", "bad " + nasty.substr(0, 20)}}.dump()));
    r = h_.Run({"issue", "get", kIssueID, "--debug"});
    EXPECT_NE(r.err.find("bad a\\x1b]0;pwned\\x07b"), std::string::npos) << r.err;
    for (char c : r.err) {
      unsigned char b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b >= 0x20 || c == '\n') << "raw control byte " << int(b);
    }
  }
}

TEST_F(HostileTest, AnswersThatAreNotTheAnswerAreErrors) {
  // A redirect that cannot be followed carries some other body.
  answerIssue({.status = 302, .headers = {{"Content-Type", "application/json"}}, .body = R"({"id":"x"})"});
  // The 302 has no Location header, and its body looks like a real issue. It must not be printed
  // as one.
  test::CliResult r = h_.Run({"issue", "get", kIssueID});
  EXPECT_CLEAN_EXIT(r, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("server answered 302 without a redirect that could be followed"), std::string::npos) << r.err;

  // Well-formed JSON of the wrong shape is a decoding failure, not empty rows.
  struct Case {
    const char* cmd;
    const char* body;
  };
  const Case cases[] = {
      {"get", "[1,2,3]"},          {"get", "null"},          {"get", "\"text\""},
      {"children", "[1,2,3]"},     {"children", "null"},     {"children", R"({"issues":{"a":1}})"},
      {"pull-requests", "[1,2,3]"}, {"pull-requests", R"({"pull_requests":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.body);
    // The same body goes on all three routes, so whichever one the row's command asks for gives
    // the wrong shape.
    server_.Route("GET", std::string("/api/issues/") + kIssueID, test::FakeResponse::Json(200, c.body));
    answerChildren(test::FakeResponse::Json(200, c.body));
    server_.Route("GET", std::string("/api/issues/") + kIssueID + "/pull-requests",
                  test::FakeResponse::Json(200, c.body));
    for (const char* output : {"table", "json"}) {
      r = h_.Run({"issue", c.cmd, kIssueID, "--output", output});
      EXPECT_CLEAN_EXIT(r, 1);
      EXPECT_NE(r.err.find("decode response: "), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(HostileTest, NetworkFailuresKeepTheirKnownCause) {
  // The address in this run's own environment takes the place of the one from SetUp. A scheme the
  // client cannot use counts as a network failure with exit code 2, and the cause is named below
  // the general message.
  test::CliResult r = h_.Run({"issue", "get", kIssueID}, {.env = {{"KELM_SERVER_URL", "file:///etc"}}});
  EXPECT_CLEAN_EXIT(r, 2);
  EXPECT_EQ(r.err,
            "Could not reach the Tevalon server. Check your network connection.\n"
            "Cause: unsupported protocol scheme \"file\"\n");

  // A redirect loop.
  server_.RouteFunc("GET", std::string("/api/issues/") + kIssueID, [](const test::RecordedRequest& req) {
    test::FakeResponse resp;
    resp.status = 302;
    resp.headers = {{"Location", req.path}};
    return resp;
  });
  r = h_.Run({"issue", "get", kIssueID});
  EXPECT_CLEAN_EXIT(r, 2);
  EXPECT_NE(r.err.find("\nCause: GET "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stopped after 10 redirects"), std::string::npos) << r.err;
}

TEST_F(HostileTest, OversizedAnswerHeadersAreNetworkErrors) {
  // A field longer than the parser's field container holds (65,533 bytes)
  // used to throw out of the read and end in "internal error"; it is a
  // network failure like a header over the client's 1 MiB limit.
  test::Fields manyFields;
  // Each of these fields fits on its own, but 20 times 60,000 bytes make 1,200,000, more than the
  // 1,048,576 bytes of 1 MiB.
  for (int i = 0; i < 20; ++i) manyFields.push_back({"X-Part-" + std::to_string(i), std::string(60000, 'p')});
  // One value that is too long, one name that is too long, and many fields that are too much
  // together. They must end in the same error with exit code 2.
  const test::Fields cases[] = {
      {{"X-Long", std::string(65535, 'v')}},
      {{std::string(70000, 'N'), "v"}},
      manyFields,
  };
  for (const test::Fields& headers : cases) {
    // Cuts the name to ten characters, because one case has a name of 70,000.
    SCOPED_TRACE(headers.front().first.substr(0, 10) + " " + std::to_string(headers.size()));
    answerIssue({.status = 200, .headers = headers, .body = R"({"id":"x"})"});
    test::CliResult r = h_.Run({"issue", "get", kIssueID});
    EXPECT_CLEAN_EXIT(r, 2);
    EXPECT_NE(r.err.find("Cause: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("header limit exceeded"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(HostileOutputTest, AFailedStandardOutputIsAFailure) {
#ifdef _WIN32
  GTEST_SKIP() << "standard output is pointed at /dev/full through /bin/sh; Windows has neither";
#endif
  test::CliHarness h;
  // Through a shell, so that standard output is /dev/full.
  test::CliResult r = test::RunProgram("/bin/sh", {"-c", "exec \"$0\" version >/dev/full", KELM_BINARY},
                                       {"PATH=/usr/bin:/bin", "HOME=" + h.Home()}, "", h.Home(), 20s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("write standard output: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hostile_input_test
}  // namespace kelm::cmd
