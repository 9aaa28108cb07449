// The request engine: owner of every request from its submission until it is deleted. It keeps
// the job tables, runs the worker threads that process new requests, complete finished
// operations and retire finished jobs, runs the scheduler thread that decides which operations
// run (at most MaxRunningOperations at once, one per archive volume, jobs in priority order,
// each volume in media order), makes job identifiers and writes the trace file.
//
// Requests are held by std::shared_ptr in every table and queue; a job found by FindJob stays
// alive while the caller holds it, whatever the engine trims meanwhile.
//
// Lock order: the operations lock, then the requests lock (which also guards the volume
// registry). The threads lock and the trace lock are never held with another. No engine lock is
// held while a request processes, fails, finishes, reports or completes an operation.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include "core/Status.h"
#include "core/Transaction.h"
#include "platform/Files.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"
#include "service/ArchiveInterface.h"
#include "service/RequestBudget.h"

class CRequest;
class CResponse;
class CXMLNode;
class CWFSearchAPI;

// Event ids of the engine.
constexpr DWORD EVT_JOB_NOT_FOUND = 0xC00007D0;    // (ExternalID or JobID)
constexpr DWORD EVT_ALREADY_REGISTERED = 0xC0000BB9;  // (JobID or operation identifier)
constexpr DWORD EVT_NOT_REGISTERED = 0xC0000BBA;   // (JobID or operation identifier)
constexpr DWORD EVT_NO_ENGINE_THREAD = 0xC0000BBB;  // no scheduler or worker thread
constexpr DWORD EVT_RESULT_BYTES_LIMIT = 0xC00007D9;  // (bytes held, MaxHeldResultBytes)
constexpr DWORD EVT_ACTIVE_JOBS_LIMIT = 0xC00007DA;   // (jobs, MaxActiveJobs)
constexpr DWORD EVT_JOB_ABANDONED = 0xC00007DB;       // (AbandonedJobSeconds)
constexpr DWORD EVT_REQUEST_BYTES_LIMIT = 0xC00007DC;  // (bytes held, MaxRequestBytes)
constexpr DWORD EVT_JOB_BYTES_LIMIT = 0xC00007DD;      // (bytes held, MaxHeldJobBytes)
constexpr DWORD EVT_REQUEST_FILES_LIMIT = 0xC00007DE;  // (MaxRequestFiles)

// Job states as GetNextJob and the replies name them.
extern const wchar_t JOB_STATE_WAITING[];   // "Waiting"
extern const wchar_t JOB_STATE_WORKING[];   // "Working"
extern const wchar_t JOB_STATE_COMPLETE[];  // "Complete"

// The service module's add-in providers: Priority -> provider name, equal priorities in
// document order.
typedef std::multimap<LONG, std::wstring> CAddInProviderTable;

// What the engine drives in a request beyond the plug-in boundary of CRequest. The request
// class implements it beside CRequest, so the boundary's virtual operations keep their slots.
class CEngineRequest
{
public:
    virtual ~CEngineRequest() = default;

    // The request as the core library and the plug-ins know it (transactions name it).
    virtual CRequest* Request() = 0;
    // One step of work: the next negative add-in stage or the request's own work. done: nothing
    // is pending and the request finishes at once.
    virtual CStatus Process(bool* done) = 0;
    // Appends the registered operations in the request's own order; nothing once it has failed.
    // Called with both engine locks held: takes only the request's own lock.
    virtual void GetOperations(std::vector<CTransaction::COperation*>& operations) = 0;
    // Lower values run first.
    virtual LONG GetPriority() = 0;
    virtual std::wstring GetExternalID() = 0;
    virtual void ClearExternalID() = 0;
    // Terminates the plug-in instances the request holds.
    virtual void ReleasePlugins() = 0;
    // A finished job's plug-ins are released, so its undo is over: a failure it kept back
    // becomes its reply now. Until then status queries see it still working.
    virtual void ShowEnd() {}
    // Sends the request's own response (CRequest::ReportResult).
    virtual CStatus ReportOwnResult() = 0;
    // Ends what the running step waits for on the network (the engine is stopping).
    virtual void CancelStep() {}
    // The scope CancelStep ends: the scheduler starts the request's operations in it too, so a
    // cancel ends a Start that waits on a server (null: none).
    virtual CNetworkScope* StepScope() { return nullptr; }
    // A job waiting for status queries to page it (a listing, a search, a job list) whose client
    // has gone and that no status query has read for the limit ends here; true when it ended.
    virtual bool EndIfAbandoned(std::chrono::seconds limit)
    {
        (void)limit;
        return false;
    }
    // The completion work of one of the request's operations begins or ends on a worker: the
    // transaction may commit or roll back in it, and tells the request its end itself.
    virtual void CompletionWork(bool begins) { (void)begins; }
    // The engine stops and the job has not ended: it ends as cancelled, and every transaction
    // of it that has not committed is rolled back now.
    virtual void EndForStop() {}
    // What a job holds from its submission until its plug-ins are released (its request as
    // parsed, its file objects and the operations made for them), counted against
    // MaxHeldJobBytes; ReleasePlugins frees it.
    virtual ULONGLONG HeldBytes() { return 0; }
};

