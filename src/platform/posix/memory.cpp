#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelm::platform {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

void LimitAllocatorArenas(int n) {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, n);
#else
  (void)n;
#endif
}

}  // namespace kelm::platform
