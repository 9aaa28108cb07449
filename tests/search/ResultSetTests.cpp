// Result sets: column binding, the conversion of each column type, column status, timestamps.
#include <gtest/gtest.h>
#include <cmath>
#include "tests/search/SeekFixture.h"

namespace
{
// One column for each declared type that is mapped, plus CTXT, which is narrower than its test
// text, and CANY with no declared type.
const wchar_t* const TYPED_TABLE =
    L"<ObjectsSQLCreateTable>CREATE TABLE Objects (Path NVARCHAR(1024), ObjectName NVARCHAR(256), "
    L"Type NVARCHAR(8), AssetID NVARCHAR(256), CI2 SMALLINT, CI4 INT, CR4 REAL, CR8 FLOAT, CCY MONEY, CBIT BIT, "
    L"CU1 TINYINT, CI8 BIGINT, CNUM NUMERIC(10,2), CDT DATETIME, CBIN VARBINARY(16), CTXT NVARCHAR(4), CANY);"
    L"</ObjectsSQLCreateTable>";
}  // namespace

TEST_F(SeekCatalogue, EachColumnTypeConvertsToItsVariant)
{
    Open(TYPED_TABLE);
    struct Case
    {
        const wchar_t* column;
        Variant stored;
        VARTYPE type;
        std::function<bool(const Variant&)> check;
    } cases[] = {
        {L"CI2", Variant::FromI4(-12), VT_I2, [](const Variant& v) { return v.GetInteger() == -12; }},
        {L"CI4", Variant(L"42"), VT_I4, [](const Variant& v) { return v.GetInteger() == 42; }},
        {L"CR4", Variant::FromR8(1.5), VT_R4, [](const Variant& v) { return v.GetReal() == 1.5; }},
        {L"CR8", Variant::FromR8(2.25), VT_R8, [](const Variant& v) { return v.GetReal() == 2.25; }},
        {L"CCY", Variant::FromCurrency(123456), VT_CY, [](const Variant& v) { return v.GetInteger() == 123456; }},
        {L"CBIT", Variant::FromI4(5), VT_BOOL, [](const Variant& v) { return v.GetBool() && v.GetInteger() == -1; }},
        {L"CBIT", Variant::FromI4(0), VT_BOOL, [](const Variant& v) { return !v.GetBool(); }},
        {L"CU1", Variant::FromI4(200), VT_UI1, [](const Variant& v) { return v.GetUnsigned() == 200; }},
        {L"CI8", Variant::FromI8(-5000000000LL), VT_I8, [](const Variant& v) { return v.GetInteger() == -5000000000LL; }},
        // Numeric values keep their scale; whole ones read as 64-bit integers.
        {L"CNUM", Variant(L"12.5"), VT_R8, [](const Variant& v) { return v.GetReal() == 12.5; }},
        {L"CNUM", Variant::FromR8(0.25), VT_R8, [](const Variant& v) { return v.GetReal() == 0.25; }},
        {L"CNUM", Variant::FromI4(-5), VT_I8, [](const Variant& v) { return v.GetInteger() == -5; }},
        {L"CNUM", Variant::FromI4(7), VT_UI8, [](const Variant& v) { return v.GetUnsigned() == 7; }},
        {L"CTXT", Variant(L"longer than four"), VT_BSTR, [](const Variant& v) { return v.GetText() == L"longer than four"; }},
        // A column without a declared type reads as what it holds.
        {L"CANY", Variant::FromI4(9), VT_I8, [](const Variant& v) { return v.GetInteger() == 9; }},
        {L"CANY", Variant(L"word"), VT_BSTR, [](const Variant& v) { return v.GetText() == L"word"; }},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::wstring name = L"case" + std::to_wstring(++n);
        // Each case adds its own row under a unique name and fills only the column under test.
        AddOk(L"File", L"t", name.c_str(), L"", nullptr, {{c.column, c.stored}});
        CStatus status;
        CSearchResults* results =
            Query(L"SELECT " + std::wstring(c.column) + L" FROM Objects WHERE ObjectName='" + name + L"'",
                  {{c.column, L""}}, status);
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        bool hasRow = false;
        status = results->NextRow(hasRow);
        ASSERT_TRUE(status.IsOK() && hasRow) << Narrow(c.column) << ": " << Narrow(status.ErrorMessage()) << " "
                                             << Narrow(FirstParam(status));
        SEARCH_ROW row = results->GetRow();
        // The row is keyed by the column pointer taken from GetColumns, and each value pairs a
        // format with a Variant.
        const Variant& value = row[results->GetColumns().at(0)].second;
        EXPECT_EQ(value.Type(), c.type) << Narrow(name) << " " << Narrow(c.column);
        EXPECT_TRUE(c.check(value)) << Narrow(name) << " " << Narrow(c.column);
    }
}

