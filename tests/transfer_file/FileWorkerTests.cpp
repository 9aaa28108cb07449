// The local client's worker: suspend and resume of uploads, stops, teardown during a download,
// and transfers that never reached the worker.
#include "tests/transfer_file/FileFamilyFixture.h"
#include <unistd.h>
#include <atomic>
#include "platform/Sync.h"
#include "transfer/LocalPaths.h"

namespace
{

// What the callbacks saw; the callbacks are plain functions, so the current test's record is global.
struct Record
{
    // Guards every field below; the callbacks write from the worker's thread while the test reads
    // and waits on its own.
    std::mutex lock;
    std::condition_variable changed;
    // One entry per progress call, as (bytes, files) in call order.
    std::vector<std::pair<DWORD, DWORD>> progress;
    int completions = 0;
    CStatus last;
    // Called with the 1-based number of the progress call about to be recorded; runs on the
    // worker's thread.
    std::function<void(size_t call)> onProgress;
    bool hooked = false;  // a hook that waits for the test has begun
};
// Points at the running fixture's record from SetUp to TearDown; the callbacks dereference it
// without a check.
Record* g_record = nullptr;

void Progress(CTransaction::COperation*, DWORD bytes, DWORD files)
{
    // The hook runs before the call is recorded: a test that sees the call sees the hook's effect.
    size_t call;
    {
        std::lock_guard<std::mutex> lock(g_record->lock);
        call = g_record->progress.size() + 1;
    }
    // The hook runs outside the lock, so a hook that blocks (HoldUntilAborted) leaves the test
    // free to take the lock and wait. Calls that report zero bytes never run the hook, though they
    // are still recorded.
    if (g_record->onProgress && bytes != 0)
        g_record->onProgress(call);
    std::lock_guard<std::mutex> lock(g_record->lock);
    g_record->progress.push_back({bytes, files});
    g_record->changed.notify_all();
}

CStatus Completion(CTransaction::COperation*, const CStatus& status)
{
    std::lock_guard<std::mutex> lock(g_record->lock);
    g_record->completions++;
    g_record->last = status;
    g_record->changed.notify_all();
    // The callback's own result is always OK, whatever status the transfer ended with.
    return CStatus();
}

class TestClient : public CFILEClient
{
public:
    // Until StopTransfer or the teardown has asked the copy to end (bounded).
    bool WaitAborted() { return m_worker.WaitAborted(60000); }
};

// Run by a progress hook on the worker: tells the test it is there, then holds the copy until
// the test has asked it to end.
void HoldUntilAborted(TestClient* worker)
{
    {
        std::lock_guard<std::mutex> lock(g_record->lock);
        g_record->hooked = true;
        g_record->changed.notify_all();
    }
    worker->WaitAborted();
}

class FileWorker : public FileFamily
{
public:
    void SetUp() override
    {
        FileFamily::SetUp();
        sim.WriteFile(E, "Media/keep", "");
        // Set before the worker starts, so any callback the worker makes already finds this test's
        // record.
        g_record = &record;
        client = std::make_unique<TestClient>();
        ASSERT_TRUE(client->StartWorker().IsOK());
    }
    void TearDown() override
    {
        // The client goes first: destroying it can still deliver a completion (see the last test),
        // which must find g_record set.
        client.reset();
        g_record = nullptr;
    }
    bool WaitProgress(size_t calls)
    {
        std::unique_lock<std::mutex> lock(record.lock);
        // False after 60 seconds without reaching the count; callers assert on it so a stuck
        // worker fails the test instead of hanging it.
        return record.changed.wait_for(lock, std::chrono::seconds(60), [&] { return record.progress.size() >= calls; });
    }
    bool WaitHooked()
    {
        std::unique_lock<std::mutex> lock(record.lock);
        return record.changed.wait_for(lock, std::chrono::seconds(60), [&] { return record.hooked; });
    }
    bool WaitCompletion()
    {
        std::unique_lock<std::mutex> lock(record.lock);
        return record.changed.wait_for(lock, std::chrono::seconds(60), [&] { return record.completions > 0; });
    }
    ULONGLONG Reported()
    {
        std::lock_guard<std::mutex> lock(record.lock);
        // Total bytes over every progress call; a finished copy's total equals the source size.
        ULONGLONG sum = 0;
        for (auto& p : record.progress)
            sum += p.first;
        return sum;
    }
    bool ReportedAFile()
    {
        std::lock_guard<std::mutex> lock(record.lock);
        // True once any progress call counted a file (second field non-zero); the stop and abort
        // tests expect none.
        for (auto& p : record.progress)
            if (p.second != 0)
                return true;
        return false;
    }
    CStatus Upload(const std::string& mediaInner)
    {
        // The target is empty when MediaPath gives nothing for the inner path, otherwise "M:\"
        // plus the inner path. The source is always Media/src.mxf on E, with flags 0 and no
        // context.
        return client->WriteFile(WideFromUtf8(MediaPath(mediaInner)).empty() ? L"" : L"M:\\" + WideFromUtf8(mediaInner),
                                 sim.LongPath(E, "Media/src.mxf"), 0, Progress, Completion, nullptr);
    }
    CStatus Download(const std::string& mediaInner, const std::string& archiveInner)
    {
        // Copies "M:\" plus the inner path into archiveInner on E, with the same callbacks as an
        // upload.
        return client->ReadFile(L"M:\\" + WideFromUtf8(mediaInner), sim.LongPath(E, archiveInner), 0, Progress,
                                Completion, nullptr);
    }

