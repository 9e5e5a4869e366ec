#pragma once
// The directories in which the daemon keeps reports across runs (terminal
// task reports, final update states), and the reading and setting aside of
// their files. They live under the workspaces root, where agents work and
// may plant links: a link anywhere on the way from that root down to a
// report directory would make the daemon list, move or remove files of the
// directory it names. So every directory on that way must be a real one.
// The workspaces root itself is the user's configuration and may be a link.
//
// A file that can never become a report is moved aside to "unreadable"
// under its directory, kept for a person to look at; one that could not be
// read this time only (too many open files, an I/O error) stays where it
// is. No call here removes a file.
//
// Nothing here logs or keeps state; every call is safe for concurrent use
// (each step is one file-system operation; the callers serialise the
// operations of one directory as they need).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm::daemon::support {

// A report directory: base (followed when it is a link) and the names of
// the directories below it, outermost first. Copyable value.
struct keptReportDir {
  std::string base;
  std::vector<std::string> parts;  // not empty; each one plain name

  // base joined with every part.
  std::string path() const;
  // The directory name below this one.
  keptReportDir sub(std::string_view name) const;
};

// Makes sure dir is usable: base is created (0700) when missing, then every
// part in turn, created with mode 0700 when missing and refused unless it is
// a real directory (not a link, not a file); the last one's mode is set to
// 0700. With create false nothing is created: a missing part fails with its
// error (IsNotExist holds), wrapped as "inspect %s". subject names the
// directory in the errors: "create %s: %w", "inspect %s: %w", "%s is not a
// real directory: %s" (the path of the offending part), "secure %s: %w".
Status ensureKeptReportDir(const keptReportDir& dir, std::string_view subject, bool create = true);

// How a report file is read: path and the most it may hold. The default is
// platform::ReadRegularFile (a link fails, anything but a regular file
// fails, a larger file fails). Tests put a failing reader here.
using keptReportReader = std::function<Result<std::string>(const std::string& path, size_t limit)>;
const keptReportReader& defaultKeptReportReader();

// What reading one report file gave: its bytes; or why it can never be a
// report (unusable: "read %s: not a regular file", "read %s: larger than %d
// bytes"; set it aside); or a failure that may pass (passing: "read %s:
// %w", the file stays; IsNotExist holds when the file is gone).
struct keptReportFile {
  std::optional<std::string> data;
  Error unusable;
  Error passing;
};

// Reads dir/name (name is the file's base name, used in the texts) with
// read, after checking its type and size without following a link.
keptReportFile readKeptReportFile(const std::string& dir, const std::string& name, size_t limit,
                                  const keptReportReader& read = defaultKeptReportReader());

// The directory files are set aside to below a report directory.
inline constexpr std::string_view kUnreadableKeptReportDir = "unreadable";

// Moves dir's file name to dir/unreadable (ensured as above, with subject)
// under its own name, or its name, "-" and random digits when that is
// taken (an earlier file of that name stays), and returns its new path.
// The directory's error or the rename's otherwise; the file then unmoved.
Result<std::string> setAsideKeptReport(const keptReportDir& dir, const std::string& name, std::string_view subject);

}  // namespace kelm::daemon::support
