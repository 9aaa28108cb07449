// The local and UNC path family: client, operation and transaction. Each keeps its virtual
// operations in the order declared here; the family adds its fields and non-virtual helpers
// below the marked lines.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "core/FileObject.h"
#include "platform/Logon.h"
#include "platform/Sync.h"
#include "core/KeepFileOnCache.h"
#include "core/Transaction.h"
#include "transfer/Haulwick.h"
#include "transfer/CopyWorker.h"
#include "transfer/LBPCopier.h"
#include "transfer/ServerConnections.h"
#include "transfer/SmbShare.h"
#include "transfer/TransferModel.h"

class CXMLNode;
class CFILETransaction;

class HAULWICK_API CFILEClient : public CLBPCopier
{
public:
    explicit CFILEClient(CTransaction* transaction = nullptr);
    // Runs the teardown.
    ~CFILEClient() override;                                                           // slot 0

    virtual CStatus Initialise(const CFILEClient& client);                             // slot 1
    // "User", "Password".
    virtual CStatus Initialise(CXMLNode& settings);                                    // slot 2
    virtual CStatus FileStatus(const std::wstring& path, ULONGLONG& size);             // slot 3
    virtual CStatus FileStatus(const std::wstring& path, bool& exists);                // slot 4
    virtual CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                             TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                             CTransaction::COperation* operation);                     // slot 5
    virtual CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                              TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                              CTransaction::COperation* operation);                    // slot 6
    virtual CStatus CreatePath(const std::wstring& path);                              // slot 7
    virtual CStatus RenameFile(const std::wstring& from, const std::wstring& to);      // slot 8
    virtual CStatus DeleteFileW(const std::wstring& path);                             // slot 9

    // Client steps without a slot.
    CStatus LogOn();
    // logOn false: the transfers reach only UNC paths, whose share connection logs in itself.
    CStatus StartWorker(bool logOn = true);
    CStatus StopTransfer();
    CStatus Suspend();
    CStatus Resume();
    CStatus Teardown();
    // Whether the file exists, its size and its modification time (what the commit journal
    // identifies a job's file by), on either kind of path.
    CStatus FileIdentity(const std::wstring& path, bool& exists, ULONGLONG& size, FILETIME& written);

protected:
    CTransaction* m_transaction;
    CConnectionParams m_configured;
    CConnectionParams m_effective;
    // ---- fields of the local client ----
public:
    // The path as the client's calls reach it: the server prefix of the effective parameters
    // (none for "file"), their third field and "\\" when set, then the path.
    std::wstring FullPath(const std::wstring& path) const;
    // The same for those parameters.
    static std::wstring FullPathOf(const CConnectionParams& effective, const std::wstring& path);
    // Whether a worker thread runs (tests).
    bool HasWorker() const { return m_worker.Running(); }
    // Logons the family has asked PAM for in this process (tests).
    static ULONGLONG LogonsMade() { return s_logons.load(); }

protected:
    // Runs f impersonating the user (when there is one), logging on first where no logon is held
    // yet: a failed logon or impersonation ends the call before f; after a failed f the revert's
    // own failure is ignored.
    template <class F>
    CStatus Impersonated(F&& f);
    // Stores the transfer's paths and hands it to the worker.
    CStatus HandOver(bool download, const std::wstring& remote, const std::wstring& local, TRANSFER_PROGRESS progress,
                     TRANSFER_COMPLETION completion, CTransaction::COperation* operation);
    CStatus Download(bool& stopped, bool& exitSeen);
    CStatus Upload(bool& stopped);

    // UNC paths: a share connection of the process's registry, made with the client's effective
    // user and password (these replace impersonation there) and shared only with callers of the
    // same credentials; the client's use of it ends with the teardown.
    static bool IsUnc(const std::wstring& path) { return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\'; }
    CStatus UncConnection(const std::wstring& path, std::shared_ptr<CSmbConnection>& connection);
    CStatus ReleaseUnc();
    // The path's attributes (as GetFileAttributesW: 0 or the code), on either kind of path.
    DWORD PathAttributes(const std::wstring& path, DWORD& attributes, ULONGLONG* size = nullptr,
                         FILETIME* written = nullptr);
    // Puts working in place of target, replacing it (UNC: old file aside, new one in, old one
    // deleted; moved back when the second step fails, else its name goes to leftAside).
    DWORD ReplaceFile(const std::wstring& working, const std::wstring& target, std::wstring* leftAside = nullptr,
                      const std::wstring& aside = std::wstring());
    // The folders on the way to a path (the last piece is the file), named as CreatePath names
    // those it makes, outermost first.
    static std::vector<std::wstring> FoldersOf(const std::wstring& path);
    // Removes an empty folder on either kind of path: 0, or the code (a folder that holds
    // something: ERROR_DIR_NOT_EMPTY).
    DWORD RemoveFolder(const std::wstring& path);

    // The folders of the job, when the client works for an operation: CreatePath notes each
    // folder it makes there (full paths), and tells m_folderMade (the operation records it)
    // before it makes the next.
    CJobFolders* m_jobFolders = nullptr;
    std::function<void(const std::wstring& folder)> m_folderMade;
    // The list item whose settings configured the client (its kind and ID): the next start reads
    // its login there again.
    std::wstring m_itemKind;
    std::wstring m_itemID;
    // Shared with the operations of the transaction that made it: one logon serves the job.
    std::shared_ptr<TavLogonToken> m_token;
    static std::atomic<ULONGLONG> s_logons;
    std::shared_ptr<CSmbConnection> m_unc;
    CShareKey m_uncKey;
    std::wstring m_serverPath;
    std::wstring m_localPath;
    CTransferWorker m_worker;
};

