#include "service/RequestEngine.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_set>
#include "core/Request.h"
#include "core/XMLDocument.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Memory.h"
#include "platform/Secrets.h"
#include "platform/Strings.h"
#include "service/Response.h"

static const char THIS_MODULE[] = "RequestEngine";

// "The value %1 of the parameter %2 is not valid."
static constexpr DWORD EVT_PARAMETER_VALUE = 0xC00003EC;
// Offset of the archive number in the archive-information record.
static constexpr size_t ARCHIVE_NUMBER_OFFSET = 260;

const wchar_t JOB_STATE_WAITING[] = L"Waiting";
const wchar_t JOB_STATE_WORKING[] = L"Working";
const wchar_t JOB_STATE_COMPLETE[] = L"Complete";

// Taken when the program is loaded; the service replaces it by a start value it reserves in its
// home, since two runs within one second would share this one.
static const DWORD s_processStart = static_cast<DWORD>(
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

typedef CTransaction::COperation COperation;

namespace
{
// The worker cycle that runs on this thread. A request finished inside it is retired by the same
// worker when the cycle ends, instead of being queued and handed to another worker.
struct CWorkerCycle
{
    const CRequestEngine* engine = nullptr;
    std::vector<CRequestPtr> retire;
    // Requests without job retired inside the cycle: destroyed when it ends, without a lock.
    std::vector<CRequestPtr> drop;
    // The lists being worked off, swapped with the two above so that both keep their room
    // and a cycle allocates nothing for them.
    std::vector<CRequestPtr> retiring, dropping;
};
thread_local CWorkerCycle t_cycle;
}  // namespace

// ---- identifiers ---------------------------------------------------------------------------------

namespace
{
// Walks a wide text as UTF-16 code units.
class CUtf16Units
{
public:
    CUtf16Units(const std::wstring& text, size_t from) : m_text(text), m_index(from) {}
    bool Next(uint32_t& unit)
    {
        if (m_low)
        {
            unit = m_low;
            m_low = 0;
            return true;
        }
        if (m_index >= m_text.size())
            return false;
        uint32_t c = static_cast<uint32_t>(m_text[m_index++]);
        if (c >= 0x10000 && c <= 0x10FFFF)
        {
            c -= 0x10000;
            unit = 0xD800 + (c >> 10);
            m_low = 0xDC00 + (c & 0x3FF);
        }
        else
            unit = c > 0x10FFFF ? 0xFFFD : c;
        return true;
    }

private:
    const std::wstring& m_text;
    size_t m_index;
    uint32_t m_low = 0;
};

size_t Utf16Length(wchar_t c)
{
    uint32_t u = static_cast<uint32_t>(c);
    return (u >= 0x10000 && u <= 0x10FFFF) ? 2 : 1;
}
}  // namespace

bool CJobIDLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    // Up to the first difference both texts give the same code units; there, characters below the
    // surrogate range compare as they are (job identifiers always take this path).
    size_t length = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < length && a[i] == b[i])
        ++i;
    if (i == length)
        return a.size() < b.size();
    uint32_t x = static_cast<uint32_t>(a[i]), y = static_cast<uint32_t>(b[i]);
    if (x < 0xD800 && y < 0xD800)
        return x < y;
    CUtf16Units left(a, i), right(b, i);
    for (;;)
    {
        uint32_t u = 0, v = 0;
        bool hasU = left.Next(u), hasV = right.Next(v);
        if (!hasU)
            return hasV;
        if (!hasV)
            return false;
        if (u != v)
            return u < v;
    }
}

DWORD CRequestEngine::ProcessStartTime()
{
    return s_processStart;
}

// ---- construction and settings ---------------------------------------------------------------------

CRequestEngine::CRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns)
    : m_engineNumber(engineNumber), m_searchProvider(searchProvider), m_addIns(addIns)
{
}

CRequestEngine::CRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns,
                               CArchiveServiceClient& client)
    : CArchiveInterface(client), m_engineNumber(engineNumber), m_searchProvider(searchProvider), m_addIns(addIns)
{
}

CRequestEngine::~CRequestEngine()
{
    CRequestEngine::Stop();
    if (m_traceFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_traceFile);
}

const char* CRequestEngine::SystemKeyName(SystemKey key)
{
    static const char* const names[SystemKeyCount] = {
        "MaxRequestThreads", "MaxRunningOperations", "CompletedRequestsToKeep",
        "MaxActiveJobs",     "MaxHeldResultBytes",   "AbandonedJobSeconds",
        "IdleConnectionSeconds", "StopCommitSeconds", "MaxRequestBytes", "MaxRequestFiles",
        "MaxHeldJobBytes", "AssetMetadataFile", "DirectoryFormat",
        "TraceFile",
    };
    return key >= 0 && key < SystemKeyCount ? names[key] : "";
}

namespace
{
// Reads one System key when it is there: true when it was read; after a failure nothing more is.
template <typename T>
bool ReadSystemKey(CXMLNode& element, CRequestEngine::SystemKey key, T& value, CStatus& status)
{
    const char* name = CRequestEngine::SystemKeyName(key);
    if (!status.IsOK() || !element.ParameterExists(name))
        return false;
    status = element.GetParameter(name, value);
    return status.IsOK();
}
}  // namespace

