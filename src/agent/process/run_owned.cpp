/*
 * Runs a short command inside an owned process tree and collects what it prints. Each collecting
 * function attaches its writers to the Cmd, passes it to runOwned, and reads the text back only
 * after that returns. Writers that would clash with the collector's own are refused before
 * anything starts.
 */
#include "agent/process/run_owned.h"

#include <signal.h>

#include "agent/process/process_tree.h"

namespace kelm::agent {

kelm::Result<size_t> tailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // A write that fills the buffer alone makes the older bytes irrelevant: with max_ 4, "cdefghij"
  // leaves "ghij".
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
  } else {
    buf_.append(data);
    // With max_ 4, "abcd" then "ef" makes six bytes, so the first two are erased, leaving "cdef".
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  // Counts dropped bytes as written too, so the source sees no short write.
  return data.size();
}

std::string tailBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  return buf_;
}

Status runOwned(platform::Cmd& cmd, const Logger* logger) {
  if (cmd.WaitDelay <= Duration::zero()) cmd.WaitDelay = kDefaultProbeWaitDelay;
  if (auto st = startOwnedProcessTree(cmd, logger); !st) return st;
  auto waited = cmd.Wait();
  // Whatever the probe left behind goes with it.
  signalProcessGroup(cmd, SIGKILL);
  releaseProcessGroup(cmd);
  return waited;
}

namespace {

// A collector that keeps everything, or the first limit bytes.
struct outputSink {
  std::shared_ptr<platform::BufferWriter> all;
  std::shared_ptr<platform::CappedBufferWriter> capped;
  explicit outputSink(std::size_t limit) {
    if (limit > 0) {
      capped = std::make_shared<platform::CappedBufferWriter>(limit);
    } else {
      all = std::make_shared<platform::BufferWriter>();
    }
  }
  std::shared_ptr<platform::Writer> writer() const {
    if (capped) return capped;
    return all;
  }
  std::string String() const { return capped ? capped->String() : all->String(); }
};

}  // namespace

std::pair<std::string, Error> outputOwned(platform::Cmd& cmd, const Logger* logger, std::size_t limit) {
  if (cmd.Stdout) return {{}, Error::New("exec: Stdout already set")};
  outputSink out(limit);
  cmd.Stdout = out.writer();
  std::shared_ptr<tailBuffer> tail;
  if (!cmd.Stderr) {
    tail = std::make_shared<tailBuffer>(kProbeStderrTail);
    cmd.Stderr = tail;
  }
  auto st = runOwned(cmd, logger);
  Error err = st ? Error() : st.error();
  if (tail && err) {
    // Only an exit error is copied and given the tail; another error is returned as it came.
    if (auto* exit_err = dynamic_cast<const platform::ExitError*>(err.node())) {
      platform::ExitError with_tail = *exit_err;
      with_tail.Stderr = tail->Bytes();
      err = Error::Make<platform::ExitError>(std::move(with_tail));
    }
  }
  return {out.String(), err};
}

std::pair<std::string, Error> combinedOutputOwned(platform::Cmd& cmd, const Logger* logger, std::size_t limit) {
  if (cmd.Stdout) return {{}, Error::New("exec: Stdout already set")};
  if (cmd.Stderr) return {{}, Error::New("exec: Stderr already set")};
  outputSink both(limit);
  cmd.Stdout = both.writer();
  // One shared writer puts both streams in one buffer, under one limit, in order of arrival.
  cmd.Stderr = cmd.Stdout;
  auto st = runOwned(cmd, logger);
  return {both.String(), st ? Error() : st.error()};
}

}  // namespace kelm::agent
