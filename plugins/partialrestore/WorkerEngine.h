// The partner notification engine: one per process. It connects the partner client library,
// asks to be signalled through the named event "Global\TavrennCorvanePFREvent" when the queue of
// transferring movies changes, and its worker thread advances or completes the restore
// operation whose name matches a changed movie.
//
// Threads: Start and Stop from any thread (configuration on receive threads, the stop hook);
// RegisterOperation on request worker threads; UnregisterOperation from operation destructors;
// the engine's own thread connects (retrying with back-off: 1 s doubling to 60 s) and then
// reads the movie lists. Lock: m_lock guards the state, the host and the registry; it is a leaf
// (no callback runs under it). An entry the worker uses carries an in-use count, and
// UnregisterOperation waits until it is 0, so no operation is destroyed under the worker.
//
// The worker also keeps time: a restore handed to the partner that hears nothing of it for its
// report limit fails with 1460 (its request file withdrawn first); a lost callback connection is
// logged (0xC0002EE6) and the engine connects again as at its start; and the restore folders are
// looked at now and then for clips of operations gone before their clip came, which are removed.
//
// Errors (module "WorkerEngine"): 0xC0002EE0 (host) connecting failed, or a registration while
// not connected; 0xC0000BB9 "Operation" a name registered twice; 0xC0002EE3 (status text) a
// failed movie; 0xC0000BBD (state "%d") a state other than 4, 6 and 7; operating-system error
// 1460 (name) a restore the partner said nothing about for its limit; 0xC0002EE6 (host) the
// callback connection was lost (logged only).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include "PartnerApi.h"
#include "core/Status.h"
#include "platform/Sync.h"

class CCorvaneOperation;

constexpr DWORD EVT_PARTNER_INIT = 0xC0002EE0;          // (host)
constexpr DWORD EVT_PARTIAL_RESTORE_FAILED = 0xC0002EE3;  // (status text)
constexpr DWORD EVT_DUPLICATE = 0xC0000BB9;               // ("Operation")
constexpr DWORD EVT_UNEXPECTED = 0xC0000BBD;              // (value)
constexpr DWORD EVT_PARTNER_CONNECTION_LOST = 0xC0002EE6;  // (host)

constexpr const wchar_t PARTNER_EVENT_NAME[] = L"Global\\TavrennCorvanePFREvent";
constexpr int32_t TRANSFERRING_QUEUE_MASK = 16;

class CWorkerEngineImpl
{
public:
    static CWorkerEngineImpl& Instance();

    // The partner binding of the next start (tests); null: CreatePartnerApi().
    void SetPartnerApi(std::shared_ptr<IPartnerApi> api);
    // First pause between connection attempts and its ceiling (tests shorten them).
    void SetRetryDelays(DWORD firstMs, DWORD maxMs);

    // Records the host and starts the engine's thread; never waits for the partner. A start
    // while starting or running succeeds and does nothing, whatever host it names.
    CStatus Start(const std::wstring& host);
    // Stops and joins the engine's thread, then uninitialises the partner client. Idempotent.
    void Stop();
    bool IsStarted();
    bool IsConnected();
    // Waits (bounded) until the engine is connected; false when it is not within the time.
    bool WaitUntilConnected(DWORD milliseconds);

    // Waits for the outcome of a first connection attempt still running, then enters the
    // operation under its name.
    CStatus RegisterOperation(CCorvaneOperation* operation);
    // Removes the operation's entry when it still points to it, after the worker let go of it.
    void UnregisterOperation(CCorvaneOperation* operation);
    // The operation's request file reached the partner: from now on the partner has its report
    // limit to say something of it, and each report starts the limit again.
    void HandedOver(CCorvaneOperation* operation);
    bool IsRegistered(const std::wstring& name);
    // Whether a late completion of the name would still remove its clip.
    bool IsCancelledRecorded(const std::wstring& name);
    // How long and how many names of operations gone before their completion are remembered
    // (tests shorten them).
    void SetCancelledLimits(DWORD keepMs, size_t count);
    // How often the restore folders are looked at for their clips, and how often the callback
    // connection is checked without a signal (tests shorten them).
    void SetCheckIntervals(DWORD clipScanMs, DWORD connectionCheckMs);

