#include "daemon/log_rotator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/path_rules.h"

namespace kelm::daemon {

namespace {

// "2026-12-14T17-52-30.123456": sorts like the time it names.
std::string stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch());
  auto day = floor<days>(us);
  year_month_day ymd{sys_days{day}};
  auto rest = us - day;
  int64_t r = rest.count();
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
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%6ld%c", &y, &mo, &d, &h, &mi, &sec, &us, &tail) != 7) {
    return false;
  }
  using namespace std::chrono;
  sys_days day = year_month_day{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
  out = system_clock::time_point(duration_cast<system_clock::duration>(
      day.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} + microseconds{us}));
  return true;
}

Status writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(platform::ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// src → src + ".gz" through a temporary name, then src removed. On failure
// the uncompressed backup stays, which loses nothing.
void gzipFile(const std::string& src) {
  const std::string dst = src + ".gz";
  const std::string tmp = dst + ".tmp";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  gzFile out = ::gzopen(tmp.c_str(), "wb");
  if (!out) {
    ::close(in);
    return;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(out, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (::gzclose(out) != Z_OK) ok = false;
  if (ok && ::rename(tmp.c_str(), dst.c_str()) == 0) {
    ::unlink(src.c_str());
  } else {
    ::unlink(tmp.c_str());
  }
}

}  // namespace

std::pair<std::string, std::string> logFileNameParts(const platform::PathRules& rules, std::string_view path) {
  std::string base = platform::BaseName(rules, path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(RotatingFileOptions options) {
  std::shared_ptr<RotatingFile> f(new RotatingFile(std::move(options)));
  std::lock_guard lock(f->mu_);
  if (auto st = f->openLocked(); !st) return Fail(st.error());
  return f;
}

RotatingFile::~RotatingFile() { Close(); }

std::chrono::system_clock::time_point RotatingFile::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

Status RotatingFile::openLocked() {
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(platform::MakePathError("open", opts_.path, errno));
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  return {};
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return Fail(Errorf("write {}: file already closed", opts_.path));
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > opts_.maxBytes) {
    if (auto st = rotateLocked(); !st) return st;
  }
  if (auto st = writeAllFd(fd_, data); !st) return Fail(Wrapf(st.error(), "write {}", opts_.path));
  size_ += static_cast<int64_t>(data.size());
  return {};
}

Status RotatingFile::rotateLocked() {
  ::close(fd_);
  fd_ = -1;
  auto [stem, ext] = logFileNameParts(platform::HostPathRules(), opts_.path);
  const std::string dir = platform::DirPath(opts_.path);
  // A name that is taken (two rotations in one microsecond) moves on by a
  // microsecond, so names keep sorting in rotation order.
  auto t = now();
  std::string backup;
  for (int i = 0; i < 1000; ++i, t += std::chrono::microseconds(1)) {
    backup = platform::JoinPath({dir, stem + "-" + stamp(t) + ext});
    struct stat st {};
    if (::stat(backup.c_str(), &st) != 0 && ::stat((backup + ".gz").c_str(), &st) != 0) break;
  }
  bool moved = ::rename(opts_.path.c_str(), backup.c_str()) == 0;
  auto st = openLocked();
  if (moved && opts_.compress) gzipFile(backup);
  pruneLocked();
  return st;
}

std::vector<RotatingFile::Backup> RotatingFile::backupsLocked() const {
  auto [stem, ext] = logFileNameParts(platform::HostPathRules(), opts_.path);
  const std::string dir = platform::DirPath(opts_.path);
  std::vector<Backup> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  const std::string prefix = stem + "-";
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!n.starts_with(prefix)) continue;
    std::string rest = n.substr(prefix.size());
    for (const std::string& suffix : {ext + ".gz", ext}) {
      if (rest.size() > suffix.size() && rest.ends_with(suffix)) {
        std::chrono::system_clock::time_point t;
        if (parseStamp(rest.substr(0, rest.size() - suffix.size()), t)) out.push_back({platform::JoinPath({dir, n}), t});
        break;
      }
    }
  }
  ::closedir(d);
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
  size_t keep = opts_.maxBackups > 0 ? static_cast<size_t>(opts_.maxBackups) : 0;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool tooMany = backups.size() - i > keep;
    bool tooOld = opts_.maxAge.count() > 0 && backups[i].time < cutoff;
    if (tooMany || tooOld) ::unlink(backups[i].path.c_str());
  }
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kelm::daemon