CStatus CRequestEngine::Configure(CXMLNode& element)
{
    CStatus status;
    long threads = 0;
    if (ReadSystemKey(element, KeyMaxRequestThreads, threads, status))
    {
        m_maxRequestThreads.store(static_cast<LONG>(threads));
        if (threads < 2)
        {
            // Accepted as configured, but no worker can run: every submission is refused.
            std::wstring text = std::to_wstring(threads);
            CStatus(MESSAGE_ERROR(EVT_PARAMETER_VALUE, text, L"MaxRequestThreads")).LogEvent();
        }
    }
    unsigned long running = 0;
    if (ReadSystemKey(element, KeyMaxRunningOperations, running, status))
        m_maxRunningOperations.store(static_cast<ULONG>(running));
    unsigned long keep = 0;
    if (ReadSystemKey(element, KeyCompletedRequestsToKeep, keep, status))
        m_completedToKeep.store(static_cast<ULONG>(keep));
    unsigned long jobs = 0;
    if (ReadSystemKey(element, KeyMaxActiveJobs, jobs, status))
        m_maxActiveJobs.store(static_cast<ULONG>(jobs));
    unsigned long bytes = 0;  // a 32-bit count: up to 4 GiB
    if (ReadSystemKey(element, KeyMaxHeldResultBytes, bytes, status))
        m_maxHeldResultBytes.store(static_cast<ULONGLONG>(bytes));
    unsigned long seconds = 0;
    if (ReadSystemKey(element, KeyAbandonedJobSeconds, seconds, status))
        m_abandonedSeconds.store(static_cast<ULONG>(seconds));
    if (ReadSystemKey(element, KeyIdleConnectionSeconds, seconds, status))
    {
        // Every connection waits within a limit: 0 is logged and keeps the default; a value past
        // the largest, a day, is logged and lowered to it.
        if (seconds == 0 || seconds > MAX_IDLE_CONNECTION_SECONDS)
            CStatus(MESSAGE_ERROR(EVT_PARAMETER_VALUE, std::to_wstring(seconds), L"IdleConnectionSeconds")).LogEvent();
        if (seconds != 0)
            m_idleConnectionLimit.store(static_cast<DWORD>(std::min<unsigned long>(seconds, MAX_IDLE_CONNECTION_SECONDS)) * 1000);
    }
    unsigned long commitSeconds = 0;
    if (ReadSystemKey(element, KeyStopCommitSeconds, commitSeconds, status))
    {
        // The whole stop must stay well inside the unit's stop time.
        if (commitSeconds > MAX_STOP_COMMIT_SECONDS)
            status = MESSAGE_ERROR(EVT_PARAMETER_VALUE, std::to_wstring(commitSeconds), L"StopCommitSeconds");
        else
            m_stopCommitSeconds.store(static_cast<ULONG>(commitSeconds));
    }
    if (ReadSystemKey(element, KeyMaxRequestBytes, bytes, status))
        m_requestBudget->SetLimit(static_cast<ULONGLONG>(bytes));
    unsigned long files = 0;
    if (ReadSystemKey(element, KeyMaxRequestFiles, files, status))
        m_maxRequestFiles.store(static_cast<ULONG>(files));
    if (ReadSystemKey(element, KeyMaxHeldJobBytes, bytes, status))
    {
        // A larger value is lowered, not refused: a configuration that held it still starts.
        if (bytes > MAX_HELD_JOB_BYTES)
            CStatus(MESSAGE_ERROR(EVT_PARAMETER_VALUE, std::to_wstring(bytes), L"MaxHeldJobBytes")).LogEvent();
        m_maxHeldJobBytes.store(std::min<ULONGLONG>(bytes, MAX_HELD_JOB_BYTES));
    }
    std::wstring text;
    if (ReadSystemKey(element, KeyAssetMetadataFile, text, status))
    {
        CAutoLock lock(m_settingsLock);
        m_assetMetadataFile = text;
    }
    if (ReadSystemKey(element, KeyDirectoryFormat, text, status))
    {
        CAutoLock lock(m_settingsLock);
        m_directoryFormat = text;
    }
    if (ReadSystemKey(element, KeyTraceFile, text, status))
        status = OpenTraceFile(text);
    return status;
}

std::wstring CRequestEngine::GetAssetMetadataFile() const
{
    CAutoLock lock(m_settingsLock);
    return m_assetMetadataFile;
}

std::wstring CRequestEngine::GetDirectoryFormat() const
{
    CAutoLock lock(m_settingsLock);
    return m_directoryFormat;
}

// ---- threads -----------------------------------------------------------------------------------------

CStatus CRequestEngine::StartScheduler()
{
    // Every submission asks: the answer is nearly always yes, without the lock.
    if (m_schedulerStarted.load())
        return CStatus();
    CAutoLock lock(m_threadsLock);
    if (m_schedulerStarted.load())
        return CStatus();
    if (m_stopping.load())
        return MESSAGE_ERROR(EVT_NO_ENGINE_THREAD);
    auto thread = std::make_unique<CThread>();
    m_schedulerRunning.store(true);
    if (!thread->Start([this] { SchedulerThread(); }))
    {
        m_schedulerRunning.store(false);
        return MESSAGE_ERROR(EVT_NO_ENGINE_THREAD);
    }
    m_scheduler = std::move(thread);
    m_schedulerStarted.store(true);
    return CStatus();
}

bool CRequestEngine::StartWorker()
{
    // A full pool refuses without the lock; the count is checked again under it.
    if (m_workerCount.load() + 1 >= m_maxRequestThreads.load())
        return false;
    CAutoLock lock(m_threadsLock);
    if (m_stopping.load())
        return false;
    // The scheduler is the remaining engine thread: at most MaxRequestThreads - 1 workers.
    LONG count = m_workerCount.fetch_add(1) + 1;
    if (count >= m_maxRequestThreads.load())
    {
        m_workerCount.fetch_sub(1);
        return false;
    }
    auto thread = std::make_unique<CThread>();
    if (!thread->Start([this] { WorkerThread(); }))
    {
        m_workerCount.fetch_sub(1);
        return false;
    }
    m_workers.push_back(std::move(thread));
    return true;
}

// ---- submission and completion --------------------------------------------------------------------------

CStatus CRequestEngine::SubmitRequest(const CRequestPtr& request, CResponse& response)
{
    if (!request || !request->Request())
        return OS_ERROR(ERROR_INVALID_PARAMETER);
    if (m_stopping.load() || m_quiescing.load() || m_maxRequestThreads.load() < 2)
        return MESSAGE_ERROR(EVT_NO_ENGINE_THREAD);
    CStatus status = StartScheduler();
    if (!status.IsOK())
        return status;
    // A request is registered only when a worker can take it.
    bool startedWorker = false;
    if (m_workerCount.load() == 0)
    {
        if (!StartWorker() && m_workerCount.load() == 0)
            return MESSAGE_ERROR(EVT_NO_ENGINE_THREAD);
        startedWorker = true;
    }

    CRequest* raw = request->Request();
    std::wstring jobID = raw->GetJobID();
    std::wstring externalID;
    CRequestPtr displaced;  // the older job of the ExternalID, told after the lock
    CIdleWorkerPtr idle;
    if (!jobID.empty())
    {
        externalID = request->GetExternalID();
        LONG priority = request->GetPriority();
        const ULONGLONG heldBytes = request->HeldBytes();
        CAutoLock lock(m_requestsLock);
        if (m_stopping.load() || m_quiescing.load())
            return MESSAGE_ERROR(EVT_NO_ENGINE_THREAD);
        // A JobID that is still among the completed jobs would collide when this job finishes.
        if (m_active.count(jobID) || m_completed.count(jobID))
            return MESSAGE_ERROR(EVT_ALREADY_REGISTERED, jobID);
        // Every job that has not ended is held here: a client may not make the table grow
        // without bound while its jobs wait.
        const ULONG maxJobs = m_maxActiveJobs.load();
        if (m_active.size() >= maxJobs)
            return MESSAGE_ERROR(EVT_ACTIVE_JOBS_LIMIT, std::to_wstring(m_active.size()), std::to_wstring(maxJobs));
        // And what they hold: a few large jobs took gigabytes while their count was small.
        const ULONGLONG held = m_heldJobBytes.load(), maxBytes = m_maxHeldJobBytes.load();
        if (held + heldBytes > maxBytes || held + heldBytes < held)
            return MESSAGE_ERROR(EVT_JOB_BYTES_LIMIT, std::to_wstring(held), std::to_wstring(maxBytes));
        // One look-up both refuses a request held already and makes its entry.
        auto [entry, made] = m_requests.try_emplace(raw);
        if (!made)
            return MESSAGE_ERROR(EVT_ALREADY_REGISTERED, jobID);
        entry->second.request = request;
        entry->second.isJob = true;
        entry->second.jobID = jobID;
        entry->second.heldBytes = heldBytes;
        m_heldJobBytes.fetch_add(heldBytes);
        m_active.emplace(jobID, CActiveJob{request, priority});
        if (!externalID.empty())
        {
            auto it = m_external.find(externalID);
            if (it == m_external.end())
                m_external.emplace(externalID, request);
            else
            {
                // The newest job owns an external identifier.
                if (it->second != request)
                    displaced = it->second;
                it->second = request;
            }
        }
        m_newRequests.push_back(request);
        idle = TakeIdleWorkerLocked();
    }
    else
    {
        CAutoLock lock(m_requestsLock);
        if (m_stopping.load() || m_quiescing.load())
            return MESSAGE_ERROR(EVT_NO_ENGINE_THREAD);
        auto [entry, made] = m_requests.try_emplace(raw);
        if (!made)
            return MESSAGE_ERROR(EVT_ALREADY_REGISTERED, jobID);
        entry->second.request = request;
        m_newRequests.push_back(request);
        idle = TakeIdleWorkerLocked();
    }
    WakeWorker(idle);
    if (displaced)
        displaced->ClearExternalID();
    if (!jobID.empty())
        response.SetJobIdentity(jobID, externalID);
    // The pool grows by at most one thread per submission.
    if (!startedWorker)
        StartWorker();
    return CStatus();
}

