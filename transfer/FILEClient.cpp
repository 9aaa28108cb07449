// The local and UNC path client: file calls under the configured logon, and the worker thread
// that runs one download or upload at a time.
#include "transfer/FILEClient.h"

#include "core/ArchiveJournal.h"
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerConnections.h"

// Module tag handed to the worker and to the share helpers (CreateShareFolders, UploadToShare),
// which use it to name this client in what they report.
static const char THIS_MODULE[] = "FILEClient";

namespace
{
// The download's source, opened on the worker under the client's logon and below its drive's
// folder (no link followed); reads then use the handle from any thread.
class CConfinedSource : public CCopySource
{
public:
    // The token is not owned: the client's m_token holds it and closes it. A null token makes Open
    // run as the process, with no impersonation.
    explicit CConfinedSource(HTOKEN token) : m_token(token) {}
    ~CConfinedSource() override { Close().Ignored(); }
    CStatus Open(const std::wstring& path, ULONGLONG& size) override
    {
        // Kept before any check so that every error from Open, ReadAt and Close names the same
        // path.
        m_path = path;
        if (!IsDriveOrUncPath(path))
            return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, path.c_str());
        // Impersonation covers only the open. Reads on the returned handle need no logon, so they
        // can run on any thread.
        if (m_token && !ImpersonateLoggedOnUser(m_token))
            return LAST_OS_ERROR();
        // Opened for overlapped I/O, so each read names its own offset (see ReadAt) rather than
        // relying on a shared file position.
        HANDLE file = CreateFileConfined(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN);
        // An open failure takes precedence. A revert failure is reported only when the open itself
        // succeeded, and then the new handle is closed below rather than kept while the thread may
        // still be impersonating.
        DWORD code = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (m_token && !RevertToSelf() && code == ERROR_SUCCESS)
            code = GetLastError();
        if (code != ERROR_SUCCESS)
        {
            if (file != INVALID_HANDLE_VALUE)
                ::CloseHandle(file);
            return OS_ERROR_OBJ(code, path.c_str());
        }
        // A failure of GetFileInformationByHandle is reported as access denied too, not with its
        // own code.
        BY_HANDLE_FILE_INFORMATION info;
        // Only a regular file is a source: a folder, device or pipe is refused.
        if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            ::CloseHandle(file);
            return OS_ERROR_OBJ(ERROR_ACCESS_DENIED, path.c_str());
        }
        // Joins the two 32-bit halves: high 1 and low 16 give 4294967296 + 16 = 4294967312 bytes.
        size = (ULONGLONG(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        // Stored only after every check has passed, so Close after a failed Open finds
        // INVALID_HANDLE_VALUE and does nothing.
        m_file = file;
        return CStatus();
    }
    CStatus ReadAt(void* buffer, DWORD bytes, ULONGLONG offset, DWORD& read) override
    {
        // Zeroed first so that a failed read reports no bytes to the caller.
        read = 0;
        if (!ReadFileAt(m_file, buffer, bytes, offset, &read))
            return LAST_OS_ERROR_OBJ(m_path.c_str());
        return CStatus();
    }
    HANDLE PlatformFile() const override { return m_file; }
    // Can be called more than once: the handle is marked closed even when CloseHandle fails, so a
    // later call (the destructor's) returns OK.
    CStatus Close() override
    {
        if (m_file == INVALID_HANDLE_VALUE)
            return CStatus();
        BOOL ok = ::CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
        return ok ? CStatus() : LAST_OS_ERROR_OBJ(m_path.c_str());
    }

private:
    HTOKEN m_token;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::wstring m_path;
};

}  // namespace

// Counts logon attempts made by every client in the process. It is incremented before LogonUserW,
// so failed logons count too; it is atomic because clients run on several threads.
std::atomic<ULONGLONG> CFILEClient::s_logons{0};

// The worker calls back with the direction it was handed. An upload never sets exitSeen.
CFILEClient::CFILEClient(CTransaction* transaction)
    : m_transaction(transaction),
      m_worker(THIS_MODULE, [this](bool download, bool& stopped, bool& exitSeen) {
          return download ? Download(stopped, exitSeen) : Upload(stopped);
      })
{
}

