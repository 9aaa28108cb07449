// The archive crawler: what it adds to the catalogue, what it skips, and how it stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "service/ArchiveCrawler.h"
#include "tests/crawler/SlowSearchJournal.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/PluginDoubles.h"
#include "tests/support/PluginHome.h"
#include "tests/support/TempDir.h"

namespace {

// (type, catalogue path, name, asset id)
typedef std::tuple<std::wstring, std::wstring, std::wstring, std::wstring> Added;

// A provider without Terminate keeps its instances for the life of the process, as in the service
// (plain storage, so nothing lets go of them at exit).
void* g_providerInstances[64];
// Loads are counted without bound and each instance goes to slot count modulo 64, so the 65th load
// overwrites slot 0.
size_t g_providerCount = 0;

// Loads a provider from the program folder with a configuration element.
void LoadProvider(CWFSearchAPI& search, const std::wstring& library, const std::string& element)
{
    // The element is wrapped in a Configuration root, and its first child, at index 0, is what
    // LoadDLL receives. Any failure ends this helper through ASSERT and fails the calling test.
    CXMLDocument document("Configuration");
    ASSERT_TRUE(document.LoadXML(WideFromUtf8("<Configuration>" + element + "</Configuration>")).IsOK());
    CXMLNode* node = nullptr;
    ASSERT_TRUE(document.EnumerateNode(0, node).IsOK());
    CStatus status = search.LoadDLL(library, node);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    ASSERT_NE(search.Instance(), nullptr);
    g_providerInstances[g_providerCount++ % 64] = search.Instance();
}

// An archive volume E: with plain files, an asset named after its folder, an asset marked by the
// metadata file, a hidden file and the volume's own hidden state folder.
class CrawlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // kEverything follows from this layout. Clip1 is an asset because it holds Clip1.xml, and
        // Show because it holds asset.xml. The upper-case ASSET.XML does not make Media one: its
        // a.mxf is expected as a plain File.
        m_sim.AddArchiveVolume(L'E');
        m_sim.WriteFile(L'E', "root.mxf", "12345");
        m_sim.WriteFile(L'E', "Media/a.mxf", "a");
        m_sim.WriteFile(L'E', "Media/ASSET.XML", "<Asset/>");  // the metadata name in other case
        m_sim.WriteFile(L'E', "Media/.hidden.mxf", "h");
        m_sim.WriteFile(L'E', "Clip1/Clip1.xml", "<Clip/>");
        m_sim.WriteFile(L'E', "Clip1/video.mxf", "vv");
        m_sim.WriteFile(L'E', "Show/asset.xml", "<Asset/>");
        m_sim.WriteFile(L'E', "Show/v.mxf", "v");
        m_sim.WriteFile(L'E', "Deep/x/y/z.mxf", "z");
        m_home.Link("FakeSearchProvider.so");
        // The journal is cleared before loading and again after it, so calls made while the
        // provider loads never count as the crawler's.
        m_journal = SearchJournalOf("FakeSearchProvider.so");
        m_journal->Reset();
        LoadProvider(m_search, L"FakeSearchProvider.so", "<SearchProvider/>");
        m_journal->Reset();
    }

    // The same long root is both where the walk starts and what catalogue paths are relative to,
    // so Media/a.mxf is catalogued under "Media\". A failed Start is returned without waiting.
    CStatus Crawl(CArchiveCrawler& crawler, const std::wstring& metadataFile = L"asset.xml")
    {
        std::wstring root = m_sim.LongRoot(L'E');
        CStatus status = crawler.Start(root, root, metadataFile);
        if (!status.IsOK())
            return status;
        crawler.Wait();
        EXPECT_FALSE(crawler.IsRunning());
        return crawler.LastResult();
    }

    std::set<Added> AddedObjects()
    {
        // Each AddObject call becomes (type, path, name, asset id) from its first four texts,
        // after checking that it went to this provider with entry information and no properties.
        // Because this is a set, a repeated add shows only once.
        std::set<Added> added;
        for (const SearchCall& call : m_journal->Calls("AddObject"))
        {
            EXPECT_EQ(call.instance, m_search.Instance());
            EXPECT_TRUE(call.hasInfo);
            EXPECT_TRUE(call.properties.empty());
            added.emplace(call.texts[0], call.texts[1], call.texts[2], call.texts[3]);
        }
        return added;
    }

    ArchiveSimHarness m_sim;
    PluginHome m_home;
    CWFSearchAPI m_search;
    SearchJournal* m_journal = nullptr;
};

