#pragma once
// Model listings printed as text or JSON by agent programs: the
// opencode-family "models" listing, cursor-agent's "--list-models", agy's
// "models" and openclaw's "agents list". Each discovery runs the program
// (launch prefix, hidden window, the daemon's environment unchanged) inside
// an owned tree that is killed at the run's limit, keeps the first 8 MiB of
// standard output, and never fails: a missing program or a useless run
// gives fewer models (cursor: its one-model fallback catalog).
//
// Thread-safety: every function here is safe for concurrent use.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/clock.h"
#include "base/context.h"

namespace kelm::agent {

// The longest listing line read; a longer line ends the reading there.
inline constexpr std::size_t kListingLineMax = 1024 * 1024;

// Run limits; tests shorten them.
struct textListingLimits {
  Duration opencode = std::chrono::seconds(15);  // both runs together
  Duration cursor = std::chrono::seconds(15);
  Duration antigravity = std::chrono::seconds(10);
  Duration openclaw = std::chrono::seconds(30);  // all four runs together
  // Runs the limits, so a test can pass one once a run has printed.
  Clock* clock = &RealClock();
};

// "<program> models --verbose", then "models" when the first gave no model
// (an empty Path means "opencode"); exit status ignored.
std::vector<Model> discoverOpenCodeModels(const Context& ctx, const Command& cmd, const textListingLimits& limits = {});

// "<program> --list-models" (an empty Path means "cursor-agent"). The
// listed models, or cursorFallbackCatalog when the program is missing or
// the run gave nothing usable.
Catalog discoverCursorModels(const Context& ctx, const Command& cmd, const textListingLimits& limits = {});
// The single model "auto" (label "Auto", provider "cursor", Default), with
// Fallback set.
Catalog cursorFallbackCatalog();
// Lines "id - description": the id must pass isOpenclawIdentifier and be
// new; Default when the description contains "default"; the label is the
// description cut before its first "(" (unless that is its first character),
// or the id when blank.
std::vector<Model> parseCursorModels(std::string_view text);

// "<program> models" (an empty Path means "agy").
std::vector<Model> discoverAntigravityModels(const Context& ctx, const Command& cmd,
                                             const textListingLimits& limits = {});
// A bare id per line, or tab columns: id, then the label (the id when
// blank). Blank and repeated ids are skipped.
std::vector<Model> parseAntigravityModels(std::string_view text);

// "<program> agents list" with "--json", "--output json", "-o json" in
// turn (the first accepted JSON listing wins, even an empty one), then the
// plain form (an empty Path means "openclaw").
std::vector<Model> discoverOpenclawAgents(const Context& ctx, const Command& cmd, const textListingLimits& limits = {});
// The models of a JSON list of agent entries, or of an object whose
// "agents" member is such a list; second: whether the output was accepted.
std::pair<std::vector<Model>, bool> parseOpenclawAgentsJSON(std::string_view output);
// Lines "agent model ...": both fields identifiers, the agent new; labels
// "agent (model)".
std::vector<Model> parseOpenclawAgents(std::string_view text);
// Non-empty, an ASCII letter first, then ASCII letters, digits, "-", "_",
// "." or "/".
bool isOpenclawIdentifier(std::string_view s);

// The trimmed lines of a listing, up to (not including) the first line
// longer than kListingLineMax.
std::vector<std::string_view> listingLines(std::string_view text);

}  // namespace kelm::agent
