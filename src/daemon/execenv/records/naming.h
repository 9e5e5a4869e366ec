#pragma once
// Names of environment roots and of the branches made for a task: short,
// readable, stable for one task, and safe as a single path segment (only
// "a"-"z", "0"-"9" and "-").
//
// All functions are pure and safe for concurrent use.

#include <string>
#include <string_view>

namespace kelm::daemon::execenv {

// The identifier with every "-" removed, then its last 12 characters when it
// is longer; letter case unchanged (callers lower-case where they need it).
std::string taskKey(std::string_view id);

// The identifier with every "-" removed, then its first 8 characters when it
// is longer.
std::string shortID(std::string_view id);

// A readable name for a branch: trimmed, lower-cased, every run of
// characters outside a-z and 0-9 turned into one "-", "-" trimmed at both
// ends, cut to 30 characters and trimmed of a trailing "-" again; "agent"
// when nothing is left.
std::string sanitizeName(std::string_view name);

// The key that ends a path segment: the lower-cased taskKey of id with
// every character outside a-z and 0-9 dropped. Ids are server-supplied; a
// "/" or "." kept here would let a segment name another directory. Ids of
// the usual form (UUIDs) lose nothing.
std::string pathSegmentKey(std::string_view id);

// One path segment: the cleaned readable name (as sanitizeName, but cut to
// 23 minus the key's length, and fallback when nothing is left), "-", and
// pathSegmentKey(id). At most 24 characters.
std::string readablePathSegment(std::string_view name, std::string_view fallback, std::string_view id);

// The path a new environment root of the task gets: the workspaces root, the
// workspace segment (slug, "workspace", workspace id) and the task segment
// (issue identifier, "task", task id). Empty when the workspaces root, the
// workspace id or the task id is empty. Touches no file.
std::string PredictRootDir(std::string_view workspacesRoot, std::string_view workspaceID,
                           std::string_view workspaceSlug, std::string_view taskID,
                           std::string_view issueIdentifier);

}  // namespace kelm::daemon::execenv
