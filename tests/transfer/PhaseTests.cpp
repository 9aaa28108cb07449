// The shared phases of transfer operations, driven through a recording fake family: every client
// call is logged and any of them can be made to fail. The archive side is a simulated volume.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "service/ArchiveInterface.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeArchiveService.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/TempDir.h"
#include "transfer/TransferModel.h"

namespace
{
// The letter of the simulated archive volume.
constexpr wchar_t E = L'E';
// Used only for failures injected through once, so Changes can tell them from the table's kFail
// failures.
constexpr DWORD kFailOnce = 1236;  // ERROR_CONNECTION_ABORTED, the one injected failure
using Op = CTransaction::COperation;

// The module name each family's errors must carry, as the ErrorModule checks expect.
const char* ModuleOf(TransferFamily family)
{
    return family == TransferFamily::FTP ? "FTPOperation" : family == TransferFamily::CIFS ? "CIFSOperation" : "FILEOperation";
}

// The media server of the fake family: file sizes by path.
struct FakeServer
{
    // Presence of a path means the file exists; sizes 1 and kSize let tests tell the old file from
    // the new.
    std::map<std::wstring, ULONGLONG> files;
};

// A family whose client calls are logged with short names for the paths (R remote, RT remote
// temporary, L local, T local temporary).
class RecordingOperation : public Op, public CLBPCopier, public CKeepFileOnCache, private CTransferSteps
{
public:
    // The operation is named "a.mxf". It passes itself to m_phases three times, once for each of
    // the roles m_phases takes, so every client call lands in the overrides below.
    RecordingOperation(FakeTransaction* transaction, TransferFamily family, LONG type, const std::wstring& remote,
                       const std::wstring& temporary, const std::wstring& local, ULONGLONG size, FakeServer& server)
        : Op(transaction, type, L"a.mxf", remote.c_str(), temporary.c_str(), local.c_str()),
          m_phases(family, ModuleOf(family), *this, *this, *this, size), m_server(server)
    {
    }
    // Closes any handle the fake download left with the object, then marks none as held.
    ~RecordingOperation() override
    {
        // As the families' clients do: an open download is dropped with the object.
        if (GetLocalHandle() != INVALID_HANDLE_VALUE)
            ::CloseHandle(GetLocalHandle());
        SetLocalHandle(INVALID_HANDLE_VALUE);
    }

    // Each phase goes straight to m_phases, the code under test; Suspend and Resume do nothing and
    // Stop goes to StopTransfer.
    CStatus Start() override { return m_phases.Start(*this); }
    CStatus Suspend() override { return CStatus(); }
    CStatus Resume() override { return CStatus(); }
    CStatus Stop() override { return StopTransfer(); }
    CStatus Complete() override { return m_phases.Complete(*this); }
    CStatus PrepareToCommit() override { return m_phases.PrepareToCommit(*this); }
    CStatus Commit() override { return m_phases.Commit(*this); }
    CStatus Rollback() override { return m_phases.Rollback(*this); }

    const std::wstring& Working() const { return m_phases.GetWorkingPath(); }

    // Each client call as its name, or name(arguments) using the short names; a call is logged
    // before it can fail.
    std::vector<std::string> log;
    // A status returned by every call of that name, for as long as the entry stays.
    std::map<std::string, CStatus> failures;  // by call name
    // One call fails: the nth (from 1) of its name, and the count - 1 calls of that name after it;
    // when done is set, the call's change is made first, as when a connection drops before the
    // server's reply.
    struct OneFailure
    {
        std::string name;
        int nth = 0;
        bool done = false;
        int count = 1;
    } once;
    // Lets a restore test leave a size other than the one asked for, e.g. kSize + 1 for a
    // mismatch.
    ULONGLONG uploaded = ~0ULL;               // size the upload leaves (~0: the expected size)
    // Reopens the downloaded file read-only before handing it over, so a flush on it fails.
    bool readOnlyHandle = false;              // the download hands over a handle that can't flush
    // The remote temporary path; empty when there is none, so no path maps to "RT" or "A".
    std::wstring remoteTemporary;             // for the short names

private:
    // Maps paths to short names, checking remote before local. The "A" prefix catches the old
    // file's name while moved aside, whatever follows ".old.". Any other path is logged in full,
    // so an unexpected one shows in the failing comparison.
    std::string Short(const std::wstring& path) const
    {
        if (path == GetRemotePath())
            return "R";
        if (!remoteTemporary.empty() && path == remoteTemporary)
            return "RT";
        // The old file's name while it is moved aside: beside the remote temporary.
        if (!remoteTemporary.empty() && path.rfind(L"/temp/a.mxf.old.", 0) == 0)
            return "A";
        if (path == GetLocalPath())
            return "L";
        if (path == GetTemporaryPath())
            return "T";
        return Utf8FromWide(path);
    }
    // A once failure takes precedence over failures. Only calls with once's name decrement nth,
    // and the call that brings it to 0 or below fails while count lasts. Example: nth 2, count 1:
    // the first call passes (nth 1), the second fails (nth 0, count 0), the third passes.
    CStatus Call(const std::string& name, const std::string& args = "")
    {
        log.push_back(args.empty() ? name : name + "(" + args + ")");
        if (name == once.name && --once.nth <= 0 && once.count-- > 0)
            return CStatus(CErrorNumber::OsError("test", __LINE__, kFailOnce));
        auto it = failures.find(name);
        return it == failures.end() ? CStatus() : it->second;
    }
    // A failed call whose change is made all the same.
    bool Changes(const CStatus& status) const { return status.IsOK() || (status.ErrorCode() == kFailOnce && once.done); }

