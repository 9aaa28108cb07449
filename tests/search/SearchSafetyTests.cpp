// Client search text runs read-only: one statement that reads the catalogue table, within limits.
#include <gtest/gtest.h>
#include <filesystem>
#include <dirent.h>
#include <sqlite3.h>
#include <set>
#include "tests/search/SeekFixture.h"

namespace
{
// Collects every name readdir reports in the folder, "." and ".." included, and gives an empty set
// when the folder cannot be opened. Comparing a snapshot taken before the searches with one taken
// after shows any file a search created, such as an attached database or a vacuum copy.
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
    // The ATTACH and VACUUM INTO targets point into the test's own folder, so any file they
    // managed to create would change the FilesIn snapshot compared at the end.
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
    // Taken after the two adds, so only files created by the searches themselves can differ at the
    // end.
    const auto before = FilesIn(dir.Path());
    for (const auto& query : queries)
    {
        CStatus status;
        CSearchResults* results = Query(query, {{L"ObjectName", L""}}, status);
        // Each kind of refusal reports the same error event. The first status parameter must carry
        // a reason, and the result set must still exist and yield no rows, so a caller reading it
        // simply sees an empty search.
        EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u) << Narrow(query);
        EXPECT_FALSE(FirstParam(status).empty()) << Narrow(query);
        ASSERT_NE(results, nullptr);
        bool hasRow = true;
        EXPECT_TRUE(results->NextRow(hasRow).IsOK());
        EXPECT_FALSE(hasRow) << Narrow(query);
    }
    EXPECT_EQ(FilesIn(dir.Path()), before);
    // The tool prints one line per statement: "2" shows that both rows survived every refused
    // write, and "0" shows that writable_schema was never switched on in the file.
    EXPECT_EQ(Tool("SELECT count(*) FROM Objects; PRAGMA writable_schema;"), "2\n0");
    // The catalogue session is unharmed.
    AddOk(L"File", L"news", L"c.mxf");
    // A later add and lookup on the same instance still work, so refusing searches left the
    // writing side usable.
    EXPECT_TRUE(Exists(L"news", L"c.mxf"));
}

TEST_F(SeekCatalogue, ReadingSearchesRun)
{
    Open();
    AddOk(L"File", L"news", L"a.mxf");
    AddOk(L"File", L"sport", L"b.mxf");
    // Each shape only reads: a leading comment with a trailing comment and empty statement, a
    // lower-case table name, a subquery, a common table expression and an IN subquery. Every query
    // orders its rows so the first one can be checked.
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
        // The upper() query turns "a.mxf" into "A.MXF", so either spelling counts as the first row
        // in name order.
        EXPECT_TRUE(rows[0][0] == L"a.mxf" || rows[0][0] == L"A.MXF") << Narrow(query);
    }
}

TEST_F(SeekCatalogue, ARunawayQueryIsStopped)
{
    // With a time limit of 1 in the configured units, the endless recursive count must be cut off
    // and report "interrupted" rather than hang the test.
    Open(L"<ObjectsQueryTimeLimit>1</ObjectsQueryTimeLimit>");
    AddOk(L"File", L"news", L"a.mxf");
    ExpectRefused(L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c",
                  {{L"n", L""}}, L"interrupted");
    // The session answers again afterwards.
    EXPECT_EQ(Rows(L"SELECT count(*) AS n FROM Objects", {{L"n", L""}}),
              (std::vector<std::vector<std::wstring>>{{L"1"}}));
}

// About 40 MB of sort keys: more than a search sorts in memory, so the sort spills to files.
const wchar_t kSpillingSort[] = L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40000) "
                                L"SELECT x AS n FROM c ORDER BY randomblob(1000)";

// What a search writes to temporary files is bounded: past the limit the search fails naming it
// and keeps nothing; the files lie beside the catalogue and are gone afterwards; the next search
// runs.
TEST_F(SeekCatalogue, TemporaryStorageOfASearchIsBounded)
{
    // 8388608 bytes is 8 × 1024 × 1024, well under the roughly 40 MB the spilling sort needs.
    Open(L"<ObjectsQueryTempLimit>8388608</ObjectsQueryTempLimit>");
    AddOk(L"File", L"news", L"a.mxf");
    ExpectRefused(kSpillingSort, {{L"n", L""}}, L"more than 8388608 bytes of temporary storage");
    EXPECT_EQ(Rows(L"SELECT count(*) AS n FROM Objects", {{L"n", L""}}),
              (std::vector<std::vector<std::wstring>>{{L"1"}}));
    // Nothing is left in the catalogue's folder but the catalogue.
    for (const auto& entry : std::filesystem::directory_iterator(DataDir()))
        EXPECT_EQ(entry.path().filename().string().rfind("ObjectsDB.sdf", 0), 0u) << entry.path();
}

