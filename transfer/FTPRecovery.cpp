// The start's part of the commit journal for FTP restores: an entry an earlier run left (a stop
// that could not reach the server in time, a crash, an undo the server refused) is undone on the
// server, or finished when it had passed its commit point, and then removed. Each file gets an
// event: undone, finished, or left as found (and then the entry stays for the next start).
//
// The records (docs/transactions.md): S n ftp protocol server port user item-kind item-ID
// password-source; W op server upload final aside (before the upload); A op server (before the
// final file goes aside); F op server aside-made (before the upload takes the final name); M op
// server folder (a folder the upload made); the marks P, C and R.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "core/CommitJournal.h"
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "transfer/FTPClient.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerNames.h"

namespace {

const char MODULE[] = "FTPRecovery";
constexpr DWORD EVT_JOURNAL_UNDONE = 0x40001786;     // (file, server)
constexpr DWORD EVT_JOURNAL_COMMITTED = 0x40001787;  // (file, server)
constexpr DWORD EVT_JOURNAL_LEFT = 0xC0001788;       // (file, server, where its old file is, why)

struct Server
{
    CConnectionParams params;  // no password
    std::wstring itemKind;
    std::wstring itemID;
    std::wstring passwordFrom;
    bool valid = false;
};

struct Upload
{
    size_t server = 0;
    std::wstring upload;
    std::wstring final;
    std::wstring aside;
    bool asideRecorded = false;  // "A": the final file was about to go aside
    int asideMade = -1;          // "F": 1 an old file went aside, 0 there was none, -1 not recorded
};

size_t Number(const std::wstring& text)
{
    size_t value = 0;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9' || value > 1000000000)
            return 0;
        value = value * 10 + static_cast<size_t>(c - L'0');
    }
    return value;
}

// The item's settings (Haulwick or Protocol list of the home) hold the login's password.
CStatus FindItem(CXMLDocument& document, const std::wstring& kind, const std::wstring& id, CXMLNode*& found)
{
    found = nullptr;
    CStatus status = document.LoadFile();
    DWORD count = 0;
    if (status.IsOK())
        status = document.CountNodes(count);
    for (DWORD i = 0; status.IsOK() && i < count && !found; ++i)
    {
        CXMLNode* node = nullptr;
        std::wstring name, itemID;
        status = document.EnumerateNode(i, node);
        if (status.IsOK())
            status = node->GetName(name);
        if (status.IsOK() && name == kind && node->ParameterExists("ID") && node->GetParameter("ID", itemID).IsOK() &&
            EqualsNoCase(itemID, id))
            found = node;
    }
    if (status.IsOK() && !found)
        status = CErrorNumber::OsError(MODULE, __LINE__, ERROR_NOT_FOUND, (kind + L" " + id).c_str());
    return status;
}

class FtpRecoveryTask : public CJournalTask
{
public:
    FtpRecoveryTask(const std::wstring& path, const JOURNAL_RECORDS& records) : m_path(path)
    {
        for (const JOURNAL_RECORD& record : records)
            Take(record);
        // From now on no job works on these names before the entry is done with.
        for (const auto& [number, upload] : m_uploads)
        {
            auto server = m_servers.find(upload.server);
            if (server == m_servers.end())
                continue;
            CServerNameClaim& claim = m_claims[upload.server];
            claim.Claim(MODULE, server->second.params, {upload.upload, upload.final, upload.aside}).Ignored();
        }
    }

