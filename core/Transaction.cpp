// Transactions, operations and their two-phase commit.
#include "core/Transaction.h"
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <map>
#include <unordered_set>
#include <utility>
#include <new>
#include "core/ArchiveJournal.h"
#include "core/Request.h"
#include "core/XMLDocument.h"
#include "platform/ArchiveVolume.h"
#include "platform/DeviceControl.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "Transaction";

namespace
{
// Control codes of the archive file system and its service used here.
constexpr DWORD CTL_ARCHIVE_FILE_INFO = 0x92014;
constexpr DWORD CTL_FILE_IDENTITY = 0x9202C;
constexpr DWORD CTL_EXTENT_COUNT = 0x9204C;
constexpr DWORD CTL_EXTENT = 0x92050;
constexpr DWORD CTL_MEDIA_VOLUME = 0x93054;
constexpr DWORD CTL_VOLUME_MEDIA = 0x93068;

constexpr DWORD ARCHIVE_FILE_INFO_INPUT = 524;
constexpr DWORD FILE_IDENTITY_SIZE = 48;
constexpr DWORD EXTENT_COUNT_SIZE = 24;
constexpr DWORD EXTENT_SIZE = 32;
constexpr DWORD MEDIA_VOLUME_SIZE = 336;
constexpr DWORD MEDIA_RECORD_SIZE = 504;

constexpr DWORD TEMPORARY_IN_ARCHIVING_GROUP = 0x2;
constexpr BYTE EXTENT_ASK_AGAIN = 0x02;
constexpr BYTE EXTENT_ON_MEDIA = 0x80;
constexpr DWORD MEDIUM_OFFLINE = 0xFFFFFFFF;

// What the archive may answer before we stop believing it: a file of more extents or a volume
// of more media than this is a damaged answer, not a reason to loop or allocate without end.
constexpr DWORD MAX_EXTENTS = 65536;
constexpr DWORD MAX_MEDIA = 4096;
// ERROR_INVALID_DATA: the archive's answer is out of range.
constexpr DWORD BAD_ARCHIVE_ANSWER = 13;

DWORD Read32(const BYTE* p)
{
    DWORD v;
    memcpy(&v, p, sizeof v);
    return v;
}

ULONGLONG Read64(const BYTE* p)
{
    ULONGLONG v;
    memcpy(&v, p, sizeof v);
    return v;
}

std::wstring Backslashed(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

CStatus NodeFailure(const CXMLNode& node)
{
    if (node.IsFailed())
        return HRESULT_ERROR(node.Result());
    return CStatus();
}

// A failure whose message goes on with a note: everything else (code, event, parameters, class,
// module, line) is the failure's own, so clients see the failure they would have seen.
class CErrorWithNote : public CError
{
public:
    CErrorWithNote(const CStatus& failure, std::wstring note)
        : CError(failure.ErrorModule() ? failure.ErrorModule() : "", failure.ErrorLine()),
          m_failure(failure),
          m_note(std::move(note))
    {
    }
    DWORD Code() const override { return m_failure.ErrorCode(); }
    DWORD Event() const override { return m_failure.ErrorEvent(); }
    unsigned ParamCount() const override { return m_failure.Error()->ParamCount(); }
    std::wstring Param(unsigned i) const override { return m_failure.Error()->Param(i); }
    std::wstring Message() const override
    {
        std::wstring message = m_failure.ErrorMessage();
        return message.empty() ? m_note : message + L" " + m_note;
    }
    const char* Class() const override { return m_failure.ErrorClass(); }
    CStatus Attributes(CXMLNode& node) const override { return m_failure.ErrorAttributes(node); }

private:
    CStatus m_failure;
    std::wstring m_note;
};

// What the Fault of one job tells of files left under names of our own; the event log has each.
constexpr size_t MAX_LEFT_ASIDE_TEXT = 16384;  // characters
}  // namespace

// True when the path lies below the archive root and has no ".", ".." or state-folder component
// there, so nothing made or deleted on its behalf can leave the archive or touch its state.
bool LiesUnderRoot(const std::wstring& path, const std::wstring& archiveRoot)
{
    std::wstring p = Backslashed(path);
    std::wstring root = Backslashed(archiveRoot);
    if (root.empty())
        return false;
    if (root.back() != L'\\')
        root += L'\\';
    if (p.size() <= root.size() || !EqualsNoCase(std::wstring_view(p).substr(0, root.size()), root))
        return false;
    size_t start = root.size();
    while (start <= p.size())
    {
        size_t end = p.find(L'\\', start);
        if (end == std::wstring::npos)
            end = p.size();
        std::wstring_view component(p.data() + start, end - start);
        if (component == L"." || component == L".." || IsArchiveStateFolderName(component))
            return false;
        start = end + 1;
    }
    return true;
}

namespace
{
// The part of a path below the archive root, for the calls below a root (LiesUnderRoot holds).
std::wstring BelowArchiveRoot(const std::wstring& path, const std::wstring& archiveRoot)
{
    std::wstring root = Backslashed(archiveRoot);
    if (!root.empty() && root.back() != L'\\')
        root += L'\\';
    const std::wstring below = Backslashed(path);
    return below.size() > root.size() ? below.substr(root.size()) : std::wstring();
}
}  // namespace

CStatus CheckMetadataFilePlace(const char* module, CRequest& request, const std::wstring& folder,
                               const std::wstring& name)
{
    if (folder.empty() && !name.empty() && request.IsAssetMetadataFile(name))
        return CErrorGenMessage(module, __LINE__)(EVT_METADATA_FILE_PLACE, name);
    return CStatus();
}

// One archive folder that operations rely on: where it is, and how many operations rely on it.
struct ArchiveFolder
{
    std::wstring root;
    std::wstring below;
    size_t hash = 0;  // of the place, kept so that a release finds its entry without reading the paths
    mutable int users = 0;
    mutable bool orphaned = false;  // goes once unused: made by an operation that failed, or left by an earlier run
};

namespace
{
// Deepest first, so that a folder's own made subfolders have gone before it is removed.
void SortDeepestFirst(std::vector<std::pair<std::wstring, std::wstring>>& folders)
{
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return std::count(a.second.begin(), a.second.end(), L'\\') >
               std::count(b.second.begin(), b.second.end(), L'\\');
    });
}

