// The notification engine with scripted partner calls: reports by state, completion once, a
// failing completion, the back-off start, registration while not connected, destruction under
// the worker, and Stop.
#include <atomic>
#include <thread>
#include "SnipwellTestSupport.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/support/TempDir.h"

namespace snipwelltest {
namespace {

// A transaction that records every progress delta (percent, files).
class RecordingTransaction : public CCorvaneTransaction
{
public:
    using CCorvaneTransaction::CCorvaneTransaction;
    void ProgressCallback(COperation* operation, DWORD percent, DWORD files) override
    {
        if (onProgress)
            onProgress();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            deltas.emplace_back(static_cast<int32_t>(percent), static_cast<int32_t>(files));
        }
        CCorvaneTransaction::ProgressCallback(operation, percent, files);
    }
    std::vector<std::pair<int32_t, int32_t>> Deltas()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return deltas;
    }
    std::function<void()> onProgress;

private:
    std::mutex m_lock;
    std::vector<std::pair<int32_t, int32_t>> deltas;
};

class SnipwellEngine : public SnipwellFixture
{
protected:
    void SetUp() override { m_request.RequestType = REQUEST_RESTORE; }

    // A restore operation named like a partner movie, registered with the engine.
    CCorvaneOperation* Operation(const std::wstring& name, bool registerIt = true)
    {
        m_request.FileObjects.emplace_back(m_search, L"clips", L"");
        CFileObject& file = m_request.FileObjects.back();
        EXPECT_TRUE(file.SetLocalName(L"a.mxf").IsOK());
        auto* operation = new CCorvaneOperation(&m_transaction, CTransaction::COperation::Restore, file, L"", L"",
                                                L"E:\\clips\\a.mxf", 0, name);
        if (registerIt)
        {
            CStatus status = CWorkerEngineImpl::Instance().RegisterOperation(operation);
            EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        }
        return operation;
    }

    CStatus StartEngine(const std::wstring& host = L"partner")
    {
        return CWorkerEngineImpl::Instance().Start(host);
    }

    FakeRequest m_request;
    RecordingTransaction m_transaction{&m_request};
};

TEST_F(SnipwellEngine, ReportsByStateTable)
{
    struct Case
    {
        const char* name;
        std::vector<MovieReport> reports;
        std::vector<std::pair<int32_t, int32_t>> deltas;
        DWORD event;  // of the completion; 0 success
        std::wstring parameter;
    };
    const Case cases[] = {
        {"30 60 100", {Movie(L"op", 4, 30), Movie(L"op", 4, 60), Movie(L"op", 4, 100)},
         {{30, 0}, {30, 0}, {40, 0}, {0, 1}}, 0, L""},
        {"complete without progress", {Movie(L"op", 6)}, {{100, 1}}, 0, L""},
        {"failed", {Movie(L"op", 4, 10), Movie(L"op", 7, 0, L"T")}, {{10, 0}}, 0xC0002EE3, L"T"},
        {"unknown state", {Movie(L"op", 2)}, {}, 0xC0000BBD, L"2"},
        {"report after completion ignored", {Movie(L"op", 6), Movie(L"op", 7, 0, L"late")}, {{100, 1}}, 0, L""},
    };
    ASSERT_TRUE(StartEngine().IsOK());
    int lists = 0;
    for (const auto& c : cases)
    {
        RecordingTransaction transaction(&m_request);
        m_request.ClearCalls();
        m_request.FileObjects.emplace_back(m_search, L"clips", L"");
        auto* operation = new CCorvaneOperation(&transaction, CTransaction::COperation::Restore,
                                                m_request.FileObjects.back(), L"", L"", L"E:\\a", 0, L"op");
        ASSERT_TRUE(CWorkerEngineImpl::Instance().RegisterOperation(operation).IsOK()) << c.name;
        // Another client's movie is in the same list and changes nothing.
        std::vector<MovieReport> list{Movie(L"someone else", 6)};
        list.insert(list.end(), c.reports.begin(), c.reports.end());
        m_partner->Post(list);
        ASSERT_TRUE(m_partner->WaitForLists(++lists)) << c.name;
        EXPECT_EQ(transaction.Deltas(), c.deltas) << c.name;
        auto completions = m_request.CallsNamed("OperationComplete");
        ASSERT_EQ(completions.size(), 1u) << c.name;
        if (!c.event)
            EXPECT_TRUE(completions[0].status.IsOK()) << c.name;
        else
        {
            EXPECT_EQ(completions[0].status.ErrorEvent(), c.event) << c.name;
            ASSERT_NE(completions[0].status.Error(), nullptr);
            EXPECT_EQ(completions[0].status.Error()->Param(0), c.parameter) << c.name;
            EXPECT_STREQ(completions[0].status.ErrorModule(), "WorkerEngine");
        }
        // Completed: out of the registry.
        EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"op")) << c.name;
        delete operation;
    }
    // Only the transferring queue is read, with volume 0.
    for (int32_t type : m_partner->ListTypes())
        EXPECT_EQ(type, TRANSFERRING_QUEUE_MASK);
}