// Teardown returns at its first failure (a failed hash stop skips everything after it), so its
// later steps are repeated here. ReleaseUnc does nothing when no share key is held.
CFILEClient::~CFILEClient()
{
    // A failed teardown still leaves no thread behind: the worker is joined first.
    Teardown().Ignored();
    m_worker.Stop();
    m_token.reset();
    ReleaseUnc().Ignored();
}

// Copies configuration only. The share connection, the job folders and the transfer paths are not
// copied, so the new client makes its own UNC connection on first use.
CStatus CFILEClient::Initialise(const CFILEClient& client)
{
    m_configured = client.m_configured;
    m_effective = client.m_effective;
    m_itemKind = client.m_itemKind;
    m_itemID = client.m_itemID;
    // The transaction's logon is for these very credentials: a logon per file would take PAM's
    // time (a password hash, one logon at a time in the process) on every file of the job.
    m_token = client.m_token;
    return CStatus();
}

// Each step runs only while the previous one succeeded. Failures of GetName and GetParameter are
// ignored, and without an "ID" parameter m_itemID keeps its earlier value.
CStatus CFILEClient::Initialise(CXMLNode& settings)
{
    CStatus status = ReadCredentials(settings, m_configured);
    if (status.IsOK())
        m_effective = m_configured;
    if (status.IsOK())
        settings.GetName(m_itemKind).Ignored();
    if (status.IsOK() && settings.ParameterExists("ID"))
        settings.GetParameter("ID", m_itemID).Ignored();
    return status;
}

std::wstring CFILEClient::FullPath(const std::wstring& path) const
{
    return FullPathOf(m_effective, path);
}

// Example: with Protocol empty, Port L"X" and path L"a.txt", the result is L"X\\a.txt". With
// Protocol and Port both empty, the path is returned unchanged.
std::wstring CFILEClient::FullPathOf(const CConnectionParams& effective, const std::wstring& path)
{
    // The family serves "file": a request without a protocol is taken as one too.
    std::wstring prefix = effective.Protocol.empty() ? std::wstring() : effective.GetServerName();
    if (!effective.Port.empty())
        prefix += effective.Port + L"\\";
    return prefix + path;
}

CStatus CFILEClient::LogOn()
{
    // With no user, calls run as the process and no token is made. A token already held (for
    // instance one shared by Initialise) is reused, so no second logon happens.
    if (m_effective.User.empty() || m_token)
        return CStatus();
    std::wstring domain, user = m_effective.User;
    size_t slash = user.find(L'\\');
    if (slash != std::wstring::npos)
    {
        domain = user.substr(0, slash);
        user = user.substr(slash + 1);
    }
    HTOKEN token = nullptr;
    s_logons++;
    if (!LogonUserW(user.c_str(), domain.c_str(), m_effective.Password.c_str(), LOGON32_LOGON_NETWORK,
                    LOGON32_PROVIDER_DEFAULT, &token))
        return LAST_OS_ERROR();
    // The deleter runs once, when the last client or operation sharing the token drops it.
    m_token = std::shared_ptr<TavLogonToken>(token, [](HTOKEN made) { CloseToken(made); });
    return CStatus();
}

// Caches one share connection per client. A path on the same server and share with the same
// credentials reuses it; a path on another share releases the old one before registering the new
// one.
CStatus CFILEClient::UncConnection(const std::wstring& path, std::shared_ptr<CSmbConnection>& connection)
{
    std::wstring server, share, rest;
    if (!SplitUncPath(path, server, share, rest))
        return OS_ERROR_OBJ(ERROR_BAD_NETPATH, path.c_str());
    // The process's share connections, shared only with callers of the same credentials.
    CServerConnections& registry = CServerConnections::Instance();
    CShareKey key = registry.Key(L"\\\\" + server + L"\\" + share, m_effective.User, m_effective.Password);
    // Also taken when an earlier AddConnection succeeded but no connection came back (m_unc still
    // null), so the next call tries again.
    if (!m_unc || !(key == m_uncKey))
    {
        CStatus status = ReleaseUnc();
        if (status.IsOK())
            status = registry.AddConnection(key, m_effective.Password);
        if (!status.IsOK())
            return status;
        m_uncKey = key;
        m_unc = registry.Connection(key);
        if (!m_unc)
            return OS_ERROR_OBJ(ERROR_BAD_NETPATH, key.share.c_str());
    }
    connection = m_unc;
    return CStatus();
}

