// The FTP family's server calls for the start's recovery of the commit journal (see
// ServerRecovery.h): its uploads take their final names in the prepare.
#include <memory>
#include "core/XMLDocument.h"
#include "transfer/FTPClient.h"
#include "transfer/ServerRecovery.h"

namespace {

class FtpRecoveryServer : public CRecoveryServer
{
public:
    CStatus LogIn(const CConnectionParams& login, CXMLNode* item, const std::wstring&) override
    {
        CStatus status;
        if (item)
            status = m_client.Initialise(*item);
        if (status.IsOK())
            status = m_client.Connect(login);
        return status;
    }
    CStatus Exists(const std::wstring& path, bool& exists) override { return m_client.FileStatus(path, exists); }
    CStatus Identify(const std::wstring& path, bool& exists, FILE_IDENTITY& identity) override
    {
        return m_client.FileIdentity(path, exists, identity.size, identity.stamp);
    }
    CStatus Rename(const std::wstring& from, const std::wstring& to) override { return m_client.RenameFile(from, to); }
    CStatus Delete(const std::wstring& path) override { return m_client.DeleteFileW(path); }
    CStatus RemoveFolder(const std::wstring& folder) override
    {
        bool removed = false;
        return m_client.RemoveFolder(folder, removed);
    }
    void Close() override { m_client.Disconnect().Ignored(); }
    std::wstring Text(const CConnectionParams& login) const override
    {
        std::wstring text = login.Protocol.empty() ? L"ftp" : login.Protocol;
        text += L"://";
        if (!login.User.empty())
            text += login.User + L"@";
        text += login.Server;
        if (!login.Port.empty())
            text += L":" + login.Port;
        return text;
    }

private:
    CFTPClient m_client;
};

const RECOVERY_FAMILY FTP_FAMILY{L"ftp", true, [] { return std::unique_ptr<CRecoveryServer>(new FtpRecoveryServer); }};

std::unique_ptr<CJournalTask> RecoverFtpEntry(const std::wstring& path, const JOURNAL_RECORDS& records)
{
    return RecoverServerEntry(FTP_FAMILY, path, records);
}

// Registered as the library loads: the service's start loads the plug-ins an entry names first.
const bool g_registered = (RegisterJournalRecoverer(L"ftp", &RecoverFtpEntry), true);

}  // namespace
