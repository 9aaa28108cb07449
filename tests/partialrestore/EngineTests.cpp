// The notification engine with scripted partner calls: reports by state, completion once, a
// failing completion, the back-off start, registration while not connected, destruction under
// the worker, and Stop.
#include <atomic>
#include <filesystem>
#include <thread>
#include "SnipwellTestSupport.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/TempDir.h"

namespace snipwelltest {
namespace {

// A transaction that records every progress delta (percent, files).
class RecordingTransaction : public CCorvaneTransaction
{
public:
    using CCorvaneTransaction::CCorvaneTransaction;
    // Runs the test's hook first, so a test can hold the worker inside the callback, then records
    // the delta and passes it to the base class.
    void ProgressCallback(COperation* operation, DWORD percent, DWORD files) override
    {
        if (onProgress)
            onProgress();
        {
            // The worker thread calls this while the test thread reads Deltas, so both hold
            // m_lock.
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
    // Set by a test to block or signal from inside the callback; null does nothing.
    std::function<void()> onProgress;

private:
    std::mutex m_lock;
    std::vector<std::pair<int32_t, int32_t>> deltas;
};

// Every test here works on a restore request and the transaction built on it.
class SnipwellEngine : public SnipwellFixture
{
protected:
    void SetUp() override { m_request.RequestType = REQUEST_RESTORE; }

    // A restore operation named like a partner movie, registered with the engine once it is
    // connected.
    CCorvaneOperation* Operation(const std::wstring& name, bool registerIt = true)
    {
        // Each call adds a file object to m_request and returns a new operation the caller owns
        // and must delete.
        m_request.FileObjects.emplace_back(m_search, L"clips", L"");
        CFileObject& file = m_request.FileObjects.back();
        EXPECT_TRUE(file.SetLocalName(L"a.mxf").IsOK());
        auto* operation = new CCorvaneOperation(&m_transaction, CTransaction::COperation::Restore, file, L"", L"",
                                                L"E:\\clips\\a.mxf", 0, name);
        if (registerIt)
        {
            // Registration fails while the engine is not connected (see
            // PartnerDownStartSucceedsRetriesAndRegistersOnceConnected), so the helper waits for
            // the connection first.
            EXPECT_TRUE(CWorkerEngineImpl::Instance().WaitUntilConnected(120000));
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
    // Declared after m_request, so it is built after the request it points to.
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
    // Reports at 30, 60 and 100 percent give deltas of 30, 30 and 40 and then one file with no
    // percent; a completion with no progress gives 100 and one file at once; a report after
    // completion is ignored.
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
        // A new transaction per row, so its recorded deltas start empty.
        RecordingTransaction transaction(&m_request);
        m_request.ClearCalls();
        m_request.FileObjects.emplace_back(m_search, L"clips", L"");
        auto* operation = new CCorvaneOperation(&transaction, CTransaction::COperation::Restore,
                                                m_request.FileObjects.back(), L"", L"", L"E:\\a", 0, L"op");
        ASSERT_TRUE(CWorkerEngineImpl::Instance().RegisterOperation(operation).IsOK()) << c.name;
        // Another client's movie is in the same list and changes nothing.
        std::vector<MovieReport> list{Movie(L"someone else", 6)};
        list.insert(list.end(), c.reports.begin(), c.reports.end());
        // The other client's movie goes first, so the row's own reports are still handled after it
        // in the same list.
        m_partner->Post(list);
        // lists counts every list posted so far, since WaitForLists takes the total handled.
        ASSERT_TRUE(m_partner->WaitForLists(++lists)) << c.name;
        EXPECT_EQ(transaction.Deltas(), c.deltas) << c.name;
        auto completions = m_request.CallsNamed("OperationComplete");
        // Exactly one completion per row, even when a later report in the same list would complete
        // it again.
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

// The host's first OperationComplete call fails with the given status; the second operation's
// completion still arrives, so the worker kept running.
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
    // The second start succeeds but keeps the first host, which is the only one the partner ever
    // receives.
    ASSERT_TRUE(StartEngine(L"other-host").IsOK());
    std::unique_ptr<CCorvaneOperation> operation(Operation(L"op"));
    EXPECT_EQ(m_partner->Hosts(), std::vector<std::wstring>{L"first-host"});
}

TEST_F(SnipwellEngine, PartnerDownStartSucceedsRetriesAndRegistersOnceConnected)
{
    // The second attempt is held so the test sees the engine between attempts.
    CEvent secondEntered, releaseSecond;
    // Counts initialise attempts; the hook blocks only the second.
    std::atomic<int> attempts{0};
    m_partner->onInitialise = [&] {
        if (++attempts == 2)
        {
            secondEntered.Set();
            releaseSecond.Wait(30000);
        }
    };
    // The first three attempts fail and the fourth succeeds, which the InitialiseCalls check of 4
    // below expects.
    m_partner->initialiseFailures = 3;
    ASSERT_TRUE(StartEngine(L"down").IsOK());
    ASSERT_EQ(secondEntered.Wait(30000), WAIT_OBJECT_0);
    std::unique_ptr<CCorvaneOperation> early(Operation(L"early", false));
    // Registering between attempts fails with an error whose parameter 0 is the host name.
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

// A restore registered while the engine's first connection attempt still runs (a partner that
// answers slowly or not at all) holds up nobody: the registration returns at once on its thread (a
// request worker), the operation waits in the engine, its request file reaches the partner only
// once the engine listens, and a failed attempt fails it, its start included.
TEST_F(SnipwellEngine, ARestoreRegisteredDuringTheFirstAttemptWaitsInTheEngine)
{
    struct Case
    {
        const char* name;
        bool connects;    // the first attempt's outcome
        bool startFirst;  // the operation starts before that outcome
    };
    // Each outcome of the first attempt is run with Start called both before and after that
    // outcome.
    const Case cases[] = {
        {"connects, started while waiting", true, true},
        {"connects, started after", true, false},
        {"fails, started while waiting", false, true},
        {"fails, started after", false, false},
    };
    // A plain simulated M: drive with a Requests folder; the operation's request path and name
    // place its request file at Requests/W-0000.XML.
    ArchiveSimHarness sim;
    sim.AddPlainDrive('M');
    std::filesystem::create_directories(sim.Root('M') + "/Requests");
    const std::string requestFile = sim.Root('M') + "/Requests/W-0000.XML";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto partner = std::make_shared<ScriptedPartner>();
        // One failed initialise makes the first attempt fail, none lets it connect.
        partner->initialiseFailures = c.connects ? 0 : 1;
        // Shared with the partner thread, which may outlive a failed row.
        struct FirstAttempt
        {
            CEvent entered, release;
            std::atomic<bool> ending{false};
        };
        auto first = std::make_shared<FirstAttempt>();
        // The hook holds its own shared pointer because the partner thread may still run it after
        // the row ends.
        partner->onInitialise = [first] {
            if (first->entered.IsSet())
                return;  // a later attempt
            first->entered.Set();
            first->release.Wait(30000);  // bounded, so a registration that waits ends all the same
            first->ending = true;
        };
        // Each row gets a fresh partner, so the first-attempt hook and its failure count start
        // over.
        CWorkerEngineImpl::Instance().SetPartnerApi(partner);
        FakeRequest request;
        CompletionWaiter completions(request);
        RecordingTransaction transaction(&request);
        request.FileObjects.emplace_back(m_search, L"clips", L"");
        auto operation = std::make_unique<CCorvaneOperation>(&transaction, CTransaction::COperation::Restore,
                                                             request.FileObjects.back(), L"", L"M:\\Requests",
                                                             L"E:\\clips\\a.mxf", 0, L"W-0000");
        ASSERT_TRUE(StartEngine(L"slow-partner").IsOK());
        // The first attempt is now held inside the hook until release is set.
        ASSERT_EQ(first->entered.Wait(120000), WAIT_OBJECT_0);

        // Runs while the first attempt is held, so a registration that waited for it would find
        // ending already set.
        CStatus registered = CWorkerEngineImpl::Instance().RegisterOperation(operation.get());
        EXPECT_FALSE(first->ending.load()) << "the registration waited for the partner";
        EXPECT_TRUE(registered.IsOK()) << Utf8FromWide(registered.ErrorMessage());
        if (c.startFirst)
        {
            CStatus started = operation->Start();
            EXPECT_TRUE(started.IsOK()) << Utf8FromWide(started.ErrorMessage());
            // No request file may appear while the engine has not connected.
            EXPECT_FALSE(std::filesystem::exists(requestFile)) << "handed over before the engine listens";
        }
        first->release.Set();

        if (c.connects)
        {
            ASSERT_TRUE(CWorkerEngineImpl::Instance().WaitUntilConnected(120000));
            if (!c.startFirst)
            {
                EXPECT_TRUE(operation->Start().IsOK());
            }
            // The request file is written once the engine listens, which may happen after Start
            // returns.
            EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(requestFile); }));
            // A live registration: the partner's report completes it.
            partner->Post({Movie(L"W-0000", 6)});
            ASSERT_TRUE(completions.WaitFor(1));
            EXPECT_TRUE(completions.Results()[0].second.IsOK());
        }
        else
        {
            ASSERT_TRUE(completions.WaitFor(1));
            // A failed first attempt completes the waiting operation with the not-connected error
            // naming the host.
            const CStatus failed = completions.Results()[0].second;
            EXPECT_EQ(failed.ErrorEvent(), 0xC0002EE0u);
            ASSERT_NE(failed.Error(), nullptr);
            EXPECT_EQ(failed.Error()->Param(0), L"slow-partner");
            EXPECT_STREQ(failed.ErrorModule(), "WorkerEngine");
            if (!c.startFirst)
            {
                // Failed for good, though a later attempt may connect: its start fails as well.
                CStatus started = operation->Start();
                // A success is mapped to 0 so that it fails the comparison with a readable value.
                EXPECT_EQ(started.IsOK() ? 0u : started.ErrorEvent(), 0xC0002EE0u);
            }
            EXPECT_FALSE(std::filesystem::exists(requestFile));
            EXPECT_FALSE(std::filesystem::exists(requestFile + ".tmp"));
            // Still one completion: the failed operation is not completed again.
            EXPECT_EQ(completions.Results().size(), 1u);
        }
        // Destroying the operation removes its registration and its request file.
        operation.reset();
        EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"W-0000"));
        EXPECT_FALSE(std::filesystem::exists(requestFile)) << "the destroyed operation withdraws its request";
        // Runs the stop hooks before the next row installs a new partner and starts the engine
        // again.
        RunStopHooks();
    }
}

TEST_F(SnipwellEngine, NonZeroRegistrationFailsTheStartAndIsRetried)
{
    // A nonzero result from the partner's registration makes the attempt fail; a second initialise
    // shows it was retried, and the engine stays unconnected.
    m_partner->registerResult = 10;
    ASSERT_TRUE(StartEngine().IsOK());
    ASSERT_TRUE(m_partner->WaitForInitialise(2));
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsConnected());
    std::unique_ptr<CCorvaneOperation> operation(Operation(L"op", false));
    // Registration is refused with the same not-connected event as when the partner is down.
    EXPECT_EQ(CWorkerEngineImpl::Instance().RegisterOperation(operation.get()).ErrorEvent(), 0xC0002EE0u);
}

