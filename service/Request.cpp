// The request's pipeline: add-in stages, the operations of its transactions, progress, cancel,
// failure and the end of the request.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cwchar>
#include <thread>
#include "core/ArchiveJournal.h"
#include "platform/Format.h"
#include "platform/Strings.h"
#include "service/ArchiveCrawler.h"
#include "service/XMLRequest.h"
#include "service/XMLRequestEngine.h"

static const char THIS_MODULE[] = "Request";

typedef CTransaction::COperation COperation;

// A step, a seal, a cancel or a refresh in progress: ReleasePlugins waits until none is, so the
// transactions those touch outlive them.
struct CXMLRequest::CBusy
{
    explicit CBusy(CXMLRequest& request) : m_request(request)
    {
        std::lock_guard<std::mutex> lock(m_request.m_busyLock);
        ++m_request.m_busy;
    }
    ~CBusy()
    {
        std::lock_guard<std::mutex> lock(m_request.m_busyLock);
        if (--m_request.m_busy == 0)
            m_request.m_busyDone.notify_all();
    }
    CBusy(const CBusy&) = delete;
    CBusy& operator=(const CBusy&) = delete;

private:
    CXMLRequest& m_request;
};

CXMLRequest::CXMLRequest(CRequestEngine* engine, std::shared_ptr<CXMLRequestConnection> connection, int hops,
                         bool fromClient)
    : m_engine(engine),
      m_search(engine && engine->GetSearchProvider() ? engine->GetSearchProvider() : &m_noSearch),
      m_connection(connection),
      m_fromClient(fromClient || connection != nullptr),
      m_hops(hops)
{
    // Request documents come from clients (or are built from their replies): no DTD, no entities.
    m_document.RefuseDocumentType();
    m_lastRefresh.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

CXMLRequest::~CXMLRequest()
{
    ReleasePlugins();
    std::lock_guard<std::mutex> lock(m_refreshLock);
    CloseCursor();
}

// ---- identity -----------------------------------------------------------------------------------

std::wstring CXMLRequest::GetJobID()
{
    return m_hasJobID.load() ? JobID : std::wstring();
}

std::wstring CXMLRequest::GetExternalID()
{
    std::lock_guard<std::mutex> lock(m_idLock);
    return m_externalID;
}

void CXMLRequest::ClearExternalID()
{
    // Only the lookup goes to the newer job: this job's replies still carry the ExternalID the
    // client gave it.
    std::lock_guard<std::mutex> lock(m_idLock);
    m_externalID.clear();
}

CStatus CXMLRequest::AssignJobID()
{
    if (!m_engine)
        return OS_ERROR(ERROR_NOT_READY);
    std::wstring id;
    CStatus status = m_engine->MakeJobID(id);
    if (!status.IsOK())
        return status;
    JobID = id;
    m_hasJobID.store(true);
    m_response.AssignJobIdentity(JobID, GetExternalID());
    return status;
}

// ---- add-in stages ------------------------------------------------------------------------------

CStatus CXMLRequest::AddStage(int32_t sequence, CWFAddInAPI& binding)
{
    if (sequence == 0)
        return CStatus();  // 0 is no stage
    CAutoLock lock(m_stageLock);
    // Equal numbers run in the order they were added: insert goes behind its equals.
    m_stages.insert(std::make_pair(sequence, std::move(binding)));
    UpdateStageState();
    return CStatus();
}

void CXMLRequest::RetireStage(STAGE_TABLE::iterator entry)
{
    // Only the lowest stage ever runs, and it is the one retired.
    m_stageRan = false;
    if (entry->second.HasExport("Cleanup"))
        m_cleanupList.push_back(std::move(entry->second));
    else
        m_doneList.push_back(std::move(entry->second));
    m_stages.erase(entry);
}

void CXMLRequest::UpdateStageState()
{
    int state = StagesEmpty;
    if (!m_stages.empty())
    {
        int32_t lowest = m_stages.begin()->first;
        state = lowest < 0 ? StageNegative : lowest == 0 ? StageRunning : StagePositive;
    }
    m_stageState.store(state);
}

std::vector<int32_t> CXMLRequest::PendingStages()
{
    CAutoLock lock(m_stageLock);
    std::vector<int32_t> stages;
    for (const auto& entry : m_stages)
        stages.push_back(entry.first);
    return stages;
}

size_t CXMLRequest::CleanupStageCount()
{
    CAutoLock lock(m_stageLock);
    return m_cleanupList.size();
}

size_t CXMLRequest::DoneStageCount()
{
    CAutoLock lock(m_stageLock);
    return m_doneList.size();
}

CStatus CXMLRequest::RunCleanupPass(const CStatus& result)
{
    CAutoLock lock(m_stageLock);
    while (!m_cleanupList.empty())
    {
        CStatus status = result;
        m_cleanupList.front().Cleanup(status);
        m_doneList.push_back(std::move(m_cleanupList.front()));
        m_cleanupList.pop_front();
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

void CXMLRequest::CleanupAll()
{
    CAutoLock lock(m_stageLock);
    while (!m_cleanupList.empty())
    {
        CStatus status;
        m_cleanupList.front().Cleanup(status);
        if (!status.IsOK())
            status.LogEvent();
        m_doneList.push_back(std::move(m_cleanupList.front()));
        m_cleanupList.pop_front();
    }
}

// ---- the steps ----------------------------------------------------------------------------------

CStatus CXMLRequest::ProcessStep(bool* done)
{
    CBusy busy(*this);
    CStatus status;
    bool ranStage = false;
    {
        // A cancel or a stop ends what the step waits for on a server (see CancelStep).
        CNetworkScopeUse scope(&m_stepScope);
        try
        {
            {
                CAutoLock lock(m_stageLock);
                auto first = m_stages.begin();
                if (first != m_stages.end() && first->first < 0)
                {
                    ranStage = true;
                    // The stage stays in the table until its transaction has committed.
                    first->second.PreProcess(done, status);
                    m_stageRan = status.IsOK();
                }
            }
            if (!ranStage)
                status = ExecuteRequestType(done);
        }
        catch (const std::bad_alloc&)
        {
            // Memory ran out for this request: it fails with a Fault, the service goes on.
            status = OutOfMemoryError();
            *done = false;
        }
    }
    if (!status.IsOK() && m_cancelled.load())
    {
        // The step failed because its waits were ended: the job ends as cancelled.
        status.Ignored();
        status = MESSAGE_ERROR(EVT_JOB_ENDED);
    }

    if (!status.IsOK())
    {
        // A failed step ends the request with its own failure before anything it registered
        // can commit: the seal below then only rolls back.
        m_failed.store(true);
        Fail(status);
    }
    CStatus sealed = SealRegistered();
    if (!sealed.IsOK())
        sealed.LogEvent();
    return status;
}

CStatus CXMLRequest::Process(bool* done)
{
    CStatus status = ProcessStep(done);
    // Finished at once (a negative stage that reports done, a job with nothing to wait for):
    // a job's reply is final from here, so a status query says Complete.
    if (status.IsOK() && *done && !m_ended.exchange(true) && m_hasJobID.load())
        WriteJobVariables(status);
    return status;
}

CStatus CXMLRequest::SealRegistered()
{
    std::vector<CTransaction*> transactions;
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        transactions.swap(m_unsealed);
        if (transactions.empty())
            return CStatus();
    }
    // A transaction whose operations have all completed commits (or rolls back) in its seal.
    BeginTransactionWork();
    CStatus first;
    for (CTransaction* transaction : transactions)
    {
        CStatus status = transaction->Seal();
        if (!status.IsOK() && first.IsOK())
            first = status;
    }
    EndTransactionWork();
    return first;
}

void CXMLRequest::BeginTransactionWork()
{
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        ++m_transactionWork;
    }
    m_response.OperationStarted();
}

void CXMLRequest::EndTransactionWork()
{
    bool cancel = false;
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        if (--m_transactionWork == 0 && m_cancelDeferred)
        {
            m_cancelDeferred = false;
            cancel = true;
        }
    }
    m_response.OperationStopped();
    // The work did not end the job (a completion that committed nothing): the cancel does now.
    if (cancel && !m_ended.load())
        Fail(MESSAGE_ERROR(EVT_JOB_ENDED));
}

