// ListObjects (file system and catalogue), SearchObjects, ObjectExists and ObjectLocation on a
// simulated archive volume: pages per status query, object types and states, rows of a search,
// and the volumes that hold an object.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>
#include "platform/Strings.h"
#include "service/ArchiveCrawler.h"
#include "tests/execution/ExecTestSupport.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace
{

// The pages of a paged job: one refresh after another until the reply is final.
struct Pages
{
    // One vector per refresh, in page order, holding the objects that ObjectsOf read from that
    // page's reply.
    std::vector<std::vector<ReplyObject>> objects;
    // The same pages read as generic elements by ElementsOf, which is what the search tests
    // inspect instead of objects.
    std::vector<std::vector<ReplyElement>> elements;
    // The State text of each page; its size is also the page count that PageThrough bounds its
    // loop with.
    std::vector<std::wstring> states;
    // Raw text of the last page read, which is the final reply whenever the loop ended on IsFinal.
    std::string last;
};

// Refreshes the job until its response is final, recording every page including the final one;
// `most` caps the loop so a job that never turns final cannot hang the test (with the default 20,
// a 21st page is simply not read).
Pages PageThrough(CXMLRequest& job, size_t most = 20)
{
    Pages pages;
    while (pages.states.size() < most)
    {
        // The page is recorded before IsFinal is checked, so the final page is always part of the
        // result: six objects at two per request give three pages, the third already Complete.
        std::string text = Refresh(job);
        pages.objects.push_back(ObjectsOf(text));
        pages.elements.push_back(ElementsOf(text));
        pages.states.push_back(Reply(text).Text("State"));
        pages.last = text;
        if (job.GetResponse().IsFinal())
            break;
    }
    return pages;
}

// Objects per page in page order, e.g. {2, 2, 1} for five entries at two per request.
std::vector<size_t> Sizes(const Pages& pages)
{
    std::vector<size_t> sizes;
    for (const auto& page : pages.objects)
        sizes.push_back(page.size());
    return sizes;
}

// Fixture that gives each test a fresh simulated harness with one archive volume on drive E.
class ListingTest : public ::testing::Test
{
protected:
    // The volume must exist before the test body runs, since Write and PosixPath both resolve
    // through drive E.
    void SetUp() override { sim.AddArchiveVolume(L'E'); }
    // Writes a file at a path relative to the volume root; content defaults to a single byte
    // because only the name matters here.
    void Write(const std::string& inner, const std::string& content = "x") { sim.WriteFile(L'E', inner, content); }

    ArchiveSimHarness sim;
};

// ---- file-system listings ---------------------------------------------------------------------

TEST_F(ListingTest, PagesOfObjectsPerRequestWithTypesAndStates)
{
    Write("Media/a.mxf");
    Write("Media/B.mxf");
    Write("Media/c.mxf");
    // A folder holding an .xml named after itself; the expected types below show that such a
    // folder is listed as an Asset.
    Write("Media/clip/clip.xml");
    Write("Media/clip/v.mxf");
    // Holds the file named by AssetMetadataFile in the engine below, which also makes news an
    // Asset.
    Write("Media/news/Asset.xml");
    // A folder with nothing in it is still listed, as a Directory.
    fs::create_directories(sim.PosixPath(L'E', "Media/plain"));
    // A dot-name entry; it is absent from the expected names below.
    Write("Media/.hidden");
    // Offline on the archive disk; it is the only entry expected to read Nearline.
    sim.SetFileOffline(L'E', "Media/a.mxf", true);
    ExecEngine engine(L"AssetMetadataFile=\"Asset.xml\"");

    // Six visible entries at two per request: three pages, and the third already says Complete
    // because it exhausts the listing, with no trailing empty page.
    auto job = engine.Submit("<Request><ListObjects ArchivePath=\"Media\" ObjectsPerRequest=\"2\"/></Request>");
    Pages pages = PageThrough(*job);
    ASSERT_EQ(Sizes(pages), (std::vector<size_t>{2, 2, 2}));
    EXPECT_EQ(pages.states, (std::vector<std::wstring>{L"Waiting", L"Waiting", L"Complete"}));
    std::vector<ReplyObject> all;
    for (const auto& page : pages.objects)
        all.insert(all.end(), page.begin(), page.end());
    // B.mxf sits between a.mxf and c.mxf, so the order is not plain byte order, in which the
    // capital B would come first.
    EXPECT_EQ(NamesOf(all), (std::vector<std::wstring>{L"a.mxf", L"B.mxf", L"c.mxf", L"clip", L"news", L"plain"}));
    std::vector<std::wstring> types, states;
    for (const ReplyObject& object : all)
    {
        types.push_back(object.type);
        states.push_back(object.status);
        // Only ObjectLocation fills files and volumes; a listing leaves both empty for every
        // object.
        EXPECT_TRUE(object.files.empty());
        EXPECT_TRUE(object.volumes.empty());
    }
    EXPECT_EQ(types, (std::vector<std::wstring>{L"File", L"File", L"File", L"Asset", L"Asset", L"Directory"}));
    // Offline on the archive's disk: nearline; a listing never says Offline.
    EXPECT_EQ(states, (std::vector<std::wstring>{L"Nearline", L"Online", L"Online", L"Online", L"Online", L"Online"}));
    // Once final, a status query changes nothing.
    EXPECT_EQ(Refresh(*job), pages.last);
}

// One paging scenario: how many files to create, the ObjectsPerRequest value, and the expected
// object count of each page.
struct PageCase
{
    int entries;
    int perPage;
    std::vector<size_t> sizes;
};

class ListingPages : public ListingTest, public ::testing::WithParamInterface<PageCase>
{
};

TEST_P(ListingPages, EachStatusQueryWritesTheNextPage)
{
    const PageCase& c = GetParam();
    // Created up front so the zero-entry case lists an existing, empty folder instead of failing
    // as a missing path.
    fs::create_directories(sim.PosixPath(L'E', "Media"));
    for (int i = 0; i < c.entries; ++i)
        Write("Media/f" + std::to_string(i) + ".mxf");
    ExecEngine engine;
    auto job = engine.Submit("<Request><ListObjects ArchivePath=\"Media\" ObjectsPerRequest=\"" +
                             std::to_string(c.perPage) + "\"/></Request>");
    Pages pages = PageThrough(*job);
    EXPECT_EQ(Sizes(pages), c.sizes);
    EXPECT_EQ(pages.states.back(), L"Complete");
    // After the final page the job must leave the engine's active count, so the last page ends the
    // job.
    EXPECT_TRUE(WaitFor([&] { return engine->Counts().activeJobs == 0; }));
}

// Five at two gives 2,2,1; four at two gives 2,2 with no empty trailing page; three at five fits
// one page; zero still yields one empty, final page; one at one gives a single page.
INSTANTIATE_TEST_SUITE_P(Listing, ListingPages,
                         ::testing::Values(PageCase{5, 2, {2, 2, 1}}, PageCase{4, 2, {2, 2}}, PageCase{3, 5, {3}},
                                           PageCase{0, 3, {0}}, PageCase{1, 1, {1}}));

TEST_F(ListingTest, RootListingShowsNoStateNorHiddenEntries)
{
    // A file right at the volume root, listed with an empty ArchivePath.
    Write("a.mxf");
    // A dot-name at the root; the expected names show it is left out.
    Write(".profile");
    // Creates the Media folder, which appears beside a.mxf as an entry of the root.
    Write("Media/b.mxf");
    ExecEngine engine;
    auto job = engine.Submit("<Request><ListObjects ArchivePath=\"\"/></Request>");
    Pages pages = PageThrough(*job);
    // All the root's entries fit the default page, so the first page is also the final one.
    ASSERT_EQ(pages.objects.size(), 1u);
    EXPECT_EQ(NamesOf(pages.objects[0]), (std::vector<std::wstring>{L"a.mxf", L"Media"}));
}

TEST_F(ListingTest, LinksAreNeverListed)
{
    // The only real file and the only real asset folder; these two are all the listing may show.
    Write("Media/a.mxf");
    Write("Media/clip/clip.xml");
    Write("Media/clip/v.mxf");
    // A folder outside the archive volume that the links below point into.
    TempDir outside("tavflow-outside");
    outside.WriteFile("secret.mxf", "s");
    // A folder link out of the volume; not listed even though its target is a real directory.
    fs::create_directory_symlink(outside.Path(), sim.PosixPath(L'E', "Media/etc"));
    // A file link to the outside file; not listed as a file either.
    fs::create_symlink(outside.Sub("secret.mxf"), sim.PosixPath(L'E', "Media/leak.mxf"));
    // A link inside an asset folder; it must not reach the reply through the asset, which is
    // checked by name below.
    fs::create_symlink(outside.Sub("secret.mxf"), sim.PosixPath(L'E', "Media/clip/w.mxf"));
    ExecEngine engine;
    auto job = engine.Submit("<Request><ListObjects ArchivePath=\"Media\"/></Request>");
    Pages pages = PageThrough(*job);
    ASSERT_EQ(pages.objects.size(), 1u);
    EXPECT_EQ(NamesOf(pages.objects[0]), (std::vector<std::wstring>{L"a.mxf", L"clip"}));
    // Neither the outside file's name nor the in-asset link's name appears anywhere in the reply
    // text, not just in the object list.
    EXPECT_EQ(pages.last.find("secret"), std::string::npos) << pages.last;
    EXPECT_EQ(pages.last.find("w.mxf"), std::string::npos) << pages.last;
}

TEST_F(ListingTest, ListingRootThatLeadsOutOrIsMissingFails)
{
    // Outside folder that Media/out leads into.
    TempDir outside("tavflow-outside");
    outside.WriteFile("secret.mxf", "s");
    fs::create_directories(sim.PosixPath(L'E', "Media"));
    // Link inside the volume whose target is outside it; used as the listing root itself.
    fs::create_symlink(outside.Path(), sim.PosixPath(L'E', "Media/out"));
    ExecEngine engine;
    struct Failing
    {
        const char* archivePath;
        DWORD code;
    };
    // A root reached through a link fails with ERROR_INVALID_PARAMETER, a root that does not exist
    // with ERROR_PATH_NOT_FOUND.
    for (const Failing& f : {Failing{"Media/out", ERROR_INVALID_PARAMETER}, Failing{"Nope", ERROR_PATH_NOT_FOUND}})
    {
        // The first refresh already carries the Fault, so no paging is needed to see the error.
        auto job = engine.Run(std::string("<Request><ListObjects ArchivePath=\"") + f.archivePath + "\"/></Request>");
        Reply reply(Refresh(*job));
        EXPECT_EQ(reply.root, L"Fault") << f.archivePath;
        EXPECT_EQ(reply.Text("Code"), std::to_wstring(f.code)) << reply.text;
    }
}

// ---- catalogue listings ---------------------------------------------------------------------------

TEST_F(ListingTest, CatalogueListingPassesOverRowsWithoutObjects)
{
    // Files on disk for the rows that must survive; the catalogue rows below are checked against
    // them.
    Write("News/2024/loose.mxf");
    Write("News/2024/clip1/clip1.mxf");
    Write("News/2024/clip1/clip1.xml");
    TempDir data("tavflow-catalogue");
    // A real catalogue backed by files in a temporary folder; loaded reports whether it opened.
    RealCatalogue catalogue(data.Path());
    ASSERT_TRUE(catalogue.loaded.IsOK());
    // Rows as the crawler and the archive commit store them ("/"-separated, below the root).
    ASSERT_TRUE(catalogue.Add(L"File", L"News\\2024\\", L"loose.mxf").IsOK());
    ASSERT_TRUE(catalogue.Add(L"Asset", L"News/2024/clip1", L"clip1.mxf").IsOK());
    // A row for a folder that does not exist on disk: passed over in the listing and named in the
    // event log.
    ASSERT_TRUE(catalogue.Add(L"File", L"News/2025/gone", L"old.mxf").IsOK());
    // A row whose folder climbs out through ".."; also passed over and logged.
    ASSERT_TRUE(catalogue.Add(L"File", L"News/../Secret", L"x.mxf").IsOK());
    // The directory format together with the catalogue API is what makes this engine list from the
    // catalogue instead of the file system.
    ExecEngine engine(L"DirectoryFormat=\"%Y\"", &catalogue.api);

    // The leading slash still resolves to News; one object per request to see where page
    // boundaries fall.
    auto job = engine.Submit("<Request><ListObjects ArchivePath=\"/News\" ObjectsPerRequest=\"1\"/></Request>");
    Pages pages = PageThrough(*job);
    // "News/.." leads out and "News/2025" is gone: both passed over, the rest listed.
    ASSERT_EQ(Sizes(pages), (std::vector<size_t>{1, 0}));
    EXPECT_EQ(pages.objects[0][0].name, L"2024");
    EXPECT_EQ(pages.objects[0][0].type, L"Directory");
    EXPECT_EQ(pages.states.back(), L"Complete");
    // The rows passed over are reported in the event log rather than in the reply.
    std::string events = TestHome::Get().EventLog();
    EXPECT_NE(events.find("News/2025"), std::string::npos) << events;
    EXPECT_NE(events.find("News/."), std::string::npos) << events;

    // A second job on the same engine, one folder further down.
    job = engine.Submit("<Request><ListObjects ArchivePath=\"News/2024\" ObjectsPerRequest=\"1\"/></Request>");
    pages = PageThrough(*job);
    // Two objects one per page and again an empty final page; clip1 (Asset) comes before loose.mxf
    // (File).
    ASSERT_EQ(Sizes(pages), (std::vector<size_t>{1, 1, 0}));
    EXPECT_EQ(pages.objects[0][0].name, L"clip1");
    EXPECT_EQ(pages.objects[0][0].type, L"Asset");
    EXPECT_EQ(pages.objects[1][0].name, L"loose.mxf");
    EXPECT_EQ(pages.objects[1][0].type, L"File");
}

// The catalogue filled by the crawler from one nested tree lists each folder as the file system
// does: the folder's files and assets, each subfolder once, nothing from further down. A folder
// that holds nothing catalogued (the empty one) is not in the catalogue.
TEST_F(ListingTest, CatalogueListingShowsWhatTheFileSystemListingShows)
{
    Write("Media/b.mxf");
    Write("Media/a.mxf");
    Write("News/loose.mxf");
    // Dot-name file that neither listing shows.
    Write("News/.hidden.mxf");
    // Makes clip1 an asset for both the crawler and the engines, which share this metadata file
    // name.
    Write("News/clip1/Asset.xml");
    Write("News/clip1/clip1.mxf");
    // A subfolder inside an asset, listed below when News/clip1/sub is asked for directly.
    Write("News/clip1/sub/extra.mxf");
    // Deep nesting under a plain folder: each level must show only its own entries.
    Write("News/plain/2024/06/deep.mxf");
    Write("News/plain/top.mxf");
    // Holds nothing, so the crawler puts no row for it in the catalogue.
    fs::create_directories(sim.PosixPath(L'E', "News/empty"));
    TempDir data("tavflow-catalogue");
    RealCatalogue catalogue(data.Path());
    ASSERT_TRUE(catalogue.loaded.IsOK());
    {
        // The crawler lives only inside this block, after Wait has returned and its result has
        // been checked.
        CArchiveCrawler crawler(&catalogue.api);
        const std::wstring root = sim.LongRoot(L'E');
        // Crawls the whole volume from its long root path, using the same asset metadata file name
        // as the engines.
        ASSERT_TRUE(crawler.Start(root, root, L"Asset.xml").IsOK());
        crawler.Wait();
        ASSERT_TRUE(crawler.LastResult().IsOK()) << Describe(crawler.LastResult());
    }
    // Lists from the file system; its answer is the expected value for each folder.
    ExecEngine files(L"AssetMetadataFile=\"Asset.xml\"");
    // Lists from the catalogue the crawler filled, since it has both the directory format and the
    // catalogue API.
    ExecEngine listed(L"AssetMetadataFile=\"Asset.xml\" DirectoryFormat=\"%Y\"", &catalogue.api);

    // Collects every page of a listing, at two per request, as "type name status" strings so the
    // two engines' listings compare as one flat vector.
    auto listing = [](ExecEngine& engine, const std::string& folder) {
        auto job = engine.Submit("<Request><ListObjects ArchivePath=\"" + folder + "\" ObjectsPerRequest=\"2\"/></Request>");
        Pages pages = PageThrough(*job);
        EXPECT_EQ(pages.states.back(), L"Complete") << folder << ": " << pages.last;
        std::vector<std::wstring> objects;
        for (const auto& page : pages.objects)
            for (const ReplyObject& object : page)
                objects.push_back(object.type + L" " + object.name + L" " + object.status);
        return objects;
    };
    // Folders covering a plain folder, a mixed one, a folder inside an asset and two levels of
    // plain nesting.
    for (const char* folder : {"Media", "News", "News/clip1/sub", "News/plain", "News/plain/2024"})
    {
        std::vector<std::wstring> expected = listing(files, folder);
        EXPECT_FALSE(expected.empty()) << folder;
        // The one expected difference: the empty folder exists on disk but has no row, so it is
        // dropped from the file-system result before comparing.
        if (std::string(folder) == "News")
        {
            const std::wstring empty = L"Directory empty Online";
            ASSERT_NE(std::find(expected.begin(), expected.end(), empty), expected.end());
            expected.erase(std::find(expected.begin(), expected.end(), empty));
        }
        EXPECT_EQ(listing(listed, folder), expected) << folder;
    }
    // Pinned for News: the asset, the loose file and the plain folder; no hidden file, no empty
    // folder, nothing from below clip1.
    EXPECT_EQ(listing(listed, "News"), (std::vector<std::wstring>{L"Asset clip1 Online", L"File loose.mxf Online",
                                                                   L"Directory plain Online"}));
}

TEST_F(ListingTest, CatalogueListingAsksForTheRelativeFolder)
{
    // Fake search provider that records each call it gets and answers with no rows.
    FakeSearch search;
    ExecEngine engine(L"DirectoryFormat=\"%Y\"", &search.api);
    // Leading and trailing backslashes around the folder.
    auto job = engine.Submit("<Request><ListObjects ArchivePath=\"\\News\\2024\\\"/></Request>");
    Pages pages = PageThrough(*job);
    // No rows from the fake: a single empty, final page.
    EXPECT_EQ(Sizes(pages), (std::vector<size_t>{0}));
    std::vector<SearchCall> calls = search.journal->Calls("ListObjects");
    ASSERT_EQ(calls.size(), 1u);
    // The catalogue is asked for the folder with the outer separators stripped and the inner
    // backslash kept.
    EXPECT_EQ(calls[0].texts.at(0), L"News\\2024");
}

// ---- SearchObjects -------------------------------------------------------------------------------

class SearchTest : public ListingTest
{
protected:
    // Appends rows row1..rowN with Size i*10 and Kind "File"; the journal's lock guards rows,
    // which the engine reads from its own threads.
    void Rows(int count)
    {
        std::lock_guard<std::mutex> guard(search.journal->lock);
        for (int i = 1; i <= count; ++i)
            search.journal->rows.push_back({{L"ObjectName", Variant(L"row" + std::to_wstring(i))},
                                            {L"Size", Variant::FromI4(i * 10)},
                                            {L"Kind", Variant(std::wstring(L"File"))}});
    }
    // Each test gets its own fake, handed to engines through search.api.
    FakeSearch search;
};

// The start index is zero-based: index 3 of eight rows is row4, and a maximum of two adds row5.
TEST_F(SearchTest, StartIndexAndMaxCountPickRowsFourAndFive)
{
    Rows(8);
    ExecEngine engine(L"", &search.api);
    // Result names each row element after its ObjectName value; Size is asked for by attribute,
    // Kind by element text that also carries a type.
    auto job = engine.Submit(
        "<Request><SearchObjects Query=\"SELECT * FROM Objects\" ObjectsStartIndex=\"3\" ObjectsMaxCount=\"2\" "
        "Result=\"ObjectName\"><Column Name=\"Size\"/><Column>Kind TEXT</Column></SearchObjects></Request>");
    Pages pages = PageThrough(*job);
    ASSERT_EQ(pages.elements.size(), 1u);
    std::vector<ReplyElement> rows;
    // The page also holds elements that are not rows (job identifier, state), so only elements
    // named like rows are kept.
    for (const ReplyElement& element : pages.elements[0])
        if (element.name.compare(0, 3, "row") == 0)
            rows.push_back(element);
    ASSERT_EQ(rows.size(), 2u) << pages.last;
    EXPECT_EQ(rows[0].name, "row4");
    EXPECT_EQ(rows[1].name, "row5");
    // The other columns in the order they were asked for.
    EXPECT_EQ(rows[0].children,
              (std::vector<std::pair<std::string, std::wstring>>{{"Size", L"40"}, {"Kind", L"File"}}));
    EXPECT_EQ(pages.states.back(), L"Complete");

    std::vector<SearchCall> calls = search.journal->Calls("Search");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts.at(0), L"SELECT * FROM Objects");
    // The provider receives the Result column with "*", Size with no type and "Kind TEXT" split
    // into name and type.
    EXPECT_EQ(calls[0].columns,
              (SEARCH_COLUMNS{{L"ObjectName", L"*"}, {L"Size", L""}, {L"Kind", L"TEXT"}}));
}

