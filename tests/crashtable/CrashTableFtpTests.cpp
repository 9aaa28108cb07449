// The crash table (CrashTable.h) for FTP media servers: an archive, a move and a restore of the
// FTP family, a Quellory clip (a few media files and the description naming them), and a Vantory
// clip set, each cut before every step in turn, against pyftpdlib on loopback (one server a
// family).
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>
#include "core/FileObject.h"
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "plugins/videoservers/Quellory.h"
#include "plugins/videoservers/Vantory.h"
#include "tests/crashtable/CrashRows.h"
#include "tests/support/FtpServers.h"
#include "tests/support/ommedia/FakeOmMedia.h"
#include "transfer/FTPClient.h"

namespace
{
using namespace crashtable;

// The server's login as an item of the home, where the next start reads it again.
std::function<void(const TempDir&)> FtpItem(const FtpServer& server, const std::string& extra = "")
{
    const std::string item = "<HaulwickList><Haulwick ID=\"Ftp\"><Server>127.0.0.1</Server><Port>" +
                             std::to_string(server.Port()) + "</Port><User>" + server.User() + "</User><Password>" +
                             server.Password() + "</Password>" + extra + "</Haulwick></HaulwickList>";
    return [item](const TempDir& home) { home.WriteFile("Haulwicks.xml", item); };
}

// A transaction of the FTP family or a plug-in's, set up from the home's item.
template <class Transaction>
std::unique_ptr<Transaction> FromItem(FakeRequest& request)
{
    auto transaction = std::make_unique<Transaction>(&request);
    CXMLDocument document("Haulwick", true);
    if (CXMLNode* item = HomeItem(document))
    {
        EXPECT_TRUE(transaction->Initialise(*item).IsOK());
    }
    return transaction;
}

// The operations of a sealed transaction as the engine runs them, one at a time, again while one
// redispatches to the next file of its set; the request's failure, or success.
CStatus RunRedispatching(FakeRequest& request, OperationRunner& runner, CTransaction& transaction)
{
    CStatus sealed = transaction.Seal();
    if (!sealed.IsOK())
        return sealed;
    std::deque<CTransaction::COperation*> pending;
    for (CTransaction::COperation* op : request.Operations())
        pending.push_back(op);
    // A set that redispatched past its files would come back for ever.
    for (int rounds = 0; !pending.empty() && rounds < 64; ++rounds)
    {
        CTransaction::COperation* op = pending.front();
        pending.pop_front();
        const size_t redispatched = request.CountCalls("RedispatchOperation", op);
        CStatus started = op->StartProcessing();
        if (!started.IsOK())
        {
            op->CompleteProcessing(started).Ignored();
            continue;
        }
        CTransaction::COperation* done = runner.WaitForCompletion();
        if (!done)
            return CErrorGenMessage("Test", __LINE__)(0xC0000BBDu, L"no completion");
        done->Complete().Ignored();
        done->CompleteProcessing().Ignored();
        if (request.CountCalls("RedispatchOperation", op) > redispatched && !request.HasFailed())
        {
            EXPECT_TRUE(op->StopProcessing().IsOK());
            pending.push_front(op);
        }
    }
    EXPECT_TRUE(pending.empty()) << "operations still redispatching";
    auto fails = request.CallsNamed("Fail");
    return fails.empty() ? CStatus() : fails.front().status;
}

// A video server's job: a request over the archive with one object (archive path prefix, its
// server path), the plug-in's pre-processing (pre), then its operations.
template <class Transaction>
CStatus RunClip(World& world, const std::wstring& prefix, const std::wstring& serverFolder, const std::wstring& name,
                const std::function<CStatus(Transaction&)>& pre)
{
    FakeRequest request;
    request.archiveRoot = world.sim.LongRoot(E);
    request.assetMetadataFile = L"asset.xml";
    std::shared_ptr<void> archive = WireArchive(request);
    OperationRunner runner(request);
    CWFSearchAPI search;
    request.FileObjects.emplace_back(search, prefix, L"");
    CStatus status = request.FileObjects.back().AddServerPath(serverFolder, name, true);
    std::unique_ptr<Transaction> transaction = FromItem<Transaction>(request);
    if (status.IsOK())
        status = pre(*transaction);
    if (!status.IsOK())
        return status;
    return RunRedispatching(request, runner, *transaction);
}

// ---- the FTP family ------------------------------------------------------------------------------

TEST(CrashTableFtp, ArchiveMoveAndRestore)
{
    World world;
    FtpServer server(FtpServer::Options{});
    Family family;
    family.name = "FTP";
    family.server = {"the FTP server", server.Folder()};
    family.write = [&server](const std::string& relative, const std::string& content) {
        WriteWholeFile(server.Path(relative), content);
    };
    family.home = FtpItem(server, "<Temp>tmp</Temp>");
    family.remote = [](const std::string& path) { return WideFromUtf8(path); };
    family.run = [&family](World& w, Kind kind) {
        return w.Run<CFTPTransaction>(&FromItem<CFTPTransaction>, [&](CFTPTransaction& transaction) {
            return AddJob(transaction, kind, family.params, family.remote);
        });
    };
    for (const Row& row : RowsOf(world, family))
        CutAtEveryStep(row);
}

// ---- a Quellory clip ---------------------------------------------------------------------------

// The clip a.mov: its description at the top and two media files in media.dir, restored over
// an older clip of the same files.
TEST(CrashTableFtp, QuelloryClipRestore)
{
    World world;
    FakeOmMedia::Reset();
    FtpServer server(FtpServer::Options{});
    const std::vector<std::string> files = {"a.mov", "media.dir/a.v0.mxf", "media.dir/a.a0.mxf"};
    std::string description = "TAVFLOW-MOVIE 1\n";
    for (const std::string& file : files)
        description += "media " + file + "\n";
    Row row;
    row.name = "Quellory: a clip of two media files and its description";
    row.places = {{"the FTP server", server.Folder()}, {"the archive", world.ArchiveFolder(), true}};
    row.home = FtpItem(server, "<Temp>tmp</Temp>");
    row.fill = [&] {
        for (const std::string& file : files)
        {
            world.sim.WriteFile(E, "Media/a.mov/" + file, file == "a.mov" ? description : "new " + file);
            WriteWholeFile(server.Path("fs0/clips/" + file), "old " + file + (file == "a.mov" ? description : ""));
        }
        world.sim.WriteFile(E, "Media/a.mov/asset.xml", "<Metadata/>");
    };
    row.run = [&] {
        return RunClip<CQuelloryTransaction>(world, L"\\Media", L"fs0/clips", L"a.mov",
                                             [](CQuelloryTransaction& t) { return t.PreProcessRestore(); });
    };
    CutAtEveryStep(row);
}

// The clip a.mov of the server, as the media layer lists it (the movie and two media files in
// media.dir), archived or moved into Media\a.mov.
TEST(CrashTableFtp, QuelloryClipArchiveAndMove)
{
    World world;
    FakeOmMedia::Reset();
    FtpServer server(FtpServer::Options{});
    const std::vector<std::string> files = {"a.mov", "media.dir/a.v0.mxf", "media.dir/a.a0.wav"};
    FakeOmMedia::Movie movie;
    for (const std::string& file : files)
    {
        std::string path = "\\\\127.0.0.1\\fs0\\clips\\" + file;
        std::replace(path.begin(), path.end(), '/', '\\');
        movie.paths.push_back(path);
    }
    FakeOmMedia::AddMovie("\\\\127.0.0.1\\fs0\\clips\\a.mov", movie);
    for (bool move : {false, true})
    {
        Row row;
        row.name = move ? "Quellory: a move of a clip of two media files" : "Quellory: an archive of a clip of two media files";
        row.places = {{"the FTP server", server.Folder()}, {"the archive", world.ArchiveFolder(), true}};
        row.home = FtpItem(server);
        row.fill = [&] {
            for (const std::string& file : files)
                WriteWholeFile(server.Path("fs0/clips/" + file), "clip file " + file);
        };
        row.run = [&world, move] {
            return RunClip<CQuelloryTransaction>(world, L"\\Media", L"fs0/clips", L"a.mov",
                                                 [move](CQuelloryTransaction& t) { return t.PreProcessArchive(move); });
        };
        row.whenDone = Again::RefusedAsExisting;
        CutAtEveryStep(row);
    }
}

// ---- a Vantory clip set ------------------------------------------------------------------------

// The set c1 of four kinds, restored over an older set: the server cannot rename, so each file is
// written over its old one in place.
TEST(CrashTableFtp, VantoryClipSetRestore)
{
    World world;
    FtpServer::Options options;
    options.mode = "vantory";
    FtpServer server(options);
    world.sim.WriteFile(E, "Vault/keep", "");
    const std::vector<std::string> names = {"c1.header", "c1.ft", "c1.info", "c1.std"};
    Row row;
    row.name = "Vantory: a clip set of four files";
    row.places = {{"the Vantory server", server.Folder()}, {"the archive", world.sim.PosixPath(E, "Vault"), true}};
    row.home = FtpItem(server);
    row.copyFiles = true;
    row.fill = [&] {
        for (size_t i = 0; i < names.size(); ++i)
        {
            world.sim.WriteFile(E, "Vault/c1/" + names[i], PatternBytes(300 + 37 * i, static_cast<unsigned>(i + 1)));
            WriteWholeFile(server.Path("clips/c1/" + names[i]), "old " + names[i]);
        }
    };
    row.run = [&] {
        return RunClip<CVantoryTransaction>(world, L"\\Vault", L"clips", L"c1",
                                            [](CVantoryTransaction& t) { return t.PreProcessRestore(); });
    };
    CutAtEveryStep(row);
}

}  // namespace

