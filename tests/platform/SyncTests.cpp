/*
 * Exercises the platform's Windows-style synchronisation layer: a recursive critical section,
 * manual- and auto-reset events with single and multi-object waits, named events, joinable thread
 * objects, and the thread id, process id and tick-count calls. Each test builds its own objects
 * and drives them from the test thread and from std::thread or CThread workers, checking WAIT_*
 * results, IsSet state and GetLastError codes. The timed tests compare GetTickCount64 differences
 * against the requested timeout, so a wait that returns early fails them. Some consumers wait with
 * INFINITE, so a lost wake-up shows up as a hang rather than as a failed expectation.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>
#include "platform/Sync.h"
#include "platform/WinError.h"

namespace {

// Recursion is checked by entering the same section several times on one thread, through Enter,
// TryEnter, CAutoLock and std::lock_guard, and then counting leaves. After the inner guards
// release, one Leave still leaves it owned, so another thread's TryEnter fails; only the second
// Leave frees it.
TEST(CriticalSection, IsRecursive)
{
    CCriticalSection cs;
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter());
    {
        CAutoLock again(cs);
        std::lock_guard<CCriticalSection> andAgain(cs);
    }
    cs.Leave();
    // Starts true so that the expectation below proves the other thread's TryEnter really returned
    // false.
    std::atomic<bool> otherGotIt{true};
    std::thread other([&] { otherGotIt = cs.TryEnter(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
    cs.Leave();
    // A successful TryEnter is paired with a Leave, or the section would stay owned by a thread
    // that has already ended.
    std::thread later([&] {
        otherGotIt = cs.TryEnter();
        if (otherGotIt)
            cs.Leave();
    });
    later.join();
    EXPECT_TRUE(otherGotIt);
}

TEST(CriticalSection, GuardsACounter)
{
    CCriticalSection cs;
    long counter = 0;
    std::vector<std::thread> threads;
    // Four threads each add 10000 under the lock; any lost update would leave the total under 4 ×
    // 10000 = 40000.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
            {
                CAutoLock lock(cs);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(Event, ManualResetStaysSet)
{
    // The two tests below show how the arguments are read: (true, false) stays set across waits
    // and starts unset, while (false, true) starts set and clears after one wait, so the first is
    // manual reset and the second is initial state.
    CEvent event(true, false);
    EXPECT_FALSE(event.IsSet());
    // A zero timeout only polls: it gives WAIT_TIMEOUT while the event is unset, without blocking.
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
    event.Set();
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetReleasesOneWait)
{
    CEvent event(false, true);
    // The first successful wait consumes the signal, so the state flips to unset and the next poll
    // times out.
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_FALSE(event.IsSet());
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, TimedWaitTimesOut)
{
    CEvent event;
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(event.Wait(50), WAIT_TIMEOUT);
    // The elapsed ticks must reach the 50 ms asked for, so the wait may not return early.
    EXPECT_GE(GetTickCount64() - start, 50u);
}

TEST(Event, SetFromAnotherThreadWakesTheWait)
{
    CEvent event(false, false);
    CThread setter;
    ASSERT_TRUE(setter.Start([&] {
        Sleep(20);
        event.Set();
    }));
    // The setter sleeps 20 ms first, so this wait usually blocks before the Set arrives. Because
    // the event is auto-reset, the wake consumes the signal, and IsSet confirms that afterwards.
    EXPECT_EQ(event.Wait(INFINITE), WAIT_OBJECT_0);
    setter.Join();
    EXPECT_FALSE(event.IsSet());
}

TEST(Event, ManualResetReleasesEveryWaiter)
{
    CEvent event(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(10000) == WAIT_OBJECT_0)
                ++released;
        });
    // The pause lets the four waiters block before the single Set. Each waiter's 10 s limit bounds
    // the test if one of them is never released.
    Sleep(20);
    event.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released, 4);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet)
{
    CEvent event(false, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(300) == WAIT_OBJECT_0)
                ++released;
        });
    // With three waiters and one Set on an auto-reset event, only one wait succeeds. The other two
    // time out after their 300 ms, so released ends at 1.
    Sleep(30);
    event.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released, 1);
}

TEST(Event, WaitAnyGivesTheLowestSetIndex)
{
    CEvent a(true, false), b(true, true), c(true, true);
    // b and c are both set; the result is WAIT_OBJECT_0 plus the lowest set index, 1 for b. Once a
    // is set, index 0 wins.
    EXPECT_EQ(CEvent::WaitAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);
    a.Set();
    EXPECT_EQ(CEvent::WaitAny({&a, &b, &c}, 0), WAIT_OBJECT_0);
}

TEST(Event, WaitAnyResetsTheAutoResetEventItTakes)
{
    CEvent manual(true, false), autoReset(false, true);
    // The manual event is unset, so the auto-reset one at index 1 is taken and cleared, and a
    // second poll finds nothing set.
    EXPECT_EQ(CEvent::WaitAny({&manual, &autoReset}, 0), WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(autoReset.IsSet());
    EXPECT_EQ(CEvent::WaitAny({&manual, &autoReset}, 0), WAIT_TIMEOUT);
}

TEST(Event, WaitAnyTimesOut)
{
    CEvent a, b;
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(CEvent::WaitAny({&a, &b}, 40), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount64() - start, 40u);
}

TEST(Event, WaitAnyWakesOnASetFromAnotherThread)
{
    CEvent stop(true, false), work(false, false);
    CThread setter;
    ASSERT_TRUE(setter.Start([&] {
        Sleep(20);
        work.Set();
    }));
    // stop is never set, so the result can only be index 1 from the other thread's Set, and the
    // auto-reset work event is left cleared.
    EXPECT_EQ(CEvent::WaitAny({&stop, &work}, INFINITE), WAIT_OBJECT_0 + 1);
    setter.Join();
    EXPECT_FALSE(work.IsSet());
}

TEST(Event, WaitAnyRefusesNoEvents)
{
    // An empty list fails and sets ERROR_INVALID_PARAMETER as the last error; a null entry in the
    // list also fails.
    EXPECT_EQ(CEvent::WaitAny({}, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CEvent a;
    EXPECT_EQ(CEvent::WaitAny({&a, nullptr}, 0), WAIT_FAILED);
}

TEST(Event, NoWakeUpIsLostUnderContention)
{
    // A producer queues items and sets an auto-reset event after each; consumers wait without a
    // time limit (two with WaitAny, one with Wait) and take every queued item when woken. A lost
    // wake-up would leave items behind and hang the test.
    constexpr int kItems = 2000;
    // done is manual-reset, so it stays set and ends both WaitAny consumers. itemReady is
    // auto-reset, so each Set wakes at most one consumer.
    CEvent itemReady(false, false), done(true, false);
    std::mutex mutex;
    int queued = 0, taken = 0;
    // Takes every queued item at once, so one wake can clear several Sets' worth of items and the
    // count stays exact even when Sets fold together.
    auto drain = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        taken += queued;
        queued = 0;
    };
    auto anyConsumer = [&] {
        while (CEvent::WaitAny({&done, &itemReady}, INFINITE) == WAIT_OBJECT_0 + 1)
            drain();
    };
    std::atomic<bool> finished{false};
    auto plainConsumer = [&] {
        // finished is checked after waking because this consumer does not watch done; the extra
        // Set at the end wakes it so that it sees the flag.
        while (itemReady.Wait(INFINITE) == WAIT_OBJECT_0 && !finished)
            drain();
    };
    std::thread c1(anyConsumer), c2(plainConsumer), c3(anyConsumer);
    for (int i = 0; i < kItems; ++i)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++queued;
        }
        itemReady.Set();
    }
    // Polls under the mutex until every item is taken. A lost wake-up leaves this loop spinning
    // forever, which is the hang the test is meant to catch.
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (taken == kItems)
                break;
        }
        Sleep(1);
    }
    finished = true;
    done.Set();  // ends the WaitAny consumers, which then leave itemReady alone
    c1.join();
    c3.join();
    itemReady.Set();  // ends the plain one
    c2.join();
    EXPECT_EQ(taken, kItems);
}

TEST(NamedEvent, OneNameIsOneEvent)
{
    // The first opener creates the event with its own reset mode and state and leaves
    // ERROR_SUCCESS. A later open of the same name returns the same object, reports
    // ERROR_ALREADY_EXISTS and takes no account of its own arguments.
    CEvent* first = OpenNamedEvent(L"TavFlowTestEvent", true, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CEvent* second = OpenNamedEvent(L"TavFlowTestEvent", false, true);
    EXPECT_EQ(second, first);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(second->IsSet());  // the first opener's state holds
    EXPECT_NE(OpenNamedEvent(L"TavFlowOtherEvent", true, false), first);
    // An empty name yields no event.
    EXPECT_EQ(OpenNamedEvent(L"", true, false), nullptr);
}

TEST(Thread, IsJoined)
{
    std::atomic<int> runs{0};
    {
        CThread thread;
        EXPECT_FALSE(thread.Joinable());
        // The body sleeps 10 ms so that it is still running when the second Start is tried.
        ASSERT_TRUE(thread.Start([&] {
            Sleep(10);
            ++runs;
        }));
        EXPECT_TRUE(thread.Joinable());
        EXPECT_FALSE(thread.Start([&] { ++runs; }));  // one body at a time
    }  // the destructor joins
    // A count of 1 shows that the destructor waited for the sleeping body and that the refused
    // Start ran nothing.
    EXPECT_EQ(runs, 1);
    CThread again;
    ASSERT_TRUE(again.Start([&] { ++runs; }));
    again.Join();
    EXPECT_FALSE(again.Joinable());
    ASSERT_TRUE(again.Start([&] { ++runs; }));  // a joined thread object can start again
    again.Join();
    // The first body's one run plus again's two runs give 3; a null body is refused.
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(again.Start(nullptr));
}

TEST(Thread, IdsAndTime)
{
    DWORD mine = GetCurrentThreadId();
    DWORD theirs = 0;
    CThread thread;
    ASSERT_TRUE(thread.Start([&] { theirs = GetCurrentThreadId(); }));
    thread.Join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(theirs, 0u);
    EXPECT_NE(mine, theirs);
    // The process id is the POSIX pid.
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    ULONGLONG before = GetTickCount64();
    Sleep(15);
    EXPECT_GE(GetTickCount64() - before, 15u);
}

// The id is remembered per thread: it still matches the kernel's, also asked again, and a forked
// child (whose thread is another) does not inherit the parent's.
TEST(Thread, IdMatchesTheKernelsAlsoAfterAFork)
{
    const DWORD mine = GetCurrentThreadId();
    // The thread id equals the kernel's gettid for the calling thread, both on the first call and
    // on a repeated one.
    EXPECT_EQ(mine, static_cast<DWORD>(gettid()));
    EXPECT_EQ(GetCurrentThreadId(), mine);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const DWORD id = GetCurrentThreadId();
        // The child reports through its exit status, which is 0 only if its id equals its own
        // gettid and differs from the parent's. _exit skips gtest's teardown and the atexit
        // handlers in the child.
        _exit(id == static_cast<DWORD>(gettid()) && id != mine ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent's id is unchanged after the fork.
    EXPECT_EQ(GetCurrentThreadId(), mine);
}

}  // namespace
