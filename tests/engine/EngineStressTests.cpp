// Many submitters, fake transfer threads and status queries at once: every request finishes
// exactly once, at most one operation runs per volume and at most MaxRunningOperations in all,
// and nothing is left after Stop. Built for the ThreadSanitizer run as well.
#include <gtest/gtest.h>
#include <condition_variable>
#include <deque>
#include <map>
#include "tests/engine/EngineDoubles.h"

namespace
{
// 8 submitters × 500 give 4000 requests, and each submitter has at most 16 of them in the engine
// at once.
constexpr int SUBMITTERS = 8;
constexpr int REQUESTS_PER_SUBMITTER = 500;
constexpr int OUTSTANDING_PER_SUBMITTER = 16;
// Passed to the engine as MaxRunningOperations, and checked against the Monitor's highest total
// afterwards.
constexpr ULONG MAX_RUNNING = 3;
constexpr int TRANSFER_THREADS = 4;
// Operations get a volume from 0 to 4; volume 0 means no position is set and no per-volume count
// is kept.
constexpr ULONGLONG VOLUMES = 4;

// What the running transfers look like at any moment.
class Monitor
{
public:
    // Called when a transfer becomes Running, with the transfer's lock held; the maxima record the
    // highest counts ever reached.
    void Enter(ULONGLONG volume)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_maxTotal = std::max(m_maxTotal, ++m_total);
        if (volume)
            m_maxPerVolume = std::max(m_maxPerVolume, ++m_perVolume[volume]);
    }
    // Each Enter is matched by exactly one Leave, on completion, on a halt or on deletion, so
    // Total returns to 0 when nothing runs.
    void Leave(ULONGLONG volume)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_total;
        if (volume)
            --m_perVolume[volume];
    }
    int MaxTotal()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_maxTotal;
    }
    int MaxPerVolume()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_maxPerVolume;
    }
    int Total()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_total;
    }

private:
    std::mutex m_lock;
    int m_total = 0, m_maxTotal = 0, m_maxPerVolume = 0;
    // Per-volume counts of transfers now running; entries stay in the map at zero after their
    // transfers leave.
    std::map<ULONGLONG, int> m_perVolume;
};

// One transfer as its thread sees it; outlives the operation, which may be deleted meanwhile.
struct Transfer
{
    enum State
    {
        Idle,
        Running,
        Suspended,
        Done,
        Stopped
    };
    std::mutex lock;
    State state = Idle;
    // Cleared by the operation's destructor under lock, so a pool thread that pops the transfer
    // later skips it.
    CTransaction::COperation* operation = nullptr;  // null once the operation is deleted
    ULONGLONG volume = 0;
    bool fails = false;
};

// Fixed threads that complete posted transfers after a short random delay, standing in for the
// engine's transport.
class TransferPool
{
public:
    TransferPool(Monitor& monitor) : m_monitor(monitor)
    {
        for (int i = 0; i < TRANSFER_THREADS; ++i)
            m_threads.emplace_back([this, i] { Run(i); });
    }
    ~TransferPool()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Threads check m_stop before the queue, so transfers still queued at destruction are
            // dropped without completing.
            m_stop = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }
    void Post(const std::shared_ptr<Transfer>& transfer)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_queue.push_back(transfer);
        }
        m_wake.notify_one();
    }
    Monitor& GetMonitor() { return m_monitor; }

private:
    void Run(int index)
    {
        unsigned spin = index;
        for (;;)
        {
            std::shared_ptr<Transfer> transfer;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                if (m_stop)
                    return;
                transfer = m_queue.front();
                m_queue.pop_front();
            }
            // A little work, so that suspensions and stops meet running transfers.
            spin = spin * 1103515245 + 12345;
            // A linear congruential step picks a delay of 0 to 199 microseconds per transfer.
            std::this_thread::sleep_for(std::chrono::microseconds((spin >> 16) % 200));
            std::lock_guard<std::mutex> lock(transfer->lock);
            // A transfer that was suspended, stopped or deleted while queued is not completed; a
            // resumed one is posted again by Run.
            if (!transfer->operation || transfer->state != Transfer::Running)
                continue;
            transfer->state = Transfer::Done;
            // Leave comes before the callback, so the engine may start the next operation on this
            // volume without exceeding the counts.
            m_monitor.Leave(transfer->volume);
            CStatus result = transfer->fails ? FakeFailure(ERROR_WRITE_FAULT) : CStatus();
            // The transfer's lock stays held during the callback, so the operation's destructor on
            // another thread waits until the callback has returned.
            CTransaction::COperation::CompletionCallback(transfer->operation, result);
        }
    }

    Monitor& m_monitor;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Transfer>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

