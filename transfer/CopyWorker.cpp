// The transfer threads of the SMB and local clients, and their upload to a share.
#include "transfer/CopyWorker.h"

#include <vector>
#include "core/ArchiveJournal.h"
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "transfer/LocalPaths.h"

namespace
{
// Transfer threads that have ended and handed themselves over; joined by the next hand-over of
// any client, by a worker's Stop, and at the latest when the process ends (they have all run to
// their end by then, so nothing waits).
class CEndedThreads
{
public:
    // Runs at process end and joins whatever is still listed.
    ~CEndedThreads() { JoinAll(); }
    void Add(std::unique_ptr<CThread> thread)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_threads.push_back(std::move(thread));
    }
    // The list is swapped out under the lock and joined outside it. An ending transfer can still
    // Add itself meanwhile; it is then joined by the next call.
    void JoinAll()
    {
        std::vector<std::unique_ptr<CThread>> ended;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ended.swap(m_threads);
        }
        for (auto& thread : ended)
            thread->Join();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_threads.size();
    }

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<CThread>> m_threads;
};

CEndedThreads& EndedThreadList()
{
    static CEndedThreads list;
    return list;
}
}  // namespace

// m_module is kept as a pointer, not copied.
CTransferWorker::CTransferWorker(const char* module, Copy copy) : m_module(module), m_copy(std::move(copy)) {}

CTransferWorker::~CTransferWorker()
{
    // The transfer thread's body uses this worker, so its thread has to be joined before the
    // worker is destroyed.
    Stop();
}

size_t CTransferWorker::EndedThreads()
{
    return EndedThreadList().Count();
}

// Resetting the exit and abort events and setting the run event undoes a previous Stop or Suspend.
// The flag is set last, after the events are in place.
CStatus CTransferWorker::Start()
{
    if (m_ready.load())
        return CStatus();
    m_exitRequested = false;
    m_exitEvent.Reset();
    m_abortEvent.Reset();
    m_runEvent.Set();
    m_ready = true;
    return CStatus();
}

// Also true after Stop while a transfer thread is still in the slot.
bool CTransferWorker::Running() const
{
    if (m_ready.load())
        return true;
    std::lock_guard<std::mutex> lock(m_threadLock);
    return m_thread != nullptr;
}

// The thread is joined outside the lock, since Body takes m_threadLock as its last step and
// joining under it would deadlock.
void CTransferWorker::JoinTransferThread()
{
    std::unique_ptr<CThread> thread;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        thread = std::move(m_thread);
    }
    if (thread)
        thread->Join();
    else
        // It may have handed itself over already and still be on its way out.
        EndedThreadList().JoinAll();
}

void CTransferWorker::Stop()
{
    // Clearing the flag first makes HandOver refuse new transfers while this one is being ended.
    m_ready = false;
    // The exit event first: whoever sees the flag can rely on the event being set.
    m_exitEvent.Set();
    m_exitRequested = true;
    // Releases an upload paused in UploadProgress; JoinTransferThread then waits for the thread to
    // end.
    m_abortEvent.Set();
    JoinTransferThread();
}

CStatus CTransferWorker::HandOver(bool download, TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                                  CTransaction::COperation* operation)
{
    // The code returned is ERROR_INVALID_HANDLE.
    if (!m_ready.load())
        return CErrorNumber::OsError(m_module, __LINE__, ERROR_INVALID_HANDLE);
    // A transfer before this one (stopped, or past its completion) has ended its thread; so have
    // those of other clients waiting to be joined.
    JoinTransferThread();
    // Every transfer starts clear.
    m_progress = progress;
    m_operation = operation;
    // The release store orders the cleared flag before the thread that will read it starts.
    __atomic_store_n(&m_cancel, FALSE, __ATOMIC_RELEASE);
    m_stopEvent.Reset();
    m_abortEvent.Reset();
    m_doneEvent.Reset();
    // The completion is stored last. StopTransfer treats a set completion as a running transfer,
    // so whenever it sees one, the done event it will wait on has already been reset.
    m_completion.store(completion);
    auto thread = std::make_unique<CThread>();
    // The lock is held from before the thread starts until the slot is filled, so a fast Body
    // cannot look at m_thread before it holds the thread.
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!thread->Start([this, download] { Body(download); }))
    {
        // Nothing runs: the callbacks go again, and a stop meanwhile finds the transfer done.
        DWORD code = GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        // Clearing the completion and setting done means a later StopTransfer returns at once.
        m_completion.store(nullptr);
        m_doneEvent.Set();
        return CErrorNumber::OsError(m_module, __LINE__, code);
    }
    m_thread = std::move(thread);
    return CStatus();
}

