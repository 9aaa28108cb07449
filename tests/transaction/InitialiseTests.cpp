// The archive-side preparation of operations, against simulated archive volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <chrono>
#include <vector>
#include "core/CommitJournal.h"
#include "platform/Files.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "service/ArchiveInterface.h"
#include "service/JournalRecovery.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeArchiveService.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/TempDir.h"

namespace
{
constexpr wchar_t E = L'E';

class TransactionInitialise : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.AddArchiveVolume(E);
        request.archiveRoot = sim.LongRoot(E);
        // The engine's way to the archive: the volume for device codes, the service for 0x93xxx.
        request.onArchiveControl = [this](HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                          DWORD outLength, DWORD* returned) {
            return archive.Control(file, code, in, inLength, out, outLength, returned);
        };
    }

    FakeOperation* Operation(LONG type, const std::string& local, const std::string& temporary = "")
    {
        std::wstring localPath = sim.LongPath(E, local);
        std::wstring temporaryPath = temporary.empty() ? L"" : sim.LongPath(E, temporary);
        return new FakeOperation(transaction.get(), type, L"a.mxf", L"ftp://server/a.mxf",
                                 temporary.empty() ? nullptr : temporaryPath.c_str(), localPath.c_str());
    }

    bool IsFolder(const std::string& inner)
    {
        DWORD attributes = GetFileAttributesW(sim.LongPath(E, inner).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    bool Exists(const std::string& inner)
    {
        return GetFileAttributesW(sim.LongPath(E, inner).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    static std::wstring Param(const CStatus& status, unsigned i)
    {
        return status.Error() && i < status.Error()->ParamCount() ? status.Error()->Param(i) : L"<none>";
    }

    ArchiveSimHarness sim;
    CFakeArchiveService service;
    CArchiveInterface archive{service};
    FakeRequest request;
    std::unique_ptr<FakeTransaction> transaction = std::make_unique<FakeTransaction>(&request);
};

// ---- archive and move ------------------------------------------------------------------------------

TEST_F(TransactionInitialise, ArchiveCreatesTheTargetsFolders)
{
    for (LONG type : {CTransaction::COperation::Archive, CTransaction::COperation::Move})
    {
        std::string folder = type == 0 ? "Media/News/2024" : "Media/Moved";
        FakeOperation* op = Operation(type, folder + "/a.mxf");
        CStatus status = op->Initialise();
        ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        EXPECT_TRUE(IsFolder(folder));
        EXPECT_FALSE(Exists(folder + "/a.mxf"));  // the file itself is the transfer's
    }
}

TEST_F(TransactionInitialise, PrefixThatIsAFileFails)
{
    sim.WriteFile(E, "Media/Clips", "not a folder");
    CStatus status = Operation(0, "Media/Clips/a.mxf")->Initialise();
    EXPECT_EQ(EVT_ARCHIVE_PREFIX_NOT_FOLDER, status.ErrorEvent());
    EXPECT_EQ(sim.LongPath(E, "Media/Clips"), Param(status, 0));
    EXPECT_STREQ("Transaction", status.ErrorModule());
}

TEST_F(TransactionInitialise, ExistingTargetFails)
{
    sim.WriteFile(E, "Media/a.mxf", "archived before");
    CStatus status = Operation(0, "Media/a.mxf")->Initialise();
    EXPECT_EQ(EVT_ARCHIVE_TARGET_EXISTS, status.ErrorEvent());
    EXPECT_EQ(sim.LongPath(E, "Media/a.mxf"), Param(status, 0));
}

TEST_F(TransactionInitialise, StaleTemporaryFileIsDeleted)
{
    sim.WriteFile(E, "Media/a.mxf.tmp", "left from a broken transfer");
    std::vector<BYTE> input;
    auto control = request.onArchiveControl;
    request.onArchiveControl = [&](HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                   DWORD outLength, DWORD* returned) {
        if (code == 0x92014)
            input.assign((const BYTE*)in, (const BYTE*)in + inLength);
        return control(file, code, in, inLength, out, outLength, returned);
    };
    CStatus status = Operation(0, "Media/a.mxf", "Media/a.mxf.tmp")->Initialise();
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    EXPECT_FALSE(Exists("Media/a.mxf.tmp"));

    // The archive file system was asked about the temporary name, in its form after the drive.
    const std::wstring inner = L"\\Media\\a.mxf.tmp";
    ASSERT_EQ(524u, input.size());
    EXPECT_EQ(2 * inner.size(), (size_t)(input[0] | input[1] << 8));
    EXPECT_EQ(inner, WideFromUtf16Le(input.data() + 2, 2 * inner.size()));
    EXPECT_EQ(0, input[2 + 2 * inner.size()] | input[3 + 2 * inner.size()]);
    std::vector<SimCall> calls = sim.Calls(E, 0x92014);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(524u, calls[0].inLength);
    EXPECT_EQ(1072u, calls[0].outLength);
}

// The folder of the temporary swapped for a link after the paths were checked (while the archive
// file system is asked about the name): nothing it points to is deleted, nor made through it.
TEST_F(TransactionInitialise, AFolderSwappedForALinkLeadsNowhere)
{
    TempDir outside("tavflow-outside");
    outside.WriteFile("a.mxf.tmp", "not the archive's");
    sim.WriteFile(E, "Media/Clips/a.mxf.tmp", "stale");
    auto control = request.onArchiveControl;
    request.onArchiveControl = [&](HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                   DWORD outLength, DWORD* returned) {
        if (code == 0x92014)
        {
            std::filesystem::rename(sim.PosixPath(E, "Media/Clips"), sim.PosixPath(E, "Media/Gone"));
            std::filesystem::create_directory_symlink(outside.Path(), sim.PosixPath(E, "Media/Clips"));
        }
        return control(file, code, in, inLength, out, outLength, returned);
    };
    CStatus status = Operation(0, "Media/Clips/Sub/a.mxf", "Media/Clips/a.mxf.tmp")->Initialise();
    EXPECT_EQ(EVT_ARCHIVE_PREFIX_NOT_FOLDER, status.ErrorEvent());
    EXPECT_EQ(outside.ReadFile("a.mxf.tmp"), "not the archive's");
    EXPECT_FALSE(std::filesystem::exists(outside.Sub("Sub")));
}

TEST_F(TransactionInitialise, TemporaryNameInAnArchivingFileGroupIsRefused)
{
    sim.WriteFile(E, "Media/a.part", "would be archived");
    CStatus status = Operation(0, "Media/a.mxf", "Media/a.part")->Initialise();
    EXPECT_EQ(EVT_ARCHIVE_TEMPORARY_REFUSED, status.ErrorEvent());
    EXPECT_EQ(sim.LongPath(E, "Media/a.part"), Param(status, 0));
    EXPECT_TRUE(Exists("Media/a.part"));  // nothing deleted
}

TEST_F(TransactionInitialise, LongTemporaryNameGetsALargerBuffer)
{
    std::string name = "Media/" + std::string(300, 'x') + ".tmp";
    // Too long for one component of the Linux file system, but the archive is asked first.
    CStatus status = Operation(0, "Media/a.mxf", name)->Initialise();
    std::vector<SimCall> calls = sim.Calls(E, 0x92014);
    ASSERT_EQ(1u, calls.size());
    const size_t bytes = 2 * (name.size() + 1);  // "\" + the name, as UTF-16
    EXPECT_EQ(bytes + 4, calls[0].inLength);
    EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
}

TEST_F(TransactionInitialise, FailedControlCallFails)
{
    sim.SetSwitch(E, SimSwitch{0x92014, ERROR_NOT_READY, 0, 0, 0});
    CStatus status = Operation(0, "Media/a.mxf", "Media/a.tmp")->Initialise();
    EXPECT_EQ(ERROR_NOT_READY, status.ErrorCode());
    EXPECT_FALSE(IsFolder("Media"));
}

TEST_F(TransactionInitialise, NoFreeSpaceFails)
{
    // A mapped folder on a file system that reports no free space (procfs), as the archive root.
    ScopedEnv drives("TAVRENN_DRIVES", "P=/proc");
    request.archiveRoot = L"\\\\?\\P:\\";
    std::wstring local = L"\\\\?\\P:\\sys\\a.mxf";
    auto* op = new FakeOperation(transaction.get(), 0, L"a.mxf", L"remote", nullptr, local.c_str());
    CStatus status = op->Initialise();
    EXPECT_EQ(EVT_ARCHIVE_NO_FREE_SPACE, status.ErrorEvent());
    EXPECT_EQ(local, Param(status, 0));
}

// ---- the folders an operation made -------------------------------------------------------------

TEST_F(TransactionInitialise, FoldersGoWithAnOperationThatIsNeverCommitted)
{
    ASSERT_TRUE(CreateDirectoryW(sim.LongPath(E, "Media").c_str()));  // there before any job
    CStatus failure = CErrorNumber::OsError("Test", __LINE__, ERROR_DISK_FULL);
    failure.Ignored();

    // Rolled back after its transfer failed.
    FakeOperation* failed = Operation(CTransaction::COperation::Archive, "Media/News/2024/a.mxf");
    ASSERT_TRUE(failed->Initialise().IsOK());
    ASSERT_TRUE(IsFolder("Media/News/2024"));
    ASSERT_TRUE(transaction->Seal().IsOK());
    failed->CompleteProcessing(failure).Ignored();
    EXPECT_FALSE(Exists("Media/News"));
    EXPECT_TRUE(IsFolder("Media"));

    // Refused when it was registered: deleted at once.
    auto second = std::make_unique<FakeTransaction>(&request);
    std::wstring local = sim.LongPath(E, "Media/Refused/Deep/a.mxf");
    auto* refused = new FakeOperation(second.get(), CTransaction::COperation::Move, L"a.mxf", L"r", nullptr, local.c_str());
    ASSERT_TRUE(refused->Initialise().IsOK());
    ASSERT_TRUE(IsFolder("Media/Refused/Deep"));
    delete refused;
    EXPECT_FALSE(Exists("Media/Refused"));

    // Its preparation failed half-way (a name too long for the file system): the folders made
    // before the failure go as well.
    local = sim.LongPath(E, "Media/Half/" + std::string(300, 'n') + "/a.mxf");
    auto* half = new FakeOperation(second.get(), CTransaction::COperation::Archive, L"a.mxf", L"r", nullptr, local.c_str());
    ASSERT_FALSE(half->Initialise().IsOK());
    ASSERT_TRUE(IsFolder("Media/Half"));
    delete half;
    EXPECT_FALSE(Exists("Media/Half"));
    EXPECT_TRUE(IsFolder("Media"));
}

TEST_F(TransactionInitialise, ACommittedOperationKeepsItsFolders)
{
    FakeOperation* op = Operation(CTransaction::COperation::Archive, "Media/Kept/a.mxf");
    ASSERT_TRUE(op->Initialise().IsOK());
    ASSERT_TRUE(transaction->Seal().IsOK());
    ASSERT_TRUE(op->CompleteProcessing(CStatus()).IsOK());
    transaction.reset();
    EXPECT_TRUE(IsFolder("Media/Kept"));
}

TEST_F(TransactionInitialise, AFolderAnotherJobReliesOnStaysUntilItIsDone)
{
    // Job A makes Media/Shared; job B finds it there and will write into it.
    FakeOperation* a = Operation(CTransaction::COperation::Archive, "Media/Shared/a.mxf");
    ASSERT_TRUE(a->Initialise().IsOK());
    auto other = std::make_unique<FakeTransaction>(&request);
    std::wstring local = sim.LongPath(E, "Media/Shared/b.mxf");
    auto* b = new FakeOperation(other.get(), CTransaction::COperation::Archive, L"b.mxf", L"r", nullptr, local.c_str());
    ASSERT_TRUE(b->Initialise().IsOK());

    // A fails: the folder it made stays while B relies on it ...
    delete a;
    EXPECT_TRUE(IsFolder("Media/Shared"));
    EXPECT_TRUE(IsFolder("Media"));
    // ... and goes once B, failing as well, no longer does.
    delete b;
    EXPECT_FALSE(Exists("Media"));
}

// A stop undid a job and left the folders it made to the next start. The start hands their
// removal to the recovery thread, so the request port (opened once the recovery's start returns)
// waits for none of them; a stop that meets the removals leaves the rest to the start after it;
// and a folder a job of the new run relies on stays until that job is done.
TEST_F(TransactionInitialise, FoldersAStopLeftGoAfterTheStartAndNeverFromUnderANewJob)
{
    TempDir home;
    const std::wstring journal = WideFromUtf8(home.Sub("Journal"));
    ASSERT_TRUE(CCommitJournal::Open(journal).IsOK());
    ASSERT_TRUE(CreateDirectoryW(sim.LongPath(E, "Media").c_str()));  // there before any job
    constexpr int FILES = 50;
    auto folder = [](int i) { return "Media/Left/f" + std::to_string(i); };
    for (int i = 0; i < FILES; ++i)
        ASSERT_TRUE(Operation(CTransaction::COperation::Archive, folder(i) + "/a.mxf")->Initialise().IsOK());
    ASSERT_TRUE(transaction->Seal().IsOK());
    CStatus ended = FakeFailure(ERROR_OPERATION_ABORTED);
    ended.Ignored();
    DeferFolderRemovalsAfter(std::chrono::steady_clock::now());
    EXPECT_TRUE(transaction->Abort(ended).IsOK());
    ASSERT_TRUE(RecordDeferredFolderRemovals().IsOK());
    transaction.reset();
    CCommitJournal::Close();
    auto foldersLeft = [&] {
        int left = 0;
        for (int i = 0; i < FILES; ++i)
            left += IsFolder(folder(i));
        return left;
    };
    ASSERT_EQ(foldersLeft(), FILES);

    struct PeerAbortScope
    {
        PeerAbortScope() { SetPeerAbort(true); }
        ~PeerAbortScope() { SetPeerAbort(false); }
    };
    {
        // A stop under way from the moment the start returns: nothing was removed before it
        // returned, and the entry stays.
        PeerAbortScope stopping;
        CJournalRecovery recovery;
        ASSERT_TRUE(recovery.Start(journal).IsOK());
        EXPECT_EQ(foldersLeft(), FILES);
        recovery.Stop();
        EXPECT_EQ(CCommitJournal::Entries().size(), 1u);
        CCommitJournal::Close();
    }
    EXPECT_EQ(foldersLeft(), FILES);

    // The next start, with a new job that writes into one of the folders before the recovery
    // reaches it.
    auto job = std::make_unique<FakeTransaction>(&request);
    const std::wstring local = sim.LongPath(E, folder(7) + "/b.mxf");
    auto* op = new FakeOperation(job.get(), CTransaction::COperation::Archive, L"b.mxf", L"r", nullptr, local.c_str());
    ASSERT_TRUE(op->Initialise().IsOK());
    {
        CJournalRecovery recovery;
        ASSERT_TRUE(recovery.Start(journal).IsOK());
        for (int i = 0; i < 6000 && !recovery.Done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(recovery.Done());
        recovery.Stop();
        EXPECT_TRUE(CCommitJournal::Entries().empty());
        CCommitJournal::Close();
    }
    EXPECT_TRUE(IsFolder(folder(7)));
    EXPECT_EQ(foldersLeft(), 1);

    // The job fails: the folders it relied on go with it, and the archive is as before the jobs.
    ASSERT_TRUE(job->Seal().IsOK());
    EXPECT_TRUE(job->Abort(ended).IsOK());
    job.reset();
    EXPECT_FALSE(Exists("Media/Left"));
    EXPECT_TRUE(IsFolder("Media"));
}

TEST_F(TransactionInitialise, PathsOutsideTheArchiveRootAreRefused)
{
    sim.AddPlainDrive(L'M');
    // The volume's state folder lies inside the root but is never an operation's target.
    const std::wstring outside[] = {sim.LongRoot(L'M') + L"Media\\a.mxf", sim.LongRoot(E) + L"Media\\..\\..\\a.mxf",
                                    sim.LongRoot(E) + L"Media/../x/a.mxf", sim.LongRoot(E),
                                    sim.LongRoot(E) + L".tavrenn\\state", sim.LongRoot(E) + L"Media\\.Tavrenn\\a.mxf"};
    for (const std::wstring& local : outside)
    {
        auto* op = new FakeOperation(transaction.get(), 0, L"a.mxf", L"remote", nullptr, local.c_str());
        CStatus status = op->Initialise();
        EXPECT_EQ(ERROR_INVALID_PARAMETER, status.ErrorCode()) << Utf8FromWide(local);
        EXPECT_EQ(local, Param(status, 2)) << Utf8FromWide(local);
    }
    // A temporary path elsewhere is neither asked about nor deleted.
    std::string stale = sim.WriteFile(L'M', "a.tmp", "not ours");
    std::wstring temporary = sim.LongRoot(L'M') + L"a.tmp";
    std::wstring local = sim.LongPath(E, "Media/a.mxf");
    auto* op = new FakeOperation(transaction.get(), 0, L"a.mxf", L"remote", temporary.c_str(), local.c_str());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, op->Initialise().ErrorCode());
    EXPECT_TRUE(GetFileAttributesW(temporary.c_str()) != INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(IsFolder("Media"));
    EXPECT_TRUE(sim.Calls(E, 0x92014).empty());
}

TEST_F(TransactionInitialise, WithoutAnArchiveRootNothingIsMade)
{
    request.archiveRoot.clear();
    CStatus status = Operation(0, "Media/a.mxf")->Initialise();
    EXPECT_EQ(0xC0001388u, status.ErrorEvent());
    EXPECT_FALSE(IsFolder("Media"));
}

// ---- restore --------------------------------------------------------------------------------------

class TransactionRestore : public TransactionInitialise
{
protected:
    FakeOperation* Restore(const std::string& inner)
    {
        sim.WriteFile(E, inner, "archived content");
        return Operation(CTransaction::COperation::Restore, inner);
    }

    static SimExtent Extent(uint32_t flags, uint32_t set, uint32_t volume, uint32_t medium, uint64_t position,
                            uint32_t redirect = 0)
    {
        return SimExtent{flags, set, volume, medium, position, redirect};
    }
};

TEST_F(TransactionRestore, FileOnMediaGetsItsVolumeKeysAndPosition)
{
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0x80, 1, 1, 2, 4242)});
    ASSERT_TRUE(op->Initialise().IsOK());
    EXPECT_TRUE(op->IsOnMedia());
    EXPECT_EQ(1u, op->GetVolume());
    EXPECT_EQ(1u, op->GetKey(1));
    EXPECT_EQ(1u, op->GetKey(2));
    EXPECT_EQ(2u, op->GetKey(3));
    EXPECT_EQ(4242u, op->GetPosition());
}

TEST_F(TransactionRestore, KeysComeFromTheFirstInstanceOnAMedium)
{
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0, 0, 0, 0, 0), Extent(0x80, 1, 1, 1, 77)});
    ASSERT_TRUE(op->Initialise().IsOK());
    EXPECT_EQ(1u, op->GetKey(3));
    EXPECT_EQ(77u, op->GetPosition());
    EXPECT_EQ(2u, sim.Calls(E, 0x92050).size());
}

