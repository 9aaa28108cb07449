// The local and UNC path family: client, operation and transaction. Each keeps its virtual
// operations in the order declared here; the family adds its fields and non-virtual helpers
// below the marked lines.
#pragma once
#include <string>
#include "core/FileObject.h"
#include "core/KeepFileOnCache.h"
#include "core/Transaction.h"
#include "transfer/Haulwick.h"
#include "transfer/LBPCopier.h"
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
    CStatus StartWorker();
    CStatus StopTransfer();
    CStatus Suspend();
    CStatus Resume();
    CStatus Teardown();

protected:
    CTransaction* m_transaction;
    CConnectionParams m_configured;
    CConnectionParams m_effective;
    // ---- fields of the local client ----
};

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

protected:
    CTransferPhases m_phases;
    HANDLE m_heldSource = INVALID_HANDLE_VALUE;
    // ---- fields of the local operation ----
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
};
