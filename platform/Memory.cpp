#include "platform/Memory.h"

#include <malloc.h>
#include <atomic>
#include "platform/Sync.h"

namespace {
// 0: never looked. Claimed with a compare-exchange, so two jobs ending at once look once.
std::atomic<ULONGLONG> g_lastLook{0};
}  // namespace

bool ReleaseFreeMemoryAt(ULONGLONG nowMs, size_t keptBytes)
{
    ULONGLONG last = g_lastLook.load();
    if (last != 0 && nowMs - last < FREE_MEMORY_LOOK_MS)
        return false;
    if (!g_lastLook.compare_exchange_strong(last, nowMs ? nowMs : 1))
        return false;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)keptBytes;
    return false;
#else
    // Free bytes in every arena's chunks, the tops included.
    const struct mallinfo2 info = mallinfo2();
    if (info.fordblks <= keptBytes)
        return false;
    return malloc_trim(0) != 0;
#endif
}

bool ReleaseFreeMemory(size_t keptBytes)
{
    return ReleaseFreeMemoryAt(GetTickCount64(), keptBytes);
}
