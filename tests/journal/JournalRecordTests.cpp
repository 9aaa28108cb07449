// The commit journal's own faults: a record cut short by a full disk, entries the start cannot
// read, the bound of an entry, an entry whose file cannot be removed. A recoverer of the tests'
// own family ("probe") shows what the start hands a family and what it holds back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "core/CommitJournal.h"
#include "platform/EventSink.h"
#include "platform/Strings.h"
#include "service/JournalRecovery.h"
#include "tests/support/TempDir.h"

namespace
{
namespace fs = std::filesystem;

constexpr DWORD ENTRY_LEFT = 0xC0001789;

// What the probe family's tasks were given, and what their entries held once adopted and marked.
struct Ran
{
    std::wstring path;
    JOURNAL_RECORDS given;
    JOURNAL_RECORDS afterMark;
};
std::mutex g_ranLock;
std::vector<Ran> g_ran;

class ProbeTask : public CJournalTask
{
public:
    ProbeTask(const std::wstring& path, const JOURNAL_RECORDS& records) : m_path(path), m_records(records) {}
    void Run() override
    {
        Ran ran{m_path, m_records, {}};
        CJournalEntry entry;
        EXPECT_TRUE(entry.Adopt(m_path).IsOK());
        EXPECT_TRUE(entry.Mark(JOURNAL_UNDOING).IsOK());
        EXPECT_TRUE(CCommitJournal::Read(m_path, ran.afterMark).IsOK());
        entry.Finish();
        std::lock_guard<std::mutex> lock(g_ranLock);
        g_ran.push_back(ran);
    }

private:
    std::wstring m_path;
    JOURNAL_RECORDS m_records;
};

std::unique_ptr<CJournalTask> Probe(const std::wstring& path, const JOURNAL_RECORDS& records)
{
    for (const JOURNAL_RECORD& record : records)
        if (record.size() >= 3 && record[0] == JOURNAL_SERVER && record[2] == L"probe")
            return std::make_unique<ProbeTask>(path, records);
    return nullptr;
}

const JOURNAL_RECORD SERVER{JOURNAL_SERVER, L"1", L"probe"};
const JOURNAL_RECORD UPLOAD{L"W", L"1", L"1", L"temp/clips/a.mxf", L"clips/a.mxf", L"clips/a.mxf.old.1.tmp", L"26"};
const JOURNAL_RECORD UNDOING{JOURNAL_UNDOING};

std::string Text(const JOURNAL_RECORDS& records)
{
    std::string text;
    for (const JOURNAL_RECORD& record : records)
    {
        for (const std::wstring& field : record)
            text += Utf8FromWide(field) + "|";
        text += "\n";
    }
    return text;
}

// A home with the journal open, the probe family registered and the events recorded.
class Journal : public testing::Test
{
public:
    void SetUp() override
    {
        RegisterJournalRecoverer(L"probe", &Probe);
        ASSERT_TRUE(CCommitJournal::Open(WideFromUtf8(Folder())).IsOK());
        SetEventRecorder([this](const EventRecord& record) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.push_back(record);
        });
        std::lock_guard<std::mutex> lock(g_ranLock);
        g_ran.clear();
    }
    void TearDown() override
    {
        SetEventRecorder(nullptr);
        CCommitJournal::Close();
    }

    std::string Folder() const { return m_home.Sub("Journal"); }
    // The files in the journal folder and its Unreadable folder, relative to the folder.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(Folder()))
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), Folder()).string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // The start's pass over the journal as it is now.
    void StartAgain()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.clear();
        }
        CJournalRecovery recovery;
        ASSERT_TRUE(recovery.Start(WideFromUtf8(Folder())).IsOK());
        for (int i = 0; i < 1200 && !recovery.Done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(recovery.Done());
        recovery.Stop();
    }
    std::vector<EventRecord> Events(DWORD id)
    {
        std::vector<EventRecord> found;
        std::lock_guard<std::mutex> lock(m_lock);
        for (const EventRecord& record : m_events)
            if (record.eventId == id)
                found.push_back(record);
        return found;
    }
    std::vector<Ran> TasksRun()
    {
        std::lock_guard<std::mutex> lock(g_ranLock);
        return g_ran;
    }
    // An entry of the given bytes, named as the writer names them.
    std::string WriteEntry(const std::string& name, const std::string& bytes)
    {
        const std::string path = Folder() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    TempDir m_home{"tavflow-journal"};
    ScopedEnv m_homeSetting{"TAVFLOW_HOME", m_home.Path()};
    ScopedEnv m_eventsFile{"TAVFLOW_EVENT_LOG", m_home.Sub("events.log")};
    std::mutex m_lock;
    std::vector<EventRecord> m_events;
};

// The file writes of this process stop at a size (a full disk, as far as a writer can tell).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(off_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_signal = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = m_old;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_signal);
    }

private:
    struct rlimit m_old;
    sighandler_t m_signal;
};

