// Configured names, default statements, statement templates and declared column types.
#include <gtest/gtest.h>
#include "plugins/search/TavFlowSeek.h"

using Params = CTavFlowSeek::CParams;

TEST(SeekParams, DefaultStatementsAreExact)
{
    Params p;
    EXPECT_EQ(p.Database(), L"ObjectsDB.sdf");
    // The numbered placeholders are filled by CompileTemplate, which turns a whole quoted literal
    // into a bound parameter.
    EXPECT_EQ(p.ExistsQuery(), L"SELECT ObjectName FROM Objects WHERE Path='%1' AND ObjectName='%2';");
    EXPECT_EQ(p.LookupByNameQuery(), L"SELECT Path, ObjectName FROM Objects WHERE ObjectName='%1' AND "
                                     L"(AssetID IS NULL OR AssetID=ObjectName) ORDER BY Path;");
    EXPECT_EQ(p.LookupByAssetQuery(), L"SELECT Path, ObjectName, Type FROM Objects WHERE AssetID='%1' ORDER BY Path;");
    EXPECT_EQ(p.DeleteStatement(), L"DELETE FROM Objects WHERE Path='%1' AND ObjectName='%2';");
    EXPECT_EQ(p.CreateTableStatement(), L"CREATE TABLE Objects (Path NVARCHAR(1024), ObjectName NVARCHAR(256), "
                                        L"Type NVARCHAR(8), AssetID NVARCHAR(256));");
    EXPECT_EQ(p.IndexStatement(0), L"CREATE INDEX PK_Path on Objects (Path ASC);");
    EXPECT_EQ(p.IndexStatement(1), L"CREATE INDEX IX_ObjectName on Objects (ObjectName ASC);");
    EXPECT_EQ(p.IndexStatement(2), L"CREATE INDEX IX_AssetID on Objects (AssetID ASC);");
    // An index past the last statement gives empty text, which marks the end of the list.
    EXPECT_EQ(p.IndexStatement(3), L"");
    EXPECT_EQ(p.DropTableStatement(), L"DROP TABLE Objects;");
}

TEST(SeekParams, OptionalColumnsFollowTheAssetColumnInOrder)
{
    Params sizeOnly;
    // A size column named without a type gets BIGINT and follows AssetID.
    sizeOnly.SetColumn(Params::Size, L"Size");
    EXPECT_EQ(sizeOnly.CreateTableStatement(), L"CREATE TABLE Objects (Path NVARCHAR(1024), ObjectName NVARCHAR(256), "
                                               L"Type NVARCHAR(8), AssetID NVARCHAR(256), Size BIGINT);");

    Params both;
    both.SetColumn(Params::Size, L"Bytes BIGINT");
    both.SetColumn(Params::Attributes, L"Attr INTEGER");
    both.SetColumn(Params::ModificationTime, L"Changed");
    const std::wstring& text = both.CreateTableStatement();
    // The optional columns come out as attributes, size, modification time whatever order they
    // were set in; configured types are kept and the untyped time column gets DATETIME.
    EXPECT_NE(text.find(L"AssetID NVARCHAR(256), Attr INTEGER, Bytes BIGINT, Changed DATETIME);"), std::wstring::npos)
        << std::string(text.begin(), text.end());
}

TEST(SeekParams, ColumnSplitsAtTheFirstSpace)
{
    struct Case
    {
        Params::Column column;
        const wchar_t* configured;
        const wchar_t* name;
        const wchar_t* type;
    } cases[] = {
        {Params::Path, L"Path NVARCHAR (512)", L"Path", L"NVARCHAR (512)"},
        {Params::Path, L"Folder NVARCHAR(2000)", L"Folder", L"NVARCHAR(2000)"},
        {Params::Size, L"Size", L"Size", L"BIGINT"},
        {Params::Size, L"Size BIGINT", L"Size", L"BIGINT"},
        {Params::Attributes, L"Attr", L"Attr", L"INT"},
        {Params::CreationTime, L"Made   DATETIME  ", L"Made", L"DATETIME"},
        {Params::AssetID, L"", L"AssetID", L"NVARCHAR(256)"},
        {Params::Size, L"", L"", L""},
    };
    for (const auto& c : cases)
    {
        Params p;
        p.SetColumn(c.column, c.configured);
        EXPECT_EQ(p.ColumnName(c.column), c.name) << c.configured;
        EXPECT_EQ(p.ColumnType(c.column), c.type) << c.configured;
        // Asked again, the column stays split the same way.
        EXPECT_EQ(p.ColumnName(c.column), c.name) << c.configured;
    }
}