    Record record;
    std::unique_ptr<TestClient> client;
};

TEST_F(FileWorker, UploadPausedAtItsFirstReportResumesAndCompletes)
{
    // Three full chunks plus 100 bytes, so the copy writes four times and the last write is
    // partial.
    const std::string data = Pattern(3 * COPY_CHUNK_SIZE + 100, 7);
    sim.WriteFile(E, "Media/src.mxf", data);
    TestClient* worker = client.get();
    record.onProgress = [worker](size_t call) {
        // Because the hook runs before the call is recorded, the suspend is already requested when
        // WaitProgress(1) returns.
        if (call == 1)
            worker->Suspend().Ignored();
    };
    ASSERT_TRUE(Upload("up\\a.mxf").IsOK());
    ASSERT_TRUE(WaitProgress(1));
    // Paused in the copy's first progress step: one chunk written, nothing completed.
    {
        std::lock_guard<std::mutex> lock(record.lock);
        EXPECT_EQ(0, record.completions);
        EXPECT_EQ(1u, record.progress.size());
    }
    struct stat st;
    ASSERT_EQ(0, stat(MediaPath("up/a.mxf").c_str(), &st));
    // Exactly one chunk has reached the target while paused, so the first report follows the first
    // write.
    EXPECT_EQ((off_t)COPY_CHUNK_SIZE, st.st_size);
    ASSERT_TRUE(client->Resume().IsOK());
    ASSERT_TRUE(WaitCompletion());
    EXPECT_TRUE(record.last.IsOK()) << Utf8FromWide(ErrorText(record.last));
    // The four writes together report 3 * COPY_CHUNK_SIZE + 100 bytes.
    EXPECT_EQ(data.size(), Reported());
    EXPECT_TRUE(ReportedAFile());
    EXPECT_TRUE(data == ReadMedia("up/a.mxf"));
}

TEST_F(FileWorker, UploadStoppedWhilePausedReportsNothingAndLeavesNoFile)
{
    sim.WriteFile(E, "Media/src.mxf", Pattern(3 * COPY_CHUNK_SIZE));
    TestClient* worker = client.get();
    record.onProgress = [worker](size_t call) {
        if (call == 1)
            worker->Suspend().Ignored();
    };
    ASSERT_TRUE(Upload("up\\a.mxf").IsOK());
    ASSERT_TRUE(WaitProgress(1));
    // StopTransfer on a paused upload must end it without resuming first.
    ASSERT_TRUE(client->StopTransfer().IsOK());
    EXPECT_EQ(0, record.completions);
    EXPECT_FALSE(ReportedAFile());
    // The partially written target is removed when the upload is stopped.
    EXPECT_FALSE(ExistsPosix(MediaPath("up/a.mxf")));
}

TEST_F(FileWorker, UploadRefusesAnExistingTarget)
{
    sim.WriteFile(E, "Media/src.mxf", "new");
    WriteMedia("up/a.mxf", "old");
    // The call itself succeeds; the refusal comes later, in the completion.
    ASSERT_TRUE(Upload("up\\a.mxf").IsOK());
    ASSERT_TRUE(WaitCompletion());
    EXPECT_EQ(ERROR_FILE_EXISTS, record.last.ErrorCode());
    // The existing target keeps its content.
    EXPECT_EQ("old", ReadMedia("up/a.mxf"));
}

TEST_F(FileWorker, SuspendedDownloadGoesOn)
{
    const std::string data = Pattern(1000000, 9);
    WriteMedia("d.mxf", data);
    // Suspending before the download is handed over does not hold the download back.
    ASSERT_TRUE(client->Suspend().IsOK());
    ASSERT_TRUE(Download("d.mxf", "Media/d.mxf").IsOK());
    ASSERT_TRUE(WaitCompletion());
    ASSERT_TRUE(record.last.IsOK()) << Utf8FromWide(ErrorText(record.last));
    EXPECT_TRUE(ReportedAFile());
    EXPECT_EQ(data.size(), Reported());
    // The download goes to a local file that is only in the archive once committed.
    EXPECT_TRUE(client->CommitLocalFile(false).IsOK());
    EXPECT_TRUE(data == ReadArchive("Media/d.mxf"));
}

TEST_F(FileWorker, StoppedDownloadReportsNeitherAFileNorSuccess)
{
    WriteMedia("d.mxf", Pattern(8 * COPY_SLOT_SIZE));
    TestClient* worker = client.get();
    record.onProgress = [worker](size_t call) {
        if (call == 1)
            HoldUntilAborted(worker);
    };
    ASSERT_TRUE(Download("d.mxf", "Media/d.mxf").IsOK());
    // Waiting for the hook ensures the worker is inside the copy, not before it, when the stop
    // arrives.
    ASSERT_TRUE(WaitHooked());
    ASSERT_TRUE(client->StopTransfer().IsOK());
    EXPECT_EQ(0, record.completions);
    EXPECT_FALSE(ReportedAFile());
    // Fewer than all 8 * COPY_SLOT_SIZE bytes were reported, so the copy ended early instead of
    // running to the end.
    EXPECT_LT(Reported(), 8ull * COPY_SLOT_SIZE);
    // A stopped download still leaves a local file to roll back.
    EXPECT_TRUE(client->RollbackLocalFile(sim.LongPath(E, "Media/d.mxf")).IsOK());
}

TEST_F(FileWorker, TeardownDuringADownloadCompletesItWithAborted)
{
    WriteMedia("d.mxf", Pattern(8 * COPY_SLOT_SIZE));
    TestClient* worker = client.get();
    record.onProgress = [worker](size_t call) {
        if (call == 1)
            HoldUntilAborted(worker);
    };
    ASSERT_TRUE(Download("d.mxf", "Media/d.mxf").IsOK());
    ASSERT_TRUE(WaitHooked());
    // Teardown releases the held copy and ends the worker, and the copy reports a completion,
    // unlike StopTransfer.
    ASSERT_TRUE(client->Teardown().IsOK());
    EXPECT_FALSE(client->HasWorker());
    // Exactly one completion, so the abort is not reported twice.
    ASSERT_EQ(1, record.completions);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, record.last.ErrorCode());
    EXPECT_FALSE(ReportedAFile());
    EXPECT_TRUE(client->RollbackLocalFile(sim.LongPath(E, "Media/d.mxf")).IsOK());
}

