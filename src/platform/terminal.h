#pragma once
// The console as an interactive person meets it: whether standard input is a
// terminal, whether a terminal shows colour, typing without echo (for secrets such as access tokens), the
// standard streams' byte-for-byte mode, and the machine's host name as the
// person knows it.

#include <memory>
#include <string>

namespace kelm::platform {

// True when standard input is an interactive terminal (not a pipe, a file or
// the null device). Cheap; never fails.
bool StdinIsTerminal();

// True when the descriptor (0, 1, 2 or any other the C runtime holds) is an
// interactive terminal. The null device is a character device on both
// systems but never a terminal: POSIX asks the terminal driver, Windows asks
// the console (GetConsoleMode), not the C runtime's isatty, which calls NUL
// a terminal. Cheap; never fails.
bool IsTerminal(int fd);

// True when text written to the descriptor may carry ANSI colour sequences
// (SGR): a terminal that shows them as colour. POSIX: any terminal, as
// IsTerminal. Windows: a console in virtual-terminal mode, turned on here
// for the console when it was off (and left on), whose host acts on the
// sequences; a console that refuses the mode, or takes it and still prints
// the sequences as text (wine 8's), answers false with its mode as it was,
// and the caller writes the plain form (see platform/console_colour.h).
// Call once, before the first coloured write. Never fails.
bool EnableTerminalColour(int fd);

// While it lives, characters typed on the terminal behind standard input are
// not echoed; the previous mode comes back when it is destroyed (also on an
// early return). Does nothing when standard input is not a terminal or its
// mode cannot be changed; active() tells whether echo was turned off.
// Requires external synchronisation; one at a time per process.
class StdinEchoOff {
 public:
  StdinEchoOff();
  ~StdinEchoOff();
  StdinEchoOff(const StdinEchoOff&) = delete;
  StdinEchoOff& operator=(const StdinEchoOff&) = delete;
  bool active() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes standard input, output and error carry bytes unchanged: Windows' C
// runtime opens them in text mode, which writes every "\n" as "\r\n", reads
// "\r\n" as "\n" and ends input at a Ctrl+Z byte. POSIX streams are binary
// already: nothing to do there. Call once at the start of the program,
// before anything is read or written; never fails.
void SetStdStreamsBinary();

// The machine's host name with surrounding blanks removed; empty when it
// cannot be read.
std::string HostName();

}  // namespace kelm::platform
