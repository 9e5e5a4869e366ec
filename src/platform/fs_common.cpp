/*
 * Rewords an atomic-write error by the op of the PathError in its chain.
 */
#include <fmt/format.h>

#include "platform/fs.h"

namespace kelm::platform {

Error WrapAtomicWriteError(Error err, std::string_view subject, std::string_view renameText) {
  std::string_view op;
  if (const auto* pe = As<PathError>(err)) op = pe->op();
  if (op == "rename") return Wrap(std::move(err), std::string(renameText));
  // Points at literals, unlike op, which views a string held by err and must not be read once err
  // is moved.
  std::string_view step = "write";
  if (op == "open") step = "create";
  if (op == "chmod") step = "chmod";
  if (op == "fsync") step = "sync";
  if (op == "close") step = "close";
  return Wrap(std::move(err), fmt::format("{} temp {}", step, subject));
}

}  // namespace kelm::platform
