#pragma once
// Helpers for the platform tests that run the same cases on POSIX and on
// Windows (under wine in the cross build). Test code only.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/links.h"
#include "platform/remove_all.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/wide.h"
#else
#include <sys/stat.h>

#include <cerrno>
#endif

namespace kelm::platform::testing {

// The system error codes the facilities report, by meaning.
#ifdef _WIN32
inline constexpr int kErrLinkRefused = ERROR_CANT_RESOLVE_FILENAME;  // a link met on a path that must not follow one
inline constexpr int kErrExists = ERROR_ALREADY_EXISTS;
#else
inline constexpr int kErrLinkRefused = ELOOP;
inline constexpr int kErrExists = EEXIST;
#endif

// The system error code in a PathError, 0 for any other error.
inline int CodeOf(const Error& err) {
  const PathError* pe = As<PathError>(err);
  return pe ? pe->code() : 0;
}

// A private directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix) {
    auto made = MkdirTemp(std::filesystem::temp_directory_path().string(), prefix);
    if (made) path_ = *made;
  }
  // The platform's removal, which also takes read-only files on Windows
  // (std::filesystem::remove_all stops at them there).
  ~ScratchDir() {
    if (!path_.empty()) (void)RemoveAll(path_.string());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes a symbolic link through the platform layer and checks that one is
// there: wine (the cross build's test runner) answers CreateSymbolicLinkW
// with success but creates nothing, and has no junctions either. The caller
// skips the cases that need a link with kNoLinksReason.
inline bool MakeLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (!Symlink(target.string(), link.string())) return false;
  auto info = Lstat(link.string());
  return info && info->IsSymlink();
}
inline constexpr const char* kNoLinksReason =
    "this system cannot create symbolic links here (wine has no reparse-point support)";

// Whether the test runs under wine (its ntdll exports wine_get_version),
// for the few cases that meet a departure of wine's from Windows; each says
// which.
inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Wine 8 nests job objects, but its IsProcessInJob answers "access denied"
// for a handle opened with the limited query right alone, which is all that
// Windows asks for (and all that the cursor capture opens members with).
inline constexpr const char* kWineJobQueryReason =
    "wine 8's IsProcessInJob refuses a process handle that holds only PROCESS_QUERY_LIMITED_INFORMATION "
    "(access denied), which Windows accepts";

// Wine 8 answers SetNamedSecurityInfoW on a file with success, but reading
// the access list back gives the one it makes up from the Unix mode (SYSTEM
// and Everyone included) wherever it cannot store one (no extended
// attributes on the prefix's file system).
inline constexpr const char* kWineAccessListReason =
    "wine keeps no access list set on a file here: it reads back one made up from the Unix mode";

// Whether files carry POSIX permission bits. Windows keeps none (Lstat makes
// them up from the read-only attribute; a file's privacy there comes from
// its folder's access list), so a test checks modes only where this holds.
#ifdef _WIN32
inline constexpr bool kModeBits = false;
#else
inline constexpr bool kModeBits = true;
#endif

// Whether path is open to the current user alone. POSIX: no group or
// other permission bits. Windows: an access list (none would let everyone
// in) whose every entry names the current user. A failure names the other
// entries' accounts.
inline ::testing::AssertionResult OwnerOnlyAccess(const std::string& path) {
#ifdef _WIN32
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return ::testing::AssertionFailure() << "open process token: " << GetLastError();
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool gotUser = size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!gotUser) return ::testing::AssertionFailure() << "read the current user";
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  const std::wstring wide = Widen(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return ::testing::AssertionFailure() << "read the access list of " << path << ": " << err;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (dacl == nullptr) {
    result = ::testing::AssertionFailure() << path << " has no access list: everyone may use it";
  } else if (dacl->AceCount == 0) {
    result = ::testing::AssertionFailure() << path << " has an empty access list: not even its user may use it";
  } else {
    std::string others;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      PSID sid = nullptr;
      if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      if (ace->AceType == ACCESS_DENIED_ACE_TYPE) sid = &reinterpret_cast<ACCESS_DENIED_ACE*>(ace)->SidStart;
      if (sid != nullptr && EqualSid(sid, me)) continue;
      LPSTR text = nullptr;
      others += " ";
      if (sid != nullptr && ConvertSidToStringSidA(sid, &text)) {
        others += text;
        LocalFree(text);
      } else {
        others += "entry of type " + std::to_string(ace->AceType);
      }
    }
    if (!others.empty()) result = ::testing::AssertionFailure() << path << " is open to" << others;
  }
  LocalFree(sd);
  return result;
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << "lstat " << path << ": " << errno;
  if ((st.st_mode & 077) != 0) {
    return ::testing::AssertionFailure() << path << " has mode " << std::oct << (st.st_mode & 0777);
  }
  return ::testing::AssertionSuccess();
#endif
}

}  // namespace kelm::platform::testing