// Within the limit a spilled sort reads its files back whole.
TEST_F(SeekCatalogue, ASortThatSpillsWithinTheLimitReturnsEveryRow)
{
    Open();
    // Under the default limits, the spilled sort is wrapped in an aggregate. Rows 1 to 40000 sum
    // to 40000 × 40001 / 2 = 800020000, so the expected pair shows that every row came back
    // exactly once after the sort.
    auto rows = Rows(std::wstring(L"SELECT count(*) AS n, sum(n) AS s FROM (") + kSpillingSort + L")",
                     {{L"n", L""}, {L"s", L""}});
    EXPECT_EQ(rows, (std::vector<std::vector<std::wstring>>{{L"40000", L"800020000"}}));
}

TEST_F(SeekCatalogue, ResultsBeyondTheRowLimitFailTheQuery)
{
    Open(L"<ObjectsQueryRowLimit>3</ObjectsQueryRowLimit>");
    for (const wchar_t* name : {L"a", L"b", L"c", L"d"})
        AddOk(L"File", L"news", name);
    // Exactly three rows meet a row limit of 3 and succeed; only a fourth row trips it.
    EXPECT_EQ(Rows(L"SELECT ObjectName FROM Objects LIMIT 3", {{L"ObjectName", L""}}).size(), 3u);

    CStatus status;
    // Four rows against a limit of 3 fail with the limit named as "more than 3 rows".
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

TEST_F(SeekCatalogue, ResultsBeyondTheByteLimitFailTheQueryAndKeepNothing)
{
    Open(L"<ObjectsQueryByteLimit>20000</ObjectsQueryByteLimit>");
    // The accessor reports the configured limit, so the messages below can be matched against it.
    EXPECT_EQ(static_cast<CTavFlowSeek*>(instance)->QueryByteLimit(), 20000u);
    // Appending the loop index makes eight distinct names of 3001 characters each.
    const std::wstring longName(3000, L'n');
    for (int i = 0; i < 8; ++i)
        AddOk(L"File", L"news", (longName + std::to_wstring(i)).c_str());
    // Two long names fit, eight do not.
    EXPECT_EQ(Rows(L"SELECT ObjectName FROM Objects LIMIT 2", {{L"ObjectName", L""}}).size(), 2u);

    const std::wstring failing[] = {
        L"SELECT ObjectName FROM Objects",
        // One value larger than the whole budget.
        L"SELECT printf('%.*c', 100000, 'x') AS ObjectName",
        // Many rows of large values, without end.
        L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT printf('%.*c', 5000, 'x') AS "
        L"ObjectName FROM c",
    };
    for (const auto& query : failing)
    {
        CStatus status;
        CSearchResults* results = Query(query, {{L"ObjectName", L""}}, status);
        EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u) << Narrow(query);
        EXPECT_NE(FirstParam(status).find(L"more than 20000 bytes"), std::wstring::npos)
            << Narrow(query) << ": " << Narrow(FirstParam(status));
        ASSERT_NE(results, nullptr);
        // A byte count of 0 shows that the rows read before the limit was reached were discarded
        // rather than kept in the failed result set.
        EXPECT_EQ(static_cast<CTavFlowSeek::CResultSet*>(results)->ByteCount(), 0u) << Narrow(query);
        bool hasRow = true;
        EXPECT_TRUE(results->NextRow(hasRow).IsOK());
        EXPECT_FALSE(hasRow);
    }
}

TEST_F(SeekCatalogue, ManyLargeRowsStopAtTheDefaultByteLimit)
{
    Open();
    const unsigned limit = static_cast<CTavFlowSeek*>(instance)->QueryByteLimit();
    // Without a configured limit the default is 64 × 1024 × 1024 = 67,108,864 bytes.
    EXPECT_EQ(limit, 64u * 1024 * 1024);
    // Sixty rows of 15 MB each would hold 900 MB.
    CStatus status;
    // Even counting one byte per character, four rows hold 60,000,000 bytes and five hold
    // 75,000,000, so the fifth row passes the default limit long before all 60 are produced.
    CSearchResults* results = Query(L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 60) "
                                    L"SELECT printf('%.*c', 15000000, 'x') AS n FROM c",
                                    {{L"n", L""}}, status);
    EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u);
    // Only "bytes" is checked, because the message names the default limit's exact figure.
    EXPECT_NE(FirstParam(status).find(L"bytes"), std::wstring::npos) << Narrow(FirstParam(status));
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(static_cast<CTavFlowSeek::CResultSet*>(results)->ByteCount(), 0u);
}