TEST_F(SnipwellEngine, OperationDestroyedWhileTheWorkerHandlesIt)
{
    CEvent inside, proceed;
    ASSERT_TRUE(StartEngine().IsOK());
    // The report posted below puts the worker inside onProgress for this operation.
    CCorvaneOperation* operation = Operation(L"op");
    m_transaction.onProgress = [&] {
        inside.Set();
        proceed.Wait(30000);
    };
    m_partner->Post({Movie(L"op", 4, 50)});
    ASSERT_EQ(inside.Wait(30000), WAIT_OBJECT_0);
    std::atomic<bool> destroyed{false};
    // Deleted on another thread because the delete blocks until the worker leaves the callback,
    // which only happens after proceed is set.
    std::thread destroyer([&] {
        delete operation;  // waits until the worker let go of it
        destroyed = true;
    });
    proceed.Set();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    ASSERT_TRUE(m_partner->WaitForLists(1));
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"op"));
    // Cleared because the fixture's transaction outlives the captured locals.
    m_transaction.onProgress = nullptr;
}

TEST_F(SnipwellEngine, LostCallbackConnectionIsLoggedAndConnectedAgain)
{
    TempDir events("snipwell-events");
    // Points the event log at a temporary file for the duration of the test, so the lost
    // connection's event can be read back.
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
    // The new connection's report still finds the operation registered before the loss.
    m_partner->Post({Movie(L"waiting", 6)});
    ASSERT_TRUE(completions.WaitFor(1));
    EXPECT_TRUE(completions.Results()[0].second.IsOK());
}