// Without a Result attribute every row becomes a Result element with one child per asked column.
TEST_F(SearchTest, RowsWithoutResultColumnArePagedAsResult)
{
    Rows(5);
    ExecEngine engine(L"", &search.api);
    auto job = engine.Submit("<Request><SearchObjects Query=\"q\" ObjectsPerRequest=\"2\">"
                             "<Column Name=\"Size\"/></SearchObjects></Request>");
    Pages pages = PageThrough(*job);
    std::vector<size_t> sizes;
    // Counts Result elements per page; five rows at two per request give 2, 2, 1.
    for (const auto& page : pages.elements)
    {
        size_t n = 0;
        for (const ReplyElement& element : page)
            if (element.name == "Result")
            {
                ++n;
                EXPECT_EQ(element.children.size(), 1u);
            }
        sizes.push_back(n);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
    EXPECT_EQ(pages.states.back(), L"Complete");
}

TEST_F(SearchTest, WithoutSearchProviderTheJobFails)
{
    ExecEngine engine;  // no provider: the parse accepts it without a directory format
    // Run is used here, so the first refresh shows the Fault directly.
    auto job = engine.Run("<Request><SearchObjects Query=\"q\"/></Request>");
    Reply reply(Refresh(*job));
    EXPECT_EQ(reply.root, L"Fault");
    EXPECT_EQ(reply.Event(), 0xC000138Bu) << reply.text;
    // The Fault is attributed to the Request module, not to the search.
    EXPECT_EQ(reply.Text("Module"), L"Request");
}

TEST_F(SearchTest, FailedSearchFailsTheJob)
{
    // The fake fails its Search call with this code; the same code reaches the Fault's Code.
    search.journal->failures["Search"] = ERROR_ACCESS_DENIED;
    ExecEngine engine(L"", &search.api);
    auto job = engine.Run("<Request><SearchObjects Query=\"q\"/></Request>");
    Reply reply(Refresh(*job));
    EXPECT_EQ(reply.root, L"Fault");
    EXPECT_EQ(reply.Text("Code"), std::to_wstring(ERROR_ACCESS_DENIED));
}

// A listing or a search has no operation a cancel could stop: cancelled after its first page,
// it ends failed at once instead of paging on with its cursor or rows.
TEST_F(SearchTest, CancelAfterTheFirstPageEndsTheJob)
{
    Rows(5);
    // Files for the ListObjects case; each case below pages a five-item source at two per request.
    for (int i = 0; i < 5; ++i)
        Write("Media/f" + std::to_string(i) + ".mxf");
    // A file-system listing with no provider, and a catalogue search with the fake provider.
    const struct
    {
        const char* name;
        bool catalogue;
        std::string request;
    } cases[] = {
        {"ListObjects", false, "<Request><ListObjects ArchivePath=\"Media\" ObjectsPerRequest=\"2\"/></Request>"},
        {"SearchObjects", true, "<Request><SearchObjects Query=\"q\" ObjectsPerRequest=\"2\"/></Request>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the fake between cases so the call count below covers only the current case.
        search.journal->Reset();
        Rows(5);
        ExecEngine engine(L"", c.catalogue ? &search.api : nullptr);
        auto job = engine.Submit(c.request);
        // The first page is written and the job is still paging.
        Reply first(Refresh(*job));
        ASSERT_EQ(first.root, L"Response") << first.text;
        ASSERT_FALSE(job->GetResponse().IsFinal());

        // Cancelled between pages; the next refresh must not page on.
        ASSERT_TRUE(job->Cancel().IsOK());
        // Expected to be a Fault instead of the second page.
        Reply later(Refresh(*job));
        EXPECT_EQ(later.root, L"Fault") << later.text;
        EXPECT_EQ(later.Event(), 0xC000177Cu) << later.text;
        EXPECT_TRUE(job->GetResponse().IsFinal());
        // Nothing pages on: asked again, the same reply.
        EXPECT_EQ(Refresh(*job), later.text);
        EXPECT_TRUE(WaitFor([&] { return engine->Counts().activeJobs == 0; }));
        if (c.catalogue)
        {
            // The search ran once and was not repeated by the cancel.
            EXPECT_EQ(search.journal->Calls("Search").size(), 1u);
        }
    }
}

// A status query copies the job's page by loading it again: a long value is carried whole (it
// once vanished there, and the job read Complete). A row whose element name no parser in its
// default mode reads back fails the job with a Fault that says so.
TEST_F(SearchTest, LongValuesReachTheStatusQueryAndUnreadableNamesFailTheJob)
{
    // How long the second row's value and element name are, and whether the status query still
    // carries the page.
    struct Case
    {
        size_t valueLength;
        size_t nameLength;
        bool carried;
    };
    // A value of 10,500,000 characters and a name of 50,000 characters both pass; a name of 50,001
    // fails the job.
    for (const Case& c : {Case{10500000, 5, true}, Case{10, 50000, true}, Case{10, 50001, false}})
    {
        SCOPED_TRACE(std::to_string(c.valueLength) + " " + std::to_string(c.nameLength));
        search.journal->Reset();
        // "r" plus nameLength-1 letters, so the name is exactly nameLength characters.
        const std::wstring name = L"r" + std::wstring(c.nameLength - 1, L'n');
        {
            std::lock_guard<std::mutex> guard(search.journal->lock);
            // A short ordinary row first, so the page also holds a row that is checked whole.
            search.journal->rows.push_back({{L"ObjectName", Variant(std::wstring(L"small"))},
                                            {L"Data", Variant(std::wstring(L"x"))}});
            search.journal->rows.push_back({{L"ObjectName", Variant(name)},
                                            {L"Data", Variant(std::wstring(c.valueLength, L'x'))}});
        }
        ExecEngine engine(L"", &search.api);
        auto job = engine.Submit(
            "<Request><SearchObjects Query=\"q\" Result=\"ObjectName\"><Column Name=\"Data\"/></SearchObjects>"
            "</Request>");
        // A separate GetStatus request executed directly, which returns the job's page without the
        // Refresh helper.
        auto status = engine.Parse("<Request><GetStatus JobID=\"" + Narrow(job->GetJobID()) + "\"/></Request>");
        bool done = false;
        CStatus asked = status->ExecuteGetStatus(&done);
        ASSERT_TRUE(asked.IsOK()) << Describe(asked);
        const std::wstring text = status->GetResponse().GetText();
        if (c.carried)
        {
            EXPECT_NE(text.find(L"<State>Complete</State>"), std::wstring::npos) << Narrow(text.substr(0, 300));
            EXPECT_NE(text.find(L"<small><Data>x</Data></small>"), std::wstring::npos);
            // Finds where the long row's value begins.
            const size_t at = text.find(L"<" + name + L"><Data>");
            ASSERT_NE(at, std::wstring::npos);
            // Skips "<" plus the name plus "><Data>" (1 + 7 = 8 characters), landing on the first
            // character of the value.
            const size_t start = at + name.size() + 8;
            // The distance to the closing tag equals the value length, so nothing of the
            // 10,500,000 characters was lost.
            EXPECT_EQ(text.find(L"</Data>", start) - start, c.valueLength);
        }
        else
        {
            Reply reply(Narrow(text));
            EXPECT_EQ(reply.root, L"Fault") << reply.text.substr(0, 300);
            EXPECT_EQ(reply.Event(), 0xC00007D8u);
            // The message names the cause and, checked on the next line, the name's length of
            // 50001.
            EXPECT_NE(reply.Text("Message").find(L"row name"), std::wstring::npos) << Narrow(reply.Text("Message"));
            EXPECT_NE(reply.Text("Message").find(std::to_wstring(c.nameLength)), std::wstring::npos);
        }
        // Whether carried or failed, the job ends and leaves the active count.
        EXPECT_TRUE(WaitFor([&] { return engine->Counts().activeJobs == 0; }));
        EXPECT_TRUE(job->HasEnded());
    }
}

// A search job holds its rows only while it pages: however it ends (paged through, a page that
// cannot be written, cancelled between pages) its result set is gone while the job object is
// still there.
TEST_F(SearchTest, AJobGivesItsRowsBackWhenItEnds)
{
    // The three ways a search job can end that are checked below.
    enum Ending
    {
        PagedThrough,
        UnwritablePage,
        Cancelled,
    };
    for (Ending ending : {PagedThrough, UnwritablePage, Cancelled})
    {
        SCOPED_TRACE(static_cast<int>(ending));
        search.journal->Reset();
        Rows(5);
        if (ending == UnwritablePage)
        {
            // The third row's name is longer than any reply carries.
            std::lock_guard<std::mutex> guard(search.journal->lock);
            // Row three's name is 50,002 characters, past the 50,000 that still passed; at two
            // rows per page the first page is fine and the second cannot be written.
            search.journal->rows[2][L"ObjectName"] = Variant(L"r" + std::wstring(50001, L'n'));
        }
        ExecEngine engine(L"", &search.api);
        auto job = engine.Submit("<Request><SearchObjects Query=\"q\" ObjectsPerRequest=\"2\" Result=\"ObjectName\">"
                                 "<Column Name=\"Size\"/></SearchObjects></Request>");
        // The job has opened its result set once the fake counts one live set.
        ASSERT_TRUE(WaitFor([&] { return search.journal->liveResults.load() == 1; }));
        Reply first(Refresh(*job));
        EXPECT_EQ(first.root, L"Response");
        // After one page the result set is still held, since more rows remain.
        EXPECT_EQ(search.journal->liveResults.load(), 1);  // still paging
        if (ending == Cancelled)
        {
            // Cancelled through a CancelJob request; its status is deliberately ignored because
            // the assertions below check the outcome.
            auto cancel = engine.Parse("<Request><CancelJob JobID=\"" + Narrow(job->GetJobID()) + "\"/></Request>");
            bool done = false;
            cancel->ExecuteCancelJob(&done).Ignored();
        }
        else
        {
            Pages rest = PageThrough(*job);
            // A full pass ends with a Response; the unwritable second page ends with a Fault.
            EXPECT_EQ(Reply(rest.last).root, ending == PagedThrough ? L"Response" : L"Fault") << rest.last.substr(0, 300);
        }
        EXPECT_TRUE(WaitFor([&] { return job->HasEnded(); }));
        // However the job ended, the fake must count no live result set afterwards.
        EXPECT_TRUE(WaitFor([&] { return search.journal->liveResults.load() == 0; }))
            << search.journal->liveResults.load() << " result sets live";
    }
}

// A search the catalogue refuses answers a Fault with the database's own message, and leaves the
// catalogue as it was.
TEST_F(ListingTest, RefusedCatalogueSearchesAnswerTheDatabasesMessage)
{
    TempDir data("tavflow-catalogue");
    RealCatalogue catalogue(data.Path());
    ASSERT_TRUE(catalogue.loaded.IsOK());
    // A row that must survive every refused query below.
    ASSERT_TRUE(catalogue.Add(L"File", L"News", L"a.mxf").IsOK());
    ExecEngine engine(L"", &catalogue.api);
    struct Case
    {
        const char* query;
        const wchar_t* message;
    } cases[] = {
        {"SELECT hex(fts3_tokenizer('simple')) AS ObjectName", L"not authorized to use function"},
        {"DELETE FROM Objects", L"not authorized"},
        {"SELECT name AS ObjectName FROM sqlite_master", L"prohibited"},
        {"SELECT ObjectName FROM Objects; DROP TABLE Objects", L"one statement"},
        {"SELECT ObjectName FROM Nowhere", L"no such table"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.query);
        auto job = engine.Run(std::string("<Request><SearchObjects Query=\"") + c.query +
                              "\" Result=\"ObjectName\"/></Request>");
        Reply reply(Refresh(*job));
        ASSERT_EQ(reply.root, L"Fault") << reply.text.substr(0, 300);
        // Every refusal ends in the same event, whatever the database said.
        EXPECT_EQ(reply.Event(), 0xC0001B59u);
        EXPECT_NE(reply.Text("Message").find(c.message), std::wstring::npos) << Narrow(reply.Text("Message"));
    }
    // Neither the DELETE nor the DROP took effect.
    EXPECT_TRUE(catalogue.Exists(L"News", L"a.mxf"));
}

// ---- ObjectExists and ObjectLocation ---------------------------------------------------------------

class LocationTest : public ::testing::Test
{
protected:
    // Volume 1 (set "Default") on TAPE0001 and TAPE0002, volume 2 (set "Vault") on TAPE0003.
    void SetUp() override
    {
        // Starts from the default volume state and adds a third medium, a second volume and its
        // set.
        SimVolumeState state = SimVolumeState::Default();
        SimMedium third;
        third.id = 3;
        third.name = "TAPE0003";
        third.slot = 3;
        state.media.push_back(third);
        SimVolume vault;
        vault.number = 2;
        vault.volumeSet = 2;
        vault.label = "VOL0002";
        // The vault volume lives only on medium 3, the one SetMediumOnline toggles in the asset
        // cases.
        vault.media = {3};
        state.volumes.push_back(vault);
        SimVolumeSet set;
        set.number = 2;
        set.name = "Vault";
        set.identity = "VS-VAULT";
        state.volumeSets.push_back(set);
        sim.AddArchiveVolume(L'E', state);
        // clip holds the asset metadata file, one direct file and one file in a subfolder; c.mxf
        // sits directly in Media.
        for (const char* inner : {"Media/clip/Asset.xml", "Media/clip/a.mxf", "Media/clip/sub/b.mxf", "Media/c.mxf"})
            sim.WriteFile(L'E', inner, "data");
        // The replies show an extent built like onFirst on volume 1 (TAPE0001/TAPE0002) and one
        // like onVault on TAPE0003.
        SimExtent onFirst{0x80, 1, 1, 1, 0, 0x55};  // answered through its redirect word
        SimExtent onVault{0x80, 2, 2, 3, 0, 0};
        sim.SetFileExtents(L'E', "Media/clip/a.mxf", {onFirst});
        sim.SetFileExtents(L'E', "Media/clip/sub/b.mxf", {onVault});
        // Two extents, one on each volume, so the file is reported on both.
        sim.SetFileExtents(L'E', "Media/c.mxf", {onFirst, onVault});
    }

    // Runs ObjectExists (not detailed) or ObjectLocation on its own; the reply stays in `request`.
    CStatus Locate(ExecEngine& engine, bool detailed, const std::string& archivePath, const std::string& name)
    {
        const char* kind = detailed ? "ObjectLocation" : "ObjectExists";
        // Replaces the previous request, so Objects always reads the most recent reply.
        request = engine.Parse(std::string("<Request><") + kind + " ArchivePath=\"" + archivePath +
                               "\" AssetName=\"" + name + "\"/></Request>");
        bool done = false;
        // Executes the request directly instead of submitting it; both kinds must finish in that
        // one call.
        CStatus status = detailed ? request->ExecuteObjectLocation(&done) : request->ExecuteObjectExists(&done);
        EXPECT_TRUE(done);
        return status;
    }
    // Objects of the reply of the last Locate call.
    std::vector<ReplyObject> Objects() { return ObjectsOf(Narrow(request->GetResponse().GetText())); }

    ArchiveSimHarness sim;
    std::shared_ptr<CXMLRequest> request;
};

TEST_F(LocationTest, ObjectExistsAnswersOneObject)
{
    ExecEngine engine(L"AssetMetadataFile=\"Asset.xml\"");
    struct Found
    {
        const char* archivePath;
        const char* name;
        const wchar_t* type;
    };
    // A file, a folder that holds the asset metadata file, and a plain folder inside that asset.
    for (const Found& f : {Found{"Media", "c.mxf", L"File"}, Found{"Media", "clip", L"Asset"},
                           Found{"Media/clip", "sub", L"Directory"}})
    {
        CStatus status = Locate(engine, false, f.archivePath, f.name);
        ASSERT_TRUE(status.IsOK()) << Describe(status);
        // One execution already gives the final answer.
        EXPECT_TRUE(request->GetResponse().IsFinal());
        std::vector<ReplyObject> objects = Objects();
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].type, f.type);
        EXPECT_EQ(objects[0].name, WideFromUtf8(f.name));
        EXPECT_EQ(objects[0].status, L"Online");
        // ObjectExists reports no files and no volumes for any type.
        EXPECT_TRUE(objects[0].files.empty());
        EXPECT_TRUE(objects[0].volumes.empty());
    }
    // Once off disk the same file reads Nearline, not Offline.
    sim.SetFileOffline(L'E', "Media/c.mxf", true);
    ASSERT_TRUE(Locate(engine, false, "Media", "c.mxf").IsOK());
    EXPECT_EQ(Objects().at(0).status, L"Nearline");
}

