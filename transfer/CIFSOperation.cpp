// One file between the archive and an SMB share, through the two-phase commit.
//
// Archive and move follow the shared phases; a move's source is checked at Start, held open from
// PrepareToCommit and deleted at Commit. Deletion rights over SMB show only when deleting, so a
// source that may be read but not deleted fails at Commit, not at Start.
//
// A restore follows the shared phases too: it never touches the server's file before Commit,
// which puts the uploaded file in place (old file aside, new one in, old one deleted; the old one
// moved back when the second step fails). The folders the job made for its temporary names go
// once its last restore has committed, and on rollback whatever it made, where empty.
#include "transfer/CIFSClient.h"

#include <algorithm>
#include "core/ArchiveJournal.h"
#include "platform/Format.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerRecovery.h"
#include "transfer/SmbShare.h"

static const char THIS_MODULE[] = "CIFSOperation";

using Steps = CClientSteps<CCIFSOperation, CCIFSClient>;

CCIFSOperation::CCIFSOperation(CCIFSTransaction* transaction, LONG opType, const wchar_t* name,
                               const wchar_t* remotePath, const wchar_t* temporaryPath, const wchar_t* localPath,
                               ULONGLONG size)
    : CTransaction::COperation(transaction, opType, name, remotePath, temporaryPath, localPath),
      CCIFSClient(transaction),
      m_phases(TransferFamily::CIFS, THIS_MODULE, *this, *this, *this, size)
{
    if (transaction)
        m_jobFolders = &transaction->Folders();
    m_folderMade = [this] {
        Steps steps(*this);
        NoteMadeFolders(steps);
    };
}

CCIFSOperation::~CCIFSOperation()
{
    // The worker calls back into this operation: it ends before any part of it is gone. A held
    // source is only closed, never deleted.
    StopWorker().Ignored();
    m_held.reset();
}

CStatus CCIFSOperation::Initialise(const CCIFSClient& client)
{
    CStatus status = CCIFSClient::Initialise(client);
    if (status.IsOK())
        status = CTransaction::COperation::Initialise();
    return status;
}

CStatus CCIFSOperation::PhaseConnect()
{
    return CCIFSClient::Connect(m_effective, GetRemotePath(), true);
}

CStatus CCIFSOperation::PhaseDisconnect()
{
    return CCIFSClient::Disconnect();
}

CStatus CCIFSOperation::Start()
{
    Steps steps(*this);
    CStatus status = m_phases.Start(steps);
    NoteMadeFolders(steps);
    return status;
}

void CCIFSOperation::NoteMadeFolders(CTransferSteps& steps)
{
    // In the journal too: should the job be cut, the next start removes them where empty.
    for (; m_foldersNoted < m_madeFolders.size(); ++m_foldersNoted)
        m_phases.NoteFolderMade(steps, m_madeFolders[m_foldersNoted]);
}

CStatus CCIFSOperation::Suspend()
{
    return CCIFSClient::Suspend();
}

CStatus CCIFSOperation::Resume()
{
    return CCIFSClient::Resume();
}

CStatus CCIFSOperation::Stop()
{
    return StopTransfer();
}

CStatus CCIFSOperation::Complete()
{
    return CStatus();
}

CStatus CCIFSOperation::PrepareToCommit()
{
    Steps steps(*this);
    CStatus status = m_phases.PrepareToCommit(steps);
    NoteMadeFolders(steps);
    if (status.IsOK() && GetOpType() == Restore && m_jobFolders)
    {
        // Folders made only for the temporary name go once the job's last restore has committed;
        // those on the way to the final name hold the restored file then.
        const std::vector<std::wstring> target = PathPieces(FullPath(GetRemotePath()));
        std::vector<std::wstring> temporary;
        for (const std::wstring& folder : m_madeFolders)
        {
            const std::vector<std::wstring> pieces = PathPieces(folder);
            if (pieces.size() >= target.size() || !std::equal(pieces.begin(), pieces.end(), target.begin()))
                temporary.push_back(folder);
        }
        m_madeFolders.clear();
        m_foldersNoted = 0;
        m_jobFolders->Prepared(temporary);
    }
    return status;
}

CStatus CCIFSOperation::Commit()
{
    Steps steps(*this);
    return m_phases.Commit(steps);
}