    CStatus Connect() override { return Call("Connect"); }
    CStatus Disconnect() override { return Call("Disconnect"); }
    // A failed download creates no file, so Start's failure leaves nothing on disk. Otherwise the
    // local file is made with CREATE_NEW, so an existing file fails the call; it gets 7 bytes and
    // its handle goes to the worker as a real client's would.
    CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        CStatus status = Call("ReadFile", Short(remote) + "," + Short(local) + "," + std::to_string(size));
        if (!status.IsOK())
            return status;
        // The download's local file, handed to the worker as a client does.
        HANDLE file = CreateFileW(local.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL);
        if (file == INVALID_HANDLE_VALUE)
            return CStatus(CErrorNumber::OsError("test", __LINE__, GetLastError()));
        DWORD written = 0;
        ::WriteFile(file, "payload", 7, &written);
        if (readOnlyHandle)
        {
            ::CloseHandle(file);
            file = CreateFileW(local.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE | FILE_SHARE_WRITE,
                               OPEN_EXISTING, 0);
        }
        SetLocalHandle(file);
        return status;
    }
    // The server gets the upload under the remote path it was sent to, sized as asked unless
    // uploaded overrides it.
    CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        CStatus status = Call("WriteFile", Short(remote) + "," + Short(local) + "," + std::to_string(size));
        if (Changes(status))
            m_server.files[remote] = uploaded == ~0ULL ? size : uploaded;
        return status;
    }
    CStatus FileSize(const std::wstring& path, ULONGLONG& size) override
    {
        // A failed call returns its own status; a missing file fails with ERROR_FILE_NOT_FOUND.
        CStatus status = Call("FileSize", Short(path));
        if (status.IsOK())
        {
            auto it = m_server.files.find(path);
            if (it == m_server.files.end())
                return CStatus(CErrorNumber::OsError("test", __LINE__, ERROR_FILE_NOT_FOUND));
            size = it->second;
        }
        return status;
    }
    CStatus RenameFile(const std::wstring& from, const std::wstring& to) override
    {
        // Logs first, then refuses a missing source or an existing target, so the fake never
        // overwrites by renaming; with done, the rename is made and the injected failure still
        // returned.
        CStatus status = Call("RenameFile", Short(from) + "," + Short(to));
        if (Changes(status))
        {
            if (!m_server.files.count(from) || m_server.files.count(to))
                return CStatus(CErrorNumber::OsError("test", __LINE__, ERROR_ALREADY_EXISTS));  // never over a file
            m_server.files[to] = m_server.files[from];
            m_server.files.erase(from);
        }
        return status;
    }
    CStatus DeleteFile(const std::wstring& path) override
    {
        CStatus status = Call("DeleteFile", Short(path));
        if (Changes(status))
            m_server.files.erase(path);
        return status;
    }
    CStatus FileExists(const std::wstring& path, bool& exists) override
    {
        // exists is set even when the call fails.
        CStatus status = Call("FileExists", Short(path));
        exists = m_server.files.count(path) != 0;
        return status;
    }
    CStatus FileIdentity(const std::wstring& path, bool& exists, FILE_IDENTITY& identity) override
    {
        // Only the size is filled in, from the server map; everything else is zero.
        CStatus status = Call("FileIdentity", Short(path));
        auto it = m_server.files.find(path);
        exists = it != m_server.files.end();
        identity = FILE_IDENTITY();
        if (exists)
            identity.size = it->second;
        return status;
    }
    CStatus RemoveMadeFolders(const std::vector<std::wstring>&) override { return Call("RemoveMadeFolders"); }
    CStatus StopTransfer() override { return Call("StopTransfer"); }
    CStatus CheckMoveSource() override { return Call("CheckMoveSource"); }
    CStatus HoldMoveSource() override { return Call("HoldMoveSource"); }
    CStatus DeleteMoveSource() override
    {
        // Deletes the remote file only when the call succeeds.
        CStatus status = Call("DeleteMoveSource");
        if (status.IsOK())
            m_server.files.erase(GetRemotePath());
        return status;
    }
    CStatus ReleaseMoveSource() override { return Call("ReleaseMoveSource"); }
    CStatus CheckReplaceable(const std::wstring& remote) override { return Call("CheckReplaceable", Short(remote)); }
    // The third argument is not used; the working file moves to the remote name, replacing
    // whatever was there.
    CStatus ReplaceFile(const std::wstring& working, const std::wstring& remote, const std::wstring&) override
    {
        CStatus status = Call("ReplaceFile", Short(working) + "," + Short(remote));
        if (status.IsOK())
        {
            m_server.files[remote] = m_server.files[working];
            m_server.files.erase(working);
        }
        return status;
    }

    // The shared phase logic under test; it uses this object's client calls and the size given to
    // the constructor.
    CTransferPhases m_phases;
    FakeServer& m_server;
};

enum Phase
{
    Start,
    Prepare,
    Commit,
    Rollback,
    Complete,
};

// Indexed by the enum's value, so the order here must follow the Phase order.
const char* PhaseName(Phase p)
{
    static const char* names[] = {"Start", "PrepareToCommit", "Commit", "Rollback", "Complete"};
    return names[p];
}

struct PhaseCase
{
    const char* name;
    TransferFamily family;
    LONG type;
    bool temporary;                  // a temporary path (local for 0 and 1, remote for 2)
    bool hash;                       // an expected hash value
    std::vector<Phase> before;       // phases run first, each must succeed
    Phase phase;                     // the phase under test
    std::string failing;             // the client call that fails with 1117, "" none
    std::vector<std::string> calls;  // the phase's calls, in order
    // A Windows-style event id for the expected failure, 0 meaning the phase must succeed.
    DWORD event;                     // 0: success
    // The expected error code, checked only when event is not 0.
    DWORD code;
};

// gtest prints only the case's name when a parameterised case fails.
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

// A ReadFile logged with "5000000000" shows the size crossed the client calls without being cut to
// 32 bits.
constexpr ULONGLONG kSize = 5000000000ULL;  // above 2^32
constexpr DWORD kFail = 1117;               // ERROR_IO_DEVICE, a client call's failure
// The event every failed client call is expected to surface under in these cases.
constexpr DWORD kSys = 0xC0000BB8;
const TransferFamily FTP = TransferFamily::FTP, CIFS = TransferFamily::CIFS, LOCAL = TransferFamily::FILE;

