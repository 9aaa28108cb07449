// The Vantory plug-in's transaction and operation, driven as the engine drives them: the fake
// request over a simulated archive volume, and the scripted FTP server on loopback in its
// Vantory mode (CWD answers 200 or 500), whose transcript shows what was sent.
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "core/FileObject.h"
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Strings.h"
#include "plugins/videoservers/Vantory.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/FtpServers.h"
#include "tests/transfer/FTPTestArchive.h"
#include "transfer/ServerNames.h"

namespace {
constexpr wchar_t E = L'E';
using OpType = CTransaction::COperation::OpType;

std::wstring W(const std::string& s)
{
    return WideFromUtf8(s);
}

std::string N(const std::wstring& s)
{
    return Utf8FromWide(s);
}

std::string Message(const CStatus& s)
{
    return s.IsOK() ? "ok" : N(s.ErrorMessage());
}

std::wstring Param(const CStatus& status, unsigned i)
{
    return status.Error() && i < status.Error()->ParamCount() ? status.Error()->Param(i) : L"<none>";
}

// The commands of a transcript whose verb is one of verbs.
std::vector<std::string> Commands(const std::vector<std::string>& transcript, const std::vector<std::string>& verbs)
{
    std::vector<std::string> out;
    for (const std::string& line : transcript)
    {
        std::string verb = line.substr(0, line.find(' '));
        for (const std::string& v : verbs)
        {
            if (verb == v)
                out.push_back(line);
        }
    }
    return out;
}

// The scripted server in its Vantory mode, with some replies replaced.
FtpServer::Options VantoryServer(std::vector<std::string> replies = {})
{
    FtpServer::Options o;
    o.kind = FtpServer::Kind::Pyftpdlib;
    o.mode = "vantory";
    o.replies = std::move(replies);
    return o;
}

class VantoryWorld
{
    // Held by the first job's world only; another job's world uses the first one's.
    std::unique_ptr<FtpServer> m_ownServer;
    std::unique_ptr<ArchiveSimHarness> m_ownSim;

public:
    explicit VantoryWorld(FtpServer::Options options = VantoryServer())
        : m_ownServer(std::make_unique<FtpServer>(options)), m_ownSim(std::make_unique<ArchiveSimHarness>()),
          server(m_ownServer.get()), sim(*m_ownSim)
    {
        sim.AddArchiveVolume(E);
        Wire(L"127.0.0.1");
    }
    // Another job of the same run on the first one's server and archive, the server named as given.
    VantoryWorld(VantoryWorld& first, const std::wstring& serverName) : server(first.server), sim(first.sim)
    {
        Wire(serverName);
    }

    void Wire(const std::wstring& serverName)
    {
        request.archiveRoot = sim.LongRoot(E);
        request.assetMetadataFile = L"asset.xml";
        archive = WireArchive(request);
        request.onOperationComplete = [this](CTransaction::COperation* op, const CStatus&) {
            std::lock_guard<std::mutex> g(lock);
            completed.push_back(op);
            changed.notify_all();
            return CStatus();
        };
        transaction = std::make_unique<CVantoryTransaction>(&request);
        CConnectionParams p;
        p.Protocol = L"ftp";
        p.Server = serverName;
        p.Port = server->PortText();
        p.User = W(server->User());
        p.Password = W(server->Password());
        transaction->SetConfiguredParams(p);
    }
    ~VantoryWorld()
    {
        if (testing::Test::HasFailure() && m_ownServer)
        {
            for (const std::wstring& l : request.TraceLines())
                std::fprintf(stderr, "trace: %s\n", N(l).c_str());
            std::fprintf(stderr, "server log:\n%s\n", server->Log().c_str());
        }
        transaction.reset();
    }

    // A request object for a server folder and name, archived under \Vault.
    CFileObject& AddObject(const std::wstring& serverFolder, const std::wstring& name, bool asset = false)
    {
        request.FileObjects.emplace_back(search, L"\\Vault", L"");
        CFileObject& object = request.FileObjects.back();
        EXPECT_TRUE(object.AddServerPath(serverFolder, name, asset).IsOK());
        return object;
    }

    std::vector<CVantoryOperation*> Operations()
    {
        std::vector<CVantoryOperation*> ops;
        for (CTransaction::COperation* op : request.Operations())
            ops.push_back(dynamic_cast<CVantoryOperation*>(op));
        return ops;
    }

