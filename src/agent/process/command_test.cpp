/*
 * Checks how a Command joins its launch prefix with the arguments of a run, lets a resolver
 * replace the program, and ties the started process to a context. Most cases only build the
 * command and inspect its path and arguments. The cancellation case starts a real fake agent with
 * children of its own and follows the process group until it is gone.
 */
#include "agent/process/command.h"

#include <chrono>

#include <gtest/gtest.h>

#include "agent/process/launch_args.h"
#include "agent/process/process_tree.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/scoped_env.h"

namespace kelm::agent {
namespace command_test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Records are looked up by their full message, so this text has to equal the logged one exactly.
const char* kOverlap = "custom runtime fixed_args set a flag the runtime also sets; the runtime's value wins";

TEST(CommandTest, WithFilteredPrefixReplacesOnlyTheCopysPrefix) {
  auto capture = std::make_shared<CaptureHandler>();
  // The filter drops "--listen" together with its separate value, strips the quotes inside
  // "--model='o3'" and keeps "-c k=v". The five words of the original therefore become three in
  // the copy.
  Command c = NewCommand("/bin/codex", {"--listen", "ws://x", "--model='o3'", "-c", "k=v"});
  c.logger = Logger(capture);
  Command f = c.withFilteredPrefix([](const Args& p) { return filterLaunchPrefix(p, "codex", nullptr); });
  EXPECT_EQ(f.Prefix, (Args{"--model=o3", "-c", "k=v"}));
  EXPECT_EQ(f.Path, c.Path);
  ASSERT_TRUE(f.logger.has_value());
  EXPECT_EQ(f.logger->handler(), c.logger->handler());
  EXPECT_EQ(c.Prefix, (Args{"--listen", "ws://x", "--model='o3'", "-c", "k=v"}));
}

TEST(CommandTest, ExecViaStartsWhatTheResolverChooses) {
  struct Seen {
    std::string path, resolved;
    Args args;
    const Logger* logger = nullptr;
  };
  struct Case {
    std::string name;
    bool with_resolver;
    std::string resolved;
    std::string want_path;
    Args want_args;  // as started, program name first
  } cases[] = {
      {"no resolver runs the resolved path", false, "/opt/agent/bin/agent", "/opt/agent/bin/agent",
       {"/opt/agent/bin/agent", "--fixed", "run", "--model", "m"}},
      {"no resolver and nothing resolved runs Path", false, "", "/bin/agent",
       {"/bin/agent", "--fixed", "run", "--model", "m"}},
      {"resolver rewrites to an interpreter", true, "/opt/agent/agent.ps1", "/usr/bin/pwsh",
       {"/usr/bin/pwsh", "-File", "/opt/agent/agent.ps1", "--fixed", "run", "--model", "m"}},
  };
  for (const auto& c : cases) {
    Command cmd = NewCommand("/bin/agent", {"--fixed"});
    Logger log;
    Seen seen;
    // Stays empty in the cases without a resolver, which is how execVia is told to start the
    // resolved path, or Path when that is empty too.
    invocationResolver resolver;
    if (c.with_resolver) {
      resolver = [&](const std::string& path, const std::string& resolved, const Args& args, const Logger* l) {
        seen = {path, resolved, args, l};
        // The incoming arguments already hold the prefix but not the program name, so the resolver
        // only has to put the interpreter's own words in front.
        Args out = {"-File", resolved};
        out.insert(out.end(), args.begin(), args.end());
        return std::pair<std::string, Args>{"/usr/bin/pwsh", out};
      };
    }
    auto r = cmd.execVia(Background(), resolver, c.resolved, {"run", "--model", "m"}, &log);
    ASSERT_NE(r.cmd, nullptr) << c.name;
    EXPECT_EQ(r.path, c.want_path) << c.name;
    EXPECT_EQ(r.cmd->Path, c.want_path) << c.name;
    EXPECT_EQ(r.cmd->Args, c.want_args) << c.name;
    // The returned args leave out the program name that cmd->Args starts with, hence the offset of
    // one.
    EXPECT_EQ(r.args, Args(c.want_args.begin() + 1, c.want_args.end())) << c.name;
    if (c.with_resolver) {
      EXPECT_EQ(seen.path, "/bin/agent");
      EXPECT_EQ(seen.resolved, c.resolved);
      EXPECT_EQ(seen.args, (Args{"--fixed", "run", "--model", "m"}));
      EXPECT_EQ(seen.logger, &log);
    }
  }
}

TEST(CommandTest, ExecViaWarnsThroughTheGivenLogger) {
  auto own = std::make_shared<CaptureHandler>();
  auto given = std::make_shared<CaptureHandler>();
  Command cmd = NewCommand("/bin/agent", {"--model=x", "--verbose"});
  cmd.logger = Logger(own);
  Logger log(given);
  // The prefix sets "--model=x" and the run sets "--model y", so the two spellings must be
  // recognised as one flag. The warning goes to the logger passed in, even though the command has
  // one of its own.
  auto r = cmd.execVia(Background(), nullptr, "", {"--model", "y"}, &log);
  EXPECT_EQ(r.args, (Args{"--model=x", "--verbose", "--model", "y"}));
  EXPECT_EQ(given->Count(kOverlap), 1u);
  auto rec = given->Find(kOverlap);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("flag")->Text(), "--model");
  EXPECT_EQ(own->Count(kOverlap), 0u);
  // No logger: nothing to warn through, the launch still goes on.
  auto quiet = cmd.execVia(Background(), nullptr, "", {"--model", "y"}, nullptr);
  EXPECT_EQ(quiet.args, r.args);
  // A null logger does not fall back to the command's own logger.
  EXPECT_EQ(own->Count(kOverlap), 0u);
}

