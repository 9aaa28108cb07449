// The request's pipeline through the engine: add-in stages before and after the request's own
// work, commits, failures, clean-up, cancel; each job runs on the engine's threads with
// scripted stages and operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include "tests/request/RequestTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"

namespace
{

// Keeps the entries that begin with any of the prefixes, in their original order; the break keeps
// an entry once even when two prefixes match it. With entries {"Start own.1", "Execute", "Commit
// own.1", "Rollback A.1"} and prefixes {"Execute", "Commit"}, the result is {"Execute", "Commit
// own.1"}. An entry shorter than a prefix compares unequal instead of failing.
std::vector<std::string> Only(const std::vector<std::string>& entries, const std::vector<std::string>& prefixes)
{
    std::vector<std::string> kept;
    for (const std::string& entry : entries)
        for (const std::string& prefix : prefixes)
            if (entry.compare(0, prefix.size(), prefix) == 0)
            {
                kept.push_back(entry);
                break;
            }
    return kept;
}

// One add-in provider of a case: Run hands provider and attributes to StageScripts::Provider,
// which links the scripted add-in under that name and writes the attributes onto its Initialise
// element, and uses priority as the key under which the provider enters the engine's table.
struct Stage
{
    const char* provider;
    LONG priority;
    std::string attributes;
};

// One pipeline scenario. ownOperations, ownDone and ownScript are copied onto the ScriptedRequest,
// whose OwnWork registers that many operations named own.1, own.2 and so on with ownScript, or,
// with none, reports ownDone at once.
struct PipelineCase
{
    const char* name;
    std::string kind;  // "Archive" or "Restore"
    std::vector<Stage> stages;
    int ownOperations = 1;
    bool ownDone = true;
    OperationScript ownScript;
    // What the stages and the own work do, in order (PreProcess, Execute, Commit, Cleanup).
    std::vector<std::string> expected;
    // Compared with EventOf of the final response's result. neverSeen lists whole timeline entries
    // that must not occur at all, since Timeline::Count matches an entry exactly, not by prefix.
    DWORD failureEvent = 0;  // 0: the job succeeds
    std::vector<std::string> neverSeen;
};

void PrintTo(const PipelineCase& c, std::ostream* os)
{
    *os << c.name;
}

class Pipeline : public ::testing::TestWithParam<PipelineCase>
{
protected:
    // Each case starts with an empty timeline and freshly installed stage hooks; volume E is there
    // for the Archive cases.
    void SetUp() override
    {
        TestHome::Get();
        archive.AddArchiveVolume(L'E');
        TheTimeline().Clear();
        scripts.Install();
    }
    // The engine goes before the add-in journal is reset, so plug-in calls made while it shuts
    // down still meet the installed hooks.
    void TearDown() override
    {
        engine.reset();
        PluginJournalOf("ScriptedAddIn.so")->Reset();
    }

    // Parses the request with the stages of the case, submits it and waits until it is released.
    std::shared_ptr<ScriptedRequest> Run(const PipelineCase& c)
    {
        // Every stage's provider files must exist before the engine is made, since the table is
        // handed to TestEngine's constructor.
        CAddInProviderTable providers;
        for (const Stage& stage : c.stages)
        {
            StageScripts::Provider(stage.provider, stage.attributes);
            providers.emplace(stage.priority, WideFromUtf8(stage.provider));
        }
        engine = std::make_unique<TestEngine>(L"", nullptr, providers);
        auto request = std::make_shared<ScriptedRequest>(engine->engine.get());
        request->ownOperations = c.ownOperations;
        request->ownDone = c.ownDone;
        request->ownScript = c.ownScript;
        // c.kind names both the opening and the closing element, so one text serves the Archive
        // and the Restore cases.
        std::string xml = "<Request><" + c.kind +
                          " Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\" ServerPath=\"/media\">"
                          "<FileName>a.mxf</FileName></" + c.kind + "></Request>";
        CStatus status = request->LoadRequest(xml.data(), xml.size());
        EXPECT_TRUE(status.IsOK()) << Describe(status);
        CResponse submission;
        status = (*engine)->SubmitRequest(request, submission);
        EXPECT_TRUE(status.IsOK()) << Describe(status);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
        // cannot be used in one that returns a value; after a timeout the test goes on and its own
        // checks fail.
        EXPECT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 1; }));
        return request;
    }

    ArchiveSimHarness archive;
    StageScripts scripts;
    std::unique_ptr<TestEngine> engine;
};