TEST_F(TransactionRestore, FileOnDiskOnlyHasNoVolume)
{
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0, 0, 0, 0, 0)});
    ASSERT_TRUE(op->Initialise().IsOK());
    EXPECT_FALSE(op->IsOnMedia());
    EXPECT_EQ(0u, op->GetVolume());
    EXPECT_TRUE(sim.Calls(E, 0x93054).empty());
}

TEST_F(TransactionRestore, InstanceThatAsksAgainIsReadWithItsRedirectWord)
{
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0x80, 1, 1, 2, 99, 0x5151)});
    ASSERT_TRUE(op->Initialise().IsOK());
    EXPECT_EQ(2u, op->GetKey(3));
    EXPECT_EQ(99u, op->GetPosition());
    EXPECT_EQ(2u, sim.Calls(E, 0x92050).size());
}

TEST_F(TransactionRestore, AllMediaOfflineFailsNamingTheMedia)
{
    SimVolumeState& state = sim.State(E);
    state.media.push_back(SimMedium{3, "TAPE0003", true, 3});
    SimVolume second;
    second.number = 2;
    second.label = "VOL0002";
    second.media = {3};
    state.volumes.push_back(second);
    sim.WriteState(E);
    for (uint32_t medium : {1u, 2u, 3u})
        sim.SetMediumOnline(E, medium, false);

    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0x80, 1, 2, 3, 5), Extent(0x80, 1, 1, 2, 6)});
    CStatus status = op->Initialise();
    EXPECT_EQ(EVT_FILE_ON_OFFLINE_MEDIA, status.ErrorEvent());
    EXPECT_EQ(L"a.mxf", Param(status, 0));
    EXPECT_EQ(L"TAPE0002; TAPE0003", Param(status, 1));
}