    void Run() override
    {
        CJournalEntry entry;
        CStatus status = entry.Adopt(m_path);
        // Whatever it renames, an undo starts from what the records say now.
        if (status.IsOK() && !m_committed && !m_undoing)
            status = entry.Mark(JOURNAL_UNDOING);
        bool finished = status.IsOK();
        if (!status.IsOK())
            status.LogEvent();
        for (auto& [number, server] : m_servers)
            if (finished)
                finished = RunServer(number, server);
        if (finished)
        {
            entry.Finish();
            m_claims.clear();  // the names are free for jobs again
            return;
        }
        // Left as found: these names stay out of other jobs' reach until the next start.
        for (auto& [number, claim] : m_claims)
            claim.Keep();
    }

private:
    void Take(const JOURNAL_RECORD& r)
    {
        if (r.empty())
            return;
        const std::wstring& kind = r[0];
        if (kind == JOURNAL_PREPARED)
            m_prepared = true;
        else if (kind == JOURNAL_COMMITTED)
            m_committed = true;
        else if (kind == JOURNAL_UNDOING)
            m_undoing = true;
        else if (kind == JOURNAL_SERVER && r.size() >= 10)
        {
            Server& server = m_servers[Number(r[1])];
            server.params.Protocol = r[3];
            server.params.Server = r[4];
            server.params.Port = r[5];
            server.params.User = r[6];
            server.itemKind = r[7];
            server.itemID = r[8];
            server.passwordFrom = r[9];
            server.valid = r[2] == L"ftp";
        }
        else if (kind == L"W" && r.size() >= 6)
        {
            Upload& upload = m_uploads[Number(r[1])];
            upload.server = Number(r[2]);
            upload.upload = r[3];
            upload.final = r[4];
            upload.aside = r[5];
        }
        else if (kind == L"A" && r.size() >= 3)
            m_uploads[Number(r[1])].asideRecorded = true;
        else if (kind == L"F" && r.size() >= 4)
            m_uploads[Number(r[1])].asideMade = r[3] == L"1" ? 1 : 0;
        else if (kind == L"M" && r.size() >= 4)
            m_folders[Number(r[2])].push_back(r[3]);
    }

    std::wstring ServerText(const Server& server) const
    {
        std::wstring text = server.params.Protocol.empty() ? L"ftp" : server.params.Protocol;
        text += L"://";
        if (!server.params.User.empty())
            text += server.params.User + L"@";
        text += server.params.Server;
        if (!server.params.Port.empty())
            text += L":" + server.params.Port;
        return text;
    }

    void Left(const Upload& upload, const Server& server, const std::wstring& why)
    {
        CStatus::LogMessage(nullptr, EVT_JOURNAL_LEFT, upload.final.c_str(), ServerText(server).c_str(),
                            upload.aside.c_str(), why.c_str());
    }

    // One server's files; false when something is left for the next start.
    bool RunServer(size_t number, Server& server)
    {
        std::vector<const Upload*> uploads;
        for (auto it = m_uploads.rbegin(); it != m_uploads.rend(); ++it)
            if (it->second.server == number && !it->second.upload.empty())
                uploads.push_back(&it->second);
        if (uploads.empty() && m_folders[number].empty())
            return true;
        if (!server.valid)
        {
            for (const Upload* upload : uploads)
                Left(*upload, server, L"the journal names no FTP server for it");
            return false;
        }
        if (server.passwordFrom == L"request")
        {
            // Only the request had the password, and the journal keeps none: nobody can log in.
            // The event is all that can be done; the entry goes.
            for (const Upload* upload : uploads)
                Left(*upload, server, L"the job's own URL gave the password, which the journal does not keep");
            return true;
        }
        CFTPClient client;
        CStatus status;
        if (server.passwordFrom == L"item")
        {
            CXMLDocument document(Utf8FromWide(server.itemKind).c_str(), true);
            CXMLNode* item = nullptr;
            status = FindItem(document, server.itemKind, server.itemID, item);
            if (status.IsOK())
                status = client.Initialise(*item);
        }
        if (status.IsOK())
            status = client.Connect(server.params);
        if (!status.IsOK())
        {
            status.Ignored();
            for (const Upload* upload : uploads)
                Left(*upload, server, status.ErrorMessage());
            return false;
        }
        bool all = true;
        for (const Upload* upload : uploads)
        {
            CStatus done = m_committed ? Finish(client, *upload, server) : Undo(client, *upload, server);
            if (!done.IsOK())
            {
                done.Ignored();
                Left(*upload, server, done.ErrorMessage());
                all = false;
            }
        }
        if (all)
        {
            // Deepest first; a folder that holds anything (the new file, another's) stays.
            std::vector<std::wstring>& folders = m_folders[number];
            std::sort(folders.begin(), folders.end(), [](const std::wstring& a, const std::wstring& b) {
                return PathPieces(a).size() > PathPieces(b).size();
            });
            for (const std::wstring& folder : folders)
            {
                bool removed = false;
                CStatus folderStatus = client.RemoveFolder(folder, removed);
                if (!folderStatus.IsOK())
                {
                    folderStatus.Ignored();
                    break;
                }
            }
        }
        client.Disconnect().Ignored();
        return all;
    }