CStatus CFILEClient::ReleaseUnc()
{
    if (m_uncKey.Empty())
        return CStatus();
    // The client's pointer is dropped before the registry is asked to cancel the connection. The
    // key is cleared even when the cancel fails, so a second release does nothing.
    m_unc.reset();
    CStatus status = CServerConnections::Instance().CancelConnection(m_uncKey);
    m_uncKey = CShareKey();
    return status;
}

// Returns a code rather than a status. A logon, impersonation or share-connection failure comes
// back as its error code, and the lambda always reports OK so that the file call's own code
// travels in code.
DWORD CFILEClient::PathAttributes(const std::wstring& path, DWORD& attributes, ULONGLONG* size, FILETIME* written)
{
    attributes = INVALID_FILE_ATTRIBUTES;
    if (IsUnc(path))
    {
        std::shared_ptr<CSmbConnection> connection;
        CStatus status = UncConnection(path, connection);
        if (!status.IsOK())
            return status.ErrorCode();
        return connection->Attributes(path, attributes, size, written);
    }
    DWORD code = ERROR_SUCCESS;
    CStatus status = Impersonated([&]() -> CStatus {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExConfined(path, &data))
            code = GetLastError();
        else
        {
            attributes = data.dwFileAttributes;
            if (size)
                *size = (ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            if (written)
                *written = data.ftLastWriteTime;
        }
        return CStatus();
    });
    return status.IsOK() ? code : status.ErrorCode();
}

// A share goes through ReplaceOnShare, which works in several steps. A local path needs only one
// rename with MOVEFILE_REPLACE_EXISTING.
DWORD CFILEClient::ReplaceFile(const std::wstring& working, const std::wstring& target, std::wstring* leftAside,
                               const std::wstring& aside)
{
    if (IsUnc(target))
    {
        std::shared_ptr<CSmbConnection> connection;
        CStatus status = UncConnection(target, connection);
        if (!status.IsOK())
            return status.ErrorCode();
        return ReplaceOnShare(*connection, working, target, leftAside, aside);
    }
    // One rename replaces the old file: the name is never without a file.
    RunReplaceSeam(target);
    RunJobStepSeam(L"rename", target);
    DWORD code = ERROR_SUCCESS;
    CStatus status = Impersonated([&]() -> CStatus {
        if (!MoveFileConfined(working, target, MOVEFILE_REPLACE_EXISTING))
            code = GetLastError();
        return CStatus();
    });
    return status.IsOK() ? code : status.ErrorCode();
}

std::vector<std::wstring> CFILEClient::FoldersOf(const std::wstring& path)
{
    if (IsUnc(path))
        return ShareFoldersOf(path);
    std::vector<std::wstring> folders;
    std::wstring root, relative;
    if (!SplitConfined(path, root, relative))
        return folders;
    const std::vector<std::wstring> pieces = PathPieces(relative);
    std::wstring prefix = root;
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
    {
        prefix += (i == 0 ? L"" : L"\\") + pieces[i];
        folders.push_back(prefix);
    }
    return folders;
}

// The local call runs under impersonation. Its failure code is returned, not thrown into a status.
DWORD CFILEClient::RemoveFolder(const std::wstring& path)
{
    if (IsUnc(path))
    {
        std::shared_ptr<CSmbConnection> connection;
        CStatus status = UncConnection(path, connection);
        if (!status.IsOK())
            return status.ErrorCode();
        return connection->RemoveDirectory(path);
    }
    DWORD code = ERROR_SUCCESS;
    CStatus status = Impersonated([&]() -> CStatus {
        if (!RemoveDirectoryConfined(path))
            code = GetLastError();
        return CStatus();
    });
    return status.IsOK() ? code : status.ErrorCode();
}

