// The SMB family's transaction: one operation per file of a request.
#include "transfer/CIFSClient.h"

#include <new>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Strings.h"
#include "core/Request.h"
#include "transfer/LocalPaths.h"

static const char THIS_MODULE[] = "CIFSTransaction";

using OpType = CTransaction::COperation::OpType;

CStatus SmbRestoreTemporaryPath(const std::wstring& remotePath, const std::wstring& temp, std::wstring& temporary)
{
    // An empty Temp fails here, before any path is built, so a restore without a Temp setting gets
    // no operation.
    if (temp.empty())
        return MESSAGE_ERROR(EVT_RESTORE_WITHOUT_TEMP);
    // Worked example for a remote path written as S\a\b\f and a Temp of a\tmp: the remote pieces
    // are S, a, b, f and the Temp pieces are a, tmp. The loop matches a and stops at b against tmp
    // with u = 1. The cut is then 1 + 1 + 1 = 3, so temporary becomes S\a\tmp\b\f.
    std::vector<std::wstring> remote = PathPieces(remotePath), tmp = PathPieces(temp);
    std::wstring share = remote.empty() ? std::wstring() : remote[0];
    std::wstring common;
    size_t u = 0;
    for (size_t i = 0;; ++i)
    {
        // remote[0] is the share, so Temp piece i is compared with remote piece i + 1. When one
        // side has run out, its piece counts as empty and so ends the match.
        bool remoteLeft = i + 1 < remote.size(), tempLeft = i < tmp.size();
        if (!remoteLeft && !tempLeft)
            break;
        std::wstring r = remoteLeft ? remote[i + 1] : std::wstring();
        std::wstring t = tempLeft ? tmp[i] : std::wstring();
        // u is taken before this piece is appended, so it holds the length in characters of the
        // pieces already found equal, joined by backslashes.
        u = common.size();
        common += (common.empty() ? L"" : L"\\") + t;
        if (CompareNoCase(r, t) != 0)
            break;
    }
    // The cut skips the share, its backslash and the matched characters of remotePath. If nothing
    // matched (u is 0), the whole remote path, share included, goes behind Temp: S\x\f with a Temp
    // of tmp gives S\tmp\S\x\f.
    const size_t cut = share.size() + 1 + u;
    if (u > 0 && cut <= remotePath.size())
        temporary = share + L"\\" + temp + remotePath.substr(cut);
    else
        temporary = share + L"\\" + temp + L"\\" + remotePath;
    return CStatus();
}

// The client part receives this transaction as its CTransaction, so the client and its operations
// report to the same transaction.
CCIFSTransaction::CCIFSTransaction(CRequest* request) : CTransaction(request), CCIFSClient(this) {}

CCIFSTransaction::~CCIFSTransaction() = default;

// Progress from any operation is added to the transaction's own totals; which operation sent it is
// not used.
void CCIFSTransaction::ProgressCallback(COperation*, DWORD bytes, DWORD files)
{
    AddTransferProgress(*this, bytes, files);
}

// The keys are read in order, and the first failure stops the rest, leaving later keys unread.
CStatus CCIFSTransaction::Initialise(CXMLNode& settings)
{
    CStatus status = ReadPathSetting(settings, "Path", Path);
    if (status.IsOK())
        status = ReadPathSetting(settings, "Temp", Temp);
    if (status.IsOK())
        status = CCIFSClient::Initialise(settings);
    return status;
}

CStatus CCIFSTransaction::AddArchiveOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                              const std::wstring& archivePath, const std::wstring& localFolder,
                                              const wchar_t* localName, const wchar_t* hashAlgorithm,
                                              const wchar_t* hashValue, bool move, bool listedLast)
{
    std::wstring root;
    // The metadata place is checked before the archive root is read. A null localName is treated
    // as an empty name here and in the local path.
    CStatus status = CheckMetadataFilePlace(THIS_MODULE, *m_request, localFolder, localName ? localName : L"");
    if (status.IsOK())
        status = m_request->GetArchiveRoot(root);
    std::wstring local;
    if (status.IsOK())
        status = BuildArchiveLocalPath(THIS_MODULE, root, archivePath, localFolder, localName ? localName : L"", local);
    if (!status.IsOK())
        return status;
    // A move deletes its source at the commit: no other job may restore to that name meanwhile,
    // nor move it.
    CServerNameClaim claim;
    // Only a move claims its server name, because it deletes the source at commit. The name is the
    // full path built from the configured parameters with the file's server laid over them.
    if (move)
    {
        CConnectionParams effective = m_configured;
        effective.Overwrite(server);
        status = claim.ClaimPaths(THIS_MODULE, {FullPathOf(effective, remotePath)});
    }
    ULONGLONG size = 0;
    // The size query runs over the query connection, which may be reused from an earlier Add call.
    // The size it returns is handed to the operation.
    if (status.IsOK())
        status = ConnectForQueries(server, remotePath);
    if (status.IsOK())
        status = FileStatus(remotePath, size);
    if (!status.IsOK())
        return status;
    const std::wstring temporary = ArchiveTemporaryPath(local, hashAlgorithm);
    // The effective parameters (configured, with the file's server laid over) go with it.
    CCIFSOperation* operation = NewOperation(move ? OpType::Move : OpType::Archive, localName, remotePath.c_str(),
                                             temporary.c_str(), local.c_str(), size);
    // When allocation fails, operation is null and the claim is not handed over. AddNewOperation
    // still receives the null.
    if (operation)
        operation->HoldServerNames(std::move(claim));
    // The cast picks the transaction's client base, whose settings the new operation is given.
    return AddNewOperation(*this, THIS_MODULE, operation, static_cast<const CCIFSClient&>(*this), hashAlgorithm,
                           hashValue, size, listedLast);
}

