// What the three transfer families (FTP, SMB shares, local and UNC paths) share: the phases of a
// transfer operation per operation type, the progress counting of their transactions, and the
// registration of new operations with the request.
//
// A family's operation (bases CTransaction::COperation, its client, CKeepFileOnCache) holds a
// CTransferPhases and implements its phases by handing it the client calls the phases need as a
// CTransferSteps. Each phase returns its first failure: a failing step ends the phase, so its
// closing Disconnect (or teardown) runs only after success.
#pragma once
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "core/KeepFileOnCache.h"
#include "core/Transaction.h"
#include "transfer/FileIdentity.h"
#include "transfer/Haulwick.h"
#include "transfer/LBPCopier.h"
#include "transfer/ServerNames.h"

// The column of the phase tables a family follows.
enum class TransferFamily
{
    FTP,   // connects for each remote step; Complete disconnects
    CIFS,  // keeps the share connection from Start until Commit or Rollback
    FILE,  // as CIFS, with the client's teardown as its Disconnect
};

// The client calls of the phases, supplied by a family's operation.
class HAULWICK_API CTransferSteps
{
public:
    virtual ~CTransferSteps();
    // Start's first step, and FTP's connection for a remote step: FTP Connect (effective
    // parameters); SMB Connect (effective parameters, remote path, start worker); local
    // StartWorker.
    virtual CStatus Connect() = 0;
    // Disconnect; the local family's teardown.
    virtual CStatus Disconnect() = 0;
    // The client's ReadFile (remote, working, size) and WriteFile (working, local, size) with the
    // operation's progress and completion callbacks.
    virtual CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) = 0;
    virtual CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) = 0;
    // The remote file's size (FileStatus with a size).
    virtual CStatus FileSize(const std::wstring& path, ULONGLONG& size) = 0;
    // Whether the remote file exists, and what identifies it (its size and, where the server
    // gives one, its modification time). By default FileExists, then FileSize, without a time.
    virtual CStatus FileIdentity(const std::wstring& path, bool& exists, FILE_IDENTITY& identity);
    virtual CStatus RenameFile(const std::wstring& from, const std::wstring& to) = 0;
    virtual CStatus DeleteFile(const std::wstring& path) = 0;
    virtual CStatus StopTransfer() = 0;
    // Moves of the SMB and local families: the source check before the download, holding the
    // source marked for deletion in PrepareToCommit, deleting it in Commit (closing the held
    // handle) and releasing it in Rollback (disposition reset, handle closed). The FTP family
    // deletes its source with DeleteFile in Commit instead.
    virtual CStatus CheckMoveSource();
    virtual CStatus HoldMoveSource();
    virtual CStatus DeleteMoveSource();
    virtual CStatus ReleaseMoveSource();
    // Restores of the SMB and local families: whether the final name can still be replaced (a
    // folder or read-only file: 5), and putting the uploaded working file in its place (an old
    // file there goes aside, under the name the journal holds, for the moment of the replace).
    virtual CStatus CheckReplaceable(const std::wstring& remote);
    virtual CStatus ReplaceFile(const std::wstring& working, const std::wstring& remote, const std::wstring& aside);
    // Restores of the FTP family: whether the server lists a file (FileStatus with exists), and
    // the removal of the folders the job made on the way to these paths that are empty again (a
    // folder the server will not remove stays). By default: 50, and nothing.
    virtual CStatus FileExists(const std::wstring& path, bool& exists);
    virtual CStatus RemoveMadeFolders(const std::vector<std::wstring>& paths);
    // The server of the operation as the commit journal records it: the family's name first,
    // then what its recoverer needs to log in again (never a password). False: the family moves
    // nothing aside and records nothing (the default).
    virtual bool JournalServer(JOURNAL_RECORD& fields);
    // Restores of the SMB family: the commit of one restore is done (whatever it answered), so
    // the folders the job made only for temporary names go once it was the last. By default
    // nothing.
    virtual void RestoreCommitted();
};

