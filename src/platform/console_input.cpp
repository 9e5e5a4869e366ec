// Reading standard input whole: the typed-text form of a console and the
// bytes of a pipe or a file.
#include "platform/console_input.h"

#include <cerrno>
#include <cstdio>

#include "platform/fs.h"

namespace kelm::platform {

namespace {

Error tooLarge(size_t limit) { return Errorf("input is larger than {} bytes", limit); }

}  // namespace

Result<std::string> ReadTypedText(std::streambuf& in, size_t limit) {
  using traits = std::streambuf::traits_type;
  std::string out;
  // A "\r" waits for the next character: a "\n" after it makes one line end.
  bool cr = false;
  for (traits::int_type c; !traits::eq_int_type(c = in.sbumpc(), traits::eof());) {
    char ch = traits::to_char_type(c);
    if (cr && ch != '\n') out.push_back('\r');
    cr = ch == '\r';
    if (!cr) out.push_back(ch);
    if (out.size() + size_t(cr) > limit) return Fail(tooLarge(limit));
  }
  if (cr) out.push_back('\r');
  return out;
}

Result<std::string> ReadStdinBytes(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n > limit - out.size()) return Fail(tooLarge(limit));
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(stdin)) {
        int err = errno;
        std::clearerr(stdin);
        return Fail(Errorf("read standard input: {}", ErrnoText(err)));
      }
      return out;
    }
  }
}

}  // namespace kelm::platform
