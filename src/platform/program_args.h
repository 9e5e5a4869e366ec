#pragma once
// The program's command-line arguments as UTF-8.
//
// POSIX: argv as the system gave it. Windows: main's argv holds the command
// line in the ANSI code page, which corrupts what it lacks ("Überprüfen" on a
// Chinese-locale system, any Chinese on a Western one); the arguments are
// read again from the wide command line (GetCommandLineW, split by the C
// runtime's own rules, so quoting reads exactly as main's argv does) and
// converted to UTF-8 here.

#include <string>
#include <vector>

namespace kelm::platform {

// Every argument, the program name included as element 0. argc and argv are
// main's; Windows falls back to them only if the wide command line cannot be
// read. Call from the main thread; never fails.
std::vector<std::string> ProgramArgs(int argc, char** argv);

}  // namespace kelm::platform
