#pragma once
// The three entries of a task's Hermes overlay home that the daemon writes
// itself at every preparation: "config.yaml" (the user's configuration with
// the user's skill directories and the source home's own "skills" made
// Hermes's external skill directories, and the memory provider switched
// off, since the overlay's "memories" comes from the daemon's store),
// ".env" (the user's, with HERMES_HOME naming the overlay) and "skills"
// (exactly the task's skills).
//
// The user's configuration is edited as text: only the two values change,
// and every other byte (comments, key order, anchors, quoting) stays as
// the user wrote it. Each edit is checked by reading the result back; a
// layout the text edit cannot handle (flow-style mappings) is written
// instead from the parsed tree, which keeps every value and the key order
// but not the comments.
//
// The overlay belongs to one task's environment root, whose lock the caller
// holds; the source home is only read. A document is a plain value
// (requires external synchronisation).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/skills/skill_records.h"

namespace kelm::daemon::execenv {

using HermesEnvMap = std::optional<std::map<std::string, std::string>>;

// A Hermes configuration: its text and its parsed tree, kept in step.
class hermesConfigDocument {
 public:
  // Parses the first YAML document of text. A syntax error is returned with
  // the parser's message.
  static Result<hermesConfigDocument> Parse(std::string_view text);
  // A document holding an empty mapping (no text yet).
  static hermesConfigDocument EmptyMapping();

  const YAML::Node& tree() const { return tree_; }
  YAML::Node& tree() { return tree_; }
  const std::string& text() const { return text_; }
  // False once an edit could not be made on the text; the document is then
  // written from the tree.
  bool textInStep() const { return textInStep_; }

 private:
  friend Status setHermesExternalDirs(hermesConfigDocument&, const std::vector<std::string>&);
  friend void disableHermesMemoryProvider(hermesConfigDocument&);
  std::string text_;
  bool textInStep_ = true;
  YAML::Node tree_;
};

// The value of external_dirs under skills in the root mapping: a scalar is
// a list of one, a sequence the texts of its scalar items in order; anything
// else, or a missing key, nothing.
std::vector<std::string> existingHermesExternalDirs(const hermesConfigDocument& doc);

// The external skill directories: each existing entry trimmed, its "$NAME"
// and "${NAME}" references expanded (the environment map first, then the
// daemon's environment; an unknown name is written back as "${NAME}"),
// trimmed again, empty ones dropped. An entry still holding "${" is kept as
// text; any other gets "~" or "~/…" replaced by the user's home, is made
// absolute against sourceHome and cleaned. Duplicates (exact text) are
// listed once. sourceHome's "skills" comes last unless already listed.
std::vector<std::string> computeHermesExternalDirs(const std::string& sourceHome,
                                                   const std::vector<std::string>& existing,
                                                   const HermesEnvMap& env);

// Sets skills.external_dirs of the root mapping to dirs (text scalars, new
// entries indented by four spaces). A missing "skills" is appended to the
// root mapping; a "skills" that is not a mapping becomes one in place; an
// existing external_dirs is replaced in place, else appended. Without a
// root mapping: "hermes config: unexpected root node".
Status setHermesExternalDirs(hermesConfigDocument& doc, const std::vector<std::string>& dirs);

// Sets memory.provider of the root mapping to the empty text (written ""),
// with the same rules for missing or non-mapping entries; the section's
// other keys stay. A document without a root mapping is left alone.
void disableHermesMemoryProvider(hermesConfigDocument& doc);

// The document's bytes: the edited text when it reads back as the tree,
// else the tree written in block style with four-space indentation.
// "marshal hermes config: …" when the tree cannot be written.
Result<std::string> marshalHermesConfig(const hermesConfigDocument& doc);
// marshalHermesConfig written with writeFileAtomic (0600).
Status marshalYAMLToFile(const hermesConfigDocument& doc, const std::string& path);

// Writes overlay/config.yaml from sourceHome/config.yaml:
// - missing: a warning ("execenv: hermes source home does not exist; …"
//   when the source home is no directory, else "execenv: hermes source home
//   has no config.yaml; …", with source_home and overlay_home), then a
//   mapping holding only skills.external_dirs;
// - unreadable otherwise: "read shared config: …";
// - not YAML: copied verbatim after the warning "execenv: hermes-home config
//   parse failed; copying verbatim" {error};
// - no root mapping (an empty file, a list): copied verbatim after
//   "execenv: hermes-home set external_dirs failed; copying verbatim"
//   {error};
// - otherwise external_dirs set, the memory provider switched off.
Status writeDerivedHermesConfig(const std::string& sourceHome, const std::string& overlay, const HermesEnvMap& env,
                                const Logger& logger);

// The .env line that points Hermes at the overlay: HERMES_HOME='<path>' and
// a line feed. A path holding "'" cannot be single-quoted: it is written
// double-quoted with "\" and '"' escaped by a backslash. A path holding a
// line break cannot be written at all: "hermes-home path %q holds a line
// break".
Result<std::string> hermesHomeEnvLine(const std::string& overlay);

// Writes overlay/.env: sourceHome/.env (missing counts as empty; "read
// shared .env: …" otherwise) without its HERMES_HOME assignments, a line
// feed when the rest is not empty and lacks one, then hermesHomeEnvLine.
// 0600, through writeFileAtomic.
Status writeDerivedHermesEnv(const std::string& sourceHome, const std::string& overlay);

// content split at line feeds, every line whose dotenvLineKey is exactly key
// dropped, joined again.
std::string stripDotenvAssignment(std::string_view content, std::string_view key);

// The key a dotenv line assigns: the line trimmed; empty or "#…" has none;
// a leading "export" and a blank is dropped; the text before the first "="
// trimmed, none when there is no "=" or it comes first.
std::string dotenvLineKey(std::string_view line);

// Replaces overlay/skills ("clear hermes skills dir: …"; links inside are
// removed as links) with the task's skills (writeSkillFiles, no manifest,
// its error unchanged), or an empty directory (0700) when there are none.
Status writeHermesBoundSkills(const std::string& overlay, const std::vector<SkillContextForEnv>& skills,
                              const Logger& logger);

}  // namespace kelm::daemon::execenv
