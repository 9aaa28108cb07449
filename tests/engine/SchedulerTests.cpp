// The operation scheduler: the choice of one pass as a pure function, the volume registry, and
// the scheduler thread driving scripted operations of real jobs.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <set>
#include "platform/Strings.h"
#include "tests/engine/EngineDoubles.h"

typedef CTransaction::COperation COperation;

// ---- the choice of one pass ------------------------------------------------------------------------------

namespace
{
// One operation of a choice case: a name the case's lists refer to, its volume and its first
// position key; a volume of 0 means no position is set.
struct OpSpec
{
    const char* name;
    ULONGLONG volume;
    DWORD key1;
};

// Input state and expected result of one ChooseOperations pass: operations already running, each
// job's operation list, the cap, and the set of names the pass must choose.
struct ChoiceCase
{
    const char* title;
    std::vector<OpSpec> operations;
    std::vector<std::string> running;
    std::vector<std::vector<std::string>> jobs;  // in priority order
    ULONG maxRunning;
    std::set<std::string> expected;
    // Upper bound on how many jobs, counted from the front, the pass may read through its job
    // callback; the default leaves it effectively unchecked.
    size_t jobsFetchedAtMost = 1000;
    // When nonzero, the case checks only that the returned status carries this error event, not
    // the chosen set.
    DWORD error = 0;
};

// Builds fake operations from a case and maps pointers to names both ways, so a pass can run on
// real operation pointers and its result can be compared as a set of strings.
class ChoiceWorld
{
public:
    explicit ChoiceWorld(const ChoiceCase& c) : m_transaction(&m_request)
    {
        for (const OpSpec& spec : c.operations)
        {
            // Every operation is an Archive operation on the one shared transaction, named by the
            // case name converted to a wide string.
            auto* operation = new FakeOperation(&m_transaction, CTransaction::COperation::Archive,
                                                WideFromUtf8(spec.name).c_str());
            // Volume 0 skips SetPosition, which is how cases describe operations without a volume.
            if (spec.volume)
                operation->SetPosition(spec.volume, spec.key1, 0, 0, 0);
            m_byName[spec.name] = operation;
            m_names[operation] = spec.name;
        }
        for (const std::string& name : c.running)
            m_running.push_back(m_byName.at(name));
        for (const auto& job : c.jobs)
        {
            m_jobs.emplace_back();
            for (const std::string& name : job)
                m_jobs.back().push_back(m_byName.at(name));
        }
    }

    // Runs one pass and reports the chosen operations by name. fetched ends as one more than the
    // highest job index the pass asked for, so a pass that reads only job 0 leaves it at 1.
    CStatus Choose(ULONG maxRunning, std::set<std::string>& chosenNames, size_t& fetched)
    {
        std::vector<COperation*> chosen;
        fetched = 0;
        // The pass reads job lists only through this callback; recording the highest index lets
        // the cap case prove the walk stopped early.
        auto jobOperations = [&](size_t index) -> const std::vector<COperation*>& {
            fetched = std::max(fetched, index + 1);
            return m_jobs.at(index);
        };
        // The first operation of the volume in media order among those the jobs list.
        auto firstOnVolume = [&](ULONGLONG volume) -> COperation* {
            // Scans every job's list; when two operations compare equal under Before, the one
            // found first stays. Returns null when no job lists an operation on the volume.
            COperation* first = nullptr;
            for (const auto& job : m_jobs)
                for (COperation* operation : job)
                    if (operation->GetVolume() == volume && (!first || COperation::Before(operation, first)))
                        first = operation;
            return first;
        };
        // The pass receives the running set, the job count and the two callbacks, never m_jobs
        // itself.
        CStatus status = ChooseOperations(m_running, m_jobs.size(), jobOperations, firstOnVolume, maxRunning, chosen);
        // Names go into a set, so the order in which the pass chose them is not checked.
        for (COperation* operation : chosen)
            chosenNames.insert(m_names.at(operation));
        return status;
    }

private:
    FakeRequest m_request;
    FakeTransaction m_transaction;
    std::map<std::string, FakeOperation*> m_byName;
    std::map<COperation*, std::string> m_names;
    std::vector<COperation*> m_running;
    std::vector<std::vector<COperation*>> m_jobs;
};
}  // namespace