class TransferOperation : public FakeOperation
{
public:
    TransferOperation(FakeTransaction* transaction, TransferPool& pool, ULONGLONG volume, DWORD key, bool fails)
        : FakeOperation(transaction), m_pool(pool), m_transfer(std::make_shared<Transfer>())
    {
        // Only operations with a nonzero volume get a position; the key comes from the test as a
        // number from 0 to 999.
        if (volume)
            SetPosition(volume, key, 0, 0, 0);
        m_transfer->operation = this;
        m_transfer->volume = volume;
        m_transfer->fails = fails;
    }
    ~TransferOperation() override
    {
        std::lock_guard<std::mutex> lock(m_transfer->lock);
        // Deleting a running operation counts as leaving, so Total still returns to 0 even when
        // the engine never halts it.
        if (m_transfer->state == Transfer::Running)
            m_pool.GetMonitor().Leave(m_transfer->volume);
        m_transfer->operation = nullptr;
        m_transfer->state = Transfer::Stopped;
    }
    CStatus Start() override { return Run(); }
    CStatus Resume() override { return Run(); }
    CStatus Suspend() override { return Halt(Transfer::Suspended); }
    CStatus Stop() override { return Halt(Transfer::Stopped); }

private:
    CStatus Run()
    {
        {
            std::lock_guard<std::mutex> lock(m_transfer->lock);
            // Start or Resume on a running or finished transfer does nothing. A suspended, stopped
            // or idle one enters the Monitor and is posted to the pool again.
            if (m_transfer->state == Transfer::Running || m_transfer->state == Transfer::Done)
                return CStatus();
            m_transfer->state = Transfer::Running;
            m_pool.GetMonitor().Enter(m_transfer->volume);
        }
        m_pool.Post(m_transfer);
        return CStatus();
    }
    CStatus Halt(Transfer::State to)
    {
        std::lock_guard<std::mutex> lock(m_transfer->lock);
        if (m_transfer->state == Transfer::Running)
        {
            m_pool.GetMonitor().Leave(m_transfer->volume);
            m_transfer->state = to;
        }
        else if (m_transfer->state != Transfer::Done)
            m_transfer->state = to;
        return CStatus();
    }

    TransferPool& m_pool;
    std::shared_ptr<Transfer> m_transfer;
};

// What happened to one request; kept by the test after the engine has deleted the request.
struct Outcome
{
    // Held by shared_ptr in the test's vector, so the counts can be checked after the engine has
    // deleted the request.
    bool isJob = false;
    std::atomic<int> finishes{0};
    std::atomic<int> releases{0};
    std::atomic<int> destroyed{0};
    int submitter = 0;
};

struct Progress
{
    std::atomic<int> finished{0};
    std::atomic<int> outstanding[SUBMITTERS] = {};
    std::mutex lock;
    std::condition_variable changed;

    void Done(int submitter)
    {
        finished.fetch_add(1);
        {
            std::lock_guard<std::mutex> guard(lock);
            // The decrement happens under the lock, so a WaitRoom predicate check cannot miss the
            // notify that follows.
            outstanding[submitter].fetch_sub(1);
        }
        changed.notify_all();
    }
    void WaitRoom(int submitter)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Blocks the submitter while 16 of its requests are in the engine.
        changed.wait(guard, [&] { return outstanding[submitter].load() < OUTSTANDING_PER_SUBMITTER; });
    }
    bool WaitAll(int total, int seconds)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits at most the given seconds for every request to finish; false when some never did.
        return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return finished.load() == total; });
    }
};