TEST_P(Pipeline, RunsStagesInOrder)
{
    const PipelineCase& c = GetParam();
    std::shared_ptr<ScriptedRequest> request = Run(c);
    // Start, Prepare, Rollback, Stop and Terminate entries are dropped, so expected lists only the
    // four kinds, in the order the engine's threads recorded them.
    std::vector<std::string> seen = Only(TheTimeline().Entries(), {"PreProcess", "Execute", "Commit", "Cleanup"});
    EXPECT_EQ(seen, c.expected);
    for (const std::string& entry : c.neverSeen)
        EXPECT_EQ(TheTimeline().Count(entry), 0u) << entry;

    CResponse& response = request->GetResponse();
    EXPECT_TRUE(response.IsFinal());
    EXPECT_EQ(EventOf(response.GetResult()), c.failureEvent) << Describe(response.GetResult());
    // Every operation that did not commit was rolled back, once.
    for (TestOperation* operation : request->Operations())
    {
        // Operations() holds every TestOperation that AddOperations made, the stages' and the own
        // ones alike. Commits plus rollbacks must be exactly 1, so an operation both committed and
        // rolled back fails as surely as one left untouched.
        std::string name = Narrow(operation->GetFileName());
        size_t commits = TheTimeline().Count("Commit " + name);
        size_t rollbacks = TheTimeline().Count("Rollback " + name);
        EXPECT_EQ(commits + rollbacks, 1u) << name;
    }
    // Every add-in instance was terminated with the request's plug-ins.
    PluginJournal* journal = PluginJournalOf("ScriptedAddIn.so");
    // The counts must match: every Initialise of an add-in instance was paired with a Terminate by
    // the time the job was released.
    EXPECT_EQ(journal->Count("Terminate"), journal->Count("Initialise"));
}

// Attributes read by the Initialise hook: Name labels the timeline entries, Sequence orders the
// stage, and Ops is how many operations its PreProcess registers. Done is absent and so reads as
// true, but a stage with operations reports not done anyway.
const char* kNegativeA = "Name=\"A\" Sequence=\"-50\" Ops=\"1\"";
const char* kNegativeB = "Name=\"B\" Sequence=\"-10\" Ops=\"1\"";

// Only prepareResult differs from a default script: each own operation's PrepareToCommit returns
// the scripted failure, and the case expects neither own operation to commit.
OperationScript FailingPrepare()
{
    OperationScript script;
    script.prepareResult = ScriptedFailure();
    return script;
}

