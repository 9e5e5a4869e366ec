/*
 * Runs a small command tree through the parser and compares the printed help with complete
 * expected texts, then checks the list and group helpers directly. Tests build their own Program,
 * which sends output to string streams, adds the commands and ends with initHelp. Its run method
 * executes one argument list, expects no error and hands back the text that the layouts produced.
 */
#include "cli/help.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/command.h"

namespace kelm::cli {
namespace help_test {
namespace {

// Gives a leaf something to run, which is what makes it available: ghost gets no run and drops out
// of the lists.
Error noop(Command&, const std::vector<std::string>&) { return {}; }

// A small program laid out as kelm lays out its own tree.
struct Program {
  std::unique_ptr<Command> root = std::make_unique<Command>("kelm", "Test CLI");
  std::ostringstream out, err;

  Program() {
    root->long_desc = "Work seamlessly with Tevalon from the command line.";
    root->version = "1.0";
    root->silence_errors = true;
    root->silence_usage = true;
    root->SetOut(out);
    root->SetErr(err);
    // Set on the root, so it is expected in the root's FLAGS but in no layout further down.
    root->PersistentFlags().Bool("debug", "", false, "Print full error details");

    Command& issue = root->Add("issue", "Work with issues");
    issue.group_id = "core";
    // The trailing newline is trimmed by the layout, which then adds its own, so one blank line
    // follows the example.
    issue.example = "  $ kelm issue list\n";
    issue.PersistentFlags().String("project", "", "", "Project ID");
    Command& get = issue.Add("get <id>", "Get an issue");
    get.long_desc = "Get one issue.\n\nShows everything.\n";
    get.run = noop;
    Command& list = issue.Add("list", "List issues");
    list.long_desc = "List issues in the workspace.";
    // A nonzero default is printed as "(default 50)", while the empty default of --output below
    // prints nothing.
    list.Flags().Int("limit", "", 50, "Maximum count");
    list.Flags().String("output", "o", "", "Output format");
    list.run = noop;
    // Has neither flags nor a group id, which makes it the case for a group layout without a FLAGS
    // section.
    Command& comment = issue.Add("comment", "Work with comments");
    comment.Add("add <id>", "Add a comment").run = noop;

    Command& autopilot = root->Add("autopilot", "Manage autopilots");
    autopilot.group_id = "core";
    autopilot.Add("list", "List autopilots").run = noop;

    // With neither a run nor subcommands it is unavailable, although its group id matches a listed
    // group.
    root->Add("ghost", "Nothing to run").group_id = "core";
    // Its single subcommand is hidden, so agent itself counts as unavailable even though that
    // subcommand can run.
    Command& agent = root->Add("agent", "Only hidden inside");
    agent.group_id = "core";
    Command& hidden = agent.Add("secret", "Hidden");
    hidden.hidden = true;
    hidden.run = noop;

    Command& daemon = root->Add("daemon", "Control the daemon");
    daemon.group_id = "runtime";
    daemon.Add("start", "Start it").run = noop;

    Command& version = root->Add("version", "Print version information");
    version.group_id = "additional";
    version.run = noop;

    // Called once the tree is complete, yet the earlier commands still get the layouts because
    // they inherit them from the root when help is shown.
    initHelp(*root);
  }