// Rows named as archives use type 0, moves 1 and restores 2. Each row runs its before phases, then
// one phase with at most one failing call, and compares the calls made, in order, with the result.
// For example, a failed StopTransfer in an FTP archive rollback yields a second Disconnect.
const PhaseCase kCases[] = {
    // ---- Start ----
    {"FtpArchiveDownloadsToTheTemporaryName", FTP, 0, true, false, {}, Start, "", {"Connect", "ReadFile(R,T,5000000000)"}, 0, 0},
    {"ArchiveWithHashDownloadsUnderTheFinalName", FTP, 0, false, true, {}, Start, "", {"Connect", "ReadFile(R,L,5000000000)"}, 0, 0},
    {"FailedConnectEndsStart", CIFS, 0, true, false, {}, Start, "Connect", {"Connect"}, kSys, kFail},
    {"FailedDownloadStart", FTP, 0, true, false, {}, Start, "ReadFile", {"Connect", "ReadFile(R,T,5000000000)"}, kSys, kFail},
    {"FtpMoveChecksNoSource", FTP, 1, true, false, {}, Start, "", {"Connect", "ReadFile(R,T,5000000000)"}, 0, 0},
    {"SmbMoveChecksTheSourceFirst", CIFS, 1, true, false, {}, Start, "", {"Connect", "CheckMoveSource", "ReadFile(R,T,5000000000)"}, 0, 0},
    {"LocalMoveSourceRefused", LOCAL, 1, true, false, {}, Start, "CheckMoveSource", {"Connect", "CheckMoveSource"}, kSys, kFail},
    {"RestoreUploadsToTheRemoteTemporary", FTP, 2, true, false, {}, Start, "", {"Connect", "WriteFile(RT,L,5000000000)"}, 0, 0},
    {"FtpRestoreWithoutTemporaryUploadsUnderTheName", FTP, 2, false, false, {}, Start, "", {"Connect", "WriteFile(R,L,5000000000)"}, 0, 0},
    // ---- PrepareToCommit ----
    {"ArchivePrepareRenamesOnTheArchiveSide", FTP, 0, true, false, {Start}, Prepare, "", {}, 0, 0},
    {"SmbMovePrepareHoldsTheSource", CIFS, 1, true, false, {Start}, Prepare, "", {"HoldMoveSource"}, 0, 0},
    {"LocalMovePrepareHoldFails", LOCAL, 1, true, false, {Start}, Prepare, "HoldMoveSource", {"HoldMoveSource"}, kSys, kFail},
    {"FtpMovePrepareHoldsNothing", FTP, 1, true, false, {Start}, Prepare, "", {}, 0, 0},
    {"FtpRestorePrepareMovesTheOldFileAsideThenRenames", FTP, 2, true, false, {Start}, Prepare, "", {"Connect", "FileIdentity(RT)", "FileIdentity(R)", "RenameFile(R,A)", "RenameFile(RT,R)", "Disconnect"}, 0, 0},
    {"FtpRestorePrepareMoveAsideFails", FTP, 2, true, false, {Start}, Prepare, "RenameFile", {"Connect", "FileIdentity(RT)", "FileIdentity(R)", "RenameFile(R,A)"}, kSys, kFail},
    {"FtpRestorePrepareIdentityQueryFails", FTP, 2, true, false, {Start}, Prepare, "FileIdentity", {"Connect", "FileIdentity(RT)"}, kSys, kFail},
    {"SmbRestorePrepareChecksTheFinalNameAndRenamesNothing", CIFS, 2, true, false, {Start}, Prepare, "", {"FileIdentity(RT)", "CheckReplaceable(R)", "FileIdentity(R)"}, 0, 0},
    {"LocalRestorePrepareFinalNameNotReplaceable", LOCAL, 2, true, false, {Start}, Prepare, "CheckReplaceable", {"FileIdentity(RT)", "CheckReplaceable(R)"}, kSys, kFail},
    {"RestorePrepareWithoutTemporaryRenamesNothing", FTP, 2, false, false, {Start}, Prepare, "", {"Connect", "FileIdentity(R)", "Disconnect"}, 0, 0},
    {"RestorePrepareSizeQueryFails", LOCAL, 2, true, false, {Start}, Prepare, "FileIdentity", {"FileIdentity(RT)"}, kSys, kFail},
    // ---- Commit ----
    {"FtpArchiveCommit", FTP, 0, true, false, {Start, Prepare}, Commit, "", {}, 0, 0},
    {"SmbArchiveCommitDisconnects", CIFS, 0, true, false, {Start, Prepare}, Commit, "", {"Disconnect"}, 0, 0},
    {"LocalArchiveCommitTearsDown", LOCAL, 0, true, false, {Start, Prepare}, Commit, "", {"Disconnect"}, 0, 0},
    {"FtpMoveCommitDeletesTheSource", FTP, 1, true, false, {Start, Prepare}, Commit, "", {"Connect", "DeleteFile(R)", "Disconnect"}, 0, 0},
    {"FtpMoveCommitDeleteFails", FTP, 1, true, false, {Start, Prepare}, Commit, "DeleteFile", {"Connect", "DeleteFile(R)"}, kSys, kFail},
    {"SmbMoveCommitClosesTheHeldSource", CIFS, 1, true, false, {Start, Prepare}, Commit, "", {"DeleteMoveSource", "Disconnect"}, 0, 0},
    {"SmbMoveCommitHeldSourceFails", CIFS, 1, true, false, {Start, Prepare}, Commit, "DeleteMoveSource", {"DeleteMoveSource"}, kSys, kFail},
    {"FtpRestoreCommitDeletesTheOldFile", FTP, 2, true, false, {Start, Prepare}, Commit, "", {"Connect", "DeleteFile(A)", "Disconnect"}, 0, 0},
    {"FtpRestoreCommitDeleteFails", FTP, 2, true, false, {Start, Prepare}, Commit, "DeleteFile", {"Connect", "DeleteFile(A)"}, kSys, kFail},
    {"SmbRestoreCommitReplacesTheFinalName", CIFS, 2, true, false, {Start, Prepare}, Commit, "", {"ReplaceFile(RT,R)", "Disconnect"}, 0, 0},
    {"LocalRestoreCommitReplaceFails", LOCAL, 2, true, false, {Start, Prepare}, Commit, "ReplaceFile", {"ReplaceFile(RT,R)"}, kSys, kFail},
    {"LocalRestoreCommitTeardownFails", LOCAL, 2, true, false, {Start, Prepare}, Commit, "Disconnect", {"ReplaceFile(RT,R)", "Disconnect"}, kSys, kFail},
    // ---- Rollback ----
    {"FtpArchiveRollbackStopsAndDeletes", FTP, 0, true, false, {Start}, Rollback, "", {"StopTransfer", "Disconnect"}, 0, 0},
    {"RollbackStopFailsEndsTheConnectionAndGoesOn", FTP, 0, true, false, {Start}, Rollback, "StopTransfer", {"StopTransfer", "Disconnect", "Disconnect"}, kSys, kFail},
    {"RollbackOfANeverStartedTransfer", FTP, 0, true, false, {}, Rollback, "", {"Disconnect"}, 0, 0},
    {"SmbRollbackOfANeverStartedRestore", CIFS, 2, true, false, {}, Rollback, "", {"StopTransfer", "Disconnect"}, 0, 0},
    {"SmbMoveRollbackReleasesTheSourceFirst", CIFS, 1, true, false, {Start, Prepare}, Rollback, "", {"ReleaseMoveSource", "StopTransfer", "Disconnect"}, 0, 0},
    {"LocalMoveRollbackReleaseFailsAndGoesOn", LOCAL, 1, true, false, {Start, Prepare}, Rollback, "ReleaseMoveSource", {"ReleaseMoveSource", "StopTransfer", "Disconnect"}, kSys, kFail},
    {"FtpRestoreRollbackStopsTheUploadFirst", FTP, 2, true, false, {Start}, Rollback, "", {"StopTransfer", "Disconnect", "Connect", "DeleteFile(RT)", "RemoveMadeFolders", "Disconnect"}, 0, 0},
    {"FtpRestoreRollbackStopFailsStillCleansUp", FTP, 2, true, false, {Start}, Rollback, "StopTransfer", {"StopTransfer", "Disconnect", "Connect", "DeleteFile(RT)", "RemoveMadeFolders", "Disconnect"}, kSys, kFail},
    {"FtpRestoreRollbackReconnectFails", FTP, 2, true, false, {Start}, Rollback, "Connect", {"StopTransfer", "Disconnect", "Connect"}, kSys, kFail},
    {"FtpRestoreRollbackAfterPrepareGivesTheNameBack", FTP, 2, true, false, {Start, Prepare}, Rollback, "", {"StopTransfer", "Disconnect", "Connect", "RenameFile(R,RT)", "RenameFile(A,R)", "DeleteFile(RT)", "RemoveMadeFolders", "Disconnect"}, 0, 0},
    {"FtpRestoreRollbackOfANeverStartedTransfer", FTP, 2, true, false, {}, Rollback, "", {"StopTransfer", "Disconnect"}, 0, 0},
    {"SmbRestoreRollbackStopsTheUploadFirst", CIFS, 2, true, false, {Start}, Rollback, "", {"StopTransfer", "DeleteFile(RT)", "RemoveMadeFolders", "Disconnect"}, 0, 0},
    {"LocalRestoreRollbackStopFailsAndGoesOn", LOCAL, 2, true, false, {Start}, Rollback, "StopTransfer", {"StopTransfer", "DeleteFile(RT)", "RemoveMadeFolders", "Disconnect"}, kSys, kFail},
    {"LocalRestoreRollbackDeleteFailsAndGoesOn", LOCAL, 2, true, false, {Start}, Rollback, "DeleteFile", {"StopTransfer", "DeleteFile(RT)", "RemoveMadeFolders", "Disconnect"}, kSys, kFail},
    {"SmbRestoreRollbackFolderRemovalFails", CIFS, 2, true, false, {Start}, Rollback, "RemoveMadeFolders", {"StopTransfer", "DeleteFile(RT)", "RemoveMadeFolders", "Disconnect"}, kSys, kFail},
    // ---- Complete ----
    {"FtpCompleteDisconnects", FTP, 0, true, false, {Start}, Complete, "", {"Disconnect"}, 0, 0},
    {"SmbCompleteDoesNothing", CIFS, 0, true, false, {Start}, Complete, "", {}, 0, 0},
};

