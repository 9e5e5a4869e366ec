// user profile, update and version, run as the real program against a fake
// service and a fake release feed.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "cli/update/self_update.h"
#include "base/strings.h"
#include "cli/update/version.h"
#include "platform/io.h"
#include "platform/process.h"
#include "support/archive_builder.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/test_paths.h"

namespace kelm::cmd {
namespace cmd_account_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- version ----

TEST(VersionBinaryTest, TextAndJSON) {
  // The expected text is built from the same Build* functions the program links, so the test
  // checks layout and not particular version values.
  test::CliHarness h;
  const std::string text = "kelm " + std::string(cli::BuildVersion()) + " (commit: " + std::string(cli::BuildCommit()) +
                           ", built: " + std::string(cli::BuildDate()) + ")\ntoolchain: " +
                           std::string(cli::BuildToolchain()) + ", os/arch: " + std::string(cli::BuildOS()) + "/" +
                           std::string(cli::BuildArch()) + "\n";
  // Only the exact word "json" picks the JSON form; "JSON" in capitals must still give the text,
  // as any other value does here.
  for (const char* output : {"text", "table", "JSON"}) {
    test::CliResult r = h.Run({"version", "--output", output});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, text);
  }
  test::CliResult r = h.Run({"version", "--output", "json"});
  EXPECT_EQ(r.exit_code, 0);
  // The comparison is byte for byte: keys in alphabetical order, two blanks of indent and a final
  // newline are all part of the contract.
  EXPECT_EQ(r.out, "{\n"
                   "  \"arch\": \"" + std::string(cli::BuildArch()) + "\",\n"
                   "  \"commit\": \"" + std::string(cli::BuildCommit()) + "\",\n"
                   "  \"date\": \"" + std::string(cli::BuildDate()) + "\",\n"
                   "  \"os\": \"" + std::string(cli::BuildOS()) + "\",\n"
                   "  \"toolchain\": \"" + std::string(cli::BuildToolchain()) + "\",\n"
                   "  \"version\": \"" + std::string(cli::BuildVersion()) + "\"\n"
                   "}\n");
  EXPECT_FALSE(cli::BuildToolchain().empty());
}

// The commit the program reports is this checkout's, read from git, and the
// first line is the same whichever way the version is asked for.
TEST(VersionBinaryTest, NamesTheCheckoutsCommit) {
  if (!platform::LookPath("git")) GTEST_SKIP() << "no git program on PATH";
  std::string source = test::FixturesDirPath();
  // Cuts the fixed tail off the fixtures path to get the source root: "/work/kelm/tests/fixtures"
  // loses its last 15 characters and becomes "/work/kelm". It needs FixturesDirPath to end in
  // exactly "/tests/fixtures".
  source.resize(source.size() - std::string_view("/tests/fixtures").size());
  // The abbreviation length has to agree with the one the build stamps into the program, because
  // the check below compares the whole hash.
  auto cmd = platform::Cmd::Command("git", {"-C", source, "log", "-1", "--format=%h", "--abbrev=9"});
  auto out = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = out;
  // Sources unpacked without their git data make git fail, which is a reason to skip and not a
  // failure of the program.
  if (!cmd->Run()) GTEST_SKIP() << "the sources are not a git checkout";
  const std::string commit(TrimSpace(out->String()));
  ASSERT_FALSE(commit.empty());

  test::CliHarness h;
  test::CliResult flag = h.Run({"--version"});
  EXPECT_EQ(flag.exit_code, 0);
  // The text on both sides of the hash is part of the search, so a longer or shorter abbreviation
  // does not pass as a partial match.
  EXPECT_NE(flag.out.find("(commit: " + commit + ", built: "), std::string::npos) << flag.out;
  EXPECT_EQ(flag.out.find("unknown"), std::string::npos) << flag.out;
  test::CliResult command = h.Run({"version"});
  EXPECT_EQ(command.exit_code, 0);
  // Only the first lines are compared, since the version command prints a second line with the
  // toolchain. If an output has no newline, find gives npos and substr takes it whole.
  EXPECT_EQ(command.out.substr(0, command.out.find('\n')), flag.out.substr(0, flag.out.find('\n')));
}

// ---- user profile ----

class UserProfileBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    server_.Route("GET", "/api/me",
                  test::FakeResponse::Json(200, R"({"id":"u-1","name":"Ada","email":"ada@example.test"})"));
    // PATCH answers with the profile as the body set it.
    server_.RouteFunc("PATCH", "/api/me", [](const test::RecordedRequest& req) {
      // With exceptions turned off, a body that is not JSON parses to a discarded value. That
      // value is not an object, so the answer then goes out without a description instead of
      // throwing inside the server's handler.
      json body = json::parse(req.body, nullptr, false);
      json profile = {{"id", "u-1"}, {"name", "Ada"}, {"email", "ada@example.test"}};
      if (body.is_object()) profile["profile_description"] = body.value("profile_description", "");
      return test::FakeResponse::Json(200, profile.dump());
    });
  }

  // The bodies of the recorded PATCH requests, in the order RequestsTo gives them. The method is
  // checked because GET uses the same path. Unlike the handler, this parse throws on a malformed
  // body, which fails the test.
  std::vector<json> patches() const {
    std::vector<json> out;
    for (const auto& r : server_.RequestsTo("/api/me")) {
      if (r.method == "PATCH") out.push_back(json::parse(r.body));
    }
    return out;
  }

  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(UserProfileBinaryTest, GetAsTableAndJSON) {
  test::CliResult r = h_.Run({"user", "profile", "get"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The canned GET answer has no profile_description. The table fills the gap with "(not set)",
  // while the JSON form below passes the answer on without adding the key.
  EXPECT_EQ(r.out,
            "ID                   u-1\n"
            "NAME                 Ada\n"
            "EMAIL                ada@example.test\n"
            "PROFILE DESCRIPTION  (not set)\n");
  r = h_.Run({"user", "profile", "get", "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"email\": \"ada@example.test\",\n  \"id\": \"u-1\",\n  \"name\": \"Ada\"\n}\n");
}

TEST_F(UserProfileBinaryTest, UpdateSendsOnlyTheDescription) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string sent;
  };
  // In the third case the argument holds a backslash followed by the letter n, and the program
  // must send a real newline. The standard input case holds the same two characters and must send
  // them unchanged, losing only the final newline.
  const Case cases[] = {
      {{"--clear"}, "", ""},
      {{"--description", ""}, "", ""},
      {{"--description", "Backend lead.\\nPrefers small PRs."}, "", "Backend lead.\nPrefers small PRs."},
      // Standard input stays verbatim (one final line end dropped).
      {{"--description-stdin"}, "C:\\path\\n kept\n", "C:\\path\\n kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The server lives through the whole loop; without this, patches() would also count the PATCH
    // requests of earlier cases.
    server_.ClearRequests();
    std::vector<std::string> args = {"user", "profile", "update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::CliResult r = h_.Run(args, {.stdin_data = c.stdin_data});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(patches().size(), 1u);
    // Compares the whole object, so a name or any other extra key in the body fails the case.
    // Clearing is sent as an empty string, not by leaving the key out.
    EXPECT_EQ(patches()[0], (json{{"profile_description", c.sent}}));
    if (c.sent.empty()) {
      EXPECT_TRUE(r.out.ends_with("PROFILE DESCRIPTION  (not set)\n")) << r.out;
    }
  }
  // Clearing with JSON output still shows the key with an empty value, because the fake service
  // echoes what it received.
  test::CliResult r = h_.Run({"user", "profile", "update", "--clear", "--output", "json"});
  EXPECT_EQ(json::parse(r.out)["profile_description"], "");
}

TEST_F(UserProfileBinaryTest, UpdateRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string err;
  };
  // Each case breaks one rule on the flags or their input. The last one shows that input of a lone
  // newline counts as empty once the final line end is dropped.
  const Case cases[] = {
      {{}, "", "nothing to update; pass --description, --description-stdin, --description-file, or --clear\n"},
      {{"--clear", "--description-stdin"}, "text\n",
       "--clear cannot be combined with --description / --description-stdin / --description-file\n"},
      {{"--clear", "--description", "x"}, "",
       "--clear cannot be combined with --description / --description-stdin / --description-file\n"},
      {{"--description", "x", "--description-stdin"}, "y",
       "--description, --description-stdin, and --description-file are mutually exclusive\n"},
      {{"--description-stdin"}, "\n", "stdin content for --description-stdin is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"user", "profile", "update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::CliResult r = h_.Run(args, {.stdin_data = c.stdin_data});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Equality on the complete error output, so neither a prefix nor a second message may appear.
    EXPECT_EQ(r.err, c.err);
  }
  // Counted once after all cases: a refusal has to come before the first request, including a GET
  // of the current profile.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// ---- update ----

class UpdateBinaryTest : public ::testing::Test {
 protected:
  // Sends the program's release lookups to the fake feed, so the tests need no network and choose
  // the published version themselves.
  void SetUp() override { h_.SetEnv("KELM_RELEASE_API_BASE_URL", feed_.URL()); }

  // The first line an update run writes to standard error once its flags are accepted; the timeout
  // refusals below come without it.
  std::string currentLine() const {
    return "Current version: " + std::string(cli::BuildVersion()) + " (commit: " + std::string(cli::BuildCommit()) +
           ", built: " + std::string(cli::BuildDate()) + ")\n";
  }

  test::FakeServer feed_;
  test::CliHarness h_;
};

TEST_F(UpdateBinaryTest, AlreadyUpToDate) {
  // A leading "v" on either side does not make a difference.
  feed_.Route("GET", "/repos/tevalon/kelm/releases/latest",
              test::FakeResponse::Json(200, json{{"tag_name", "v" + std::string(cli::BuildVersion())}}.dump()));
  test::CliResult r = h_.Run({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, currentLine() + "Already up to date.\n");
  // The latest-release lookup is the only request: nothing is downloaded when the versions agree.
  EXPECT_EQ(feed_.RequestCount(), 1u);
}

TEST_F(UpdateBinaryTest, FeedFailuresAndBadTimeout) {
  feed_.Route("GET", "/repos/tevalon/kelm/releases/latest", test::FakeResponse::Json(500, R"({"message":"down"})"));
  test::CliResult r = h_.Run({"update"});
  EXPECT_EQ(r.exit_code, 1);
  // The cause between the warning and the final message is left open, so the test does not depend
  // on how the HTTP error is worded.
  EXPECT_TRUE(r.err.starts_with(currentLine() + "Warning: could not check latest version: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\ncould not determine latest version; check the configured release source\n")) << r.err;
  // A 500 answer is not retried.
  EXPECT_EQ(feed_.RequestCount(), 1u);

  feed_.ClearRequests();
  for (const char* timeout : {"0s", "-1m"}) {
    // Joining with "=" keeps "-1m" attached to its flag, where a separate argument with a leading
    // dash could be read as a flag itself.
    r = h_.Run({"update", std::string("--download-timeout=") + timeout});
    EXPECT_EQ(r.exit_code, 1);
    // The exact text shows that the timeout is checked first: no version line precedes it, and the
    // count below confirms that the feed is not asked.
    EXPECT_EQ(r.err, "download timeout must be greater than zero\n");
  }
  EXPECT_EQ(feed_.RequestCount(), 0u);
}

TEST_F(UpdateBinaryTest, NewerReleaseReplacesTheProgram) {
#ifdef _WIN32
  GTEST_SKIP() << "the new build is the host's /bin/echo and the program a POSIX path; the swap of a running kelm.exe is tested by self_update_swap";
#else
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/kelm-update-cmd-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path exe = dir / "kelm";
  // The update replaces the program that is running, so it works on a copy; KELM_BINARY itself
  // must stay intact for the other tests and for the restoring copies below.
  fs::copy_file(KELM_BINARY, exe);

  const std::string os(cli::hostReleaseOS()), arch(cli::hostReleaseArch());
  // The name has to be the one the installer looks for on this host: "linux", "amd64" and "tar.gz"
  // would give "kelm_linux_amd64.tar.gz".
  const std::string asset = "kelm_" + os + "_" + arch + "." + cli::releaseArchiveExtension(os);
  // This machine's own echo stands in for a release build of this platform:
  // the installer only takes a real executable for it.
  const std::string newBuild = test::ReadWholeFile("/bin/echo");
  // The program sits in a versioned folder inside the archive, so the installer has to find it
  // below the top level. The text-file archive further down has it at the root.
  std::vector<test::ArchiveEntry> entries = {{"kelm-9.9.9/" + cli::releaseExecutableName(os), newBuild}};
  const std::string archive = os == "windows" ? test::MakeZip(entries) : test::MakeTarGz(entries);
  json rel = {{"tag_name", "v9.9.9"},
              {"assets",
               {{{"name", asset}, {"browser_download_url", feed_.URL() + "/dl/" + asset}},
                {{"name", "checksums.txt"}, {"browser_download_url", feed_.URL() + "/dl/checksums.txt"}}}}};
  feed_.Route("GET", "/repos/tevalon/kelm/releases/latest", test::FakeResponse::Json(200, rel.dump()));
  feed_.Route("GET", "/repos/tevalon/kelm/releases/tags/v9.9.9", test::FakeResponse::Json(200, rel.dump()));
  feed_.Route("GET", "/dl/" + asset, test::FakeResponse::Text(200, archive));
  // One line in the usual checksum layout: the hex digest, two blanks, the file name. The digest
  // is taken over the archive's bytes, not over the program inside.
  feed_.Route("GET", "/dl/checksums.txt", test::FakeResponse::Text(200, Sha256Hex(archive) + "  " + asset + "\n"));

  // This harness runs the copied program instead of the default one, which makes the copy the file
  // to be replaced.
  test::CliHarness copy(exe.string());
  copy.SetEnv("KELM_RELEASE_API_BASE_URL", feed_.URL());
  test::CliResult r = copy.Run({"update", "--download-timeout", "30s"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, currentLine() +
                       "Latest version:  v9.9.9\n\n"
                       "Downloading v9.9.9 from the configured release source...\n"
                       "Downloaded " + asset + " and replaced " + exe.string() + "\n"
                       "Update complete.\n");
  // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two whole binaries.
  EXPECT_TRUE(test::ReadWholeFile(exe.string()) == newBuild);
  EXPECT_EQ(feed_.RequestsTo("/dl/" + asset).size(), 1u);

  // A published archive (its checksum matches) whose program is a text file:
  // refused before the swap, and the feed's tag is printed without its
  // control characters.
  fs::copy_file(KELM_BINARY, exe, fs::copy_options::overwrite_existing);
  const std::string script = test::MakeTarGz({{"kelm", "#!/bin/sh\necho pwned\n"}});
  // The tag now carries an escape character and a bell, which a terminal would act on. The output
  // has to show them as the visible text \x1b and \x07.
  rel["tag_name"] = "v9.9.9\x1b]0;title\x07";
  feed_.Route("GET", "/repos/tevalon/kelm/releases/latest", test::FakeResponse::Json(200, rel.dump()));
  // A prefix route, because the control characters make the exact request path depend on how the
  // tag is escaped. The lambda holds its own copy of the dumped answer, so later changes to rel do
  // not reach it.
  feed_.RoutePrefix("GET", "/repos/tevalon/kelm/releases/tags/",
                    [answer = rel.dump()](const test::RecordedRequest&) { return test::FakeResponse::Json(200, answer); });
  feed_.Route("GET", "/dl/" + asset, test::FakeResponse::Text(200, script));
  // The digest matches this archive, so the checksum step passes and the refusal must come from
  // the look at the executable.
  feed_.Route("GET", "/dl/checksums.txt", test::FakeResponse::Text(200, Sha256Hex(script) + "  " + asset + "\n"));
  r = copy.Run({"update"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Latest version:  v9.9.9\\x1b]0;title\\x07\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("update failed: check new executable: new executable is not a ELF executable for " + os +
                       "/" + arch),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Update complete."), std::string::npos) << r.err;
  // The copy was restored before this run, so an unchanged size shows that the refused program was
  // not swapped in.
  EXPECT_EQ(fs::file_size(exe), fs::file_size(KELM_BINARY));

  // A broken checksum is a failed update that leaves the program in place.
  fs::copy_file(KELM_BINARY, exe, fs::copy_options::overwrite_existing);
  // Sixty-four characters, the length of a SHA-256 digest in hex, keep the line well formed while
  // it no longer matches the archive.
  feed_.Route("GET", "/dl/checksums.txt", test::FakeResponse::Text(200, std::string(64, '0') + "  " + asset + "\n"));
  r = copy.Run({"update"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.find("\nupdate failed: ") != std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Update complete."), std::string::npos) << r.err;
  EXPECT_EQ(fs::file_size(exe), fs::file_size(KELM_BINARY));

  std::error_code ec;
  // The error_code overload does not throw, so a failed cleanup does not fail the test.
  fs::remove_all(dir, ec);
#endif
}

}  // namespace
}  // namespace cmd_account_test
}  // namespace kelm::cmd
