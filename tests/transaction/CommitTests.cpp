// The two-phase commit of a transaction: scripted operations completed in scripted orders.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/FakeRequest.h"

namespace
{
constexpr DWORD PREPARE_FAILURE = 1101;
constexpr DWORD METADATA_FAILURE = 1102;
constexpr DWORD COMMIT_FAILURE = 1103;
constexpr DWORD ROLLBACK_FAILURE = 1104;
constexpr DWORD RESULT_FAILURE = 1105;
constexpr DWORD REDISPATCH_FAILURE = 1106;
constexpr DWORD REMOVE_FAILURE = 1107;

class TransactionCommit : public ::testing::Test
{
protected:
    // Operations, in the order the transaction walks them: the order they were made.
    void MakeOperations(int count)
    {
        for (int i = 0; i < count; ++i)
            operations.push_back(new FakeOperation(transaction.get()));
    }

    int IndexOf(const CTransaction::COperation* operation) const
    {
        for (size_t i = 0; i < operations.size(); ++i)
            if (operations[i] == operation)
                return (int)i;
        return -1;
    }

    // The log in short: P prepare, M metadata, C commit, A advance, X remove, R rollback,
    // D redispatch, F fail; with the operation's index.
    std::string Log() const
    {
        static const std::pair<const char*, const char*> shortNames[] = {
            {"PrepareToCommit", "P"}, {"CommitMetadata", "M"}, {"Commit", "C"},
            {"AdvancePipeline", "A"}, {"RemoveOperation", "X"}, {"Rollback", "R"},
            {"RedispatchOperation", "D"}, {"Fail", "F"}};
        std::ostringstream out;
        for (const FakeRequest::Call& call : request.Calls())
        {
            for (const auto& [name, letter] : shortNames)
            {
                if (call.name != name)
                    continue;
                if (out.tellp() > 0)
                    out << ' ';
                out << letter;
                if (call.operation)
                    out << IndexOf(call.operation);
            }
        }
        return out.str();
    }

