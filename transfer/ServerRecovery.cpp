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
#include "platform/Format.h"
#include "platform/Strings.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerNames.h"

namespace {

const char MODULE[] = "ServerRecovery";
constexpr DWORD EVT_JOURNAL_UNDONE = 0x40001786;     // (file, server)
constexpr DWORD EVT_JOURNAL_COMMITTED = 0x40001787;  // (file, server)
constexpr DWORD EVT_JOURNAL_OLD_GONE = 0x8000178C;   // (file, server, where the old file was)
constexpr DWORD EVT_JOURNAL_NEW_GONE = 0x8000178D;   // (file, server, what the name holds now)
constexpr DWORD EVT_JOURNAL_LEFT = 0xC0001788;       // (file, server, aside name, upload, why)
// The most folders one event names.
constexpr size_t FOLDERS_NAMED = 16;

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
    bool sized = false;  // W gave the size the upload was to have
    ULONGLONG size = 0;
    bool identified = false;  // I: what identifies the whole upload, and the old file
    FILE_IDENTITY newFile;
    bool hadOld = false;
    FILE_IDENTITY oldFile;
};

// What a name holds, as far as the job's records tell.
enum class Holds
{
    Nothing,
    New,      // the job's upload, whole
    Old,      // the file the job replaces
    Partial,  // an upload not yet whole, under its own name, before the commit point
    Other,    // a file the job did not make
};

