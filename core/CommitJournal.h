// The commit journal: what a job changes that a stop or a crash could leave half done (on a media
// server an upload under a name of our own or an old file moved aside; in the archive a working
// file, a file renamed into place, a folder made), recorded in the home before each change, so
// that the next start finishes what was left: the undo, or the commit once past its commit point.
// docs/transactions.md ("The commit journal", "The archive side") gives the records.
//
// One file per transaction in the journal folder, made (mode 0600) with the transaction's first
// record and removed once its commit or undo is over on every server and in the archive; the
// archive side of archives and moves is written by core/ArchiveJournal.h. A record is one line of tab-separated
// fields, appended with one write before the step it describes, so it outlives the process. The
// file is synced at the points past which a record lost with the machine could not be made good:
// before the transaction's first rename (P), at its commit point (C) and before its undo begins
// (R). No password is ever written.
//
// Each record is written as a line break, its fields and a check of them: a record cut short (a
// full disk writes part of it) never runs into the next one, and the reader tells it by its
// check. An entry never grows past what the reader takes (JOURNAL_MAX_ENTRY_BYTES); a record
// that would take it past fails, so its step does not run.
//
// Nothing is recorded until the journal is opened (the service opens it at start; tests of other
// parts leave it closed). An entry's own lock is a leaf.
#pragma once
#include <cstddef>
#include <functional>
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
// "X op": the files of that operation are done with (committed or undone); a later start leaves
// them alone. Written when the entry stays for the next start.
TAVFLOW_API extern const wchar_t JOURNAL_DONE[];       // "X"
// The entry is finished although its file could not be removed: the start only removes it.
TAVFLOW_API extern const wchar_t JOURNAL_FINISHED[];   // "E"

// The largest entry the start reads, and so the largest the writer makes.
constexpr ULONGLONG JOURNAL_MAX_ENTRY_BYTES = 256ull * 1024 * 1024;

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
    // loggedInAgain: the next start can log in to it as the job did (false: only the request
    // knew the password, so what is left there needs the operator).
    CStatus Server(const JOURNAL_RECORD& fields, size_t& number, bool loggedInAgain = true);
    // The number of an operation in this entry, in the order of first use (from 1).
    size_t Operation(const void* operation);
    // A mark (synced); nothing when the entry holds no record yet.
    CStatus Mark(const wchar_t* mark);
    bool HasRecords();
    // Whether the next start finishes what the entry holds: it holds records, and every server it
    // names can be logged in to again.
    bool NextStartFinishes();
    // "X" records (one write, synced) for the operations of this entry among these: their files
    // are done with, so a later start leaves them alone while it finishes the others.
    CStatus RecordDone(const std::vector<const void*>& operations);
    // The commit or undo is over on every server: the file goes, and what the entry held is let
    // go. A file that can't go is marked finished ("E") instead; one that can't be marked either
    // keeps what the entry held for the rest of the process.
    void Finish();
    // Held until the entry is finished (the names of server files no other job may take before
    // then). An entry left for the next start keeps what it holds for the rest of the process, or
    // until an entry that adopts its file is finished. False when the entry is finished already.
    bool HoldUntilFinished(std::shared_ptr<void> held);
    // The same, with what to tell should the entry be left for the next start (with its file's
    // path).
    bool HoldUntilFinished(std::shared_ptr<void> held, std::function<void(const std::wstring& entry)> whenLeft);
    // The commit or undo could not be finished: the entry stays for the next start, and what it
    // holds is told so.
    void Left();
    // What an entry holds, with its file once it is left for the next start (a list: it moves
    // to the process's keeping without an allocation).
    typedef std::list<std::pair<std::wstring, std::vector<std::shared_ptr<void>>>> HELD;
    // The entry's file (empty before its first record).
    std::wstring Path();

private:
    friend class CCommitJournal;  // RecordEntries writes entries of its own
    CStatus OpenLocked();
    // Appends framed records, whole or not at all as far as the reader is concerned.
    CStatus WriteLocked(const std::string& text);

    std::mutex m_lock;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::wstring m_path;
    ULONGLONG m_bytes = 0;  // the file's size as written
    bool m_finished = false;
    bool m_operatorNeeded = false;
    std::vector<JOURNAL_RECORD> m_servers;
    std::map<const void*, size_t> m_operations;
    HELD m_held;  // at most one element
    std::vector<std::function<void(const std::wstring&)>> m_whenLeft;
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
    // The records of an entry; a record cut short is left out.
    static CStatus Read(const std::wstring& path, JOURNAL_RECORDS& records);
    // The same, and why the start cannot rely on the entry (empty when it can): a record cut
    // short or spoilt, records without a server record. A file over the bound, or one that
    // cannot be read, is a failure.
    static CStatus ReadEntry(const std::wstring& path, JOURNAL_RECORDS& records, std::wstring& unreadable);
    // Records that may not fit one entry (a stop's deferred folder removals): as many entries as
    // they need, each beginning with the header records and well within the bound.
    static CStatus RecordEntries(const JOURNAL_RECORDS& header, const JOURNAL_RECORDS& records);
    // Moves an entry the start does not finish into the folder for the operator (Unreadable in
    // the journal folder); the new path, or the old one when it could not move.
    static std::wstring SetAside(const std::wstring& path);
    // A record as its line and back (tabs between fields; tab, CR, LF and '%' escaped).
    static std::string Line(const JOURNAL_RECORD& fields);
    static JOURNAL_RECORD Fields(const std::string& line);
    // A record as it is written: a line break, the line and its check.
    static std::string Framed(const JOURNAL_RECORD& fields);
    // The bound an entry is held to (tests lower it; 0 restores JOURNAL_MAX_ENTRY_BYTES). The
    // previous bound.
    static ULONGLONG SetEntryBound(ULONGLONG bytes);
    static ULONGLONG EntryBound();
};

// What the start does with an entry an earlier run left, made by the transfer family that wrote
// it. Made on the start's thread (it claims the names it works on from then on); Run does the
// work on the servers (on the recovery thread) and ends soon under a peer abort. Local work that
// no job may meet half done belongs in the recoverer itself, which runs on the start's thread
// before the request port opens.
class TAVFLOW_API CJournalTask
{
public:
    virtual ~CJournalTask();
    virtual void Run() = 0;
};

// A family's recoverer: the task for an entry (the file at path, its records), or null when the
// entry is not the family's.
typedef std::unique_ptr<CJournalTask> (*JOURNAL_RECOVERER)(const std::wstring& path, const JOURNAL_RECORDS& records);
// Registered by a family's library as it loads; one per family name (the first field of each
// "S" record).
TAVFLOW_API void RegisterJournalRecoverer(const std::wstring& family, JOURNAL_RECOVERER recoverer);
TAVFLOW_API JOURNAL_RECOVERER FindJournalRecoverer(const std::wstring& family);