typedef std::shared_ptr<CEngineRequest> CRequestPtr;

// The scheduler's choice of one pass, kept free of locks and threads.
//  running: the running set. jobCount and jobOperations: the jobs of the priority table in order
//  and the operations of each (fetched on demand: the walk stops once the cap is reached).
//  firstOnVolume: the first eligible operation of the volume's registered set in media order, or
//  null when it has none.
// Running operations with a volume keep their place; then the jobs are walked: an operation
// without volume is chosen, one on a volume in use is skipped, and a free volume is taken by its
// first operation in media order (which may belong to another job). 0xC0000BB9 (the operation's
// identifier) when an operation would be chosen twice.
CStatus ChooseOperations(const std::vector<CTransaction::COperation*>& running, size_t jobCount,
                         const std::function<const std::vector<CTransaction::COperation*>&(size_t)>& jobOperations,
                         const std::function<CTransaction::COperation*(ULONGLONG)>& firstOnVolume,
                         ULONG maxRunning, std::vector<CTransaction::COperation*>& chosen);

// Ordinal comparison of UTF-16 code units (the order of job identifiers and external
// identifiers), whatever the width of wchar_t.
struct CJobIDLess
{
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Locks, outermost first (no engine lock is held while a request runs, reports or completes):
//   m_operationsLock   the running set; taken before the requests lock (the scheduler's pass)
//   m_requestsLock     every table and queue below, the volume registry and the per-request
//                      state; m_completionDone waits on it
//   m_threadsLock      the worker list and the scheduler thread (never held with another)
//   m_settingsLock     the two setting texts (leaf)
//   m_traceLock        the trace file (leaf)
//   m_jobStartLock     the JobID start value reserved late (held only by MakeJobID, across the
//                      start records' reads and writes; then only the archive interface's lock)
//
// What the engine holds of a request, all under m_requestsLock. A request is in m_requests from
// SubmitRequest until it is dropped (no JobID: once retired) or trimmed (a job: off the completed
// list); every other structure only names requests that m_requests holds.
//   m_requests            request -> CEntry: its RequestState, whether it is a job, its JobID
//   m_newRequests         Submitted, waiting for a worker's Process
//   m_active              JobID -> job and priority, from submission until FinishRequest
//   m_priority            priority -> job, the scheduler's order; only jobs in m_active
//                         (Waiting ones), each at the priority m_active records
//   m_external            ExternalID -> the newest job that named it, until trimmed
//   m_finished            Finished, waiting for a worker to release its plug-ins
//   m_completed           JobID -> job, from FinishRequest until trimmed
//   m_completedList       Completed jobs, newest first; TrimCompleted cuts it (and m_completed,
//                         m_external and m_requests with it) to CompletedRequestsToKeep
// Per operation (the operations belong to the requests' transactions):
//   m_volumes             volume -> registered operations in media order
//   m_registeredVolume    operation -> the volume it is registered on (the inverse of m_volumes)
//   m_startFailed         operations whose start failed, until their completion work has run:
//                         never chosen again
// Per request, for completions:
//   m_completions         queued completions, each naming its request; purged when the request
//                         starts releasing
//   m_completionsInFlight request -> completions a worker runs now; releasing waits for 0
//
// A request's RequestState moves Submitted -> Processing -> Waiting (-> Processing ...) ->
// Finishing -> Finished -> Releasing -> Completed (jobs) or dropped. Stop clears everything.
class CRequestEngine : public CArchiveInterface
{
public:
    // Defaults of the System settings.
    static constexpr LONG DEFAULT_MAX_REQUEST_THREADS = 10;
    static constexpr ULONG DEFAULT_MAX_RUNNING_OPERATIONS = 2;
    static constexpr ULONG DEFAULT_COMPLETED_REQUESTS_TO_KEEP = 128;
    // Jobs that have not ended (submitted and not finished): a job past it is refused.
    static constexpr ULONG DEFAULT_MAX_ACTIVE_JOBS = 1024;
    // Bytes of results that listings and searches waiting to be paged may hold together.
    static constexpr ULONGLONG DEFAULT_MAX_HELD_RESULT_BYTES = 256ull * 1024 * 1024;
    // A job waiting to be paged whose client has gone ends after this long unread (0: never).
    static constexpr ULONG DEFAULT_ABANDONED_JOB_SECONDS = 600;
    // A request-port connection that owes its client nothing and hears nothing for this long is
    // closed: it holds a receive thread and a place among the connections.
    static constexpr ULONG DEFAULT_IDLE_CONNECTION_SECONDS = 300;
    // The largest idle limit, a day: a larger value is lowered to it.
    static constexpr ULONG MAX_IDLE_CONNECTION_SECONDS = 86400;
    // How long a stop lets the commits and rollbacks under way go on while their servers answer,
    // and the most it may be set to: with the rest of the stop (at most 5 s) well inside the
    // 60 s the systemd unit gives a stop.
    static constexpr ULONG DEFAULT_STOP_COMMIT_SECONDS = 30;
    static constexpr ULONG MAX_STOP_COMMIT_SECONDS = 45;
    // What requests being read, parsed and run take together (see CRequestBudget), and how long
    // a request waits for room before it is refused.
    static constexpr ULONGLONG DEFAULT_MAX_REQUEST_BYTES = CRequestBudget::DEFAULT_LIMIT;
    static constexpr DWORD DEFAULT_REQUEST_BYTES_WAIT_MILLISECONDS = 30000;
    // Files and assets one request may name (File, Asset and FileName entries, and the asset of
    // its own parameters).
    static constexpr ULONG DEFAULT_MAX_REQUEST_FILES = 50000;
    // What jobs that have not ended hold together (their request as parsed and their file
    // objects, see CEngineRequest::HeldBytes).
    static constexpr ULONGLONG DEFAULT_MAX_HELD_JOB_BYTES = 1024ull * 1024 * 1024;
    // The most it may be set to: a stop frees every waiting job's files one by one (about 10 us
    // each), and at this bound that stays within the stop's 5 s.
    static constexpr ULONGLONG MAX_HELD_JOB_BYTES = 2048ull * 1024 * 1024;
    // Trace lines are cut to this many UTF-16 units.
    static constexpr size_t TRACE_LINE_UNITS = 2047;