TEST_F(TransactionRestore, OneMediumOnlineIsEnough)
{
    sim.SetMediumOnline(E, 2, false);
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0x80, 1, 1, 2, 5)});
    EXPECT_TRUE(op->Initialise().IsOK());
    EXPECT_TRUE(op->IsOnMedia());
}

// The files of a clip share their medium: the transaction asks the archive service about it once,
// not once a file; a later transaction asks again, and so does this one once the answer is a
// second old, so a medium gone offline meanwhile is seen.
TEST_F(TransactionRestore, OneMediumIsAskedForOnceAWhile)
{
    // However slowly a loaded machine runs the three files, the first answer still serves them.
    transaction->SetMediaAnswerLifetime(3600 * 1000);
    std::vector<FakeOperation*> ops;
    for (const char* inner : {"Media/a.mxf", "Media/b.mxf", "Media/c.mxf"})
    {
        ops.push_back(Restore(inner));
        sim.SetFileExtents(E, inner, {Extent(0x80, 1, 1, 2, 100 + ops.size())});
    }
    for (size_t i = 0; i < ops.size(); ++i)
    {
        ASSERT_TRUE(ops[i]->Initialise().IsOK()) << i;
        EXPECT_EQ(1u, ops[i]->GetVolume()) << i;
        EXPECT_EQ(2u, ops[i]->GetKey(3)) << i;
        EXPECT_EQ(101u + i, ops[i]->GetPosition()) << i;
    }
    EXPECT_EQ(1u, service.Requests(0x93054).size());
    EXPECT_EQ(1u, service.Requests(0x93068).size());

    FakeTransaction other(&request);
    std::wstring local = sim.LongPath(E, "Media/a.mxf");
    auto* again = new FakeOperation(&other, CTransaction::COperation::Restore, L"a.mxf", L"remote", nullptr,
                                    local.c_str());
    ASSERT_TRUE(again->Initialise().IsOK());
    EXPECT_EQ(2u, service.Requests(0x93054).size());
    EXPECT_EQ(2u, service.Requests(0x93068).size());

    // With the service's own lifetime, an answer more than a second old is asked for again.
    for (uint32_t medium : {1u, 2u})
        sim.SetMediumOnline(E, medium, false);
    transaction->SetMediaAnswerLifetime(CTransaction::DEFAULT_MEDIA_ANSWER_MILLISECONDS);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    FakeOperation* late = Restore("Media/d.mxf");
    sim.SetFileExtents(E, "Media/d.mxf", {Extent(0x80, 1, 1, 2, 200)});
    EXPECT_EQ(EVT_FILE_ON_OFFLINE_MEDIA, late->Initialise().ErrorEvent());
    EXPECT_EQ(3u, service.Requests(0x93068).size());
}