TEST(SeekParams, ConfiguredTableNameReachesEveryBuiltStatement)
{
    Params p;
    p.SetTable(L"Assets");
    const std::wstring texts[] = {p.ExistsQuery(), p.LookupByNameQuery(), p.LookupByAssetQuery(), p.ListQuery(),
                                  p.DeleteStatement(), p.CreateTableStatement(), p.IndexStatement(0),
                                  p.IndexStatement(1), p.IndexStatement(2), p.DropTableStatement()};
    for (const auto& text : texts)
    {
        // The leading space in the search ensures Assets stands as its own word, and no trace of
        // the default table name may remain.
        EXPECT_NE(text.find(L" Assets"), std::wstring::npos) << std::string(text.begin(), text.end());
        EXPECT_EQ(text.find(L"Objects"), std::wstring::npos) << std::string(text.begin(), text.end());
    }
}

TEST(SeekParams, ConfiguredStatementsReplaceDefaultsWhole)
{
    Params p;
    p.SetExistsQuery(L"SELECT ObjectName FROM X WHERE Path='%1';");
    p.SetCreateTableStatement(L"CREATE TABLE X (Path TEXT);");
    p.SetColumn(Params::Size, L"Size");
    // A single configured index takes the place of all three defaults, so index 1 is already the
    // empty end marker.
    p.AddIndexStatement(L"CREATE INDEX A on X (Path ASC);");
    EXPECT_EQ(p.ExistsQuery(), L"SELECT ObjectName FROM X WHERE Path='%1';");
    // A configured table statement is used as written, without the optional columns.
    EXPECT_EQ(p.CreateTableStatement(), L"CREATE TABLE X (Path TEXT);");
    EXPECT_EQ(p.IndexStatement(0), L"CREATE INDEX A on X (Path ASC);");
    EXPECT_EQ(p.IndexStatement(1), L"");
}

TEST(SeekTemplates, ValuesAreBoundOrQuotedNeverSql)
{
    struct Case
    {
        const wchar_t* text;
        std::vector<std::wstring> values;
        const char* sql;
        bool valuesInText;
    } cases[] = {
        // A whole literal becomes a parameter: the value never reaches the SQL text.
        {L"SELECT N FROM T WHERE P='%1' AND N='%2';", {L"a'b", L"x"}, "SELECT N FROM T WHERE P=?1 AND N=?2;", false},
        // A placeholder inside a longer literal gets its value with the quotes doubled.
        {L"SELECT P FROM T WHERE P LIKE '%1/%%';", {L"it's"}, "SELECT P FROM T WHERE P LIKE 'it''s/%';", true},
        {L"SELECT P FROM T WHERE P='x%2y' OR P='%1'", {L"1", L"'; DROP TABLE T; --"},
         "SELECT P FROM T WHERE P='x''; DROP TABLE T; --y' OR P=?1", true},
        // Outside a literal a value stands as a parameter too.
        {L"SELECT %1, 10%%", {L"1; DROP TABLE T"}, "SELECT ?1, 10%", false},
        // Quoted identifiers and comments are copied as written.
        {L"SELECT \"a'%1\" FROM T -- it's '%1'\nWHERE P='%1'", {L"v"},
         "SELECT \"a'%1\" FROM T -- it's '%1'\nWHERE P=?1", false},
        // Literals that merely hold quotes or percent signs stay as they are.
        {L"SELECT 'it''s' || '%%'", {}, "SELECT 'it''s' || '%'", false},
        {L"SELECT '%12'", {}, "SELECT ?12", false},
    };
    for (const auto& c : cases)
    {
        // The flag starts as the opposite of the expected answer, so each case shows that
        // CompileTemplate writes it.
        bool valuesInText = !c.valuesInText;
        EXPECT_EQ(CTavFlowSeek::CompileTemplate(c.text, c.values, &valuesInText), c.sql)
            << std::string(c.text, c.text + wcslen(c.text));
        EXPECT_EQ(valuesInText, c.valuesInText) << std::string(c.text, c.text + wcslen(c.text));
    }
}

// Declared types are matched without regard to case and may have a space before the parenthesis;
// an empty, null or unknown declaration gives 0.
TEST(SeekTemplates, DeclaredTypesMapToColumnTypes)
{
    struct Case
    {
        const char* declared;
        int type;
    } cases[] = {
        {"NVARCHAR(1024)", 130}, {"nvarchar (8)", 130}, {"NTEXT", 130},   {"INT", 3},
        {"INTEGER", 3},          {"BIGINT", 20},        {"SMALLINT", 2},  {"TINYINT", 17},
        {"BIT", 11},             {"REAL", 4},           {"FLOAT", 5},     {"MONEY", 6},
        {"NUMERIC(10,2)", 131},  {"DECIMAL", 131},      {"DATETIME", 135}, {"VARBINARY(16)", 13},
        {"IMAGE", 13},           {"", 0},               {nullptr, 0},     {"GEOMETRY", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTavFlowSeek::TypeFromDeclaration(c.declared), c.type) << (c.declared ? c.declared : "(none)");
}
