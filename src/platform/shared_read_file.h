#pragma once
// A file opened for reading while other processes go on writing, renaming,
// truncating and deleting it: log tails read files a running daemon owns.
// POSIX needs nothing special for that; Windows opens with read, write and
// delete sharing so the writer's rotation never fails because of a reader.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/rooted_dir.h"

namespace kelm::platform {

// Move-only; closes on destruction. Requires external synchronisation (one
// file position).
class SharedReadFile {
 public:
  SharedReadFile() = default;
  SharedReadFile(SharedReadFile&& o) noexcept;
  SharedReadFile& operator=(SharedReadFile&& o) noexcept;
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;
  ~SharedReadFile();

  // Opens an existing file for reading (close-on-exec, never inherited).
  // Errors: a PathError "open PATH: …" (IsNotExist for a missing file).
  static Result<SharedReadFile> Open(const std::string& path);

  // The size of the open file now (it follows the file, not the path).
  Result<int64_t> Size() const;
  // What the open file is now: identity (volume and file id, to tell it from
  // a file put in its place under the same name; SameFile compares them),
  // size, type and modification time. Errors: "stat PATH: …".
  Result<FileInfo> Stat() const;
  // Moves the read position to offset bytes from the start.
  Status Seek(int64_t offset);
  // Reads up to n bytes at the position; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  // Reads up to n bytes from offset without moving the position (Windows
  // moves it; callers that mix both Seek first).
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset);

  bool IsOpen() const { return handle_ != kInvalid; }
  const std::string& Name() const { return name_; }
  void Close();

 private:
  static constexpr intptr_t kInvalid = -1;
  SharedReadFile(intptr_t h, std::string name) : handle_(h), name_(std::move(name)) {}
  intptr_t handle_ = kInvalid;  // a descriptor (POSIX) or a HANDLE (Windows)
  std::string name_;
};

}  // namespace kelm::platform
