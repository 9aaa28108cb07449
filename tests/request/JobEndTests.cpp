// A failed job shows its end (a Fault to status queries, Complete in the job list) only once its
// undo is over: the rollback of what it registered and the release of its server plug-in, whose
// operations go with it (and the archive folders they made). Each case fails a job one way and
// holds one undo step; status queries meanwhile must see a job still working.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "tests/support/TestGate.h"
#include "tests/request/RequestTestSupport.h"

namespace
{


enum class Failure
{
    StepAfterRegistering,  // the plug-in's step registers files, then fails (a clip's missing media)
    Transfer,              // a transfer ends with a failure
    Start,                 // an operation cannot be started
    Redispatch,            // an operation cannot move to its next step
    CancelWhileWaiting,    // a cancel while files run and others wait for their turn
    CancelDuringStep,      // a cancel while the plug-in's step still registers files
};

enum class Held
{
    Rollback,  // the rollback of the job's first operation
    Release,   // the plug-in's Terminate, before it deletes its transaction
};

struct EndCase
{
    const char* name;
    Failure failure;
    Held held;
    DWORD event;  // of the Fault the job ends with
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

// What the job's undo has done so far.
struct Undo
{
    Held held = Held::Release;
    TestGate gate;
    std::atomic<int> rollbacks{0};
    std::atomic<bool> released{false};
    std::atomic<int> started{0};
};

class HeldOperation : public CTransaction::COperation
{
public:
    HeldOperation(CTransaction* transaction, const std::wstring& name, Failure failure, Undo& undo)
        : COperation(transaction, Archive, name.c_str(), name.c_str(), nullptr, L"local"),
          m_failure(failure),
          m_undo(undo)
    {
    }
    CStatus Start() override
    {
        m_undo.started.fetch_add(1);
        switch (m_failure)
        {
        case Failure::Start: return ScriptedFailure();
        case Failure::CancelWhileWaiting: return CStatus();  // runs until cancelled
        case Failure::Transfer: return CompletionCallback(this, ScriptedFailure());
        default: return CompletionCallback(this, CStatus());
        }
    }
    CStatus Suspend() override { return CStatus(); }
    CStatus Resume() override { return CStatus(); }
    CStatus Stop() override { return CStatus(); }
    CStatus Complete() override { return CStatus(); }
    CStatus PrepareToCommit() override { return CStatus(); }
    CStatus Commit() override { return CStatus(); }
    CStatus Rollback() override
    {
        if (m_undo.held == Held::Rollback && m_undo.rollbacks.load() == 0)
            m_undo.gate.Pass();
        m_undo.rollbacks.fetch_add(1);
        return CStatus();
    }
    bool RedispatchRequired() override { return m_failure == Failure::Redispatch; }
    CStatus Redispatch() override { return ScriptedFailure(); }

private:
    const Failure m_failure;
    Undo& m_undo;
};

const char* kRestore =
    "<Request><Restore Priority=\"1\" ArchivePath=\"News\" ServerID=\"Video\" ServerPath=\"/m\">"
    "<FileName>a.mxf</FileName></Restore></Request>";

class FailedJobEnd : public ::testing::TestWithParam<EndCase>
{
protected:
    void SetUp() override
    {
        TestHome::Get().WriteDocument("Haulwicks.xml",
                                      "<HaulwickList><Haulwick ID=\"Video\" DLL=\"ScriptedServer\"/></HaulwickList>");
        server = PluginJournalOf("ScriptedServer.so");
        server->Reset();
        undo.held = GetParam().held;
        server->hooks["PreProcessRestore"] = [this](PluginHookArgs& args) { Step(args); };
        server->hooks["Terminate"] = [this](PluginHookArgs& args) {
            std::unique_ptr<TestTransaction> transaction;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                transaction = std::move(m_transactions[args.instance]);
            }
            if (undo.held == Held::Release)
                undo.gate.Pass();
            // The plug-in's transaction goes, and with it every operation it still holds.
            transaction.reset();
            undo.released.store(true);
        };
    }
    void TearDown() override
    {
        undo.gate.Open();
        stepGate.Open();
        engine.reset();
        server->Reset();
    }

    // The plug-in's step: registers its files as the case says.
    void Step(PluginHookArgs& args)
    {
        const Failure failure = GetParam().failure;
        TestTransaction* transaction = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_transactions[args.instance] = std::make_unique<TestTransaction>(args.request);
            transaction = m_transactions[args.instance].get();
        }
        const int files = failure == Failure::CancelWhileWaiting ? 3 : failure == Failure::CancelDuringStep ? 1 : 2;
        CStatus status;
        for (int i = 0; status.IsOK() && i < files; ++i)
            status = Register(*args.request, *transaction, i);
        if (status.IsOK() && failure == Failure::CancelDuringStep)
        {
            // The step goes on once the test has cancelled: its next file is refused.
            stepGate.Pass();
            status = Register(*args.request, *transaction, files);
        }
        if (status.IsOK() && failure == Failure::StepAfterRegistering)
            status = ScriptedFailure();
        *args.status = status;
    }
    CStatus Register(CRequest& request, TestTransaction& transaction, int i)
    {
        auto* operation = new HeldOperation(&transaction, L"f" + std::to_wstring(i), GetParam().failure, undo);
        CStatus status = request.AddOperation(false, operation);
        if (!status.IsOK())
            delete operation;  // refused: nobody else holds it
        return status;
    }

