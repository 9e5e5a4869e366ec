/*
 * Runs two case-blind searches over the text: "messages.3: content cannot be empty" meets both and
 * gives true, while "prompt cannot be empty" points at no message and gives false.
 */
#include "agent/unresumable_history.h"

#include <re2/re2.h>

namespace kelm::agent {

bool UnresumableHistory(std::string_view text) {
  if (text.empty()) return false;
  static const RE2 empty_content(
      "(?i)must not be empty|must be non-?empty|must have non-?empty|non-?empty content|cannot be empty|"
      "should not be empty");
  static const RE2 message_position(
      R"((?i)role[^a-z0-9]{0,2}assistant|assistant message|message at position|messages\.[0-9]|messages\[[0-9])");
  return RE2::PartialMatch(text, empty_content) && RE2::PartialMatch(text, message_position);
}

}  // namespace kelm::agent
