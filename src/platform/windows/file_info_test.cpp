#include "platform/windows/file_info.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/remove_all.h"
#include "platform/windows/wide.h"

namespace kelm::platform {
namespace file_info_test {
namespace {

constexpr std::uint32_t kLinkBits = 0120000u;
constexpr std::uint32_t kDirBits = 0040000u;
constexpr std::uint32_t kRegularBits = 0100000u;
constexpr std::uint32_t kIrregularBits = 0;

// Only symbolic links and junctions are links; every other reparse point
// described as itself is irregular, a directory or not: walks must neither
// enter, count nor remove a cloud placeholder, an app alias or a socket.
TEST(EntryTypeBits, OnlyLinksAndJunctionsAreLinksOtherReparsePointsAreIrregular) {
  struct Case {
    const char* name;
    DWORD tag;
    std::uint32_t want;
  };
  const Case reparse[] = {
      {"SYMLINK", IO_REPARSE_TAG_SYMLINK, kLinkBits},
      {"MOUNT_POINT", IO_REPARSE_TAG_MOUNT_POINT, kLinkBits},
      {"CLOUD", IO_REPARSE_TAG_CLOUD, kIrregularBits},
      {"CLOUD_1", IO_REPARSE_TAG_CLOUD_1, kIrregularBits},
      {"CLOUD_F", IO_REPARSE_TAG_CLOUD_F, kIrregularBits},
      {"ONEDRIVE", IO_REPARSE_TAG_ONEDRIVE, kIrregularBits},
      {"FILE_PLACEHOLDER", IO_REPARSE_TAG_FILE_PLACEHOLDER, kIrregularBits},
      {"PROJFS", IO_REPARSE_TAG_PROJFS, kIrregularBits},
      {"APPEXECLINK", IO_REPARSE_TAG_APPEXECLINK, kIrregularBits},
      {"AF_UNIX", IO_REPARSE_TAG_AF_UNIX, kIrregularBits},
      {"DEDUP", IO_REPARSE_TAG_DEDUP, kIrregularBits},
      {"WCI", IO_REPARSE_TAG_WCI, kIrregularBits},
      {"LX_SYMLINK", 0xA000001Du, kIrregularBits},
      {"third-party", 0x00001234u, kIrregularBits},
  };
  for (const auto& c : reparse) {
    for (DWORD kind : {DWORD(FILE_ATTRIBUTE_DIRECTORY), DWORD(FILE_ATTRIBUTE_ARCHIVE)}) {
      SCOPED_TRACE(std::string(c.name) + (kind == FILE_ATTRIBUTE_DIRECTORY ? " directory" : " file"));
      EXPECT_EQ(EntryTypeBits(kind | FILE_ATTRIBUTE_REPARSE_POINT, c.tag, true), c.want);
      // Reached through the links: only the link tags still say link.
      const std::uint32_t followed =
          c.want == kLinkBits ? kLinkBits : (kind == FILE_ATTRIBUTE_DIRECTORY ? kDirBits : kRegularBits);
      EXPECT_EQ(EntryTypeBits(kind | FILE_ATTRIBUTE_REPARSE_POINT, c.tag, false), followed);
    }
  }
  // Without the reparse attribute a tag means nothing.
  for (bool itself : {true, false}) {
    EXPECT_EQ(EntryTypeBits(FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_CLOUD, itself), kDirBits);
    EXPECT_EQ(EntryTypeBits(FILE_ATTRIBUTE_NORMAL, IO_REPARSE_TAG_SYMLINK, itself), kRegularBits);
    EXPECT_EQ(EntryTypeBits(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0, itself), kRegularBits);
  }
}

// The same rule through Lstat, on a directory that carries a reparse point
// of a tag no filter handles. Skipped where the file system cannot set one.
TEST(EntryTypeBits, LstatDescribesADirectoryWithAnotherReparsePointAsIrregular) {
  auto dir = MkdirTemp(TempDir(), "kelm-reparse-");
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string placeholder = JoinPath({*dir, "placeholder"});
  ASSERT_TRUE(MkdirAll(placeholder, 0755));
  DWORD setErr = ERROR_SUCCESS;
  {
    OwnedHandle h(CreateFileW(Widen(placeholder).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_TRUE(h.valid()) << GetLastError();
    // A tag without the Microsoft bit needs a GUID buffer.
    std::vector<char> buf(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + 4, 0);
    auto* rp = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buf.data());
    rp->ReparseTag = 0x00001234u;
    rp->ReparseDataLength = 4;
    rp->ReparseGuid = GUID{0x6b656c6d, 0x7265, 0x7061, {0x72, 0x73, 0x65, 0x74, 0x65, 0x73, 0x74, 0x31}};
    std::memcpy(rp->GenericReparseBuffer.DataBuffer, "kelm", 4);
    DWORD n = 0;
    if (!DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(buf.size()), nullptr, 0, &n,
                         nullptr)) {
      setErr = GetLastError();
    }
  }
  if (setErr != ERROR_SUCCESS) {
    (void)RemoveAll(*dir);
    GTEST_SKIP() << "this file system sets no reparse point of another tag (error " << setErr << ")";
  }
  auto st = Lstat(placeholder);
  (void)RemoveAll(*dir);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(st->IsDir());
  EXPECT_FALSE(st->IsSymlink());
  EXPECT_FALSE(st->IsRegular());
  EXPECT_EQ(st->TypeText(), "?---------");
}

}  // namespace
}  // namespace file_info_test
}  // namespace kelm::platform