    static CStatus Exists(CFTPClient& client, const std::wstring& path, bool& exists)
    {
        exists = false;
        return path.empty() ? CStatus() : client.FileStatus(path, exists);
    }

    // Past the commit point: the new file holds the final name; the old one goes.
    CStatus Finish(CFTPClient& client, const Upload& upload, const Server& server)
    {
        bool aside = false, final = false;
        CStatus status = Exists(client, upload.aside, aside);
        if (status.IsOK() && aside)
            status = Exists(client, upload.final, final);
        if (status.IsOK() && aside)
            status = final ? client.DeleteFileW(upload.aside) : client.RenameFile(upload.aside, upload.final);
        if (status.IsOK())
            CStatus::LogMessage(nullptr, EVT_JOURNAL_COMMITTED, upload.final.c_str(), ServerText(server).c_str());
        return status;
    }

    // Before the commit point: the final name gets back what it held before the job.
    CStatus Undo(CFTPClient& client, const Upload& upload, const Server& server)
    {
        bool up = false, aside = false, final = false;
        CStatus status = Exists(client, upload.upload, up);
        if (status.IsOK())
            status = Exists(client, upload.aside, aside);
        if (status.IsOK())
            status = Exists(client, upload.final, final);
        if (!status.IsOK())
            return status;
        if (aside)
        {
            // The old file is aside: the new one (when it took the name) goes out of its way.
            if (final && up)
                return CErrorNumber::OsError(MODULE, __LINE__, ERROR_ALREADY_EXISTS, upload.final.c_str());
            if (final)
                status = client.RenameFile(upload.final, upload.upload);
            if (status.IsOK())
                status = client.RenameFile(upload.aside, upload.final);
            up = up || final;
        }
        else if (final && !up && NewFileHolds(upload))
        {
            // No old file was there: the final name goes again.
            status = client.RenameFile(upload.final, upload.upload);
            up = true;
        }
        if (status.IsOK() && up)
            status = client.DeleteFileW(upload.upload);
        if (status.IsOK() && m_prepared)
            CStatus::LogMessage(nullptr, EVT_JOURNAL_UNDONE, upload.final.c_str(), ServerText(server).c_str());
        return status;
    }

    // The final name holds the new file although nothing went aside: the upload took it (it is
    // gone from its own name) with no old file to move. Before its renames began (no P) nothing
    // took a final name; once an undo may have run (R) only the record says there was no old file.
    bool NewFileHolds(const Upload& upload) const
    {
        if (!m_prepared)
            return false;
        if (m_undoing)
            return upload.asideMade == 0;
        return !upload.asideRecorded;
    }

    std::wstring m_path;
    bool m_prepared = false;
    bool m_committed = false;
    bool m_undoing = false;
    std::map<size_t, Server> m_servers;
    std::map<size_t, Upload> m_uploads;
    std::map<size_t, std::vector<std::wstring>> m_folders;
    std::map<size_t, CServerNameClaim> m_claims;
};

std::unique_ptr<CJournalTask> RecoverFtpEntry(const std::wstring& path, const JOURNAL_RECORDS& records)
{
    for (const JOURNAL_RECORD& record : records)
        if (record.size() >= 3 && record[0] == JOURNAL_SERVER && record[2] == L"ftp")
            return std::make_unique<FtpRecoveryTask>(path, records);
    return nullptr;
}

// Registered as the library loads: the service's start loads the plug-ins an entry names first.
const bool g_registered = (RegisterJournalRecoverer(L"ftp", &RecoverFtpEntry), true);

}  // namespace
