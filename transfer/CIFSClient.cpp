// The SMB share client: share connections through the process's registry, file calls through the
// share's connection, and the worker thread that runs one download or upload at a time.
#include "transfer/CIFSClient.h"

#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerConnections.h"
#include "transfer/SmbShare.h"

// Module name handed to the worker and to the share helpers called below.
static const char THIS_MODULE[] = "CIFSClient";

CCIFSClient::CCIFSClient(CTransaction* transaction)
    : m_transaction(transaction),
      m_worker(THIS_MODULE, [this](bool download, bool& stopped, bool& exitSeen) {
          // The worker calls back with true for a download and false for an upload; both read
          // m_remotePath and m_localPath, which ReadFile or WriteFile set before HandOver.
          return download ? Download(stopped, exitSeen) : Upload(stopped);
      })
{
}

CCIFSClient::~CCIFSClient()
{
    // No worker outlives its client, whatever Disconnect answered.
    StopWorker().Ignored();
    // Only a held share is cancelled: Disconnect clears m_shareName after its own cancel, so a
    // disconnected client does not cancel the same key again here.
    if (!m_shareName.empty())
        Registry().CancelConnection(m_shareKey).Ignored();
}

CServerConnections& CCIFSClient::Registry()
{
    // A registry copied in by Initialise takes precedence; without one the process-wide instance
    // is used.
    return m_registry ? *m_registry : CServerConnections::Instance();
}

CStatus CCIFSClient::Initialise(const CCIFSClient& client)
{
    // Only settings and the registry are copied: the share, paths and worker are not, so this
    // client must still Connect on its own.
    m_configured = client.m_configured;
    m_effective = client.m_effective;
    m_registry = client.m_registry;
    m_itemKind = client.m_itemKind;
    m_itemID = client.m_itemID;
    return CStatus();
}

CStatus CCIFSClient::Initialise(CXMLNode& settings)
{
    // Each setting is read only while the previous ones succeeded; on the first failure
    // m_effective keeps its old value and that status is returned.
    CStatus status = ReadOptionalSetting(settings, "Server", m_configured.Server);
    if (status.IsOK())
        status = ReadOptionalSetting(settings, "Share", m_configured.Port);
    if (status.IsOK())
        status = ReadCredentials(settings, m_configured);
    if (status.IsOK())
        m_effective = m_configured;
    // Item kind and ID are best effort: a failure to read them is ignored.
    if (status.IsOK())
        settings.GetName(m_itemKind).Ignored();
    if (status.IsOK() && settings.ParameterExists("ID"))
        settings.GetParameter("ID", m_itemID).Ignored();
    return status;
}

std::wstring CCIFSClient::FullPath(const std::wstring& path) const
{
    return FullPathOf(m_effective, path);
}

std::wstring CCIFSClient::FullPathOf(const CConnectionParams& effective, const std::wstring& path)
{
    // Example: with Port "data" and path "a\b.txt" the result is GetServerName() followed by
    // "data\a\b.txt"; with Port empty the path follows the server name directly.
    std::wstring full = effective.GetServerName();
    if (!effective.Port.empty())
        full += effective.Port + L"\\";
    return full + path;
}

CStatus CCIFSClient::Connect(const CConnectionParams& params, const std::wstring& path, bool startWorker)
{
    // The share is joined once: while one is held, later calls ignore params and only start the
    // worker if asked.
    if (m_shareName.empty())
    {
        // params may be this client's own effective parameters.
        CConnectionParams given = params;
        // This assignment overwrites m_effective, so Overwrite reads the copy in given; reading
        // params directly would see configured values when params is m_effective.
        m_effective = m_configured;
        m_effective.Overwrite(given);
        std::wstring name = ShareNameFor(m_effective, path);
        // Only a connection made with these very credentials is shared.
        CShareKey key = Registry().Key(name, m_effective.User, m_effective.Password);
        // On failure m_shareName stays empty, so a later Connect tries again.
        CStatus status = Registry().AddConnection(key, m_effective.Password);
        if (!status.IsOK())
            return status;
        m_shareName = name;
        m_shareKey = key;
    }
    if (!startWorker)
        return CStatus();
    return m_worker.Start();
}

std::wstring CCIFSClient::ShareNameFor(const CConnectionParams& effective, const std::wstring& path)
{
    // Example: Server "srv", Port empty, path "docs/a.txt" gives "\\srv\docs"; with Port "data"
    // the path is not looked at and the name is "\\srv\data".
    std::wstring share = effective.Port;
    if (share.empty())
    {
        // A path with neither separator leaves the share empty, so the name ends in a backslash
        // after the server.
        size_t cut = path.find_first_of(L"\\/");
        if (cut != std::wstring::npos)
            share = path.substr(0, cut);
    }
    std::wstring name = L"\\\\" + effective.Server + L"\\" + share;
    // Forward slashes anywhere in the name, including server and configured share, become
    // backslashes.
    for (wchar_t& c : name)
        if (c == L'/')
            c = L'\\';
    return name;
}

std::shared_ptr<CSmbConnection> CCIFSClient::Connection(CStatus& status)
{
    // The connection is looked up on every call, so a share no longer in the registry, or never
    // connected, fails with ERROR_BAD_NETPATH naming the share.
    std::shared_ptr<CSmbConnection> connection =
        m_shareName.empty() ? nullptr : Registry().Connection(m_shareKey);
    if (!connection)
        status = OS_ERROR_OBJ(ERROR_BAD_NETPATH, m_shareName.c_str());
    return connection;
}