// Archive folders that operations of every job rely on, with how many rely on each. A folder that
// a failed operation made is removed once no operation of any job relies on it any more (and it
// is empty), so a rollback never takes the folder another job is about to write into. A leaf
// lock, held for the count and the removal of an empty folder only. An operation keeps the
// address of each folder it counts on (elements stay where they are), so releasing the many
// operations of a queued job neither copies a path nor reads one: the entry is found by its kept
// hash and its own address.
class CFolderUsers
{
public:
    typedef std::pair<const ArchiveFolder*, bool> Entry;  // the folder, and whether the operation made it

    const ArchiveFolder* Add(const std::wstring& root, const std::wstring& below)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const Place place(root, below);
        auto found = m_folders.find(place);
        if (found == m_folders.end())
            found = m_folders.insert(ArchiveFolder{root, below, ByPlace::HashOf(place)}).first;
        ++found->users;
        return &*found;
    }

    void Release(const std::vector<Entry>& entries, bool remove)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The next start sorts and removes them.
        const bool deferring = remove && m_deferring && std::chrono::steady_clock::now() >= m_deferAfter;
        std::vector<std::pair<std::wstring, std::wstring>> unused;
        auto& to = deferring ? m_deferred : unused;
        for (const auto& [folder, made] : entries)
        {
            if (remove && made)
                folder->orphaned = true;
            if (--folder->users > 0)
                continue;
            auto node = m_folders.extract(m_folders.find(*folder));
            // A committed operation's file lies below: the folder stays whoever made it.
            if (node.value().orphaned && remove)
                to.emplace_back(std::move(node.value().root), std::move(node.value().below));
        }
        if (m_folders.empty())
            m_folders.rehash(0);  // the buckets of a million folders are not kept for good
        if (unused.empty())
            return;
        SortDeepestFirst(unused);
        for (const auto& [root, below] : unused)
        {
            RunJobStepSeam(L"rmdir", below);
            RemoveDirectoryBeneathW(root.c_str(), below.c_str());  // a folder that holds something stays
        }
    }

    // A folder an earlier run left to this one: removed when empty, unless a job relies on it
    // now; then it goes once no job does, as if that job had made it.
    void RemoveLeftOver(const std::wstring& root, const std::wstring& below)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto found = m_folders.find(Place(root, below));
        if (found != m_folders.end())
        {
            found->orphaned = true;
            return;
        }
        RemoveDirectoryBeneathW(root.c_str(), below.c_str());  // a folder that holds something stays
    }

    // From the deadline on, removals are recorded instead of made (see DeferFolderRemovalsAfter).
    void DeferAfter(std::chrono::steady_clock::time_point deadline)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_deferAfter = deadline;
        m_deferring = true;
        // At most every folder counted now: the list is not copied over and over as it grows
        // (without the room it grows as it goes).
        try
        {
            m_deferred.reserve(m_deferred.size() + m_folders.size());
        }
        catch (const std::bad_alloc&)
        {
        }
    }

    std::vector<std::pair<std::wstring, std::wstring>> TakeDeferred()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_deferring = false;
        return std::exchange(m_deferred, {});
    }

private:
    typedef std::pair<const std::wstring&, const std::wstring&> Place;
    // Hash and equality of places; an entry is equal to itself without its paths being read.
    struct ByPlace
    {
        using is_transparent = void;
        static size_t HashOf(const Place& place)
        {
            const size_t a = std::hash<std::wstring>()(place.first);
            return a ^ (std::hash<std::wstring>()(place.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
        }
        size_t operator()(const ArchiveFolder& folder) const { return folder.hash; }
        size_t operator()(const Place& place) const { return HashOf(place); }
        bool operator()(const ArchiveFolder& a, const ArchiveFolder& b) const
        {
            return &a == &b || (a.hash == b.hash && a.root == b.root && a.below == b.below);
        }
        bool operator()(const Place& a, const ArchiveFolder& b) const { return a.first == b.root && a.second == b.below; }
        bool operator()(const ArchiveFolder& a, const Place& b) const { return (*this)(b, a); }
    };

    std::mutex m_lock;
    std::unordered_set<ArchiveFolder, ByPlace, ByPlace> m_folders;
    bool m_deferring = false;
    std::chrono::steady_clock::time_point m_deferAfter;
    std::vector<std::pair<std::wstring, std::wstring>> m_deferred;
};

CFolderUsers& FolderUsers()
{
    // Never destroyed: operations of late-ending jobs may still release folders at exit.
    static CFolderUsers* users = new CFolderUsers;
    return *users;
}
}  // namespace

// ---- the stop of the process ----------------------------------------------------------------

namespace
{
// The job ended: a transaction that would begin its commit while the process stops.
constexpr DWORD EVT_JOB_ENDED = 0xC000177C;

struct TransactionWork
{
    std::mutex lock;  // a leaf
    std::condition_variable idle;
    size_t running = 0;
    std::atomic<bool> stopped{false};
};

TransactionWork& Work()
{
    // Never destroyed: late completions may still count at exit.
    static TransactionWork* work = new TransactionWork;
    return *work;
}
}  // namespace

void StopNewCommits(bool stop)
{
    Work().stopped.store(stop);
}

bool NewCommitsStopped()
{
    return Work().stopped.load();
}

bool WaitForTransactionWork(std::chrono::milliseconds limit)
{
    TransactionWork& work = Work();
    std::unique_lock<std::mutex> lock(work.lock);
    return work.idle.wait_for(lock, limit, [&work] { return work.running == 0; });
}

void DeferFolderRemovalsAfter(std::chrono::steady_clock::time_point deadline)
{
    // Without a journal nobody would remove them later.
    if (CCommitJournal::IsOpen())
        FolderUsers().DeferAfter(deadline);
}

namespace
{
const wchar_t ARCHIVE_FAMILY[] = L"archive";
const wchar_t FOLDER_RECORD[] = L"D";

// The folders a stop left for the start: removed deepest first, each only when it is empty and no
// job of this run relies on it. They go on the recovery thread, so the request port does not wait
// for them; a stop ends them and the entry stays for the next start.
class CFolderRemovals : public CJournalTask
{
public:
    CFolderRemovals(const std::wstring& path, const JOURNAL_RECORDS& records) : m_path(path)
    {
        for (const JOURNAL_RECORD& record : records)
            if (record.size() >= 3 && record[0] == FOLDER_RECORD)
                m_folders.emplace_back(record[1], record[2]);
    }
    void Run() override
    {
        SortDeepestFirst(m_folders);
        for (const auto& [root, below] : m_folders)
        {
            if (PeerAbortInForce())
                return;
            FolderUsers().RemoveLeftOver(root, below);
        }
        CJournalEntry entry;
        if (entry.Adopt(m_path).IsOK())
            entry.Finish();
    }

private:
    std::wstring m_path;
    std::vector<std::pair<std::wstring, std::wstring>> m_folders;
};

std::unique_ptr<CJournalTask> RecoverFolderRemovals(const std::wstring& path, const JOURNAL_RECORDS& records)
{
    for (const JOURNAL_RECORD& record : records)
        if (record.size() >= 3 && record[0] == JOURNAL_SERVER && record[2] == ARCHIVE_FAMILY)
            return std::make_unique<CFolderRemovals>(path, records);
    return nullptr;
}

const bool g_folderRemovals = (RegisterJournalRecoverer(ARCHIVE_FAMILY, &RecoverFolderRemovals), true);
}  // namespace

