/*
 * Builds the node types behind Error and searches their chains. New makes a leaf, Wrap and Join
 * make nodes that expose their causes through Unwrap, and Is follows those depth-first.
 */
#include "base/error.h"

namespace kelm {

// Defined here because Error is still an incomplete type where the header declares this method.
std::vector<Error> ErrorNode::Unwrap() const { return {}; }

namespace {

class PlainError : public ErrorNode {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class JoinedError : public ErrorNode {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error Error::New(std::string message) { return Make<PlainError>(std::move(message)); }

Error Errorf(std::string message) { return Error::New(std::move(message)); }

Error Wrap(Error cause, std::string_view context) {
  // A nil cause gives nil, so a result can be wrapped without testing it first.
  if (!cause) return Error();
  std::string text(context);
  text += ": ";
  // Reads the message before cause is moved below: "read" around "boom" gives "read: boom".
  text += cause.Message();
  return Error::Make<WrappedError>(std::move(text), std::move(cause));
}

Error WrapWithText(Error cause, std::string text) {
  if (!cause) return Error();
  return Error::Make<WrappedError>(std::move(text), std::move(cause));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error::Make<JoinedError>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // A nil target matches only a nil err. Otherwise node addresses are compared, so equal text is
  // not enough.
  if (!target) return !err;
  return detail::FindNode(err, [&](const ErrorNode* n) { return n == target.node(); }) != nullptr;
}

}  // namespace kelm