TEST_F(SeekCatalogue, ValuesThatDoNotFitTheirColumnReportAColumnStatus)
{
    Open(TYPED_TABLE);
    // The tool writes raw values the provider would never store, one bad value per row.
    EXPECT_EQ(Tool("INSERT INTO Objects (ObjectName, CI4, CI2, CU1, CDT, CBIN) VALUES "
                   "('text', 'abc', NULL, NULL, NULL, NULL), ('wide', NULL, 70000, NULL, NULL, NULL), "
                   "('neg', NULL, NULL, -1, NULL, NULL), ('when', NULL, NULL, NULL, 'someday', NULL), "
                   "('bytes', NULL, NULL, NULL, NULL, X'0102');"),
              "");
    struct Case
    {
        const wchar_t* name;
        const wchar_t* column;
        DWORD event;
        const wchar_t* param;
    } cases[] = {
        {L"text", L"CI4", 0xC0001B58, L"DBSTATUS_E_CANTCONVERTVALUE"},
        {L"wide", L"CI2", 0xC0001B58, L"DBSTATUS_E_DATAOVERFLOW"},
        {L"neg", L"CU1", 0xC0001B58, L"DBSTATUS_E_DATAOVERFLOW"},
        {L"when", L"CDT", 0xC0001B58, L"DBSTATUS_E_CANTCONVERTVALUE"},
        {L"bytes", L"CBIN", 0xC0000BBD, L"0xD"},
    };
    for (const auto& c : cases)
    {
        CStatus status;
        CSearchResults* results = Query(L"SELECT ObjectName, " + std::wstring(c.column) +
                                            L" FROM Objects WHERE ObjectName='" + c.name + L"'",
                                        {{L"ObjectName", L""}, {c.column, L""}}, status);
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        bool hasRow = false;
        status = results->NextRow(hasRow);
        // The row is still delivered, with the error in the status.
        EXPECT_TRUE(hasRow);
        EXPECT_EQ(status.ErrorEvent(), c.event) << Narrow(c.name);
        EXPECT_EQ(FirstParam(status), c.param) << Narrow(c.name);
        // The columns before the failing one are converted.
        SEARCH_ROW row = results->GetRow();
        EXPECT_EQ(row[results->GetColumns().at(0)].second.GetText(), c.name);
    }
}

TEST_F(SeekCatalogue, NullClearsTheValueOfThePreviousRow)
{
    Open();
    // The rows sort as a.xml and then b.mxf, so the NULLs of the second row follow the filled
    // values of the first.
    AddOk(L"Asset", L"news", L"a.xml", L"G1");
    AddOk(L"File", L"news", L"b.mxf", L"");
    auto rows = Rows(L"SELECT ObjectName, AssetID, CASE WHEN AssetID IS NULL THEN NULL ELSE 'x' END AS Extra "
                     L"FROM Objects ORDER BY ObjectName",
                     {{L"ObjectName", L""}, {L"AssetID", L""}, {L"Extra", L""}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::wstring>{L"a.xml", L"G1", L"x"}));
    // The second row's NULLs read back empty rather than keeping G1 and x from the row before.
    EXPECT_EQ(rows[1], (std::vector<std::wstring>{L"b.mxf", L"<empty>", L"<empty>"}));
}

TEST_F(SeekCatalogue, TimestampsFollowTheColumnFormat)
{
    // Only the modification time column is configured, so the provider writes it as local-time
    // text.
    Open(L"<ObjectsColumnModificationTime>Modified</ObjectsColumnModificationTime>");
    const int64_t modified = 1650000123;
    auto entry = MakeEntry(0x20, 1, modified, modified);
    AddOk(L"File", L"news", L"a.mxf", L"", &entry);
    // A text written by another program is read the same way (fields as local time).
    EXPECT_EQ(Tool("INSERT INTO Objects (ObjectName, Modified) VALUES ('b.mxf', '2021-03-04 05:06:07');"), "");
    const int64_t b = 1614834367 - 2 * 3600;  // 2021-03-04 05:06:07 in a zone two hours east of UTC

    auto rows = Rows(L"SELECT ObjectName, Modified FROM Objects ORDER BY ObjectName",
                     {{L"Modified", L"time_t"}, {L"modified", L"%Y/%m/%d %H"}, {L"MODIFIED", L""}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::wstring>{std::to_wstring(modified), LocalText(modified, L"%Y/%m/%d %H"),
                                                   LocalText(modified, L"%c")}));
    EXPECT_EQ(rows[1], (std::vector<std::wstring>{std::to_wstring(b), LocalText(b, L"%Y/%m/%d %H"), LocalText(b, L"%c")}));

    CStatus status;
    CSearchResults* results = Query(L"SELECT Modified FROM Objects WHERE ObjectName='a.mxf'",
                                    {{L"Modified", L"time_t"}}, status);
    bool hasRow = false;
    ASSERT_TRUE(results->NextRow(hasRow).IsOK() && hasRow);
    // The time_t format also turns the value into an eight-byte integer Variant.
    EXPECT_EQ(results->GetRow().begin()->second.second.Type(), VT_I8);
}