CStatus RecordDeferredFolderRemovals()
{
    std::vector<std::pair<std::wstring, std::wstring>> deferred = FolderUsers().TakeDeferred();
    if (deferred.empty())
        return CStatus();
    JOURNAL_RECORDS records;
    records.reserve(deferred.size());
    // Moved, not copied: a stop may leave a million of them.
    for (auto& [root, below] : deferred)
    {
        JOURNAL_RECORD& record = records.emplace_back();
        record.reserve(3);
        record.emplace_back(FOLDER_RECORD);
        record.push_back(std::move(root));
        record.push_back(std::move(below));
    }
    deferred = {};
    // As many entries as they need: each within what the start reads.
    return CCommitJournal::RecordEntries({{JOURNAL_SERVER, L"1", ARCHIVE_FAMILY}}, records);
}

// ---- the transaction ------------------------------------------------------------------------

// What a completion or the seal decided under the lock, carried out after it is released.
struct CTransaction::Outcome
{
    enum Kind
    {
        Nothing,
        Advance,          // committed: the request's pipeline goes on
        FailAfterCommit,  // committed, but a Commit failed: the request fails with it
        RollbackAll,      // the transaction failed: roll back these operations, then fail the request
        CleanupOwn,       // an operation of a failed transaction that the rollback did not take
    };
    Kind kind = Nothing;
    CStatus failure;
    std::vector<COperation*> operations;
};

// Counts completion work on the transaction, so that its destructor waits for it. Ended before
// the request is told: the request may finish and release the transaction's owner right then.
class CTransaction::Activity
{
public:
    explicit Activity(CTransaction& transaction) : m_transaction(&transaction)
    {
        {
            std::lock_guard<std::mutex> lock(transaction.m_activityMutex);
            ++transaction.m_activity;
        }
        TransactionWork& work = Work();
        std::lock_guard<std::mutex> lock(work.lock);
        ++work.running;
    }
    ~Activity() { End(); }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    void End()
    {
        if (!m_transaction)
            return;
        CTransaction* transaction = m_transaction;
        m_transaction = nullptr;
        {
            TransactionWork& work = Work();
            std::lock_guard<std::mutex> lock(work.lock);
            if (--work.running == 0)
                work.idle.notify_all();
        }
        std::lock_guard<std::mutex> lock(transaction->m_activityMutex);
        if (--transaction->m_activity == 0)
            transaction->m_activityDone.notify_all();
    }

private:
    CTransaction* m_transaction;
};

// The files of a clip share their media: asking the archive service for the same medium's
// volume and the same volume's media once per file cost two round trips to the service a file.
// An answer serves the transaction's later files for a second, about as old as an answer read
// for each file of a large job would be by the time the job starts; failures are never kept.
// (The lifetime can be changed, for tests.)
class CTransaction::MediaAnswers
{
public:
    struct Medium
    {
        ULONGLONG volume = 0;
        DWORD mediaCount = 0;
        ULONGLONG mediumID = 0;
    };
    using Keys = std::array<DWORD, 3>;  // sent to the archive service as they are: 12 bytes
    static_assert(sizeof(Keys) == 12);
    using Records = std::shared_ptr<const std::vector<BYTE>>;

    bool FindMedium(const Keys& keys, Medium& medium)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_media.find(keys);
        if (it == m_media.end() || !Fresh(it->second.first))
            return false;
        medium = it->second.second;
        return true;
    }

    void KeepMedium(const Keys& keys, const Medium& medium)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_media.size() >= MAX_KEPT_MEDIA && m_media.count(keys) == 0)
            m_media.clear();  // the job's media are far more than a clip's: start over
        m_media[keys] = {Clock::now(), medium};
    }

    // The media records of a volume, asked for with this count of media.
    Records FindRecords(ULONGLONG volume, DWORD mediaCount)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_records || m_volume != volume || m_mediaCount != mediaCount || !Fresh(m_recordsTime))
            return nullptr;
        return m_records;
    }

    // Only the last volume's: a volume's records may take megabytes.
    void KeepRecords(ULONGLONG volume, DWORD mediaCount, Records records)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_volume = volume;
        m_mediaCount = mediaCount;
        m_records = std::move(records);
        m_recordsTime = Clock::now();
    }

    void SetLifetime(DWORD milliseconds) { m_freshFor.store(milliseconds); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t MAX_KEPT_MEDIA = 64;

    bool Fresh(Clock::time_point taken) const
    {
        return Clock::now() - taken < std::chrono::milliseconds(m_freshFor.load());
    }

    std::atomic<DWORD> m_freshFor{DEFAULT_MEDIA_ANSWER_MILLISECONDS};

    std::mutex m_lock;  // a leaf lock, never held across a call to the archive
    std::map<Keys, std::pair<Clock::time_point, Medium>> m_media;
    ULONGLONG m_volume = 0;
    DWORD m_mediaCount = 0;
    Records m_records;
    Clock::time_point m_recordsTime;
};

CTransaction::CTransaction(CRequest* request) : m_request(request), m_mediaAnswers(std::make_unique<MediaAnswers>())
{
}

void CTransaction::SetMediaAnswerLifetime(DWORD milliseconds)
{
    m_mediaAnswers->SetLifetime(milliseconds);
}

CTransaction::~CTransaction()
{
    {
        std::unique_lock<std::mutex> lock(m_activityMutex);
        m_activityDone.wait(lock, [this] { return m_activity == 0; });
    }
    // All at once: taking each out of the sets one by one cost a stop with many queued files a
    // tree walk and two locks a file.
    for (;;)
    {
        std::vector<COperation*> operations;
        {
            CAutoLock lock(m_lock);
            if (m_operations.empty())
                break;
            operations.assign(m_operations.begin(), m_operations.end());
            m_operations.clear();
            m_completed.clear();
        }
        for (COperation* operation : operations)
            delete operation;  // finds itself in no set any more
    }
}

