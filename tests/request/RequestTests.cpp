// The request object on its own: operation bookkeeping, the kind dispatch, the metadata commit,
// the asset metadata name and the server plug-in binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include "service/ArchiveCrawler.h"
#include "tests/support/IdleOperation.h"
#include "tests/request/RequestTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"

namespace
{

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, so a
// later find on it fails the expectation instead of stopping the test.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An Archive of one file under ArchivePath "News" with AssetName "Clip": the commit test below
// expects its essence at News/Clip/clip/a.mxf and its metadata file in News/Clip.
const char* kArchive =
    "<Request><Archive Priority=\"1\" ArchivePath=\"News\" AssetName=\"Clip\" ServerPath=\"/m\" ServerID=\"Video\">"
    "<SearchMetadata><Column Name=\"Title\" Select=\"Evening\"/></SearchMetadata>"
    "<FileName>clip/a.mxf</FileName></Archive></Request>";
// A Restore whose ServerID "Video" is the ID the Haulwicks.xml documents written by the plug-in
// tests give their server entry.
const char* kRestore =
    "<Request><Restore Priority=\"1\" ArchivePath=\"News\" ServerID=\"Video\" ServerPath=\"/m\">"
    "<FileName>a.mxf</FileName></Restore></Request>";

class RequestTest : public ::testing::Test
{
protected:
    // Get makes the one program folder before any engine exists, and the timeline is cleared so
    // entries a previous test left are never counted here.
    void SetUp() override
    {
        TestHome::Get();
        TheTimeline().Clear();
    }
    // Builds a ScriptedRequest on the test engine and parses the XML into it; EXPECT rather than
    // ASSERT because the helper returns a value, so a parse failure is reported and the request is
    // still handed back.
    std::shared_ptr<ScriptedRequest> Parsed(TestEngine& engine, const char* xml)
    {
        auto request = std::make_shared<ScriptedRequest>(engine.engine.get());
        CStatus status = request->LoadRequest(xml, strlen(xml));
        EXPECT_TRUE(status.IsOK()) << Describe(status);
        return request;
    }
};

TEST_F(RequestTest, NewRequestHasNoJobID)
{
    TestEngine engine;
    CXMLRequest request(engine.engine.get(), nullptr);
    // A new request starts with an empty job ID, no kind, and 256 objects per request.
    EXPECT_EQ(request.GetJobID(), L"");
    EXPECT_EQ(request.RequestType, REQUEST_NONE);
    EXPECT_EQ(request.ObjectsPerRequest, 256);
    EXPECT_FALSE(request.HasJobID());
}

TEST_F(RequestTest, KindsWithoutWorkFail)
{
    TestEngine engine;
    // Kinds with no work behind them: each must fail its first step with event 0xC0000BBC carrying
    // the kind as text (-1 gives L"-1"), end the request, and make later progress report the same
    // event.
    for (int32_t kind : {0, 18, -1})
    {
        CXMLRequest request(engine.engine.get(), nullptr);
        request.RequestType = kind;
        bool done = false;
        CStatus status = request.ProcessStep(&done);
        EXPECT_EQ(EventOf(status), 0xC0000BBCu) << kind;
        EXPECT_EQ(ParamOf(status, 0), std::to_wstring(kind));
        EXPECT_TRUE(request.HasEnded());
        CStatus progress = request.UpdateProgress();
        EXPECT_EQ(EventOf(progress), 0xC0000BBCu);
    }
}

TEST_F(RequestTest, OperationBookkeeping)
{
    TestEngine engine;
    auto request = Parsed(engine, kRestore);
    // The transaction lives on the stack; the three operations belong to it, and "stranger" is
    // never registered.
    TestTransaction transaction(request.get());
    auto* first = new TestOperation(&transaction, "first", {});
    auto* last = new TestOperation(&transaction, "last", {});
    auto* stranger = new TestOperation(&transaction, "stranger", {});

    // The last-listed operation is registered first (true), the first-listed one after it, to show
    // the listing follows the flag and not the order of calls.
    EXPECT_TRUE(request->AddOperation(true, last).IsOK());
    EXPECT_TRUE(request->AddOperation(false, first).IsOK());
    // A second registration of the same operation is refused with 0xC0000BB9, whose first
    // parameter is that operation's ID.
    CStatus twice = request->AddOperation(false, first);
    EXPECT_EQ(EventOf(twice), 0xC0000BB9u);
    EXPECT_EQ(ParamOf(twice, 0), first->GetID());

    std::vector<CTransaction::COperation*> operations;
    request->GetOperations(operations);
    // First-listed before last-listed; the refused second registration left the first alone.
    EXPECT_EQ(operations, (std::vector<CTransaction::COperation*>{first, last}));

    // Removing an operation that was never registered still succeeds and changes nothing.
    EXPECT_TRUE(request->RemoveOperation(stranger).IsOK());
    EXPECT_TRUE(request->RemoveOperation(first).IsOK());
    operations.clear();
    request->GetOperations(operations);
    EXPECT_EQ(operations, (std::vector<CTransaction::COperation*>{last}));

    // Once failed, the request shows and takes no operations.
    CStatus failure = ScriptedFailure();
    // Completing an operation with a failure puts the whole request in the failed state: from then
    // on GetOperations lists nothing and AddOperation answers 0xC000177C.
    EXPECT_TRUE(request->OperationComplete(last, &failure).IsOK());
    operations.clear();
    request->GetOperations(operations);
    EXPECT_TRUE(operations.empty());
    EXPECT_EQ(EventOf(request->AddOperation(false, first)), 0xC000177Cu);
    request->ReleasePlugins();
}

TEST_F(RequestTest, AssetMetadataFileIgnoresCase)
{
    // The configured name "Asset.XML" matches "asset.xml" whatever the case, but neither a prefix
    // ("asset.xm") nor an empty name matches it.
    TestEngine configured(L"AssetMetadataFile=\"Asset.XML\"");
    CXMLRequest request(configured.engine.get(), nullptr);
    EXPECT_TRUE(request.IsAssetMetadataFile(L"asset.xml"));
    EXPECT_FALSE(request.IsAssetMetadataFile(L"asset.xm"));
    EXPECT_FALSE(request.IsAssetMetadataFile(L""));

    TestEngine plain;
    CXMLRequest unconfigured(plain.engine.get(), nullptr);
    // With no AssetMetadataFile configured, only the empty name counts as the metadata file.
    EXPECT_TRUE(unconfigured.IsAssetMetadataFile(L""));
    EXPECT_FALSE(unconfigured.IsAssetMetadataFile(L"asset.xml"));
}

TEST_F(RequestTest, CommitMetadataOnlyForArchiveAndMove)
{
    ArchiveSimHarness archive;
    // Volume E is the archive; root is its folder on disk, where the commit writes the metadata
    // file.
    std::string root = archive.AddArchiveVolume(L'E');
    TestEngine engine(L"AssetMetadataFile=\"meta.xml\"");

    auto restore = Parsed(engine, kRestore);
    // A Restore's commit succeeds without committing anything.
    EXPECT_TRUE(restore->CommitMetadata({}).IsOK());
    EXPECT_FALSE(restore->IsMetadataCommitted());

    auto asset = Parsed(engine, kArchive);
    // ArchivePath, AssetName and FileName of kArchive put together: News + Clip + clip/a.mxf.
    archive.WriteFile(L'E', "News/Clip/clip/a.mxf", "essence");
    CStatus committed = asset->CommitMetadata({});
    EXPECT_TRUE(committed.IsOK()) << Describe(committed);
    EXPECT_TRUE(asset->IsMetadataCommitted());
    // Without a search provider only the asset's metadata file is written.
    std::string metadata = ReadFile(root + "/News/Clip/meta.xml");
    // The essence file is recorded with a backslash separator, e.g. clip/a.mxf appears as
    // clip\a.mxf.
    EXPECT_NE(metadata.find("clip\\a.mxf"), std::string::npos) << metadata;

    auto failed = Parsed(engine, kArchive);
    CStatus failure = ScriptedFailure();
    // The failure's own result is ignored; what matters is that the request is now failed, so its
    // commit is refused.
    failed->OperationComplete(nullptr, &failure).Ignored();
    EXPECT_EQ(EventOf(failed->CommitMetadata({})), 0xC000177Cu);  // a failed job never commits
}


// (type, catalogue path, name, asset id) of each AddObject the provider was asked for.
typedef std::tuple<std::wstring, std::wstring, std::wstring, std::wstring> Added;
// A set, so repeated AddObject calls for the same object collapse; the asset check below counts
// the raw calls separately to catch duplicates.
std::set<Added> AddedObjects(SearchJournal& journal)
{
    std::set<Added> added;
    for (const SearchCall& call : journal.Calls("AddObject"))
        added.emplace(call.texts[0], call.texts[1], call.texts[2], call.texts[3]);
    return added;
}

// While the service runs, the commit is the only place that can catalogue what a job archived:
// an Archive's and a Move's commit add each file their operations put in place, as the walk at
// the start would have added it; a restored file, one outside the archive and the files of the
// job's own asset (its commit describes those) add nothing.
TEST_F(RequestTest, CommitCataloguesThePlacedFilesAsTheWalkWould)
{
    ArchiveSimHarness archive;
    archive.AddArchiveVolume(L'E');
    const std::wstring root = archive.LongRoot(L'E');
    // Eight files across loose, nested and asset folders; Show/asset.xml has the configured
    // metadata file name, so the walk adds the other seven.
    const std::vector<std::string> files = {"root.mxf",        "News/n.mxf/n.mxf", "News/loose.mxf",
                                            "Clip1/Clip1.xml", "Clip1/video.mxf",  "Show/asset.xml",
                                            "Show/v.mxf",      "Deep/x/y/z.mxf"};
    for (const std::string& file : files)
        archive.WriteFile(L'E', file, "data of " + file);
    struct
    {
        CWFSearchAPI api;
        SearchJournal* journal = SearchJournalOf("FakeSearchProvider.so");
    } search;
    CStatus loaded = search.api.LoadDLL(WideFromUtf8(TestBinFolder() + "FakeSearchProvider.so"), nullptr);
    ASSERT_TRUE(loaded.IsOK()) << Describe(loaded);
    // Reset before the walk so the journal holds only the crawler's calls, which become the
    // baseline every commit must reproduce.
    search.journal->Reset();
    CArchiveCrawler crawler(&search.api);
    ASSERT_TRUE(crawler.Start(root, root, L"asset.xml").IsOK());
    crawler.Wait();
    ASSERT_TRUE(crawler.LastResult().IsOK()) << Describe(crawler.LastResult());
    const std::set<Added> walked = AddedObjects(*search.journal);
    ASSERT_EQ(walked.size(), files.size() - 1);  // all but the metadata file

    // The engine shares the crawler's search API, so commits land in the same journal.
    TestEngine engine(L"AssetMetadataFile=\"asset.xml\"", &search.api);
    const char* plain[] = {
        "<Request><Archive Priority=\"1\" ArchivePath=\"News\" ServerPath=\"/m\" ServerID=\"Video\">"
        "<FileName>n.mxf</FileName></Archive></Request>",
        "<Request><Move Priority=\"1\" ArchivePath=\"News\" ServerPath=\"/m\" ServerID=\"Video\">"
        "<FileName>n.mxf</FileName></Move></Request>"};
    for (const char* xml : plain)
    {
        SCOPED_TRACE(xml);
        search.journal->Reset();
        auto request = Parsed(engine, xml);
        TestTransaction transaction(request.get());
        // Operations take the kind of the request, as the request's own work would give them.
        const LONG type = request->RequestType == REQUEST_MOVE ? CTransaction::COperation::Move
                                                               : CTransaction::COperation::Archive;
        std::vector<CTransaction::COperation*> committed;
        for (const std::string& file : files)
        {
            // Each file becomes a full path in the archive with backslashes, e.g. "News/loose.mxf"
            // becomes root + L"News\\loose.mxf".
            std::wstring path = root + WideFromUtf8(file);
            std::replace(path.begin(), path.end(), L'/', L'\\');
            committed.push_back(new IdleOperation(&transaction, type, L"placed", L"/m/placed", path));
        }
        // A restored file inside the archive and an archived file on F: outside it: neither may
        // add anything, so the result must equal the walk exactly.
        committed.push_back(new IdleOperation(&transaction, CTransaction::COperation::Restore, L"placed", L"/m/placed", root + L"restored.mxf"));
        committed.push_back(new IdleOperation(&transaction, type, L"placed", L"/m/placed", L"\\\\?\\F:\\elsewhere.mxf"));
        CStatus status = request->CommitMetadata(committed);
        ASSERT_TRUE(status.IsOK()) << Describe(status);
        EXPECT_EQ(AddedObjects(*search.journal), walked);
    }

    // The job's own asset: its commit adds the asset and its essence file, nothing twice.
    search.journal->Reset();
    // The essence must exist on the volume before the commit catalogues it.
    archive.WriteFile(L'E', "News/Clip/clip/a.mxf", "essence");
    auto asset = Parsed(engine, kArchive);
    TestTransaction transaction(asset.get());
    std::vector<CTransaction::COperation*> committed = {
        new IdleOperation(&transaction, CTransaction::COperation::Archive, L"placed", L"/m/placed", root + L"News\\Clip\\clip\\a.mxf")};
    CStatus status = asset->CommitMetadata(committed);
    ASSERT_TRUE(status.IsOK()) << Describe(status);
    const std::set<Added> added = AddedObjects(*search.journal);
    // Exactly two calls: the asset and its essence, each once, with no second entry for the file
    // the asset already describes.
    EXPECT_EQ(search.journal->Calls("AddObject").size(), 2u) << testing::PrintToString(added);
    // The asset is catalogued at News\Clip with both name and asset ID "Clip"; its file at
    // News\Clip\clip as a.mxf with an empty asset ID.
    EXPECT_EQ(added.count({L"Asset", L"News\\Clip", L"Clip", L"Clip"}), 1u) << testing::PrintToString(added);
    EXPECT_EQ(added.count({L"File", L"News\\Clip\\clip", L"a.mxf", L""}), 1u) << testing::PrintToString(added);
}

TEST_F(RequestTest, StatusQueriesNeverBindTheServerPlugin)
{
    TestHome::Get().WriteDocument("Haulwicks.xml",
                                  "<HaulwickList><Haulwick ID=\"Video\" DLL=\"ScriptedServer\" Progress=\"7 of 9\"/>"
                                  "</HaulwickList>");
    PluginJournal* server = PluginJournalOf("ScriptedServer.so");
    server->Reset();
    TestEngine engine;
    auto request = Parsed(engine, kRestore);

    // A status query before the server plug-in is loaded succeeds without initialising the
    // plug-in.
    EXPECT_TRUE(request->UpdateProgress().IsOK());
    EXPECT_EQ(server->Count("Initialise"), 0u);

    ASSERT_TRUE(request->LoadServerPlugin().IsOK());
    EXPECT_TRUE(request->UpdateProgress().IsOK());
    // Once loaded, one query calls SetProgress once, and the reply carries the Progress attribute
    // from Haulwicks.xml.
    EXPECT_EQ(server->Count("SetProgress"), 1u);
    Reply reply(Narrow(request->GetResponse().GetText()));
    EXPECT_EQ(reply.Text("Progress"), L"7 of 9") << reply.text;

    request->ReleasePlugins();
    EXPECT_EQ(server->Count("Terminate"), 1u);
    // After ReleasePlugins the plug-in is terminated, cannot be loaded again (0xC000177C), and
    // later queries still succeed without initialising it or calling SetProgress.
    EXPECT_EQ(EventOf(request->LoadServerPlugin()), 0xC000177Cu);
    EXPECT_TRUE(request->UpdateProgress().IsOK());
    EXPECT_EQ(server->Count("Initialise"), 1u);
    EXPECT_EQ(server->Count("SetProgress"), 1u);
    // The journal is shared by the test program, so it is emptied before the next test.
    server->Reset();
}

// A status query may be writing progress it read before the job's commit just as the job ends:
// the job's last progress waits for it and is written after it, so a complete job's reply never
// keeps a phase still to come.
TEST_F(RequestTest, TheLastProgressIsWrittenAfterAStatusQueryWritingAtTheSameTime)
{
    TestHome::Get().WriteDocument("Haulwicks.xml", "<HaulwickList><Haulwick ID=\"Video\" DLL=\"ScriptedServer\"/>"
                                                   "</HaulwickList>");
    PluginJournal* server = PluginJournalOf("ScriptedServer.so");
    server->Reset();
    TestEngine engine;
    auto request = Parsed(engine, kRestore);
    ASSERT_TRUE(request->LoadServerPlugin().IsOK());

    // All the flags below are read and written only under this one mutex and signalled through one
    // condition variable.
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    bool queryInside = false, release = false, queryDone = false, lastWaited = false;
    // Calls are numbered in order: the first is the status query and the second the last progress,
    // whose text is the one the reply must end with.
    server->hooks["SetProgress"] = [&](PluginHookArgs& args) {
        std::unique_lock<std::mutex> guard(lock);
        const int call = ++calls;
        if (call == 1)
        {
            // The status query: inside with what it read, until the last progress waits for it.
            queryInside = true;
            changed.notify_all();
            // The query stays inside SetProgress until the last progress sets release, so the two
            // writes truly overlap.
            changed.wait_for(guard, std::chrono::seconds(60), [&] { return release; });
        }
        *args.status = args.document->CreateNode("Progress").SetText(call == 1 ? L"before the commit" : L"final");
    };
    // On the last progress's thread, once it has found the query inside: the query goes on and
    // ends before the last progress takes its turn (its wait starts when this returns).
    request->lastProgressWaits = [&] {
        std::unique_lock<std::mutex> guard(lock);
        lastWaited = true;
        release = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return queryDone; });
    };
    std::thread query([&] {
        request->UpdateProgress().Ignored();
        std::lock_guard<std::mutex> guard(lock);
        queryDone = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return queryInside; }));
    }
    // true marks this update as the job's last progress.
    std::thread last([&] { request->UpdateProgress(true).Ignored(); });
    query.join();
    last.join();
    // The hook captures this test's locals by reference, so it is removed before they go.
    server->hooks.erase("SetProgress");
    EXPECT_TRUE(lastWaited) << "the last progress never met the query";
    // Exactly one write each: the last progress waited and was not skipped or doubled.
    EXPECT_EQ(calls, 2);
    Reply reply(Narrow(request->GetResponse().GetText()));
    EXPECT_EQ(reply.Text("Progress"), L"final") << reply.text;
    request->ReleasePlugins();
    server->Reset();
}