CStatus CCIFSOperation::Rollback()
{
    Steps steps(*this);
    return m_phases.Rollback(steps);
}

// ---- restore ---------------------------------------------------------------------------------

CStatus CCIFSOperation::CheckReplaceable(const std::wstring& remote)
{
    // The final name's folders are made now, before the commit point: an upload under Temp went
    // into other folders, and a Commit that cannot rename into a missing folder would fail after it.
    CStatus status = CreatePath(remote);
    if (!status.IsOK())
        return status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring full = FullPath(remote);
    DWORD attributes = 0;
    DWORD code = connection->Attributes(full, attributes);
    return CheckFinalName(THIS_MODULE, code, attributes, full, false);
}

CStatus CCIFSOperation::ReplaceRemote(const std::wstring& working, const std::wstring& remote,
                                     const std::wstring& aside)
{
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring final = FullPath(remote);
    std::wstring leftAside;
    DWORD code =
        ReplaceOnShare(*connection, FullPath(working), final, &leftAside, aside.empty() ? aside : FullPath(aside));
    if (!leftAside.empty())
        GetTransaction()->NoteFileLeftAside(THIS_MODULE, __LINE__, final, leftAside);
    if (code != ERROR_SUCCESS)
        return OS_ERROR_OBJ(code, final.c_str());
    return CStatus();
}

bool CCIFSOperation::JournalServer(JOURNAL_RECORD& fields)
{
    fields = TransferJournalServer(SMB_JOURNAL_FAMILY, m_effective, m_configured, m_itemKind, m_itemID);
    return true;
}

CStatus CCIFSOperation::RemoveMadeFolders(const std::vector<std::wstring>& paths)
{
    if (!m_jobFolders)
        return CStatus();
    std::vector<std::wstring> folders;
    for (const std::wstring& path : paths)
    {
        const std::vector<std::wstring> onTheWay = ShareFoldersOf(FullPath(path));
        for (auto folder = onTheWay.rbegin(); folder != onTheWay.rend(); ++folder)  // deepest first
            if (m_jobFolders->IsMade(*folder))
                folders.push_back(*folder);
    }
    return RemoveEmptyFolders(folders);
}

void CCIFSOperation::RestoreCommitted()
{
    if (m_jobFolders)
        RemoveEmptyFolders(m_jobFolders->Committed()).Ignored();  // after the commit point: best effort
}

CStatus CCIFSOperation::RemoveEmptyFolders(const std::vector<std::wstring>& folders)
{
    if (folders.empty())
        return CStatus();
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    for (const std::wstring& folder : folders)
    {
        // A folder that holds something stays: another operation's file may still lie inside,
        // and its own rollback comes back for it.
        RunJobStepSeam(L"rmdir", folder);
        DWORD code = connection->RemoveDirectory(folder);
        if (code == ERROR_SUCCESS || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        {
            if (m_jobFolders)
                m_jobFolders->Forget(folder);
        }
        else if (code != ERROR_DIR_NOT_EMPTY && status.IsOK())
            status = OS_ERROR_OBJ(code, folder.c_str());
    }
    return status;
}

// ---- a move's source ---------------------------------------------------------------------------

CStatus CCIFSOperation::CheckSource(bool prepare)
{
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    status = CheckShareMoveSource(THIS_MODULE, *connection, FullPath(GetRemotePath()), prepare,
                                  prepare ? &m_held : nullptr);
    if (status.IsOK() && prepare)
        m_heldConnection = connection;
    return status;
}

CStatus CCIFSOperation::CheckMoveSource()
{
    return CheckSource(false);
}

CStatus CCIFSOperation::HoldMoveSource()
{
    return CheckSource(true);
}

CStatus CCIFSOperation::DeleteMoveSource()
{
    if (!m_held)
        return CStatus();
    m_held.reset();
    std::wstring full = FullPath(GetRemotePath());
    DWORD code = m_heldConnection->DeleteFile(full);
    m_heldConnection.reset();
    if (code != ERROR_SUCCESS)
        return OS_ERROR_OBJ(code, full.c_str());
    return CStatus();
}

CStatus CCIFSOperation::ReleaseMoveSource()
{
    m_held.reset();
    m_heldConnection.reset();
    return CStatus();
}
