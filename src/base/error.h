#pragma once
// Errors as values. An Error is a cheap shared handle to an immutable error
// node; a default-constructed Error is "no error". Context is added by wrapping
// ("read CLI config: <cause>"), several errors are joined into one, and callers
// test a chain with Is (identity of a sentinel) and As (type of a node).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelm {

class Error;

// One node of an error chain. Typed errors (HTTPError, NetworkError …) derive
// from it and override Message and, when they wrap a cause, Unwrap.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this node, including its causes when it wraps them.
  virtual std::string Message() const = 0;
  // The causes this node wraps (one for a wrap, several for a join).
  virtual std::vector<Error> Unwrap() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with a fixed text. Sentinels are plain errors kept in a
  // static and compared by identity.
  static Error New(std::string message);

  // Makes a typed error node: Error::Make<HTTPError>(args...).
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Go's errors.New / fmt.Errorf without %w.
Error Errorf(std::string message);
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Errorf(fmt::format(f, std::forward<Args>(args)...));
}

// fmt.Errorf("<context>: %w", cause). Wrapping a nil error yields nil.
Error Wrap(Error cause, std::string_view context);
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}
// fmt.Errorf with %w placed anywhere: the text is given whole, the cause is
// kept for Is/As.
Error WrapWithText(Error cause, std::string text);

// errors.Join: nil entries dropped; nil when none remain. Text is the
// messages joined by newlines.
Error Join(std::vector<Error> errs);

// errors.Is: identity anywhere in the chain (depth-first through joins).
bool Is(const Error& err, const Error& target);

// errors.As: the first node of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err);

namespace detail {
template <class F>
const ErrorNode* FindNode(const Error& err, F&& pred) {
  if (!err) return nullptr;
  if (pred(err.node())) return err.node();
  for (const Error& c : err.node()->Unwrap()) {
    if (const ErrorNode* n = FindNode(c, pred)) return n;
  }
  return nullptr;
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  const ErrorNode* n = detail::FindNode(
      err, [](const ErrorNode* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return static_cast<const T*>(n);
}

// The ordinary wrapping node, public so typed errors may reuse it.
class WrappedError : public ErrorNode {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const Error& cause() const { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace kelm

template <>
struct fmt::formatter<kelm::Error> : fmt::formatter<std::string_view> {
  auto format(const kelm::Error& e, fmt::format_context& ctx) const {
    std::string m = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};