// One fresh simulated volume, fake archive service, request and transaction per case.
class TransferPhases : public ::testing::TestWithParam<PhaseCase>
{
protected:
    void SetUp() override
    {
        sim.AddArchiveVolume(E);
        request.archiveRoot = sim.LongRoot(E);
        // Every archive control call the operations make goes through CArchiveInterface to the
        // fake service.
        request.onArchiveControl = [this](HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                          DWORD outLength, DWORD* returned) {
            return archive.Control(file, code, in, inLength, out, outLength, returned);
        };
        // The local final name; the archive folders above it are made by the job itself.
        local = sim.LongPath(E, "Media/News/a.mxf");
    }

    // A temporary means local path + ".tmp" for types 0 and 1 and "/temp/a.mxf" on the server for
    // type 2. A restore also gets an archived file and a 1-byte old copy on the server; other
    // types get a kSize source there.
    RecordingOperation* Make(TransferFamily family, LONG type, bool temporary, bool hash)
    {
        std::wstring localTemp = temporary && type != 2 ? local + L".tmp" : L"";
        std::wstring remoteTemp = temporary && type == 2 ? L"/temp/a.mxf" : L"";
        auto* op = new RecordingOperation(transaction.get(), family, type, L"/media/a.mxf",
                                          type == 2 ? remoteTemp : localTemp, local, kSize, server);
        op->remoteTemporary = remoteTemp;
        if (hash)
            op->SetExpectedHash(L"MD5", L"0123456789ABCDEF0123456789ABCDEF");
        if (type == 2)
        {
            // The archived file of a restore.
            sim.WriteFile(E, "Media/News/a.mxf", "archived");
            server.files[L"/media/a.mxf"] = 1;  // the server's old copy
        }
        else
        {
            server.files[L"/media/a.mxf"] = kSize;
        }
        CStatus status = op->Op::Initialise();
        EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        return op;
    }

