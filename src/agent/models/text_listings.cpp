/*
 * Turns the printed listings of four agent programs into Model lists. Each discovery resolves its
 * program, runs it through runListing under a limit counted on limits.clock, passes the captured
 * text to a parser and cancels the limit after its last run. The parsers here keep the order of
 * the output and the first of repeated ids, and share no state between calls. Failures are not
 * reported: they end as an empty list, or for cursor as the fallback catalog.
 */
#include "agent/models/text_listings.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "agent/models/claude_models.h"
#include "agent/models/opencode_models.h"
#include "agent/process/run_owned.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"

namespace kelm::agent {

namespace {

// The command with its program resolved, or nothing when it cannot be
// found: a missing program is an ordinary "no listing", not worth a run.
std::optional<Command> resolved(const Command& cmd, std::string_view fallback) {
  const std::string exe = cmd.Path.empty() ? std::string(fallback) : cmd.Path;
  auto found = platform::LookPath(exe);
  if (!found) return std::nullopt;
  // Copied whole so that everything else the caller set on the command, such as its logger, still
  // applies; only the program path is replaced.
  Command c = cmd;
  c.Path = *found;
  return c;
}

struct listingRun {
  std::string out;
  bool gaveOutput = false;  // ended without error, or printed anything
};

// Exit 1 after printing "m - M" counts as output, and so does a silent exit 0; only a silent
// failure leaves gaveOutput false. A run killed at its limit keeps what it had printed.
listingRun runListing(const Context& ctx, const Command& cmd, const std::vector<std::string>& args) {
  auto child = cmd.exec(ctx, args);
  // Has to come before outputOwned, which runs the child.
  hideAgentWindow(*child);
  auto [out, err] = outputOwned(*child, cmd.logger ? &*cmd.logger : nullptr, kCatalogOutputLimit);
  // Worked out before the return statement moves out away.
  const bool gave = !err || !out.empty();
  return {std::move(out), gave};
}

// Compares ASCII ranges directly, so the result does not depend on the locale and the bytes of a
// letter such as "é" do not pass.
bool listingIsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The results are views into s, whose storage must outlive them. A newline is not treated as a
// separator, because callers pass single lines.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\v' || s[j] == '\f')) ++j;
    // Trailing blanks leave j equal to i, so no empty field is added: "main  m2 " gives "main" and
    // "m2".
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct openclawEntry {
  std::string name, id, model;
};

// Entries of a JSON list; nothing when it is not a list of objects whose
// name, id and model are strings where present.
std::optional<std::vector<openclawEntry>> decodeEntries(const nlohmann::json& list) {
  // An empty list is a valid result with no entries, unlike nothing. One bad entry rejects the
  // whole list: [{"id":7}] gives nothing, so the caller can try another form.
  if (!list.is_array()) return std::nullopt;
  std::vector<openclawEntry> out;
  for (const auto& e : list) {
    if (!e.is_object()) return std::nullopt;
    openclawEntry entry;
    for (auto [key, dst] : {std::pair{"name", &entry.name}, {"id", &entry.id}, {"model", &entry.model}}) {
      auto it = e.find(key);
      // Absent and null both leave the field empty, which openclawEntriesToModels reads as "not
      // given".
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *dst = it->get<std::string>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Model> openclawEntriesToModels(const std::vector<openclawEntry>& entries) {
  std::vector<Model> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) {
    // The id identifies an agent, and the name stands in when there is none:
    // {"id":"a","name":"Alpha","model":"m"} becomes "a" with label "Alpha (m)", {"name":"b"}
    // becomes "b" with label "b".
    const std::string key = e.id.empty() ? e.name : e.id;
    // An entry with only a model has nothing to be selected by and is skipped. The insert both
    // tests for a repeat and records the key.
    if (key.empty() || !seen.insert(key).second) continue;
    std::string label = e.name.empty() ? key : e.name;
    if (!e.model.empty()) label += " (" + e.model + ")";
    out.push_back(Model{.ID = key, .Label = std::move(label), .Provider = "openclaw"});
  }
  return out;
}

}  // namespace

// The lines are views into text, so they are valid only as long as its storage is.
std::vector<std::string_view> listingLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Measured before trimming, so surrounding blanks count towards the maximum. Lines already
    // collected are kept.
    if (line.size() > kListingLineMax) break;
    out.push_back(TrimSpace(line));
    if (nl == std::string_view::npos) break;
    // After a final newline text is empty and the loop ends, so "a\nb\n" gives two lines and no
    // blank third.
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool isOpenclawIdentifier(std::string_view s) {
  // Requiring a letter first keeps out flags such as "--x", notes such as "(default)" and numbers.
  if (s.empty() || !listingIsLetter(s[0])) return false;
  for (char c : s) {
    if (!listingIsLetter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.' && c != '/') return false;
  }
  return true;
}

std::vector<Model> discoverOpenCodeModels(const Context& ctx, const Command& cmd, const textListingLimits& limits) {
  auto c = resolved(cmd, "opencode");
  if (!c) return {};
  // One limit for both runs: a first run that used it up leaves the second
  // none.
  auto [limited, cancel] = WithTimeout(ctx, limits.opencode, *limits.clock);
  std::vector<Model> models;
  // The plain form runs only when the verbose output held no models, for instance because the
  // program rejected the flag.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"models", "--verbose"}, std::vector<std::string>{"models"}}) {
    // Exit status ignored: a listing that failed may still have printed models.
    models = parseOpenCodeModels(runListing(limited, *c, args).out);
    if (!models.empty()) break;
  }
  // Only after the loop, since both runs use the limited context.
  cancel();
  return models;
}

Catalog cursorFallbackCatalog() {
  return Catalog{.Models = shareList(
                     std::vector<Model>{Model{.ID = "auto", .Label = "Auto", .Provider = "cursor", .Default = true}}),
                 .Fallback = true};
}

std::vector<Model> parseCursorModels(std::string_view text) {
  std::vector<Model> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : listingLines(text)) {
    // The first separator counts, so "m - a - b" has the id "m" and the description "a - b". Lines
    // arrive trimmed, so "blank -" no longer contains " - " and is skipped.
    const std::size_t sep = line.find(" - ");
    if (line.empty() || sep == std::string_view::npos) continue;
    const std::string_view id = TrimSpace(line.substr(0, sep));
    const std::string_view desc = TrimSpace(line.substr(sep + 3));
    // Prose in front of a dash, such as "has space - No", fails the identifier check because of
    // its blank.
    if (!isOpenclawIdentifier(id) || seen.contains(id)) continue;
    seen.emplace(id);
    std::string_view label = desc;
    // "GPT-5 (current, default)" is cut to "GPT-5". A description that starts with the parenthesis
    // is kept whole, as cutting it would leave nothing.
    if (const std::size_t paren = desc.find('('); paren != std::string_view::npos && paren > 0) {
      label = TrimSpace(desc.substr(0, paren));
    }
    if (label.empty()) label = id;
    // "default" is looked for in the full description, including the part cut from the label, and
    // case matters: "not Default" does not mark the model.
    out.push_back(Model{.ID = std::string(id),
                        .Label = std::string(label),
                        .Provider = "cursor",
                        .Default = desc.find("default") != std::string_view::npos});
  }
  return out;
}

Catalog discoverCursorModels(const Context& ctx, const Command& cmd, const textListingLimits& limits) {
  auto c = resolved(cmd, "cursor-agent");
  if (!c) return cursorFallbackCatalog();
  auto [limited, cancel] = WithTimeout(ctx, limits.cursor, *limits.clock);
  listingRun run = runListing(limited, *c, {"--list-models"});
  cancel();
  if (!run.gaveOutput) return cursorFallbackCatalog();
  std::vector<Model> models = parseCursorModels(run.out);
  // Covers a run that printed only prose, such as a request to log in.
  if (models.empty()) return cursorFallbackCatalog();
  return Catalog{.Models = shareList(std::move(models))};
}

std::vector<Model> parseAntigravityModels(std::string_view text) {
  std::vector<Model> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : listingLines(text)) {
    std::string_view id = line;
    std::string_view label = line;
    if (const std::size_t tab = line.find('\t'); tab != std::string_view::npos) {
      id = TrimSpace(line.substr(0, tab));
      std::string_view rest = line.substr(tab + 1);
      // Without a second tab, find gives npos and substr takes the whole rest; "m1\tModel
      // One\textra" gives "Model One".
      label = TrimSpace(rest.substr(0, rest.find('\t')));
      if (label.empty()) label = id;
    }
    // There is no identifier check here, so a line with blanks such as "has space here" is taken
    // as an id.
    if (id.empty() || seen.contains(id)) continue;
    seen.emplace(id);
    out.push_back(Model{.ID = std::string(id), .Label = std::string(label), .Provider = "antigravity"});
  }
  return out;
}

std::vector<Model> discoverAntigravityModels(const Context& ctx, const Command& cmd, const textListingLimits& limits) {
  auto c = resolved(cmd, "agy");
  if (!c) return {};
  auto [limited, cancel] = WithTimeout(ctx, limits.antigravity, *limits.clock);
  listingRun run = runListing(limited, *c, {"models"});
  cancel();
  if (!run.gaveOutput) return {};
  return parseAntigravityModels(run.out);
}

std::pair<std::vector<Model>, bool> parseOpenclawAgentsJSON(std::string_view output) {
  output = TrimSpace(output);
  if (output.empty()) return {{}, false};
  // The lenient parse reads a byte that is not UTF-8 as U+FFFD, so one bad name does not lose the
  // listing.
  const nlohmann::json doc = ParseJSONLenient(output);
  if (doc.is_discarded()) return {{}, false};
  // An object is not an array, so decodeEntries gives nothing for it and the "agents" member is
  // tried next.
  if (auto entries = decodeEntries(doc)) return {openclawEntriesToModels(*entries), true};
  if (doc.is_object()) {
    if (auto it = doc.find("agents"); it != doc.end()) {
      if (auto entries = decodeEntries(*it)) return {openclawEntriesToModels(*entries), true};
    }
  }
  return {{}, false};
}

std::vector<Model> parseOpenclawAgents(std::string_view text) {
  std::vector<Model> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : listingLines(text)) {
    const auto f = fields(line);
    // The size test must stay first, since f[0] and f[1] do not exist on shorter lines. "x
    // (default)" is dropped because its second field starts with a parenthesis.
    if (f.size() < 2 || !isOpenclawIdentifier(f[0]) || !isOpenclawIdentifier(f[1]) || seen.contains(f[0])) {
      continue;
    }
    seen.emplace(f[0]);
    out.push_back(Model{
        .ID = std::string(f[0]), .Label = std::string(f[0]) + " (" + std::string(f[1]) + ")", .Provider = "openclaw"});
  }
  return out;
}