bool CRequestEngine::RemoveFromPriorityTableLocked(CEngineRequest* request, LONG priority)
{
    auto range = m_priority.equal_range(priority);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.get() == request)
        {
            m_priority.erase(it);
            return true;
        }
    return false;
}

CStatus CRequestEngine::FinishRequest(CRequest* raw)
{
    if (!raw)
        return OS_ERROR(ERROR_INVALID_PARAMETER);
    const bool ownCycle = t_cycle.engine == this;
    std::wstring jobID = raw->GetJobID();
    CRequestPtr request;
    bool isJob = false;
    {
        CAutoLock lock(m_requestsLock);
        auto it = m_requests.find(raw);
        if (it == m_requests.end())
            return jobID.empty() ? CStatus() : CStatus(MESSAGE_ERROR(EVT_NOT_REGISTERED, jobID));
        CEntry& entry = it->second;
        if (entry.state != RequestState::Submitted && entry.state != RequestState::Processing &&
            entry.state != RequestState::Waiting)
            return CStatus();  // finished already: a second call does nothing
        entry.state = RequestState::Finishing;
        request = entry.request;
        isJob = entry.isJob;
        jobID = entry.jobID;
    }

    // A job's end is told once its plug-ins are released (RetireFinishedRequest).
    CStatus status;
    if (!isJob)
        status = request->ReportOwnResult();

    CIdleWorkerPtr idle;
    {
        CAutoLock lock(m_requestsLock);
        auto it = m_requests.find(raw);
        if (it == m_requests.end())
            return status;  // dropped by Stop meanwhile
        if (isJob)
        {
            auto active = m_active.find(jobID);
            if (active != m_active.end() && active->second.request == request)
            {
                RemoveFromPriorityTableLocked(request.get(), active->second.priority);
                m_active.erase(active);
            }
            m_completed[jobID] = request;
        }
        it->second.state = RequestState::Finished;
        if (ownCycle && !isJob && m_completionsInFlight.count(raw) == 0)
        {
            // Retired in this same hold of the lock: it has no plug-ins to release and no
            // completion runs for it, so nothing can reach it once its queued ones are purged.
            // The caller may still be inside it: it is destroyed when the cycle ends.
            PurgeCompletionsLocked(raw);
            t_cycle.drop.push_back(std::move(it->second.request));
            m_requests.erase(it);
        }
        else if (ownCycle)
            t_cycle.retire.push_back(request);
        else
        {
            m_finished.push_back(request);
            idle = TakeIdleWorkerLocked();
        }
    }
    WakeWorker(idle);
    if (isJob)
        SetScheduleEvent();
    return status;
}

CStatus CRequestEngine::QueueCompletedOperation(COperation* operation)
{
    if (!operation)
        return OS_ERROR(ERROR_INVALID_PARAMETER);
    CTransaction* transaction = operation->GetTransaction();
    CRequest* owner = transaction ? transaction->GetRequest() : nullptr;
    CIdleWorkerPtr idle;
    {
        CAutoLock lock(m_requestsLock);
        if (m_stopping.load())
            return CStatus();
        if (owner)
        {
            auto it = m_requests.find(owner);
            // Its plug-ins are being released: the operation is about to go with them.
            if (it != m_requests.end() &&
                (it->second.state == RequestState::Releasing || it->second.state == RequestState::Completed))
            {
                // Forgotten, or a later operation at the same address would never be chosen.
                m_startFailed.erase(operation);
                return CStatus();
            }
        }
        CCompletion completion;
        completion.operation = operation;
        completion.request = owner;
        completion.startFailed = m_startFailed.count(operation) != 0;
        m_completions.push_back(completion);
        idle = TakeIdleWorkerLocked();
    }
    WakeWorker(idle);
    return CStatus();
}

void CRequestEngine::TrimCompleted(ULONG limit)
{
    std::vector<CRequestPtr> trimmed;
    {
        CAutoLock lock(m_requestsLock);
        while (m_completedList.size() > limit)
        {
            CRequestPtr oldest = std::move(m_completedList.back());
            m_completedList.pop_back();
            CRequest* raw = oldest->Request();
            auto entry = m_requests.find(raw);
            std::wstring jobID = entry != m_requests.end() ? entry->second.jobID : raw->GetJobID();
            auto completed = m_completed.find(jobID);
            if (completed != m_completed.end() && completed->second == oldest)
                m_completed.erase(completed);
            std::wstring externalID = oldest->GetExternalID();
            if (!externalID.empty())
            {
                auto external = m_external.find(externalID);
                if (external != m_external.end() && external->second == oldest)
                    m_external.erase(external);
            }
            if (entry != m_requests.end())
                m_requests.erase(entry);
            trimmed.push_back(std::move(oldest));
        }
    }
    // Destroyed here, without the lock: a request's destructor may call back into the engine.
    trimmed.clear();
}

CStatus CRequestEngine::ScheduleRequest(CEngineRequest* request, bool insert)
{
    if (!request)
        return OS_ERROR(ERROR_INVALID_PARAMETER);
    std::wstring jobID = request->Request()->GetJobID();
    LONG priority = request->GetPriority();
    {
        CAutoLock lock(m_requestsLock);
        auto active = m_active.find(jobID);
        if (active == m_active.end() || active->second.request.get() != request)
            return CStatus();
        bool found = RemoveFromPriorityTableLocked(request, active->second.priority);
        if (!found && !insert)
            return MESSAGE_ERROR(EVT_NOT_REGISTERED, jobID);
        // emplace puts it behind the requests already present with that priority.
        m_priority.emplace(priority, active->second.request);
        active->second.priority = priority;
        auto entry = m_requests.find(request->Request());
        if (entry != m_requests.end() && entry->second.state == RequestState::Processing)
            entry->second.state = RequestState::Waiting;
    }
    SetScheduleEvent();
    return CStatus();
}

