/*
 * Checks command lookup, flag parsing, help, hooks and error texts by running argument lists
 * against a small sample command tree. A test builds the tree, adjusts commands or hooks on it,
 * passes the arguments to the root and then compares the returned error, the recorded action and
 * the two captured streams. A few tests skip the run and query the tree directly. Layouts, hooks,
 * the version text and the silence settings have to be in place before the run they should affect.
 * The table tests build a new tree for each row, because parsed values and the marks for given
 * flags stay in the tree's flag sets.
 */
#include "cli/command.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kelm::cli {
namespace command_test {
namespace {

// A small tree; every action records what it ran with.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "A test program");
  std::ostringstream out, err;
  std::string ran;
  std::vector<std::string> ran_args;
  // These point at the flags' values, so they show the defaults until exec has parsed something
  // and the parsed values afterwards.
  bool* verbose = nullptr;
  std::string* profile = nullptr;
  int64_t* limit = nullptr;

  // Makes an action that stores the full command path and the positional arguments in this Tree.
  // When no such action runs, ran stays empty, and the error and help tests rely on that to prove
  // nothing was executed.
  RunFunc record() {
    return [this](Command& c, const std::vector<std::string>& a) -> Error {
      ran = c.CommandPath();
      ran_args = a;
      return {};
    };
  }

  Tree() {
    // The root keeps the addresses of these streams, and the actions from record() keep this. A
    // Tree must therefore stay where it was built; moving one would leave its commands pointing at
    // the old object.
    root->SetOut(out);
    root->SetErr(err);
    // The shorthand is a capital V, which leaves -v to the version flag that VersionFlag uses.
    verbose = root->PersistentFlags().Bool("verbose", "V", false, "More output");
    profile = root->PersistentFlags().String("profile", "", "", "Profile name");

    // The reference stays valid while more commands are added: the parent owns its children
    // through unique_ptr, so growing the vector moves pointers, not commands.
    Command& issue = root->Add("issue", "Work with issues");
    issue.aliases = {"issues"};
    // Declared on issue rather than on the root, so get, list, search and secret accept it but run
    // and status do not.
    issue.PersistentFlags().String("output", "o", "table", "Output format");
    Command& get = issue.Add("get <id>", "Get an issue");
    get.args = ExactArgs(1);
    get.run = record();
    Command& list = issue.Add("list", "List issues");
    list.aliases = {"ls"};
    // A flag in Flags() belongs to list alone. That is why "issue get x --limit 3" must fail with
    // an unknown flag.
    limit = list.Flags().Int("limit", "", 50, "Maximum count");
    list.run = record();
    Command& search = issue.Add("search", "Search issues");
    search.args = RangeArgs(1, 2);
    search.run = record();
    Command& secret = issue.Add("secret", "Hidden one");
    secret.hidden = true;
    secret.run = record();

    Command& run = root->Add("run", "Run something");
    run.args = NoArgs();
    run.run = record();
    root->Add("empty", "Nothing below");  // neither runnable nor holding commands
    Command& status = root->Add("status", "Show status");
    status.args = MaximumNArgs(1);
    status.run = record();
  }

  Command::ExecuteResult exec(const std::vector<std::string>& args) { return root->Execute(args); }
};

TEST(CommandTest, FindsNestedCommandsThroughFlagsAndAliases) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::vector<std::string> ran_args;
  };
  // In "--profile dev issue get X-1" the search for command words has to know that --profile takes
  // a value; otherwise dev would be looked up as a command. After "--", the word -1 is an argument
  // and not a shorthand, and the "--" itself does not reach the action.
  const Case cases[] = {
      {{"issue", "get", "X-1"}, "app issue get", {"X-1"}},
      {{"issues", "ls"}, "app issue list", {}},
      {{"--profile", "dev", "issue", "get", "X-1"}, "app issue get", {"X-1"}},
      {{"--profile=dev", "issue", "-o", "json", "get", "X-1"}, "app issue get", {"X-1"}},
      {{"issue", "get", "--", "-1"}, "app issue get", {"-1"}},
      {{"-V", "issue", "list", "--limit", "3"}, "app issue list", {}},
      // A hidden command still runs.
      {{"issue", "secret", "a", "b"}, "app issue secret", {"a", "b"}},
      {{"status"}, "app status", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Tree t;
    auto r = t.exec(c.args);
    // ASSERT leaves the whole test body, so the first failing row also ends the rows after it; the
    // trace above tells which row that was.
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(t.ran, c.ran);
    EXPECT_EQ(t.ran_args, c.ran_args);
  }
}