    static CStatus Run(RecordingOperation* op, Phase phase)
    {
        switch (phase)
        {
        case Start:
            return op->Start();
        case Prepare:
            return op->PrepareToCommit();
        case Commit:
            return op->Commit();
        case Rollback:
            return op->Rollback();
        case Complete:
            return op->Complete();
        }
        // Reached only for a value outside the enum.
        return CStatus();
    }

    bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

    ArchiveSimHarness sim;
    CFakeArchiveService service;
    // Declared after service, so service is already constructed when archive is built from it.
    CArchiveInterface archive{service};
    FakeRequest request;
    // Built after request, whose address it takes.
    std::unique_ptr<FakeTransaction> transaction = std::make_unique<FakeTransaction>(&request);
    FakeServer server;
    std::wstring local;
};

TEST_P(TransferPhases, CallsAndResult)
{
    const PhaseCase& c = GetParam();
    RecordingOperation* op = Make(c.family, c.type, c.temporary, c.hash);
    for (Phase p : c.before)
    {
        CStatus status = Run(op, p);
        ASSERT_TRUE(status.IsOK()) << PhaseName(p) << ": " << Utf8FromWide(status.ErrorMessage());
    }
    // Cleared after the earlier phases, so only the phase under test's calls are compared.
    op->log.clear();
    // Set only now, so the earlier phases, which must succeed, are not failed.
    if (!c.failing.empty())
        op->failures[c.failing] = CStatus(CErrorNumber::OsError("test", __LINE__, kFail));
    CStatus status = Run(op, c.phase);
    EXPECT_EQ(c.calls, op->log);
    if (c.event == 0)
    {
        EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    }
    else
    {
        EXPECT_EQ(c.event, status.ErrorEvent()) << Utf8FromWide(status.ErrorMessage());
        EXPECT_EQ(c.code, status.ErrorCode());
    }
    // A transfer that did not start leaves nothing for Rollback to delete.
    if (c.phase == Start && !status.IsOK())
    {
        EXPECT_EQ(L"", op->Working());
    }
}

// Each case is named after its row, so a failure names the scenario.
INSTANTIATE_TEST_SUITE_P(Table, TransferPhases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

// ---- what the phases leave on disk ----------------------------------------------------------------

using TransferPhaseEffects = TransferPhases;

TEST_F(TransferPhaseEffects, ArchiveWithoutHashRenamesTheTemporaryFileAndKeepsItOnCache)
{
    RecordingOperation* op = Make(FTP, 0, true, false);
    // Without a hash the download goes to the ".tmp" name.
    ASSERT_TRUE(op->Start().IsOK());
    EXPECT_EQ(local + L".tmp", op->Working());
    EXPECT_TRUE(Exists(local + L".tmp"));
    ASSERT_TRUE(op->PrepareToCommit().IsOK());
    EXPECT_FALSE(Exists(local + L".tmp"));
    EXPECT_TRUE(Exists(local));
    EXPECT_EQ(local, op->Working());
    // After the rename, the final file is held on cache and the download's handle is closed.
    EXPECT_TRUE(op->IsHeld(local));
    EXPECT_EQ(INVALID_HANDLE_VALUE, op->GetLocalHandle());
    ASSERT_TRUE(op->Commit().IsOK());
    EXPECT_TRUE(Exists(local));
}

TEST_F(TransferPhaseEffects, ArchiveWithHashFlushesInPlaceWithoutRename)
{
    RecordingOperation* op = Make(CIFS, 0, false, true);
    ASSERT_TRUE(op->Start().IsOK());
    EXPECT_EQ(local, op->Working());
    ASSERT_TRUE(op->PrepareToCommit().IsOK());
    EXPECT_TRUE(Exists(local));
    EXPECT_TRUE(op->IsHeld(local));
    EXPECT_EQ(INVALID_HANDLE_VALUE, op->GetLocalHandle());
    // Prepare adds no client calls to the two Start made.
    EXPECT_EQ(std::vector<std::string>({"Connect", "ReadFile(R,L,5000000000)"}), op->log);

    // The flush is asked for only with a hash: a handle that cannot flush fails that prepare
    // and passes the one without a hash.
    sim.WriteFile(E, "Media/Other/b.mxf", "");
    for (bool hash : {true, false})
    {
        std::wstring other = sim.LongPath(E, hash ? "Media/Other/h.mxf" : "Media/Other/n.mxf");
        // The hashed download has no temporary and lands on its final name; the other gets a
        // ".tmp". Size 7 matches the bytes the fake download writes.
        auto* second = new RecordingOperation(transaction.get(), CIFS, 0, L"/media/b.mxf", hash ? L"" : other + L".tmp",
                                              other, 7, server);
        if (hash)
            second->SetExpectedHash(L"MD5", L"00");
        second->readOnlyHandle = true;
        ASSERT_TRUE(second->Op::Initialise().IsOK());
        ASSERT_TRUE(second->Start().IsOK());
        CStatus status = second->PrepareToCommit();
        if (hash)
        {
            EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode()) << Utf8FromWide(status.ErrorMessage());
        }
        else
        {
            EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        }
    }
}

