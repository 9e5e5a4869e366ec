/*
 * Tests completion from the inside out: Complete on a small command tree, the text printed by the
 * hidden entries, the script templates, and the completion command itself. The cases are tables,
 * and those that need a tree build a new one, because Complete marks flags as given on the tree it
 * works on. Output goes to string streams, so the exact protocol text can be compared.
 */
#include "cli/completion.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/command.h"

namespace kelm::cli {
namespace completion_test {
namespace {

// A command with an action counts as runnable, which decides whether it is offered and whether
// file names may follow it.
Error noop(Command&, const std::vector<std::string>&) { return {}; }

// The issue command has no action of its own and serves as a pure group, get is a leaf that takes
// a free argument, and status has a fixed list of arguments. The secret flag, the internal command
// and the empty command are there to be missing from the expected lists.
std::unique_ptr<Command> tree() {
  auto root = std::make_unique<Command>("app", "A test program");
  root->HideCompletionCommand(true);  // hidden commands are never offered
  root->PersistentFlags().Bool("debug", "", false, "Debug output");
  root->PersistentFlags().StringArray("env", "e", {}, "Extra variables");
  Command& issue = root->Add("issue", "Work with issues");
  issue.PersistentFlags().String("project", "", "", "Project ID");
  issue.Add("get <id>", "Get an issue").run = noop;
  Command& list = issue.Add("list", "List issues");
  list.Flags().Int("limit", "", 50, "Maximum count");
  list.Flags().String("output", "o", "", "Output format");
  list.Flags().String("secret", "", "", "Hidden flag");
  (void)list.Flags().MarkHidden("secret");
  list.run = noop;
  Command& hidden = issue.Add("internal", "Hidden command");
  hidden.hidden = true;
  hidden.run = noop;
  Command& status = root->Add("status", "Show status");
  status.valid_args = {"open", "closed", "other"};
  status.run = noop;
  // Has neither an action nor subcommands, so the list for an empty first word must not contain
  // it.
  root->Add("empty", "Nothing to run");
  return root;
}

TEST(CompletionTest, Candidates) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
    int directive;
  };
  // Candidates are compared in order, so the tables also fix the sorting of flags and that a long
  // name precedes its shorthand. An empty list needs its directive to tell "offer files" (0) from
  // "offer nothing" (4) and "failed" (1).
  const Case cases[] = {
      {{""}, {"help\tHelp about any command", "issue\tWork with issues", "status\tShow status"}, kCompNoFileComp},
      {{"is"}, {"issue\tWork with issues"}, kCompNoFileComp},
      {{"\"\""}, {"help\tHelp about any command", "issue\tWork with issues", "status\tShow status"}, kCompNoFileComp},
      {{"issue", ""}, {"get\tGet an issue", "list\tList issues"}, kCompNoFileComp},
      {{"--debug", "issue", "l"}, {"list\tList issues"}, kCompNoFileComp},
      {{"issue", "list", "--l"}, {"--limit\tMaximum count"}, kCompNoFileComp},
      {{"issue", "list", "-"},
       {"--debug\tDebug output", "--env\tExtra variables", "-e\tExtra variables", "--help\thelp for list",
        "-h\thelp for list", "--limit\tMaximum count", "--output\tOutput format", "-o\tOutput format",
        "--project\tProject ID"},
       kCompNoFileComp},
      // Flags already given are not offered again; repeatable ones are.
      {{"issue", "list", "--limit", "5", "-e", "A=1", "--debug", "--"},
       {"--env\tExtra variables", "--help\thelp for list", "--output\tOutput format", "--project\tProject ID"},
       kCompNoFileComp},
      // The value of a flag: nothing known, the shell may offer files.
      {{"issue", "list", "--output", ""}, {}, kCompDefault},
      {{"issue", "list", "-o", ""}, {}, kCompDefault},
      {{"issue", "list", "--output="}, {}, kCompDefault},
      // A leaf's positional argument.
      {{"issue", "get", ""}, {}, kCompDefault},
      {{"status", "o"}, {"open", "other"}, kCompNoFileComp},
      {{"help", "is"}, {"issue\tWork with issues"}, kCompNoFileComp},
      {{"help", "issue", ""}, {"get\tGet an issue", "list\tList issues"}, kCompNoFileComp},
      // A group without action offers nothing more after a word.
      {{"issue", "x", ""}, {}, kCompNoFileComp},
      {{"nosuch", ""}, {}, kCompError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto root = tree();
    std::ostringstream sink;
    root->SetOut(sink);
    root->SetErr(sink);
    // Must come before Complete, as the first case expects the help command among the candidates.
    root->Execute({"status"});  // adds the parser's own commands
    Completions r = Complete(*root, c.args);
    EXPECT_EQ(r.candidates, c.want);
    EXPECT_EQ(r.directive, c.directive);
  }
}

// Runs the entries through Execute as a shell script would, so it also covers that flags in the
// words, such as --output, arrive unparsed.
TEST(CompletionTest, HiddenEntryPrintsProtocol) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The number after the colon is the directive: 4 is kCompNoFileComp, 0 is kCompDefault.
  const Case cases[] = {
      {{"__complete", "issue", "l"}, "list\tList issues\n:4\n"},
      {{"__completeNoDesc", "issue", "l"}, "list\n:4\n"},
      {{"__complete", "issue", "list", "--output", ""}, ":0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto root = tree();
    std::ostringstream out, err;
    root->SetOut(out);
    root->SetErr(err);
    auto r = root->Execute(c.args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(CompletionTest, ScriptsNameTheProgramAndTheEntry) {
  struct Case {
    std::string shell;
    std::string (*script)(std::string_view);
    std::string registers;
  };
  // The dash in my-tool must survive in the registered command name but become an underscore in
  // the function name.
  const Case cases[] = {
      {"bash", BashCompletionScript, "complete -F __my_tool_complete my-tool"},
      {"zsh", ZshCompletionScript, "compdef _my_tool my-tool"},
      {"fish", FishCompletionScript, "complete -c my-tool -f -a '(__my_tool_complete)'"},
      {"powershell", PowerShellCompletionScript, "Register-ArgumentCompleter -CommandName 'my-tool' -Native"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    std::string s = c.script("my-tool");
    EXPECT_NE(s.find(c.registers), std::string::npos) << s;
    // The function name __my_tool_complete does not contain this text, so a match comes from the
    // call of the entry.
    EXPECT_NE(s.find("__complete"), std::string::npos);
    EXPECT_EQ(s.find("@PROG@"), std::string::npos);
    EXPECT_EQ(s.find("@FUNC@"), std::string::npos);
  }
}

// Uses zsh because its template calls __complete, so the long entry name can appear only if the
// flag has done its replacement.
TEST(CompletionTest, CompletionCommandPrintsScripts) {
  auto root = tree();
  std::ostringstream out, err;
  root->SetOut(out);
  root->SetErr(err);
  ASSERT_FALSE(root->Execute({"completion", "zsh", "--no-descriptions"}).err);
  EXPECT_NE(out.str().find("__completeNoDesc "), std::string::npos);
  // Also shows that nothing is printed ahead of the script.
  EXPECT_TRUE(out.str().starts_with("#compdef app\n"));
}

}  // namespace
}  // namespace completion_test
}  // namespace kelm::cli
