// The partner notification engine: one per process. It connects the partner client library,
// asks to be signalled through the named event "Global\TavrennCorvanePFREvent" when the queue of
// transferring movies changes, and advances or completes the restore operation whose name
// matches a changed movie.
//
// Threads: Start, ResumeRemovals and Stop from any thread (configuration on receive threads, the
// service's start, the stop hook); RegisterOperation on request worker threads, StartHandOver on
// the scheduler's; UnregisterOperation from operation destructors. No caller ever waits for the
// partner. The engine runs two threads of its own:
// - the partner thread makes every partner call: it connects (retrying with back-off: 1 s
//   doubling to 60 s) and then reads the movie lists. Its sockets belong to a network scope
//   of the engine, so a stop, or a call past the partner call limit, shuts them down and the
//   call returns at once. Operations registered while the first attempt of a start runs wait
//   for its outcome in the registry: once it ends the partner thread writes their deferred
//   request files, or fails them;
// - the timer thread keeps time whatever the partner thread is doing: a restore handed to the
//   partner that hears nothing of it for its report limit fails with 1460 (its request file
//   withdrawn first), a partner call past its limit is cut, clips of operations gone before
//   their clip came are removed from the restore folders, and the record of those names is
//   written to the home.
// Locks: m_stopLock (one Stop at a time), then m_lock, which guards the state, the host, the
// registry and the record of gone names; it is a leaf (no callback and no file I/O under it).
// m_recordLock serialises the writes of the record and is never taken under m_lock. An entry the
// engine uses carries an in-use count, and UnregisterOperation waits until it is 0 (unless the
// caller itself holds it), so no operation is destroyed under either thread.
//
// The record of gone names lives in the home (ProgramFolder(), REMOVALS_RECORD) so a clip cut
// across a stop and start is still removed: it is read at Start and ResumeRemovals, and written
// (flushed, renamed over) whenever it changed and at Stop; it is deleted once empty.
//
// Errors (module "WorkerEngine"): 0xC0002EE0 (host) connecting failed, or a registration while
// not connected; 0xC0000BB9 "Operation" a name registered twice; 0xC0002EE3 (status text) a
// failed movie; 0xC0000BBD (state "%d") a state other than 4, 6 and 7; operating-system error
// 1460 (name) a restore the partner said nothing about for its limit, and 1460 (host) a partner
// call cut at its limit (logged only); 0xC0002EE6 (host) the callback connection was lost (logged
// only); operating-system errors naming the record when it cannot be read or written (logged).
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
#include "platform/Sockets.h"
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

    // Records the host and starts the engine's threads; never waits for the partner. A start
    // while starting or running succeeds and does nothing, whatever host it names.
    CStatus Start(const std::wstring& host);
    // After the service's start: reads the record of gone names from the home and, when it holds
    // any, starts the timer thread so their clips are removed without waiting for a partner.
    CStatus ResumeRemovals();
    // Shuts the partner calls' sockets down, joins both threads, writes the record and then
    // uninitialises the partner client. Idempotent.
    void Stop();
    bool IsStarted();
    bool IsConnected();
    // Waits (bounded) until the engine is connected; false when it is not within the time.
    bool WaitUntilConnected(DWORD milliseconds);

    // Enters the operation under its name, at once. While the first connection attempt of this
    // start still runs the operation waits for its outcome here, not on the caller's thread.
    CStatus RegisterOperation(CCorvaneOperation* operation);
    // The operation's start: deferred is set while the first connection attempt still runs (the
    // partner thread hands the request file over once connected); an operation that attempt's
    // failure failed gets that failure again. Otherwise the caller hands the file over itself.
    CStatus StartHandOver(CCorvaneOperation* operation, bool& deferred);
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
    // How long one partner call may take in all (tests shorten it).
    void SetCallLimit(DWORD milliseconds);
    // Forgets the gone names the memory holds, not the home's record: as a new process starts
    // (tests; the engine is stopped).
    void ForgetCancelled();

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
    // One partner call (a connection with its movie listings, one pass over a list) may take this
    // long in all; then its sockets are shut down and the engine connects again.
    static constexpr DWORD PARTNER_CALL_LIMIT_MS = 120000;
    // The record of names gone before their clip came, in the home.
    static constexpr const wchar_t REMOVALS_RECORD[] = L"SnipwellRemovals.txt";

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
        int inUse = 0;             // 0 or 1: held by one of the engine's threads at a time
        std::thread::id holder;    // the thread that holds it
        bool completing = false;   // its completion is under way: not a cancellation
        ULONGLONG limitMs = 0;     // the partner's report limit (from the operation)
        ULONGLONG deadline = 0;    // GetTickCount64 by which the partner must say something; 0: none
        bool awaiting = false;     // registered while the first connection attempt runs
        bool startDeferred = false;  // its start came meanwhile: the request file waits
        bool refused = false;      // that attempt failed, and failed the operation too
        std::wstring refusedHost;  // the host that attempt named
    };
    struct Cancelled
    {
        std::wstring restoreFolder;
        ULONGLONG recorded = 0;  // GetTickCount64
        int64_t wallClock = 0;   // seconds since 1970 when recorded (what the home keeps)
    };

    CWorkerEngineImpl() = default;
    void Run(std::shared_ptr<IPartnerApi> api, std::wstring host);
    // Connects, retrying with back-off; false when stopped first.
    bool Connect(IPartnerApi& api, const std::wstring& host);
    // The first connection attempt of this start has ended (connected or not, or the engine
    // stops): the operations that waited for it go on or fail.
    void SettleAwaiting(bool connected, const std::wstring& host);
    // Reads the changed movies whenever the partner library signals; true when the callback
    // connection was lost or a call was cut (connect again), false when stopped.
    bool Serve(IPartnerApi& api, const std::wstring& host);
    // True when stopped during the pause.
    bool PauseForStop(DWORD milliseconds);
    // A partner call begins or ends on the partner thread: the timer thread cuts it at its limit.
    void CallBegins();
    // False when the call was cut (its scope was cancelled).
    bool CallEnds();
    // The timer thread.
    void RunTimerThread();
    // Starts the timer thread unless it runs. Under m_lock.
    CStatus StartTimerLocked();
    // The timed work: silent restores fail, a call past its limit is cut, clips of operations
    // gone are removed, the record is written.
    void RunTimers();
    // Milliseconds until RunTimers has something to do.
    DWORD NextTimer();
    void FailSilentOperations();
    void CutLongCall();
    void RemoveArrivedClips();
    void ProcessChanges(IPartnerApi& api);
    void HandleMovie(const MovieReport& report);
    bool Stopping();
    // Neither stopping nor the running call cut: the partner thread goes on with its pass.
    bool KeepCalling();
    // Reads the home's record into the memory's (names already there keep theirs).
    void LoadRecord();
    // Writes the record when it changed since it was last written (no lock held).
    void WriteRecord();
    // Under m_lock.
    void RememberCancelled(const std::wstring& name, const std::wstring& restoreFolder);
    void ForgetExpiredCancelled();
    void RecordChanged();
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
    std::thread m_thread;       // the partner thread
    std::thread m_timerThread;  // the timer thread
    bool m_timerStopping = false;
    std::mutex m_stopLock;  // one Stop at a time
    CEvent* m_notification = nullptr;
    CEvent m_stopEvent{false, false};
    CEvent m_wakeEvent{false, false};  // the connection check interval changed
    uint64_t m_timerChanges = 0;       // under m_lock: counts new times to keep
    // The partner thread's sockets of the current connection; cancelled by a stop or a cut call.
    std::shared_ptr<CNetworkScope> m_scope;
    DWORD m_callLimit = PARTNER_CALL_LIMIT_MS;
    ULONGLONG m_callStarted = 0;  // GetTickCount64 when the running partner call began; 0: none
    bool m_callCut = false;       // the running call was cut at its limit
    // The record in the home: where it is written, and which change was written last.
    std::wstring m_recordPath;
    uint64_t m_recordChanges = 0;  // under m_lock
    uint64_t m_recordWritten = 0;  // under m_recordLock
    std::mutex m_recordLock;
};
