// Archive, Move and Restore: the checks of the archive target, the file hashes handed to the
// file objects, and the server plug-in (the scripted double) that builds the transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "core/CommitJournal.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/execution/ExecTestSupport.h"

namespace fs = std::filesystem;

namespace
{

class ArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.AddArchiveVolume(L'E');
        std::string noMove = TestHome::Get().Path() + "/ScriptedServerNoMove.so";
        std::error_code error;
        if (!fs::is_symlink(noMove, error))
            fs::create_symlink(TestBinFolder() + "ScriptedServerNoMove.so", noMove);
        TestHome::Get().WriteDocument("Haulwicks.xml", "<HaulwickList>"
                                                       "<Haulwick ID=\"Video\" DLL=\"ScriptedServer\"/>"
                                                       "<Haulwick ID=\"NoMove\" DLL=\"ScriptedServerNoMove.dll\"/>"
                                                       "</HaulwickList>");
        server = PluginJournalOf("ScriptedServer.so");
        server->Reset();
    }
    void TearDown() override { server->Reset(); }

    static std::string Request(const std::string& kind, const std::string& attributes, const std::string& body)
    {
        return "<Request><" + kind + " Priority=\"1\" ServerID=\"Video\" ServerPath=\"/m\" " + attributes + ">" +
               body + "</" + kind + "></Request>";
    }
    // The request's own work, run on its own: its status and what it reported as done.
    CStatus Execute(CXMLRequest& request, bool& done)
    {
        done = false;
        return request.ExecuteRequestType(&done);
    }

    ArchiveSimHarness sim;
    PluginJournal* server = nullptr;
};

// ---- the archive target ----------------------------------------------------------------------

struct TargetCase
{
    const char* name;
    std::wstring system;
    std::string kind;
    std::string attributes;
    DWORD event;  // 0: the plug-in's PreProcess runs
    std::wstring parameter;
};

void PrintTo(const TargetCase& c, std::ostream* os)
{
    *os << c.name;
}

class ArchiveTarget : public ArchiveTest, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P(ArchiveTarget, IsCheckedBeforeThePluginLoads)
{
    const TargetCase& c = GetParam();
    FakeSearch search;  // a directory format needs one
    ExecEngine engine(c.system, &search.api);
    auto request = engine.Parse(Request(c.kind, c.attributes, "<FileName>a.mxf</FileName>"));
    bool done = false;
    CStatus status = Execute(*request, done);
    EXPECT_EQ(EventOf(status), c.event) << Describe(status);
    if (c.event)
    {
        EXPECT_EQ(ParamOf(status, 0), c.parameter);
        EXPECT_STREQ(status.ErrorModule(), "Request");
        EXPECT_EQ(server->Count("Initialise"), 0u);
    }
    else
    {
        EXPECT_EQ(server->Count("PreProcess" + c.kind), 1u);
    }
    request->ReleasePlugins();
}

INSTANTIATE_TEST_SUITE_P(
    Archive, ArchiveTarget,
    ::testing::Values(
        TargetCase{"GuidWithoutMetadataFile", L"", "Archive", "ArchivePath=\"News\" ArchiveGUID=\"G1\"", 0xC000177D,
                   L"<none>"},
        TargetCase{"GuidWithMetadataFile", L"AssetMetadataFile=\"Asset.xml\"", "Archive",
                   "ArchivePath=\"News\" ArchiveGUID=\"G1\"", 0, L""},
        TargetCase{"NestedPathWithDirectoryFormat", L"DirectoryFormat=\"UTC:%Y%m%d\"", "Archive",
                   "ArchivePath=\"News/Today\"", 0xC000177F, L"News\\Today"},
        TargetCase{"NoPathWithDirectoryFormat", L"DirectoryFormat=\"%Y\"", "Move", "ArchivePath=\"\"", 0xC000177E,
                   L"<none>"},
        TargetCase{"OneNameWithDirectoryFormat", L"DirectoryFormat=\"%Y\"", "Move", "ArchivePath=\"News\"", 0, L""},
        TargetCase{"NestedPathWithoutDirectoryFormat", L"", "Archive", "ArchivePath=\"News/Today\"", 0, L""},
        // A restore reads from the archive: neither the target nor hashes are its business.
        TargetCase{"RestoreIsNotChecked", L"DirectoryFormat=\"%Y\"", "Restore",
                   "ArchivePath=\"News/Today\" ArchiveGUID=\"G1\"", 0, L""}));