void CXMLRequest::CompletionWork(bool begins)
{
    if (begins)
        BeginTransactionWork();
    else
        EndTransactionWork();
}

CStatus CXMLRequest::AdvancePipeline()
{
    CBusy busy(*this);
    if (m_ended.load())
        return CStatus();  // the request has ended: a late commit changes nothing

    bool done = true;
    bool runNext = false;
    bool ranPositive = false;
    CStatus result;
    {
        CAutoLock lock(m_stageLock);
        auto first = m_stages.begin();
        if (first != m_stages.end())
        {
            if (first->first == 0)
            {
                RetireStage(first);  // the positive stage that ran has committed
            }
            else if (first->first < 0)
            {
                done = false;
                RetireStage(first);
                runNext = true;
            }
            else
            {
                done = false;
                CWFAddInAPI binding = std::move(first->second);
                m_stages.erase(first);
                auto running = m_stages.insert(std::make_pair(int32_t(0), std::move(binding)));
                UpdateStageState();
                ranPositive = true;
                CNetworkScopeUse scope(&m_stepScope);
                running->second.PreProcess(&done, result);
                m_stageRan = result.IsOK();
                if (result.IsOK() && done)
                    RetireStage(running);
            }
        }
        UpdateStageState();
    }
    if (runNext)
    {
        // The next negative stage, or the request's own work.
        result = ProcessStep(&done);
    }
    else if (ranPositive)
    {
        if (!result.IsOK())
        {
            // As for any failed step: the request ends with this failure before the seal.
            m_failed.store(true);
            Fail(result);
        }
        CStatus sealed = SealRegistered();
        if (!sealed.IsOK())
            sealed.LogEvent();
    }

    if (result.IsOK() && done)
        result = RunCleanupPass(result);
    if (!result.IsOK())
    {
        Fail(result);
        return result;
    }
    if (!done)
        return CStatus();  // waits for the operations just registered
    if (m_ended.exchange(true))
        return CStatus();

    // The last progress: a status query writing what it read before the commit must not be left
    // as the reply of a complete job (a phase still to come).
    if (RequestType >= REQUEST_ARCHIVE && RequestType <= REQUEST_RESTORE)
        UpdateProgress(true).Ignored();
    WriteJobVariables(CStatus());
    return m_engine ? m_engine->FinishRequest(this) : CStatus();
}

