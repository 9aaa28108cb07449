#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "platform/Sync.h"

namespace {

constexpr DWORD kBound = 20000;  // ms; a lost wake-up fails the test instead of hanging it

TEST(WakeSignal, KeepsOneWakeUpUntilTaken)
{
    struct Case
    {
        int sets;
        bool taken;
    };
    // Sets before the wait are kept but fold into one.
    const Case cases[] = {{0, false}, {1, true}, {3, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sets);
        CWakeSignal signal;
        for (int i = 0; i < c.sets; ++i)
            signal.Set();
        EXPECT_EQ(signal.Wait(0), c.taken);
        EXPECT_FALSE(signal.Wait(0));
        EXPECT_FALSE(signal.Wait(5));
        signal.Set();
        EXPECT_TRUE(signal.Wait(0));
    }
}

TEST(WakeSignal, SetFromAnotherThreadWakesASleeper)
{
    // Each round the sleeper announces itself and waits; the waker sets after the announcement,
    // so rounds fall on both sides of the futex wait.
    constexpr int kRounds = 500;
    CWakeSignal signal, back;
    std::atomic<int> woken{0};
    std::thread sleeper([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            back.Set();
            if (!signal.Wait(kBound))
                return;
            ++woken;
        }
    });
    for (int i = 0; i < kRounds; ++i)
    {
        if (!back.Wait(kBound))
        {
            ADD_FAILURE() << "the sleeper was not woken in round " << i;
            break;  // it gives up by itself
        }
        signal.Set();
    }
    sleeper.join();
    EXPECT_EQ(woken.load(), kRounds);
}

TEST(WakeSignal, EverySleeperOfOneSignalIsWoken)
{
    // Several threads asleep on one signal: each Set must reach one of them, also when the
    // previous sleeper has not yet left its futex wait.
    constexpr int kSleepers = 6;
    CWakeSignal signal;
    std::mutex mutex;
    std::condition_variable changed;
    int taken = 0;
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i)
        sleepers.emplace_back([&] {
            if (!signal.Wait(kBound))
                return;
            std::lock_guard<std::mutex> lock(mutex);
            ++taken;
            changed.notify_all();
        });
    for (int i = 1; i <= kSleepers; ++i)
    {
        signal.Set();
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::milliseconds(kBound), [&] { return taken >= i; }))
        {
            ADD_FAILURE() << "set " << i << " woke nobody";
            break;  // the sleepers give up by themselves
        }
        EXPECT_EQ(taken, i);
    }
    for (std::thread& t : sleepers)
        t.join();
    EXPECT_FALSE(signal.Wait(0));
}

TEST(WakeSignal, NoItemIsLostBetweenManyWakersAndSleepers)
{
    // The engine's pattern: a worker with nothing to do enters the idle list and sleeps on its
    // own signal; a producer queues an item, takes the most recently idle worker off the list in
    // the same hold of the lock and sets its signal after the lock. A lost wake-up leaves items
    // in the queue while every worker sleeps.
    constexpr int kWorkers = 4, kProducers = 4, kItemsEach = 3000;
    struct Worker
    {
        CWakeSignal signal;
    };
    std::mutex mutex;
    std::condition_variable allDone;
    std::deque<int> queue;
    std::vector<std::shared_ptr<Worker>> idle;
    bool stopping = false;
    int processed = 0;
    std::vector<std::shared_ptr<Worker>> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.push_back(std::make_shared<Worker>());

    auto work = [&](const std::shared_ptr<Worker>& self) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            if (!queue.empty())
            {
                queue.pop_front();
                if (++processed == kProducers * kItemsEach)
                    allDone.notify_all();
                continue;
            }
            if (stopping)
                return;
            idle.push_back(self);
            lock.unlock();
            // The most recently idle worker is woken first: another may sleep through the run.
            self->signal.Wait();
            lock.lock();
        }
    };
    auto take = [&]() -> std::shared_ptr<Worker> {
        if (idle.empty())
            return nullptr;
        auto worker = std::move(idle.back());
        idle.pop_back();
        return worker;
    };
    std::vector<std::thread> threads;
    for (const auto& worker : workers)
        threads.emplace_back(work, worker);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < kItemsEach; ++i)
            {
                std::shared_ptr<Worker> worker;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    queue.push_back(i);
                    worker = take();
                }
                if (worker)
                    worker->signal.Set();
            }
        });
    for (std::thread& t : producers)
        t.join();
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(allDone.wait_for(lock, std::chrono::milliseconds(kBound),
                                     [&] { return processed == kProducers * kItemsEach; }));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    // Every worker, also one whose wake-up was lost, so that the test ends either way.
    for (const auto& worker : workers)
        worker->signal.Set();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(processed, kProducers * kItemsEach);
}

}  // namespace
