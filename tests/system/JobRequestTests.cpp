// The requests that ask about jobs: ListJobs paged by status queries, GetStatus by JobID and by
// ExternalID, CancelJob of a completed and of a running job, each through the request port of
// an engine whose jobs are scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include "tests/support/ArchiveSimHarness.h"
#include "tests/system/SystemTestSupport.h"

namespace
{

class JobQueries : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestHome::Get();
        archive.AddArchiveVolume(L'E');  // answers the archive number of every JobID
        TheTimeline().Clear();
    }

    void StartEngine(const std::wstring& attributes = L"")
    {
        engine = std::make_unique<SystemEngine>(attributes);
        ASSERT_TRUE(engine->configured.IsOK()) << Describe(engine->configured);
        conversation = std::make_unique<Conversation>(engine->Port());
        ASSERT_TRUE(conversation->Client().Connected());
    }

    void TearDown() override
    {
        conversation.reset();
        engine.reset();
    }

    // count jobs that are done at once; their JobIDs once every one has completed.
    std::vector<std::wstring> CompletedJobs(int count)
    {
        std::vector<std::wstring> ids;
        for (int i = 0; i < count; ++i)
        {
            auto job = SubmitArchiveJob(**engine, 0);
            if (!job)
                return ids;
            ids.push_back(job->GetJobID());
        }
        EXPECT_TRUE(WaitFor([&] { return (*engine)->Counts().completedJobs == (size_t)count; }));
        return ids;
    }

    XmlElement Ask(const std::string& document)
    {
        XmlElement reply;
        std::string text;
        EXPECT_TRUE(conversation->Ask(document, reply, &text)) << text;
        return reply;
    }

    // The (ID, State) of every Job element of a reply.
    static std::vector<std::pair<std::string, std::string>> JobsOf(const XmlElement& reply)
    {
        std::vector<std::pair<std::string, std::string>> jobs;
        for (const XmlElement* job : reply.Children("Job"))
            jobs.emplace_back(job->ChildText("ID"), job->ChildText("State"));
        return jobs;
    }

    ArchiveSimHarness archive;
    std::unique_ptr<SystemEngine> engine;
    std::unique_ptr<Conversation> conversation;
};

// ---- ListJobs ---------------------------------------------------------------------------------------

TEST_F(JobQueries, ListJobsListsEveryJobInOrderWithItselfCurrent)
{
    StartEngine();
    std::vector<std::wstring> done = CompletedJobs(2);
    ASSERT_EQ(done.size(), 2u);

    XmlElement submitted = Ask("<Request><ListJobs/></Request>");
    ASSERT_EQ(submitted.name, "Response");
    std::string listJobs = submitted.ChildText("JobID");
    ASSERT_EQ(listJobs.size(), 29u) << listJobs;

    XmlElement page = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    ASSERT_EQ(page.name, "Response");
    EXPECT_EQ(page.ChildText("JobID"), listJobs);
    // One page holds all three: the list is complete and the ListJobs job has finished.
    EXPECT_EQ(page.ChildText("State"), "Complete");
    std::vector<std::pair<std::string, std::string>> expected{
        {Narrow(done[0]), "Complete"}, {Narrow(done[1]), "Complete"}, {listJobs, "Current"}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(JobsOf(page), expected);
    EXPECT_TRUE(WaitFor([&] { return (*engine)->Counts().activeJobs == 0; }));

    // Asked again, the finished job shows the same list: nothing is listed twice.
    XmlElement again = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    EXPECT_EQ(again.ChildText("State"), "Complete");
    EXPECT_EQ(JobsOf(again), expected);
}

TEST_F(JobQueries, ListJobsAloneListsOnlyItself)
{
    StartEngine();
    std::string listJobs = Ask("<Request><ListJobs/></Request>").ChildText("JobID");
    XmlElement page = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    std::vector<std::pair<std::string, std::string>> expected{{listJobs, "Current"}};
    EXPECT_EQ(JobsOf(page), expected);
    EXPECT_EQ(page.ChildText("State"), "Complete");
}

TEST_F(JobQueries, ListJobsPagesMoreThan256Jobs)
{
    const int count = 270;
    StartEngine(L"CompletedRequestsToKeep=\"1000\"");
    std::vector<std::wstring> done = CompletedJobs(count);
    ASSERT_EQ(done.size(), (size_t)count);

    std::string listJobs =
        Ask("<Request><ListJobs><JobVariable Name=\"Tape\" Select=\"T7\"/></ListJobs></Request>").ChildText("JobID");
    XmlElement first = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    auto firstJobs = JobsOf(first);
    ASSERT_EQ(firstJobs.size(), 256u);
    // More to come: the job still runs.
    EXPECT_NE(first.ChildText("State"), "Complete");
    EXPECT_EQ((*engine)->Counts().activeJobs, 1u);

    XmlElement second = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    auto secondJobs = JobsOf(second);
    ASSERT_EQ(secondJobs.size(), (size_t)count + 1 - 256);
    EXPECT_EQ(second.ChildText("State"), "Complete");

    // Both pages together: every job once, in ascending JobID order, this one "Current".
    std::vector<std::pair<std::string, std::string>> all = firstJobs;
    all.insert(all.end(), secondJobs.begin(), secondJobs.end());
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::wstring& id : done)
        expected.emplace_back(Narrow(id), "Complete");
    expected.emplace_back(listJobs, "Current");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);

    // The job's variables are on every page once, and on the finished job asked again.
    XmlElement finished = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    EXPECT_EQ(JobsOf(finished), secondJobs);
    for (const XmlElement* page : {&first, &second, &finished})
    {
        std::vector<const XmlElement*> variables = page->Children("Variable");
        ASSERT_EQ(variables.size(), 1u);
        EXPECT_EQ(variables[0]->ChildTexts(), (std::vector<std::pair<std::string, std::string>>{{"Tape", "T7"}}));
    }
}

