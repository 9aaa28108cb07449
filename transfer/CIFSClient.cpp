// The SMB share client: share connections through the process's registry, file calls through the
// share's connection, and the worker thread that runs one download or upload at a time.
#include "transfer/CIFSClient.h"

#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerConnections.h"
#include "transfer/SmbShare.h"

static const char THIS_MODULE[] = "CIFSClient";

namespace
{
CStatus ReadSetting(CXMLNode& settings, const char* name, std::wstring& value)
{
    if (!settings.ParameterExists(name))
        return CStatus();
    return settings.GetParameter(name, value);
}

}  // namespace

CCIFSClient::CCIFSClient(CTransaction* transaction) : m_transaction(transaction) {}

CCIFSClient::~CCIFSClient()
{
    // No worker outlives its client, whatever Disconnect answered.
    StopWorker().Ignored();
    if (!m_shareName.empty())
        Registry().CancelConnection(m_shareName).Ignored();
}

CServerConnections& CCIFSClient::Registry()
{
    return m_registry ? *m_registry : CServerConnections::Instance();
}

CStatus CCIFSClient::Initialise(const CCIFSClient& client)
{
    m_configured = client.m_configured;
    m_effective = client.m_effective;
    m_registry = client.m_registry;
    return CStatus();
}

CStatus CCIFSClient::Initialise(CXMLNode& settings)
{
    CStatus status = ReadSetting(settings, "Server", m_configured.Server);
    if (status.IsOK())
        status = ReadSetting(settings, "Share", m_configured.Port);
    if (status.IsOK())
        status = ReadSetting(settings, "User", m_configured.User);
    if (status.IsOK())
        status = ReadSetting(settings, "Password", m_configured.Password);
    if (status.IsOK())
        m_effective = m_configured;
    return status;
}

std::wstring CCIFSClient::FullPath(const std::wstring& path) const
{
    std::wstring full = m_effective.GetServerName();
    if (!m_effective.Port.empty())
        full += m_effective.Port + L"\\";
    return full + path;
}

CStatus CCIFSClient::Connect(const CConnectionParams& params, const std::wstring& path, bool startWorker)
{
    if (m_shareName.empty())
    {
        // params may be this client's own effective parameters.
        CConnectionParams given = params;
        m_effective = m_configured;
        m_effective.Overwrite(given);
        std::wstring share = m_effective.Port;
        if (share.empty())
        {
            size_t cut = path.find_first_of(L"\\/");
            if (cut != std::wstring::npos)
                share = path.substr(0, cut);
        }
        std::wstring name = L"\\\\" + m_effective.Server + L"\\" + share;
        for (wchar_t& c : name)
            if (c == L'/')
                c = L'\\';
        CStatus status = Registry().AddConnection(name, m_effective.User, m_effective.Password);
        if (!status.IsOK())
            return status;
        m_shareName = name;
    }
    if (!startWorker || m_worker.Joinable())
        return CStatus();
    m_downloadEvent = std::make_unique<CEvent>(false, false);
    m_uploadEvent = std::make_unique<CEvent>(false, false);
    m_runEvent = std::make_unique<CEvent>(true, true);
    m_stopEvent = std::make_unique<CEvent>(false, false);
    m_doneEvent = std::make_unique<CEvent>(true, false);
    m_exitEvent = std::make_unique<CEvent>(false, false);
    m_exitRequested = false;
    m_abortEvent.Reset();
    if (!m_worker.Start([this] { WorkerBody(); }))
    {
        m_exitEvent.reset();
        return OS_ERROR(ERROR_NOT_ENOUGH_MEMORY);
    }
    return CStatus();
}

std::shared_ptr<CSmbConnection> CCIFSClient::Connection(CStatus& status)
{
    std::shared_ptr<CSmbConnection> connection =
        m_shareName.empty() ? nullptr : Registry().Connection(m_shareName);
    if (!connection)
        status = OS_ERROR_OBJ(ERROR_BAD_NETPATH, m_shareName.c_str());
    return connection;
}