    // The archive is reached through the process-wide archive-service client.
    CRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns);
    // The archive is reached through the given client, which must outlive the engine.
    CRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns,
                   CArchiveServiceClient& client);
    // Stops (see Stop) and closes the trace file.
    ~CRequestEngine() override;

    // The keys of the System element, in the order Configure reads them; Configure reads no
    // other, so the operator's documentation can be checked against this list.
    enum SystemKey
    {
        KeyMaxRequestThreads,
        KeyMaxRunningOperations,
        KeyCompletedRequestsToKeep,
        KeyMaxActiveJobs,
        KeyMaxHeldResultBytes,
        KeyAbandonedJobSeconds,
        KeyIdleConnectionSeconds,
        KeyStopCommitSeconds,
        KeyMaxRequestBytes,
        KeyMaxRequestFiles,
        KeyMaxHeldJobBytes,
        KeyAssetMetadataFile,
        KeyDirectoryFormat,
        KeyTraceFile,
        SystemKeyCount
    };
    static const char* SystemKeyName(SystemKey key);
    // Reads the System element's keys (the trace file is opened here).
    virtual CStatus Configure(CXMLNode& element);
    virtual CStatus Start() = 0;
    // StopTakingWork and WaitForCommits, then: aborts the requests of its archive-service client
    // (waiting ones fail, later ones are refused: a thread inside an archive call is about to be
    // joined), joins the scheduler, stops the running operations, joins the workers, ends the
    // jobs that have not ended (EndForStop), releases the
    // plug-ins of the jobs not yet released and deletes every request. Running it again does
    // nothing. Never called on one of the engine's own threads. A commit still waiting on its
    // server is joined here too: the service's stop ends such waits first (a peer abort).
    virtual void Stop();
    virtual bool IsRunning() = 0;
    // The first part of a stop: no submission is taken, no new step begins and the scheduler
    // starts nothing more, steps waiting on a server are cancelled, and no transaction begins a
    // commit (one that would rolls back). Commits and rollbacks under way go on, and so do the
    // workers that run them (and the transfers already running, which Stop ends). Running it
    // again does nothing.
    virtual void StopTakingWork();
    // Waits until the commits and rollbacks under way have ended, at most StopCommitSeconds from
    // the beginning of the stop; true when they did.
    bool WaitForCommits();

    // ---- requests and jobs ----

    // Registers a parsed request and makes sure engine threads run. For a job the response gets
    // its JobID and ExternalID. Refusals, after which the caller keeps the request and the engine
    // holds nothing of it: 0xC0000BB9 (a job with that JobID exists), 0xC0000BBB (no scheduler
    // or worker thread; also once stopping or with MaxRequestThreads below 2), 0xC00007DA (a job
    // while MaxActiveJobs jobs have not ended), 0xC00007DD (a job whose HeldBytes would take what
    // jobs hold past MaxHeldJobBytes).
    CStatus SubmitRequest(const CRequestPtr& request, CResponse& response);
    // The request's work is over. A request without JobID is reported and then dropped; a job
    // moves to the completed jobs, and once a worker has released its plug-ins its end shows
    // (ShowEnd) and OnJobComplete runs (a failure is logged, the job finishes anyway). A second
    // call for the same request does nothing. 0xC0000BBA for a job the engine does not hold.
    CStatus FinishRequest(CRequest* request);
    // A transfer ended (any thread): a worker completes the operation.
    CStatus QueueCompletedOperation(CTransaction::COperation* operation);
    // Deletes the oldest completed jobs until at most limit remain (after the lock is released).
    void TrimCompleted(ULONG limit);
    // Moves a request in the priority table (insert: enter it when it is not there).
    CStatus ScheduleRequest(CEngineRequest* request, bool insert);

    // A job by ExternalID (when given, only by it) or by JobID (active, then completed);
    // 0xC00007D0 naming what was searched for.
    CStatus FindJob(const std::wstring& jobID, const std::wstring& externalID, CRequestPtr& request);
    // The next job after jobID in JobID order and its state; jobID becomes empty after the last.
    // A finished job still at work on its undo (its plug-ins not yet released) is Working.
    void GetNextJob(std::wstring& jobID, std::wstring& state);
    // A new job identifier: archive number, start value, engine number, job counter.
    CStatus MakeJobID(std::wstring& jobID);
    // The second field of this engine's JobIDs (the process start until one is set); set before
    // the engine makes its first identifier. A value reserved in the home folder alone (no
    // archive drive was found at the start) names that folder: the first identifier made after
    // the drive is found reserves a value again, on the volume's record as well, and uses it.
    void SetJobStartTime(DWORD start, const std::wstring& homeWithoutVolume = std::wstring());
    // Reserves the start value of a run in the folder's record (JOB_START_RECORD): the later of
    // the clock and the recorded value plus one, recorded and flushed to disk before it is
    // returned, so a restart within the same second or after the clock went back never issues
    // an identifier of an earlier run. Operating-system errors name the record (or the lock);
    // a record that does not read as a number is ERROR_INVALID_DATA (13) and is left as it is.
    static CStatus ReserveJobStartTime(const std::wstring& folder, DWORD& start);
    // The same, and past the archive volume's record as well (JOB_START_RECORD in
    // JOB_START_VOLUME_FOLDER of volumeRoot, written with the home's), read and written under
    // the volume's lock (JOB_START_VOLUME_LOCK, waited for up to JOB_START_VOLUME_WAIT_MS): every
    // run of every home that shares the volume takes a value of its own, also when a home's own
    // record was lost. An empty volumeRoot is the home's record alone.
    static CStatus ReserveJobStartTime(const std::wstring& folder, const std::wstring& volumeRoot, DWORD& start);
    static constexpr const wchar_t JOB_START_RECORD[] = L"JobIDStart.txt";
    // Hidden, and never a request's object (IsArchiveStateFolderName).
    static constexpr const wchar_t JOB_START_VOLUME_FOLDER[] = L".tavflow";
    static constexpr const wchar_t JOB_START_VOLUME_LOCK[] = L"JobIDStart.lock";
    static constexpr DWORD JOB_START_VOLUME_WAIT_MS = 30000;

    // ---- operations and volumes ----

    CStatus AddOperation(CTransaction::COperation* operation);
    // Removal for good (completion, rollback, release) and redispatch take the operation out of
    // the running set even when its stop fails (the failure is logged and returned): its owner
    // may free it next. Only the scheduler's suspend keeps an operation that failed to stop.
    CStatus RemoveOperation(CTransaction::COperation* operation);
    CStatus RedispatchOperation(CTransaction::COperation* operation);
    CStatus StopOperation(CTransaction::COperation* operation);
    CStatus RegisterVolumeOperation(CTransaction::COperation* operation);
    CStatus UnregisterVolumeOperation(CTransaction::COperation* operation);

    // ---- trace file ----

    // One line into the trace file (nothing without one): cut to 2047 UTF-16 units, URL
    // passwords masked, written as UTF-8 with CR LF in one write.
    void Trace(const wchar_t* format, ...);
    void WriteTrace(const wchar_t* format, va_list args);
    bool IsTracing();
    // The masking of the trace: the password of every URL's user-info becomes "***", as does
    // the argument of a traced FTP PASS command.
    static std::wstring MaskSecrets(const std::wstring& text);

    // ---- settings and state ----

    DWORD GetEngineNumber() const { return m_engineNumber; }
    CWFSearchAPI* GetSearchProvider() const { return m_searchProvider; }
    const CAddInProviderTable* GetAddInProviders() const { return m_addIns; }
    std::wstring GetAssetMetadataFile() const;
    std::wstring GetDirectoryFormat() const;
    LONG GetMaxRequestThreads() const { return m_maxRequestThreads.load(); }
    ULONG GetMaxRunningOperations() const { return m_maxRunningOperations.load(); }
    ULONG GetCompletedRequestsToKeep() const { return m_completedToKeep.load(); }
    ULONG GetMaxActiveJobs() const { return m_maxActiveJobs.load(); }
    ULONG GetAbandonedJobSeconds() const { return m_abandonedSeconds.load(); }
    // The idle limit of a request-port connection, in milliseconds (read as IdleConnectionSeconds;
    // tests set it finer).
    DWORD GetIdleConnectionLimit() const { return m_idleConnectionLimit.load(); }
    void SetIdleConnectionLimit(DWORD milliseconds) { m_idleConnectionLimit.store(milliseconds); }
    ULONG GetStopCommitSeconds() const { return m_stopCommitSeconds.load(); }
    ULONG GetMaxRequestFiles() const { return m_maxRequestFiles.load(); }

    // The budget of requests being read, parsed and run (MaxRequestBytes), and how long a request
    // waits for room in it.
    CRequestBudget& RequestBudget() { return *m_requestBudget; }
    std::chrono::milliseconds RequestBytesWait() const
    {
        return std::chrono::milliseconds(m_requestBytesWait.load());
    }
    void SetRequestBytesWait(DWORD milliseconds) { m_requestBytesWait.store(milliseconds); }
    // 0xC00007DC naming MaxRequestBytes, with what the requests hold now.
    CStatus RequestBytesRefusal();

    // What jobs that have not ended hold (MaxHeldJobBytes); a submission past it is refused.
    ULONGLONG HeldJobBytes() const { return m_heldJobBytes.load(); }
    ULONGLONG GetMaxHeldJobBytes() const { return m_maxHeldJobBytes.load(); }

    // The results held by listings and searches waiting to be paged. TakeResultBytes takes more
    // of the budget, or nothing and 0xC00007D9 (naming MaxHeldResultBytes) when that would pass
    // it; GiveResultBytes gives back what was taken.
    CStatus TakeResultBytes(ULONGLONG bytes);
    void GiveResultBytes(ULONGLONG bytes);
    ULONGLONG HeldResultBytes() const { return m_heldResultBytes.load(); }
    ULONGLONG GetMaxHeldResultBytes() const { return m_maxHeldResultBytes.load(); }
    // Ends the waiting jobs abandoned by their clients (see CEngineRequest::EndIfAbandoned); the
    // scheduler runs it now and then. The number ended.
    size_t EndAbandonedJobs();
    // Workers started and not yet ended; whether the scheduler runs.
    LONG WorkerCount() const { return m_workerCount.load(); }
    bool SchedulerRunning() const { return m_schedulerRunning.load(); }
    bool IsStopping() const { return m_stopping.load(); }

    // Counts for status replies and tests, each read under the lock that guards it.
    struct CCounts
    {
        size_t requests = 0;        // every request the engine holds
        size_t activeJobs = 0;
        size_t completedJobs = 0;   // in the completed-jobs table
        size_t completedList = 0;   // completed and released, waiting to be trimmed
        size_t prioritised = 0;     // in the priority table
        size_t volumes = 0;         // volumes with registered operations
        size_t registered = 0;      // registered operations
        size_t running = 0;         // the running set
        size_t queuedCompletions = 0;
        size_t startFailed = 0;     // failed starts whose completion work has not run
    };
    CCounts Counts();

    // Seconds since 1970 (UTC) when the process started: the second field of every JobID unless
    // the service set a start value it reserved.
    static DWORD ProcessStartTime();