TEST_F(TransferPhaseEffects, RenameOntoAnExistingLocalFileFailsAndKeepsBoth)
{
    RecordingOperation* op = Make(LOCAL, 0, true, false);
    ASSERT_TRUE(op->Start().IsOK());
    // Another file appears under the final name between Start and the rename.
    sim.WriteFile(E, "Media/News/a.mxf", "someone else's");
    CStatus status = op->PrepareToCommit();
    EXPECT_EQ(ERROR_ALREADY_EXISTS, status.ErrorCode());
    EXPECT_STREQ("FILEOperation", status.ErrorModule());
    EXPECT_TRUE(Exists(local + L".tmp"));
    EXPECT_EQ("someone else's", sim.Temp().ReadFile(sim.PosixPath(E, "Media/News/a.mxf").substr(sim.Temp().Path().size() + 1)));
    EXPECT_FALSE(op->IsHeld(local));
    // Rollback deletes the working file, never the file in the way.
    ASSERT_TRUE(op->Rollback().IsOK());
    EXPECT_FALSE(Exists(local + L".tmp"));
    EXPECT_TRUE(Exists(local));
}

TEST_F(TransferPhaseEffects, RestoreSizeMismatchPrintsBothSizesAndLeavesTheTemporaryForRollback)
{
    RecordingOperation* op = Make(FTP, 2, true, false);
    // The upload leaves one byte more than expected, kSize + 1.
    op->uploaded = kSize + 1;
    ASSERT_TRUE(op->Start().IsOK());
    op->log.clear();
    CStatus status = op->PrepareToCommit();
    EXPECT_EQ(0xC0001776u, status.ErrorEvent());
    EXPECT_STREQ("FTPOperation", status.ErrorModule());
    ASSERT_NE(nullptr, status.Error());
    // The parameters carry the remote name, the expected size and the size found.
    EXPECT_EQ(L"/media/a.mxf", status.Error()->Param(0));
    EXPECT_EQ(L"5000000000", status.Error()->Param(1));
    EXPECT_EQ(L"5000000001", status.Error()->Param(2));
    // No rename, no disconnect after the failure.
    EXPECT_EQ(std::vector<std::string>({"Connect", "FileIdentity(RT)"}), op->log);
    EXPECT_EQ(1u, server.files.count(L"/temp/a.mxf"));
    // The server's old copy is untouched.
    EXPECT_EQ(1u, server.files[L"/media/a.mxf"]);  // the server's old copy untouched
    ASSERT_TRUE(op->Rollback().IsOK());
    EXPECT_EQ(0u, server.files.count(L"/temp/a.mxf"));
    EXPECT_EQ(1u, server.files.count(L"/media/a.mxf"));
}

// An FTP restore over an old file, with one step of its commit failing (refused, or lost after
// the server made the change): after the rollback, or after a failed Commit, the server holds the
// old file or the new one under the final name, and nothing else of ours.
TEST_F(TransferPhaseEffects, FtpRestoreLeavesTheOldFileOrTheNewAtEveryFailure)
{
    // A failure injected at one call, with the server's expected state afterwards.
    struct Step
    {
        Phase phase;  // where the failure is injected
        const char* call;
        int nth;
        bool done;
        ULONGLONG finalSize;  // 1: the old file, kSize: the new one
        size_t leftovers;     // other files of ours on the server afterwards
    };
    // Rows with done set make the change before failing. Failures in Prepare are followed by a
    // Rollback and must leave the old file. In Commit, a failed Connect or a lost delete leaves
    // the old file aside as one leftover, while a delete made before the failure leaves none.
    const Step steps[] = {
        {Prepare, "FileIdentity", 1, false, 1, 0},  // the upload's
        {Prepare, "FileIdentity", 2, false, 1, 0},  // the old file's
        {Prepare, "RenameFile", 1, false, 1, 0},  // the old file aside
        {Prepare, "RenameFile", 1, true, 1, 0},
        {Prepare, "RenameFile", 2, false, 1, 0},  // the upload to the final name
        {Prepare, "RenameFile", 2, true, 1, 0},
        {Prepare, "Disconnect", 1, false, 1, 0},
        {Commit, "Connect", 1, false, kSize, 1},  // the old file stays aside, the new one is in place
        {Commit, "DeleteFile", 1, false, kSize, 1},
        {Commit, "DeleteFile", 1, true, kSize, 0},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(std::string(PhaseName(step.phase)) + " " + step.call + " #" + std::to_string(step.nth) +
                     (step.done ? " (made)" : ""));
        // Each step starts from an empty server; Make puts the old copy back.
        server.files.clear();
        RecordingOperation* op = Make(FTP, 2, true, false);
        ASSERT_TRUE(op->Start().IsOK());
        // For Prepare steps the failure is armed before Prepare; otherwise only after a successful
        // Prepare, so it hits Commit.
        if (step.phase == Prepare)
            op->once = {step.call, step.nth, step.done};
        CStatus prepared = op->PrepareToCommit();
        if (step.phase == Prepare)
        {
            EXPECT_EQ(kFailOnce, prepared.ErrorCode());
            // Another operation's failure would roll this one back the same way.
            CStatus rolledBack = op->Rollback();
            EXPECT_TRUE(rolledBack.IsOK()) << Utf8FromWide(rolledBack.ErrorMessage());
        }
        else
        {
            ASSERT_TRUE(prepared.IsOK()) << Utf8FromWide(prepared.ErrorMessage());
            op->once = {step.call, step.nth, step.done};
            EXPECT_EQ(kFailOnce, op->Commit().ErrorCode());
        }
        EXPECT_EQ(step.finalSize, server.files[L"/media/a.mxf"]);
        // One more for the file under the final name.
        EXPECT_EQ(step.leftovers + 1, server.files.size());
    }
    // And the other way round: every operation prepared, then the transaction fails.
    server.files.clear();
    RecordingOperation* op = Make(FTP, 2, true, false);
    ASSERT_TRUE(op->Start().IsOK());
    ASSERT_TRUE(op->PrepareToCommit().IsOK());
    // After Prepare the new file sits under the final name, and the rollback must bring the old
    // one back.
    EXPECT_EQ(kSize, server.files[L"/media/a.mxf"]);
    ASSERT_TRUE(op->Rollback().IsOK());
    EXPECT_EQ(1u, server.files[L"/media/a.mxf"]);
    EXPECT_EQ(1u, server.files.size());
}

