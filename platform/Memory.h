// The process's free memory given back to the system.
//
// glibc keeps memory freed by a thread in that thread's arena; a job that made and dropped many
// records on many threads leaves megabytes free in arenas it may never use again, and the next
// large job's threads add more. Giving it back once a job has ended keeps the resident memory
// where the process's live data puts it.
#pragma once
#include <cstddef>
#include "platform/WinTypes.h"

// Free memory the allocator may keep beyond which ReleaseFreeMemory gives it back.
constexpr size_t FREE_MEMORY_KEPT_BYTES = 8u * 1024 * 1024;

// Gives the allocator's free memory back to the system when it holds more than keptBytes of it
// (under a sanitizer: its own allocator's free memory and quarantine). Takes each arena's lock in
// turn, briefly; call it outside locks of ours. True when memory was given back.
TAVPLATFORM_API bool ReleaseFreeMemory(size_t keptBytes = FREE_MEMORY_KEPT_BYTES);
