// One file between the archive and an SMB share, through the two-phase commit.
//
// Archive and move follow the shared phases; a move's source is checked at Start, held open from
// PrepareToCommit and deleted at Commit. Deletion rights over SMB show only when deleting, so a
// source that may be read but not deleted fails at Commit, not at Start.
//
// A restore never touches the server's file before Commit: it uploads to its temporary name (the
// Temp-derived one, or a name of its own in the final folder), PrepareToCommit checks the size
// and that the final name can be replaced, and Commit puts the new file in place (old file aside,
// new one in, old one deleted; the old one moved back when the second step fails).
#include "transfer/CIFSClient.h"

#include "platform/Format.h"
#include "transfer/LocalPaths.h"
#include "transfer/SmbShare.h"

static const char THIS_MODULE[] = "CIFSOperation";

using OpType = CTransaction::COperation::OpType;

class CCIFSOperation::Steps : public CTransferSteps
{
public:
    explicit Steps(CCIFSOperation& op) : m_op(op) {}
    CStatus Connect() override { return m_op.CCIFSClient::Connect(m_op.m_effective, m_op.GetRemotePath(), true); }
    CStatus Disconnect() override { return m_op.CCIFSClient::Disconnect(); }
    CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        return m_op.CCIFSClient::ReadFile(remote, local, size, CTransaction::COperation::ProgressCallback,
                                          CTransaction::COperation::CompletionCallback, &m_op);
    }
    CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        return m_op.CCIFSClient::WriteFile(remote, local, size, CTransaction::COperation::ProgressCallback,
                                           CTransaction::COperation::CompletionCallback, &m_op);
    }
    CStatus FileSize(const std::wstring& path, ULONGLONG& size) override { return m_op.FileStatus(path, size); }
    CStatus RenameFile(const std::wstring& from, const std::wstring& to) override
    {
        return m_op.CCIFSClient::RenameFile(from, to);
    }
    CStatus DeleteFile(const std::wstring& path) override { return m_op.CCIFSClient::DeleteFileW(path); }
    CStatus StopTransfer() override { return m_op.StopTransfer(); }
    CStatus CheckMoveSource() override { return m_op.CheckMoveSource(false); }
    CStatus HoldMoveSource() override { return m_op.HoldMoveSource(); }
    CStatus DeleteMoveSource() override { return m_op.DeleteMoveSource(); }
    CStatus ReleaseMoveSource() override { return m_op.ReleaseMoveSource(); }

private:
    CCIFSOperation& m_op;
};

