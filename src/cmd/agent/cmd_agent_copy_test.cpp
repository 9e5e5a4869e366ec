// agent copy as a person runs it: the real program reads a source agent
// from a fake service and the test checks the exact body of the copy.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_agent_copy_test {
namespace {

using nlohmann::json;

// A source with every member the copy reads, and those it must never read.
json fullSource() {
  // Parsed anew on each call, so a test can change or erase members freely. The skills list mixes
  // good entries with one that has no id, one that is not an object and one with an empty id; only
  // k1 and k2 may reach the copy.
  return json::parse(R"({
    "id": "S", "name": "Ana", "runtime_id": "R", "description": "d", "instructions": "i",
    "conversation_starters": [{"label": "L", "prompt": "P"}], "avatar_url": "https://a/x.png",
    "custom_args": ["--fast"], "max_concurrent_tasks": 8, "model": "m1", "thinking_level": "high",
    "service_tier": "priority", "permission_mode": "public_to",
    "invocation_targets": [{"target_type": "workspace"}],
    "skills": [{"id": "k1", "name": "Lint"}, {"name": "no id"}, "junk", {"id": ""}, {"id": "k2"}],
    "custom_env": {"TOKEN": "s3cret"}, "mcp_config": {"mcpServers": {}}, "runtime_config": {"x": 1},
    "status": "idle", "visibility": "workspace", "owner_id": "u0", "created_at": "2026-01-01"
  })");
}

// Compared as text, so an extra member fails as surely as a missing one. The keys must stay in
// alphabetical order, which is how nlohmann writes them. The piece with the name uses the
// delimiter x because the characters )" in "Ana (copy)" would end a plain raw string.
constexpr const char* kFullCopy =
    R"({"avatar_url":"https://a/x.png","conversation_starters":[{"label":"L","prompt":"P"}],)"
    R"("custom_args":["--fast"],"description":"d","instructions":"i",)"
    R"("invocation_targets":[{"target_type":"workspace"}],"max_concurrent_tasks":8,"model":"m1",)"
    R"x("name":"Ana (copy)","permission_mode":"public_to","runtime_id":"R","service_tier":"priority",)x"
    R"("skill_ids":["k1","k2"],"thinking_level":"high"})";

// Keeps the creation answer fixed for the whole test while the copy helper changes the source from
// call to call. Tests about the body go through that helper; those about printed output and exit
// codes run the program directly.
class AgentCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // The same answer comes back whatever is posted, so printed results show this agent C and say
    // nothing about the body sent.
    server_.Route("POST", "/api/agents", test::FakeResponse::Json(200, R"x({"id":"C","name":"Ana (copy)"})x"));
  }

  // Serves source as the agent S, runs copy with flags and returns the POST
  // body, or "error: " and the error output (then no POST may have gone out).
  std::string copy(const json& source, const std::vector<std::string>& flags) {
    // Replaces the source served by an earlier call in the same test.
    server_.Route("GET", "/api/agents/S", test::FakeResponse::Json(200, source.dump()));
    // Without this, POSTs from earlier calls would be counted again below.
    server_.ClearRequests();
    std::vector<std::string> args = {"agent", "copy", "S"};
    args.insert(args.end(), flags.begin(), flags.end());
    test::CliResult r = h_.Run(args);
    std::vector<test::RecordedRequest> posts;
    for (auto& req : server_.Requests()) {
      if (req.method == "POST") posts.push_back(req);
    }
    // A failed command must not have created anything. The error text is still returned, so the
    // caller's comparison shows it as well.
    if (r.exit_code != 0) {
      EXPECT_EQ(posts.size(), 0u);
      return "error: " + r.err;
    }
    // Returned as text, so that the caller's comparison fails and shows the count.
    if (posts.size() != 1) return "posts: " + std::to_string(posts.size());
    // The source must be read before anything else is requested.
    EXPECT_EQ(server_.Requests().at(0).target, "/api/agents/S");
    return posts[0].body;
  }

  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(AgentCopyTest, FullCopyCarriesPortableSettingsOnly) {
  // The source also holds custom_env, mcp_config and runtime_config; the exact match proves that
  // none of them is sent.
  EXPECT_EQ(copy(fullSource(), {}), kFullCopy);
  // Naming the source's own runtime is the same as naming none.
  EXPECT_EQ(copy(fullSource(), {"--runtime-id", "R"}), kFullCopy);
}

