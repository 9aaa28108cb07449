// Archive, move and restore through the local family's transaction, against a simulated archive
// volume and a mapped media folder.
#include "tests/transfer_file/FileFamilyFixture.h"
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include "tests/transfer_file/CommitCut.h"
#include "tests/transfer_file/LargeJob.h"
#include "tests/support/servers/TestUser.h"
#include "transfer/LocalPaths.h"

namespace
{

// ---- archive -------------------------------------------------------------------------------------

// A job of 10,000 files runs within 1024 descriptors and a bounded number of threads: a transfer
// holds its thread and descriptors only while it runs, whatever waits for the commit.
TEST_F(FileFamily, TenThousandFilesWithinAThousandDescriptors)
{
    constexpr size_t kFiles = JobSize(10000, 2000);
    mkdir(MediaPath("many").c_str(), 0777);
    for (size_t i = 0; i < kFiles; ++i)
    {
        char name[64];
        snprintf(name, sizeof name, "many/%02zu", i / 1000);
        if (i % 1000 == 0)
            mkdir(MediaPath(name).c_str(), 0777);
        snprintf(name, sizeof name, "many/%02zu/f%05zu.mxf", i / 1000, i);
        std::ofstream(MediaPath(name)) << "file " << i;
    }
    ScopedOpenFileLimit limit(1024);
    ASSERT_TRUE(limit.Set());
    const ProcessCounts before = ProcessCounts::Now();
    for (size_t i = 0; i < kFiles; ++i)
    {
        wchar_t remote[64], name[32];
        swprintf(remote, 64, L"many\\%02zu\\f%05zu.mxf", i / 1000, i);
        swprintf(name, 32, L"f%05zu.mxf", i);
        ASSERT_TRUE(Archive(remote, name).IsOK()) << i;
    }
    ProcessCounts peak;
    CStatus failure;
    ASSERT_FALSE(RunBounded(*request, *transaction, peak, failure)) << Utf8FromWide(ErrorText(failure));
    EXPECT_EQ(kFiles, transaction->FilesProcessed.load());
    EXPECT_EQ(kFiles, transaction->FilesCommitted.load());
    for (size_t i : {size_t(0), size_t(kFiles / 3), kFiles - 1})
    {
        char name[32];
        snprintf(name, sizeof name, "f%05zu.mxf", i);
        EXPECT_EQ("file " + std::to_string(i), ReadArchive(std::string("Media/") + name));
    }
    ExpectBounded(before, peak);
    EXPECT_LE(CTransferWorker::EndedThreads(), kJobParallel + 1);
}

TEST_F(FileFamily, ArchiveCopiesTheFileThroughATemporaryName)
{
    const std::string data = Pattern(5 * 1024 * 1024 + 17);
    WriteMedia("clips/a.mxf", data);
    ASSERT_TRUE(Archive(L"clips\\a.mxf", L"a.mxf").IsOK());
    EXPECT_EQ(1u, transaction->TotalFiles.load());
    EXPECT_EQ(data.size(), transaction->TotalBytes.load());
    Run run = RunJob();
    ASSERT_FALSE(run.failed) << Utf8FromWide(ErrorText(run.failure));
    EXPECT_TRUE(data == ReadArchive("Media/a.mxf"));
    EXPECT_FALSE(ExistsPosix(sim.PosixPath(E, "Media/a.mxf.tmp")));
    EXPECT_EQ(data.size(), transaction->BytesProcessed.load());
    EXPECT_EQ(1u, transaction->FilesProcessed.load());
    EXPECT_TRUE(data == ReadMedia("clips/a.mxf"));  // an archive keeps its source
    // The working file was name.tmp, outside the archiving group: no check values were asked for.
    EXPECT_TRUE(sim.CheckValues(E).empty());
}

TEST_F(FileFamily, ArchiveWithHashChecksTheValue)
{
    const std::string data = Pattern(300000, 3);
    WriteMedia("a.mxf", data);
    WriteMedia("b.mxf", data);
    {
        SCOPED_TRACE("right value");
        ASSERT_TRUE(Archive(L"a.mxf", L"a.mxf", L"MD5", Md5Hex(data).c_str()).IsOK());
        Run run = RunJob();
        ASSERT_FALSE(run.failed) << Utf8FromWide(ErrorText(run.failure));
        EXPECT_TRUE(data == ReadArchive("Media/a.mxf"));
    }
    {
        SCOPED_TRACE("wrong value");
        NewJob();
        std::wstring wrong = Md5Hex(data + "x");
        ASSERT_TRUE(Archive(L"b.mxf", L"b.mxf", L"MD5", wrong.c_str()).IsOK());
        Run run = RunJob();
        ASSERT_TRUE(run.failed);
        EXPECT_EQ(0xC00007D6u, run.failure.ErrorEvent());
        EXPECT_FALSE(ExistsPosix(sim.PosixPath(E, "Media/b.mxf")));  // rolled back
    }
}

TEST_F(FileFamily, BadPathsAndNamesAreRefusedBeforeAnythingIsMade)
{
    WriteMedia("a.mxf", "x");
    struct Case
    {
        const char* what;
        CConnectionParams params;
        std::wstring remote;
        std::wstring archivePath;
        DWORD code;
    };
    CConnectionParams none;
    none.Protocol = L"file";
    CConnectionParams unmapped = none;
    unmapped.Server = L"Q";
    const Case cases[] = {
        {"relative path", none, L"media\\a.mxf", L"Media", ERROR_PATH_NOT_FOUND},
        {"posix path", none, WideFromUtf8(MediaPath("a.mxf")), L"Media", ERROR_PATH_NOT_FOUND},
        {"unmapped letter", unmapped, L"a.mxf", L"Media", ERROR_PATH_NOT_FOUND},
        {"climbing above the drive", none, L"M:\\..\\..\\etc\\passwd", L"Media", ERROR_PATH_NOT_FOUND},
        {"archive path leaving the root", server, L"a.mxf", L"..\\..\\x", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CStatus status = transaction->AddArchiveOperation(c.params, c.remote, c.archivePath, L"", L"a.mxf", nullptr,
                                                          nullptr, false, false);
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(c.code, status.ErrorCode());
    }
    EXPECT_TRUE(request->Operations().empty());
}

TEST_F(FileFamily, TheMetadataFilesPlaceBelongsToTheAsset)
{
    request->assetMetadataFile = L"asset.xml";
    WriteMedia("asset.xml", "a media file");
    // Archived at the top of the object's folder it would be written over by the metadata file.
    CStatus refused = Archive(L"asset.xml", L"Asset.XML");
    EXPECT_EQ(refused.ErrorEvent(), EVT_METADATA_FILE_PLACE);
    EXPECT_STREQ(refused.ErrorModule(), "FILETransaction");
    EXPECT_TRUE(request->Operations().empty());
    // A restore leaves out the metadata file at the top only.
    sim.WriteFile(E, "Media/asset.xml", "<Metadata/>");
    sim.WriteFile(E, "Media/sub/asset.xml", "a media file");
    EXPECT_TRUE(Restore(L"top.xml", L"asset.xml").IsOK());
    EXPECT_TRUE(request->Operations().empty());
    EXPECT_TRUE(transaction->AddRestoreOperation(server, L"deep.xml", L"Media", L"sub", L"asset.xml", false).IsOK());
    EXPECT_EQ(request->Operations().size(), 1u);
}

TEST_F(FileFamily, LinksOutOfTheDriveAreNotFollowed)
{
    TempDir outside("tavflow-outside");
    outside.WriteFile("secret.mxf", "outside the drive");
    ASSERT_EQ(0, symlink(outside.Path().c_str(), MediaPath("out").c_str()));
    ASSERT_EQ(0, symlink(outside.Sub("secret.mxf").c_str(), MediaPath("link.mxf").c_str()));
    sim.WriteFile(E, "Media/r.mxf", "restored");
    // Archives through a linked folder or of a linked file copy nothing; a restore into a linked
    // folder makes nothing there.
    CStatus added = Archive(L"out\\secret.mxf", L"a.mxf");
    if (added.IsOK())
        added = Archive(L"link.mxf", L"b.mxf");
    if (added.IsOK())
        added = Restore(L"out\\new.mxf", L"r.mxf");
    if (added.IsOK())
    {
        Run run = RunJob();
        EXPECT_TRUE(run.failed);
    }
    EXPECT_FALSE(ExistsPosix(sim.PosixPath(E, "Media/a.mxf")));
    EXPECT_FALSE(ExistsPosix(sim.PosixPath(E, "Media/b.mxf")));
    EXPECT_FALSE(ExistsPosix(outside.Sub("new.mxf")));
    EXPECT_EQ("outside the drive", outside.ReadFile("secret.mxf"));
}

// Queries, renames and deletes never follow a link out of the drive either, whether the link is
// the first folder, a folder further in, or the name itself: nothing outside is measured,
// reported, made or removed.
TEST_F(FileFamily, QueriesNeverFollowLinksOutOfTheDrive)
{
    TempDir outside("tavflow-outside");
    outside.WriteFile("shadow", "outside secret of 27 bytes.");
    outside.WriteFile("victim.mxf", "must stay");
    ASSERT_EQ(0, symlink(outside.Path().c_str(), MediaPath("etclink").c_str()));
    WriteMedia("clips/keep.mxf", "inside");
    ASSERT_EQ(0, symlink(outside.Path().c_str(), MediaPath("clips/out").c_str()));
    ASSERT_EQ(0, symlink(outside.Sub("shadow").c_str(), MediaPath("clips/shadow.mxf").c_str()));
    for (const wchar_t* path : {L"M:\\etclink\\shadow", L"M:\\clips\\out\\shadow", L"M:\\clips\\shadow.mxf"})
    {
        SCOPED_TRACE(Utf8FromWide(path));
        ULONGLONG size = 0;
        CStatus status = transaction->FileStatus(path, size);
        EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode());
        EXPECT_EQ(0u, size);
    }
    for (const wchar_t* path : {L"M:\\etclink\\shadow", L"M:\\clips\\out\\victim.mxf"})
    {
        SCOPED_TRACE(Utf8FromWide(path));
        bool exists = true;
        EXPECT_EQ(ERROR_ACCESS_DENIED, transaction->FileStatus(path, exists).ErrorCode());
        EXPECT_FALSE(exists);
        EXPECT_EQ(ERROR_ACCESS_DENIED, transaction->DeleteFileW(path).ErrorCode());
        EXPECT_FALSE(transaction->RenameFile(L"M:\\clips\\keep.mxf", path).IsOK());
        EXPECT_FALSE(transaction->RenameFile(path, L"M:\\clips\\taken.mxf").IsOK());
    }
    // The archive of a file through the link is refused while the job is built: no size of it is
    // counted; a restore through it neither checks nor touches what lies there.
    EXPECT_EQ(ERROR_ACCESS_DENIED, Archive(L"etclink\\shadow", L"a.mxf").ErrorCode());
    EXPECT_EQ(0u, transaction->TotalBytes.load());
    sim.WriteFile(E, "Media/r.mxf", "restored");
    EXPECT_EQ(ERROR_ACCESS_DENIED, Restore(L"clips\\out\\victim.mxf", L"r.mxf").ErrorCode());
    EXPECT_TRUE(request->Operations().empty());
    EXPECT_EQ("must stay", outside.ReadFile("victim.mxf"));
    EXPECT_EQ("outside secret of 27 bytes.", outside.ReadFile("shadow"));
    EXPECT_EQ("inside", ReadMedia("clips/keep.mxf"));
    EXPECT_FALSE(ExistsPosix(outside.Sub("keep.mxf")));
    EXPECT_FALSE(ExistsPosix(MediaPath("clips/taken.mxf")));
}

TEST_F(FileFamily, PathsOfTheFamily)
{
    EXPECT_EQ(L"M:\\media\\clip.mxf", ApplyDriveLetterRule(L"M", L"media\\clip.mxf"));
    EXPECT_EQ(L"media\\clip.mxf", ApplyDriveLetterRule(L"MM", L"media\\clip.mxf"));
    EXPECT_EQ(L"\\\\srv\\share\\a", ApplyDriveLetterRule(L"", L"\\\\srv\\share\\a"));
    struct Row
    {
        const wchar_t* path;
        bool accepted;
    };
    const Row rows[] = {
        {L"M:", true},          {L"M:\\a", true},        {L"m:/a", true},       {L"\\\\srv\\share\\a", true},
        {L"\\\\?\\M:\\a", false}, {L"\\\\.\\pipe\\x", false}, {L"/etc/passwd", false}, {L"media\\a", false},
        {L"\\a", false},        {L"1:\\a", false},       {L"\\\\srv", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.accepted, IsDriveOrUncPath(row.path)) << Utf8FromWide(row.path);
    std::wstring a = RestoreTemporaryName(L"M:\\x\\a.mxf"), b = RestoreTemporaryName(L"M:\\x\\a.mxf");
    EXPECT_NE(a, b);
    EXPECT_EQ(0u, a.find(L"M:\\x\\a.mxf."));
    EXPECT_EQ(L".tmp", a.substr(a.size() - 4));
}

// ---- move ----------------------------------------------------------------------------------------

TEST_F(FileFamily, MoveDeletesTheSourceOnlyAtCommit)
{
    WriteMedia("m.mxf", "moving");
    ASSERT_TRUE(Archive(L"m.mxf", L"m.mxf", nullptr, nullptr, true).IsOK());
    bool presentAfterPrepare = false;
    Run run = RunJob([&] {
        // Prepare runs inside the commit; the source is still there before it.
        presentAfterPrepare = ExistsPosix(MediaPath("m.mxf"));
    });
    ASSERT_FALSE(run.failed) << Utf8FromWide(ErrorText(run.failure));
    EXPECT_TRUE(presentAfterPrepare);
    EXPECT_FALSE(ExistsPosix(MediaPath("m.mxf")));
    EXPECT_EQ("moving", ReadArchive("Media/m.mxf"));
}

TEST_F(FileFamily, MoveRolledBackKeepsItsSource)
{
    WriteMedia("m.mxf", "moving");
    WriteMedia("n.mxf", "other");
    ASSERT_TRUE(Archive(L"m.mxf", L"m.mxf", nullptr, nullptr, true).IsOK());
    ASSERT_TRUE(Archive(L"n.mxf", L"n.mxf", L"MD5", L"00000000000000000000000000000000").IsOK());
    Run run = RunJob();
    ASSERT_TRUE(run.failed);
    EXPECT_EQ("moving", ReadMedia("m.mxf"));
    EXPECT_FALSE(ExistsPosix(sim.PosixPath(E, "Media/m.mxf")));
}

TEST_F(FileFamily, MoveOfAReadOnlySourceFailsAtStart)
{
    WriteMedia("ro.mxf", "read only");
    chmod(MediaPath("ro.mxf").c_str(), 0444);
    ASSERT_TRUE(Archive(L"ro.mxf", L"ro.mxf", nullptr, nullptr, true).IsOK());
    Run run = RunJob();
    ASSERT_TRUE(run.failed);
    EXPECT_EQ(EVT_MOVE_SOURCE_READ_ONLY, run.starts[0].ErrorEvent());
    EXPECT_FALSE(ExistsPosix(sim.PosixPath(E, "Media/ro.mxf")));
    EXPECT_FALSE(ExistsPosix(sim.PosixPath(E, "Media/ro.mxf.tmp")));
    EXPECT_EQ("read only", ReadMedia("ro.mxf"));
}

TEST_F(FileFamily, MoveWhoseSourceWasReplacedKeepsTheNewFile)
{
    WriteMedia("m.mxf", "first");
    ASSERT_TRUE(Archive(L"m.mxf", L"m.mxf", nullptr, nullptr, true).IsOK());
    auto* op = dynamic_cast<CFILEOperation*>(request->Operations().at(0));
    ASSERT_NE(nullptr, op);
    ASSERT_TRUE(transaction->Seal().IsOK());
    ASSERT_TRUE(op->StartProcessing().IsOK());
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ASSERT_TRUE(m_cond.wait_for(lock, std::chrono::seconds(60), [&] { return !m_completed.empty(); }));
    }
    ASSERT_TRUE(op->PrepareToCommit().IsOK());
    // Another file takes the name between the prepare and the commit.
    ASSERT_EQ(0, unlink(MediaPath("m.mxf").c_str()));
    WriteMedia("m.mxf", "second");
    EXPECT_FALSE(op->Commit().IsOK());
    EXPECT_EQ("second", ReadMedia("m.mxf"));
    op->Rollback().Ignored();
}

// ---- restore -------------------------------------------------------------------------------------

TEST_F(FileFamily, RestoreCreatesFoldersAndReplacesOnlyAtCommit)
{
    const std::string data = Pattern(200000, 5);
    sim.WriteFile(E, "Media/r.mxf", data);
    sim.WriteFile(E, "Media/s.mxf", "new s");
    WriteMedia("old/s.mxf", "old s");
    ASSERT_TRUE(Restore(L"new\\deep\\r.mxf", L"r.mxf").IsOK());
    ASSERT_TRUE(Restore(L"old\\s.mxf", L"s.mxf").IsOK());
    std::string duringTransfer;
    Run run = RunJob([&] { duringTransfer = ReadMedia("old/s.mxf"); });
    ASSERT_FALSE(run.failed) << Utf8FromWide(ErrorText(run.failure));
    EXPECT_EQ("old s", duringTransfer);
    EXPECT_TRUE(data == ReadMedia("new/deep/r.mxf"));
    EXPECT_EQ("new s", ReadMedia("old/s.mxf"));
    EXPECT_EQ(std::vector<std::string>{"s.mxf"}, MediaEntries("old"));
    EXPECT_EQ(std::vector<std::string>{"r.mxf"}, MediaEntries("new/deep"));
    // Without a user nothing is impersonated: the service's own identity makes the files.
    struct stat st;
    ASSERT_EQ(0, stat(MediaPath("new/deep/r.mxf").c_str(), &st));
    EXPECT_EQ(geteuid(), st.st_uid);
}

TEST_F(FileFamily, FailedRestoresLeaveTheServerAsItWas)
{
    struct Case
    {
        const char* what;
        std::function<void()> setup;            // before the Add calls
        bool addFails;                          // an Add call fails
        std::function<void(FileFamily&)> hook;  // between the transfers and the commit
    };
    const Case cases[] = {
        {"archived copy offline",
         [this] {
             sim.SetFileOffline(E, "Media/b.mxf", true);
             sim.SetMediumOnline(E, 1, false);
             sim.SetMediumOnline(E, 2, false);
         },
         true, nullptr},
        {"second archived file missing", [this] { sim.WriteFile(E, "Media/b.mxf", "").clear(); unlink(sim.PosixPath(E, "Media/b.mxf").c_str()); }, true, nullptr},
        {"written size differs",
         nullptr, false,
         [](FileFamily& f) {
             // The upload's file grows behind its back.
             for (const std::string& name : f.MediaEntries("srv"))
                 if (name.find(".tmp") != std::string::npos)
                 {
                     std::string path = f.MediaPath("srv/" + name);
                     FILE* file = fopen(path.c_str(), "ab");
                     fputs("extra", file);
                     fclose(file);
                 }
         }},
        {"another prepare fails",
         nullptr, false,
         [](FileFamily& f) {
             // The second restore's final name becomes a folder.
             unlink(f.MediaPath("srv/b.mxf").c_str());
             mkdir(f.MediaPath("srv/b.mxf").c_str(), 0755);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        sim.WriteFile(E, "Media/a.mxf", "new a");
        sim.WriteFile(E, "Media/b.mxf", "new b");
        sim.SetFileOffline(E, "Media/b.mxf", false);
        sim.SetMediumOnline(E, 1, true);
        sim.SetMediumOnline(E, 2, true);
        rmdir(MediaPath("srv/b.mxf").c_str());
        WriteMedia("srv/a.mxf", "old a");
        WriteMedia("srv/b.mxf", "old b");
        NewJob();
        if (c.setup)
            c.setup();
        CStatus added = Restore(L"srv\\a.mxf", L"a.mxf");
        if (added.IsOK())
            added = Restore(L"srv\\b.mxf", L"b.mxf");
        if (c.addFails)
        {
            EXPECT_FALSE(added.IsOK());
            transaction->Seal().Ignored();
            transaction.reset();
        }
        else
        {
            ASSERT_TRUE(added.IsOK()) << Utf8FromWide(ErrorText(added));
            Run run = RunJob([&] {
                if (c.hook)
                    c.hook(*this);
            });
            EXPECT_TRUE(run.failed);
            transaction.reset();
        }
        EXPECT_EQ("old a", ReadMedia("srv/a.mxf"));
        for (const std::string& name : MediaEntries("srv"))
            EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;
    }
}

// A failed job takes away the folders it made on the way to its files, once empty; a folder that
// was there before stays.
TEST_F(FileFamily, AFailedRestoreRemovesTheFoldersItMade)
{
    sim.WriteFile(E, "Media/n.mxf", "new n");
    sim.WriteFile(E, "Media/b.mxf", "new b");
    WriteMedia("srv/b.mxf", "old b");
    ASSERT_TRUE(Restore(L"fresh\\deep\\n.mxf", L"n.mxf").IsOK());
    ASSERT_TRUE(Restore(L"srv\\b.mxf", L"b.mxf").IsOK());
    std::vector<std::string> during;
    Run run = RunJob([&] {
        during = MediaEntries("fresh");
        // The second restore's final name becomes a folder before the prepare.
        unlink(MediaPath("srv/b.mxf").c_str());
        mkdir(MediaPath("srv/b.mxf").c_str(), 0755);
    });
    EXPECT_TRUE(run.failed);
    EXPECT_EQ(std::vector<std::string>{"deep"}, during);
    EXPECT_NE(0, access(MediaPath("fresh").c_str(), F_OK));
    EXPECT_EQ(std::vector<std::string>{"b.mxf"}, MediaEntries("srv"));
}

TEST_F(FileFamily, RestoreOntoAFolderOrReadOnlyFileFailsAtOnce)
{
    sim.WriteFile(E, "Media/a.mxf", "new");
    ASSERT_EQ(0, mkdir(MediaPath("dir.mxf").c_str(), 0755));
    WriteMedia("ro.mxf", "kept");
    chmod(MediaPath("ro.mxf").c_str(), 0444);
    for (const wchar_t* remote : {L"dir.mxf", L"ro.mxf"})
    {
        CStatus status = Restore(remote, L"a.mxf");
        EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode()) << Utf8FromWide(remote);
    }
    EXPECT_EQ("kept", ReadMedia("ro.mxf"));
    EXPECT_TRUE(request->Operations().empty());
}

TEST_F(FileFamily, StoppedRestoreLeavesNoTemporaryFile)
{
    sim.WriteFile(E, "Media/a.mxf", Pattern(3 * COPY_CHUNK_SIZE));
    WriteMedia("srv/a.mxf", "old a");
    ASSERT_TRUE(Restore(L"srv\\a.mxf", L"a.mxf").IsOK());
    auto* op = request->Operations().at(0);
    ASSERT_TRUE(transaction->Seal().IsOK());
    // Suspended before it starts: the upload pauses at its first progress step.
    ASSERT_TRUE(op->Start().IsOK());
    ASSERT_TRUE(op->Suspend().IsOK());
    ASSERT_TRUE(op->Rollback().IsOK());
    EXPECT_EQ("old a", ReadMedia("srv/a.mxf"));
    EXPECT_EQ(std::vector<std::string>{"a.mxf"}, MediaEntries("srv"));
}

// ---- a commit cut by the end of the process ------------------------------------------------------

// Restores of three files over old ones and of one new name in a new folder: the process ends in
// the middle of the commit (as the second file takes its name) or before its commit point (at the
// metadata's commit). After the next start every file is new, or every file old, no temporary
// name or folder of the job is left and the journal is empty; each file is logged.
TEST_F(FileFamily, ACommitCutByTheProcessEndIsWholeAfterTheNextStart)
{
    const std::vector<std::string> names = {"a.mxf", "b.mxf", "c.mxf", "d.mxf"};
    for (bool committed : {true, false})
    {
        SCOPED_TRACE(committed ? "past the commit point" : "before the commit point");
        NewJob();
        ASSERT_EQ(0, mkdir(MediaPath("cut").c_str(), 0777));
        CommitCut cut(MediaPath("cut"));
        for (const std::string& name : names)
        {
            sim.WriteFile(E, "Media/" + name, "new " + name);
            if (name != "d.mxf")
                WriteMedia("cut/" + name, "old " + name);
            const std::string where = name == "d.mxf" ? "new\\" + name : name;
            ASSERT_TRUE(Restore(L"cut\\" + WideFromUtf8(where), WideFromUtf8(name)).IsOK());
        }
        if (committed)
            cut.AtReplace(2);
        else
            request->onCommitMetadata = [&cut] {
                cut.Take();
                return CStatus();
            };
        Run run = RunJob();
        ASSERT_FALSE(run.failed) << Utf8FromWide(ErrorText(run.failure));
        transaction.reset();
        cut.Restart();

        std::vector<std::string> expected, entries;
        for (const std::string& name : names)
        {
            if (name == "d.mxf")
                continue;
            expected.push_back(name);
            EXPECT_EQ((committed ? "new " : "old ") + name, ReadMedia("cut/" + name));
        }
        // The new name's folder holds the new file, or is gone.
        if (committed)
            expected.push_back("new");
        EXPECT_EQ(committed ? "new d.mxf" : "<missing>", ReadMedia("cut/new/d.mxf"));
        for (const std::string& entry : MediaEntries("cut"))
            if (entry != "." && entry != "..")
                entries.push_back(entry);
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, expected);
        EXPECT_TRUE(cut.JournalEntries().empty());
        const std::vector<std::string> events = cut.Events(committed ? 0x40001787 : 0x40001786);
        EXPECT_EQ(events.size(), names.size()) << cut.AllEvents();
        for (const std::string& event : events)
            EXPECT_NE(event.find("cut\\"), std::string::npos) << event;
        EXPECT_TRUE(cut.Events(0xC0001788).empty()) << cut.AllEvents();
        std::filesystem::remove_all(MediaPath("cut"));
    }
}

// The commit fails past its commit point (a folder took the second file's name just before its
// upload was to take it, and goes again at once): the job's entry stays for the next start, which
// will put the job's file at that name. Until then a later job that restores to the name is
// refused at once with 0xC0001785 naming the file and changes nothing; the next start leaves the
// first job's file there, and from then on the name is free again.
TEST_F(FileFamily, AFailedCommitKeepsItsNamesFromOtherJobsUntilItsEntryIsFinished)
{
    ASSERT_EQ(0, mkdir(MediaPath("cut").c_str(), 0777));
    CommitCut cut(MediaPath("cut"));
    for (const std::string name : {"a.mxf", "b.mxf"})
    {
        sim.WriteFile(E, "Media/" + name, "new " + name);
        WriteMedia("cut/" + name, "old " + name);
        ASSERT_TRUE(Restore(L"cut\\" + WideFromUtf8(name), WideFromUtf8(name)).IsOK());
    }
    const std::string taken = MediaPath("cut/b.mxf");
    int replaces = 0;
    SetReplaceSeam([&](const std::wstring&) {
        if (++replaces == 2)
        {
            EXPECT_EQ(0, unlink(taken.c_str()));
            EXPECT_EQ(0, mkdir(taken.c_str(), 0777));
        }
    });
    const Run run = RunJob();
    SetReplaceSeam(nullptr);
    ASSERT_TRUE(run.failed);
    ASSERT_EQ(0, rmdir(taken.c_str()));
    transaction.reset();
    ASSERT_FALSE(cut.JournalEntries().empty());

    sim.WriteFile(E, "Other/b.mxf", "other b.mxf");
    auto later = [this] {
        NewJob();
        return transaction->AddRestoreOperation(server, L"cut\\b.mxf", L"Other", L"", L"b.mxf", false);
    };
    const CStatus refused = later();
    EXPECT_EQ(refused.ErrorEvent(), 0xC0001785u) << Utf8FromWide(ErrorText(refused));
    EXPECT_NE(ErrorText(refused).find(L"cut\\b.mxf"), std::wstring::npos) << Utf8FromWide(ErrorText(refused));
    EXPECT_EQ("<missing>", ReadMedia("cut/b.mxf"));
    transaction.reset();

    cut.StartAgain();
    EXPECT_EQ("new a.mxf", ReadMedia("cut/a.mxf"));
    EXPECT_EQ("new b.mxf", ReadMedia("cut/b.mxf"));
    EXPECT_TRUE(cut.JournalEntries().empty());
    EXPECT_TRUE(cut.Events(0xC0001788).empty()) << cut.AllEvents();

    const CStatus free = later();
    ASSERT_TRUE(free.IsOK()) << Utf8FromWide(ErrorText(free));
    const Run again = RunJob();
    EXPECT_FALSE(again.failed) << Utf8FromWide(ErrorText(again.failure));
    EXPECT_EQ("other b.mxf", ReadMedia("cut/b.mxf"));
}

// A move deletes its source at the commit, so it claims it as a restore claims its final name:
// while one job restores or moves a file, another that would restore or move it (the path
// spelled with other separators too) is refused at once with 0xC0001785 naming it and changes
// nothing; once the first job's commit is over, the second is built and does its work.
TEST_F(FileFamily, AMoveAndARestoreOfOneFileNeverRunAtOnce)
{
    struct Case
    {
        const char* what;
        bool firstMoves;
        bool secondMoves;
        std::wstring secondPath;
    } cases[] = {
        {"a restore, then a move of its file", false, true, L"dir\\m.mxf"},
        {"a move, then a restore over its source", true, false, L"dir/m.mxf"},
        {"two moves of one file", true, true, L"dir\\m.mxf"},
    };
    auto add = [this](CFILETransaction& job, bool move, const std::wstring& path, const std::string& folder) {
        if (move)
            return job.AddArchiveOperation(server, path, WideFromUtf8(folder), L"", L"m.mxf", nullptr, nullptr, true,
                                           false);
        sim.WriteFile(E, folder + "/m.mxf", folder);
        return job.AddRestoreOperation(server, path, WideFromUtf8(folder), L"", L"m.mxf", false);
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string first = "First" + std::to_string(round), second = "Second" + std::to_string(round);
        ++round;
        NewJob();
        WriteMedia("dir/m.mxf", "old");
        const CStatus built = add(*transaction, c.firstMoves, L"dir\\m.mxf", first);
        ASSERT_TRUE(built.IsOK()) << Utf8FromWide(ErrorText(built));

        {
            OtherJob job(sim, wiring);
            const CStatus refused = add(job.Make<CFILETransaction>(), c.secondMoves, c.secondPath, second);
            EXPECT_EQ(refused.ErrorEvent(), 0xC0001785u) << Utf8FromWide(ErrorText(refused));
            EXPECT_NE(ErrorText(refused).find(L"m.mxf"), std::wstring::npos) << Utf8FromWide(ErrorText(refused));
            EXPECT_TRUE(job.request.Operations().empty());
        }
        EXPECT_EQ("old", ReadMedia("dir/m.mxf"));

        const Run run = RunJob();
        ASSERT_FALSE(run.failed) << Utf8FromWide(ErrorText(run.failure));
        EXPECT_EQ(c.firstMoves ? "<missing>" : first, ReadMedia("dir/m.mxf"));
        if (c.firstMoves)
            WriteMedia("dir/m.mxf", "again");
        // The first job's commit is over; its transaction is still there.
        OtherJob job(sim, wiring);
        const CStatus added = add(job.Make<CFILETransaction>(), c.secondMoves, c.secondPath, second);
        ASSERT_TRUE(added.IsOK()) << Utf8FromWide(ErrorText(added));
        const CStatus done = job.Run();
        ASSERT_TRUE(done.IsOK()) << Utf8FromWide(ErrorText(done));
        EXPECT_EQ(c.secondMoves ? "<missing>" : second, ReadMedia("dir/m.mxf"));
    }
}

// ---- logon -----------------------------------------------------------------------------------------

class FileFamilyLogon : public FileFamily
{
protected:
    void SetUp() override
    {
        std::string why = TestUser::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        FileFamily::SetUp();
        user = std::make_unique<TestUser>();
        ASSERT_TRUE(user->Made()) << user->Error();
        server.User = WideFromUtf8(user->Name());
        server.Password = WideFromUtf8(user->Password());
    }
    std::unique_ptr<TestUser> user;
};

TEST_F(FileFamilyLogon, WrongPasswordFailsTheFirstAdd)
{
    WriteMedia("a.mxf", "x");
    server.Password = L"wrong";
    CStatus status = Archive(L"a.mxf", L"a.mxf");
    EXPECT_EQ(ERROR_LOGON_FAILURE, status.ErrorCode());
    EXPECT_EQ(0xC0000BB8u, status.ErrorEvent());
    EXPECT_TRUE(request->Operations().empty());
}

TEST_F(FileFamilyLogon, FilesAreMadeAsTheUserAndItsRightsHold)
{
    sim.WriteFile(E, "Media/r.mxf", "restored");
    ASSERT_TRUE(Restore(L"made\\r.mxf", L"r.mxf").IsOK());
    Run run = RunJob();
    ASSERT_FALSE(run.failed) << Utf8FromWide(ErrorText(run.failure));
    struct stat st;
    ASSERT_EQ(0, stat(MediaPath("made/r.mxf").c_str(), &st));
    EXPECT_EQ(user->Uid(), st.st_uid);
    ASSERT_EQ(0, stat(MediaPath("made").c_str(), &st));
    EXPECT_EQ(user->Uid(), st.st_uid);

    // A root-only folder is closed to the user.
    WriteMedia("closed/a.mxf", "secret");
    chmod(MediaPath("closed").c_str(), 0700);
    CStatus status = Archive(L"closed\\a.mxf", L"a.mxf");
    EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode());
}

