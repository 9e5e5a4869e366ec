#pragma once
// Byte sinks for child process output. A Writer may be called from a copier
// thread, so implementations guard their own state.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// Passes every chunk to both writers, whatever either answers: a failing
// copy (a full log, a closed tee) never stops the other one.
class TeeWriter : public Writer {
 public:
  TeeWriter(std::shared_ptr<Writer> a, std::shared_ptr<Writer> b) : a_(std::move(a)), b_(std::move(b)) {}
  Result<size_t> Write(std::string_view data) override {
    (void)a_->Write(data);
    (void)b_->Write(data);
    return data.size();
  }

 private:
  std::shared_ptr<Writer> a_, b_;
};

// "output exceeds its limit", compared by identity.
inline const Error& ErrOutputLimit() {
  static const Error e = Error::New("output exceeds its limit");
  return e;
}

// Collects what is written up to limit bytes and remembers that more came.
// Once over, Write fails with ErrOutputLimit (the copier then drains the
// pipe without writing), so a chatty child can neither exhaust memory nor
// block on a full pipe.
class CappedBufferWriter : public Writer {
 public:
  explicit CappedBufferWriter(size_t limit) : limit_(limit) {}
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (over_ || buf_.size() + data.size() > limit_) {
      if (!over_) buf_.append(data.substr(0, limit_ - buf_.size()));
      over_ = true;
      return Fail(ErrOutputLimit());
    }
    buf_.append(data);
    return data.size();
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return buf_;
  }
  bool Over() const {
    std::lock_guard lock(mu_);
    return over_;
  }

 private:
  size_t limit_;
  mutable std::mutex mu_;
  std::string buf_;
  bool over_ = false;
};

// Keeps the last limit bytes written and drops older ones; never fails, so
// a chatty child runs to its end while memory stays bounded. For output of
// which only a tail is ever shown.
class TailBufferWriter : public Writer {
 public:
  explicit TailBufferWriter(size_t limit) : limit_(limit) {}
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (data.size() >= limit_) {
      buf_.assign(data.substr(data.size() - limit_));
    } else {
      buf_.append(data);
      // Trimmed only once twice the limit is reached: amortised linear.
      if (buf_.size() > 2 * limit_) buf_.erase(0, buf_.size() - limit_);
    }
    return data.size();
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    if (buf_.size() <= limit_) return buf_;
    return buf_.substr(buf_.size() - limit_);
  }

 private:
  size_t limit_;
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace kelm::platform