TEST_F(LocationTest, MissingOrRefusedObjectsFail)
{
    TempDir outside("tavflow-outside");
    outside.WriteFile("x.mxf", "x");
    fs::create_symlink(outside.Sub("x.mxf"), sim.PosixPath(L'E', "Media/link.mxf"));
    // A named pipe created on the volume; the test stops if it cannot be made.
    ASSERT_EQ(mkfifo(sim.PosixPath(L'E', "Media/pipe.mxf").c_str(), 0644), 0);
    ExecEngine engine;
    struct Failing
    {
        const char* archivePath;
        const char* name;
        DWORD code;
    };
    // Each failure must be the same for ObjectExists and ObjectLocation.
    for (bool detailed : {false, true})
        for (const Failing& f : {Failing{"Media", "nope.mxf", ERROR_FILE_NOT_FOUND},
                                 Failing{"Nope", "a.mxf", ERROR_PATH_NOT_FOUND},
                                 Failing{"Media", "*", ERROR_INVALID_PARAMETER},
                                 Failing{"Media", "link.mxf", ERROR_INVALID_PARAMETER},
                                 // A FIFO is no archived file: never reported as one, never opened.
                                 Failing{"Media", "pipe.mxf", ERROR_ACCESS_DENIED}})
        {
            CStatus status = Locate(engine, detailed, f.archivePath, f.name);
            EXPECT_EQ(status.ErrorCode(), f.code) << f.name << " " << Describe(status);
            // A failed location leaves the response not final.
            EXPECT_FALSE(request->GetResponse().IsFinal());
        }
}

