#pragma once
// Copying a file into a new file that must not exist yet: the copy never
// writes through anything already at the destination (a file, a link, a
// dangling link), and a source that is not a regular file is refused
// before it is read (a FIFO planted there would block the reader forever).
//
// Safe for concurrent use; the caller decides what to do with a partial
// destination left by a failed copy.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/pipe.h"

namespace kelm::platform {

// The step of CopyToNewFile that failed, so callers can word their errors.
enum class CopyStep {
  kOpenSource,  // src cannot be opened or is not a regular file
  kCreateDest,  // dst exists (EEXIST) or cannot be created; nothing written
  kCopy,        // reading src or writing dst failed; dst holds a part
};

struct CopyFailure {
  CopyStep step;
  Error err;  // a PathError, or "not a regular file" for the source
};

// Copies the content of src (links in src followed) to a new file dst,
// created exclusively with perm (before the umask), close-on-exec.
std::expected<void, CopyFailure> CopyToNewFile(const std::string& src, const std::string& dst, std::uint32_t perm);

}  // namespace kelm::platform

// ---- the same steps one at a time, for copies into a rooted handle ----

namespace kelm::platform {

// Opens src for reading (links followed), close-on-exec, and refuses it
// unless it is a regular file ("not a regular file"), without blocking on a
// FIFO. Errors: a PathError ("open <src>: …", "stat <src>: …") or that
// refusal.
Result<Fd> OpenRegularFileForRead(const std::string& src);

// Copies everything from src's current position to dst's. srcName and
// dstName name the files in errors ("read <srcName>: …", "write <dstName>:
// …"); a failure leaves what was written in dst.
Status CopyFdContent(const Fd& src, const std::string& srcName, const Fd& dst, const std::string& dstName);

// Reads up to n bytes from fd (as OpenRegularFileForRead gave it) at its
// current position; 0 at the end of the file. name names the file in errors
// ("read <name>: …").
Result<size_t> ReadFdContent(const Fd& fd, char* buf, size_t n, const std::string& name);

// Writes all of data to fd at its current position: a descriptor on POSIX,
// the handle a RootedDir or this header's calls gave on Windows (never a C
// runtime descriptor there). name names the file in errors ("write <name>:
// …"); a failure leaves what was written. When written is given it is set
// to the number of bytes of data that got in, on failure too.
Status WriteFdContent(const Fd& fd, std::string_view data, const std::string& name, size_t* written = nullptr);

// Closes fd and reports what the system says about it: on some file systems
// a failed write only shows here. The descriptor is gone either way.
// Errors: "close <name>: …".
Status CloseFd(Fd& fd, const std::string& name);

}  // namespace kelm::platform
