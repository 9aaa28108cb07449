// Operations outside the commit: processing, callbacks, identifiers, media order, the local file.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/TempDir.h"

namespace
{
// Each test gets a new FakeRequest that records calls by name, and a FakeTransaction built on it.
// request is declared first, so it is constructed before the transaction that takes its address
// and is destroyed after it.
class TransactionOperation : public ::testing::Test
{
protected:
    FakeRequest request;
    std::unique_ptr<FakeTransaction> transaction = std::make_unique<FakeTransaction>(&request);
};

// ---- start, suspend, stop -------------------------------------------------------------------------

TEST_F(TransactionOperation, FirstStartStartsAndLaterStartsResume)
{
    // The first StartProcessing reaches the request as Start. After a suspend, the next one
    // reaches it as Resume, and RunningCount stays at 1 instead of rising to 2.
    auto* op = new FakeOperation(transaction.get());
    EXPECT_TRUE(op->StartProcessing().IsOK());
    EXPECT_TRUE(op->IsStarted());
    EXPECT_TRUE(op->SuspendProcessing().IsOK());
    EXPECT_TRUE(op->StartProcessing().IsOK());
    EXPECT_EQ(1u, request.CountCalls("Start"));
    EXPECT_EQ(1u, request.CountCalls("Resume"));
    EXPECT_EQ(1, request.RunningCount());
}

TEST_F(TransactionOperation, StopClearsTheStartedFlagSoTheNextStartStartsAgain)
{
    // Stop clears the started flag, so the second StartProcessing counts as a fresh Start, making
    // two, with no Resume.
    auto* op = new FakeOperation(transaction.get());
    op->StartProcessing();
    EXPECT_TRUE(op->StopProcessing().IsOK());
    EXPECT_FALSE(op->IsStarted());
    EXPECT_EQ(0, request.RunningCount());
    op->StartProcessing();
    EXPECT_EQ(2u, request.CountCalls("Start"));
    EXPECT_EQ(0u, request.CountCalls("Resume"));
}

TEST_F(TransactionOperation, FailedStartIsBalancedAndRecordedOnce)
{
    // A start failing with 1301 still sends one OperationStarted and one OperationStopped, which
    // brings RunningCount back to 0. The failure is also kept as the operation's result.
    auto* op = new FakeOperation(transaction.get());
    op->startResult = FakeFailure(1301);
    EXPECT_EQ(1301u, op->StartProcessing().ErrorCode());
    EXPECT_FALSE(op->IsStarted());
    EXPECT_EQ(0, request.RunningCount());
    EXPECT_EQ(1u, request.CountCalls("OperationStarted"));
    EXPECT_EQ(1u, request.CountCalls("OperationStopped"));
    EXPECT_EQ(1301u, op->GetResult().ErrorCode());

    // A later failure does not replace the first one.
    op->startResult = FakeFailure(1302);
    // The retry fails with 1302, but GetResult still reports 1301.
    op->StartProcessing();
    EXPECT_EQ(1301u, op->GetResult().ErrorCode());
}

TEST_F(TransactionOperation, FailedSuspendAndStopLeaveTheOperationRunning)
{
    // Suspend fails with 1303 and stop with 1304. Neither changes state, so the operation stays
    // started and counted as running.
    auto* op = new FakeOperation(transaction.get());
    op->StartProcessing();
    op->suspendResult = FakeFailure(1303);
    op->stopResult = FakeFailure(1304);
    EXPECT_EQ(1303u, op->SuspendProcessing().ErrorCode());
    EXPECT_EQ(1304u, op->StopProcessing().ErrorCode());
    EXPECT_TRUE(op->IsStarted());
    EXPECT_EQ(1, request.RunningCount());
}

// ---- callbacks -----------------------------------------------------------------------------------------

TEST_F(TransactionOperation, ProgressCallbackReachesTheTransactionWithItsCounts)
{
    auto* a = new FakeOperation(transaction.get());
    auto* b = new FakeOperation(transaction.get());
    // The static callbacks take the operation as an opaque pointer, followed by a byte count and a
    // file count. The transaction adds them up: 4096 + 100 = 4196 bytes and 0 + 1 = 1 file.
    CTransaction::COperation::ProgressCallback(a, 4096, 0);
    CTransaction::COperation::ProgressCallback(b, 100, 1);
    std::vector<FakeRequest::Call> calls = request.CallsNamed("ProgressCallback");
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(a, calls[0].operation);
    EXPECT_EQ((std::vector<uint64_t>{4096, 0}), calls[0].values);
    EXPECT_EQ(b, calls[1].operation);
    EXPECT_EQ(4196u, transaction->BytesProcessed.load());
    EXPECT_EQ(1u, transaction->FilesProcessed.load());
}

TEST_F(TransactionOperation, CompletionCallbackStoresTheResultAndQueuesTheOperation)
{
    auto* op = new FakeOperation(transaction.get());
    // The request's queueing step returns 1305. CompletionCallback passes that status back to its
    // caller while the operation stores the 1306 it completed with.
    request.onOperationComplete = [](CTransaction::COperation*, const CStatus&) { return FakeFailure(1305); };
    CStatus queued = CTransaction::COperation::CompletionCallback(op, FakeFailure(1306));
    EXPECT_EQ(1305u, queued.ErrorCode());
    EXPECT_EQ(1306u, op->GetResult().ErrorCode());
    std::vector<FakeRequest::Call> calls = request.CallsNamed("OperationComplete");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(op, calls[0].operation);
    EXPECT_EQ(1306u, calls[0].status.ErrorCode());
    // Only queued: nothing of the completion work ran.
    EXPECT_EQ(0u, request.CountCalls("RemoveOperation"));
}

TEST_F(TransactionOperation, TraceGoesToTheRequest)
{
    // The format is printf-style with wide arguments, so %s takes L"copy" and the line reads "copy
    // 7".
    transaction->Trace(L"%s %d", L"copy", 7);
    ASSERT_EQ(1u, request.TraceLines().size());
    EXPECT_EQ(L"copy 7", request.TraceLines()[0]);
}

// ---- identifiers and defaults -------------------------------------------------------------------

struct IdCase
{
    // The type number given to the operation's constructor.
    LONG opType;
    // The identifier expected from GetID for that type.
    const wchar_t* id;
};

class TransactionOperationIds : public TransactionOperation, public ::testing::WithParamInterface<IdCase>
{
};

TEST_P(TransactionOperationIds, NameTheOperationByItsType)
{
    // The fourth argument is the remote path, and it is what ends up in the identifier. The third,
    // a.mxf, is only returned by GetFileName.
    auto* op = new FakeOperation(transaction.get(), GetParam().opType, L"a.mxf", L"/media/a.mxf");
    EXPECT_EQ(GetParam().id, op->GetID());
    EXPECT_EQ(L"a.mxf", op->GetFileName());
}

// Types 0 to 3 put Archive, Move, Restore or Delete in front of the path. Any other type, here 4
// and -1, gives the bare path.
INSTANTIATE_TEST_SUITE_P(Table, TransactionOperationIds,
                         ::testing::Values(IdCase{0, L"Archive /media/a.mxf"}, IdCase{1, L"Move /media/a.mxf"},
                                           IdCase{2, L"Restore /media/a.mxf"}, IdCase{3, L"Delete /media/a.mxf"},
                                           IdCase{4, L"/media/a.mxf"}, IdCase{-1, L"/media/a.mxf"}));

TEST_F(TransactionOperation, NullStringsBecomeEmpty)
{
    // Null file name, remote, temporary and local paths all read back as empty strings, and with
    // no position set the volume is 0.
    auto* op = new FakeOperation(transaction.get(), 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(L"", op->GetFileName());
    EXPECT_EQ(L"", op->GetRemotePath());
    EXPECT_EQ(L"", op->GetTemporaryPath());
    EXPECT_EQ(L"", op->GetLocalPath());
    EXPECT_EQ(0u, op->GetVolume());
}

TEST_F(TransactionOperation, DefaultRedispatchIsUnsupported)
{
    auto* op = new FakeOperation(transaction.get());
    // BaseRedispatch calls the base Redispatch. It fails with EVT_UNSUPPORTED_OPERATION from
    // module Transaction and names itself as the first parameter.
    CStatus status = op->BaseRedispatch();
    ASSERT_FALSE(status.IsOK());
    EXPECT_EQ(EVT_UNSUPPORTED_OPERATION, status.ErrorEvent());
    EXPECT_STREQ("Transaction", status.ErrorModule());
    ASSERT_GE(status.Error()->ParamCount(), 1u);
    EXPECT_EQ(L"CTransaction::COperation::Redispatch", status.Error()->Param(0));
    // The qualified call reaches the base RedispatchRequired directly, skipping any override, and
    // that base version reports false.
    EXPECT_FALSE(op->CTransaction::COperation::RedispatchRequired());
}

TEST_F(TransactionOperation, InitialiseOfAnotherKindIsUnsupported)
{
    // Both type 3 and type 9 are refused by Initialise. The refused type appears as text in the
    // first error parameter, for example "9".
    for (LONG type : {3, 9})
    {
        auto* op = new FakeOperation(transaction.get(), type);
        CStatus status = op->Initialise();
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(EVT_UNSUPPORTED_OPERATION, status.ErrorEvent());
        ASSERT_GE(status.Error()->ParamCount(), 1u);
        EXPECT_EQ(std::to_wstring(type), status.Error()->Param(0));
    }
}

TEST_F(TransactionOperation, VolumeIsKnownOnlyForFilesOnMedia)
{
    auto* op = new FakeOperation(transaction.get());
    // With the last argument false the volume reads 0, even though 7 was given. With true,
    // GetVolume returns the 7.
    op->SetPosition(7, 1, 2, 3, 4, false);
    EXPECT_EQ(0u, op->GetVolume());
    op->SetPosition(7, 1, 2, 3, 4, true);
    EXPECT_EQ(7u, op->GetVolume());
}

// ---- media order ------------------------------------------------------------------------------------

struct OrderCase
{
    // The three keys for operation a, compared in order.
    DWORD a[3];
    // Media position of a, compared only when all three keys are equal.
    ULONGLONG aPosition;
    DWORD b[3];
    ULONGLONG bPosition;
    // Whether a is expected to sort before b.
    bool aFirst;
};

class TransactionMediaOrder : public TransactionOperation, public ::testing::WithParamInterface<OrderCase>
{
};

TEST_P(TransactionMediaOrder, OrdersByKeysThenPosition)
{
    const OrderCase& c = GetParam();
    auto* a = new FakeOperation(transaction.get());
    auto* b = new FakeOperation(transaction.get());
    // a and b get 1 and 2 as their first SetPosition argument. In the position case below, a still
    // sorts after b, so that argument does not decide the order.
    a->SetPosition(1, c.a[0], c.a[1], c.a[2], c.aPosition);
    b->SetPosition(2, c.b[0], c.b[1], c.b[2], c.bPosition);
    // Both directions are checked as exact opposites, so no row in the table may tie.
    EXPECT_EQ(c.aFirst, CTransaction::COperation::Before(a, b));
    EXPECT_EQ(!c.aFirst, CTransaction::COperation::Before(b, a));
}

// The rows run as follows. Key 1 wins (1 < 2) even though a's position of 900 is larger. Key 2
// wins with 4 < 5 before key 3 is seen. Position 9 < 10 puts b first. 0xFFFFFFFF sorts after 1,
// and 2^63 after 1, so keys and positions compare as unsigned.
INSTANTIATE_TEST_SUITE_P(
    Table, TransactionMediaOrder,
    ::testing::Values(OrderCase{{1, 0, 0}, 900, {2, 0, 0}, 5, true},            // key 1 before position
                      OrderCase{{1, 5, 0}, 0, {1, 4, 9}, 0, false},            // key 2
                      OrderCase{{1, 1, 2}, 0, {1, 1, 3}, 0, true},             // key 3
                      OrderCase{{1, 1, 1}, 10, {1, 1, 1}, 9, false},           // position
                      OrderCase{{0xFFFFFFFF, 0, 0}, 0, {1, 0, 0}, 0, false},  // unsigned keys
                      OrderCase{{0, 0, 0}, 0x8000000000000000ULL, {0, 0, 0}, 1, false}));

// Identical keys and positions fall back to comparing addresses with std::less, which gives a
// total order on pointers. Before(a, a) is false, so the comparison stays strict.
TEST_F(TransactionOperation, EqualMediaPositionsAreOrderedByAddress)
{
    auto* a = new FakeOperation(transaction.get());
    auto* b = new FakeOperation(transaction.get());
    a->SetPosition(1, 3, 3, 3, 3);
    b->SetPosition(2, 3, 3, 3, 3);
    const bool aLower = std::less<const void*>()(a, b);
    EXPECT_EQ(aLower, CTransaction::COperation::Before(a, b));
    EXPECT_EQ(!aLower, CTransaction::COperation::Before(b, a));
    EXPECT_FALSE(CTransaction::COperation::Before(a, a));
}

// ---- the local file --------------------------------------------------------------------------------------

class TransactionWorker : public ::testing::Test
{
protected:
    // Converts a path under the temporary folder to the wide form the file calls take.
    std::wstring Path(const char* name) { return WideFromUtf8(dir.Sub(name)); }
    // A path counts as existing whenever its attributes can be read, so folders count too.
    bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
    // Writes the four bytes "data" and returns the handle still open. The caller must close it or
    // hand it to the worker.
    HANDLE Create(const std::wstring& path)
    {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
        EXPECT_NE(INVALID_HANDLE_VALUE, file);
        DWORD written = 0;
        WriteFile(file, "data", 4, &written);
        return file;
    }

    // dir is declared before worker, so the worker is destroyed first and releases anything it
    // holds while the folder still exists.
    TempDir dir{"transaction"};
    CTransaction::CWorker worker;
};

TEST_F(TransactionWorker, CommitWithoutAHandleSucceeds)
{
    // With no handle held, commit succeeds whichever flag it is given.
    EXPECT_TRUE(worker.CommitLocalFile(true).IsOK());
    EXPECT_TRUE(worker.CommitLocalFile(false).IsOK());
}

TEST_F(TransactionWorker, CommitFlushesAndClosesTheHandle)
{
    std::wstring path = Path("a.bin");
    worker.SetLocalHandle(Create(path));
    // After commit the worker no longer holds a handle, and the four written bytes can be read
    // back.
    EXPECT_TRUE(worker.CommitLocalFile(true).IsOK());
    EXPECT_EQ(INVALID_HANDLE_VALUE, worker.GetLocalHandle());
    EXPECT_EQ("data", dir.ReadFile("a.bin"));
}

TEST_F(TransactionWorker, RollbackOfAMissingFileSucceeds)
{
    // A missing file counts as rolled back, even when its folder is missing too.
    EXPECT_TRUE(worker.RollbackLocalFile(Path("missing.bin")).IsOK());
    EXPECT_TRUE(worker.RollbackLocalFile(Path("no/such/folder/missing.bin")).IsOK());
}

TEST_F(TransactionWorker, RollbackDeletesTheFile)
{
    std::wstring path = Path("b.bin");
    // Created and closed right away, so the worker holds no handle here.
    CloseHandle(Create(path));
    ASSERT_TRUE(Exists(path));
    EXPECT_TRUE(worker.RollbackLocalFile(path).IsOK());
    EXPECT_FALSE(Exists(path));
}

TEST_F(TransactionWorker, RollbackClosesAHeldHandleFirst)
{
    std::wstring path = Path("c.bin");
    // The worker holds the only handle, opened with share mode 0. Rollback closes it and then
    // removes the file.
    worker.SetLocalHandle(Create(path));
    EXPECT_TRUE(worker.RollbackLocalFile(path).IsOK());
    EXPECT_EQ(INVALID_HANDLE_VALUE, worker.GetLocalHandle());
    EXPECT_FALSE(Exists(path));
}

TEST_F(TransactionWorker, RollbackOfAFolderFails)
{
    // Rolling back the temporary folder itself reports an error and leaves the folder in place.
    std::wstring path = WideFromUtf8(dir.Path());
    CStatus status = worker.RollbackLocalFile(path);
    EXPECT_FALSE(status.IsOK());
    EXPECT_TRUE(Exists(path));
}
}  // namespace