CStatus CCIFSClient::FileStatus(const std::wstring& path, bool& exists)
{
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

CStatus CCIFSClient::CreatePath(const std::wstring& path)
{
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    std::wstring full = FullPath(path);
    std::wstring server, share, rest;
    if (!SplitUncPath(full, server, share, rest))
        return OS_ERROR_OBJ(ERROR_BAD_NETPATH, full.c_str());
    // The share, then each folder; the last piece is the file.
    std::wstring prefix = L"\\\\" + server + L"\\" + share;
    size_t start = 0;
    bool first = true;
    for (;;)
    {
        DWORD attributes = 0;
        DWORD code = connection->Attributes(prefix, attributes);
        if (code == ERROR_FILE_NOT_FOUND && !first)
        {
            code = connection->CreateDirectory(prefix);
            if (code != ERROR_SUCCESS)
                return OS_ERROR_OBJ(code, prefix.c_str());
        }
        else if (code != ERROR_SUCCESS)
            return OS_ERROR_OBJ(code, prefix.c_str());
        else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return MESSAGE_ERROR(EVT_PATH_COMPONENT_IS_FILE, full);
        first = false;
        size_t end = rest.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            break;
        std::wstring piece = rest.substr(start, end - start);
        start = end + 1;
        if (!piece.empty())
            prefix += L"\\" + piece;
    }
    return CStatus();
}

CStatus CCIFSClient::RenameFile(const std::wstring& from, const std::wstring& to)
{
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
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
        return OS_ERROR_OBJ(code, full.c_str());
    return CStatus();
}

CStatus CCIFSClient::HandOver(CEvent* start, const std::wstring& remote, const std::wstring& local,
                              TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                              CTransaction::COperation* operation)
{
    if (!start || !m_doneEvent || !m_worker.Joinable())
        return OS_ERROR(ERROR_INVALID_HANDLE);
    // The callbacks are stored only once nothing can fail before the worker takes the transfer.
    m_remotePath = FullPath(remote);
    m_localPath = local;
    m_progress = progress;
    m_operation = operation;
    __atomic_store_n(&m_cancel, FALSE, __ATOMIC_RELEASE);
    m_stopEvent->Reset();
    m_abortEvent.Reset();
    m_doneEvent->Reset();
    m_completion.store(completion);
    start->Set();
    return CStatus();
}

CStatus CCIFSClient::ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                              TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                              CTransaction::COperation* operation)
{
    (void)size;
    return HandOver(m_downloadEvent.get(), remote, local, progress, completion, operation);
}

CStatus CCIFSClient::WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                               TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                               CTransaction::COperation* operation)
{
    (void)size;
    CStatus status = CreatePath(remote);
    if (!status.IsOK())
        return status;
    return HandOver(m_uploadEvent.get(), remote, local, progress, completion, operation);
}

CStatus CCIFSClient::Download(bool& stopped, bool& exitSeen)
{
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    CSmbCopySource source(connection);
    return OverlappedCopy(m_hashAlgorithm, m_hashValue, m_remotePath, m_localPath, m_operation, m_progress,
                          m_stopEvent.get(), m_exitEvent.get(), &exitSeen, &stopped, &source);
}

