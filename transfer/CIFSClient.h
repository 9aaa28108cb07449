// The SMB share family: client, operation and transaction. Each keeps its virtual operations in
// the order declared here; the family adds its fields and non-virtual helpers below the marked
// lines.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "core/FileObject.h"
#include "platform/Sync.h"
#include "transfer/SmbShare.h"
#include "core/KeepFileOnCache.h"
#include "core/Transaction.h"
#include "transfer/Haulwick.h"
#include "transfer/CopyWorker.h"
#include "transfer/LBPCopier.h"
#include "transfer/ServerConnections.h"
#include "transfer/TransferModel.h"

class CXMLNode;
class CCIFSTransaction;

class HAULWICK_API CCIFSClient : public CLBPCopier
{
public:
    explicit CCIFSClient(CTransaction* transaction = nullptr);
    ~CCIFSClient() override;                                                           // slot 0

    virtual CStatus Initialise(const CCIFSClient& client);                             // slot 1
    // "Server", "Share", "User", "Password".
    virtual CStatus Initialise(CXMLNode& settings);                                    // slot 2
    // Connects the share (from the settings, or the path's first piece); starts the worker when asked.
    virtual CStatus Connect(const CConnectionParams& params, const std::wstring& path,
                            bool startWorker);                                         // slot 3
    virtual CStatus FileStatus(const std::wstring& path, ULONGLONG& size);             // slot 4
    virtual CStatus FileStatus(const std::wstring& path, bool& exists);                // slot 5
    virtual CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                             TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                             CTransaction::COperation* operation);                     // slot 6
    virtual CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                              TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                              CTransaction::COperation* operation);                    // slot 7
    virtual CStatus CreatePath(const std::wstring& path);                              // slot 8
    virtual CStatus RenameFile(const std::wstring& from, const std::wstring& to);      // slot 9
    virtual CStatus DeleteFileW(const std::wstring& path);                             // slot 10
    virtual CStatus Disconnect();                                                      // slot 11

    CStatus StopTransfer();
    // Whether the file exists, its size and its modification time (what the commit journal
    // identifies a job's file by).
    CStatus FileIdentity(const std::wstring& path, bool& exists, ULONGLONG& size, FILETIME& written);

protected:
    CTransaction* m_transaction;
    CConnectionParams m_configured;
    CConnectionParams m_effective;
    // ---- fields of the SMB client ----
public:
    // \\server\ of the effective parameters, the share and "\\" when one is configured, then the path.
    std::wstring FullPath(const std::wstring& path) const;
    // The same for those parameters.
    static std::wstring FullPathOf(const CConnectionParams& effective, const std::wstring& path);
    // "\\server\share" of the effective parameters: their share, or the path's first piece.
    static std::wstring ShareNameFor(const CConnectionParams& effective, const std::wstring& path);
    // "\\server\share" while connected, else empty.
    const std::wstring& ShareName() const { return m_shareName; }
    bool HasWorker() const { return m_worker.Running(); }
    // The registry the client connects through (tests use their own); set before Connect.
    void SetRegistry(CServerConnections* registry) { m_registry = registry; }
    CStatus Suspend();
    CStatus Resume();

protected:
    CServerConnections& Registry();
    std::shared_ptr<CSmbConnection> Connection(CStatus& status);
    CStatus Download(bool& stopped, bool& exitSeen);
    CStatus Upload(bool& stopped);
    CStatus StopWorker();

    CServerConnections* m_registry = nullptr;
    // The list item whose settings configured the client (its kind and ID): the next start reads
    // its login there again.
    std::wstring m_itemKind;
    std::wstring m_itemID;
    // The folders of the job, when the client works for an operation (they are noted there as
    // CreatePath makes them), and those this client made itself (full paths, in the order made).
    CJobFolders* m_jobFolders = nullptr;
    std::vector<std::wstring> m_madeFolders;
    // Runs right after CreatePath made a folder (the operation records it).
    std::function<void()> m_folderMade;
    std::wstring m_shareName;
    CShareKey m_shareKey;  // the registry's key of the share connection while connected
    std::wstring m_remotePath;
    std::wstring m_localPath;
    CTransferWorker m_worker;
};

class HAULWICK_API CCIFSOperation : public CTransaction::COperation, public CCIFSClient, public CKeepFileOnCache
{
public:
    CCIFSOperation(CCIFSTransaction* transaction, LONG opType, const wchar_t* name, const wchar_t* remotePath,
                   const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size);
    // A source still held is released (delete disposition reset), never deleted.
    ~CCIFSOperation() override;                                                        // slot 0

