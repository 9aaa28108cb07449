// The phases every transfer family shares, the progress counting of the transactions and the
// registration of new operations.
#include "transfer/TransferModel.h"

#include <algorithm>
#include <memory>
#include <new>

#include "platform/Files.h"
#include "platform/Format.h"
#include "core/ArchiveJournal.h"
#include "core/FileObject.h"
#include "core/Request.h"
#include "transfer/LocalPaths.h"

// Raising sites below name the family's module.
#define PHASE_ERROR(...) CErrorGenMessage(m_module, __LINE__)(__VA_ARGS__)

using OpType = CTransaction::COperation::OpType;

CTransferSteps::~CTransferSteps() = default;
CStatus CTransferSteps::CheckMoveSource() { return CStatus(); }
CStatus CTransferSteps::HoldMoveSource() { return CStatus(); }
CStatus CTransferSteps::DeleteMoveSource() { return CStatus(); }
CStatus CTransferSteps::ReleaseMoveSource() { return CStatus(); }
CStatus CTransferSteps::CheckReplaceable(const std::wstring&) { return CStatus(); }
CStatus CTransferSteps::ReplaceFile(const std::wstring&, const std::wstring&, const std::wstring&) { return CStatus(); }
CStatus CTransferSteps::FileExists(const std::wstring& path, bool& exists)
{
    exists = false;
    return CErrorNumber::OsError("TransferModel", __LINE__, ERROR_NOT_SUPPORTED, path.c_str());
}
CStatus CTransferSteps::FileIdentity(const std::wstring& path, bool& exists, FILE_IDENTITY& identity)
{
    identity = FILE_IDENTITY();
    CStatus status = FileExists(path, exists);
    if (status.IsOK() && exists)
        status = FileSize(path, identity.size);
    return status;
}
CStatus CTransferSteps::RemoveMadeFolders(const std::vector<std::wstring>&) { return CStatus(); }
bool CTransferSteps::JournalServer(JOURNAL_RECORD&) { return false; }
void CTransferSteps::RestoreCommitted() {}

CTransferPhases::CTransferPhases(TransferFamily family, const char* module, CTransaction::COperation& operation,
                                 CLBPCopier& copier, CKeepFileOnCache& cache, ULONGLONG size)
    : m_family(family), m_module(module), m_operation(operation), m_copier(copier), m_cache(cache), m_size(size)
{
}

CTransferPhases::~CTransferPhases()
{
    // Changes not undone: no later job may work on these names before the next start.
    if (!m_changes.empty())
        m_names.Keep();
}

CStatus CTransferPhases::CheckOpType() const
{
    LONG type = m_operation.GetOpType();
    if (type == OpType::Archive || type == OpType::Move || type == OpType::Restore)
        return CStatus();
    return PHASE_ERROR(EVT_UNSUPPORTED_OPERATION, FormatW(L"%d", static_cast<int>(type)));
}

