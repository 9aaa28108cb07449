// The search-provider binding against the recording fake provider and its variants.
#include <gtest/gtest.h>

#include <string>
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "platform/Environment.h"
#include "platform/Strings.h"
#include "tests/support/PluginDoubles.h"

namespace {

std::string Narrow(const std::wstring& text)
{
    return Utf8FromWide(text);
}

std::wstring Param(const CStatus& status, unsigned i)
{
    return status.Error() && i < status.Error()->ParamCount() ? status.Error()->Param(i) : L"<none>";
}

class SearchBinding : public ::testing::Test
{
protected:
    // The journal is fetched by the shared-object name, while tests load "FakeSearchProvider.dll",
    // the bare name or the .so; the path table at the end shows all of these resolve to the same
    // .so.
    void SetUp() override
    {
        journal = SearchJournalOf("FakeSearchProvider.so");
        // Reset keeps calls and scripted answers left by earlier tests out of this one.
        journal->Reset();
    }
    // The SearchProvider element of a configuration document.
    CXMLNode* Configuration()
    {
        // The DataDirectory value here is the text Initialise receives in the first test.
        EXPECT_TRUE(document.LoadXML(L"<Configuration><SearchProvider DataDirectory=\"D:\\Catalogue\"/></Configuration>")
                        .IsOK());
        CXMLNode* node = nullptr;
        DWORD count = 0;
        // Returns the first counted node named SearchProvider; it belongs to the fixture's
        // document, so the pointer stays valid for the whole test.
        EXPECT_TRUE(document.CountNodes(count).IsOK());
        for (DWORD i = 0; i < count; ++i)
        {
            std::wstring name;
            if (document.EnumerateNode(i, node).IsOK() && node->GetName(name).IsOK() && name == L"SearchProvider")
                return node;
        }
        ADD_FAILURE() << "no SearchProvider element";
        return nullptr;
    }

    // The fake provider's record of calls, with the answers it is scripted to give: existing,
    // rows, lookups and failures.
    SearchJournal* journal = nullptr;
    CXMLDocument document{"Configuration"};
};

TEST_F(SearchBinding, LoadsInitialisesAndForwardsEveryEntryPointUnchanged)
{
    CWFSearchAPI search;
    EXPECT_EQ(search.Instance(), nullptr);
    // Loading calls Initialise once with the DataDirectory text of the given element.
    ASSERT_TRUE(search.LoadDLL(L"FakeSearchProvider.dll", Configuration()).IsOK());
    void* instance = search.Instance();
    ASSERT_NE(instance, nullptr);
    // The path is kept as the caller gave it, ".dll" included, not as resolved.
    EXPECT_EQ(search.LibraryPath(), L"FakeSearchProvider.dll");
    auto calls = journal->Calls("Initialise");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts, std::vector<std::wstring>{L"D:\\Catalogue"});

    CStatus status;
    search.Run(instance, status);
    EXPECT_TRUE(status.IsOK());

    // ObjectExists answers from the journal's existing pairs, so a.mxf is found and b.mxf is not.
    journal->existing.insert({L"News/2024", L"a.mxf"});
    EXPECT_TRUE(search.ObjectExists(instance, L"News/2024", L"a.mxf", status));
    EXPECT_FALSE(search.ObjectExists(instance, L"News/2024", L"b.mxf", status));

    CDirectoryWalker::FILE_INFO info;
    info.nFileSizeLow = 1234;
    // The non-ASCII title shows that property text reaches the provider unchanged.
    SEARCH_PROPERTIES properties{{L"Title", Variant(L"T\u00eate")}};
    search.AddObject(instance, L"Asset", L"\\News", L"clip", L"G1", &info, properties, status);
    EXPECT_TRUE(status.IsOK());
    search.RemoveObject(instance, L"\\News\\clip", status);

    // One scripted row; the columns ask for Path as given and for Size with "*".
    journal->rows = {{{L"Path", Variant(L"News")}, {L"Size", Variant::FromUI8(9)}}};
    SEARCH_COLUMNS columns{{L"Path", L""}, {L"Size", L"*"}};
    CSearchResults* results = nullptr;
    search.Search(instance, L"SELECT * FROM Objects", columns, results, status);
    ASSERT_TRUE(status.IsOK());
    ASSERT_NE(results, nullptr);
    SEARCH_COLUMN_NAMES names = results->GetColumns();
    ASSERT_EQ(names.size(), 2u);
    // Column names are the caller's own string buffers, so they are compared by pointer, and the
    // row is keyed by that same pointer.
    EXPECT_EQ(names[1], columns.back().first.c_str());  // the very pointer that was bound
    bool hasRow = false;
    ASSERT_TRUE(results->NextRow(hasRow).IsOK());
    ASSERT_TRUE(hasRow);
    SEARCH_ROW row = results->GetRow();
    EXPECT_TRUE(row[names[1]].second == Variant::FromUI8(9));
    EXPECT_EQ(row[names[1]].first, columns.back().second.c_str());
    ASSERT_TRUE(results->NextRow(hasRow).IsOK());
    EXPECT_FALSE(hasRow);