// The steps of an SMB or local operation: its client's calls (Client, a base of Op) with the
// operation's callbacks, and the operation's own PhaseConnect, PhaseDisconnect, move-source and
// restore steps.
template <class Op, class Client>
class CClientSteps : public CTransferSteps
{
public:
    explicit CClientSteps(Op& op) : m_op(op) {}
    CStatus Connect() override { return m_op.PhaseConnect(); }
    CStatus Disconnect() override { return m_op.PhaseDisconnect(); }
    CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        return m_op.Client::ReadFile(remote, local, size, CTransaction::COperation::ProgressCallback,
                                     CTransaction::COperation::CompletionCallback, &m_op);
    }
    CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        return m_op.Client::WriteFile(remote, local, size, CTransaction::COperation::ProgressCallback,
                                      CTransaction::COperation::CompletionCallback, &m_op);
    }
    CStatus FileSize(const std::wstring& path, ULONGLONG& size) override { return m_op.Client::FileStatus(path, size); }
    CStatus FileIdentity(const std::wstring& path, bool& exists, FILE_IDENTITY& identity) override
    {
        FILETIME written{};
        CStatus status = m_op.Client::FileIdentity(path, exists, identity.size, written);
        identity.stamp = exists ? StampOf(written) : std::wstring();
        return status;
    }
    CStatus RenameFile(const std::wstring& from, const std::wstring& to) override
    {
        return m_op.Client::RenameFile(from, to);
    }
    CStatus DeleteFile(const std::wstring& path) override { return m_op.Client::DeleteFileW(path); }
    CStatus StopTransfer() override { return m_op.Client::StopTransfer(); }
    CStatus CheckMoveSource() override { return m_op.CheckMoveSource(); }
    CStatus HoldMoveSource() override { return m_op.HoldMoveSource(); }
    CStatus DeleteMoveSource() override { return m_op.DeleteMoveSource(); }
    CStatus ReleaseMoveSource() override { return m_op.ReleaseMoveSource(); }
    CStatus CheckReplaceable(const std::wstring& remote) override { return m_op.CheckReplaceable(remote); }
    CStatus ReplaceFile(const std::wstring& working, const std::wstring& remote, const std::wstring& aside) override
    {
        return m_op.ReplaceRemote(working, remote, aside);
    }
    bool JournalServer(JOURNAL_RECORD& fields) override { return m_op.JournalServer(fields); }
    CStatus RemoveMadeFolders(const std::vector<std::wstring>& paths) override { return m_op.RemoveMadeFolders(paths); }
    void RestoreCommitted() override { m_op.RestoreCommitted(); }

private:
    Op& m_op;
};

class HAULWICK_API CTransferPhases
{
public:
    // module: the family's failure module ("FTPOperation", "CIFSOperation", "FILEOperation");
    // it must outlive the object. The operation, its client (the copier) and its cache holder are
    // parts of one family operation object.
    CTransferPhases(TransferFamily family, const char* module, CTransaction::COperation& operation,
                    CLBPCopier& copier, CKeepFileOnCache& cache, ULONGLONG size);
    // A file it left off its name keeps its names claimed (see CServerNameClaim).
    ~CTransferPhases();
    CTransferPhases(const CTransferPhases&) = delete;
    CTransferPhases& operator=(const CTransferPhases&) = delete;

    // The server names the operation works on (a restore's final name and its upload's name, a
    // move's source), claimed while the job is built; once its commit or undo is over they go
    // with the job's journal entry, free when that is finished.
    void HoldServerNames(CServerNameClaim names)
    {
        m_places = names.Places();
        m_names = std::move(names);
    }