std::vector<Model> discoverOpenclawAgents(const Context& ctx, const Command& cmd, const textListingLimits& limits) {
  auto c = resolved(cmd, "openclaw");
  if (!c) return {};
  // One limit for every run below.
  auto [limited, cancel] = WithTimeout(ctx, limits.openclaw, *limits.clock);
  std::vector<Model> models;
  bool done = false;
  // Each form is tried only when the one before was silent on failure or printed something that is
  // not an accepted listing. Once the shared limit has passed, the remaining runs end at once.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"agents", "list", "--json"},
                                               std::vector<std::string>{"agents", "list", "--output", "json"},
                                               std::vector<std::string>{"agents", "list", "-o", "json"}}) {
    listingRun run = runListing(limited, *c, args);
    if (!run.gaveOutput) continue;
    auto [parsed, accepted] = parseOpenclawAgentsJSON(run.out);
    if (accepted) {
      models = std::move(parsed);
      // Kept apart from models, because an accepted "[]" must also stop the search; testing models
      // for emptiness would go on to the other forms.
      done = true;
      break;
    }
  }
  if (!done) {
    listingRun run = runListing(limited, *c, {"agents", "list"});
    // A silent failure leaves models empty, which is then the result.
    if (run.gaveOutput) models = parseOpenclawAgents(run.out);
  }
  cancel();
  return models;
}

}  // namespace kelm::agent