    // The caller owns the results ListObjects returns and deletes them.
    search.ListObjects(instance, L"News", results, status);
    ASSERT_TRUE(status.IsOK());
    ASSERT_NE(results, nullptr);
    delete results;

    journal->lookups[L"G1"] = {L"News/clip", {L"a.mxf", L"b.wav"}};
    // "stale" must be replaced by the path scripted for G1.
    std::wstring path = L"stale";
    SEARCH_NAMES found;
    search.LookupObject(instance, L"\\News", L"clip", L"G1", path, found, status);
    EXPECT_TRUE(status.IsOK());
    EXPECT_EQ(path, L"News/clip");
    EXPECT_EQ(found, (SEARCH_NAMES{L"a.mxf", L"b.wav"}));

    // All nine calls carry the instance LoadDLL created, in call order, so indexes 4, 5, 6 and 8
    // are AddObject, RemoveObject, Search and LookupObject.
    auto all = journal->Calls();
    std::vector<std::string> entries;
    for (const auto& call : all)
    {
        entries.push_back(call.entry);
        EXPECT_EQ(call.instance, instance) << call.entry;
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"Initialise", "Run", "ObjectExists", "ObjectExists", "AddObject",
                                                 "RemoveObject", "Search", "ListObjects", "LookupObject"}));
    const SearchCall& add = all[4];
    EXPECT_EQ(add.texts, (std::vector<std::wstring>{L"Asset", L"\\News", L"clip", L"G1"}));
    ASSERT_TRUE(add.hasInfo);
    // The size comes from the nFileSizeLow of 1234 passed to AddObject.
    EXPECT_EQ(add.info.GetObjectSize(), 1234u);
    EXPECT_TRUE(add.properties == properties);
    EXPECT_EQ(all[5].texts, std::vector<std::wstring>{L"\\News\\clip"});
    EXPECT_EQ(all[6].texts, std::vector<std::wstring>{L"SELECT * FROM Objects"});
    EXPECT_EQ(all[6].columns, columns);
    EXPECT_EQ(all[8].texts, (std::vector<std::wstring>{L"\\News", L"clip", L"G1"}));
}

TEST_F(SearchBinding, TheProvidersFailuresComeBackUnchanged)
{
    CWFSearchAPI search;
    ASSERT_TRUE(search.LoadDLL(L"FakeSearchProvider", nullptr).IsOK());
    const char* entries[] = {"Run", "ObjectExists", "AddObject", "LookupObject"};
    // The pre-increment gives Run 41, ObjectExists 42, AddObject 43 and LookupObject 44.
    DWORD code = 40;
    for (const char* entry : entries)
        journal->failures[entry] = ++code;
    CStatus status;
    search.Run(search.Instance(), status);
    EXPECT_EQ(status.ErrorCode(), 41u);
    // The module name of a provider failure is the provider's own, not the binding's.
    EXPECT_STREQ(status.ErrorModule(), "FakeSearch");
    EXPECT_FALSE(search.ObjectExists(search.Instance(), L"a", L"b", status));
    EXPECT_EQ(status.ErrorCode(), 42u);
    search.AddObject(search.Instance(), L"File", L"a", L"b", L"", nullptr, SEARCH_PROPERTIES(), status);
    EXPECT_EQ(status.ErrorCode(), 43u);
    std::wstring path;
    SEARCH_NAMES names;
    search.LookupObject(search.Instance(), L"", L"b", L"", path, names, status);
    EXPECT_EQ(status.ErrorCode(), 44u);
    // A success clears a failure the caller left in the status.
    search.RemoveObject(search.Instance(), L"a/b", status);
    EXPECT_TRUE(status.IsOK());
}

TEST_F(SearchBinding, AFailingInitialiseStillHandsOutItsInstance)
{
    // With Initialise failing, LoadDLL returns the provider's code 87, yet an instance is still
    // set.
    journal->failures["Initialise"] = 87;
    CWFSearchAPI search;
    CStatus status = search.LoadDLL(L"FakeSearchProvider.so", nullptr);
    EXPECT_EQ(status.ErrorCode(), 87u);
    EXPECT_NE(search.Instance(), nullptr);
}

TEST_F(SearchBinding, LoadingAgainInitialisesAgainAndReplacesTheInstance)
{
    CWFSearchAPI search;
    ASSERT_TRUE(search.LoadDLL(L"FakeSearchProvider", nullptr).IsOK());
    void* first = search.Instance();
    // A second load runs Initialise again, so the journal holds two calls and the instance
    // changes.
    ASSERT_TRUE(search.LoadDLL(L"FakeSearchProvider", nullptr).IsOK());
    EXPECT_NE(search.Instance(), first);
    EXPECT_EQ(journal->Calls("Initialise").size(), 2u);
}

TEST_F(SearchBinding, AMissingLibraryNamesItsPathAndTheSystemText)
{
    CWFSearchAPI search;
    CStatus status = search.LoadDLL(L"NoSuchProvider.dll", nullptr);
    ASSERT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), EVT_LIBRARY_LOAD_FAILED);
    EXPECT_STREQ(status.ErrorModule(), "DBInterface");
    EXPECT_EQ(Param(status, 0), L"NoSuchProvider.dll");
    // The text is checked as non-empty so the equality below cannot pass with two empty strings.
    std::wstring text = CleanMessageText(SystemErrorText(ERROR_MOD_NOT_FOUND));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(Param(status, 1), text);
    EXPECT_FALSE(search.IsLoaded());
    EXPECT_EQ(search.Instance(), nullptr);
}

