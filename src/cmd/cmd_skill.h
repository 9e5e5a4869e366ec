#pragma once
// The `skill` family's shared pieces: the content input of create, update
// and files upsert, the include query, the file size cell, the stall-aware
// client, and the import result's handling.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/command.h"

namespace kelm::cmd {

// The most content read from standard input or a file (16 MiB), and the
// largest archive `skill import --file` uploads (64 MiB).
inline constexpr std::size_t kSkillContentLimit = std::size_t(16) << 20;
inline constexpr std::size_t kSkillArchiveLimit = std::size_t(64) << 20;

struct SkillContent {
  std::string text;
  bool given = false;
};

// newAPIClient with the stall-aware HTTP client (skill get, files list).
Result<cli::APIClient> newSkillAPIClient(cli::Command& cmd);
// "?include=content" with --with-content, else "?include=metadata".
std::string skillIncludeQuery(cli::Command& cmd);
// formatBytes of a numeric `size` (truncated), else its text form.
std::string skillFileSizeCell(const nlohmann::json& file);
// Non-empty valid UTF-8 kept byte for byte; "%s is empty", "%s must be valid
// UTF-8" with the subject.
Result<SkillContent> skillContentBytesToString(std::string_view bytes, std::string_view subject);
// Exactly one of --content (given even when empty), --content-stdin and
// --content-file (no working-directory restriction), checked before any
// input is read. Input over kSkillContentLimit fails naming the flag.
Result<SkillContent> resolveSkillContentFlag(cli::Command& cmd);
// The last element of a path where "/" and "\" both separate.
std::string skillArchiveName(std::string_view path);
nlohmann::json normalizeLegacySkillImportConflict(const nlohmann::json& legacy);
Error printSkillImportResult(cli::Command& cmd, const nlohmann::json& result);
// Nil unless err is an HTTPError whose body is an import result (or an older
// conflict answer); then the result is printed and a plain error with its
// reason is returned.
Error handleSkillImportError(cli::Command& cmd, const Error& err);

}  // namespace kelm::cmd
