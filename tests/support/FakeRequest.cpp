/*
 * Implements a scripted CRequest for tests, plus the transaction and operation that feed the same
 * log. Every overridden request method appends a Call to m_calls, then answers from a hook if the
 * test set one, or else from a scripted result field. FakeOperation reaches the same log through
 * the FakeRequest its transaction returns, so request and operation calls interleave in one order.
 * One mutex guards the log, the trace lines and the registered operations, and hooks are called
 * only after that mutex is released, so a hook may read the log itself. Failure and
 * running-operation state live in atomics outside the mutex.
 */
#include "tests/support/FakeRequest.h"
#include <algorithm>
#include <thread>
#include "platform/Format.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "FakeRequest";

// Wraps OS_ERROR so tests can build a failing CStatus from a plain code, to assign to the result
// fields or to return from hooks.
CStatus FakeFailure(DWORD code)
{
    return OS_ERROR(code);
}

FakeRequest::FakeRequest() = default;
FakeRequest::~FakeRequest() = default;

// Takes the Call by value and moves it in, so callers can build it inline; the lock makes appends
// from engine threads land whole and in one order.
void FakeRequest::Record(Call call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
}

// Returns a copy taken under the lock, so a test can walk it while other threads keep recording.
std::vector<FakeRequest::Call> FakeRequest::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<std::string> FakeRequest::CallNames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const Call& call : m_calls)
        names.push_back(call.name);
    return names;
}

// Copies the matching calls in log order; an unknown name yields an empty vector.
std::vector<FakeRequest::Call> FakeRequest::CallsNamed(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Call> calls;
    for (const Call& call : m_calls)
        if (call.name == name)
            calls.push_back(call);
    return calls;
}

size_t FakeRequest::CountCalls(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::count_if(m_calls.begin(), m_calls.end(), [&](const Call& call) { return call.name == name; });
}

// Matches by pointer identity, so a call logged with a null operation counts only when operation
// is null too.
size_t FakeRequest::CountCalls(const std::string& name, const CTransaction::COperation* operation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::count_if(m_calls.begin(), m_calls.end(),
                         [&](const Call& call) { return call.name == name && call.operation == operation; });
}

void FakeRequest::ClearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

std::vector<std::wstring> FakeRequest::TraceLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_traces;
}

std::vector<CTransaction::COperation*> FakeRequest::Operations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_operations;
}

std::wstring FakeRequest::GetJobID()
{
    Record({"GetJobID"});
    return jobID;
}

// The failed flag is set before the call is logged; the hook, if any, only observes, since Fail
// has no result to replace.
void FakeRequest::Fail(CStatus status)
{
    m_failed.store(true);
    Record({"Fail", nullptr, status});
    if (onFail)
        onFail(status);
}

// A set hook always wins over advancePipelineResult; the other hook and result pairs below follow
// the same rule.
CStatus FakeRequest::AdvancePipeline()
{
    Record({"AdvancePipeline"});
    return onAdvancePipeline ? onAdvancePipeline() : advancePipelineResult;
}

CStatus FakeRequest::ReportResult(CResponse& response)
{
    Record({"ReportResult"});
    return onReportResult ? onReportResult(response) : reportResultResult;
}

VARIABLE_MAP FakeRequest::GetJobVariables()
{
    Record({"GetJobVariables"});
    return jobVariables;
}

CStatus FakeRequest::AddConnectionVariables(CResponse& response)
{
    Record({"AddConnectionVariables"});
    return onAddConnectionVariables ? onAddConnectionVariables(response) : connectionVariablesResult;
}

bool FakeRequest::IsAssetMetadataFile(const std::wstring& name)
{
    // The queried name is kept in the Call's text so tests can check which names were asked about;
    // the match ignores case.
    Record({"IsAssetMetadataFile", nullptr, CStatus(), name});
    return EqualsNoCase(name, assetMetadataFile);
}

