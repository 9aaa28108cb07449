// The request engine with real worker and scheduler threads and scripted requests: submission,
// the job tables, finishing, trimming, lookup, job identifiers and stopping.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include "platform/EventSink.h"
#include "platform/Format.h"
#include "platform/Strings.h"
#include "tests/engine/EngineDoubles.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeArchiveService.h"
#include "tests/support/TempDir.h"

namespace
{
CStatus Waiting(bool* done)
{
    *done = false;
    return CStatus();
}

// Fixture giving each test its own fake archive client and engine. The members are declared as
// counter, client, engine, so the engine is built last and destroyed first, before the client it
// was given and the counter its requests still point at.
class EngineTest : public ::testing::Test
{
protected:
    // Builds a request that is not yet submitted; empty IDs make a request without a job. It is
    // wired to the fixture's counter so tests can see when the last reference to it is dropped.
    std::shared_ptr<EngineRequest> Make(const std::wstring& jobID = L"", const std::wstring& externalID = L"",
                                        LONG priority = 0)
    {
        auto request = std::make_shared<EngineRequest>(engine, jobID, externalID, priority);
        request->destroyed = &destroyed;
        return request;
    }
    // The response is thrown away; callers that need the job's identity in the reply call
    // SubmitRequest themselves.
    CStatus Submit(const std::shared_ptr<EngineRequest>& request)
    {
        CResponse response;
        return engine.SubmitRequest(request, response);
    }
    // Submits a job that waits for operations it never gets, until it is finished from outside.
    std::shared_ptr<EngineRequest> SubmitWaiting(const std::wstring& jobID, const std::wstring& externalID = L"",
                                                 LONG priority = 0)
    {
        // The priority-table count is read before submitting. Waiting for it to grow by exactly
        // one makes the helper return only after a worker has run the job's process step and the
        // job sits in that table. EXPECT is used rather than ASSERT because gtest's ASSERT macros
        // only work in functions returning void.
        auto request = Make(jobID, externalID, priority);
        request->onProcess = Waiting;
        size_t before = engine.Counts().prioritised;
        EXPECT_TRUE(Submit(request).IsOK());
        EXPECT_TRUE(WaitFor([&] { return engine.Counts().prioritised == before + 1; }));
        return request;
    }
    // Checks for exactly one release, so a job released twice never satisfies the wait.
    bool WaitReleased(const std::shared_ptr<EngineRequest>& request)
    {
        return WaitFor([&] { return request->releaseCalls.load() == 1; });
    }
    // Released, its end shown and its follow-up run: the engine keeps it among its completed jobs.
    bool WaitRetired(size_t completed)
    {
        // Compares with an absolute count, so callers pass the total number of completed jobs they
        // expect, not how many more.
        return WaitFor([&] { return engine.Counts().completedList == completed; });
    }
    // Walks the engine's job cursor. It starts from an empty ID and feeds each returned ID back in
    // as the place to continue from. It stops when the engine hands back an empty ID, which is
    // what an empty table gives at once.
    std::vector<std::pair<std::wstring, std::wstring>> ListJobs()
    {
        std::vector<std::pair<std::wstring, std::wstring>> jobs;
        std::wstring jobID, state;
        for (;;)
        {
            // jobID is both input and output: the engine reads the last ID seen and overwrites it
            // with the next one, or clears it at the end.
            engine.GetNextJob(jobID, state);
            if (jobID.empty())
                return jobs;
            jobs.emplace_back(jobID, state);
        }
    }

    std::atomic<int> destroyed{0};
    FakeArchiveClient client;
    TestEngine engine{client};
};
}  // namespace

// ---- submission and worker threads ----------------------------------------------------------------------

TEST(EngineThreads, MaxRequestThreadsBoundsTheWorkerPool)
{
    // workers is the WorkerCount expected once every submission is made. In each accepted case it
    // is one below maxThreads. With a limit of one or less, nothing is accepted, no worker starts
    // and no scheduler runs.
    struct Case
    {
        LONG maxThreads;
        int submissions;
        LONG workers;
        bool refused;
    };
    // {10, 20, 9} shows that more submissions than workers do not grow the pool past nine. {1, 2,
    // 0, true}, {0, 1, 0, true} and {-4, 1, 0, true} show that a limit of one, zero or a negative
    // number refuses every submission.
    const Case cases[] = {
        {10, 10, 9, false}, {10, 20, 9, false}, {3, 5, 2, false}, {2, 4, 1, false},
        {1, 2, 0, true},    {0, 1, 0, true},    {-4, 1, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.maxThreads);
        std::atomic<int> destroyed{0};
        FakeArchiveClient client;
        TestEngine engine(client);
        // The getter must echo the configured value as written, even a refused one such as -4.
        ASSERT_TRUE(ConfigureEngine(engine, L"MaxRequestThreads=\"" + std::to_wstring(c.maxThreads) + L"\"").IsOK());
        EXPECT_EQ(engine.GetMaxRequestThreads(), c.maxThreads);
        std::vector<std::shared_ptr<EngineRequest>> requests;
        for (int i = 0; i < c.submissions; ++i)
        {
            auto request = std::make_shared<EngineRequest>(engine);
            request->destroyed = &destroyed;
            CResponse response;
            CStatus status = engine.SubmitRequest(request, response);
            if (c.refused)
            {
                // Every submission to an engine without workers is refused with this event. A use
                // count of one proves the engine kept no reference to the refused request.
                EXPECT_EQ(status.ErrorEvent(), 0xC0000BBBu);
                EXPECT_EQ(request.use_count(), 1) << "a refused request stays the caller's alone";
            }
            else
                EXPECT_TRUE(status.IsOK());
            requests.push_back(request);
        }
        // Read straight after the submission loop, before any answer is awaited, so it counts the
        // workers started by the submissions themselves.
        EXPECT_EQ(engine.WorkerCount(), c.workers);
        EXPECT_EQ(engine.SchedulerRunning(), !c.refused);
        if (c.refused)
        {
            EXPECT_EQ(engine.Counts().requests, 0u);
            for (auto& request : requests)
                EXPECT_EQ(request->processCalls.load(), 0);
        }
        else
            for (auto& request : requests)
                EXPECT_TRUE(WaitFor([&] { return request->CountCalls("ReportResult") == 1; }));
    }
}