// Reports the growth since the last report, not the running total. Example: totals of 65536 and
// then 131072 report 65536 each. m_transferred starts at 0 through BeginUpload.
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
    if (!worker->m_runEvent.IsSet())
        CEvent::WaitAny({&worker->m_runEvent, &worker->m_abortEvent});
    // A pause ended by the abort event alone still continues here; only the exit cancels through
    // this result, while StopTransfer cancels through the cancel flag.
    return worker->m_exitRequested.load() ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

// Flags default to false in case the copy leaves them untouched.
void CTransferWorker::Body(bool download)
{
    bool stopped = false, exitSeen = false;
    CStatus result = m_copy(download, stopped, exitSeen);
    // An exit asked for while the copy ran counts as seen even when the copy did not notice it.
    if (m_exitRequested.load())
        exitSeen = true;
    // Set before the completion is called, so a waiting StopTransfer returns; the callback it took
    // away is never called.
    m_doneEvent.Set();
    // A copy ended by a stop or the exit is not a completed transfer.
    if (stopped && (result.IsOK() || exitSeen))
        result = CErrorNumber::OsError(m_module, __LINE__, ERROR_OPERATION_ABORTED);
    // The final success report passes 0 bytes and 1.
    if (result.IsOK() && m_progress)
        m_progress(m_operation, 0, 1);
    // The exchange hands the callback to exactly one of Body and StopTransfer.
    TRANSFER_COMPLETION completion = m_completion.exchange(nullptr);
    // A completion that fails ends the worker: the client needs a new start for more transfers.
    if (completion && !completion(m_operation, result).IsOK())
        m_ready = false;
    // The last touch of the worker: the thread goes to the list of ended ones (unless Stop or a
    // hand-over took it to join it itself).
    std::lock_guard<std::mutex> lock(m_threadLock);
    // The slot is empty when Stop or HandOver already took the thread to join it.
    if (m_thread)
        EndedThreadList().Add(std::move(m_thread));
}

// With no completion set, nothing is running and nothing is waited for.
CStatus CTransferWorker::StopTransfer()
{
    if (!m_completion.exchange(nullptr))
        return CStatus();
    // Each of the three signals reaches a different wait: the cancel flag stops the upload copy,
    // the abort event ends a paused progress step, and the auto-reset stop event ends the download
    // copy.
    __atomic_store_n(&m_cancel, TRUE, __ATOMIC_RELEASE);
    m_abortEvent.Set();
    m_stopEvent.Set();
    m_doneEvent.Wait();
    return CStatus();
}

// Only UploadProgress checks the run event, so downloads go on.
CStatus CTransferWorker::Suspend()
{
    m_runEvent.Reset();
    return CStatus();
}

CStatus CTransferWorker::Resume()
{
    m_runEvent.Set();
    return CStatus();
}

CStatus CTransferWorker::Download(CLBPCopier& copier, const std::wstring& source, const std::wstring& destination,
                                  CCopySource& input, bool& stopped, bool& exitSeen)
{
    CStatus status = copier.OverlappedCopy(copier.GetExpectedHashAlgorithm(), copier.GetExpectedHashValue(), source,
                                           destination, m_operation, m_progress, &m_stopEvent, &m_exitEvent,
                                           &exitSeen, &stopped, &input);
    // The hash thread is stopped whatever the copy's outcome.
    CStatus hash = copier.CFileHash::Stop();
    const bool whole = status.IsOK() && !stopped;
    // The file is flushed only for a whole copy that has an expected hash to check against.
    CStatus closed = copier.CommitLocalFile(whole && !copier.GetExpectedHashValue().empty());
    // The first failure wins: the copy's own, then the hash's, then the close's.
    if (status.IsOK())
        status = hash;
    if (status.IsOK())
        status = closed;
    return status;
}

