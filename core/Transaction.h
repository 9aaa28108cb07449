// Transactions of file operations: every file of an archive, move or restore job is one
// operation, and all operations of a transaction are committed together or rolled back together.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "core/CommitJournal.h"
#include "core/Status.h"
#include "platform/Files.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"

class CRequest;
class CXMLDocument;
struct ArchiveFolder;

// True when the path lies below the archive root (compared without case, '/' taken as '\') and
// has no "." or ".." component there, so nothing made or deleted on its behalf can leave the
// archive.
TAVFLOW_API bool LiesUnderRoot(const std::wstring& path, const std::wstring& archiveRoot);

// Event ids raised by transactions and operations.
constexpr DWORD EVT_UNSUPPORTED_OPERATION = 0xC0000BBD;     // (what: OpType "%d" or the operation)
constexpr DWORD EVT_ARCHIVE_PREFIX_NOT_FOLDER = 0xC0001772;  // (path prefix)
constexpr DWORD EVT_ARCHIVE_TEMPORARY_REFUSED = 0xC0001773;  // (temporary path)
constexpr DWORD EVT_ARCHIVE_TARGET_EXISTS = 0xC0001774;      // (local path)
constexpr DWORD EVT_ARCHIVE_NO_FREE_SPACE = 0xC0001775;      // (local path)
constexpr DWORD EVT_FILE_ON_OFFLINE_MEDIA = 0xC0001777;      // (file name, media names "; ")
constexpr DWORD EVT_FILE_LEFT_ASIDE = 0xC000178A;            // (name it belongs at, name it is left under, what happens)
constexpr DWORD EVT_MORE_FILES_LEFT_ASIDE = 0xC000178B;      // (how many more)

// The stop of the process. Once StopNewCommits(true) has run no transaction begins a commit: one
// that becomes ready rolls back instead (its request fails with 0xC000177C), and no operation is
// prepared any more (Initialise fails with 0xC000177C). Commits and rollbacks already under way
// go on; WaitForTransactionWork waits until no completion work, commit or rollback of any
// transaction runs (false when the limit passed first). A peer abort then ends what still waits
// on a server, and what it leaves undone stays in the commit journal.
TAVFLOW_API void StopNewCommits(bool stop);
TAVFLOW_API bool NewCommitsStopped();
TAVFLOW_API bool WaitForTransactionWork(std::chrono::milliseconds limit);
// The stop, from its beginning: from the deadline on, the archive folders that undone operations
// leave empty are not removed at once but kept in a list (a stop that undoes a million queued
// operations would spend minutes on them); RecordDeferredFolderRemovals writes the list into the
// commit journal, and the next start removes each folder that is still empty.
TAVFLOW_API void DeferFolderRemovalsAfter(std::chrono::steady_clock::time_point deadline);
TAVFLOW_API CStatus RecordDeferredFolderRemovals();

class TAVFLOW_API CTransaction
{
public:
    class COperation;
    class CWorker;

    explicit CTransaction(CRequest* request);
    // Waits for completion work still running on the transaction, then deletes every operation
    // still in it.
    virtual ~CTransaction();
    CTransaction(const CTransaction&) = delete;
    CTransaction& operator=(const CTransaction&) = delete;

    // A transfer's progress, from the transfer's own thread: bytes since the previous report and
    // files completed by this report (0, or 1 once at the end of a successful transfer).
    virtual void ProgressCallback(COperation* operation, DWORD bytes, DWORD files) = 0;

    // One line into the request's trace file.
    void Trace(const wchar_t* format, ...);
    void vaTrace(const wchar_t* format, va_list args);

    // Writes the progress elements (Phase, TotalBytes, BytesProcessed, TotalFiles,
    // FilesProcessed, PercentProcessed) under the document's root.
    CStatus SetProgress(CXMLDocument& document);

    // No operation is added any more: called once the code that adds the operations (the stage's
    // PreProcess or the server plug-in's PreProcessArchive, PreProcessMove, PreProcessRestore)
    // has returned. Nothing is committed or rolled back before; when every operation has already
    // completed the commit runs here, and a failure met meanwhile is rolled back here. Later calls
    // do nothing.
    CStatus Seal();
    bool IsSealed();
    // The request failed: the transaction never commits, and every operation in it is rolled
    // back at the seal (now, when already sealed). Nothing once committed. Takes the
    // transaction's lock; called with no engine lock held.
    CStatus Abort(const CStatus& failure);

    CRequest* GetRequest() const { return m_request; }
    // The transaction's entry in the commit journal: the transfer families record there what
    // they change on media servers, before each change; the commit marks it and removes it once
    // its commit or undo is over on every server.
    CJournalEntry& Journal() { return m_journal; }

