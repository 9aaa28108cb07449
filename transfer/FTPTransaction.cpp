// The FTP family's operations and transactions: each file of an archive, move or restore on an
// FTP media server becomes a CFTPOperation that carries it through the shared transfer phases.
#include <algorithm>
#include <new>
#include "core/ArchiveJournal.h"
#include "core/FileObject.h"
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Strings.h"
#include "core/Request.h"
#include "transfer/FTPClient.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerNames.h"
#include "transfer/ServerRecovery.h"

// The server of an FTP operation in the commit journal (see TransferJournalServer).
JOURNAL_RECORD FtpJournalServer(const CFTPClient& client, const CFTPTransaction* transaction)
{
    return TransferJournalServer(L"ftp", client.GetEffectiveParams(), client.GetConfiguredParams(),
                                 transaction ? transaction->ItemKind() : std::wstring(),
                                 transaction ? transaction->ItemID() : std::wstring());
}

namespace {
const char* const OPERATION_MODULE = "FTPOperation";
const char* const TRANSACTION_MODULE = "FTPTransaction";
constexpr DWORD EVT_NO_TEMP_FOLDER = 0xC000138A;

// The client calls of the shared phases, on the operation's own client part. Every call goes
// through the client's virtual operations, so a plug-in's overrides take part.
class FTPSteps : public CTransferSteps
{
public:
    FTPSteps(CFTPOperation& operation, CFTPClient& client, CFTPTransaction* transaction)
        : m_operation(operation), m_client(client), m_transaction(transaction)
    {
    }

    CStatus Connect() override { return m_client.Connect(m_client.GetEffectiveParams()); }
    CStatus Disconnect() override { return m_client.Disconnect(); }
    CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        return m_client.ReadFile(remote, local, size, &CTransaction::COperation::ProgressCallback,
                                 &CTransaction::COperation::CompletionCallback, &m_operation);
    }
    CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        CStatus status;
        // Written under its final name (an operation made without a temporary path of its
        // own): the old file goes right before the new one is sent.
        if (MayNameSameFile(remote, m_operation.GetRemotePath()))
            status = m_client.DeleteFileW(remote);
        if (status.IsOK())
            status = m_client.WriteFile(remote, local, size, &CTransaction::COperation::ProgressCallback,
                                        &CTransaction::COperation::CompletionCallback, &m_operation);
        return status;
    }
    CStatus FileSize(const std::wstring& path, ULONGLONG& size) override { return m_client.FileStatus(path, size); }
    CStatus FileExists(const std::wstring& path, bool& exists) override { return m_client.FileStatus(path, exists); }
    CStatus FileIdentity(const std::wstring& path, bool& exists, FILE_IDENTITY& identity) override
    {
        return m_client.FileIdentity(path, exists, identity.size, identity.stamp);
    }
    // Never over an existing file: the phases move the final file aside first.
    CStatus RenameFile(const std::wstring& from, const std::wstring& to) override
    {
        return m_client.RenameFile(from, to);
    }
    CStatus DeleteFile(const std::wstring& path) override { return m_client.DeleteFileW(path); }
    CStatus StopTransfer() override { return m_client.StopTransfer(); }
    bool JournalServer(JOURNAL_RECORD& fields) override
    {
        fields = FtpJournalServer(m_client, m_transaction);
        return true;
    }
    CStatus RemoveMadeFolders(const std::vector<std::wstring>& paths) override
    {
        if (!m_transaction)
            return CStatus();
        CStatus status;
        for (const std::wstring& path : paths)
        {
            std::vector<std::wstring> folders = CFTPClient::FolderPrefixes(path);
            for (auto it = folders.rbegin(); status.IsOK() && it != folders.rend(); ++it)
            {
                if (!m_transaction->IsFolderMade(*it))
                    continue;
                // Refused while another operation's file is still inside: its rollback comes back.
                RunJobStepSeam(L"rmdir", *it);
                bool removed = false;
                status = m_client.RemoveFolder(*it, removed);
                if (status.IsOK() && removed)
                    m_transaction->ForgetFolderMade(*it);
            }
        }
        return status;
    }

private:
    CFTPOperation& m_operation;
    CFTPClient& m_client;
    CFTPTransaction* m_transaction;
};
}  // namespace

// ---- the operation

CFTPOperation::CFTPOperation(CFTPTransaction* transaction, LONG opType, const wchar_t* name, const wchar_t* remotePath,
                             const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size)
    : CTransaction::COperation(transaction, opType, name, remotePath, temporaryPath, localPath),
      CFTPClient(transaction),
      m_phases(TransferFamily::FTP, OPERATION_MODULE, *this, *this, *this, size),
      m_ftpTransaction(transaction)
{
    if (transaction)
        SetFolderObserver([this, transaction](const std::wstring& folder) {
            transaction->NoteFolderMade(folder);
            FTPSteps steps(*this, *this, transaction);
            m_phases.NoteFolderMade(steps, folder);
        });
}

