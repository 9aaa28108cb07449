// Doubles for the engine's tests: a scripted request that the engine drives (the shared fake
// request with the engine's side added and its calls wired to the engine), an archive-service
// client that answers the archive information, and small waiting and configuration helpers.
#pragma once
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/WinError.h"
#include "service/RequestEngine.h"
#include "service/Response.h"
#include "tests/support/FakeRequest.h"

// Waits for a condition the engine's threads bring about; false when it never comes (a bound
// for a broken engine, not a speed goal).
template <typename Condition>
bool WaitFor(Condition condition, int seconds = 60)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Configure with a System element made of the given attributes.
inline CStatus ConfigureEngine(CRequestEngine& engine, const std::wstring& attributes)
{
    CXMLDocument document("Configuration");
    std::wstring text = L"<Configuration><System " + attributes + L"/></Configuration>";
    CStatus status = document.LoadXML(text.c_str());
    CXMLNode* system = nullptr;
    if (status.IsOK())
        status = document.EnumerateNode(0, system);
    if (status.IsOK())
        status = engine.Configure(*system);
    return status;
}

// Answers the archive information (code 0x93000) with a scripted archive number, or fails.
class FakeArchiveClient : public CArchiveServiceClient
{
public:
    BOOL DeviceIoControl(HANDLE, DWORD code, const void*, DWORD, void* out, DWORD outLength, DWORD* returned) override
    {
        calls.fetch_add(1);
        if (failure != 0)
        {
            SetLastError(failure);
            return FALSE;
        }
        if (code != 0x93000 || outLength < 1336)
        {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        std::memset(out, 0xEE, outLength);
        DWORD number = archiveNumber.load();
        std::memcpy(static_cast<char*>(out) + 260, &number, sizeof(number));
        if (returned)
            *returned = 1336;
        return TRUE;
    }

    std::atomic<DWORD> archiveNumber{0x1234ABCD};
    std::atomic<DWORD> failure{0};
    std::atomic<int> calls{0};
};

// A request the engine drives: every call is logged by the shared fake, and the calls that reach
// the engine from a real request (finish, operations, completions) are wired to it.
class EngineRequest : public FakeRequest, public CEngineRequest
{
public:
    EngineRequest(CRequestEngine& engine, const std::wstring& job = L"", const std::wstring& external = L"",
                  LONG priorityValue = 0)
        : priority(priorityValue), m_engine(engine), m_externalID(external)
    {
        jobID = job;
        RequestType = job.empty() ? REQUEST_NOTHING : REQUEST_ARCHIVE;
        onFail = [this](const CStatus&) {
            CStatus finished = m_engine.FinishRequest(this);
            if (!finished.IsOK())
                finishErrors.fetch_add(1);
        };
        onAdvancePipeline = [this] { return m_engine.FinishRequest(this); };
        onAddOperation = [this](bool, CTransaction::COperation* operation) { return m_engine.AddOperation(operation); };
        onOperationComplete = [this](CTransaction::COperation* operation, const CStatus&) {
            return m_engine.QueueCompletedOperation(operation);
        };
        onRemoveOperation = [this](CTransaction::COperation* operation) { return m_engine.RemoveOperation(operation); };
        onRedispatchOperation = [this](CTransaction::COperation* operation) {
            return m_engine.RedispatchOperation(operation);
        };
    }

    ~EngineRequest() override
    {
        // Transactions go first: their destructor waits for completion work still running.
        m_transactions.clear();
        if (destroyed)
            destroyed->fetch_add(1);
    }

    // ---- CEngineRequest ----
    CRequest* Request() override { return this; }
    CStatus Process(bool* done) override
    {
        processCalls.fetch_add(1);
        if (onProcess)
            return onProcess(done);
        return ExecuteRequestType(done);
    }
    void GetOperations(std::vector<CTransaction::COperation*>& operations) override
    {
        if (HasFailed())
            return;
        std::vector<CTransaction::COperation*> mine = Operations();
        if (listReversed)
            operations.insert(operations.end(), mine.rbegin(), mine.rend());
        else
            operations.insert(operations.end(), mine.begin(), mine.end());
    }
    LONG GetPriority() override { return priority.load(); }
    std::wstring GetExternalID() override
    {
        std::lock_guard<std::mutex> lock(m_externalLock);
        return m_externalID;
    }
    void ClearExternalID() override
    {
        std::lock_guard<std::mutex> lock(m_externalLock);
        m_externalID.clear();
    }
    void ReleasePlugins() override
    {
        releaseCalls.fetch_add(1);
        if (releaseDestroysTransactions)
            m_transactions.clear();
    }
    CStatus ReportOwnResult() override
    {
        CResponse response;
        return ReportResult(response);
    }

    // A transaction of the request (owned by it, as a server plug-in instance would own it).
    FakeTransaction* NewTransaction()
    {
        m_transactions.push_back(std::make_unique<FakeTransaction>(this));
        return m_transactions.back().get();
    }

    std::function<CStatus(bool*)> onProcess;
    std::atomic<LONG> priority;
    std::atomic<int> processCalls{0};
    std::atomic<int> releaseCalls{0};
    std::atomic<int> finishErrors{0};
    std::atomic<int>* destroyed = nullptr;
    bool listReversed = false;
    bool releaseDestroysTransactions = false;

private:
    CRequestEngine& m_engine;
    std::mutex m_externalLock;
    std::wstring m_externalID;
    std::vector<std::unique_ptr<FakeTransaction>> m_transactions;
};

// An engine without transport, started by its first submission.
class TestEngine : public CRequestEngine
{
public:
    explicit TestEngine(CArchiveServiceClient& client, DWORD engineNumber = 0)
        : CRequestEngine(engineNumber, nullptr, nullptr, client)
    {
    }
    ~TestEngine() override { Stop(); }
    CStatus Start() override { return CStatus(); }
    bool IsRunning() override { return !IsStopping(); }
};
