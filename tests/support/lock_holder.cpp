/*
 * Runs a child process that takes a lock, reports it on its output and holds it until its input
 * closes. done_ marks the child as already dealt with, so Release, Kill and the destructor wait
 * for it once between them.
 */
#include "support/lock_holder.h"

namespace kelm::test {

Result<std::unique_ptr<LockHolder>> LockHolder::Start([[maybe_unused]] const std::string& path) {
#ifndef KELM_LOCK_HOLDER
  return Fail(Error::New("lock_holder was not built"));
#else
  std::unique_ptr<LockHolder> h(new LockHolder());
  h->cmd_ = platform::Cmd::Command(KELM_LOCK_HOLDER, {path});
  auto errs = std::make_shared<platform::BufferWriter>();
  h->cmd_->Stderr = errs;
  auto out = h->cmd_->StdoutPipe();
  if (!out) return Fail(out.error());
  auto in = h->cmd_->StdinPipe();
  if (!in) return Fail(in.error());
  h->stdin_ = *in;
  if (auto st = h->cmd_->Start(); !st) return Fail(st.error());
  std::string got;
  char buf[64];
  // The line may arrive in pieces; output that ends early leaves got unequal to both accepted
  // forms.
  while (got.find('\n') == std::string::npos) {
    auto n = (*out)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  // The C runtime of Windows writes its line end as "\r\n".
  if (got != "locked\n" && got != "locked\r\n") {
    h->Kill();
    return Fail(Errorf("lock_holder {}: {}{}", path, got, errs->String()));
  }
  return h;
#endif
}

LockHolder::~LockHolder() { Kill(); }

Status LockHolder::Release() {
  // After Kill or an earlier Release this returns an empty Status without waiting again.
  if (done_) return {};
  done_ = true;
  stdin_->Close();
  return cmd_->Wait();
}

void LockHolder::Kill() {
  if (done_ || !cmd_ || !cmd_->started()) return;
  done_ = true;
  (void)cmd_->Kill();
  (void)cmd_->Wait();
}

}  // namespace kelm::test
