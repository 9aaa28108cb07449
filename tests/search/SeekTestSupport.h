// Helpers of the catalogue tests: configuration elements, the sqlite3 tool, result-set reading.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "tests/support/TempDir.h"

std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

// Builds <Configuration><SearchProvider>inner</SearchProvider></Configuration> and hands the
// SearchProvider element to use (the document lives for the call).
void WithConfiguration(const std::wstring& inner, const std::function<void(CXMLNode*)>& use);
// <DataDirectory>dir</DataDirectory> followed by extra.
std::wstring ProviderSettings(const std::string& dataDirectory, const std::wstring& extra = L"");

// Runs the sqlite3 command-line tool on a database with one SQL text; its standard output
// (rows one per line, columns separated by '|').
std::string SqliteTool(const TempDir& dir, const std::string& database, const std::string& sql);

// The texts of every row of a result set, each row's values in bind order (an empty variant is "<empty>").
std::vector<std::vector<std::wstring>> ReadAll(CSearchResults* results, CStatus& status);

// The first parameter of an error (empty when there is none).
std::wstring FirstParam(const CStatus& status);

// A directory entry with the given attributes, size and last-write/creation times (seconds since 1970).
CDirectoryWalker::FILE_INFO MakeEntry(DWORD attributes, ULONGLONG size, int64_t created, int64_t modified);

// Local time text of seconds since 1970 with a strftime format.
std::wstring LocalText(int64_t seconds, const wchar_t* format);
