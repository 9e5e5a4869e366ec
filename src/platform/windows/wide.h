#pragma once
// UTF-8 <-> UTF-16 for the Windows halves of the platform layer. Our strings
// are UTF-8 everywhere; the system's wide calls take UTF-16.
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

namespace kelm::platform {

// Every sharing mode: our opens never lock others out of a file.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Invalid UTF-8 becomes U+FFFD (the system's conversion rule).
std::wstring Widen(std::string_view s);
// Unpaired surrogates from the system become U+FFFD; ok (when given) is set
// false when that happened, so callers that must not guess can fail.
std::string Narrow(std::wstring_view s, bool* ok = nullptr);

// The system's text for a Win32 error code, starting in lower case, without
// the trailing period and line break.
std::string Win32ErrorText(DWORD code);

// An owned HANDLE; INVALID_HANDLE_VALUE and null both mean none.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~OwnedHandle() { Reset(); }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kelm::platform

#endif  // _WIN32
