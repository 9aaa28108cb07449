// The Vantory server plug-in: a Vantory server keeps one clip as a set of files told apart by
// their extensions ("header", "ft", "info", "std", "mss"). Archives go through the ordinary FTP
// archive operations; a restored clip set is written by one operation that moves from file to
// file (redispatch). Every transfer reaches its folder one CWD at a time, making missing folders
// on the way, and then names the file alone: the server's FTP service answers CWD with 200, and
// with 500 for a folder that does not exist.
#pragma once
#include <string>
#include <vector>
#include "core/Status.h"
#include "transfer/FTPClient.h"
#include "transfer/ServerNames.h"

class CXMLNode;

// Event ids raised by the plug-in.
constexpr DWORD EVT_VANTORY_NO_CANDIDATE = 0xC0002AF9;  // (server path, names tried): none exists
constexpr DWORD EVT_VANTORY_NO_CLIP = 0xC0001779;       // (GUID or local file name): nothing to restore
constexpr DWORD EVT_VANTORY_CLIP_NOT_WHOLE = 0xC0001797; // (working name, archive path): an archive has not ended
constexpr DWORD EVT_VANTORY_RENAME = 0xC0002AF8;        // (from, to)

class CPinnacleFileAnalyser
{
public:
    enum Kind : int
    {
        NotClipFile = 0,
        Header = 1,
        Ft = 2,
        Info = 3,
        Std = 4,
        Mss = 5,
    };
    static constexpr int KindCount = 5;

    virtual ~CPinnacleFileAnalyser();
    // The text after the last "." (the whole name when there is none, or when that "." ends the
    // name) compared case-sensitively with the five extensions.
    int Classify(const std::wstring& name) const;
};

class CVantoryTransaction;

class CVantoryOperation : public CFTPOperation, public CPinnacleFileAnalyser
{
public:
    struct ClipFile
    {
        std::wstring name;
        ULONGLONG size = 0;
    };

    CVantoryOperation(CFTPTransaction* transaction, LONG opType, const wchar_t* name, const wchar_t* remotePath,
                      const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size);
    ~CVantoryOperation() override;

    CStatus Start() override;
    // Keeps the connection (and its current directory) open while a next file of the set follows.
    CStatus Complete() override;
    // A restore writes under the final name: nothing to check or rename.
    CStatus PrepareToCommit() override;
    // A restore deletes every file of its set that the server began to write for it; a file whose
    // STOR was refused is the server's old one and stays.
    CStatus Rollback() override;
    // A restore's names are free for other jobs once its commit or rollback is over.
    CStatus Commit() override;
    // Moves to the next file of the set; 0xC0000BBD past the last one.
    CStatus Redispatch() override;
    bool RedispatchRequired() override;

    // Client part. A new login forgets the current directory.
    CStatus Connect(const CConnectionParams& params) override;
    CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                     TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                     CTransaction::COperation* operation) override;
    // A restore of a single file deletes the server's old copy (NLST, then DELE when listed)
    // right before its STOR, on the operation's own connection.
    CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                      TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                      CTransaction::COperation* operation) override;
    // Folders are made while changing directory.
    CStatus CreatePath(const std::wstring& path) override;
    // A Vantory server cannot rename: 0xC0002AF8 (from, to).
    CStatus RenameFile(const std::wstring& from, const std::wstring& to) override;
    CStatus DeleteFileW(const std::wstring& path) override;
    CStatus Disconnect() override;

    // Reaches the folder of path from "/" one component at a time (CWD 200; or 500, MKD 257,
    // CWD 200), or sends nothing when the connection is there already; bare is the name after
    // the last "/".
    CStatus ChangeDirectory(const std::wstring& path, std::wstring& bare);

    // The files of a clip set, the operation's own file first; set before the operation is
    // registered, only read afterwards.
    void SetClipFiles(std::vector<ClipFile> files);
    const std::vector<ClipFile>& GetClipFiles() const { return listPinnacleFiles; }
    bool IsClipSet() const { return !listPinnacleFiles.empty(); }
    // The final names a restore writes, claimed for it while the job is built.
    void HoldRestoreNames(CServerNameClaim names) { m_restoreNames = std::move(names); }
    // The folder the control connection has reached, relative to "/"; empty also when not known.
    const std::wstring& GetCurrentDirectory() const { return m_currentDirectory; }
    bool IsCurrentDirectoryKnown() const;
    // The size of the file the operation is on now.
    ULONGLONG GetCurrentSize() const { return m_currentSize; }
    // The remote paths whose STOR the server answered with its preliminary reply: the files the
    // operation began to write, and what its rollback deletes.
    const std::vector<std::wstring>& GetWrittenPaths() const { return m_written; }