TEST(CommandTest, PersistentFlagsReachEveryDescendant) {
  Tree t;
  // The empty word after --profile must be consumed as its value and not skipped or taken for an
  // argument. The line also mixes flags from three levels: the root, issue and list.
  ASSERT_FALSE(t.exec({"issue", "list", "--profile", "", "-V", "--limit=7", "-o", "json"}).err);
  EXPECT_TRUE(*t.verbose);
  EXPECT_EQ(*t.profile, "");
  EXPECT_EQ(*t.limit, 7);
  Command* list = t.root->Child("issue")->Child("list");
  EXPECT_TRUE(list->Flags().Changed("profile"));  // given, though empty
  EXPECT_EQ(list->Flags().GetString("output").value(), "json");
  // The root's definition sees what was parsed on the child.
  EXPECT_TRUE(t.root->PersistentFlags().Changed("profile"));
}

TEST(CommandTest, ArgumentChecksAndParserErrors) {
  // Suggestions cover near misses and prefixes: "isue" is one letter short of issue, "st" begins
  // status, and "RU" begins run once case is ignored. "nosuch" resembles nothing, so its message
  // ends after the command path. For "run x" the unknown-command text comes from the NoArgs check,
  // which is why it names "app run" and not "app".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"issue", "get"}, "accepts 1 arg(s), received 0"},
      {{"issue", "get", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"issue", "search"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"issue", "search", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"status", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"run", "x"}, "unknown command \"x\" for \"app run\""},
      {{"nosuch"}, "unknown command \"nosuch\" for \"app\""},
      {{"--profile", "p", "nosuch"}, "unknown command \"nosuch\" for \"app\""},
      {{"isue"}, "unknown command \"isue\" for \"app\"\n\nDid you mean this?\n\tissue\n"},
      {{"RU"}, "unknown command \"RU\" for \"app\"\n\nDid you mean this?\n\trun\n"},
      // "empty" is not available, so it is never suggested.
      {{"empt"}, "unknown command \"empt\" for \"app\""},
      {{"st"}, "unknown command \"st\" for \"app\"\n\nDid you mean this?\n\tstatus\n"},
      {{"issue", "list", "--bogus"}, "unknown flag: --bogus"},
      {{"issue", "list", "--limit"}, "flag needs an argument: --limit"},
      // A flag of a sibling is unknown here.
      {{"issue", "get", "x", "--limit", "3"}, "unknown flag: --limit"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Tree t;
    // Both settings are read from the root for the whole tree, so setting them here also silences
    // errors raised in issue or run. The empty-stream checks below need both.
    t.root->silence_errors = true;
    t.root->silence_usage = true;
    auto r = t.exec(args);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), want);
    EXPECT_EQ(t.ran, "");
    // Silenced: the parser itself prints nothing.
    EXPECT_EQ(t.out.str(), "");
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(CommandTest, UnsilencedErrorsArePrintedWithUsage) {
  Tree t;
  auto r = t.exec({"run", "x"});
  ASSERT_TRUE(r.err);
  // Only the beginning is compared, since the flag listing that follows the use line depends on
  // the default layout.
  EXPECT_TRUE(t.err.str().starts_with("Error: unknown command \"x\" for \"app run\"\nUsage:\n  app run [flags]\n"))
      << t.err.str();
  // With only the usage silenced the error line remains, so here the whole stream can be compared
  // exactly.
  Tree u;
  u.root->silence_usage = true;
  ASSERT_TRUE(u.exec({"run", "x"}).err);
  EXPECT_EQ(u.err.str(), "Error: unknown command \"x\" for \"app run\"\n");
}