// A record cut at each of its bytes by a full disk, the writer going on with the next record
// once there is room again: the next record is read whole and the cut one is never read as part
// of it; the start sets such an entry aside for the operator (what the cut record announced is
// unknown) and logs it, and an entry with nothing cut goes to its family.
TEST_F(Journal, ARecordCutAtEveryByteNeverRunsIntoTheNextOne)
{
    // How many bytes the upload's record takes in an entry.
    off_t recordBytes = 0;
    {
        CJournalEntry entry;
        ASSERT_TRUE(entry.Record(SERVER).IsOK());
        const std::string path = Utf8FromWide(entry.Path());
        const off_t before = static_cast<off_t>(fs::file_size(path));
        ASSERT_TRUE(entry.Record(UPLOAD).IsOK());
        recordBytes = static_cast<off_t>(fs::file_size(path)) - before;
        entry.Finish();
    }
    ASSERT_GT(recordBytes, 10);
    for (off_t cut = 0; cut < recordBytes; ++cut)
    {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(recordBytes) + " bytes");
        std::string path;
        {
            CJournalEntry entry;
            ASSERT_TRUE(entry.Record(SERVER).IsOK());
            path = Utf8FromWide(entry.Path());
            {
                FileSizeLimit full(static_cast<off_t>(fs::file_size(path)) + cut);
                EXPECT_FALSE(entry.Record(UPLOAD).IsOK());
            }
            ASSERT_TRUE(entry.Mark(JOURNAL_UNDOING).IsOK());
        }
        JOURNAL_RECORDS records;
        ASSERT_TRUE(CCommitJournal::Read(WideFromUtf8(path), records).IsOK());
        EXPECT_EQ(Text(records), Text({SERVER, UNDOING}));

        StartAgain();
        const std::string name = fs::path(path).filename().string();
        const std::vector<Ran> ran = TasksRun();
        if (cut == 0)
        {
            // Nothing of it was written: the entry is whole.
            EXPECT_EQ(ran.size(), 1u);
            EXPECT_TRUE(Events(ENTRY_LEFT).empty());
            EXPECT_TRUE(Files().empty());
        }
        else
        {
            EXPECT_TRUE(ran.empty());
            EXPECT_EQ(Files(), std::vector<std::string>{"Unreadable/" + name});
            const std::vector<EventRecord> left = Events(ENTRY_LEFT);
            ASSERT_EQ(left.size(), 1u);
            ASSERT_EQ(left[0].inserts.size(), 3u);
            EXPECT_EQ(Utf8FromWide(left[0].inserts[0]), path);
            EXPECT_EQ(Utf8FromWide(left[0].inserts[2]), Folder() + "/Unreadable/" + name);
        }
        fs::remove_all(Folder());
        fs::create_directories(Folder());
        std::lock_guard<std::mutex> lock(g_ranLock);
        g_ran.clear();
    }
}

// Entries of every shape the start meets: what it removes, what it sets aside (and logs), what it
// hands to the entry's family, and what the family then reads of it.
TEST_F(Journal, TheStartSetsAsideWhatItCannotReadAndRemovesOnlyWhatHoldsNothing)
{
    enum Fate
    {
        Removed,     // gone, no event, no task
        SetAside,    // moved into Unreadable, logged
        Finished,    // handed to the family, which finished it
    };
    struct Shape
    {
        const char* what;
        std::function<std::string(Journal&)> write;  // the entry's path
        Fate fate;
        JOURNAL_RECORDS read;  // what the family reads once it has adopted and marked the entry
    };
    auto written = [](const JOURNAL_RECORDS& records) {
        return [records](Journal&) {
            CJournalEntry entry;
            for (const JOURNAL_RECORD& record : records)
                EXPECT_TRUE(entry.Record(record).IsOK());
            return Utf8FromWide(entry.Path());
        };
    };
    auto raw = [](const std::string& bytes) {
        return [bytes](Journal& journal) { return journal.WriteEntry("0000000000000001-00000001-00000001.jnl", bytes); };
    };
    const std::string earlier = "S\t1\tprobe\nW\t1\t1\ttemp/clips/a.mxf\tclips/a.mxf\tclips/a.mxf.old.1.tmp\t26\n";
    const Shape shapes[] = {
        {"no records", raw(""), Removed, {}},
        {"records without a server record", written({UPLOAD, {JOURNAL_PREPARED}}), SetAside, {}},
        {"the earlier form, its upload's line cut short", raw("S\t1\tprobe\nW\t1\t1\ttemp/cl"), SetAside, {}},
        {"the earlier form, whole", raw(earlier), Finished, {SERVER, UPLOAD, UNDOING}},
        {"marked finished", written({SERVER, UPLOAD, {JOURNAL_FINISHED}}), Removed, {}},
        {"whole", written({SERVER, UPLOAD}), Finished, {SERVER, UPLOAD, UNDOING}},
        {"over the bound",
         [](Journal& journal) {
             const std::string path = journal.WriteEntry("0000000000000002-00000001-00000001.jnl", "");
             fs::resize_file(path, JOURNAL_MAX_ENTRY_BYTES + 1);
             return path;
         },
         SetAside,
         {}},
    };
    for (const Shape& shape : shapes)
    {
        SCOPED_TRACE(shape.what);
        const std::string path = shape.write(*this);
        const std::string name = fs::path(path).filename().string();
        StartAgain();
        const std::vector<Ran> ran = TasksRun();
        const std::vector<EventRecord> left = Events(ENTRY_LEFT);
        switch (shape.fate)
        {
        case Removed:
            EXPECT_TRUE(Files().empty());
            EXPECT_TRUE(ran.empty());
            EXPECT_TRUE(left.empty());
            break;
        case SetAside:
            EXPECT_EQ(Files(), std::vector<std::string>{"Unreadable/" + name});
            EXPECT_TRUE(ran.empty());
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(Utf8FromWide(left[0].inserts.at(0)), path);
            EXPECT_EQ(Utf8FromWide(left[0].inserts.at(2)), Folder() + "/Unreadable/" + name);
            break;
        case Finished:
            EXPECT_TRUE(Files().empty());
            EXPECT_TRUE(left.empty());
            ASSERT_EQ(ran.size(), 1u);
            EXPECT_EQ(Text(ran[0].afterMark), Text(shape.read));
            break;
        }
        fs::remove_all(Folder());
        fs::create_directories(Folder());
        std::lock_guard<std::mutex> lock(g_ranLock);
        g_ran.clear();
    }
}