CStatus CTransferPhases::Start(CTransferSteps& steps)
{
    CStatus status = CheckOpType();
    if (status.IsOK())
        status = steps.Connect();
    if (!status.IsOK())
        return status;
    const LONG type = m_operation.GetOpType();
    const std::wstring& temporary = m_operation.GetTemporaryPath();
    if (type == OpType::Restore)
    {
        const std::wstring& remote = m_operation.GetRemotePath();
        const bool ftp = m_family == TransferFamily::FTP;
        if (!temporary.empty())
            m_working = temporary;
        else if (ftp)
            m_working = remote;
        else
        {
            // Chosen once: a start made again writes under the name the journal already holds.
            if (m_ownUpload.empty())
                m_ownUpload = RestoreTemporaryName(remote);
            m_working = m_ownUpload;
        }
        // A name of our own is recorded before the upload begins: a STOR that fails half-way may
        // still leave a file. Under the final name only a started upload is ours to delete.
        const bool ours = !MayNameSameFile(m_working, remote);
        if (ours)
        {
            if (ftp)
                NoteWritten(m_working);
            // The journal holds the upload, and where the old file will go, before either exists
            // (FTP: beside the upload until the commit; SMB, local: beside the final name for the
            // moment of the commit's replace).
            if (m_aside.empty())
                m_aside = AsideName(remote, ftp ? m_working : std::wstring());
            if (!m_journaled)
            {
                status = Record(steps, L"W", {m_working, remote, m_aside, std::to_wstring(m_size)});
                m_journaled = status.IsOK();
            }
        }
        if (status.IsOK())
        {
            RunJobStepSeam(L"upload", m_working);
            status = steps.WriteFile(m_working, m_operation.GetLocalPath(), m_size);
        }
        if (ftp && !ours && status.IsOK())
            NoteWritten(m_working);
    }
    else
    {
        if (type == OpType::Move && m_family != TransferFamily::FTP)
            status = steps.CheckMoveSource();
        if (!status.IsOK())
            return status;
        m_working = temporary.empty() ? m_operation.GetLocalPath() : temporary;
        // The journal holds the working file before the transfer makes it, so that the next start
        // can take it away should the process end before the commit point.
        status = JournalArchiveWorkingFile(m_operation, m_working,
                                           type == OpType::Move ? m_operation.GetRemotePath() : std::wstring());
        if (status.IsOK())
        {
            RunJobStepSeam(L"download", m_working);
            status = steps.ReadFile(m_operation.GetRemotePath(), m_working, m_size);
            // Whatever lies at that name now is not this operation's.
            if (!status.IsOK())
                JournalArchiveNoWorkingFile(m_operation, m_working).LogEvent();
        }
    }
    // A transfer that did not start wrote nothing Rollback should delete.
    if (!status.IsOK())
        m_working.clear();
    return status;
}

CStatus CTransferPhases::PrepareLocal(CTransferSteps& steps)
{
    const std::wstring& local = m_operation.GetLocalPath();
    CStatus status;
    if (!m_copier.GetExpectedHashValue().empty())
    {
        // Written under its final name and checked by its hash: no rename. Its identity goes into
        // the journal all the same: the next start takes it away only when it is this file.
        status = JournalArchiveRename(m_operation, m_working, local, m_copier.GetLocalHandle());
        if (status.IsOK())
            status = m_cache.KeepFileOnCache(local);
        if (status.IsOK())
            status = m_copier.CommitLocalFile(true);
    }
    else if (m_working != local)
    {
        // Once renamed, the file is found under its final name only by what the journal holds of it.
        status = JournalArchiveRename(m_operation, m_working, local, m_copier.GetLocalHandle());
        if (status.IsOK())
            status = m_copier.CommitLocalFile(false);
        // Never replaces: a file in the way fails the prepare and both files stay.
        if (status.IsOK() && !::MoveFileW(m_working.c_str(), local.c_str()))
            status = CErrorNumber::OsError(m_module, __LINE__, GetLastError(), local.c_str());
        if (status.IsOK())
        {
            m_working = local;
            status = m_cache.KeepFileOnCache(local);
        }
    }
    if (status.IsOK() && m_operation.GetOpType() == OpType::Move && m_family != TransferFamily::FTP)
        status = steps.HoldMoveSource();
    return status;
}

