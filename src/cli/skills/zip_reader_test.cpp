/*
 * Runs ZipReader over archives that test::MakeZip builds in memory, first reading sound entries
 * back, then feeding in damaged input. Faults in a single entry are made by altering a copied
 * ZipEntry and handing it to Read or OpenEntry, so the archive itself need not be rebuilt. The
 * archive strings stay alive while their readers are in use, because a reader holds only a view of
 * the bytes.
 */
#include "cli/skills/zip_reader.h"

#include <gtest/gtest.h>

#include "support/archive_builder.h"

namespace kelm::cli {
namespace zip_reader_test {
namespace {

using test::ArchiveEntry;

TEST(ZipReader, ReadsEntriesWrittenByAnIndependentWriter) {
  const std::string big(200000, 'x');  // compresses, so it is stored deflated
  const std::string archive = test::MakeZip({
      {"dist/", "", ArchiveEntry::kDir, 0755},
      {"dist/kelm", big, ArchiveEntry::kFile, 0755},
      {"README", "read me", ArchiveEntry::kFile, 0644},
      {"dist/link", "kelm", ArchiveEntry::kSymlink, 0777},
  });
  auto zip = ZipReader::Open(archive);
  ASSERT_TRUE(zip.has_value()) << zip.error().Message();
  ASSERT_EQ(zip->Entries().size(), 4u);

  const ZipEntry& bin = zip->Entries()[1];
  EXPECT_EQ(bin.name, "dist/kelm");
  EXPECT_EQ(bin.method, 8);
  EXPECT_EQ(bin.madeBy, kZipMadeByUnix);
  // The shift leaves the Unix mode and the mask keeps its file type: 0100755 gives 0100000, a
  // regular file, while a symlink gives 0120000.
  EXPECT_EQ((bin.externalAttrs >> 16) & 0170000, 0100000u);
  auto content = zip->Read(bin, 1 << 20);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  EXPECT_EQ(*content, big);
  EXPECT_EQ(*zip->Read(zip->Entries()[2], 100), "read me");
  EXPECT_EQ((zip->Entries()[3].externalAttrs >> 16) & 0170000, 0120000u);

  // The size limit refuses before and while inflating.
  auto capped = zip->Read(bin, 1000);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().Message(), "zip: entry dist/kelm is larger than 1000 bytes");
  // The claimed 10 bytes pass the limit of 1000, so the refusal has to come while the 200000 real
  // bytes are being inflated.
  ZipEntry lying = bin;
  lying.uncompressedSize = 10;  // a directory that understates the size
  EXPECT_FALSE(zip->Read(lying, 1000).has_value());
}

TEST(ZipReader, RefusesDamagedArchives) {
  const std::string archive = test::MakeZip({{"kelm", "0123456789abcdef", ArchiveEntry::kFile, 0755}});
  auto zip = ZipReader::Open(archive);
  ASSERT_TRUE(zip.has_value());

  std::string flipped = archive;
  // Needs the text to lie uncompressed in the archive, or find would return npos. Open still
  // succeeds below, since the checksum is compared only in Read.
  flipped[flipped.find("0123456789")] = 'Z';  // stored data no longer matches its CRC
  auto bad = ZipReader::Open(flipped);
  ASSERT_TRUE(bad.has_value());
  auto read = bad->Read(bad->Entries()[0], 100);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "zip: entry kelm: checksum error");

  for (const std::string& junk : {std::string(), std::string("PK"), archive.substr(0, archive.size() - 5),
                                  std::string(100, '\0')}) {
    EXPECT_FALSE(ZipReader::Open(junk).has_value()) << junk.size();
  }

  // Offsets past the end, including zip64 ones that would wrap an addition.
  for (uint64_t off : {uint64_t(archive.size()), uint64_t(archive.size() - 10), ~uint64_t(0) - 10}) {
    // An offset of size - 10 leaves fewer bytes than the 30 of a local header. The last one is
    // 2^64 - 11: adding 30 would wrap to 19, which looks like a position inside the archive.
    ZipEntry outside = zip->Entries()[0];
    outside.localHeaderOffset = off;
    auto r = zip->Read(outside, 100);
    ASSERT_FALSE(r.has_value()) << off;
    EXPECT_EQ(r.error().Message(), "zip: not a valid zip file (local header)") << off;
    auto opened = zip->OpenEntry(outside);
    ASSERT_FALSE(opened.has_value()) << off;
    EXPECT_EQ(opened.error().Message(), "zip: not a valid zip file (local header)") << off;
  }

  // Opening checks the method as well; a sound entry opens.
  EXPECT_TRUE(zip->OpenEntry(zip->Entries()[0]).has_value());
  ZipEntry unknownMethod = zip->Entries()[0];
  // Header and data stay sound, so the method is the only ground for refusal.
  unknownMethod.method = 12;
  auto opened = zip->OpenEntry(unknownMethod);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "zip: entry kelm: unsupported compression method 12");
}

}  // namespace
}  // namespace zip_reader_test
}  // namespace kelm::cli
