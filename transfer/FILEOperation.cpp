// One file between the archive and a local or UNC path, through the two-phase commit.
//
// Every type follows the shared phases. A restore never touches the media server's file before
// Commit: the upload goes to a name of its own in the final folder, PrepareToCommit checks its
// size and that the final name can still be replaced, Commit renames it over the final name and
// Rollback deletes only that temporary file.
#include "transfer/FILEClient.h"

#include "core/ArchiveJournal.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerRecovery.h"

static const char THIS_MODULE[] = "FILEOperation";

namespace
{
bool SameTime(const FILETIME& a, const FILETIME& b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The same file, not only the same index: the index of a deleted file may go to a new one.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow && a.nFileSizeHigh == b.nFileSizeHigh &&
           a.nFileSizeLow == b.nFileSizeLow && SameTime(a.ftCreationTime, b.ftCreationTime) &&
           SameTime(a.ftLastWriteTime, b.ftLastWriteTime);
}
}  // namespace

using Steps = CClientSteps<CFILEOperation, CFILEClient>;

CFILEOperation::CFILEOperation(CFILETransaction* transaction, LONG opType, const wchar_t* name,
                               const wchar_t* remotePath, const wchar_t* temporaryPath, const wchar_t* localPath,
                               ULONGLONG size)
    : CTransaction::COperation(transaction, opType, name, remotePath, temporaryPath, localPath),
      CFILEClient(transaction),
      m_phases(TransferFamily::FILE, THIS_MODULE, *this, *this, *this, size)
{
    if (transaction)
        m_jobFolders = &transaction->Folders();
    // Should the job be cut, the next start removes the folders its upload made where empty.
    m_folderMade = [this](const std::wstring& folder) {
        Steps steps(*this);
        m_phases.NoteFolderMade(steps, folder);
    };
}

CFILEOperation::~CFILEOperation()
{
    // The worker calls back into this operation: it ends before any part of it is gone.
    Teardown().Ignored();
}

CStatus CFILEOperation::Initialise(const CFILEClient& client)
{
    CStatus status = CFILEClient::Initialise(client);
    if (status.IsOK())
        status = CTransaction::COperation::Initialise();
    return status;
}

CStatus CFILEOperation::PhaseConnect()
{
    // A UNC path's calls and transfers go through the share connection, made with the
    // credentials themselves: a logon of the user would serve none of them.
    return StartWorker(!IsUnc(FullPath(GetRemotePath())));
}

CStatus CFILEOperation::PhaseDisconnect()
{
    return Teardown();
}

CStatus CFILEOperation::Start()
{
    Steps steps(*this);
    return m_phases.Start(steps);
}

CStatus CFILEOperation::Suspend()
{
    return CFILEClient::Suspend();
}

CStatus CFILEOperation::Resume()
{
    return CFILEClient::Resume();
}

CStatus CFILEOperation::Stop()
{
    return StopTransfer();
}

CStatus CFILEOperation::Complete()
{
    return CStatus();
}

CStatus CFILEOperation::PrepareToCommit()
{
    Steps steps(*this);
    return m_phases.PrepareToCommit(steps);
}

CStatus CFILEOperation::Commit()
{
    Steps steps(*this);
    return m_phases.Commit(steps);
}

CStatus CFILEOperation::Rollback()
{
    Steps steps(*this);
    return m_phases.Rollback(steps);
}

// ---- restore ---------------------------------------------------------------------------------

CStatus CFILEOperation::CheckReplaceable(const std::wstring& remote)
{
    // A folder, link or read-only file is refused now, before any operation commits.
    DWORD attributes = 0;
    DWORD code = PathAttributes(remote, attributes);
    return CheckFinalName(THIS_MODULE, code, attributes, remote, false);
}

CStatus CFILEOperation::ReplaceRemote(const std::wstring& working, const std::wstring& remote,
                                     const std::wstring& aside)
{
    std::wstring leftAside;
    DWORD code = ReplaceFile(working, remote, &leftAside, aside);
    if (!leftAside.empty())
        GetTransaction()->NoteFileLeftAside(THIS_MODULE, __LINE__, remote, leftAside);
    if (code != ERROR_SUCCESS)
        return OS_ERROR_OBJ(code, remote.c_str());
    return CStatus();
}

bool CFILEOperation::JournalServer(JOURNAL_RECORD& fields)
{
    fields = TransferJournalServer(FILE_JOURNAL_FAMILY, m_effective, m_configured, m_itemKind, m_itemID);
    return true;
}