TEST_F(SnipwellEngine, FailingCompletionIsLoggedAndTheWorkerGoesOn)
{
    CompletionWaiter waiter(m_request);
    waiter.FailNext(FakeFailure(1450));
    ASSERT_TRUE(StartEngine().IsOK());
    std::unique_ptr<CCorvaneOperation> first(Operation(L"first"));
    std::unique_ptr<CCorvaneOperation> second(Operation(L"second"));
    m_partner->Post({Movie(L"first", 6)});
    ASSERT_TRUE(m_partner->WaitForLists(1));
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"first"));
    m_partner->Post({Movie(L"second", 6)});
    ASSERT_TRUE(m_partner->WaitForLists(2));
    ASSERT_TRUE(waiter.WaitFor(2));
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"second"));
}

TEST_F(SnipwellEngine, SecondStartWithAnotherHostDoesNothing)
{
    ASSERT_TRUE(StartEngine(L"first-host").IsOK());
    ASSERT_TRUE(m_partner->WaitForInitialise(1));
    ASSERT_TRUE(StartEngine(L"other-host").IsOK());
    std::unique_ptr<CCorvaneOperation> operation(Operation(L"op"));  // waits for the connection
    EXPECT_EQ(m_partner->Hosts(), std::vector<std::wstring>{L"first-host"});
}

TEST_F(SnipwellEngine, PartnerDownStartSucceedsRetriesAndRegistersOnceConnected)
{
    // The second attempt is held so the test sees the engine between attempts.
    CEvent secondEntered, releaseSecond;
    std::atomic<int> attempts{0};
    m_partner->onInitialise = [&] {
        if (++attempts == 2)
        {
            secondEntered.Set();
            releaseSecond.Wait(30000);
        }
    };
    m_partner->initialiseFailures = 3;
    ASSERT_TRUE(StartEngine(L"down").IsOK());
    ASSERT_EQ(secondEntered.Wait(30000), WAIT_OBJECT_0);
    std::unique_ptr<CCorvaneOperation> early(Operation(L"early", false));
    CStatus status = CWorkerEngineImpl::Instance().RegisterOperation(early.get());
    EXPECT_EQ(status.ErrorEvent(), 0xC0002EE0u);
    ASSERT_NE(status.Error(), nullptr);
    EXPECT_EQ(status.Error()->Param(0), L"down");
    EXPECT_STREQ(status.ErrorModule(), "WorkerEngine");
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"early"));
    releaseSecond.Set();
    // The engine keeps trying (back-off) and connects at the fourth attempt.
    ASSERT_TRUE(CWorkerEngineImpl::Instance().WaitUntilConnected(30000));
    EXPECT_EQ(m_partner->InitialiseCalls(), 4);
    EXPECT_TRUE(CWorkerEngineImpl::Instance().RegisterOperation(early.get()).IsOK());
}

TEST_F(SnipwellEngine, RegistrationRightAfterStartWaitsForTheFirstAttempt)
{
    CEvent entered, release;
    m_partner->onInitialise = [&] {
        entered.Set();
        release.Wait(30000);
    };
    ASSERT_TRUE(StartEngine().IsOK());
    std::unique_ptr<CCorvaneOperation> operation(Operation(L"op", false));
    std::atomic<bool> registered{false};
    CStatus result;
    std::thread registering([&] {
        result = CWorkerEngineImpl::Instance().RegisterOperation(operation.get());
        registered = true;
    });
    ASSERT_EQ(entered.Wait(30000), WAIT_OBJECT_0);
    // The first attempt is still running: the registration cannot have ended.
    EXPECT_FALSE(registered.load());
    release.Set();
    registering.join();
    EXPECT_TRUE(result.IsOK()) << Utf8FromWide(result.ErrorMessage());
}

