#pragma once
// Text between the program and a person's console. Every string inside the
// program is UTF-8. A Windows console holds UTF-16 text: bytes written to it
// are read in the console's code page (every character beyond ASCII turns to
// mojibake) and bytes read from it arrive in that code page. There, text
// written to a console goes out as UTF-16 (WriteConsoleW) and a console's
// input is read as UTF-16 (ReadConsoleW) and handed on as UTF-8; a pipe or a
// file gets and gives the bytes unchanged, so output redirected by a script
// is the same UTF-8 on every system. POSIX passes bytes everywhere.

#include <string_view>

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

}  // namespace kelm::platform
