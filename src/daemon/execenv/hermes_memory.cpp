/*
 * Makes the overlay's "memories" a real directory, replacing anything else of that name without
 * following links.
 */
#include "daemon/execenv/hermes_memory.h"

#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

Status detachHermesMemories(const std::string& overlay) {
  const std::string path = platform::JoinPath({overlay, "memories"});
  // Lstat looks at the entry itself; Stat would take a link to a directory for a real one and keep
  // it.
  auto info = platform::Lstat(path);
  if (info) {
    if (info->IsDir()) return {};
    // A link is removed itself, never what it leads to.
    if (auto st = platform::Remove(path); !st) return Fail(Wrapf(st.error(), "detach memories path {}", path));
  } else if (!platform::IsNotExist(info.error())) {
    return Fail(Wrapf(info.error(), "stat memories path {}", path));
  }
  return platform::MkdirAll(path, 0700);
}

}  // namespace kelm::daemon::execenv