// An answer the service failed is never kept: the next file asks again.
TEST_F(TransactionRestore, AFailedMediumAnswerIsAskedForAgain)
{
    FakeOperation* first = Restore("Media/a.mxf");
    FakeOperation* second = Restore("Media/b.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0x80, 1, 1, 2, 5)});
    sim.SetFileExtents(E, "Media/b.mxf", {Extent(0x80, 1, 1, 2, 6)});
    service.Fail(0x93054, ERROR_NOT_READY);
    ASSERT_TRUE(first->Initialise().IsOK());
    EXPECT_EQ(0u, first->GetVolume());  // the instance was passed over
    service.SetScript(0x93054, nullptr);
    ASSERT_TRUE(second->Initialise().IsOK());
    EXPECT_EQ(1u, second->GetVolume());
    EXPECT_EQ(2u, service.Requests(0x93054).size());
}

TEST_F(TransactionRestore, UnknownMediumIsSkipped)
{
    // Keys the archive service does not know: the instance is passed over.
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0x80, 1, 9, 9, 5), Extent(0x80, 1, 1, 1, 8)});
    ASSERT_TRUE(op->Initialise().IsOK());
    EXPECT_EQ(1u, op->GetKey(2));
    EXPECT_EQ(8u, op->GetPosition());
}

