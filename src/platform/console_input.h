#pragma once
// The pieces behind ReadStdin (platform/console.h) that are the same on
// every system, open here so they can be tested.

#include <cstddef>
#include <streambuf>
#include <string>

#include "base/error.h"

namespace kelm::platform {

// Reads text typed at a console from in to its end (the end the console
// reader gives: a line that begins with Ctrl+Z), each "\r\n" handed on as
// "\n"; a lone "\r" stays. More than limit bytes (counted after the line
// ends are turned) fail with "input is larger than N bytes". in reports no
// errors: its reader does (ConsoleTextReader::error on Windows).
Result<std::string> ReadTypedText(std::streambuf& in, size_t limit);

// Reads the C runtime's standard input to its end, the bytes unchanged.
// More than limit bytes fail with "input is larger than N bytes"; a read
// error fails with "read standard input: <the C runtime's text>".
Result<std::string> ReadStdinBytes(size_t limit);

}  // namespace kelm::platform