TEST_F(FileFamilyLogon, MoveTheUserMayNotDeleteFails)
{
    // The file is the user's, its folder is root's and closed to writing.
    WriteMedia("fixed/m.mxf", "stays");
    ASSERT_EQ(0, chown(MediaPath("fixed/m.mxf").c_str(), user->Uid(), user->Gid()));
    chmod(MediaPath("fixed").c_str(), 0755);
    ASSERT_TRUE(Archive(L"fixed\\m.mxf", L"m.mxf", nullptr, nullptr, true).IsOK());
    Run run = RunJob();
    ASSERT_TRUE(run.failed);
    EXPECT_EQ(EVT_MOVE_SOURCE_NOT_DELETABLE, run.starts[0].ErrorEvent());
    EXPECT_EQ("stays", ReadMedia("fixed/m.mxf"));
}

TEST_F(FileFamilyLogon, SupplementaryGroupFolderIsReadable)
{
    WriteMedia("group/a.mxf", "for the group");
    chmod(MediaPath("group").c_str(), 0750);
    ASSERT_EQ(0, chown(MediaPath("group").c_str(), 0, user->GroupId()));
    ASSERT_TRUE(Archive(L"group\\a.mxf", L"a.mxf").IsOK());
    Run run = RunJob();
    ASSERT_FALSE(run.failed) << Utf8FromWide(ErrorText(run.failure));
    EXPECT_EQ("for the group", ReadArchive("Media/a.mxf"));
}

}  // namespace
