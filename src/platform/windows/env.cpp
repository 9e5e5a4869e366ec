// Windows half of the environment reader: GetEnvironmentVariableW, whose
// values are the system's UTF-16 text, converted to UTF-8 here.
#include "platform/env.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace kelm::platform {

std::optional<std::string> LookupEnv(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
  std::wstring wname = Widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), DWORD(buf.size()));
    if (n == 0) {
      // 0 is both "not found" and "found, empty"; only the error tells.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    // Too small: n is the size needed, terminator included. The value may
    // grow between the calls, hence the loop.
    buf.assign(n, L'\0');
  }
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

}  // namespace kelm::platform