// ---- results held and abandoned jobs ------------------------------------------------------------------

CStatus CRequestEngine::TakeResultBytes(ULONGLONG bytes)
{
    const ULONGLONG limit = m_maxHeldResultBytes.load();
    ULONGLONG held = m_heldResultBytes.load();
    do
    {
        if (held + bytes > limit || held + bytes < held)
            return MESSAGE_ERROR(EVT_RESULT_BYTES_LIMIT, std::to_wstring(held), std::to_wstring(limit));
    } while (!m_heldResultBytes.compare_exchange_weak(held, held + bytes));
    return CStatus();
}

void CRequestEngine::GiveResultBytes(ULONGLONG bytes)
{
    m_heldResultBytes.fetch_sub(bytes);
}

CStatus CRequestEngine::RequestBytesRefusal()
{
    CRequestBudget& budget = *m_requestBudget;
    return MESSAGE_ERROR(EVT_REQUEST_BYTES_LIMIT, std::to_wstring(budget.Held()), std::to_wstring(budget.Limit()));
}

size_t CRequestEngine::EndAbandonedJobs()
{
    const ULONG seconds = m_abandonedSeconds.load();
    if (seconds == 0)
        return 0;
    std::vector<CRequestPtr> waiting;
    {
        CAutoLock lock(m_requestsLock);
        for (const auto& item : m_active)
        {
            auto entry = m_requests.find(item.second.request->Request());
            if (entry != m_requests.end() && entry->second.state == RequestState::Waiting)
                waiting.push_back(item.second.request);
        }
    }
    // Each ends without an engine lock held (it finishes through FinishRequest).
    size_t ended = 0;
    for (const CRequestPtr& request : waiting)
        if (request->EndIfAbandoned(std::chrono::seconds(seconds)))
            ++ended;
    return ended;
}

// ---- worker threads ------------------------------------------------------------------------------------

CRequestEngine::CIdleWorkerPtr CRequestEngine::TakeIdleWorkerLocked()
{
    if (m_idleWorkers.empty())
        return nullptr;
    CIdleWorkerPtr worker = std::move(m_idleWorkers.back());
    m_idleWorkers.pop_back();
    return worker;
}

void CRequestEngine::PurgeCompletionsLocked(CRequest* raw)
{
    // No completion may reach an operation once the plug-ins that own it are released. A purged
    // failed start is forgotten too: the address may come back as a new operation.
    auto purged = std::stable_partition(m_completions.begin(), m_completions.end(),
                                        [raw](const CCompletion& c) { return c.request != raw; });
    for (auto c = purged; c != m_completions.end(); ++c)
        if (c->startFailed)
            m_startFailed.erase(c->operation);
    m_completions.erase(purged, m_completions.end());
}

void CRequestEngine::WorkerThread()
{
    t_cycle.engine = this;
    const CIdleWorkerPtr self = std::make_shared<CIdleWorker>();
    for (;;)
    {
        CRequestPtr newRequest, finished, completing;
        bool newIsJob = false;
        CCompletion completion;
        {
            std::unique_lock<CCriticalSection> lock(m_requestsLock);
            // One item per cycle; new requests first, so a long completion queue never starves them.
            while (!m_stopping.load())
            {
                // Once the stop has begun only the work under way goes on: no new step begins.
                if (!m_newRequests.empty() && !m_quiescing.load())
                {
                    newRequest = std::move(m_newRequests.front());
                    m_newRequests.pop_front();
                    auto it = m_requests.find(newRequest->Request());
                    // Finished before it was taken (a cancel, a failure): nothing left to process.
                    if (it == m_requests.end() || it->second.state != RequestState::Submitted)
                    {
                        newRequest.reset();
                        continue;
                    }
                    it->second.state = RequestState::Processing;
                    newIsJob = it->second.isJob;
                    break;
                }
                if (!m_finished.empty())
                {
                    finished = std::move(m_finished.front());
                    m_finished.pop_front();
                    break;
                }
                if (!m_completions.empty())
                {
                    completion = m_completions.front();
                    m_completions.pop_front();
                    if (completion.request)
                    {
                        ++m_completionsInFlight[completion.request];
                        auto it = m_requests.find(completion.request);
                        if (it != m_requests.end())
                            completing = it->second.request;
                    }
                    break;
                }
                m_idleWorkers.push_back(self);
                lock.unlock();
                // Whoever took this worker off the list releases it once, stop included.
                self->Acquire();
                lock.lock();
            }
        }
        CStatus cycle;
        if (newRequest)
            ProcessNewRequest(newRequest, newIsJob, cycle);
        else if (finished)
            RetireFinishedRequest(finished);
        else if (completion.operation)
            CompleteOperation(completion, completing.get(), cycle);
        else
            break;  // stopping
        RetireOwnFinished();
        if (!cycle.IsOK())
            cycle.LogEvent();
    }
    t_cycle.engine = nullptr;
    m_workerCount.fetch_sub(1);
}

void CRequestEngine::RetireOwnFinished()
{
    // A destructor run by a retirement may finish another request on this thread: repeat.
    while (!t_cycle.retire.empty() || !t_cycle.drop.empty())
    {
        // What runs here may add to t_cycle.retire and t_cycle.drop, never to these two.
        std::vector<CRequestPtr>& retire = t_cycle.retiring;
        std::vector<CRequestPtr>& drop = t_cycle.dropping;
        retire.swap(t_cycle.retire);
        drop.swap(t_cycle.drop);
        for (const CRequestPtr& request : retire)
            RetireFinishedRequest(request);
        retire.clear();
        drop.clear();
    }
}

void CRequestEngine::ProcessNewRequest(const CRequestPtr& request, bool isJob, CStatus& cycle)
{
    // Taken in state Processing by the worker's loop.
    CRequest* raw = request->Request();
    bool done = false;
    CStatus status = request->Process(&done);
    if (!status.IsOK())
    {
        raw->Fail(status);
        return;
    }
    if (done)
    {
        cycle = FinishRequest(raw);
        return;
    }
    if (isJob)
        cycle = ScheduleRequest(request.get(), true);
    else
    {
        // Not a job: it waits outside the priority table until AdvancePipeline or Fail finishes it.
        CAutoLock lock(m_requestsLock);
        auto it = m_requests.find(raw);
        if (it != m_requests.end() && it->second.state == RequestState::Processing)
            it->second.state = RequestState::Waiting;
    }
}

