#pragma once
// How old and how large a directory tree is, for the housekeeping that
// removes idle trees: the Codex session stores and the task temporary
// directories.

#include <chrono>
#include <cstdint>
#include <string>

namespace kelm::daemon::execenv {

struct DirStatResult {
  // The latest modification time of any entry, directories included; the
  // zero time point when nothing could be read.
  std::chrono::system_clock::time_point newest{};
  // The sum of the sizes of every entry that is not a directory (a link
  // counts with the size of its own text).
  std::int64_t bytes = 0;
};

// Walks path and everything below it without following links (a link,
// path itself included, is counted as an entry and never entered). Entries
// that cannot be read are skipped; a path that cannot be read at all gives
// the zero time and 0 bytes. Never fails and never changes anything.
//
// The walk goes by path: a directory swapped for a link while the walk runs
// may be entered once, which can only skew the answer (nothing here
// removes). Safe for concurrent use.
DirStatResult dirStat(const std::string& path);

}  // namespace kelm::daemon::execenv