TEST_F(JobQueries, ListJobsShowsWaitingAndWorkingJobs)
{
    // One operation at a time: of two running jobs one works, the other waits.
    StartEngine(L"MaxRunningOperations=\"1\"");
    OperationScript running;
    running.completeOnStart = false;  // runs until cancelled or stopped
    auto first = SubmitArchiveJob(**engine, 1, running);
    auto second = SubmitArchiveJob(**engine, 1, running);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(WaitFor([&] { return first->HasRunningOperations() || second->HasRunningOperations(); }));
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().prioritised == 2; }));

    // A job in the priority table may still be sealing its transaction, which counts as work for
    // a moment, while the other's operation has not started yet: a listing is compared with the
    // jobs' own states read just before and after it, until both readings agree. Each listing is
    // a job of its own; the earlier ones are listed as complete.
    std::vector<std::pair<std::string, std::string>> listed, expected;
    std::vector<std::string> earlierListings;
    EXPECT_TRUE(WaitFor([&] {
        const bool firstWorks = first->HasRunningOperations();
        const bool secondWorks = second->HasRunningOperations();
        std::string listJobs = Ask("<Request><ListJobs/></Request>").ChildText("JobID");
        listed = JobsOf(Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs))));
        const bool steady = firstWorks != secondWorks && first->HasRunningOperations() == firstWorks &&
                            second->HasRunningOperations() == secondWorks;
        expected = {{Narrow(first->GetJobID()), firstWorks ? "Working" : "Waiting"},
                    {Narrow(second->GetJobID()), secondWorks ? "Working" : "Waiting"},
                    {listJobs, "Current"}};
        for (const std::string& earlier : earlierListings)
            expected.emplace_back(earlier, "Complete");
        std::sort(expected.begin(), expected.end());
        earlierListings.push_back(listJobs);
        return steady && listed == expected;
    }));
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(first->Cancel().IsOK());
    EXPECT_TRUE(second->Cancel().IsOK());
}

// ---- GetStatus ----------------------------------------------------------------------------------------

struct StatusCase
{
    const char* name;
    bool knownJobID;            // the request names the job's own JobID (else an unknown one)
    std::string externalID;     // "" for none
    DWORD event;                // 0: the job's reply
    std::string namedInFault;   // what the Fault's message names
};

void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

class JobStatusQuery : public JobQueries, public ::testing::WithParamInterface<StatusCase>
{
};

const char kUnknownJob[] = "0000002A-00000000-00-00000001";

TEST_P(JobStatusQuery, FindsTheJobOrFaults)
{
    const StatusCase& c = GetParam();
    StartEngine();
    auto job = SubmitArchiveJob(**engine, 0, {}, "clip-42");
    ASSERT_TRUE(job);
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedJobs == 1; }));

    std::wstring jobID = c.knownJobID ? job->GetJobID() : WideFromUtf8(kUnknownJob);
    XmlElement reply = Ask(StatusRequest("GetStatus", jobID, c.externalID));
    if (c.event == 0)
    {
        ASSERT_EQ(reply.name, "Response");
        EXPECT_EQ(reply.ChildText("JobID"), Narrow(job->GetJobID()));
        EXPECT_EQ(reply.ChildText("ExternalID"), "clip-42");
        EXPECT_EQ(reply.ChildText("State"), "Complete");
        return;
    }
    ASSERT_EQ(reply.name, "Fault");
    EXPECT_EQ(reply.ChildText("Event"), std::to_string(c.event));
    EXPECT_NE(reply.ChildText("Message").find(c.namedInFault), std::string::npos) << reply.ChildText("Message");
    EXPECT_EQ(reply.ChildText("Module"), "RequestEngine");
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobStatusQuery,
    ::testing::Values(StatusCase{"ByJobID", true, "", 0, ""},
                      StatusCase{"ByExternalID", false, "clip-42", 0, ""},
                      StatusCase{"UnknownJobID", false, "", 0xC00007D0, kUnknownJob},
                      // An ExternalID is looked up alone, whatever the JobID says.
                      StatusCase{"UnknownExternalIDWithAKnownJobID", true, "clip-7", 0xC00007D0, "clip-7"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// ---- CancelJob ----------------------------------------------------------------------------------------

TEST_F(JobQueries, CancelOfACompletedJobReturnsItsReplyAndCancelsNothing)
{
    StartEngine();
    auto job = SubmitArchiveJob(**engine, 1);
    ASSERT_TRUE(job);
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedJobs == 1; }));
    ASSERT_EQ(TheTimeline().Count("Commit own.1"), 1u);

    XmlElement reply = Ask(StatusRequest("CancelJob", job->GetJobID()));
    ASSERT_EQ(reply.name, "Response");
    EXPECT_EQ(reply.ChildText("JobID"), Narrow(job->GetJobID()));
    EXPECT_EQ(reply.ChildText("State"), "Complete");
    EXPECT_TRUE(job->GetResponse().GetResult().IsOK());
    EXPECT_EQ(TheTimeline().Count("Rollback own.1"), 0u);

    // Still a success when asked later.
    XmlElement later = Ask(StatusRequest("GetStatus", job->GetJobID()));
    EXPECT_EQ(later.name, "Response");
    EXPECT_EQ(later.ChildText("State"), "Complete");
}