TEST_F(SearchBinding, MissingEntryPointsNameThemselvesAndTheLibrary)
{
    {
        CWFSearchAPI search;
        // A library without Initialise fails at load with the DBInterface module, naming the entry
        // point and then the library as given.
        CStatus status = search.LoadDLL(L"FakeSearchNoInitialise.dll", nullptr);
        EXPECT_EQ(status.ErrorEvent(), EVT_ENTRY_POINT_MISSING);
        EXPECT_STREQ(status.ErrorModule(), "DBInterface");
        EXPECT_EQ(Param(status, 0), L"Initialise");
        EXPECT_EQ(Param(status, 1), L"FakeSearchNoInitialise.dll");
        EXPECT_EQ(search.Instance(), nullptr);
    }
    CWFSearchAPI search;
    // A library without Run loads; the gap surfaces only when Run is called, under the SearchDLL
    // module.
    ASSERT_TRUE(search.LoadDLL(L"FakeSearchNoRun", nullptr).IsOK());
    ASSERT_NE(search.Instance(), nullptr);
    CStatus status;
    search.Run(search.Instance(), status);
    EXPECT_EQ(status.ErrorEvent(), EVT_ENTRY_POINT_MISSING);
    EXPECT_STREQ(status.ErrorModule(), "SearchDLL");
    EXPECT_EQ(Param(status, 0), L"Run");
    EXPECT_EQ(Param(status, 1), L"FakeSearchNoRun");
}

TEST_F(SearchBinding, WithNothingLoadedEveryCallFails)
{
    CWFSearchAPI search;
    CStatus status;
    // With no library loaded, each call reports its own entry point as missing.
    EXPECT_FALSE(search.ObjectExists(nullptr, L"a", L"b", status));
    EXPECT_EQ(status.ErrorEvent(), EVT_ENTRY_POINT_MISSING);
    EXPECT_EQ(Param(status, 0), L"ObjectExists");
    CSearchResults* results = nullptr;
    // The status is reset so the ListObjects parameter cannot be left over from ObjectExists;
    // results stay null.
    status = CStatus();
    search.ListObjects(nullptr, L"a", results, status);
    EXPECT_EQ(Param(status, 0), L"ListObjects");
    EXPECT_EQ(results, nullptr);
}

TEST_F(SearchBinding, DestructionTerminatesOnlyWhenTheProviderExportsTerminate)
{
    // Each library name has its own journal, so Terminate is looked for in the terminating
    // variant's journal.
    SearchJournal* terminating = SearchJournalOf("FakeSearchTerminate.so");
    terminating->Reset();
    void* instance = nullptr;
    {
        CWFSearchAPI search;
        ASSERT_TRUE(search.LoadDLL(L"FakeSearchTerminate", nullptr).IsOK());
        instance = search.Instance();
    }
    auto calls = terminating->Calls("Terminate");
    ASSERT_EQ(calls.size(), 1u);
    // Destruction passes Terminate the same instance LoadDLL created; the plain provider gets no
    // Terminate.
    EXPECT_EQ(calls[0].instance, instance);
    {
        CWFSearchAPI search;
        ASSERT_TRUE(search.LoadDLL(L"FakeSearchProvider", nullptr).IsOK());
    }
    EXPECT_TRUE(journal->Calls("Terminate").empty());
}

struct PathCase
{
    const wchar_t* name;
    // relative is appended to ProgramFolder(); when it is null the name resolves to absolute
    // alone.
    const wchar_t* relative;  // to the program folder; null: absolute as given
    const wchar_t* absolute;
};

TEST(PluginPath, NamesMapToSharedObjectsInTheProgramFolder)
{
    // ".dll" in either case and a missing extension become ".so", an existing ".so" is kept, '\\'
    // becomes '/', an absolute path stays absolute, and the inner dots of "my.plugin.so" are left
    // alone.
    const PathCase cases[] = {
        {L"TavFlowSeek.dll", L"TavFlowSeek.so", nullptr},
        {L"TavFlowSeek.DLL", L"TavFlowSeek.so", nullptr},
        {L"TavFlowSeek", L"TavFlowSeek.so", nullptr},
        {L"TavFlowSeek.so", L"TavFlowSeek.so", nullptr},
        {L"Plugins\\Quellory.dll", L"Plugins/Quellory.so", nullptr},
        {L"/opt/tavflow/Vantory", nullptr, L"/opt/tavflow/Vantory.so"},
        {L"my.plugin.so", L"my.plugin.so", nullptr},
    };
    for (const auto& c : cases)
    {
        std::wstring expected = c.relative ? ProgramFolder() + c.relative : c.absolute;
        EXPECT_EQ(ResolvePluginPath(c.name), expected) << Narrow(c.name);
    }
}

}  // namespace
