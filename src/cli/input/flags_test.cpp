/*
 * Runs argument lists through FlagSet and checks what comes out: parsed values, leftover
 * positional words, exact error texts and the usage listing. Defining a flag returns a pointer
 * that holds the default until Parse writes a given value through it, so table cases build a new
 * set per row and start from known defaults. Parse returns an Error that converts to false on
 * success, which is why good parses sit inside ASSERT_FALSE. The typed getters read the same
 * values by long flag name and return an error when the name or the type does not match.
 */
#include "cli/input/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kelm::cli {
namespace flags_test {
namespace {

// One flag set with a flag of every kind, as commands define them.
struct Fixture {
  // Must stay the first member: members are initialised in declaration order, and the pointers
  // below come from calls on fs.
  FlagSet fs;
  std::string* output = fs.String("output", "o", "table", "Output format");
  std::string* name = fs.String("name", "", "", "Name");
  bool* all = fs.Bool("all", "a", false, "Show all");
  bool* quiet = fs.Bool("quiet", "q", false, "Quiet");
  int64_t* limit = fs.Int("limit", "n", 50, "Maximum count");
  std::chrono::nanoseconds* timeout = fs.Duration("timeout", "", std::chrono::seconds(30), "Time limit");
  std::vector<std::string>* labels = fs.StringSlice("label", "l", {}, "Labels");
  std::vector<std::string>* envs = fs.StringArray("env", "e", {}, "Environment entries");
};

TEST(FlagsTest, ParsesEveryForm) {
  // A row lists the expected end state, untouched flags included, so a form that disturbs a
  // neighbouring flag fails too. The timeout flag is not compared here; the error and getter tests
  // cover it.
  struct Case {
    std::vector<std::string> args;
    std::string output, name;
    bool all, quiet;
    int64_t limit;
    std::vector<std::string> labels, envs, positional;
  };
  const Case cases[] = {
      {{"--output=json"}, "json", "", false, false, 50, {}, {}, {}},
      {{"--output", "json"}, "json", "", false, false, 50, {}, {}, {}},
      {{"-o", "json"}, "json", "", false, false, 50, {}, {}, {}},
      {{"-ojson"}, "json", "", false, false, 50, {}, {}, {}},
      {{"-o=json"}, "json", "", false, false, 50, {}, {}, {}},
      // An empty value given on the command line is a value.
      {{"--name="}, "table", "", false, false, 50, {}, {}, {}},
      {{"--all"}, "table", "", true, false, 50, {}, {}, {}},
      {{"--all=false"}, "table", "", false, false, 50, {}, {}, {}},
      {{"--all=1", "-q"}, "table", "", true, true, 50, {}, {}, {}},
      // A switch never takes the next word as its value.
      {{"--all", "false"}, "table", "", true, false, 50, {}, {}, {"false"}},
      // Clusters of switches, the last letter may take a value.
      {{"-aq"}, "table", "", true, true, 50, {}, {}, {}},
      {{"-aqn", "7"}, "table", "", true, true, 7, {}, {}, {}},
      {{"-aqn7"}, "table", "", true, true, 7, {}, {}, {}},
      {{"--limit", "0x10"}, "table", "", false, false, 16, {}, {}, {}},
      {{"--limit=-3"}, "table", "", false, false, -3, {}, {}, {}},
      // Lists: repeatable; slices split on commas, arrays do not.
      {{"--label", "a,b", "-l", "c"}, "table", "", false, false, 50, {"a", "b", "c"}, {}, {}},
      {{"--label", "\"x,y\",z"}, "table", "", false, false, 50, {"x,y", "z"}, {}, {}},
      {{"-e", "A=1,2", "--env=B=3"}, "table", "", false, false, 50, {}, {"A=1,2", "B=3"}, {}},
      // Positional arguments anywhere, and everything after "--".
      {{"one", "--all", "two", "--", "--output", "-q"}, "table", "", true, false, 50, {}, {}, {"one", "two", "--output", "-q"}},
      {{"-", "x"}, "table", "", false, false, 50, {}, {}, {"-", "x"}},
      // The last occurrence of a single-value flag wins.
      {{"-o", "json", "--output", "yaml"}, "yaml", "", false, false, 50, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which arguments failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    // A refused parse ends the whole test here, while the EXPECT lines below report a mismatch and
    // go on to the next row.
    ASSERT_FALSE(f.fs.Parse(c.args));
    EXPECT_EQ(*f.output, c.output);
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.all, c.all);
    EXPECT_EQ(*f.quiet, c.quiet);
    EXPECT_EQ(*f.limit, c.limit);
    EXPECT_EQ(*f.labels, c.labels);
    EXPECT_EQ(*f.envs, c.envs);
    EXPECT_EQ(f.fs.Args(), c.positional);
  }
}

// Both flags are given values equal to their defaults, "" and false, so comparing values could not
// show that they were set. An undefined name answers false and is not an error.
TEST(FlagsTest, ChangedTellsGivenFromDefault) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"--name=", "--all=false"}));
  EXPECT_TRUE(f.fs.Changed("name"));
  EXPECT_TRUE(f.fs.Changed("all"));
  EXPECT_FALSE(f.fs.Changed("output"));
  EXPECT_FALSE(f.fs.Changed("nosuch"));
}

