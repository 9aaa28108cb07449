// Locks, events and threads in the shape the system's code uses them.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/WinTypes.h"

// A recursive lock, as a Windows critical section.
class TAVPLATFORM_API CCriticalSection
{
public:
    void Enter() { m_mutex.lock(); }
    bool TryEnter() { return m_mutex.try_lock(); }
    void Leave() { m_mutex.unlock(); }
    // Lockable, so std::lock_guard / std::unique_lock work too.
    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex m_mutex;
};

class CAutoLock
{
public:
    explicit CAutoLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CAutoLock() { m_cs.Leave(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCriticalSection& m_cs;
};

// A manual- or auto-reset event. Wait returns WAIT_OBJECT_0 or WAIT_TIMEOUT.
class TAVPLATFORM_API CEvent
{
public:
    explicit CEvent(bool manualReset = true, bool initialState = false);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    DWORD Wait(DWORD milliseconds = INFINITE);
    // Waits until any of the events is set: WAIT_OBJECT_0 + index of the first set one, or WAIT_TIMEOUT.
    // An auto-reset event that satisfies the wait is reset.
    static DWORD WaitAny(const std::vector<CEvent*>& events, DWORD milliseconds = INFINITE);

private:
    struct Waiter;
    bool TryTake();  // under m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Waiter*> m_waiters;  // WaitAny waiters
    const bool m_manual;
    bool m_state;
};

// A wake-up signal without a lock: Set leaves one wake-up that the next Wait takes (a Set
// before the Wait is kept; Sets meanwhile fold into one). A sleeper costs one futex wait and its
// waker one futex wake; a Set that finds nobody asleep makes no system call. Any number of threads
// may Set and Wait.
class TAVPLATFORM_API CWakeSignal
{
public:
    CWakeSignal() = default;
    CWakeSignal(const CWakeSignal&) = delete;
    CWakeSignal& operator=(const CWakeSignal&) = delete;

    void Set();
    // Takes the wake-up: at once when one is left, else after the next Set.
    void Wait();
    // The same, giving up after the given milliseconds: false then.
    bool Wait(DWORD milliseconds);

private:
    bool TryTake(uint32_t& word);
    // Bit 0: a wake-up is left. Above it: the number of threads in (or about to enter) a futex wait.
    std::atomic<uint32_t> m_word{0};
};

// An event that can also be waited for with sockets: while it is set its descriptor reads ready
// (poll, POLLIN). Set, Reset, IsSet, Wait and WaitAny behave as CEvent's, for manual and auto
// reset alike. Waiting on the descriptor does not take an auto-reset event: call TryTake (or
// Wait with 0) when it reads ready.
class TAVPLATFORM_API CPollEvent
{
public:
    explicit CPollEvent(bool manualReset = true, bool initialState = false);
    ~CPollEvent();
    CPollEvent(const CPollEvent&) = delete;
    CPollEvent& operator=(const CPollEvent&) = delete;

    // False when the descriptor could not be made (the last error tells why); such an event
    // acts as never set.
    bool IsValid() const { return m_fd >= 0; }
    void Set();
    void Reset();
    bool IsSet() const;
    // Takes the event when it is set (an auto-reset one is reset); false otherwise.
    bool TryTake();
    DWORD Wait(DWORD milliseconds = INFINITE);
    // WAIT_OBJECT_0 + index of the first set event, WAIT_TIMEOUT, or WAIT_FAILED.
    static DWORD WaitAny(const std::vector<CPollEvent*>& events, DWORD milliseconds = INFINITE);
    // The descriptor to poll for readability; the event keeps it.
    int Descriptor() const { return m_fd; }

private:
    mutable std::mutex m_mutex;  // guards m_state and the descriptor's counter
    const bool m_manual;
    bool m_state = false;
    int m_fd = -1;
};

// A process-wide named event: every library of the process that opens one name gets the same event.
// Returns null for an empty name.
TAVPLATFORM_API CEvent* OpenNamedEvent(const std::wstring& name, bool manualReset, bool initialState);
// The named event only when some library of the process has made it: null with
// ERROR_FILE_NOT_FOUND (2) for an unknown name, ERROR_INVALID_PARAMETER for an empty one.
TAVPLATFORM_API CEvent* OpenExistingNamedEvent(const std::wstring& name);

// A thread that is always joined: by Join() or by the destructor.
class TAVPLATFORM_API CThread
{
public:
    CThread() = default;
    ~CThread() { Join(); }
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    bool Start(std::function<void()> body);  // false when already running or the thread can't be made
    void Join();
    bool Joinable() const { return m_thread.joinable(); }
    std::thread::id Id() const { return m_thread.get_id(); }

private:
    std::thread m_thread;
};

// A small number that identifies the calling thread (the kernel thread id).
TAVPLATFORM_API DWORD GetCurrentThreadId();
TAVPLATFORM_API DWORD GetCurrentProcessId();
// Whether a process of that id runs now (one of another user's counts; 0 never does).
TAVPLATFORM_API bool ProcessRuns(DWORD processId);
// Milliseconds since an arbitrary start, monotonic.
TAVPLATFORM_API ULONGLONG GetTickCount64();
TAVPLATFORM_API void Sleep(DWORD milliseconds);