    CStatus Start() override;                                                          // slot 1
    CStatus Suspend() override;                                                        // slot 2
    CStatus Resume() override;                                                         // slot 3
    CStatus Stop() override;                                                           // slot 4
    CStatus Complete() override;                                                       // slot 5
    CStatus PrepareToCommit() override;                                                // slot 6
    CStatus Commit() override;                                                         // slot 7
    CStatus Rollback() override;                                                       // slot 8

    CStatus Initialise(const CCIFSClient& client) override;

    // A restore's final name (and its upload's name under Temp), claimed for this operation.
    void HoldServerNames(CServerNameClaim names) { m_phases.HoldServerNames(std::move(names)); }

protected:
    CTransferPhases m_phases;
    // ---- fields of the SMB operation ----
public:
    const std::wstring& WorkingPath() const { return m_phases.GetWorkingPath(); }

private:
    friend class CClientSteps<CCIFSOperation, CCIFSClient>;
    CStatus PhaseConnect();
    CStatus PhaseDisconnect();
    CStatus CheckSource(bool prepare);
    CStatus CheckMoveSource();
    CStatus HoldMoveSource();
    CStatus DeleteMoveSource();
    CStatus ReleaseMoveSource();
    CStatus CheckReplaceable(const std::wstring& remote);
    CStatus ReplaceRemote(const std::wstring& working, const std::wstring& remote, const std::wstring& aside);
    bool JournalServer(JOURNAL_RECORD& fields);
    // The folders the job made on the way to these server paths, deepest first, where empty.
    CStatus RemoveMadeFolders(const std::vector<std::wstring>& paths);
    void RestoreCommitted();
    // Removes the folders (full paths) that are empty; those that hold something stay.
    CStatus RemoveEmptyFolders(const std::vector<std::wstring>& folders);

    // The folders made so far are in the commit journal (a restore's).
    void NoteMadeFolders(CTransferSteps& steps);
    size_t m_foldersNoted = 0;

    // The source of a move, open to read from PrepareToCommit to Commit or Rollback.
    std::shared_ptr<CSmbConnection> m_heldConnection;
    std::unique_ptr<CSmbConnection::File> m_held;
};

class HAULWICK_API CCIFSTransaction : public CTransaction, public CCIFSClient
{
public:
    explicit CCIFSTransaction(CRequest* request);
    ~CCIFSTransaction() override;                                                      // slot 0
    void ProgressCallback(COperation* operation, DWORD bytes, DWORD files) override;   // slot 1

    // "Path" and "Temp", then the client's keys.
    CStatus Initialise(CXMLNode& settings) override;

    CStatus AddArchiveOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                const std::wstring& archivePath, const std::wstring& localFolder,
                                const wchar_t* localName, const wchar_t* hashAlgorithm, const wchar_t* hashValue,
                                bool move, bool listedLast);
    CStatus AddRestoreOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                const std::wstring& archivePath, const std::wstring& localFolder,
                                const wchar_t* localName, bool listedLast);
    CStatus CheckRestoreRules(const CConnectionParams& server, const std::wstring& remotePath,
                              const std::wstring& temporaryPath);

    std::wstring Path;
    std::wstring Temp;

private:
    virtual CCIFSOperation* NewOperation(LONG opType, const wchar_t* name, const wchar_t* remotePath,
                                         const wchar_t* temporaryPath, const wchar_t* localPath,
                                         ULONGLONG size);                              // slot 2
    // ---- fields of the SMB transaction ----
    // The size queries and restore checks of all Add calls share one share connection, made by
    // the first and kept until the transaction ends or a call names another share or other
    // credentials (operations count as users of the share beside it).
    CStatus ConnectForQueries(const CConnectionParams& server, const std::wstring& remotePath);

public:
    // The folders the job's operations made on the share.
    CJobFolders& Folders() { return m_folders; }

private:
    CJobFolders m_folders;
};

// The temporary name of a restore: the remote path's share piece, Temp, and the rest of the
// remote path behind what it has in common with Temp (pieces compared without case). Temp
// empty: 0xC000138A.
HAULWICK_API CStatus SmbRestoreTemporaryPath(const std::wstring& remotePath, const std::wstring& temp,
                                             std::wstring& temporary);
