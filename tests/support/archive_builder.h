#pragma once
// Builds zip and gzip-compressed tar archives in memory for tests of code
// that unpacks release archives. Header-only on purpose: only test programs
// whose module already links libzip and zlib include it, so the shared test
// support library does not have to.

#include <zip.h>
#include <zlib.h>

#include <algorithm>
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

inline std::string MakeZip(const std::vector<ArchiveEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) throw std::runtime_error("zip_source_buffer_create");
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open_from_source");
  for (const ArchiveEntry& e : entries) {
    zip_int64_t idx;
    if (e.kind == ArchiveEntry::kDir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* s = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    unsigned type = e.kind == ArchiveEntry::kDir ? 0040000u : e.kind == ArchiveEntry::kSymlink ? 0120000u : 0100000u;
    zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, (type | e.mode) << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  std::string out;
  zip_stat_t st;
  zip_source_open(src);
  zip_source_stat(src, &st);
  out.resize(size_t(st.size));
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

namespace archive_detail {

// width - 1 octal digits and a NUL, as tar writes numbers.
inline void putOctal(char* field, size_t width, unsigned long long v) {
  for (size_t i = width - 1; i-- > 0; v >>= 3) field[i] = char('0' + (v & 7));
  field[width - 1] = '\0';
}

inline std::string tarHeader(std::string_view name, char type, size_t size, unsigned mode,
                             std::string_view link = {}) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  putOctal(h.data() + 100, 8, mode);
  putOctal(h.data() + 108, 8, 0);
  putOctal(h.data() + 116, 8, 0);
  putOctal(h.data() + 124, 12, size);
  putOctal(h.data() + 136, 12, 0);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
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

}  // namespace archive_detail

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

}  // namespace kelm::test