TEST_F(TransactionRestore, MissingFileFails)
{
    sim.WriteFile(E, "Media/other.mxf", "x");
    CStatus status = Operation(CTransaction::COperation::Restore, "Media/none.mxf")->Initialise();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, status.ErrorCode());
}

// An archived file is reached without links: a link to another archived file, or through a
// linked folder, is refused (5). A FIFO is no archived file: the archive is never asked about it
// (1, as for a file of no archive), and nothing waits for a writer.
TEST_F(TransactionRestore, LinksAndSpecialFilesAreRefused)
{
    sim.WriteFile(E, "Media/a.mxf", "archived content");
    std::filesystem::create_symlink("a.mxf", sim.PosixPath(E, "Media/same.mxf"));
    std::filesystem::create_directory_symlink(sim.PosixPath(E, "Media"), sim.PosixPath(E, "Alias"));
    ASSERT_EQ(mkfifo(sim.PosixPath(E, "Media/pipe.mxf").c_str(), 0600), 0);
    struct Case
    {
        const char* inner;
        DWORD code;
    };
    for (const Case& c : {Case{"Media/same.mxf", ERROR_ACCESS_DENIED}, Case{"Alias/a.mxf", ERROR_ACCESS_DENIED},
                          Case{"Media/pipe.mxf", ERROR_INVALID_FUNCTION}})
    {
        CStatus status = Operation(CTransaction::COperation::Restore, c.inner)->Initialise();
        EXPECT_EQ(c.code, status.ErrorCode()) << c.inner;
    }
    for (const SimCall& call : sim.Calls(E))
        EXPECT_EQ(call.target.find("pipe"), std::string::npos) << call.target;
}