CFTPOperation::~CFTPOperation()
{
    // The transfer thread may still call back into this operation: end it first.
    CFTPClient::Disconnect().Ignored();
}

CStatus CFTPOperation::Initialise(const CFTPClient& client)
{
    CStatus status = CFTPClient::Initialise(client);
    if (status.IsOK())
        status = CTransaction::COperation::Initialise();
    return status;
}

CStatus CFTPOperation::Start()
{
    if (m_ftpTransaction)
        m_ftpTransaction->CloseQueryConnection();
    FTPSteps steps(*this, *this, m_ftpTransaction);
    return m_phases.Start(steps);
}

CStatus CFTPOperation::Suspend()
{
    IncrementSuspendCount();
    return CStatus();
}

CStatus CFTPOperation::Resume()
{
    DecrementSuspendCount();
    return CStatus();
}

CStatus CFTPOperation::Stop()
{
    return StopTransfer();
}

CStatus CFTPOperation::Complete()
{
    FTPSteps steps(*this, *this, m_ftpTransaction);
    return m_phases.Complete(steps);
}

CStatus CFTPOperation::PrepareToCommit()
{
    FTPSteps steps(*this, *this, m_ftpTransaction);
    CStatus status = m_phases.PrepareToCommit(steps);
    if (status.IsOK() && GetOpType() == Restore && m_ftpTransaction)
    {
        // Every prepare runs before the first Commit: by then the transaction knows them all.
        std::vector<std::wstring> temporary;
        const std::vector<std::wstring> target = PathPieces(GetRemotePath());
        for (const std::wstring& folder : m_madeFolders)
        {
            const std::vector<std::wstring> pieces = PathPieces(folder);
            if (pieces.size() >= target.size() || !std::equal(pieces.begin(), pieces.end(), target.begin()))
                temporary.push_back(folder);
        }
        m_madeFolders.clear();
        m_ftpTransaction->NoteTemporaryFolders(GetEffectiveParams(), temporary);
    }
    // The file stays counted as held: Commit's hold of it does nothing, and the hold ends there.
    CStatus closed = CloseHeldHandles();
    return status.IsOK() ? closed : status;
}

CStatus CFTPOperation::Commit()
{
    FTPSteps steps(*this, *this, m_ftpTransaction);
    CStatus status = m_phases.Commit(steps);
    if (GetOpType() == Restore && m_ftpTransaction)
        m_ftpTransaction->RestoreCommitted();
    CStatus released = ReleaseCacheHold();
    return status.IsOK() ? released : status;
}

CStatus CFTPOperation::ReleaseCacheHold()
{
    // The archived file has been brought onto the cache; holding it open until the job goes
    // would cost a descriptor per file of the job, and a job may hold 10,000 files.
    return ReleaseFileFromCache();
}

CStatus CFTPOperation::Rollback()
{
    FTPSteps steps(*this, *this, m_ftpTransaction);
    return m_phases.Rollback(steps);
}

// ---- the transaction

CFTPTransaction::CFTPTransaction(CRequest* request) : CTransaction(request), CFTPClient(this)
{
    // The operations of the transaction share logged-in connections (same parameters only).
    SetConnectionPool(std::make_shared<CFTPConnectionPool>());
}

CFTPTransaction::~CFTPTransaction()
{
    CloseQueryConnection();
    // Operations that let go of their connection later close it themselves.
    if (GetConnectionPool())
        GetConnectionPool()->Close();
}

void CFTPTransaction::ProgressCallback(COperation* operation, DWORD bytes, DWORD files)
{
    (void)operation;
    AddTransferProgress(*this, bytes, files);
}

CStatus CFTPTransaction::Initialise(CXMLNode& settings)
{
    CStatus status;
    if (settings.ParameterExists("Path"))
        status = settings.GetParameter("Path", Path);
    if (status.IsOK() && settings.ParameterExists("Temp"))
        status = settings.GetParameter("Temp", Temp);
    std::replace(Path.begin(), Path.end(), L'\\', L'/');
    std::replace(Temp.begin(), Temp.end(), L'\\', L'/');
    // The list item these settings are: the next start reads its login there again.
    if (status.IsOK())
        settings.GetName(m_itemKind).Ignored();
    if (status.IsOK() && settings.ParameterExists("ID"))
        settings.GetParameter("ID", m_itemID).Ignored();
    if (status.IsOK())
        status = CFTPClient::Initialise(settings);
    return status;
}

