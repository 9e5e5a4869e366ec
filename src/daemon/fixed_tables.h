#pragma once
// Fixed tables of the daemon that several workers share: the command names
// the login shell is asked about, the login shells whose answer is trusted,
// and three patterns. Everything is built on first use and only read
// afterwards (safe for concurrent use); nothing here costs a start of the
// program that never reaches the daemon.

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelm::daemon {

// The agent command names resolved through the login shell, in order:
// "claude", "codex", … "zeroclaw", then the command of each built-in
// runtime identity (today "omp").
const std::vector<std::string>& agentCommandNames();

// Whether name (a base name, such as "bash") is a login shell whose
// resolution is trusted: "bash", "zsh", "sh", "dash", "ksh".
bool isTrustedLoginShell(std::string_view name);

// A user name and password inside a URL ("scheme://user:secret@"), so that
// output shown to people can hide them.
const RE2& urlCredentialPattern();
// The day suffix of durations in environment settings ("1.5d"); the number
// is capture group 1.
const RE2& dayDurationPattern();
// A chat link that selects a skill: "[/name](slash://skill/id)"; the name
// and the id are capture groups 1 and 2.
const RE2& skillLinkPattern();

}  // namespace kelm::daemon