// One asset scenario: the case name, which files are off disk, whether the vault's medium is
// online, and the asset status expected.
struct LocationCase
{
    const char* name;
    std::vector<std::string> offlineFiles;
    bool vaultOnline;
    const wchar_t* status;
};

// Lets the test framework print the case by its name instead of its bytes.
void PrintTo(const LocationCase& c, std::ostream* os)
{
    *os << c.name;
}

class AssetLocation : public LocationTest, public ::testing::WithParamInterface<LocationCase>
{
};

TEST_P(AssetLocation, ListsFilesVolumesAndTheirState)
{
    const LocationCase& c = GetParam();
    for (const std::string& inner : c.offlineFiles)
        sim.SetFileOffline(L'E', inner, true);
    // Medium 3 is the vault volume's only medium, so this decides that volume's state.
    sim.SetMediumOnline(L'E', 3, c.vaultOnline);
    ExecEngine engine(L"AssetMetadataFile=\"Asset.xml\"");
    CStatus status = Locate(engine, true, "Media", "clip");
    ASSERT_TRUE(status.IsOK()) << Describe(status);
    std::vector<ReplyObject> objects = Objects();
    ASSERT_EQ(objects.size(), 1u);
    const ReplyObject& clip = objects[0];
    EXPECT_EQ(clip.type, L"Asset");
    EXPECT_EQ(clip.name, L"clip");
    // Every file but the asset metadata file, as a drive path.
    EXPECT_EQ(clip.files, (std::vector<std::wstring>{L"E:\\Media\\clip\\a.mxf", L"E:\\Media\\clip\\sub\\b.mxf"}));
    // Volume 1's media are joined with "/"; the vault follows its medium's online flag.
    EXPECT_EQ(clip.volumes, (std::vector<std::pair<std::wstring, std::wstring>>{
                                {L"TAPE0001/TAPE0002", L"Online"},
                                {L"TAPE0003", c.vaultOnline ? L"Online" : L"Offline"}}));
    // All files on disk: Online even with the vault offline; b.mxf off disk with the vault
    // offline: Offline; with the vault online: Nearline; a.mxf off disk reads Offline too, though
    // its own extent lies on the online volume 1.
    EXPECT_EQ(clip.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Location, AssetLocation,
    ::testing::Values(LocationCase{"FilesOnDiskOneSetOffline", {}, false, L"Online"},
                      LocationCase{"FileOffDiskOnOfflineSet", {"Media/clip/sub/b.mxf"}, false, L"Offline"},
                      LocationCase{"FileOffDiskBothSetsOnline", {"Media/clip/sub/b.mxf"}, true, L"Nearline"},
                      LocationCase{"AnyFileOffDiskCounts", {"Media/clip/a.mxf"}, false, L"Offline"}));

TEST_F(LocationTest, FileAndPlainFolderLocations)
{
    ExecEngine engine;
    ASSERT_TRUE(Locate(engine, true, "Media", "c.mxf").IsOK());
    std::vector<ReplyObject> objects = Objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].type, L"File");
    // A file's only file entry is its own drive path.
    EXPECT_EQ(objects[0].files, (std::vector<std::wstring>{L"E:\\Media\\c.mxf"}));
    // Two extents on two volumes: each volume once, in volume order.
    EXPECT_EQ(objects[0].volumes, (std::vector<std::pair<std::wstring, std::wstring>>{
                                      {L"TAPE0001/TAPE0002", L"Online"}, {L"TAPE0003", L"Online"}}));

    // Without an asset metadata file and without "sub.*" the folder is no asset: nothing opened.
    ASSERT_TRUE(Locate(engine, true, "Media/clip", "sub").IsOK());
    // Reads the reply of the "sub" location just run.
    objects = Objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].type, L"Directory");
    EXPECT_TRUE(objects[0].files.empty());
    EXPECT_TRUE(objects[0].volumes.empty());
    EXPECT_EQ(objects[0].status, L"Online");
}