TEST_F(EngineTest, ASubmittedJobGetsItsIdentityInTheResponse)
{
    auto request = Make(L"J1", L"EXT-1");
    request->onProcess = Waiting;
    CResponse response;
    ASSERT_TRUE(engine.SubmitRequest(request, response).IsOK());
    EXPECT_EQ(response.GetJobID(), L"J1");
    EXPECT_EQ(response.GetExternalID(), L"EXT-1");
    // The reply names the job's own two IDs and is marked as a submission, not as a result.
    EXPECT_EQ(response.GetContentKind(), CResponse::Submitted);
}

TEST_F(EngineTest, ADuplicateJobIDIsRefusedAndLeavesTheFirstJobAlone)
{
    auto first = SubmitWaiting(L"J1", L"A");
    auto second = Make(L"J1", L"B");
    CResponse response;
    CStatus status = engine.SubmitRequest(second, response);
    // The second job with the same JobID is refused with this event, whose first parameter is the
    // clashing ID. Its external ID B is never registered, the reply stays empty and only one job
    // is active.
    ASSERT_EQ(status.ErrorEvent(), 0xC0000BB9u);
    EXPECT_EQ(status.Error()->Param(0), L"J1");
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_TRUE(response.GetJobID().empty());
    CRequestPtr found;
    ASSERT_TRUE(engine.FindJob(L"J1", L"", found).IsOK());
    // The cast brings the test's request to the pointer type the lookup returns, so the engine's
    // entry and the submitted object are compared by address.
    EXPECT_EQ(found.get(), static_cast<CEngineRequest*>(first.get()));
    ASSERT_TRUE(engine.FindJob(L"", L"A", found).IsOK());
    EXPECT_FALSE(engine.FindJob(L"", L"B", found).IsOK()) << "the refused job registered its ExternalID";
    EXPECT_EQ(engine.Counts().activeJobs, 1u);
}

TEST_F(EngineTest, TheNewestJobTakesOverAnExternalID)
{
    auto older = SubmitWaiting(L"J1", L"X");
    auto newer = SubmitWaiting(L"J2", L"X");
    CRequestPtr found;
    ASSERT_TRUE(engine.FindJob(L"", L"X", found).IsOK());
    EXPECT_EQ(found.get(), static_cast<CEngineRequest*>(newer.get()));
    // The newer job takes the external ID, and the older job's own external ID is cleared. The
    // older job can still be found by its JobID.
    EXPECT_TRUE(older->GetExternalID().empty());
    ASSERT_TRUE(engine.FindJob(L"J1", L"", found).IsOK());
    EXPECT_EQ(found.get(), static_cast<CEngineRequest*>(older.get()));
}

TEST_F(EngineTest, FindJobSearchesByExternalIDAloneWhenOneIsGiven)
{
    auto active = SubmitWaiting(L"J1", L"X1");
    auto done = SubmitWaiting(L"J2", L"X2");
    // The second job is finished and released first, so the table below covers both an active job
    // and a completed one.
    ASSERT_TRUE(engine.FinishRequest(done.get()).IsOK());
    ASSERT_TRUE(WaitReleased(done));
    struct Case
    {
        const wchar_t* jobID;
        const wchar_t* externalID;
        // Each case is looked up on its own. A given external ID decides alone: J1/X2 finds the
        // completed job J2, and J1/NOPE fails naming NOPE, not J1. JobID lookup is case-sensitive,
        // so j1 fails. With neither ID given the call fails with the same not-found event.
        EngineRequest* expected;  // null: 0xC00007D0 naming `named`
        const wchar_t* named;
    };
    const Case cases[] = {
        {L"J1", L"", active.get(), nullptr},
        {L"J2", L"", done.get(), nullptr},
        {L"", L"X1", active.get(), nullptr},
        {L"", L"X2", done.get(), nullptr},
        {L"J1", L"X2", done.get(), nullptr},
        {L"J1", L"NOPE", nullptr, L"NOPE"},
        {L"J9", L"", nullptr, L"J9"},
        {L"j1", L"", nullptr, L"j1"},
        {L"", L"", nullptr, L""},
    };
    for (const Case& c : cases)
    {
        // SCOPED_TRACE needs a narrow string, so the wide pair is converted to UTF-8 first.
        SCOPED_TRACE(Utf8FromWide(std::wstring(c.jobID) + L"/" + c.externalID));
        CRequestPtr found;
        CStatus status = engine.FindJob(c.jobID, c.externalID, found);
        if (c.expected)
        {
            ASSERT_TRUE(status.IsOK());
            EXPECT_EQ(found.get(), static_cast<CEngineRequest*>(c.expected));
        }
        else
        {
            ASSERT_EQ(status.ErrorEvent(), 0xC00007D0u);
            EXPECT_EQ(status.Error()->Param(0), c.named);
        }
    }
}

TEST_F(EngineTest, GetNextJobListsEveryJobInJobIDOrderWithItsState)
{
    // An engine that holds no jobs ends the walk on the first call.
    EXPECT_TRUE(ListJobs().empty());
    auto waiting = SubmitWaiting(L"J-B");
    auto working = SubmitWaiting(L"J-A");
    // Marking an operation as started turns the job's state from Waiting to Working.
    working->OperationStarted();
    auto lower = SubmitWaiting(L"J-a");
    auto complete = SubmitWaiting(L"J-C");
    ASSERT_TRUE(engine.FinishRequest(complete.get()).IsOK());
    ASSERT_TRUE(WaitReleased(complete));
    // J-a sorts after J-C because IDs are compared by code unit: 'C' is 0x43 and 'a' is 0x61. A
    // job finished and released is still listed, as Complete.
    std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"J-A", L"Working"}, {L"J-B", L"Waiting"}, {L"J-C", L"Complete"}, {L"J-a", L"Waiting"}};
    EXPECT_EQ(ListJobs(), expected);
    // Starting from J-B yields the ID that follows it in order, so the cursor is an ID to continue
    // from, not a position in the table.
    std::wstring jobID = L"J-B", state;
    engine.GetNextJob(jobID, state);
    EXPECT_EQ(jobID, L"J-C");
    EXPECT_EQ(state, L"Complete");
}