protected:
    // Archive and move: nothing is compared.
    CStatus CheckTransferLength() override;

private:
    std::vector<ClipFile> listPinnacleFiles;
    size_t m_index = 0;
    ULONGLONG m_currentSize;
    std::wstring m_currentDirectory;
    // Logins of this client so far, and the one on which the current directory was reached: a
    // directory reached on an earlier connection (also one the server dropped) is not known.
    unsigned m_logins = 0;
    unsigned m_directoryLogin = 0;
    bool m_directoryKnown = false;
    std::vector<std::wstring> m_written;
    CServerNameClaim m_restoreNames;
};

class CVantoryTransaction : public CFTPTransaction, public CPinnacleFileAnalyser
{
public:
    explicit CVantoryTransaction(CRequest* request);
    ~CVantoryTransaction() override;

    void ProgressCallback(COperation* operation, DWORD bytes, DWORD files) override;
    // The FTP transaction's keys, then "FileExtension" (each value trimmed, in document order).
    CStatus Initialise(CXMLNode& settings) override;

    CStatus PreProcessArchive(bool move);
    CStatus PreProcessRestore();

    // Registers the restore of one archived file. A single file gets its own operation; the files
    // of a clip set (clipFile) are gathered and get one operation at FinishClipSet.
    CStatus AddClipFileOperation(const std::wstring& name, const std::wstring& remote, const std::wstring& archivePath,
                                 const std::wstring& localFolder, bool clipFile);
    // The shortest name of each kind (the first of equal lengths, in walk order) and the last
    // file in walk order that is neither a clip file nor the asset metadata file at the top,
    // with the subfolder it lies in (relative, empty at the top). A file under an archive working
    // name (".tmp") is 0xC0001797 naming it: an archive of the object has not ended, and what lies
    // beside it is no whole object to restore.
    CStatus CollectClipFiles(const std::wstring& folder, const std::wstring& archivePath,
                             std::wstring (&names)[KindCount], std::wstring& other, std::wstring& otherFolder);

    // The candidate suffixes of an archived server path and the base name the operation reads.
    static void ArchiveCandidates(const std::wstring& path, const std::vector<std::wstring>& extensions,
                                  std::vector<std::wstring>& candidates, std::wstring& base);

    std::vector<std::wstring> FileExtension;

private:
    CFTPOperation* NewOperation(LONG opType, const wchar_t* name, const wchar_t* remotePath,
                                const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size) override;

    CStatus ArchiveObject(CFileObject& object, bool move);
    CStatus RestoreObject(CFileObject& object, const std::wstring& root);
    // The transaction's own connection to the server of one file (another server's is closed).
    CStatus ConnectTo(const CConnectionParams& server);
    // Registers a new restore operation with the names claimed for it; a refused one is deleted.
    CStatus RegisterRestore(CVantoryOperation* operation);
    CStatus FinishClipSet();
    // Claims the final names of one object's restore on the server the transaction's connection
    // reaches (0xC0001785 naming one another job holds), for the operation registered next.
    CStatus ClaimServerNames(const CConnectionParams& server, const std::vector<std::wstring>& paths);

    struct PendingFile
    {
        std::wstring name, remote, local;
        ULONGLONG size = 0;
    };
    // The clip set being gathered by AddClipFileOperation.
    std::vector<PendingFile> m_pendingSet;
    // The names of the object being added, until its operation holds them.
    CServerNameClaim m_claim;
};