CStatus CTransferPhases::PrepareRemote(CTransferSteps& steps)
{
    const bool ftp = m_family == TransferFamily::FTP;
    const std::wstring remote = m_operation.GetRemotePath();
    CStatus status;
    if (ftp)
        status = steps.Connect();
    // The upload is whole now: what identifies it goes into the journal with the old file's
    // identity, before any rename, so the next start touches only these two files.
    bool exists = false;
    FILE_IDENTITY upload, old;
    if (status.IsOK())
        status = steps.FileIdentity(m_working, exists, upload);
    ULONGLONG found = upload.size;
    if (status.IsOK() && !exists)
        status = steps.FileSize(m_working, found);  // the family's own failure for a missing file
    if (status.IsOK() && found != m_size)
        status = PHASE_ERROR(EVT_TRANSFER_SIZE_MISMATCH, remote, FormatW(L"%llu", m_size), FormatW(L"%llu", found));
    // Uploaded under the final name itself: nothing to rename, nothing of another to keep.
    const bool ownName = !MayNameSameFile(m_working, remote);
    if (status.IsOK() && !ftp)
        status = steps.CheckReplaceable(remote);
    exists = false;
    if (status.IsOK() && ownName)
        status = steps.FileIdentity(remote, exists, old);
    if (status.IsOK() && m_journaled)
    {
        JOURNAL_RECORD fields;
        AppendIdentity(fields, upload);
        if (exists)
            AppendIdentity(fields, old);
        else
            fields.insert(fields.end(), {L"", L""});
        status = Record(steps, L"I", fields);
    }
    if (!ftp || !status.IsOK() || !ownName)
        return status.IsOK() && ftp ? steps.Disconnect() : status;
    // The old file goes aside, under a name of our own, until Commit; Rollback gives its name
    // back. The upload never replaces anything.
    const std::wstring aside = m_aside.empty() ? AsideName(remote, m_working) : m_aside;
    if (exists)
        status = Record(steps, L"A", {});
    if (status.IsOK() && exists)
        status = RenameRemote(steps, remote, aside, true);
    // Whether an old file went aside: with none, the next start's undo deletes the new file.
    if (status.IsOK())
        status = Record(steps, L"F", {exists ? L"1" : L"0"});
    if (status.IsOK())
        status = RenameRemote(steps, m_working, remote, false);
    if (status.IsOK())
        m_working = remote;
    if (status.IsOK())
        status = steps.Disconnect();
    return status;
}

void CTransferPhases::NoteWritten(const std::wstring& path)
{
    for (const RemoteChange& change : m_changes)
        if (change.to.empty() && change.from == path)
            return;  // a restarted upload writes the same file again
    m_changes.push_back({path, std::wstring(), false, true});
}

CStatus CTransferPhases::RenameRemote(CTransferSteps& steps, const std::wstring& from, const std::wstring& to,
                                      bool aside)
{
    m_changes.push_back({from, to, aside, false});
    RunJobStepSeam(aside ? L"aside" : L"rename", to);
    CStatus status = steps.RenameFile(from, to);
    if (status.IsOK())
        m_changes.back().done = true;
    return status;
}

CStatus CTransferPhases::PrepareToCommit(CTransferSteps& steps)
{
    CStatus status = CheckOpType();
    if (!status.IsOK())
        return status;
    return m_operation.GetOpType() == OpType::Restore ? PrepareRemote(steps) : PrepareLocal(steps);
}

CStatus CTransferPhases::Commit(CTransferSteps& steps)
{
    CStatus status = CheckOpType();
    if (!status.IsOK())
        return status;
    const LONG type = m_operation.GetOpType();
    const bool ftp = m_family == TransferFamily::FTP;
    if (type == OpType::Restore)
    {
        if (ftp)
            return CommitFtpRestore(steps);
        if (!m_working.empty())
        {
            status = steps.ReplaceFile(m_working, m_operation.GetRemotePath(), m_aside);
            if (status.IsOK())
                m_working.clear();
        }
        // A replace that failed is finished by the next start, over whatever the name holds then.
        HandNamesToJournal(!status.IsOK());
        steps.RestoreCommitted();
        if (!status.IsOK())
            return status;
        return steps.Disconnect();
    }
    const std::wstring& local = m_operation.GetLocalPath();
    status = m_copier.CommitLocalFile(false);
    if (status.IsOK())
        status = m_cache.KeepFileOnCache(local);
    if (status.IsOK() && type == OpType::Move)
    {
        RunJobStepSeam(L"delete", m_operation.GetRemotePath());
        if (ftp)
        {
            status = steps.Connect();
            if (status.IsOK())
                status = steps.DeleteFile(m_operation.GetRemotePath());
        }
        else
        {
            status = steps.DeleteMoveSource();
        }
        // Past the commit point: a record that can't be written only makes the next start name the
        // source as possibly left.
        if (status.IsOK())
            JournalMoveSourceDeleted(m_operation).LogEvent();
    }
    // FTP's archive has disconnected in Complete already.
    if (status.IsOK() && (!ftp || type == OpType::Move))
        status = steps.Disconnect();
    // A move's source name: deleted, or left where it was (a failed delete is not tried again).
    HandNamesToJournal(false);
    return status;
}

