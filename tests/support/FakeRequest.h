// A scripted CRequest, with a transaction and operations of the same kind, for the tests of the
// engine, the transactions and the plug-in boundary. Every call is logged, in order, in one log
// shared by the request and its operations; results and behaviour are scripted through fields
// and hooks that the test sets before other threads can reach the request.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "core/Request.h"
#include "core/Status.h"
#include "core/Transaction.h"

class FakeRequest : public CRequest
{
public:
    // One logged call: the operation's name (the request's or an operation's virtual operation),
    // the operation it concerns, a status it received, and its other arguments.
    struct Call
    {
        Call(std::string name_, CTransaction::COperation* operation_ = nullptr, CStatus status_ = CStatus(),
             std::wstring text_ = std::wstring(), std::vector<uint64_t> values_ = {})
            : name(std::move(name_)), operation(operation_), status(status_), text(std::move(text_)),
              values(std::move(values_))
        {
        }
        std::string name;
        CTransaction::COperation* operation = nullptr;
        CStatus status;
        std::wstring text;
        std::vector<uint64_t> values;
    };

    FakeRequest();
    ~FakeRequest() override;

    // ---- the log ----
    void Record(Call call);
    std::vector<Call> Calls() const;
    std::vector<std::string> CallNames() const;
    // Only the calls of one name, or of one operation.
    std::vector<Call> CallsNamed(const std::string& name) const;
    size_t CountCalls(const std::string& name) const;
    size_t CountCalls(const std::string& name, const CTransaction::COperation* operation) const;
    void ClearCalls();
    std::vector<std::wstring> TraceLines() const;

    // ---- scripted state ----
    std::wstring jobID;
    std::wstring archiveRoot;        // GetArchiveRoot; empty: fails with 0xC0001388
    std::wstring assetMetadataFile;  // IsAssetMetadataFile compares without case
    VARIABLE_MAP jobVariables;
    CStatus commitMetadataResult;
    CStatus advancePipelineResult;
    CStatus addOperationResult;
    CStatus removeOperationResult;
    CStatus onJobCompleteResult;
    CStatus reportResultResult;
    CStatus connectionVariablesResult;

    // Hooks run after the call is logged; they replace the scripted result.
    std::function<void(const CStatus&)> onFail;
    std::function<CStatus()> onAdvancePipeline;
    std::function<CStatus()> onCommitMetadata;
    std::function<CStatus(CResponse&)> onReportResult;
    std::function<CStatus(CResponse&)> onAddConnectionVariables;
    std::function<CStatus(bool, CTransaction::COperation*)> onAddOperation;
    std::function<CStatus(CTransaction::COperation*, const CStatus&)> onOperationComplete;
    // Default: the operation's own Redispatch.
    std::function<CStatus(CTransaction::COperation*)> onRedispatchOperation;
    std::function<CStatus(CTransaction::COperation*)> onRemoveOperation;
    std::function<CStatus(HANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD*)> onArchiveControl;
    // (RequestType of the execute operation called, done); default: done, success.
    std::function<CStatus(int32_t, bool*)> onExecute;

    // The operations registered and not removed.
    std::vector<CTransaction::COperation*> Operations() const;
    bool HasFailed() const { return m_failed.load(); }
    LONG RunningCount() const { return m_running.load(); }

