// Windows half of owner-only access: a protected access list naming the
// current user alone, set through SetNamedSecurityInfoW (which also hands
// a folder's inheritable entry on to what the folder already holds).
#include "platform/owner_only.h"

#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

Status RestrictToOwner(const std::string& path, std::uint32_t perm) {
  if (auto st = Chmod(path, perm); !st) return st;
  auto fail = [&](DWORD code) { return Fail(MakePathError("restrict access", path, static_cast<int>(code))); };

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(GetLastError());
  OwnedHandle tokenHandle(token);
  DWORD size = 0;
  // This sizing call is expected to fail; it only stores the needed byte count in size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> userBuf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, userBuf.data(), size, &size)) return fail(GetLastError());
  // The SID lies inside userBuf, so that buffer must stay alive and unresized while user is in
  // use.
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuf.data())->User.Sid;

  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(GetLastError());
  // Files and subfolders inherit a folder's entry; a plain file has nothing to pass on.
  const DWORD inherit =
      (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  // ACCESS_ALLOWED_ACE already counts the SID's first DWORD, so it is subtracted: a 28-byte SID
  // gives 8 + 12 - 4 + 28 = 44 bytes.
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
  std::vector<unsigned char> aclBuf(aclSize);
  PACL acl = reinterpret_cast<PACL>(aclBuf.data());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return fail(GetLastError());
  if (!AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, user)) return fail(GetLastError());

  std::wstring wpath = Widen(path);
  // The protected flag keeps the parent's inheritable entries out of the list; owner and group are
  // not selected, so they stay as they are.
  DWORD err = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, acl, nullptr);
  // The call returns its error code directly, so GetLastError is not consulted.
  if (err != ERROR_SUCCESS) return fail(err);
  return {};
}

}  // namespace kelm::platform
