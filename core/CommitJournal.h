// The commit journal: what a job changes on a media server that a stop or a crash could leave
// half done (an upload under a name of our own, an old file moved aside), recorded in the home
// before each change, so that the next start finishes what was left: the undo, or the commit
// once past its commit point. docs/transactions.md ("The commit journal") gives the records.
//
// One file per transaction in the journal folder, made (mode 0600) with the transaction's first
// record and removed once its commit or undo is over on every server; a transaction that changes
// no media server (an archive, a move) never makes one. A record is one line of tab-separated
// fields, appended with one write before the step it describes, so it outlives the process. The
// file is synced at the points past which a record lost with the machine could not be made good:
// before the transaction's first rename (P), at its commit point (C) and before its undo begins
// (R). No password is ever written.
//
// Nothing is recorded until the journal is opened (the service opens it at start; tests of other
// parts leave it closed). An entry's own lock is a leaf.
#pragma once
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "core/Status.h"
#include "platform/Files.h"

// One record: its fields, the first naming its kind.
typedef std::vector<std::wstring> JOURNAL_RECORD;
typedef std::vector<JOURNAL_RECORD> JOURNAL_RECORDS;

// The marks a transaction writes (synced): renames may follow, the commit point has passed, the
// undo has begun.
TAVFLOW_API extern const wchar_t JOURNAL_PREPARED[];   // "P"
TAVFLOW_API extern const wchar_t JOURNAL_COMMITTED[];  // "C"
TAVFLOW_API extern const wchar_t JOURNAL_UNDOING[];    // "R"
// A server, recorded once per entry before its first use: "S", its number, then its fields.
TAVFLOW_API extern const wchar_t JOURNAL_SERVER[];     // "S"

// The entry of one transaction (owned by it), or of a stopped job the start finishes.
class TAVFLOW_API CJournalEntry
{
public:
    CJournalEntry() = default;
    // Closes the file, which stays for the next start unless Finish ran.
    ~CJournalEntry();
    CJournalEntry(const CJournalEntry&) = delete;
    CJournalEntry& operator=(const CJournalEntry&) = delete;

    // An entry an earlier run left: later records go to its end, Finish removes it.
    CStatus Adopt(const std::wstring& path);

    // A record, before the step it describes; sync: the file is synced as well. With the journal
    // closed nothing is written and the result is success. A failure means the step must not run.
    CStatus Record(const JOURNAL_RECORD& fields, bool sync = false);
    // Several records in one write, synced.
    CStatus RecordAll(const JOURNAL_RECORDS& records);
    // The number of a server in this entry, its "S" record written before its first use.
    CStatus Server(const JOURNAL_RECORD& fields, size_t& number);
    // The number of an operation in this entry, in the order of first use (from 1).
    size_t Operation(const void* operation);
    // A mark (synced); nothing when the entry holds no record yet.
    CStatus Mark(const wchar_t* mark);
    bool HasRecords();
    // The commit or undo is over on every server: the file goes, and what the entry held is let go.
    void Finish();
    // Held until the entry is finished (the names of server files no other job may take before
    // then). An entry left for the next start keeps what it holds for the rest of the process, or
    // until an entry that adopts its file is finished. False when the entry is finished already.
    bool HoldUntilFinished(std::shared_ptr<void> held);
    // What an entry holds, with its file once it is left for the next start (a list: it moves
    // to the process's keeping without an allocation).
    typedef std::list<std::pair<std::wstring, std::vector<std::shared_ptr<void>>>> HELD;
    // The entry's file (empty before its first record).
    std::wstring Path();

private:
    CStatus OpenLocked();

    std::mutex m_lock;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::wstring m_path;
    bool m_finished = false;
    std::vector<JOURNAL_RECORD> m_servers;
    std::map<const void*, size_t> m_operations;
    HELD m_held;  // at most one element
};

// The journal folder, process-wide.
class TAVFLOW_API CCommitJournal
{
public:
    // Records go to files in the folder (made when missing) from now on.
    static CStatus Open(const std::wstring& folder);
    static void Close();
    static bool IsOpen();
    // The entries in the folder now (paths), oldest first.
    static std::vector<std::wstring> Entries();
    // The records of an entry; a last line cut short (by a crash) is left out.
    static CStatus Read(const std::wstring& path, JOURNAL_RECORDS& records);
    // A record as its line and back (tabs between fields; tab, CR, LF and '%' escaped).
    static std::string Line(const JOURNAL_RECORD& fields);
    static JOURNAL_RECORD Fields(const std::string& line);
};

// What the start does with an entry an earlier run left, made by the transfer family that wrote
// it. Made on the start's thread (it claims the names it works on from then on); Run does the
// work on the servers (on the recovery thread) and ends soon under a peer abort.
class TAVFLOW_API CJournalTask
{
public:
    virtual ~CJournalTask();
    virtual void Run() = 0;
    // Run on the start's thread before the request port opens (local work that no job may meet
    // half done), not on the recovery thread.
    virtual bool Immediate() const { return false; }
};

// A family's recoverer: the task for an entry (the file at path, its records), or null when the
// entry is not the family's.
typedef std::unique_ptr<CJournalTask> (*JOURNAL_RECOVERER)(const std::wstring& path, const JOURNAL_RECORDS& records);
// Registered by a family's library as it loads; one per family name (the first field of each
// "S" record).
TAVFLOW_API void RegisterJournalRecoverer(const std::wstring& family, JOURNAL_RECOVERER recoverer);
TAVFLOW_API JOURNAL_RECOVERER FindJournalRecoverer(const std::wstring& family);
