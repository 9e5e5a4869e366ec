/*
 * Reads ZIP archives held in memory. Open finds the end record by searching backwards, follows it
 * to the central directory and turns that into a list of entries, with zip64 values put in where
 * the 32-bit fields are full. OpenEntry and Read take such an entry, find its bytes through the
 * local header and either check that it can be read or return its contents. Offsets, sizes and
 * counts come from the archive itself, so they are compared with the available bytes before use.
 */
#include "cli/skills/zip_reader.h"

#include <zlib.h>

#include <algorithm>

namespace kelm::cli {

namespace {

constexpr uint32_t kEOCDSig = 0x06054b50;
constexpr uint32_t kZip64EOCDSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEOCDSize = 22;
constexpr size_t kMaxComment = 0xffff;

// Reads little-endian whatever the host's byte order. The uint8_t casts stop a char of 0x80 or
// above from being sign-extended into the upper byte. There is no range check: callers make sure
// that the bytes exist.
uint16_t U16(std::string_view b, size_t at) {
  return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t at) { return uint32_t(U16(b, at)) | uint32_t(U16(b, at + 2)) << 16; }
uint64_t U64(std::string_view b, size_t at) { return uint64_t(U32(b, at)) | uint64_t(U32(b, at + 4)) << 32; }

Error Malformed(std::string_view what) { return Errorf("zip: not a valid zip file ({})", what); }

// Fills 0xFFFFFFFF fields from the zip64 extra field, in the fixed order.
Status ApplyZip64Extra(std::string_view extra, ZipEntry& e, bool compressedMax, bool uncompressedMax,
                       bool offsetMax) {
  // The extra data is a chain of blocks: a two-byte id, a two-byte length, then that many bytes.
  // Unknown ids are stepped over.
  size_t i = 0;
  while (i + 4 <= extra.size()) {
    uint16_t id = U16(extra, i);
    uint16_t len = U16(extra, i + 2);
    if (i + 4 + len > extra.size()) return Fail(Malformed("extra field"));
    if (id == 0x0001) {
      std::string_view f = extra.substr(i + 4, len);
      size_t at = 0;
      auto take = [&](uint64_t& out) -> bool {
        if (at + 8 > f.size()) return false;
        out = U64(f, at);
        at += 8;
        return true;
      };
      // A value is present just for the fields that were full, so the flags decide what the next 8
      // bytes mean. If the offset alone was full, it is the first value in the block.
      if (uncompressedMax && !take(e.uncompressedSize)) return Fail(Malformed("zip64 field"));
      if (compressedMax && !take(e.compressedSize)) return Fail(Malformed("zip64 field"));
      if (offsetMax && !take(e.localHeaderOffset)) return Fail(Malformed("zip64 field"));
      return {};
    }
    i += 4 + size_t(len);
  }
  // Without a zip64 block the fields keep their 32-bit values, even 0xffffffff.
  return {};
}

}  // namespace

Result<ZipReader> ZipReader::Open(std::string_view archive) {
  if (archive.size() < kEOCDSize) return Fail(Malformed("too short"));
  // The end record sits at the end, behind a comment of at most 64 KiB.
  size_t lowest = archive.size() > kEOCDSize + kMaxComment ? archive.size() - kEOCDSize - kMaxComment : 0;
  size_t eocd = std::string_view::npos;
  // The decrement happens in the condition, so the body first sees size - 22 and last sees lowest.
  // With 100 bytes it runs from 78 down to 0 without an unsigned index going below zero.
  for (size_t at = archive.size() - kEOCDSize + 1; at-- > lowest;) {
    // The comment length must lead exactly to the end of the archive, which passes over signature
    // bytes that merely occur inside a comment.
    if (U32(archive, at) == kEOCDSig && at + kEOCDSize + U16(archive, at + 20) == archive.size()) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string_view::npos) return Fail(Malformed("no end of central directory"));

  uint64_t count = U16(archive, eocd + 10);
  uint64_t dirSize = U32(archive, eocd + 12);
  uint64_t dirOffset = U32(archive, eocd + 16);
  // One full field is enough to look for the zip64 locator, which takes the 20 bytes before the
  // end record. If found, its record replaces the three values together; if not, they stand as
  // read.
  if ((count == 0xffff || dirSize == 0xffffffff || dirOffset == 0xffffffff) && eocd >= 20 &&
      U32(archive, eocd - 20) == kZip64LocatorSig) {
    uint64_t rec = U64(archive, eocd - 20 + 8);
    // Offsets are 64-bit and forged ones would wrap an addition: compare
    // against what is left instead.
    if (rec > archive.size() || archive.size() - rec < 56 || U32(archive, size_t(rec)) != kZip64EOCDSig) {
      return Fail(Malformed("zip64 end record"));
    }
    count = U64(archive, size_t(rec) + 32);
    dirSize = U64(archive, size_t(rec) + 40);
    dirOffset = U64(archive, size_t(rec) + 48);
  }
  // The first comparison keeps the subtraction in the second from wrapping.
  if (dirOffset > archive.size() || dirSize > archive.size() - dirOffset) {
    return Fail(Malformed("central directory out of range"));
  }
  // Each entry takes at least 46 bytes, which bounds what a forged count can ask for.
  if (count > dirSize / 46) return Fail(Malformed("entry count"));

  ZipReader r;
  r.archive_ = archive;
  r.entries_.reserve(size_t(count));
  std::string_view dir = archive.substr(size_t(dirOffset), size_t(dirSize));
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > dir.size() || U32(dir, at) != kCentralSig) return Fail(Malformed("central directory entry"));
    ZipEntry e;
    e.madeBy = uint8_t(U16(dir, at + 4) >> 8);
    e.method = U16(dir, at + 10);
    e.crc32 = U32(dir, at + 16);
    e.compressedSize = U32(dir, at + 20);
    e.uncompressedSize = U32(dir, at + 24);
    size_t nameLen = U16(dir, at + 28), extraLen = U16(dir, at + 30), commentLen = U16(dir, at + 32);
    e.externalAttrs = U32(dir, at + 38);
    e.localHeaderOffset = U32(dir, at + 42);
    if (at + 46 + nameLen + extraLen + commentLen > dir.size()) return Fail(Malformed("central directory entry"));
    e.name = std::string(dir.substr(at + 46, nameLen));
    // The flags are worked out from the 32-bit values before the call, which then overwrites those
    // same fields in e.
    if (auto st = ApplyZip64Extra(dir.substr(at + 46 + nameLen, extraLen), e, e.compressedSize == 0xffffffff,
                                  e.uncompressedSize == 0xffffffff, e.localHeaderOffset == 0xffffffff);
        !st) {
      return Fail(st.error());
    }
    r.entries_.push_back(std::move(e));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return r;
}

