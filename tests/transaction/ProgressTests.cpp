// The progress document of a transaction.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "core/XMLDocument.h"
#include "tests/support/FakeRequest.h"

namespace
{
// One table row: the request type and counters set on the fake transaction, and the Phase text and
// PercentProcessed the progress document must then hold.
struct ProgressCase
{
    const char* name;
    int32_t requestType;
    ULONGLONG totalBytes, bytesProcessed;
    // filesCommitted is never written out; it shows only in the phase, as ArchiveWriting and
    // ArchiveAllCommitted differ in it alone.
    DWORD totalFiles, filesProcessed, filesCommitted;
    const wchar_t* phase;  // null: no Phase element; "": a Phase element without text
    // Expected PercentProcessed: in the table, bytesProcessed * 100 / totalBytes rounded down
    // while totalBytes is nonzero (RoundsDown: 2 of 3 gives 66), else the same ratio of files
    // (FilesOnly: 1 of 4 gives 25), else 0.
    ULONGLONG percent;
};

// gtest finds this overload by argument lookup and prints a failing parameter as its name instead
// of its raw bytes.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// (name, text) of every element under the root, in order.
std::vector<std::pair<std::string, std::wstring>> Elements(CXMLDocument& document)
{
    std::vector<std::pair<std::string, std::wstring>> elements;
    DWORD count = 0;
    EXPECT_TRUE(document.CountNodes(count).IsOK());
    for (DWORD i = 0; i < count; ++i)
    {
        CXMLNode* node = nullptr;
        EXPECT_TRUE(document.EnumerateNode(i, node).IsOK());
        std::wstring name, text;
        node->GetName(name);
        // Nodes with an empty name or one starting with '#' are skipped, so only named nodes take
        // part in the comparison.
        if (name.empty() || name[0] == L'#')
            continue;
        node->GetText(text);
        // Each wide character is narrowed on its own, which keeps the ASCII element names compared
        // here intact.
        elements.emplace_back(std::string(name.begin(), name.end()), text);
    }
    return elements;
}

class TransactionProgress : public ::testing::TestWithParam<ProgressCase>
{
};

TEST_P(TransactionProgress, WritesTheCountersAndThePhase)
{
    const ProgressCase& c = GetParam();
    FakeRequest request;
    request.RequestType = c.requestType;
    // The transaction is built on the request, which carries the request type the phase depends
    // on.
    FakeTransaction transaction(&request);
    transaction.TotalBytes = c.totalBytes;
    transaction.BytesProcessed = c.bytesProcessed;
    transaction.TotalFiles = c.totalFiles;
    transaction.FilesProcessed = c.filesProcessed;
    transaction.FilesCommitted = c.filesCommitted;

    CXMLDocument document("Response");
    // A failed SetProgress ends the test here, before the document is read.
    ASSERT_TRUE(transaction.SetProgress(document).IsOK());

    std::vector<std::pair<std::string, std::wstring>> expected;
    // A null phase expects no Phase element at all; an empty string still expects one, with empty
    // text, ahead of the counters.
    if (c.phase)
        expected.emplace_back("Phase", c.phase);
    expected.emplace_back("TotalBytes", std::to_wstring(c.totalBytes));
    expected.emplace_back("BytesProcessed", std::to_wstring(c.bytesProcessed));
    expected.emplace_back("TotalFiles", std::to_wstring(c.totalFiles));
    expected.emplace_back("FilesProcessed", std::to_wstring(c.filesProcessed));
    expected.emplace_back("PercentProcessed", std::to_wstring(c.percent));
    // Comparing whole vectors checks the order and that nothing else was written; no
    // FilesCommitted element is expected.
    EXPECT_EQ(expected, Elements(document));
}

// SixtyFourBit uses byte counts beyond 32 bits: 2^39 of 2^40 must still come out as 50.
const ProgressCase kCases[] = {
    {"NothingYet", REQUEST_ARCHIVE, 0, 0, 0, 0, 0, nullptr, 0},
    {"NothingProcessedOfSome", REQUEST_ARCHIVE, 1000, 0, 2, 0, 0, nullptr, 0},
    {"ArchiveReceiving", REQUEST_ARCHIVE, 1000, 250, 2, 0, 0, L"Receiving Data", 25},
    {"ArchiveWriting", REQUEST_ARCHIVE, 1000, 1000, 2, 2, 1, L"Writing Data", 100},
    {"ArchiveAllCommitted", REQUEST_ARCHIVE, 1000, 1000, 2, 2, 2, nullptr, 100},
    {"RestoreTransmitting", REQUEST_RESTORE, 400, 100, 4, 1, 0, L"Transmitting Data", 25},
    {"RestoreCompleting", REQUEST_RESTORE, 400, 400, 4, 4, 3, L"Completing Operation", 100},
    {"MoveWithBytes", REQUEST_MOVE, 400, 100, 4, 1, 0, L"", 25},
    {"MoveWriting", REQUEST_MOVE, 400, 400, 4, 4, 0, L"", 100},
    {"FilesOnly", REQUEST_ARCHIVE, 0, 0, 4, 1, 0, nullptr, 25},
    {"RoundsDown", REQUEST_ARCHIVE, 3, 2, 1, 0, 0, L"Receiving Data", 66},
    {"SixtyFourBit", REQUEST_RESTORE, 1ULL << 40, 1ULL << 39, 1, 0, 0, L"Transmitting Data", 50},
};

// The generator makes each case's name its test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TransactionProgress, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

}  // namespace