CCIFSOperation::CCIFSOperation(CCIFSTransaction* transaction, LONG opType, const wchar_t* name,
                               const wchar_t* remotePath, const wchar_t* temporaryPath, const wchar_t* localPath,
                               ULONGLONG size)
    : CTransaction::COperation(transaction, opType, name, remotePath, temporaryPath, localPath),
      CCIFSClient(transaction),
      m_phases(TransferFamily::CIFS, THIS_MODULE, *this, *this, *this, size),
      m_size(size)
{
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

CStatus CCIFSOperation::Start()
{
    if (GetOpType() == OpType::Restore)
        return StartRestore();
    Steps steps(*this);
    return m_phases.Start(steps);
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
    if (GetOpType() == OpType::Restore)
        return PrepareRestore();
    Steps steps(*this);
    return m_phases.PrepareToCommit(steps);
}

CStatus CCIFSOperation::Commit()
{
    if (GetOpType() == OpType::Restore)
        return CommitRestore();
    Steps steps(*this);
    return m_phases.Commit(steps);
}

CStatus CCIFSOperation::Rollback()
{
    if (GetOpType() == OpType::Restore)
        return RollbackRestore();
    Steps steps(*this);
    return m_phases.Rollback(steps);
}

// ---- restore ---------------------------------------------------------------------------------

CStatus CCIFSOperation::StartRestore()
{
    CStatus status = CCIFSClient::Connect(m_effective, GetRemotePath(), true);
    if (!status.IsOK())
        return status;
    const std::wstring& temporary = GetTemporaryPath();
    m_restoreWorking = temporary.empty() ? RestoreTemporaryName(GetRemotePath()) : temporary;
    Steps steps(*this);
    status = steps.WriteFile(m_restoreWorking, GetLocalPath(), m_size);
    if (!status.IsOK())
        m_restoreWorking.clear();
    return status;
}

CStatus CCIFSOperation::CheckReplaceable(const std::wstring& remote)
{
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring full = FullPath(remote);
    DWORD attributes = 0;
    DWORD code = connection->Attributes(full, attributes);
    if (code == ERROR_FILE_NOT_FOUND)
        return CStatus();
    if (code != ERROR_SUCCESS)
        return OS_ERROR_OBJ(code, full.c_str());
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        return OS_ERROR_OBJ(ERROR_ACCESS_DENIED, full.c_str());
    return CStatus();
}

CStatus CCIFSOperation::PrepareRestore()
{
    ULONGLONG found = 0;
    CStatus status = FileStatus(m_restoreWorking, found);
    if (!status.IsOK())
        return status;
    if (found != m_size)
        return MESSAGE_ERROR(EVT_TRANSFER_SIZE_MISMATCH, GetRemotePath(), FormatW(L"%llu", m_size),
                             FormatW(L"%llu", found));
    return CheckReplaceable(GetRemotePath());
}

CStatus CCIFSOperation::CommitRestore()
{
    CStatus status;
    if (!m_restoreWorking.empty())
    {
        auto connection = Connection(status);
        if (!connection)
            return status;
        std::wstring final = FullPath(GetRemotePath()), working = FullPath(m_restoreWorking);
        DWORD attributes = 0;
        DWORD code = connection->Attributes(final, attributes);
        std::wstring aside;
        if (code == ERROR_SUCCESS)
        {
            aside = FullPath(RestoreTemporaryName(GetRemotePath() + L".old"));
            code = connection->MoveFile(final, aside);
            if (code != ERROR_SUCCESS)
                return OS_ERROR_OBJ(code, final.c_str());
        }
        else if (code != ERROR_FILE_NOT_FOUND)
            return OS_ERROR_OBJ(code, final.c_str());
        code = connection->MoveFile(working, final);
        if (code != ERROR_SUCCESS)
        {
            if (!aside.empty())
                connection->MoveFile(aside, final);
            return OS_ERROR_OBJ(code, final.c_str());
        }
        m_restoreWorking.clear();
        if (!aside.empty())
            connection->DeleteFile(aside);
    }
    return CCIFSClient::Disconnect();
}

CStatus CCIFSOperation::RollbackRestore()
{
    // A suspended upload has left the running set: stop it before its file goes.
    CStatus status = StopTransfer();
    if (status.IsOK() && !m_restoreWorking.empty())
    {
        status = CCIFSClient::DeleteFileW(m_restoreWorking);
        if (status.IsOK())
            m_restoreWorking.clear();
    }
    if (status.IsOK())
        status = CCIFSClient::Disconnect();
    return status;
}

// ---- a move's source ---------------------------------------------------------------------------

CStatus CCIFSOperation::CheckMoveSource(bool prepare)
{
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring full = FullPath(GetRemotePath());
    std::unique_ptr<CSmbConnection::File> file;
    DWORD code = connection->OpenRead(full, file);
    if (code == ERROR_ACCESS_DENIED)
        return MESSAGE_ERROR(EVT_MOVE_SOURCE_NOT_DELETABLE, full);
    if (code != ERROR_SUCCESS)
        return OS_ERROR_OBJ(code, full.c_str());
    DWORD attributes = 0;
    code = connection->Attributes(full, attributes);
    if (code != ERROR_SUCCESS)
        return OS_ERROR_OBJ(code, full.c_str());
    if (attributes & FILE_ATTRIBUTE_READONLY)
    {
        // At the prepare the delete disposition would be refused as a read-only file is.
        if (prepare)
            return OS_ERROR_OBJ(ERROR_ACCESS_DENIED, full.c_str());
        return MESSAGE_ERROR(EVT_MOVE_SOURCE_READ_ONLY, full);
    }
    if (prepare)
    {
        m_heldConnection = connection;
        m_held = std::move(file);
    }
    return CStatus();
}

CStatus CCIFSOperation::HoldMoveSource()
{
    return CheckMoveSource(true);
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