void CXMLRequest::Fail(CStatus status)
{
    CBusy busy(*this);
    m_failed.store(true);
    if (m_ended.exchange(true))
        return;  // the request ends once
    if (m_cancelled.load())
    {
        // A cancel ends the job's network waits: what failed of it then is the cancel's doing.
        status.Ignored();
        status = MESSAGE_ERROR(EVT_JOB_ENDED);
    }
    // What a failed request registered never commits: its seal rolls every operation back.
    std::vector<CTransaction*> unsealed;
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        unsealed = m_unsealed;
    }
    for (CTransaction* transaction : unsealed)
    {
        CStatus aborted = transaction->Abort(status);
        if (!aborted.IsOK())
            aborted.LogEvent();
        status = transaction->WithFilesLeftAside(status);  // what its undo could not put back
    }
    {
        // A stage that ran and then failed (or was cancelled) waiting for its operations has
        // made things too (a partner's request file): it is cleaned up with the retired ones.
        CAutoLock lock(m_stageLock);
        if (m_stageRan && !m_stages.empty())
            RetireStage(m_stages.begin());
    }
    CleanupAll();
    if (RequestType >= REQUEST_ARCHIVE && RequestType <= REQUEST_RESTORE)
        UpdateProgress().Ignored();  // the reply keeps the progress reached
    // A job's undo is not over yet: a seal may still roll back what its step registered, and its
    // plug-ins' operations (with the archive folders they made) go when the engine releases them.
    // Until then status queries see it working; the engine shows the failure (ShowEnd).
    const bool held = m_engine && m_hasJobID.load() && !IsPagedKind();
    if (held)
        HoldEnd(status);
    else
        WriteJobVariables(status);
    if (m_engine)
    {
        CStatus finished = m_engine->FinishRequest(this);
        if (!finished.IsOK())
        {
            finished.LogEvent();
            ShowEnd();  // the engine does not hold it: nothing releases it later
        }
    }
}

