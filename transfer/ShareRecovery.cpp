// The server calls of the SMB share family and of the local and UNC path family for the start's
// recovery of the commit journal (see ServerRecovery.h): their uploads take their final names at
// the commit, after its commit point.
#include <memory>
#include "core/XMLDocument.h"
#include "transfer/CIFSClient.h"
#include "transfer/FILEClient.h"
#include "transfer/ServerRecovery.h"

namespace {

// The server text of an event: the place, with "user@" in front only when the login names a user;
// user "bob" and place "\\srv" give "bob@\\srv".
std::wstring LoginText(const CConnectionParams& login, const std::wstring& place)
{
    return (login.User.empty() ? std::wstring() : login.User + L"@") + place;
}

// A folder that still holds something, or is gone already, is no failure of the removal.
CStatus FolderRemoval(DWORD code, const std::wstring& folder)
{
    // Success, ERROR_DIR_NOT_EMPTY, ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND all come back as
    // an empty status; any other code becomes an OS error naming the folder.
    if (code != ERROR_SUCCESS && code != ERROR_DIR_NOT_EMPTY && code != ERROR_FILE_NOT_FOUND &&
        code != ERROR_PATH_NOT_FOUND)
        return CErrorNumber::OsError("ShareRecovery", __LINE__, code, folder.c_str());
    return CStatus();
}

// The recovery calls of the SMB share family, made through the share client it inherits privately.
class SmbRecoveryServer : public CRecoveryServer, private CCIFSClient
{
public:
    CStatus LogIn(const CConnectionParams& login, CXMLNode* item, const std::wstring& path) override
    {
        // The item's settings are read first only when an item is given; a failed Initialise skips
        // the Connect and is returned.
        CStatus status;
        if (item)
            status = CCIFSClient::Initialise(*item);
        if (status.IsOK())
            status = CCIFSClient::Connect(login, path, false);
        return status;
    }
    CStatus Exists(const std::wstring& path, bool& exists) override { return FileStatus(path, exists); }
    CStatus Identify(const std::wstring& path, bool& exists, FILE_IDENTITY& identity) override
    {
        // The stamp is made from the last-write time only when the file exists; a missing file
        // leaves it empty.
        FILETIME written{};
        CStatus status = FileIdentity(path, exists, identity.size, written);
        identity.stamp = exists ? StampOf(written) : std::wstring();
        return status;
    }
    CStatus Rename(const std::wstring& from, const std::wstring& to) override { return RenameFile(from, to); }
    CStatus Delete(const std::wstring& path) override { return DeleteFileW(path); }
    CStatus RemoveFolder(const std::wstring& folder) override
    {
        CStatus status;
        // The removal goes straight to the share connection; without one, the status Connection
        // gave is returned.
        auto connection = Connection(status);
        if (!connection)
            return status;
        const DWORD code = connection->RemoveDirectory(folder);
        return FolderRemoval(code, folder);
    }
    // Close reports nothing: the disconnect's status is dropped.
    void Close() override { CCIFSClient::Disconnect().Ignored(); }
    std::wstring Text(const CConnectionParams& login) const override
    {
        // Server "srv" and port "445" give "\\srv\445"; an empty port leaves "\\srv".
        return LoginText(login, L"\\\\" + login.Server + (login.Port.empty() ? L"" : L"\\" + login.Port));
    }
};

// The recovery calls of the local and UNC path family, made through the file client it inherits
// privately.
class FileRecoveryServer : public CRecoveryServer, private CFILEClient
{
public:
    CStatus LogIn(const CConnectionParams& login, CXMLNode* item, const std::wstring& path) override
    {
        CStatus status;
        if (item)
            status = CFILEClient::Initialise(*item);
        // The effective settings are the configured ones (those of the item, when Initialise ran)
        // with the recorded login laid over them.
        m_effective = m_configured;
        m_effective.Overwrite(login);
        // A UNC path's share connection logs in itself; a local path of the entry still logs on
        // at its first call.
        if (status.IsOK() && !IsUnc(FullPath(path)))
            status = LogOn();
        return status;
    }
    CStatus Exists(const std::wstring& path, bool& exists) override { return FileStatus(path, exists); }
    CStatus Identify(const std::wstring& path, bool& exists, FILE_IDENTITY& identity) override
    {
        FILETIME written{};
        CStatus status = FileIdentity(path, exists, identity.size, written);
        identity.stamp = exists ? StampOf(written) : std::wstring();
        return status;
    }
    CStatus Rename(const std::wstring& from, const std::wstring& to) override { return RenameFile(from, to); }
    CStatus Delete(const std::wstring& path) override { return DeleteFileW(path); }
    CStatus RemoveFolder(const std::wstring& folder) override
    {
        // The client's own removal code is judged as the SMB one is, through FolderRemoval.
        const DWORD code = CFILEClient::RemoveFolder(folder);
        return FolderRemoval(code, folder);
    }
    void Close() override { Teardown().Ignored(); }
    std::wstring Text(const CConnectionParams& login) const override
    {
        const std::wstring protocol = login.Protocol.empty() ? std::wstring(L"file") : login.Protocol;
        return LoginText(login, protocol + L"://" + login.Server);
    }
};

// Both families take their uploads' final names at the commit, so renamesBeforeCommit is false; a
// recorded path is claimed as the client's FullPathOf makes it.
const RECOVERY_FAMILY SMB_FAMILY{SMB_JOURNAL_FAMILY, false,
                                 [] { return std::unique_ptr<CRecoveryServer>(new SmbRecoveryServer); },
                                 &CCIFSClient::FullPathOf};
const RECOVERY_FAMILY FILE_FAMILY{FILE_JOURNAL_FAMILY, false,
                                  [] { return std::unique_ptr<CRecoveryServer>(new FileRecoveryServer); },
                                  &CFILEClient::FullPathOf};

// Each recoverer hands its entry to the shared recovery together with its family's calls.
std::unique_ptr<CJournalTask> RecoverSmbEntry(const std::wstring& path, const JOURNAL_RECORDS& records)
{
    return RecoverServerEntry(SMB_FAMILY, path, records);
}

std::unique_ptr<CJournalTask> RecoverFileEntry(const std::wstring& path, const JOURNAL_RECORDS& records)
{
    return RecoverServerEntry(FILE_FAMILY, path, records);
}

// Registered as the library loads.
const bool g_registered = (RegisterJournalRecoverer(SMB_JOURNAL_FAMILY, &RecoverSmbEntry),
                           RegisterJournalRecoverer(FILE_JOURNAL_FAMILY, &RecoverFileEntry), true);

}  // namespace
