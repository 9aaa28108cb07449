// The archive side of a job in the commit journal: the records a job writes before it changes the
// archive, and the start's recovery of the entries an earlier run left.
#include "core/ArchiveJournal.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include "core/CommitJournal.h"
#include "platform/Files.h"
#include "platform/Paths.h"

static const char THIS_MODULE[] = "ArchiveJournal";

namespace
{
// Record kinds (docs/transactions.md, "The archive side").
const wchar_t FOLDER[] = L"AF";
const wchar_t WORKING[] = L"AW";
const wchar_t NO_WORKING[] = L"AV";
const wchar_t RENAME[] = L"AN";
const wchar_t UNDO[] = L"AU";
const wchar_t SOURCE_DELETED[] = L"AD";
const wchar_t LEFT_BY_START[] = L"AT";

constexpr ULONGLONG SECOND = 10000000;  // in FILETIME units
constexpr ULONGLONG NO_BOUND = std::numeric_limits<ULONGLONG>::max();

ULONGLONG Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FileTimeToU64(now);
}

// What is made from now on has no earlier time: file times come from a clock a tick behind ours.
// (On a file system that keeps whole seconds a working file may seem older: it is left, and named.)
ULONGLONG MadeFromNow()
{
    constexpr ULONGLONG TICKS_BEHIND = SECOND / 10;
    const ULONGLONG now = Now();
    return now > TICKS_BEHIND ? now - TICKS_BEHIND : 0;
}

std::wstring Decimal(ULONGLONG value)
{
    return std::to_wstring(value);
}

ULONGLONG Number(const std::wstring& text)
{
    ULONGLONG value = 0;
    if (text.empty())
        return NO_BOUND;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9' || value > (NO_BOUND - 9) / 10)
            return NO_BOUND;
        value = value * 10 + static_cast<ULONGLONG>(c - L'0');
    }
    return value;
}

