/*
 * Filters nil causes out before anything is built, so the error node made here has at least one
 * cause, and exposes those causes to searches through Unwrap.
 */
#include "base/error_multi.h"

#include <utility>

namespace kelm {

namespace {

// Several wrapped causes under one text of the caller's.
class MultiWrapError : public ErrorNode {
 public:
  MultiWrapError(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

Error WrapAll(std::string text, std::vector<Error> causes) {
  std::vector<Error> kept;
  for (auto& e : causes) {
    if (e) kept.push_back(std::move(e));
  }
  // Tested on the filtered list, so a list of nothing but nils also yields nil.
  if (kept.empty()) return Error();
  return Error::Make<MultiWrapError>(std::move(text), std::move(kept));
}

}  // namespace kelm
