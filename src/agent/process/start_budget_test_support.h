#pragma once
// What a backend's start may leave when a thread it needs cannot be made:
// nothing. Drives the start through every thread budget too small for it
// (test::SweepThreadBudgets) inside a process-tree watch, and checks each
// refused start.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/process/process_tree.h"
#include "support/process_group.h"
#include "support/thread_budget.h"

namespace kelm::agent {

// start gets the watched context. Each refused start must name the
// refusal, leave no process tree counted and no process whose environment
// holds mark; alsoCheck(budget) adds a backend's own checks. Returns as
// SweepThreadBudgets does.
template <typename T>
std::pair<int, std::optional<T>> SweepStartBudgets(const std::function<kelm::Result<T>(const Context&)>& start,
                                                   const std::string& mark,
                                                   const std::function<void(int)>& alsoCheck = {}) {
  auto trees = std::make_shared<processTreeWatch>();
  const Context watched = withProcessTreeWatch(Background(), trees);
  return kelm::test::SweepThreadBudgets<T>([&] { return start(watched); }, [&](int budget, const Error& err) {
    EXPECT_EQ(trees->pending(), 0) << "budget " << budget << ": a process tree is left counted";
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("start thread: Resource temporarily unavailable")) << budget;
    EXPECT_THAT(kelm::test::ProcessesWithEnv(mark), ::testing::IsEmpty()) << "budget " << budget;
    if (alsoCheck) alsoCheck(budget);
  });
}

}  // namespace kelm::agent
