// One provider shared by a crawler, request workers and status queries on their own threads.
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include "tests/search/SeekFixture.h"

class SeekThreads : public SeekCatalogue
{
protected:
    ~SeekThreads() override
    {
        if (searcher.joinable())
            searcher.join();
    }

    // Runs a search on a thread of its own (searcher); true once the provider counts its query as
    // running.
    bool StartSearch(const wchar_t* query)
    {
        searcher = std::thread([this, query] {
            CSearchResults* results = nullptr;
            Search(instance, query, m_counted, results, searched);
            delete results;
            searchReturned = true;
        });
        auto* provider = static_cast<CTavFlowSeek*>(instance);
        for (int i = 0; i < 20000 && !searchReturned; ++i)
        {
            if (provider->SearchesRunning() == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The object names of the catalogue, by a search that keeps nothing in the fixture (any
    // thread, several at once).
    std::vector<std::wstring> Names(CStatus& status)
    {
        const SEARCH_COLUMNS columns{{L"ObjectName", L""}};
        CSearchResults* results = nullptr;
        Search(instance, L"SELECT ObjectName FROM Objects", columns, results, status);
        std::vector<std::wstring> names;
        if (status.IsOK())
            for (const auto& row : ReadAll(results, status))
                names.push_back(row.at(0));
        delete results;
        return names;
    }

    std::thread searcher;
    CStatus searched;
    std::atomic<bool> searchReturned{false};

private:
    SEARCH_COLUMNS m_counted{{L"n", L""}};
};

TEST_F(SeekThreads, AResultSetMadeOnOneThreadIsReadOnAnother)
{
    Open();
    for (int i = 0; i < 20; ++i)
        AddOk(L"File", L"news", (L"clip" + std::to_wstring(100 + i)).c_str());
    SEARCH_COLUMNS columns{{L"ObjectName", L""}};
    std::promise<CSearchResults*> made;
    std::thread worker([&] {
        CSearchResults* results = nullptr;
        CStatus status;
        Search(instance, L"SELECT ObjectName FROM Objects ORDER BY ObjectName", columns, results, status);
        EXPECT_TRUE(status.IsOK());
        made.set_value(results);
    });
    CSearchResults* results = made.get_future().get();
    std::vector<std::vector<std::wstring>> rows;
    std::thread reader([&] {
        CStatus status;
        rows = ReadAll(results, status);
        EXPECT_TRUE(status.IsOK());
        delete results;
    });
    worker.join();
    reader.join();
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows.front()[0], L"clip100");
    EXPECT_EQ(rows.back()[0], L"clip119");
}

TEST_F(SeekThreads, CrawlerInsertsWhileSearchesArePaged)
{
    Open();
    constexpr int total = 200;
    std::atomic<bool> crawling{true};
    std::thread crawler([&] {
        for (int i = 0; i < total; ++i)
        {
            const std::wstring folder = L"archive\\set" + std::to_wstring(i % 7) + L"\\";
            const std::wstring name = L"file" + std::to_wstring(i) + L".mxf";
            CStatus status;
            if (!ObjectExists(instance, folder.c_str(), name.c_str(), status) && status.IsOK())
                AddObject(instance, L"File", folder.c_str(), name.c_str(), L"", nullptr, {}, status);
            EXPECT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        }
        crawling = false;
    });

    // Status queries page each search 16 rows at a time, possibly on different threads.
    auto pager = [&](int id) {
        size_t last = 0;
        SEARCH_COLUMNS columns{{L"ObjectName", L""}, {L"Path", L""}};
        while (crawling)
        {
            CSearchResults* results = nullptr;
            CStatus status;
            if (id == 0)
                Search(instance, L"SELECT Path, ObjectName FROM Objects", columns, results, status);
            else
                ListObjects(instance, L"archive", results, status);
            ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
            size_t count = 0;
            bool hasRow = true;
            while (hasRow)
            {
                for (int page = 0; page < 16 && hasRow; ++page)
                {
                    ASSERT_TRUE(results->NextRow(hasRow).IsOK());
                    if (hasRow)
                    {
                        SEARCH_ROW row = results->GetRow();
                        EXPECT_FALSE(row.begin()->second.second.IsEmpty());
                        ++count;
                    }
                }
                std::this_thread::yield();
            }
            delete results;
            if (id == 0)
            {
                EXPECT_GE(count, last);  // rows only ever come in
                last = count;
            }
            else
                EXPECT_LE(count, 7u);
        }
    };
    std::thread searchPager(pager, 0);
    std::thread listPager(pager, 1);
    crawler.join();
    searchPager.join();
    listPager.join();
    EXPECT_EQ(Tool("SELECT count(*), count(DISTINCT Path) FROM Objects;"), std::to_string(total) + "|7");
}

// A runaway client search runs on a connection of its own: listings, lookups, the
// crawler's and commit's inserts and Delete's removals go on meanwhile (the write-ahead log lets
// a writer commit while a search reads).
TEST_F(SeekThreads, CatalogueWorkGoesOnWhileASlowSearchRuns)
{
    // Long enough that the work below ends well within it; the search ends only by this limit.
    Open(L"<ObjectsQueryTimeLimit>8</ObjectsQueryTimeLimit>");
    auto* provider = static_cast<CTavFlowSeek*>(instance);
    AddOk(L"File", L"news", L"a.mxf");
    AddOk(L"File", L"news/sub", L"b.mxf");

    // Reads the catalogue once and counts for ever, in constant temporary storage (a join that
    // replays c from a temporary table would meet the storage limit first).
    ASSERT_TRUE(StartSearch(L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                            L"SELECT count(*) AS n FROM c WHERE x <> (SELECT count(*) FROM Objects)"));

    CStatus status;
    for (int i = 0; i < 5; ++i)
        AddOk(L"File", L"news", (L"new" + std::to_wstring(i) + L".mxf").c_str());
    EXPECT_TRUE(Exists(L"news", L"new4.mxf"));
    EXPECT_EQ(List(L"news", status),
              (std::vector<std::wstring>{L"news/a.mxf", L"news/new0.mxf", L"news/new1.mxf", L"news/new2.mxf",
                                         L"news/new3.mxf", L"news/new4.mxf", L"news/sub"}));
    EXPECT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    RemoveObject(instance, L"news\\a.mxf", status);
    EXPECT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    std::wstring path;
    SEARCH_NAMES names;
    LookupObject(instance, L"news", L"b.mxf", L"", path, names, status);
    EXPECT_EQ(path, L"news/sub");
    // All of it while the search was still running.
    EXPECT_FALSE(searchReturned.load());
    EXPECT_EQ(provider->SearchesRunning(), 1u);

    searcher.join();
    EXPECT_EQ(searched.ErrorEvent(), 0xC0001B59u);
    EXPECT_NE(FirstParam(searched).find(L"interrupted"), std::wstring::npos) << Narrow(FirstParam(searched));
    EXPECT_EQ(Tool("SELECT count(*) FROM Objects;"), "6");
}

// Searches run on connections of a pool: a runaway search holds up no other search, and closing
// the provider stops it at once instead of waiting for its time limit.
TEST_F(SeekThreads, ARunawaySearchHoldsUpNoOtherSearchAndTheCloseStopsIt)
{
    Open(L"<ObjectsQueryTimeLimit>600</ObjectsQueryTimeLimit>");
    auto* provider = static_cast<CTavFlowSeek*>(instance);
    AddOk(L"File", L"news", L"a.mxf");

    ASSERT_TRUE(
        StartSearch(L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"));

    // Another client's search is answered while the runaway one runs.
    EXPECT_EQ(Rows(L"SELECT ObjectName FROM Objects", {{L"ObjectName", L""}}),
              (std::vector<std::vector<std::wstring>>{{L"a.mxf"}}));
    EXPECT_FALSE(searchReturned.load());
    EXPECT_EQ(provider->SearchConnections(), 2u);

    // The provider goes (as at the service's stop): the runaway search ends now, not in ten minutes.
    delete provider;
    instance = nullptr;
    searcher.join();
    EXPECT_EQ(searched.ErrorEvent(), 0xC0001B59u);
    EXPECT_NE(FirstParam(searched).find(L"interrupted"), std::wstring::npos) << Narrow(FirstParam(searched));
}

// Runaways leave the pool to the searches behind them: with as many runaways as the pool has
// connections a small search is answered at once, not at the runaways' time limit; one runaway
// more is stopped after its first second, so the connections stay bounded.
TEST_F(SeekThreads, RunawaysLeaveThePoolToSmallSearches)
{
    Open(L"<ObjectsQueryTimeLimit>90</ObjectsQueryTimeLimit><ObjectsQueryConnections>4</ObjectsQueryConnections>");
    auto* provider = static_cast<CTavFlowSeek*>(instance);
    AddOk(L"File", L"news", L"a.mxf");
    const wchar_t* runaway =
        L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c";
    const SEARCH_COLUMNS counted{{L"n", L""}};
    std::vector<std::thread> runaways;
    std::vector<CStatus> ended(5);
    std::atomic<int> returned{0};
    auto start = [&](size_t index) {
        runaways.emplace_back([&, index] {
            CSearchResults* results = nullptr;
            Search(instance, runaway, counted, results, ended[index]);
            delete results;
            ++returned;
        });
    };
    auto until = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 60000 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    };
    for (size_t i = 0; i < 4; ++i)
        start(i);
    ASSERT_TRUE(until([&] { return provider->SearchesRunning() == 4; })) << provider->SearchesRunning();

    // A small search behind four runaways is answered long before their limit.
    CStatus smallStatus;
    auto small = std::async(std::launch::async, [&] { return Names(smallStatus); });
    ASSERT_EQ(small.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the small search waited for the runaways";
    EXPECT_EQ(small.get(), std::vector<std::wstring>{L"a.mxf"});
    EXPECT_TRUE(smallStatus.IsOK()) << Narrow(FirstParam(smallStatus));
    ASSERT_TRUE(until([&] { return provider->RunawaySearches() == 4; })) << provider->RunawaySearches();

    // A fifth runaway is stopped once it has run a second; the four run on.
    start(4);
    ASSERT_TRUE(until([&] { return returned.load() == 1; }));
    EXPECT_EQ(ended[4].ErrorEvent(), 0xC0001B59u);
    EXPECT_NE(FirstParam(ended[4]).find(L"interrupted"), std::wstring::npos) << Narrow(FirstParam(ended[4]));
    EXPECT_EQ(provider->RunawaySearches(), 4u);
    EXPECT_LE(provider->SearchConnections(), 8u);

    // The close ends the runaways; the pool's surplus connections went with them.
    delete provider;
    instance = nullptr;
    for (std::thread& thread : runaways)
        thread.join();
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NE(FirstParam(ended[i]).find(L"catalogue was closed"), std::wstring::npos) << Narrow(FirstParam(ended[i]));
}

// Once runaways end, the pool shrinks back to its size, and the next search still finds a
// connection of the pool.
TEST_F(SeekThreads, ARunawayThatEndsGivesBackItsPlace)
{
    Open(L"<ObjectsQueryTimeLimit>3</ObjectsQueryTimeLimit><ObjectsQueryConnections>2</ObjectsQueryConnections>");
    auto* provider = static_cast<CTavFlowSeek*>(instance);
    AddOk(L"File", L"news", L"a.mxf");
    ASSERT_TRUE(
        StartSearch(L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"));
    for (int i = 0; i < 60000 && provider->RunawaySearches() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(provider->RunawaySearches(), 1u);
    // Two small searches side by side, beside the runaway: the pool's two connections and its own.
    CStatus firstStatus, secondStatus;
    auto first = std::async(std::launch::async, [&] { return Names(firstStatus); });
    auto second = std::async(std::launch::async, [&] { return Names(secondStatus); });
    EXPECT_EQ(first.get(), std::vector<std::wstring>{L"a.mxf"});
    EXPECT_EQ(second.get(), std::vector<std::wstring>{L"a.mxf"});
    EXPECT_TRUE(firstStatus.IsOK()) << Narrow(FirstParam(firstStatus));
    EXPECT_TRUE(secondStatus.IsOK()) << Narrow(FirstParam(secondStatus));
    EXPECT_LE(provider->SearchConnections(), 3u);
    searcher.join();
    EXPECT_NE(FirstParam(searched).find(L"ran longer than 3 seconds"), std::wstring::npos) << Narrow(FirstParam(searched));
    EXPECT_EQ(provider->RunawaySearches(), 0u);
    EXPECT_LE(provider->SearchConnections(), 2u);
    EXPECT_EQ(Rows(L"SELECT ObjectName FROM Objects", {{L"ObjectName", L""}}).size(), 1u);
}
