#pragma once
// `daemon logs`: the end of the profile's daemon.log and, with --follow,
// what the daemon appends to it afterwards, across rotations. Only the last
// blocks of the file are read, never the whole of a large log.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/shared_read_file.h"

namespace kelm::cli {
class Command;
}

namespace kelm::daemon {

// The backward scan's block, the follow loop's pause and its read limit.
inline constexpr int64_t kTailBlockBytes = 8192;
inline constexpr std::chrono::milliseconds kFollowInterval{500};
inline constexpr std::size_t kFollowReadBytes = 4096;

// The profile's name, or "default" for the default profile.
std::string profileLabel(const std::string& profile);

// daemon.log of the profile; "cannot resolve the state directory for
// profile %q" (profileLabel) when the profile directory is unknown.
Result<std::string> daemonLogSourcePath(const std::string& profile);

// Opens an existing log for reading while the daemon goes on writing,
// rotating and deleting it.
Result<platform::SharedReadFile> openLogForTail(const std::string& path);

// Writes the last `lines` lines of the file at path to out (only what
// follows the last line feed for 0 or less; the whole file when it has
// fewer line feeds). With follow, then checks every 500 ms on clock for
// what was appended (at most 4 KiB per check) and writes it; when the file
// at the path has become smaller than what was read (rotated or
// truncated), it continues from the start of the new file. Following ends
// only with ctx (without error) or with a read error; errors writing to out
// are ignored while following. Errors: the open, size, seek and read
// failures of the file.
Status tailLogFileTo(std::ostream& out, const std::string& path, int64_t lines, bool follow, const Context& ctx,
                     Clock& clock);

// The operation `daemon logs` calls to print the log: by default
// tailLogFileTo on the real clock. Tests put another in place; written only
// while no command runs.
using TailLogFileFunc =
    std::function<Status(std::ostream& out, const std::string& path, int64_t lines, bool follow, const Context& ctx)>;
TailLogFileFunc& tailLogFile();

// The run operation of `daemon logs`. Refused inside a daemon-managed task;
// requireKnownProfile's errors; daemonLogSourcePath's error; "no log file
// found at PATH\nThe daemon may not have been started in background mode".
// Prints "Reading PATH (profile: LABEL)" on the error stream, then the log
// on the output stream through tailLogFile.
Status runDaemonLogs(cli::Command& cmd);

}  // namespace kelm::daemon