    std::shared_ptr<ScriptedRequest> Submit(const char* xml, int ownOperations)
    {
        auto request = std::make_shared<ScriptedRequest>(engine->engine.get());
        request->ownOperations = ownOperations;
        CStatus status = request->LoadRequest(xml, strlen(xml));
        EXPECT_TRUE(status.IsOK()) << Describe(status);
        CResponse submission;
        status = (*engine)->SubmitRequest(request, submission);
        EXPECT_TRUE(status.IsOK()) << Describe(status);
        return request;
    }

    // The job's state in the job list.
    std::wstring ListedState(const std::wstring& jobID)
    {
        std::wstring id, state;
        do
            (*engine)->GetNextJob(id, state);
        while (!id.empty() && id != jobID);
        return state;
    }

    PluginJournal* server = nullptr;
    Undo undo;
    TestGate stepGate;
    std::unique_ptr<TestEngine> engine;
    std::mutex m_lock;
    std::map<int, std::unique_ptr<TestTransaction>> m_transactions;
};

TEST_P(FailedJobEnd, ShowsItsFaultOnlyOnceItsUndoIsDone)
{
    const EndCase& c = GetParam();
    engine = std::make_unique<TestEngine>();
    // A job done at once first: the pool then has a second worker for completions while a
    // step waits.
    Submit(kRestore, 0);
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 1; }));

    // The request class itself: its own work runs through the scripted server plug-in.
    auto request = std::make_shared<CXMLRequest>(engine->engine.get(), nullptr);
    ASSERT_TRUE(request->LoadRequest(kRestore, strlen(kRestore)).IsOK());
    CResponse submission;
    ASSERT_TRUE((*engine)->SubmitRequest(request, submission).IsOK());
    const std::wstring jobID = request->GetJobID();

    if (c.failure == Failure::CancelWhileWaiting)
    {
        // Two files run (MaxRunningOperations), the third waits for its turn.
        ASSERT_TRUE(WaitFor([&] { return undo.started.load() == 2; }));
        EXPECT_TRUE(request->Cancel().IsOK());
    }
    if (c.failure == Failure::CancelDuringStep)
    {
        ASSERT_TRUE(stepGate.WaitReached());
        EXPECT_TRUE(request->Cancel().IsOK());
        stepGate.Open();
    }

    ASSERT_TRUE(undo.gate.WaitReached()) << "the undo step was never reached";
    // Held in its undo: every status query sees a job still at work.
    for (int query = 0; query < 3; ++query)
    {
        CResponse& response = request->RefreshResponse();
        EXPECT_FALSE(response.IsFinal());
        Reply reply(Narrow(response.GetText()));
        EXPECT_EQ(reply.root, L"Response") << reply.text;
        EXPECT_EQ(reply.Text("State"), L"Working") << reply.text;
        EXPECT_EQ(ListedState(jobID), L"Working");
    }
    EXPECT_FALSE(undo.released.load());

    undo.gate.Open();
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 2; }));
    EXPECT_TRUE(undo.released.load());
    EXPECT_GE(undo.rollbacks.load(), 1);
    CResponse& response = request->RefreshResponse();
    EXPECT_TRUE(response.IsFinal());
    Reply reply(Narrow(response.GetText()));
    EXPECT_EQ(reply.root, L"Fault") << reply.text;
    EXPECT_EQ(EventOf(response.GetResult()), c.event) << Describe(response.GetResult());
    EXPECT_EQ(ListedState(jobID), L"Complete");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FailedJobEnd,
    ::testing::Values(EndCase{"StepFailsAfterRegisteringRollbackHeld", Failure::StepAfterRegistering, Held::Rollback,
                              0xC0000BB8},
                      EndCase{"StepFailsAfterRegisteringReleaseHeld", Failure::StepAfterRegistering, Held::Release,
                              0xC0000BB8},
                      EndCase{"TransferFails", Failure::Transfer, Held::Release, 0xC0000BB8},
                      EndCase{"StartFails", Failure::Start, Held::Release, 0xC0000BB8},
                      EndCase{"RedispatchFails", Failure::Redispatch, Held::Release, 0xC0000BB8},
                      EndCase{"CancelWhileFilesWait", Failure::CancelWhileWaiting, Held::Release, 0xC000177C},
                      EndCase{"CancelDuringTheStepRollbackHeld", Failure::CancelDuringStep, Held::Rollback,
                              0xC000177C},
                      EndCase{"CancelDuringTheStepReleaseHeld", Failure::CancelDuringStep, Held::Release,
                              0xC000177C}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