void CRequestEngine::CompleteOperation(const CCompletion& completion, CEngineRequest* request, CStatus& cycle)
{
    COperation* operation = completion.operation;
    if (request)
        request->CompletionWork(true);
    if (!completion.startFailed)
    {
        CStatus complete = operation->CompleteTransfer();
        if (!complete.IsOK())
            complete.LogEvent();
    }
    cycle = operation->CompleteProcessing();
    // Before the request may be released: it stays in flight until here.
    if (request)
        request->CompletionWork(false);
    SetScheduleEvent();
    {
        CAutoLock lock(m_requestsLock);
        if (completion.startFailed)
            m_startFailed.erase(operation);
        if (completion.request)
        {
            auto it = m_completionsInFlight.find(completion.request);
            if (it != m_completionsInFlight.end() && --it->second == 0)
                m_completionsInFlight.erase(it);
        }
    }
    m_completionDone.notify_all();
}

void CRequestEngine::RetireFinishedRequest(const CRequestPtr& request)
{
    CRequest* raw = request->Request();
    bool isJob = false;
    {
        std::unique_lock<CCriticalSection> lock(m_requestsLock);
        auto it = m_requests.find(raw);
        if (it == m_requests.end())
            return;
        it->second.state = RequestState::Releasing;
        isJob = it->second.isJob;
        PurgeCompletionsLocked(raw);
        m_completionDone.wait(lock, [this, raw] { return m_completionsInFlight.count(raw) == 0; });
    }
    if (isJob)
        ReleaseAndShowEnd(request);
    CRequestPtr dropped;
    {
        CAutoLock lock(m_requestsLock);
        auto it = m_requests.find(raw);
        if (it == m_requests.end())
            return;
        // Released: what the job held is gone.
        m_heldJobBytes.fetch_sub(it->second.heldBytes);
        it->second.heldBytes = 0;
        if (isJob)
        {
            it->second.state = RequestState::Completed;
            m_completedList.push_front(request);
        }
        else
        {
            dropped = std::move(it->second.request);
            m_requests.erase(it);
        }
    }
    if (isJob)
        TrimCompleted(m_completedToKeep.load());
    // A request without job ends here (its destructor runs once the last holder lets go).
    dropped.reset();
    // What a large job's threads freed stays in their allocator arenas otherwise, and grows with
    // each such job.
    if (isJob)
        ReleaseFreeMemory();
}

void CRequestEngine::ReleaseAndShowEnd(const CRequestPtr& request)
{
    request->ReleasePlugins();
    // The undo is over (what the plug-ins' operations made goes with them): only now does a
    // status query see the job's end, and follow-ups hear of it.
    request->ShowEnd();
    // The client may have gone or a follow-up may fail: the job ends all the same.
    CStatus followUp = request->Request()->OnJobComplete();
    if (!followUp.IsOK())
        followUp.LogEvent();
}

// ---- stop ------------------------------------------------------------------------------------------------

void CRequestEngine::StopTakingWork()
{
    if (m_quiescing.exchange(true))
        return;
    m_commitDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_stopCommitSeconds.load());
    // From now on the folders that undone jobs made go at the next start: a worker still
    // preparing a job of many files would otherwise remove them one by one before it is joined.
    DeferFolderRemovalsAfter(std::chrono::steady_clock::now());
    // A commit begun now might not end before the stop does: a transaction ready to commit rolls
    // back instead (and a file not yet prepared is not prepared any more).
    StopNewCommits(true);
    // The scheduler starts no new pass (one under way ends by itself, or with the stop's cancel).
    m_stopEvent.Set();
    // A step waiting on a server (a plug-in asking for sizes) ends. Jobs waiting for their
    // operations keep their connections: a commit under way may be using one.
    std::vector<CRequestPtr> stepping;
    {
        CAutoLock lock(m_requestsLock);
        for (const auto& item : m_requests)
            if (item.second.state == RequestState::Processing)
                stepping.push_back(item.second.request);
    }
    for (const CRequestPtr& request : stepping)
        request->CancelStep();
}

bool CRequestEngine::WaitForCommits()
{
    StopTakingWork();
    const auto left = m_commitDeadline - std::chrono::steady_clock::now();
    const auto limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
    return WaitForTransactionWork(limit);
}

void CRequestEngine::Stop()
{
    StopTakingWork();
    // A second call (the destructor's) finds nothing left to wait for.
    WaitForCommits();
    m_stopping.store(true);
    m_stopEvent.Set();
    std::vector<CIdleWorkerPtr> idle;
    {
        // A worker checks the flag under this lock before it enters the idle list: every worker
        // is either on the list now or will see the flag.
        CAutoLock lock(m_requestsLock);
        idle.swap(m_idleWorkers);
    }
    for (const CIdleWorkerPtr& worker : idle)
        WakeWorker(worker);
    // A worker inside an archive-service call is joined below: the call must end.
    AbortServiceRequests();
    // So must a worker inside a step that waits on a server (a plug-in asking for sizes).
    std::vector<CRequestPtr> stepping;
    {
        CAutoLock lock(m_requestsLock);
        stepping.reserve(m_requests.size());
        for (const auto& item : m_requests)
            if (item.second.state == RequestState::Processing || item.second.state == RequestState::Waiting)
                stepping.push_back(item.second.request);
    }
    for (const CRequestPtr& request : stepping)
        request->CancelStep();
    stepping.clear();

    // The scheduler first, so that nothing starts any more.
    std::unique_ptr<CThread> scheduler;
    {
        CAutoLock lock(m_threadsLock);
        scheduler = std::move(m_scheduler);
    }
    if (scheduler)
        scheduler->Join();

    {
        CAutoLock lock(m_operationsLock);
        std::vector<COperation*> running(m_running.begin(), m_running.end());
        for (COperation* operation : running)
        {
            CStatus status = operation->StopProcessing();
            if (!status.IsOK())
                status.LogEvent();
        }
        m_running.clear();
    }

    std::vector<std::unique_ptr<CThread>> workers;
    {
        CAutoLock lock(m_threadsLock);
        workers = std::move(m_workers);
        m_workers.clear();
    }
    for (auto& worker : workers)
        worker->Join();
    workers.clear();

    // The jobs that have not ended are undone: what they wrote into the archive goes now, and
    // what they changed on a server that can no longer be asked stays in the commit journal. The
    // folders they made go at the next start (deferred since the stop began); without a journal
    // they go now.
    std::vector<CRequestPtr> unfinished;
    {
        CAutoLock lock(m_requestsLock);
        for (const auto& item : m_requests)
            if (item.second.isJob && item.second.state == RequestState::Waiting)
                unfinished.push_back(item.second.request);
    }
    for (const CRequestPtr& request : unfinished)
        request->EndForStop();
    unfinished.clear();

    std::vector<CRequestPtr> release, ended, drop;
    {
        CAutoLock lock(m_requestsLock);
        for (auto& item : m_requests)
        {
            const CEntry& entry = item.second;
            if (entry.isJob && entry.state != RequestState::Completed)
            {
                const bool finished = entry.state == RequestState::Finishing ||
                                      entry.state == RequestState::Finished || entry.state == RequestState::Releasing;
                (finished ? ended : release).push_back(entry.request);
            }
            drop.push_back(entry.request);
        }
        m_requests.clear();
        m_heldJobBytes.store(0);
        m_active.clear();
        m_priority.clear();
        m_completed.clear();
        m_external.clear();
        m_newRequests.clear();
        m_finished.clear();
        m_completions.clear();
        m_completionsInFlight.clear();
        m_completedList.clear();
        m_volumes.clear();
        m_registeredVolume.clear();
        m_startFailed.clear();
    }
    for (const CRequestPtr& request : release)
        request->ReleasePlugins();
    for (const CRequestPtr& request : ended)
        ReleaseAndShowEnd(request);
    release.clear();
    ended.clear();
    drop.clear();
    CStatus recorded = RecordDeferredFolderRemovals();
    if (!recorded.IsOK())
        recorded.LogEvent();
    // Nothing of this engine commits any more: another engine of the process may again.
    StopNewCommits(false);
}

