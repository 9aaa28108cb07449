#include "platform/Memory.h"

#include <malloc.h>

bool ReleaseFreeMemory(size_t keptBytes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator replaces glibc's and keeps freed memory aside on purpose.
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
