#pragma once
// Drives a start through every thread budget too small for it, for tests
// that show what a start leaves behind when a thread it needs cannot be
// made, wherever along the way that happens.

#include <functional>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/thread_start.h"

namespace kelm::test {

// Calls start while a ScopedThreadLimit lets 0, 1, 2, … threads through,
// until a start succeeds; each refused start's error goes to refused(budget,
// error), which checks what that start left. Returns how many starts were
// refused and the result of the first one that succeeded (the limit is
// lifted as soon as it returned); nullopt, with a test failure, when none
// did within maxBudget.
template <typename T>
std::pair<int, std::optional<T>> SweepThreadBudgets(const std::function<kelm::Result<T>()>& start,
                                                    const std::function<void(int, const Error&)>& refused,
                                                    int maxBudget = 64) {
  int refusals = 0;
  for (int budget = 0; budget <= maxBudget; ++budget) {
    std::optional<kelm::Result<T>> got;
    {
      ScopedThreadLimit limit(budget);
      got.emplace(start());
    }
    if (*got) return {refusals, std::move(**got)};
    ++refusals;
    refused(budget, got->error());
  }
  ADD_FAILURE() << "no budget up to " << maxBudget << " threads let the start succeed";
  return {refusals, std::nullopt};
}

}  // namespace kelm::test
