#pragma once
// Byte sinks for child process output. A Writer may be called from a copier
// thread, so implementations guard their own state.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::platform {

class Writer {
 public:
  virtual ~Writer() = default;
  // Consumes the whole chunk or reports why not.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Collects everything written into one string.
class BufferWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    buf_.append(data);
    return data.size();
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace kelm::platform
