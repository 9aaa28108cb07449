/*
 * Builds provider configuration text and hands a parsed element to a callback, runs the sqlite3
 * tool through a shell pipe, and turns a result set into rows of texts. It also builds directory
 * entries and local-time texts from seconds since 1970. The static initializer at the end sets the
 * process time zone during static initialisation, so every LocalText and FILETIME comparison sees
 * the same offset.
 */
#include "tests/search/SeekTestSupport.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <cstdlib>
#include "platform/Strings.h"

std::wstring Wide(const std::string& text) { return WideFromUtf8(text); }
std::string Narrow(const std::wstring& text) { return Utf8FromWide(text); }

void WithConfiguration(const std::wstring& inner, const std::function<void(CXMLNode*)>& use)
{
    CXMLDocument document("Configuration");
    std::wstring text = L"<Configuration><SearchProvider>" + inner + L"</SearchProvider></Configuration>";
    CStatus status = document.LoadXML(text.c_str());
    // ASSERT_TRUE in a void function returns at once on failure, so use is never called with a
    // document that did not load.
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    CXMLNode* node = nullptr;
    status = document.EnumerateNode(0, node);
    ASSERT_TRUE(status.IsOK() && node) << Narrow(status.ErrorMessage());
    // The document is a local of this call, so node is valid only while use runs.
    use(node);
}

std::wstring ProviderSettings(const std::string& dataDirectory, const std::wstring& extra)
{
    return L"<DataDirectory>" + Wide(dataDirectory) + L"</DataDirectory>" + extra;
}

std::string SqliteTool(const TempDir& dir, const std::string& database, const std::string& sql)
{
    // Each call gets its own script name (tool-1.sql, tool-2.sql, ...) in the directory, so
    // earlier scripts are not overwritten.
    static int counter = 0;
    std::string script = dir.WriteFile("tool-" + std::to_string(++counter) + ".sql", sql + "\n");
    // Both paths are single-quoted for the shell. -bail stops at the first failing statement, and
    // 2>&1 puts sqlite3's error text into the returned output, so a failure shows in the
    // comparison.
    std::string command = "sqlite3 -batch -bail '" + database + "' < '" + script + "' 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A marker text instead of output makes any equality check on the result fail visibly.
    if (!pipe)
        return "<popen failed>";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    // Trailing line ends are dropped, so a one-row answer compares as "200|7" rather than
    // "200|7\n".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::vector<std::vector<std::wstring>> ReadAll(CSearchResults* results, CStatus& status)
{
    std::vector<std::vector<std::wstring>> rows;
    // Status starts OK, so a null result set gives no rows and an OK status.
    status = CStatus();
    if (!results)
        return rows;
    const SEARCH_COLUMN_NAMES columns = results->GetColumns();
    // The loop stops on the first NextRow error, leaving that error in status, or when no row is
    // left. Rows read before an error are still returned.
    for (;;)
    {
        bool hasRow = false;
        status = results->NextRow(hasRow);
        if (!status.IsOK() || !hasRow)
            break;
        SEARCH_ROW row = results->GetRow();
        std::vector<std::wstring> values;
        for (const wchar_t* column : columns)
        {
            const Variant& value = row[column].second;
            std::wstring text = L"<empty>";
            if (!value.IsEmpty())
                value.ToText(text);
            values.push_back(text);
        }
        rows.push_back(values);
    }
    return rows;
}

std::wstring FirstParam(const CStatus& status)
{
    const CError* error = status.Error();
    return error && error->ParamCount() > 0 ? error->Param(0) : std::wstring();
}

namespace
{
FILETIME FileTimeOf(int64_t seconds)
{
    // FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 seconds separate 1601 from
    // 1970. For example, seconds 0 gives 116444736000000000 ticks.
    ULONGLONG ticks = (ULONGLONG)(seconds + 11644473600LL) * 10000000ULL;
    return FILETIME{(DWORD)ticks, (DWORD)(ticks >> 32)};
}
}  // namespace

CDirectoryWalker::FILE_INFO MakeEntry(DWORD attributes, ULONGLONG size, int64_t created, int64_t modified)
{
    CDirectoryWalker::FILE_INFO info;
    info.dwFileAttributes = attributes;
    info.nFileSizeHigh = (DWORD)(size >> 32);
    info.nFileSizeLow = (DWORD)size;
    info.ftCreationTime = FileTimeOf(created);
    info.ftLastAccessTime = FileTimeOf(modified);
    info.ftLastWriteTime = FileTimeOf(modified);
    return info;
}

std::wstring LocalText(int64_t seconds, const wchar_t* format)
{
    time_t t = (time_t)seconds;
    struct tm local = {};
    localtime_r(&t, &local);
    wchar_t buffer[128];
    // wcsftime returns 0 when the text does not fit in 128 wide characters, and that gives an
    // empty string.
    size_t n = wcsftime(buffer, 128, format, &local);
    return std::wstring(buffer, n);
}

// Every test program runs in one fixed zone two hours east of UTC, so local-time conversions show.
static const int g_zoneFixed = [] {
    // The third argument 1 overwrites any inherited TZ. tzset makes localtime_r use the new zone.
    setenv("TZ", "XST-2", 1);
    tzset();
    return 0;
}();