void CXMLRequest::HoldEnd(const CStatus& failure)
{
    // Counted as work under way, so the reply and the job list say Working.
    m_response.OperationStarted();
    KeepLastProgress();
    std::lock_guard<std::mutex> lock(m_endLock);
    m_heldEnd = failure;
    m_endHeld = true;
}

void CXMLRequest::ShowEnd()
{
    CStatus failure;
    {
        std::lock_guard<std::mutex> lock(m_endLock);
        if (!m_endHeld)
            return;
        m_endHeld = false;
        failure = m_heldEnd;
    }
    WriteJobVariables(failure);
    m_response.OperationStopped();
}

// ---- progress and the reply -----------------------------------------------------------------------

namespace
{
struct CPageContext
{
    CXMLRequest* request;
    int32_t kind;
    bool exhausted;
};
}  // namespace

void CXMLRequest::WriteJobVariables(const CStatus& result)
{
    // Once per rewrite of the content: a refresh may have added them already.
    if (!m_variablesInContent.exchange(true))
        m_response.AddVariables(m_jobVariables).Ignored();
    m_response.SetResult(result);
}

CStatus CXMLRequest::RunPage(int32_t kind)
{
    // The writers run under the response lock; the job is finished only after it is released.
    static const CResponse::ProgressEntry entry = [](void* instance, CXMLDocument* page, CStatus& status) {
        auto* context = static_cast<CPageContext*>(instance);
        CXMLRequest* self = context->request;
        switch (context->kind)
        {
        case REQUEST_LIST_OBJECTS: status = self->WriteListingPage(*page, context->exhausted); break;
        case REQUEST_SEARCH_OBJECTS: status = self->WriteSearchPage(*page, context->exhausted); break;
        default: status = self->WriteJobListPage(*page, context->exhausted); break;
        }
    };
    CPageContext context{this, kind, false};
    CStatus status;
    m_variablesInContent.store(false);
    m_response.CallProgress(entry, &context, status);
    // A cursor that has run out gives its share of the result budget back.
    if (CursorBytes() == 0)
        ReleaseCursorCharge();
    if (status.IsOK() && context.exhausted)
        status = AdvancePipeline();
    else if (!status.IsOK())
    {
        // A page that can't be written ends the job with its Fault; a cursor left open would
        // hold its rows or its search until the service stops.
        CloseCursor();
        Fail(status);
    }
    return status;
}

ULONGLONG CXMLRequest::CursorBytes()
{
    ULONGLONG bytes = m_results ? m_results->HeldBytes() : 0;
    if (m_listingMode == ListingFiles && HasFind())
        bytes += FindHeldBytes(m_findHandle);
    return bytes;
}

CStatus CXMLRequest::ChargeCursor()
{
    ReleaseCursorCharge();
    const ULONGLONG bytes = CursorBytes();
    CStatus status = m_engine && bytes ? m_engine->TakeResultBytes(bytes) : CStatus();
    if (status.IsOK())
        m_resultCharge = bytes;
    else
        CloseCursor();  // past the budget: the rows go at once
    return status;
}

void CXMLRequest::ReleaseCursorCharge()
{
    if (m_resultCharge && m_engine)
        m_engine->GiveResultBytes(m_resultCharge);
    m_resultCharge = 0;
}

void CXMLRequest::CloseCursor()
{
    CloseFind();
    m_results.reset();
    m_listingMode = ListingNone;
    ReleaseCursorCharge();
}

bool CXMLRequest::EndIfAbandoned(std::chrono::seconds limit)
{
    if (!IsPagedKind() || m_ended.load() || !ClientGone())
        return false;
    const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastRefresh.load()));
    if (std::chrono::steady_clock::now() - last < limit)
        return false;
    {
        // A status query paging it now has not given it up.
        std::unique_lock<std::mutex> lock(m_refreshLock, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        CloseCursor();
    }
    Fail(MESSAGE_ERROR(EVT_JOB_ABANDONED, std::to_wstring(limit.count())));
    return true;
}

void CXMLRequest::KeepLastProgress()
{
    // Nothing written yet: the reply says the job waits.
    const LONG kind = m_response.GetContentKind();
    if (kind != CResponse::None && kind != CResponse::Submitted)
        return;
    CStatus status;
    m_variablesInContent.store(false);
    m_response.CallProgress(nullptr, nullptr, status);
}