namespace
{
// The first failure of an undo that goes on past its failed steps.
void KeepFirst(CStatus& first, const CStatus& step)
{
    if (first.IsOK())
        first = step;
}
}  // namespace

CStatus CTransferPhases::Rollback(CTransferSteps& steps)
{
    CStatus status = CheckOpType();
    if (!status.IsOK())
        return status;
    const LONG type = m_operation.GetOpType();
    const bool ftp = m_family == TransferFamily::FTP;
    // Every step of the undo runs whatever an earlier one answered; the first failure is returned.
    if (type == OpType::Restore)
    {
        if (ftp)
            return RollbackFtpRestore(steps);
        // A suspended upload has left the running set: it is stopped before its file goes.
        KeepFirst(status, steps.StopTransfer());
        if (!m_working.empty())
        {
            const std::wstring working = m_working;
            RunJobStepSeam(L"delete", working);
            CStatus deleted = steps.DeleteFile(working);
            KeepFirst(status, deleted);
            if (deleted.IsOK())
                m_working.clear();
            // Also those the prepare made for the final name.
            KeepFirst(status, steps.RemoveMadeFolders({working, m_operation.GetRemotePath()}));
        }
        HandNamesToJournal(!m_working.empty());
        KeepFirst(status, steps.Disconnect());
        return status;
    }
    if (type == OpType::Move && !ftp)
        KeepFirst(status, steps.ReleaseMoveSource());
    if (!m_working.empty())
    {
        CStatus stopped = steps.StopTransfer();
        // A transfer that did not confirm its stop may still write: its connection ends first,
        // and the transfer with it, so the file goes all the same.
        if (!stopped.IsOK())
        {
            KeepFirst(status, stopped);
            KeepFirst(status, steps.Disconnect());
        }
        KeepFirst(status, m_cache.ReleaseFileFromCache());
        // Nothing writes the file any more: what is made at these names from now on is not this
        // operation's, should the delete fail and the entry be left for the next start. The undo
        // goes on without the record.
        JournalArchiveUndo(m_operation).LogEvent();
        CStatus deleted = m_copier.RollbackLocalFile(m_working);
        KeepFirst(status, deleted);
        if (deleted.IsOK())
            m_working.clear();
    }
    KeepFirst(status, steps.Disconnect());
    HandNamesToJournal(false);  // a move's source stays where it was
    return status;
}

CStatus CTransferPhases::CommitFtpRestore(CTransferSteps& steps)
{
    std::vector<std::wstring> asides;
    for (const RemoteChange& change : m_changes)
        if (change.aside && change.done)
            asides.push_back(change.to);
    m_changes.clear();
    CStatus status;
    if (!asides.empty())
        status = steps.Connect();
    for (size_t i = 0; status.IsOK() && i < asides.size(); ++i)
    {
        RunJobStepSeam(L"delete", asides[i]);
        status = steps.DeleteFile(asides[i]);
    }
    if (status.IsOK() && !asides.empty())
        status = steps.Disconnect();
    HandNamesToJournal(!status.IsOK());
    return status;
}