CFTPOperation* CFTPTransaction::NewOperation(LONG opType, const wchar_t* name, const wchar_t* remotePath,
                                             const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size)
{
    return new (std::nothrow) CFTPOperation(this, opType, name, remotePath, temporaryPath, localPath, size);
}

void CFTPTransaction::NoteTemporaryFolders(const CConnectionParams& server, const std::vector<std::wstring>& folders)
{
    std::lock_guard<std::mutex> lock(m_temporaryFoldersLock);
    ++m_restoresToCommit;
    for (const std::wstring& folder : folders)
        m_temporaryFolders.emplace_back(server, folder);
}

void CFTPTransaction::RestoreCommitted()
{
    std::vector<std::pair<CConnectionParams, std::wstring>> folders;
    {
        std::lock_guard<std::mutex> lock(m_temporaryFoldersLock);
        if (m_restoresToCommit > 0 && --m_restoresToCommit > 0)
            return;  // a later restore's old file may still lie in these folders
        folders.swap(m_temporaryFolders);
    }
    RemoveTemporaryFolders(std::move(folders));
}

void CFTPTransaction::RemoveTemporaryFolders(std::vector<std::pair<CConnectionParams, std::wstring>> folders)
{
    if (folders.empty())
        return;
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return PathPieces(a.second).size() > PathPieces(b.second).size();
    });
    CAutoLock lock(CTransaction::m_lock);
    for (const auto& [server, folder] : folders)
    {
        // Best effort after the commit point: a folder that can't go stays, as it would have
        // been without the job's files in it.
        bool removed = false;
        RunJobStepSeam(L"rmdir", folder);
        CStatus status = ConnectForQueries(server);
        if (status.IsOK())
            status = RemoveFolder(folder, removed);
        status.Ignored();
    }
    CFTPClient::Disconnect().Ignored();
}

void CFTPTransaction::CloseQueryConnection()
{
    CAutoLock lock(CTransaction::m_lock);
    CFTPClient::Disconnect().Ignored();  // only a size-query connection: nothing depends on its QUIT
}

void CFTPTransaction::NoteFolderMade(const std::wstring& folder)
{
    std::lock_guard<std::mutex> lock(m_foldersLock);
    m_foldersMade.insert(folder);
}

bool CFTPTransaction::IsFolderMade(const std::wstring& folder) const
{
    std::lock_guard<std::mutex> lock(m_foldersLock);
    return m_foldersMade.count(folder) != 0;
}

void CFTPTransaction::ForgetFolderMade(const std::wstring& folder)
{
    std::lock_guard<std::mutex> lock(m_foldersLock);
    m_foldersMade.erase(folder);
}

CStatus CFTPTransaction::ConnectForQueries(const CConnectionParams& server)
{
    CConnectionParams wanted = m_configured;
    wanted.Overwrite(server);
    if (IsConnected() && SameLogin(m_effective, wanted))
        return CStatus();
    CFTPClient::Disconnect().Ignored();  // a connection to another server, or one that has ended
    return CFTPClient::Connect(server);
}

std::wstring CFTPTransaction::LocalPathFor(const std::wstring& root, const std::wstring& archivePath,
                                           const std::wstring& folder, const std::wstring& name)
{
    return ArchiveLocalPathOf(root, archivePath, folder, name);
}

CStatus CFTPTransaction::TemporaryPathFor(const std::wstring& remotePath, const std::wstring& temp,
                                          std::wstring& result)
{
    std::vector<std::wstring> remote = PathPieces(remotePath);
    for (const std::wstring& piece : remote)
    {
        if (piece == L"." || piece == L"..")
            return CErrorNumber::OsError(TRANSACTION_MODULE, __LINE__, ERROR_INVALID_PARAMETER, remotePath.c_str());
    }
    std::vector<std::wstring> folder = PathPieces(temp);
    size_t common = 0;
    while (common < remote.size() && common < folder.size() && CompareNoCase(remote[common], folder[common]) == 0)
        ++common;
    std::wstring base = temp;
    while (base.size() > 1 && (base.back() == L'/' || base.back() == L'\\'))
        base.pop_back();
    result = base;
    for (size_t i = common; i < remote.size(); ++i)
    {
        if (result.empty() || (result.back() != L'/' && result.back() != L'\\'))
            result += L"/";
        result += remote[i];
    }
    return CStatus();
}

