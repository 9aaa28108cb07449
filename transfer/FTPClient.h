// The FTP family: client, operation and transaction. The video-server plug-ins derive from these
// classes, so each keeps its virtual operations in the order declared here; the family adds its
// fields and non-virtual helpers below the marked lines.
#pragma once
#include <string>
#include "core/FileObject.h"
#include "core/KeepFileOnCache.h"
#include "core/Transaction.h"
#include "transfer/Haulwick.h"
#include "transfer/LBPCopier.h"
#include "transfer/TransferModel.h"

class CXMLNode;
class CFTPTransaction;

class HAULWICK_API CFTPClient : public CLBPCopier
{
public:
    // The owning transaction, for trace lines (may be null).
    explicit CFTPClient(CTransaction* transaction = nullptr);
    ~CFTPClient() override;                                                            // slot 0

    // Copies the configured and effective parameters and the passive flag of the given client.
    virtual CStatus Initialise(const CFTPClient& client);                              // slot 1
    // "Server", "Port", "User", "Password", "Passive".
    virtual CStatus Initialise(CXMLNode& settings);                                    // slot 2
    virtual CStatus Connect(const CConnectionParams& params);                          // slot 3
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

protected:
    // Compares the transferred byte count with the expected one at the end of every transfer.
    virtual CStatus CheckTransferLength();                                             // slot 12
    // The size in a listing line.
    virtual CStatus InterpretStatus(const std::wstring& line, ULONGLONG& size);        // slot 13

    // Own commands on the control connection, for derived classes.
    CStatus SendCommand(const wchar_t* format, ...);
    CStatus AwaitResponse(int expected, bool waitForFinal);
    int PeekResponse();

    CTransaction* m_transaction;
    CConnectionParams m_configured;
    CConnectionParams m_effective;
    // ---- fields of the FTP client ----
};

class HAULWICK_API CFTPOperation : public CTransaction::COperation, public CFTPClient, public CKeepFileOnCache
{
public:
    CFTPOperation(CFTPTransaction* transaction, LONG opType, const wchar_t* name, const wchar_t* remotePath,
                  const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size);
    ~CFTPOperation() override;                                                         // slot 0

    CStatus Start() override;                                                          // slot 1
    CStatus Suspend() override;                                                        // slot 2
    CStatus Resume() override;                                                         // slot 3
    CStatus Stop() override;                                                           // slot 4
    CStatus Complete() override;                                                       // slot 5
    CStatus PrepareToCommit() override;                                                // slot 6
    CStatus Commit() override;                                                         // slot 7
    CStatus Rollback() override;                                                       // slot 8
    // Redispatch and RedispatchRequired (slots 9, 10) stay the base's.

    // Client slot 1: the transaction's client settings, then the archive-side preparation.
    CStatus Initialise(const CFTPClient& client) override;

protected:
    CTransferPhases m_phases;  // size, working path
    // ---- fields of the FTP operation ----
};

class HAULWICK_API CFTPTransaction : public CTransaction, public CFTPClient
{
public:
    explicit CFTPTransaction(CRequest* request);
    ~CFTPTransaction() override;                                                       // slot 0
    // Derived transactions forward to this one.
    void ProgressCallback(COperation* operation, DWORD bytes, DWORD files) override;   // slot 1

    // Client slot 2: "Path" and "Temp", then the client's keys.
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

    std::wstring Path;  // the media server's root, slash form
    std::wstring Temp;  // folder of temporary names of restores, slash form

private:
    // A new operation of the family (derived transactions return their own class), null when
    // memory runs out.
    virtual CFTPOperation* NewOperation(LONG opType, const wchar_t* name, const wchar_t* remotePath,
                                        const wchar_t* temporaryPath, const wchar_t* localPath,
                                        ULONGLONG size);                               // slot 2
    // ---- fields of the FTP transaction ----
};
