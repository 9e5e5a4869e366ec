#pragma once
// Finding out whether a profile's daemon runs: one GET of its control
// server's /health on the loopback, and the short report `daemon status`
// prints from the answer.

#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kelm::cli {
class Command;
}

namespace kelm::daemon {

// The probe's own limit, on top of the caller's context.
inline constexpr std::chrono::seconds kHealthProbeTimeout{2};
// The most of an answer the probe reads; a real one is a few kilobytes.
inline constexpr std::size_t kHealthProbeMaxBytes = 1u << 20;

// GET http://127.0.0.1:PORT/health, bound to ctx and to 2 s, never through a
// proxy. Answers the decoded body when it is one JSON object, whatever the
// HTTP status; anything else (refused, slow, truncated, larger than 1 MiB,
// not JSON, a JSON array) answers {"status": "stopped"}. Never fails. Safe
// for concurrent use.
nlohmann::json checkDaemonHealthOnPort(const Context& ctx, int64_t port);

// status is the text "running" or "starting".
bool daemonAlive(const nlohmann::json& health);

// The port `daemon status` probes. Outside a daemon-managed task: the
// health port of the --profile value. Inside one, --profile is refused and
// the trimmed KELM_DAEMON_PORT must be a decimal integer above 0. Errors:
// "daemon status --profile is not available inside a daemon-managed task",
// "daemon status inside a daemon-managed task requires the daemon-injected
// KELM_DAEMON_PORT", "invalid KELM_DAEMON_PORT %q inside a daemon-managed
// task".
Result<int64_t> daemonStatusHealthPort(cli::Command& cmd);

// The report of a running daemon: one "KEY:  VALUE" row each for the label
// (pid and uptime), Version, Managed by, Restart pending, Agents and
// Workspaces, rows without a value left out, keys padded to the longest.
void printDaemonStatusReport(std::ostream& w, const std::string& label, const nlohmann::json& health);

// How "Managed by" names a launcher: "desktop" is the desktop application.
std::string describeDaemonManager(const std::string& launchedBy);

// A process id from a health answer as decimal digits: numbers (which may
// arrive as floating-point values) as integers, anything else 0.
std::string healthPIDText(const nlohmann::json& health);

// The `daemon status` run operation: see the command's help. Outside a
// daemon-managed task a live answer that is not this home's daemon (another
// profile, or a pid neither daemon.pid records nor the holder of the
// profile's daemon lock recorded) reads as "stopped" with a note on who
// holds the port (JSON: "port_conflict"); a live process recorded in
// daemon.pid whose port gives no live answer as "not answering" (JSON:
// {"status": "not_answering", "pid": N}), and so does, without a live
// record, a process that holds the daemon lock ("LABEL: not answering (pid
// N holds LOCK, port P gives no answer; …)", the pid left out when it
// recorded none), which a start refuses to replace. This home's daemon
// known by its lock alone gets a note under its report that daemon.pid is
// missing or does not record it; its JSON is the answer as received.
Status runDaemonStatus(cli::Command& cmd, const Error& silent);

}  // namespace kelm::daemon