CStatus CFTPTransaction::AddArchiveOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                             const std::wstring& archivePath, const std::wstring& localFolder,
                                             const wchar_t* localName, const wchar_t* hashAlgorithm,
                                             const wchar_t* hashValue, bool move, bool listedLast)
{
    std::wstring name = localName ? localName : L"";
    CStatus status = CheckMetadataFilePlace(TRANSACTION_MODULE, *m_request, localFolder, name);
    std::wstring root;
    if (status.IsOK())
        status = m_request->GetArchiveRoot(root);
    std::wstring local;
    if (status.IsOK())
        status = BuildArchiveLocalPath(TRANSACTION_MODULE, root, archivePath, localFolder, name, local);
    if (!status.IsOK())
        return status;

    ULONGLONG size = 0;
    SOCKADDR_IP reached{};
    {
        CAutoLock lock(CTransaction::m_lock);
        status = ConnectForQueries(server);
        if (status.IsOK())
            status = FileStatus(remotePath, size);
        if (status.IsOK() && move && !ReachedServer(reached))
            status = CErrorNumber::OsError(TRANSACTION_MODULE, __LINE__, static_cast<DWORD>(WSAENOTCONN),
                                           m_effective.Server.c_str());
    }
    // A move deletes its source at the commit: no other job may restore to that name meanwhile
    // (on the server the connection reached), nor move it.
    CServerNameClaim names;
    if (status.IsOK() && move)
        status = names.ClaimReached(TRANSACTION_MODULE, reached, {remotePath});
    if (!status.IsOK())
        return status;

    const std::wstring temporary = ArchiveTemporaryPath(local, hashAlgorithm);
    LONG type = move ? COperation::Move : COperation::Archive;
    CFTPOperation* operation =
        NewOperation(type, name.c_str(), remotePath.c_str(), temporary.c_str(), local.c_str(), size);
    if (operation)
        operation->HoldServerNames(std::move(names));
    return AddNewOperation(*this, TRANSACTION_MODULE, operation, static_cast<const CFTPClient&>(*this), hashAlgorithm,
                           hashValue, size, listedLast);
}

CStatus CFTPTransaction::AddRestoreOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                             const std::wstring& archivePath, const std::wstring& localFolder,
                                             const wchar_t* localName, bool listedLast)
{
    std::wstring name = localName ? localName : L"";
    std::wstring root;
    CStatus status = m_request->GetArchiveRoot(root);
    if (!status.IsOK())
        return status;
    if (localFolder.empty() && m_request->IsAssetMetadataFile(name))
        return CStatus();  // the asset metadata file is not restored; a media file of that name is
    std::wstring local;
    status = BuildArchiveLocalPath(TRANSACTION_MODULE, root, archivePath, localFolder, name, local);
    if (!status.IsOK())
        return status;
    if (Temp.empty())
        return CErrorGenMessage(TRANSACTION_MODULE, __LINE__)(EVT_NO_TEMP_FOLDER);
    std::wstring temporary;
    status = TemporaryPathFor(remotePath, Temp, temporary);
    if (!status.IsOK())
        return status;
    // The upload takes a name of this job's own below Temp ("a.mxf.new.<unique>.tmp", beside the
    // old file's "a.mxf.old.<unique>.tmp"): another job restoring the same file, also through
    // another spelling of the server, never writes, moves or deletes it. With Temp the file's own
    // folder, the old file still stays whole until the new one has arrived.
    temporary = RestoreTemporaryName(temporary + L".new");
    ULONGLONG size = 0;
    status = ArchivedFileSize(TRANSACTION_MODULE, local, size);
    // Claimed on the server the connection reached, whatever the request calls it.
    SOCKADDR_IP reached{};
    if (status.IsOK())
    {
        CAutoLock lock(CTransaction::m_lock);
        status = ConnectForQueries(server);
        if (status.IsOK() && !ReachedServer(reached))
            status = CErrorNumber::OsError(TRANSACTION_MODULE, __LINE__, static_cast<DWORD>(WSAENOTCONN),
                                           m_effective.Server.c_str());
    }
    CServerNameClaim names;
    if (status.IsOK())
        status = names.ClaimReached(TRANSACTION_MODULE, reached, {temporary, remotePath});
    if (status.IsOK())
        status = CheckRestoreRules(server, remotePath, temporary);
    if (!status.IsOK())
        return status;
    CFTPOperation* operation = NewOperation(COperation::Restore, name.c_str(), remotePath.c_str(), temporary.c_str(),
                                            local.c_str(), size);
    if (operation)
        operation->HoldServerNames(std::move(names));
    return AddNewOperation(*this, TRANSACTION_MODULE, operation, static_cast<const CFTPClient&>(*this), nullptr,
                           nullptr, size, listedLast);
}

CStatus CFTPTransaction::CheckRestoreRules(const CConnectionParams& server, const std::wstring& remotePath,
                                           const std::wstring& temporaryPath)
{
    (void)remotePath;
    (void)temporaryPath;
    // Nothing goes now: the upload's name is this job's own, so a file there is not a leftover of
    // ours (the next start removes those by the journal), and the server's file under the final
    // name stays until Commit.
    CAutoLock lock(CTransaction::m_lock);
    return ConnectForQueries(server);
}