void CTransaction::NoteFileLeftAside(const char* module, DWORD line, const std::wstring& belongsAt,
                                     const std::wstring& leftAs)
{
    // Whether the operator must act, or the next start will (the journal holds the file and
    // can log in to its server again).
    const bool committed = m_pastCommitPoint.load();
    const wchar_t* what = !m_journal.NextStartFinishes() ? L"rename it to its name on the server once that name is free"
                          : committed ? L"the next start of the service finishes the job's commit from the commit "
                                        L"journal, which puts the new file under the name and deletes this one"
                                      : L"the next start of the service gives it its name back from the commit journal";
    CStatus note = CErrorGenMessage(module, line)(EVT_FILE_LEFT_ASIDE, belongsAt, leftAs, what);
    note.LogEvent();
    const std::wstring text = note.ErrorMessage();
    std::lock_guard<std::mutex> lock(m_leftAsideLock);
    if (m_leftAside.size() + text.size() + 1 <= MAX_LEFT_ASIDE_TEXT)
        m_leftAside += (m_leftAside.empty() ? L"" : L" ") + text;
    else
        ++m_leftAsideMore;
}

CStatus CTransaction::WithFilesLeftAside(const CStatus& failure)
{
    std::wstring note;
    {
        std::lock_guard<std::mutex> lock(m_leftAsideLock);
        note = m_leftAside;
        if (m_leftAsideMore != 0)
        {
            CStatus more = MESSAGE_ERROR(EVT_MORE_FILES_LEFT_ASIDE, std::to_wstring(m_leftAsideMore));
            note += L" " + more.ErrorMessage();
        }
    }
    if (note.empty() || failure.IsOK())
        return failure;
    CError* noted = new (std::nothrow) CErrorWithNote(failure, std::move(note));
    return noted ? CStatus(noted) : failure;
}

void CTransaction::Trace(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    vaTrace(format, args);
    va_end(args);
}

void CTransaction::vaTrace(const wchar_t* format, va_list args)
{
    if (m_request)
        m_request->vaTrace(format, args);
}

bool CTransaction::IsSealed()
{
    CAutoLock lock(m_lock);
    return m_sealed;
}

std::vector<CTransaction::COperation*> CTransaction::InCommitOrderLocked() const
{
    // Those listed last (a clip's description) go into place and commit after the files they name.
    // Sorted by keys read once an operation: a sort that read them from each operation it compared
    // would reach into cold memory many times a file.
    std::vector<std::pair<std::pair<bool, ULONGLONG>, COperation*>> keyed;
    keyed.reserve(m_operations.size());
    for (COperation* operation : m_operations)
        keyed.push_back({{operation->m_listedLast, operation->m_sequence}, operation});
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<COperation*> operations;
    operations.reserve(keyed.size());
    for (const auto& item : keyed)
        operations.push_back(item.second);
    return operations;
}

bool CTransaction::ReadyToCommitLocked() const
{
    // Every operation leaves the completed set when it is deleted, so equal sizes mean equal sets.
    return m_sealed && !m_aborted && !m_committed && !m_operations.empty() &&
           m_completed.size() == m_operations.size();
}

void CTransaction::CommitLocked(Outcome& outcome)
{
    // The process stops: a commit it may not see to its end does not begin.
    if (NewCommitsStopped())
    {
        AbortLocked(CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_JOB_ENDED), outcome);
        return;
    }
    // The uploads' records are on the disk before the first rename.
    CStatus result = m_journal.Mark(JOURNAL_PREPARED);
    if (!result.IsOK())
    {
        AbortLocked(result, outcome);
        return;
    }
    RunJobStepSeam(JOURNAL_PREPARED, std::wstring());
    // A copy: an operation's own code may add or delete operations while we walk.
    const std::vector<COperation*> operations = InCommitOrderLocked();
    for (COperation* operation : operations)
    {
        result = operation->PrepareToCommit();
        if (!result.IsOK())
            break;
        FilesCommitted.fetch_add(1);
    }
    if (result.IsOK())
        result = m_request->CommitMetadata(operations);
    // Past this mark the next start finishes the commit rather than undoing it.
    if (result.IsOK())
        result = m_journal.Mark(JOURNAL_COMMITTED);
    if (!result.IsOK())
    {
        AbortLocked(result, outcome);
        return;
    }
    RunJobStepSeam(JOURNAL_COMMITTED, std::wstring());

    // The commit point: from here on every operation is committed, whatever fails on the way.
    m_committed = true;
    m_pastCommitPoint.store(true);
    CStatus firstFailure;
    std::vector<const void*> committed;
    for (COperation* operation : operations)
    {
        operation->m_claimed = true;
        CStatus status = operation->Commit();
        if (!status.IsOK() && firstFailure.IsOK())
            firstFailure = status;
        if (status.IsOK())
            committed.push_back(operation);
    }
    COperation::ReleaseFolders(operations, false);
    if (firstFailure.IsOK())
    {
        m_journal.Finish();
        outcome.kind = Outcome::Advance;
    }
    else
    {
        // The entry stays for the next start, which leaves the committed files alone.
        m_journal.RecordDone(committed).LogEvent();
        m_journal.Left();
        outcome.kind = Outcome::FailAfterCommit;
        outcome.failure = firstFailure;
    }
}

void CTransaction::AbortLocked(const CStatus& failure, Outcome& outcome)
{
    m_aborted = true;
    if (m_failure.IsOK())
        m_failure = failure;
    outcome.kind = Outcome::RollbackAll;
    outcome.failure = m_failure;
    for (COperation* operation : InCommitOrderLocked())
    {
        if (!operation->m_claimed)
        {
            operation->m_claimed = true;
            outcome.operations.push_back(operation);
        }
    }
}