TEST(CommandTest, ExecViaCancellationEndsTheWholeTree) {
  auto [ctx, cancel] = WithCancel(Background());
  Command cmd = NewCommand("agent", {});
  // The resolver starts the fake agent instead of the named program: it
  // leaves two grandchildren running, says it is ready and waits.
  const std::string agent = test::FakeAgentBinary("stream");
  invocationResolver via_fake = [&](const std::string&, const std::string&, const Args&, const Logger*) {
    return std::pair<std::string, Args>{agent, {}};
  };
  // The steps run in order, so "ready" is printed after both spawns. The 30 second sleeps outlast
  // the 5 second wait below, so the children cannot pass the test by ending by themselves.
  const nlohmann::json scenario = nlohmann::json::array(
      {{{"spawn", {{"sleep_ms", 30000}}}}, {{"spawn", {{"sleep_ms", 30000}}}}, {{"stdout", "ready"}}, {{"hang", true}}});
  test::ScopedEnv env({{std::string(test::kFakeAgentScenarioVar).c_str(), scenario.dump()},
                       {std::string(test::kFakeAgentRecordDirVar).c_str(), std::nullopt}});
  auto r = cmd.execVia(ctx, via_fake, "", {}, nullptr);
  // The pipe has to be requested before the start, since the child receives its standard output
  // when it is created.
  auto out = r.cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(startOwnedProcessTree(*r.cmd, nullptr));
  char buf[16];
  // Blocks until the agent reports ready. Without this the count below could run before both
  // children exist; afterwards it is 3, the agent and two sleepers.
  auto n = (*out)->Read(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  // The agent leads its own group, so its pid doubles as the group id. It is saved now for the
  // last check, which comes after the group has been released.
  const pid_t pgid = r.cmd->Pid();
  auto tree = lookupProcessTree(*r.cmd);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(*tree->activeProcesses(), 3);
  cancel();
  auto st = r.cmd->Wait();
  // A cancelled run ends with an error from Wait, not with a normal exit.
  EXPECT_FALSE(st);
  // Wait covers just the agent itself, so the grandchildren are waited for separately, before the
  // group is released.
  EXPECT_TRUE(waitProcessGroupGone(*r.cmd, 5s));
  releaseProcessGroup(*r.cmd);
  EXPECT_FALSE(test::ProcessGroupAlive(pgid));
}

}  // namespace
}  // namespace command_test
}  // namespace kelm::agent
