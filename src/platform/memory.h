#pragma once
// The allocator's hold on memory this process freed.

#include <cstddef>
#include <optional>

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

// Lets each glibc heap keep up to `bytes` freed at its top, and serves
// blocks under half that from the heaps rather than mapping each afresh.
// By default glibc hands the top of a heap back once 128 KiB of it are free
// (until a large block freed raises that bound): a stream reader passing on
// tool results of tens of kilobytes gave the heap back after each one and
// faulted the same pages in again for the next, a tenth to a fifth of its
// time in the kernel. ReleaseFreeMemory still returns everything. Call once
// at start. Does nothing elsewhere.
void KeepFreedMemory(std::size_t bytes);
// What a long-running process keeps that way: 8 MiB per heap at most.
inline constexpr std::size_t kKeptFreedMemory = std::size_t(8) << 20;

// Bytes the allocator has handed out and not had back, over every thread's
// heap (memory it holds free does not count); nullopt where it cannot tell
// (another C library, a sanitizer's allocator, Windows). A walk over the
// heaps under their locks: for tests and diagnostics, not a hot path. Safe
// for concurrent use.
std::optional<std::size_t> AllocatedBytes();

}  // namespace kelm::platform
