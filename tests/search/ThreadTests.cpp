// One provider shared by a crawler, request workers and status queries on their own threads.
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <thread>
#include "tests/search/SeekFixture.h"

class SeekThreads : public SeekCatalogue
{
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
