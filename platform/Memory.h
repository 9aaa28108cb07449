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
// The least time between two looks at the allocator's free memory.
constexpr ULONGLONG FREE_MEMORY_LOOK_MS = 1000;

// Gives the allocator's free memory back to the system when it holds more than keptBytes of it.
// The look walks every arena's free chunks under that arena's lock (a tenth of a second on a
// fragmented heap), so it is taken at most once every FREE_MEMORY_LOOK_MS: a call sooner does
// nothing, and what was freed meanwhile goes at the next look (a large job outlasts the pause,
// so its end is always looked at). Under a sanitizer nothing is done: its allocator keeps freed
// memory aside on purpose. Call it outside locks of ours. True when memory was given back.
TAVPLATFORM_API bool ReleaseFreeMemory(size_t keptBytes = FREE_MEMORY_KEPT_BYTES);
// The same with the time of the call given (GetTickCount64's clock), for tests of the pause.
TAVPLATFORM_API bool ReleaseFreeMemoryAt(ULONGLONG nowMs, size_t keptBytes = FREE_MEMORY_KEPT_BYTES);