CStatus CTransaction::Conclude(Outcome& outcome, Activity& activity)
{
    // Nothing of the transaction is touched once the request has been told.
    CRequest* request = m_request;
    CStatus status;
    switch (outcome.kind)
    {
    case Outcome::Nothing:
        activity.End();
        return status;
    case Outcome::Advance:
        activity.End();
        return request->AdvancePipeline();
    case Outcome::FailAfterCommit:
    {
        // A commit step that could not put an old file back has named it.
        CStatus failure = WithFilesLeftAside(outcome.failure);
        activity.End();
        request->Fail(failure);
        return failure;
    }
    case Outcome::RollbackAll:
    case Outcome::CleanupOwn:
    {
        // Every change recorded so far is on the disk before the first is undone.
        CStatus marked = m_journal.Mark(JOURNAL_UNDOING);
        if (!marked.IsOK())
            marked.LogEvent();
        RunJobStepSeam(JOURNAL_UNDOING, std::wstring());
        bool undone = true;
        std::vector<const void*> rolledBackOk;
        // Every operation is rolled back, whatever the others did; the first failure is returned.
        for (COperation* operation : outcome.operations)
        {
            CStatus removed = request->RemoveOperation(operation);
            if (!removed.IsOK() && status.IsOK())
                status = removed;
            CStatus rolledBack;
            {
                std::lock_guard<std::mutex> turn(operation->m_stepLock);
                rolledBack = operation->Rollback();
            }
            if (!rolledBack.IsOK() && status.IsOK())
                status = rolledBack;
            undone = undone && rolledBack.IsOK();
            if (rolledBack.IsOK())
                rolledBackOk.push_back(operation);
        }
        // Before the request hears of the failure: the archive is as it was when it does. And
        // before the entry goes, which names the folders to a next start should the process end
        // on the way.
        COperation::ReleaseFolders(outcome.operations, true);
        {
            // What a rollback could not undo stays in the journal for the next start, which
            // leaves what was undone alone.
            CAutoLock lock(m_lock);
            m_undoLeft = m_undoLeft || !undone;
            if (!m_undoLeft)
                m_journal.Finish();
            else
            {
                m_journal.RecordDone(rolledBackOk).LogEvent();
                m_journal.Left();
            }
        }
        // The files an undo could not put back are named with the failure.
        CStatus failure = WithFilesLeftAside(outcome.failure);
        activity.End();
        if (outcome.kind == Outcome::RollbackAll)
            request->Fail(failure);
        return status;
    }
    }
    return status;
}

CStatus CTransaction::Seal()
{
    Activity activity(*this);
    Outcome outcome;
    {
        CAutoLock lock(m_lock);
        if (m_sealed)
            return CStatus();
        m_sealed = true;
        if (m_aborted)
            AbortLocked(m_failure, outcome);
        else if (ReadyToCommitLocked())
            CommitLocked(outcome);
    }
    return Conclude(outcome, activity);
}

CStatus CTransaction::Abort(const CStatus& failure)
{
    Activity activity(*this);
    Outcome outcome;
    {
        CAutoLock lock(m_lock);
        if (m_committed || m_aborted)
            return CStatus();
        if (m_sealed)
            AbortLocked(failure, outcome);
        else
        {
            m_aborted = true;
            if (m_failure.IsOK())
                m_failure = failure;
        }
    }
    return Conclude(outcome, activity);
}

CStatus CTransaction::SetProgress(CXMLDocument& document)
{
    // One reading of the counters; transfers may move them meanwhile.
    const ULONGLONG totalBytes = TotalBytes.load();
    const ULONGLONG bytesProcessed = BytesProcessed.load();
    const DWORD totalFiles = TotalFiles.load();
    const DWORD filesProcessed = FilesProcessed.load();
    const DWORD filesCommitted = FilesCommitted.load();
    const int32_t type = m_request ? m_request->RequestType : REQUEST_NONE;

    CStatus status;
    if (bytesProcessed != 0)
    {
        bool writePhase = false;
        const wchar_t* phase = nullptr;
        if (filesProcessed < totalFiles)
        {
            writePhase = true;
            phase = type == REQUEST_ARCHIVE ? L"Receiving Data" : type == REQUEST_RESTORE ? L"Transmitting Data" : nullptr;
        }
        else if (filesCommitted < totalFiles)
        {
            writePhase = true;
            phase = type == REQUEST_ARCHIVE ? L"Writing Data" : type == REQUEST_RESTORE ? L"Completing Operation" : nullptr;
        }
        if (writePhase)
        {
            CXMLNode& node = document.CreateNode("Phase");
            status = phase ? node.SetText(phase) : NodeFailure(node);
        }
    }
    if (status.IsOK())
        status = document.CreateNode("TotalBytes").SetText((unsigned long long)totalBytes);
    if (status.IsOK())
        status = document.CreateNode("BytesProcessed").SetText((unsigned long long)bytesProcessed);
    if (status.IsOK())
        status = document.CreateNode("TotalFiles").SetText((unsigned int)totalFiles);
    if (status.IsOK())
        status = document.CreateNode("FilesProcessed").SetText((unsigned int)filesProcessed);
    if (status.IsOK())
    {
        ULONGLONG percent = 0;
        if (totalBytes != 0)
            percent = bytesProcessed * 100 / totalBytes;
        else if (totalFiles != 0)
            percent = (ULONGLONG)filesProcessed * 100 / totalFiles;
        status = document.CreateNode("PercentProcessed").SetText((unsigned long long)percent);
    }
    return status;
}

// ---- the operation ----------------------------------------------------------------------------

CTransaction::COperation::COperation(CTransaction* transaction, LONG opType, const wchar_t* name,
                                     const wchar_t* remotePath, const wchar_t* temporaryPath,
                                     const wchar_t* localPath)
    : m_name(name ? name : L""),
      m_remotePath(remotePath ? remotePath : L""),
      m_temporaryPath(temporaryPath ? temporaryPath : L""),
      m_localPath(localPath ? localPath : L""),
      m_opType(opType),
      m_transaction(transaction)
{
    CAutoLock lock(m_transaction->m_lock);
    m_sequence = m_transaction->m_made++;
    m_transaction->m_operations.insert(this);
}

CTransaction::COperation::~COperation()
{
    {
        CAutoLock lock(m_transaction->m_lock);
        m_transaction->m_operations.erase(this);
        m_transaction->m_completed.erase(this);
    }
    // Never committed (refused, or its preparation failed): what it made goes.
    if (!m_folders.empty())
        ReleaseFolders({this}, true);
}

void CTransaction::COperation::UseFolder(const std::wstring& root, const std::wstring& below)
{
    m_folders.push_back({FolderUsers().Add(root, below), false});
}

void CTransaction::COperation::ReleaseFolders(const std::vector<COperation*>& operations, bool remove)
{
    std::vector<CFolderUsers::Entry> entries;
    for (COperation* operation : operations)
    {
        for (const UsedFolder& folder : operation->m_folders)
            entries.emplace_back(folder.folder, folder.made);
        operation->m_folders.clear();
    }
    if (!entries.empty())
        FolderUsers().Release(entries, remove);
}

