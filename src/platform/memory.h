#pragma once
// The allocator's hold on memory this process freed.

namespace kelm::platform {

// Hands memory the allocator holds free back to the system. glibc keeps
// freed memory in per-thread arenas and returns only the top of each heap
// by itself, so a long-lived process that does its work on short-lived
// threads (the daemon's task workers each land on an arena of their own)
// grows with every burst of work and never shrinks. Costs a walk over the
// arenas (milliseconds); call it after a unit of work, not in a loop. Safe
// for concurrent use. Windows: compacts the C runtime's heap.
void ReleaseFreeMemory();

// Caps the number of glibc malloc arenas at n. By default glibc makes up to
// eight per core as threads contend, and every arena keeps the pages that a
// few long-lived allocations pin: a process whose threads come and go (the
// daemon's task workers) grows towards dozens of such arenas. Call once at
// start, before threads are made. Does nothing elsewhere.
void LimitAllocatorArenas(int n);

}  // namespace kelm::platform
