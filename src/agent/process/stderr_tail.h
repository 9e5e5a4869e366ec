#pragma once
// The end of an agent's standard error, kept for failure reports, and the
// cleaning every agent diagnostic gets before it is reported.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/io.h"

namespace kelm::agent {

// Passes every chunk to inner and keeps the last max bytes.
class stderrTail : public platform::Writer {
 public:
  stderrTail(std::shared_ptr<platform::Writer> inner, std::size_t max) : inner_(std::move(inner)), max_(max) {}
  kelm::Result<size_t> Write(std::string_view data) override;
  // The kept bytes as trimmed, valid UTF-8 text.
  std::string Tail() const;
  int64_t TotalBytes() const;

 private:
  std::shared_ptr<platform::Writer> inner_;
  std::size_t max_;
  mutable std::mutex mu_;
  std::string buf_;
  int64_t total_ = 0;
};

// Control characters (but newline and tab) removed, invalid UTF-8 replaced,
// authorization headers, credential JSON members and key=value pairs
// masked, then the credential redaction rules applied.
std::string sanitizeAgentDiagnostic(std::string_view text);

}  // namespace kelm::agent