CStatus CTransaction::COperation::Redispatch()
{
    return MESSAGE_ERROR(EVT_UNSUPPORTED_OPERATION, L"CTransaction::COperation::Redispatch");
}

bool CTransaction::COperation::RedispatchRequired()
{
    return false;
}

std::wstring CTransaction::COperation::GetID() const
{
    UINT id = 0;
    switch (m_opType)
    {
    case Archive: id = 10006; break;
    case Move: id = 10007; break;
    case Restore: id = 10008; break;
    case Delete: id = 10009; break;
    default: break;
    }
    if (id != 0)
    {
        std::wstring format = LoadCoreString(id);
        if (!format.empty())
            return FormatW(format.c_str(), m_remotePath.c_str());
    }
    return m_remotePath;
}

CStatus CTransaction::COperation::GetResult()
{
    std::lock_guard<std::mutex> lock(m_resultLock);
    return m_result;
}

bool CTransaction::COperation::Before(const COperation* a, const COperation* b)
{
    if (a->m_key1 != b->m_key1)
        return a->m_key1 < b->m_key1;
    if (a->m_key2 != b->m_key2)
        return a->m_key2 < b->m_key2;
    if (a->m_key3 != b->m_key3)
        return a->m_key3 < b->m_key3;
    if (a->m_position != b->m_position)
        return a->m_position < b->m_position;
    return std::less<const COperation*>()(a, b);
}

void CTransaction::COperation::SetMediaPosition(ULONGLONG volume, DWORD key1, DWORD key2, DWORD key3,
                                                ULONGLONG position, bool onMedia)
{
    m_volume.store(volume);
    m_key1 = key1;
    m_key2 = key2;
    m_key3 = key3;
    m_position = position;
    m_onMedia.store(onMedia);
}

CStatus CTransaction::COperation::StartProcessing()
{
    CRequest* request = m_transaction->GetRequest();
    request->OperationStarted();
    const bool started = m_started.load();
    CStatus status = started ? Resume() : Start();
    if (status.IsOK())
    {
        if (!started)
            m_started.store(true);
    }
    else
    {
        // Started, then stopped: the request's running count stays balanced.
        request->OperationStopped();
        std::lock_guard<std::mutex> lock(m_resultLock);
        if (m_result.IsOK())
            m_result = status;
    }
    return status;
}

CStatus CTransaction::COperation::SuspendProcessing()
{
    CStatus status = Suspend();
    if (status.IsOK())
        m_transaction->GetRequest()->OperationStopped();
    return status;
}

CStatus CTransaction::COperation::StopProcessing()
{
    CStatus status = Stop();
    if (status.IsOK())
    {
        m_started.store(false);
        m_transaction->GetRequest()->OperationStopped();
    }
    return status;
}

void CTransaction::COperation::ProgressCallback(COperation* operation, DWORD bytes, DWORD files)
{
    operation->m_transaction->ProgressCallback(operation, bytes, files);
}

CStatus CTransaction::COperation::CompletionCallback(COperation* operation, const CStatus& result)
{
    {
        std::lock_guard<std::mutex> lock(operation->m_resultLock);
        operation->m_result = result;
    }
    // Only queues the operation: the commit never runs on a transfer thread.
    return operation->m_transaction->GetRequest()->OperationComplete(operation, &result);
}

CStatus CTransaction::COperation::CompleteProcessing()
{
    return CompleteProcessing(GetResult());
}

CStatus CTransaction::COperation::CompleteTransfer()
{
    std::lock_guard<std::mutex> turn(m_stepLock);
    return Complete();
}

CStatus CTransaction::COperation::CompleteProcessing(CStatus result)
{
    CTransaction* transaction = m_transaction;
    CRequest* request = transaction->GetRequest();
    Activity activity(*transaction);

    if (result.IsOK() && RedispatchRequired())
    {
        result = request->RedispatchOperation(this);
        if (result.IsOK())
            return result;  // on its way to its next step: not complete
    }

    CStatus status;
    if (result.IsOK())
    {
        status = request->RemoveOperation(this);
        // An operation that can't be taken off the engine would leave the job waiting for ever.
        if (!status.IsOK())
            result = status;
    }

    Outcome outcome;
    {
        CAutoLock lock(transaction->m_lock);
        if (transaction->m_committed)
        {
            // Past the commit point: a late or repeated completion changes nothing.
        }
        else if (transaction->m_aborted)
        {
            // The transaction failed already. Before the seal the rollback waits for it; after
            // it, an operation the rollback did not take is cleaned up on its own.
            if (transaction->m_sealed && !m_claimed)
            {
                m_claimed = true;
                outcome.kind = Outcome::CleanupOwn;
                outcome.operations.push_back(this);
            }
        }
        else if (!result.IsOK())
        {
            if (transaction->m_sealed)
                transaction->AbortLocked(result, outcome);
            else
            {
                // Operations may still be added (and refused ones deleted) until the seal: the
                // rollback runs then.
                transaction->m_aborted = true;
                transaction->m_failure = result;
            }
        }
        else if (transaction->m_completed.insert(this).second && transaction->ReadyToCommitLocked())
        {
            transaction->CommitLocked(outcome);
        }
    }
    if (outcome.kind == Outcome::Nothing)
        return status;
    return transaction->Conclude(outcome, activity);
}

// ---- archive-side preparation ---------------------------------------------------------------------

CStatus CTransaction::COperation::Initialise()
{
    // The process stops: no commit begins any more, so a job preparing many files ends at its
    // next one instead of preparing (and then undoing) the rest.
    if (NewCommitsStopped())
        return MESSAGE_ERROR(EVT_JOB_ENDED);
    switch (m_opType)
    {
    case Archive:
    case Move:
        return InitialiseArchive();
    case Restore:
        return InitialiseRestore();
    default:
    {
        std::wstring type = FormatW(L"%d", (int)m_opType);
        return MESSAGE_ERROR(EVT_UNSUPPORTED_OPERATION, type);
    }
    }
}