    // The archive service's answers about a restore's medium and its volume's media serve the
    // transaction's later files for this long (tests change it).
    static constexpr DWORD DEFAULT_MEDIA_ANSWER_MILLISECONDS = 1000;
    void SetMediaAnswerLifetime(DWORD milliseconds);

    // An undo (a rollback, or a commit step putting the old file back) could not give a file its
    // name back: it is left under a name of our own. Logs EVT_FILE_LEFT_ASIDE and keeps the text,
    // so the Fault of the job names the file too. Any thread; a leaf lock.
    void NoteFileLeftAside(const char* module, DWORD line, const std::wstring& belongsAt,
                           const std::wstring& leftAs);
    // The failure with the files noted so far named after its own message (the failure itself
    // when none was noted).
    CStatus WithFilesLeftAside(const CStatus& failure);

    // Maintained by the derived transactions (totals while operations are added, the processed
    // counts from the transfer threads); FilesCommitted by the commit. Read without a lock.
    std::atomic<ULONGLONG> TotalBytes{0};
    std::atomic<ULONGLONG> BytesProcessed{0};
    std::atomic<DWORD> TotalFiles{0};
    std::atomic<DWORD> FilesProcessed{0};
    std::atomic<DWORD> FilesCommitted{0};

protected:
    CRequest* const m_request;
    // Guards the operation sets and the transaction's state; held for the whole commit.
    CCriticalSection m_lock;

private:
    friend class COperation;
    struct Outcome;
    class Activity;
    class MediaAnswers;

    bool ReadyToCommitLocked() const;
    // The operations in the order they are prepared, committed and rolled back.
    std::vector<COperation*> InCommitOrderLocked() const;
    void CommitLocked(Outcome& outcome);
    void AbortLocked(const CStatus& failure, Outcome& outcome);
    CStatus Conclude(Outcome& outcome, Activity& activity);

    std::set<COperation*> m_operations;
    std::set<COperation*> m_completed;
    ULONGLONG m_made = 0;       // operations made so far: the next one's sequence
    bool m_sealed = false;
    bool m_aborted = false;     // failed: never commits; rolled back once sealed
    bool m_committed = false;   // past the commit point: nothing is rolled back any more
    CStatus m_failure;          // the first failure, reported through CRequest::Fail
    bool m_undoLeft = false;    // a rollback failed: the journal entry stays for the next start
    std::atomic<bool> m_pastCommitPoint{false};  // m_committed, read by undo steps without the lock
    CJournalEntry m_journal;

    // Completion work in progress (the destructor waits for it); a leaf lock.
    std::mutex m_activityMutex;
    std::condition_variable m_activityDone;
    int m_activity = 0;

    // The archive service's answers that place restores in media order, kept for a moment.
    const std::unique_ptr<MediaAnswers> m_mediaAnswers;

    // Texts of the files an undo left under names of our own (bounded by bytes; the event log
    // has each), and how many did not fit; a leaf lock.
    std::mutex m_leftAsideLock;
    std::wstring m_leftAside;
    DWORD m_leftAsideMore = 0;
};

class TAVFLOW_API CTransaction::COperation
{
public:
    enum OpType : LONG
    {
        Archive = 0,
        Move = 1,
        Restore = 2,
        Delete = 3,
    };

    // Copies the strings (null gives an empty text) and enters the operation into its transaction.
    COperation(CTransaction* transaction, LONG opType, const wchar_t* name, const wchar_t* remotePath,
               const wchar_t* temporaryPath, const wchar_t* localPath);
    virtual ~COperation();
    COperation(const COperation&) = delete;
    COperation& operator=(const COperation&) = delete;

    // The transfer kinds supply these.
    virtual CStatus Start() = 0;
    virtual CStatus Suspend() = 0;
    virtual CStatus Resume() = 0;
    virtual CStatus Stop() = 0;
    virtual CStatus Complete() = 0;
    virtual CStatus PrepareToCommit() = 0;
    virtual CStatus Commit() = 0;
    virtual CStatus Rollback() = 0;
    // Moves the operation to its next file; by default it has none (0xC0000BBD).
    virtual CStatus Redispatch();
    virtual bool RedispatchRequired();

    // Registered listed last (CRequest::AddOperation): prepared and committed after every other
    // operation of its transaction, so a clip's description goes into place after its media. The
    // others go in the order they were made. Set before the operation is registered.
    void SetListedLast(bool listedLast) { m_listedLast = listedLast; }
    bool IsListedLast() const { return m_listedLast; }

    // The archive-side preparation: for an archive or move the target's folders, a refused or
    // stale temporary file, an existing target and free space; for a restore the media position.
    CStatus Initialise();

    // Driven by the request engine.
    CStatus StartProcessing();
    CStatus SuspendProcessing();
    CStatus StopProcessing();