// ---- the formatted directory -------------------------------------------------------------------

std::wstring UtcDate()
{
    time_t now = time(nullptr);
    struct tm parts = {};
    gmtime_r(&now, &parts);
    wchar_t text[16];
    size_t length = wcsftime(text, 16, L"%Y%m%d", &parts);
    return std::wstring(text, length);
}

TEST_F(ArchiveTest, DirectoryNameIsFormattedOnceForTheWholeRequest)
{
    FakeSearch search;
    ExecEngine engine(L"DirectoryFormat=\"UTC:%Y%m%d\"", &search.api);
    std::wstring before = UtcDate();
    auto request = engine.Parse(Request("Archive", "ArchivePath=\"News\"",
                                        "<FileName>a.mxf</FileName><FileName>b.mxf</FileName>"));
    std::wstring after = UtcDate();
    std::wstring name = request->GetDirectoryName();
    EXPECT_TRUE(name == before || name == after) << Narrow(name);
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(request->GetDirectoryName(), name);
    // Every file of the request lies in that one folder.
    for (CFileObject& object : request->FileObjects)
        EXPECT_EQ(object.GetArchivePath().compare(0, 14, L"News\\" + name + L"\\"), 0) << Narrow(object.GetArchivePath());

    // A name longer than 127 characters is no name.
    ExecEngine longer(L"DirectoryFormat=\"" + std::wstring(128, L'x') + L"\"", &search.api);
    CXMLRequest plain(longer.get(), nullptr);
    EXPECT_EQ(plain.GetDirectoryName(), L"");
    ExecEngine fits(L"DirectoryFormat=\"" + std::wstring(127, L'x') + L"\"", &search.api);
    CXMLRequest fitting(fits.get(), nullptr);
    EXPECT_EQ(fitting.GetDirectoryName(), std::wstring(127, L'x'));
}

// ---- hashes ----------------------------------------------------------------------------------

TEST_F(ArchiveTest, HashesReachTheirFiles)
{
    ExecEngine engine;
    std::vector<std::pair<std::wstring, std::wstring>> seen;
    server->hooks["PreProcessArchive"] = [&seen](PluginHookArgs& args) {
        for (const CFileObject& object : args.request->FileObjects)
            seen.emplace_back(object.GetHashAlgorithm(), object.GetHashValue());
    };
    struct HashCase
    {
        std::string body;
        DWORD event;
        std::wstring parameter;
        std::vector<std::pair<std::wstring, std::wstring>> hashes;
    };
    const std::string unnamed = "<FileHash><Algorithm>MD5</Algorithm><Hash>AB12</Hash></FileHash>";
    const std::vector<HashCase> cases = {
        {"<FileName>a.mxf</FileName>" + unnamed, 0, L"", {{L"MD5", L"AB12"}}},
        {"<FileName>a.mxf</FileName><FileName>b.mxf</FileName>" + unnamed, 0xC00003FA, L"a.mxf", {}},
        {"<FileName>a.mxf</FileName><FileName>b.mxf</FileName>"
         "<FileHash FileName=\"b.mxf\" Algorithm=\"SHA1\" Hash=\"B2\"/>"
         "<FileHash FileName=\"a.mxf\" Algorithm=\"MD5\" Hash=\"A1\"/>",
         0, L"", {{L"MD5", L"A1"}, {L"SHA1", L"B2"}}},
        {"<FileName>a.mxf</FileName><FileHash FileName=\"other.mxf\" Algorithm=\"MD5\" Hash=\"A1\"/>", 0xC00003FA,
         L"a.mxf", {}},
        {"<FileName>a.mxf</FileName>", 0, L"", {{L"", L""}}},
    };
    for (const HashCase& c : cases)
    {
        seen.clear();
        auto request = engine.Parse(Request("Archive", "ArchivePath=\"News\"", c.body));
        bool done = false;
        CStatus status = Execute(*request, done);
        EXPECT_EQ(EventOf(status), c.event) << c.body << " " << Describe(status);
        if (c.event)
        {
            EXPECT_EQ(ParamOf(status, 0), c.parameter);
        }
        EXPECT_EQ(seen, c.hashes) << c.body;
        request->ReleasePlugins();
    }
}