CStatus CTransaction::COperation::InitialiseArchive()
{
    CRequest* request = m_transaction->GetRequest();
    std::wstring root;
    CStatus status = request->GetArchiveRoot(root);
    if (!status.IsOK())
        return status;
    // Folders are made and stale files deleted only inside the archive.
    if (!LiesUnderRoot(m_localPath, root))
        return OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, m_localPath.c_str());

    if (!m_temporaryPath.empty())
    {
        if (!LiesUnderRoot(m_temporaryPath, root))
            return OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, m_temporaryPath.c_str());
        // The path after the drive's colon, as the archive file system names it.
        size_t colon = m_temporaryPath.find(L':');
        std::wstring part = (colon == std::wstring::npos || colon == 0) ? m_temporaryPath : m_temporaryPath.substr(colon + 1);
        std::string utf16 = Utf16LeFromWide(part);
        if (utf16.size() > 0xFFFF)
            return OS_ERROR_OBJ(ERROR_FILENAME_EXCED_RANGE, m_temporaryPath.c_str());
        const size_t size = std::max<size_t>(ARCHIVE_FILE_INFO_INPUT, utf16.size() + 4);
        std::unique_ptr<BYTE[]> input(new (std::nothrow) BYTE[size]());
        if (!input)
            return MEMORY_ERROR(size);
        const WORD length = (WORD)utf16.size();
        memcpy(input.get(), &length, sizeof length);
        memcpy(input.get() + 2, utf16.data(), utf16.size());

        BYTE output[ARCHIVE_FILE_INFO_SIZE] = {};
        DWORD returned = 0;
        status = request->ArchiveControl(INVALID_HANDLE_VALUE, CTL_ARCHIVE_FILE_INFO, input.get(), (DWORD)size, output,
                                         sizeof output, &returned);
        if (!status.IsOK())
            return status;
        if (Read32(output + 8) & TEMPORARY_IN_ARCHIVING_GROUP)
            return MESSAGE_ERROR(EVT_ARCHIVE_TEMPORARY_REFUSED, m_temporaryPath);
        // Below the root without following links: a folder on the way swapped for a link leads
        // nowhere, and a link in the temporary's place goes as itself.
        const std::wstring temporary = BelowArchiveRoot(m_temporaryPath, root);
        if (GetFileAttributesBeneathW(root.c_str(), temporary.c_str()) != INVALID_FILE_ATTRIBUTES &&
            !DeleteFileBeneathW(root.c_str(), temporary.c_str()))
            return LAST_OS_ERROR();
    }

    const std::wstring local = BelowArchiveRoot(m_localPath, root);
    if (GetFileAttributesBeneathW(root.c_str(), local.c_str()) != INVALID_FILE_ATTRIBUTES)
        return MESSAGE_ERROR(EVT_ARCHIVE_TARGET_EXISTS, m_localPath);

    // Every folder on the way to the file, after the volume prefix ("\\?\X:\").
    size_t separator = m_localPath.find_first_of(L"\\/", 5);
    if (separator != std::wstring::npos)
    {
        size_t position = separator + 1;
        for (;;)
        {
            size_t end = m_localPath.find_first_of(L"\\/", position);
            if (end == std::wstring::npos)
                break;  // the file name itself
            std::wstring prefix = m_localPath.substr(0, end);
            const std::wstring below = BelowArchiveRoot(prefix, root);
            // Counted before it is looked at: no other job's rollback removes it from now on.
            UseFolder(root, below);
            DWORD attributes = GetFileAttributesBeneathW(root.c_str(), below.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES)
            {
                DWORD error = GetLastError();
                if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                    return OS_ERROR(error);
                // In the journal first: the next start removes it should the job end before its
                // commit point.
                status = JournalArchiveFolder(*this, prefix);
                if (!status.IsOK())
                    return status;
                if (CreateDirectoryBeneathW(root.c_str(), below.c_str()))
                    m_folders.back().made = true;
                else
                {
                    error = GetLastError();
                    // Another job may have made the same folder meanwhile.
                    DWORD now = GetFileAttributesBeneathW(root.c_str(), below.c_str());
                    if (error != ERROR_ALREADY_EXISTS || now == INVALID_FILE_ATTRIBUTES ||
                        !(now & FILE_ATTRIBUTE_DIRECTORY))
                        return OS_ERROR(error);
                }
            }
            else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            {
                return MESSAGE_ERROR(EVT_ARCHIVE_PREFIX_NOT_FOLDER, prefix);
            }
            position = end + 1;
        }
    }

    std::wstring folder = Backslashed(m_localPath);
    size_t last = folder.rfind(L'\\');
    if (last != std::wstring::npos)
        folder.resize(last);
    ULONGLONG freeToCaller = 0;
    if (!GetDiskFreeSpaceExW(folder.c_str(), &freeToCaller, nullptr, nullptr))
        return LAST_OS_ERROR();
    if (freeToCaller == 0)
        return MESSAGE_ERROR(EVT_ARCHIVE_NO_FREE_SPACE, m_localPath);
    return CStatus();
}

namespace
{
// The medium whose name a restore reports when every medium of the volume is offline: the one
// holding the file, else the first.
void FindOfflineMedium(const BYTE* records, DWORD mediaCount, ULONGLONG mediumID,
                       std::set<std::wstring>& offlineNames)
{
    for (DWORD i = 0; i < mediaCount; ++i)
    {
        if (Read32(records + (size_t)i * MEDIA_RECORD_SIZE + 408) != MEDIUM_OFFLINE)
            return;
    }
    const BYTE* chosen = records;
    for (DWORD i = 0; i < mediaCount; ++i)
    {
        const BYTE* record = records + (size_t)i * MEDIA_RECORD_SIZE;
        if (Read64(record) == mediumID)
        {
            chosen = record;
            break;
        }
    }
    // The name field runs from offset 8 to the state at 408; it need not be terminated.
    const BYTE* name = chosen + 8;
    size_t bytes = 0;
    while (bytes + 1 < 400 && (name[bytes] | name[bytes + 1]) != 0)
        bytes += 2;
    offlineNames.insert(WideFromUtf16Le(name, bytes));
}
}  // namespace