TEST(SchedulerChoice, FollowsPriorityVolumesMediaOrderAndTheCap)
{
    // In the fourth case x already runs on volume 1, so y, also on volume 1, is passed over and z
    // on volume 2 is taken; with a cap of 3 the result is {x, z}. In the cap-reached case p fills
    // the cap of 1, so only job 0 is asked for and fetched is 1.
    const ChoiceCase cases[] = {
        {"the two jobs with the lowest priority values run",
         {{"a", 1, 0}, {"b", 2, 0}, {"c", 3, 0}}, {}, {{"a"}, {"b"}, {"c"}}, 2, {"a", "b"}},
        {"when one finishes the third starts",
         {{"b", 2, 0}, {"c", 3, 0}}, {"b"}, {{"b"}, {"c"}}, 2, {"b", "c"}},
        {"one volume runs the first operation in media order, whatever the job's list",
         {{"late", 1, 9}, {"early", 1, 1}}, {}, {{"late", "early"}}, 2, {"early"}},
        {"a busy volume is skipped, not waited for",
         {{"x", 1, 0}, {"y", 1, 0}, {"z", 2, 0}}, {"x"}, {{"x"}, {"y"}, {"z"}}, 3, {"x", "z"}},
        {"operations without volume run in job order",
         {{"p", 0, 0}, {"q", 0, 0}, {"r", 0, 0}}, {}, {{"p"}, {"q"}, {"r"}}, 2, {"p", "q"}},
        {"a running operation on a volume keeps its place against a higher-priority job",
         {{"x", 1, 5}, {"y", 1, 1}}, {"x"}, {{"y"}, {"x"}}, 2, {"x"}},
        {"a running operation without volume loses its place when the cap is filled",
         {{"a", 1, 0}, {"b", 2, 0}, {"z", 0, 0}}, {"z"}, {{"a"}, {"b"}, {"z"}}, 2, {"a", "b"}},
        {"cap 0 keeps running volume operations and chooses nothing else",
         {{"x", 1, 0}, {"z", 0, 0}, {"a", 2, 0}}, {"x", "z"}, {{"x"}, {"z"}, {"a"}}, 0, {"x"}},
        {"a free volume goes to its first operation in media order, even of a later job",
         {{"mine", 1, 5}, {"theirs", 1, 1}}, {}, {{"mine"}, {"theirs"}}, 2, {"theirs"}},
        {"the walk stops once the cap is reached",
         {{"p", 0, 0}, {"q", 0, 0}}, {}, {{"p"}, {"q"}}, 1, {"p"}, 1},
        {"an operation chosen twice fails the pass",
         {{"p", 0, 0}}, {}, {{"p", "p"}}, 3, {}, 1000, 0xC0000BB9},
        {"no jobs, nothing running", {}, {}, {}, 2, {}},
    };
    // Each case gets a fresh world, so no operation or running state carries over between cases.
    for (const ChoiceCase& c : cases)
    {
        SCOPED_TRACE(c.title);
        ChoiceWorld world(c);
        std::set<std::string> chosen;
        size_t fetched = 0;
        CStatus status = world.Choose(c.maxRunning, chosen, fetched);
        // Error cases skip the set and fetch checks.
        if (c.error)
        {
            EXPECT_EQ(status.ErrorEvent(), c.error);
            continue;
        }
        // ASSERT returns from the test on failure, so the cases after a failing one are not run.
        ASSERT_TRUE(status.IsOK());
        EXPECT_EQ(chosen, c.expected);
        EXPECT_LE(fetched, c.jobsFetchedAtMost);
    }
}

// ---- the volume registry ----------------------------------------------------------------------------------