// An entry never grows past what the start reads: a record that would take it past the bound
// fails (its step does not run) and the entry stays readable; records that need more room (a
// stop's deferred folder removals) go into as many entries as they need, each readable and each
// beginning with the header.
TEST_F(Journal, WhatTheWriterWritesTheStartReads)
{
    constexpr ULONGLONG BOUND = 64 * 1024;
    const ULONGLONG previous = CCommitJournal::SetEntryBound(BOUND);
    JOURNAL_RECORD big{L"M", L"1", L"1", std::wstring(1000, L'f')};
    {
        CJournalEntry entry;
        ASSERT_TRUE(entry.Record(SERVER).IsOK());
        int written = 0;
        while (entry.Record(big).IsOK() && written < 1000)
            ++written;
        EXPECT_LT(written, 1000);
        const std::wstring path = entry.Path();
        EXPECT_LE(fs::file_size(Utf8FromWide(path)), BOUND);
        JOURNAL_RECORDS records;
        std::wstring unreadable;
        ASSERT_TRUE(CCommitJournal::ReadEntry(path, records, unreadable).IsOK());
        EXPECT_EQ(unreadable, L"");
        EXPECT_EQ(records.size(), static_cast<size_t>(written) + 1);
        entry.Finish();
    }

    const JOURNAL_RECORDS header{{JOURNAL_SERVER, L"1", L"archive"}};
    JOURNAL_RECORDS folders;
    for (int i = 0; i < 3000; ++i)
        folders.push_back({L"D", L"\\\\?\\E:\\", L"Media\\folder" + std::to_wstring(i)});
    ASSERT_TRUE(CCommitJournal::RecordEntries(header, folders).IsOK());
    const std::vector<std::wstring> entries = CCommitJournal::Entries();
    EXPECT_GT(entries.size(), 1u);
    JOURNAL_RECORDS all;
    for (const std::wstring& path : entries)
    {
        EXPECT_LE(fs::file_size(Utf8FromWide(path)), BOUND);
        JOURNAL_RECORDS records;
        std::wstring unreadable;
        ASSERT_TRUE(CCommitJournal::ReadEntry(path, records, unreadable).IsOK());
        EXPECT_EQ(unreadable, L"");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(Text({records[0]}), Text(header));
        all.insert(all.end(), records.begin() + 1, records.end());
    }
    EXPECT_EQ(Text(all), Text(folders));
    CCommitJournal::SetEntryBound(previous);
}

// The entry is finished but its file cannot go (its name is taken by a folder at that moment):
// it is marked finished, so the next start removes it and does nothing of its work again.
TEST_F(Journal, AFinishedEntryWhoseFileCannotGoIsNotDoneAgain)
{
    std::string path;
    std::string moved;
    {
        CJournalEntry entry;
        ASSERT_TRUE(entry.Record(SERVER).IsOK());
        ASSERT_TRUE(entry.Record(UPLOAD).IsOK());
        path = Utf8FromWide(entry.Path());
        moved = m_home.Sub("entry-moved");
        fs::rename(path, moved);
        fs::create_directories(path + "/inside");
        entry.Finish();
    }
    EXPECT_TRUE(fs::is_directory(path));
    fs::remove_all(path);
    fs::rename(moved, path);

    StartAgain();
    EXPECT_TRUE(TasksRun().empty());
    EXPECT_TRUE(Files().empty());
    EXPECT_TRUE(Events(ENTRY_LEFT).empty());
}

}  // namespace
