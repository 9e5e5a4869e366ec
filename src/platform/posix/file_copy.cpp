/*
 * Copies regular files through descriptors, either in one call that also creates the destination
 * or in separate steps for callers that hold the handles themselves. Sources are opened
 * non-blocking and then checked with fstat on the open descriptor, so the object checked is the
 * one that is read. Reads and writes retry after an interruption, and short writes are continued.
 * Fd owns the descriptors, so early returns close them.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/pipe.h"

namespace kelm::platform {

// The CopyStep in a failure tells the caller what is on disk: after kOpenSource or kCreateDest
// this call has made no file, while after kCopy dst exists with part of the data and is left for
// the caller to deal with. The process umask applies to perm.
std::expected<void, CopyFailure> CopyToNewFile(const std::string& src, const std::string& dst, std::uint32_t perm) {
  auto fail = [](CopyStep step, Error err) { return std::unexpected(CopyFailure{step, std::move(err)}); };
  // Non-blocking so that opening a FIFO returns at once; it is refused below.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return fail(CopyStep::kOpenSource, MakePathError("open", src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(CopyStep::kOpenSource, MakePathError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return fail(CopyStep::kOpenSource, Error::New("not a regular file"));

  // O_CREAT | O_EXCL fails on anything there, a dangling link included.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm)));
  if (!out.valid()) return fail(CopyStep::kCreateDest, MakePathError("open", dst, errno));

  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(CopyStep::kCopy, MakePathError("read", src, errno));
    }
    if (n == 0) break;
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next round sends
    // the remaining 25536 from buf + 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(CopyStep::kCopy, MakePathError("write", dst, errno));
      }
      off += w;
    }
  }
  return {};
}

}  // namespace kelm::platform

namespace kelm::platform {

// The caller owns the returned descriptor, which stays in non-blocking mode; that is why the read
// loops here also retry on EAGAIN.
Result<Fd> OpenRegularFileForRead(const std::string& src) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return Fail(MakePathError("open", src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(MakePathError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("not a regular file"));
  return in;
}

// Copies from the current offset of src to its end and closes neither descriptor. The names serve
// only for error messages.
Status CopyFdContent(const Fd& src, const std::string& srcName, const Fd& dst, const std::string& dstName) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(MakePathError("read", srcName, errno));
    }
    if (n == 0) return {};
    if (auto st = WriteFdContent(dst, std::string_view(buf, static_cast<size_t>(n)), dstName); !st) return st;
  }
}

// Makes one successful read, which may return fewer than n bytes; with n above zero, a result of 0
// means end of file.
Result<size_t> ReadFdContent(const Fd& fd, char* buf, size_t n, const std::string& name) {
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    // The descriptor may have been opened non-blocking; a regular file never
    // asks to wait, but the loop stays correct if one does.
    if (errno != EINTR && errno != EAGAIN) return Fail(MakePathError("read", name, errno));
  }
}

// If written is given, it is updated after each write, so it holds the number of bytes that went
// out even when a later write fails.
Status WriteFdContent(const Fd& fd, std::string_view data, const std::string& name, size_t* written) {
  size_t done = 0;
  if (written != nullptr) *written = 0;
  while (!data.empty()) {
    ssize_t w = ::write(fd.get(), data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(MakePathError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
    done += static_cast<size_t>(w);
    if (written != nullptr) *written = done;
  }
  return {};
}

// Release comes first so that the destructor of fd cannot close the same number again. An Fd that
// is already empty counts as success.
Status CloseFd(Fd& fd, const std::string& name) {
  int raw = fd.Release();
  if (raw < 0) return {};
  // POSIX leaves the descriptor closed after EINTR on Linux; retrying could
  // close a descriptor another thread has just been given.
  if (::close(raw) != 0 && errno != EINTR) return Fail(MakePathError("close", name, errno));
  return {};
}

}  // namespace kelm::platform