    FakeRequest request;
    std::unique_ptr<FakeTransaction> transaction = std::make_unique<FakeTransaction>(&request);
    std::vector<FakeOperation*> operations;  // owned by the transaction
};

// ---- the scenario table ---------------------------------------------------------------------------

struct Scenario
{
    const char* name;
    int operations;
    // Steps: "seal", "ok N" (completion with success), "fail N" (completion with a failure).
    std::vector<std::string> steps;
    int failingPrepare = -1;
    bool failingMetadata = false;
    int failingCommit = -1;
    int failingRollback = -1;
    int redispatched = -1;          // RedispatchRequired answers true once for this operation
    bool redispatchFails = false;
    bool removeFails = false;
    // Expected.
    const char* log;
    DWORD failCode;      // 0: Fail is not called
    DWORD lastResult;    // code of the last step's status
    DWORD filesCommitted;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

class TransactionCommitScenarios : public TransactionCommit, public ::testing::WithParamInterface<Scenario>
{
};

TEST_P(TransactionCommitScenarios, RunsTheCommitSequence)
{
    const Scenario& s = GetParam();
    MakeOperations(s.operations);
    for (int i = 0; i < s.operations; ++i)
    {
        FakeOperation* op = operations[i];
        if (i == s.failingPrepare)
            op->prepareResult = FakeFailure(PREPARE_FAILURE);
        if (i == s.failingCommit)
            op->commitResult = FakeFailure(COMMIT_FAILURE);
        if (i == s.failingRollback)
            op->rollbackResult = FakeFailure(ROLLBACK_FAILURE);
        if (i == s.redispatched)
            op->redispatches = 1;
    }
    if (s.failingMetadata)
        request.commitMetadataResult = FakeFailure(METADATA_FAILURE);
    if (s.removeFails)
        request.removeOperationResult = FakeFailure(REMOVE_FAILURE);
    request.onRedispatchOperation = [&](CTransaction::COperation*) {
        return s.redispatchFails ? FakeFailure(REDISPATCH_FAILURE) : CStatus();
    };

    CStatus last;
    for (const std::string& step : s.steps)
    {
        std::istringstream in(step);
        std::string verb;
        int index = -1;
        in >> verb >> index;
        if (verb == "seal")
            last = transaction->Seal();
        else if (verb == "ok")
            last = operations[index]->CompleteProcessing(CStatus());
        else if (verb == "fail")
            last = operations[index]->CompleteProcessing(FakeFailure(RESULT_FAILURE));
        else
            FAIL() << "bad step " << step;
    }

    EXPECT_EQ(s.log, Log());
    std::vector<FakeRequest::Call> fails = request.CallsNamed("Fail");
    if (s.failCode == 0)
    {
        EXPECT_TRUE(fails.empty());
    }
    else
    {
        ASSERT_EQ(1u, fails.size());
        EXPECT_EQ(s.failCode, fails[0].status.ErrorCode());
    }
    EXPECT_EQ(s.lastResult, last.ErrorCode());
    EXPECT_EQ(s.filesCommitted, transaction->FilesCommitted.load());
    // Never both: a transaction either goes on or fails, once.
    EXPECT_LE(request.CountCalls("AdvancePipeline") + request.CountCalls("Fail"), 1u);
}

const Scenario kScenarios[] = {
    {"OneOperation", 1, {"seal", "ok 0"}, -1, false, -1, -1, -1, false, false, "X0 P0 M C0 A", 0, 0, 1},
    {"OneOperationSealedAfterItCompleted", 1, {"ok 0", "seal"}, -1, false, -1, -1, -1, false, false,
     "X0 P0 M C0 A", 0, 0, 1},
    {"SecondPrepareFails", 3, {"ok 0", "ok 1", "ok 2", "seal"}, 1, false, -1, -1, -1, false, false,
     "X0 X1 X2 P0 P1 X0 R0 X1 R1 X2 R2 F", PREPARE_FAILURE, 0, 1},
    {"CommitMetadataFails", 2, {"seal", "ok 0", "ok 1"}, -1, true, -1, -1, -1, false, false,
     "X0 X1 P0 P1 M X0 R0 X1 R1 F", METADATA_FAILURE, 0, 2},
    // Past the commit point every operation is committed; the job ends, failed.
    {"CommitFails", 3, {"seal", "ok 0", "ok 1", "ok 2"}, -1, false, 1, -1, -1, false, false,
     "X0 X1 X2 P0 P1 P2 M C0 C1 C2 F", COMMIT_FAILURE, COMMIT_FAILURE, 3},
    {"OperationFailsAfterSeal", 3, {"seal", "ok 0", "fail 1"}, -1, false, -1, -1, -1, false, false,
     "X0 X0 R0 X1 R1 X2 R2 F", RESULT_FAILURE, 0, 0},
    // A later completion of an operation the rollback took does nothing more.
    {"LaterCompletionAfterFailure", 3, {"seal", "fail 1", "ok 2", "fail 0"}, -1, false, -1, -1, -1, false, false,
     "X0 R0 X1 R1 X2 R2 F X2", RESULT_FAILURE, 0, 0},
    // Every operation is rolled back even when one rollback fails; the first failure is returned.
    {"RollbackFailureDoesNotStopTheRollback", 3, {"seal", "fail 2"}, -1, false, -1, 0, -1, false, false,
     "X0 R0 X1 R1 X2 R2 F", RESULT_FAILURE, ROLLBACK_FAILURE, 0},
    // Before the seal a failure waits: the rollback and the Fail come with the seal.
    {"FailureBeforeSealRollsBackAtSeal", 2, {"fail 0", "ok 1", "seal"}, -1, false, -1, -1, -1, false, false,
     "X1 X0 R0 X1 R1 F", RESULT_FAILURE, 0, 0},
    {"TwoFailuresFailOnce", 2, {"seal", "fail 0", "fail 1"}, -1, false, -1, -1, -1, false, false,
     "X0 R0 X1 R1 F", RESULT_FAILURE, 0, 0},
    {"Redispatch", 1, {"seal", "ok 0", "ok 0"}, -1, false, -1, -1, 0, false, false, "D0 X0 P0 M C0 A", 0, 0, 1},
    {"RedispatchFails", 2, {"seal", "ok 1", "ok 0"}, -1, false, -1, -1, 0, true, false,
     "X1 D0 X0 R0 X1 R1 F", REDISPATCH_FAILURE, 0, 0},
    {"DuplicateCompletion", 2, {"seal", "ok 0", "ok 0", "ok 1", "ok 1"}, -1, false, -1, -1, -1, false, false,
     "X0 X0 X1 P0 P1 M C0 C1 A X1", 0, 0, 2},
    // Past the commit point a failure rolls nothing back.
    {"LateFailureAfterCommit", 1, {"seal", "ok 0", "fail 0"}, -1, false, -1, -1, -1, false, false,
     "X0 P0 M C0 A", 0, 0, 1},
    // An operation that can't be taken off the engine fails the transaction instead of hanging it.
    {"RemoveOperationFails", 1, {"seal", "ok 0"}, -1, false, -1, -1, -1, false, true, "X0 X0 R0 F",
     REMOVE_FAILURE, REMOVE_FAILURE, 0},
    {"SealTwice", 1, {"ok 0", "seal", "seal"}, -1, false, -1, -1, -1, false, false, "X0 P0 M C0 A", 0, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, TransactionCommitScenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// ---- single cases -----------------------------------------------------------------------------------

TEST_F(TransactionCommit, CommitResultIsTheAdvancePipelineStatus)
{
    MakeOperations(1);
    request.advancePipelineResult = FakeFailure(1201);
    transaction->Seal();
    EXPECT_EQ(1201u, operations[0]->CompleteProcessing(CStatus()).ErrorCode());
}

TEST_F(TransactionCommit, NothingIsCommittedBeforeTheSeal)
{
    MakeOperations(2);
    operations[0]->CompleteProcessing(CStatus());
    operations[1]->CompleteProcessing(CStatus());
    EXPECT_EQ(0u, request.CountCalls("PrepareToCommit"));
    EXPECT_FALSE(transaction->IsSealed());
    transaction->Seal();
    EXPECT_EQ(1u, request.CountCalls("AdvancePipeline"));
}

TEST_F(TransactionCommit, OperationAddedWhileAnotherCompletesIsCommittedWithIt)
{
    // The stage adds a first operation, which completes at once; then a second one.
    FakeOperation* first = new FakeOperation(transaction.get());
    first->CompleteProcessing(CStatus());
    EXPECT_EQ(0u, request.CountCalls("PrepareToCommit"));

    FakeOperation* second = new FakeOperation(transaction.get());
    transaction->Seal();
    EXPECT_EQ(0u, request.CountCalls("PrepareToCommit"));
    second->CompleteProcessing(CStatus());

    EXPECT_EQ(1u, request.CountCalls("PrepareToCommit", first));
    EXPECT_EQ(1u, request.CountCalls("PrepareToCommit", second));
    EXPECT_EQ(1u, request.CountCalls("Commit", first));
    EXPECT_EQ(1u, request.CountCalls("Commit", second));
    EXPECT_EQ(1u, request.CountCalls("AdvancePipeline"));
}

TEST_F(TransactionCommit, DeletedOperationNoLongerCountsAsPending)
{
    // A refused operation is deleted by the code that made it; the others still commit.
    MakeOperations(1);
    FakeOperation* refused = new FakeOperation(transaction.get());
    delete refused;
    transaction->Seal();
    operations[0]->CompleteProcessing(CStatus());
    EXPECT_EQ(1u, request.CountCalls("AdvancePipeline"));
}

TEST_F(TransactionCommit, EmptySealedTransactionDoesNothing)
{
    EXPECT_TRUE(transaction->Seal().IsOK());
    EXPECT_TRUE(request.Calls().empty());
}

TEST_F(TransactionCommit, AdvancePipelineRunsWithoutTheTransactionLock)
{
    MakeOperations(2);
    bool lockFree = false;
    request.onAdvancePipeline = [&] {
        lockFree = transaction->LockIsFree();
        return CStatus();
    };
    transaction->Seal();
    operations[0]->CompleteProcessing(CStatus());
    operations[1]->CompleteProcessing(CStatus());
    ASSERT_EQ(1u, request.CountCalls("AdvancePipeline"));
    EXPECT_TRUE(lockFree);
}

TEST_F(TransactionCommit, FailRunsWithoutTheTransactionLock)
{
    MakeOperations(2);
    bool lockFree = false;
    request.onFail = [&](const CStatus&) { lockFree = transaction->LockIsFree(); };
    transaction->Seal();
    operations[0]->CompleteProcessing(FakeFailure(RESULT_FAILURE));
    ASSERT_EQ(1u, request.CountCalls("Fail"));
    EXPECT_TRUE(lockFree);
}

TEST_F(TransactionCommit, TransactionMayBeReleasedInsideAdvancePipeline)
{
    // The job may finish and release its plug-ins (and with them the transaction) right there;
    // nothing of the transaction may be touched afterwards (AddressSanitizer watches).
    MakeOperations(3);
    request.onAdvancePipeline = [&] {
        transaction.reset();
        return CStatus();
    };
    transaction->Seal();
    FakeOperation* last = operations[2];
    operations[0]->CompleteProcessing(CStatus());
    operations[1]->CompleteProcessing(CStatus());
    last->CompleteProcessing(CStatus());
    EXPECT_EQ(nullptr, transaction);
    EXPECT_EQ(1u, request.CountCalls("AdvancePipeline"));
}

TEST_F(TransactionCommit, TransactionMayBeReleasedInsideFail)
{
    MakeOperations(3);
    request.onFail = [&](const CStatus&) { transaction.reset(); };
    transaction->Seal();
    operations[1]->CompleteProcessing(FakeFailure(RESULT_FAILURE));
    EXPECT_EQ(nullptr, transaction);
    EXPECT_EQ(3u, request.CountCalls("Rollback"));
}

TEST_F(TransactionCommit, PrepareCountsFilesCommitted)
{
    MakeOperations(3);
    std::vector<DWORD> seen;
    for (FakeOperation* op : operations)
        op->onPrepare = [&] { seen.push_back(transaction->FilesCommitted.load()); };
    transaction->Seal();
    for (FakeOperation* op : operations)
        op->CompleteProcessing(CStatus());
    EXPECT_EQ((std::vector<DWORD>{0, 1, 2}), seen);
    EXPECT_EQ(3u, transaction->FilesCommitted.load());
}

// Operations listed last (a clip's description) are prepared, committed and rolled back after the
// others, and each group in the order its operations were made, whatever their addresses: a
// description goes into place only once every file it names is there.
TEST_F(TransactionCommit, ListedLastGoAfterTheOthersInTheOrderMade)
{
    struct Case
    {
        const char* name;
        int failingPrepare;
        const char* log;
    };
    const Case cases[] = {
        {"commit", -1, "X4 X2 X0 X3 X1 P1 P3 P4 P0 P2 M C1 C3 C4 C0 C2 A"},
        {"rollback", 0, "X4 X2 X0 X3 X1 P1 P3 P4 P0 X1 R1 X3 R3 X4 R4 X0 R0 X2 R2 F"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        transaction.reset();
        operations.clear();
        request.ClearCalls();
        transaction = std::make_unique<FakeTransaction>(&request);
        MakeOperations(5);
        operations[0]->SetListedLast(true);
        operations[2]->SetListedLast(true);
        if (c.failingPrepare >= 0)
            operations[c.failingPrepare]->prepareResult = FakeFailure(PREPARE_FAILURE);
        transaction->Seal();
        for (int i : {4, 2, 0, 3, 1})
            operations[i]->CompleteProcessing(CStatus());
        EXPECT_EQ(c.log, Log());
    }
}

TEST_F(TransactionCommit, CompleteProcessingUsesTheStoredResult)
{
    MakeOperations(2);
    transaction->Seal();
    CTransaction::COperation::CompletionCallback(operations[0], FakeFailure(RESULT_FAILURE));
    EXPECT_EQ(RESULT_FAILURE, request.CallsNamed("OperationComplete").at(0).status.ErrorCode());
    operations[0]->CompleteProcessing();
    ASSERT_EQ(1u, request.CountCalls("Fail"));
    EXPECT_EQ(RESULT_FAILURE, request.CallsNamed("Fail")[0].status.ErrorCode());
}

TEST_F(TransactionCommit, DestructorDeletesRemainingOperations)
{
    struct Counted : FakeOperation
    {
        Counted(FakeTransaction* t, int* deleted) : FakeOperation(t), m_deleted(deleted) {}
        ~Counted() override { ++*m_deleted; }
        int* m_deleted;
    };
    int deleted = 0;
    new Counted(transaction.get(), &deleted);
    new Counted(transaction.get(), &deleted);
    transaction.reset();
    EXPECT_EQ(2, deleted);
}
}  // namespace
