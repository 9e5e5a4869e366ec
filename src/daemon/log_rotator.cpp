/*
 * Appends to a log file and, when a write would take it past maxBytes, renames it to a
 * time-stamped backup, starts a fresh file, optionally gzips the backup and removes surplus ones.
 * No index of backups is kept: they are found again by parsing the names in the directory, so
 * stamp and parseStamp must stay in step. Open, Write, Backups and Close take mu_, and the Locked
 * helpers rely on their caller holding it.
 */
#include "daemon/log_rotator.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/log_file.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/shared_read_file.h"

namespace kelm::daemon {

namespace {

// "2026-12-14T17-52-30.123456": sorts like the time it names.
std::string stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch());
  // floor rounds down even before 1970, so rest is never negative: -1 microsecond gives the day
  // before and 23:59:59.999999.
  auto day = floor<days>(us);
  year_month_day ymd{sys_days{day}};
  auto rest = us - day;
  int64_t r = rest.count();
  // For 17:52:30.123456, r is 64350123456: dividing gives 17 hours, 1072 % 60 = 52 minutes, 64350
  // % 60 = 30 seconds and 123456 left over.
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:06}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), r / 3600000000,
                     r / 60000000 % 60, r / 1000000 % 60, r % 1000000);
}

// Parses stamp()'s form back; false when the text is not one.
bool parseStamp(std::string_view s, std::chrono::system_clock::time_point& out) {
  int y, mo, d, h, mi, sec;
  long us;
  char tail;
  std::string text(s);
  // The final %c catches trailing text: a clean stamp fills 7 fields, one followed by "x" fills 8
  // and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%6ld%c", &y, &mo, &d, &h, &mi, &sec, &us, &tail) != 7) {
    return false;
  }
  using namespace std::chrono;
  sys_days day = year_month_day{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
  out = system_clock::time_point(duration_cast<system_clock::duration>(
      day.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} + microseconds{us}));
  return true;
}

// The gzip form of everything in src, read through the platform layer.
// False when src cannot be read or compressed.
bool gzipContent(const std::string& src, std::string& out) {
  auto in = platform::OpenRegularFileForRead(src);
  if (!in) return false;
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer, not zlib's.
  if (::deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  bool ok = true;
  char buf[1 << 16];
  char zbuf[1 << 16];
  for (bool end = false; ok && !end;) {
    auto n = platform::ReadFdContent(*in, buf, sizeof buf, src);
    if (!n) {
      ok = false;
      break;
    }
    // A read of 0 bytes is the end, and still makes one more pass with no input, so that Z_FINISH
    // writes out the pending data and the trailer.
    end = *n == 0;
    z.next_in = reinterpret_cast<Bytef*>(buf);
    z.avail_in = static_cast<uInt>(*n);
    // A full zbuf may mean more output is waiting, so deflate is called again until it leaves
    // room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(zbuf);
      z.avail_out = sizeof zbuf;
      int r = ::deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is let through: it only means there was nothing left to do, as when the
      // previous call filled zbuf exactly.
      if (r == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      out.append(zbuf, sizeof zbuf - z.avail_out);
    } while (z.avail_out == 0);
  }
  ::deflateEnd(&z);
  return ok;
}

// src → src + ".gz" through a temporary name, then src removed. On failure
// the uncompressed backup stays, which loses nothing.
void gzipFile(const std::string& src) {
  std::string gz;
  if (!gzipContent(src, gz)) return;
  // Rebuilt from src on a crash before src is removed: no flush needed.
  if (platform::WriteFileAtomic(src + ".gz", gz, 0644, {}, false)) (void)platform::Remove(src);
}

}  // namespace

// Looks at the last byte only. A missing, unreadable or empty file counts as not mid-line.
bool logFileEndsMidLine(const std::string& path) {
  auto f = platform::SharedReadFile::Open(path);
  if (!f) return false;
  auto size = f->Size();
  if (!size || *size <= 0) return false;
  char last = 0;
  auto n = f->ReadAt(&last, 1, *size - 1);
  return n && *n == 1 && last != '\n';
}