class StressRequest : public EngineRequest
{
public:
    StressRequest(CRequestEngine& engine, const std::wstring& jobID, const std::wstring& externalID, LONG priority,
                  const std::shared_ptr<Outcome>& outcome, Progress& progress)
        : EngineRequest(engine, jobID, externalID, priority), m_outcome(outcome), m_progress(progress)
    {
        // ReleasePlugins then deletes the request's transactions and their operations, so the
        // engine must not touch them afterwards.
        releaseDestroysTransactions = true;
        // A reported result counts as a finish as well as OnJobComplete does; the test expects one
        // finish per request.
        onReportResult = [this](CResponse&) {
            Finished();
            return CStatus();
        };
    }
    ~StressRequest() override { m_outcome->destroyed.fetch_add(1); }
    CStatus OnJobComplete() override
    {
        Finished();
        return FakeRequest::OnJobComplete();
    }
    void ReleasePlugins() override
    {
        m_outcome->releases.fetch_add(1);
        EngineRequest::ReleasePlugins();
    }

private:
    void Finished()
    {
        // Only the first finish updates Progress, so a duplicate leaves the counts sane and is
        // caught only by the finishes assertion.
        if (m_outcome->finishes.fetch_add(1) == 0)
            m_progress.Done(m_outcome->submitter);
    }
    std::shared_ptr<Outcome> m_outcome;
    Progress& m_progress;
};
}  // namespace