    // Called by the transfer clients from their own threads.
    static void ProgressCallback(COperation* operation, DWORD bytes, DWORD files);
    static CStatus CompletionCallback(COperation* operation, const CStatus& result);

    // The completion work of the request engine, with the result the transfer delivered or with
    // a given one: redispatch, or record the completion and, once the transaction is sealed and
    // every operation has completed, commit the transaction; on a failure roll it back.
    CStatus CompleteProcessing();
    CStatus CompleteProcessing(CStatus result);
    // Complete for the engine's worker. A rollback that another operation's failure starts on
    // another worker may reach this operation meanwhile: the two take turns, never meet.
    CStatus CompleteTransfer();

    const std::wstring& GetFileName() const { return m_name; }
    // "Archive %s", "Move %s", "Restore %s" or "Delete %s" with the remote path.
    std::wstring GetID() const;
    // The archive volume while the file lies on removable media, else 0.
    ULONGLONG GetVolume() const { return m_onMedia.load() ? m_volume.load() : 0; }
    LONG GetOpType() const { return m_opType; }
    CTransaction* GetTransaction() const { return m_transaction; }
    const std::wstring& GetRemotePath() const { return m_remotePath; }
    const std::wstring& GetTemporaryPath() const { return m_temporaryPath; }
    const std::wstring& GetLocalPath() const { return m_localPath; }
    DWORD GetKey(int index) const { return index == 1 ? m_key1 : index == 2 ? m_key2 : index == 3 ? m_key3 : 0; }
    ULONGLONG GetPosition() const { return m_position; }
    bool IsOnMedia() const { return m_onMedia.load(); }
    bool IsStarted() const { return m_started.load(); }
    CStatus GetResult();

    // Media order: key 1, key 2, key 3, then position, as unsigned numbers; the lower address
    // breaks a tie. The volume is not compared.
    static bool Before(const COperation* a, const COperation* b);
    struct MediaOrder
    {
        bool operator()(const COperation* a, const COperation* b) const { return Before(a, b); }
    };

protected:
    // Keys and position change only while the operation is not registered with the engine.
    void SetMediaPosition(ULONGLONG volume, DWORD key1, DWORD key2, DWORD key3, ULONGLONG position,
                          bool onMedia);

    CStatus InitialiseArchive();
    CStatus InitialiseRestore();
    // Relies on the archive folder below the root (a relative path) from now on.
    void UseFolder(const std::wstring& root, const std::wstring& below);

    CStatus m_result;
    std::mutex m_resultLock;  // leaf: the engine's threads and the transfer thread meet here
    std::mutex m_stepLock;    // Complete and Rollback of this operation, one at a time
    std::wstring m_name;
    std::wstring m_remotePath;
    std::wstring m_temporaryPath;
    std::wstring m_localPath;
    LONG m_opType;
    CTransaction* m_transaction;
    std::atomic<ULONGLONG> m_volume{0};
    DWORD m_key1 = 0;
    DWORD m_key2 = 0;
    DWORD m_key3 = 0;
    ULONGLONG m_position = 0;
    std::atomic<bool> m_onMedia{false};
    std::atomic<bool> m_started{false};

private:
    friend class CTransaction;
    // Taken over by the transaction for its commit or its rollback (under its lock).
    bool m_claimed = false;
    // The commit's order: listed last after the others, each group in the order made.
    bool m_listedLast = false;
    ULONGLONG m_sequence = 0;

    // The archive folders on the way to the target that the operation relies on, shallowest
    // first: kept while it may still write there; released once it is committed (the folders
    // stay), rolled back or deleted (those it made go again when empty and no other operation
    // of any job relies on them).
    struct UsedFolder
    {
        const ArchiveFolder* folder;
        bool made = false;
    };
    std::vector<UsedFolder> m_folders;

    // Releases the folders of these operations, deepest first across all of them; remove: the
    // folders they made go when empty and nobody else uses them.
    static void ReleaseFolders(const std::vector<COperation*>& operations, bool remove);
};

// The local file of a transfer: committed (flushed and closed) or rolled back (deleted).
class TAVFLOW_API CTransaction::CWorker
{
public:
    CWorker() = default;
    virtual ~CWorker();
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;

    // With a handle: flush when asked (a failure keeps the handle), then close it.
    CStatus CommitLocalFile(bool flush);
    // Deletes the file at the path (a missing file is no error), closing a held handle first.
    CStatus RollbackLocalFile(const std::wstring& path);

    HANDLE GetLocalHandle() const { return m_file; }
    // The transfer hands over the local file it opened.
    void SetLocalHandle(HANDLE file) { m_file = file; }

protected:
    HANDLE m_file = INVALID_HANDLE_VALUE;
};