TEST_F(RequestTest, ServerPluginByProtocolWhenNoServerItem)
{
    TestHome::Get().WriteDocument("Protocols.xml",
                                  "<ProtocolList><Protocol ID=\"FTP\" DLL=\"ScriptedServer\" Name=\"by-protocol\"/>"
                                  "</ProtocolList>");
    PluginJournal* server = PluginJournalOf("ScriptedServer.so");
    server->Reset();
    TestEngine engine;
    // No ServerID and a file URL with the ftp scheme, so the plug-in is chosen by the FTP entry in
    // Protocols.xml.
    auto request = Parsed(engine,
                          "<Request><Restore Priority=\"1\" ArchivePath=\"News\">"
                          "<File FileUrl=\"ftp://h/a.mxf\"/></Restore></Request>");
    ASSERT_TRUE(request->LoadServerPlugin().IsOK());
    auto calls = server->Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The plug-in is initialised once, with the protocol entry's Name as its text and this request
    // as its request.
    EXPECT_EQ(calls[0].text, L"by-protocol");
    EXPECT_EQ(calls[0].request, static_cast<CRequest*>(request.get()));
    request->ReleasePlugins();
    server->Reset();
}

TEST_F(RequestTest, StageZeroIsNoStage)
{
    TestEngine engine;
    CXMLRequest request(engine.engine.get(), nullptr);
    CWFAddInAPI binding;
    // Stage number zero is accepted but leaves no pending stage.
    EXPECT_TRUE(request.AddStage(0, binding).IsOK());
    EXPECT_TRUE(request.PendingStages().empty());
}

}  // namespace