// Order follows Sequence, not table priority. In NegativeStagesRunFirstInOrder StageB has priority
// 1 but Sequence -10, and StageA has priority 2 with -50, so A's PreProcess and Cleanup both come
// before B's. With equal numbers (-5 and -5), the first one parsed, B, runs first. Of the positive
// stages only the lowest, 50, runs, after the own work has committed, and its Cleanup follows. A
// failing PreProcess skips Execute and cleans up only the stages whose PreProcess succeeded.
INSTANTIATE_TEST_SUITE_P(
    Request, Pipeline,
    ::testing::Values(
        PipelineCase{"NoStages", "Archive", {}, 1, true, {}, {"Execute", "Commit own.1"}, 0, {}},
        PipelineCase{"NegativeStagesRunFirstInOrder",
                     "Archive",
                     {{"StageB", 1, kNegativeB}, {"StageA", 2, kNegativeA}},
                     1,
                     true,
                     {},
                     {"PreProcess A", "Commit A.1", "PreProcess B", "Commit B.1", "Execute", "Commit own.1", "Cleanup A",
                      "Cleanup B"},
                     0,
                     {}},
        PipelineCase{"EqualNumbersRunInParseOrder",
                     "Restore",
                     {{"StageB", 1, "Name=\"B\" Sequence=\"-5\" Ops=\"1\""}, {"StageA", 2, "Name=\"A\" Sequence=\"-5\" Ops=\"1\""}},
                     1,
                     true,
                     {},
                     {"PreProcess B", "Commit B.1", "PreProcess A", "Commit A.1", "Execute", "Commit own.1", "Cleanup B",
                      "Cleanup A"},
                     0,
                     {}},
        PipelineCase{"NegativeStageReportsDone",
                     "Archive",
                     {{"StageA", 1, "Name=\"A\" Sequence=\"-50\" Ops=\"0\" Done=\"true\""}},
                     1,
                     true,
                     {},
                     {"PreProcess A"},
                     0,
                     {"Execute", "Cleanup A"}},
        PipelineCase{"OnlyTheLowestPositiveStageRuns",
                     "Archive",
                     {{"StageA", 1, "Name=\"A\" Sequence=\"50\" Ops=\"1\""}, {"StageB", 2, "Name=\"B\" Sequence=\"60\" Ops=\"1\""}},
                     1,
                     true,
                     {},
                     {"Execute", "Commit own.1", "PreProcess A", "Commit A.1", "Cleanup A"},
                     0,
                     {"PreProcess B", "Cleanup B"}},
        PipelineCase{"PositiveStageDoneAtOnce",
                     "Restore",
                     {{"StageA", 1, "Name=\"A\" Sequence=\"50\" Ops=\"0\" Done=\"true\""}},
                     1,
                     true,
                     {},
                     {"Execute", "Commit own.1", "PreProcess A", "Cleanup A"},
                     0,
                     {}},
        PipelineCase{"FailingPreProcess",
                     "Archive",
                     {{"StageA", 1, kNegativeA}, {"StageB", 2, "Name=\"B\" Sequence=\"-10\" Fail=\"PreProcess\""}},
                     1,
                     true,
                     {},
                     {"PreProcess A", "Commit A.1", "PreProcess B", "Cleanup A"},
                     0xC0000BB8,
                     {"Execute", "Cleanup B"}},
        PipelineCase{"FailingCleanupStillCleansTheOthers",
                     "Restore",
                     {{"StageA", 1, "Name=\"A\" Sequence=\"-50\" Ops=\"1\" Fail=\"Cleanup\""}, {"StageB", 2, kNegativeB}},
                     1,
                     true,
                     {},
                     {"PreProcess A", "Commit A.1", "PreProcess B", "Commit B.1", "Execute", "Commit own.1", "Cleanup A",
                      "Cleanup B"},
                     0xC0000BB8,
                     {}},
        PipelineCase{"FailingPrepareRollsBackAndFails",
                     "Restore",
                     {{"StageA", 1, kNegativeA}},
                     2,
                     true,
                     FailingPrepare(),
                     {"PreProcess A", "Commit A.1", "Execute", "Cleanup A"},
                     0xC0000BB8,
                     {"Commit own.1", "Commit own.2"}},
        PipelineCase{"OwnWorkDoneAtOnce", "Restore", {}, 0, true, {}, {"Execute"}, 0, {}}));

// ---- cancel, failures and the immediate-done path -----------------------------------------------