TEST(VolumeRegistry, RegistersEachOperationOnceAndUnregistersItOnce)
{
    FakeArchiveClient client;
    TestEngine engine(client);
    FakeRequest request;
    FakeTransaction transaction(&request);
    // Both operations sit on volume 4 with different first keys, so they share one registry entry,
    // as the volume count of 1 below shows.
    auto* onVolume = new FakeOperation(&transaction, CTransaction::COperation::Restore, L"a", L"remote-a");
    onVolume->SetPosition(4, 1, 0, 0, 0);
    auto* twin = new FakeOperation(&transaction, CTransaction::COperation::Restore, L"b", L"remote-b");
    twin->SetPosition(4, 2, 0, 0, 0);
    // Built without a position, this operation has volume 0.
    auto* noVolume = new FakeOperation(&transaction);

    EXPECT_TRUE(engine.RegisterVolumeOperation(noVolume).IsOK());
    EXPECT_EQ(engine.Counts().registered, 0u) << "volume 0 is never registered";
    ASSERT_TRUE(engine.RegisterVolumeOperation(onVolume).IsOK());
    ASSERT_TRUE(engine.RegisterVolumeOperation(twin).IsOK());
    EXPECT_EQ(engine.Counts().volumes, 1u);
    // A second registration of the same operation fails, and the error's first parameter is that
    // operation's ID.
    CStatus again = engine.RegisterVolumeOperation(onVolume);
    ASSERT_EQ(again.ErrorEvent(), 0xC0000BB9u);
    EXPECT_EQ(again.Error()->Param(0), onVolume->GetID());

    EXPECT_TRUE(engine.UnregisterVolumeOperation(onVolume).IsOK());
    // Unregistering an operation that is no longer registered fails the same way, with its own
    // error event.
    CStatus twice = engine.UnregisterVolumeOperation(onVolume);
    ASSERT_EQ(twice.ErrorEvent(), 0xC0000BBAu);
    EXPECT_EQ(twice.Error()->Param(0), onVolume->GetID());
    // Unregistering a volume-less operation succeeds and changes nothing, matching its
    // registration.
    EXPECT_TRUE(engine.UnregisterVolumeOperation(noVolume).IsOK());
    // Removing twin, the last operation on volume 4, empties that volume's entry.
    EXPECT_TRUE(engine.RemoveOperation(twin).IsOK());
    EXPECT_EQ(engine.Counts().volumes, 0u) << "an empty volume leaves the registry";
}

// ---- the scheduler thread with real jobs --------------------------------------------------------------------

namespace
{
// Drives a TestEngine over a fake archive client: helpers build jobs whose processing adds
// operations, submit them, count starts and complete operations from the test thread, while the
// engine's own threads schedule them.
class SchedulingTest : public ::testing::Test
{
protected:
    struct Job
    {
        // The test keeps one reference; the Stop test checks that this is the only one left after
        // the engine stops.
        std::shared_ptr<EngineRequest> request;
        std::vector<FakeOperation*> operations;
    };

    // A job whose work registers the given operations (volume, key 1) and waits for them.
    typedef std::function<FakeOperation*(FakeTransaction*, const std::wstring&)> Factory;
    // Operation names are the job ID plus index, such as J1-0 and J1-1; a volume of 0 in specs
    // leaves the position unset, and factory lets a test use an operation subclass.
    Job MakeJob(const std::wstring& jobID, LONG priority, const std::vector<std::pair<ULONGLONG, DWORD>>& specs,
                const Factory& factory = Factory())
    {
        Job job;
        job.request = std::make_shared<EngineRequest>(engine, jobID, L"", priority);
        FakeTransaction* transaction = job.request->NewTransaction();
        for (size_t i = 0; i < specs.size(); ++i)
        {
            std::wstring name = jobID + L"-" + std::to_wstring(i);
            FakeOperation* operation = factory ? factory(transaction, name)
                                               : new FakeOperation(transaction, CTransaction::COperation::Archive,
                                                                   name.c_str(), name.c_str());
            if (specs[i].first)
                operation->SetPosition(specs[i].first, specs[i].second, 0, 0, 0);
            job.operations.push_back(operation);
        }
        // The lambda captures a raw request pointer and a copy of the list rather than job, which
        // is returned by value; capturing job.request would make the request hold a shared_ptr to
        // itself.
        EngineRequest* request = job.request.get();
        std::vector<FakeOperation*> operations = job.operations;
        // Adds each operation in list order and returns the first failing status; otherwise sets
        // *done to false and returns the result of sealing the transaction.
        job.request->onProcess = [request, operations, transaction](bool* done) {
            for (FakeOperation* operation : operations)
            {
                CStatus status = request->AddOperation(false, operation);
                if (!status.IsOK())
                    return status;
            }
            *done = false;
            return transaction->Seal();
        };
        return job;
    }
    CStatus Submit(const Job& job)
    {
        CResponse response;
        return engine.SubmitRequest(job.request, response);
    }
    // Counts Start and Resume calls together, so one run counts once whichever way the engine
    // began it.
    static size_t Starts(const Job& job, FakeOperation* operation)
    {
        return job.request->CountCalls("Start", operation) + job.request->CountCalls("Resume", operation);
    }
    // Completes the operation from the test thread through the same static callback the operation
    // itself would use; the default status is the one fakes return on success.
    static void Finish(FakeOperation* operation, CStatus result = CStatus())
    {
        CTransaction::COperation::CompletionCallback(operation, result);
    }
    // A job counts as complete once its request has been released exactly once.
    bool WaitComplete(const Job& job)
    {
        return WaitFor([&] { return job.request->releaseCalls.load() == 1; });
    }