// A missing file or folder is not an error: exists stays false and the status is OK. Any existing
// entry, a folder included, counts as existing.
CStatus CFILEClient::FileStatus(const std::wstring& path, bool& exists)
{
    exists = false;
    if (!IsDriveOrUncPath(path))
        return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, path.c_str());
    if (IsUnc(path))
    {
        DWORD attributes = 0;
        DWORD code = PathAttributes(path, attributes);
        if (code == ERROR_SUCCESS)
            exists = true;
        else if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return OS_ERROR_OBJ(code, path.c_str());
        return CStatus();
    }
    return Impersonated([&]() -> CStatus {
        if (GetFileAttributesConfined(path) != INVALID_FILE_ATTRIBUTES)
        {
            exists = true;
            return CStatus();
        }
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return CStatus();
        return OS_ERROR_OBJ(code, path.c_str());
    });
}

CStatus CFILEClient::FileIdentity(const std::wstring& path, bool& exists, ULONGLONG& size, FILETIME& written)
{
    // All outputs are reset first, so a missing file reports zero size and a zero time.
    exists = false;
    size = 0;
    written = FILETIME{};
    if (!IsDriveOrUncPath(path))
        return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, path.c_str());
    DWORD attributes = 0;
    DWORD code = PathAttributes(path, attributes, &size, &written);
    if (code == ERROR_SUCCESS)
        exists = true;
    else if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        return OS_ERROR_OBJ(code, path.c_str());
    // A folder or a link is never a file a job made.
    if (exists && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        written = FILETIME{};
    return CStatus();
}

// Unlike the bool overload, a missing file here is an error. On a share, the size is whatever the
// connection reports.
CStatus CFILEClient::FileStatus(const std::wstring& path, ULONGLONG& size)
{
    size = 0;
    if (!IsDriveOrUncPath(path))
        return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, path.c_str());
    if (IsUnc(path))
    {
        DWORD attributes = 0;
        DWORD code = PathAttributes(path, attributes, &size);
        return code == ERROR_SUCCESS ? CStatus() : OS_ERROR(code);
    }
    return Impersonated([&]() -> CStatus {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExConfined(path, &data))
            return LAST_OS_ERROR_OBJ(path.c_str());
        // A link is never followed, so it has no size of a file to give.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return OS_ERROR_OBJ(ERROR_ACCESS_DENIED, path.c_str());
        size = (ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        return CStatus();
    });
}

CStatus CFILEClient::CreatePath(const std::wstring& path)
{
    if (!IsDriveOrUncPath(path))
        return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, path.c_str());
    if (IsUnc(path))
    {
        std::shared_ptr<CSmbConnection> connection;
        CStatus status = UncConnection(path, connection);
        if (!status.IsOK())
            return status;
        // On a share, the callback records each folder the share helper makes, in the same way as
        // the local loop below does.
        return CreateShareFolders(THIS_MODULE, *connection, path, nullptr, [this](const std::wstring& folder) {
            if (m_jobFolders)
                m_jobFolders->Made(folder);
            if (m_folderMade)
                m_folderMade(folder);
        });
    }
    return Impersonated([&]() -> CStatus {
        std::wstring root, relative;
        if (!SplitConfined(path, root, relative))
            return LAST_OS_ERROR_OBJ(path.c_str());
        // The drive's folder, then each folder below it; the last piece is the file.
        std::vector<std::wstring> pieces = PathPieces(relative);
        std::wstring prefix = root;
        for (size_t i = 0; i + 1 < pieces.size(); ++i)
        {
            prefix += (i == 0 ? L"" : L"\\") + pieces[i];
            // Each piece is probed, and only ERROR_FILE_NOT_FOUND leads to making it. Any other
            // probe error fails with the folder's path.
            DWORD attributes = GetFileAttributesConfined(prefix);
            if (attributes == INVALID_FILE_ATTRIBUTES)
            {
                DWORD code = GetLastError();
                if (code != ERROR_FILE_NOT_FOUND)
                    return OS_ERROR_OBJ(code, prefix.c_str());
                // Another transfer of the job may make the same folder meanwhile (it is that one's).
                if (CreateDirectoryConfined(prefix))
                {
                    // Recorded before the next folder is tried, so a later failure still leaves
                    // every folder made so far on the job's list.
                    if (m_jobFolders)
                        m_jobFolders->Made(prefix);
                    if (m_folderMade)
                        m_folderMade(prefix);
                }
                else
                {
                    // Losing a race is accepted only if the entry now at that path is a real
                    // folder and not a link. Such a folder is not recorded, since this call did
                    // not make it.
                    DWORD failed = GetLastError();
                    DWORD now = GetFileAttributesConfined(prefix);
                    if (failed != ERROR_ALREADY_EXISTS || now == INVALID_FILE_ATTRIBUTES ||
                        (now & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != FILE_ATTRIBUTE_DIRECTORY)
                        return OS_ERROR_OBJ(failed, prefix.c_str());
                }
            }
            else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            {
                // A file, or a link (never followed), in the way.
                return MESSAGE_ERROR(EVT_PATH_COMPONENT_IS_FILE, path);
            }
        }
        return CStatus();
    });
}