TEST_F(AgentCopyTest, SourceMembersDecideWhatTravels) {
  // A case fills in either missing or key with want: a non-empty missing selects the check for
  // absence.
  struct Case {
    const char* name;
    json patch;           // merged into the full source (null removes)
    std::string missing;  // key the copy must lack
    json want;            // value under `key` when not missing
    std::string key;
  };
  // The limits probe each way to be unusable: below 1, fractional, above 50, and text. 50.0 is a
  // whole number at the upper bound and arrives as 50. Without a description the key is still
  // sent, as "", while an empty model or permission mode is left out.
  const Case cases[] = {
      {"limit 0", {{"max_concurrent_tasks", 0}}, "max_concurrent_tasks", nullptr, ""},
      {"limit 2.5", {{"max_concurrent_tasks", 2.5}}, "max_concurrent_tasks", nullptr, ""},
      {"limit 80", {{"max_concurrent_tasks", 80}}, "max_concurrent_tasks", nullptr, ""},
      {"limit as text", {{"max_concurrent_tasks", "8"}}, "max_concurrent_tasks", nullptr, ""},
      {"limit 50.0", {{"max_concurrent_tasks", 50.0}}, "", 50, "max_concurrent_tasks"},
      {"empty args", {{"custom_args", json::array()}}, "custom_args", nullptr, ""},
      {"empty starters", {{"conversation_starters", json::array()}}, "", json::array(), "conversation_starters"},
      {"starters not a list", {{"conversation_starters", "x"}}, "conversation_starters", nullptr, ""},
      {"skills without ids", {{"skills", json::array({json::object({{"name", "x"}})})}}, "skill_ids", nullptr, ""},
      {"skills not a list", {{"skills", json::object({{"id", "k"}})}}, "skill_ids", nullptr, ""},
      {"null avatar", {{"avatar_url", nullptr}}, "avatar_url", nullptr, ""},
      {"empty model", {{"model", ""}}, "model", nullptr, ""},
      {"no description", {{"description", nullptr}}, "", "", "description"},
      {"no permission mode", {{"permission_mode", ""}}, "permission_mode", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each case, so one patch does not carry over into the next.
    json source = fullSource();
    for (auto& [k, v] : c.patch.items()) {
      if (v.is_null()) {
        source.erase(k);
      } else {
        source[k] = v;
      }
    }
    std::string body = copy(source, {});
    // The false turns off exceptions: a reply such as "error: ..." gives a discarded value, which
    // is not an object, and the assertion below then prints the text.
    json got = json::parse(body, nullptr, false);
    ASSERT_TRUE(got.is_object()) << body;
    if (!c.missing.empty()) {
      EXPECT_FALSE(got.contains(c.missing)) << body;
    } else {
      EXPECT_EQ(got[c.key], c.want) << body;
    }
  }
}

TEST_F(AgentCopyTest, FlagsOverrideAndRuntimeRules) {
  struct Case {
    std::vector<std::string> flags;
    std::string want;  // body, or "error: " and the error output
  };
  // In the second case --public-to-member alone makes the mode public_to and puts member U in
  // place of the source's workspace target. There --custom-args null is sent as null,
  // --description "" as an empty string, and the thinking level and service tier are gone with the
  // old runtime. In the third, --visibility alone sends no permission mode or targets, while the
  // limit of 8 and the skills still travel because they do not depend on the runtime.
  const Case cases[] = {
      {{"--runtime-id", "R2"},
       "error: copying to a different runtime (--runtime-id) requires --model, because the source model may not "
       "exist on the target runtime; pass --model \"\" to accept the target runtime default\n"},
      {{"--runtime-id", "R2", "--model", "", "--no-skills", "--public-to-member", "U", "--name", "B",
        "--description", "", "--custom-args", "null", "--max-concurrent-tasks", "3"},
       R"({"avatar_url":"https://a/x.png","conversation_starters":[{"label":"L","prompt":"P"}],)"
       R"("custom_args":null,"description":"","instructions":"i",)"
       R"("invocation_targets":[{"target_id":"U","target_type":"member"}],"max_concurrent_tasks":3,"model":"",)"
       R"("name":"B","permission_mode":"public_to","runtime_id":"R2"})"},
      {{"--runtime-id", "R2", "--model", "m2", "--thinking-level", "low", "--visibility", "private",
        "--custom-env", R"({"A":"b"})", "--mcp-config", "null", "--runtime-config", "[1]"},
       R"({"avatar_url":"https://a/x.png","conversation_starters":[{"label":"L","prompt":"P"}],)"
       R"("custom_args":["--fast"],"custom_env":{"A":"b"},"description":"d","instructions":"i",)"
       R"x("max_concurrent_tasks":8,"mcp_config":null,"model":"m2","name":"Ana (copy)","runtime_config":[1],)x"
       R"("runtime_id":"R2","skill_ids":["k1","k2"],"thinking_level":"low","visibility":"private"})"},
      {{"--name", ""}, "error: --name must not be empty\n"},
      {{"--runtime-id", ""}, "error: --runtime-id must not be empty\n"},
      {{"--runtime-config", "{"}, "error: --runtime-config must be valid JSON: unexpected end of JSON input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    // The same full source for each case, so the differences in the results come from the flags
    // alone.
    EXPECT_EQ(copy(fullSource(), c.flags), c.want);
  }
  json noRuntime = fullSource();
  // With neither a source runtime nor a flag there is nothing to create the copy on, so the
  // command must refuse.
  noRuntime.erase("runtime_id");
  EXPECT_EQ(copy(noRuntime, {}),
            "error: source agent has no runtime; pass --runtime-id to choose a target runtime\n");
}

TEST_F(AgentCopyTest, RequestsAndOutput) {
  // A bad limit is refused before anything, even with the server gone.
  test::CliResult r = h_.Run({"agent", "copy", "S", "--max-concurrent-tasks", "0", "--server-url",
                              "http://127.0.0.1:1"});
  EXPECT_EQ(r.exit_code, 1);
  // The message is about the limit and not about the connection, which shows that the check runs
  // before any attempt to reach the server.
  EXPECT_EQ(r.err, "--max-concurrent-tasks must be between 1 and 50 (got 0)\n");

  server_.Route("GET", "/api/agents/S", test::FakeResponse::Json(404, R"({"error":"not found"})"));
  r = h_.Run({"agent", "copy", "S"});
  EXPECT_EQ(r.exit_code, 4);
  // Nothing was cleared in between, so a count of 1 shows two things: the first run sent nothing
  // here, and the 404 stopped this one before the POST.
  EXPECT_EQ(server_.RequestCount(), 1u);

  // The slash in the id must arrive escaped, as part of a single path segment; otherwise this
  // route would not match.
  server_.Route("GET", "/api/agents/a%2Fb", test::FakeResponse::Json(200, fullSource().dump()));
  r = h_.Run({"agent", "copy", "a/b", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Name and id come from the creation answer: C is the new agent, not the source.
  EXPECT_EQ(r.out, "Agent copied: Ana (copy) (C)\n");
  r = h_.Run({"agent", "copy", "a/b"});
  // Without --output the command prints the creation answer as indented JSON.
  EXPECT_EQ(r.out, "{\n  \"id\": \"C\",\n  \"name\": \"Ana (copy)\"\n}\n");
}

}  // namespace
}  // namespace cmd_agent_copy_test
}  // namespace kelm::cmd