    FakeArchiveClient client;
    TestEngine engine{client};
};
}  // namespace

TEST_F(SchedulingTest, OperationsOfOneVolumeRunOneAtATimeInMediaOrder)
{
    // Listed late first: media order decides.
    Job job = MakeJob(L"J1", 0, {{7, 9}, {7, 1}});
    FakeOperation* late = job.operations[0];
    FakeOperation* early = job.operations[1];
    ASSERT_TRUE(Submit(job).IsOK());
    ASSERT_TRUE(WaitFor([&] { return Starts(job, early) == 1; }));
    EXPECT_EQ(Starts(job, late), 0u);
    Finish(early);
    ASSERT_TRUE(WaitFor([&] { return Starts(job, late) == 1; }));
    Finish(late);
    ASSERT_TRUE(WaitComplete(job));
    // One pipeline advance for the job but one commit per operation, two in all.
    EXPECT_EQ(job.request->CountCalls("AdvancePipeline"), 1u);
    EXPECT_EQ(job.request->CountCalls("Commit"), 2u);
    EXPECT_EQ(engine.Counts().registered, 0u);
    EXPECT_EQ(engine.Counts().running, 0u);
}

TEST_F(SchedulingTest, MaxRunningOperationsCapsTheRunningSet)
{
    // Three jobs on three distinct volumes, so only the cap can hold one back.
    std::vector<Job> jobs = {MakeJob(L"J1", 1, {{1, 0}}), MakeJob(L"J2", 2, {{2, 0}}), MakeJob(L"J3", 3, {{3, 0}})};
    for (const Job& job : jobs)
        ASSERT_TRUE(Submit(job).IsOK());
    auto started = [&] {
        size_t count = 0;
        for (const Job& job : jobs)
            count += Starts(job, job.operations[0]);
        return count;
    };
    // Waiting for all three to be prioritised ensures the third job was seen by the scheduler and
    // held back, not merely not yet processed.
    ASSERT_TRUE(WaitFor([&] { return started() == 2 && engine.Counts().prioritised == 3; }));
    EXPECT_EQ(engine.Counts().running, 2u);
    // Which job waits is not assumed; the test finds the one whose operation has not started.
    const Job* waiting = nullptr;
    for (const Job& job : jobs)
        if (Starts(job, job.operations[0]) == 0)
            waiting = &job;
    ASSERT_NE(waiting, nullptr);
    // Finishing any one running operation frees a slot for the waiting one.
    for (const Job& job : jobs)
        if (&job != waiting)
        {
            Finish(job.operations[0]);
            break;
        }
    ASSERT_TRUE(WaitFor([&] { return Starts(*waiting, waiting->operations[0]) == 1; }));
    EXPECT_LE(engine.Counts().running, 2u);
}

TEST_F(SchedulingTest, AVolumeGoesOnlyToOperationsOfScheduledJobs)
{
    // J2 registers the operation first in media order on volume 5, but is still processing.
    Job blocked = MakeJob(L"J2", 0, {{5, 1}});
    std::mutex gateLock;
    std::condition_variable gate;
    bool open = false, registered = false;
    auto work = blocked.request->onProcess;
    blocked.request->onProcess = [&, work](bool* done) {
        CStatus status = work(done);
        std::unique_lock<std::mutex> lock(gateLock);
        registered = true;
        gate.notify_all();
        gate.wait(lock, [&] { return open; });
        return status;
    };
    ASSERT_TRUE(Submit(blocked).IsOK());
    {
        std::unique_lock<std::mutex> lock(gateLock);
        ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(60), [&] { return registered; }));
    }
    // J1's operation on volume 5 key 9 is later in media order, yet it must start because its job
    // is the only scheduled one.
    Job ready = MakeJob(L"J1", 0, {{5, 9}});
    ASSERT_TRUE(Submit(ready).IsOK());
    ASSERT_TRUE(WaitFor([&] { return Starts(ready, ready.operations[0]) == 1; }));
    EXPECT_EQ(Starts(blocked, blocked.operations[0]), 0u);
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gate.notify_all();
    // Both jobs must be prioritised before J2's operation can be chosen once volume 5 is free.
    ASSERT_TRUE(WaitFor([&] { return engine.Counts().prioritised == 2; }));
    Finish(ready.operations[0]);
    ASSERT_TRUE(WaitFor([&] { return Starts(blocked, blocked.operations[0]) == 1; }));
    Finish(blocked.operations[0]);
    ASSERT_TRUE(WaitComplete(ready));
    ASSERT_TRUE(WaitComplete(blocked));
}