TEST_F(LocationTest, ArchiveFailureOfAFileCallFailsTheLocation)
{
    ExecEngine engine;
    // Switch that makes a simulated archive call fail with ERROR_NOT_READY.
    SimSwitch failing;
    failing.code = 0x92050;
    failing.error = ERROR_NOT_READY;
    sim.SetSwitch(L'E', failing);
    CStatus status = Locate(engine, true, "Media", "c.mxf");
    // The error of that file call becomes the location's own error code.
    EXPECT_EQ(status.ErrorCode(), ERROR_NOT_READY) << Describe(status);
}

}  // namespace

// ---- reply bytes of paged jobs ------------------------------------------------------------------

namespace
{
// Runs a status query of the job and gives its reply text with the job's identifier replaced,
// so a whole reply can be compared byte for byte.
std::string AskStatus(ExecEngine& engine, CXMLRequest& job)
{
    // Executed directly, like the other status queries in this file.
    auto status = engine.Parse("<Request><GetStatus JobID=\"" + Narrow(job.GetJobID()) + "\"/></Request>");
    bool done = false;
    CStatus asked = status->ExecuteGetStatus(&done);
    EXPECT_TRUE(asked.IsOK()) << Describe(asked);
    std::string text = Narrow(status->GetResponse().GetText());
    const std::string id = Narrow(job.GetJobID());
    // Replaces every occurrence; the empty check stops the loop, since an empty identifier would
    // be found again at the same position forever.
    for (size_t at = text.find(id); !id.empty() && at != std::string::npos; at = text.find(id, at))
        text.replace(at, id.size(), "JOB");
    return text;
}

// The full expected reply: the fixed prologue and comment line, CRLF line ends, the masked job
// identifier and a state before the content.
std::string StatusReply(const std::string& state, const std::string& content)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!--Tavrenn Workflow Engine-->\r\n"
           "<Response><JobID>JOB</JobID><State>" + state + "</State>" + content + "</Response>\r\n";
}
}  // namespace

