// The start's recovery of restores the commit journal holds, shared by the transfer families
// (see ServerRecovery.h).
#include "transfer/ServerRecovery.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "core/CommitJournal.h"
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerNames.h"

namespace {

const char MODULE[] = "ServerRecovery";
constexpr DWORD EVT_JOURNAL_UNDONE = 0x40001786;     // (file, server)
constexpr DWORD EVT_JOURNAL_COMMITTED = 0x40001787;  // (file, server)
constexpr DWORD EVT_JOURNAL_LEFT = 0xC0001788;       // (file, server, where its old file is, why)

struct Server
{
    CConnectionParams params;  // no password
    std::wstring itemKind;
    std::wstring itemID;
    std::wstring passwordFrom;
    std::wstring places;  // where the job claimed its names (CServerNameClaim::Places)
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

class ServerRecoveryTask : public CJournalTask
{
public:
    ServerRecoveryTask(const RECOVERY_FAMILY& family, const std::wstring& path, const JOURNAL_RECORDS& records)
        : m_family(family), m_path(path)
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
            const CConnectionParams& login = server->second.params;
            if (m_family.claimedAs)
            {
                std::vector<std::wstring> paths;
                for (const std::wstring* path : {&upload.upload, &upload.final, &upload.aside})
                    if (!path->empty())
                        paths.push_back(m_family.claimedAs(login, *path));
                claim.ClaimPathsRecorded(MODULE, server->second.places, paths).Ignored();
            }
            else
            {
                claim.ClaimRecorded(MODULE, login, server->second.places, {upload.upload, upload.final, upload.aside})
                    .Ignored();
            }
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
            server.places = r.size() > 10 ? r[10] : std::wstring();
            server.valid = r[2] == m_family.name;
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

    void Left(const Upload& upload, const std::wstring& server, const std::wstring& why)
    {
        CStatus::LogMessage(nullptr, EVT_JOURNAL_LEFT, upload.final.c_str(), server.c_str(), upload.aside.c_str(),
                            why.c_str());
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
        std::unique_ptr<CRecoveryServer> files = m_family.server();
        const std::wstring text = files->Text(server.params);
        if (!server.valid)
        {
            for (const Upload* upload : uploads)
                Left(*upload, text, L"the journal names no server for it");
            return false;
        }
        if (server.passwordFrom == L"request")
        {
            // Only the request had the password, and the journal keeps none: nobody can log in.
            // The event is all that can be done; the entry goes.
            for (const Upload* upload : uploads)
                Left(*upload, text, L"the job's own URL gave the password, which the journal does not keep");
            return true;
        }
        CStatus status;
        std::unique_ptr<CXMLDocument> document;
        CXMLNode* item = nullptr;
        if (server.passwordFrom == L"item")
        {
            document = std::make_unique<CXMLDocument>(Utf8FromWide(server.itemKind).c_str(), true);
            status = FindItem(*document, server.itemKind, server.itemID, item);
        }
        if (status.IsOK())
            status = files->LogIn(server.params, item, uploads.empty() ? m_folders[number].front() : uploads[0]->final);
        if (!status.IsOK())
        {
            status.Ignored();
            for (const Upload* upload : uploads)
                Left(*upload, text, status.ErrorMessage());
            return false;
        }
        bool all = true;
        for (const Upload* upload : uploads)
        {
            CStatus done = m_committed ? Finish(*files, *upload, text) : Undo(*files, *upload, text);
            if (!done.IsOK())
            {
                done.Ignored();
                Left(*upload, text, done.ErrorMessage());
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
                CStatus folderStatus = files->RemoveFolder(folder);
                if (!folderStatus.IsOK())
                {
                    folderStatus.Ignored();
                    break;
                }
            }
        }
        files->Close();
        return all;
    }

    static CStatus Exists(CRecoveryServer& files, const std::wstring& path, bool& exists)
    {
        exists = false;
        return path.empty() ? CStatus() : files.Exists(path, exists);
    }

    // Which of the upload's three names hold a file.
    static CStatus Probe(CRecoveryServer& files, const Upload& upload, bool& up, bool& aside, bool& final)
    {
        CStatus status = Exists(files, upload.upload, up);
        if (status.IsOK())
            status = Exists(files, upload.aside, aside);
        if (status.IsOK())
            status = Exists(files, upload.final, final);
        return status;
    }