class PipelineControl : public ::testing::Test
{
protected:
    // Unlike Pipeline, no archive volume is added here; the one test that submits an Archive
    // request makes its own.
    void SetUp() override
    {
        TestHome::Get();
        TheTimeline().Clear();
        scripts.Install();
    }
    // The engine goes first, while the stage hooks still stand; then the journal is reset for the
    // next test.
    void TearDown() override
    {
        engine.reset();
        PluginJournalOf("ScriptedAddIn.so")->Reset();
    }
    // Makes a fresh engine on each call, so each test submits once. It does not wait for the job,
    // and ownDone keeps the ScriptedRequest's own default.
    std::shared_ptr<ScriptedRequest> Submit(const std::string& xml, CAddInProviderTable providers = {},
                                            int ownOperations = 1, OperationScript script = {})
    {
        engine = std::make_unique<TestEngine>(L"", nullptr, providers);
        auto request = std::make_shared<ScriptedRequest>(engine->engine.get());
        request->ownOperations = ownOperations;
        request->ownScript = script;
        CStatus status = request->LoadRequest(xml.data(), xml.size());
        EXPECT_TRUE(status.IsOK()) << Describe(status);
        CResponse submission;
        status = (*engine)->SubmitRequest(request, submission);
        EXPECT_TRUE(status.IsOK()) << Describe(status);
        return request;
    }

    StageScripts scripts;
    std::unique_ptr<TestEngine> engine;
};

const char* kRestore =
    "<Request><Restore Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\" ServerPath=\"/m\"><FileName>a.mxf</FileName>"
    "</Restore></Request>";

TEST_F(PipelineControl, CancelWithOperationsGoesThroughTheCompletionQueue)
{
    // With completeOnStart off, Start records its entry but reports no completion, so both own
    // operations stay running until the cancel.
    OperationScript running;
    running.completeOnStart = false;  // runs until it is cancelled
    auto request = Submit(kRestore, {}, 2, running);
    // Both Start entries are awaited, so the cancel meets two running operations rather than a job
    // still in its own work.
    ASSERT_TRUE(WaitFor([&] { return TheTimeline().Count("Start own.1") + TheTimeline().Count("Start own.2") == 2; }));

    CStatus cancelled = request->Cancel();
    EXPECT_TRUE(cancelled.IsOK()) << Describe(cancelled);
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 1; }));

    EXPECT_EQ(EventOf(request->GetResponse().GetResult()), 0xC000177Cu);
    for (const char* name : {"own.1", "own.2"})
    {
        EXPECT_EQ(TheTimeline().Count(std::string("Rollback ") + name), 1u) << name;
        EXPECT_EQ(TheTimeline().Count(std::string("Commit ") + name), 0u) << name;
    }
    EXPECT_TRUE(request->HasFailed());
    // A later completion of the cancelled transfer changes nothing.
    for (TestOperation* operation : request->Operations())
        CTransaction::COperation::CompletionCallback(operation, CStatus()).Ignored();
    // Idle means every request is on the completed list and no completion is queued, so the
    // completions posted above have been handled before the commits are counted.
    EXPECT_TRUE(WaitFor([&] { return engine->Idle(); }));
    EXPECT_EQ(TheTimeline().Count("Commit own.1") + TheTimeline().Count("Commit own.2"), 0u);
    EXPECT_EQ(EventOf(request->GetResponse().GetResult()), 0xC000177Cu);
}