// Each page of a search as a status query gives it, and the job's own last reply, pinned byte for
// byte: the writers of the reply may change, its bytes may not.
TEST_F(SearchTest, StatusQueryPagesAreByteForByteTheReply)
{
    {
        std::lock_guard<std::mutex> guard(search.journal->lock);
        // Names covering markup characters, CR, LF and tab, non-ASCII text, a control character,
        // blanks and an empty string, paired with integer, real and 64-bit sizes.
        const std::vector<std::pair<std::wstring, Variant>> values = {
            {L"a&b<c>\"d'", Variant::FromI4(-7)},
            {L"line\r\nnext\ttab", Variant::FromR8(2.5)},
            {std::wstring(L"caf\u00e9 \u6f22 \U0001F600"), Variant::FromI4(0)},
            {std::wstring(L"bell\x01" L"end"), Variant::FromI8(1234567890123LL)},
            {L"   ", Variant::FromI4(3)},
            {L"", Variant::FromI4(4)},
        };
        for (const auto& [name, size] : values)
            search.journal->rows.push_back({{L"ObjectName", Variant(name)}, {L"Size", size}});
    }
    ExecEngine engine(L"", &search.api);
    auto job = engine.Submit("<Request><SearchObjects Query=\"q\" ObjectsPerRequest=\"2\">"
                             "<Column Name=\"ObjectName\"/><Column Name=\"Size\"/></SearchObjects></Request>");
    // Each status query, and the job's own reply to the same page.
    std::vector<std::string> pages, own;
    // Each status query yields the next page; at most six queries, stopping after the first page
    // that says Complete.
    for (int i = 0; i < 6 && (pages.empty() || pages.back().find("Complete") == std::string::npos); ++i)
    {
        pages.push_back(AskStatus(engine, *job));
        // The job's own reply for the same page, read right after the status query.
        std::string text = Narrow(job->GetResponse().GetText());
        // Only one occurrence is replaced here; the identifier appears once, in JobID.
        text.replace(text.find(Narrow(job->GetJobID())), job->GetJobID().size(), "JOB");
        own.push_back(text);
    }
    // Six rows at two per page make three full pages plus an empty Complete one; & < > are
    // escaped, quotes kept, CR written as a character reference, LF and tab raw.
    std::vector<std::string> expected = {
        StatusReply("Waiting",
                    "<Result><ObjectName>a&amp;b&lt;c&gt;\"d'</ObjectName><Size>-7</Size></Result>"
                    "<Result><ObjectName>line&#13;\nnext\ttab</ObjectName><Size>2.5</Size></Result>"),
        StatusReply("Waiting",
                    "<Result><ObjectName>caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80</ObjectName><Size>0</Size></Result>"
                    "<Result><ObjectName>bell\xEF\xBF\xBD" "end</ObjectName><Size>1234567890123</Size></Result>"),
        StatusReply("Waiting", "<Result><ObjectName>   </ObjectName><Size>3</Size></Result>"
                               "<Result><ObjectName></ObjectName><Size>4</Size></Result>"),
        StatusReply("Complete", ""),
    };
    // The job's own reply keeps the empty ObjectName element.
    EXPECT_EQ(own, expected);
    // A status query loads the job's page again: an empty value has no text node left then, and
    // an element without one is not copied.
    expected[2] = StatusReply("Waiting", "<Result><ObjectName>   </ObjectName><Size>3</Size></Result>"
                                         "<Result><Size>4</Size></Result>");
    // Only the empty-name row differs between the two readings.
    EXPECT_EQ(pages, expected);
    // Once final, every later status query gives the same bytes.
    EXPECT_EQ(AskStatus(engine, *job), expected.back());
}