CStatus CTransferPhases::RollbackFtpRestore(CTransferSteps& steps)
{
    // An upload may still run (a suspended operation has left the running set): it is stopped
    // first, so that its end is never reported and the connection is free at once. Whatever
    // the stop answers, the connection is closed and the server's files are put back.
    CStatus result = steps.StopTransfer();
    KeepFirst(result, steps.Disconnect());
    m_working.clear();
    if (m_changes.empty())
    {
        HandNamesToJournal(false);
        return result;
    }
    std::vector<std::wstring> touched;
    for (const RemoteChange& change : m_changes)
    {
        touched.push_back(change.from);
        if (!change.to.empty())
            touched.push_back(change.to);
    }
    // Every change is undone, latest first, whatever an earlier undo answered: a refused step
    // leaves only its own file, and a step that lost the connection is followed by a new one.
    std::vector<RemoteChange> left;
    CStatus connected = steps.Connect();
    KeepFirst(result, connected);
    for (auto change = m_changes.rbegin(); change != m_changes.rend(); ++change)
    {
        CStatus undone = connected.IsOK() ? UndoChange(steps, *change) : connected;
        if (undone.IsOK())
            continue;
        KeepFirst(result, undone);
        left.push_back(*change);
        if (connected.IsOK())
        {
            steps.Disconnect().Ignored();  // a refusal keeps the session; a lost one is closed
            connected = steps.Connect();
        }
    }
    if (connected.IsOK())
    {
        KeepFirst(result, steps.RemoveMadeFolders(touched));
        KeepFirst(result, steps.Disconnect());
    }
    // The old files that could not be given their names back are named to the operator.
    for (const RemoteChange& change : left)
    {
        if (change.aside)
            m_operation.GetTransaction()->NoteFileLeftAside(m_module, __LINE__, change.from, change.to);
    }
    m_changes.assign(left.rbegin(), left.rend());
    HandNamesToJournal(!m_changes.empty());
    return result;
}

void CTransferPhases::HandNamesToJournal(bool left)
{
    if (!m_names.Holds())
        return;
    std::shared_ptr<CServerNameClaim> names;
    try
    {
        names = std::make_shared<CServerNameClaim>(std::move(m_names));
    }
    catch (const std::bad_alloc&)
    {
        if (left)
            m_names.Keep();
        else
            m_names.Release();
        return;
    }
    // The journal entry is finished only once every operation of the job is over; until then
    // the next start may still rename on these names. An entry already finished leaves only
    // this operation's own state to judge by. A job refused the names is told why.
    CTransaction* transaction = m_operation.GetTransaction();
    if (left)
        names->HeldBy(CServerNameClaim::Holder::LeftForNextStart, transaction ? transaction->Journal().Path() : L"");
    std::weak_ptr<CServerNameClaim> told = names;
    auto whenLeft = [told](const std::wstring& entry) {
        if (auto held = told.lock())
            held->HeldBy(CServerNameClaim::Holder::LeftForNextStart, entry);
    };
    if (!(transaction && transaction->Journal().HoldUntilFinished(names, whenLeft)) && left)
        names->Keep();
}

CStatus CTransferPhases::UndoChange(CTransferSteps& steps, const RemoteChange& change)
{
    RunJobStepSeam(change.to.empty() ? L"delete" : L"rename", change.from);
    if (change.to.empty())
        return steps.DeleteFile(change.from);  // a missing file counts as deleted
    if (!change.done)
    {
        // Refused, or the connection went before the reply: the rename happened only when the
        // file is no longer under its old name and is under its new one.
        bool fromThere = false, toThere = false;
        CStatus status = steps.FileExists(change.from, fromThere);
        if (status.IsOK() && !fromThere)
            status = steps.FileExists(change.to, toThere);
        if (!status.IsOK() || fromThere || !toThere)
            return status;
    }
    return steps.RenameFile(change.to, change.from);
}

CStatus CTransferPhases::Record(CTransferSteps& steps, const wchar_t* kind, JOURNAL_RECORD fields)
{
    JOURNAL_RECORD server;
    if (!steps.JournalServer(server))
        return CStatus();
    // Only the request knew the password (the login's last field): nobody can log in again for
    // what the job leaves.
    const bool loggedInAgain = server.empty() || server.back() != L"request";
    server.push_back(m_places);
    CJournalEntry& entry = m_operation.GetTransaction()->Journal();
    size_t number = 0;
    CStatus status = entry.Server(server, number, loggedInAgain);
    if (!status.IsOK())
        return status;
    const std::wstring path = fields.empty() ? std::wstring() : fields.front();
    JOURNAL_RECORD record{kind, std::to_wstring(entry.Operation(&m_operation)), std::to_wstring(number)};
    record.insert(record.end(), fields.begin(), fields.end());
    status = entry.Record(record);
    if (status.IsOK())
        RunJobStepSeam(kind, path.empty() ? m_operation.GetRemotePath() : path);
    return status;
}