struct Found
{
    Holds holds = Holds::Nothing;
    FILE_IDENTITY identity;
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

// A file the start leaves alone: where it is and what it is.
std::wstring Stranger(const std::wstring& name, const Found& found)
{
    return FormatW(L"%s holds a file the job did not make (%llu bytes), which the start leaves as it is", name.c_str(),
                    static_cast<unsigned long long>(found.identity.size));
}

class ServerRecoveryTask : public CJournalTask
{
public:
    ServerRecoveryTask(const RECOVERY_FAMILY& family, const std::wstring& path, const JOURNAL_RECORDS& records)
        : m_family(family), m_path(path)
    {
        for (const JOURNAL_RECORD& record : records)
            Take(record);
        // From now on no job works on these names before the entry is done with; a job refused
        // one is told that this entry holds it.
        for (const auto& [number, upload] : m_uploads)
        {
            auto server = m_servers.find(upload.server);
            if (server == m_servers.end() || m_done.count(number))
                continue;
            CServerNameClaim& claim = m_claims[upload.server];
            claim.HeldBy(CServerNameClaim::Holder::EarlierRun, m_path);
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
        // Done once is not done again: a later start leaves these files alone.
        if (!m_doneNow.empty())
        {
            JOURNAL_RECORDS done;
            for (size_t number : m_doneNow)
                done.push_back({JOURNAL_DONE, std::to_wstring(number)});
            entry.RecordAll(done).LogEvent();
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
        else if (kind == JOURNAL_DONE && r.size() >= 2)
            m_done.insert(Number(r[1]));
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
            upload.sized = r.size() > 6 && SizeFrom(r[6], upload.size);
        }
        else if (kind == L"I" && r.size() >= 5)
        {
            Upload& upload = m_uploads[Number(r[1])];
            upload.identified = IdentityFrom(r, 3, upload.newFile);
            upload.hadOld = IdentityFrom(r, 5, upload.oldFile);
        }
        else if (kind == L"M" && r.size() >= 4)
            m_folders[Number(r[2])].push_back(r[3]);
    }

    void Left(const Upload& upload, const std::wstring& server, const std::wstring& why)
    {
        CStatus::LogMessage(nullptr, EVT_JOURNAL_LEFT, upload.final.c_str(), server.c_str(), upload.aside.c_str(),
                            upload.upload.c_str(), why.c_str());
    }

    // The folders the job made on the server, as an event names them.
    std::wstring FolderList(size_t number)
    {
        const std::vector<std::wstring>& folders = m_folders[number];
        std::wstring text;
        for (size_t i = 0; i < folders.size() && i < FOLDERS_NAMED; ++i)
            text += (i ? L", " : L"") + folders[i];
        if (folders.size() > FOLDERS_NAMED)
            text += FormatW(L" and %zu more", folders.size() - FOLDERS_NAMED);
        return text;
    }

    // One server's files; false when something is left for the next start.
    bool RunServer(size_t number, Server& server)
    {
        std::vector<std::pair<size_t, const Upload*>> uploads;
        for (auto it = m_uploads.rbegin(); it != m_uploads.rend(); ++it)
            if (it->second.server == number && !it->second.upload.empty() && !m_done.count(it->first))
                uploads.emplace_back(it->first, &it->second);
        if (uploads.empty() && m_folders[number].empty())
            return true;
        std::unique_ptr<CRecoveryServer> files = m_family.server();
        const std::wstring text = files->Text(server.params);
        if (!server.valid)
        {
            for (const auto& [op, upload] : uploads)
                Left(*upload, text, L"the journal names no server for it");
            return false;
        }
        if (server.passwordFrom == L"request")
        {
            // Only the request had the password, and the journal keeps none: nobody can log in.
            // The event says what the operator puts right; the entry goes.
            std::wstring why = L"the job's own URL gave the password, which the journal does not keep, so the start "
                               L"cannot log in: give the old file its name back where it is aside, and delete the "
                               L"job's upload";
            const std::wstring folders = FolderList(number);
            if (!folders.empty())
                why += L"; the job made the folders " + folders + L", to remove where empty";
            for (const auto& [op, upload] : uploads)
                Left(*upload, text, why);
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
            status = files->LogIn(server.params, item,
                                  uploads.empty() ? m_folders[number].front() : uploads[0].second->final);
        if (!status.IsOK())
        {
            status.Ignored();
            for (const auto& [op, upload] : uploads)
                Left(*upload, text, status.ErrorMessage());
            return false;
        }
        bool all = true;
        for (const auto& [op, upload] : uploads)
        {
            std::wstring left;
            CStatus done = m_committed ? Finish(*files, *upload, text, left) : Undo(*files, *upload, text, left);
            if (!done.IsOK())
            {
                done.Ignored();
                left = done.ErrorMessage();
            }
            if (left.empty())
            {
                m_doneNow.push_back(op);
                continue;
            }
            Left(*upload, text, left);
            all = false;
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

    // What the name holds, by the identities the records give.
    CStatus Look(CRecoveryServer& files, const Upload& upload, const std::wstring& path, bool uploadName,
                 Found& found)
    {
        found = Found();
        if (path.empty())
            return CStatus();
        bool exists = false;
        CStatus status = files.Identify(path, exists, found.identity);
        if (!status.IsOK() || !exists)
            return status;
        const bool isNew = upload.identified && SameFile(upload.newFile, found.identity);
        const bool isOld = upload.hadOld && SameFile(upload.oldFile, found.identity);
        if (isNew && (!isOld || uploadName))
            found.holds = Holds::New;
        else if (isOld)
            found.holds = Holds::Old;
        // Cut during the upload (no identity yet): only what the upload could have written.
        else if (uploadName && !upload.identified && !m_committed && upload.sized &&
                 found.identity.size <= upload.size && !found.identity.stamp.starts_with(L"type="))
            found.holds = Holds::Partial;
        else
            found.holds = Holds::Other;
        return CStatus();
    }

    // The three names of an upload, the final one read in the light of the other two: a file
    // that could be the old one or the new one (same size and time: an upload that kept its
    // source's time, written in the same clock tick) is the new one when the old one is aside,
    // or when, past the commit point, the upload has left its own name; else the old one.
    CStatus LookAll(CRecoveryServer& files, const Upload& upload, Found& up, Found& final, Found& aside)
    {
        CStatus status = Look(files, upload, upload.upload, true, up);
        if (status.IsOK())
            status = Look(files, upload, upload.aside, false, aside);
        if (status.IsOK())
            status = Look(files, upload, upload.final, false, final);
        const bool both = final.holds == Holds::Old && upload.identified && SameFile(upload.newFile, final.identity);
        if (status.IsOK() && both &&
            (aside.holds == Holds::Old || (m_committed && (up.holds == Holds::Nothing || m_family.renamesBeforeCommit))))
            final.holds = Holds::New;
        return status;
    }

    // Past the commit point: the new file under the final name, the old one gone. left: why a
    // name is left as found (the entry then stays); every step that needs no such name is done.
    CStatus Finish(CRecoveryServer& files, const Upload& upload, const std::wstring& text, std::wstring& left)
    {
        Found up, final, aside;
        CStatus status = LookAll(files, upload, up, final, aside);
        if (!status.IsOK())
            return status;
        std::vector<std::wstring> why;
        // Its uploads took their final names before the commit point: nothing under an upload's
        // own name is the job's now.
        if (m_family.renamesBeforeCommit)
            up = Found();
        if (up.holds == Holds::New)
        {
            // The commit was cut before the new file took its name: the old one goes aside first.
            if (final.holds == Holds::Old && aside.holds == Holds::Nothing && !upload.aside.empty())
            {
                status = files.Rename(upload.final, upload.aside);
                if (!status.IsOK())
                    return status;
                aside.holds = Holds::Old;
                final.holds = Holds::Nothing;
            }
            if (final.holds == Holds::Nothing)
            {
                status = files.Rename(upload.upload, upload.final);
                if (!status.IsOK())
                    return status;
                final.holds = Holds::New;
                up.holds = Holds::Nothing;
            }
            else
            {
                why.push_back((final.holds == Holds::Old ? Stranger(upload.aside, aside) + L", so the old file stays "
                                                                                             L"under " + upload.final
                                                         : Stranger(upload.final, final)) +
                              L", and the job's new file stays under " + upload.upload);
            }
        }
        else if (up.holds != Holds::Nothing)
        {
            why.push_back(Stranger(upload.upload, up));
        }
        if (final.holds == Holds::New)
        {
            if (aside.holds == Holds::Old)
                status = files.Delete(upload.aside);
            else if (aside.holds != Holds::Nothing)
                why.push_back(Stranger(upload.aside, aside));
            if (!status.IsOK())
                return status;
            if (why.empty())
                CStatus::LogMessage(nullptr, EVT_JOURNAL_COMMITTED, upload.final.c_str(), text.c_str());
        }
        else if (up.holds != Holds::New)
        {
            // The new file is gone: the name keeps, or gets back, what it held before.
            const wchar_t* now = nullptr;
            if (final.holds == Holds::Other)
                why.push_back(Stranger(upload.final, final) +
                              (aside.holds == Holds::Old ? L", and the old file stays under " + upload.aside
                                                         : std::wstring()));
            else if (aside.holds == Holds::Other || aside.holds == Holds::New)
                why.push_back(Stranger(upload.aside, aside));
            else if (final.holds == Holds::Old)
                now = L"the name keeps the old file";
            else if (aside.holds == Holds::Old)
            {
                status = files.Rename(upload.aside, upload.final);
                now = L"the start gave the old file its name back";
            }
            else if (upload.hadOld)
                now = L"the old file is gone too, so the name is left without a file";
            else
                now = L"the name is left without a file, as it was before the job";
            if (!status.IsOK())
                return status;
            if (now && why.empty())
                CStatus::LogMessage(nullptr, EVT_JOURNAL_NEW_GONE, upload.final.c_str(), text.c_str(), now);
        }
        left = Joined(why);
        return CStatus();
    }

    // Before the commit point: the final name gets back what it held before the job, and the
    // job's files go. left: as for Finish.
    CStatus Undo(CRecoveryServer& files, const Upload& upload, const std::wstring& text, std::wstring& left)
    {
        Found up, final, aside;
        CStatus status = LookAll(files, upload, up, final, aside);
        if (!status.IsOK())
            return status;
        std::vector<std::wstring> why;
        // The old file is nowhere among the job's names: the whole new file is the best the
        // name can hold.
        const bool oldGone = upload.hadOld && final.holds != Holds::Old && aside.holds != Holds::Old;
        bool oldGoneLogged = false;
        bool keepUpload = false;
        if (final.holds == Holds::New && !oldGone)
        {
            // The upload took the final name in the prepare: out of the way again.
            if (up.holds == Holds::Nothing)
            {
                status = files.Rename(upload.final, upload.upload);
                if (!status.IsOK())
                    return status;
                up.holds = Holds::New;
                final.holds = Holds::Nothing;
            }
            else
            {
                why.push_back(Stranger(upload.upload, up) + L", and the job's new file stays under " + upload.final);
            }
        }
        if (aside.holds == Holds::Old)
        {
            if (final.holds == Holds::Nothing)
            {
                status = files.Rename(upload.aside, upload.final);
                if (!status.IsOK())
                    return status;
                final.holds = Holds::Old;
            }
            else if (final.holds == Holds::Other)
            {
                why.push_back(Stranger(upload.final, final) + L", and the old file stays under " + upload.aside);
            }
        }
        else if (aside.holds != Holds::Nothing)
        {
            why.push_back(Stranger(upload.aside, aside));
        }
        else if (oldGone && final.holds == Holds::New)
        {
            oldGoneLogged = true;
        }
        else if (oldGone && final.holds == Holds::Nothing && up.holds == Holds::New)
        {
            status = files.Rename(upload.upload, upload.final);
            if (!status.IsOK())
                return status;
            up.holds = Holds::Nothing;
            oldGoneLogged = true;
        }
        if (final.holds == Holds::Other && why.empty() && upload.identified)
        {
            // Not the old file, not the job's: the name is left to whoever put it there, and the
            // job's new file stays for the operator when the old one is gone.
            keepUpload = oldGone && up.holds == Holds::New;
            why.push_back(Stranger(upload.final, final) +
                          (keepUpload ? L", and the job's new file stays under " + upload.upload : std::wstring()));
        }
        if ((up.holds == Holds::New || up.holds == Holds::Partial) && !keepUpload)
            status = files.Delete(upload.upload);
        else if (up.holds == Holds::Other || up.holds == Holds::Old)
            why.push_back(Stranger(upload.upload, up));
        if (!status.IsOK())
            return status;
        left = Joined(why);
        if (!left.empty())
            return CStatus();
        if (oldGoneLogged)
            CStatus::LogMessage(nullptr, EVT_JOURNAL_OLD_GONE, upload.final.c_str(), text.c_str(),
                                (upload.aside.empty() || !m_family.renamesBeforeCommit ? upload.final : upload.aside)
                                    .c_str());
        else if (m_prepared)
            CStatus::LogMessage(nullptr, EVT_JOURNAL_UNDONE, upload.final.c_str(), text.c_str());
        return CStatus();
    }

    static std::wstring Joined(const std::vector<std::wstring>& parts)
    {
        std::wstring text;
        for (const std::wstring& part : parts)
            text += (text.empty() ? L"" : L"; ") + part;
        return text;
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
    std::set<size_t> m_done;           // X: done with by an earlier run
    std::vector<size_t> m_doneNow;     // done with by this start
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
