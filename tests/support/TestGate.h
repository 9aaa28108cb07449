// A step a test holds: each thread that reaches it waits there until the test opens it, and the
// test can wait until a number of threads have reached it. Waits are bounded (two minutes), so a
// broken build ends and the test fails on its own checks.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

class TestGate
{
public:
    // Counts the arrival and waits until the gate is open.
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_reached;
        m_changed.notify_all();
        m_changed.wait_for(lock, kLimit, [this] { return m_open; });
    }
    // True once `count` threads have reached the gate (open or not).
    bool WaitReached(int count = 1)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kLimit, [&] { return m_reached >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    static constexpr std::chrono::seconds kLimit{120};
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_reached = 0;
    bool m_open = false;
};
