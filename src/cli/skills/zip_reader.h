#pragma once
// A small reader for zip archives held in memory: the central directory, and
// stored or deflated entries checked against their CRC-32. Enough for release
// archives, and far cheaper at program start than linking a zip library that
// drags its own crypto library into every run.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm::cli {

struct ZipEntry {
  std::string name;
  uint16_t method = 0;           // 0 stored, 8 deflated
  uint8_t madeBy = 0;            // host system that wrote the entry (3 = Unix)
  uint32_t externalAttrs = 0;    // Unix mode in the high 16 bits when madeBy is 3
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
};

inline constexpr uint8_t kZipMadeByUnix = 3;

class ZipReader {
 public:
  // Reads the central directory of archive, which must outlive the reader.
  static Result<ZipReader> Open(std::string_view archive);

  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // Checks that the entry can be read: its local header is in place, its
  // data lies inside the archive and its compression method is supported.
  // Read makes the same checks; this tells a damaged or unsupported entry
  // apart from damaged data before any of it is read.
  Status OpenEntry(const ZipEntry& entry) const;
  // The entry's content, refused when it would be larger than limit.
  Result<std::string> Read(const ZipEntry& entry, uint64_t limit) const;

 private:
  // The entry's stored (possibly compressed) bytes, after the local header.
  Result<std::string_view> storedData(const ZipEntry& entry) const;

  std::string_view archive_;
  std::vector<ZipEntry> entries_;
};

}  // namespace kelm::cli