    // Seals, then runs every registered operation to its end as the engine does (Complete, then
    // the completion work, and again while it redispatches); the request's failure, or success.
    // between runs after each file's transfer, before its completion work (the last one's commits).
    CStatus Run(const std::function<void()>& between = {})
    {
        CStatus sealed = transaction->Seal();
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
            size_t redispatched = request.CountCalls("RedispatchOperation", op);
            CStatus started = op->StartProcessing();
            if (!started.IsOK())
            {
                op->CompleteProcessing(started).Ignored();
                continue;
            }
            {
                std::unique_lock<std::mutex> g(lock);
                if (!changed.wait_for(g, std::chrono::seconds(120), [&] { return !completed.empty(); }))
                    return CErrorGenMessage("Test", __LINE__)(0xC0000BBDu, L"no completion");
                EXPECT_EQ(completed.front(), op);
                completed.pop_front();
            }
            op->Complete().Ignored();
            if (between)
                between();
            op->CompleteProcessing().Ignored();
            // Redispatched: the engine stops it (it is no longer running) and starts it again.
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

    // The file in the archive below \Vault.
    std::string ArchivedPath(const std::string& inner) { return sim.PosixPath(E, "Vault/" + inner); }
    void Archive(const std::string& inner, const std::string& bytes) { WriteWholeFile(ArchivedPath(inner), bytes); }
    std::vector<std::string> Sent(const std::vector<std::string>& verbs) { return Commands(server->Transcript(), verbs); }

    FtpServer* server;
    ArchiveSimHarness& sim;
    FakeRequest request;
    CWFSearchAPI search;
    std::shared_ptr<void> archive;
    std::unique_ptr<CVantoryTransaction> transaction;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<CTransaction::COperation*> completed;
};

// ---- classification

TEST(VantoryClassify, KindsByTheTextAfterTheLastDot)
{
    struct Case
    {
        const wchar_t* name;
        int kind;
    } cases[] = {
        {L"c1.header", 1}, {L"c1.HEADER", 0}, {L"a.b.ft", 2}, {L"header", 1}, {L"std.", 0},
        {L"c1.info", 3},   {L"c1.std", 4},    {L"c1.mss", 5}, {L"c1", 0},     {L".ft", 2},
        {L"c1.ft.bak", 0}, {L"", 0},
    };
    CPinnacleFileAnalyser analyser;
    for (const Case& c : cases)
        EXPECT_EQ(analyser.Classify(c.name), c.kind) << N(c.name);
}

// ---- configuration

TEST(VantoryConfiguration, ExtensionsTrimmedInDocumentOrderAfterTheFTPKeys)
{
    FakeRequest request;
    struct Case
    {
        const char* element;
        std::vector<std::wstring> extensions;
        bool ok;
    } cases[] = {
        {"<Server><Server>h</Server><FileExtension> .gxf </FileExtension><FileExtension>\n.mxf\t</FileExtension>"
         "<FileExtension>  </FileExtension></Server>",
         {L".gxf", L".mxf", L""},
         true},
        {"<Server><Server>h</Server></Server>", {}, true},
        // A failing FTP key leaves the plug-in's own keys unread.
        {"<Server><Passive>maybe</Passive><FileExtension>.mxf</FileExtension></Server>", {}, false},
    };
    for (const Case& c : cases)
    {
        CXMLDocument document("Configuration");
        ASSERT_TRUE(document.LoadXML(W(std::string("<Configuration>") + c.element + "</Configuration>")).IsOK())
            << c.element;
        CXMLNode* server = nullptr;
        DWORD count = 0;
        ASSERT_TRUE(document.CountNodes(count).IsOK());
        for (DWORD i = 0; i < count && !server; ++i)
        {
            CXMLNode* node = nullptr;
            std::wstring name;
            if (document.EnumerateNode(i, node).IsOK() && node->GetName(name).IsOK() && name == L"Server")
                server = node;
        }
        ASSERT_NE(server, nullptr);
        CVantoryTransaction transaction(&request);
        CStatus status = transaction.Initialise(*server);
        EXPECT_EQ(status.IsOK(), c.ok) << c.element << ": " << Message(status);
        EXPECT_EQ(transaction.FileExtension, c.extensions) << c.element;
    }
}

// ---- restore pre-processing

TEST(VantoryRestore, ClipSetsAndOtherFiles)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> files;     // archived under the object's folder
        std::vector<std::wstring> set;      // the one operation's files; empty: no set
        std::wstring other;                 // the single file's operation
        DWORD event;                        // a failure instead
        const wchar_t* named = L"c1";       // its first insert
    } cases[] = {
        {"three kinds", {"c1.header", "c1.ft", "c1.std"}, {L"c1.header", L"c1.ft", L"c1.std"}, L"", 0},
        {"kind order",
         {"c1.mss", "c1.std", "c1.info", "c1.ft", "c1.header"},
         {L"c1.header", L"c1.ft", L"c1.info", L"c1.std", L"c1.mss"},
         L"",
         0},
        {"no std nor mss", {"c1.header", "c1.ft", "notes.txt"}, {}, L"notes.txt", 0},
        {"shortest std", {"c1.header", "c1.ft", "clip1.std", "c1.std"}, {L"c1.header", L"c1.ft", L"c1.std"}, L"", 0},
        {"incomplete set only", {"c1.header", "c1.ft"}, {}, L"", 0xC0001779},
        {"metadata only", {"asset.xml"}, {}, L"", 0xC0001779},
        {"metadata is never the other file", {"notes.txt", "asset.xml"}, {}, L"notes.txt", 0},
        // An archive that has not ended (or was cut and not yet cleaned up) leaves working names:
        // neither they nor what lies beside them go out.
        {"a set file still under its working name", {"c1.header", "c1.ft", "c1.std", "c1.mss.tmp"}, {}, L"",
         0xC0001797, L"c1.mss.tmp"},
        {"a set missing a kind that is still being written", {"c1.header", "c1.ft", "c1.std.tmp"}, {}, L"", 0xC0001797,
         L"c1.std.tmp"},
        {"the only other file under its working name", {"notes.txt.tmp"}, {}, L"", 0xC0001797, L"notes.txt.tmp"},
        {"an other file beside a working name", {"notes.txt", "sub/more.txt.TMP"}, {}, L"", 0xC0001797,
         L"sub\\more.txt.TMP"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VantoryWorld world;
        world.AddObject(L"clips", L"c1", true);
        ULONGLONG total = 0;
        for (size_t i = 0; i < c.files.size(); ++i)
        {
            std::string bytes = PatternBytes(100 + 37 * i, static_cast<unsigned>(i + 1));
            world.Archive("c1/" + c.files[i], bytes);
            if (std::find(c.set.begin(), c.set.end(), W(c.files[i])) != c.set.end() || W(c.files[i]) == c.other)
                total += bytes.size();
        }
        CStatus status = world.transaction->PreProcessRestore();
        if (c.event)
        {
            ASSERT_FALSE(status.IsOK());
            EXPECT_EQ(status.ErrorEvent(), c.event) << Message(status);
            EXPECT_STREQ(status.ErrorModule(), "Vantory");
            EXPECT_EQ(Param(status, 0), c.named);
            EXPECT_TRUE(world.Operations().empty());
            EXPECT_TRUE(world.Sent({"NLST", "MLST", "DELE"}).empty());
            continue;
        }
        ASSERT_TRUE(status.IsOK()) << Message(status);
        auto ops = world.Operations();
        ASSERT_EQ(ops.size(), 1u);
        CVantoryOperation* op = ops[0];
        EXPECT_EQ(op->GetOpType(), OpType::Restore);
        EXPECT_EQ(op->GetTemporaryPath(), L"");
        EXPECT_EQ(op->GetVolume(), 0u);
        std::vector<std::wstring> listed;
        for (const auto& f : op->GetClipFiles())
            listed.push_back(f.name);
        EXPECT_EQ(listed, c.set);
        std::wstring first = c.set.empty() ? c.other : c.set.front();
        EXPECT_EQ(op->GetFileName(), first);
        EXPECT_EQ(op->GetRemotePath(), (c.set.empty() ? L"clips/" : L"clips/c1/") + first);
        EXPECT_EQ(op->GetLocalPath(), world.sim.LongRoot(E) + L"\\Vault\\c1\\" + first);
        EXPECT_EQ(world.transaction->TotalFiles.load(), c.set.empty() ? 1u : c.set.size());
        EXPECT_EQ(world.transaction->TotalBytes.load(), total);
        // Only a login reaches the server while the job is built: its names are claimed on the
        // address it reached.
        EXPECT_TRUE(world.Sent({"NLST", "MLST", "DELE", "STOR", "CWD", "MKD"}).empty());
    }
}

TEST(VantoryRestore, ARefusedOperationIsDeletedByItsTransaction)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> files;
    } cases[] = {{"clip set", {"c1.header", "c1.ft", "c1.mss"}}, {"single file", {"c1.txt"}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VantoryWorld world;
        world.AddObject(L"clips", L"c1", true);
        for (const std::string& name : c.files)
            world.Archive("c1/" + name, name);
        world.request.addOperationResult = FakeFailure(0x0BB9);
        CStatus status = world.transaction->PreProcessRestore();
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(status.ErrorCode(), 0x0BB9u) << Message(status);
        EXPECT_EQ(world.request.CountCalls("AddOperation"), 1u);
        EXPECT_TRUE(world.Operations().empty());
        EXPECT_EQ(world.transaction->TotalFiles.load(), 0u);
        // The transaction then goes with nothing deleted twice.
    }
}