// ---- job identifiers and lookup --------------------------------------------------------------------------

CStatus CRequestEngine::MakeJobID(std::wstring& jobID)
{
    DWORD archive = m_archiveNumber.load();
    if (archive == 0)
    {
        std::vector<BYTE> info(ARCHIVE_INFO_SIZE, 0);
        DWORD returned = 0;
        CStatus status =
            Control(INVALID_HANDLE_VALUE, TAVRENN_ARCHIVE_INFO, nullptr, 0, info.data(), ARCHIVE_INFO_SIZE, &returned);
        if (!status.IsOK())
            return status;
        std::memcpy(&archive, info.data() + ARCHIVE_NUMBER_OFFSET, sizeof(archive));
        // An archive that does not know its number yet is asked again for the next job.
        if (archive != 0)
            m_archiveNumber.store(archive);
    }
    if (m_volumeStartPending.load())
    {
        CStatus status = ReserveJobStartOnFoundVolume();
        if (!status.IsOK())
            return status;
    }
    DWORD counter = m_jobCounter.fetch_add(1) + 1;
    jobID = FormatW(L"%8.8X-%8.8X-%2.2X-%8.8X", archive, m_jobStart.load(), m_engineNumber, counter);
    return CStatus();
}

void CRequestEngine::SetJobStartTime(DWORD start, const std::wstring& homeWithoutVolume)
{
    std::lock_guard<std::mutex> lock(m_jobStartLock);
    m_jobStart.store(start);
    m_volumeStartHome = homeWithoutVolume;
    m_volumeStartPending.store(!homeWithoutVolume.empty());
}

CStatus CRequestEngine::ReserveJobStartOnFoundVolume()
{
    std::lock_guard<std::mutex> lock(m_jobStartLock);
    if (!m_volumeStartPending.load())
        return CStatus();
    std::wstring volume;
    CStatus found = GetArchiveRoot(volume);
    if (!found.IsOK())
    {
        found.Ignored();  // still no drive: the home's record alone keeps this run's values apart
        return CStatus();
    }
    // Another home on the volume may have taken this run's value meanwhile; a later one (past the
    // home's own record, which holds this run's) keeps the identifiers of both apart.
    DWORD start = 0;
    CStatus status = ReserveJobStartTime(m_volumeStartHome, volume, start);
    if (!status.IsOK())
        return status;
    m_jobStart.store(start);
    m_volumeStartPending.store(false);
    return CStatus();
}

namespace {

// A POSIX folder goes on with '/', a Windows-form one with '\\'.
std::wstring InFolder(const std::wstring& folder, const wchar_t* name)
{
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'/' && path.back() != L'\\')
        path += path.front() == L'/' ? L'/' : L'\\';
    return path + name;
}

// A start record's value; found is false when there is none. Decimal digits and an end of line,
// nothing else: a record we cannot read is never guessed at, since guessing low would issue
// identifiers again.
CStatus ReadStartRecord(const std::wstring& path, bool& found, DWORD& value)
{
    found = false;
    value = 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE)
    {
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return CStatus();
        return LAST_OS_ERROR_OBJ(path.c_str());
    }
    char text[32] = {};
    DWORD read = 0;
    BOOL ok = ReadFile(file, text, sizeof(text) - 1, &read);
    DWORD code = ok ? 0 : GetLastError();
    CloseHandle(file);
    if (!ok)
        return OS_ERROR_OBJ(code, path.c_str());
    unsigned long long recorded = 0;
    size_t i = 0;
    for (; i < read && text[i] >= '0' && text[i] <= '9' && recorded <= 0xFFFFFFFFull; ++i)
        recorded = recorded * 10 + static_cast<unsigned>(text[i] - '0');
    size_t digits = i;
    while (i < read && (text[i] == '\r' || text[i] == '\n'))
        ++i;
    if (digits == 0 || i != read || recorded >= 0xFFFFFFFFull)
        return OS_ERROR_OBJ(ERROR_INVALID_DATA, path.c_str());
    found = true;
    value = static_cast<DWORD>(recorded);
    return CStatus();
}

// The record holds the old value or the new, and the new is on disk before any JobID uses it.
CStatus WriteStartRecord(const std::wstring& path, DWORD value)
{
    if (!ReplaceFileContents(path.c_str(), std::to_string(value) + "\n"))
        return LAST_OS_ERROR_OBJ(path.c_str());
    return CStatus();
}

}  // namespace

CStatus CRequestEngine::ReserveJobStartTime(const std::wstring& folder, DWORD& start)
{
    return ReserveJobStartTime(folder, std::wstring(), start);
}

CStatus CRequestEngine::ReserveJobStartTime(const std::wstring& folder, const std::wstring& volumeRoot, DWORD& start)
{
    const DWORD now = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    DWORD next = now;
    auto after = [&next](bool found, DWORD recorded) {
        if (found)
            next = std::max<DWORD>(next, recorded + 1);
    };

    // Homes that share the volume take their values one after another, each past the last.
    CFileLock volumeLock;
    std::wstring volumeRecord;
    if (!volumeRoot.empty())
    {
        const std::wstring records = InFolder(volumeRoot, JOB_START_VOLUME_FOLDER);
        if (!CreateDirectoryW(records.c_str()) && GetLastError() != ERROR_ALREADY_EXISTS)
            return LAST_OS_ERROR_OBJ(records.c_str());
        const std::wstring lock = InFolder(records, JOB_START_VOLUME_LOCK);
        if (!volumeLock.Acquire(lock.c_str(), JOB_START_VOLUME_WAIT_MS))
            return LAST_OS_ERROR_OBJ(lock.c_str());
        volumeRecord = InFolder(records, JOB_START_RECORD);
        bool found = false;
        DWORD recorded = 0;
        CStatus status = ReadStartRecord(volumeRecord, found, recorded);
        if (!status.IsOK())
            return status;
        after(found, recorded);
    }

    const std::wstring homeRecord = InFolder(folder, JOB_START_RECORD);
    bool found = false;
    DWORD recorded = 0;
    CStatus status = ReadStartRecord(homeRecord, found, recorded);
    if (!status.IsOK())
        return status;
    after(found, recorded);
    if (!volumeRecord.empty())
    {
        status = WriteStartRecord(volumeRecord, next);
        if (!status.IsOK())
            return status;
    }
    status = WriteStartRecord(homeRecord, next);
    if (!status.IsOK())
        return status;
    start = next;
    return CStatus();
}

