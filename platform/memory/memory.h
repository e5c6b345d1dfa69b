#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct MemoryStatus {
  bool ok = false;
  uint64_t total_bytes = 0;      // installed physical memory
  uint64_t available_bytes = 0;  // what can be had without swapping
};

// The machine's physical memory, from /proc/meminfo.
MemoryStatus memory_status();
// The same from a /proc/meminfo text (MemTotal, MemAvailable; kB).
MemoryStatus parse_meminfo(const std::string& text);

size_t page_size();
// Read-write anonymous pages, zero-filled but not yet present; nullptr on failure.
void* allocate_pages(size_t bytes);
void free_pages(void* p, size_t bytes);
// Keeps the pages resident: raises the locked-memory limit where permitted, then locks
// them. Returns 0, or the error number when they cannot be locked (the memory stays
// usable either way).
int lock_pages(void* p, size_t bytes);
// Makes the pages present without changing what they hold (for pages that cannot be
// locked); 0, or the error number.
int populate_pages(void* p, size_t bytes);
// Gives the allocator's free pages back to the system: after a large structure is
// replaced, its freed memory would otherwise stay with the process.
void return_free_memory();

}  // namespace platform
