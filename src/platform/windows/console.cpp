// Windows half of the console text facility: stream buffers over
// ConsoleTextWriter and ConsoleTextReader for the standard streams that are
// consoles, standard error's writer for the direct writes, and standard
// input read whole.
#include "platform/console.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <iostream>
#include <streambuf>

#include "base/utf8.h"
#include "platform/console_input.h"
#include "platform/windows/console_text.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

bool ConsoleTextWriter::Write(std::string_view utf8) {
  std::lock_guard lock(mu_);
  std::string text = std::move(held_);
  held_.clear();
  text.append(utf8);
  size_t keep = IncompleteUTF8Tail(text);
  held_.assign(text, text.size() - keep, keep);
  text.resize(text.size() - keep);
  std::wstring wide = Widen(text);
  std::wstring_view rest(wide);
  while (!rest.empty()) {
    // Consoles have refused very large single writes; pieces never split a
    // surrogate pair.
    size_t n = std::min<size_t>(rest.size(), 8192);
    if (n < rest.size() && IS_HIGH_SURROGATE(rest[n - 1])) --n;
    DWORD written = 0;
    if (!WriteConsoleW(console_, rest.data(), DWORD(n), &written, nullptr) || written == 0) return false;
    rest.remove_prefix(std::min<size_t>(written, n));
  }
  return true;
}

bool ConsoleTextReader::Read(std::string& out) {
  out.clear();
  error_ = 0;
  wchar_t buf[4096];
  size_t start = 0;
  if (high_ != 0) {
    buf[0] = high_;
    high_ = 0;
    start = 1;
  }
  for (;;) {
    DWORD got = 0;
    SetLastError(0);
    if (!ReadConsoleW(console_, buf + start, DWORD(std::size(buf) - start), &got, nullptr)) {
      error_ = GetLastError();
      if (error_ == 0) error_ = ERROR_READ_FAULT;
      return false;
    }
    if (got == 0 && GetLastError() == ERROR_OPERATION_ABORTED) {
      error_ = ERROR_OPERATION_ABORTED;
      return false;
    }
    if (got == 0 && start == 0) return false;
    if (start == 0 && got > 0 && buf[0] == L'\x1a') return false;
    size_t n = start + got;
    if (IS_HIGH_SURROGATE(buf[n - 1]) && got > 0) {
      high_ = buf[n - 1];
      --n;
    }
    if (n == 0) {
      // Only half a pair so far: read on for its partner.
      buf[0] = high_;
      high_ = 0;
      start = 1;
      continue;
    }
    out = Narrow(std::wstring_view(buf, n));
    return true;
  }
}

namespace {

bool isConsoleHandle(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

// Standard error's writer when it is a console at the first use, else null.
// Never destroyed: writes may come from the last static destructors.
ConsoleTextWriter* stderrConsole() {
  static ConsoleTextWriter* w = [] {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    return isConsoleHandle(h) ? new ConsoleTextWriter(h) : nullptr;
  }();
  return w;
}

// An output stream buffer that hands its bytes to a console writer on every
// flush; the writer keeps a character cut by the buffer's end.
class ConsoleOutBuf : public std::streambuf {
 public:
  explicit ConsoleOutBuf(ConsoleTextWriter& w) : w_(w) { setp(buf_, buf_ + sizeof buf_); }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    std::string_view pending(pbase(), size_t(pptr() - pbase()));
    setp(buf_, buf_ + sizeof buf_);
    if (pending.empty()) return 0;
    return w_.Write(pending) ? 0 : -1;
  }

 private:
  ConsoleTextWriter& w_;
  char buf_[4096];
};

class ConsoleInBuf : public std::streambuf {
 public:
  explicit ConsoleInBuf(HANDLE h) : r_(h) {}

  // The reader's error after the buffer reported the end; 0 at a true end.
  DWORD error() const { return r_.error(); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!r_.Read(data_) || data_.empty()) return traits_type::eof();
    setg(data_.data(), data_.data(), data_.data() + data_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  ConsoleTextReader r_;
  std::string data_;
};

// Standard input's console buffer when it is a console at the first use,
// else null: one for std::cin and ReadStdin, so neither loses what the
// other read ahead. Never destroyed, as the streams' buffers.
ConsoleInBuf* stdinConsole() {
  static ConsoleInBuf* b = [] {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    return isConsoleHandle(h) ? new ConsoleInBuf(h) : nullptr;
  }();
  return b;
}

}  // namespace

void InstallConsoleStreams() {
  // The buffers are never destroyed: the standard streams are flushed after
  // every static object is gone.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (isConsoleHandle(out)) std::cout.rdbuf(new ConsoleOutBuf(*new ConsoleTextWriter(out)));
  if (ConsoleTextWriter* err = stderrConsole()) std::cerr.rdbuf(new ConsoleOutBuf(*err));
  if (ConsoleInBuf* in = stdinConsole()) std::cin.rdbuf(in);
}

Result<std::string> ReadStdin(size_t limit) {
  ConsoleInBuf* in = stdinConsole();
  if (in == nullptr) return ReadStdinBytes(limit);
  auto text = ReadTypedText(*in, limit);
  if (text && in->error() != 0) return Fail(Errorf("read standard input: {}", Win32ErrorText(in->error())));
  return text;
}

void WriteStderr(std::string_view text) {
  if (ConsoleTextWriter* w = stderrConsole()) {
    (void)w->Write(text);
    return;
  }
  while (!text.empty()) {
    unsigned chunk = unsigned(std::min<size_t>(text.size(), 1u << 30));
    int n = _write(2, text.data(), chunk);
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

}  // namespace kelm::platform