TEST_F(PipelineControl, CancelWithoutOperationsEndsTheJob)
{
    // A stage that waits for something outside: no operation, not done.
    StageScripts::Provider("Waiter", "Name=\"W\" Sequence=\"-1\" Ops=\"0\" Done=\"false\"");
    // The Waiter provider enters the table under key 1; Submit makes the engine with it.
    auto request = Submit(kRestore, {{1, L"Waiter"}});
    ASSERT_TRUE(WaitFor([&] { return TheTimeline().Count("PreProcess W") == 1; }));
    // The timeline entry is written as the PreProcess hook begins; the engine's count is awaited
    // as well before the cancel is sent.
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().prioritised == 1; }));

    EXPECT_TRUE(request->Cancel().IsOK());
    EXPECT_TRUE(request->HasFailed());
    // Nothing would ever end it otherwise: it ends now as a cancelled job, which its reply shows
    // once its plug-ins are released.
    EXPECT_TRUE(request->HasEnded());
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 1; }));
    EXPECT_EQ(EventOf(request->GetResponse().GetResult()), 0xC000177Cu);
    // The stage ran: what it made outside is cleaned up although it never finished.
    EXPECT_EQ(TheTimeline().Count("Cleanup W"), 1u);
    // Once no job is active the request holds no operations, and a registration after the end is
    // refused with the cancel's event instead of starting work.
    EXPECT_TRUE(WaitFor([&] { return (*engine)->Counts().activeJobs == 0; }));
    std::vector<CTransaction::COperation*> operations;
    request->GetOperations(operations);
    EXPECT_TRUE(operations.empty());
    CStatus added = request->AddOperations("late", 1);
    EXPECT_EQ(EventOf(added), 0xC000177Cu);
}

TEST_F(PipelineControl, ImmediateDoneJobIsCompleteForStatusQueries)
{
    // A stage done at once with no operations ends the job before its own work, so no Execute is
    // recorded.
    StageScripts::Provider("Quick", "Name=\"Q\" Sequence=\"-1\" Ops=\"0\" Done=\"true\"");
    auto request = Submit("<Request><Restore Priority=\"1\" ArchivePath=\"x\" ServerID=\"S\" ServerPath=\"/m\">"
                          "<FileName>a</FileName><JobVariable Name=\"job\" Select=\"42\"/></Restore></Request>",
                          {{1, L"Quick"}});
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 1; }));
    CResponse& refreshed = request->RefreshResponse();
    EXPECT_TRUE(refreshed.IsFinal());
    Reply reply(Narrow(refreshed.GetText()));
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.root, L"Response");
    EXPECT_EQ(reply.Text("State"), L"Complete");
    EXPECT_EQ(reply.Text("JobID"), request->GetJobID());
    // The JobVariable's Select value comes back inside an element named after the variable.
    EXPECT_NE(reply.text.find("<job>42</job>"), std::string::npos) << reply.text;
    EXPECT_EQ(TheTimeline().Count("Execute"), 0u);
}

TEST_F(PipelineControl, OperationFailureRefusesLaterOperations)
{
    // TestOperation::Start passes this result to CompletionCallback when completeOnStart is set,
    // which the script's default leaves so in the cases whose own operations commit; the operation
    // thus fails as it starts.
    OperationScript failing;
    failing.result = ScriptedFailure();
    auto request = Submit(kRestore, {}, 1, failing);
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 1; }));
    EXPECT_EQ(EventOf(request->GetResponse().GetResult()), 0xC0000BB8u);
    EXPECT_EQ(TheTimeline().Count("Rollback own.1"), 1u);
    // After the failure the request refuses new operations, and the refusal carries the cancel
    // event, not the failure's own.
    CStatus added = request->AddOperations("late", 1);
    EXPECT_EQ(EventOf(added), 0xC000177Cu);
}

TEST_F(PipelineControl, StageFailingAfterRegisteringNeverCommits)
{
    // Ops=2 with Fail=PreProcess: the hook registers X.1 and X.2, then overwrites its status with
    // the scripted failure.
    StageScripts::Provider("Broken", "Name=\"X\" Sequence=\"-5\" Ops=\"2\" Fail=\"PreProcess\"");
    auto request = Submit(kRestore, {{1, L"Broken"}});
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 1; }));
    // The request ends with the stage's own failure, and nothing it registered commits.
    EXPECT_EQ(EventOf(request->GetResponse().GetResult()), 0xC0000BB8u) << Describe(request->GetResponse().GetResult());
    EXPECT_EQ(TheTimeline().Count("Commit X.1") + TheTimeline().Count("Commit X.2"), 0u);
    // A stage that fails before the own work means Execute is never reached.
    EXPECT_EQ(TheTimeline().Count("Execute"), 0u);
}