void CTransferPhases::NoteFolderMade(CTransferSteps& steps, const std::wstring& folder)
{
    // After the MKD: a folder made and not recorded (the process ended in between) stays empty.
    if (m_journaled)
    {
        CStatus status = Record(steps, L"M", {folder});
        if (!status.IsOK())
            status.LogEvent();
    }
}

CStatus CTransferPhases::Complete(CTransferSteps& steps)
{
    return m_family == TransferFamily::FTP ? steps.Disconnect() : CStatus();
}

void CJobFolders::Made(const std::wstring& folder)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_made.insert(folder);
}

bool CJobFolders::IsMade(const std::wstring& folder) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_made.count(folder) != 0;
}

void CJobFolders::Forget(const std::wstring& folder)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_made.erase(folder);
}

void CJobFolders::Prepared(const std::vector<std::wstring>& temporary)
{
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_toCommit;
    m_temporary.insert(m_temporary.end(), temporary.begin(), temporary.end());
}

std::vector<std::wstring> CJobFolders::Committed()
{
    std::vector<std::wstring> folders;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_toCommit > 0 && --m_toCommit > 0)
            return folders;
        folders.swap(m_temporary);
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::stable_sort(folders.begin(), folders.end(), [](const std::wstring& a, const std::wstring& b) {
        return PathPieces(a).size() > PathPieces(b).size();
    });
    return folders;
}

void AddTransferProgress(CTransaction& transaction, DWORD bytes, DWORD files)
{
    transaction.BytesProcessed.fetch_add(bytes);
    transaction.FilesProcessed.fetch_add(files);
}

CStatus RegisterTransferOperation(CTransaction& transaction, CTransaction::COperation* operation, ULONGLONG size,
                                  bool listedLast)
{
    operation->SetListedLast(listedLast);
    CStatus status = transaction.GetRequest()->AddOperation(listedLast, operation);
    if (!status.IsOK())
    {
        // Refused (a duplicate, or the job has ended or failed): nobody else holds it.
        delete operation;
        return status;
    }
    transaction.TotalFiles.fetch_add(1);
    transaction.TotalBytes.fetch_add(size);
    return status;
}

std::wstring ArchiveLocalPathOf(const std::wstring& root, const std::wstring& archivePath,
                                const std::wstring& folder, const std::wstring& name)
{
    std::wstring local = root + archivePath + L"\\" + (folder.empty() ? std::wstring() : folder + L"\\") + name;
    for (wchar_t& c : local)
        if (c == L'/')
            c = L'\\';
    return local;
}

CStatus BuildArchiveLocalPath(const char* module, const std::wstring& root, const std::wstring& archivePath,
                              const std::wstring& folder, const std::wstring& name, std::wstring& local)
{
    CStatus status = CheckRelativeName(archivePath, true);
    if (status.IsOK() && !folder.empty())
        status = CheckRelativeName(folder);
    if (status.IsOK())
        status = CheckRelativeName(name);
    if (!status.IsOK())
        return status;
    local = ArchiveLocalPathOf(root, archivePath, folder, name);
    if (!LiesUnderRoot(local, root))
        return CErrorNumber::OsError(module, __LINE__, ERROR_INVALID_PARAMETER, local.c_str());
    return CStatus();
}

std::wstring ArchiveTemporaryPath(const std::wstring& local, const wchar_t* hashAlgorithm)
{
    return hashAlgorithm && *hashAlgorithm ? std::wstring() : local + L".tmp";
}

CStatus ArchivedFileSize(const char* module, const std::wstring& local, ULONGLONG& size)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(local.c_str(), &data))
    {
        // A restore of a path the archive does not hold says so, not which part of it is missing.
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return CErrorGenMessage(module, __LINE__)(EVT_NOT_IN_ARCHIVE, local);
        return CErrorNumber::OsError(module, __LINE__, code, local.c_str());
    }
    size = (ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return CStatus();
}
