/*
 * Tests the program entry from two sides. One group starts the built executable and compares its
 * exit code, standard output and standard error, and goes as far as sourcing its completion
 * scripts in bash, zsh and fish. The other group builds the bare command tree inside the test
 * process, gives it small actions of its own and hands arguments to RunCommandTree. There the tree
 * writes to two string streams and the entry's error text goes to a third, so a test can tell
 * which of them printed a message. The remaining test checks shared patterns and sort keys
 * directly.
 */
#include "cmd/entry.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/transport/client.h"
#include "cli/command.h"
#include "cli/errors.h"
#include "cli/update/version.h"
#include "cmd/root.h"
#include "daemon/execenv/prepare/prepare_helper.h"
#include "platform/test_util.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace kelm::cmd {
namespace entry_test {
namespace {

namespace fs = std::filesystem;

// ---- the real executable ----

TEST(EntryBinaryTest, OutcomesOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix;  // standard output starts with this
    // Compared whole, so an empty string demands a silent standard error.
    std::string err;         // standard error, exactly
  };
  const std::string root_help_head =
      "Work seamlessly with Tevalon from the command line.\n\nUSAGE\n  kelm <command> <subcommand> [flags]\n";
  // The first four rows reach the same help page by different spellings. In the row with
  // "--profile dev" the flag has to consume its value: were "dev" left over as a word, the message
  // would name it instead of "nosuchcommand".
  const Case cases[] = {
      {{}, 0, root_help_head, ""},
      {{"--help"}, 0, root_help_head, ""},
      {{"-h"}, 0, root_help_head, ""},
      {{"help"}, 0, root_help_head, ""},
      {{"--version"}, 0, "kelm " + cli::VersionText() + "\n", ""},
      {{"-v"}, 0, "kelm " + cli::VersionText() + "\n", ""},
      {{"version"}, 0, "kelm " + std::string(cli::BuildVersion()) + " (commit: ", ""},
      {{"nosuchcommand"}, 1, "", "unknown command \"nosuchcommand\" for \"kelm\"\n"},
      {{"--profile", "dev", "nosuchcommand"}, 1, "", "unknown command \"nosuchcommand\" for \"kelm\"\n"},
      {{"--bogus"}, 1, "", "unknown flag: --bogus\n"},
      {{"-x"}, 1, "", "unknown shorthand flag: 'x' in -x\n"},
      {{"--server-url"}, 1, "", "flag needs an argument: --server-url\n"},
      {{"--debug=maybe"}, 1, "",
       "invalid argument \"maybe\" for \"--debug\" flag: parsing \"maybe\": invalid syntax\n"},
      // The helper word is the helper only when it stands alone.
      {{"__kelm_execenv_prepare", "x"}, 1, "", "unknown command \"__kelm_execenv_prepare\" for \"kelm\"\n"},
      // Alone, it is the preparation helper: no request on standard input.
      {{"__kelm_execenv_prepare"}, 1, "", "decode preparation request: unexpected end of JSON input\n"},
      {{"completion", "bash"}, 0, "# bash completion for kelm\n", ""},
      // Hidden, but there; without a shell it shows its help.
      {{"completion", "nosuch"}, 0, "Generate the autocompletion script for the specified shell\n\nUSAGE\n", ""},
  };
  test::CliHarness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::CliResult r = h.Run(c.args);
    // Asserted before the other checks, because an exit code and output mean nothing for a program
    // that did not start.
    ASSERT_EQ(r.spawn_error, "");
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << r.out;
    // Every string starts with an empty prefix, so the check above cannot fail for these rows.
    // Here an empty prefix is taken to mean that nothing may be printed.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

// Pins the order of the command groups and the exact text from the flags to the end. The command
// lists themselves are left open, so a new subcommand family does not break this test.
TEST(EntryBinaryTest, RootHelpLayout) {
  test::CliHarness h;
  test::CliResult r = h.Run({});
  ASSERT_EQ(r.exit_code, 0);
  // Group titles in their fixed order, each after a blank line.
  size_t core = r.out.find("\n\nCORE COMMANDS\n");
  size_t runtime = r.out.find("\n\nRUNTIME COMMANDS\n");
  size_t additional = r.out.find("\n\nADDITIONAL COMMANDS\n");
  ASSERT_NE(core, std::string::npos);
  ASSERT_LT(core, runtime);
  ASSERT_LT(runtime, additional);
  size_t flags = r.out.find("\nFLAGS\n");
  ASSERT_NE(flags, std::string::npos);
  // Compares the whole rest of the page, so a new global flag, or a longer one that shifts the
  // description column, has to be entered here too.
  EXPECT_EQ(r.out.substr(flags),
            "\nFLAGS\n"
            "      --debug                 Print full error details on failure (env: KELM_DEBUG)\n"
            "  -h, --help                  help for kelm\n"
            "      --profile string        Configuration profile name (e.g. dev) — isolates config, daemon state, and "
            "workspaces\n"
            "      --server-url string     Tevalon server URL (env: KELM_SERVER_URL)\n"
            "  -v, --version               version for kelm\n"
            "      --workspace-id string   Workspace ID (env: KELM_WORKSPACE_ID)\n"
            "\n"
            "EXAMPLES\n"
            "  $ kelm login\n"
            "  $ kelm issue list --output json\n"
            "  $ kelm daemon start\n"
            "  $ kelm agent list --output json\n"
            "\n"
            "ENVIRONMENT VARIABLES\n"
            "  KELM_SERVER_URL    Override the default server URL\n"
            "  KELM_WORKSPACE_ID  Set the active workspace\n"
            "\n"
            "LEARN MORE\n"
            "  Use `kelm <command> <subcommand> --help` for more information about a command.\n");
  // Neither the parser's help nor its completion command is listed.
  EXPECT_EQ(r.out.find("  help:"), std::string::npos);
  EXPECT_EQ(r.out.find("  completion:"), std::string::npos);
}

TEST(EntryBinaryTest, DebugSettingAddsTheDebugBlock) {
  test::CliHarness h;
  // The variable is given to this run alone. The ordinary message must stay first and unchanged,
  // with the debug block after a blank line; for an unknown command both carry the same text.
  test::CliResult r = h.Run({"nosuch"}, {.env = {{"KELM_DEBUG", "1"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "unknown command \"nosuch\" for \"kelm\"\n\n[debug] unknown command \"nosuch\" for \"kelm\"\n");
}

// Only the version alone is answered without the families' commands: asked
// together with the help, the help wins and lists all of them.
TEST(EntryBinaryTest, VersionWithHelpShowsTheWholeHelp) {
  test::CliHarness h;
  test::CliResult help = h.Run({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  // Makes sure the reference page really lists a family's command. Without this, two equally
  // shortened pages would compare equal below and the test would prove nothing.
  ASSERT_NE(help.out.find("issue"), std::string::npos) << help.out;
  // Covers the long and the short spellings, and both orders, so the help must win whether it
  // comes before or after the version flag.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version", "--help"}, {"-h", "-v"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    test::CliResult r = h.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, help.out);
  }
}

TEST(EntryBinaryTest, HelpAndVersionWriteNothing) {
  test::CliHarness h;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {}}) {
    test::CliResult r = h.Run(args);
    EXPECT_EQ(r.exit_code, 0);
  }
  // Checked once after the three runs, since a file left by an earlier run would still be there.
  EXPECT_TRUE(fs::is_empty(h.Home())) << "files appeared under HOME";
}

// A copy of the executable in a directory of its own, with an aside copy
// left by an earlier update.
struct ExecutableCopy {
  // The field order matters: members are initialized in the order of declaration, and each
  // initializer here reads the one before it, from the temporary directory to the path of the
  // aside copy.
  test::TempDir tmp{"kelm-entry-"};
  fs::path dir = tmp.path();
  fs::path exe = dir / fs::path(KELM_BINARY).filename();
  // The suffix goes after the full file name, so an executable "kelm" has the aside copy
  // "kelm.old" in the same directory.
  fs::path old = exe.string() + ".old";
  ExecutableCopy() {
    fs::copy_file(KELM_BINARY, exe);
    // The unnamed stream is closed at the end of the statement, so the file is complete before a
    // test starts the program. Its content is not read by the tests; only its existence counts.
    std::ofstream(old) << "previous";
  }
};

// Even a start that just prints the version removes the aside copy. The executable itself must
// survive, which guards against a cleanup that picks the wrong path.
TEST(EntryBinaryTest, StartRemovesTheAsideCopyOfAnUpdate) {
  ExecutableCopy copy;
  test::CliHarness h(copy.exe.string());
  EXPECT_EQ(h.Run({"--version"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(copy.old));
  EXPECT_TRUE(fs::exists(copy.exe));
}

// The link sits in "bin" below the real file's directory, and both places hold a file with the
// suffix ".old". The program has to resolve its own path first: it removes the one beside the real
// file and leaves the one beside the link.
TEST(EntryBinaryTest, StartThroughALinkCleansBesideTheRealFile) {
  ExecutableCopy copy;
  fs::path link = copy.dir / "bin" / copy.exe.filename();
  fs::create_directories(link.parent_path());
  // Creating a link can be refused by the host, and then there is nothing to test, so the case is
  // skipped and not failed.
  if (!platform::testing::MakeLink(copy.exe, link)) GTEST_SKIP() << platform::testing::kNoLinksReason;
  std::ofstream(link.string() + ".old") << "not ours";
  test::CliHarness h(link.string());
  EXPECT_EQ(h.Run({"--version"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(copy.old));
  EXPECT_TRUE(fs::exists(link.string() + ".old"));
}

TEST(EntryBinaryTest, PreparationHelperModeSkipsTheCleanup) {
  ExecutableCopy copy;
  test::CliHarness h(copy.exe.string());
  // Exit code 1 is the expected answer to an empty standard input and shows that the helper mode
  // ran. The aside copy must still exist afterwards, unlike after an ordinary start.
  EXPECT_EQ(h.Run({"__kelm_execenv_prepare"}).exit_code, 1);
  EXPECT_TRUE(fs::exists(copy.old));
}

// The preparation helper mode of the real executable: one answer line for a
// request, the error line and exit 1 for a broken one.
TEST(EntryBinaryTest, PreparationHelperPreparesAndReuses) {
  test::CliHarness h;
  // Only a path is formed here; the folder does not exist yet, so the helper has to create it
  // along with the environment.
  const std::string root = h.Home() + "/workspaces";
  test::CliRunOptions prep;
  // The paths as JSON strings: a Windows path's backslashes are escaped.
  const std::string rootJSON = nlohmann::json(root).dump();
  prep.stdin_data = R"({"action":"prepare","prepare":{"WorkspacesRoot":)" + rootJSON +
                    R"(,"WorkspaceID":"ws-1","TaskID":"0b6c2f9e-1111-4222-8333-93a4b5c6d7e8","AgentName":"a",)"
                    R"("Provider":"gemini","Task":{}}})";
  test::CliResult r = h.Run({"__kelm_execenv_prepare"}, prep);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  // The first newline is also the last character, so the answer is exactly one line. Log text
  // mixed into standard output would break this and the decoding that follows.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  auto resp = daemon::execenv::decodePreparationResponse(r.out);
  ASSERT_TRUE(resp) << resp.error().Message();
  // Asserted because the lines below dereference the environment. An answer can be decoded without
  // having one, as the reuse request further down shows.
  ASSERT_TRUE(resp->environment) << r.out;
  EXPECT_EQ(resp->error, "");
  // Joined with the host's separator.
  const std::string rootPrefix = fs::path(root).make_preferred().string() + char(fs::path::preferred_separator);
  // The prefix ends in a separator, so a sibling folder such as "workspaces2" would not pass as
  // lying inside the root.
  EXPECT_TRUE(resp->environment->RootDir.starts_with(rootPrefix)) << resp->environment->RootDir;
  EXPECT_TRUE(fs::is_directory(resp->environment->WorkDir)) << resp->environment->WorkDir;
  EXPECT_TRUE(fs::is_directory(resp->environment->KelmConfigRoot));
  // Its log records went to standard error as text.
  EXPECT_NE(r.err.find("INF execenv: prepared env"), std::string::npos) << r.err;

  // The working folder named here was never created. That is not a failure: the helper exits with
  // 0 and answers with an empty object, so a caller has to look for the environment and not just
  // at the exit code.
  test::CliRunOptions reuse;
  reuse.stdin_data = R"({"action":"reuse","reuse":{"WorkspacesRoot":)" + rootJSON + R"(,"WorkDir":)" +
                     nlohmann::json(root + "/vanished").dump() + R"(,"Provider":"gemini","Task":{}}})";
  r = h.Run({"__kelm_execenv_prepare"}, reuse);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");

  // An action outside the known ones is refused before an answer is written: standard output stays
  // empty, and the message quotes the action as it was received.
  test::CliRunOptions unknown;
  unknown.stdin_data = R"({"action":"rm -rf"})";
  r = h.Run({"__kelm_execenv_prepare"}, unknown);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unknown preparation action \"rm -rf\"\n");
}

// The bash script for real: source it, check what it registered, and call the
// registered function the way bash does at <Tab>.
TEST(EntryBinaryTest, BashCompletionScriptCompletes) {
#ifdef _WIN32
  GTEST_SKIP() << "the script runs in the host's bash, which a Windows program cannot start (no bash in the wine prefix)";
#endif
  ExecutableCopy copy;  // a directory with known files for the file fallback
  std::ofstream(copy.dir / "afile.txt") << "";
  // The function name is read from bash's own registration, not assumed. For each call, "try"
  // fills the variables bash would set: "try --debug --pro" gives three words including the
  // program, so COMP_CWORD is 2, the zero-based index of the word being completed. COMPREPLY is
  // emptied first so that candidates from the call before cannot leak in. With "set -u", reading
  // an unset variable in the completion function is an error too.
  const std::string script = R"SH(
set -u
source <("$KELM" completion bash) || exit 3
complete -p kelm
fn=$(complete -p kelm | sed -E 's/.* -F ([^ ]+) .*/\1/')
try() {
  COMP_WORDS=("$KELM" "$@")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMPREPLY=()
  "$fn"
  # File names come in directory order: sort for a stable text.
  echo "[$*] => $(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | xargs)"
}
try he
try --w
try --debug --pro
try completion ""
try completion bash --no
try --profile af
try issue --
try --profile = af
try --profile =
)SH";
  test::CliHarness h;
  // The environment is listed in full, so the result does not depend on the caller's shell
  // settings. The working directory is the copy's folder, because file name completion lists that
  // directory and the expected text names exactly its three files.
  test::CliResult r = test::RunProgram("/bin/bash", {"-c", script},
                                       {"PATH=/usr/bin:/bin", "HOME=" + h.Home(), std::string("KELM=") + KELM_BINARY},
                                       "", copy.dir.string(), std::chrono::seconds(20));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "complete -F __kelm_complete kelm\n"
            "[he] => help\n"
            "[--w] => --workspace-id\n"
            "[--debug --pro] => --profile\n"
            "[completion ] => bash fish powershell zsh\n"
            "[completion bash --no] => --no-descriptions\n"
            "[--profile af] => afile.txt\n"
            "[issue --] => --debug --help --profile --server-url --workspace-id\n"
            // Bash splits "--profile=af" into three words.
            "[--profile = af] => afile.txt\n"
            "[--profile =] => afile.txt kelm kelm.old\n");
}

// zsh and fish check their scripts the same way where those shells are
// installed: zsh with the completion system's helpers replaced by printers,
// fish through its own `complete -C`.
TEST(EntryBinaryTest, ZshAndFishCompletionScriptsComplete) {
#ifdef _WIN32
  GTEST_SKIP() << "the scripts run in the host's zsh and fish, which a Windows program cannot start";
#else
  // One row per shell: the path to run it by, the script passed to it with "-c", and the exact
  // text it must print.
  struct Case {
    std::string shell;
    std::string script;
    std::string want;
  };
  // In zsh CURRENT counts from 1, so 3 means the third word with the program as the first. The
  // replaced "_describe" drops three arguments and then expands the array whose name comes next.
  // "compdef" is defined before the script is sourced, because the script calls it while loading.
  // After an unknown command the completion function has to return a failure, which prints
  // "failed". Fish prints each candidate and its description separated by a tab.
  const Case cases[] = {
      {"/usr/bin/zsh", R"SH(
compdef() { echo "compdef $*"; }
source <("$KELM" completion zsh) || exit 3
_describe() { shift 3; local -a arr; arr=("${(@P)1}"); printf '%s\n' "${arr[@]}"; }
_files() { echo FILES; }
words=("$KELM" completion ""); CURRENT=3; _kelm
words=("$KELM" --wo); CURRENT=2; _kelm
words=("$KELM" --profile ""); CURRENT=3; _kelm
words=("$KELM" nosuch ""); CURRENT=3; _kelm || echo failed
)SH",
       "compdef _kelm kelm\n"
       "bash:Generate the autocompletion script for bash\n"
       "fish:Generate the autocompletion script for fish\n"
       "powershell:Generate the autocompletion script for powershell\n"
       "zsh:Generate the autocompletion script for zsh\n"
       "--workspace-id:Workspace ID (env: KELM_WORKSPACE_ID)\n"
       "FILES\n"
       "failed\n"},
      {"/usr/bin/fish", R"SH(
"$KELM" completion fish | source; or exit 3
complete -C "$KELM completion b"
complete -C "$KELM --wo"
complete -C "$KELM h"
)SH",
       "bash\tGenerate the autocompletion script for bash\n"
       "--workspace-id\tWorkspace ID (env: KELM_WORKSPACE_ID)\n"
       "help\tHelp about any command\n"},
  };
  test::CliHarness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    // Goes on to the next row, so one missing shell does not keep the other from being checked.
    if (::access(c.shell.c_str(), X_OK) != 0) continue;  // shell not installed here
    test::CliResult r = test::RunProgram(c.shell, {"-c", c.script},
                                         {"PATH=/usr/bin:/bin", "HOME=" + h.Home(), std::string("KELM=") + KELM_BINARY},
                                         "", h.Home(), std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
#endif
}

// ---- the real tree with a family attached, run in-process ----

struct InProcess {
  // The bare root already has the top-level "issue", "daemon" and "version" commands; the
  // constructor looks them up and dereferences the results without a check.
  std::unique_ptr<cli::Command> root = newBareRootCommand();
  // The first two take what the tree's commands print, and the third takes what RunCommandTree
  // reports. Keeping them apart is what lets a test prove that an error was printed once and by
  // whom.
  std::ostringstream out, err, entry_err;
  // The result of "issue get". A test sets it after construction and before the run; left at its
  // default it means success.
  Error action_error;

  // Attaches just enough commands to cover the cases below: two leaves with different argument
  // checks, a nested group, an action that fails silently and a leaf at the top level.
  InProcess() {
    root->SetOut(out);
    root->SetErr(err);
    cli::Command& issue = *root->Child("issue");
    cli::Command& get = issue.Add("get <id>", "Get an issue");
    // exactArgs and cli::ExactArgs differ by more than the capital letter. This one prints an
    // "Error:" line and the command's help itself and then fails silently; the other, used for
    // "search" below, returns an error that the entry prints.
    get.args = exactArgs(1);
    // Captures this and reads action_error when the command runs, not now. The object must
    // therefore stay where it was built: an action in a moved tree would still point at the old
    // object.
    get.run = [this](cli::Command&, const std::vector<std::string>&) { return action_error; };
    cli::Command& search = issue.Add("search <query>", "Search issues");
    search.args = cli::ExactArgs(1);
    search.run = [](cli::Command&, const std::vector<std::string>&) { return Error(); };
    cli::Command& label = issue.Add("label", "Work with issue labels");
    label.Add("add <issue> <label>", "Add a label").args = exactArgs(2);
    // The command was added as "add <issue> <label>" but is looked up by "add": the first word of
    // the usage text is its name.
    label.Child("add")->run = [](cli::Command&, const std::vector<std::string>&) { return Error(); };
    cli::Command& daemon = *root->Child("daemon");
    // Fails with errSilent, so the exit code is 1 while the entry prints nothing.
    daemon.Add("status", "Show daemon status").run = [](cli::Command&, const std::vector<std::string>&) {
      return errSilent();
    };
    cli::Command& version = *root->Child("version");
    version.run = [](cli::Command&, const std::vector<std::string>&) { return Error(); };
  }

  // Takes the arguments without the program name and returns the exit code. Output gathers in the
  // streams, so tests with several cases build a new object for each one.
  int run(const std::vector<std::string>& args) { return RunCommandTree(*root, args, entry_err); }
};

// A wrong count gives the error line on the error stream and the help on the output stream, with
// exit code 1. The rows also cover the singular "1 arg" and the plural "2 args".
TEST(EntryInProcessTest, ExactArgsPrintsItsLineAndTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string err_line;
    std::string help_head;
  };
  const Case cases[] = {
      {{"issue", "get"}, "Error: accepts 1 arg, received 0\n\n", "Get an issue\n\nUSAGE\n  kelm issue get <id> [flags]\n"},
      {{"issue", "get", "a", "b"}, "Error: accepts 1 arg, received 2\n\n", "Get an issue\n"},
      {{"issue", "label", "add", "x"}, "Error: accepts 2 args, received 1\n\n",
       "Add a label\n\nUSAGE\n  kelm issue label add <issue> <label> [flags]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    InProcess p;
    EXPECT_EQ(p.run(c.args), 1);
    EXPECT_EQ(p.err.str(), c.err_line);
    EXPECT_TRUE(p.out.str().starts_with(c.help_head)) << p.out.str();
    // The lookup starts at "issue", so the first word is dropped: "issue label add x" is searched
    // as "label add x" and finds "add". The output must equal that command's whole help text, not
    // just begin like it.
    EXPECT_EQ(p.out.str(), p.root->Child("issue")->Find({c.args.begin() + 1, c.args.end()}).cmd->HelpText());
    // errSilent: the entry adds nothing.
    EXPECT_EQ(p.entry_err.str(), "");
  }
}

TEST(EntryInProcessTest, ErrorsArePrintedOnceWithTheirExitCode) {
  struct Case {
    std::vector<std::string> args;
    Error action_error;
    int code;
    std::string entry_err;
  };
  const Error not_found = Error::Make<cli::HTTPError>("GET", "/api/issues/X", 404, "", false);
  const Error offline = Error::Make<cli::NetworkError>(cli::ErrorKind::NetworkRefused, "GET /api/issues/X", Errorf("refused"));
  // Expected texts for the typed errors come from cli::FormatError, so the rows check that the
  // entry passes on the error and the debug flag, not the wording. The plain failure shows that
  // surrounding white space is trimmed and one newline added. "isue" is close enough to "issue"
  // for a suggestion, while "nosuch" gets none.
  const Case cases[] = {
      {{"issue", "search", "a", "b"}, {}, 1, "accepts 1 arg(s), received 2\n"},
      {{"nosuch"}, {}, 1, "unknown command \"nosuch\" for \"kelm\"\n"},
      {{"isue"}, {}, 1, "unknown command \"isue\" for \"kelm\"\n\nDid you mean this?\n\tissue\n"},
      {{"issue", "get", "--nosuch", "x"}, {}, 1, "unknown flag: --nosuch\n"},
      {{"issue", "get", "x"}, Errorf("  plain failure \n"), 1, "plain failure\n"},
      {{"issue", "get", "x"}, not_found, cli::ExitCodeFor(not_found), cli::FormatError(not_found, false) + "\n"},
      {{"--debug", "issue", "get", "x"}, not_found, cli::ExitCodeFor(not_found),
       cli::FormatError(not_found, true) + "\n"},
      {{"issue", "get", "x"}, offline, 2, cli::FormatError(offline, false) + "\n"},
      {{"daemon", "status"}, {}, 1, ""},  // errSilent
      {{"issue", "get", "x"}, {}, 0, ""},
      {{"version"}, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    InProcess p;
    p.action_error = c.action_error;
    EXPECT_EQ(p.run(c.args), c.code);
    EXPECT_EQ(p.entry_err.str(), c.entry_err);
    // The parser itself prints nothing: no usage after an error.
    EXPECT_EQ(p.err.str(), "");
    EXPECT_EQ(p.out.str(), "");
  }
  // The rows above take the code for this error from the same function the result is compared
  // with, so the actual number is pinned here.
  EXPECT_EQ(cli::ExitCodeFor(not_found), 4);
}

// An unknown word below a group without an action is not an error: "issue nosuchcommand" prints
// the group's help and returns 0, whereas an unknown word at the root fails with 1. The
// subcommands are listed by name, not in the order they were added, and padded to the longest,
// "search:".
TEST(EntryInProcessTest, GroupWithoutActionPrintsItsHelpAndSucceeds) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"issue"}, {"issue", "nosuchcommand"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    InProcess p;
    EXPECT_EQ(p.run(args), 0);
    EXPECT_EQ(p.out.str(),
              "Work with issues\n"
              "\n"
              "USAGE\n"
              "  kelm issue <command> [flags]\n"
              "\n"
              "COMMANDS\n"
              "  get:     Get an issue\n"
              "  label:   Work with issue labels\n"
              "  search:  Search issues\n"
              "\n"
              "INHERITED FLAGS\n"
              "  --help   Show help for command\n"
              "\n"
              "LEARN MORE\n"
              "  Use `kelm issue <command> --help` for more information about a command.\n");
    EXPECT_EQ(p.err.str() + p.entry_err.str(), "");
  }
}

TEST(EntryInProcessTest, RootHelpListsFilledFamiliesPerGroup) {
  InProcess p;
  EXPECT_EQ(p.run({}), 0);
  // str() returns a temporary string; binding it to a const reference keeps it alive to the end of
  // the test.
  const std::string& text = p.out.str();
  size_t from = text.find("\nCORE COMMANDS\n");
  // The match begins at the newline that forms the blank line before the title, so the text cut
  // out below ends right after the last command's line.
  size_t to = text.find("\nFLAGS\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // Each group aligned by its own longest name; empty families left out.
  EXPECT_EQ(text.substr(from, to - from),
            "\nCORE COMMANDS\n"
            "  issue:  Work with issues\n"
            "\n"
            "RUNTIME COMMANDS\n"
            "  daemon:  Control the local agent runtime daemon\n"
            "\n"
            "ADDITIONAL COMMANDS\n"
            "  version:  Print version information\n");
}

// The command demands one argument and gets none, yet the help is shown with exit code 0: a help
// request is answered before arguments are counted. Global flags such as "--profile" are not
// listed here, only "--help".
TEST(EntryInProcessTest, LeafHelpBelowTheRootShowsNoGlobalFlags) {
  InProcess p;
  EXPECT_EQ(p.run({"issue", "search", "--help"}), 0);
  EXPECT_EQ(p.out.str(),
            "Search issues\n"
            "\n"
            "USAGE\n"
            "  kelm issue search <query> [flags]\n"
            "INHERITED FLAGS\n"
            "  --help   Show help for command\n"
            "\n"
            "LEARN MORE\n"
            "  Use `kelm <command> <subcommand> --help` for more information about a command.\n");
}

TEST(EntryInProcessTest, BuildingTheTreeSetsTheClientVersion) {
  // Sets a known value first, because the client version lives outside the tree and may have been
  // set by an earlier test. What is read afterwards then shows the effect of building the root.
  cli::SetClientVersion("dev");
  auto root = NewRootCommand();
  EXPECT_EQ(cli::ClientVersion(), cli::BuildVersion());
}

TEST(SharedValuesTest, PatternsAndSortKeys) {
  // Upper and lower case both match. The refused values are one digit short, without dashes, with
  // a character in front, and with a "g", which is no hexadecimal digit.
  const std::pair<std::string, bool> uuids[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"x0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
  };
  for (const auto& [s, want] : uuids) EXPECT_EQ(re2::RE2::FullMatch(s, uuidPattern()), want) << s;
  // A key may begin with a digit but not with an underscore, and capitals and dashes are refused.
  // The two generated strings mark the length limit: 32 characters match, 33 do not, and neither
  // does an empty key.
  const std::pair<std::string, bool> keys[] = {
      {"todo", true},   {"in_progress", true}, {"0day", true},          {"_x", false},
      {"Todo", false},  {"a-b", false},        {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
      {"", false},
  };
  for (const auto& [s, want] : keys) EXPECT_EQ(re2::RE2::FullMatch(s, statusKeyPattern()), want) << s;
  // The two lists keep the same order and differ in one entry: "position" is a sort key for issues
  // but not for the issue list.
  EXPECT_EQ(issueSortKeys(),
            (std::vector<std::string>{"position", "title", "created_at", "start_date", "due_date", "priority"}));
  EXPECT_EQ(issueListSortKeys(),
            (std::vector<std::string>{"title", "created_at", "start_date", "due_date", "priority"}));
}

}  // namespace
}  // namespace entry_test
}  // namespace kelm::cmd