CStatus CCIFSTransaction::AddRestoreOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                              const std::wstring& archivePath, const std::wstring& localFolder,
                                              const wchar_t* localName, bool listedLast)
{
    std::wstring root;
    CStatus status = m_request->GetArchiveRoot(root);
    if (!status.IsOK())
        return status;
    std::wstring name = localName ? localName : L"";
    // A metadata file lying directly in the archive root is skipped with success, and no operation
    // is added for it.
    if (localFolder.empty() && m_request->IsAssetMetadataFile(name))
        return CStatus();
    std::wstring local;
    status = BuildArchiveLocalPath(THIS_MODULE, root, archivePath, localFolder, name, local);
    std::wstring temporary;
    if (status.IsOK())
        status = SmbRestoreTemporaryPath(remotePath, Temp, temporary);
    if (!status.IsOK())
        return status;
    // The upload takes a name of this job's own, below Temp (beside the final name when Temp is
    // the file's own folder): another job restoring the same file never writes, moves or deletes
    // it, whatever a claim says.
    temporary = RestoreTemporaryName((MayNameSameFile(temporary, remotePath) ? remotePath : temporary) + L".new");
    CConnectionParams effective = m_configured;
    effective.Overwrite(server);
    // Both the final name and the upload's name are claimed before any size or server check runs.
    std::vector<std::wstring> names{FullPathOf(effective, remotePath), FullPathOf(effective, temporary)};
    CServerNameClaim claim;
    status = claim.ClaimPaths(THIS_MODULE, names);
    ULONGLONG size = 0;
    if (status.IsOK())
        status = ArchivedFileSize(THIS_MODULE, local, size);
    if (status.IsOK())
        status = CheckRestoreRules(server, remotePath, temporary);
    if (!status.IsOK())
        return status;
    CCIFSOperation* operation =
        NewOperation(OpType::Restore, localName, remotePath.c_str(), temporary.c_str(), local.c_str(), size);
    if (operation)
        operation->HoldServerNames(std::move(claim));
    return AddNewOperation(*this, THIS_MODULE, operation, static_cast<const CCIFSClient&>(*this), nullptr, nullptr,
                           size, listedLast);
}

CStatus CCIFSTransaction::CheckRestoreRules(const CConnectionParams& server, const std::wstring& remotePath,
                                            const std::wstring& temporaryPath)
{
    (void)temporaryPath;
    CStatus status = ConnectForQueries(server, remotePath);
    if (!status.IsOK())
        return status;
    // Nothing goes: the upload's name is this job's own (a file there is no leftover of ours), and
    // the final name is checked, never changed.
    auto connection = Connection(status);
    // If no connection is available, the status set by Connection is returned unchanged.
    if (connection)
    {
        std::wstring full = FullPath(remotePath);
        DWORD attributes = 0;
        DWORD code = connection->Attributes(full, attributes);
        status = CheckFinalName(THIS_MODULE, code, attributes, full, true);
    }
    return status;
}

CStatus CCIFSTransaction::ConnectForQueries(const CConnectionParams& server, const std::wstring& remotePath)
{
    // The open share is kept only when the share name, user, password, server and port all match.
    // Any difference disconnects first, and a failed disconnect is returned without reconnecting.
    if (!ShareName().empty())
    {
        CConnectionParams wanted = m_configured;
        wanted.Overwrite(server);
        if (ShareNameFor(wanted, remotePath) == ShareName() && wanted.User == m_effective.User &&
            wanted.Password == m_effective.Password && wanted.Server == m_effective.Server &&
            wanted.Port == m_effective.Port)
            return CStatus();
        // Another share, or other credentials: a connection of their own.
        CStatus status = Disconnect();
        if (!status.IsOK())
            return status;
    }
    // Connecting for queries starts no transfer worker.
    return Connect(server, remotePath, false);
}

CCIFSOperation* CCIFSTransaction::NewOperation(LONG opType, const wchar_t* name, const wchar_t* remotePath,
                                               const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size)
{
    // The nothrow form makes a failed allocation return null instead of throwing.
    return new (std::nothrow) CCIFSOperation(this, opType, name, remotePath, temporaryPath, localPath, size);
}