// A single file (no clip set) over its old copy: the server cannot rename, so the old copy goes
// right before the new one is stored, and a process that ends in between leaves the name empty.
TEST(CrashTableFtp, VantorySingleFileRestore)
{
    World world;
    FtpServer::Options options;
    options.mode = "vantory";
    FtpServer server(options);
    world.sim.WriteFile(E, "Vault/keep", "");
    Row row;
    row.name = "Vantory: a single file over its old copy";
    row.places = {{"the Vantory server", server.Folder()}, {"the archive", world.sim.PosixPath(E, "Vault"), true}};
    row.home = FtpItem(server);
    row.copyFiles = true;
    row.fill = [&] {
        world.sim.WriteFile(E, "Vault/notes.txt/notes.txt", "new notes");
        WriteWholeFile(server.Path("clips/notes.txt"), "old notes");
    };
    row.run = [&] {
        return RunClip<CVantoryTransaction>(world, L"\\Vault", L"clips", L"notes.txt",
                                            [](CVantoryTransaction& t) { return t.PreProcessRestore(); });
    };
    row.knownFaults = {{"upload", "a Vantory server cannot rename: a single file's old copy is deleted before the "
                                  "new one is stored, so a cut in between leaves the name empty"}};
    CutAtEveryStep(row);
}

