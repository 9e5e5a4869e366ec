/*
 * Wraps a read-only descriptor in a movable object that owns and closes it. Read and Seek share
 * the descriptor's file position, while ReadAt takes its own offset and leaves that position
 * alone. Size and Stat ask the descriptor and not the path, so they keep describing the opened
 * file after a rename or removal. Failed system calls come back as errors carrying the name kept
 * beside the descriptor.
 */
#include "platform/shared_read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fs.h"

namespace kelm::platform {

SharedReadFile::SharedReadFile(SharedReadFile&& o) noexcept
    : handle_(std::exchange(o.handle_, kInvalid)), name_(std::move(o.name_)) {}

SharedReadFile& SharedReadFile::operator=(SharedReadFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far would leak if it were not closed first; the self check keeps this
    // from closing the one being moved.
    Close();
    handle_ = std::exchange(o.handle_, kInvalid);
    name_ = std::move(o.name_);
  }
  return *this;
}

SharedReadFile::~SharedReadFile() { Close(); }

void SharedReadFile::Close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  // Makes a second Close do nothing; by then the number may belong to another open file.
  handle_ = kInvalid;
}

Result<SharedReadFile> SharedReadFile::Open(const std::string& path) {
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  return SharedReadFile(fd, path);
}

Result<int64_t> SharedReadFile::Size() const {
  struct stat sb;
  if (::fstat(static_cast<int>(handle_), &sb) != 0) return Fail(MakePathError("stat", name_, errno));
  return static_cast<int64_t>(sb.st_size);
}

Result<FileInfo> SharedReadFile::Stat() const {
  struct stat sb;
  if (::fstat(static_cast<int>(handle_), &sb) != 0) return Fail(MakePathError("stat", name_, errno));
  FileInfo fi;
  fi.dev = static_cast<std::uint64_t>(sb.st_dev);
  fi.ino = static_cast<std::uint64_t>(sb.st_ino);
  fi.mode = sb.st_mode;
  fi.size = static_cast<std::int64_t>(sb.st_size);
  fi.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
  return fi;
}

Status SharedReadFile::Seek(int64_t offset) {
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail(MakePathError("seek", name_, errno));
  }
  return {};
}

// Returns 0 at the end of the file and may return fewer than n bytes before it.
Result<size_t> SharedReadFile::Read(char* buf, size_t n) {
  ssize_t r;
  while ((r = ::read(static_cast<int>(handle_), buf, n)) < 0 && errno == EINTR) {
  }
  if (r < 0) return Fail(MakePathError("read", name_, errno));
  return static_cast<size_t>(r);
}

Result<size_t> SharedReadFile::ReadAt(char* buf, size_t n, int64_t offset) {
  ssize_t r;
  while ((r = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
  }
  if (r < 0) return Fail(MakePathError("read", name_, errno));
  return static_cast<size_t>(r);
}

}  // namespace kelm::platform