namespace {

// A lock taken at once, or, for the last progress of a job, within a second: a status query
// holds these locks for microseconds, a PreProcess (which the last progress never waits out)
// for as long as it works.
template <typename Lock, typename Waits>
bool TakeProgressLock(Lock& lock, bool last, Waits waits)
{
    if (lock.try_lock())
        return true;
    if (!last)
        return false;
    waits();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (lock.try_lock())
            return true;
    }
    return false;
}

}  // namespace

CStatus CXMLRequest::UpdateProgress(bool last)
{
    {
        // A stage's PreProcess holds the stage lock for as long as it works (on a server, for
        // minutes): the reply then keeps the progress written last instead of waiting for it.
        std::unique_lock<CCriticalSection> lock(m_stageLock, std::defer_lock);
        if (!TakeProgressLock(lock, last, [this] { LastProgressWaits(); }))
        {
            KeepLastProgress();
            return CStatus();
        }
        auto first = m_stages.begin();
        if (first != m_stages.end() && first->first <= 0)
        {
            CStatus status;
            if (first->second.HasExport("SetProgress"))
                m_variablesInContent.store(false);
            first->second.SetProgress(m_response, status);
            return status;
        }
    }
    switch (RequestType)
    {
    case REQUEST_ARCHIVE:
    case REQUEST_MOVE:
    case REQUEST_RESTORE:
    {
        // Only a plug-in that is bound reports: a status query never binds one. The plug-in's
        // PreProcess holds this lock while it asks its server: as above, nothing waits for it.
        std::unique_lock<std::mutex> lock(m_pluginLock, std::defer_lock);
        if (!TakeProgressLock(lock, last, [this] { LastProgressWaits(); }))
        {
            KeepLastProgress();
            return CStatus();
        }
        CStatus status;
        if (!m_pluginsReleased && m_serverPlugin.GetInstance())
        {
            if (m_serverPlugin.HasExport("SetProgress"))
                m_variablesInContent.store(false);
            m_serverPlugin.SetProgress(m_response, status);
        }
        return status;
    }
    case REQUEST_DELETE:
        return CStatus();
    case REQUEST_LIST_OBJECTS:
    case REQUEST_SEARCH_OBJECTS:
    case REQUEST_LIST_JOBS:
        return RunPage(RequestType);
    default:
    {
        std::wstring type = FormatW(L"%d", RequestType);
        return MESSAGE_ERROR(EVT_UNKNOWN_REQUEST_TYPE, type);
    }
    }
}

CResponse& CXMLRequest::RefreshResponse()
{
    CBusy busy(*this);
    m_lastRefresh.store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::unique_lock<std::mutex> lock(m_refreshLock, std::defer_lock);
    if (IsPagedKind())
        lock.lock();  // each status query of a listing gets a page of its own, one after the other
    else if (!lock.try_lock())
        return m_response;  // another query writes the progress now: its reply is this one's too
    // An ended job's reply changes only with its end (its plug-ins may be going).
    if (!m_response.IsFinal() && !m_ended.load())
    {
        CStatus status = UpdateProgress();
        if (status.IsOK())
        {
            if (!m_response.IsFinal() && !m_variablesInContent.exchange(true))
                m_response.AddVariables(m_jobVariables).Ignored();
        }
        else
        {
            WriteJobVariables(status);
        }
    }
    return m_response;
}

// ---- plug-ins ---------------------------------------------------------------------------------------

CStatus CXMLRequest::LoadServerPlugin()
{
    std::lock_guard<std::mutex> lock(m_pluginLock);
    if (m_pluginsReleased)
        return MESSAGE_ERROR(EVT_JOB_ENDED);
    CStatus status;
    if (!ServerItemID.empty())
        m_serverPlugin.Load(status, L"Haulwick", ServerItemID, this);
    else
        m_serverPlugin.Load(status, L"Protocol", ProtocolID, this);
    return status;
}

