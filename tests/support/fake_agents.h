#pragma once
// The fake agent programs of tests/fixtures/agents: where they were built,
// installing one under an agent's name in a directory that a test puts on
// PATH, and reading back what it recorded (see the program's header comment
// for its scenario steps and recording files).

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace kelm::test {

// The variables the fake agents read. Neither begins with "KELM_", which
// agent environments never carry from the daemon.
inline constexpr std::string_view kFakeAgentScenarioVar = "FAKE_AGENT_SCENARIO";
inline constexpr std::string_view kFakeAgentRecordDirVar = "FAKE_AGENT_RECORD_DIR";

// The version the fake agents print for "--version" (default "0.0.0-fake").
inline constexpr std::string_view kFakeAgentVersionVar = "FAKE_AGENT_VERSION";

// Writes scenario into a new file in dir and returns its path, the value
// for kFakeAgentScenarioVar. A long scenario given inline would make the
// child's environment too large to start it under wine (a request of the
// wine server holds at most 64 KiB), and large environments slow every
// start. Not safe for concurrent use on one dir.
std::string FakeAgentScenarioFile(const std::string& dir, const nlohmann::json& scenario);

// The built program of a protocol family: "acp", "codex" or "stream"; or
// "cli", the file-driven stand-in for a tool's listing and probing commands
// (tests/fixtures/fake_cli/fake_cli.cpp says which files drive it).
std::string FakeAgentBinary(std::string_view family);

// Links the family's program into dir under name; returns its path.
Result<std::string> InstallFakeAgent(const std::string& dir, const std::string& name, std::string_view family);

// Installs the file-driven stand-in (family "cli") as name in dir, printing
// version_line and a newline for "name --version"; returns its path. A
// native program where a test needs only some agent tool on PATH.
Result<std::string> InstallVersionedTool(const std::string& dir, const std::string& name,
                                         std::string_view version_line);

// dir put first on the search path list rest (';' between them on Windows,
// ':' elsewhere).
std::string PathListWith(std::string_view dir, std::string_view rest);

// How the path of a program installed as name in a folder named dir ends
// in the program's argv[0]: "dir/name" on POSIX, "dir\\name.exe" on Windows.
std::string InstalledAgentPathTail(std::string_view dir, std::string_view name);

// What a fake agent run recorded in record_dir.
struct FakeAgentRecord {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<nlohmann::json> stdin_lines;  // each line read, decoded (null when it was not JSON)
};
Result<FakeAgentRecord> ReadFakeAgentRecord(const std::string& record_dir);

// True once the fake agent recording into record_dir has read a request of
// method. A test that cancels a run "while the agent holds method" waits
// for this rather than for a fixed time, which a slow start overruns.
bool FakeAgentReadRequest(const std::string& record_dir, std::string_view method);

// Moves clock forward by limit once the fake agent recording into
// record_dir has read a request of method (at the latest after the hang
// guard), so a run whose time limit runs on clock reaches it while the
// agent holds that step, however long the agent's start took. Joined when
// the returned thread goes.
std::jthread PassLimitOnceRead(FakeClock& clock, Duration limit, std::string record_dir, std::string method);

// For runs of the file-driven stand-in (tests/fixtures/fake_cli) that only
// a kill ends: moves clock forward by limit each time one more of them has
// written its process id to hung_file (after printing), runs times over,
// each at the latest after the hang guard. Joined when the returned thread
// goes.
std::jthread PassLimitPerHungRun(FakeClock& clock, Duration limit, std::string hung_file, int runs);

}  // namespace kelm::test
