/*
 * Only the heap trim does anything here; the tuning calls are no-ops and usage is unknown.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace kelm::platform {

void ReleaseFreeMemory() { (void)_heapmin(); }

void LimitAllocatorArenas(int) {}

void KeepFreedMemory(std::size_t) {}

std::optional<std::size_t> AllocatedBytes() { return std::nullopt; }

}  // namespace kelm::platform