CStatus CFILEClient::RenameFile(const std::wstring& from, const std::wstring& to)
{
    // The folders on the way to the target are made first. The move itself uses flags 0, so an
    // existing target makes it fail.
    CStatus status = CreatePath(to);
    if (!status.IsOK())
        return status;
    std::wstring source = FullPath(from), target = FullPath(to);
    if (!IsDriveOrUncPath(source) || !IsDriveOrUncPath(target))
        return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, target.c_str());
    if (IsUnc(target))
    {
        std::shared_ptr<CSmbConnection> connection;
        status = UncConnection(target, connection);
        // code is consulted only when the connection was obtained, so a connection failure returns
        // its own status.
        DWORD code = status.IsOK() ? connection->MoveFile(source, target) : ERROR_SUCCESS;
        return status.IsOK() && code != ERROR_SUCCESS ? OS_ERROR_OBJ(code, target.c_str()) : status;
    }
    return Impersonated([&]() -> CStatus {
        if (!MoveFileConfined(source, target, 0))
            return LAST_OS_ERROR_OBJ(target.c_str());
        return CStatus();
    });
}

CStatus CFILEClient::DeleteFileW(const std::wstring& path)
{
    if (!IsDriveOrUncPath(path))
        return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, path.c_str());
    if (IsUnc(path))
    {
        std::shared_ptr<CSmbConnection> connection;
        CStatus status = UncConnection(path, connection);
        if (!status.IsOK())
            return status;
        DWORD code = connection->DeleteFile(path);
        if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
            return OS_ERROR_OBJ(code, path.c_str());
        return CStatus();
    }
    return Impersonated([&]() -> CStatus {
        // Deleting a file that is already gone counts as success, on either kind of path.
        if (!DeleteFileConfined(path) && GetLastError() != ERROR_FILE_NOT_FOUND)
            return LAST_OS_ERROR_OBJ(path.c_str());
        return CStatus();
    });
}

// The paths are stored in members that the worker thread reads, so only one transfer can be handed
// over at a time.
CStatus CFILEClient::HandOver(bool download, const std::wstring& remote, const std::wstring& local,
                              TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                              CTransaction::COperation* operation)
{
    std::wstring full = FullPath(remote);
    if (!IsDriveOrUncPath(full))
        return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, full.c_str());
    m_serverPath = full;
    m_localPath = local;
    return m_worker.HandOver(download, progress, completion, operation);
}

CStatus CFILEClient::ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                              TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                              CTransaction::COperation* operation)
{
    (void)size;
    // The size argument is not used by this client.
    return HandOver(true, remote, local, progress, completion, operation);
}

CStatus CFILEClient::WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                               TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                               CTransaction::COperation* operation)
{
    (void)size;
    // Folders on the way to the target are made on the caller's thread before the worker starts
    // writing.
    CStatus status = CreatePath(FullPath(remote));
    if (!status.IsOK())
        return status;
    return HandOver(false, remote, local, progress, completion, operation);
}