template <class F>
CStatus CFILEClient::Impersonated(F&& f)
{
    if (!m_token && !m_effective.User.empty())
    {
        CStatus logon = LogOn();
        if (!logon.IsOK())
            return logon;
    }
    if (!m_token)
        return f();
    if (!ImpersonateLoggedOnUser(m_token.get()))
        return CErrorNumber::OsError("FILEClient", __LINE__, GetLastError());
    CStatus status = f();
    DWORD code = ERROR_SUCCESS;
    if (!RevertToSelf())
        code = GetLastError();
    if (code != ERROR_SUCCESS && status.IsOK())
        status = CErrorNumber::OsError("FILEClient", __LINE__, code);
    return status;
}

class HAULWICK_API CFILEOperation : public CTransaction::COperation, public CFILEClient, public CKeepFileOnCache
{
public:
    CFILEOperation(CFILETransaction* transaction, LONG opType, const wchar_t* name, const wchar_t* remotePath,
                   const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size);
    ~CFILEOperation() override;                                                        // slot 0

    CStatus Start() override;                                                          // slot 1
    CStatus Suspend() override;                                                        // slot 2
    CStatus Resume() override;                                                         // slot 3
    CStatus Stop() override;                                                           // slot 4
    CStatus Complete() override;                                                       // slot 5
    CStatus PrepareToCommit() override;                                                // slot 6
    CStatus Commit() override;                                                         // slot 7
    CStatus Rollback() override;                                                       // slot 8

    CStatus Initialise(const CFILEClient& client) override;

    // A restore's final name, claimed for this operation.
    void HoldServerNames(CServerNameClaim names) { m_phases.HoldServerNames(std::move(names)); }

protected:
    CTransferPhases m_phases;
    // ---- fields of the local operation ----
public:
    // The name the transfer writes (tests).
    const std::wstring& WorkingPath() const { return m_phases.GetWorkingPath(); }

private:
    friend class CClientSteps<CFILEOperation, CFILEClient>;
    CStatus PhaseConnect();
    CStatus PhaseDisconnect();
    CStatus CheckReplaceable(const std::wstring& remote);
    CStatus ReplaceRemote(const std::wstring& working, const std::wstring& remote, const std::wstring& aside);
    bool JournalServer(JOURNAL_RECORD& fields);
    // The folders the job made on the way to these paths, deepest first, where empty. A
    // restore's working name lies in its final folder: no folder is made for it alone.
    CStatus RemoveMadeFolders(const std::vector<std::wstring>& paths);
    void RestoreCommitted() {}
    CStatus CheckMoveSource();
    CStatus HoldMoveSource();
    CStatus DeleteMoveSource();
    CStatus ReleaseMoveSource();

    // A move's source checked at PrepareToCommit, and its identity, so that Commit deletes only
    // the file that was copied.
    bool m_sourceHeld = false;
    BY_HANDLE_FILE_INFORMATION m_heldSource{};
    // A UNC source checked at PrepareToCommit, deleted at Commit.
    bool m_uncSourceChecked = false;
};

class HAULWICK_API CFILETransaction : public CTransaction, public CFILEClient
{
public:
    explicit CFILETransaction(CRequest* request);
    ~CFILETransaction() override;                                                      // slot 0
    void ProgressCallback(COperation* operation, DWORD bytes, DWORD files) override;   // slot 1

    // "Path", then the client's keys.
    CStatus Initialise(CXMLNode& settings) override;

    CStatus AddArchiveOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                const std::wstring& archivePath, const std::wstring& localFolder,
                                const wchar_t* localName, const wchar_t* hashAlgorithm, const wchar_t* hashValue,
                                bool move, bool listedLast);
    CStatus AddRestoreOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                const std::wstring& archivePath, const std::wstring& localFolder,
                                const wchar_t* localName, bool listedLast);
    CStatus CheckRestoreRules(const CConnectionParams& server, const std::wstring& remotePath);

    std::wstring Path;

private:
    virtual CFILEOperation* NewOperation(LONG opType, const wchar_t* name, const wchar_t* remotePath,
                                         const wchar_t* temporaryPath, const wchar_t* localPath,
                                         ULONGLONG size);                              // slot 2
    // ---- fields of the local transaction ----
    // Effective parameters for one file, then the logon; the remote path by the drive-letter rule.
    CStatus PrepareServer(const CConnectionParams& server, const std::wstring& remotePath, std::wstring& remote);

public:
    // The folders the job's operations made on the server.
    CJobFolders& Folders() { return m_folders; }

private:
    CJobFolders m_folders;
};