CStatus FakeRequest::AddOperation(bool listedLast, CTransaction::COperation* operation)
{
    // Logged before the hook runs, so a refused add still appears; listedLast is kept as 1 or 0 in
    // values.
    Record({"AddOperation", operation, CStatus(), L"", {listedLast ? 1u : 0u}});
    CStatus status = onAddOperation ? onAddOperation(listedLast, operation) : addOperationResult;
    // Only an OK status registers the operation; with addOperationResult set to a failure, for
    // example, Operations() stays unchanged.
    if (status.IsOK())
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_operations.push_back(operation);
    }
    return status;
}

CStatus FakeRequest::OperationComplete(CTransaction::COperation* operation, const CStatus* result)
{
    // A null result counts as success. Any non-OK result marks the request failed even if Fail is
    // never called, and the hook receives this copy rather than the pointer.
    CStatus copy = result ? *result : CStatus();
    if (!copy.IsOK())
        m_failed.store(true);
    Record({"OperationComplete", operation, copy});
    return onOperationComplete ? onOperationComplete(operation, copy) : CStatus();
}

CStatus FakeRequest::RedispatchOperation(CTransaction::COperation* operation)
{
    Record({"RedispatchOperation", operation});
    // Without a hook the operation's own Redispatch answers, so this dereferences operation and
    // needs it non-null.
    return onRedispatchOperation ? onRedispatchOperation(operation) : operation->Redispatch();
}

CStatus FakeRequest::RemoveOperation(CTransaction::COperation* operation)
{
    Record({"RemoveOperation", operation});
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Erases every entry equal to the pointer and does nothing if it was never added; this
        // happens before the hook, so the hook sees the list without it.
        m_operations.erase(std::remove(m_operations.begin(), m_operations.end(), operation), m_operations.end());
    }
    return onRemoveOperation ? onRemoveOperation(operation) : removeOperationResult;
}

void FakeRequest::OperationStarted()
{
    // The counter moves before logging, so a test that sees OperationStarted in the log reads a
    // count that includes it.
    m_running.fetch_add(1);
    Record({"OperationStarted"});
}

void FakeRequest::OperationStopped()
{
    m_running.fetch_sub(1);
    Record({"OperationStopped"});
}

bool FakeRequest::HasRunningOperations()
{
    Record({"HasRunningOperations"});
    // Answers from the balance of OperationStarted and OperationStopped, not from Operations().
    return m_running.load() != 0;
}

void FakeRequest::Trace(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    // The va_list is consumed once here and ended before anything else runs.
    std::wstring line = FormatVW(format, args);
    va_end(args);
    // Record takes the mutex on its own, so the trace line is appended under a second acquisition;
    // the log entry and the trace line are not added as one step.
    Record({"Trace", nullptr, CStatus(), line});
    std::lock_guard<std::mutex> lock(m_mutex);
    m_traces.push_back(line);
}

void FakeRequest::vaTrace(const wchar_t* format, va_list args)
{
    // Formats from the caller's va_list; starting and ending it is left to the caller.
    std::wstring line = FormatVW(format, args);
    Record({"vaTrace", nullptr, CStatus(), line});
    std::lock_guard<std::mutex> lock(m_mutex);
    m_traces.push_back(line);
}

CStatus FakeRequest::GetArchiveRoot(std::wstring& root)
{
    Record({"GetArchiveRoot"});
    // On failure root is left untouched; only a non-empty archiveRoot is copied out.
    if (archiveRoot.empty())
        return CErrorGenMessage(THIS_MODULE, __LINE__)(0xC0001388);
    root = archiveRoot;
    return CStatus();
}

CStatus FakeRequest::ArchiveControl(HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                    DWORD outLength, DWORD* returned)
{
    // Pointers are logged as integers, in argument order: file, code, in, inLength, out,
    // outLength, returned.
    Record({"ArchiveControl", nullptr, CStatus(), L"",
            {(uint64_t)(uintptr_t)file, code, (uint64_t)(uintptr_t)in, inLength, (uint64_t)(uintptr_t)out,
             outLength, (uint64_t)(uintptr_t)returned}});
    if (onArchiveControl)
        return onArchiveControl(file, code, in, inLength, out, outLength, returned);
    // Without a hook, every control code fails with ERROR_INVALID_FUNCTION.
    return OS_ERROR(ERROR_INVALID_FUNCTION);
}