TEST_F(TransactionRestore, FailingInstanceQueryFails)
{
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetSwitch(E, SimSwitch{0x92050, ERROR_NOT_READY, 0, 0, 0});
    EXPECT_EQ(ERROR_NOT_READY, op->Initialise().ErrorCode());
}

// ---- answers out of range -----------------------------------------------------------------------------

TEST_F(TransactionRestore, MediaCountBeyondReasonIsRefused)
{
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0x80, 1, 1, 1, 5)});
    // An archive service that claims four billion media for the volume.
    service.SetScript(0x93054, [](const CFakeArchiveService::Request&, std::vector<BYTE>& answer) {
        answer.assign(336, 0);
        answer[0] = 1;
        answer[264] = answer[265] = answer[266] = answer[267] = 0xFF;
        return (DWORD)0;
    });
    CStatus status = op->Initialise();
    EXPECT_FALSE(status.IsOK());
    EXPECT_TRUE(service.Requests(0x93068).empty());
}

TEST_F(TransactionRestore, EmptyMediaListIsNoOfflineMedium)
{
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0x80, 1, 1, 1, 5)});
    service.SetScript(0x93054, [](const CFakeArchiveService::Request&, std::vector<BYTE>& answer) {
        answer.assign(336, 0);
        answer[0] = 1;  // volume 1, no media
        return (DWORD)0;
    });
    EXPECT_TRUE(op->Initialise().IsOK());
    EXPECT_TRUE(service.Requests(0x93068).empty());
}

TEST_F(TransactionRestore, UnterminatedMediumNameStaysInItsField)
{
    FakeOperation* op = Restore("Media/a.mxf");
    sim.SetFileExtents(E, "Media/a.mxf", {Extent(0x80, 1, 1, 1, 5)});
    service.SetScript(0x93068, [](const CFakeArchiveService::Request&, std::vector<BYTE>& answer) {
        answer.assign(2 * 504, 0);
        for (int r = 0; r < 2; ++r)
        {
            BYTE* record = answer.data() + r * 504;
            record[0] = (BYTE)(r + 1);
            for (int i = 8; i < 408; i += 2)
                record[i] = 'N';  // 200 characters, no terminator
            record[408] = record[409] = record[410] = record[411] = 0xFF;
        }
        return (DWORD)0;
    });
    CStatus status = op->Initialise();
    EXPECT_EQ(EVT_FILE_ON_OFFLINE_MEDIA, status.ErrorEvent());
    EXPECT_EQ(std::wstring(200, L'N'), Param(status, 1));
}
}  // namespace