    // How long a registration waits for a first connection attempt.
    static constexpr DWORD FIRST_ATTEMPT_WAIT_MS = 120000;
    // Movies read from one list in one pass, at most (the partner decides how many there are).
    static constexpr int MAX_MOVIES_PER_LIST = 100000;
    // An operation gone before its completion (a cancelled job) is remembered this long, and at
    // most this many (oldest dropped), so the clip of a late completion report is removed.
    static constexpr DWORD CANCELLED_KEEP_MS = 24 * 60 * 60 * 1000;
    static constexpr size_t MAX_CANCELLED = 1024;
    // The restore folders of those names are looked at this often for a clip that came anyway.
    static constexpr DWORD CLIP_SCAN_MS = 5000;
    // The partner client is asked this often whether its callback connection still stands (it
    // also signals when the connection ends).
    static constexpr DWORD CONNECTION_CHECK_MS = 5000;

private:
    enum class State
    {
        Stopped,
        Starting,  // the thread runs and is not connected yet
        Running,   // connected and registered for notification
    };
    struct Entry
    {
        CCorvaneOperation* operation = nullptr;
        int inUse = 0;
        bool completing = false;  // its completion is under way: not a cancellation
        ULONGLONG limitMs = 0;    // the partner's report limit (from the operation)
        ULONGLONG deadline = 0;   // GetTickCount64 by which the partner must say something; 0: none
    };
    struct Cancelled
    {
        std::wstring restoreFolder;
        ULONGLONG recorded = 0;  // GetTickCount64
    };

    CWorkerEngineImpl() = default;
    void Run(std::shared_ptr<IPartnerApi> api, std::wstring host);
    // Connects, retrying with back-off; false when stopped first.
    bool Connect(IPartnerApi& api, const std::wstring& host);
    // Reads the changed movies whenever the partner library signals; true when the callback
    // connection was lost (connect again), false when stopped.
    bool Serve(IPartnerApi& api, const std::wstring& host);
    // True when stopped during the pause. The timed work goes on meanwhile.
    bool PauseForStop(DWORD milliseconds);
    // The timed work: silent restores fail, clips of operations gone are removed.
    void RunTimers();
    // Milliseconds until RunTimers has something to do (at most the connection check interval).
    DWORD NextTimer();
    void FailSilentOperations();
    void RemoveArrivedClips();
    void ProcessChanges(IPartnerApi& api);
    void HandleMovie(const MovieReport& report);
    bool Stopping();
    // Under m_lock.
    void RememberCancelled(const std::wstring& name, const std::wstring& restoreFolder);
    void ForgetExpiredCancelled();
    // The name's record, end() when there is none or it has expired (then dropped).
    std::map<std::wstring, Cancelled>::iterator FindCancelled(const std::wstring& name);
    // A report for a name no operation holds: removes the clip of a remembered cancellation
    // once the partner reports it cut.
    void HandleLateReport(const std::wstring& name, const MovieReport& report);

    std::mutex m_lock;
    std::condition_variable m_changed;
    State m_state = State::Stopped;
    bool m_stopping = false;
    bool m_attempted = false;    // the first connection attempt of this start has ended
    bool m_initialised = false;  // Initialise succeeded at least once since the start
    std::wstring m_host;
    std::map<std::wstring, Entry> m_registry;
    std::map<std::wstring, Cancelled> m_cancelled;
    DWORD m_cancelledKeep = CANCELLED_KEEP_MS;
    size_t m_cancelledMax = MAX_CANCELLED;
    DWORD m_clipScanMs = CLIP_SCAN_MS;
    DWORD m_connectionCheckMs = CONNECTION_CHECK_MS;
    ULONGLONG m_nextClipScan = 0;
    std::shared_ptr<IPartnerApi> m_api;
    std::shared_ptr<IPartnerApi> m_configuredApi;
    DWORD m_firstDelay = 1000;
    DWORD m_maxDelay = 60000;
    std::thread m_thread;
    std::thread::id m_threadId;
    std::mutex m_stopLock;  // one Stop at a time
    CEvent* m_notification = nullptr;
    CEvent m_stopEvent{false, false};
    CEvent m_wakeEvent{false, false};  // a new time to keep
    uint64_t m_timerChanges = 0;       // under m_lock: counts new times to keep
};