CStatus FakeRequest::CommitMetadata(const std::vector<CTransaction::COperation*>& committed)
{
    // The committed list is logged as operation addresses in its own order; the hook gets no
    // arguments, so it has to read them from the log.
    std::vector<uint64_t> operations;
    for (CTransaction::COperation* operation : committed)
        operations.push_back((uint64_t)(uintptr_t)operation);
    Record({"CommitMetadata", nullptr, CStatus(), std::wstring(), operations});
    return onCommitMetadata ? onCommitMetadata() : commitMetadataResult;
}

CStatus FakeRequest::OnJobComplete()
{
    Record({"OnJobComplete"});
    return onJobCompleteResult;
}

CStatus FakeRequest::Execute(int32_t type, const char* name, bool* done)
{
    // The name passed by the Execute override becomes the logged name, for example ExecuteEcho,
    // with its request type in values.
    Record({name, nullptr, CStatus(), L"", {(uint64_t)type}});
    if (onExecute)
        return onExecute(type, done);
    // A null done is allowed; otherwise the default reports the request as finished.
    if (done)
        *done = true;
    return CStatus();
}

// ---- transaction and operation ------------------------------------------------------------------

void FakeTransaction::ProgressCallback(COperation* operation, DWORD bytes, DWORD files)
{
    // Adds to the transaction's counters before logging, so they already include this step when
    // the log shows it.
    BytesProcessed.fetch_add(bytes);
    FilesProcessed.fetch_add(files);
    m_fake->Record({"ProgressCallback", operation, CStatus(), L"", {bytes, files}});
}

bool FakeTransaction::LockIsFree()
{
    bool free = false;
    // A separate thread makes the probe, so the answer is what another thread would get, whatever
    // the caller holds. The lock is released at once, and the join orders the write to free before
    // it is read.
    std::thread probe([&] {
        if (m_lock.TryEnter())
        {
            free = true;
            m_lock.Leave();
        }
    });
    probe.join();
    return free;
}

// The request comes from the transaction, so operations log into the same FakeRequest as their
// transaction.
FakeOperation::FakeOperation(FakeTransaction* transaction, LONG opType, const wchar_t* name,
                             const wchar_t* remotePath, const wchar_t* temporaryPath, const wchar_t* localPath)
    : COperation(transaction, opType, name, remotePath, temporaryPath, localPath), m_request(transaction->Request())
{
}

FakeOperation::~FakeOperation() = default;

CStatus FakeOperation::Log(const char* name, const CStatus& result)
{
    // Logs the phase against this operation and passes the scripted result through unchanged.
    m_request->Record({name, this});
    return result;
}

CStatus FakeOperation::Start() { return Log("Start", startResult); }
CStatus FakeOperation::Suspend() { return Log("Suspend", suspendResult); }
CStatus FakeOperation::Resume() { return Log("Resume", resumeResult); }
CStatus FakeOperation::Stop() { return Log("Stop", stopResult); }
CStatus FakeOperation::Complete()
{
    // The result is read before the hook runs, so a hook that changes completeResult affects only
    // later calls; PrepareToCommit and Rollback work the same way.
    CStatus result = Log("Complete", completeResult);
    if (onComplete)
        onComplete();
    return result;
}

CStatus FakeOperation::PrepareToCommit()
{
    CStatus result = Log("PrepareToCommit", prepareResult);
    if (onPrepare)
        onPrepare();
    return result;
}

CStatus FakeOperation::Commit() { return Log("Commit", commitResult); }

CStatus FakeOperation::Rollback()
{
    CStatus result = Log("Rollback", rollbackResult);
    if (onRollback)
        onRollback();
    return result;
}

bool FakeOperation::RedispatchRequired()
{
    // Takes one redispatch atomically. compare_exchange_weak reloads left on failure, and the loop
    // stops at zero, so concurrent callers never drive the count below zero. With redispatches set
    // to 2, the answers are true, true, then false from then on.
    int left = redispatches.load();
    while (left > 0 && !redispatches.compare_exchange_weak(left, left - 1))
    {
    }
    return left > 0;
}
