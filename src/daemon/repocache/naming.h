#pragma once
// Names the repository cache derives from repository URLs, agent names and
// task ids, and the checks that keep server-given values from naming a
// directory outside the cache. Credentials in URLs are masked with
// net/url_redact.h before a URL reaches a log record or an error text.
//
// All functions are pure and safe for concurrent use.

#include <string>
#include <string_view>
#include <utility>

#include "daemon/execenv/records/naming.h"
#include "platform/path_rules.h"

namespace kelm::daemon::repocache {

// The branch helpers are the execution environment's: a task branch and a
// task root must agree on the agent and task parts.
using execenv::sanitizeName;
using execenv::taskKey;

// Splits a repository address into host and path. A URL with a scheme and a
// non-empty host gives its host (with port, without user information) and
// its unescaped path without one leading "/". Anything else is read as an
// scp-like address: everything up to the first "@" dropped, then the text
// before the first ":" is the host and the rest the path; without a ":" the
// host is empty and the path is the whole remaining text.
std::pair<std::string, std::string> splitHostAndPath(std::string_view url);

// The directory name of a repository's bare mirror: the lower-cased host
// (":" written "%3A") and every non-empty path segment, joined with "+",
// ending in ".git"; "repo.git" when nothing is left. A URL and an scp-like
// address of one host and path give the same name. The result is not
// checked: callers test it with isPlainPathElement.
std::string bareDirName(std::string_view url);

// The directory name of a task checkout: the last path element of the URL
// (after the last "/", then after the last ":"), without one trailing ".git",
// trimmed; "repo" when that is empty. Empty when the name would not be one
// plain path element under rules (a backslash, "..", a control character, a
// Windows device name), so callers refuse the URL instead of naming another
// directory or a device.
std::string repoNameFromURL(std::string_view url, const platform::PathRules& rules = platform::HostPathRules());

// True when name is exactly one path element under both POSIX and Windows
// rules: not empty, not "." or "..", and free of "/", "\" and control
// characters; and one that stays a folder of its own under rules (on
// Windows no ":" and no device name such as "CON", "nul.txt" or "COM1").
bool isPlainPathElement(std::string_view name, const platform::PathRules& rules = platform::HostPathRules());

// parent joined with name when name is a plain path element and parent is
// not empty; otherwise the empty string. The result is a direct child of
// parent.
std::string joinChild(std::string_view parent, std::string_view name);

// git's combined output as it goes into an error text: trimmed, with
// credentials in URLs masked (git repeats the remote's URL in messages).
std::string gitOutputForError(std::string_view output);

}  // namespace kelm::daemon::repocache