TEST_F(PipelineControl, AStageFailingAfterRegisteringRollsItsOperationsBack)
{
    StageScripts::Provider("Broken", "Name=\"X\" Sequence=\"-5\" Ops=\"2\" Fail=\"PreProcess\"");
    auto request = Submit(kRestore, {{1, L"Broken"}});
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 1; }));
    // Waiting for Idle as well lets the rollbacks, queued as completions, finish before they are
    // counted.
    ASSERT_TRUE(WaitFor([&] { return engine->Idle(); }));
    // Neither committed nor left: each started operation is rolled back once.
    for (const char* name : {"X.1", "X.2"})
    {
        EXPECT_EQ(TheTimeline().Count(std::string("Rollback ") + name), 1u) << name;
        EXPECT_EQ(TheTimeline().Count(std::string("Commit ") + name), 0u) << name;
    }
    // The engine's registered count is back to zero, so nothing the stage registered stays with
    // the engine.
    EXPECT_EQ((*engine)->Counts().registered, 0u);
}

TEST_F(PipelineControl, PositiveStageFailureFailsTheJobAfterItsCommit)
{
    // A local volume goes at the end of the test body, before TearDown would reset the engine, so
    // the body resets the engine itself at its end.
    ArchiveSimHarness archive;
    archive.AddArchiveVolume(L'E');
    // Sequence 50 is positive, so the stage runs only after the own work; its PreProcess registers
    // P.1 and then fails.
    StageScripts::Provider("After", "Name=\"P\" Sequence=\"50\" Ops=\"1\" Fail=\"PreProcess\"");
    auto request = Submit("<Request><Archive Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\" ServerPath=\"/m\">"
                          "<FileName>a.mxf</FileName></Archive></Request>",
                          {{1, L"After"}});
    ASSERT_TRUE(WaitFor([&] { return (*engine)->Counts().completedList == 1; }));
    EXPECT_EQ(EventOf(request->GetResponse().GetResult()), 0xC0000BB8u) << Describe(request->GetResponse().GetResult());
    // The own work's commit and its metadata commit stand, although the job ends failed.
    EXPECT_EQ(TheTimeline().Count("Commit own.1"), 1u);
    EXPECT_TRUE(request->IsMetadataCommitted());
    EXPECT_EQ(TheTimeline().Count("Commit P.1"), 0u);
    EXPECT_EQ(TheTimeline().Count("Cleanup P"), 0u);  // a stage whose PreProcess failed is not cleaned up
    engine.reset();  // before the archive volume goes
}

TEST_F(PipelineControl, StatusQueryShowsTheRunningStage)
{
    StageScripts::Provider("Waiter", "Name=\"W\" Sequence=\"-1\" Ops=\"0\" Done=\"false\"");
    auto request = Submit("<Request><Restore Priority=\"1\" ArchivePath=\"x\" ServerID=\"S\" ServerPath=\"/m\">"
                          "<FileName>a</FileName><JobVariable Name=\"v\" Select=\"1\"/></Restore></Request>",
                          {{1, L"Waiter"}});
    ASSERT_TRUE(WaitFor([&] { return TheTimeline().Count("PreProcess W") == 1; }));
    // While the stage's PreProcess still runs, a query keeps the last progress (none yet).
    ASSERT_TRUE(WaitFor([&] { return Reply(Narrow(request->RefreshResponse().GetText())).Text("Stage") == L"W"; }));
    // Repeated queries must keep State Waiting and Stage W each time.
    for (int query = 0; query < 3; ++query)
    {
        Reply reply(Narrow(request->RefreshResponse().GetText()));
        ASSERT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.Text("State"), L"Waiting");
        EXPECT_EQ(reply.Text("Stage"), L"W");
        // One copy of the job variables per refresh, however often it is asked.
        EXPECT_EQ(reply.children.count("Variable"), 1u) << reply.text;
    }
}

}  // namespace