std::pair<std::string, std::string> logFileNameParts(const platform::PathRules& rules, std::string_view path) {
  std::string base = platform::BaseName(rules, path);
  size_t dot = base.rfind('.');
  // "daemon.log" splits into "daemon" and ".log", while a name whose only dot comes first, such as
  // ".log", is all stem.
  if (dot == std::string::npos || dot == 0) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(RotatingFileOptions options) {
  std::shared_ptr<RotatingFile> f(new RotatingFile(std::move(options)));
  // Declared after f so that it is released first: if opening fails, f's destructor calls Close,
  // which locks mu_ again.
  std::lock_guard lock(f->mu_);
  if (auto st = f->openLocked(); !st) return Fail(st.error());
  return f;
}

RotatingFile::~RotatingFile() { Close(); }

std::chrono::system_clock::time_point RotatingFile::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

Status RotatingFile::openLocked() {
  auto fd = platform::OpenAppend(opts_.path, 0644);
  if (!fd) return Fail(fd.error());
  auto info = platform::Stat(opts_.path);
  // Counts what an earlier run left in the file, so the size limit holds across restarts.
  size_ = info ? info->size : 0;
  midLine_ = size_ > 0 && logFileEndsMidLine(opts_.path);
  fd_ = std::move(*fd);
  return {};
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_ || !fd_.valid()) return Fail(Errorf("write {}: file already closed", opts_.path));
  // With maxBytes 100 and 90 bytes in the file, 10 more fit and 11 rotate. An empty file is never
  // rotated, so a single oversized write goes in whole.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > opts_.maxBytes) {
    if (auto st = rotateLocked(); !st) return st;
  }
  // Declared outside the block because data may point into it until the write below is done.
  std::string joined;
  if (midLine_ && !data.empty()) {
    joined.reserve(data.size() + 1);
    joined.append("\n").append(data);
    data = joined;
  }
  size_t written = 0;
  auto st = platform::WriteFdContent(fd_, data, opts_.path, &written);
  // Bytes from a failed write count too, since they are in the file.
  size_ += static_cast<int64_t>(written);
  // Only a write that got in in part leaves a line cut; one that got in
  // whole is what the caller wrote.
  if (st) {
    midLine_ = false;
  } else if (written > 0) {
    // written indexes data with any newline put in front: if only that newline got in, the file is
    // at a line start again.
    midLine_ = data[written - 1] != '\n';
  }
  return st;
}

Status RotatingFile::rotateLocked() {
  // Closed before the rename, as some systems refuse to rename an open file.
  fd_.Reset();
  auto [stem, ext] = logFileNameParts(platform::HostPathRules(), opts_.path);
  const std::string dir = platform::DirPath(opts_.path);
  // A name that is taken (two rotations in one microsecond) moves on by a
  // microsecond, so names keep sorting in rotation order.
  auto t = now();
  std::string backup;
  for (int i = 0; i < 1000; ++i, t += std::chrono::microseconds(1)) {
    backup = platform::JoinPath({dir, stem + "-" + stamp(t) + ext});
    // The .gz name is checked too, because a compressed backup no longer exists under its plain
    // name.
    if (!platform::Lstat(backup) && !platform::Lstat(backup + ".gz")) break;
  }
  bool moved = platform::Rename(opts_.path, backup).has_value();
  // If the rename failed, this reopens the same file at its old size, so logging goes on and the
  // next write over the limit tries again.
  auto st = openLocked();
  // Compression runs with mu_ held, so other writers wait for it. Its failure does not reach the
  // caller, who gets only the result of reopening.
  if (moved && opts_.compress) gzipFile(backup);
  pruneLocked();
  return st;
}

std::vector<RotatingFile::Backup> RotatingFile::backupsLocked() const {
  auto [stem, ext] = logFileNameParts(platform::HostPathRules(), opts_.path);
  const std::string dir = platform::DirPath(opts_.path);
  std::vector<Backup> out;
  auto names = platform::ReadDirNames(dir);
  if (!names) return out;
  const std::string prefix = stem + "-";
  for (const std::string& n : *names) {
    if (!n.starts_with(prefix)) continue;
    std::string rest = n.substr(prefix.size());
    // The .gz form goes first because with no extension the second suffix is empty and matches
    // every name, which would leave ".gz" on the stamp.
    for (const std::string& suffix : {ext + ".gz", ext}) {
      if (rest.size() > suffix.size() && rest.ends_with(suffix)) {
        std::chrono::system_clock::time_point t;
        // Names that do not parse are skipped, which keeps pruning away from other files that
        // share the prefix.
        if (parseStamp(rest.substr(0, rest.size() - suffix.size()), t)) out.push_back({platform::JoinPath({dir, n}), t});
        break;
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.time < b.time; });
  return out;
}

std::vector<std::string> RotatingFile::Backups() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& b : backupsLocked()) out.push_back(b.path);
  return out;
}

void RotatingFile::pruneLocked() {
  std::vector<Backup> backups = backupsLocked();  // oldest first
  const auto cutoff = now() - opts_.maxAge;
  // Zero or less keeps no backups, whereas a maxAge of zero turns the age test off.
  size_t keep = opts_.maxBackups > 0 ? static_cast<size_t>(opts_.maxBackups) : 0;
  for (size_t i = 0; i < backups.size(); ++i) {
    // With 5 backups and keep 3, indexes 0 and 1 go (5 and 4 exceed 3) and the newest three stay.
    bool tooMany = backups.size() - i > keep;
    bool tooOld = opts_.maxAge.count() > 0 && backups[i].time < cutoff;
    if (tooMany || tooOld) (void)platform::Remove(backups[i].path);
  }
}

// May be called repeatedly, and the destructor calls it as well. A Write after it fails.
void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  fd_.Reset();
}

}  // namespace kelm::daemon
