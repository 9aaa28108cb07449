// Completions of one transaction arriving on several threads at once (run under ThreadSanitizer).
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include "tests/support/FakeRequest.h"

namespace
{
// Each race is repeated 40 times so that a bad interleaving has many chances to show; kOperations
// is both the number of operations per transaction and the number of threads that complete them.
constexpr int kRounds = 40;
constexpr int kOperations = 8;

// Releases every waiting thread at once, so the completions really overlap.
class StartLine
{
public:
    // m_waiting starts at the number of threads expected. Each Arrive takes one off and spins
    // until the count reaches zero, so with 8 threads none goes on until the eighth has arrived.
    // The count is never reset, so a StartLine serves one race only.
    explicit StartLine(int threads) : m_waiting(threads) {}
    void Arrive()
    {
        m_waiting.fetch_sub(1);
        while (m_waiting.load() > 0)
            std::this_thread::yield();
    }

private:
    std::atomic<int> m_waiting;
};

// The request is declared before the transaction that holds its address, so the transaction is
// destroyed first. Round never deletes the raw operation pointers.
struct Round
{
    FakeRequest request;
    std::unique_ptr<FakeTransaction> transaction = std::make_unique<FakeTransaction>(&request);
    std::vector<FakeOperation*> operations;

    explicit Round(int count)
    {
        for (int i = 0; i < count; ++i)
            operations.push_back(new FakeOperation(transaction.get()));
    }
};

// The transaction is sealed before the race, so whichever completion comes last must be the only
// one to run the commit. It must call CommitMetadata and AdvancePipeline once, prepare and commit
// each operation once, and leave FilesCommitted at 8.
TEST(TransactionConcurrency, NThreadsCompletingNOperationsCommitOnce)
{
    for (int round = 0; round < kRounds; ++round)
    {
        Round r(kOperations);
        r.transaction->Seal();
        StartLine line(kOperations);
        std::vector<std::thread> threads;
        for (FakeOperation* op : r.operations)
            threads.emplace_back([&line, op] {
                line.Arrive();
                op->CompleteProcessing(CStatus());
            });
        for (std::thread& t : threads)
            t.join();

        ASSERT_EQ(1u, r.request.CountCalls("CommitMetadata"));
        ASSERT_EQ(1u, r.request.CountCalls("AdvancePipeline"));
        for (FakeOperation* op : r.operations)
        {
            ASSERT_EQ(1u, r.request.CountCalls("PrepareToCommit", op));
            ASSERT_EQ(1u, r.request.CountCalls("Commit", op));
        }
        ASSERT_EQ((DWORD)kOperations, r.transaction->FilesCommitted.load());
    }
}

TEST(TransactionConcurrency, SealRacingTheLastCompletionsCommitsOnce)
{
    for (int round = 0; round < kRounds; ++round)
    {
        Round r(kOperations);
        // The seal is the ninth thread on the start line, so it may come before, between or after
        // the last completions. The commit must still happen exactly once, with no Fail.
        StartLine line(kOperations + 1);
        std::vector<std::thread> threads;
        for (FakeOperation* op : r.operations)
            threads.emplace_back([&line, op] {
                line.Arrive();
                op->CompleteProcessing(CStatus());
            });
        threads.emplace_back([&] {
            line.Arrive();
            r.transaction->Seal();
        });
        for (std::thread& t : threads)
            t.join();

        ASSERT_EQ(1u, r.request.CountCalls("AdvancePipeline"));
        ASSERT_EQ((size_t)kOperations, r.request.CountCalls("Commit"));
        ASSERT_EQ(0u, r.request.CountCalls("Fail"));
    }
}

// The operations are made one at a time while another thread completes each one at once. After
// every existing operation has completed, the unsealed transaction must wait for the later ones
// and commit all 8 together only after the seal.
TEST(TransactionConcurrency, OperationsAddedWhileOthersCompleteNeverCommitPartly)
{
    for (int round = 0; round < kRounds; ++round)
    {
        FakeRequest request;
        auto transaction = std::make_unique<FakeTransaction>(&request);
        std::atomic<bool> added{false};
        std::vector<FakeOperation*> made(kOperations, nullptr);
        std::atomic<int> ready{0};

        // The stage adds operations one by one; a completion thread completes each as it appears.
        std::thread completer([&] {
            for (int i = 0; i < kOperations; ++i)
            {
                // ready is stored only after made[i] is assigned, so seeing ready > i means
                // made[i] is set before it is used.
                while (ready.load() <= i)
                    std::this_thread::yield();
                made[i]->CompleteProcessing(CStatus());
            }
        });
        for (int i = 0; i < kOperations; ++i)
        {
            made[i] = new FakeOperation(transaction.get());
            ready.store(i + 1);
        }
        added = true;
        // The seal comes after the last operation is made. Before it, any number of completed
        // operations must not start a commit.
        transaction->Seal();
        completer.join();

        ASSERT_EQ(1u, request.CountCalls("AdvancePipeline"));
        ASSERT_EQ((size_t)kOperations, request.CountCalls("PrepareToCommit"));
        ASSERT_EQ((size_t)kOperations, request.CountCalls("Commit"));
        EXPECT_TRUE(added.load());
    }
}

TEST(TransactionConcurrency, CommitAndRollbackNeverBothRun)
{
    int committed = 0, failed = 0;
    // The round count is doubled because either outcome is possible here, and both are counted.
    for (int round = 0; round < kRounds * 2; ++round)
    {
        Round r(kOperations);
        r.transaction->Seal();
        StartLine line(kOperations + 1);
        std::vector<std::thread> threads;
        for (FakeOperation* op : r.operations)
            threads.emplace_back([&line, op] {
                line.Arrive();
                op->CompleteProcessing(CStatus());
            });
        // A cancel completes one operation with a failure at the same time.
        threads.emplace_back([&] {
            line.Arrive();
            // Operation 0 gets two completions, its own success and this failure with code 1223,
            // racing each other and the other seven.
            r.operations[0]->CompleteProcessing(FakeFailure(1223));
        });
        for (std::thread& t : threads)
            t.join();

        const size_t commits = r.request.CountCalls("Commit");
        const size_t rollbacks = r.request.CountCalls("Rollback");
        const size_t advances = r.request.CountCalls("AdvancePipeline");
        const size_t fails = r.request.CountCalls("Fail");
        ASSERT_TRUE(commits == 0 || rollbacks == 0) << commits << " commits and " << rollbacks << " rollbacks";
        // Each round ends in exactly one of AdvancePipeline (commit) or Fail (rollback), never
        // both and never neither.
        ASSERT_EQ(1u, advances + fails);
        if (advances == 1)
        {
            ++committed;
            ASSERT_EQ((size_t)kOperations, commits);
        }
        else
        {
            ++failed;
            // On the failed path every operation is rolled back once, including those whose
            // completion succeeded.
            for (FakeOperation* op : r.operations)
                ASSERT_EQ(1u, r.request.CountCalls("Rollback", op));
        }
    }
    EXPECT_EQ(kRounds * 2, committed + failed);
}

// All 8 fail at once: Fail is called only once, each operation is rolled back once, and nothing
// reaches PrepareToCommit.
TEST(TransactionConcurrency, ConcurrentFailuresFailOnceAndRollBackEachOperationOnce)
{
    for (int round = 0; round < kRounds; ++round)
    {
        Round r(kOperations);
        r.transaction->Seal();
        StartLine line(kOperations);
        std::vector<std::thread> threads;
        for (FakeOperation* op : r.operations)
            threads.emplace_back([&line, op] {
                line.Arrive();
                op->CompleteProcessing(FakeFailure(1105));
            });
        for (std::thread& t : threads)
            t.join();

        ASSERT_EQ(1u, r.request.CountCalls("Fail"));
        for (FakeOperation* op : r.operations)
            ASSERT_EQ(1u, r.request.CountCalls("Rollback", op));
        ASSERT_EQ(0u, r.request.CountCalls("PrepareToCommit"));
    }
}

// A worker completes one operation's transfer while another operation's failure, on another
// worker, rolls the transaction back: the rollback of the first waits for its Complete (the two
// once freed the same transfer buffers).
TEST(TransactionConcurrency, ARollbackNeverMeetsTheSameOperationsComplete)
{
    Round r(2);
    r.transaction->Seal();
    FakeOperation* completing = r.operations[0];
    std::atomic<bool> inComplete{false}, rolledBackInside{false}, rollbackStarted{false};
    // onComplete stays inside for up to 200 × 10 ms (2 s), or until a rollback of this operation
    // starts. A rollback that begins while inComplete is still true sets rolledBackInside.
    completing->onComplete = [&] {
        inComplete = true;
        // Room for the other worker's rollback to arrive (it must wait for this to end).
        for (int i = 0; i < 200 && !rollbackStarted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        inComplete = false;
    };
    completing->onRollback = [&] {
        rollbackStarted = true;
        if (inComplete)
            rolledBackInside = true;
    };
    // The worker is inside CompleteTransfer once inComplete is seen. Only then does operation 1
    // fail, so its rollback reaches the completing operation while that operation is inside
    // Complete.
    std::thread worker([&] { completing->CompleteTransfer().Ignored(); });
    while (!inComplete)
        std::this_thread::yield();
    r.operations[1]->CompleteProcessing(FakeFailure(1105)).Ignored();
    worker.join();
    // This processing completion comes after the transaction has already failed, so it must not
    // add a second rollback or a second Fail.
    completing->CompleteProcessing().Ignored();
    EXPECT_FALSE(rolledBackInside);
    EXPECT_EQ(1u, r.request.CountCalls("Rollback", completing));
    EXPECT_EQ(1u, r.request.CountCalls("Fail"));
}

TEST(TransactionConcurrency, ReleaseWaitsForCompletionWorkInProgress)
{
    // A late completion cleans up while the job's failure releases the transaction on another
    // thread: the release waits for that work instead of deleting the operation under it.
    for (int round = 0; round < kRounds; ++round)
    {
        FakeRequest request;
        auto transaction = std::make_unique<FakeTransaction>(&request);
        auto* first = new FakeOperation(transaction.get());
        transaction->Seal();
        // The transaction has already failed and rolled back before the late operation is added.
        first->CompleteProcessing(FakeFailure(1105));  // the transaction has failed
        // Added after the failure (a misbehaving plug-in): its completion cleans up on its own.
        auto* late = new FakeOperation(transaction.get());
        std::atomic<bool> inRollback{false};
        // The yield in onRollback widens the window in which the late operation's own cleanup is
        // running.
        late->onRollback = [&] {
            inRollback = true;
            std::this_thread::yield();
        };
        std::thread worker([&] { late->CompleteProcessing(CStatus()); });
        while (!inRollback.load())
            std::this_thread::yield();
        // The transaction is released while the late operation's rollback may still be running on
        // the worker. The release has to wait for that work, which the later count of exactly one
        // rollback checks.
        transaction.reset();
        worker.join();
        ASSERT_EQ(1u, request.CountCalls("Rollback", late));
        ASSERT_EQ(1u, request.CountCalls("Fail"));
    }
}
}  // namespace