// ---- the plug-in's work ----------------------------------------------------------------------

TEST_F(ArchiveTest, PluginFailuresArePassedUp)
{
    ExecEngine engine;
    server->hooks["PreProcessRestore"] = [](PluginHookArgs& args) { *args.status = CErrorNumber::OsError("Plugin", 1, ERROR_NOT_READY); };
    auto restore = engine.Parse(Request("Restore", "ArchivePath=\"News\"", "<FileName>a.mxf</FileName>"));
    bool done = false;
    CStatus status = Execute(*restore, done);
    EXPECT_EQ(status.ErrorCode(), ERROR_NOT_READY);
    EXPECT_FALSE(done);
    restore->ReleasePlugins();

    // A plug-in without PreProcessMove.
    auto move = engine.Parse("<Request><Move Priority=\"1\" ServerID=\"NoMove\" ServerPath=\"/m\" ArchivePath=\"N\">"
                             "<FileName>a.mxf</FileName></Move></Request>");
    status = Execute(*move, done);
    EXPECT_EQ(EventOf(status), 0xC0000BBFu) << Describe(status);
    EXPECT_EQ(ParamOf(status, 0), L"PreProcessMove");
    move->ReleasePlugins();

    // A server that no list item names.
    auto unknown = engine.Parse("<Request><Archive Priority=\"1\" ServerID=\"Nobody\" ServerPath=\"/m\" "
                                "ArchivePath=\"N\"><FileName>a.mxf</FileName></Archive></Request>");
    status = Execute(*unknown, done);
    EXPECT_EQ(EventOf(status), 0xC00007D1u) << Describe(status);

    // Once its plug-ins are released a request binds none again.
    auto released = engine.Parse(Request("Archive", "ArchivePath=\"N\"", "<FileName>a.mxf</FileName>"));
    released->ReleasePlugins();
    status = Execute(*released, done);
    EXPECT_EQ(EventOf(status), 0xC000177Cu) << Describe(status);
}

TEST_F(ArchiveTest, JobEndsWhenItsOperationsCommitOrAtOnceWithoutAny)
{
    std::unique_ptr<TestTransaction> transaction;  // outlives the engine, as a plug-in's would
    ExecEngine engine;
    server->hooks["PreProcessArchive"] = [&transaction](PluginHookArgs& args) {
        transaction = std::make_unique<TestTransaction>(args.request);
        *args.status = args.request->AddOperation(false, new TestOperation(transaction.get(), "a.mxf", {}));
    };
    TheTimeline().Clear();
    auto job = engine.Run(Request("Archive", "ArchivePath=\"News\"", "<FileName>a.mxf</FileName>"));
    Reply reply(Refresh(*job));
    EXPECT_EQ(reply.root, L"Response") << reply.text;
    EXPECT_EQ(reply.Text("State"), L"Complete");
    EXPECT_EQ(TheTimeline().Count("Commit a.mxf"), 1u);

    // A plug-in that registers nothing leaves nothing to wait for: the job is over at once.
    server->hooks.erase("PreProcessArchive");
    auto idle = engine.Run(Request("Move", "ArchivePath=\"News\"", "<FileName>b.mxf</FileName>"));
    Reply done(Refresh(*idle));
    EXPECT_EQ(done.Text("State"), L"Complete") << done.text;
    EXPECT_EQ(engine->Counts().activeJobs, 0u);
}

// ---- a stop during preparation ------------------------------------------------------------------

// A file of an archive job as a server plug-in prepares it: the archive folders on its way are
// made (or found) by the preparation; the transfer runs until it is stopped.
class PreparedFile : public CTransaction::COperation
{
public:
    PreparedFile(CTransaction* transaction, const std::wstring& local)
        : COperation(transaction, Archive, L"a.mxf", L"/m/a.mxf", nullptr, local.c_str())
    {
    }
    CStatus Start() override { return CStatus(); }
    CStatus Suspend() override { return CStatus(); }
    CStatus Resume() override { return CStatus(); }
    CStatus Stop() override { return CStatus(); }
    CStatus Complete() override { return CStatus(); }
    CStatus PrepareToCommit() override { return CStatus(); }
    CStatus Commit() override { return CStatus(); }
    CStatus Rollback() override { return CStatus(); }
};