TEST_F(FileWorker, TransferThatNeverReachedTheWorkerIsNotInProgress)
{
    sim.WriteFile(E, "Media/src.mxf", "x");
    WriteMedia("file", "a file where a folder should be");
    CStatus status = Upload("file\\a.mxf");
    // The path check fails in the call itself, before the worker sees anything.
    EXPECT_EQ(EVT_PATH_COMPONENT_IS_FILE, status.ErrorEvent());
    // Returns at once: nothing was handed over, so there is nothing to wait for.
    EXPECT_TRUE(client->StopTransfer().IsOK());
    // No completion arrives for a transfer that was never started.
    EXPECT_EQ(0, record.completions);
}

TEST_F(FileWorker, DestroyingAClientWithAPausedUploadEndsIt)
{
    sim.WriteFile(E, "Media/src.mxf", Pattern(3 * COPY_CHUNK_SIZE));
    TestClient* worker = client.get();
    record.onProgress = [worker](size_t call) {
        if (call == 1)
            worker->Suspend().Ignored();
    };
    ASSERT_TRUE(Upload("up\\a.mxf").IsOK());
    ASSERT_TRUE(WaitProgress(1));
    // Destroying the client ends the paused upload; the completion has arrived by the time reset
    // returns.
    client.reset();
    // The worker ended inside the copy: the completion says so, and no partial file stays.
    EXPECT_EQ(1, record.completions);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, record.last.ErrorCode());
    EXPECT_FALSE(ExistsPosix(MediaPath("up/a.mxf")));
}

}  // namespace