TEST_F(SeekCatalogue, BoundColumnsAreMatchedWithoutCase)
{
    Open();
    AddOk(L"File", L"news", L"a.mxf");
    // Bound names match result columns whatever their case, and each row follows the bound order.
    EXPECT_EQ(Rows(L"SELECT Path, ObjectName FROM Objects", {{L"objectname", L""}, {L"PATH", L""}}),
              (std::vector<std::vector<std::wstring>>{{L"a.mxf", L"news"}}));

    CStatus status;
    // A bound column absent from the result is reported by name.
    CSearchResults* results = Query(L"SELECT Path FROM Objects", {{L"Path", L""}, {L"Missing", L""}}, status);
    EXPECT_EQ(status.ErrorEvent(), 0xC0001B5Au);
    EXPECT_EQ(FirstParam(status), L"Missing");
    // Even then a result set is handed out, and it holds no rows.
    ASSERT_NE(results, nullptr);
    bool hasRow = true;
    EXPECT_TRUE(results->NextRow(hasRow).IsOK());
    EXPECT_FALSE(hasRow);
}

TEST(SeekResultSet, BindingOnePointerTwiceKeepsOneColumn)
{
    const wchar_t* name = L"Path";
    const std::wstring sameText = L"Path";
    CTavFlowSeek::CResultSet results;
    // Columns are keyed by pointer, not text: binding the same pointer again only updates its
    // format, while another pointer with the same text adds a second column.
    results.Bind(name, nullptr);
    results.Bind(name, L"fmt");
    results.Bind(sameText.c_str(), nullptr);
    SEARCH_COLUMN_NAMES columns = results.GetColumns();
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0], name);
    EXPECT_EQ(columns[1], sameText.c_str());
    SEARCH_ROW row = results.GetRow();
    EXPECT_STREQ(row[name].first, L"fmt");
    // Before any NextRow, the value of a bound column is empty.
    EXPECT_TRUE(row[name].second.IsEmpty());
}

TEST_F(SeekCatalogue, AFailedQueryLeavesAnEmptySet)
{
    Open();
    AddOk(L"File", L"news", L"a.mxf");
    struct Case
    {
        const wchar_t* query;
        const wchar_t* message;
    } cases[] = {
        {L"SELEC ObjectName FROM Objects", L"syntax error"},
        {L"SELECT Nope FROM Objects", L"no such column: Nope"},
    };
    for (const auto& c : cases)
    {
        CStatus status;
        CSearchResults* results = Query(c.query, {{L"ObjectName", L""}}, status);
        EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u);
        EXPECT_NE(FirstParam(status).find(c.message), std::wstring::npos) << Narrow(FirstParam(status));
        // A failed query still hands out a set, and that set is empty, so callers can read it
        // without checking for null.
        ASSERT_NE(results, nullptr);
        bool hasRow = true;
        EXPECT_TRUE(results->NextRow(hasRow).IsOK());
        EXPECT_FALSE(hasRow);
    }
}

TEST_F(SeekCatalogue, ClientQueryTextIsRunAsWritten)
{
    Open();
    AddOk(L"File", L"news\\clips", L"x1y.mxf");
    AddOk(L"File", L"news\\clips", L"abc.mxf");
    AddOk(L"File", L"news", L"100%.mxf");
    struct Case
    {
        const wchar_t* query;
        std::vector<std::vector<std::wstring>> rows;
    } cases[] = {
        // Percent signs and what looks like a placeholder reach the database unchanged.
        {L"SELECT ObjectName FROM Objects WHERE ObjectName LIKE '%1%' ORDER BY 1", {{L"100%.mxf"}, {L"x1y.mxf"}}},
        // Both backslashes become slashes, so the escape still pairs up.
        {L"SELECT ObjectName FROM Objects WHERE ObjectName LIKE '%\\%%' ESCAPE '\\'", {{L"100%.mxf"}}},
        {L"SELECT ObjectName FROM Objects WHERE instr(ObjectName, '%') > 0", {{L"100%.mxf"}}},
        // Paths may be written with backslashes.
        {L"SELECT ObjectName FROM Objects WHERE Path='news\\clips' ORDER BY ObjectName", {{L"abc.mxf"}, {L"x1y.mxf"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rows(c.query, {{L"ObjectName", L""}}), c.rows) << Narrow(c.query);
}

TEST_F(SeekCatalogue, ANewSearchReplacesTheCallersEarlierSet)
{
    Open();
    AddOk(L"File", L"news", L"a.mxf");
    SEARCH_COLUMNS columns{{L"ObjectName", L""}};
    CSearchResults* results = nullptr;
    CStatus status;
    Search(instance, L"SELECT ObjectName FROM Objects", columns, results, status);
    ASSERT_TRUE(status.IsOK());
    CSearchResults* first = results;
    // Passing the same pointer again makes the provider delete the set it handed out before.
    Search(instance, L"SELECT ObjectName FROM Objects", columns, results, status);
    ASSERT_TRUE(status.IsOK());
    ASSERT_NE(results, nullptr);
    // The first set was deleted by the provider (the leak checker would report it otherwise).
    (void)first;
    // ListObjects also replaces the set in place, and an unknown folder gives an empty listing.
    ListObjects(instance, L"nothing", results, status);
    EXPECT_TRUE(status.IsOK());
    auto rows = ReadAll(results, status);
    EXPECT_TRUE(rows.empty());
    delete results;
}
