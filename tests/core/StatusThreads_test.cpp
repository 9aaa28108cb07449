// Statuses shared between threads: the holder's count is the only shared state, and the error
// is deleted exactly once, by whichever thread lets go of it last.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "core/Status.h"

namespace {

// Counts its own destruction in an atomic, because the deleting thread is whichever one releases
// last and the main thread reads the count only after join.
class CountedError : public CErrorMessage
{
public:
    explicit CountedError(std::atomic<int>& deletions)
        : CErrorMessage("Test", 1, 0xC0000BBD, {L"shared"}), m_deletions(deletions)
    {
    }
    ~CountedError() override { m_deletions.fetch_add(1); }

private:
    // Refers to the test's counter, which is declared before the owner's scope and so outlives
    // every status that could delete this error.
    std::atomic<int>& m_deletions;
};

struct ShareCase
{
    const char* name;
    int threads;
    int rounds;
    bool ownerLetsGoFirst;  // the creating thread releases before the workers finish
};

void PrintTo(const ShareCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusSharingTest : public ::testing::TestWithParam<ShareCase>
{
};

TEST_P(StatusSharingTest, TheErrorIsDeletedOnceByTheLastRelease)
{
    const ShareCase& c = GetParam();
    std::atomic<int> deletions{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Each slot gets a copy of the owner before any worker starts; a worker takes it into its own
    // local copy and resets the slot, so the vector holds no reference by the time ready reaches
    // the thread count.
    std::vector<CStatus> handed(c.threads);
    {
        CStatus owner(new CountedError(deletions));
        for (CStatus& status : handed)
            status = owner;  // each thread gets its own status object sharing the holder
        std::vector<std::thread> workers;
        for (int t = 0; t < c.threads; ++t)
        {
            workers.emplace_back([&, t] {
                CStatus mine = handed[t];
                handed[t].Reset();
                ready.fetch_add(1);
                // Spin until released, so all rounds start together and the holder's count is
                // changed from many threads at once.
                while (!go.load())
                    std::this_thread::yield();
                for (int r = 0; r < c.rounds; ++r)
                {
                    // Each round takes and drops references in four ways: copy construction, copy
                    // assignment, Reset and assignment of null.
                    CStatus a = mine;
                    CStatus b;
                    b = a;
                    a.Reset();
                    EXPECT_EQ(b.ErrorEvent(), 0xC0000BBDu);
                    EXPECT_EQ(b.Error()->Param(0), L"shared");
                    b = static_cast<CError*>(nullptr);
                }
            });
        }
        // Waiting here means every worker already holds its own copy, so an owner release below
        // can never be the last one.
        while (ready.load() < c.threads)
            std::this_thread::yield();
        if (c.ownerLetsGoFirst)
            owner.Reset();
        go.store(true);
        for (std::thread& worker : workers)
            worker.join();
        // The last holder is the owner, or, when it let go first, whichever worker ended last.
        EXPECT_EQ(deletions.load(), c.ownerLetsGoFirst ? 1 : 0);
        EXPECT_EQ(owner.IsOK(), c.ownerLetsGoFirst);
    }
    // Leaving the scope destroys the owner, so in both scenarios the total is now exactly one
    // deletion.
    EXPECT_EQ(deletions.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sharing, StatusSharingTest,
                         ::testing::Values(ShareCase{"OwnerOutlivesWorkers", 8, 2000, false},
                                           ShareCase{"OwnerLetsGoFirst", 8, 2000, true},
                                           ShareCase{"TwoThreads", 2, 10000, true}),
                         [](const ::testing::TestParamInfo<ShareCase>& info) { return info.param.name; });

TEST(StatusSharingTest, LastReleaseOnAWorkerThreadDeletesTheError)
{
    std::atomic<int> deletions{0};
    CStatus handed(new CountedError(deletions));
    // The capture copies handed while it still holds the error, so two holders exist and either
    // Reset may be the last; mutable lets the lambda reset its own copy.
    std::thread worker([status = handed]() mutable { status.Reset(); });
    handed.Reset();
    worker.join();
    EXPECT_EQ(deletions.load(), 1);
}

TEST(MessageModuleLoadTest, ThreadsThatNeedTheModuleAtOnceAllSeeTheSameTexts)
{
    // The first need of the message module may come from several threads together.
    constexpr int kThreads = 8;
    std::vector<unsigned> counts(kThreads);
    std::vector<std::wstring> messages(kThreads);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            // Every thread asks for the insert count of the same event at once, so the message
            // module's first load is raced; 0xC0001776 must give three inserts in each.
            counts[t] = MessageInsertCount(0xC0001776);
            CStatus status(CErrorGenMessage("Test", 1)(0xC0001776, L"/srv/a", L"10", L"9"));
            messages[t] = status.ErrorMessage();
        });
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(counts[t], 3u);
        EXPECT_EQ(messages[t], messages[0]);
    }
    EXPECT_NE(messages[0].find(L"/srv/a"), std::wstring::npos);
}

}  // namespace
