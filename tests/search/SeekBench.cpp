// Catalogue speed: AddObject rate (one durable transaction per row), and searches over a large
// catalogue through the provider beside the sqlite3 tool running the same query on the same file.
//   tavflowseek_bench [rows=1000000] [adds=2000] [folder]
#include <sqlite3.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "plugins/search/TavFlowSeek.h"

namespace
{
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The sqlite3 tool's wall time for one query (process start included), and the lines it printed.
double ToolSeconds(const std::string& file, const std::string& query, size_t& lines)
{
    std::string command = "sqlite3 -batch '" + file + "' \"" + query + "\"";
    auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    lines = 0;
    if (!pipe)
        return -1;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        for (size_t i = 0; i < n; ++i)
            lines += buffer[i] == '\n';
    pclose(pipe);
    return Seconds(start);
}
}  // namespace

int main(int argc, char** argv)
{
    // atol gives 0 for text that is not a number, so a bad argument means no rows or no adds
    // rather than an error.
    const long rows = argc > 1 ? atol(argv[1]) : 1000000;
    const long adds = argc > 2 ? atol(argv[2]) : 2000;
    std::string folder;
    if (argc > 3)
        folder = argv[3];
    else
    {
        // Without a folder argument, a fresh directory is made under TMPDIR, or /tmp when it is
        // unset or empty. mkdtemp replaces the XXXXXX in the string's own buffer, so pattern then
        // holds the created path.
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/seekbench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return 1;
        folder = pattern;
    }

    CTavFlowSeek seek;
    CXMLDocument config("Configuration");
    // The row limit of 2000000 is raised above the default fill of 1000000 rows, so a search over
    // the whole catalogue is not cut short by it.
    std::wstring text = L"<Configuration><SearchProvider><DataDirectory>" + WideFromUtf8(folder) +
                        L"</DataDirectory><ObjectsQueryRowLimit>2000000</ObjectsQueryRowLimit>"
                        L"</SearchProvider></Configuration>";
    CXMLNode* node = nullptr;
    CStatus status = config.LoadXML(text.c_str());
    // Each step runs only if the one before succeeded, so the first failing status is the one
    // reported.
    if (status.IsOK())
        status = config.EnumerateNode(0, node);
    if (status.IsOK())
        status = seek.Configure(node);
    if (status.IsOK())
        status = seek.Run();
    if (!status.IsOK())
    {
        fprintf(stderr, "catalogue: %s\n", Utf8FromWide(status.ErrorMessage()).c_str());
        return 1;
    }
    // The database file the provider created in the folder, which the bulk fill and the sqlite3
    // tool open directly.
    const std::string file = folder + "/ObjectsDB.sdf";
    printf("catalogue %s\n", file.c_str());

    // AddObject: crawler-style rows, each its own durable transaction.
    CDirectoryWalker::FILE_INFO entry;
    auto start = std::chrono::steady_clock::now();
    // Every add goes through the provider one row at a time, so the rate shown is per committed
    // row.
    for (long i = 0; i < adds; ++i)
    {
        std::wstring name = L"added" + std::to_wstring(i) + L".mxf";
        status = seek.AddObject(L"File", L"bench\\adds\\", name.c_str(), L"", &entry, {});
        if (!status.IsOK())
        {
            fprintf(stderr, "AddObject: %s\n", Utf8FromWide(status.ErrorMessage()).c_str());
            return 1;
        }
    }
    double addTime = Seconds(start);
    printf("AddObject      %8ld rows  %8.3f s  %10.0f rows/s\n", adds, addTime, adds / addTime);

    // Bulk fill for the searches, in one transaction straight through SQLite.
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    start = std::chrono::steady_clock::now();
    // One transaction inserts rows 1 to rows. Paths cycle through 1000 values, archive/set0 to
    // archive/set999, and every tenth row gets an AssetID of G followed by its number. The INSERT
    // has no column list, so it relies on Objects holding Path, ObjectName, Type and AssetID in
    // that order.
    std::string fill = "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                       std::to_string(rows) +
                       ") INSERT INTO Objects SELECT 'archive/set' || (x % 1000), 'clip' || x || '.mxf', "
                       "'File', CASE WHEN x % 10 = 0 THEN 'G' || x END FROM c; COMMIT;";
    char* error = nullptr;
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
    {
        fprintf(stderr, "fill: %s\n", error ? error : "?");
        return 1;
    }
    sqlite3_close(db);
    printf("bulk fill      %8ld rows  %8.3f s\n", rows, Seconds(start));

    const char* queries[] = {
        "SELECT Path, ObjectName FROM Objects WHERE ObjectName LIKE 'clip12345%'",
        "SELECT Path, ObjectName FROM Objects WHERE Path = 'archive/set7'",
        "SELECT count(*) AS n FROM Objects WHERE Type = 'File' AND AssetID IS NULL",
        "SELECT Path, ObjectName, AssetID FROM Objects WHERE AssetID LIKE 'G1%'",
    };
    SEARCH_COLUMNS columns{{L"Path", L""}, {L"ObjectName", L""}};
    SEARCH_COLUMNS counted{{L"n", L""}};
    printf("%-78s %10s %10s %10s %8s\n", "query", "provider s", "tool s", "rows", "tool rows");
    for (const char* query : queries)
    {
        // A query containing count(*) is given the single column n; the others get Path and
        // ObjectName.
        const bool count = std::string(query).find("count(*)") != std::string::npos;
        CSearchResults* results = nullptr;
        start = std::chrono::steady_clock::now();
        status = seek.Search(WideFromUtf8(query).c_str(), count ? counted : columns, results);
        size_t read = 0;
        bool hasRow = status.IsOK();
        // A failed search leaves hasRow false, so the loop is skipped; otherwise every row is
        // fetched with GetRow so the provider's time includes reading all results.
        while (hasRow && results->NextRow(hasRow).IsOK() && hasRow)
        {
            results->GetRow();
            ++read;
        }
        double providerTime = Seconds(start);
        delete results;
        if (!status.IsOK())
            fprintf(stderr, "search: %s\n", Utf8FromWide(status.ErrorMessage()).c_str());
        size_t toolRows = 0;
        // The same query on the same file through the tool, process start included, for comparison
        // in the printed table.
        double toolTime = ToolSeconds(file, query, toolRows);
        printf("%-78s %10.3f %10.3f %10zu %8zu\n", query, providerTime, toolTime, read, toolRows);
    }
    // Only a folder the bench created itself is removed; a folder given as an argument is left in
    // place.
    if (argc <= 3)
    {
        std::string cleanup = "rm -rf '" + folder + "'";
        if (system(cleanup.c_str()) != 0)
            return 1;
    }
    return 0;
}
