// The transfers of the SMB and local clients: one download or upload at a time, handed over by
// ReadFile or WriteFile, each on a thread of its own that lives only while the transfer runs,
// ended by StopTransfer or the client's teardown; and the upload of a local file to a new file on
// a share, which both families use.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "core/FileObject.h"
#include "core/Transaction.h"
#include "platform/Sync.h"
#include "transfer/Haulwick.h"
#include "transfer/LBPCopier.h"
#include "transfer/SmbShare.h"

class CXMLNode;

// A client's transfers. Between Start and Stop the worker is ready; each handed-over transfer
// runs on a thread of its own that ends with the transfer (after its completion callback), so a
// job of many files holds threads only for the transfers that run. An ended thread hands itself
// to a process-wide list that the next hand-over of any client, or the worker's Stop, joins.
// The events are plain memory (a mutex and a condition variable each): no descriptor is held.
//
// Threads: Start, Stop, HandOver, StopTransfer, Suspend and Resume come from the client's
// callers (one at a time); the transfer thread runs the family's copy and the callbacks. The
// lock guards only the thread slot; nothing is called while it is held.
class HAULWICK_API CTransferWorker
{
public:
    // The family's copy of one handed-over transfer: a download when download is true, else an
    // upload. stopped: the copy was ended by a stop or the exit; exitSeen: the exit ended it.
    using Copy = std::function<CStatus(bool download, bool& stopped, bool& exitSeen)>;

    // module: the client's failure module; it must outlive the worker.
    CTransferWorker(const char* module, Copy copy);
    // Ends a transfer still running (as Stop).
    ~CTransferWorker();
    CTransferWorker(const CTransferWorker&) = delete;
    CTransferWorker& operator=(const CTransferWorker&) = delete;

    // Readies the worker for transfers (run event set); nothing when it is ready.
    CStatus Start();
    // Tells a running transfer to exit, ends a paused upload step and waits until its thread has
    // ended; the worker is no longer ready. A transfer still handed over gets 995 through its
    // completion callback, never success.
    void Stop();
    // Between Start and Stop, or while a transfer thread still runs.
    bool Running() const;

    // Starts a transfer on a thread of its own. The callbacks are stored only once nothing can
    // fail before the thread takes the transfer, so StopTransfer never waits for one that never
    // ran. Not ready (never started, stopped, or a completion callback failed): 6.
    CStatus HandOver(bool download, TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                     CTransaction::COperation* operation);
    // Only while a completion callback is set: cancels the copy, takes the callback (nothing is
    // reported) and waits until the copy has ended.
    CStatus StopTransfer();
    // Pauses an upload at its next progress report until Resume, a stop or the exit; downloads
    // go on.
    CStatus Suspend();
    CStatus Resume();

    // The download of both families, for their copy: the overlapped copy from the source into
    // the archive file, then the end of what the copy held, so nothing of the transfer outlives
    // it: the hash thread stops and the archive file is closed (flushed first when the file was
    // checked against an expected hash; a failed or stopped copy's file is left for Rollback,
    // which removes it by its name).
    CStatus Download(CLBPCopier& copier, const std::wstring& source, const std::wstring& destination,
                     CCopySource& input, bool& stopped, bool& exitSeen);

    // For the family's copy.
    TRANSFER_PROGRESS Progress() const { return m_progress; }
    CTransaction::COperation* Operation() const { return m_operation; }
    CEvent* StopEvent() { return &m_stopEvent; }
    CEvent* ExitEvent() { return &m_exitEvent; }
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
    // Tests: transfer threads that have ended and wait to be joined (process-wide).
    static size_t EndedThreads();

private:
    void Body(bool download);
    // Takes the transfer thread out of its slot and joins it (nothing when none).
    void JoinTransferThread();

    const char* const m_module;
    Copy m_copy;
    TRANSFER_PROGRESS m_progress = nullptr;
    std::atomic<TRANSFER_COMPLETION> m_completion{nullptr};
    CTransaction::COperation* m_operation = nullptr;
    ULONGLONG m_transferred = 0;  // the transfer thread only
    BOOL m_cancel = FALSE;        // read by the copy, set by StopTransfer (atomic accesses)
    std::atomic<bool> m_ready{false};
    CEvent m_runEvent{true, true};
    CEvent m_stopEvent{false, false};
    CEvent m_doneEvent{true, false};
    CEvent m_exitEvent{true, false};
    // Set by StopTransfer and Stop, reset by each hand-over: ends a paused upload step without
    // taking the auto-reset stop event the copy waits for.
    CEvent m_abortEvent{true, false};
    std::atomic<bool> m_exitRequested{false};
    mutable std::mutex m_threadLock;  // guards m_thread
    std::unique_ptr<CThread> m_thread;
};

// Copies the open local source to a new file on the share (80 when it exists), reporting through
// the worker's upload progress routine; a failed or cancelled copy removes what it wrote (stopped
// tells the cancel apart). The source stays open; failures name module.
HAULWICK_API CStatus UploadToShare(const char* module, CSmbConnection& connection, HANDLE source,
                                   const std::wstring& target, CTransferWorker& worker, bool& stopped);

// Puts working in place of target on the share, replacing it: the old file aside (under aside,
// or a name of its own when empty), the new one in, the old one deleted; the old one moved back
// when the second step fails. 0 or the code; leftAside, when given, gets the name the old file is
// left under when it could not be moved back (empty otherwise).
HAULWICK_API DWORD ReplaceOnShare(CSmbConnection& connection, const std::wstring& working, const std::wstring& target,
                                  std::wstring* leftAside = nullptr, const std::wstring& aside = std::wstring());

// Test seam: runs on the committing thread right before a restore's new file takes its final
// name (target) in the SMB and local families, after an old file there went aside. Null: none.
HAULWICK_API void SetReplaceSeam(std::function<void(const std::wstring& target)> seam);
HAULWICK_API void RunReplaceSeam(const std::wstring& target);

// The check of a move's source on a share: it must open to read (access denied: 0xC0000FAF) and
// have write bits (else 0xC0000FB0 at Start, 5 at the prepare, as the delete disposition would
// be refused). Deletion rights show only when deleting. held, when given, keeps the file open.
HAULWICK_API CStatus CheckShareMoveSource(const char* module, CSmbConnection& connection, const std::wstring& full,
                                          bool prepare, std::unique_ptr<CSmbConnection::File>* held = nullptr);

// Makes the folders of a full UNC path on the share, the last piece being the file: the share
// must exist, each missing folder is made, and a piece that is a file gives 0xC0000FB1 (the path).
// made, when given, gets each folder this call made (full paths, outermost first); onMade, when
// given, hears of each right after it is made, before the next.
HAULWICK_API CStatus CreateShareFolders(const char* module, CSmbConnection& connection, const std::wstring& full,
                                        std::vector<std::wstring>* made = nullptr,
                                        const std::function<void(const std::wstring&)>& onMade = nullptr);

// The folders below the share on the way to a full UNC path (the last piece is the file), named
// as CreateShareFolders names those it makes, outermost first; none for a path of no share.
HAULWICK_API std::vector<std::wstring> ShareFoldersOf(const std::wstring& full);

// Reads a setting only when it is present.
HAULWICK_API CStatus ReadOptionalSetting(CXMLNode& settings, const char* name, std::wstring& value);
// "User", then "Password", each when present, into the connection parameters.
HAULWICK_API CStatus ReadCredentials(CXMLNode& settings, CConnectionParams& params);
// The same for a path setting, every '/' read turned into '\'.
HAULWICK_API CStatus ReadPathSetting(CXMLNode& settings, const char* name, std::wstring& value);