// The first --kind drops the default {x, y} and the second appends, giving {a, b} and not {x, y,
// a, b}.
TEST(FlagsTest, ListDefaultIsReplacedByFirstOccurrence) {
  FlagSet fs;
  auto* v = fs.StringSlice("kind", "", {"x", "y"}, "Kinds");
  ASSERT_FALSE(fs.Parse({"--kind", "a", "--kind", "b"}));
  EXPECT_EQ(*v, (std::vector<std::string>{"a", "b"}));
}

// The recorded number is how many positional words came before "--": 1 for "a -- b". Without a
// "--" it is -1, which keeps that case apart from a leading "--", where the count would be 0.
TEST(FlagsTest, DashPositionIsRecorded) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"a", "--", "b"}));
  EXPECT_EQ(f.fs.ArgsLenAtDash(), 1);
  Fixture g;
  ASSERT_FALSE(g.fs.Parse({"a", "b"}));
  EXPECT_EQ(g.fs.ArgsLenAtDash(), -1);
}

// Messages are compared in full, so a change of wording breaks this test. For a cluster the error
// names both the letter and the whole word: in -ao the switch a is accepted and o then lacks its
// value.
TEST(FlagsTest, ParseErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nosuch"}, "unknown flag: --nosuch"},
      {{"--nosuch=1"}, "unknown flag: --nosuch"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-ax"}, "unknown shorthand flag: 'x' in -x"},
      {{"--output"}, "flag needs an argument: --output"},
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"-ao"}, "flag needs an argument: 'o' in -o"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--all=maybe"}, "invalid argument \"maybe\" for \"-a, --all\" flag: parsing \"maybe\": invalid syntax"},
      {{"--limit", "ten"}, "invalid argument \"ten\" for \"-n, --limit\" flag: parsing \"ten\": invalid syntax"},
      {{"--limit", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-n, --limit\" flag: parsing \"99999999999999999999\": value "
       "out of range"},
      {{"--timeout", "5"}, "invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\""},
      {{"--label", "\"a"}, "invalid argument \"\\\"a\" for \"-l, --label\" flag: extraneous or missing \" in quoted-field"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Fixture f;
    Error err = f.fs.Parse(args);
    // Stops before the message comparison if the bad input was accepted.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), want);
  }
}

TEST(FlagsTest, TypedGetters) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"-o", "json", "-a", "-n", "3", "--timeout", "1m30s", "-l", "p,q", "-e", "K=v"}));
  EXPECT_EQ(f.fs.GetString("output").value(), "json");
  EXPECT_TRUE(f.fs.GetBool("all").value());
  EXPECT_EQ(f.fs.GetInt("limit").value(), 3);
  EXPECT_EQ(f.fs.GetDuration("timeout").value(), std::chrono::seconds(90));
  EXPECT_EQ(f.fs.GetStringSlice("label").value(), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(f.fs.GetStringArray("env").value(), (std::vector<std::string>{"K=v"}));
  // A getter of another type reports the mismatch and does not convert, and an undefined name is
  // an error here although Changed just answers false.
  EXPECT_EQ(f.fs.GetBool("output").error().Message(), "trying to get bool value of flag of type string");
  EXPECT_EQ(f.fs.GetString("nosuch").error().Message(), "flag accessed but not defined: nosuch");
}