void CXMLRequest::ReleasePlugins()
{
    {
        std::unique_lock<std::mutex> lock(m_busyLock);
        m_busyDone.wait(lock, [this] { return m_busy == 0; });
    }
    // Operations still registered leave the engine before the plug-ins that own them go.
    std::vector<COperation*> operations;
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        m_failed.store(true);
        operations.assign(m_firstListed.begin(), m_firstListed.end());
        operations.insert(operations.end(), m_lastListed.begin(), m_lastListed.end());
        m_firstListed.clear();
        m_lastListed.clear();
        m_unsealed.clear();
        m_transactions.clear();
    }
    if (m_engine)
        for (COperation* operation : operations)
            m_engine->RemoveOperation(operation).Ignored();

    STAGE_TABLE stages;
    std::list<CWFAddInAPI> cleanup, done;
    {
        CAutoLock lock(m_stageLock);
        stages.swap(m_stages);
        cleanup.swap(m_cleanupList);
        done.swap(m_doneList);
        UpdateStageState();
    }
    // Each binding terminates its instance as it goes.
    stages.clear();
    cleanup.clear();
    done.clear();

    std::lock_guard<std::mutex> lock(m_pluginLock);
    m_pluginsReleased = true;
    m_serverPlugin.Terminate();
    // Nothing refers to the file objects any more: a job kept for status queries keeps only its
    // reply (what it held is given back to MaxHeldJobBytes).
    FileObjects.clear();
}

// ---- operations -------------------------------------------------------------------------------------

void CXMLRequest::GetOperations(std::vector<COperation*>& operations)
{
    std::lock_guard<std::mutex> lock(m_operationsLock);
    if (m_failed.load())
        return;
    operations.insert(operations.end(), m_firstListed.begin(), m_firstListed.end());
    operations.insert(operations.end(), m_lastListed.begin(), m_lastListed.end());
}

CStatus CXMLRequest::AddOperation(bool listedLast, COperation* operation)
{
    if (!operation)
        return OS_ERROR(ERROR_INVALID_PARAMETER);
    bool failed = false;
    bool inserted = false;
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        failed = m_failed.load();
        if (!failed)
        {
            auto& set = listedLast ? m_lastListed : m_firstListed;
            inserted = set.insert(operation).second;
            CTransaction* transaction = operation->GetTransaction();
            if (inserted && transaction &&
                std::find(m_unsealed.begin(), m_unsealed.end(), transaction) == m_unsealed.end())
                m_unsealed.push_back(transaction);
            if (inserted && transaction && (m_transactions.empty() || m_transactions.back() != transaction) &&
                std::find(m_transactions.begin(), m_transactions.end(), transaction) == m_transactions.end())
                m_transactions.push_back(transaction);
        }
    }
    if (failed)
        return MESSAGE_ERROR(EVT_JOB_ENDED);
    if (!inserted)
        return MESSAGE_ERROR(EVT_DUPLICATE_OPERATION, operation->GetID());
    if (!m_engine)
        return CStatus();
    CStatus status = m_engine->AddOperation(operation);
    if (!status.IsOK())
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        (listedLast ? m_lastListed : m_firstListed).erase(operation);
    }
    return status;
}

CStatus CXMLRequest::RemoveOperation(COperation* operation)
{
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        if (m_firstListed.erase(operation) == 0 && m_lastListed.erase(operation) == 0)
            return CStatus();  // not ours (any more)
    }
    return m_engine ? m_engine->RemoveOperation(operation) : CStatus();
}

CStatus CXMLRequest::OperationComplete(COperation* operation, const CStatus* result)
{
    if (result && !result->IsOK())
        m_failed.store(true);
    return m_engine ? m_engine->QueueCompletedOperation(operation) : CStatus();
}

CStatus CXMLRequest::RedispatchOperation(COperation* operation)
{
    return m_engine ? m_engine->RedispatchOperation(operation) : operation->Redispatch();
}

void CXMLRequest::OperationStarted()
{
    m_response.OperationStarted();
}

void CXMLRequest::OperationStopped()
{
    m_response.OperationStopped();
}

bool CXMLRequest::HasRunningOperations()
{
    return m_response.RunningOperations() != 0;
}

void CXMLRequest::CancelStep()
{
    m_stepScope.Cancel();
}

