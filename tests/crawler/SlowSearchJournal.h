// What the slow search provider of the crawler tests counts.
#pragma once
#include <atomic>

struct SlowSearchJournal
{
    std::atomic<int> exists{0};
    std::atomic<int> added{0};
    std::atomic<unsigned> delayMs{10};
};
