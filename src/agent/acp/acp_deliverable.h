#pragma once
// The final answer of an ACP run: the text the agent wrote after its last
// tool use or, when it wrote nothing after it, the last text that preceded
// a tool use.

#include <mutex>
#include <string>
#include <utility>

#include "agent/backend.h"

namespace kelm::agent {

class acpDeliverableTracker {
 public:
  // Fed with every message the driver forwards (from the reader's task).
  void observe(const Message& msg);
  // (deliverable, full text of the run).
  std::pair<std::string, std::string> result() const;

 private:
  mutable std::mutex mu;
  std::string full;
  std::string deliverable;  // text since the last tool use
  std::string lastTextBlock;
};

}  // namespace kelm::agent
