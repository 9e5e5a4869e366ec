#include "daemon/support/thread_name.h"

#include <limits>

#include "base/utf8.h"
#include "base/words.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::support {

std::string deriveTaskThreadName(const Task& task) {
  for (const std::string* candidate : {&task.ThreadName, &task.AutopilotTitle, &task.QuickCreatePrompt,
                                       &task.ChatMessage, &task.TriggerCommentContent}) {
    std::string name = normalizeThreadName(*candidate, kTaskThreadNameLimit);
    if (!name.empty()) return name;
  }
  return {};
}

std::string normalizeThreadName(std::string_view text, std::size_t limit) {
  // A chat message or prompt can be long; one character past the limit is
  // enough to know the name must be cut.
  std::string joined = JoinFields(text, limit > 0 ? limit : std::numeric_limits<std::size_t>::max());
  if (limit == 0 || RuneCount(joined) <= limit) return joined;
  const std::size_t keep = limit > 3 ? limit - 3 : limit;
  std::string out;
  std::string_view rest = joined;
  for (std::size_t n = 0; n < keep && !rest.empty(); ++n) {
    DecodedRune d = DecodeRune(rest);
    AppendRune(out, d.rune);
    rest.remove_prefix(d.size);
  }
  if (limit > 3) out += "...";
  return out;
}

}  // namespace kelm::daemon::support