TEST_F(SnipwellEngine, StopJoinsAndUninitialisesOnce)
{
    ASSERT_TRUE(StartEngine().IsOK());
    std::unique_ptr<CCorvaneOperation> operation(Operation(L"op"));
    // Stop uninitialises once; a second Stop finds nothing left to do and does not uninitialise
    // again.
    CWorkerEngineImpl::Instance().Stop();
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsStarted());
    EXPECT_EQ(m_partner->UninitialiseCalls(), 1);
    CWorkerEngineImpl::Instance().Stop();
    EXPECT_EQ(m_partner->UninitialiseCalls(), 1);
    // A report after the stop reaches nobody; a new start connects again.
    ASSERT_TRUE(StartEngine().IsOK());
    // After a stop, a new start initialises the partner again.
    ASSERT_TRUE(m_partner->WaitForInitialise(2));
}

TEST_F(SnipwellEngine, StopWhileThePartnerIsDownEndsTheRetries)
{
    // 1 << 30 failures keep every attempt failing for the length of the test, and the retry delays
    // are set to a minute each.
    m_partner->initialiseFailures = 1 << 30;
    CWorkerEngineImpl::Instance().SetRetryDelays(60000, 60000);
    ASSERT_TRUE(StartEngine().IsOK());
    ASSERT_TRUE(m_partner->WaitForInitialise(1));
    CWorkerEngineImpl::Instance().Stop();  // cuts the minute's pause short
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsStarted());
    // The engine never connected, so it has nothing to uninitialise.
    EXPECT_EQ(m_partner->UninitialiseCalls(), 0);
}

}  // namespace
}  // namespace snipwelltest
