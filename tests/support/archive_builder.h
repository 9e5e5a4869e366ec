#pragma once
// Builds zip and gzip-compressed tar archives in memory for tests of code
// that unpacks release archives. Header-only on purpose: only test programs
// whose module already links zlib include it, so the shared test support
// library does not have to.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::test {

struct ArchiveEntry {
  enum Kind { kFile, kDir, kSymlink };
  std::string name;
  std::string content;  // the link target for kSymlink
  Kind kind = kFile;
  unsigned mode = 0755;
};

namespace archive_detail {

// width - 1 octal digits and a NUL, as tar writes numbers.
inline void putOctal(char* field, size_t width, unsigned long long v) {
  for (size_t i = width - 1; i-- > 0; v >>= 3) field[i] = char('0' + (v & 7));
  field[width - 1] = '\0';
}

inline std::string tarHeader(std::string_view name, char type, size_t size, unsigned mode,
                             std::string_view link = {}) {
  std::string h(512, '\0');
  // copy_n rather than memcpy: an empty view may carry a null pointer, which
  // memcpy must never be given, even for zero bytes.
  std::copy_n(name.data(), std::min<size_t>(name.size(), 100), h.data());
  putOctal(h.data() + 100, 8, mode);
  putOctal(h.data() + 108, 8, 0);
  putOctal(h.data() + 116, 8, 0);
  putOctal(h.data() + 124, 12, size);
  putOctal(h.data() + 136, 12, 0);
  h[156] = type;
  std::copy_n(link.data(), std::min<size_t>(link.size(), 100), h.data() + 157);
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  putOctal(h.data() + 148, 7, sum);
  return h;
}

inline void putData(std::string& tar, std::string_view data) {
  tar.append(data);
  tar.append((512 - data.size() % 512) % 512, '\0');
}

inline void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

inline std::string rawDeflate(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, uLong(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace archive_detail

// A zip archive as common tools write it: files deflated when that makes
// them smaller, directories and links stored, Unix modes in the external
// attributes.
inline std::string MakeZip(const std::vector<ArchiveEntry>& entries) {
  using namespace archive_detail;
  std::string out, central;
  for (const ArchiveEntry& e : entries) {
    std::string name = e.name;
    if (e.kind == ArchiveEntry::kDir && !name.ends_with('/')) name += '/';
    // Deflated when that saves space, stored otherwise, as zip tools do.
    std::string packed = e.kind == ArchiveEntry::kFile ? rawDeflate(e.content) : std::string();
    const bool deflated = e.kind == ArchiveEntry::kFile && packed.size() < e.content.size();
    const std::string& data = deflated ? packed : e.content;
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), uInt(e.content.size())));
    const uint32_t offset = uint32_t(out.size());
    const uint16_t method = deflated ? 8 : 0;
    // Local file header.
    le(out, 0x04034b50, 4); le(out, 20, 2); le(out, 0x0800, 2); le(out, method, 2);
    le(out, 0, 4);  // time and date
    le(out, crc, 4); le(out, data.size(), 4); le(out, e.content.size(), 4);
    le(out, name.size(), 2); le(out, 0, 2);
    out += name;
    out += data;
    // Its central directory record.
    unsigned type = e.kind == ArchiveEntry::kDir ? 0040000u : e.kind == ArchiveEntry::kSymlink ? 0120000u : 0100000u;
    le(central, 0x02014b50, 4); le(central, (3u << 8) | 20u, 2); le(central, 20, 2); le(central, 0x0800, 2);
    le(central, method, 2); le(central, 0, 4);
    le(central, crc, 4); le(central, data.size(), 4); le(central, e.content.size(), 4);
    le(central, name.size(), 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 2);
    le(central, (type | e.mode) << 16, 4); le(central, offset, 4);
    central += name;
  }
  const uint32_t cd_offset = uint32_t(out.size());
  out += central;
  le(out, 0x06054b50, 4); le(out, 0, 2); le(out, 0, 2);
  le(out, entries.size(), 2); le(out, entries.size(), 2);
  le(out, central.size(), 4); le(out, cd_offset, 4); le(out, 0, 2);
  return out;
}

// The plain tar stream; names over 100 bytes get a GNU long-name record.
inline std::string MakeTar(const std::vector<ArchiveEntry>& entries) {
  using namespace archive_detail;
  std::string tar;
  for (const ArchiveEntry& e : entries) {
    std::string name = e.name;
    if (e.kind == ArchiveEntry::kDir && !name.ends_with('/')) name += '/';
    if (name.size() > 100) {
      tar += tarHeader("././@LongLink", 'L', name.size() + 1, 0644);
      putData(tar, name + '\0');
    }
    switch (e.kind) {
      case ArchiveEntry::kFile:
        tar += tarHeader(name, '0', e.content.size(), e.mode);
        putData(tar, e.content);
        break;
      case ArchiveEntry::kDir:
        tar += tarHeader(name, '5', 0, e.mode);
        break;
      case ArchiveEntry::kSymlink:
        tar += tarHeader(name, '2', 0, 0777, e.content);
        break;
    }
  }
  tar.append(1024, '\0');
  return tar;
}

// level: zlib's 0 (store) to 9; large inputs build fastest at 1.
inline std::string Gzip(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, uLong(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string MakeTarGz(const std::vector<ArchiveEntry>& entries, int level = Z_DEFAULT_COMPRESSION) {
  return Gzip(MakeTar(entries), level);
}

// A gzip-compressed tar archive holding one regular file of size zero bytes,
// deflated piece by piece so that neither the tar nor the file is ever held:
// a few hundred kilobytes that unpack to hundreds of megabytes.
inline std::string GzipOfZeroEntry(std::string_view name, uint64_t size) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out;
  std::string buf(1 << 16, '\0');
  auto feed = [&](const char* data, size_t n, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = uInt(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = uInt(buf.size());
      deflate(&zs, flush);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  std::string header = archive_detail::tarHeader(name, '0', size_t(size), 0755);
  feed(header.data(), header.size(), Z_NO_FLUSH);
  const std::string zeros(1 << 20, '\0');
  for (uint64_t left = size; left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
    feed(zeros.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  const std::string tail((512 - size % 512) % 512 + 1024, '\0');
  feed(tail.data(), tail.size(), Z_FINISH);
  deflateEnd(&zs);
  return out;
}

}  // namespace kelm::test
