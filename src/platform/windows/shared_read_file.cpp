/*
 * Reads an existing file through one owned Win32 handle, kept as an integer with kInvalid meaning
 * none. Open produces the object; moves hand the handle over, and Close or the destructor releases
 * it. Seek and Read work through the handle's own file position, while ReadAt names its offset per
 * call. Failures carry the Win32 error code and the path given to Open.
 */
#include "platform/shared_read_file.h"

#include <windows.h>

#include <utility>

#include "platform/fs.h"
#include "platform/windows/file_info.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

namespace {
HANDLE sharedHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

// The source is left at kInvalid, so its destructor closes nothing.
SharedReadFile::SharedReadFile(SharedReadFile&& o) noexcept
    : handle_(std::exchange(o.handle_, kInvalid)), name_(std::move(o.name_)) {}

SharedReadFile& SharedReadFile::operator=(SharedReadFile&& o) noexcept {
  // Without this test a self-move would close the handle it is meant to keep.
  if (this != &o) {
    Close();
    handle_ = std::exchange(o.handle_, kInvalid);
    name_ = std::move(o.name_);
  }
  return *this;
}

SharedReadFile::~SharedReadFile() { Close(); }

void SharedReadFile::Close() {
  if (handle_ != kInvalid) CloseHandle(sharedHandle(handle_));
  // Makes a repeated Close, or the destructor after it, do nothing.
  handle_ = kInvalid;
}

Result<SharedReadFile> SharedReadFile::Open(const std::string& path) {
  // Read, write and delete sharing: the daemon keeps appending to, rotating
  // and removing its log while it is read here.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(MakePathError("open", path, int(GetLastError())));
  return SharedReadFile(reinterpret_cast<intptr_t>(h), path);
}

Result<int64_t> SharedReadFile::Size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(sharedHandle(handle_), &size)) return Fail(MakePathError("stat", name_, int(GetLastError())));
  return static_cast<int64_t>(size.QuadPart);
}

Result<FileInfo> SharedReadFile::Stat() const {
  return FileInfoOfHandle(sharedHandle(handle_), name_, "stat", false);
}

Status SharedReadFile::Seek(int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (!SetFilePointerEx(sharedHandle(handle_), to, nullptr, FILE_BEGIN)) {
    return Fail(MakePathError("seek", name_, int(GetLastError())));
  }
  return {};
}

Result<size_t> SharedReadFile::Read(char* buf, size_t n) {
  DWORD got = 0;
  // A DWORD holds 32 bits: an uncapped n of 0x100000000 would become 0 and look like end of file.
  // Larger requests therefore come back short, and callers must loop.
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(sharedHandle(handle_), buf, want, &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return size_t(0);
    return Fail(MakePathError("read", name_, int(e)));
  }
  return static_cast<size_t>(got);
}

// The handle is synchronous, so this call blocks and also moves the file position: a later Read
// continues after these bytes.
Result<size_t> SharedReadFile::ReadAt(char* buf, size_t n, int64_t offset) {
  OVERLAPPED ov{};
  // Offset 0x100000010 splits into Offset 0x10 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(sharedHandle(handle_), buf, want, &got, &ov)) {
    DWORD e = GetLastError();
    // With an OVERLAPPED, starting at or past the end fails with this code; it becomes 0 bytes, as
    // in Read.
    if (e == ERROR_HANDLE_EOF) return size_t(0);
    return Fail(MakePathError("read", name_, int(e)));
  }
  return static_cast<size_t>(got);
}

}  // namespace kelm::platform
