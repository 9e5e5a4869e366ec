#pragma once
// The "memories" entry of a task's Hermes overlay home.
//
// The overlay belongs to one task's environment root, whose lock the caller
// holds. A link at "memories" is removed as a link: it may lead into the
// agent's persistent store, which must never be emptied through it.

#include <string>

#include "base/error.h"

namespace kelm::daemon::execenv {

// Leaves a task-local "memories" directory in the overlay: a real directory
// stays as it is; a link or any other entry is removed ("detach memories
// path <path>: …") and an empty directory made (0700, its error unchanged).
// "stat memories path <path>: …" when the entry cannot be examined.
Status detachHermesMemories(const std::string& overlay);

}  // namespace kelm::daemon::execenv
