// Client search text runs read-only: one statement that reads the catalogue table, within limits.
#include <gtest/gtest.h>
#include <dirent.h>
#include <set>
#include "tests/search/SeekFixture.h"

namespace
{
std::set<std::string> FilesIn(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str()))
    {
        while (dirent* e = readdir(d))
            names.insert(e->d_name);
        closedir(d);
    }
    return names;
}
}  // namespace

TEST_F(SeekCatalogue, SearchesThatWouldChangeOrLeaveTheCatalogueAreRefused)
{
    Open();
    AddOk(L"File", L"news", L"a.mxf");
    AddOk(L"File", L"news", L"b.mxf");
    const std::wstring folder = Wide(dir.Path());
    const std::wstring queries[] = {
        L"SELECT ObjectName FROM Objects;DROP TABLE Objects",
        L"SELECT ObjectName FROM Objects; DELETE FROM Objects;",
        L"DELETE FROM Objects",
        L"UPDATE Objects SET Path='x'",
        L"INSERT INTO Objects (Path, ObjectName) VALUES ('x', 'y')",
        L"DROP TABLE Objects",
        L"CREATE TABLE Other (x)",
        L"ATTACH DATABASE '" + folder + L"/evil.db' AS evil",
        L"VACUUM INTO '" + folder + L"/copy.db'",
        L"VACUUM",
        L"PRAGMA writable_schema=1",
        L"PRAGMA table_info(Objects)",
        L"SELECT name AS ObjectName FROM sqlite_master",
        L"SELECT name AS ObjectName FROM pragma_table_info('Objects')",
        L"SELECT load_extension('/tmp/none') AS ObjectName",
        L"BEGIN IMMEDIATE",
        L"",
        L"  -- nothing but a comment",
    };
    const auto before = FilesIn(dir.Path());
    for (const auto& query : queries)
    {
        CStatus status;
        CSearchResults* results = Query(query, {{L"ObjectName", L""}}, status);
        EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u) << Narrow(query);
        EXPECT_FALSE(FirstParam(status).empty()) << Narrow(query);
        ASSERT_NE(results, nullptr);
        bool hasRow = true;
        EXPECT_TRUE(results->NextRow(hasRow).IsOK());
        EXPECT_FALSE(hasRow) << Narrow(query);
    }
    EXPECT_EQ(FilesIn(dir.Path()), before);
    EXPECT_EQ(Tool("SELECT count(*) FROM Objects; PRAGMA writable_schema;"), "2\n0");
    // The catalogue session is unharmed.
    AddOk(L"File", L"news", L"c.mxf");
    EXPECT_TRUE(Exists(L"news", L"c.mxf"));
}

TEST_F(SeekCatalogue, ReadingSearchesRun)
{
    Open();
    AddOk(L"File", L"news", L"a.mxf");
    AddOk(L"File", L"sport", L"b.mxf");
    const std::wstring queries[] = {
        L"SELECT ObjectName FROM Objects ORDER BY ObjectName;",
        L"  -- the client's note\nSELECT ObjectName FROM Objects ORDER BY 1; -- done\n ;",
        L"SELECT upper(ObjectName) AS ObjectName FROM objects ORDER BY 1",
        L"SELECT ObjectName FROM (SELECT ObjectName FROM Objects) ORDER BY 1",
        L"WITH o AS (SELECT ObjectName FROM Objects) SELECT ObjectName FROM o ORDER BY 1",
        L"SELECT ObjectName FROM Objects WHERE Path IN (SELECT Path FROM Objects) ORDER BY ObjectName",
    };
    for (const auto& query : queries)
    {
        auto rows = Rows(query, {{L"ObjectName", L""}});
        ASSERT_EQ(rows.size(), 2u) << Narrow(query);
        EXPECT_TRUE(rows[0][0] == L"a.mxf" || rows[0][0] == L"A.MXF") << Narrow(query);
    }
}

TEST_F(SeekCatalogue, ARunawayQueryIsStopped)
{
    Open(L"<ObjectsQueryTimeLimit>1</ObjectsQueryTimeLimit>");
    AddOk(L"File", L"news", L"a.mxf");
    CStatus status;
    CSearchResults* results =
        Query(L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c",
              {{L"n", L""}}, status);
    EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u);
    EXPECT_NE(FirstParam(status).find(L"interrupted"), std::wstring::npos) << Narrow(FirstParam(status));
    bool hasRow = true;
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(results->NextRow(hasRow).IsOK());
    EXPECT_FALSE(hasRow);
    // The session answers again afterwards.
    EXPECT_EQ(Rows(L"SELECT count(*) AS n FROM Objects", {{L"n", L""}}),
              (std::vector<std::vector<std::wstring>>{{L"1"}}));
}

TEST_F(SeekCatalogue, ResultsBeyondTheRowLimitFailTheQuery)
{
    Open(L"<ObjectsQueryRowLimit>3</ObjectsQueryRowLimit>");
    for (const wchar_t* name : {L"a", L"b", L"c", L"d"})
        AddOk(L"File", L"news", name);
    EXPECT_EQ(Rows(L"SELECT ObjectName FROM Objects LIMIT 3", {{L"ObjectName", L""}}).size(), 3u);

    CStatus status;
    CSearchResults* results = Query(L"SELECT ObjectName FROM Objects", {{L"ObjectName", L""}}, status);
    EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u);
    EXPECT_NE(FirstParam(status).find(L"more than 3 rows"), std::wstring::npos) << Narrow(FirstParam(status));
    bool hasRow = true;
    EXPECT_TRUE(results->NextRow(hasRow).IsOK());
    EXPECT_FALSE(hasRow);

    // An endless stream of rows ends at the limit too.
    results = Query(L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c",
                    {{L"x", L""}}, status);
    EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u);
}