private:
    // The start value reserved again on the archive volume once its drive is found (see
    // SetJobStartTime); nothing while no drive is found.
    CStatus ReserveJobStartOnFoundVolume();

    enum class RequestState
    {
        Submitted,   // in the new-request queue
        Processing,  // a worker runs its Process
        Waiting,     // waits for its operations (a job: in the priority table)
        Finishing,   // FinishRequest runs
        Finished,    // in the finished queue
        Releasing,   // a worker releases it
        Completed,   // on the completed list (jobs)
    };
    struct CEntry
    {
        CRequestPtr request;
        RequestState state = RequestState::Submitted;
        bool isJob = false;
        std::wstring jobID;
        ULONGLONG heldBytes = 0;  // a job's share of MaxHeldJobBytes, given back once it is released
    };
    struct CActiveJob
    {
        CRequestPtr request;
        LONG priority = 0;
    };
    struct CCompletion
    {
        CTransaction::COperation* operation = nullptr;
        CRequest* request = nullptr;  // the operation's request when it was queued
        bool startFailed = false;     // the scheduler could not start it: no Complete, only the completion work
    };
    typedef std::set<CTransaction::COperation*, CTransaction::COperation::MediaOrder> COperationSet;

    CStatus StartScheduler();
    bool StartWorker();
    void WorkerThread();
    // Retires the requests this worker finished in its cycle.
    void RetireOwnFinished();
    void SchedulerThread();
    void SchedulePass();
    void ProcessNewRequest(const CRequestPtr& request, bool isJob, CStatus& cycle);
    void CompleteOperation(const CCompletion& completion, CEngineRequest* request, CStatus& cycle);
    void RetireFinishedRequest(const CRequestPtr& request);
    // A finished job: releases its plug-ins, then shows its end and runs OnJobComplete.
    static void ReleaseAndShowEnd(const CRequestPtr& request);
    // Drops the queued completions of a request that is being retired (requests lock held).
    void PurgeCompletionsLocked(CRequest* raw);
    CStatus OpenTraceFile(const std::wstring& path);
    bool RemoveFromPriorityTableLocked(CEngineRequest* request, LONG priority);
    void SetScheduleEvent() { m_scheduleEvent.Set(); }
    // An idle worker waits on a wake signal of its own: the thread that queues an item takes the
    // most recently idle worker off the list under the requests lock and wakes it after the lock
    // (WakeWorker), so an item costs one wake-up and the woken worker finds the lock free. The
    // signal keeps a wake-up that comes before the wait, and costs one futex wait and one futex
    // wake (a condition variable's mutex made a third call that found nobody).
    struct CIdleWorker
    {
        CWakeSignal woken;
        void Release() { woken.Set(); }
        void Acquire() { woken.Wait(); }
    };
    typedef std::shared_ptr<CIdleWorker> CIdleWorkerPtr;
    // Under the requests lock: the worker to wake for one queued item, or none when all are busy
    // (each busy worker rechecks every queue after its cycle).
    CIdleWorkerPtr TakeIdleWorkerLocked();
    static void WakeWorker(const CIdleWorkerPtr& worker)
    {
        if (worker)
            worker->Release();
    }

    const DWORD m_engineNumber;
    CWFSearchAPI* const m_searchProvider;
    const CAddInProviderTable* const m_addIns;

    // Settings.
    std::atomic<LONG> m_maxRequestThreads{DEFAULT_MAX_REQUEST_THREADS};
    std::atomic<ULONG> m_maxRunningOperations{DEFAULT_MAX_RUNNING_OPERATIONS};
    std::atomic<ULONG> m_completedToKeep{DEFAULT_COMPLETED_REQUESTS_TO_KEEP};
    std::atomic<ULONG> m_maxActiveJobs{DEFAULT_MAX_ACTIVE_JOBS};
    std::atomic<ULONGLONG> m_maxHeldResultBytes{DEFAULT_MAX_HELD_RESULT_BYTES};
    std::atomic<ULONG> m_abandonedSeconds{DEFAULT_ABANDONED_JOB_SECONDS};
    std::atomic<DWORD> m_idleConnectionLimit{DEFAULT_IDLE_CONNECTION_SECONDS * 1000};
    std::atomic<ULONG> m_stopCommitSeconds{DEFAULT_STOP_COMMIT_SECONDS};
    std::atomic<ULONG> m_maxRequestFiles{DEFAULT_MAX_REQUEST_FILES};
    std::atomic<ULONGLONG> m_maxHeldJobBytes{DEFAULT_MAX_HELD_JOB_BYTES};
    std::atomic<ULONGLONG> m_heldJobBytes{0};
    std::atomic<DWORD> m_requestBytesWait{DEFAULT_REQUEST_BYTES_WAIT_MILLISECONDS};
    // Shared with the parts requests hold, which may outlive the engine.
    const std::shared_ptr<CRequestBudget> m_requestBudget = std::make_shared<CRequestBudget>();
    std::atomic<ULONGLONG> m_heldResultBytes{0};
    std::wstring m_assetMetadataFile;
    std::wstring m_directoryFormat;
    mutable CCriticalSection m_settingsLock;  // leaf: the two texts

    // Job identifiers.
    std::atomic<DWORD> m_jobStart{ProcessStartTime()};
    std::atomic<DWORD> m_archiveNumber{0};
    std::atomic<DWORD> m_jobCounter{0};
    // While set, m_jobStart was reserved in m_volumeStartHome alone. m_jobStartLock (a leaf, held
    // across the records' reads and writes by MakeJobID only) guards the late reservation.
    std::atomic<bool> m_volumeStartPending{false};
    std::mutex m_jobStartLock;
    std::wstring m_volumeStartHome;

    // Everything below up to the operations lock: guarded by the requests lock.
    CCriticalSection m_requestsLock;
    std::condition_variable_any m_completionDone;  // a completion in flight has ended
    // Idle workers, the most recently idle last; each is taken off by the one who wakes it.
    std::vector<CIdleWorkerPtr> m_idleWorkers;
    std::unordered_map<CRequest*, CEntry> m_requests;
    std::map<std::wstring, CActiveJob, CJobIDLess> m_active;
    std::multimap<LONG, CRequestPtr> m_priority;
    std::map<std::wstring, CRequestPtr, CJobIDLess> m_completed;
    std::map<std::wstring, CRequestPtr, CJobIDLess> m_external;
    std::deque<CRequestPtr> m_newRequests;
    std::deque<CRequestPtr> m_finished;
    std::deque<CCompletion> m_completions;
    std::unordered_map<CRequest*, int> m_completionsInFlight;
    std::list<CRequestPtr> m_completedList;  // newest first
    std::map<ULONGLONG, COperationSet> m_volumes;
    std::unordered_map<CTransaction::COperation*, ULONGLONG> m_registeredVolume;
    // Operations whose start failed, until a worker has done their completion work: never chosen.
    std::set<CTransaction::COperation*> m_startFailed;

    // The running set, guarded by the operations lock.
    CCriticalSection m_operationsLock;
    std::set<CTransaction::COperation*> m_running;

    // Threads, guarded by the threads lock.
    CCriticalSection m_threadsLock;
    std::vector<std::unique_ptr<CThread>> m_workers;
    std::unique_ptr<CThread> m_scheduler;
    std::atomic<LONG> m_workerCount{0};
    std::atomic<bool> m_schedulerRunning{false};
    std::atomic<bool> m_schedulerStarted{false};

    CEvent m_scheduleEvent{false, false};
    CEvent m_stopEvent{true, false};
    std::atomic<bool> m_stopping{false};
    // The stop has begun (StopTakingWork); the commits under way may go on until the deadline.
    std::atomic<bool> m_quiescing{false};
    std::chrono::steady_clock::time_point m_commitDeadline;

    // The trace file (leaf lock).
    std::mutex m_traceLock;
    HANDLE m_traceFile = INVALID_HANDLE_VALUE;
    std::atomic<bool> m_tracing{false};
};
