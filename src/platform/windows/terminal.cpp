// Windows half of the console facility: the console input mode without
// ENABLE_ECHO_INPUT, the output mode for colour, binary standard streams,
// and the DNS host name (gethostname would need Winsock started first).
//
// Written against the Win32 documentation; not built or run by the Linux
// suite.
#include "platform/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <cstdio>
#include <iterator>

#include "base/strings.h"
#include "platform/console_colour.h"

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

namespace {

// A console output handle, and the console's host asked on a scratch screen
// buffer: never made active, so the probe leaves nothing on the screen.
class HandleColourConsole : public ColourConsole {
 public:
  explicit HandleColourConsole(HANDLE h) : h_(h) {}
  std::optional<uint32_t> Mode() override {
    DWORD mode = 0;
    if (!isConsole(h_) || !GetConsoleMode(h_, &mode)) return std::nullopt;
    return uint32_t(mode);
  }
  bool SetMode(uint32_t mode) override { return SetConsoleMode(h_, DWORD(mode)) != 0; }
  bool ActsOnSequences() override {
    HANDLE scratch = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (scratch == INVALID_HANDLE_VALUE) return false;
    // A reset moves the cursor nowhere where it is acted on; printed as
    // text, it moves it four cells.
    static constexpr wchar_t kReset[] = L"\x1b[0m";
    DWORD mode = 0, written = 0;
    CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
    bool acts = GetConsoleMode(scratch, &mode) &&
                SetConsoleMode(scratch, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
                GetConsoleScreenBufferInfo(scratch, &before) &&
                WriteConsoleW(scratch, kReset, DWORD(std::size(kReset) - 1), &written, nullptr) &&
                GetConsoleScreenBufferInfo(scratch, &after) &&
                after.dwCursorPosition.X == before.dwCursorPosition.X &&
                after.dwCursorPosition.Y == before.dwCursorPosition.Y;
    CloseHandle(scratch);
    return acts;
  }

 private:
  HANDLE h_;
};

}  // namespace

bool EnableTerminalColour(int fd) {
  if (fd < 0) return false;
  HandleColourConsole console(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  return TurnOnConsoleColour(console);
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