// A file-system listing, page by page through status queries, pinned the same way.
TEST_F(ListingTest, StatusQueryListingPagesAreByteForByteTheReply)
{
    Write("Media/a.mxf");
    Write("Media/clip/clip.xml");
    // The ampersand must come back escaped in the Name.
    Write("Media/z&y.mxf");
    ExecEngine engine;
    auto job = engine.Submit("<Request><ListObjects ArchivePath=\"Media\" ObjectsPerRequest=\"2\"/></Request>");
    std::vector<std::string> pages;
    // Three entries at two per request: two pages, the second already Complete.
    for (int i = 0; i < 4 && (pages.empty() || pages.back().find("Complete") == std::string::npos); ++i)
        pages.push_back(AskStatus(engine, *job));
    const std::vector<std::string> expected = {
        StatusReply("Waiting", "<Object><Type>File</Type><Name>a.mxf</Name><Status>Online</Status></Object>"
                               "<Object><Type>Asset</Type><Name>clip</Name><Status>Online</Status></Object>"),
        StatusReply("Complete", "<Object><Type>File</Type><Name>z&amp;y.mxf</Name><Status>Online</Status></Object>"),
    };
    EXPECT_EQ(pages, expected);
}

// ---- what waiting listings may hold ---------------------------------------------------------------