// Tries both ends of the 32-bit range and the first number beyond each: 2147483647 is accepted,
// 2147483648 is refused and not wrapped round.
TEST(FlagsTest, Int32RefusesWhatDoesNotFit) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
    // Left out in the refused rows, where it is not read.
    int32_t want = 0;
  };
  const Case cases[] = {
      {"2147483647", "", 2147483647},
      {"-2147483648", "", INT32_MIN},
      {"0x10", "", 16},
      {"2147483648", "invalid argument \"2147483648\" for \"--max\" flag: parsing \"2147483648\": value out of range"},
      {"-2147483649", "invalid argument \"-2147483649\" for \"--max\" flag: parsing \"-2147483649\": value out of range"},
      {"1.5", "invalid argument \"1.5\" for \"--max\" flag: parsing \"1.5\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FlagSet fs;
    int32_t* v = fs.Int32("max", "", 6, "Maximum");
    Error err = fs.Parse({"--max", c.text});
    // An accepted value gives an Error with an empty message, so this one comparison covers both
    // outcomes.
    EXPECT_EQ(err.Message(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(*v, c.want);
      EXPECT_EQ(fs.GetInt32("max").value(), c.want);
    } else {
      // A refused value leaves the default 6 in place.
      EXPECT_EQ(*v, 6);
    }
  }
  FlagSet fs;
  fs.Int32("max", "", 6, "Maximum");
  // The six leading spaces fill the room that "  -a, " takes for a flag with a shorthand, so the
  // long names line up.
  EXPECT_EQ(fs.FlagUsages(), "      --max int32   Maximum (default 6)\n");
  EXPECT_EQ(fs.GetInt("max").error().Message(), "trying to get int value of flag of type int32");
}

// A value may start with a dash: -2e3 is taken as the argument of --pos. 1e999 is beyond the range
// of a double and is refused, not turned into infinity.
TEST(FlagsTest, Float64Values) {
  struct Case {
    std::string text;
    double want;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"1.5", 1.5, ""},
      {"-2e3", -2000, ""},
      {"x", 0, "invalid argument \"x\" for \"--pos\" flag: parsing \"x\": invalid syntax"},
      {"1e999", 0, "invalid argument \"1e999\" for \"--pos\" flag: parsing \"1e999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FlagSet fs;
    double* v = fs.Float64("pos", "", 7, "position");
    Error err = fs.Parse({"--pos", c.text});
    EXPECT_EQ(err.Message(), c.err);
    // The default 7 differs from the want of both refused rows, so a parse that wrote 0 before
    // failing would show up.
    EXPECT_EQ(*v, c.err.empty() ? c.want : 7);
    if (c.err.empty()) {
      EXPECT_EQ(fs.GetFloat64("pos").value(), c.want);
    }
  }
  FlagSet fs;
  fs.Float64("pos", "", 0, "Ordering position");
  fs.Float64("scale", "", 0.5, "Scale");
  // A default of 0 is not printed while 0.5 is. The descriptions start in one column, set by the
  // longer entry, --scale float64.
  EXPECT_EQ(fs.FlagUsages(), "      --pos float64     Ordering position\n      --scale float64   Scale (default 0.5)\n");
  EXPECT_EQ(fs.GetInt("pos").error().Message(), "trying to get int value of flag of type float64");
}

// A deprecated flag still sets its value; it is dropped from the usage text, and its use writes
// one notice line to the stream passed to Parse.
TEST(FlagsTest, DeprecatedFlagWorksHiddenWithNotice) {
  Fixture f;
  ASSERT_FALSE(f.fs.MarkDeprecated("quiet", "use --output none instead"));
  std::ostringstream notices;
  ASSERT_FALSE(f.fs.Parse({"--quiet"}, &notices));
  EXPECT_TRUE(*f.quiet);
  EXPECT_EQ(notices.str(), "Flag --quiet has been deprecated, use --output none instead\n");
  EXPECT_EQ(f.fs.FlagUsages().find("quiet"), std::string::npos);
}

// Covers the listing rules together: entries are sorted by long name and not by definition order,
// and switches show no type. Defaults that are empty, false or zero are left out, and string
// defaults are quoted. The back-quoted word in a description replaces the type name, and a line
// break in a description continues at the description column.
TEST(FlagsTest, UsageListing) {
  FlagSet fs;
  fs.String("output", "o", "table", "Output format: table or json");
  fs.String("title", "", "", "Issue title");
  fs.Bool("all", "a", false, "Show all");
  fs.Bool("color", "", true, "Colour the output");
  fs.Int("limit", "", 50, "Maximum count");
  fs.Int("offset", "", 0, "Skip this many");
  fs.Duration("wait", "", std::chrono::seconds(0), "How long to wait");
  fs.StringSlice("label", "", {}, "Label `names`");
  fs.StringArray("env", "", {"A=1"}, "Environment\nentries");
  fs.String("secret", "", "", "Hidden");
  // Hidden flags are absent from the expected text below, and their length must not widen the
  // column either.
  ASSERT_FALSE(fs.MarkHidden("secret"));
  EXPECT_EQ(fs.FlagUsages(),
            "  -a, --all               Show all\n"
            "      --color             Colour the output (default true)\n"
            "      --env stringArray   Environment\n"
            "                          entries (default [A=1])\n"
            "      --label names       Label names\n"
            "      --limit int         Maximum count (default 50)\n"
            "      --offset int        Skip this many\n"
            "  -o, --output string     Output format: table or json (default \"table\")\n"
            "      --title string      Issue title\n"
            "      --wait duration     How long to wait\n");
}

}  // namespace
}  // namespace flags_test
}  // namespace kelm::cli
