#pragma once
// A log file that rotates itself by size: when the next write would take the
// file past its limit, the file is moved aside under a time-stamped name
// ("daemon-2026-12-14T17-52-30.123456.log" beside "daemon.log", UTC),
// compressed to ".gz", and a fresh file is started. Rotated files beyond the
// newest maxBackups, and those rotated longer than maxAge ago, are deleted.
// The rotation (compression included) runs on the writing thread, under
// the writer's lock: no thread of its own, so opening one is safe before the
// daemon's settings have been read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/path_rules.h"
#include "platform/pipe.h"

namespace kelm::daemon {

struct RotatingFileOptions {
  std::string path;
  int64_t maxBytes = 20 * 1048576;
  int maxBackups = 5;                      // 0 or less: keep none
  std::chrono::nanoseconds maxAge{0};      // 0 or less: no age limit
  bool compress = true;
  // The clock for backup names and the age limit; the system clock when
  // empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The stem and extension that backup names are built from, taken from the
// last element of path under rules (the host's in the program): "daemon.log"
// → {"daemon", ".log"}; a name without extension, or one that only starts
// with a dot, keeps "" as its extension. Pure.
std::pair<std::string, std::string> logFileNameParts(const platform::PathRules& rules, std::string_view path);

// Whether the file at path ends inside a line: it holds bytes and the last
// is not "\n" (a write cut short by a full disk, or a process that died
// mid-line). A missing or unreadable file does not.
bool logFileEndsMidLine(const std::string& path);

// Safe for concurrent use: writes are serialised by an internal mutex.
// Lines stay apart: after a write that failed or got in only in part, and
// when the file was opened ending inside a line, the next write starts with
// "\n", so a line written once space is back is not glued to the cut one.
class RotatingFile {
 public:
  // Opens (creating, mode 0644) the file for appending. Errors name the
  // path: "open /x/daemon.log: permission denied".
  static Result<std::shared_ptr<RotatingFile>> Open(RotatingFileOptions options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data whole, rotating first when it would not fit. A single write
  // larger than the limit goes into a fresh file of its own rather than
  // being dropped. After Close, writes fail.
  Status Write(std::string_view data);
  // Closes the file; later writes fail. Safe to call twice.
  void Close();

  // The rotated files beside the current one, oldest first (tests, and
  // `daemon logs` when it lands).
  std::vector<std::string> Backups() const;

 private:
  explicit RotatingFile(RotatingFileOptions options) : opts_(std::move(options)) {}
  Status openLocked();
  Status rotateLocked();
  void pruneLocked();
  std::chrono::system_clock::time_point now() const;
  struct Backup {
    std::string path;
    std::chrono::system_clock::time_point time;
  };
  std::vector<Backup> backupsLocked() const;

  RotatingFileOptions opts_;
  mutable std::mutex mu_;
  platform::Fd fd_;  // a HANDLE value on Windows
  int64_t size_ = 0;
  bool midLine_ = false;  // the file's last byte is not "\n"
  bool closed_ = false;
};

}  // namespace kelm::daemon