// Without a temporary path the SMB and local families upload beside the final name, under a name
// of their own, and the server's old file stays until Commit puts the new one in its place.
TEST_F(TransferPhaseEffects, RestoreWithoutTemporaryKeepsTheOldFileUntilCommit)
{
    for (TransferFamily family : {CIFS, LOCAL})
    {
        server.files.clear();
        RecordingOperation* op = Make(family, 2, false, false);
        ASSERT_TRUE(op->Start().IsOK());
        const std::wstring working = op->Working();
        EXPECT_NE(L"/media/a.mxf", working);
        // The working name is the final name with a suffix and ".tmp".
        EXPECT_EQ(0u, working.rfind(L"/media/a.mxf.", 0)) << Utf8FromWide(working);
        EXPECT_EQ(L".tmp", working.substr(working.size() - 4));
        // Start leaves the old copy in place.
        EXPECT_EQ(1u, server.files[L"/media/a.mxf"]);  // the old copy
        ASSERT_TRUE(op->PrepareToCommit().IsOK());
        EXPECT_EQ(1u, server.files[L"/media/a.mxf"]);
        ASSERT_TRUE(op->Commit().IsOK());
        EXPECT_EQ(kSize, server.files[L"/media/a.mxf"]);
        EXPECT_EQ(0u, server.files.count(working));
        EXPECT_EQ(L"", op->Working());
    }
}

// A restore whose start failed and is started again writes under the name its journal entry
// already holds: the name of its own is chosen once per operation, not once per start.
TEST_F(TransferPhaseEffects, ARestartedUploadKeepsTheNameItsJournalHolds)
{
    for (TransferFamily family : {CIFS, LOCAL})
    {
        server.files.clear();
        RecordingOperation* op = Make(family, 2, false, false);
        // Only the first WriteFile fails, since count defaults to 1.
        op->once = {"WriteFile", 1};
        EXPECT_FALSE(op->Start().IsOK());
        ASSERT_TRUE(op->Start().IsOK());
        std::vector<std::string> writes;
        for (const std::string& call : op->log)
            if (call.rfind("WriteFile(", 0) == 0)
                writes.push_back(call);
        ASSERT_EQ(writes.size(), 2u);
        // Both attempts upload under the same working name.
        EXPECT_EQ(writes[0], writes[1]);
        ASSERT_TRUE(op->PrepareToCommit().IsOK());
        ASSERT_TRUE(op->Commit().IsOK());
    }
}

TEST_F(TransferPhaseEffects, AnyOtherOpTypeIsUnsupportedInEveryPhase)
{
    // Type 3 is not one of 0, 1 or 2, and no phase may reach a client call for it.
    auto* op = new RecordingOperation(transaction.get(), FTP, 3, L"/media/a.mxf", L"", local, 1, server);
    for (Phase p : {Start, Prepare, Commit, Rollback})
    {
        CStatus status = Run(op, p);
        EXPECT_EQ(0xC0000BBDu, status.ErrorEvent()) << PhaseName(p);
        ASSERT_NE(nullptr, status.Error());
        // The error's first parameter carries the unsupported type as text.
        EXPECT_EQ(L"3", status.Error()->Param(0)) << PhaseName(p);
        EXPECT_STREQ("FTPOperation", status.ErrorModule());
    }
    EXPECT_TRUE(op->log.empty());
}

// ---- the operation life through the transaction ----------------------------------------------------

TEST_F(TransferPhaseEffects, RegisteredOperationsCommitThroughTheTransaction)
{
    RecordingOperation* op = Make(CIFS, 0, true, false);
    // Registering counts one file of kSize bytes on the transaction.
    ASSERT_TRUE(RegisterTransferOperation(*transaction, op, kSize, false).IsOK());
    EXPECT_EQ(1u, transaction->TotalFiles.load());
    EXPECT_EQ(kSize, transaction->TotalBytes.load());
    ASSERT_TRUE(transaction->Seal().IsOK());
    ASSERT_TRUE(op->StartProcessing().IsOK());
    // A successful completion runs prepare and commit: the CIFS archive's only client call after
    // the download is the disconnect.
    ASSERT_TRUE(op->CompleteProcessing(CStatus()).IsOK());
    EXPECT_EQ(std::vector<std::string>({"Connect", "ReadFile(R,T,5000000000)", "Disconnect"}), op->log);
    EXPECT_TRUE(Exists(local));
    EXPECT_FALSE(Exists(local + L".tmp"));
    EXPECT_FALSE(request.HasFailed());
}

TEST_F(TransferPhaseEffects, AFailedTransferIsRolledBackThroughTheTransaction)
{
    RecordingOperation* op = Make(FTP, 0, true, false);
    ASSERT_TRUE(RegisterTransferOperation(*transaction, op, kSize, false).IsOK());
    ASSERT_TRUE(transaction->Seal().IsOK());
    ASSERT_TRUE(op->StartProcessing().IsOK());
    EXPECT_TRUE(Exists(local + L".tmp"));
    // A failed completion rolls the operation back: the temporary file goes and no final file
    // appears.
    op->CompleteProcessing(CStatus(CErrorNumber::OsError("test", __LINE__, kFail))).Ignored();
    EXPECT_FALSE(Exists(local + L".tmp"));
    EXPECT_FALSE(Exists(local));
    EXPECT_TRUE(request.HasFailed());
}

