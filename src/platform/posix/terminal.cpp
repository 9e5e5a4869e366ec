#include "platform/terminal.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "base/strings.h"

namespace kelm::platform {

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool IsTerminal(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}

bool EnableTerminalColour(int fd) { return IsTerminal(fd); }

struct StdinEchoOff::Impl {
  termios saved{};
};

StdinEchoOff::StdinEchoOff() {
  if (!StdinIsTerminal()) return;
  auto impl = std::make_unique<Impl>();
  if (::tcgetattr(STDIN_FILENO, &impl->saved) != 0) return;
  termios quiet = impl->saved;
  // ECHONL too: the person's Enter would otherwise still be echoed while
  // the rest is not, and the caller prints its own line end.
  quiet.c_lflag &= ~tcflag_t(ECHO | ECHONL);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return;
  impl_ = std::move(impl);
}

StdinEchoOff::~StdinEchoOff() {
  if (impl_) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &impl_->saved);
}

void SetStdStreamsBinary() {}

std::string HostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(TrimSpace(buf.data()));
}

}  // namespace kelm::platform