// Plain files carry their folder with a trailing backslash and an empty asset id, and a root file
// carries an empty folder. Asset members carry the bare folder name as both path and asset id. The
// hidden file, ASSET.XML and Show's asset.xml are absent.
const std::set<Added> kEverything = {
    {L"File", L"", L"root.mxf", L""},
    {L"File", L"Media\\", L"a.mxf", L""},
    {L"Asset", L"Clip1", L"Clip1.xml", L"Clip1"},
    {L"Asset", L"Clip1", L"video.mxf", L"Clip1"},
    {L"Asset", L"Show", L"v.mxf", L"Show"},
    {L"File", L"Deep\\x\\y\\", L"z.mxf", L""},
};

}  // namespace

TEST_F(CrawlerTest, AddsFilesAndAssetsAndSkipsTheRest)
{
    CArchiveCrawler crawler(&m_search);
    CStatus status = Crawl(crawler);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    EXPECT_EQ(AddedObjects(), kEverything);
    // Each added object was asked for first, under the same path and name.
    std::set<std::pair<std::wstring, std::wstring>> asked;
    // These are the (path, name) pairs asked through ObjectExists; the size check below shows that
    // nothing outside kEverything was asked.
    for (const SearchCall& call : m_journal->Calls("ObjectExists"))
        asked.emplace(call.texts[0], call.texts[1]);
    for (const Added& added : kEverything)
        EXPECT_EQ(asked.count({std::get<1>(added), std::get<2>(added)}), 1u);
    EXPECT_EQ(asked.size(), kEverything.size());
}

// Links and special files are no archived objects: a folder linked out of the archive is not
// walked, a FIFO is not catalogued (nor opened), and a link named as the metadata file makes no
// asset of its folder.
TEST_F(CrawlerTest, LinksAndSpecialFilesAreNotCatalogued)
{
    namespace fs = std::filesystem;
    TempDir outside("tavcrawl-outside");
    outside.WriteFile("secret.mxf", "s");
    // Out links to a folder outside the archive, leak.mxf links to a file there, pipe.mxf is a
    // FIFO, and Fake's asset.xml links to a real metadata file. Only Fake/f.mxf is a real new
    // entry.
    fs::create_directory_symlink(outside.Path(), m_sim.PosixPath(L'E', "Out"));
    fs::create_symlink(outside.Sub("secret.mxf"), m_sim.PosixPath(L'E', "Media/leak.mxf"));
    ASSERT_EQ(mkfifo(m_sim.PosixPath(L'E', "Media/pipe.mxf").c_str(), 0644), 0);
    m_sim.WriteFile(L'E', "Fake/f.mxf", "f");
    fs::create_symlink(m_sim.PosixPath(L'E', "Show/asset.xml"), m_sim.PosixPath(L'E', "Fake/asset.xml"));

    CArchiveCrawler crawler(&m_search);
    CStatus status = Crawl(crawler);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    std::set<Added> expected = kEverything;
    // f.mxf comes as a plain File under "Fake\", so the linked asset.xml made no asset of Fake.
    expected.emplace(L"File", L"Fake\\", L"f.mxf", L"");
    EXPECT_EQ(AddedObjects(), expected);
}

TEST_F(CrawlerTest, EntryInformationIsTheFilesOwn)
{
    CArchiveCrawler crawler(&m_search);
    ASSERT_TRUE(Crawl(crawler).IsOK());
    bool seen = false;
    for (const SearchCall& call : m_journal->Calls("AddObject"))
    {
        if (call.texts[2] != L"root.mxf")
            continue;
        seen = true;
        // Five bytes, the length of "12345" written in SetUp.
        EXPECT_EQ(call.info.GetObjectSize(), 5u);
        EXPECT_EQ(call.info.Name(), L"root.mxf");
        EXPECT_FALSE(call.info.IsDirectory());
    }
    EXPECT_TRUE(seen);
}