CStatus CRequestEngine::FindJob(const std::wstring& jobID, const std::wstring& externalID, CRequestPtr& request)
{
    CAutoLock lock(m_requestsLock);
    if (!externalID.empty())
    {
        auto it = m_external.find(externalID);
        if (it == m_external.end())
            return MESSAGE_ERROR(EVT_JOB_NOT_FOUND, externalID);
        request = it->second;
        return CStatus();
    }
    auto active = m_active.find(jobID);
    if (active != m_active.end())
    {
        request = active->second.request;
        return CStatus();
    }
    auto completed = m_completed.find(jobID);
    if (completed != m_completed.end())
    {
        request = completed->second;
        return CStatus();
    }
    return MESSAGE_ERROR(EVT_JOB_NOT_FOUND, jobID);
}

void CRequestEngine::GetNextJob(std::wstring& jobID, std::wstring& state)
{
    CAutoLock lock(m_requestsLock);
    auto active = m_active.upper_bound(jobID);
    auto completed = m_completed.upper_bound(jobID);
    if (active == m_active.end() && completed == m_completed.end())
    {
        jobID.clear();
        state.clear();
        return;
    }
    if (active != m_active.end() && (completed == m_completed.end() || CJobIDLess()(active->first, completed->first)))
    {
        jobID = active->first;
        state = active->second.request->Request()->HasRunningOperations() ? JOB_STATE_WORKING : JOB_STATE_WAITING;
    }
    else
    {
        jobID = completed->first;
        state = JOB_STATE_COMPLETE;
        auto entry = m_requests.find(completed->second->Request());
        if (entry != m_requests.end() && entry->second.state != RequestState::Completed &&
            completed->second->Request()->HasRunningOperations())
            state = JOB_STATE_WORKING;
    }
}

CRequestEngine::CCounts CRequestEngine::Counts()
{
    CCounts counts;
    CAutoLock operations(m_operationsLock);
    CAutoLock requests(m_requestsLock);
    counts.requests = m_requests.size();
    counts.activeJobs = m_active.size();
    counts.completedJobs = m_completed.size();
    counts.completedList = m_completedList.size();
    counts.prioritised = m_priority.size();
    counts.volumes = m_volumes.size();
    counts.registered = m_registeredVolume.size();
    counts.running = m_running.size();
    counts.queuedCompletions = m_completions.size();
    counts.startFailed = m_startFailed.size();
    return counts;
}

// ---- volume registry and scheduler ---------------------------------------------------------------------

CStatus CRequestEngine::AddOperation(COperation* operation)
{
    return RegisterVolumeOperation(operation);
}

CStatus CRequestEngine::RegisterVolumeOperation(COperation* operation)
{
    if (!operation)
        return OS_ERROR(ERROR_INVALID_PARAMETER);
    ULONGLONG volume = operation->GetVolume();
    if (volume == 0)
        return CStatus();
    CAutoLock lock(m_requestsLock);
    if (m_registeredVolume.count(operation))
        return MESSAGE_ERROR(EVT_ALREADY_REGISTERED, operation->GetID());
    COperationSet& operations = m_volumes[volume];
    if (!operations.insert(operation).second)
        return MESSAGE_ERROR(EVT_ALREADY_REGISTERED, operation->GetID());
    // Remembered, so that it leaves the set it entered even if its volume reads differently later.
    m_registeredVolume.emplace(operation, volume);
    return CStatus();
}

CStatus CRequestEngine::UnregisterVolumeOperation(COperation* operation)
{
    if (!operation)
        return OS_ERROR(ERROR_INVALID_PARAMETER);
    CAutoLock lock(m_requestsLock);
    auto registered = m_registeredVolume.find(operation);
    if (registered == m_registeredVolume.end())
    {
        if (operation->GetVolume() == 0)
            return CStatus();
        return MESSAGE_ERROR(EVT_NOT_REGISTERED, operation->GetID());
    }
    auto volume = m_volumes.find(registered->second);
    if (volume != m_volumes.end())
    {
        COperationSet& operations = volume->second;
        auto it = operations.find(operation);
        if (it == operations.end() || *it != operation)
            it = std::find(operations.begin(), operations.end(), operation);
        if (it != operations.end())
            operations.erase(it);
        if (operations.empty())
            m_volumes.erase(volume);
    }
    m_registeredVolume.erase(registered);
    return CStatus();
}

CStatus CRequestEngine::RemoveOperation(COperation* operation)
{
    // Removed for good: the caller may free it next, so it leaves the running set whatever
    // happens here; the scheduler would read freed memory otherwise.
    CStatus unregistered = UnregisterVolumeOperation(operation);
    CStatus stopped = StopOperation(operation);
    return unregistered.IsOK() ? stopped : unregistered;
}

CStatus CRequestEngine::RedispatchOperation(COperation* operation)
{
    CStatus status;
    {
        // The scheduler reads volumes and keys under this lock: it never sees them half changed.
        CAutoLock lock(m_requestsLock);
        status = UnregisterVolumeOperation(operation);
        if (!status.IsOK())
            return status;
        CStatus redispatch = operation->Redispatch();
        CStatus registration = RegisterVolumeOperation(operation);
        status = redispatch.IsOK() ? registration : redispatch;
    }
    if (status.IsOK())
        status = StopOperation(operation);
    return status;
}

CStatus CRequestEngine::StopOperation(COperation* operation)
{
    CAutoLock lock(m_operationsLock);
    if (!m_running.count(operation))
        return CStatus();
    // Only the scheduler's suspend keeps an operation whose stop failed; callers here let it go.
    CStatus status = operation->StopProcessing();
    m_running.erase(operation);
    SetScheduleEvent();
    if (!status.IsOK())
        status.LogEvent();
    return status;
}

CStatus ChooseOperations(const std::vector<COperation*>& running, size_t jobCount,
                         const std::function<const std::vector<COperation*>&(size_t)>& jobOperations,
                         const std::function<COperation*(ULONGLONG)>& firstOnVolume, ULONG maxRunning,
                         std::vector<COperation*>& chosen)
{
    chosen.clear();
    std::unordered_set<COperation*> chosenSet;
    std::set<ULONGLONG> volumesInUse;
    // A running operation on a volume keeps its place; one without volume must win it again.
    for (COperation* operation : running)
    {
        ULONGLONG volume = operation->GetVolume();
        if (volume == 0)
            continue;
        if (chosenSet.insert(operation).second)
            chosen.push_back(operation);
        volumesInUse.insert(volume);
    }
    for (size_t job = 0; job < jobCount && chosen.size() < maxRunning; ++job)
    {
        for (COperation* operation : jobOperations(job))
        {
            if (chosen.size() >= maxRunning)
                break;
            ULONGLONG volume = operation->GetVolume();
            COperation* pick = operation;
            if (volume != 0)
            {
                // Volumes in use are skipped, not waited for.
                if (!volumesInUse.insert(volume).second)
                    continue;
                COperation* first = firstOnVolume(volume);
                if (first)
                    pick = first;
            }
            if (!chosenSet.insert(pick).second)
                return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_ALREADY_REGISTERED, pick->GetID());
            chosen.push_back(pick);
        }
    }
    return CStatus();
}

