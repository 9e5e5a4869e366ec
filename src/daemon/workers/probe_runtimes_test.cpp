/*
 * Compares the probe's whole JSON text, so a change in member order or spacing fails as well as a
 * wrong count.
 */
#include "daemon/workers/probe_runtimes.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelm::daemon {
namespace probe_runtimes_test {
namespace {

TEST(RuntimeProbeTest, CountsProvidersAndWritesMembersInOrder) {
  EXPECT_EQ(ToJSON(to_json_value(daemonRuntimeProbeFromAgents({}))),
            R"({"probe_result":"success","runtime_count":0,"provider_summary":{}})");
  // The providers are given as codex, claude, kimi and expected as claude, codex, kimi, which
  // shows the sorting by name.
  AgentTable table{{"codex", AgentEntry{"/x/codex", "codex", ""}},
                   {"claude", AgentEntry{"/x/claude", "claude", "opus"}},
                   {"kimi", AgentEntry{"/x/kimi", "kimi", ""}}};
  EXPECT_EQ(ToJSON(to_json_value(daemonRuntimeProbeFromAgents(table))),
            R"({"probe_result":"success","runtime_count":3,"provider_summary":{"claude":1,"codex":1,"kimi":1}})");
}

}  // namespace
}  // namespace probe_runtimes_test
}  // namespace kelm::daemon
