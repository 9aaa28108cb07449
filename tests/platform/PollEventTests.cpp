// The pollable event: the same answers as CEvent, and a descriptor that reads ready exactly
// while the event is set.
#include <gtest/gtest.h>
#include <poll.h>
#include <atomic>
#include <thread>
#include <vector>
#include "platform/Sync.h"
#include "platform/WinError.h"

namespace
{

// A zero time-out means this only samples the state; it never waits and never reads from the
// descriptor.
bool Readable(const CPollEvent& event)
{
    pollfd fd{event.Descriptor(), POLLIN, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
}

TEST(PollEvent, BehavesAsCEventForBothResetKinds)
{
    for (bool manual : {true, false})
    {
        CEvent plain(manual, false);
        CPollEvent pollable(manual, false);
        ASSERT_TRUE(pollable.IsValid());
        // A script of steps applied to both; every answer must agree.
        enum Step { Set, Reset, Wait0, IsSet };
        // An auto-reset event is taken by Wait0, so Set, Set, Wait0 leaves it reset. A manual
        // event stays set until Reset, and CEvent and CPollEvent must give the same answer at each
        // step.
        const Step script[] = {Wait0, Set, IsSet, Wait0, Wait0, Set, Set, Wait0, Reset, Wait0, Set, Reset, IsSet, Set, Wait0};
        int at = 0;
        for (Step step : script)
        {
            switch (step)
            {
            case Set:
                plain.Set();
                pollable.Set();
                break;
            case Reset:
                plain.Reset();
                pollable.Reset();
                break;
            case Wait0:
                EXPECT_EQ(plain.Wait(0), pollable.Wait(0)) << "manual " << manual << " step " << at;
                break;
            case IsSet:
                EXPECT_EQ(plain.IsSet(), pollable.IsSet()) << "manual " << manual << " step " << at;
                break;
            }
            // The descriptor follows the state.
            EXPECT_EQ(pollable.IsSet(), Readable(pollable)) << "manual " << manual << " step " << at;
            ++at;
        }
    }
    // An event created as set must have its descriptor readable right from construction.
    CPollEvent initiallySet(true, true);
    EXPECT_TRUE(initiallySet.IsSet());
    EXPECT_TRUE(Readable(initiallySet));
}

TEST(PollEvent, WaitAnyTakesTheFirstSetEvent)
{
    CPollEvent a(false, false), b(true, false), c(false, false);
    // Nothing is set yet, so the 10 ms wait times out.
    EXPECT_EQ(WAIT_TIMEOUT, CPollEvent::WaitAny({&a, &b, &c}, 10));
    c.Set();
    b.Set();
    // b and c are both set, and WaitAny returns the lowest index among them, which is b at 1.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, CPollEvent::WaitAny({&a, &b, &c}, 0));
    EXPECT_TRUE(b.IsSet());  // manual: stays set
    b.Reset();
    EXPECT_EQ(WAIT_OBJECT_0 + 2, CPollEvent::WaitAny({&a, &b, &c}, 0));
    EXPECT_FALSE(c.IsSet());  // auto: taken by the wait
    EXPECT_FALSE(Readable(c));
    // An empty list or a null entry fails at once, without waiting.
    EXPECT_EQ(WAIT_FAILED, CPollEvent::WaitAny({}, 0));
    EXPECT_EQ(WAIT_FAILED, CPollEvent::WaitAny({&a, nullptr}, 0));
}

TEST(PollEvent, AnAutoResetEventWakesOneWaiter)
{
    CPollEvent event(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(INFINITE) == WAIT_OBJECT_0)
                ++woken;
        });
    // Each Set is followed by a wait for the woken count to rise by one, so the three sets release
    // the three waiters one at a time.
    for (int i = 0; i < 3; ++i)
    {
        event.Set();
        // Wait until one waiter took it before setting again.
        while (woken.load() != i + 1)
            std::this_thread::yield();
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(3, woken.load());
    EXPECT_FALSE(event.IsSet());
}

TEST(PollEvent, AWaiterWakesOnASetFromAnotherThread)
{
    CPollEvent first(true, false), second(true, false);
    // The setter may run before or after the wait starts; either way the wait must return the
    // index of second, which is 1.
    std::thread setter([&] { second.Set(); });
    EXPECT_EQ(WAIT_OBJECT_0 + 1, CPollEvent::WaitAny({&first, &second}, INFINITE));
    setter.join();
}

}  // namespace