// ---- when two meet -----------------------------------------------------------------------------

namespace
{
constexpr DWORD EVT_JOURNAL_LEFT = 0xC0001788;

// Waits, with room for a loaded machine, until the server has received a command that begins so.
bool Received(const FtpServer& server, const std::string& start)
{
    for (int i = 0; i < 6000; ++i)
    {
        for (const std::string& seen : server.Transcript())
            if (seen.rfind(start, 0) == 0)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The FTP family's rows on a server of the test's own.
struct FtpFamily
{
    explicit FtpFamily(FtpServer& server)
    {
        family.name = "FTP";
        family.server = {"the FTP server", server.Folder()};
        family.write = [&server](const std::string& relative, const std::string& content) {
            WriteWholeFile(server.Path(relative), content);
        };
        family.home = FtpItem(server, "<Temp>tmp</Temp>");
        family.remote = [](const std::string& path) { return WideFromUtf8(path); };
        family.run = [this](World& w, Kind kind) {
            return w.Run<CFTPTransaction>(&FromItem<CFTPTransaction>, [&](CFTPTransaction& transaction) {
                return AddJob(transaction, kind, family.params, family.remote);
            });
        };
    }
    Row Restore(World& world) { return RowsOf(world, family)[2]; }
    Family family;
};
}  // namespace

// The restore cut once its first old file is aside; the next start, undoing it, is held at the
// server while it gives that file its name back. The same restore submitted meanwhile is refused
// at once (its names are the start's until the entry is finished) and touches nothing; once the
// start has finished, the invariant holds and the same restore completes.
TEST(CrashTableFtpMeet, TheSameJobWhileTheStartStillFinishesIsRefused)
{
    World world;
    FtpServer::Options options;
    options.replies = {"RNFR tmp/srv/a.mxf.old*=!hold"};  // only an undo gives an aside file its name back
    FtpServer server(options);
    FtpFamily ftp(server);
    Row row = ftp.Restore(world);
    row.kinds = {"F"};
    const Learned learned = Learn(row);
    std::unique_ptr<JobCut> cut = Begin(row);
    cut->AtStep(1, row.kinds);
    ASSERT_TRUE(row.run().IsOK());
    ASSERT_TRUE(cut->Taken());
    CStatus second;
    Tree during;
    cut->Restart([&] {
        const bool held = Received(server, "RNFR tmp/srv/a.mxf.old");
        EXPECT_TRUE(held) << server.Log();
        if (held)
        {
            during = TreeBelow(server.Folder());
            second = row.run();
            EXPECT_EQ(TreeBelow(server.Folder()), during) << "the second job touched the server";
        }
        server.Release();
    });
    EXPECT_EQ(second.ErrorEvent(), EVT_NAME_CLAIMED) << Message(second);
    ExpectWholeAfterTheStart(row, learned, *cut);
}

// The restore cut once its first old file is aside; before the next start someone else puts a
// file of their own at one of the job's names (pick: which, from what the server holds).
// The start leaves that file as it is, names it, and keeps the entry for a later start. (Each case
// keeps its names claimed for the rest of its process: a test of its own.)
void SomeoneElsesFileAt(const std::function<std::string(const Tree& server)>& pick)
{
    World world;
    FtpServer server(FtpServer::Options{});
    FtpFamily ftp(server);
    Row row = ftp.Restore(world);
    std::unique_ptr<JobCut> cut = Begin(row);
    cut->AtStep(1, {"F"});
    ASSERT_TRUE(row.run().IsOK());
    ASSERT_TRUE(cut->Taken());
    const std::string theirs = "someone else's file, of another size";
    std::string taken;
    cut->OnRestart([&] {
        taken = pick(TreeBelow(server.Folder()));
        ASSERT_FALSE(taken.empty()) << Describe(TreeBelow(server.Folder()));
        WriteWholeFile(server.Path(taken + ".theirs"), theirs);
        std::filesystem::rename(server.Path(taken + ".theirs"), server.Path(taken));
    });
    cut->Restart();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(FileExists(server.Path(taken)) ? ReadWholeFile(server.Path(taken)) : "(nothing)", theirs)
        << taken << "\n" << cut->AllEvents();
    EXPECT_FALSE(cut->JournalEntries().empty()) << cut->AllEvents();
    EXPECT_FALSE(cut->Events(EVT_JOURNAL_LEFT).empty()) << cut->AllEvents();
}

// The final name, empty while its old file is aside.
TEST(CrashTableFtpMeet, AFileSomeoneElsePutAtTheFinalNameIsLeft)
{
    SomeoneElsesFileAt([](const Tree&) { return std::string("srv/a.mxf"); });
}

// The upload's own name, its upload whole and not yet in place.
TEST(CrashTableFtpMeet, AFileSomeoneElsePutAtTheUploadsNameIsLeft)
{
    SomeoneElsesFileAt([](const Tree& server) {
        for (const auto& [path, content] : server)
            if (path.rfind("tmp/srv/a.mxf.new", 0) == 0)
                return path;
        return std::string();
    });
}