TEST(EngineStress, EveryRequestFinishesOnceWithinTheVolumeAndRunningCaps)
{
    Monitor monitor;
    Progress progress;
    // One slot per request, indexed by submitter × 500 + its number; every slot is filled before
    // its request is submitted.
    std::vector<std::shared_ptr<Outcome>> outcomes(SUBMITTERS * REQUESTS_PER_SUBMITTER);
    {
        TransferPool pool(monitor);
        FakeArchiveClient client;
        TestEngine engine(client);
        // Six request threads, a running cap of three operations, and 40 completed requests kept
        // for the queries.
        ASSERT_TRUE(ConfigureEngine(engine, L"MaxRequestThreads=\"6\" MaxRunningOperations=\"" +
                                                std::to_wstring(MAX_RUNNING) + L"\" CompletedRequestsToKeep=\"40\"")
                        .IsOK());
        std::atomic<bool> submitting{true};
        std::atomic<int> refusals{0};

        // Status queries and job listings run all the while.
        std::thread querier([&] {
            unsigned seed = 7;
            while (submitting.load())
            {
                std::wstring jobID, state;
                int listed = 0;
                do
                {
                    // Walks the job list until an empty identifier, stopping after 500 calls in
                    // case the list keeps changing under it.
                    engine.GetNextJob(jobID, state);
                    ++listed;
                } while (!jobID.empty() && listed < 500);
                seed = seed * 1103515245 + 12345;
                CRequestPtr found;
                // Looks up one of the 40 external identifiers the submitters use, then queries the
                // found request while the engine may be working on it.
                if (engine.FindJob(L"", L"E" + std::to_wstring((seed >> 16) % 40), found).IsOK())
                    found->Request()->HasRunningOperations();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });

        std::vector<std::thread> submitters;
        for (int s = 0; s < SUBMITTERS; ++s)
            submitters.emplace_back([&, s] {
                unsigned seed = 1000 + s;
                auto next = [&seed](unsigned range) {
                    seed = seed * 1103515245 + 12345;
                    return (seed >> 16) % range;
                };
                for (int n = 0; n < REQUESTS_PER_SUBMITTER; ++n)
                {
                    progress.WaitRoom(s);
                    auto outcome = std::make_shared<Outcome>();
                    outcome->submitter = s;
                    outcomes[s * REQUESTS_PER_SUBMITTER + n] = outcome;
                    // Kind 0 is a request without a job identifier; 1 to 5 get one. 1 processes
                    // normally, 2 to 4 add transfers, and 5 fails in Process.
                    unsigned kind = next(6);
                    std::wstring jobID;
                    if (kind != 0)
                    {
                        if (!engine.MakeJobID(jobID).IsOK())
                        {
                            ADD_FAILURE() << "no job identifier";
                            return;
                        }
                        outcome->isJob = true;
                    }
                    // About one request in three gets an external identifier from E0 to E39, so
                    // identifiers repeat across requests.
                    std::wstring externalID = next(3) == 0 ? L"E" + std::to_wstring(next(40)) : L"";
                    auto request = std::make_shared<StressRequest>(engine, jobID, externalID, LONG(next(10)),
                                                                   outcome, progress);
                    if (kind >= 2 && kind <= 4)
                    {
                        FakeTransaction* transaction = request->NewTransaction();
                        unsigned count = 1 + next(3);
                        // Only kind 4 gets a failing operation, at an index below count; otherwise
                        // failing equals count and matches no operation.
                        unsigned failing = kind == 4 ? next(count) : count;
                        std::vector<CTransaction::COperation*> operations;
                        for (unsigned i = 0; i < count; ++i)
                            operations.push_back(new TransferOperation(transaction, pool, next(VOLUMES + 1), next(1000),
                                                                       i == failing));
                        EngineRequest* raw = request.get();
                        // A raw pointer avoids a cycle between the request and its own callback.
                        // Process hands over every operation, leaves done false and seals the
                        // transaction.
                        request->onProcess = [raw, transaction, operations](bool* done) {
                            for (size_t i = 0; i < operations.size(); ++i)
                            {
                                CStatus status = raw->AddOperation(i % 2 == 1, operations[i]);
                                if (!status.IsOK())
                                    return status;
                            }
                            *done = false;
                            return transaction->Seal();
                        };
                    }
                    else if (kind == 5)
                        request->onProcess = [](bool*) { return FakeFailure(ERROR_ACCESS_DENIED); };
                    // Counted before submission, because the request may finish on an engine
                    // thread before SubmitRequest returns.
                    progress.outstanding[s].fetch_add(1);
                    CResponse response;
                    CStatus status = engine.SubmitRequest(request, response);
                    if (!status.IsOK())
                    {
                        refusals.fetch_add(1);
                        // A refused request never finishes, so it is counted here to keep WaitRoom
                        // and WaitAll from blocking.
                        progress.Done(s);
                    }
                }
            });
        for (auto& thread : submitters)
            thread.join();
        EXPECT_EQ(refusals.load(), 0);
        // Up to 240 seconds for all 4000 requests, because sanitiser runs are slow.
        bool allFinished = progress.WaitAll(int(outcomes.size()), 240);
        submitting.store(false);
        querier.join();
        EXPECT_TRUE(allFinished) << progress.finished.load() << " of " << outcomes.size() << " finished";
        // Stops the engine before the scope ends; the engine is destroyed before the pool, whose
        // threads still run meanwhile.
        engine.Stop();
        EXPECT_EQ(engine.Counts().requests, 0u);
    }
    // Checked after the pool has joined its threads, so no transfer can change the counts any
    // more.
    EXPECT_LE(monitor.MaxTotal(), int(MAX_RUNNING));
    EXPECT_LE(monitor.MaxPerVolume(), 1);
    EXPECT_EQ(monitor.Total(), 0);
    int jobs = 0;
    for (size_t i = 0; i < outcomes.size(); ++i)
    {
        const Outcome& outcome = *outcomes[i];
        SCOPED_TRACE(i);
        // ASSERT stops at the first request that broke the rule, with its index in the trace.
        ASSERT_EQ(outcome.finishes.load(), 1);
        ASSERT_EQ(outcome.destroyed.load(), 1) << "a request outlived Stop";
        // Only requests with a job identifier get ReleasePlugins, and exactly once.
        ASSERT_EQ(outcome.releases.load(), outcome.isJob ? 1 : 0);
        jobs += outcome.isJob;
    }
    // Guards against a seed that made no jobs, which would leave the release check above with
    // nothing to test.
    EXPECT_GT(jobs, 0);
}