// A stop that meets a job still preparing its files (each in a folder of its own): no file is
// prepared once the stop has begun, since no commit can begin any more; and the folders the
// prepared files made are not removed one by one, whatever ends the job, but left in the commit
// journal for the next start.
TEST_F(ArchiveTest, AStopDuringPreparationPreparesNoMoreAndLeavesItsFoldersToTheJournal)
{
    struct Case
    {
        const char* name;
        bool stepFails;  // the plug-in's next server query fails once the stop has cut it
    };
    const Case cases[] = {{"the step fails at the stop", true}, {"the step goes on", false}};
    constexpr int FILES = 40;
    constexpr int BEFORE_STOP = 10;
    auto folder = [](int i) { return "News/f" + std::to_string(i); };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir home;
        ASSERT_TRUE(CCommitJournal::Open(WideFromUtf8(home.Sub("Journal"))).IsOK());
        std::unique_ptr<TestTransaction> transaction;  // the plug-in's, outliving the engine
        CEvent reached, proceed;
        std::atomic<int> prepared{0};
        CStatus refusal;
        auto engine = std::make_unique<ExecEngine>();
        server->hooks["PreProcessArchive"] = [&](PluginHookArgs& args) {
            transaction = std::make_unique<TestTransaction>(args.request);
            CStatus status;
            for (int i = 0; status.IsOK() && i < FILES; ++i)
            {
                if (i == BEFORE_STOP)
                {
                    reached.Set();
                    proceed.Wait(120000);  // bounded, so a broken build ends
                    if (c.stepFails)
                    {
                        status = ScriptedFailure();
                        break;
                    }
                }
                auto* file = new PreparedFile(transaction.get(), sim.LongPath(L'E', folder(i) + "/a.mxf"));
                status = file->Initialise();
                if (status.IsOK())
                    status = args.request->AddOperation(false, file);
                if (!status.IsOK())
                {
                    refusal = status;
                    delete file;
                    break;
                }
                prepared++;
            }
            *args.status = status;
        };
        auto job = engine->Parse(Request("Archive", "ArchivePath=\"News\"", "<FileName>a.mxf</FileName>"));
        CResponse submission;
        ASSERT_TRUE((*engine)->SubmitRequest(job, submission).IsOK());
        ASSERT_EQ(reached.Wait(120000), WAIT_OBJECT_0);
        for (int i = 0; i < BEFORE_STOP; ++i)
            ASSERT_TRUE(fs::is_directory(sim.PosixPath(L'E', folder(i))));

        std::thread stopping([&] { (*engine)->Stop(); });
        const bool stopBegan = WaitFor([] { return NewCommitsStopped(); });
        proceed.Set();
        stopping.join();
        ASSERT_TRUE(stopBegan);
        EXPECT_EQ(prepared.load(), BEFORE_STOP);
        if (!c.stepFails)
        {
            EXPECT_EQ(refusal.IsOK() ? 0u : refusal.ErrorEvent(), 0xC000177Cu) << Describe(refusal);
        }

        // Every folder the job made is still there, each recorded for the next start.
        int kept = 0;
        for (int i = 0; i < FILES; ++i)
            kept += fs::is_directory(sim.PosixPath(L'E', folder(i)));
        EXPECT_EQ(kept, BEFORE_STOP);
        size_t recorded = 0;
        for (const std::wstring& entry : CCommitJournal::Entries())
        {
            JOURNAL_RECORDS records;
            ASSERT_TRUE(CCommitJournal::Read(entry, records).IsOK());
            for (const JOURNAL_RECORD& record : records)
                recorded += record.size() >= 3 && record[0] == L"D";
        }
        EXPECT_EQ(recorded, static_cast<size_t>(BEFORE_STOP + 1)) << "with News itself";
        engine.reset();
        transaction.reset();
        CCommitJournal::Close();
        server->hooks.erase("PreProcessArchive");
        fs::remove_all(sim.PosixPath(L'E', "News"));
    }
}

}  // namespace