    // Past the commit point: the new file takes the final name (when the commit had not yet put
    // it there); the old one goes.
    CStatus Finish(CRecoveryServer& files, const Upload& upload, const std::wstring& text)
    {
        bool up = false, aside = false, final = false;
        CStatus status = Probe(files, upload, up, aside, final);
        if (status.IsOK() && up)
        {
            // The commit was cut before the new file took its name: the old one goes aside first.
            if (final && (aside || upload.aside.empty()))
                return CErrorNumber::OsError(MODULE, __LINE__, ERROR_ALREADY_EXISTS, upload.final.c_str());
            if (final)
                status = files.Rename(upload.final, upload.aside);
            aside = aside || final;
            if (status.IsOK())
                status = files.Rename(upload.upload, upload.final);
            final = true;
        }
        if (status.IsOK() && aside)
            status = final ? files.Delete(upload.aside) : files.Rename(upload.aside, upload.final);
        if (status.IsOK())
            CStatus::LogMessage(nullptr, EVT_JOURNAL_COMMITTED, upload.final.c_str(), text.c_str());
        return status;
    }

    // Before the commit point: the final name gets back what it held before the job.
    CStatus Undo(CRecoveryServer& files, const Upload& upload, const std::wstring& text)
    {
        bool up = false, aside = false, final = false;
        CStatus status = Probe(files, upload, up, aside, final);
        if (!status.IsOK())
            return status;
        if (aside)
        {
            // The old file is aside: the new one (when it took the name) goes out of its way.
            if (final && up)
                return CErrorNumber::OsError(MODULE, __LINE__, ERROR_ALREADY_EXISTS, upload.final.c_str());
            if (final)
                status = files.Rename(upload.final, upload.upload);
            if (status.IsOK())
                status = files.Rename(upload.aside, upload.final);
            up = up || final;
        }
        else if (final && !up && NewFileHolds(upload))
        {
            // No old file was there: the final name goes again.
            status = files.Rename(upload.final, upload.upload);
            up = true;
        }
        if (status.IsOK() && up)
            status = files.Delete(upload.upload);
        if (status.IsOK() && m_prepared)
            CStatus::LogMessage(nullptr, EVT_JOURNAL_UNDONE, upload.final.c_str(), text.c_str());
        return status;
    }

    // The final name holds the new file although nothing went aside: the upload took it (it is
    // gone from its own name) with no old file to move. Before its renames began (no P) nothing
    // took a final name, nor before the commit point in a family that renames only after it;
    // once an undo may have run (R) only the record says there was no old file.
    bool NewFileHolds(const Upload& upload) const
    {
        if (!m_prepared || !m_family.renamesBeforeCommit)
            return false;
        if (m_undoing)
            return upload.asideMade == 0;
        return !upload.asideRecorded;
    }

    const RECOVERY_FAMILY& m_family;
    std::wstring m_path;
    bool m_prepared = false;
    bool m_committed = false;
    bool m_undoing = false;
    std::map<size_t, Server> m_servers;
    std::map<size_t, Upload> m_uploads;
    std::map<size_t, std::vector<std::wstring>> m_folders;
    std::map<size_t, CServerNameClaim> m_claims;
};

}  // namespace

CRecoveryServer::~CRecoveryServer() = default;

JOURNAL_RECORD TransferJournalServer(const wchar_t* family, const CConnectionParams& effective,
                                     const CConnectionParams& configured, const std::wstring& itemKind,
                                     const std::wstring& itemID)
{
    const wchar_t* password = effective.Password.empty() ? L"none"
                              : effective.Password == configured.Password && effective.User == configured.User
                                  ? L"item"
                                  : L"request";
    return {family,           effective.Protocol, effective.Server, effective.Port, effective.User,
            itemKind,         itemID,             password};
}

std::unique_ptr<CJournalTask> RecoverServerEntry(const RECOVERY_FAMILY& family, const std::wstring& path,
                                                 const JOURNAL_RECORDS& records)
{
    for (const JOURNAL_RECORD& record : records)
        if (record.size() >= 3 && record[0] == JOURNAL_SERVER && record[2] == family.name)
            return std::make_unique<ServerRecoveryTask>(family, path, records);
    return nullptr;
}
