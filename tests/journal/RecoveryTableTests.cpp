// The start's recovery of a restore that the process ended in its commit, at each state the
// names of the file can be in by then: the moment is taken at the commit's metadata step (the
// uploads whole, an FTP upload already under its final name), the commit point marked as passed
// or not, one name changed as a hand or another program could have changed it meanwhile, and
// the start's pass run. The start renames or deletes only the job's own files, says what it did,
// and keeps the entry where a name holds what it cannot show the job made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "core/CommitJournal.h"
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "tests/transfer/FTPTransactionWorld.h"
#include "tests/transfer_file/CommitCut.h"
#include "tests/transfer_file/FileFamilyFixture.h"

namespace
{
namespace fs = std::filesystem;

const std::string OLD_BYTES = "the old file";
const std::string NEW_BYTES = "the job's new file, longer";

constexpr DWORD UNDONE = 0x40001786;
constexpr DWORD COMMITTED = 0x40001787;
constexpr DWORD OLD_GONE = 0x8000178C;
constexpr DWORD NEW_GONE = 0x8000178D;
constexpr DWORD LEFT = 0xC0001788;
const DWORD FILE_EVENTS[] = {UNDONE, COMMITTED, OLD_GONE, NEW_GONE, LEFT};

// The names of one file of a job, as its journal entry gives them.
struct Names
{
    std::string upload, final, aside;
};

enum class Name
{
    Upload,
    Final,
    Aside,
};

// What happens to one name before the start.
enum class Change
{
    None,
    Gone,          // deleted
    LaterSameSize, // rewritten with other bytes of the same size, two seconds later
    SameTimeOther, // another size, its time set back to the file's own
    Put,           // a file put where none was
};

struct Row
{
    const char* what;
    bool oldFile;    // the final name held a file before the job
    bool committed;  // the process ended past the commit point
    Name name;
    Change change;
    // What the start leaves: the final name's content ("old", "new", "changed", "none"), whether
    // the upload's and the aside names still hold a file, the file's one event, whether the
    // entry stays.
    const char* final;
    bool upload;
    bool aside;
    DWORD event;
    bool kept;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<none>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Changes the file at path; what the final name then holds when it is the one changed.
std::string Apply(Change change, const std::string& path)
{
    const bool there = fs::exists(path);
    switch (change)
    {
    case Change::None:
        break;
    case Change::Gone:
        EXPECT_TRUE(there) << path;
        fs::remove(path);
        break;
    case Change::LaterSameSize:
    {
        EXPECT_TRUE(there) << path;
        const auto time = fs::last_write_time(path);
        const std::string bytes(ReadAll(path).size(), 'x');
        WriteAll(path, bytes);
        fs::last_write_time(path, time + std::chrono::seconds(2));
        return bytes;
    }
    case Change::SameTimeOther:
    {
        EXPECT_TRUE(there) << path;
        const auto time = fs::last_write_time(path);
        const std::string bytes = ReadAll(path) + " and more";
        WriteAll(path, bytes);
        fs::last_write_time(path, time);
        return bytes;
    }
    case Change::Put:
        EXPECT_FALSE(there) << path;
        WriteAll(path, "a file put here by hand");
        return "a file put here by hand";
    }
    return std::string();
}

// The W record of the entry: the file's names, as the job's family wrote them.
Names NamesIn(const CommitCut& cut, const std::string& file)
{
    Names names;
    for (const std::string& entry : cut.JournalEntries())
    {
        JOURNAL_RECORDS records;
        EXPECT_TRUE(CCommitJournal::Read(WideFromUtf8(cut.Home().Sub("Journal/" + entry)), records).IsOK());
        for (const JOURNAL_RECORD& record : records)
            if (record.size() >= 6 && record[0] == L"W" && Utf8FromWide(record[4]).ends_with(file))
                names = {Utf8FromWide(record[3]), Utf8FromWide(record[4]), Utf8FromWide(record[5])};
    }
    EXPECT_FALSE(names.upload.empty()) << "no upload of " << file << " in the journal";
    return names;
}

// The moment as a process ending past the commit point leaves it: the mark written, nothing of
// the commit done.
void MarkCommitted(const CommitCut& cut)
{
    for (const std::string& name : cut.JournalEntries())
    {
        CJournalEntry entry;
        ASSERT_TRUE(entry.Adopt(WideFromUtf8(cut.Home().Sub("Journal/" + name))).IsOK());
        ASSERT_TRUE(entry.Mark(JOURNAL_COMMITTED).IsOK());
    }
}

// The events about the files of the job.
std::vector<std::pair<DWORD, std::string>> FileEvents(CommitCut& cut)
{
    std::vector<std::pair<DWORD, std::string>> found;
    for (DWORD id : FILE_EVENTS)
        for (const std::string& text : cut.Events(id))
            found.emplace_back(id, text);
    return found;
}

// The start's pass over the moment with the row's change; path: a recorded name on the server's
// file system.
void CheckRow(const Row& row, CommitCut& cut, const std::string& file,
              const std::function<std::string(const std::string&)>& path)
{
    cut.PutBackMoment();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const Names names = NamesIn(cut, file);
    if (row.committed)
        MarkCommitted(cut);
    const std::string& changed = row.name == Name::Upload ? names.upload
                                 : row.name == Name::Final ? names.final
                                                           : names.aside;
    const std::string changedBytes = Apply(row.change, path(changed));
    cut.StartAgain();

    const std::string final = ReadAll(path(names.final));
    const std::string holds = final == OLD_BYTES ? "old"
                              : final == NEW_BYTES ? "new"
                              : final == "<none>"  ? "none"
                              : final == changedBytes ? "changed"
                                                      : final;
    EXPECT_EQ(holds, row.final);
    EXPECT_EQ(fs::exists(path(names.upload)), row.upload) << names.upload;
    EXPECT_EQ(fs::exists(path(names.aside)), row.aside) << names.aside;
    // A file the start leaves is left as it was.
    if (row.change != Change::None && row.change != Change::Gone && row.name != Name::Final &&
        fs::exists(path(changed)))
    {
        EXPECT_EQ(ReadAll(path(changed)), changedBytes) << changed;
    }
    const auto events = FileEvents(cut);
    ASSERT_EQ(events.size(), 1u) << cut.AllEvents();
    EXPECT_EQ(events[0].first, row.event) << cut.AllEvents();
    // Both names: the one that holds what the job did not make, and the job's own.
    if (row.event == LEFT)
    {
        EXPECT_NE(events[0].second.find(changed + " holds a file the job did not make"), std::string::npos)
            << events[0].second;
        EXPECT_NE(events[0].second.find(names.final + "|"), std::string::npos) << events[0].second;
    }
    EXPECT_EQ(!cut.JournalEntries().empty(), row.kept) << cut.AllEvents();
}

std::string RowName(const Row& row)
{
    return std::string(row.what) + (row.committed ? ", past the commit point" : ", before the commit point");
}

// ---- the local and UNC family: the upload beside the final name, which it takes at the commit

// The moment before the commit point: the upload whole beside the final name.
const Row LOCAL_ROWS[] = {
    {"as the process left it", true, false, Name::Final, Change::None, "old", false, false, UNDONE, false},
    {"the old file replaced by another of its size", true, false, Name::Final, Change::LaterSameSize, "changed",
     true, false, LEFT, true},
    {"the old file gone", true, false, Name::Final, Change::Gone, "new", false, false, OLD_GONE, false},
    {"the upload's name holding a file of another size and the upload's time", true, false, Name::Upload,
     Change::SameTimeOther, "old", true, false, LEFT, true},
    {"the upload gone", true, false, Name::Upload, Change::Gone, "old", false, false, UNDONE, false},
    {"no old file, and a file put under the final name", false, false, Name::Final, Change::Put, "changed", false,
     false, LEFT, true},
    {"as the process left it", true, true, Name::Final, Change::None, "new", false, false, COMMITTED, false},
    {"the old file replaced by another of its size", true, true, Name::Final, Change::LaterSameSize, "changed", true,
     false, LEFT, true},
    {"the old file of another size, at its time", true, true, Name::Final, Change::SameTimeOther, "changed", true,
     false, LEFT, true},
    {"the new file gone", true, true, Name::Upload, Change::Gone, "old", false, false, NEW_GONE, false},
    {"the upload's name holding a file of the upload's size, written later", true, true, Name::Upload,
     Change::LaterSameSize, "old", true, false, LEFT, true},
    {"no old file, as the process left it", false, true, Name::Final, Change::None, "new", false, false, COMMITTED,
     false},
};

TEST_F(FileFamily, TheStartTouchesOnlyTheJobsOwnFilesAtEveryStateOfItsNames)
{
    int n = 0;
    for (const Row& row : LOCAL_ROWS)
    {
        SCOPED_TRACE(RowName(row));
        const std::string folder = "cut" + std::to_string(++n);
        NewJob();
        ASSERT_EQ(0, mkdir(MediaPath(folder).c_str(), 0777));
        CommitCut cut(MediaPath(folder));
        sim.WriteFile(E, "Media/a.mxf", NEW_BYTES);
        if (row.oldFile)
            WriteMedia(folder + "/a.mxf", OLD_BYTES);
        ASSERT_TRUE(Restore(WideFromUtf8(folder) + L"\\a.mxf", L"a.mxf").IsOK());
        request->onCommitMetadata = [&cut] {
            cut.Take();
            return CStatus();
        };
        const Run run = RunJob();
        ASSERT_FALSE(run.failed) << Utf8FromWide(ErrorText(run.failure));
        transaction.reset();
        // M:\<folder>\... on the media folder.
        CheckRow(row, cut, "a.mxf", [this](const std::string& recorded) {
            std::string inner = recorded.substr(recorded.find('\\') + 1);
            std::replace(inner.begin(), inner.end(), '\\', '/');
            return MediaPath(inner);
        });
    }
}

// ---- the FTP family: the upload takes its final name in the prepare, the old file goes aside

// The FTP world with the job's login in a server item of the cut's home, as the next start reads
// it again.
struct FtpCut
{
    // replies: the server's answers that differ from its own (FtpServer::Options).
    explicit FtpCut(const std::vector<std::string>& replies = {})
        : world(Options(replies)), cut(world.server->Folder())
    {
        cut.Home().WriteFile("Haulwicks.xml",
                             "<HaulwickList><Haulwick ID=\"Studio\"><Server>127.0.0.1</Server><Port>" +
                                 std::to_string(world.server->Port()) + "</Port><User>" + world.server->User() +
                                 "</User><Password>" + world.server->Password() +
                                 "</Password><Temp>temp</Temp></Haulwick></HaulwickList>");
        CXMLDocument document("Haulwick", true);
        EXPECT_TRUE(document.LoadFile().IsOK());
        CXMLNode* item = nullptr;
        EXPECT_TRUE(document.EnumerateNode(0, item).IsOK());
        if (item)
            EXPECT_TRUE(world.transaction->Initialise(*item).IsOK());
        world.request.onCommitMetadata = [this] {
            cut.Take();
            return CStatus();
        };
    }
    // Restores of clips/<name>, over an old file where old; the moment is taken, the job ends.
    void Run(const std::vector<std::pair<std::string, bool>>& files)
    {
        for (const auto& [name, old] : files)
        {
            if (old)
                WriteAll(world.server->Path("clips/" + name), OLD_BYTES);
            world.AddRestore(name, "clips/" + name, NEW_BYTES);
        }
        const CStatus status = world.Run();
        EXPECT_TRUE(status.IsOK()) << ftptest::Message(status);
        EXPECT_TRUE(cut.Taken());
        world.transaction.reset();
    }
    std::string Path(const std::string& recorded) const { return world.server->Path(recorded); }
    static FtpServer::Options Options(const std::vector<std::string>& replies)
    {
        FtpServer::Options options;
        options.kind = FtpServer::Kind::Pyftpdlib;
        options.replies = replies;
        return options;
    }
    // The server's login: with the password (as a request's URL gives it) or without.
    CConnectionParams Login(bool password) const
    {
        CConnectionParams login;
        login.Protocol = L"ftp";
        login.Server = L"127.0.0.1";
        login.Port = world.server->PortText();
        login.User = WideFromUtf8(world.server->User());
        if (password)
            login.Password = WideFromUtf8(world.server->Password());
        return login;
    }