  // The stream is not cleared between calls, so a second call on the same Program would return
  // both texts. Exact comparisons therefore need a fresh Program for each run.
  std::string run(const std::vector<std::string>& args) {
    auto r = root->Execute(args);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(err.str(), "");
    return out.str();
  }
};

TEST(HelpTest, RootLayout) {
  // The issue command was added before autopilot but is listed after it, and ghost and agent are
  // absent. In the core group autopilot has 9 letters and issue 5, so issue gets 4 blanks of
  // padding plus the fixed 2. The root keeps its --help row, which lower layouts move to INHERITED
  // FLAGS.
  const std::string want =
      "Work seamlessly with Tevalon from the command line.\n"
      "\n"
      "USAGE\n"
      "  kelm <command> <subcommand> [flags]\n"
      "\n"
      "CORE COMMANDS\n"
      "  autopilot:  Manage autopilots\n"
      "  issue:      Work with issues\n"
      "\n"
      "RUNTIME COMMANDS\n"
      "  daemon:  Control the daemon\n"
      "\n"
      "ADDITIONAL COMMANDS\n"
      "  version:  Print version information\n"
      "\n"
      "FLAGS\n"
      "      --debug     Print full error details\n"
      "  -h, --help      help for kelm\n"
      "  -v, --version   version for kelm\n"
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
      "  Use `kelm <command> <subcommand> --help` for more information about a command.\n";
  // No arguments, the flag and the help command must all print the same root text.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Program p;
    EXPECT_EQ(p.run(args), want);
  }
}

TEST(HelpTest, GroupLayoutWithOwnFlagsAndExample) {
  Program p;
  // The issue command has no run, so naming it alone prints its help. Two blank lines precede
  // FLAGS because the command list already ends its last line before the layout adds two more
  // newlines.
  EXPECT_EQ(p.run({"issue"}),
            "Work with issues\n"
            "\n"
            "USAGE\n"
            "  kelm issue <command> [flags]\n"
            "\n"
            "COMMANDS\n"
            "  comment:  Work with comments\n"
            "  get:      Get an issue\n"
            "  list:     List issues\n"
            "\n"
            "\n"
            "FLAGS\n"
            "      --project string   Project ID\n"
            "\n"
            "INHERITED FLAGS\n"
            "  --help   Show help for command\n"
            "\n"
            "EXAMPLES\n"
            "  $ kelm issue list\n"
            "\n"
            "LEARN MORE\n"
            "  Use `kelm issue <command> --help` for more information about a command.\n");
}

TEST(HelpTest, GroupLayoutWithoutOwnFlags) {
  Program p;
  // An unknown word after a group prints that group's help without an error. With no flags of its
  // own, a single blank line separates COMMANDS from INHERITED FLAGS.
  EXPECT_EQ(p.run({"issue", "comment", "nosuch"}),
            "Work with comments\n"
            "\n"
            "USAGE\n"
            "  kelm issue comment <command> [flags]\n"
            "\n"
            "COMMANDS\n"
            "  add:  Add a comment\n"
            "\n"
            "INHERITED FLAGS\n"
            "  --help   Show help for command\n"
            "\n"
            "LEARN MORE\n"
            "  Use `kelm issue comment <command> --help` for more information about a command.\n");
}

TEST(HelpTest, LeafLayoutWithOwnFlags) {
  Program p;
  // The long description replaces the short one, and neither --debug from the root nor --project
  // from issue appears among the leaf's own flags.
  EXPECT_EQ(p.run({"issue", "list", "--help"}),
            "List issues in the workspace.\n"
            "\n"
            "USAGE\n"
            "  kelm issue list [flags]\n"
            "\n"
            "FLAGS\n"
            "      --limit int       Maximum count (default 50)\n"
            "  -o, --output string   Output format\n"
            "\n"
            "INHERITED FLAGS\n"
            "  --help   Show help for command\n"
            "\n"
            "LEARN MORE\n"
            "  Use `kelm <command> <subcommand> --help` for more information about a command.\n");
}

TEST(HelpTest, LeafLayoutWithoutOwnFlags) {
  Program p;
  // Reaches the leaf through the help command instead of the flag. The blank line inside the long
  // description survives while its trailing newline is trimmed. Without own flags, INHERITED FLAGS
  // follows the usage line directly.
  EXPECT_EQ(p.run({"help", "issue", "get"}),
            "Get one issue.\n"
            "\n"
            "Shows everything.\n"
            "\n"
            "USAGE\n"
            "  kelm issue get <id> [flags]\n"
            "INHERITED FLAGS\n"
            "  --help   Show help for command\n"
            "\n"
            "LEARN MORE\n"
            "  Use `kelm <command> <subcommand> --help` for more information about a command.\n");
}

TEST(HelpTest, ParserCommandsGetLayoutsByShape) {
  Program p;
  // The parser adds this command itself, so it shows that the inherited layout also covers
  // commands the program never declared. Just the opening and the flags section are compared,
  // leaving the rest of the shell instructions free to change.
  std::string text = p.run({"completion", "bash", "--help"});
  EXPECT_TRUE(text.starts_with("Generate the autocompletion script for the bash shell.\n")) << text;
  EXPECT_NE(text.find("\nFLAGS\n      --no-descriptions   disable completion descriptions\n\nINHERITED FLAGS\n"),
            std::string::npos)
      << text;
  // The completion command is hidden from the root help.
  EXPECT_EQ(p.root->Child("completion")->hidden, true);
}

TEST(HelpTest, FormatCommandListAlignsEachListByItself) {
  Program p;
  Command& r = *p.root;
  EXPECT_EQ(formatCommandList({}), "");
  // "ghost" and "agent" are not available: they neither widen nor appear.
  EXPECT_EQ(formatCommandList({r.Child("ghost"), r.Child("daemon"), r.Child("agent"), r.Child("version")}),
            "  daemon:   Control the daemon\n"
            "  version:  Print version information\n");
  // A list holding nothing but unavailable commands gives the same empty text as an empty list.
  EXPECT_EQ(formatCommandList({r.Child("ghost")}), "");
}

TEST(HelpTest, CommandsInGroupKeepsListOrderAndAvailability) {
  Program p;
  std::vector<std::string> names;
  // ghost and agent carry the same group id but are dropped as unavailable.
  for (Command* c : commandsInGroup(p.root->Commands(), "core")) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"autopilot", "issue"}));
  EXPECT_TRUE(commandsInGroup(p.root->Commands(), "nosuch").empty());
}

TEST(HelpTest, InitHelpAddsGroupsInOrder) {
  Program p;
  // Stops the test on a wrong count, since the indexing below would otherwise run past the end.
  // The order matters because the root layout prints its sections in it.
  ASSERT_EQ(p.root->Groups().size(), 3u);
  EXPECT_EQ(p.root->Groups()[0].id, "core");
  EXPECT_EQ(p.root->Groups()[0].title, "CORE COMMANDS");
  EXPECT_EQ(p.root->Groups()[1].id, "runtime");
  EXPECT_EQ(p.root->Groups()[1].title, "RUNTIME COMMANDS");
  EXPECT_EQ(p.root->Groups()[2].id, "additional");
  EXPECT_EQ(p.root->Groups()[2].title, "ADDITIONAL COMMANDS");
}

}  // namespace
}  // namespace help_test
}  // namespace kelm::cli
