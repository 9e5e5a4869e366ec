#pragma once
// The models a user configured for CodeArts in its own configuration file,
// which the model list reports when the program's live listing finds none.
// Both calls are safe for concurrent use; they only read.

#include <string>
#include <vector>

#include "agent/model_catalog.h"
#include "base/error.h"

namespace kelm::agent {

// The CodeArts configuration file in home: the first existing of
// ".codeartsdoer/codearts_cli.json" and ".codeartsdoer/codearts_cli.jsonc"
// that is not a directory, else the first of them.
std::string codeArtsUserConfigPath(const std::string& home);

// The most of the configuration file that is read.
inline constexpr size_t kCodeArtsConfigLimit = size_t(4) << 20;

// The configured models: for each provider key of "provider" (ascending
// byte order; blank keys, non-objects and providers without a "models"
// object passed over), each non-blank model key in ascending byte order as
// {ID "<provider>/<model>", Label (a non-blank "name" of an object entry,
// else the model key), Provider}, every part trimmed. A missing file gives
// an empty list. Errors: the read's, as it came (a file over the limit
// included); "parse runtime MCP config: …" for text that is not JSON (line
// and block comments allowed).
Result<std::vector<Model>> loadCodeArtsConfiguredModels(const std::string& home);

}  // namespace kelm::agent
