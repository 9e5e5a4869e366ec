#pragma once
// Runtime detection: whether each agent program of the daemon's agent table
// can run here now. Types and free helpers live here; the pass itself and
// the per-program probe are Daemon methods (detection.cpp), because they
// read and update the daemon's healed paths, versions, condemnation and
// demotion records.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "daemon/api/api_records.h"

namespace kelm::daemon {

// What one probe of an agent program found. The numbers are part of the
// condemnation keys ("3:claude"), so they never change.
enum class probeOutcome : int {
  usable = 0,           // version found and accepted
  detectionFailed = 1,  // no version, or the DAZ profile gave no usable answer
  belowMinimum = 2,     // the version is below the program's minimum
  notExecutable = 3,    // wrong executable format for this machine
  profileMissing = 4,   // daz only: the DAZ runtime profile is not installed
  profileProtocol = 5,  // daz only: the profile speaks another protocol version
};

// probeBuiltinRuntime's answer: the version (possibly empty) and, for every
// kind but usable, the reason shown to people.
struct probeResult {
  std::string version;
  std::string reason;
  probeOutcome kind = probeOutcome::detectionFailed;
};

// The finding that a program's runtimes must go offline; offline is sent to
// the server with the deregistration when present.
struct runtimeVerdict {
  std::string reason;
  std::optional<RuntimeOfflineReason> offline;
  friend bool operator==(const runtimeVerdict&, const runtimeVerdict&) = default;
};

// One runtime record of the register request: "status", "name", "type",
// "version" (and "profile_id" for a custom runtime profile). A map, so its
// keys go out sorted.
using runtimeRecord = std::map<std::string, std::string>;

// What a detection pass found: the records of the usable programs (sorted by
// provider key), the verdicts by provider, and the failures that are not
// verdicts (provider to reason).
struct detectionResult {
  std::vector<runtimeRecord> records;
  std::map<std::string, runtimeVerdict> verdicts;
  std::map<std::string, std::string> failures;
};

// A second probe attempt follows only a failure faster than this, measured
// on the daemon's clock from the start of the failed attempt, after the
// retry delay.
inline constexpr std::chrono::milliseconds probeFastFailWindow{1000};
inline constexpr std::chrono::milliseconds probeRetryDelay{500};
// Probes of one pass running at once.
inline constexpr std::size_t kMaxParallelProbes = 8;

// The verdict for a probe outcome:
//  - notExecutable: offline {"not_executable", reason, the npm repair for
//    path in this system's shell ("powershell" on Windows) when there is
//    one};
//  - profileMissing: offline {"daz_profile", reason, repair with package
//    "DeepSeek Harness runtime profile" only, installing};
//  - any other kind: the reason alone.
runtimeVerdict newRuntimeVerdict(probeOutcome kind, const std::string& reason, const std::string& path,
                                 bool installing);

// ---- the DAZ runtime profile ----

// What probeDazKelmProfile learned.
enum class dazProfileProbe : int {
  ok = 0,             // the profile answered with the protocol this daemon drives
  missing = 1,        // the profile is not installed
  otherProtocol = 2,  // it answered with another protocol
  noAnswer = 3,       // nothing usable came back
};

// One line of the profile's probe answer.
struct dazProbeFrame {
  int64_t v = 0;
  std::string type;
  std::string runtime;
  int64_t protocolVersion = 0;
};

// The first line of output that decodes as a frame with "type" "probe" and
// a non-empty "runtime"; other lines are skipped.
std::optional<dazProbeFrame> parseDazProbeFrame(std::string_view output);

// Whether "profiles/kelm/package.json" exists in the DAZ home: DAZ_HOME
// trimmed, else ".daz" in the home directory. Absent when the home
// directory is unknown, DAZ_HOME set or not.
bool dazKelmProfilePresent();

// How long the profile probe may run, and how long its pipes are drained.
inline constexpr std::chrono::seconds kDazProbeLimit{15};
inline constexpr std::chrono::seconds kDazProbePipeWait{1};
// Output read from the probe; the rest is dropped.
inline constexpr std::size_t kDazProbeOutputCap = 64 * 1024;

// Runs "<path> --profile kelm --probe" inside an owned process tree, at
// most kDazProbeLimit (and never past ctx), and reads its first probe frame:
// ok for {v 1, runtime "daz", protocol_version 1}, otherProtocol for any
// other frame. Without a frame: noAnswer when ctx has ended or the profile
// is installed, else missing. A failing run is not an error here.
dazProfileProbe probeDazKelmProfile(const Context& ctx, const std::string& path);

}  // namespace kelm::daemon
