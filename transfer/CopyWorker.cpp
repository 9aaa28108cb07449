// The worker thread of the SMB and local clients, and their upload to a share.
#include "transfer/CopyWorker.h"

#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "transfer/LocalPaths.h"

CTransferWorker::CTransferWorker(const char* module, Copy copy) : m_module(module), m_copy(std::move(copy)) {}

CTransferWorker::~CTransferWorker()
{
    Stop();
}

CStatus CTransferWorker::Start()
{
    if (m_thread.Joinable())
        return CStatus();
    m_downloadEvent = std::make_unique<CEvent>(false, false);
    m_uploadEvent = std::make_unique<CEvent>(false, false);
    m_runEvent = std::make_unique<CEvent>(true, true);
    m_stopEvent = std::make_unique<CEvent>(false, false);
    m_doneEvent = std::make_unique<CEvent>(true, false);
    m_exitEvent = std::make_unique<CEvent>(false, false);
    m_exitRequested = false;
    m_abortEvent.Reset();
    if (!m_thread.Start([this] { Body(); }))
    {
        m_exitEvent.reset();
        return CErrorNumber::OsError(m_module, __LINE__, ERROR_NOT_ENOUGH_MEMORY);
    }
    return CStatus();
}

void CTransferWorker::Stop()
{
    if (m_thread.Joinable())
    {
        // The exit event first: whoever sees the flag can rely on the event being set.
        m_exitEvent->Set();
        m_exitRequested = true;
        m_abortEvent.Set();
        m_thread.Join();
    }
    m_exitEvent.reset();
    m_downloadEvent.reset();
    m_uploadEvent.reset();
    m_runEvent.reset();
    m_doneEvent.reset();
    m_stopEvent.reset();
}

CStatus CTransferWorker::HandOver(bool download, TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                                  CTransaction::COperation* operation)
{
    CEvent* start = download ? m_downloadEvent.get() : m_uploadEvent.get();
    if (!start || !m_doneEvent || !m_thread.Joinable())
        return CErrorNumber::OsError(m_module, __LINE__, ERROR_INVALID_HANDLE);
    // Every transfer starts clear.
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

DWORD CTransferWorker::UploadProgress(ULONGLONG, ULONGLONG transferred, ULONGLONG, ULONGLONG, DWORD, DWORD, HANDLE,
                                      HANDLE, void* data)
{
    auto* worker = static_cast<CTransferWorker*>(data);
    if (worker->m_progress && transferred > worker->m_transferred)
    {
        worker->m_progress(worker->m_operation, (DWORD)(transferred - worker->m_transferred), 0);
        worker->m_transferred = transferred;
    }
    // Paused while suspended, until resumed, stopped or the worker is told to exit.
    if (!worker->m_runEvent->IsSet())
        CEvent::WaitAny({worker->m_runEvent.get(), &worker->m_abortEvent});
    return worker->m_exitRequested.load() ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

void CTransferWorker::Body()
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
            status = CErrorNumber::OsError(m_module, __LINE__, which);
            break;
        }
        bool stopped = false;
        CStatus result = m_copy(which == WAIT_OBJECT_0, stopped, exitSeen);
        if (m_exitRequested.load())
            exitSeen = true;
        m_doneEvent->Set();
        // A copy ended by a stop or the exit is not a completed transfer.
        if (stopped && (result.IsOK() || exitSeen))
            result = CErrorNumber::OsError(m_module, __LINE__, ERROR_OPERATION_ABORTED);
        if (result.IsOK() && m_progress)
            m_progress(m_operation, 0, 1);
        TRANSFER_COMPLETION completion = m_completion.exchange(nullptr);
        if (completion)
            status = completion(m_operation, result);
    }
    TRANSFER_COMPLETION completion = m_completion.exchange(nullptr);
    if (completion)
    {
        if (status.IsOK())
            status = CErrorNumber::OsError(m_module, __LINE__, ERROR_OPERATION_ABORTED);
        completion(m_operation, status).Ignored();
    }
}

CStatus CTransferWorker::StopTransfer()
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

CStatus CTransferWorker::Suspend()
{
    if (m_runEvent)
        m_runEvent->Reset();
    return CStatus();
}

CStatus CTransferWorker::Resume()
{
    if (m_runEvent)
        m_runEvent->Set();
    return CStatus();
}

