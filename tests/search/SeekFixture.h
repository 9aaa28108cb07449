// A catalogue in a fresh folder, reached through the provider's entry points.
#pragma once
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "plugins/search/TavFlowSeek.h"
#include "tests/search/SeekTestSupport.h"

// The provider's exports (linked in from its objects).
extern "C" {
// Declarations of the provider's exported entry points, which the fixture calls with the instance
// pointer and an out status.
SearchInitialiseFn Initialise;
SearchRunFn Run;
SearchObjectExistsFn ObjectExists;
SearchAddObjectFn AddObject;
SearchRemoveObjectFn RemoveObject;
SearchSearchFn Search;
SearchListObjectsFn ListObjects;
SearchLookupObjectFn LookupObject;
}

class SeekCatalogue : public ::testing::Test
{
protected:
    // Result sets are deleted before the provider instance they came from.
    ~SeekCatalogue() override
    {
        for (auto* r : m_results)
            delete r;
        delete static_cast<CTavFlowSeek*>(instance);
    }

    // The catalogue lives in a data subfolder of the temporary directory, and DbFile names the
    // file inside it.
    std::string DataDir() const { return dir.Sub("data"); }
    std::string DbFile() const { return dir.Sub("data/ObjectsDB.sdf"); }

    // Builds provider settings for the data folder plus any extra XML, such as a limit element,
    // and passes the parsed node to Initialise, which fills instance.
    CStatus Init(const std::wstring& extra = L"")
    {
        CStatus status;
        WithConfiguration(ProviderSettings(DataDir(), extra),
                          [&](CXMLNode* node) { Initialise(node, status, &instance); });
        return status;
    }
    CStatus RunProvider()
    {
        CStatus status;
        ::Run(instance, status);
        return status;
    }
    // Initialise and Run, both expected to succeed.
    void Open(const std::wstring& extra = L"")
    {
        CStatus status = Init(extra);
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        status = RunProvider();
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    }
    CStatus Add(const wchar_t* type, const wchar_t* path, const wchar_t* name, const wchar_t* asset = L"",
                const CDirectoryWalker::FILE_INFO* info = nullptr, const SEARCH_PROPERTIES& properties = {})
    {
        CStatus status;
        AddObject(instance, type, path, name, asset, info, properties, status);
        return status;
    }
    void AddOk(const wchar_t* type, const wchar_t* path, const wchar_t* name, const wchar_t* asset = L"",
               const CDirectoryWalker::FILE_INFO* info = nullptr, const SEARCH_PROPERTIES& properties = {})
    {
        CStatus status = Add(type, path, name, asset, info, properties);
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    }
    // Reports whether the object was found, and also records a failure when the lookup itself
    // returns an error status.
    bool Exists(const wchar_t* path, const wchar_t* name)
    {
        CStatus status;
        bool found = ObjectExists(instance, path, name, status);
        EXPECT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        return found;
    }
    // Runs a client search; the column list lives as long as the fixture.
    CSearchResults* Query(const std::wstring& query, const SEARCH_COLUMNS& columns, CStatus& status)
    {
        // Each column list is held through a unique_ptr, so its address stays fixed when the
        // vector grows and the search can keep pointing at it.
        m_columns.push_back(std::make_unique<SEARCH_COLUMNS>(columns));
        CSearchResults* results = nullptr;
        Search(instance, query.c_str(), *m_columns.back(), results, status);
        // Only non-null result sets are tracked for deletion by the destructor.
        if (results)
            m_results.push_back(results);
        return results;
    }
    // All rows of a search, expected to succeed.
    std::vector<std::vector<std::wstring>> Rows(const std::wstring& query, const SEARCH_COLUMNS& columns)
    {
        CStatus status;
        CSearchResults* results = Query(query, columns, status);
        EXPECT_TRUE(status.IsOK()) << Narrow(query) << ": " << Narrow(status.ErrorMessage()) << " "
                                   << Narrow(FirstParam(status));
        auto rows = ReadAll(results, status);
        EXPECT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        return rows;
    }
    // A search expected to fail with 0xC0001B59 naming the reason; its result set holds no rows.
    void ExpectRefused(const std::wstring& query, const SEARCH_COLUMNS& columns, const std::wstring& reason)
    {
        CStatus status;
        CSearchResults* results = Query(query, columns, status);
        EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u) << Narrow(query);
        EXPECT_NE(FirstParam(status).find(reason), std::wstring::npos) << Narrow(FirstParam(status));
        bool hasRow = true;
        ASSERT_NE(results, nullptr);
        EXPECT_TRUE(results->NextRow(hasRow).IsOK());
        EXPECT_FALSE(hasRow);
    }
    // Returns the first column of each listed row, or an empty list once the status reports a
    // failure; the result set is tracked even when listing fails.
    std::vector<std::wstring> List(const wchar_t* path, CStatus& status)
    {
        CSearchResults* results = nullptr;
        ListObjects(instance, path, results, status);
        std::vector<std::wstring> paths;
        if (results)
            m_results.push_back(results);
        if (!status.IsOK())
            return paths;
        for (auto& row : ReadAll(results, status))
            paths.push_back(row.at(0));
        return paths;
    }
    // Runs SQL through the sqlite3 tool against the catalogue file, outside the provider.
    std::string Tool(const std::string& sql) { return SqliteTool(dir, DbFile(), sql); }

    TempDir dir{"seek"};
    void* instance = nullptr;

private:
    std::vector<std::unique_ptr<SEARCH_COLUMNS>> m_columns;
    std::vector<CSearchResults*> m_results;
};