CStatus CFILEClient::StartWorker(bool logOn)
{
    // With logOn false, no logon is made here. Impersonated still logs on later when a user is set
    // and no token is held yet.
    CStatus status = logOn ? LogOn() : CStatus();
    if (!status.IsOK())
        return status;
    return m_worker.Start();
}

// A share source uses the share connection and needs no token. A local source gets the raw token,
// which may be null, and then opens the file as the process.
CStatus CFILEClient::Download(bool& stopped, bool& exitSeen)
{
    std::unique_ptr<CCopySource> source;
    if (IsUnc(m_serverPath))
    {
        std::shared_ptr<CSmbConnection> connection;
        CStatus status = UncConnection(m_serverPath, connection);
        if (!status.IsOK())
            return status;
        source = std::make_unique<CSmbCopySource>(connection);
    }
    else
        source = std::make_unique<CConfinedSource>(m_token.get());
    // The archive file is written as the service: its control calls are the archive's.
    return m_worker.Download(*this, m_serverPath, m_localPath, *source, stopped, exitSeen);
}

CStatus CFILEClient::Upload(bool& stopped)
{
    stopped = false;
    // The archived file is read as the service; the media server's file is made as the user.
    HANDLE source = CreateFileW(m_localPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (source == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR_OBJ(m_localPath.c_str());
    if (IsUnc(m_serverPath))
    {
        std::shared_ptr<CSmbConnection> connection;
        CStatus status = UncConnection(m_serverPath, connection);
        if (status.IsOK())
            status = UploadToShare(THIS_MODULE, *connection, source, m_serverPath, m_worker, stopped);
        ::CloseHandle(source);
        return status;
    }
    HANDLE target = INVALID_HANDLE_VALUE;
    CStatus status = Impersonated([&]() -> CStatus {
        // CREATE_NEW fails when the target already exists, so an existing file is never
        // overwritten, and only a file made by this call is deleted below.
        target = CreateFileConfined(m_serverPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL);
        if (target == INVALID_HANDLE_VALUE)
            return LAST_OS_ERROR_OBJ(m_serverPath.c_str());
        return CStatus();
    });
    if (!status.IsOK())
    {
        ::CloseHandle(source);
        return status;
    }
    // Called before the copy starts. Progress comes back through CTransferWorker::UploadProgress,
    // and the worker's cancel flag can stop the copy between chunks.
    m_worker.BeginUpload();
    BOOL ok = CopyFileHandles(source, target, CTransferWorker::UploadProgress, &m_worker, m_worker.CancelFlag());
    DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    // A failed close of the target turns a successful copy into a failure carrying the close's
    // code.
    if (!::CloseHandle(target) && ok)
    {
        ok = FALSE;
        code = GetLastError();
    }
    ::CloseHandle(source);
    if (ok)
        return CStatus();
    // ERROR_REQUEST_ABORTED comes from a cancelled copy, and the worker reads stopped to tell a
    // stop apart from a failure.
    stopped = code == ERROR_REQUEST_ABORTED;
    // No partial file stays behind (only the one this upload created).
    Impersonated([&]() -> CStatus {
        DeleteFileConfined(m_serverPath);
        return CStatus();
    }).Ignored();
    return OS_ERROR_OBJ(code, m_serverPath.c_str());
}

// StopTransfer, Suspend and Resume only forward to the worker, which owns the thread and the
// transfer in flight.
CStatus CFILEClient::StopTransfer()
{
    return m_worker.StopTransfer();
}

CStatus CFILEClient::Suspend()
{
    return m_worker.Suspend();
}

CStatus CFILEClient::Resume()
{
    return m_worker.Resume();
}

CStatus CFILEClient::Teardown()
{
    // On a failed hash stop, the call returns before the worker is stopped; the destructor repeats
    // the remaining steps.
    CStatus status = CFileHash::Stop();
    if (!status.IsOK())
        return status;
    // The worker is stopped before the token and the share connection are released, so a transfer
    // still running never loses its logon or connection.
    m_worker.Stop();
    m_token.reset();
    return ReleaseUnc();
}