// A stop the transfer does not confirm (the client gave up waiting for it): the rollback ends
// the connection, so the transfer can write no more, and deletes the working file all the same;
// the folders the job made in the archive go with it.
TEST_F(TransferPhaseEffects, AStopThatFailsStillLetsTheRollbackDeleteTheFile)
{
    RecordingOperation* op = Make(FTP, 0, true, false);
    ASSERT_TRUE(RegisterTransferOperation(*transaction, op, kSize, false).IsOK());
    ASSERT_TRUE(transaction->Seal().IsOK());
    ASSERT_TRUE(op->StartProcessing().IsOK());
    EXPECT_TRUE(Exists(local + L".tmp"));
    // A network timeout in place of the stop's confirmation.
    op->failures["StopTransfer"] = CStatus(CErrorNumber::NetError("test", __LINE__, EVT_NETWORK_ERROR_OBJECT,
                                                                  WSAETIMEDOUT, L"127.0.0.1"));
    op->log.clear();
    op->CompleteProcessing(CStatus(CErrorNumber::OsError("test", __LINE__, kFail))).Ignored();
    // After the failed stop the connection is ended, then Disconnect runs again as in the table's
    // failed-stop case.
    EXPECT_EQ(std::vector<std::string>({"StopTransfer", "Disconnect", "Disconnect"}), op->log);
    EXPECT_FALSE(Exists(local + L".tmp"));
    EXPECT_FALSE(Exists(local));
    // The folders the job made in the archive are removed as well.
    EXPECT_FALSE(Exists(sim.LongPath(E, "Media/News")));
    EXPECT_FALSE(Exists(sim.LongPath(E, "Media")));
    EXPECT_TRUE(request.HasFailed());
}

// The old file's way back to its name is refused for good: every other undo still runs (the
// upload deleted, the folders removed), and the job's failure, still its own, and the event log
// name the file left under its name of our own and the name it belongs at.
TEST_F(TransferPhaseEffects, ARefusedUndoGoesOnAndTheFailureNamesTheFileLeftAside)
{
    TempDir events("phases-events");
    // Points the event log at a file this test can read back.
    ScopedEnv log("TAVFLOW_EVENT_LOG", events.Sub("events.log"));
    RecordingOperation* op = Make(FTP, 2, true, false);
    ASSERT_TRUE(RegisterTransferOperation(*transaction, op, kSize, false).IsOK());
    ASSERT_TRUE(transaction->Seal().IsOK());
    ASSERT_TRUE(op->StartProcessing().IsOK());
    // The prepare's rename of the upload to the final name, and every rename after it.
    op->once = {"RenameFile", 2, false, 1000};
    op->log.clear();
    op->CompleteProcessing(CStatus()).Ignored();
    EXPECT_EQ(std::vector<std::string>({"Connect", "FileIdentity(RT)", "FileIdentity(R)", "RenameFile(R,A)",
                                        "RenameFile(RT,R)", "StopTransfer", "Disconnect", "Connect",
                                        "FileExists(RT)", "RenameFile(A,R)", "Disconnect", "Connect",
                                        "DeleteFile(RT)", "RemoveMadeFolders", "Disconnect"}),
              op->log);
    std::wstring aside;
    // The aside name's suffix after ".old." is not fixed here, so it is found by prefix.
    for (const auto& [path, size] : server.files)
        if (path.rfind(L"/temp/a.mxf.old.", 0) == 0)
            aside = path;
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(1u, server.files[aside]);  // the old copy
    EXPECT_EQ(0u, server.files.count(L"/temp/a.mxf"));
    EXPECT_EQ(0u, server.files.count(L"/media/a.mxf"));

    // The request fails exactly once, with the injected failure's code under the client-failure
    // event.
    const std::vector<FakeRequest::Call> failed = request.CallsNamed("Fail");
    ASSERT_EQ(1u, failed.size());
    const CStatus& failure = failed[0].status;
    EXPECT_EQ(kFailOnce, failure.ErrorCode());
    EXPECT_EQ(0xC0000BB8u, failure.ErrorEvent());
    const std::wstring message = failure.ErrorMessage();
    // The message names both the final name and the name the old file was left under.
    EXPECT_NE(std::wstring::npos, message.find(L"/media/a.mxf")) << Utf8FromWide(message);
    EXPECT_NE(std::wstring::npos, message.find(aside)) << Utf8FromWide(message);
    const std::string logged = events.ReadFile("events.log");
    // The event log carries this event id and the name the old file was left under.
    EXPECT_NE(std::string::npos, logged.find("id=0xC000178A")) << logged;
    EXPECT_NE(std::string::npos, logged.find(Utf8FromWide(aside))) << logged;
}

TEST_F(TransferPhaseEffects, ARefusedOperationIsDeletedAndNotCounted)
{
    // Two different refusal events, each of which must come back as the registration's result.
    for (DWORD event : {0xC0000BB9u, 0xC000177Cu})
    {
        // The request refuses every operation it is given, with this pass's event.
        request.onAddOperation = [&](bool, Op*) { return CStatus(CErrorGenMessage("test", __LINE__)(event, L"x")); };
        auto* op = new RecordingOperation(transaction.get(), FTP, 0, L"/media/a.mxf", L"", local, 10, server);
        CStatus status = RegisterTransferOperation(*transaction, op, 10, true);
        EXPECT_EQ(event, status.ErrorEvent());
        // Deleted at once (AddressSanitizer sees a leak or a double free otherwise).
        EXPECT_EQ(0u, transaction->TotalFiles.load());
        EXPECT_EQ(0u, transaction->TotalBytes.load());
    }
    // No refused operation stays with the request.
    EXPECT_TRUE(request.Operations().empty());
}

}  // namespace
