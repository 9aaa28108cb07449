// The worker thread of the SMB and local clients: one download or upload at a time, handed over
// by ReadFile or WriteFile, ended by StopTransfer or the client's teardown; and the upload of a
// local file to a new file on a share, which both families use.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include "core/Transaction.h"
#include "platform/Sync.h"
#include "transfer/Haulwick.h"
#include "transfer/SmbShare.h"

class CXMLNode;

class HAULWICK_API CTransferWorker
{
public:
    // The family's copy of one handed-over transfer: a download when download is true, else an
    // upload. stopped: the copy was ended by a stop or the exit; exitSeen: the exit ended it.
    using Copy = std::function<CStatus(bool download, bool& stopped, bool& exitSeen)>;

    // module: the client's failure module; it must outlive the worker.
    CTransferWorker(const char* module, Copy copy);
    // Ends the thread (as Stop).
    ~CTransferWorker();
    CTransferWorker(const CTransferWorker&) = delete;
    CTransferWorker& operator=(const CTransferWorker&) = delete;

    // Creates the events (run set) and starts the thread; nothing when it runs.
    CStatus Start();
    // Tells the thread to exit, ends a paused upload step, joins it and releases the events. A
    // transfer still handed over gets 995 through its completion callback, never success.
    void Stop();
    bool Running() const { return m_thread.Joinable(); }

    // Hands a transfer to the thread. The callbacks are stored only here, once nothing can fail
    // before the thread takes the transfer, so StopTransfer never waits for one that never ran.
    CStatus HandOver(bool download, TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                     CTransaction::COperation* operation);
    // Only while a completion callback is set: cancels the copy, takes the callback (nothing is
    // reported) and waits until the copy has ended.
    CStatus StopTransfer();
    // Pauses an upload at its next progress report until Resume, a stop or the exit; downloads
    // go on.
    CStatus Suspend();
    CStatus Resume();

    // For the family's copy.
    TRANSFER_PROGRESS Progress() const { return m_progress; }
    CTransaction::COperation* Operation() const { return m_operation; }
    CEvent* StopEvent() const { return m_stopEvent.get(); }
    CEvent* ExitEvent() const { return m_exitEvent.get(); }
    BOOL* CancelFlag() { return &m_cancel; }
    // The upload progress routine of the platform's copy; its data is this worker. It reports
    // the bytes since the previous report, pauses while suspended, and cancels once the worker
    // is told to exit (a stop cancels through the cancel flag).
    static DWORD UploadProgress(ULONGLONG totalSize, ULONGLONG transferred, ULONGLONG streamSize,
                                ULONGLONG streamTransferred, DWORD streamNumber, DWORD reason, HANDLE source,
                                HANDLE destination, void* data);
    // Starts the count of an upload's reports.
    void BeginUpload() { m_transferred = 0; }

    // Tests: the exit has been asked for; a stop or the exit has been asked for (within ms).
    bool ExitRequested() const { return m_exitRequested.load(); }
    bool WaitAborted(DWORD milliseconds) { return m_abortEvent.Wait(milliseconds) == WAIT_OBJECT_0; }

private:
    void Body();

    const char* const m_module;
    Copy m_copy;
    TRANSFER_PROGRESS m_progress = nullptr;
    std::atomic<TRANSFER_COMPLETION> m_completion{nullptr};
    CTransaction::COperation* m_operation = nullptr;
    ULONGLONG m_transferred = 0;  // the thread only
    BOOL m_cancel = FALSE;        // read by the copy, set by StopTransfer (atomic accesses)
    std::unique_ptr<CEvent> m_downloadEvent, m_uploadEvent, m_runEvent, m_stopEvent, m_doneEvent, m_exitEvent;
    // Set by StopTransfer and Stop, reset by each hand-over: ends a paused upload step without
    // taking the auto-reset stop and exit events the copy and the thread wait for.
    CEvent m_abortEvent{true, false};
    std::atomic<bool> m_exitRequested{false};
    CThread m_thread;
};

// Copies the open local source to a new file on the share (80 when it exists), reporting through
// the worker's upload progress routine; a failed or cancelled copy removes what it wrote (stopped
// tells the cancel apart). The source stays open; failures name module.
HAULWICK_API CStatus UploadToShare(const char* module, CSmbConnection& connection, HANDLE source,
                                   const std::wstring& target, CTransferWorker& worker, bool& stopped);

// Puts working in place of target on the share, replacing it: the old file aside, the new one
// in, the old one deleted; the old one moved back when the second step fails. 0 or the code.
HAULWICK_API DWORD ReplaceOnShare(CSmbConnection& connection, const std::wstring& working, const std::wstring& target);

// The check of a move's source on a share: it must open to read (access denied: 0xC0000FAF) and
// have write bits (else 0xC0000FB0 at Start, 5 at the prepare, as the delete disposition would
// be refused). Deletion rights show only when deleting. held, when given, keeps the file open.
HAULWICK_API CStatus CheckShareMoveSource(const char* module, CSmbConnection& connection, const std::wstring& full,
                                          bool prepare, std::unique_ptr<CSmbConnection::File>* held = nullptr);

// Makes the folders of a full UNC path on the share, the last piece being the file: the share
// must exist, each missing folder is made, and a piece that is a file gives 0xC0000FB1 (the path).
HAULWICK_API CStatus CreateShareFolders(const char* module, CSmbConnection& connection, const std::wstring& full);

// Reads a setting only when it is present.
HAULWICK_API CStatus ReadOptionalSetting(CXMLNode& settings, const char* name, std::wstring& value);
// The same for a path setting, every '/' read turned into '\'.
HAULWICK_API CStatus ReadPathSetting(CXMLNode& settings, const char* name, std::wstring& value);