    ftptest::FTPTransactionWorld world;
    CommitCut cut;
};

// The moment before the commit point: the new file under the final name, the old one aside.
const Row FTP_ROWS[] = {
    {"as the process left it", true, false, Name::Final, Change::None, "old", false, false, UNDONE, false},
    {"the old file gone from its aside name", true, false, Name::Aside, Change::Gone, "new", false, false, OLD_GONE,
     false},
    {"the new file replaced by another of its size", true, false, Name::Final, Change::LaterSameSize, "changed", false,
     true, LEFT, true},
    {"the aside name holding a file of another size at the old file's time", true, false, Name::Aside,
     Change::SameTimeOther, "new", false, true, LEFT, true},
    {"no old file, and the new file replaced by another of its size", false, false, Name::Final,
     Change::LaterSameSize, "changed", false, false, LEFT, true},
    {"as the process left it", true, true, Name::Final, Change::None, "new", false, false, COMMITTED, false},
    {"a file put under the upload's name", true, true, Name::Upload, Change::Put, "new", true, false, COMMITTED,
     false},
    {"the new file gone", true, true, Name::Final, Change::Gone, "old", false, false, NEW_GONE, false},
    {"the aside name holding a file of the old file's size, written later", true, true, Name::Aside,
     Change::LaterSameSize, "new", false, true, LEFT, true},
};

TEST(FtpRecovery, TheStartTouchesOnlyTheJobsOwnFilesAtEveryStateOfItsNames)
{
    for (const Row& row : FTP_ROWS)
    {
        SCOPED_TRACE(RowName(row));
        FtpCut ftp;
        ftp.Run({{"a.mxf", row.oldFile}});
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        CheckRow(row, ftp.cut, "a.mxf", [&ftp](const std::string& recorded) { return ftp.Path(recorded); });
    }
}

// A start that undid one file of the job and left the other (its aside name held a file the job
// did not make) keeps the entry; a file put under the undone file's name afterwards is not the
// job's: the next start leaves it and says nothing more of that file.
TEST(FtpRecovery, AFileUndoneOnceIsNotUndoneAgain)
{
    FtpCut ftp;
    ftp.Run({{"n.mxf", false}, {"o.mxf", true}});
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ftp.cut.PutBackMoment();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const Names undone = NamesIn(ftp.cut, "n.mxf");
    const Names left = NamesIn(ftp.cut, "o.mxf");
    Apply(Change::LaterSameSize, ftp.Path(left.aside));

    ftp.cut.StartAgain();
    EXPECT_FALSE(fs::exists(ftp.Path(undone.final)));
    ASSERT_EQ(ftp.cut.Events(UNDONE).size(), 1u) << ftp.cut.AllEvents();
    EXPECT_EQ(ftp.cut.Events(UNDONE)[0].rfind(undone.final + "|", 0), 0u) << ftp.cut.AllEvents();
    ASSERT_EQ(ftp.cut.Events(LEFT).size(), 1u) << ftp.cut.AllEvents();
    ASSERT_FALSE(ftp.cut.JournalEntries().empty());

    const std::string put = Apply(Change::Put, ftp.Path(undone.final));
    ftp.cut.StartAgain();
    EXPECT_EQ(ReadAll(ftp.Path(undone.final)), put);
    EXPECT_TRUE(ftp.cut.Events(UNDONE).empty()) << ftp.cut.AllEvents();
    ASSERT_EQ(ftp.cut.Events(LEFT).size(), 1u) << ftp.cut.AllEvents();
    EXPECT_EQ(ftp.cut.Events(LEFT)[0].rfind(left.final + "|", 0), 0u) << ftp.cut.AllEvents();
    EXPECT_FALSE(ftp.cut.JournalEntries().empty());
}

// An undo the server refuses leaves the second file's old one aside: the event and the Fault say
// what follows it (the next start, from the journal, when it can log in again; the operator,
// when only the request had the password); a later job refused the name is told that the next
// start finishes the job that holds it; and a next start that cannot log in names the file's
// upload and the folders the job made.
TEST(FtpRecovery, WhatIsLeftAsideSaysWhoFinishesIt)
{
    struct Case
    {
        const char* what;
        bool itemLogin;
        const char* follows;  // in the file's 0xC000178A
    };
    const Case cases[] = {
        {"the login in a server item", true, "the next start of the service gives it its name back"},
        {"the login only in the request", false, "rename it to its name on the server"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        FtpCut ftp({"RNTO clips/b.mxf=550 Refused."});
        CConnectionParams request;
        if (!c.itemLogin)
        {
            ftp.world.transaction = std::make_unique<CFTPTransaction>(&ftp.world.request);
            ftp.world.transaction->SetConfiguredParams(ftp.Login(false));
            ftp.world.transaction->Temp = L"temp";
            request = ftp.Login(true);
        }
        for (const std::string name : {"a.mxf", "b.mxf"})
        {
            WriteAll(ftp.Path("clips/" + name), OLD_BYTES);
            ftp.world.sim.WriteFile(ftptest::E, "Media/" + name, NEW_BYTES);
            ASSERT_TRUE(ftp.world.transaction
                            ->AddRestoreOperation(request, WideFromUtf8("clips/" + name), L"\\Media", L"",
                                                  WideFromUtf8(name).c_str(), false)
                            .IsOK());
        }
        const CStatus failed = ftp.world.Run();
        ASSERT_FALSE(failed.IsOK());
        EXPECT_NE(ftptest::Message(failed).find(c.follows), std::string::npos) << ftptest::Message(failed);
        const std::vector<std::string> aside = ftp.cut.Events(0xC000178A);
        ASSERT_EQ(aside.size(), 1u) << ftp.cut.AllEvents();
        EXPECT_EQ(aside[0].rfind("clips/b.mxf|", 0), 0u) << aside[0];
        EXPECT_NE(aside[0].find(c.follows), std::string::npos) << aside[0];
        ftp.world.transaction.reset();
        const std::vector<std::string> entries = ftp.cut.JournalEntries();
        ASSERT_EQ(entries.size(), 1u);

        // A later job of this run.
        CFTPTransaction later(&ftp.world.request);
        later.SetConfiguredParams(ftp.Login(true));
        later.Temp = L"temp";
        const CStatus refused = later.AddRestoreOperation(CConnectionParams(), L"clips/b.mxf", L"\\Media", L"",
                                                          L"b.mxf", false);
        EXPECT_EQ(refused.ErrorEvent(), 0xC0001785u) << ftptest::Message(refused);
        EXPECT_NE(ftptest::Message(refused).find("next start"), std::string::npos) << ftptest::Message(refused);
        EXPECT_NE(ftptest::Message(refused).find(entries[0]), std::string::npos) << ftptest::Message(refused);

        if (!c.itemLogin)
        {
            // Nobody can log in: the event names what the operator puts right, and the entry goes.
            ftp.cut.StartAgain();
            const std::vector<std::string> left = ftp.cut.Events(LEFT);
            ASSERT_EQ(left.size(), 1u) << ftp.cut.AllEvents();
            EXPECT_EQ(left[0].rfind("clips/b.mxf|", 0), 0u) << left[0];
            EXPECT_NE(left[0].find("|temp/clips/b.mxf|"), std::string::npos) << left[0];
            EXPECT_NE(left[0].find("the job made the folders temp, temp/clips"), std::string::npos) << left[0];
            EXPECT_TRUE(ftp.cut.JournalEntries().empty());
        }
    }
}

// A name that a job of an earlier run holds (its entry stays: a name held a file the job did
// not make) is refused to a later job, which is told so.
TEST_F(FileFamily, ANameAnEarlierRunsJobHoldsIsRefusedSayingSo)
{
    ASSERT_EQ(0, mkdir(MediaPath("held").c_str(), 0777));
    CommitCut cut(MediaPath("held"));
    sim.WriteFile(E, "Media/a.mxf", NEW_BYTES);
    WriteMedia("held/a.mxf", OLD_BYTES);
    ASSERT_TRUE(Restore(L"held\\a.mxf", L"a.mxf").IsOK());
    request->onCommitMetadata = [&cut] {
        cut.Take();
        return CStatus();
    };
    ASSERT_FALSE(RunJob().failed);
    transaction.reset();
    cut.PutBackMoment();
    ASSERT_FALSE(HasFatalFailure());
    Apply(Change::LaterSameSize, MediaPath("held/a.mxf"));
    cut.StartAgain();
    const std::vector<std::string> entries = cut.JournalEntries();
    ASSERT_EQ(entries.size(), 1u) << cut.AllEvents();

    NewJob();
    sim.WriteFile(E, "Other/a.mxf", "another file");
    const CStatus refused = transaction->AddRestoreOperation(server, L"held\\a.mxf", L"Other", L"", L"a.mxf", false);
    EXPECT_EQ(refused.ErrorEvent(), 0xC0001785u) << Utf8FromWide(ErrorText(refused));
    EXPECT_NE(ErrorText(refused).find(L"a job of an earlier run"), std::wstring::npos) << Utf8FromWide(ErrorText(refused));
    EXPECT_NE(ErrorText(refused).find(WideFromUtf8(entries[0])), std::wstring::npos)
        << Utf8FromWide(ErrorText(refused));
}

}  // namespace