TEST_F(CrawlerTest, ExistingObjectsAreNotAddedAgain)
{
    {
        // The journal's lock is held while existing is set.
        std::lock_guard<std::mutex> guard(m_journal->lock);
        // ObjectExists reports these (path, name) pairs as present, so exactly these two drop out
        // of the added set.
        m_journal->existing = {{L"Media\\", L"a.mxf"}, {L"Clip1", L"video.mxf"}};
    }
    CArchiveCrawler crawler(&m_search);
    ASSERT_TRUE(Crawl(crawler).IsOK());
    std::set<Added> expected = kEverything;
    expected.erase({L"File", L"Media\\", L"a.mxf", L""});
    expected.erase({L"Asset", L"Clip1", L"video.mxf", L"Clip1"});
    EXPECT_EQ(AddedObjects(), expected);
}

TEST_F(CrawlerTest, WithoutMetadataFileOnlyNamedAssetsAreAssets)
{
    CArchiveCrawler crawler(&m_search);
    // With no metadata name, Show's files, asset.xml among them, are plain files, while Clip1 is
    // still an asset through Clip1.xml.
    CStatus status = Crawl(crawler, L"");
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    std::set<Added> added = AddedObjects();
    EXPECT_EQ(added.count({L"Asset", L"Clip1", L"video.mxf", L"Clip1"}), 1u);
    EXPECT_EQ(added.count({L"File", L"Show\\", L"v.mxf", L""}), 1u);
    EXPECT_EQ(added.count({L"File", L"Show\\", L"asset.xml", L""}), 1u);
}

TEST_F(CrawlerTest, ProviderFailureEndsTheWalkAndIsKept)
{
    {
        std::lock_guard<std::mutex> guard(m_journal->lock);
        // ObjectExists fails with code 5; the walk stops at its first entry, adds nothing, and
        // LastResult keeps that code.
        m_journal->failures["ObjectExists"] = 5;
    }
    CArchiveCrawler crawler(&m_search);
    CStatus status = Crawl(crawler);
    EXPECT_EQ(status.ErrorCode(), 5u);
    EXPECT_EQ(m_journal->Calls("ObjectExists").size(), 1u);
    EXPECT_TRUE(m_journal->Calls("AddObject").empty());
}

TEST_F(CrawlerTest, MissingRootFailsTheWalkNotTheStart)
{
    CArchiveCrawler crawler(&m_search);
    // Start only launches the walk and returns OK even for a missing folder; the failure appears
    // in LastResult after Wait.
    ASSERT_TRUE(crawler.Start(L"\\\\?\\E:\\NoSuchFolder\\", L"\\\\?\\E:\\", L"asset.xml").IsOK());
    crawler.Wait();
    EXPECT_FALSE(crawler.LastResult().IsOK());
    EXPECT_TRUE(m_journal->Calls("AddObject").empty());
}

TEST_F(CrawlerTest, WalksAgainAfterEachStart)
{
    CArchiveCrawler crawler(&m_search);
    ASSERT_TRUE(Crawl(crawler).IsOK());
    crawler.Stop();  // a stop after the walk ended must not keep the next one from running
    ASSERT_TRUE(Crawl(crawler).IsOK());
    // Both walks add all six objects, since this fake's existing list is empty and nothing is
    // reported present. This raw count would catch a second walk that added nothing.
    EXPECT_EQ(m_journal->Calls("AddObject").size(), 2 * kEverything.size());
}

