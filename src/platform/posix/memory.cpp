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

void KeepFreedMemory(std::size_t bytes) {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes / 2));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

std::optional<std::size_t> AllocatedBytes() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // glibc sums every arena; a sanitizer's allocator bypasses them.
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return std::nullopt;
#endif
}

}  // namespace kelm::platform