TEST(JobIDOrder, ComparesUtf16CodeUnits)
{
    struct Case
    {
        std::wstring a, b;
        bool less;
    };
    // Characters above U+FFFF are built as one wchar_t each, so the comparator must order them by
    // their UTF-16 surrogate pairs rather than by code point. U+10000 becomes 0xD800 0xDC00 and
    // sorts below U+FFFD and U+E000 but above U+D7FF. U+10400 (0xD801 0xDC00) sorts above U+10001
    // (0xD800 0xDC01) because its first unit is larger. A longer string with the same prefix sorts
    // after the shorter one.
    const Case cases[] = {
        {L"A", L"B", true},
        {L"B", L"A", false},
        {L"A", L"A", false},
        {L"A", L"AA", true},
        {L"Z", L"a", true},
        {L"", L"A", true},
        {L"A", L"", false},
        // A character above U+FFFF is a surrogate pair (0xD800...) and sorts below U+E000..U+FFFF.
        {std::wstring(1, wchar_t(0x10000)), std::wstring(1, wchar_t(0xFFFD)), true},
        {std::wstring(1, wchar_t(0xFFFD)), std::wstring(1, wchar_t(0x10000)), false},
        {std::wstring(1, wchar_t(0xD7FF)), std::wstring(1, wchar_t(0x10000)), true},
        {L"J-" + std::wstring(1, wchar_t(0x10000)), L"J-" + std::wstring(1, wchar_t(0xE000)), true},
        {L"J-" + std::wstring(1, wchar_t(0x10400)), L"J-" + std::wstring(1, wchar_t(0x10001)), false},
        {L"J-" + std::wstring(1, wchar_t(0x10001)) + L"A", L"J-" + std::wstring(1, wchar_t(0x10001)), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CJobIDLess()(c.a, c.b), c.less) << Utf8FromWide(c.a) << " < " << Utf8FromWide(c.b);
}

// ---- finishing, completing and trimming -------------------------------------------------------------------

TEST_F(EngineTest, ARequestWithoutJobIsAnsweredOnceDeletedAndNeverListed)
{
    auto request = Make();
    std::weak_ptr<EngineRequest> watch = request;
    ASSERT_TRUE(Submit(request).IsOK());
    // Once the caller drops its reference, only the engine's hold keeps the request alive. The
    // counter reaching one proves the engine let go of it after the answer.
    request.reset();
    ASSERT_TRUE(WaitFor([&] { return destroyed.load() == 1; }));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(ListJobs().empty());
    EXPECT_EQ(engine.Counts().requests, 0u);
}

// Submitters on several threads at once, as receive threads submit, against a pool that is often
// all busy and often all idle: every request is processed once, answered once and deleted, so
// no wake-up of an idle worker is lost and no request is retired twice.
TEST(EngineThreads, ConcurrentSubmissionsAreEachAnsweredOnceAndDeleted)
{
    struct Case
    {
        LONG maxThreads;
        int submitters;
        int perSubmitter;
        // When set, each submitter waits for its request's answer before sending the next. When
        // unset, submitters flood the engine without waiting.
        bool waitForEachAnswer;  // like a client that sends its next request after the reply
    };
    const Case cases[] = {{2, 6, 200, true}, {3, 8, 200, true}, {10, 8, 200, true}, {3, 8, 300, false}};
    for (const Case& c : cases)
    {
        // The case is packed into one number for the trace: {3, 8, 200, true} gives 3000 + 80 + 1
        // = 3081.
        SCOPED_TRACE(c.maxThreads * 1000 + c.submitters * 10 + c.waitForEachAnswer);
        std::atomic<int> destroyed{0};
        std::atomic<int> refused{0}, unanswered{0}, processedTwice{0};
        FakeArchiveClient client;
        TestEngine engine(client);
        ASSERT_TRUE(ConfigureEngine(engine, L"MaxRequestThreads=\"" + std::to_wstring(c.maxThreads) + L"\"").IsOK());
        std::vector<std::thread> submitters;
        for (int t = 0; t < c.submitters; ++t)
            submitters.emplace_back([&] {
                for (int i = 0; i < c.perSubmitter; ++i)
                {
                    auto request = std::make_shared<EngineRequest>(engine);
                    request->destroyed = &destroyed;
                    CResponse response;
                    if (!engine.SubmitRequest(request, response).IsOK())
                    {
                        refused.fetch_add(1);
                        continue;
                    }
                    // Waiting for the answer inside the submitting thread mimics a client that
                    // sends its next request only after the reply.
                    if (c.waitForEachAnswer && !WaitFor([&] { return request->CountCalls("ReportResult") >= 1; }, 30))
                        unanswered.fetch_add(1);
                    // A request whose process step ran more than once was picked up by two
                    // workers, or twice by one.
                    if (request->processCalls.load() > 1)
                        processedTwice.fetch_add(1);
                }
            });
        for (auto& submitter : submitters)
            submitter.join();
        const int total = c.submitters * c.perSubmitter;
        EXPECT_EQ(refused.load(), 0);
        EXPECT_EQ(unanswered.load(), 0);
        EXPECT_EQ(processedTwice.load(), 0);
        // Every request must be deleted, not just answered; the count is checked again after Stop.
        EXPECT_TRUE(WaitFor([&] { return destroyed.load() == total; }, 30)) << destroyed.load() << " of " << total;
        EXPECT_EQ(engine.Counts().requests, 0u);
        // Even under load the pool never grows past one below the configured limit.
        EXPECT_LE(engine.WorkerCount(), c.maxThreads - 1);
        // Stop joins the workers. The count is then zero and destroyed stays at the total, so Stop
        // deletes nothing a second time.
        engine.Stop();
        EXPECT_EQ(engine.WorkerCount(), 0);
        EXPECT_EQ(destroyed.load(), total) << "each request is deleted once";
    }
}

TEST_F(EngineTest, ARequestWithoutJobThatWaitsIsKeptUntilItFinishes)
{
    auto request = Make();
    request->onProcess = Waiting;
    ASSERT_TRUE(Submit(request).IsOK());
    // The single process call leaves the request unfinished, so it is not reported and stays out
    // of the priority table.
    ASSERT_TRUE(WaitFor([&] { return request->processCalls.load() == 1; }));
    EXPECT_EQ(request->CountCalls("ReportResult"), 0u);
    EXPECT_EQ(engine.Counts().prioritised, 0u) << "a request without job never enters the priority table";
    EXPECT_GE(request.use_count(), 2) << "the engine holds it while it waits";
    // The test drives the request's pipeline itself. The report is already counted when this call
    // returns, so it happens in this call. The engine then drops its hold, and because the request
    // has no job it is never released.
    ASSERT_TRUE(request->AdvancePipeline().IsOK());
    EXPECT_EQ(request->CountCalls("ReportResult"), 1u);
    ASSERT_TRUE(WaitFor([&] { return request.use_count() == 1; }));
    EXPECT_EQ(request->releaseCalls.load(), 0);
}

TEST_F(EngineTest, FinishRequestIsIdempotentAndAFailingOnJobCompleteStillEndsTheJob)
{
    auto job = SubmitWaiting(L"J1");
    // OnJobComplete is made to fail so the test can show the job still ends.
    job->onJobCompleteResult = FakeFailure(ERROR_BROKEN_PIPE);
    EXPECT_TRUE(engine.FinishRequest(job.get()).IsOK());
    // A second FinishRequest on a job already being finished also succeeds and starts nothing new.
    EXPECT_TRUE(engine.FinishRequest(job.get()).IsOK());
    ASSERT_TRUE(WaitReleased(job));
    // The follow-up runs after the release; the job is retired only after both.
    ASSERT_TRUE(WaitRetired(1));
    // The follow-up ran exactly once, though FinishRequest was called twice.
    EXPECT_EQ(job->CountCalls("OnJobComplete"), 1u);
    // Even after the job is retired, finishing it again is accepted.
    EXPECT_EQ(engine.FinishRequest(job.get()).IsOK(), true);
    auto counts = engine.Counts();
    EXPECT_EQ(counts.activeJobs, 0u);
    EXPECT_EQ(counts.prioritised, 0u);
    std::vector<std::pair<std::wstring, std::wstring>> expected = {{L"J1", L"Complete"}};
    EXPECT_EQ(ListJobs(), expected);
    EXPECT_EQ(job->releaseCalls.load(), 1);
}

TEST_F(EngineTest, FinishingAJobTheEngineDoesNotHoldFails)
{
    auto stranger = Make(L"J7");
    CStatus status = engine.FinishRequest(stranger.get());
    // A job never submitted is refused with this event, naming its JobID, and its completion
    // follow-up is never called.
    ASSERT_EQ(status.ErrorEvent(), 0xC0000BBAu);
    EXPECT_EQ(status.Error()->Param(0), L"J7");
    EXPECT_EQ(stranger->CountCalls("OnJobComplete"), 0u);
}

TEST_F(EngineTest, AFailingProcessFailsTheRequestWhichFinishes)
{
    auto job = Make(L"J1");
    // A process step that fails returns the failure instead of reporting the request unfinished.
    job->onProcess = [](bool*) { return FakeFailure(ERROR_ACCESS_DENIED); };
    ASSERT_TRUE(Submit(job).IsOK());
    ASSERT_TRUE(WaitReleased(job));
    // The failure reaches the request once, through Fail, with the error code the process step
    // returned. The job is then finished and released like any other.
    auto fails = job->CallsNamed("Fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].status.ErrorCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::vector<std::pair<std::wstring, std::wstring>> expected = {{L"J1", L"Complete"}};
    EXPECT_EQ(ListJobs(), expected);
}

TEST(EngineTrim, CompletedRequestsToKeepBoundsTheHistory)
{
    // A history of zero shows that completed jobs can be trimmed at once. One and three show that
    // the oldest are the ones trimmed.
    for (ULONG keep : {0u, 1u, 3u})
    {
        SCOPED_TRACE(keep);
        std::atomic<int> destroyed{0};
        FakeArchiveClient client;
        TestEngine engine(client);
        ASSERT_TRUE(ConfigureEngine(engine, L"CompletedRequestsToKeep=\"" + std::to_wstring(keep) + L"\"").IsOK());
        const int jobs = 5;
        std::vector<std::weak_ptr<EngineRequest>> watches;
        for (int k = 1; k <= jobs; ++k)
        {
            auto job = std::make_shared<EngineRequest>(engine, L"J" + std::to_wstring(k), L"X" + std::to_wstring(k));
            job->destroyed = &destroyed;
            watches.push_back(job);
            CResponse response;
            ASSERT_TRUE(engine.SubmitRequest(job, response).IsOK());
            // Dropping the test's reference leaves the engine's the only one, so trimming the job
            // deletes it.
            job.reset();
            // Completed and trimmed: the list holds at most `keep`, the rest are deleted.
            ASSERT_TRUE(WaitFor([&] {
                auto counts = engine.Counts();
                return counts.completedList <= keep && counts.completedList + destroyed.load() == size_t(k) &&
                       counts.requests == counts.completedList;
            }));
        }
        for (int k = 1; k <= jobs; ++k)
        {
            SCOPED_TRACE(k);
            // Only the newest jobs survive. With keep at 3 of 5 jobs, k > 2 keeps J3, J4 and J5;
            // with keep at 0, k > 5 keeps none.
            bool kept = k > jobs - int(keep);
            CRequestPtr found;
            EXPECT_EQ(engine.FindJob(L"J" + std::to_wstring(k), L"", found).IsOK(), kept);
            EXPECT_EQ(engine.FindJob(L"", L"X" + std::to_wstring(k), found).IsOK(), kept);
            // The lookup's reference is dropped first, so it cannot be what keeps a surviving job
            // from expiring.
            found.reset();
            EXPECT_EQ(watches[k - 1].expired(), !kept);
        }
    }
}

TEST(EngineTrim, AStatusQueryKeepsItsJobAliveAgainstTrimming)
{
    std::atomic<int> destroyed{0};
    FakeArchiveClient client;
    TestEngine engine(client);
    // With a history of zero, a completed job is trimmed as soon as it retires, so only the
    // query's reference can keep it alive.
    ASSERT_TRUE(ConfigureEngine(engine, L"CompletedRequestsToKeep=\"0\"").IsOK());
    auto job = std::make_shared<EngineRequest>(engine, L"J1");
    job->destroyed = &destroyed;
    job->onProcess = Waiting;
    CResponse response;
    ASSERT_TRUE(engine.SubmitRequest(job, response).IsOK());
    ASSERT_TRUE(WaitFor([&] { return engine.Counts().prioritised == 1; }));
    CRequestPtr held;
    ASSERT_TRUE(engine.FindJob(L"J1", L"", held).IsOK());
    // FinishRequest takes a raw pointer. It is kept before the test's own reference is dropped,
    // leaving the engine and the query as the only holders.
    CRequest* raw = job.get();
    job.reset();
    ASSERT_TRUE(engine.FinishRequest(raw).IsOK());
    // A request count of zero means the job has been retired and trimmed from every table.
    ASSERT_TRUE(WaitFor([&] { return engine.Counts().requests == 0; }));
    EXPECT_EQ(destroyed.load(), 0) << "the query still reads the job";
    EXPECT_NE(held->Request()->GetJobID(), L"");
    held.reset();
    // The worker that trimmed it may still be letting go of its own reference.
    EXPECT_TRUE(WaitFor([&] { return destroyed.load() == 1; }));
}

TEST(EngineCompletion, QueuedCompletionsOfAFinishedJobArePurgedBeforeItsPluginsGo)
{
    FakeArchiveClient client;
    TestEngine engine(client);
    // One worker, so the order of its cycles is known.
    ASSERT_TRUE(ConfigureEngine(engine, L"MaxRequestThreads=\"2\"").IsOK());
    auto job = std::make_shared<EngineRequest>(engine, L"J1");
    job->onProcess = Waiting;
    // Releasing this job also releases its transactions. A completion delivered to the operation
    // after the release would reach an operation of a released job.
    job->releaseDestroysTransactions = true;
    FakeTransaction* transaction = job->NewTransaction();
    auto* operation = new FakeOperation(transaction);
    CResponse response;
    ASSERT_TRUE(engine.SubmitRequest(job, response).IsOK());
    ASSERT_TRUE(WaitFor([&] { return engine.Counts().prioritised == 1; }));

    std::mutex gateLock;
    std::condition_variable gateOpened;
    bool open = false, entered = false;
    auto blocker = std::make_shared<EngineRequest>(engine);
    // The blocker holds the only worker inside its process step. It signals that it has entered
    // and then waits until the test opens the gate.
    blocker->onProcess = [&](bool* done) {
        std::unique_lock<std::mutex> lock(gateLock);
        entered = true;
        gateOpened.notify_all();
        gateOpened.wait(lock, [&] { return open; });
        *done = true;
        return CStatus();
    };
    ASSERT_TRUE(engine.SubmitRequest(blocker, response).IsOK());
    {
        std::unique_lock<std::mutex> lock(gateLock);
        // The test goes on only once the worker is certainly inside the blocker, so the next two
        // calls happen while nothing can run the queue.
        ASSERT_TRUE(gateOpened.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
    }
    // While the only worker is busy: a completion is queued, then the job finishes.
    ASSERT_TRUE(engine.QueueCompletedOperation(operation).IsOK());
    ASSERT_TRUE(engine.FinishRequest(job.get()).IsOK());
    // The completion is still queued, because the only worker is held by the blocker.
    EXPECT_EQ(engine.Counts().queuedCompletions, 1u);
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gateOpened.notify_all();
    // Once the gate opens, the worker purges the finished job's queued completion before releasing
    // it. So Complete never reaches the operation and the queue is empty afterwards.
    ASSERT_TRUE(WaitFor([&] { return job->releaseCalls.load() == 1; }));
    EXPECT_EQ(job->CountCalls("Complete"), 0u) << "a completion reached an operation of a released job";
    EXPECT_EQ(engine.Counts().queuedCompletions, 0u);
}

TEST_F(EngineTest, StopReleasesActiveJobsDeletesEveryRequestAndRefusesSubmissions)
{
    auto active = SubmitWaiting(L"J1");
    auto done = Make(L"J2");
    ASSERT_TRUE(Submit(done).IsOK());
    ASSERT_TRUE(WaitReleased(done));
    auto pending = Make();
    pending->onProcess = Waiting;
    ASSERT_TRUE(Submit(pending).IsOK());
    // A request without a job that is kept waiting, so that Stop also meets a request held outside
    // the job tables.
    ASSERT_TRUE(WaitFor([&] { return pending->processCalls.load() == 1; }));

    engine.Stop();
    // Stop releases the active job once, does not release the already released job again, and
    // never releases the request without a job. After that, the test holds the only reference to
    // each of the three.
    EXPECT_EQ(active->releaseCalls.load(), 1);
    EXPECT_EQ(done->releaseCalls.load(), 1) << "a released job is not released twice";
    EXPECT_EQ(pending->releaseCalls.load(), 0);
    EXPECT_EQ(active.use_count(), 1);
    EXPECT_EQ(done.use_count(), 1);
    EXPECT_EQ(pending.use_count(), 1);
    EXPECT_EQ(engine.WorkerCount(), 0);
    EXPECT_FALSE(engine.SchedulerRunning());
    auto counts = engine.Counts();
    // All four counts add up to zero, so every table and list is empty after Stop.
    EXPECT_EQ(counts.requests + counts.activeJobs + counts.completedJobs + counts.completedList, 0u);

    auto late = Make(L"J3");
    CStatus status = Submit(late);
    // After Stop, a submission is refused with the same event as an engine without workers, and
    // the engine keeps no reference to it.
    EXPECT_EQ(status.ErrorEvent(), 0xC0000BBBu);
    EXPECT_EQ(late.use_count(), 1);
    engine.Stop();  // a second run finds nothing to do
}

TEST(EngineStop, StopWithIdleWorkersReturns)
{
    FakeArchiveClient client;
    TestEngine engine(client);
    std::vector<std::shared_ptr<EngineRequest>> requests;
    for (int i = 0; i < 5; ++i)
    {
        requests.push_back(std::make_shared<EngineRequest>(engine));
        CResponse response;
        ASSERT_TRUE(engine.SubmitRequest(requests.back(), response).IsOK());
    }
    for (auto& request : requests)
        ASSERT_TRUE(WaitFor([&] { return request->CountCalls("ReportResult") == 1; }));
    // All five answers are in, so the remaining workers are idle when Stop is called.
    EXPECT_GT(engine.WorkerCount(), 0);
    engine.Stop();
    EXPECT_EQ(engine.WorkerCount(), 0);
}

// ---- job identifiers ---------------------------------------------------------------------------------------

TEST(JobIDs, FormatAndSequence)
{
    FakeArchiveClient client;
    // The second constructor argument becomes the third field of each identifier, as two hex
    // digits: 7 gives "07".
    TestEngine engine(client, 7);
    std::wstring first, second;
    ASSERT_TRUE(engine.MakeJobID(first).IsOK());
    ASSERT_TRUE(engine.MakeJobID(second).IsOK());
    // Four uppercase hex fields: the archive number, the process start time, the two-digit field
    // and an eight-digit counter.
    std::wregex form(L"^[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{2}-[0-9A-F]{8}$");
    EXPECT_TRUE(std::regex_match(first, form)) << Utf8FromWide(first);
    // %8.8X gives eight uppercase hex digits, zero-padded, which is how the start time appears as
    // the second field.
    std::wstring start = FormatW(L"%8.8X", CRequestEngine::ProcessStartTime());
    EXPECT_EQ(first, L"1234ABCD-" + start + L"-07-00000001");
    // The counter starts at 1 and goes up by one per identifier.
    EXPECT_EQ(second, L"1234ABCD-" + start + L"-07-00000002");
    EXPECT_EQ(client.calls.load(), 1) << "a known archive number is cached";
}

// The start value of a run comes from the home's record: never at or below a recorded one, never
// behind the clock, and a record that does not read is refused and left alone.
TEST(JobIDs, StartRecordTable)
{
    const DWORD now = static_cast<DWORD>(time(nullptr));
    struct Case
    {
        const char* name;
        // recordExists with an empty record means a file with no text, which is refused. It is not
        // the same as no file at all.
        bool recordExists;
        std::string record;   // its text before the reservation
        DWORD code;           // 0: reserved
        DWORD lowest;         // reserved value at least
        DWORD highest;        // and at most
    };
    const std::string ahead = std::to_string(now + 100000);
    const Case cases[] = {
        {"no record", false, "", 0, now, now + 600},
        {"record ahead of the clock", true, ahead + "\n", 0, now + 100001, now + 100001},
        {"record behind the clock", true, std::to_string(now - 5000) + "\r\n", 0, now, now + 600},
        {"record at the clock's second", true, std::to_string(now), 0, now + 1, now + 600},
        {"not a number", true, "12ab\n", ERROR_INVALID_DATA, 0, 0},
        {"empty", true, "", ERROR_INVALID_DATA, 0, 0},
        {"past the field's range", true, "4294967295\n", ERROR_INVALID_DATA, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir home("jobstart");
        if (c.recordExists)
            home.WriteFile("JobIDStart.txt", c.record);
        DWORD start = 0;
        // Only the home is passed, so no volume record takes part.
        CStatus status = CRequestEngine::ReserveJobStartTime(WideFromUtf8(home.Path()), start);
        if (c.code)
        {
            ASSERT_FALSE(status.IsOK());
            EXPECT_EQ(status.ErrorCode(), c.code);
            ASSERT_NE(status.Error(), nullptr);
            // The error names the record.
            EXPECT_EQ(status.Error()->Param(2), WideFromUtf8(home.Sub("JobIDStart.txt")));
            // The refused record is left byte for byte as it was.
            EXPECT_EQ(home.ReadFile("JobIDStart.txt"), c.record) << "a record that does not read is kept";
            continue;
        }
        ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        EXPECT_GE(start, c.lowest);
        EXPECT_LE(start, c.highest);
        // The reserved value is written back as decimal text ending in one newline, whatever line
        // ending the old record used.
        EXPECT_EQ(home.ReadFile("JobIDStart.txt"), std::to_string(start) + "\n");
        // The next start, even within the same second, takes a later value.
        DWORD next = 0;
        ASSERT_TRUE(CRequestEngine::ReserveJobStartTime(WideFromUtf8(home.Path()), next).IsOK());
        EXPECT_GT(next, start);
        EXPECT_EQ(home.ReadFile("JobIDStart.txt"), std::to_string(next) + "\n");
        // The temporary file used while rewriting the record is gone once the reservation returns.
        EXPECT_FALSE(std::filesystem::exists(home.Sub("JobIDStart.txt.tmp")));
    }
}

// With an archive volume the value comes after the volume's record as well as the home's, and
// both records are written: a home that lost its own record still takes a later value. A volume
// record that does not read is refused and left alone, with the home's.
TEST(JobIDs, VolumeStartRecordTable)
{
    const DWORD now = static_cast<DWORD>(time(nullptr));
    struct Case
    {
        const char* name;
        std::string home;     // the home's record before ("": none)
        std::string volume;   // the volume's record before ("": none)
        bool folderIsFile;    // a file stands where the volume's record folder goes
        DWORD code;           // 0: reserved
        std::string named;    // the file the error names, below the volume
        DWORD lowest;
        DWORD highest;
    };
    const auto line = [](DWORD value) { return std::to_string(value) + "\n"; };
    // A value is one past the later of the two records, or the clock if both are older. Losing
    // either record still gives now + 5001 from the other. A bad volume record fails with
    // ERROR_INVALID_DATA naming that record. A file standing where the volume's folder should be
    // fails with ERROR_PATH_NOT_FOUND naming the lock file in that folder.
    const Case cases[] = {
        {"no records", "", "", false, 0, "", now, now + 600},
        {"the volume's ahead of the home's", line(now + 1000), line(now + 5000), false, 0, "", now + 5001, now + 5001},
        {"the home's ahead of the volume's", line(now + 5000), line(now + 1000), false, 0, "", now + 5001, now + 5001},
        {"the home's lost", "", line(now + 5000), false, 0, "", now + 5001, now + 5001},
        {"the volume's lost", line(now + 5000), "", false, 0, "", now + 5001, now + 5001},
        {"the volume's does not read", line(now + 1000), "12ab\n", false, ERROR_INVALID_DATA,
         ".tavflow/JobIDStart.txt", 0, 0},
        {"a file in place of the volume's folder", line(now + 1000), "", true, ERROR_PATH_NOT_FOUND,
         ".tavflow/JobIDStart.lock", 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir home("jobstart");
        TempDir volume("jobvolume");
        if (!c.home.empty())
            home.WriteFile("JobIDStart.txt", c.home);
        if (c.folderIsFile)
            volume.WriteFile(".tavflow", "");
        else if (!c.volume.empty())
            volume.WriteFile(".tavflow/JobIDStart.txt", c.volume);
        DWORD start = 0;
        CStatus status =
            CRequestEngine::ReserveJobStartTime(WideFromUtf8(home.Path()), WideFromUtf8(volume.Path()), start);
        if (c.code)
        {
            ASSERT_FALSE(status.IsOK());
            EXPECT_EQ(status.ErrorCode(), c.code);
            ASSERT_NE(status.Error(), nullptr);
            EXPECT_EQ(status.Error()->Param(2), WideFromUtf8(volume.Sub(c.named)));
            // A failure writes neither record: the home's text is unchanged.
            EXPECT_EQ(home.ReadFile("JobIDStart.txt"), c.home) << "nothing is written";
            // When a file stands in for the folder, there is no volume record to compare.
            if (!c.folderIsFile)
            {
                EXPECT_EQ(volume.ReadFile(".tavflow/JobIDStart.txt"), c.volume);
            }
            continue;
        }
        ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        EXPECT_GE(start, c.lowest);
        EXPECT_LE(start, c.highest);
        // Both records are rewritten with the same new value.
        EXPECT_EQ(home.ReadFile("JobIDStart.txt"), line(start));
        EXPECT_EQ(volume.ReadFile(".tavflow/JobIDStart.txt"), line(start));
        // Another home on the volume, with no record of its own, comes after it.
        TempDir other("jobstart");
        DWORD next = 0;
        // The new home has no record of its own, so its later value can only come from the
        // volume's record.
        ASSERT_TRUE(
            CRequestEngine::ReserveJobStartTime(WideFromUtf8(other.Path()), WideFromUtf8(volume.Path()), next).IsOK());
        EXPECT_GT(next, start);
        EXPECT_EQ(volume.ReadFile(".tavflow/JobIDStart.txt"), line(next));
    }
}

// Homes that reserve on one volume at the same moment take values one after the other.
TEST(JobIDs, HomesThatShareAVolumeNeverTakeOneValue)
{
    TempDir volume("jobvolume");
    constexpr int kHomes = 6;
    constexpr int kStarts = 4;
    std::vector<std::unique_ptr<TempDir>> homes;
    for (int i = 0; i < kHomes; ++i)
        homes.push_back(std::make_unique<TempDir>("jobstart"));
    std::vector<std::vector<DWORD>> taken(kHomes);
    std::vector<std::wstring> failures(kHomes);
    std::vector<std::thread> threads;
    // Six homes each reserve four times on one volume at the same moment. All 24 values must
    // differ.
    for (int i = 0; i < kHomes; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < kStarts; ++n)
            {
                DWORD start = 0;
                CStatus status = CRequestEngine::ReserveJobStartTime(WideFromUtf8(homes[i]->Path()),
                                                                     WideFromUtf8(volume.Path()), start);
                if (!status.IsOK())
                {
                    failures[i] = status.ErrorMessage();
                    return;
                }
                taken[i].push_back(start);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<DWORD> all;
    for (int i = 0; i < kHomes; ++i)
    {
        EXPECT_TRUE(failures[i].empty()) << Utf8FromWide(failures[i]);
        for (DWORD start : taken[i])
            EXPECT_TRUE(all.insert(start).second) << start << " taken twice";
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kHomes * kStarts));
    // The volume's record ends at the largest value any home took, so no reservation overwrote a
    // later one with an earlier one.
    EXPECT_EQ(volume.ReadFile(".tavflow/JobIDStart.txt"), std::to_string(*all.rbegin()) + "\n");
}

// An engine given a start value makes its identifiers with it.
TEST(JobIDs, TheReservedStartIsTheSecondField)
{
    FakeArchiveClient client;
    TestEngine engine(client, 3);
    // A start value set on the engine replaces the process start time in the second field:
    // 0x7FFFABCD appears as 7FFFABCD, next to "03" from the constructor.
    engine.SetJobStartTime(0x7FFFABCD);
    std::wstring jobID;
    ASSERT_TRUE(engine.MakeJobID(jobID).IsOK());
    EXPECT_EQ(jobID, L"1234ABCD-7FFFABCD-03-00000001");
}

TEST(JobIDs, AFailedArchiveReadMakesNoIdentifier)
{
    FakeArchiveClient client;
    TestEngine engine(client);
    // Makes the fake client's archive read fail with this code until it is cleared.
    client.failure.store(ERROR_NOT_READY);
    std::wstring jobID = L"unchanged";
    CStatus status = engine.MakeJobID(jobID);
    ASSERT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(ERROR_NOT_READY));
    // A failed call leaves the caller's string as it was.
    EXPECT_EQ(jobID, L"unchanged");
    client.failure.store(0);
    ASSERT_TRUE(engine.MakeJobID(jobID).IsOK());
    // Offset 21 skips the three fields and dashes before the counter (8 + 1 + 8 + 1 + 2 + 1). The
    // counter is still at 1, so the failed call used no value.
    EXPECT_EQ(jobID.substr(21), L"00000001") << "the failed attempt used no counter value";
}

TEST(JobIDs, ASimulatedArchiveIsAskedUntilItKnowsItsNumber)
{
    ArchiveSimHarness harness;
    SimVolumeState state = SimVolumeState::Default();
    state.archiveNumber = 0;
    harness.AddArchiveVolume(L'E', state);
    CFakeArchiveService service;
    TestEngine engine(service);
    struct Step
    {
        uint32_t number;  // written into the volume's state before the step
        const wchar_t* archiveField;
        size_t asked;
    };
    // A number of zero is not cached, so each MakeJobID asks again: one ask, then two. Once 0x4D
    // is returned it is kept: a later change to 0x99 is not seen and the ask count stays at three.
    const Step steps[] = {{0, L"00000000", 1}, {0, L"00000000", 2}, {0x4D, L"0000004D", 3}, {0x99, L"0000004D", 3}};
    for (const Step& step : steps)
    {
        harness.State(L'E').archiveNumber = step.number;
        harness.WriteState(L'E');
        std::wstring jobID;
        ASSERT_TRUE(engine.MakeJobID(jobID).IsOK());
        EXPECT_EQ(jobID.substr(0, 8), step.archiveField);
        // Counts the service's recorded requests with this code, that is, how often the engine
        // asked for the archive number.
        EXPECT_EQ(service.Requests(0x93000).size(), step.asked);
    }
}

TEST(JobIDs, AnOlderArchiveServiceGivesTheNumberInItsShortForm)
{
    ArchiveSimHarness harness;
    SimVolumeState state = SimVolumeState::Default();
    // An older archive service gives the number in its short form; 0xBEEF must still fill the
    // field as eight zero-padded digits.
    state.archiveNumber = 0xBEEF;
    state.oldArchiveInfo = true;
    harness.AddArchiveVolume(L'E', state);
    CFakeArchiveService service;
    TestEngine engine(service);
    std::wstring jobID;
    ASSERT_TRUE(engine.MakeJobID(jobID).IsOK());
    EXPECT_EQ(jobID.substr(0, 8), L"0000BEEF");
}

// ---- settings --------------------------------------------------------------------------------------------

TEST(EngineSettings, ConfigureReadsTheSystemKeys)
{
    FakeArchiveClient client;
    TestEngine engine(client);
    // Defaults before any configuration: 10 threads, 2 running operations, 128 kept requests, no
    // metadata file, no directory format and no tracing.
    EXPECT_EQ(engine.GetMaxRequestThreads(), 10);
    EXPECT_EQ(engine.GetMaxRunningOperations(), 2u);
    EXPECT_EQ(engine.GetCompletedRequestsToKeep(), 128u);
    EXPECT_TRUE(engine.GetAssetMetadataFile().empty());
    EXPECT_TRUE(engine.GetDirectoryFormat().empty());
    EXPECT_FALSE(engine.IsTracing());
    ASSERT_TRUE(ConfigureEngine(engine, L"MaxRequestThreads=\"4\" MaxRunningOperations=\"7\" "
                                        L"CompletedRequestsToKeep=\"9\" AssetMetadataFile=\"asset.xml\" "
                                        L"DirectoryFormat=\"%Y%m\"")
                    .IsOK());
    EXPECT_EQ(engine.GetMaxRequestThreads(), 4);
    EXPECT_EQ(engine.GetMaxRunningOperations(), 7u);
    EXPECT_EQ(engine.GetCompletedRequestsToKeep(), 9u);
    EXPECT_EQ(engine.GetAssetMetadataFile(), L"asset.xml");
    EXPECT_EQ(engine.GetDirectoryFormat(), L"%Y%m");
}

namespace {

// The values of the parameter-value events (0xC00003EC) naming a key while the body runs: what the
// operator reads when a setting was not taken as written.
template <class Body>
std::vector<std::wstring> ValuesLoggedFor(const std::wstring& key, Body body)
{
    // Collects the raw text of each logged setting value for the key while body runs. The recorder
    // may be called from other threads, so the vector is guarded by a mutex. The recorder is
    // cleared afterwards even if an assertion inside body fails, because such a failure only
    // returns from the body's lambda.
    std::vector<std::wstring> values;
    std::mutex lock;
    SetEventRecorder([&](const EventRecord& record) {
        std::lock_guard<std::mutex> hold(lock);
        // The event's second insert names the key and its first holds the value as written.
        if (record.eventId == 0xC00003EC && record.inserts.size() >= 2 && record.inserts[1] == key)
            values.push_back(record.inserts[0]);
    });
    body();
    SetEventRecorder({});
    return values;
}

}  // namespace

// Every request-port connection waits for its client within a limit: 0 is refused (logged, the
// default stays) and a value past the largest, a day, is lowered to it and logged.
TEST(EngineSettings, IdleConnectionSecondsIsReadWithinItsBounds)
{
    const struct
    {
        const wchar_t* value;
        DWORD milliseconds;
        bool logged;
    } cases[] = {
        {L"45", 45000, false},
        {L"86400", 86400000, false},
        {L"0", CRequestEngine::DEFAULT_IDLE_CONNECTION_SECONDS * 1000, true},
        {L"100000", 86400000, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Utf8FromWide(c.value));
        FakeArchiveClient client;
        TestEngine engine(client);
        EXPECT_EQ(engine.GetIdleConnectionLimit(), CRequestEngine::DEFAULT_IDLE_CONNECTION_SECONDS * 1000);
        const std::vector<std::wstring> logged = ValuesLoggedFor(L"IdleConnectionSeconds", [&] {
            ASSERT_TRUE(ConfigureEngine(engine, std::wstring(L"IdleConnectionSeconds=\"") + c.value + L"\"").IsOK());
        });
        EXPECT_EQ(engine.GetIdleConnectionLimit(), c.milliseconds);
        // A logged case records exactly one event, carrying the value as written.
        EXPECT_EQ(logged, c.logged ? std::vector<std::wstring>{c.value} : std::vector<std::wstring>{});
    }
}

// What waiting jobs may hold is kept where a stop still frees it in time: a larger value (one an
// older configuration may hold) is lowered to the largest, logged, and the start goes on.
TEST(EngineSettings, MaxHeldJobBytesIsLoweredToItsLargestValue)
{
    const struct
    {
        const wchar_t* value;
        ULONGLONG bytes;
        bool logged;
    } cases[] = {
        {L"1048576", 1048576, false},
        {L"2147483648", CRequestEngine::MAX_HELD_JOB_BYTES, false},
        {L"4294967295", CRequestEngine::MAX_HELD_JOB_BYTES, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Utf8FromWide(c.value));
        FakeArchiveClient client;
        TestEngine engine(client);
        const std::vector<std::wstring> logged = ValuesLoggedFor(L"MaxHeldJobBytes", [&] {
            ASSERT_TRUE(ConfigureEngine(engine, std::wstring(L"MaxHeldJobBytes=\"") + c.value + L"\"").IsOK());
        });
        EXPECT_EQ(engine.GetMaxHeldJobBytes(), c.bytes);
        EXPECT_EQ(logged, c.logged ? std::vector<std::wstring>{c.value} : std::vector<std::wstring>{});
    }
}

// The operator's reference has a row for every key of the System element the engine reads.
TEST(EngineSettings, TheDocumentationDescribesEverySystemKey)
{
    std::ifstream in(TAVFLOW_RUNNING_DOC);
    ASSERT_TRUE(in) << TAVFLOW_RUNNING_DOC;
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t section = doc.find("### The `System` element");
    ASSERT_NE(section, std::string::npos);
    // The table runs from the section heading to the next line starting with '#'. If no such line
    // follows, find returns npos and the substring runs to the end of the document.
    const std::string table = doc.substr(section, doc.find("\n#", section + 1) - section);
    for (int key = 0; key < CRequestEngine::SystemKeyCount; ++key)
    {
        const std::string name = CRequestEngine::SystemKeyName(static_cast<CRequestEngine::SystemKey>(key));
        ASSERT_FALSE(name.empty()) << key;
        // Each key must start a row of its own: a newline, then the key in backticks as the first
        // cell.
        EXPECT_NE(table.find("\n| `" + name + "` | "), std::string::npos) << "docs/running.md has no row for " << name;
    }
}

TEST(EngineSettings, ABadValueEndsTheConfiguration)
{
    FakeArchiveClient client;
    TestEngine engine(client);
    // MaxRunningOperations cannot be read as a number, so the configuration fails.
    CStatus status = ConfigureEngine(engine, L"MaxRunningOperations=\"many\" CompletedRequestsToKeep=\"5\"");
    EXPECT_FALSE(status.IsOK());
    // CompletedRequestsToKeep keeps its default of 128, so the failure ends reading before that
    // key is taken.
    EXPECT_EQ(engine.GetCompletedRequestsToKeep(), 128u) << "keys after the failure are not read";
}