    // Start: connect (local: start the worker); the move's source check (SMB, local); then the
    // download to the temporary path (or the local path) or the upload to the temporary path. A
    // restore without one uploads under the remote path (FTP) or under a name of its own in the
    // final folder (SMB, local: the server's file is never touched before Commit). A transfer
    // that fails to start empties the working path again.
    CStatus Start(CTransferSteps& steps);
    // PrepareToCommit: archive and move put the file in place on the archive side (with an
    // expected hash: keep it on the cache and commit it flushed; else commit it, rename the
    // working file to the local path without replacing anything, keep it on the cache); a move
    // of SMB and local then holds its source. A restore checks the remote size (0xC0001776);
    // FTP then moves an existing final file aside (a name of its own beside the working file)
    // and renames the working file to the final name; SMB and local check that the final name
    // can still be replaced and rename nothing.
    CStatus PrepareToCommit(CTransferSteps& steps);
    // A restore of SMB and local puts the working file in place of the final name here; one of
    // FTP deletes the old file it moved aside.
    CStatus Commit(CTransferSteps& steps);
    // Archive and move: stop the transfer and delete the local working file. Restore: SMB and
    // local stop the upload and delete their working file; FTP stops the upload, disconnects and
    // undoes on a new connection what it changed on the server, in reverse: the final name given
    // back to the old file, the upload deleted, the folders it made removed. Only the disconnect
    // when nothing started.
    CStatus Rollback(CTransferSteps& steps);
    // Complete: FTP disconnects; SMB and local succeed.
    CStatus Complete(CTransferSteps& steps);
    // A folder the upload made on the server, for the next start to remove should the job be
    // left undone (FTP restores).
    void NoteFolderMade(CTransferSteps& steps, const std::wstring& folder);

    // 0xC0000BBD (OpType as "%d") for an OpType other than archive, move and restore.
    CStatus CheckOpType() const;

    ULONGLONG GetSize() const { return m_size; }
    const std::wstring& GetWorkingPath() const { return m_working; }
    // For a family that runs a phase its own way (its working file has another name).
    void SetWorkingPath(const std::wstring& path) { m_working = path; }
    TransferFamily GetFamily() const { return m_family; }
    const char* GetModule() const { return m_module; }

private:
    // A change an FTP restore made on the server, recorded before it is made: a file written
    // (to empty) or a rename from -> to. done: the server confirmed it; a change not confirmed
    // (refused, or the connection was lost before the reply) is looked for on the server before
    // it is undone.
    struct RemoteChange
    {
        std::wstring from;
        std::wstring to;
        bool aside = false;  // an existing final file moved aside: deleted at Commit
        bool done = false;
    };

    // A record of this operation in its transaction's journal entry: kind, the operation's and
    // its server's numbers, then the fields. Nothing for a family that records nothing.
    CStatus Record(CTransferSteps& steps, const wchar_t* kind, JOURNAL_RECORD fields);
    CStatus PrepareLocal(CTransferSteps& steps);
    CStatus PrepareRemote(CTransferSteps& steps);
    void NoteWritten(const std::wstring& path);
    CStatus RenameRemote(CTransferSteps& steps, const std::wstring& from, const std::wstring& to, bool aside);
    CStatus CommitFtpRestore(CTransferSteps& steps);
    CStatus RollbackFtpRestore(CTransferSteps& steps);
    CStatus UndoChange(CTransferSteps& steps, const RemoteChange& change);
    // left: this operation leaves something for the next start (then the names stay claimed
    // for the rest of the process, should its entry be finished already).
    void HandNamesToJournal(bool left);

    const TransferFamily m_family;
    const char* const m_module;
    CTransaction::COperation& m_operation;
    CLBPCopier& m_copier;
    CKeepFileOnCache& m_cache;
    const ULONGLONG m_size;
    // The name under which the transfer writes its target: empty until Start, moved to the final
    // name by PrepareToCommit, deleted by Rollback.
    std::wstring m_working;
    std::wstring m_ownUpload;  // a restore's upload name of its own, when it has no temporary path
    // FTP restore: what the operation changed on the server, in order.
    std::vector<RemoteChange> m_changes;
    CServerNameClaim m_names;
    // Where those names are claimed: the journal's server record keeps it, so that the next start
    // claims them there too, whatever the server's name resolves to by then.
    std::wstring m_places;
    // Restore: the name the old file goes aside to (chosen before the upload and recorded with
    // it), and whether the journal holds this operation's upload.
    std::wstring m_aside;
    bool m_journaled = false;
};