// Listings and searches waiting to be paged hold a bounded share of memory together: past
// MaxHeldResultBytes a new one fails with a Fault naming the limit, and one that has run out gives
// its share back.
TEST_F(ListingTest, WaitingListingsHoldABoundedShareOfResults)
{
    // Forty files, so a listing at ten per request needs several pages and holds its remaining
    // results while waiting.
    for (int i = 0; i < 40; ++i)
        Write("Big/f" + std::to_string(i) + ".bin");
    const std::string listing = "<Request><ListObjects ArchivePath=\"Big\" ObjectsPerRequest=\"10\"/></Request>";
    // The bytes one waiting listing of Big holds, measured on a separate engine without a limit.
    ULONGLONG one = 0;
    {
        ExecEngine probe;
        auto job = probe.Submit(listing);
        one = probe->HeldResultBytes();
        ASSERT_GT(one, 0u);
        PageThrough(*job);
        // Paged to its end, the listing holds nothing.
        EXPECT_EQ(probe->HeldResultBytes(), 0u);
    }
    // One and a half shares: room for one listing, not two (with one = 1000 the limit is 1500 and
    // a second would make 2000).
    const ULONGLONG limit = one + one / 2;
    ExecEngine engine(L"MaxHeldResultBytes=\"" + std::to_wstring(limit) + L"\"");
    auto first = engine.Submit(listing);
    EXPECT_FALSE(first->HasEnded());
    // The first holds its share before the second asks for one (its listing may still be running).
    ASSERT_TRUE(WaitFor([&] { return engine->HeldResultBytes() == one; })) << engine->HeldResultBytes();
    auto second = engine.Submit(listing);
    ASSERT_TRUE(WaitFor([&] { return second->HasEnded(); }));
    Reply refused(Refresh(*second));
    EXPECT_EQ(refused.root, L"Fault") << refused.text;
    // The refusal is a Fault event whose message names the setting and the limit.
    EXPECT_EQ(refused.Event(), 0xC00007D9u) << refused.text;
    const std::wstring message = refused.Text("Message");
    EXPECT_NE(message.find(L"MaxHeldResultBytes"), std::wstring::npos) << refused.text;
    EXPECT_NE(message.find(std::to_wstring(limit)), std::wstring::npos) << refused.text;
    // The refused listing holds nothing; only the first's share remains.
    EXPECT_EQ(engine->HeldResultBytes(), one);

    // Paged to its end, the first gives its share back, and a new listing runs again.
    PageThrough(*first);
    EXPECT_EQ(engine->HeldResultBytes(), 0u);
    auto third = engine.Submit(listing);
    EXPECT_FALSE(third->HasEnded());
    // The new listing holds one share as soon as it is submitted.
    EXPECT_EQ(engine->HeldResultBytes(), one);
    Reply page(Refresh(*third));
    EXPECT_EQ(page.root, L"Response") << page.text;
}

// Jobs that have not ended are bounded: past MaxActiveJobs a job is refused with a Fault naming
// the limit (the submitter keeps it); requests without job are not counted; a job that has
// ended makes room.
TEST_F(ListingTest, JobsThatHaveNotEndedAreBounded)
{
    Write("A/f.bin");
    // At most two jobs that have not ended.
    ExecEngine engine(L"MaxActiveJobs=\"2\"");
    const std::string listing = "<Request><ListObjects ArchivePath=\"A\"/></Request>";
    auto first = engine.Submit(listing);
    auto second = engine.Submit(listing);
    CResponse submission;
    // Submitted directly, to see the refusal status itself.
    CStatus refused = engine->SubmitRequest(engine.Parse(listing), submission);
    EXPECT_EQ(EventOf(refused), 0xC00007DAu) << Describe(refused);
    // Parameter 1 of the refusal is the limit, 2.
    EXPECT_EQ(ParamOf(refused, 1), L"2");
    EXPECT_NE(refused.ErrorMessage().find(L"MaxActiveJobs"), std::wstring::npos) << Describe(refused);
    // The refused job was not added to the count.
    EXPECT_EQ(engine->Counts().activeJobs, 2u);
    CResponse echoed;
    // An Echo has no job, so it is accepted even at the limit.
    EXPECT_TRUE(engine->SubmitRequest(engine.Parse("<Request><Echo/></Request>"), echoed).IsOK());

    // Paging the first listing to its end ends it and frees a place.
    PageThrough(*first);
    ASSERT_TRUE(first->HasEnded());
    CResponse later;
    CStatus accepted = engine->SubmitRequest(engine.Parse(listing), later);
    EXPECT_TRUE(accepted.IsOK()) << Describe(accepted);
}

// A listing whose client has gone, and that no status query has read for AbandonedJobSeconds,
// ends with a Fault (0xC00007DB) and gives its cursor back; one whose client is still connected
// waits on.
TEST_F(ListingTest, AListingWhoseClientHasGoneEndsAfterTheLimit)
{
    Write("A/f.bin");
    // A listing unread by status queries for one second, with its client gone, is ended.
    ExecEngine engine(L"AbandonedJobSeconds=\"1\"");
    const std::string listing = "<Request><ListObjects ArchivePath=\"A\"/></Request>";
    // Sends the listing over the pair's connection, reads the reply for its JobID and looks the
    // job up in the engine.
    auto submit = [&](ConnectedPair& pair) {
        pair.Message(listing);
        std::string text;
        EXPECT_TRUE(pair.client->ReadReply(text));
        CRequestPtr found;
        EXPECT_TRUE(engine->FindJob(Reply(text).Text("JobID"), L"", found).IsOK()) << text;
        return std::dynamic_pointer_cast<CXMLRequest>(found);
    };
    // Kept on the heap so the client can be dropped in mid-test while the other pair stays
    // connected.
    auto gone = std::make_unique<ConnectedPair>(*engine.get());
    ConnectedPair present(*engine.get());
    std::shared_ptr<CXMLRequest> abandoned = submit(*gone);
    std::shared_ptr<CXMLRequest> waiting = submit(present);
    ASSERT_TRUE(abandoned && waiting);
    // Both jobs are counted as prioritised before the client is dropped.
    ASSERT_TRUE(WaitFor([&] { return engine->Counts().prioritised == 2; }));
    // What the two waiting listings hold together.
    const ULONGLONG both = engine->HeldResultBytes();
    ASSERT_GT(both, 0u);
    // Disconnects the first client; its listing may now be ended once the limit passes.
    gone.reset();

    // The request counts as ended a moment before its result is written.
    WaitFor([&] { return abandoned->HasEnded() && !abandoned->GetResponse().GetResult().IsOK(); });
    ASSERT_TRUE(abandoned->HasEnded());
    CStatus result = abandoned->GetResponse().GetResult();
    EXPECT_EQ(EventOf(result), 0xC00007DBu) << Describe(result);
    // Parameter 0 is the limit in seconds, 1.
    EXPECT_EQ(ParamOf(result, 0), L"1");
    EXPECT_FALSE(waiting->HasEnded());
    // Only the waiting listing's cursor is held now.
    EXPECT_EQ(engine->HeldResultBytes(), both / 2);
    Reply page(Refresh(*waiting));
    // The listing whose client stayed still answers a page.
    EXPECT_EQ(page.root, L"Response") << page.text;
}
