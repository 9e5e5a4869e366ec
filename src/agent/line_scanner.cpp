/*
 * Splits a byte stream into lines inside one reusable buffer. Next searches the unread bytes for a
 * line feed; when there is none it makes room, reads more and searches again. The views it returns
 * point into that buffer, which the following call may shift or reallocate, so a caller must use
 * or copy a line before asking for another. End of stream and errors are remembered, and later
 * calls then return nullopt without reading again.
 */
#include "agent/line_scanner.h"

#include <algorithm>
#include <cstring>

#include "platform/file_copy.h"

namespace kelm::agent {

const Error& ErrLineTooLong() {
  static const Error e = Error::New("token too long");
  return e;
}

lineScanner::lineScanner(ReadFunc read, std::size_t initial, std::size_t max, overlongLine overlong)
    : read_(std::move(read)), max_(std::max<std::size_t>(max, 1)), overlong_(overlong) {
  buf_.resize(std::clamp<std::size_t>(initial, 1, max_));
}

std::optional<std::string_view> lineScanner::Next() {
  for (;;) {
    // A complete line in the buffer?
    const char* base = buf_.data() + start_;
    const void* nl = std::memchr(base + scanned_, '\n', end_ - start_ - scanned_);
    if (nl != nullptr) {
      std::size_t len = static_cast<const char*>(nl) - base;
      std::string_view line(base, len);
      start_ += len + 1;
      scanned_ = 0;
      if (skipping_) {
        // The end of an overlong line: the next one starts here.
        skipping_ = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    // What is read of an overlong line is dropped as it comes.
    if (skipping_) start_ = end_ = 0;
    // Counted from start_, so it stays right when the bytes move to the front; the next search
    // covers just the newly read ones.
    scanned_ = end_ - start_;
    if (eof_ || err_) {
      // After a read error the unfinished tail is not handed out as a line.
      if (end_ > start_ && !err_) {
        std::string_view line(base, end_ - start_);
        start_ = end_;
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      return std::nullopt;
    }
    // Make room: move unread bytes to the front, else grow up to the limit.
    if (end_ == buf_.size()) {
      // The read below needs space for at least one byte: with a size of 0 it could return 0,
      // which would be taken as end of stream.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else if (buf_.size() >= max_) {
        if (overlong_ == overlongLine::stop) {
          err_ = ErrLineTooLong();
          return std::nullopt;
        }
        skipping_ = true;
        start_ = end_ = scanned_ = 0;
      } else {
        buf_.resize(std::min(buf_.size() * 2, max_));
      }
    }
    auto n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      err_ = n.error();
      return std::nullopt;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

bool forEachFileLine(const std::string& path, std::size_t initialBuffer, std::size_t maxLine,
                     const std::function<bool(std::string_view)>& fn, overlongLine overlong) {
  auto fd = platform::OpenRegularFileForRead(path);
  if (!fd) return false;
  lineScanner sc([&](char* buf, size_t n) { return platform::ReadFdContent(*fd, buf, n, path); }, initialBuffer,
                 maxLine, overlong);
  while (auto line = sc.Next()) {
    if (!fn(*line)) break;
  }
  return true;
}

}  // namespace kelm::agent
