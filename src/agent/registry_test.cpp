/*
 * Exercises the agent registry in two ways. Most construction tests run over a fake factory table
 * whose backends only record what they were built with, so a test can read back the prepared
 * configuration, the type name and any runtime overrides. The tests of unknown names, and of
 * routing through ResolveBackend, go through the real registry entry points instead. The rest
 * checks the pure lookups and the launch prefix filter against literal expected values.
 */
#include "agent/registry.h"

#include <gtest/gtest.h>

#include "agent/backends/pi/pi.h"
#include "agent/process/launch_args.h"
#include "base/log.h"

namespace kelm::agent {
namespace registry_test {
namespace {

using namespace std::chrono_literals;

// Written out by hand instead of being joined from kSupportedAgentTypes, so adding, removing or
// reordering a type without the same edit here fails the error text test.
const char* kAllTypes =
    "claude, codebuddy, codex, copilot, opencode, codearts, deveco, openclaw, hermes, pi, cursor, kimi, reasonix, "
    "daz, kiro, antigravity, qoder, qoderclicn, traecli, grok, qwen, qwenpaw, mcode, dim, zeroclaw";

// Records the configuration and type it was built with.
class RecordingBackend : public Backend {
 public:
  // In each initializer the name outside the parentheses is the member and the one inside is the
  // parameter, so the parameters are moved from, not the members.
  RecordingBackend(Config cfg, std::string type) : cfg(std::move(cfg)), type(std::move(type)) {}
  kelm::Result<Session> Execute(const Context&, const std::string&, ExecOptions) override {
    return Fail(Error::New("not runnable"));
  }
  Config cfg;
  std::string type;
};

// A family backend that takes runtime overrides.
class OverridableBackend : public RecordingBackend, public backendOverrideApplicator {
 public:
  using RecordingBackend::RecordingBackend;
  // Stores two of the overrides for later inspection. Empty strings afterwards mean this was not
  // called, which is how the plain "pi" case is told from the "omp" one.
  void applyBuiltinRuntimeOverrides(const BuiltinRuntime& rt) override {
    defaultExecutable = rt.DefaultExecutable;
    providerLabel = rt.ProviderLabel;
  }
  std::string defaultExecutable, providerLabel;
};

// Builds one factory per supported type except "hermes", which is left out so that the error for a
// missing backend can be provoked. With pi_overridable false, "pi" falls through to the plain
// recorder, giving a family backend that cannot take runtime overrides.
backendFactoryTable fakeTable(bool pi_overridable) {
  backendFactoryTable t;
  for (auto type : kSupportedAgentTypes) {
    if (type == "pi" && pi_overridable) {
      t.push_back({type, [](Config c, std::string_view n) -> std::unique_ptr<Backend> {
                     return std::make_unique<OverridableBackend>(std::move(c), std::string(n));
                   }});
    } else if (type != "hermes") {  // one supported type left out of the build
      t.push_back({type, [](Config c, std::string_view n) -> std::unique_ptr<Backend> {
                     return std::make_unique<RecordingBackend>(std::move(c), std::string(n));
                   }});
    }
  }
  return t;
}

// Names are matched exactly: a capital letter, a trailing space and the empty string are all
// refused. "omp" is refused as well, because New takes agent types and not runtime identities.
TEST(RegistryTest, UnknownTypesListEverySupportedName) {
  EXPECT_EQ(kSupportedAgentTypes.size(), 25u);
  for (std::string_view name : {"Claude", "", "omp", "claude "}) {
    auto b = New(name, Config{});
    ASSERT_FALSE(b) << name;
    EXPECT_EQ(b.error().Message(), "unknown agent type: \"" + std::string(name) + "\" (supported: " + kAllTypes + ")");
  }
}

TEST(RegistryTest, SupportedTypeWithoutBackendNamesTheType) {
  auto t = fakeTable(true);
  auto b = newFromTable(t, "hermes", Config{});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "agent type \"hermes\" is supported but its backend is not part of this build");
}

// Each case gives a type, the incoming provider and launch prefix, and what the backend must
// receive. An empty provider becomes the type name while a given one is kept. For "claude", "-p"
// and "--output-format" with its value "json" are dropped and the shell quotes in "--model='x y'"
// are resolved; for "daz" the prefix passes through untouched, quotes included.
TEST(RegistryTest, NewPreparesTheConfiguration) {
  auto t = fakeTable(false);
  auto capture = std::make_shared<CaptureHandler>();
  struct Case {
    std::string type;
    std::string provider_in;
    std::vector<std::string> prefix_in;
    std::string provider_want;
    std::vector<std::string> prefix_want;
  } cases[] = {
      {"claude", "", {"--verbose", "-p", "--output-format", "json", "--model='x y'"}, "claude",
       {"--verbose", "--model=x y"}},
      {"qoderclicn", "custom", {"--yolo", "'acp'"}, "custom", {"acp"}},
      {"daz", "", {"'--quoted'", "-p"}, "daz", {"'--quoted'", "-p"}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Logger = Logger(capture);
    cfg.provider = c.provider_in;
    cfg.LaunchPrefix = c.prefix_in;
    cfg.TaskID = "task-1";
    auto b = newFromTable(t, c.type, cfg);
    ASSERT_TRUE(b) << b.error().Message();
    // The backend stays owned by the result b, so rec may be used only while b is in scope.
    auto* rec = dynamic_cast<RecordingBackend*>(b->get());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->type, c.type);
    EXPECT_EQ(rec->cfg.provider, c.provider_want) << c.type;
    EXPECT_EQ(rec->cfg.LaunchPrefix, c.prefix_want) << c.type;
    EXPECT_EQ(rec->cfg.TaskID, "task-1");
  }
  // The handler is shared by all cases, so this is a total: "-p" and "--output-format" from the
  // first case plus "--yolo" from the second. The dropped value "json" adds no entry of its own.
  EXPECT_EQ(capture->Count("custom runtime fixed_args: blocked protocol-critical flag, skipping"), 3u);

  // An absent logger is replaced.
  auto b = newFromTable(t, "kimi", Config{});
  ASSERT_TRUE(b);
  EXPECT_TRUE(dynamic_cast<RecordingBackend*>(b->get())->cfg.Logger.has_value());
}

// Building "omp" must give the "pi" backend with the identity's own settings. Unlike New, which
// keeps a provider set by the caller, the runtime path replaces "ignored" with "omp".
TEST(RegistryTest, RuntimeIdentityBuildsFamilyBackendWithOverrides) {
  auto t = fakeTable(true);
  Config cfg;
  cfg.Logger = DiscardLogger();
  cfg.provider = "ignored";
  cfg.LaunchPrefix = {"--mode", "json", "--keep"};
  auto b = newRuntimeFromTable(t, "omp", cfg);
  ASSERT_TRUE(b) << b.error().Message();
  auto* pi = dynamic_cast<OverridableBackend*>(b->get());
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->type, "pi");
  EXPECT_EQ(pi->cfg.provider, "omp");
  EXPECT_EQ(pi->defaultExecutable, "omp");
  EXPECT_EQ(pi->providerLabel, "omp");
  // The family's blocked flags apply to the runtime.
  EXPECT_EQ(pi->cfg.LaunchPrefix, std::vector<std::string>{"--keep"});

