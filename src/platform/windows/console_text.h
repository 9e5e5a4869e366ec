#pragma once
// UTF-8 text to and from one Windows console handle, as UTF-16. The pieces
// behind platform/console.h, open here so they can be tested on a console
// of the test's own.
#ifdef _WIN32

#include <windows.h>

#include <mutex>
#include <string>
#include <string_view>

namespace kelm::platform {

// Writes UTF-8 to a console with WriteConsoleW. A character cut between two
// writes is held back until its last byte arrives, so a stream buffer may
// flush at any byte; invalid bytes are shown as U+FFFD. Does not own the
// handle. Safe for concurrent use (one write at a time).
class ConsoleTextWriter {
 public:
  explicit ConsoleTextWriter(HANDLE console) : console_(console) {}
  ConsoleTextWriter(const ConsoleTextWriter&) = delete;
  ConsoleTextWriter& operator=(const ConsoleTextWriter&) = delete;

  // False when the console refused the text (it is then dropped).
  bool Write(std::string_view utf8);

 private:
  HANDLE console_;
  std::mutex mu_;
  std::string held_;  // guarded by mu_: the start of a character cut short
};

// Reads a console's input with ReadConsoleW and hands it on as UTF-8 (a
// surrogate pair cut between two reads is joined). Line editing, echo and
// the line end ("\r\n") are the console's. A Ctrl+Z at the start of a read
// (in line input: a line that begins with it) is the end of input, as the C
// runtime reads it. Does not own the handle. Requires external
// synchronisation.
class ConsoleTextReader {
 public:
  explicit ConsoleTextReader(HANDLE console) : console_(console) {}

  // Replaces out with the next piece of input; false at the end of input or
  // on an error (error() tells which).
  bool Read(std::string& out);

  // The system's error code of the last read that failed, 0 when it ended
  // the input. A read that Ctrl+C interrupts fails with
  // ERROR_OPERATION_ABORTED: what was typed so far is no whole input.
  DWORD error() const { return error_; }

 private:
  HANDLE console_;
  wchar_t high_ = 0;  // a high surrogate whose partner comes with the next read
  DWORD error_ = 0;
};

}  // namespace kelm::platform

#endif  // _WIN32
