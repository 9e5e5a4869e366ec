#pragma once
// Skills in a task's Codex home: the user's own [[skills.config]] switches
// are taken out of the task's copy of config.toml (only the daemon decides
// which skills a task has switched off), and the user's skills in the shared
// Codex home are linked into the task's "skills" directory.
//
// Both run at every preparation of a Codex home; the caller holds the
// environment root's lock. The shared home is only read.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/skills/skill_records.h"

namespace kelm::daemon::execenv {

// config.toml text without its [[skills.config]] tables. Line based: a line
// whose trimmed text begins with "[" is a table header; a header that is
// exactly "[[skills.config]]" once trimmed (nothing else on its line, not
// even a comment) starts a table that is dropped up to, not including, the
// next header. Text without "[[skills.config]]" anywhere comes back
// unchanged; otherwise the kept lines end in exactly one line feed, and a
// result of only white space is "". Carriage returns stay on their lines.
// Pure.
std::string stripSkillsConfigEntries(std::string_view text);

// Strips the task's config.toml at path in place; writes (0644) only when
// that changes a byte, so an untouched file keeps its identity. A missing
// file is nothing to do. Errors: "read config.toml: …", "write
// config.toml: …".
Status sanitizeCopiedCodexConfig(const std::string& path);

// Links the user's skills from the shared Codex home's "skills" directory
// (resolveSharedCodexHome) into <codexHome>/skills, each link named like
// its entry and pointing at the entry's final target (every link resolved).
// Entries are taken in name order; skipped are names that are empty or
// begin with ".", entries whose target is not a directory (plain files,
// dangling links: "execenv: codex user-skill resolve failed" at warn level
// when the links cannot be resolved), and names that a workspace skill
// takes once both are cleaned by sanitizeSkillName ("execenv: codex
// user-skill yields to workspace skill" {name} at info level). One skill's
// failure to be cleared or linked is logged at warn level and skips it.
// A missing shared skills directory, or one that is not a directory, seeds
// nothing. Errors, which end the seeding: "stat shared skills dir: …",
// "read shared skills dir: …", "create codex skills dir <dir>: …".
// Called by hydrateCodexSkills after it cleared the task's "skills" and
// before it writes the workspace skills; its failure is only logged there.
Status seedUserCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& workspaceSkills,
                           const Logger& logger);

}  // namespace kelm::daemon::execenv
