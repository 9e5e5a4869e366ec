#pragma once
// The name an agent's new conversation thread gets: a short, readable title
// taken from the claimed task. The task runner derives it once per run and
// passes it as the run option ExecOptions::ThreadName; a backend that can
// name a new thread (Codex) uses it, and an empty name sets none.
//
// Pure functions; safe for concurrent use.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::daemon {
struct Task;
}

namespace kelm::daemon::support {

// The longest thread name, in characters (code points).
inline constexpr std::size_t kTaskThreadNameLimit = 120;

// The first of the task's ThreadName, AutopilotTitle, QuickCreatePrompt,
// ChatMessage and TriggerCommentContent that is not empty after
// normalizeThreadName(candidate, 120); empty when all are.
std::string deriveTaskThreadName(const Task& task);

// text's white-space runs (Unicode: line breaks and the no-break space
// included) collapsed to single blanks and trimmed; empty when nothing
// else is left. When limit is above 0 and the result has more characters:
// the first limit - 3 followed by "..." for a limit above 3, else the first
// limit characters. Only as much of text is read as the cut needs. An
// invalid UTF-8 byte counts as one character; in a cut name it becomes
// U+FFFD, so a cut name is always valid UTF-8.
std::string normalizeThreadName(std::string_view text, std::size_t limit);

}  // namespace kelm::daemon::support