CStatus CCIFSClient::FileStatus(const std::wstring& path, bool& exists)
{
    // A missing file or folder is not an error here: the status is OK with exists false; any other
    // code is returned with the full path.
    exists = false;
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring full = FullPath(path);
    DWORD attributes = 0;
    DWORD code = connection->Attributes(full, attributes);
    if (code == ERROR_SUCCESS)
        exists = true;
    else if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        return OS_ERROR_OBJ(code, full.c_str());
    return CStatus();
}

// Unlike the overload above, a missing file is returned as an error.
CStatus CCIFSClient::FileStatus(const std::wstring& path, ULONGLONG& size)
{
    size = 0;
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring full = FullPath(path);
    DWORD attributes = 0;
    DWORD code = connection->Attributes(full, attributes, &size);
    if (code != ERROR_SUCCESS)
        return OS_ERROR_OBJ(code, full.c_str());
    return CStatus();
}

CStatus CCIFSClient::FileIdentity(const std::wstring& path, bool& exists, ULONGLONG& size, FILETIME& written)
{
    exists = false;
    size = 0;
    written = FILETIME{};
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring full = FullPath(path);
    DWORD attributes = 0;
    DWORD code = connection->Attributes(full, attributes, &size, &written);
    if (code == ERROR_SUCCESS)
        exists = true;
    else if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        return OS_ERROR_OBJ(code, full.c_str());
    // A folder is never a file a job made.
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        written = FILETIME{};
    return CStatus();
}

CStatus CCIFSClient::CreatePath(const std::wstring& path)
{
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    // Each folder is the job's, and in its journal, before the next is made.
    return CreateShareFolders(THIS_MODULE, *connection, FullPath(path), nullptr, [this](const std::wstring& folder) {
        // Each folder is recorded locally, then in the job's journal and the callback when either
        // is set, as soon as it is made.
        m_madeFolders.push_back(folder);
        if (m_jobFolders)
            m_jobFolders->Made(folder);
        if (m_folderMade)
            m_folderMade();
    });
}

CStatus CCIFSClient::RenameFile(const std::wstring& from, const std::wstring& to)
{
    // The target's folders are made first; they stay even when the move then fails.
    CStatus status = CreatePath(to);
    if (!status.IsOK())
        return status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring target = FullPath(to);
    DWORD code = connection->MoveFile(FullPath(from), target);
    if (code != ERROR_SUCCESS)
        return OS_ERROR_OBJ(code, target.c_str());
    return CStatus();
}

CStatus CCIFSClient::DeleteFileW(const std::wstring& path)
{
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring full = FullPath(path);
    DWORD code = connection->DeleteFile(full);
    // Deleting a file that is already gone counts as success, so a repeated delete succeeds.
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
        return OS_ERROR_OBJ(code, full.c_str());
    return CStatus();
}

CStatus CCIFSClient::ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                              TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                              CTransaction::COperation* operation)
{
    (void)size;
    // The worker's Download reads these members, so they must be set before HandOver.
    m_remotePath = FullPath(remote);
    m_localPath = local;
    return m_worker.HandOver(true, progress, completion, operation);
}

CStatus CCIFSClient::WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                               TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                               CTransaction::COperation* operation)
{
    (void)size;
    // A failure to make the target's folders is returned at once, before any transfer is handed
    // over.
    CStatus status = CreatePath(remote);
    if (!status.IsOK())
        return status;
    m_remotePath = FullPath(remote);
    m_localPath = local;
    return m_worker.HandOver(false, progress, completion, operation);
}

CStatus CCIFSClient::Download(bool& stopped, bool& exitSeen)
{
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    CSmbCopySource source(connection);
    return m_worker.Download(*this, m_remotePath, m_localPath, source, stopped, exitSeen);
}

CStatus CCIFSClient::Upload(bool& stopped)
{
    // Reset first so the early returns below do not leave the caller's old value.
    stopped = false;
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    // Shared for reading and deleting so others can still read or remove the local file during the
    // upload; the handle is closed whatever UploadToShare returns.
    HANDLE source = CreateFileW(m_localPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (source == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR_OBJ(m_localPath.c_str());
    status = UploadToShare(THIS_MODULE, *connection, source, m_remotePath, m_worker, stopped);
    ::CloseHandle(source);
    return status;
}

CStatus CCIFSClient::StopTransfer()
{
    return m_worker.StopTransfer();
}

CStatus CCIFSClient::Suspend()
{
    return m_worker.Suspend();
}

CStatus CCIFSClient::Resume()
{
    return m_worker.Resume();
}

CStatus CCIFSClient::StopWorker()
{
    // Hashing is stopped before the worker, and its status is what this returns.
    CStatus status = CFileHash::Stop();
    m_worker.Stop();
    return status;
}

CStatus CCIFSClient::Disconnect()
{
    if (!m_shareName.empty())
    {
        // When the cancel fails the share stays held and the worker keeps running; the destructor
        // still stops the worker later.
        CStatus status = Registry().CancelConnection(m_shareKey);
        if (!status.IsOK())
            return status;
        m_shareName.clear();
        m_shareKey = CShareKey();
    }
    return StopWorker();
}