CStatus UploadToShare(const char* module, CSmbConnection& connection, HANDLE source, const std::wstring& target,
                      CTransferWorker& worker, bool& stopped)
{
    // Cleared before any return, so early failures do not report a stop.
    stopped = false;
    std::unique_ptr<CSmbConnection::File> file;
    DWORD code = connection.CreateNew(target, file);
    if (code != ERROR_SUCCESS)
        return CErrorNumber::OsError(module, __LINE__, code, target.c_str());
    ULONGLONG size = 0;
    // The result is not checked; size stays 0 when the call fails.
    GetFileSizeEx(source, &size);
    // Resets the report count before the first progress call.
    worker.BeginUpload();
    BOOL ok = CopyDataWithProgress(
        [&](void* buffer, DWORD bytes, DWORD* read) { return ::ReadFile(source, buffer, bytes, read); },
        [&](const void* buffer, DWORD bytes) -> BOOL {
            // The write's code goes through SetLastError so that GetLastError picks it up after a
            // failed copy.
            DWORD failed = file->Write(buffer, bytes);
            if (failed != ERROR_SUCCESS)
                SetLastError(failed);
            return failed == ERROR_SUCCESS;
        },
        size, CTransferWorker::UploadProgress, &worker, worker.CancelFlag());
    code = ok ? ERROR_SUCCESS : GetLastError();
    // Closed whether or not the copy succeeded; a close failure replaces the code only when the
    // copy itself succeeded.
    DWORD closed = file->Close();
    if (ok && closed != ERROR_SUCCESS)
    {
        ok = FALSE;
        code = closed;
    }
    if (ok)
        return CStatus();
    // A cancel through the flag shows as ERROR_REQUEST_ABORTED.
    stopped = code == ERROR_REQUEST_ABORTED;
    // No partial file stays behind (only the one this upload created).
    connection.DeleteFile(target);
    return CErrorNumber::OsError(module, __LINE__, code, target.c_str());
}

namespace
{
std::mutex g_seamLock;
std::function<void(const std::wstring&)> g_replaceSeam;
}  // namespace

void SetReplaceSeam(std::function<void(const std::wstring& target)> seam)
{
    std::lock_guard<std::mutex> lock(g_seamLock);
    g_replaceSeam = std::move(seam);
}

// The seam is copied under the lock and called outside it, so the seam may itself call
// SetReplaceSeam.
void RunReplaceSeam(const std::wstring& target)
{
    std::function<void(const std::wstring&)> seam;
    {
        std::lock_guard<std::mutex> lock(g_seamLock);
        seam = g_replaceSeam;
    }
    if (seam)
        seam(target);
}

DWORD ReplaceOnShare(CSmbConnection& connection, const std::wstring& working, const std::wstring& target,
                     std::wstring* leftAside, const std::wstring& asideName)
{
    if (leftAside)
        leftAside->clear();
    DWORD attributes = 0;
    // Success means an old file is there to move aside; ERROR_FILE_NOT_FOUND means there is
    // nothing to move; any other code ends the call.
    DWORD code = connection.Attributes(target, attributes);
    std::wstring aside;
    if (code == ERROR_SUCCESS)
    {
        aside = asideName.empty() ? AsideName(target) : asideName;
        RunJobStepSeam(L"aside", aside);
        code = connection.MoveFile(target, aside);
        if (code != ERROR_SUCCESS)
            return code;
    }
    else if (code != ERROR_FILE_NOT_FOUND)
        return code;
    RunReplaceSeam(target);
    RunJobStepSeam(L"rename", target);
    code = connection.MoveFile(working, target);
    if (code != ERROR_SUCCESS)
    {
        // leftAside is filled only when an old file went aside and could not be moved back.
        if (!aside.empty() && connection.MoveFile(aside, target) != ERROR_SUCCESS && leftAside)
            *leftAside = aside;
        return code;
    }
    if (!aside.empty())
    {
        RunJobStepSeam(L"delete", aside);
        // The delete's result is ignored; the replacement has already succeeded.
        connection.DeleteFile(aside);
    }
    return ERROR_SUCCESS;
}