CStatus UploadToShare(const char* module, CSmbConnection& connection, HANDLE source, const std::wstring& target,
                      CTransferWorker& worker, bool& stopped)
{
    stopped = false;
    std::unique_ptr<CSmbConnection::File> file;
    DWORD code = connection.CreateNew(target, file);
    if (code != ERROR_SUCCESS)
        return CErrorNumber::OsError(module, __LINE__, code, target.c_str());
    ULONGLONG size = 0;
    GetFileSizeEx(source, &size);
    worker.BeginUpload();
    BOOL ok = CopyDataWithProgress(
        [&](void* buffer, DWORD bytes, DWORD* read) { return ::ReadFile(source, buffer, bytes, read); },
        [&](const void* buffer, DWORD bytes) -> BOOL {
            DWORD failed = file->Write(buffer, bytes);
            if (failed != ERROR_SUCCESS)
                SetLastError(failed);
            return failed == ERROR_SUCCESS;
        },
        size, CTransferWorker::UploadProgress, &worker, worker.CancelFlag());
    code = ok ? ERROR_SUCCESS : GetLastError();
    DWORD closed = file->Close();
    if (ok && closed != ERROR_SUCCESS)
    {
        ok = FALSE;
        code = closed;
    }
    if (ok)
        return CStatus();
    stopped = code == ERROR_REQUEST_ABORTED;
    // No partial file stays behind (only the one this upload created).
    connection.DeleteFile(target);
    return CErrorNumber::OsError(module, __LINE__, code, target.c_str());
}

DWORD ReplaceOnShare(CSmbConnection& connection, const std::wstring& working, const std::wstring& target)
{
    DWORD attributes = 0;
    DWORD code = connection.Attributes(target, attributes);
    std::wstring aside;
    if (code == ERROR_SUCCESS)
    {
        aside = AsideName(target);
        code = connection.MoveFile(target, aside);
        if (code != ERROR_SUCCESS)
            return code;
    }
    else if (code != ERROR_FILE_NOT_FOUND)
        return code;
    code = connection.MoveFile(working, target);
    if (code != ERROR_SUCCESS)
    {
        if (!aside.empty())
            connection.MoveFile(aside, target);
        return code;
    }
    if (!aside.empty())
        connection.DeleteFile(aside);
    return ERROR_SUCCESS;
}

CStatus CheckShareMoveSource(const char* module, CSmbConnection& connection, const std::wstring& full, bool prepare,
                             std::unique_ptr<CSmbConnection::File>* held)
{
    std::unique_ptr<CSmbConnection::File> file;
    DWORD code = connection.OpenRead(full, file);
    if (code == ERROR_ACCESS_DENIED)
        return CErrorGenMessage(module, __LINE__)(EVT_MOVE_SOURCE_NOT_DELETABLE, full);
    if (code != ERROR_SUCCESS)
        return CErrorNumber::OsError(module, __LINE__, code, full.c_str());
    DWORD attributes = 0;
    code = connection.Attributes(full, attributes);
    if (code != ERROR_SUCCESS)
        return CErrorNumber::OsError(module, __LINE__, code, full.c_str());
    if (attributes & FILE_ATTRIBUTE_READONLY)
    {
        if (prepare)
            return CErrorNumber::OsError(module, __LINE__, ERROR_ACCESS_DENIED, full.c_str());
        return CErrorGenMessage(module, __LINE__)(EVT_MOVE_SOURCE_READ_ONLY, full);
    }
    if (held)
        *held = std::move(file);
    return CStatus();
}

CStatus CreateShareFolders(const char* module, CSmbConnection& connection, const std::wstring& full)
{
    std::wstring server, share, rest;
    if (!SplitUncPath(full, server, share, rest))
        return CErrorNumber::OsError(module, __LINE__, ERROR_BAD_NETPATH, full.c_str());
    // The share, then each folder; the last piece is the file.
    std::wstring prefix = L"\\\\" + server + L"\\" + share;
    size_t start = 0;
    for (bool first = true;; first = false)
    {
        DWORD attributes = 0;
        DWORD code = connection.Attributes(prefix, attributes);
        if (code == ERROR_FILE_NOT_FOUND && !first)
        {
            code = connection.CreateDirectory(prefix);
            if (code != ERROR_SUCCESS)
                return CErrorNumber::OsError(module, __LINE__, code, prefix.c_str());
        }
        else if (code != ERROR_SUCCESS)
            return CErrorNumber::OsError(module, __LINE__, code, prefix.c_str());
        else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return CErrorGenMessage(module, __LINE__)(EVT_PATH_COMPONENT_IS_FILE, full);
        size_t end = rest.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            return CStatus();
        std::wstring piece = rest.substr(start, end - start);
        start = end + 1;
        if (!piece.empty())
            prefix += L"\\" + piece;
    }
}

CStatus ReadOptionalSetting(CXMLNode& settings, const char* name, std::wstring& value)
{
    if (!settings.ParameterExists(name))
        return CStatus();
    return settings.GetParameter(name, value);
}

CStatus ReadPathSetting(CXMLNode& settings, const char* name, std::wstring& value)
{
    if (!settings.ParameterExists(name))
        return CStatus();
    CStatus status = settings.GetParameter(name, value);
    for (wchar_t& c : value)
        if (c == L'/')
            c = L'\\';
    return status;
}