CStatus CTransaction::COperation::InitialiseRestore()
{
    CRequest* request = m_transaction->GetRequest();
    MediaAnswers& answers = *m_transaction->m_mediaAnswers;
    // The archived file is opened below its drive's root without following links: a link in the
    // archive never makes the restore report (and then read) what lies elsewhere.
    const DWORD flags = FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NORMAL;
    std::wstring driveRoot, below;
    HANDLE file = SplitDriveRoot(m_localPath, driveRoot, below)
                      ? CreateFileBeneathW(driveRoot.c_str(), below.c_str(), 0, FILE_SHARE_READ, OPEN_EXISTING, flags)
                      : CreateFileW(m_localPath.c_str(), 0, FILE_SHARE_READ, OPEN_EXISTING, flags);
    if (file == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR();

    CStatus status;
    std::set<std::wstring> offlineNames;
    BYTE identity[FILE_IDENTITY_SIZE] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(file, CTL_FILE_IDENTITY, nullptr, 0, identity, sizeof identity, &returned))
        status = LAST_OS_ERROR();
    const ULONGLONG fileID = Read64(identity + 32);

    DWORD extents = 0;
    if (status.IsOK())
    {
        BYTE count[EXTENT_COUNT_SIZE] = {};
        if (!DeviceIoControl(file, CTL_EXTENT_COUNT, &fileID, sizeof fileID, count, sizeof count, &returned))
            status = LAST_OS_ERROR();
        else if ((extents = Read32(count)) > MAX_EXTENTS)
            status = OS_ERROR(BAD_ARCHIVE_ANSWER);
    }

    for (DWORD index = 0; status.IsOK() && index < extents; ++index)
    {
        DWORD input[3] = {index, (DWORD)fileID, (DWORD)(fileID >> 32)};
        BYTE extent[EXTENT_SIZE] = {};
        if (!DeviceIoControl(file, CTL_EXTENT, input, sizeof input, extent, sizeof extent, &returned))
        {
            status = LAST_OS_ERROR();
            break;
        }
        if (extent[0] & EXTENT_ASK_AGAIN)
        {
            input[2] = Read32(extent + 24);
            memset(extent, 0, sizeof extent);
            if (!DeviceIoControl(file, CTL_EXTENT, input, sizeof input, extent, sizeof extent, &returned))
            {
                status = LAST_OS_ERROR();
                break;
            }
        }
        const MediaAnswers::Keys keys = {Read32(extent + 4), Read32(extent + 8), Read32(extent + 12)};
        if (keys[2] == 0)
            continue;
        MediaAnswers::Medium medium;
        if (!answers.FindMedium(keys, medium))
        {
            BYTE media[MEDIA_VOLUME_SIZE] = {};
            if (!request->ArchiveControl(INVALID_HANDLE_VALUE, CTL_MEDIA_VOLUME, keys.data(), sizeof keys, media,
                                         sizeof media, &returned)
                     .IsOK())
                continue;
            medium = {Read64(media), Read32(media + 264), Read64(media + 272)};
            answers.KeepMedium(keys, medium);
        }
        if (m_volume.load() == 0)
            SetMediaPosition(medium.volume, keys[0], keys[1], keys[2], Read64(extent + 16), m_onMedia.load());
        if (!(extent[0] & EXTENT_ON_MEDIA))
            continue;
        m_onMedia.store(true);
        if (medium.mediaCount == 0)
            continue;
        if (medium.mediaCount > MAX_MEDIA)
        {
            status = OS_ERROR(BAD_ARCHIVE_ANSWER);
            break;
        }
        MediaAnswers::Records records = answers.FindRecords(medium.volume, medium.mediaCount);
        if (!records)
        {
            const size_t size = (size_t)medium.mediaCount * MEDIA_RECORD_SIZE;
            std::shared_ptr<std::vector<BYTE>> fetched;
            try
            {
                fetched = std::make_shared<std::vector<BYTE>>(size);
            }
            catch (const std::bad_alloc&)
            {
                status = MEMORY_ERROR(size);
                break;
            }
            if (!request->ArchiveControl(INVALID_HANDLE_VALUE, CTL_VOLUME_MEDIA, &medium.volume, sizeof medium.volume,
                                         fetched->data(), (DWORD)size, &returned)
                     .IsOK())
                continue;  // no media list: nothing to check
            records = fetched;
            answers.KeepRecords(medium.volume, medium.mediaCount, records);
        }
        FindOfflineMedium(records->data(), medium.mediaCount, medium.mediumID, offlineNames);
    }

    if (status.IsOK() && !offlineNames.empty())
    {
        std::wstring joined;
        for (const std::wstring& name : offlineNames)
        {
            if (!joined.empty())
                joined += L"; ";
            joined += name;
        }
        status = MESSAGE_ERROR(EVT_FILE_ON_OFFLINE_MEDIA, m_name, joined);
    }
    if (!CloseHandle(file) && status.IsOK())
        status = LAST_OS_ERROR();
    return status;
}

// ---- the local file of a transfer -----------------------------------------------------------------

CTransaction::CWorker::~CWorker()
{
    if (m_file != INVALID_HANDLE_VALUE)
        CloseHandle(m_file);
}

CStatus CTransaction::CWorker::CommitLocalFile(bool flush)
{
    if (m_file == INVALID_HANDLE_VALUE)
        return CStatus();
    if (flush && !FlushFileBuffers(m_file))
        return LAST_OS_ERROR();
    HANDLE file = m_file;
    m_file = INVALID_HANDLE_VALUE;
    if (!CloseHandle(file))
        return LAST_OS_ERROR();
    return CStatus();
}

CStatus CTransaction::CWorker::RollbackLocalFile(const std::wstring& path)
{
    HANDLE keep = INVALID_HANDLE_VALUE;
    if (m_file != INVALID_HANDLE_VALUE)
    {
        // A second handle keeps the file from going away between closing ours and deleting it.
        keep = CreateFileW(path.c_str(), 0, FILE_SHARE_DELETE, OPEN_EXISTING, 0);
        if (keep == INVALID_HANDLE_VALUE)
        {
            DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                return OS_ERROR(error);
        }
        HANDLE file = m_file;
        m_file = INVALID_HANDLE_VALUE;
        if (!CloseHandle(file))
        {
            CStatus status = LAST_OS_ERROR();
            if (keep != INVALID_HANDLE_VALUE)
                CloseHandle(keep);
            return status;
        }
    }

    HANDLE file = CreateFileW(path.c_str(), DELETE, FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE)
    {
        DWORD error = GetLastError();
        if (keep != INVALID_HANDLE_VALUE)
            CloseHandle(keep);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return CStatus();
        return OS_ERROR(error);
    }
    if (keep != INVALID_HANDLE_VALUE && !CloseHandle(keep))
    {
        CStatus status = LAST_OS_ERROR();
        CloseHandle(file);
        return status;
    }
    if (!SetFileDispositionDelete(file, TRUE))
    {
        CStatus status = LAST_OS_ERROR();
        CloseHandle(file);
        return status;
    }
    if (!CloseHandle(file))
        return LAST_OS_ERROR();
    return CStatus();
}
