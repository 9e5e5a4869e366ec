// Windows half of the pipe layer; not built yet (see windows/process.cpp).
#include "platform/pipe.h"

namespace kelm::platform {

namespace {
Error notBuilt() { return Error::New("pipes: not available on windows in this build"); }
}  // namespace

void Fd::Reset() { fd_ = -1; }
Result<PipePair> MakePipe() { return Fail(notBuilt()); }
const Error& ErrPipeAbandoned() {
  static const Error e = Error::New("read from abandoned pipe");
  return e;
}
Status Waker::Init() { return Fail(notBuilt()); }
void Waker::Wake() {}
PipeReader::PipeReader(Fd fd) : fd_(std::move(fd)) { init_err_ = notBuilt(); }
PipeReader::~PipeReader() = default;
void PipeReader::OnFinished(std::function<void()> cb) { on_finished_ = std::move(cb); }
void PipeReader::finish() {}
Result<size_t> PipeReader::Read(char*, size_t) { return Fail(init_err_); }
void PipeReader::Abandon() {
  abandoned_ = true;
  finished_ = true;
}
void PipeReader::Close() { abandoned_ = true; }
Status PipeWriter::Write(std::string_view) { return Fail(notBuilt()); }
void PipeWriter::Close() {}

}  // namespace kelm::platform