// The folders the operations of one job made on a server (full paths as the family's client
// names them), so that they go again: on rollback once they are empty, and those made only on
// the way to temporary names once every restore of the job that prepared has committed (another
// restore's old file may lie there until its Commit). Operations' threads call it at once; a
// leaf lock.
class HAULWICK_API CJobFolders
{
public:
    void Made(const std::wstring& folder);
    bool IsMade(const std::wstring& folder) const;
    void Forget(const std::wstring& folder);
    // A restore has prepared; temporary: the folders it made only for its temporary name.
    void Prepared(const std::vector<std::wstring>& temporary);
    // A prepared restore has committed: the folders to remove now, deepest first (none until the
    // last prepared restore has committed).
    std::vector<std::wstring> Committed();

private:
    mutable std::mutex m_lock;
    std::set<std::wstring> m_made;
    std::vector<std::wstring> m_temporary;
    size_t m_toCommit = 0;
};

// The ProgressCallback body of every transfer transaction: adds the bytes and files a transfer
// thread reports to BytesProcessed and FilesProcessed (atomically: several transfer threads of
// one transaction report at once).
HAULWICK_API void AddTransferProgress(CTransaction& transaction, DWORD bytes, DWORD files);

// Registers a new operation with the transaction's request (CRequest::AddOperation); one listed
// last is also committed after the transaction's others (CTransaction). Accepted:
// TotalFiles + 1 and TotalBytes + size. Refused (0xC0000BB9 for a duplicate, 0xC000177C once the
// job has ended or failed, or any other failure): the operation is deleted at once and the
// failure returned.
HAULWICK_API CStatus RegisterTransferOperation(CTransaction& transaction, CTransaction::COperation* operation,
                                               ULONGLONG size, bool listedLast);

// The archive-side path of a file: root + archive path + "\" + (folder + "\") + name, every '/'
// turned into '\', nothing removed.
HAULWICK_API std::wstring ArchiveLocalPathOf(const std::wstring& root, const std::wstring& archivePath,
                                             const std::wstring& folder, const std::wstring& name);
// The same, checked: each piece from the request passes the relative-name check (the archive
// path may start with a separator), and the result must lie under the root (87, module).
HAULWICK_API CStatus BuildArchiveLocalPath(const char* module, const std::wstring& root,
                                           const std::wstring& archivePath, const std::wstring& folder,
                                           const std::wstring& name, std::wstring& local);

// The working name of an archive or move: none with a hash algorithm (the file is written under
// its final name and checked by its hash), else the local path + ".tmp".
HAULWICK_API std::wstring ArchiveTemporaryPath(const std::wstring& local, const wchar_t* hashAlgorithm);

// The size of the archived file a restore reads (as the service).
HAULWICK_API CStatus ArchivedFileSize(const char* module, const std::wstring& local, ULONGLONG& size);

// The end of every Add call: a null operation is an out-of-memory error of sizeof(Op); with a
// hash algorithm the expected hash is set; the operation copies the transaction's client
// settings; then it is registered (a failure deletes it).
template <class Op, class Client>
CStatus AddNewOperation(CTransaction& transaction, const char* module, Op* operation, const Client& client,
                        const wchar_t* hashAlgorithm, const wchar_t* hashValue, ULONGLONG size, bool listedLast)
{
    if (!operation)
        return CErrorGenMemory(module, __LINE__)(sizeof(Op));
    if (hashAlgorithm && *hashAlgorithm)
        operation->SetExpectedHash(hashAlgorithm, hashValue);
    CStatus status = operation->Initialise(client);
    if (!status.IsOK())
    {
        delete operation;
        return status;
    }
    return RegisterTransferOperation(transaction, operation, size, listedLast);
}