TEST_F(SeekCatalogue, SearchesCallOnlyAllowedFunctions)
{
    Open();
    AddOk(L"File", L"news", L"a.mxf");
    // Every call here must be refused as "not authorized". That covers version and compile-option
    // queries, the tokenizer in both forms, extension loading, json(), and a disallowed function
    // hidden in GROUP BY and spelled in upper case.
    const wchar_t* const refused[] = {
        L"SELECT hex(fts3_tokenizer('simple')) AS n",
        L"SELECT fts3_tokenizer('simple', x'0000000000000000') AS n",
        L"SELECT sqlite_version() AS n",
        L"SELECT sqlite_source_id() AS n",
        L"SELECT sqlite_compileoption_get(0) AS n",
        L"SELECT load_extension('/tmp/none') AS n",
        L"SELECT json('{}') AS n",
        L"SELECT count(*) AS n FROM Objects GROUP BY SQLITE_VERSION()",
    };
    for (const wchar_t* query : refused)
    {
        CStatus status;
        CSearchResults* results = Query(query, {{L"n", L""}}, status);
        EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u) << Narrow(query);
        EXPECT_NE(FirstParam(status).find(L"not authorized"), std::wstring::npos)
            << Narrow(query) << ": " << Narrow(FirstParam(status));
        ASSERT_NE(results, nullptr);
        bool hasRow = true;
        EXPECT_TRUE(results->NextRow(hasRow).IsOK());
        EXPECT_FALSE(hasRow) << Narrow(query);
    }
    // Pairs of an allowed query and its single expected value over the one row added above.
    struct Allowed
    {
        const wchar_t* query;
        const wchar_t* value;
    } allowed[] = {
        {L"SELECT upper(ObjectName) AS n FROM Objects", L"A.MXF"},
        {L"SELECT Lower(substr(ObjectName, 1, 1)) || length(ObjectName) AS n FROM Objects", L"a5"},
        {L"SELECT count(*) AS n FROM Objects WHERE ObjectName LIKE 'A%' AND Path GLOB 'n*'", L"1"},
        {L"SELECT group_concat(replace(ObjectName, '.mxf', ''), ',') AS n FROM Objects", L"a"},
        {L"SELECT printf('%05.1f', avg(length(Path))) AS n FROM Objects", L"004.0"},
        {L"SELECT strftime('%Y', date('2024-06-01', '+1 day')) AS n", L"2024"},
        {L"SELECT coalesce(NULL, ifnull(NULL, typeof(abs(-3)))) AS n", L"integer"},
        {L"SELECT max(instr(ObjectName, '.'), min(2, 3)) + CAST(round(total(1)) AS INTEGER) AS n FROM Objects", L"3"},
    };
    // Worked values follow. Path "news" has length 4, so avg prints as "004.0". substr gives "a"
    // and length 5, giving "a5". instr('a.mxf', '.') is 2, max with min(2, 3) stays 2, and adding
    // round(total(1)) = 1 gives 3.
    for (const Allowed& a : allowed)
        EXPECT_EQ(Rows(a.query, {{L"n", L""}}), (std::vector<std::vector<std::wstring>>{{a.value}})) << Narrow(a.query);
}

// Secures a bare in-memory connection directly, with no catalogue, to check settings that
// SecureSearchConnection applies to the database handle itself.
TEST(SeekSearchConnection, TheFts3TokenizerIsSwitchedOff)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    CTavFlowSeek::SearchAuthority authority;
    authority.table = "Objects";
    ASSERT_TRUE(CTavFlowSeek::SecureSearchConnection(db, &authority).IsOK());
    int enabled = -1;
    // Passing -1 reads the setting without changing it and writes the current value into enabled.
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, -1, &enabled), SQLITE_OK);
    EXPECT_EQ(enabled, 0);
    // Allowed by the authorizer or not, the pointer form stays refused by the database itself.
    sqlite3_set_authorizer(db, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts3_tokenizer('simple', x'0000000000000000')", -1, &stmt, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt);
    // Either preparing fails or stepping does not produce a row; both count as refused.
    EXPECT_NE(rc, SQLITE_ROW);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
}
