#pragma once
// Reads a byte stream line by line with a bounded buffer: it starts small and
// grows (doubling) up to a limit on the length of one line, so an agent that
// writes a whole tool output on one line is read in full while a runaway line
// cannot exhaust memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::agent {

// One line may be as long as an agent's whole answer.
inline constexpr std::size_t kLineBufferInitial = std::size_t(1) << 20;  // 1 MiB
inline constexpr std::size_t kLineBufferMax = std::size_t(32) << 20;     // 32 MiB

// "token too long": a line did not fit the largest buffer.
const Error& ErrLineTooLong();

// What a scanner does with a line that does not fit its largest buffer.
enum class overlongLine {
  stop,  // the scan ends with ErrLineTooLong
  skip,  // the line is passed over up to its line feed; the scan goes on
};

class lineScanner {
 public:
  // read fills up to n bytes and returns how many; 0 means end of stream.
  using ReadFunc = std::function<kelm::Result<size_t>(char* buf, size_t n)>;

  lineScanner(ReadFunc read, std::size_t initial = kLineBufferInitial, std::size_t max = kLineBufferMax,
              overlongLine overlong = overlongLine::stop);

  // The next line without its line end ("\n" or "\r\n"); a last line without
  // a line end counts too. nullopt at the end of the stream or on failure;
  // err() then tells which (nil at a clean end). A skipped overlong line is
  // never returned, not even in part.
  std::optional<std::string_view> Next();
  const Error& err() const { return err_; }

 private:
  ReadFunc read_;
  std::size_t max_;
  overlongLine overlong_;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0;  // unread bytes are buf_[start_, end_)
  std::size_t scanned_ = 0;          // bytes after start_ known to hold no line feed
  bool skipping_ = false;            // inside an overlong line being skipped
  bool eof_ = false;
  Error err_;
};

// Calls fn for each line of the regular file at path (line ends as Next
// strips them) until fn answers false, the file ends or reading fails; a
// line longer than maxLine ends the walk too, or with overlongLine::skip is
// passed over. Memory stays within maxLine whatever the file's size.
// Anything but a regular file is not read (a FIFO planted under that name
// would block the reader forever). False when the file could not be opened;
// a reading error or an overlong line only ends the walk.
bool forEachFileLine(const std::string& path, std::size_t initialBuffer, std::size_t maxLine,
                     const std::function<bool(std::string_view)>& fn, overlongLine overlong = overlongLine::stop);

}  // namespace kelm::agent