TEST_F(SchedulingTest, AFailedStartFailsTheJobOnceThroughAWorker)
{
    Job job = MakeJob(L"J1", 0, {{3, 0}});
    job.operations[0]->startResult = FakeFailure(ERROR_NOT_READY);
    ASSERT_TRUE(Submit(job).IsOK());
    ASSERT_TRUE(WaitComplete(job));
    // One Start and one Fail show the failure is reported once and never retried.
    EXPECT_EQ(job.request->CountCalls("Start"), 1u) << "a failed start is not tried again";
    EXPECT_EQ(job.request->CountCalls("Complete"), 0u);
    auto fails = job.request->CallsNamed("Fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].status.ErrorCode(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(job.request->RunningCount(), 0);
    EXPECT_EQ(engine.Counts().running, 0u);
    EXPECT_EQ(engine.Counts().registered, 0u);
}

TEST_F(SchedulingTest, AFailedStartPurgedWithItsFinishedJobIsForgotten)
{
    // One worker, so the order of its cycles is known.
    ASSERT_TRUE(ConfigureEngine(engine, L"MaxRequestThreads=\"2\"").IsOK());
    Job job = MakeJob(L"J1", 0, {{3, 0}});
    job.operations[0]->startResult = FakeFailure(ERROR_NOT_READY);

    std::mutex gateLock;
    std::condition_variable gate;
    bool open = false, entered = false;
    // A request whose processing parks on the gate, holding the only worker until the test opens
    // it.
    auto blocker = std::make_shared<EngineRequest>(engine);
    blocker->onProcess = [&](bool* done) {
        std::unique_lock<std::mutex> lock(gateLock);
        entered = true;
        gate.notify_all();
        gate.wait(lock, [&] { return open; });
        *done = true;
        return CStatus();
    };
    // Queued behind the job, the blocker holds the worker before the failed start's completion.
    auto work = job.request->onProcess;
    // The job's processing first submits the blocker, so the blocker is queued behind it and takes
    // the worker next.
    job.request->onProcess = [&, work](bool* done) {
        CResponse response;
        CStatus submitted = engine.SubmitRequest(blocker, response);
        return submitted.IsOK() ? work(done) : submitted;
    };
    ASSERT_TRUE(Submit(job).IsOK());
    {
        std::unique_lock<std::mutex> lock(gateLock);
        ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
    }
    // The failed start's completion is queued but cannot run while the worker is parked.
    ASSERT_TRUE(WaitFor([&] { return engine.Counts().queuedCompletions == 1; }));
    EXPECT_EQ(engine.Counts().startFailed, 1u);
    // The job ends before a worker gets to the completion (a cancel, another failure).
    ASSERT_TRUE(engine.FinishRequest(job.request.get()).IsOK());
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(WaitComplete(job));
    // Waits until the engine has dropped the finished job before reading the purge counters.
    ASSERT_TRUE(WaitFor([&] { return engine.Counts().requests == 1; }));
    EXPECT_EQ(engine.Counts().queuedCompletions, 0u);
    // Remembered, it would keep any later operation at that address from ever being chosen.
    EXPECT_EQ(engine.Counts().startFailed, 0u);
}

namespace
{
// An operation that moves to the next file of its clip, on another volume, when redispatched.
class MovingOperation : public FakeOperation
{
public:
    // A plain Archive operation whose name is also used for its second name argument.
    MovingOperation(FakeTransaction* transaction, const std::wstring& name)
        : FakeOperation(transaction, Archive, name.c_str(), name.c_str())
    {
    }
    // Moves to nextVolume with first key 1 and reports success, so the engine can schedule it
    // again there.
    CStatus Redispatch() override
    {
        SetPosition(nextVolume, 1, 0, 0, 0);
        return CStatus();
    }
    ULONGLONG nextVolume = 2;
};
}  // namespace

TEST_F(SchedulingTest, ARedispatchedOperationMovesToItsNewVolumeAndRunsAgain)
{
    Job job = MakeJob(L"J1", 0, {{1, 0}}, [](FakeTransaction* transaction, const std::wstring& name) {
        return new MovingOperation(transaction, name);
    });
    FakeOperation* operation = job.operations[0];
    // With one redispatch set, the first completion leads to a Stop and a second start instead of
    // a commit, as the checks below show.
    operation->redispatches.store(1);
    ASSERT_TRUE(Submit(job).IsOK());
    ASSERT_TRUE(WaitFor([&] { return Starts(job, operation) == 1; }));
    Finish(operation);
    ASSERT_TRUE(WaitFor([&] { return Starts(job, operation) == 2; }));
    // The second run happens on the new volume chosen by Redispatch.
    EXPECT_EQ(operation->GetVolume(), 2u);
    EXPECT_EQ(job.request->CountCalls("Stop", operation), 1u);
    EXPECT_EQ(job.request->CountCalls("Commit"), 0u) << "a redispatched operation is not complete";
    Finish(operation);
    ASSERT_TRUE(WaitComplete(job));
    EXPECT_EQ(job.request->CountCalls("Commit"), 1u);
    EXPECT_EQ(job.request->CountCalls("Fail"), 0u);
    EXPECT_EQ(engine.Counts().registered, 0u);
}

TEST_F(SchedulingTest, AFailedRedispatchFailsTheJobAndLeavesNothingRegistered)
{
    Job job = MakeJob(L"J1", 0, {{1, 0}});
    FakeOperation* operation = job.operations[0];
    operation->redispatches.store(1);  // the base Redispatch has nowhere to go
    ASSERT_TRUE(Submit(job).IsOK());
    ASSERT_TRUE(WaitFor([&] { return Starts(job, operation) == 1; }));
    Finish(operation);
    ASSERT_TRUE(WaitComplete(job));
    EXPECT_EQ(job.request->CountCalls("Fail"), 1u);
    EXPECT_EQ(engine.Counts().registered, 0u);
    EXPECT_EQ(engine.Counts().running, 0u);
}

TEST_F(SchedulingTest, StopStopsTheRunningOperations)
{
    Job job = MakeJob(L"J1", 0, {{1, 0}});
    ASSERT_TRUE(Submit(job).IsOK());
    ASSERT_TRUE(WaitFor([&] { return Starts(job, job.operations[0]) == 1; }));
    // The checks follow Stop without waiting, so the operation must be stopped and the request
    // released by the time Stop returns.
    engine.Stop();
    EXPECT_EQ(job.request->CountCalls("Stop", job.operations[0]), 1u);
    EXPECT_EQ(job.request->releaseCalls.load(), 1);
    EXPECT_EQ(job.request.use_count(), 1);
}

TEST_F(SchedulingTest, AnOperationWhoseStopFailsStillLeavesTheRunningSet)
{
    // Its job ends and lets the operation go: kept as running, the scheduler would read it after
    // it is freed, and its volume would stay busy for ever.
    Job first = MakeJob(L"J1", 0, {{4, 0}});
    first.operations[0]->stopResult = FakeFailure(ERROR_NOT_READY);
    ASSERT_TRUE(Submit(first).IsOK());
    ASSERT_TRUE(WaitFor([&] { return Starts(first, first.operations[0]) == 1; }));
    Finish(first.operations[0]);
    ASSERT_TRUE(WaitComplete(first));
    EXPECT_EQ(first.request->CountCalls("Stop", first.operations[0]), 1u);
    EXPECT_EQ(engine.Counts().running, 0u);
    // Dropping the test's reference lets the first request, and the operation it let go, be freed
    // before volume 4 is used again.
    first.request.reset();

    // Another operation on volume 4; its start proves the volume was released after the failed
    // stop.
    Job next = MakeJob(L"J2", 0, {{4, 1}});
    ASSERT_TRUE(Submit(next).IsOK());
    ASSERT_TRUE(WaitFor([&] { return Starts(next, next.operations[0]) == 1; }));
    Finish(next.operations[0]);
    ASSERT_TRUE(WaitComplete(next));
}
