// Events, named events, joined threads and the thread and time helpers.
#include "platform/Sync.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <system_error>
#include "platform/WinError.h"

namespace {

using Clock = std::chrono::steady_clock;

// The moment a wait of the given milliseconds ends; max() for INFINITE.
Clock::time_point Deadline(DWORD milliseconds)
{
    if (milliseconds == INFINITE)
        return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

// One thread waiting in CEvent::WaitAny: every event it waits for knows it while it waits.
struct CEvent::Waiter
{
    std::mutex mutex;
    std::condition_variable cond;
    bool signaled = false;

    void Signal()
    {
        std::lock_guard<std::mutex> lock(mutex);
        signaled = true;
        cond.notify_one();
    }
};

CEvent::CEvent(bool manualReset, bool initialState) : m_manual(manualReset), m_state(initialState) {}

CEvent::~CEvent() = default;

void CEvent::Set()
{
    // Lock order: the event's mutex, then a waiter's.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = true;
    m_cond.notify_all();
    for (Waiter* waiter : m_waiters)
        waiter->Signal();
}

void CEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = false;
}

bool CEvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

bool CEvent::TryTake()
{
    if (!m_state)
        return false;
    if (!m_manual)
        m_state = false;
    return true;
}

DWORD CEvent::Wait(DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto isSet = [this] { return m_state; };
    if (milliseconds == INFINITE)
        m_cond.wait(lock, isSet);
    else if (!m_cond.wait_until(lock, Deadline(milliseconds), isSet))
        return WAIT_TIMEOUT;
    TryTake();
    return WAIT_OBJECT_0;
}

DWORD CEvent::WaitAny(const std::vector<CEvent*>& events, DWORD milliseconds)
{
    if (events.empty())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (CEvent* event : events)
    {
        if (!event)
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    Clock::time_point deadline = Deadline(milliseconds);
    Waiter waiter;
    // Known to every event before the first look, so no Set between the look and the wait is lost.
    for (CEvent* event : events)
    {
        std::lock_guard<std::mutex> lock(event->m_mutex);
        event->m_waiters.push_back(&waiter);
    }
    DWORD result = WAIT_TIMEOUT;
    for (;;)
    {
        bool taken = false;
        for (size_t i = 0; i < events.size() && !taken; ++i)
        {
            std::lock_guard<std::mutex> lock(events[i]->m_mutex);
            if (events[i]->TryTake())
            {
                result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
                taken = true;
            }
        }
        if (taken)
            break;
        std::unique_lock<std::mutex> lock(waiter.mutex);
        if (deadline == Clock::time_point::max())
            waiter.cond.wait(lock, [&] { return waiter.signaled; });
        else if (!waiter.cond.wait_until(lock, deadline, [&] { return waiter.signaled; }))
            break;
        waiter.signaled = false;
    }
    if (result == WAIT_TIMEOUT)
    {
        // A last look: an event set at the deadline still counts.
        for (size_t i = 0; i < events.size() && result == WAIT_TIMEOUT; ++i)
        {
            std::lock_guard<std::mutex> lock(events[i]->m_mutex);
            if (events[i]->TryTake())
                result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
    }
    for (CEvent* event : events)
    {
        std::lock_guard<std::mutex> lock(event->m_mutex);
        auto& waiters = event->m_waiters;
        for (auto it = waiters.begin(); it != waiters.end(); ++it)
        {
            if (*it == &waiter)
            {
                waiters.erase(it);
                break;
            }
        }
    }
    return result;
}

namespace {

// The table and its events live as long as the process: never destroyed, so no thread can find
// an event gone at exit.
std::mutex& NamedEventLock()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::map<std::wstring, std::unique_ptr<CEvent>>& NamedEvents()
{
    static auto* table = new std::map<std::wstring, std::unique_ptr<CEvent>>;
    return *table;
}

}  // namespace

CEvent* OpenNamedEvent(const std::wstring& name, bool manualReset, bool initialState)
{
    if (name.empty())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(NamedEventLock());
    auto& table = NamedEvents();
    auto it = table.find(name);
    if (it != table.end())
    {
        SetLastError(ERROR_ALREADY_EXISTS);
        return it->second.get();
    }
    CEvent* event = new CEvent(manualReset, initialState);
    table.emplace(name, std::unique_ptr<CEvent>(event));
    SetLastError(ERROR_SUCCESS);
    return event;
}

CEvent* OpenExistingNamedEvent(const std::wstring& name)
{
    if (name.empty())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(NamedEventLock());
    auto& table = NamedEvents();
    auto it = table.find(name);
    if (it == table.end())
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return it->second.get();
}

bool CThread::Start(std::function<void()> body)
{
    if (m_thread.joinable() || !body)
    {
        SetLastError(m_thread.joinable() ? ERROR_BUSY : ERROR_INVALID_PARAMETER);
        return false;
    }
    try
    {
        m_thread = std::thread(std::move(body));
    }
    catch (const std::system_error& e)
    {
        SetLastErrorFromErrno(e.code().value());
        return false;
    }
    return true;
}

void CThread::Join()
{
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id())
    {
        // A thread can't wait for itself: its owner let go of it from inside. It ends on its own.
        m_thread.detach();
        return;
    }
    m_thread.join();
}

namespace {

// The id is asked on every archive-service request: a system call each time is measurable.
// A forked child's thread has another id, so the child forgets the parent's.
thread_local DWORD t_threadId = 0;

void ForgetThreadIdInChild()
{
    t_threadId = 0;
}

const int g_forkHandler = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);

}  // namespace

DWORD GetCurrentThreadId()
{
    (void)g_forkHandler;
    if (t_threadId == 0)
        t_threadId = static_cast<DWORD>(gettid());
    return t_threadId;
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

bool ProcessRuns(DWORD processId)
{
    if (processId == 0 || processId > static_cast<DWORD>(INT32_MAX))
        return false;
    return kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

ULONGLONG GetTickCount64()
{
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == INFINITE)
    {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---- CWakeSignal

namespace {

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

}  // namespace

bool CWakeSignal::TryTake(uint32_t& word)
{
    // word is the value last seen; a failed exchange refreshes it.
    while (word & 1u)
        if (m_word.compare_exchange_weak(word, word & ~1u, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

void CWakeSignal::Set()
{
    // Only a sleeper costs a system call.
    if (m_word.fetch_or(1u, std::memory_order_release) >> 1)
        Futex(m_word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void CWakeSignal::Wait()
{
    Wait(INFINITE);
}

bool CWakeSignal::Wait(DWORD milliseconds)
{
    const Clock::time_point deadline = Deadline(milliseconds);
    uint32_t word = m_word.load(std::memory_order_relaxed);
    for (;;)
    {
        if (TryTake(word))
            return true;
        timespec timeout{};
        if (milliseconds != INFINITE)
        {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            timeout.tv_sec = static_cast<time_t>(left / 1000000000);
            timeout.tv_nsec = static_cast<long>(left % 1000000000);
        }
        // Counted as a sleeper in the same step that sees no wake-up: a Set from then on wakes it,
        // and one that comes before the futex wait makes that wait return at once.
        if (!m_word.compare_exchange_weak(word, word + 2u, std::memory_order_relaxed, std::memory_order_relaxed))
            continue;
        Futex(m_word, FUTEX_WAIT_PRIVATE, word + 2u, milliseconds == INFINITE ? nullptr : &timeout);
        word = m_word.fetch_sub(2u, std::memory_order_relaxed) - 2u;
    }
}

// ---- CPollEvent ------------------------------------------------------------------------------

CPollEvent::CPollEvent(bool manualReset, bool initialState) : m_manual(manualReset)
{
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0)
        SetLastError(WinErrorFromErrno(errno));
    else if (initialState)
        Set();
}

CPollEvent::~CPollEvent()
{
    if (m_fd >= 0)
        close(m_fd);
}

void CPollEvent::Set()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state || m_fd < 0)
        return;
    // The counter holds 1 exactly while the event is set.
    uint64_t one = 1;
    while (write(m_fd, &one, sizeof(one)) < 0 && errno == EINTR)
    {
    }
    m_state = true;
}

void CPollEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_state)
        return;
    uint64_t value = 0;
    while (read(m_fd, &value, sizeof(value)) < 0 && errno == EINTR)
    {
    }
    m_state = false;
}

bool CPollEvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

bool CPollEvent::TryTake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_state)
        return false;
    if (!m_manual)
    {
        uint64_t value = 0;
        while (read(m_fd, &value, sizeof(value)) < 0 && errno == EINTR)
        {
        }
        m_state = false;
    }
    return true;
}

DWORD CPollEvent::Wait(DWORD milliseconds)
{
    return WaitAny({this}, milliseconds);
}

DWORD CPollEvent::WaitAny(const std::vector<CPollEvent*>& events, DWORD milliseconds)
{
    if (events.empty())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<pollfd> fds;
    for (CPollEvent* event : events)
    {
        if (!event || event->m_fd < 0)
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds.push_back(pollfd{event->m_fd, POLLIN, 0});
    }
    Clock::time_point deadline = Deadline(milliseconds);
    for (;;)
    {
        for (size_t i = 0; i < events.size(); ++i)
        {
            if (events[i]->TryTake())
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
        int timeout = -1;
        if (deadline != Clock::time_point::max())
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return WAIT_TIMEOUT;
            timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        }
        // Another waiter may take an auto-reset event between poll and TryTake: look again.
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
        {
            SetLastError(WinErrorFromErrno(errno));
            return WAIT_FAILED;
        }
    }
}