  // The family itself keeps empty overrides.
  auto plain = newFromTable(t, "pi", Config{});
  ASSERT_TRUE(plain);
  auto* fam = dynamic_cast<OverridableBackend*>(plain->get());
  ASSERT_NE(fam, nullptr);
  EXPECT_EQ(fam->cfg.provider, "pi");
  EXPECT_EQ(fam->defaultExecutable, "");
}

// Covers three separate failures: a family backend that cannot take overrides, a name that is not
// a runtime identity, and a family without a factory.
TEST(RegistryTest, RuntimeFailures) {
  auto no_overrides = fakeTable(false);
  auto b = newRuntimeFromTable(no_overrides, "omp", Config{});
  ASSERT_FALSE(b);
  // The text holds the full type name of the backend, so renaming RecordingBackend or moving it to
  // another namespace changes the expected message.
  EXPECT_EQ(b.error().Message(),
            "runtime \"omp\": protocol family \"pi\" backend kelm::agent::registry_test::(anonymous namespace)::RecordingBackend "
            "does not support runtime overrides");

  // "pi" is a supported agent type but only the family behind a runtime, so NewRuntime does not
  // accept it.
  auto unknown = NewRuntime("pi", Config{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown runtime identity: \"pi\"");

  // In this build the family backend is not there yet: the cause is kept.
  backendFactoryTable empty;
  // The empty table makes the outcome independent of which backends are linked into the test
  // program.
  auto missing = newRuntimeFromTable(empty, "omp", Config{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "runtime \"omp\" (family \"pi\"): agent type \"pi\" is supported but its backend is not part of this "
            "build");
}

// Needs the real pi backend in the test program, since ResolveBackend takes no table. Both names
// end in a piBackend, so the label is what shows which route was taken.
TEST(RegistryTest, ResolveBackendRoutesRuntimeIdentities) {
  auto omp = ResolveBackend("omp", Config{});
  ASSERT_TRUE(omp) << omp.error().Message();
  auto* ompBackend = dynamic_cast<piBackend*>(omp->get());
  ASSERT_NE(ompBackend, nullptr);
  EXPECT_EQ(ompBackend->defaultExecutable, "omp");
  EXPECT_EQ(ompBackend->label(), "omp");
  auto pi = ResolveBackend("pi", Config{});
  ASSERT_TRUE(pi) << pi.error().Message();
  auto* piB = dynamic_cast<piBackend*>(pi->get());
  ASSERT_NE(piB, nullptr);
  EXPECT_EQ(piB->label(), "pi");
}

TEST(RegistryTest, Lookups) {
  EXPECT_TRUE(IsSupportedType("qoderclicn"));
  EXPECT_FALSE(IsSupportedType("omp"));
  EXPECT_TRUE(IsBuiltinRuntime("omp"));
  EXPECT_FALSE(IsBuiltinRuntime("pi"));

  auto [row, found] = BuiltinRuntimeByID("omp");
  ASSERT_TRUE(found);
  EXPECT_EQ(row.ProtocolFamily, "pi");
  EXPECT_EQ(row.EnvPrefix, "KELM_OMP");
  EXPECT_EQ(row.DisplayName, "Oh-My-Pi");
  EXPECT_EQ(row.SkillsDir, ".omp/skills");
  EXPECT_EQ(row.UserSkillsDir, ".omp/agent/skills");
  EXPECT_EQ(row.LaunchHeader, "omp (json mode)");
  EXPECT_FALSE(BuiltinRuntimeByID("claude").second);
  EXPECT_EQ(BuiltinRuntimeCommands(), std::vector<std::string>{"omp"});

  struct FamilyCase {
    std::string name, family;
    bool known;
  } families[] = {{"omp", "pi", true}, {"claude", "claude", true}, {"nope", "nope", false}, {"", "", false}};
  for (const auto& c : families) {
    // A name that is not known comes back unchanged with false, so the first half of the pair
    // alone does not tell whether the name is valid.
    EXPECT_EQ(RuntimeProtocolFamily(c.name), std::make_pair(c.family, c.known)) << c.name;
  }
  EXPECT_EQ(ProfileRuntimeType("pi", "omp"), "omp");
  EXPECT_EQ(ProfileRuntimeType("pi", ""), "pi");

  // Walks the whole type list, so a newly added type is expected to be detectable unless it is
  // also named in this condition.
  for (std::string_view t : kSupportedAgentTypes) {
    bool want = t == "antigravity" || t == "copilot" || t == "cursor" || t == "deveco" || t == "opencode" ||
                t == "codearts";
    EXPECT_EQ(ResumeRejectionUndetectable(t), want) << t;
  }

  // Only opencode and deveco want "provider/model"; omp goes by its family
  // "pi", and a name is never matched loosely.
  for (auto [name, want] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"opencode", true}, {"deveco", true}, {"omp", false}, {"pi", false}, {"claude", false},
           {"OpenCode", false}, {"", false}}) {
    EXPECT_EQ(ModelSelectorMustBeProviderQualified(name), want) << name;
  }
}

// The filter itself maps the runtime to its family: "--mode json" is dropped for "omp" here
// without going through the registry's constructors.
TEST(RegistryTest, FilterLaunchPrefixForRuntimeUsesFamilyTable) {
  Logger quiet = DiscardLogger();
  auto got = FilterLaunchPrefix("omp", {"--mode", "json", "--other"}, &quiet);
  EXPECT_EQ(got, std::vector<std::string>{"--other"});
}

}  // namespace
}  // namespace registry_test
}  // namespace kelm::agent