TEST_F(JobQueries, CancelOfARunningJobFailsItThroughItsTransaction)
{
    StartEngine();
    OperationScript running;
    running.completeOnStart = false;
    auto job = SubmitArchiveJob(**engine, 1, running);
    ASSERT_TRUE(job);
    ASSERT_TRUE(WaitFor([&] { return job->HasRunningOperations(); }));

    XmlElement reply = Ask(StatusRequest("CancelJob", job->GetJobID()));
    // The job as it was before the cancel took effect.
    ASSERT_EQ(reply.name, "Response");
    EXPECT_EQ(reply.ChildText("JobID"), Narrow(job->GetJobID()));
    EXPECT_NE(reply.ChildText("State"), "Complete");
    EXPECT_EQ(reply.Child("Code"), nullptr);

    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedJobs == 1; }));
    // Out of the active jobs, it may still be at its undo: then it reads Working, never an end
    // without its Fault.
    XmlElement meanwhile = Ask(StatusRequest("GetStatus", job->GetJobID()));
    if (meanwhile.name == "Response")
        EXPECT_EQ(meanwhile.ChildText("State"), "Working");
    else
        EXPECT_EQ(meanwhile.ChildText("Event"), std::to_string(0xC000177Cu));
    // Its Fault shows once its undo is over, after it has left the active jobs.
    ASSERT_TRUE(WaitFor([&] { return job->GetResponse().IsFinal(); }));
    EXPECT_TRUE(job->HasFailed());
    EXPECT_EQ(EventOf(job->GetResponse().GetResult()), 0xC000177Cu);
    EXPECT_EQ(TheTimeline().Count("Rollback own.1"), 1u);
    EXPECT_EQ(TheTimeline().Count("Commit own.1"), 0u);

    XmlElement later = Ask(StatusRequest("GetStatus", job->GetJobID()));
    ASSERT_EQ(later.name, "Fault");
    EXPECT_EQ(later.ChildText("Event"), std::to_string(0xC000177Cu));
    EXPECT_EQ(later.ChildText("JobID"), Narrow(job->GetJobID()));
}

// A paging job has no operation to fail: cancelled, it ends as a failed job at once instead of
// paging on with its cursor.
TEST_F(JobQueries, CancelOfAPagingJobEndsIt)
{
    // Three pages: the cancel's own status query writes the second, so the list is not done.
    StartEngine(L"CompletedRequestsToKeep=\"1000\"");
    ASSERT_EQ(CompletedJobs(600).size(), 600u);
    std::string listJobs = Ask("<Request><ListJobs/></Request>").ChildText("JobID");
    XmlElement first = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    ASSERT_EQ(JobsOf(first).size(), 256u);
    ASSERT_EQ((*engine)->Counts().activeJobs, 1u);

    XmlElement reply = Ask(StatusRequest("CancelJob", WideFromUtf8(listJobs)));
    EXPECT_EQ(reply.ChildText("JobID"), listJobs);
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().activeJobs == 0; }));

    XmlElement later = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    ASSERT_EQ(later.name, "Fault");
    EXPECT_EQ(later.ChildText("Event"), std::to_string(0xC000177Cu));
    EXPECT_EQ(later.ChildText("JobID"), listJobs);
    // Nothing pages on: asked again, the same reply.
    XmlElement again = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    EXPECT_EQ(again.name, "Fault");
    EXPECT_EQ(JobsOf(again), JobsOf(later));
}

TEST_F(JobQueries, CancelOfAnUnknownJobFaults)
{
    StartEngine();
    XmlElement reply = Ask(StatusRequest("CancelJob", WideFromUtf8(kUnknownJob)));
    ASSERT_EQ(reply.name, "Fault");
    EXPECT_EQ(reply.ChildText("Event"), std::to_string(0xC00007D0u));
}

}  // namespace