CStatus CXMLRequest::Cancel()
{
    CBusy busy(*this);
    if (m_ended.load())
        return CStatus();  // ended already: its undo runs or has run
    // A step waiting on a server (a plug-in connecting, asking for sizes) ends now, as with a stop.
    m_cancelled.store(true);
    CancelStep();
    COperation* operation = nullptr;
    bool deferred = false;
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        m_failed.store(true);
        if (!m_firstListed.empty())
            operation = *m_firstListed.begin();
        else if (!m_lastListed.empty())
            operation = *m_lastListed.begin();
        else if (m_transactionWork > 0)
            deferred = m_cancelDeferred = true;
    }
    if (deferred)
    {
        // A commit or rollback runs: it sees the cancel (a failed job never commits) and ends
        // the job once the servers hold the old files again, or it has passed its commit point.
        return CStatus();
    }
    if (!operation)
    {
        // Nothing runs that would end it: a listing, search or job list would page on and keep
        // its cursor or rows, so the job ends here as cancelled.
        {
            std::lock_guard<std::mutex> lock(m_refreshLock);
            CloseCursor();
        }
        CStatus reason = MESSAGE_ERROR(EVT_JOB_ENDED);
        Fail(reason);
        return CStatus();
    }
    // Taken off its volume and stopped first, so the completion work never meets a running
    // transfer; then it completes with the cancel through the engine's completion queue.
    CStatus removed = RemoveOperation(operation);
    if (!removed.IsOK())
        removed.LogEvent();
    CStatus reason = MESSAGE_ERROR(EVT_JOB_ENDED);
    reason.Ignored();
    return COperation::CompletionCallback(operation, reason);
}

void CXMLRequest::EndForStop()
{
    CBusy busy(*this);
    // Every transaction of the job: one whose operations have all ended has committed or rolled
    // back already, and its Abort does nothing.
    std::vector<CTransaction*> transactions;
    {
        std::lock_guard<std::mutex> lock(m_operationsLock);
        m_failed.store(true);
        transactions = m_transactions;
    }
    CStatus reason = MESSAGE_ERROR(EVT_JOB_ENDED);
    reason.Ignored();
    for (CTransaction* transaction : transactions)
    {
        CStatus aborted = transaction ? transaction->Abort(reason) : CStatus();
        if (!aborted.IsOK())
            aborted.LogEvent();
    }
    if (!m_ended.load())
        Fail(reason);
}

// ---- the archive and the engine ---------------------------------------------------------------------

bool CXMLRequest::IsAssetMetadataFile(const std::wstring& name)
{
    std::wstring setting = m_engine ? m_engine->GetAssetMetadataFile() : std::wstring();
    return EqualsNoCase(name, setting);
}

void CXMLRequest::Trace(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    vaTrace(format, args);
    va_end(args);
}

void CXMLRequest::vaTrace(const wchar_t* format, va_list args)
{
    if (m_engine)
        m_engine->WriteTrace(format, args);
}

CStatus CXMLRequest::GetArchiveRoot(std::wstring& root)
{
    if (!m_engine)
        return OS_ERROR(ERROR_NOT_READY);
    return m_engine->GetArchiveRoot(root);
}

CStatus CXMLRequest::ArchiveControl(HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                    DWORD outLength, DWORD* returned)
{
    if (!m_engine)
        return OS_ERROR(ERROR_NOT_READY);
    return m_engine->Control(file, code, in, inLength, out, outLength, returned);
}