TEST(VantoryRestore, TwoSetsWithEqualNamesKeepTheirOwnListsAndFolders)
{
    VantoryWorld world;
    world.AddObject(L"clips/a", L"c1", true);
    world.request.FileObjects.emplace_back(world.search, L"\\Vault2", L"");
    ASSERT_TRUE(world.request.FileObjects.back().AddServerPath(L"clips/b", L"c1", true).IsOK());
    for (const char* name : {"c1.header", "c1.ft", "c1.std"})
    {
        world.Archive(std::string("c1/") + name, "a-" + std::string(name));
        WriteWholeFile(world.sim.PosixPath(E, std::string("Vault2/c1/") + name), "b-" + std::string(name));
    }
    ASSERT_TRUE(world.transaction->PreProcessRestore().IsOK());
    auto ops = world.Operations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_NE(&ops[0]->GetClipFiles(), &ops[1]->GetClipFiles());
    EXPECT_EQ(ops[0]->GetClipFiles().size(), 3u);
    EXPECT_EQ(ops[1]->GetClipFiles().size(), 3u);
    EXPECT_EQ(ops[0]->GetRemotePath(), L"clips/a/c1/c1.header");
    EXPECT_EQ(ops[1]->GetRemotePath(), L"clips/b/c1/c1.header");
    EXPECT_EQ(ops[0]->GetLocalPath(), world.sim.LongRoot(E) + L"\\Vault\\c1\\c1.header");
    EXPECT_EQ(ops[1]->GetLocalPath(), world.sim.LongRoot(E) + L"\\Vault2\\c1\\c1.header");
    EXPECT_EQ(world.transaction->TotalFiles.load(), 6u);

    WriteWholeFile(world.server->Path("clips/a/.keep"), "");
    ASSERT_TRUE(world.Run().IsOK());
    for (const char* name : {"c1.header", "c1.ft", "c1.std"})
    {
        EXPECT_EQ(ReadWholeFile(world.server->Path(std::string("clips/a/c1/") + name)), "a-" + std::string(name));
        EXPECT_EQ(ReadWholeFile(world.server->Path(std::string("clips/b/c1/") + name)), "b-" + std::string(name));
    }
    EXPECT_EQ(world.request.CountCalls("RedispatchOperation"), 4u);
}

TEST(VantoryRestore, ClipSetGoesOutOnOneConnectionFolderByFolder)
{
    VantoryWorld world;
    world.AddObject(L"clips", L"c1", true);
    std::vector<std::string> names = {"c1.header", "c1.ft", "c1.std"};
    for (size_t i = 0; i < names.size(); ++i)
        world.Archive("c1/" + names[i], PatternBytes(5000 + 1000 * i, static_cast<unsigned>(i + 3)));
    WriteWholeFile(world.server->Path("clips/.keep"), "");
    // The login that claimed the set's names while the job was built is the one that writes it.
    world.server->ClearTranscript();
    ASSERT_TRUE(world.transaction->PreProcessRestore().IsOK());
    CStatus result = world.Run();
    ASSERT_TRUE(result.IsOK()) << Message(result);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(ReadWholeFile(world.server->Path("clips/c1/" + names[i])),
                  PatternBytes(5000 + 1000 * i, static_cast<unsigned>(i + 3)));
    std::vector<std::string> expected = {"USER " + world.server->User(),
                                         "CWD /",
                                         "CWD clips",
                                         "CWD c1",
                                         "MKD c1",
                                         "CWD c1",
                                         "STOR c1.header",
                                         "STOR c1.ft",
                                         "STOR c1.std",
                                         "QUIT"};
    EXPECT_EQ(world.Sent({"USER", "CWD", "MKD", "STOR", "DELE", "RNFR", "QUIT"}), expected);
    EXPECT_EQ(world.transaction->FilesProcessed.load(), 3u);
}

TEST(VantoryRestore, AFailedFileRollsTheWholeSetBack)
{
    VantoryWorld world(VantoryServer({"STOR c1.std=550 Refused."}));
    world.AddObject(L"clips", L"c1", true);
    for (const char* name : {"c1.header", "c1.ft", "c1.std"})
        world.Archive(std::string("c1/") + name, PatternBytes(3000));
    WriteWholeFile(world.server->Path("clips/.keep"), "");
    ASSERT_TRUE(world.transaction->PreProcessRestore().IsOK());
    CStatus result = world.Run();
    ASSERT_FALSE(result.IsOK());
    for (const char* name : {"c1.header", "c1.ft", "c1.std"})
        EXPECT_FALSE(FileExists(world.server->Path(std::string("clips/c1/") + name))) << name;
    // The refused file was never the job's: nothing of it is deleted.
    auto deletes = world.Sent({"DELE"});
    EXPECT_EQ(deletes, (std::vector<std::string>{"DELE c1.header", "DELE c1.ft"}));
}

