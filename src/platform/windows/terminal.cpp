// Windows half of the console facility: the console input mode without
// ENABLE_ECHO_INPUT, binary standard streams, and the DNS host name
// (gethostname would need Winsock started first).
//
// Written against the Win32 documentation; not built or run by the Linux
// suite.
#include "platform/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <cstdio>

#include "base/strings.h"

namespace kelm::platform {

namespace {
bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}
}  // namespace

bool StdinIsTerminal() { return isConsole(GetStdHandle(STD_INPUT_HANDLE)); }

bool IsTerminal(int fd) {
  if (fd < 0) return false;
  return isConsole(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

struct StdinEchoOff::Impl {
  HANDLE h = nullptr;
  DWORD saved = 0;
};

StdinEchoOff::StdinEchoOff() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !GetConsoleMode(h, &mode)) return;
  if (!SetConsoleMode(h, mode & ~DWORD(ENABLE_ECHO_INPUT))) return;
  impl_ = std::make_unique<Impl>(Impl{h, mode});
}

StdinEchoOff::~StdinEchoOff() {
  if (impl_) SetConsoleMode(impl_->h, impl_->saved);
}

void SetStdStreamsBinary() {
  for (FILE* f : {stdin, stdout, stderr}) (void)_setmode(_fileno(f), _O_BINARY);
}

std::string HostName() {
  std::array<char, 256> buf{};
  DWORD n = DWORD(buf.size() - 1);
  if (!GetComputerNameExA(ComputerNameDnsHostname, buf.data(), &n)) return {};
  return std::string(TrimSpace(buf.data()));
}

}  // namespace kelm::platform