CStatus CXMLRequest::CommitMetadata(const std::vector<COperation*>& committed)
{
    // Runs under the transaction's lock: no stage lock, the snapshot tells where the pipeline is.
    if (m_failed.load())
        return MESSAGE_ERROR(EVT_JOB_ENDED);  // a failed or cancelled job never commits
    if (RequestType != REQUEST_ARCHIVE && RequestType != REQUEST_MOVE)
        return CStatus();
    int state = m_stageState.load();
    if (state != StagesEmpty && state != StagePositive)
        return CStatus();  // a stage is committing its own transaction
    if (m_metadataCommitted.load())
        return CStatus();

    std::wstring metadataFile = m_engine ? m_engine->GetAssetMetadataFile() : std::wstring();
    std::wstring root;
    CStatus status = GetArchiveRoot(root);
    if (!status.IsOK())
        return status;
    CWFSearchAPI* search = m_search;
    CFileObject::ADD_OBJECT_FN addObject = [search](const wchar_t* type, const std::wstring& folder,
                                                    const std::wstring& name, const std::wstring& assetId,
                                                    const CDirectoryWalker::FILE_INFO& info,
                                                    const SEARCH_PROPERTIES& properties) -> CStatus {
        CStatus added;
        if (search->Instance())
            search->AddObject(search->Instance(), type, folder.c_str(), name.c_str(), assetId.c_str(), &info,
                              properties, added);
        return added;
    };
    std::vector<std::wstring> assetFolders;
    for (CFileObject& object : FileObjects)
    {
        if (!object.IsAsset())
            continue;
        // A metadata file the job makes is in the journal before it is written: the next start
        // takes it away with the asset's files should the job end before its commit point.
        std::wstring below = object.GetArchivePath();
        while (!below.empty() && !root.empty() && (root.back() == L'\\' || root.back() == L'/') &&
               (below.front() == L'\\' || below.front() == L'/'))
            below.erase(0, 1);
        const std::wstring metadataPath = root + below + L"\\" + metadataFile;
        if (!metadataFile.empty() && !committed.empty() &&
            GetFileAttributesW(metadataPath.c_str()) == INVALID_FILE_ATTRIBUTES)
            status = JournalArchiveWorkingFile(*committed.front(), metadataPath, std::wstring());
        // The file is written beside its name first: a crash leaves that working file, which the
        // next start takes away.
        if (status.IsOK() && !metadataFile.empty() && !committed.empty())
            status = JournalArchiveWorkingFile(*committed.front(), metadataPath + CFileObject::METADATA_WORKING_SUFFIX,
                                               std::wstring());
        if (!status.IsOK())
            return status;
        status = object.CommitMetadata(root, metadataFile, addObject);
        if (!status.IsOK())
            return status;
        assetFolders.push_back(root + object.GetArchivePath());
    }
    if (search->Instance())
        status = CatalogueCommittedFiles(root, metadataFile, assetFolders, committed);
    if (status.IsOK())
        m_metadataCommitted.store(true);
    return status;
}

CStatus CXMLRequest::CatalogueCommittedFiles(const std::wstring& root, const std::wstring& metadataFile,
                                             const std::vector<std::wstring>& assetFolders,
                                             const std::vector<COperation*>& committed)
{
    // The crawler walks only at the start: while the service runs, a file a job archived is found
    // by searches and catalogue listings only when its commit adds it.
    for (COperation* operation : committed)
    {
        const LONG type = operation->GetOpType();
        if (type != COperation::Archive && type != COperation::Move)
            continue;
        const std::wstring& path = operation->GetLocalPath();
        std::wstring relative;
        if (!CDirectoryWalker::RelativeBelow(root, path, relative) || relative.empty())
            continue;
        // An asset's files are in the catalogue already, as its commit described them.
        bool ofAsset = false;
        for (const std::wstring& folder : assetFolders)
        {
            std::wstring below;
            ofAsset = ofAsset || CDirectoryWalker::RelativeBelow(folder, path, below);
        }
        if (ofAsset)
            continue;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileBeneathW(root.c_str(), relative.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            return LAST_OS_ERROR_OBJ(path.c_str());
        FindClose(find);
        const size_t cut = path.rfind(L'\\');
        CStatus status = CArchiveCrawler::CatalogueEntry(*m_search, root, root.size(), metadataFile,
                                                         path.substr(0, cut + 1), path.substr(cut + 1),
                                                         CDirectoryWalker::FILE_INFO(data));
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

std::wstring CXMLRequest::GetDirectoryName()
{
    if (!m_directoryName.empty())
        return m_directoryName;
    std::wstring format = m_engine ? m_engine->GetDirectoryFormat() : std::wstring();
    if (format.empty())
        return std::wstring();
    time_t now = time(nullptr);
    struct tm parts = {};
    if (format.compare(0, 4, L"UTC:") == 0)
    {
        format.erase(0, 4);
        gmtime_r(&now, &parts);
    }
    else
    {
        localtime_r(&now, &parts);
    }
    wchar_t buffer[MAX_DIRECTORY_NAME + 1];
    // 0 when the result does not fit: the name is then empty.
    size_t length = wcsftime(buffer, MAX_DIRECTORY_NAME + 1, format.c_str(), &parts);
    m_directoryName.assign(buffer, length);
    return m_directoryName;
}
