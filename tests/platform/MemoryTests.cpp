// The allocator's free memory is given back at most once a pause, whatever calls for it.
#include <gtest/gtest.h>
#include <malloc.h>
#include <cstdlib>
#include <vector>
#include "platform/Memory.h"
#include "platform/Sync.h"

namespace {

// Leaves about 80 MiB free in the allocator's bins, below a block that keeps it from the top.
void LeaveFreeMemory(std::vector<void*>& blocks)
{
    for (int i = 0; i < 20000; ++i)
        blocks.push_back(std::malloc(4096));
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        std::free(blocks[i]);
    blocks.erase(blocks.begin(), blocks.end() - 1);
}

size_t FreeBytes()
{
    return mallinfo2().fordblks;
}

}  // namespace

// Each job's end calls for the look; one taken within the pause after another would walk every
// arena again for nothing.
TEST(ReleaseFreeMemory, LooksAtMostOnceAPause)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory aside: nothing is given back";
#endif
    // A clock of its own, far from the process's: no earlier look in this process is within it.
    const ULONGLONG t = GetTickCount64() + 10ull * 3600 * 1000;
    std::vector<void*> pinned;
    LeaveFreeMemory(pinned);
    ASSERT_GT(FreeBytes(), FREE_MEMORY_KEPT_BYTES);
    EXPECT_TRUE(ReleaseFreeMemoryAt(t));

    LeaveFreeMemory(pinned);
    ASSERT_GT(FreeBytes(), FREE_MEMORY_KEPT_BYTES);
    EXPECT_FALSE(ReleaseFreeMemoryAt(t + FREE_MEMORY_LOOK_MS / 2));
    EXPECT_GT(FreeBytes(), FREE_MEMORY_KEPT_BYTES) << "the call within the pause gave memory back";
    EXPECT_TRUE(ReleaseFreeMemoryAt(t + FREE_MEMORY_LOOK_MS));
    for (void* block : pinned)
        std::free(block);
}