TEST(CommandTest, CommandsWithoutActionPrintHelpAndSucceed) {
  // The row "issue nosuch" prints the help of issue and succeeds, while an unknown word directly
  // under the root is an error, as ArgumentChecksAndParserErrors shows. "-h issue" must give the
  // help of issue, not of the root: the flag applies to the command finally found, wherever it
  // stands.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "app"},
      {{"issue"}, "app issue"},
      {{"issue", "nosuch"}, "app issue"},
      {{"issue", "--help"}, "app issue"},
      {{"issue", "-h"}, "app issue"},
      {{"-h", "issue"}, "app issue"},
      {{"help", "issue"}, "app issue"},
      {{"issue", "list", "-h"}, "app issue list"},
      {{"issue", "get", "--help"}, "app issue get"},  // before the argument check
      {{"help", "issue", "list"}, "app issue list"},
      {{"empty"}, "app empty"},
  };
  for (const auto& [args, path] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Tree t;
    // This stub reduces the help to the path of the command it was asked for. It is installed on
    // the root only, so the rows for deeper commands also prove that descendants inherit the
    // layout.
    t.root->SetHelpLayout([](Command& c) { return "HELP " + c.CommandPath() + "\n"; });
    auto r = t.exec(args);
    // The request for help must not surface as an error to the caller, and its text belongs on the
    // output stream, not the error stream.
    EXPECT_FALSE(r.err);
    EXPECT_EQ(t.ran, "");
    EXPECT_EQ(t.out.str(), "HELP " + path + "\n");
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(CommandTest, HelpFlagFalseRunsTheCommand) {
  Tree t;
  // The value of the help flag decides, not its presence: given as false, it must not stop the
  // action.
  ASSERT_FALSE(t.exec({"issue", "list", "--help=false"}).err);
  EXPECT_EQ(t.ran, "app issue list");
}

TEST(CommandTest, HelpCommandWithUnknownTopic) {
  Tree t;
  t.root->SetUsageLayout([](Command& c) { return "USAGE " + c.CommandPath() + "\n"; });
  // An unknown topic is reported on the error stream, yet the run itself counts as a success. The
  // usage shown is the root's, because the topic names no command.
  ASSERT_FALSE(t.exec({"help", "nosuch"}).err);
  EXPECT_EQ(t.err.str(), "Unknown help topic [`nosuch`]\nUSAGE app\n");
}

TEST(CommandTest, VersionFlag) {
  Tree t;
  // The version is set after the tree was built, so the parser has to define the flag later, when
  // it is needed.
  t.root->version = "1.2.3";
  ASSERT_FALSE(t.exec({"--version"}).err);
  EXPECT_EQ(t.out.str(), "app version 1.2.3\n");
  Tree u;
  u.root->version = "1.2.3";
  // A version layout supplies the whole text, newline included; nothing of the default "app
  // version ..." wording is kept.
  u.root->SetVersionLayout([](Command& c) { return c.Name() + " " + c.version + "!\n"; });
  ASSERT_FALSE(u.exec({"-v"}).err);
  EXPECT_EQ(u.out.str(), "app 1.2.3!\n");
  // Without a version text there is no such flag.
  Tree w;
  w.root->silence_errors = true;
  EXPECT_EQ(w.exec({"--version"}).err.Message(), "unknown flag: --version");
}

TEST(CommandTest, ActionErrorsComeBackAndHooksRunInOrder) {
  Tree t;
  t.root->silence_errors = true;
  std::vector<std::string> calls;
  t.root->persistent_pre_run = [&](Command& c, const std::vector<std::string>&) -> Error {
    calls.push_back("root-ppre:" + c.Name());
    return {};
  };
  Command* issue = t.root->Child("issue");
  // The hook receives the command being run, not the one it is installed on, hence
  // "issue-ppre:get" in the expected calls.
  issue->persistent_pre_run = [&](Command& c, const std::vector<std::string>&) -> Error {
    calls.push_back("issue-ppre:" + c.Name());
    return {};
  };
  Command* get = issue->Child("get");
  get->pre_run = [&](Command&, const std::vector<std::string>&) -> Error {
    calls.push_back("pre");
    return {};
  };
  // Replaces the recording action with one that fails, to show that its error comes back unchanged
  // and stops the hooks after it.
  get->run = [&](Command&, const std::vector<std::string>&) -> Error {
    calls.push_back("run");
    return Errorf("boom");
  };
  get->post_run = [&](Command&, const std::vector<std::string>&) -> Error {
    calls.push_back("post");
    return {};
  };
  auto r = t.exec({"issue", "get", "x"});
  EXPECT_EQ(r.err.Message(), "boom");
  EXPECT_EQ(r.cmd, get);
  // Only the nearest persistent hook runs; post_run is skipped after a failure.
  EXPECT_EQ(calls, (std::vector<std::string>{"issue-ppre:get", "pre", "run"}));
}

TEST(CommandTest, FlagGroupsAndRequiredFlags) {
  // Adds a command whose flags cover each kind of group. The Mark functions return an Error that
  // tests true on failure, so EXPECT_FALSE means the marking worked.
  auto build = [](Tree& t) {
    Command& c = t.root->Add("make", "Make things");
    c.run = t.record();
    c.Flags().String("title", "", "", "Title");
    c.Flags().String("title-file", "", "", "Title from file");
    c.Flags().Bool("json", "", false, "JSON");
    c.Flags().Bool("yaml", "", false, "YAML");
    c.Flags().String("user", "", "", "User");
    c.Flags().String("password", "", "", "Password");
    c.Flags().String("space", "", "", "Space");
    EXPECT_FALSE(c.MarkFlagsOneRequired({"title", "title-file"}));
    EXPECT_FALSE(c.MarkFlagsMutuallyExclusive({"title", "title-file"}));
    EXPECT_FALSE(c.MarkFlagsMutuallyExclusive({"json", "yaml"}));
    EXPECT_FALSE(c.MarkFlagsRequiredTogether({"user", "password"}));
    EXPECT_FALSE(c.MarkFlagRequired("space"));
    // Naming an undefined flag is refused, and the refused group must leave no trace: the row that
    // gives only --title-file succeeds, which it could not if [title nosuch] were also enforced.
    EXPECT_TRUE(c.MarkFlagsOneRequired({"title", "nosuch"}));
  };
  // Groups count flags that were given, whatever their value: --title with an empty text satisfies
  // its group, and --yaml=false still conflicts with --json. All rows but the last give --space,
  // so the error for the required flag cannot hide the group message being tested.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--space", "s", "--title", "t"}, ""},
      {{"--space", "s", "--title-file", "f", "--json"}, ""},
      {{"--space", "s", "--title", ""}, ""},  // given empty still counts
      {{"--space", "s"}, "at least one of the flags in the group [title title-file] is required"},
      {{"--space", "s", "--title", "t", "--title-file", "f"},
       "if any flags in the group [title title-file] are set none of the others can be; [title title-file] were all "
       "set"},
      {{"--space", "s", "--title", "t", "--json", "--yaml=false"},
       "if any flags in the group [json yaml] are set none of the others can be; [json yaml] were all set"},
      {{"--space", "s", "--title", "t", "--password", "p"},
       "if any flags in the group [user password] are set they must all be set; missing [user]"},
      {{"--title", "t"}, "required flag(s) \"space\" not set"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Tree t;
    t.root->silence_errors = true;
    build(t);
    std::vector<std::string> full = {"make"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = t.exec(full);
    // For rows that should succeed, want is empty, which relies on Message() of an empty Error
    // being empty too.
    EXPECT_EQ(r.err.Message(), want);
    // The checks have to come before the action, so a row that expects an error must leave ran
    // empty.
    EXPECT_EQ(t.ran, want.empty() ? "app make" : "");
  }
}

TEST(CommandTest, DeprecatedCommandRunsWithNoticeAndIsNotListed) {
  Tree t;
  Command& old = t.root->Add("old", "Old way");
  old.deprecated = "use run instead";
  old.run = t.record();
  ASSERT_FALSE(t.exec({"old"}).err);
  // The notice goes to the error stream, so scripts reading the command's output are not disturbed
  // by it.
  EXPECT_EQ(t.err.str(), "Command \"old\" is deprecated, use run instead\n");
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(t.ran, "app old");
  EXPECT_FALSE(old.IsAvailableCommand());
}

TEST(CommandTest, Availability) {
  Tree t;
  t.exec({"run"});  // adds the help and completion commands
  Command& r = *t.root;
  EXPECT_TRUE(r.Child("issue")->IsAvailableCommand());
  EXPECT_TRUE(r.Child("run")->IsAvailableCommand());
  EXPECT_FALSE(r.Child("empty")->IsAvailableCommand());
  EXPECT_FALSE(r.Child("issue")->Child("secret")->IsAvailableCommand());
  EXPECT_FALSE(r.Child("help")->IsAvailableCommand());
  EXPECT_TRUE(r.Child("completion")->IsAvailableCommand());
  // A group whose only subcommand is hidden has nothing to offer.
  Command& g = r.Add("ghost", "Ghost");
  g.Add("x", "X").hidden = true;
  // The action makes x runnable, leaving its hidden mark as the only reason it is unavailable. Its
  // parent has no action, so it depends entirely on x.
  g.Child("x")->run = t.record();
  EXPECT_FALSE(g.IsAvailableCommand());
}

TEST(CommandTest, UseLineAndPaths) {
  Tree t;
  Command* get = t.root->Child("issue")->Child("get");
  EXPECT_EQ(get->CommandPath(), "app issue get");
  // The line is the path, then the words of use after the name, then the flags marker: "app issue
  // get" + " <id>" + " [flags]". The tree defines no flag on get itself; inherited ones are enough
  // for the marker.
  EXPECT_EQ(get->UseLine(), "app issue get <id> [flags]");
  EXPECT_EQ(get->Name(), "get");
  // Sorted by name whatever the order they were added in.
  std::vector<std::string> names;
  // Commands() includes the hidden secret; leaving such entries out is up to callers, through
  // IsAvailableCommand.
  for (Command* c : t.root->Child("issue")->Commands()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"get", "list", "search", "secret"}));
}

