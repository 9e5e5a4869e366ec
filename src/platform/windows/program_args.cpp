// Windows half of the argument reader. The C runtime's wide splitter,
// __wgetmainargs (msvcrt, already loaded), reads GetCommandLineW() by the
// same rules that made main's narrow argv, so an argument quoted for one
// reads the same in the other; CommandLineToArgvW differs in corner cases
// ("" inside quotes, the program name) and would load SHELL32 at every start.
#include "platform/program_args.h"

#include <windows.h>

#include "platform/windows/wide.h"

// The last parameter points at the C runtime's _startupinfo, one int (the
// new-handler mode).
extern "C" __declspec(dllimport) int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** envp,
                                                            int expand_wildcards, void* startup_info);

namespace kelm::platform {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenvp = nullptr;
  int startupInfo = 0;
  // No wildcard expansion: "*" is an argument like any other.
  if (__wgetmainargs(&wargc, &wargv, &wenvp, 0, &startupInfo) < 0 || wargv == nullptr) return {argv, argv + argc};
  std::vector<std::string> out;
  out.reserve(size_t(wargc));
  for (int i = 0; i < wargc; ++i) out.push_back(Narrow(wargv[i]));
  return out;
}

}  // namespace kelm::platform