CStatus CCIFSClient::Upload(bool& stopped)
{
    stopped = false;
    CStatus status;
    auto connection = Connection(status);
    if (!connection)
        return status;
    HANDLE source = CreateFileW(m_localPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (source == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR_OBJ(m_localPath.c_str());
    ULONGLONG size = 0;
    GetFileSizeEx(source, &size);
    std::unique_ptr<CSmbConnection::File> target;
    DWORD code = connection->CreateNew(m_remotePath, target);
    if (code != ERROR_SUCCESS)
    {
        ::CloseHandle(source);
        return OS_ERROR_OBJ(code, m_remotePath.c_str());
    }
    m_transferred = 0;
    BOOL ok = CopyDataWithProgress(
        [&](void* buffer, DWORD bytes, DWORD* read) { return ::ReadFile(source, buffer, bytes, read); },
        [&](const void* buffer, DWORD bytes) -> BOOL {
            DWORD failed = target->Write(buffer, bytes);
            if (failed != ERROR_SUCCESS)
                SetLastError(failed);
            return failed == ERROR_SUCCESS;
        },
        size, UploadProgress, this, &m_cancel);
    code = ok ? ERROR_SUCCESS : GetLastError();
    DWORD closed = target->Close();
    if (ok && closed != ERROR_SUCCESS)
    {
        ok = FALSE;
        code = closed;
    }
    ::CloseHandle(source);
    if (ok)
        return CStatus();
    stopped = code == ERROR_REQUEST_ABORTED;
    connection->DeleteFile(m_remotePath);
    return OS_ERROR_OBJ(code, m_remotePath.c_str());
}

DWORD CCIFSClient::UploadProgress(ULONGLONG, ULONGLONG transferred, ULONGLONG, ULONGLONG, DWORD, DWORD, HANDLE,
                                  HANDLE, void* data)
{
    auto* client = static_cast<CCIFSClient*>(data);
    if (client->m_progress && transferred > client->m_transferred)
    {
        client->m_progress(client->m_operation, (DWORD)(transferred - client->m_transferred), 0);
        client->m_transferred = transferred;
    }
    if (!client->m_runEvent->IsSet())
        CEvent::WaitAny({client->m_runEvent.get(), &client->m_abortEvent});
    return client->m_exitRequested.load() ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

void CCIFSClient::WorkerBody()
{
    CStatus status;
    bool exitSeen = false;
    while (status.IsOK() && !exitSeen)
    {
        DWORD which = CEvent::WaitAny({m_downloadEvent.get(), m_uploadEvent.get(), m_exitEvent.get()});
        if (which == WAIT_OBJECT_0 + 2)
            break;
        if (which != WAIT_OBJECT_0 && which != WAIT_OBJECT_0 + 1)
        {
            status = OS_ERROR(which);
            break;
        }
        bool stopped = false;
        CStatus result = which == WAIT_OBJECT_0 ? Download(stopped, exitSeen) : Upload(stopped);
        if (m_exitRequested.load())
            exitSeen = true;
        m_doneEvent->Set();
        // A copy ended by a stop or the exit is not a completed transfer.
        if (stopped && (result.IsOK() || exitSeen))
            result = OS_ERROR(ERROR_OPERATION_ABORTED);
        if (result.IsOK() && m_progress)
            m_progress(m_operation, 0, 1);
        TRANSFER_COMPLETION completion = m_completion.exchange(nullptr);
        if (completion)
            status = completion(m_operation, result);
    }
    TRANSFER_COMPLETION completion = m_completion.exchange(nullptr);
    if (completion)
        completion(m_operation, status.IsOK() ? CStatus(OS_ERROR(ERROR_OPERATION_ABORTED)) : status).Ignored();
}

CStatus CCIFSClient::StopTransfer()
{
    if (!m_completion.exchange(nullptr))
        return CStatus();
    __atomic_store_n(&m_cancel, TRUE, __ATOMIC_RELEASE);
    m_abortEvent.Set();
    if (m_stopEvent)
        m_stopEvent->Set();
    if (m_doneEvent)
        m_doneEvent->Wait();
    return CStatus();
}

CStatus CCIFSClient::Suspend()
{
    if (m_runEvent)
        m_runEvent->Reset();
    return CStatus();
}

CStatus CCIFSClient::Resume()
{
    if (m_runEvent)
        m_runEvent->Set();
    return CStatus();
}

CStatus CCIFSClient::StopWorker()
{
    CStatus status = CFileHash::Stop();
    if (m_worker.Joinable())
    {
        m_exitEvent->Set();
        m_exitRequested = true;
        m_abortEvent.Set();
        m_worker.Join();
    }
    m_exitEvent.reset();
    m_downloadEvent.reset();
    m_uploadEvent.reset();
    m_runEvent.reset();
    m_doneEvent.reset();
    m_stopEvent.reset();
    return status;
}

CStatus CCIFSClient::Disconnect()
{
    if (!m_shareName.empty())
    {
        CStatus status = Registry().CancelConnection(m_shareName);
        if (!status.IsOK())
            return status;
        m_shareName.clear();
    }
    return StopWorker();
}
