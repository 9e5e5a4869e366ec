#pragma once
// Text between the program and a person's console. Every string inside the
// program is UTF-8. A Windows console holds UTF-16 text: bytes written to it
// are read in the console's code page (every character beyond ASCII turns to
// mojibake) and bytes read from it arrive in that code page. There, text
// written to a console goes out as UTF-16 (WriteConsoleW) and a console's
// input is read as UTF-16 (ReadConsoleW) and handed on as UTF-8; a pipe or a
// file gets and gives the bytes unchanged, so output redirected by a script
// is the same UTF-8 on every system. POSIX passes bytes everywhere.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::platform {

// Puts std::cout and std::cerr on the console writer when they are consoles,
// and std::cin on the console reader when standard input is one; streams that
// are not consoles are left as they are. Call once, at the start of the
// program, from the main thread before anything is read or written (after
// SetStdStreamsBinary). The buffers live until the process ends. Cheap (a
// few console-mode queries); never fails. POSIX: does nothing.
void InstallConsoleStreams();

// Writes text to standard error at once: to a console as UTF-16, through the
// same writer as std::cerr after InstallConsoleStreams (a character split
// between two writes still arrives whole); otherwise as the bytes, in one
// write where the system allows (short writes and interruptions are
// retried). Errors are dropped: there is nowhere left to report them. Safe
// for concurrent use.
void WriteStderr(std::string_view text);

// Reads standard input to its end. Where it is a console (Windows), the
// typed text is read through the console reader that std::cin uses after
// InstallConsoleStreams (so what a prompt read ahead is not lost) up to a
// line that begins with Ctrl+Z, the end of typed input there, and handed on
// as UTF-8 with each line end the console gives ("\r\n") as "\n", the line
// end a POSIX terminal gives and the one the prompts take off. From a pipe
// or a file, and everywhere on POSIX, the bytes come unchanged (through the
// C runtime's standard input, byte for byte after SetStdStreamsBinary).
// Errors: more than limit bytes fail with "input is larger than N bytes"
// (nothing is cut short); a failed read, a console read interrupted by
// Ctrl+C among them, with "read standard input: ...". Requires external
// synchronisation, with std::cin too.
Result<std::string> ReadStdin(size_t limit);

}  // namespace kelm::platform