Result<std::string_view> ZipReader::storedData(const ZipEntry& e) const {
  const uint64_t off = e.localHeaderOffset;
  // A zip64 offset may be anything up to 2^64-1: off + 30 could wrap.
  if (off > archive_.size() || archive_.size() - off < 30 || U32(archive_, size_t(off)) != kLocalSig) {
    return Fail(Malformed("local header"));
  }
  // The name and extra lengths come from the local header because they may differ from those in
  // the central directory; the data size comes from the entry. With offset 0, a 5-byte name and no
  // extra data, the contents start at 35.
  uint64_t dataAt = off + 30 + U16(archive_, size_t(off) + 26) + U16(archive_, size_t(off) + 28);
  if (dataAt > archive_.size() || e.compressedSize > archive_.size() - dataAt) {
    return Fail(Malformed("entry data out of range"));
  }
  return archive_.substr(size_t(dataAt), size_t(e.compressedSize));
}

// Checks the location and the method without decompressing, so Read can still fail later on
// corrupt data, a wrong size or a wrong checksum.
Status ZipReader::OpenEntry(const ZipEntry& e) const {
  if (auto data = storedData(e); !data) return Fail(data.error());
  if (e.method != 0 && e.method != 8) {
    return Fail(Errorf("zip: entry {}: unsupported compression method {}", e.name, e.method));
  }
  return {};
}

Result<std::string> ZipReader::Read(const ZipEntry& e, uint64_t limit) const {
  // Tests the declared size before anything is allocated, which also bounds the reserve below. The
  // declared size may be too small, so the inflate loop counts the real output as well.
  if (e.uncompressedSize > limit) {
    return Fail(Errorf("zip: entry {} is larger than {} bytes", e.name, limit));
  }
  auto stored = storedData(e);
  if (!stored) return Fail(stored.error());
  std::string_view data = *stored;

  std::string out;
  if (e.method == 0) {
    out.assign(data);
  } else if (e.method == 8) {
    z_stream zs{};
    // Negative window bits select raw deflate data, since ZIP entries carry no zlib header or
    // trailer. From here on, each way out has to call inflateEnd to free the stream's state.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Fail(Errorf("zip: inflate init failed"));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(std::min<size_t>(data.size(), UINT32_MAX));
    out.reserve(size_t(e.uncompressedSize));
    char buf[1 << 16];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&zs);
        return Fail(Errorf("zip: entry {}: corrupt deflate data", e.name));
      }
      out.append(buf, sizeof buf - zs.avail_out);
      // Checked after each buffer, so the output passes the limit by at most 64 KiB before the
      // loop stops.
      if (out.size() > limit) {
        inflateEnd(&zs);
        return Fail(Errorf("zip: entry {} is larger than {} bytes", e.name, limit));
      }
      // Input used up with room left in the buffer means inflate wants more data than there is. If
      // the buffer is full, output may still be pending, so the loop goes round again.
      if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
        inflateEnd(&zs);
        return Fail(Errorf("zip: entry {}: truncated deflate data", e.name));
      }
    }
    inflateEnd(&zs);
  } else {
    return Fail(Errorf("zip: entry {}: unsupported compression method {}", e.name, e.method));
  }
  // Applies to both methods: a stored entry whose length differs from the declared size is refused
  // here, before the checksum is computed.
  if (out.size() != e.uncompressedSize) return Fail(Errorf("zip: entry {}: size mismatch", e.name));
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(out.data()), out.size());
  if (uint32_t(crc) != e.crc32) return Fail(Errorf("zip: entry {}: checksum error", e.name));
  return out;
}

}  // namespace kelm::cli