    // ---- CRequest ----
    std::wstring GetJobID() override;
    void Fail(CStatus status) override;
    CStatus AdvancePipeline() override;
    CStatus ReportResult(CResponse& response) override;
    VARIABLE_MAP GetJobVariables() override;
    CStatus AddConnectionVariables(CResponse& response) override;
    bool IsAssetMetadataFile(const std::wstring& name) override;
    CStatus AddOperation(bool listedLast, CTransaction::COperation* operation) override;
    CStatus OperationComplete(CTransaction::COperation* operation, const CStatus* result) override;
    CStatus RedispatchOperation(CTransaction::COperation* operation) override;
    CStatus RemoveOperation(CTransaction::COperation* operation) override;
    void OperationStarted() override;
    void OperationStopped() override;
    bool HasRunningOperations() override;
    void Trace(const wchar_t* format, ...) override;
    void vaTrace(const wchar_t* format, va_list args) override;
    CStatus GetArchiveRoot(std::wstring& root) override;
    CStatus ArchiveControl(HANDLE file, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                           DWORD* returned) override;
    CStatus CommitMetadata(const std::vector<CTransaction::COperation*>& committed) override;
    CStatus OnJobComplete() override;
    CStatus ExecuteArchive(bool* done) override { return Execute(REQUEST_ARCHIVE, "ExecuteArchive", done); }
    CStatus ExecuteMove(bool* done) override { return Execute(REQUEST_MOVE, "ExecuteMove", done); }
    CStatus ExecuteRestore(bool* done) override { return Execute(REQUEST_RESTORE, "ExecuteRestore", done); }
    CStatus ExecuteDelete(bool* done) override { return Execute(REQUEST_DELETE, "ExecuteDelete", done); }
    CStatus ExecuteListObjects(bool* done) override { return Execute(REQUEST_LIST_OBJECTS, "ExecuteListObjects", done); }
    CStatus ExecuteSearchObjects(bool* done) override
    {
        return Execute(REQUEST_SEARCH_OBJECTS, "ExecuteSearchObjects", done);
    }
    CStatus ExecuteObjectExists(bool* done) override
    {
        return Execute(REQUEST_OBJECT_EXISTS, "ExecuteObjectExists", done);
    }
    CStatus ExecuteObjectLocation(bool* done) override
    {
        return Execute(REQUEST_OBJECT_LOCATION, "ExecuteObjectLocation", done);
    }
    CStatus ExecuteListJobs(bool* done) override { return Execute(REQUEST_LIST_JOBS, "ExecuteListJobs", done); }
    CStatus ExecuteListFileGroups(bool* done) override
    {
        return Execute(REQUEST_LIST_FILE_GROUPS, "ExecuteListFileGroups", done);
    }
    CStatus ExecuteListVolumeSets(bool* done) override
    {
        return Execute(REQUEST_LIST_VOLUME_SETS, "ExecuteListVolumeSets", done);
    }
    CStatus ExecuteGetStatus(bool* done) override { return Execute(REQUEST_GET_STATUS, "ExecuteGetStatus", done); }
    CStatus ExecuteCancelJob(bool* done) override { return Execute(REQUEST_CANCEL_JOB, "ExecuteCancelJob", done); }
    CStatus ExecuteSystemStatus(bool* done) override
    {
        return Execute(REQUEST_SYSTEM_STATUS, "ExecuteSystemStatus", done);
    }
    CStatus ExecuteShutdown(bool* done) override { return Execute(REQUEST_SHUTDOWN, "ExecuteShutdown", done); }
    CStatus ExecuteEcho(bool* done) override { return Execute(REQUEST_ECHO, "ExecuteEcho", done); }
    CStatus ExecuteNothing(bool* done) override { return Execute(REQUEST_NOTHING, "ExecuteNothing", done); }

private:
    CStatus Execute(int32_t type, const char* name, bool* done);

    mutable std::mutex m_mutex;  // guards the log, the traces and the operations
    std::vector<Call> m_calls;
    std::vector<std::wstring> m_traces;
    std::vector<CTransaction::COperation*> m_operations;
    std::atomic<bool> m_failed{false};
    std::atomic<LONG> m_running{0};
};

// A transaction that counts progress as the transfer transactions do.
class FakeTransaction : public CTransaction
{
public:
    explicit FakeTransaction(FakeRequest* request) : CTransaction(request), m_fake(request) {}
    void ProgressCallback(COperation* operation, DWORD bytes, DWORD files) override;

    FakeRequest* Request() const { return m_fake; }
    // Whether another thread could take the transaction's lock right now.
    bool LockIsFree();

private:
    FakeRequest* m_fake;
};

// An operation whose phases answer scripted results and log themselves in the request's log.
class FakeOperation : public CTransaction::COperation
{
public:
    FakeOperation(FakeTransaction* transaction, LONG opType = Archive, const wchar_t* name = L"file",
                  const wchar_t* remotePath = L"remote", const wchar_t* temporaryPath = nullptr,
                  const wchar_t* localPath = L"local");
    ~FakeOperation() override;

    CStatus startResult, suspendResult, resumeResult, stopResult, completeResult;
    CStatus prepareResult, commitResult, rollbackResult;
    // RedispatchRequired answers true this many times.
    std::atomic<int> redispatches{0};
    // Runs inside PrepareToCommit (after it is logged), e.g. to look at the world mid-commit.
    std::function<void()> onPrepare;
    // Runs inside Rollback, after it is logged.
    std::function<void()> onRollback;
    // Runs inside Complete, after it is logged.
    std::function<void()> onComplete;

    CStatus Start() override;
    CStatus Suspend() override;
    CStatus Resume() override;
    CStatus Stop() override;
    CStatus Complete() override;
    CStatus PrepareToCommit() override;
    CStatus Commit() override;
    CStatus Rollback() override;
    bool RedispatchRequired() override;
    // The base operation's default answers.
    CStatus BaseRedispatch() { return COperation::Redispatch(); }

    void SetPosition(ULONGLONG volume, DWORD key1, DWORD key2, DWORD key3, ULONGLONG position, bool onMedia = true)
    {
        SetMediaPosition(volume, key1, key2, key3, position, onMedia);
    }

private:
    CStatus Log(const char* name, const CStatus& result);
    FakeRequest* m_request;
};

// A failure with a Windows code, for scripting (event 0xC0000BB8, module "FakeRequest").
CStatus FakeFailure(DWORD code);
