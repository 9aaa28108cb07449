// Helpers shared by the XML tests.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/Status.h"
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "tests/support/TempDir.h"

// The program folder of this test process (TAVFLOW_HOME), made before any test runs: the
// style-sheet folder is looked up once per process.
const TempDir& ProgramHome();
// Removes everything in the program folder (tests of one process share it).
void ClearProgramHome();

inline std::wstring Text(CXMLDocument& doc)
{
    return std::wstring(static_cast<const wchar_t*>(doc));
}

// The serialised text without the declaration line.
std::wstring Body(CXMLDocument& doc);

// Serialises the document, loads the text into a fresh document and returns that document's
// serialised body (what a peer would read back).
std::wstring ReloadedBody(CXMLDocument& doc);

// Asserts an error of the "Message" kind with the event and parameters.
void ExpectMessage(const CStatus& status, DWORD event, const std::vector<std::wstring>& params);
// Asserts a CErrorHRESULT carrying hr.
void ExpectHresult(const CStatus& status, HRESULT hr);

constexpr DWORD EVT_NOT_FOUND = 0xC00003E9;
constexpr DWORD EVT_NODE_TYPE = 0xC00003EB;
constexpr DWORD EVT_CONVERSION = 0xC00003EC;