TEST_F(SnipwellEngine, NonZeroRegistrationFailsTheStartAndIsRetried)
{
    m_partner->registerResult = 10;
    ASSERT_TRUE(StartEngine().IsOK());
    ASSERT_TRUE(m_partner->WaitForInitialise(2));
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsConnected());
    std::unique_ptr<CCorvaneOperation> operation(Operation(L"op", false));
    EXPECT_EQ(CWorkerEngineImpl::Instance().RegisterOperation(operation.get()).ErrorEvent(), 0xC0002EE0u);
}

TEST_F(SnipwellEngine, OperationDestroyedWhileTheWorkerHandlesIt)
{
    CEvent inside, proceed;
    ASSERT_TRUE(StartEngine().IsOK());
    CCorvaneOperation* operation = Operation(L"op");
    m_transaction.onProgress = [&] {
        inside.Set();
        proceed.Wait(30000);
    };
    m_partner->Post({Movie(L"op", 4, 50)});
    ASSERT_EQ(inside.Wait(30000), WAIT_OBJECT_0);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        delete operation;  // waits until the worker let go of it
        destroyed = true;
    });
    proceed.Set();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    ASSERT_TRUE(m_partner->WaitForLists(1));
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"op"));
    m_transaction.onProgress = nullptr;
}

TEST_F(SnipwellEngine, LostCallbackConnectionIsLoggedAndConnectedAgain)
{
    TempDir events("snipwell-events");
    ScopedEnv log("TAVFLOW_EVENT_LOG", events.Sub("events.log"));
    ASSERT_TRUE(StartEngine(L"restarting").IsOK());
    std::unique_ptr<CCorvaneOperation> waiting(Operation(L"waiting"));
    ASSERT_TRUE(CWorkerEngineImpl::Instance().IsConnected());

    // The partner restarted: its notifications would never come again on the old connection.
    m_partner->LoseConnection();
    ASSERT_TRUE(m_partner->WaitForInitialise(2));
    ASSERT_TRUE(CWorkerEngineImpl::Instance().WaitUntilConnected(120000));
    EXPECT_EQ(m_partner->UninitialiseCalls(), 1);
    const std::string text = events.ReadFile("events.log");
    EXPECT_NE(text.find("id=0xC0002EE6"), std::string::npos) << text;
    EXPECT_NE(text.find("restarting"), std::string::npos) << text;

    // The waiting restore kept its place: the new connection's report completes it.
    CompletionWaiter completions(m_request);
    m_partner->Post({Movie(L"waiting", 6)});
    ASSERT_TRUE(completions.WaitFor(1));
    EXPECT_TRUE(completions.Results()[0].second.IsOK());
}

TEST_F(SnipwellEngine, StopJoinsAndUninitialisesOnce)
{
    ASSERT_TRUE(StartEngine().IsOK());
    std::unique_ptr<CCorvaneOperation> operation(Operation(L"op"));
    CWorkerEngineImpl::Instance().Stop();
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsStarted());
    EXPECT_EQ(m_partner->UninitialiseCalls(), 1);
    CWorkerEngineImpl::Instance().Stop();
    EXPECT_EQ(m_partner->UninitialiseCalls(), 1);
    // A report after the stop reaches nobody; a new start connects again.
    ASSERT_TRUE(StartEngine().IsOK());
    ASSERT_TRUE(m_partner->WaitForInitialise(2));
}

TEST_F(SnipwellEngine, StopWhileThePartnerIsDownEndsTheRetries)
{
    m_partner->initialiseFailures = 1 << 30;
    CWorkerEngineImpl::Instance().SetRetryDelays(60000, 60000);
    ASSERT_TRUE(StartEngine().IsOK());
    ASSERT_TRUE(m_partner->WaitForInitialise(1));
    CWorkerEngineImpl::Instance().Stop();  // cuts the minute's pause short
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsStarted());
    EXPECT_EQ(m_partner->UninitialiseCalls(), 0);
}

}  // namespace
}  // namespace snipwelltest