TEST_F(CrawlerTest, RealCatalogueTakesEachObjectOnce)
{
    TempDir data("tavcat");
    m_home.Link("TavFlowSeek.so");
    CWFSearchAPI catalogue;
    LoadProvider(catalogue, L"TavFlowSeek.dll", "<SearchProvider><DataDirectory>" + data.Path() +
                                                    "</DataDirectory></SearchProvider>");
    CStatus status;
    // The real provider is run before the crawl, and its status must be OK.
    catalogue.Run(catalogue.Instance(), status);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());

    CArchiveCrawler crawler(&catalogue);
    std::wstring root = m_sim.LongRoot(L'E');
    // Two passes over the same volume: the second must also succeed with the objects already
    // catalogued.
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(crawler.Start(root, root, L"asset.xml").IsOK());
        crawler.Wait();
        status = crawler.LastResult();
        ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    }
    for (const Added& added : kEverything)
    {
        CStatus exists;
        // ObjectExists answers through its bool and the status it fills; both must say that each
        // expected object is catalogued.
        EXPECT_TRUE(catalogue.ObjectExists(catalogue.Instance(), std::get<1>(added).c_str(),
                                           std::get<2>(added).c_str(), exists))
            << Utf8FromWide(std::get<1>(added) + L"|" + std::get<2>(added));
        EXPECT_TRUE(exists.IsOK());
    }
}

namespace {

// Many entries and a provider that takes 10 ms per entry.
class SlowCrawlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_sim.AddArchiveVolume(L'E');
        // These are 300 one-byte files. At 10 ms an entry, a full walk takes at least three
        // seconds, long enough to stop it part way.
        for (int i = 0; i < 300; ++i)
            m_sim.WriteFile(L'E', "Media/f" + std::to_string(i) + ".mxf", "x");
        m_home.Link("SlowSearchProvider.so");
        m_journal = static_cast<SlowSearchJournal*>(TestJournalOf("SlowSearchProvider.so"));
        // Both counters are zeroed before the provider loads, so exists counts only this test's
        // ObjectExists calls.
        m_journal->exists = 0;
        m_journal->added = 0;
        LoadProvider(m_search, L"SlowSearchProvider.so", "<SearchProvider/>");
    }

    void WaitForFirstEntry()
    {
        // This polls every millisecond until the first ObjectExists, so the walk is known to be
        // under way before a test stops it or starts again.
        while (m_journal->exists.load() == 0)
            Sleep(1);
    }

    ArchiveSimHarness m_sim;
    PluginHome m_home;
    CWFSearchAPI m_search;
    SlowSearchJournal* m_journal = nullptr;
};

}  // namespace

TEST_F(SlowCrawlerTest, StopEndsALongWalk)
{
    CArchiveCrawler crawler(&m_search);
    std::wstring root = m_sim.LongRoot(L'E');
    ASSERT_TRUE(crawler.Start(root, root, L"").IsOK());
    WaitForFirstEntry();
    EXPECT_TRUE(crawler.IsRunning());
    // Stop waits for the walk to end: IsRunning is already false right after it, fewer than 300
    // entries were seen, and 50 ms later the count has not moved.
    crawler.Stop();
    EXPECT_FALSE(crawler.IsRunning());
    int seen = m_journal->exists.load();
    EXPECT_LT(seen, 300);
    EXPECT_TRUE(crawler.LastResult().IsOK());  // a stopped walk is no failure
    Sleep(50);
    EXPECT_EQ(m_journal->exists.load(), seen);  // nothing runs on after Stop
}

TEST_F(SlowCrawlerTest, StartWhileRunningDoesNothing)
{
    CArchiveCrawler crawler(&m_search);
    std::wstring root = m_sim.LongRoot(L'E');
    ASSERT_TRUE(crawler.Start(root, root, L"").IsOK());
    WaitForFirstEntry();
    // A second Start during a walk returns OK and leaves the walk running; the stop after it still
    // leaves a result that is OK.
    ASSERT_TRUE(crawler.Start(L"\\\\?\\E:\\Other\\", root, L"").IsOK());
    EXPECT_TRUE(crawler.IsRunning());
    crawler.Stop();
    EXPECT_TRUE(crawler.LastResult().IsOK());
}

TEST_F(SlowCrawlerTest, DestructorStopsTheWalk)
{
    {
        CArchiveCrawler crawler(&m_search);
        std::wstring root = m_sim.LongRoot(L'E');
        ASSERT_TRUE(crawler.Start(root, root, L"").IsOK());
        WaitForFirstEntry();
    }
    int seen = m_journal->exists.load();
    EXPECT_LT(seen, 300);
    Sleep(50);
    EXPECT_EQ(m_journal->exists.load(), seen);
}