CStatus CheckShareMoveSource(const char* module, CSmbConnection& connection, const std::wstring& full, bool prepare,
                             std::unique_ptr<CSmbConnection::File>* held)
{
    std::unique_ptr<CSmbConnection::File> file;
    DWORD code = connection.OpenRead(full, file);
    // Access denied is reported as a move-source event rather than as the bare code.
    if (code == ERROR_ACCESS_DENIED)
        return CErrorGenMessage(module, __LINE__)(EVT_MOVE_SOURCE_NOT_DELETABLE, full);
    if (code != ERROR_SUCCESS)
        return CErrorNumber::OsError(module, __LINE__, code, full.c_str());
    DWORD attributes = 0;
    code = connection.Attributes(full, attributes);
    if (code != ERROR_SUCCESS)
        return CErrorNumber::OsError(module, __LINE__, code, full.c_str());
    // The read-only bit is refused: as ERROR_ACCESS_DENIED at the prepare, as an event otherwise.
    if (attributes & FILE_ATTRIBUTE_READONLY)
    {
        if (prepare)
            return CErrorNumber::OsError(module, __LINE__, ERROR_ACCESS_DENIED, full.c_str());
        return CErrorGenMessage(module, __LINE__)(EVT_MOVE_SOURCE_READ_ONLY, full);
    }
    // Without held, the opened file goes out of scope on return.
    if (held)
        *held = std::move(file);
    return CStatus();
}

CStatus CreateShareFolders(const char* module, CSmbConnection& connection, const std::wstring& full,
                           std::vector<std::wstring>* made, const std::function<void(const std::wstring&)>& onMade)
{
    std::wstring server, share, rest;
    if (!SplitUncPath(full, server, share, rest))
        return CErrorNumber::OsError(module, __LINE__, ERROR_BAD_NETPATH, full.c_str());
    // The share, then each folder; the last piece is the file.
    std::vector<std::wstring> pieces = PathPieces(rest);
    std::wstring prefix = L"\\\\" + server + L"\\" + share;
    // Pass 0 checks the share itself, which is never created; later passes check and, when
    // missing, make each folder. Example: pieces {a, b, f} check the share, then a, then b, and
    // stop before f.
    for (size_t i = 0;; ++i)
    {
        DWORD attributes = 0;
        DWORD code = connection.Attributes(prefix, attributes);
        if (code == ERROR_FILE_NOT_FOUND && i > 0)
        {
            code = connection.CreateDirectory(prefix);
            // Another transfer of the job may make the same folder meanwhile (it is that one's).
            if (code == ERROR_SUCCESS)
            {
                if (made)
                    made->push_back(prefix);
                if (onMade)
                    onMade(prefix);
            }
            else if (code == ERROR_ALREADY_EXISTS && connection.Attributes(prefix, attributes) == ERROR_SUCCESS &&
                     (attributes & FILE_ATTRIBUTE_DIRECTORY))
                code = ERROR_SUCCESS;
            if (code != ERROR_SUCCESS)
                return CErrorNumber::OsError(module, __LINE__, code, prefix.c_str());
        }
        else if (code != ERROR_SUCCESS)
            return CErrorNumber::OsError(module, __LINE__, code, prefix.c_str());
        else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return CErrorGenMessage(module, __LINE__)(EVT_PATH_COMPONENT_IS_FILE, full);
        // With one piece or none, only the share is checked.
        if (i + 1 >= pieces.size())
            return CStatus();
        prefix += L"\\" + pieces[i];
    }
}

std::vector<std::wstring> ShareFoldersOf(const std::wstring& full)
{
    std::vector<std::wstring> folders;
    std::wstring server, share, rest;
    if (!SplitUncPath(full, server, share, rest))
        return folders;
    const std::vector<std::wstring> pieces = PathPieces(rest);
    std::wstring prefix = L"\\\\" + server + L"\\" + share;
    // The prefixes are built the same way as in CreateShareFolders, so the names match those it
    // reports.
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
    {
        prefix += L"\\" + pieces[i];
        folders.push_back(prefix);
    }
    return folders;
}

CStatus ReadOptionalSetting(CXMLNode& settings, const char* name, std::wstring& value)
{
    if (!settings.ParameterExists(name))
        return CStatus();
    return settings.GetParameter(name, value);
}

CStatus ReadCredentials(CXMLNode& settings, CConnectionParams& params)
{
    CStatus status = ReadOptionalSetting(settings, "User", params.User);
    if (status.IsOK())
        status = ReadOptionalSetting(settings, "Password", params.Password);
    return status;
}

CStatus ReadPathSetting(CXMLNode& settings, const char* name, std::wstring& value)
{
    if (!settings.ParameterExists(name))
        return CStatus();
    CStatus status = settings.GetParameter(name, value);
    // The slashes are converted after the read whatever its status.
    for (wchar_t& c : value)
        if (c == L'/')
            c = L'\\';
    return status;
}