TEST(CommandTest, LocalAndInheritedFlags) {
  Tree t;
  Command* list = t.root->Child("issue")->Child("list");
  // No run happens in this test, so the help flag has to be added by hand. The root does not get
  // it here, and its list below therefore lacks help.
  list->InitDefaultHelpFlag();
  std::vector<std::string> local, inherited;
  for (Flag* f : list->LocalFlags().Sorted()) local.push_back(f->name);
  for (Flag* f : list->InheritedFlags().Sorted()) inherited.push_back(f->name);
  EXPECT_EQ(local, (std::vector<std::string>{"help", "limit"}));
  // Inherited flags are gathered from all ancestors: output comes from issue, profile and verbose
  // from the root.
  EXPECT_EQ(inherited, (std::vector<std::string>{"output", "profile", "verbose"}));
  std::vector<std::string> root_local;
  for (Flag* f : t.root->LocalFlags().Sorted()) root_local.push_back(f->name);
  EXPECT_EQ(root_local, (std::vector<std::string>{"profile", "verbose"}));
}

TEST(CommandTest, FlagsDefinedOnFirstNeed) {
  Tree t;
  Command& issue = *t.root->Child("issue");
  int defined_show = 0, defined_other = 0;
  std::string* shown_output = nullptr;
  Command& show = issue.Add("show <id>", "Show an issue");
  show.run = t.record();
  // Assigning the function only stores it. It captures the locals by reference, so they must
  // outlive each run that may call it.
  show.define_flags = [&](Command& c) {
    ++defined_show;
    // Its own --output shadows the inherited one; Flags() may be used here.
    shown_output = c.Flags().String("output", "", "json", "Own output");
    c.Flags().Bool("wide", "w", false, "Wide");
  };
  Command& other = issue.Add("other", "Another");
  other.run = t.record();
  other.define_flags = [&](Command& c) {
    ++defined_other;
    c.Flags().Bool("x", "", false, "");
  };
  EXPECT_EQ(defined_show, 0);

  // One line reaches both kinds of flags: -w and --output belong to show and exist only once
  // define_flags has run, while -V comes from the root.
  ASSERT_FALSE(t.exec({"issue", "show", "1", "-w", "--output", "yaml", "-V"}).err);
  EXPECT_EQ(t.ran, "app issue show");
  EXPECT_EQ(defined_show, 1);
  EXPECT_EQ(defined_other, 0);  // a command that does not run defines nothing
  ASSERT_NE(shown_output, nullptr);
  EXPECT_EQ(*shown_output, "yaml");
  EXPECT_TRUE(*t.verbose);
  // The value yaml went to show's own flag, so the flag of the same name on issue must still hold
  // its default.
  EXPECT_EQ(issue.PersistentFlags().GetString("output").value(), "table");
  std::vector<std::string> local;
  for (Flag* f : show.LocalFlags().Sorted()) local.push_back(f->name);
  EXPECT_EQ(local, (std::vector<std::string>{"help", "output", "wide"}));
  // Asking for the local flags after the run must not define them again.
  EXPECT_EQ(defined_show, 1);

  // Help of a command that never ran defines its flags too.
  ASSERT_FALSE(t.exec({"issue", "other", "--help"}).err);
  EXPECT_EQ(defined_other, 1);
  EXPECT_NE(t.out.str().find("--x"), std::string::npos) << t.out.str();
}

}  // namespace
}  // namespace command_test
}  // namespace kelm::cli