CStatus CFILEOperation::RemoveMadeFolders(const std::vector<std::wstring>& paths)
{
    if (!m_jobFolders)
        return CStatus();
    CStatus status;
    for (const std::wstring& path : paths)
    {
        const std::vector<std::wstring> onTheWay = FoldersOf(FullPath(path));
        for (auto it = onTheWay.rbegin(); it != onTheWay.rend(); ++it)  // deepest first
        {
            const std::wstring& folder = *it;
            if (!m_jobFolders->IsMade(folder))
                continue;
            // A folder that holds something stays: another operation's file may lie inside.
            RunJobStepSeam(L"rmdir", folder);
            DWORD code = RemoveFolder(folder);
            if (code == ERROR_SUCCESS || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                m_jobFolders->Forget(folder);
            else if (code != ERROR_DIR_NOT_EMPTY && status.IsOK())
                status = OS_ERROR_OBJ(code, folder.c_str());
        }
    }
    return status;
}

// ---- a move's source ---------------------------------------------------------------------------

CStatus CFILEOperation::CheckMoveSource()
{
    const std::wstring& remote = GetRemotePath();
    if (!IsDriveOrUncPath(remote))
        return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, remote.c_str());
    if (IsUnc(remote))
    {
        // As for a share: the right to delete shows at Commit.
        std::shared_ptr<CSmbConnection> connection;
        CStatus status = UncConnection(remote, connection);
        if (!status.IsOK())
            return status;
        return CheckShareMoveSource(THIS_MODULE, *connection, remote, false);
    }
    return Impersonated([&]() -> CStatus {
        HANDLE file = CreateFileConfined(remote, DELETE, FILE_SHARE_DELETE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (file == INVALID_HANDLE_VALUE)
        {
            DWORD code = GetLastError();
            if (code == ERROR_ACCESS_DENIED)
                return MESSAGE_ERROR(EVT_MOVE_SOURCE_NOT_DELETABLE, remote);
            return OS_ERROR_OBJ(code, remote.c_str());
        }
        ::CloseHandle(file);
        DWORD attributes = GetFileAttributesConfined(remote);
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return LAST_OS_ERROR_OBJ(remote.c_str());
        if (attributes & FILE_ATTRIBUTE_READONLY)
            return MESSAGE_ERROR(EVT_MOVE_SOURCE_READ_ONLY, remote);
        // Judged as the user this call runs as (its folder's rights and the sticky bit).
        if (!MayDeleteConfined(remote))
        {
            if (GetLastError() == ERROR_ACCESS_DENIED)
                return MESSAGE_ERROR(EVT_MOVE_SOURCE_NOT_DELETABLE, remote);
            return LAST_OS_ERROR_OBJ(remote.c_str());
        }
        return CStatus();
    });
}

CStatus CFILEOperation::HoldMoveSource()
{
    CStatus status = CheckMoveSource();
    if (!status.IsOK())
        return status;
    const std::wstring& remote = GetRemotePath();
    if (IsUnc(remote))
    {
        m_uncSourceChecked = true;
        return CStatus();
    }
    return Impersonated([&]() -> CStatus {
        HANDLE file = CreateFileConfined(remote, DELETE, FILE_SHARE_DELETE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (file == INVALID_HANDLE_VALUE)
            return LAST_OS_ERROR_OBJ(remote.c_str());
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(file, &info))
        {
            CStatus failure = LAST_OS_ERROR_OBJ(remote.c_str());
            ::CloseHandle(file);
            return failure;
        }
        // Only its identity is kept, not the handle: a job of many moves holds no descriptor per
        // file until Commit (Linux has no delete-on-close disposition a handle would carry). A
        // closed file's index may go to a new file, so its times and size are part of it.
        m_heldSource = info;
        m_sourceHeld = true;
        ::CloseHandle(file);
        return CStatus();
    });
}

CStatus CFILEOperation::DeleteMoveSource()
{
    const std::wstring& remote = GetRemotePath();
    if (m_uncSourceChecked)
    {
        m_uncSourceChecked = false;
        std::shared_ptr<CSmbConnection> connection;
        CStatus status = UncConnection(remote, connection);
        DWORD code = status.IsOK() ? connection->DeleteFile(remote) : ERROR_SUCCESS;
        return status.IsOK() && code != ERROR_SUCCESS ? OS_ERROR_OBJ(code, remote.c_str()) : status;
    }
    if (!m_sourceHeld)
        return CStatus();
    // Only while the name still names the file that was copied; a file put there since stays.
    // (Between this check and the unlink another process could still swap the name.)
    CStatus status = Impersonated([&]() -> CStatus {
        HANDLE now = CreateFileConfined(remote, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (now == INVALID_HANDLE_VALUE)
            return LAST_OS_ERROR_OBJ(remote.c_str());
        BY_HANDLE_FILE_INFORMATION info;
        BOOL ok = GetFileInformationByHandle(now, &info);
        DWORD code = GetLastError();
        ::CloseHandle(now);
        if (!ok)
            return OS_ERROR_OBJ(code, remote.c_str());
        if (!SameFile(info, m_heldSource))
            return OS_ERROR_OBJ(ERROR_FILE_NOT_FOUND, remote.c_str());
        if (!DeleteFileConfined(remote))
            return LAST_OS_ERROR_OBJ(remote.c_str());
        return CStatus();
    });
    if (status.IsOK())
        m_sourceHeld = false;
    return status;
}

CStatus CFILEOperation::ReleaseMoveSource()
{
    m_uncSourceChecked = false;
    m_sourceHeld = false;
    return CStatus();
}
