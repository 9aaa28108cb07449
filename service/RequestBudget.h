// The memory that requests take while they are read, parsed and run, shared by every connection
// and bounded as a whole (MaxRequestBytes). A request takes its part of the budget as it grows
// (its bytes while they are read, then what its parsed form takes) and gives it back when it has
// been answered, or, for a job, once it is submitted (a waiting job counts against the job
// budget instead).
//
// Past the limit a request waits for room, for a limited time; the oldest request that holds or
// waits for a part goes on whatever the others hold, so requests never wait on each other for
// good, and the budget is passed by at most what one request takes.
//
// Held by the request engine and by every part it gave out (so a part may outlive the engine);
// any thread takes and gives back. One leaf lock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include "platform/WinTypes.h"

class CRequestBudget : public std::enable_shared_from_this<CRequestBudget>
{
public:
    static constexpr ULONGLONG DEFAULT_LIMIT = 256ull * 1024 * 1024;

    class CShare;
    typedef std::shared_ptr<CShare> CSharePtr;

    explicit CRequestBudget(ULONGLONG limit = DEFAULT_LIMIT) : m_limit(limit) {}
    CRequestBudget(const CRequestBudget&) = delete;
    CRequestBudget& operator=(const CRequestBudget&) = delete;

    void SetLimit(ULONGLONG bytes);
    ULONGLONG Limit() const;
    // What the requests hold now, and the most they held at once since the last ResetPeak.
    ULONGLONG Held() const;
    ULONGLONG Peak() const;
    void ResetPeak();
    // Ends every wait and refuses every later one (the engine stops).
    void Stop();

    // A part for one request, holding nothing yet; what it holds goes back when it is destroyed.
    // The budget must be held by a shared_ptr.
    CSharePtr Open();

private:
    friend class CShare;
    bool Take(CShare& share, ULONGLONG bytes, std::chrono::milliseconds wait);
    void Give(CShare& share);

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    ULONGLONG m_limit;
    ULONGLONG m_held = 0;
    ULONGLONG m_peak = 0;
    bool m_stopped = false;
    unsigned long long m_nextTurn = 0;
    // The turns of the parts that hold or wait: the first one may always take.
    std::set<unsigned long long> m_turns;
};

class CRequestBudget::CShare
{
public:
    explicit CShare(std::shared_ptr<CRequestBudget> budget) : m_budget(std::move(budget)) {}
    ~CShare() { m_budget->Give(*this); }
    CShare(const CShare&) = delete;
    CShare& operator=(const CShare&) = delete;

    // Takes bytes more: at once while the budget has room, or when this is the oldest part that
    // holds or waits; else it waits up to the time for room. False, with nothing taken, when the
    // time has passed or the budget has stopped.
    bool Take(ULONGLONG bytes, std::chrono::milliseconds wait) { return m_budget->Take(*this, bytes, wait); }
    ULONGLONG Bytes() const;

private:
    friend class CRequestBudget;
    const std::shared_ptr<CRequestBudget> m_budget;
    ULONGLONG m_bytes = 0;             // guarded by the budget's lock
    unsigned long long m_turn = 0;     // 0: none yet
};