// What shows that a file is the one a job wrote: it is the same file (volume and index) with the
// times and size it had when the job was done writing it.
struct Identity
{
    ULONGLONG volume = 0;
    ULONGLONG index = 0;
    ULONGLONG created = 0;
    ULONGLONG written = 0;
    ULONGLONG size = 0;
    bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    Identity identity;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (ULONGLONG(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.created = FileTimeToU64(info.ftCreationTime);
    identity.written = FileTimeToU64(info.ftLastWriteTime);
    identity.size = (ULONGLONG(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return identity;
}

// An archive path split at its drive's root, checked to stay below it (no ".", "..", nor the
// archive's state folder): a journal names nothing else.
bool SplitArchivePath(const std::wstring& path, std::wstring& root, std::wstring& below)
{
    return SplitDriveRoot(path, root, below) && !below.empty() && LiesUnderRoot(path, root);
}

// The file at an archive path, opened for queries below its drive's root without following a link.
HANDLE OpenForQuery(const std::wstring& path)
{
    std::wstring root, below;
    if (!SplitArchivePath(path, root, below))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileBeneathW(root.c_str(), below.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

// ---- the seam -------------------------------------------------------------------------------

struct Seam
{
    std::mutex lock;  // a leaf
    std::atomic<bool> set{false};
    std::function<void(const std::wstring&, const std::wstring&)> run;
};

Seam& TheSeam()
{
    // Never destroyed: late steps of jobs may still pass it at exit.
    static Seam* seam = new Seam;
    return *seam;
}

// ---- the records ------------------------------------------------------------------------------

CStatus RecordStep(CTransaction::COperation& operation, const wchar_t* kind, std::vector<std::wstring> fields,
                   const std::wstring& path)
{
    CTransaction* transaction = operation.GetTransaction();
    CStatus status;
    if (transaction && CCommitJournal::IsOpen())
    {
        CJournalEntry& entry = transaction->Journal();
        size_t server = 0;
        status = entry.Server({ARCHIVE_SIDE_FAMILY}, server);
        if (status.IsOK())
        {
            JOURNAL_RECORD record{kind, std::to_wstring(entry.Operation(&operation))};
            record.insert(record.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
            status = entry.Record(record);
        }
    }
    if (status.IsOK())
        RunJobStepSeam(kind, path);
    return status;
}
}  // namespace

CStatus JournalArchiveFolder(CTransaction::COperation& operation, const std::wstring& folder)
{
    return RecordStep(operation, FOLDER, {folder, Decimal(MadeFromNow())}, folder);
}

CStatus JournalArchiveWorkingFile(CTransaction::COperation& operation, const std::wstring& working,
                                  const std::wstring& source)
{
    return RecordStep(operation, WORKING, {working, Decimal(MadeFromNow()), source}, working);
}

CStatus JournalArchiveNoWorkingFile(CTransaction::COperation& operation, const std::wstring& working)
{
    return RecordStep(operation, NO_WORKING, {working}, working);
}

CStatus JournalArchiveRename(CTransaction::COperation& operation, const std::wstring& working,
                             const std::wstring& final, HANDLE file)
{
    // Nothing to identify unless the record is written.
    if (!CCommitJournal::IsOpen())
        return RecordStep(operation, RENAME, {}, final);
    HANDLE opened = INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE)
    {
        opened = OpenForQuery(working);
        if (opened == INVALID_HANDLE_VALUE)
            return LAST_OS_ERROR_OBJ(working.c_str());
        file = opened;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL known = GetFileInformationByHandle(file, &info);
    const DWORD error = GetLastError();
    if (opened != INVALID_HANDLE_VALUE)
        CloseHandle(opened);
    if (!known)
        return OS_ERROR_OBJ(error, working.c_str());
    const Identity id = IdentityOf(info);
    return RecordStep(operation, RENAME,
                      {working, final, Decimal(id.volume), Decimal(id.index), Decimal(id.created), Decimal(id.written),
                       Decimal(id.size)},
                      final);
}

CStatus JournalArchiveUndo(CTransaction::COperation& operation)
{
    // A precise bound: the undo begins after the file was made, and a later job's file is made
    // after the undo.
    return RecordStep(operation, UNDO, {Decimal(Now())}, operation.GetLocalPath());
}

CStatus JournalMoveSourceDeleted(CTransaction::COperation& operation)
{
    return RecordStep(operation, SOURCE_DELETED, {}, operation.GetRemotePath());
}

void SetJobStepSeam(std::function<void(const std::wstring& kind, const std::wstring& path)> seam)
{
    Seam& state = TheSeam();
    std::lock_guard<std::mutex> lock(state.lock);
    state.set.store(static_cast<bool>(seam));
    state.run = std::move(seam);
}

void RunJobStepSeam(const std::wstring& kind, const std::wstring& path)
{
    Seam& state = TheSeam();
    if (!state.set.load())
        return;
    std::function<void(const std::wstring&, const std::wstring&)> run;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        run = state.run;
    }
    if (run)
        run(kind, path);
}

// ---- the start --------------------------------------------------------------------------------

namespace
{
// Folders an entry's undo found still holding something: another unfinished job's files may lie
// there, which a later entry takes away; they are tried again after every entry. Only the
// start's thread reaches them, one entry at a time.
struct PendingFolder
{
    std::wstring path;
    ULONGLONG after = 0;
};

std::mutex g_pendingLock;  // a leaf
std::vector<PendingFolder> g_pendingFolders;

size_t Depth(const std::wstring& path)
{
    return static_cast<size_t>(std::count_if(path.begin(), path.end(), [](wchar_t c) { return c == L'\\' || c == L'/'; }));
}

class ArchiveSideEntry
{
public:
    ArchiveSideEntry(const std::wstring& path, const JOURNAL_RECORDS& records) : m_path(path)
    {
        for (const JOURNAL_RECORD& record : records)
            Take(record);
    }

    // The entry's work on the archive; the entry goes unless a step failed.
    void Run()
    {
        CJournalEntry entry;
        CStatus status = entry.Adopt(m_path);
        if (!status.IsOK())
        {
            status.LogEvent();
            return;
        }
        if (m_committed)
            Finish();
        else
            Undo();
        RetryPendingFolders();
        if (m_removed > 0)
            CStatus::LogMessage(nullptr, EVT_ARCHIVE_JOURNAL_UNDONE, Decimal(m_removed).c_str(), m_firstRemoved.c_str());
        if (!m_failed)
        {
            entry.Finish();
            return;
        }
        // Left for the next start: a file made from now on at these names is no longer this
        // job's.
        CStatus kept = entry.Record({LEFT_BY_START, Decimal(Now())}, true);
        if (!kept.IsOK())
            kept.LogEvent();
    }

private:
    struct File
    {
        size_t operation = 0;
        ULONGLONG after = NO_BOUND;  // made no earlier than this (a working file the job recorded)
        bool working = false;
        bool voided = false;          // the transfer never made it
        bool identified = false;
        Identity identity;
    };
    struct Operation
    {
        std::set<std::wstring> paths;
        ULONGLONG before = NO_BOUND;  // its undo began then
        std::wstring source;          // a move's server file
        std::wstring final;
        bool sourceDeleted = false;
    };
    struct Rename
    {
        std::wstring working;
        std::wstring final;
    };

    void Take(const JOURNAL_RECORD& r)
    {
        if (r.empty())
            return;
        const std::wstring& kind = r[0];
        if (kind == JOURNAL_COMMITTED)
            m_committed = true;
        if (kind == LEFT_BY_START && r.size() >= 2)
            m_before = std::min(m_before, Number(r[1]));
        if (r.size() < 2 || kind.size() != 2 || kind[0] != L'A' || kind == LEFT_BY_START)
            return;
        const size_t number = static_cast<size_t>(std::min<ULONGLONG>(Number(r[1]), 1u << 30));
        Operation& operation = m_operations[number];
        if (kind == FOLDER && r.size() >= 4)
            m_folders.push_back({r[2], Number(r[3])});
        else if (kind == WORKING && r.size() >= 4)
        {
            File& file = m_files[r[2]];
            file.operation = number;
            file.working = true;
            file.voided = false;
            file.after = std::min(file.after, Number(r[3]));
            operation.paths.insert(r[2]);
            if (operation.final.empty())
                operation.final = r[2];
            if (r.size() >= 5 && !r[4].empty())
                operation.source = r[4];
        }
        else if (kind == NO_WORKING && r.size() >= 3)
            m_files[r[2]].voided = true;
        else if (kind == RENAME && r.size() >= 9)
        {
            Identity identity;
            identity.volume = Number(r[4]);
            identity.index = Number(r[5]);
            identity.created = Number(r[6]);
            identity.written = Number(r[7]);
            identity.size = Number(r[8]);
            for (const std::wstring* path : {&r[2], &r[3]})
            {
                File& file = m_files[*path];
                file.operation = number;
                file.identified = true;
                file.identity = identity;
                operation.paths.insert(*path);
            }
            operation.final = r[3];
            if (r[2] != r[3])
                m_renames.push_back({r[2], r[3]});
        }
        else if (kind == UNDO && r.size() >= 3)
            operation.before = std::min(operation.before, Number(r[2]));
        else if (kind == SOURCE_DELETED)
            operation.sourceDeleted = true;
    }

    void Left(const std::wstring& path, const std::wstring& why)
    {
        CStatus::LogMessage(nullptr, EVT_ARCHIVE_NAME_LEFT, path.c_str(), why.c_str());
    }

    void Failed(const std::wstring& path, DWORD code)
    {
        m_failed = true;
        CStatus failure = OS_ERROR_OBJ(code, path.c_str());
        Left(path, failure.ErrorMessage());
    }

    void Removed(const std::wstring& path)
    {
        if (m_removed++ == 0)
            m_firstRemoved = path;
    }

    // Whether the file at the path is the one the job wrote: the identity recorded before its
    // rename; else, for a working file, made after the job recorded it would make it and before
    // its undo began (or before a start left the entry). Never a final name by its name alone.
    bool IsTheJobs(const File& file, const BY_HANDLE_FILE_INFORMATION& info) const
    {
        const Identity found = IdentityOf(info);
        if (file.identified)
            return found == file.identity;
        if (!file.working || file.voided || file.after == NO_BOUND)
            return false;
        auto operation = m_operations.find(file.operation);
        const ULONGLONG before =
            std::min(m_before, operation == m_operations.end() ? NO_BOUND : operation->second.before);
        return found.created >= file.after && found.created <= before;
    }

    // Before the commit point: every file the job wrote goes, then the folders it made, deepest
    // first, once they are empty.
    void Undo()
    {
        for (const auto& [path, file] : m_files)
        {
            HANDLE handle = OpenForQuery(path);
            if (handle == INVALID_HANDLE_VALUE)
            {
                const DWORD code = GetLastError();
                if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
                    Failed(path, code);
                continue;
            }
            BY_HANDLE_FILE_INFORMATION info{};
            const BOOL known = GetFileInformationByHandle(handle, &info);
            const DWORD code = GetLastError();
            CloseHandle(handle);
            if (!known)
            {
                Failed(path, code);
                continue;
            }
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsTheJobs(file, info))
            {
                // Probably another job's: the name holds what the job did not write.
                Left(path, L"it holds a file that the job which ended before its commit point did not write");
                continue;
            }
            std::wstring root, below;
            SplitArchivePath(path, root, below);
            if (!DeleteFileBeneathW(root.c_str(), below.c_str()))
            {
                const DWORD error = GetLastError();
                if (error != ERROR_FILE_NOT_FOUND)
                    Failed(path, error);
                continue;
            }
            Removed(path);
        }
        std::vector<PendingFolder> folders = m_folders;
        std::stable_sort(folders.begin(), folders.end(),
                         [](const PendingFolder& a, const PendingFolder& b) { return Depth(a.path) > Depth(b.path); });
        std::vector<PendingFolder> pending;
        for (const PendingFolder& folder : folders)
            RemoveFolder(folder, pending);
        std::lock_guard<std::mutex> lock(g_pendingLock);
        g_pendingFolders.insert(g_pendingFolders.end(), pending.begin(), pending.end());
    }

    // A folder the job recorded it would make goes when it is empty and was made after that
    // record; one that holds something is tried again after the later entries.
    void RemoveFolder(const PendingFolder& folder, std::vector<PendingFolder>& pending)
    {
        std::wstring root, below;
        if (!SplitArchivePath(folder.path, root, below))
            return;
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExBeneathW(root.c_str(), below.c_str(), &data))
            return;  // gone, or nothing the start can reach
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || folder.after == NO_BOUND ||
            FileTimeToU64(data.ftCreationTime) < folder.after)
            return;  // there before the job: never its own
        if (RemoveDirectoryBeneathW(root.c_str(), below.c_str()))
        {
            Removed(folder.path);
            return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_DIR_NOT_EMPTY)
            pending.push_back(folder);
        else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            Failed(folder.path, error);
    }

    void RetryPendingFolders()
    {
        std::vector<PendingFolder> folders;
        {
            std::lock_guard<std::mutex> lock(g_pendingLock);
            folders.swap(g_pendingFolders);
        }
        std::stable_sort(folders.begin(), folders.end(),
                         [](const PendingFolder& a, const PendingFolder& b) { return Depth(a.path) > Depth(b.path); });
        std::vector<PendingFolder> pending;
        for (const PendingFolder& folder : folders)
            RemoveFolder(folder, pending);
        std::lock_guard<std::mutex> lock(g_pendingLock);
        g_pendingFolders.insert(g_pendingFolders.end(), pending.begin(), pending.end());
    }

    // Past the commit point the object stays whole: a rename the prepare had not made yet is
    // made (the working file still the job's, its final name free), and a move's source that the
    // commit may not have deleted is named.
    void Finish()
    {
        for (const Rename& rename : m_renames)
        {
            auto working = m_files.find(rename.working);
            std::wstring root, from, toRoot, to;
            if (working == m_files.end() || !SplitArchivePath(rename.working, root, from) ||
                !SplitArchivePath(rename.final, toRoot, to))
                continue;
            HANDLE handle = OpenForQuery(rename.working);
            if (handle == INVALID_HANDLE_VALUE)
                continue;  // renamed already
            BY_HANDLE_FILE_INFORMATION info{};
            const bool ours = GetFileInformationByHandle(handle, &info) && IsTheJobs(working->second, info);
            CloseHandle(handle);
            if (!ours)
            {
                Left(rename.working, L"it holds a file that the job which ended after its commit point did not write");
                continue;
            }
            if (!MoveFileBeneathW(root.c_str(), from.c_str(), toRoot.c_str(), to.c_str(), 0))
                Failed(rename.final, GetLastError());
        }
        for (const auto& [number, operation] : m_operations)
            if (!operation.source.empty() && !operation.sourceDeleted)
                CStatus::LogMessage(nullptr, EVT_MOVE_SOURCE_LEFT, operation.source.c_str(), operation.final.c_str());
    }

    std::wstring m_path;
    bool m_committed = false;
    ULONGLONG m_before = NO_BOUND;  // a start left the entry then
    std::map<std::wstring, File> m_files;
    std::map<size_t, Operation> m_operations;
    std::vector<PendingFolder> m_folders;
    std::vector<Rename> m_renames;
    bool m_failed = false;
    size_t m_removed = 0;
    std::wstring m_firstRemoved;
};

// The work is done when the start reads the entry (the request port is not open yet); the task
// that the recovery thread runs later has nothing left to do.
class DoneTask : public CJournalTask
{
public:
    void Run() override {}
};

std::unique_ptr<CJournalTask> RecoverArchiveSide(const std::wstring& path, const JOURNAL_RECORDS& records)
{
    bool ours = false;
    for (const JOURNAL_RECORD& record : records)
        ours = ours || (record.size() >= 3 && record[0] == JOURNAL_SERVER && record[2] == ARCHIVE_SIDE_FAMILY);
    if (!ours)
        return nullptr;
    ArchiveSideEntry(path, records).Run();
    return std::make_unique<DoneTask>();
}

const bool g_registered = (RegisterJournalRecoverer(ARCHIVE_SIDE_FAMILY, &RecoverArchiveSide), true);
}  // namespace