// A clip set restored over an old one, one of whose files fails: the rollback deletes only the
// files the server began to write for the job (it answered their STOR with 150), and every other
// file of the old set stays as it was, the one whose STOR was refused too. A Vantory server
// can't rename, so a file the job did write has lost its old bytes either way.
TEST(VantoryRestore, AFailedSetDeletesOnlyTheFilesTheServerBeganToWrite)
{
    const std::vector<std::string> names = {"c1.header", "c1.ft", "c1.info", "c1.std"};
    struct Case
    {
        const char* what;
        std::vector<std::string> replies;
        std::string cutShort;  // an archived file made shorter once the job is built
        size_t written;        // the set's first files that the server began to write
    } cases[] = {
        {"first store refused", {"STOR c1.header=550 Refused."}, "", 0},
        {"second store refused", {"STOR c1.ft=550 Refused."}, "", 1},
        {"third store refused, no folder retry", {"STOR c1.info=452 Insufficient storage."}, "", 2},
        {"last store refused", {"STOR c1.std=553 Refused."}, "", 3},
        {"second store taken, then cut short", {}, "c1.ft", 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VantoryWorld world(VantoryServer(c.replies));
        world.AddObject(L"clips", L"c1", true);
        for (size_t i = 0; i < names.size(); ++i)
        {
            world.Archive("c1/" + names[i], PatternBytes(4000 + 100 * i, static_cast<unsigned>(i + 1)));
            WriteWholeFile(world.server->Path("clips/c1/" + names[i]), "old " + names[i]);
        }
        ASSERT_TRUE(world.transaction->PreProcessRestore().IsOK());
        if (!c.cutShort.empty())
            world.Archive("c1/" + c.cutShort, "short");
        world.server->ClearTranscript();
        CStatus result = world.Run();
        ASSERT_FALSE(result.IsOK());
        std::vector<std::string> deleted;
        for (size_t i = 0; i < names.size(); ++i)
        {
            const std::string path = world.server->Path("clips/c1/" + names[i]);
            if (i < c.written)
            {
                EXPECT_FALSE(FileExists(path)) << names[i];
                deleted.push_back("DELE " + names[i]);
            }
            else
            {
                EXPECT_EQ(FileExists(path) ? ReadWholeFile(path) : "no file", "old " + names[i]) << names[i];
            }
        }
        EXPECT_EQ(world.Sent({"DELE"}), deleted);
    }
}

TEST(VantoryRestore, SingleFileReplacesTheOldCopyOnlyRightBeforeItsStore)
{
    VantoryWorld world;
    world.AddObject(L"restored", L"clip7.mxf");
    world.Archive("clip7.mxf/clip7.mxf", "new bytes");
    WriteWholeFile(world.server->Path("restored/clip7.mxf"), "old bytes");
    ASSERT_TRUE(world.transaction->PreProcessRestore().IsOK());
    // Built, not run: the server's file is still there.
    EXPECT_EQ(ReadWholeFile(world.server->Path("restored/clip7.mxf")), "old bytes");
    EXPECT_TRUE(world.Sent({"NLST", "MLST", "DELE"}).empty());
    world.server->ClearTranscript();
    CStatus result = world.Run();
    ASSERT_TRUE(result.IsOK()) << Message(result);
    EXPECT_EQ(ReadWholeFile(world.server->Path("restored/clip7.mxf")), "new bytes");
    EXPECT_EQ(world.Sent({"MLST", "DELE", "STOR"}),
              (std::vector<std::string>{"MLST clip7.mxf", "DELE clip7.mxf", "STOR clip7.mxf"}));
}

TEST(VantoryRestore, AFailingLaterObjectLeavesTheServerUntouched)
{
    VantoryWorld world;
    world.AddObject(L"restored", L"one.mxf");
    world.Archive("one.mxf/one.mxf", "new bytes");
    world.AddObject(L"restored", L"missing");
    WriteWholeFile(world.server->Path("restored/one.mxf"), "old bytes");
    CStatus status = world.transaction->PreProcessRestore();
    ASSERT_FALSE(status.IsOK());
    EXPECT_EQ(world.Operations().size(), 1u);
    world.transaction->Abort(status).Ignored();
    world.transaction->Seal().Ignored();
    EXPECT_EQ(ReadWholeFile(world.server->Path("restored/one.mxf")), "old bytes");
    EXPECT_TRUE(world.Sent({"NLST", "MLST", "DELE", "STOR"}).empty());
}

// ---- two jobs on one server file

// The commands the server received from the nth on whose verb is one of verbs.
std::vector<std::string> SentSince(VantoryWorld& world, size_t from, const std::vector<std::string>& verbs)
{
    std::vector<std::string> transcript = world.server->Transcript();
    const size_t skipped = std::min(from, transcript.size());
    transcript.erase(transcript.begin(), transcript.begin() + static_cast<std::ptrdiff_t>(skipped));
    return Commands(transcript, verbs);
}

// Two jobs restore one clip set at once, the second naming the server as the first does or
// otherwise. A Vantory server can't rename, so each job writes the set's final names themselves:
// the second is refused at once with 0xC0001785 naming the set's first file, while the first is
// built, while it writes its files and until its commit or its rollback is over, and it changes
// nothing on the server meanwhile. Then it restores the set whole, and nothing of the first one
// (its rollback included) touches the second's files.
TEST(VantoryClaims, TwoRestoresOfOneSetNeverWriteItAtOnce)
{
    const std::vector<std::string> names = {"c1.header", "c1.ft", "c1.std"};
    struct Case
    {
        const char* what;
        std::wstring second;              // the server as the second job names it
        std::vector<std::string> replies;  // the server's
        bool firstFails;                   // its last STOR refused: the first job rolls back
    } cases[] = {
        {"the same spelling", L"127.0.0.1", {}, false},
        {"the host's name", L"localhost", {}, false},
        {"the name in capitals", L"LOCALHOST", {}, false},
        {"the host's name, the first job rolled back", L"localhost", {"[1]STOR c1.std=452 Insufficient storage."},
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VantoryWorld first(VantoryServer(c.replies));
        first.AddObject(L"clips", L"c1", true);
        for (const std::string& name : names)
        {
            first.Archive("c1/" + name, "first " + name);
            WriteWholeFile(first.server->Path("clips/c1/" + name), "old " + name);
        }
        ASSERT_TRUE(first.transaction->PreProcessRestore().IsOK());

        VantoryWorld second(first, c.second);
        second.request.FileObjects.emplace_back(second.search, L"\\Vault2", L"");
        ASSERT_TRUE(second.request.FileObjects.back().AddServerPath(L"clips", L"c1", true).IsOK());
        for (const std::string& name : names)
            WriteWholeFile(second.sim.PosixPath(E, "Vault2/c1/" + name), "second " + name);
        size_t refusals = 0;
        auto refused = [&](const char* when) {
            SCOPED_TRACE(when);
            const size_t seen = first.server->Transcript().size();
            const CStatus status = second.transaction->PreProcessRestore();
            EXPECT_EQ(status.ErrorEvent(), EVT_SERVER_FILE_IN_USE) << Message(status);
            EXPECT_EQ(Param(status, 0), L"clips/c1/c1.header");
            EXPECT_TRUE(second.Operations().empty());
            EXPECT_TRUE(SentSince(first, seen, {"CWD", "MKD", "STOR", "DELE"}).empty());
            ++refusals;
        };
        refused("while the first is built");
        const CStatus result = first.Run([&] { refused("while the first writes its set"); });
        EXPECT_GE(refusals, 2u) << "never tried while the first wrote its set";
        for (size_t i = 0; i < names.size(); ++i)
        {
            const std::string path = first.server->Path("clips/c1/" + names[i]);
            // A rollback deletes what the first job wrote; the refused last file keeps its old bytes.
            const std::string expected = !c.firstFails           ? "first " + names[i]
                                         : i + 1 < names.size() ? "no file"
                                                                : "old " + names[i];
            EXPECT_EQ(FileExists(path) ? ReadWholeFile(path) : "no file", expected) << names[i];
        }
        EXPECT_EQ(result.IsOK(), !c.firstFails) << Message(result);

        // The first job's commit or rollback is over; its transaction is still there.
        const CStatus added = second.transaction->PreProcessRestore();
        ASSERT_TRUE(added.IsOK()) << Message(added);
        const CStatus written = second.Run();
        ASSERT_TRUE(written.IsOK()) << Message(written);
        first.transaction.reset();
        for (const std::string& name : names)
            EXPECT_EQ(ReadWholeFile(first.server->Path("clips/c1/" + name)), "second " + name) << name;
    }
}

// A job of its own on a world's server and archive that writes or deletes one server file, in
// one of the ways a job does so, naming the server as given.
class ServerFileJob
{
public:
    enum Kind
    {
        FtpRestore,      // the FTP family's restore
        FtpMove,         // an FTP move, which deletes its source
        VantoryRestore,  // a Vantory restore of a single file, under its final name
        VantoryMove,     // a Vantory move, which deletes the clip's base name
    };

    ServerFileJob(VantoryWorld& world, Kind kind, const std::wstring& server) : m_world(world), m_kind(kind)
    {
        request.archiveRoot = world.sim.LongRoot(E);
        request.assetMetadataFile = L"asset.xml";
        archive = WireArchive(request);
        if (kind == VantoryRestore || kind == VantoryMove)
            transaction = std::make_unique<CVantoryTransaction>(&request);
        else
            transaction = std::make_unique<CFTPTransaction>(&request);
        CConnectionParams p = world.transaction->GetConfiguredParams();
        p.Server = server;
        transaction->SetConfiguredParams(p);
        transaction->Temp = L"temp";
    }

    // The job for the server file at path ("folder/name"), archived under \<folder of the archive>.
    CStatus Build(const std::string& path, const std::string& archived, const std::string& bytes)
    {
        const size_t slash = path.rfind('/');
        const std::string leaf = path.substr(slash + 1);
        const std::wstring folder = W(path.substr(0, slash)), name = W(leaf), remote = W(path);
        const std::wstring archivePath = L"\\" + W(archived);
        const CConnectionParams server;  // the transaction's own
        switch (m_kind)
        {
        case FtpRestore:
            WriteWholeFile(m_world.sim.PosixPath(E, archived + "/" + leaf), bytes);
            return transaction->AddRestoreOperation(server, remote, archivePath, L"", name.c_str(), false);
        case FtpMove:
            return transaction->AddArchiveOperation(server, remote, archivePath, L"", name.c_str(), nullptr, nullptr,
                                                    true, false);
        case VantoryRestore:
            WriteWholeFile(m_world.sim.PosixPath(E, archived + "/" + leaf + "/" + leaf), bytes);
            AddObject(archivePath, folder, name);
            return Vantory().PreProcessRestore();
        case VantoryMove:
            // The clip "<name>.mxf" is read, and deleted, by its base name.
            AddObject(archivePath, folder, name + L".mxf");
            return Vantory().PreProcessArchive(true);
        }
        return CStatus();
    }

    bool Writes() const { return m_kind == FtpRestore || m_kind == VantoryRestore; }

    FakeRequest request;
    CWFSearchAPI search;
    std::shared_ptr<void> archive;
    std::unique_ptr<CFTPTransaction> transaction;
    OperationRunner runner{request};

private:
    void AddObject(const std::wstring& archivePath, const std::wstring& folder, const std::wstring& name)
    {
        request.FileObjects.emplace_back(search, archivePath, L"");
        EXPECT_TRUE(request.FileObjects.back().AddServerPath(folder, name, false).IsOK());
    }
    CVantoryTransaction& Vantory() { return static_cast<CVantoryTransaction&>(*transaction); }

    VantoryWorld& m_world;
    const Kind m_kind;
};

// Every way a job writes or deletes a server file claims it: a move's source (deleted at its
// commit), a Vantory restore of a single file (written under its final name) and a Vantory move,
// beside the FTP restore. While one job holds the file, a second one naming the server otherwise
// is refused at once with 0xC0001785 naming it, and sends nothing that changes the server; once
// the first job's commit is over, the second is built and does its work.
TEST(VantoryClaims, EveryWriterOfAServerFileClaimsIt)
{
    using Kind = ServerFileJob::Kind;
    struct Case
    {
        const char* what;
        Kind first;
        std::wstring firstServer;
        Kind second;
        std::wstring secondServer;
        std::string path;
    } cases[] = {
        {"a restore, then a move of its file", Kind::FtpRestore, L"127.0.0.1", Kind::FtpMove, L"localhost",
         "clips/a.mxf"},
        {"a move, then a restore over its source", Kind::FtpMove, L"127.0.0.1", Kind::FtpRestore, L"LOCALHOST",
         "clips/a.mxf"},
        {"two moves of one file", Kind::FtpMove, L"localhost", Kind::FtpMove, L"127.0.0.1", "clips/a.mxf"},
        {"a Vantory file restore, then an FTP restore", Kind::VantoryRestore, L"127.0.0.1", Kind::FtpRestore,
         L"localhost", "clips/a.mxf"},
        {"an FTP restore, then a Vantory file restore", Kind::FtpRestore, L"localhost", Kind::VantoryRestore,
         L"127.0.0.1", "clips/a.mxf"},
        {"a Vantory move, then a restore over the name it deletes", Kind::VantoryMove, L"127.0.0.1", Kind::FtpRestore,
         L"localhost", "clips/a"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VantoryWorld world;
        const std::string onServer = world.server->Path(c.path);
        WriteWholeFile(onServer, "old");
        WriteWholeFile(onServer + ".mxf", "old clip");  // what a Vantory move probes
        ServerFileJob first(world, c.first, c.firstServer);
        const CStatus built = first.Build(c.path, "First", "first");
        ASSERT_TRUE(built.IsOK()) << Message(built);

        ServerFileJob second(world, c.second, c.secondServer);
        const size_t seen = world.server->Transcript().size();
        const CStatus refused = second.Build(c.path, "Second", "second");
        EXPECT_EQ(refused.ErrorEvent(), EVT_SERVER_FILE_IN_USE) << Message(refused);
        EXPECT_EQ(Param(refused, 0), W(c.path));
        EXPECT_TRUE(second.request.Operations().empty());
        EXPECT_TRUE(SentSince(world, seen, {"STOR", "DELE", "RNFR", "MKD"}).empty());
        if (!refused.IsOK())
            second.request.FileObjects.clear();  // built again below

        const CStatus firstDone = first.runner.Run(*first.transaction);
        ASSERT_TRUE(firstDone.IsOK()) << Message(firstDone);
        EXPECT_EQ(FileExists(onServer) ? ReadWholeFile(onServer) : "no file", first.Writes() ? "first" : "no file");
        if (!FileExists(onServer))
            WriteWholeFile(onServer, "again");
        // The first job's commit is over; its transaction is still there.
        const CStatus added = second.Build(c.path, "Second", "second");
        ASSERT_TRUE(added.IsOK()) << Message(added);
        const CStatus secondDone = second.runner.Run(*second.transaction);
        ASSERT_TRUE(secondDone.IsOK()) << Message(secondDone);
        EXPECT_EQ(FileExists(onServer) ? ReadWholeFile(onServer) : "no file", second.Writes() ? "second" : "no file");
    }
}

// ---- archive probing

TEST(VantoryArchive, CandidatesProbedInOrderAndTheBaseNameRead)
{
    struct Case
    {
        const char* what;
        std::wstring folder, name;
        std::vector<std::wstring> extensions;
        std::vector<std::string> onServer;
        std::vector<std::string> probes;  // existence queries (MLST), in order
        std::string read;                 // RETR argument
        std::string cwd;                  // the folder reached before it ("" for the root)
        std::string readFrom;             // server file whose bytes are archived
        std::string archivedAs;           // below the object's archive folder
    } cases[] = {
        {"extension list", L"", L"clip7", {L".gxf", L".mxf"}, {"clip7", "clip7.mxf"},
         {"clip7.gxf", "clip7.mxf"}, "clip7", "", "clip7", "clip7/clip7.mxf"},
        {"own extension", L"clips", L"clip7.mxf", {L".gxf"}, {"clips/clip7", "clips/clip7.mxf"},
         {"clips/clip7.mxf"}, "clip7", "clips", "clips/clip7", "clip7.mxf/clips/clip7.mxf"},
        {"folder names the format", L"mxf", L"clip7", {L".gxf"}, {"clip7", "clip7.mxf"},
         {"clip7.mxf"}, "clip7", "", "clip7", "clip7/clip7.mxf"},
        {"dotted folder is no extension", L"v1.0", L"clip7", {L".mxf"}, {"clip7", "clip7.mxf", "v1.0/clip7"},
         {"clip7.v1.0", "clip7.mxf"}, "clip7", "", "clip7", "clip7/clip7.mxf"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VantoryWorld world;
        world.transaction->FileExtension = c.extensions;
        for (size_t i = 0; i < c.onServer.size(); ++i)
            WriteWholeFile(world.server->Path(c.onServer[i]), PatternBytes(4000 + 100 * i, static_cast<unsigned>(i + 1)));
        world.AddObject(c.folder, c.name);
        CStatus status = world.transaction->PreProcessArchive(false);
        ASSERT_TRUE(status.IsOK()) << Message(status);
        std::vector<std::string> probes;
        for (const std::string& line : world.Sent({"MLST"}))
            probes.push_back(line.substr(5));
        // The candidates, then the size query of the name read.
        std::vector<std::string> expectedProbes = c.probes;
        expectedProbes.push_back((c.cwd.empty() ? "" : c.cwd + "/") + c.read);
        EXPECT_EQ(probes, expectedProbes);
        ASSERT_EQ(world.Operations().size(), 1u);
        EXPECT_EQ(world.transaction->TotalFiles.load(), 1u);
        world.server->ClearTranscript();
        CStatus result = world.Run();
        ASSERT_TRUE(result.IsOK()) << Message(result);
        std::vector<std::string> expected = {"CWD /"};
        if (!c.cwd.empty())
            expected.push_back("CWD " + c.cwd);
        expected.push_back("RETR " + c.read);
        EXPECT_EQ(world.Sent({"CWD", "MKD", "RETR"}), expected);
        EXPECT_EQ(ReadWholeFile(world.ArchivedPath(c.archivedAs)), ReadWholeFile(world.server->Path(c.readFrom)));
    }
}

TEST(VantoryArchive, BadInputFailsBeforeAnythingIsArchived)
{
    struct Case
    {
        const char* what;
        std::wstring name;
        std::wstring remoteName;  // set directly, past the request's own checks
        std::vector<std::wstring> extensions;
        DWORD event;
        DWORD code;
        std::wstring param;
        bool probes;
    } cases[] = {
        {"no candidate exists", L"clip9", L"", {L".gxf"}, 0xC0002AF9, 0, L"clip9", true},
        {"no candidate at all", L"clip9", L"", {}, 0xC0002AF9, 0, L"clip9", false},
        {"a name in the metadata file's place", L"Asset.xml", L"", {}, 0xC0001782, 0, L"Asset.xml", false},
        {"a server path climbing out", L"x.mxf", L"x/../../x.mxf", {}, 0xC0000BC1, 87, L"", false},
        {"climbing name", L"x.mxf", L"../up/x.mxf", {}, 0xC0000BC1, 87, L"", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VantoryWorld world;
        world.transaction->FileExtension = c.extensions;
        WriteWholeFile(world.server->Path("up/x.mxf"), "x");
        CFileObject& object = world.AddObject(L"", c.name);
        if (!c.remoteName.empty())
            object.SetRemoteName(c.remoteName);
        CStatus status = world.transaction->PreProcessArchive(true);
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(status.ErrorEvent(), c.event) << Message(status);
        if (c.code)
        {
            EXPECT_EQ(status.ErrorCode(), c.code);
        }
        if (!c.param.empty())
        {
            EXPECT_EQ(Param(status, 0), c.param);
        }
        EXPECT_EQ(world.Sent({"NLST", "MLST"}).empty(), !c.probes);
        EXPECT_TRUE(world.Sent({"RETR", "LIST", "DELE"}).empty());
        EXPECT_TRUE(world.Operations().empty());
        EXPECT_EQ(world.transaction->TotalFiles.load(), 0u);
    }
}

// ---- the operation

class VantoryOperationTest : public ::testing::Test
{
protected:
    // An operation of the transaction with the transaction's settings, connected.
    std::unique_ptr<CVantoryOperation> Connected(VantoryWorld& world, LONG type = OpType::Restore)
    {
        auto op = std::make_unique<CVantoryOperation>(world.transaction.get(), type, L"c1.ft", L"a/b/c1.ft", L"",
                                                      world.sim.LongPath(E, "Vault/c1.ft").c_str(), 0);
        EXPECT_TRUE(op->CFTPClient::Initialise(static_cast<const CFTPClient&>(*world.transaction)).IsOK());
        CStatus connected = op->Connect(op->GetEffectiveParams());
        EXPECT_TRUE(connected.IsOK()) << Message(connected);
        return op;
    }
};

TEST_F(VantoryOperationTest, ChangeDirectoryFolderByFolder)
{
    struct Step
    {
        bool reconnect;
        const wchar_t* path;
        std::vector<std::string> commands;
        const wchar_t* bare;
        const wchar_t* current;
    } steps[] = {
        {false, L"a/b/c1.ft", {"CWD /", "CWD a", "CWD b", "MKD b", "CWD b"}, L"c1.ft", L"a/b"},
        {false, L"a/b/c1.std", {}, L"c1.std", L"a/b"},
        {false, L"c1.ft", {"CWD /"}, L"c1.ft", L""},
        {false, L"a//b/c1.ft", {"CWD /", "CWD a", "CWD b"}, L"c1.ft", L"a/b"},
        {true, L"a/b/c1.ft", {"CWD /", "CWD a", "CWD b"}, L"c1.ft", L"a/b"},
    };
    VantoryWorld world;
    WriteWholeFile(world.server->Path("a/.keep"), "");
    auto op = Connected(world);
    for (const Step& s : steps)
    {
        SCOPED_TRACE(N(s.path));
        if (s.reconnect)
        {
            ASSERT_TRUE(op->Disconnect().IsOK());
            EXPECT_FALSE(op->IsCurrentDirectoryKnown());
            ASSERT_TRUE(op->Connect(op->GetEffectiveParams()).IsOK());
        }
        world.server->ClearTranscript();
        std::wstring bare;
        CStatus status = op->ChangeDirectory(s.path, bare);
        ASSERT_TRUE(status.IsOK()) << Message(status);
        EXPECT_EQ(world.Sent({"CWD", "MKD"}), s.commands);
        EXPECT_EQ(bare, s.bare);
        EXPECT_EQ(op->GetCurrentDirectory(), s.current);
        EXPECT_TRUE(op->IsCurrentDirectoryKnown());
    }
}

TEST_F(VantoryOperationTest, AConnectionTheServerDroppedForgetsTheFolder)
{
    VantoryWorld world(VantoryServer({"DELE gone.ft=421 Closing."}));
    WriteWholeFile(world.server->Path("a/b/.keep"), "");
    auto op = Connected(world);
    std::wstring bare;
    ASSERT_TRUE(op->ChangeDirectory(L"a/b/c1.ft", bare).IsOK());
    ASSERT_TRUE(op->IsCurrentDirectoryKnown());
    EXPECT_FALSE(op->DeleteFileW(L"a/b/gone.ft").IsOK());
    // The client notices the closed connection on its own thread.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (op->IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(op->IsConnected());
    EXPECT_FALSE(op->IsCurrentDirectoryKnown());
    // A new login, on the same client, starts again from the root.
    world.server->ClearTranscript();
    CStatus connected = op->Connect(op->GetEffectiveParams());
    ASSERT_TRUE(connected.IsOK()) << Message(connected);
    CStatus status = op->ChangeDirectory(L"a/b/c1.ft", bare);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    EXPECT_EQ(world.Sent({"USER", "CWD", "MKD"}),
              (std::vector<std::string>{"USER " + world.server->User(), "CWD /", "CWD a", "CWD b"}));
    EXPECT_EQ(op->GetCurrentDirectory(), L"a/b");
}

TEST_F(VantoryOperationTest, ChangeDirectoryRefusesOtherReplies)
{
    struct Case
    {
        const char* what;
        bool vsftpd;
        std::vector<std::string> replies;
        std::vector<std::string> commands;
        const wchar_t* expected;
        const wchar_t* received;
    } cases[] = {
        {"MKD refused", false, {"MKD b=550 Refused."}, {"CWD /", "CWD a", "CWD b", "MKD b"}, L"257", L"550 Refused."},
        {"not a Vantory server", true, {}, {}, L"200", L"250"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        FtpServer::Options options = VantoryServer(c.replies);
        if (c.vsftpd)
            options.kind = FtpServer::Kind::Vsftpd;
        VantoryWorld world(options);
        if (!c.vsftpd)
            WriteWholeFile(world.server->Path("a/.keep"), "");
        auto op = Connected(world);
        world.server->ClearTranscript();
        std::wstring bare;
        CStatus status = op->ChangeDirectory(L"a/b/c1.ft", bare);
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(status.ErrorEvent(), 0xC0000FA3u) << Message(status);
        EXPECT_EQ(Param(status, 0), c.expected);
        EXPECT_EQ(Param(status, 1).rfind(c.received, 0), 0u) << N(Param(status, 1));
        EXPECT_FALSE(op->IsCurrentDirectoryKnown());
        if (!c.vsftpd)
        {
            EXPECT_EQ(world.Sent({"CWD", "MKD"}), c.commands);
        }
    }
}

TEST_F(VantoryOperationTest, RenameIsRefusedAndARestorePreparesNothing)
{
    VantoryWorld world;
    CVantoryOperation op(world.transaction.get(), OpType::Restore, L"c1.ft", L"a/c1.ft", L"", L"local", 3);
    CStatus renamed = op.RenameFile(L"a/x", L"a/y");
    ASSERT_FALSE(renamed.IsOK());
    EXPECT_EQ(renamed.ErrorEvent(), 0xC0002AF8u);
    EXPECT_STREQ(renamed.ErrorModule(), "Vantory");
    EXPECT_EQ(Param(renamed, 0), L"a/x");
    EXPECT_EQ(Param(renamed, 1), L"a/y");
    EXPECT_TRUE(op.CreatePath(L"a/b/c").IsOK());

    world.server->ClearTranscript();
    EXPECT_TRUE(op.PrepareToCommit().IsOK());
    EXPECT_TRUE(world.server->Transcript().empty());
}

TEST_F(VantoryOperationTest, RedispatchWalksItsOwnListAndStopsAtItsEnd)
{
    VantoryWorld world;
    CVantoryOperation op(world.transaction.get(), OpType::Restore, L"c1.header", L"clips/c1/c1.header", L"",
                         L"\\\\?\\E:\\Vault\\c1\\c1.header", 10);
    EXPECT_FALSE(op.RedispatchRequired());
    op.SetClipFiles({{L"c1.header", 10}, {L"c1.ft", 20}, {L"c1.std", 30}});
    const std::vector<std::pair<std::wstring, ULONGLONG>> next = {{L"c1.ft", 20}, {L"c1.std", 30}};
    for (const auto& [name, size] : next)
    {
        ASSERT_TRUE(op.RedispatchRequired());
        ASSERT_TRUE(op.Redispatch().IsOK());
        EXPECT_EQ(op.GetFileName(), name);
        EXPECT_EQ(op.GetRemotePath(), L"clips/c1/" + name);
        EXPECT_EQ(op.GetLocalPath(), L"\\\\?\\E:\\Vault\\c1\\" + name);
        EXPECT_EQ(op.GetCurrentSize(), size);
    }
    EXPECT_FALSE(op.RedispatchRequired());
    CStatus past = op.Redispatch();
    ASSERT_FALSE(past.IsOK());
    EXPECT_EQ(past.ErrorEvent(), 0xC0000BBDu);
    EXPECT_STREQ(past.ErrorModule(), "Vantory");
    EXPECT_EQ(Param(past, 0), L"Iter == listPinnacleFiles.end()");
    EXPECT_EQ(op.GetFileName(), L"c1.std");
}

TEST_F(VantoryOperationTest, TransferLengthIsCheckedForRestoresOnly)
{
    struct Case
    {
        LONG type;
        bool ok;
    } cases[] = {{OpType::Archive, true}, {OpType::Move, true}, {OpType::Restore, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        VantoryWorld world;
        const std::string bytes = PatternBytes(2000);
        WriteWholeFile(world.server->Path("clip.mxf"), bytes);
        world.Archive("clip/clip.mxf", bytes);
        // Sizes one short of the real file.
        std::wstring local = world.sim.LongPath(E, c.type == OpType::Restore ? "Vault/clip/clip.mxf" : "Vault/in/clip.mxf");
        std::wstring temporary = c.type == OpType::Restore ? L"" : local + L".tmp";
        auto* op = new CVantoryOperation(world.transaction.get(), c.type, L"clip.mxf",
                                         c.type == OpType::Restore ? L"back/clip.mxf" : L"clip.mxf", temporary.c_str(),
                                         local.c_str(), bytes.size() - 1);
        CStatus initialised = c.type == OpType::Restore
                                  ? op->CFTPClient::Initialise(static_cast<const CFTPClient&>(*world.transaction))
                                  : op->Initialise(static_cast<const CFTPClient&>(*world.transaction));
        ASSERT_TRUE(initialised.IsOK()) << Message(initialised);
        ASSERT_TRUE(world.request.AddOperation(false, op).IsOK());
        CStatus result = world.Run();
        if (c.ok)
        {
            EXPECT_TRUE(result.IsOK()) << Message(result);
            EXPECT_EQ(ReadWholeFile(world.sim.PosixPath(E, "Vault/in/clip.mxf")), bytes);
        }
        else
        {
            ASSERT_FALSE(result.IsOK());
            EXPECT_EQ(result.ErrorEvent(), 0xC0000FA5u) << Message(result);
            EXPECT_FALSE(FileExists(world.server->Path("back/clip.mxf")));
        }
    }
}
}  // namespace