void CRequestEngine::SchedulerThread()
{
    const std::vector<CEvent*> wake{&m_scheduleEvent, &m_stopEvent};
    ULONGLONG lastSweep = GetTickCount64();
    for (;;)
    {
        // Now and then the waiting jobs are looked at too: one whose client has gone may end.
        const ULONG seconds = m_abandonedSeconds.load();
        const DWORD sweep = seconds == 0 ? INFINITE : std::clamp<DWORD>(seconds * 1000 / 2, 1000, 30000);
        const DWORD result = CEvent::WaitAny(wake, sweep);
        if (m_stopping.load() || m_quiescing.load())
            break;
        if (result != WAIT_TIMEOUT)
            SchedulePass();
        const ULONGLONG now = GetTickCount64();
        if (sweep != INFINITE && now - lastSweep >= sweep)
        {
            lastSweep = now;
            EndAbandonedJobs();
        }
    }
    m_schedulerRunning.store(false);
}

void CRequestEngine::SchedulePass()
{
    CStatus status;
    CAutoLock operationsLock(m_operationsLock);
    std::vector<COperation*> running(m_running.begin(), m_running.end());
    std::vector<COperation*> chosen;
    // A job's operations start in its step scope: a cancel or a stop ends a Start that waits on
    // a server (a greeting that never comes), which holds the operations lock meanwhile.
    std::unordered_map<CRequest*, CNetworkScope*> scopes;
    {
        CAutoLock requestsLock(m_requestsLock);
        std::vector<CEngineRequest*> jobs;
        jobs.reserve(m_priority.size());
        std::unordered_map<CRequest*, size_t> jobIndex;
        for (const auto& item : m_priority)
        {
            jobIndex.emplace(item.second->Request(), jobs.size());
            jobs.push_back(item.second.get());
            scopes.emplace(item.second->Request(), item.second->StepScope());
        }
        std::vector<std::vector<COperation*>> operations(jobs.size());
        std::vector<std::unordered_set<COperation*>> members(jobs.size());
        std::vector<bool> fetched(jobs.size(), false);
        auto jobOperations = [&](size_t index) -> const std::vector<COperation*>& {
            if (!fetched[index])
            {
                fetched[index] = true;
                std::vector<COperation*> list;
                jobs[index]->GetOperations(list);
                for (COperation* operation : list)
                    if (!m_startFailed.count(operation))
                        operations[index].push_back(operation);
                members[index].insert(operations[index].begin(), operations[index].end());
            }
            return operations[index];
        };
        // Only operations of jobs in the priority table that have not failed may take a volume.
        auto eligible = [&](COperation* operation) {
            CTransaction* transaction = operation->GetTransaction();
            if (!transaction)
                return false;
            auto job = jobIndex.find(transaction->GetRequest());
            if (job == jobIndex.end())
                return false;
            jobOperations(job->second);
            return members[job->second].count(operation) != 0;
        };
        auto firstOnVolume = [&](ULONGLONG volume) -> COperation* {
            auto registered = m_volumes.find(volume);
            if (registered == m_volumes.end())
                return nullptr;
            for (COperation* operation : registered->second)
                if (eligible(operation))
                    return operation;
            return nullptr;
        };
        status = ChooseOperations(running, jobs.size(), jobOperations, firstOnVolume,
                                  m_maxRunningOperations.load(), chosen);
    }

    if (status.IsOK())
    {
        std::unordered_set<COperation*> chosenSet(chosen.begin(), chosen.end());
        for (COperation* operation : running)
        {
            if (chosenSet.count(operation))
                continue;
            status = operation->SuspendProcessing();
            if (!status.IsOK())
                break;
            m_running.erase(operation);
        }
    }
    if (status.IsOK())
    {
        for (COperation* operation : chosen)
        {
            if (m_running.count(operation))
                continue;
            m_running.insert(operation);
            CStatus start;
            {
                CTransaction* transaction = operation->GetTransaction();
                auto scope = transaction ? scopes.find(transaction->GetRequest()) : scopes.end();
                CNetworkScopeUse use(scope != scopes.end() ? scope->second : nullptr);
                start = operation->StartProcessing();
            }
            if (start.IsOK())
                continue;
            // A worker completes it: nothing is completed here, under the operations lock.
            m_running.erase(operation);
            CTransaction* transaction = operation->GetTransaction();
            CRequest* owner = transaction ? transaction->GetRequest() : nullptr;
            {
                CAutoLock lock(m_requestsLock);
                m_startFailed.insert(operation);
            }
            CStatus result = operation->GetResult();
            if (result.IsOK())
                result = start;
            CStatus queued = owner ? owner->OperationComplete(operation, &result) : QueueCompletedOperation(operation);
            if (!queued.IsOK())
                queued.LogEvent();
            SetScheduleEvent();
            status = start;
            break;
        }
    }
    if (!status.IsOK())
        status.LogEvent();
}

// ---- trace file ----------------------------------------------------------------------------------------

CStatus CRequestEngine::OpenTraceFile(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_traceLock);
    if (m_traceFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_traceFile);
    m_traceFile = INVALID_HANDLE_VALUE;
    m_tracing.store(false);
    if (path.empty())
        return CStatus();
    // Every line is one write at the end; a file made here is readable by its owner only.
    m_traceFile = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OWNER_ONLY);
    if (m_traceFile == INVALID_HANDLE_VALUE)
        return OS_ERROR(GetLastError());
    m_tracing.store(true);
    return CStatus();
}

bool CRequestEngine::IsTracing()
{
    return m_tracing.load();
}

void CRequestEngine::Trace(const wchar_t* format, ...)
{
    if (!m_tracing.load())
        return;
    va_list args;
    va_start(args, format);
    WriteTrace(format, args);
    va_end(args);
}

void CRequestEngine::WriteTrace(const wchar_t* format, va_list args)
{
    if (!m_tracing.load() || !format)
        return;
    // Secrets are masked in the whole text before it is cut, so a cut never uncovers part of one.
    std::wstring text = MaskSecrets(FormatVW(format, args));
    size_t units = 0, keep = 0;
    for (; keep < text.size(); ++keep)
    {
        units += Utf16Length(text[keep]);
        if (units > TRACE_LINE_UNITS)
            break;
    }
    text.resize(keep);
    std::string line = Utf8FromWide(text);
    line += "\r\n";
    std::lock_guard<std::mutex> lock(m_traceLock);
    DWORD written = 0;
    if (m_traceFile != INVALID_HANDLE_VALUE)
        WriteFile(m_traceFile, line.data(), static_cast<DWORD>(line.size()), &written);  // write errors are ignored
}

std::wstring CRequestEngine::MaskSecrets(const std::wstring& text)
{
    return ::MaskSecrets(text);
}
