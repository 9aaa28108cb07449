// The catalogue database: schema, statements, the catalogue operations and result sets.
#include "plugins/search/TavFlowSeek.h"
#include <sqlite3.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <cwchar>
#include <new>
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/WinError.h"
#include "plugins/search/TempBudget.h"

// Module name carried by every error this file builds, next to the source line that reports it.
static const char THIS_MODULE[] = "TavFlowSeek";

namespace
{
// How long the catalogue session waits for a lock another process holds (the sqlite3 tool, a backup).
constexpr int BUSY_TIMEOUT_MS = 10000;
// Longest text or blob a client search may build.
constexpr int SEARCH_LENGTH_LIMIT = 16 * 1024 * 1024;
// The page cache of the search connection, in KiB.
constexpr unsigned SEARCH_CACHE_KIB = 32 * 1024;
// Returned by CreateDataDirectory when the configured data directory already exists as something
// other than a folder.
constexpr DWORD ERROR_CANNOT_MAKE = 82;

// Wraps a message text in an EVT_CATALOGUE_STATEMENT_FAILED error; allocated with nothrow new, so
// running out of memory gives a null pointer rather than an exception.
CError* CatalogueError(DWORD line, const std::wstring& text)
{
    return new (std::nothrow) CErrorMessage(THIS_MODULE, line, EVT_CATALOGUE_STATEMENT_FAILED, {text});
}

// Narrow overload for the UTF-8 messages SQLite returns; a null text becomes an empty message
// instead of being dereferenced.
CError* CatalogueError(DWORD line, const char* text)
{
    return CatalogueError(line, WideFromUtf8(text ? text : ""));
}

// The database's own message for the last failure on a connection.
CError* DatabaseError(DWORD line, sqlite3* db)
{
    // The handle may be null when sqlite3_open_v2 could not allocate one; with no handle or an
    // empty message the error falls back to the generic E_FAIL HRESULT.
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    if (!message || !*message)
        return HResultError(THIS_MODULE, line, E_FAIL);
    return CatalogueError(line, message);
}

// Both separators count because paths reach the provider in Windows or POSIX form and are stored
// with '/'.
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Cuts leading and trailing whitespace by index before copying once: "  BIGINT " gives "BIGINT",
// and an all-blank text gives an empty string.
std::wstring Trim(const std::wstring& text)
{
    size_t b = 0, e = text.size();
    while (b < e && iswspace(text[b]))
        ++b;
    while (e > b && iswspace(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

// Every incoming wchar_t pointer passes through here, so a null argument reads as an empty string
// rather than being dereferenced.
std::wstring Text(const wchar_t* p) { return p ? std::wstring(p) : std::wstring(); }

// Maps an OLE DB DBSTATUS value to its name for error texts; a name's position in the table is the
// status value it stands for, so the order must not change.
const wchar_t* StatusName(DWORD status)
{
    static const wchar_t* const names[] = {
        L"DBSTATUS_S_OK",
        L"DBSTATUS_E_BADACCESSOR",
        L"DBSTATUS_E_CANTCONVERTVALUE",
        L"DBSTATUS_S_ISNULL",
        L"DBSTATUS_S_TRUNCATED",
        L"DBSTATUS_E_SIGNMISMATCH",
        L"DBSTATUS_E_DATAOVERFLOW",
        L"DBSTATUS_E_CANTCREATE",
        L"DBSTATUS_E_UNAVAILABLE",
        L"DBSTATUS_E_PERMISSIONDENIED",
        L"DBSTATUS_E_INTEGRITYVIOLATION",
        L"DBSTATUS_E_SCHEMAVIOLATION",
        L"DBSTATUS_E_BADSTATUS",
        L"DBSTATUS_S_DEFAULT",
    };
    // A status past the end of the table gets a fixed text rather than an out-of-range read.
    return status < sizeof(names) / sizeof(names[0]) ? names[status] : L"Unknown DB status";
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Configured names and default statements

namespace
{
// A configured name, or its default once it is first asked for unset.
const std::wstring& Defaulted(std::wstring& value, const wchar_t* fallback)
{
    // The default is stored into the member itself, so later calls return the same reference; a
    // setting configured as empty also gets the default.
    if (value.empty())
        value = fallback;
    return value;
}
}  // namespace

// The catalogue's file name; DatabasePath joins it to the data directory.
const std::wstring& CTavFlowSeek::CParams::Database() { return Defaulted(m_database, L"ObjectsDB.sdf"); }

const std::wstring& CTavFlowSeek::CParams::Table() { return Defaulted(m_table, L"Objects"); }

const std::wstring& CTavFlowSeek::CParams::IndexPath() { return Defaulted(m_indexPath, L"PK_Path"); }

const std::wstring& CTavFlowSeek::CParams::IndexObjectName() { return Defaulted(m_indexObjectName, L"IX_ObjectName"); }

const std::wstring& CTavFlowSeek::CParams::IndexAssetID() { return Defaulted(m_indexAssetID, L"IX_AssetID"); }

// Resolves a column's name and, as a side effect, its SQL type; ColumnType relies on this call to
// fill the type before reading it.
const std::wstring& CTavFlowSeek::CParams::ColumnName(Column c)
{
    static const wchar_t* const defaultNames[ColumnCount] = {L"Path", L"ObjectName", L"Type", L"AssetID",
                                                             nullptr, nullptr, nullptr, nullptr};
    static const wchar_t* const defaultTypes[ColumnCount] = {L"NVARCHAR(1024)", L"NVARCHAR(256)", L"NVARCHAR(8)",
                                                             L"NVARCHAR(256)", L"INT", L"BIGINT", L"DATETIME",
                                                             L"DATETIME"};
    // The first four columns have defaults; the four optional ones have a null default name and
    // stay absent (an empty name) unless configured.
    ColumnSetting& col = m_columns[c];
    if (col.name.empty())
    {
        if (!defaultNames[c])
            return m_empty;
        col.name = defaultNames[c];
        col.type = defaultTypes[c];
        return col.name;
    }
    // A type already set means the configured value was split before, so the split below runs at
    // most once per column.
    if (!col.type.empty())
        return col.name;
    // A configured value may carry its type after the first space: "Size BIGINT" becomes name
    // "Size" and type "BIGINT", the type trimmed.
    size_t space = col.name.find(L' ');
    if (space != std::wstring::npos)
    {
        col.type = Trim(col.name.substr(space + 1));
        col.name.erase(space);
    }
    // A configured name without a type takes the column's default type, e.g. "Modified" gets
    // DATETIME.
    if (col.type.empty())
        col.type = defaultTypes[c];
    return col.name;
}

// Empty for an optional column that is not configured; CreateTableStatement uses the empty name to
// leave such columns out.
const std::wstring& CTavFlowSeek::CParams::ColumnType(Column c)
{
    if (ColumnName(c).empty())
        return m_empty;
    return m_columns[c].type;
}

// Statement texts are templates: '%1' and '%2' are placeholders that CompileTemplate turns into
// bound parameters, so a path or name is never spliced into SQL. Each text is built once and kept.
const std::wstring& CTavFlowSeek::CParams::ExistsQuery()
{
    if (m_exists.empty())
        m_exists = L"SELECT " + ColumnName(ObjectName) + L" FROM " + Table() + L" WHERE " + ColumnName(Path) +
                   L"='%1' AND " + ColumnName(ObjectName) + L"='%2';";
    return m_exists;
}

const std::wstring& CTavFlowSeek::CParams::LookupByNameQuery()
{
    if (m_lookupName.empty())
    {
        const std::wstring& p = ColumnName(Path);
        const std::wstring& n = ColumnName(ObjectName);
        const std::wstring& a = ColumnName(AssetID);
        // Rows with the given name whose asset ID is NULL or equals the name itself, ordered by
        // path so LookupObject sees all rows of one path together.
        m_lookupName = L"SELECT " + p + L", " + n + L" FROM " + Table() + L" WHERE " + n + L"='%1' AND (" + a +
                       L" IS NULL OR " + a + L"=" + n + L") ORDER BY " + p + L";";
    }
    return m_lookupName;
}

const std::wstring& CTavFlowSeek::CParams::LookupByAssetQuery()
{
    if (m_lookupAsset.empty())
    {
        const std::wstring& p = ColumnName(Path);
        // Also returns the type column, which LookupObject reads to tell an "Asset" row from the
        // others.
        m_lookupAsset = L"SELECT " + p + L", " + ColumnName(ObjectName) + L", " + ColumnName(Type) + L" FROM " +
                        Table() + L" WHERE " + ColumnName(AssetID) + L"='%1' ORDER BY " + p + L";";
    }
    return m_lookupAsset;
}

// What a folder holds, as the file system shows it: each object catalogued in the folder itself
// ('%1' is the folder) by its own path, and once each the first folder below it on the way to
// every object deeper down ('%2' is the folder and '/', '%3' the folder and '0', the character
// after '/': a range, so no character of a folder name acts as a wildcard and the path index
// serves it). A name holding '/' or an empty component names no object of this folder.
const std::wstring& CTavFlowSeek::CParams::ListQuery()
{
    // Example with folder "a/b" (%1 "a/b", %2 "a/b/", %3 "a/b0"): a row ("a/b", "x") lists
    // "a/b/x"; rows with paths "a/b/c" and "a/b/c/d" both list "a/b/c", merged by DISTINCT.
    if (m_list.empty())
    {
        const std::wstring& p = ColumnName(Path);
        const std::wstring& n = ColumnName(ObjectName);
        const std::wstring rest = L"substr(" + p + L", length('%2') + 1)";
        // In the template '%%/' compiles to the LIKE pattern '%/', which drops results ending in
        // '/': a row with an empty name, or a path "a/b//x" whose first component below the folder
        // is empty.
        m_list = L"SELECT DISTINCT " + p + L" FROM (SELECT CASE WHEN " + p + L"='%1' THEN " + p + L" || '/' || " + n +
                 L" WHEN instr(" + rest + L", '/') > 0 THEN '%2' || substr(" + rest + L", 1, instr(" + rest +
                 L", '/') - 1) ELSE '%2' || " + rest + L" END AS " + p + L" FROM " + Table() + L" WHERE (" + p +
                 L"='%1' AND instr(" + n + L", '/') = 0) OR (" + p + L">='%2' AND " + p + L"<'%3')) WHERE " + p +
                 L" NOT LIKE '%%/' ORDER BY " + p + L" COLLATE NOCASE, " + p + L";";
    }
    return m_list;
}

const std::wstring& CTavFlowSeek::CParams::DeleteStatement()
{
    // Deletes the rows matching both path and name; duplicates of the pair all go.
    if (m_delete.empty())
        m_delete = L"DELETE FROM " + Table() + L" WHERE " + ColumnName(Path) + L"='%1' AND " +
                   ColumnName(ObjectName) + L"='%2';";
    return m_delete;
}

const std::wstring& CTavFlowSeek::CParams::CreateTableStatement()
{
    // Unconfigured, the result is "CREATE TABLE Objects (Path NVARCHAR(1024), ObjectName
    // NVARCHAR(256), Type NVARCHAR(8), AssetID NVARCHAR(256));". An optional column is added only
    // once configured.
    if (m_createTable.empty())
    {
        std::wstring s = L"CREATE TABLE " + Table() + L" (";
        const Column main[] = {Path, ObjectName, Type, AssetID};
        for (size_t i = 0; i < 4; ++i)
        {
            if (i)
                s += L", ";
            s += ColumnName(main[i]) + L" " + ColumnType(main[i]);
        }
        const Column optional[] = {Attributes, Size, CreationTime, ModificationTime};
        for (Column c : optional)
            if (!ColumnName(c).empty())
                s += L", " + ColumnName(c) + L" " + ColumnType(c);
        s += L");";
        m_createTable = s;
    }
    return m_createTable;
}

const std::wstring& CTavFlowSeek::CParams::IndexStatement(size_t index)
{
    // The three default indexes are built only while no index statements are held and
    // m_indexesConfigured is false.
    if (!m_indexesConfigured && m_indexes.empty())
    {
        const std::wstring& t = Table();
        m_indexes.push_back(L"CREATE INDEX " + IndexPath() + L" on " + t + L" (" + ColumnName(Path) + L" ASC);");
        m_indexes.push_back(L"CREATE INDEX " + IndexObjectName() + L" on " + t + L" (" + ColumnName(ObjectName) +
                            L" ASC);");
        m_indexes.push_back(L"CREATE INDEX " + IndexAssetID() + L" on " + t + L" (" + ColumnName(AssetID) +
                            L" ASC);");
    }
    // Past the last index an empty text is returned, which ends Create's loop over the indexes.
    return index < m_indexes.size() ? m_indexes[index] : m_empty;
}

const std::wstring& CTavFlowSeek::CParams::DropTableStatement()
{
    // Run by Create before CREATE TABLE, with its failure ignored, since a new file holds no table
    // yet.
    if (m_dropTable.empty())
        m_dropTable = L"DROP TABLE " + Table() + L";";
    return m_dropTable;
}

// ---------------------------------------------------------------------------------------------
// Types and statement templates

int CTavFlowSeek::TypeFromDeclaration(const char* declared)
{
    // A null declaration comes from a result column that is an expression rather than a table
    // column; its type is then taken from each value.
    if (!declared)
        return CT_FROM_VALUE;
    // Keeps the declaration up to any '(' in upper case and then trims it: "nvarchar(1024)" gives
    // "NVARCHAR", and " big int " gives "BIG INT".
    std::string base;
    for (const char* p = declared; *p && *p != '('; ++p)
        base += (char)toupper((unsigned char)*p);
    while (!base.empty() && isspace((unsigned char)base.back()))
        base.pop_back();
    size_t start = 0;
    while (start < base.size() && isspace((unsigned char)base[start]))
        ++start;
    base.erase(0, start);
    static const struct
    {
        const char* name;
        int type;
    } table[] = {
        {"NVARCHAR", CT_WSTR}, {"NCHAR", CT_WSTR}, {"NTEXT", CT_WSTR}, {"VARCHAR", CT_WSTR},
        {"CHAR", CT_WSTR}, {"TEXT", CT_WSTR}, {"CLOB", CT_WSTR}, {"NATIONAL CHARACTER VARYING", CT_WSTR},
        {"INT", CT_I4}, {"INTEGER", CT_I4}, {"BIGINT", CT_I8}, {"SMALLINT", CT_I2}, {"TINYINT", CT_UI1},
        {"BIT", CT_BOOL}, {"BOOLEAN", CT_BOOL}, {"REAL", CT_R4}, {"FLOAT", CT_R8}, {"DOUBLE", CT_R8},
        {"DOUBLE PRECISION", CT_R8}, {"MONEY", CT_CY}, {"NUMERIC", CT_NUMERIC}, {"DECIMAL", CT_NUMERIC},
        {"DATETIME", CT_DBTIMESTAMP}, {"BINARY", CT_IUNKNOWN}, {"VARBINARY", CT_IUNKNOWN},
        {"IMAGE", CT_IUNKNOWN}, {"BLOB", CT_IUNKNOWN},
    };
    // Matching is exact, so a declaration not in the table (e.g. "BIG INT") falls back to
    // CT_FROM_VALUE.
    for (const auto& entry : table)
        if (base == entry.name)
            return entry.type;
    return CT_FROM_VALUE;
}

// Turns a statement template into UTF-8 SQL. A placeholder alone, or a quoted literal that is
// exactly a placeholder such as '%1', becomes the parameter ?1; a placeholder inside a longer
// literal is replaced by its value with quotes doubled, and valuesInText then tells the caller
// that the text is specific to these values.
std::string CTavFlowSeek::CompileTemplate(const std::wstring& text, const std::vector<std::wstring>& values,
                                          bool* valuesInText)
{
    if (valuesInText)
        *valuesInText = false;
    const size_t n = text.size();
    // A placeholder at `at` ('%' and 1..99): its number and length.
    auto placeholder = [&](size_t at, unsigned& number, size_t& length) {
        // Reads "%1" to "%99"; "%0" is no placeholder, and "%123" reads as placeholder 12 followed
        // by a literal '3'.
        if (at + 1 >= n || text[at] != L'%' || text[at + 1] < L'1' || text[at + 1] > L'9')
            return false;
        number = text[at + 1] - L'0';
        length = 2;
        if (at + 2 < n && text[at + 2] >= L'0' && text[at + 2] <= L'9')
        {
            number = number * 10 + (text[at + 2] - L'0');
            length = 3;
        }
        return true;
    };
    // A placeholder number beyond the values given stands for an empty text; numbers are at least
    // 1, so number - 1 never wraps.
    auto value = [&](unsigned number) { return number <= values.size() ? values[number - 1] : std::wstring(); };

    std::wstring out;
    out.reserve(n + 16);
    size_t i = 0;
    while (i < n)
    {
        wchar_t c = text[i];
        if (c == L'\'')
        {
            // Finds the closing quote of the literal; a doubled quote '' is an escaped quote and
            // the scan goes on past it.
            size_t j = i + 1;
            while (j < n)
            {
                if (text[j] == L'\'')
                {
                    if (j + 1 < n && text[j + 1] == L'\'')
                    {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unterminated literal runs to the end of the text and is copied without a closing
            // quote added.
            const bool closed = j < n;
            const size_t bodyEnd = closed ? j : n;
            unsigned number = 0;
            size_t length = 0;
            // '%1' becomes ?1 only when the placeholder fills the whole literal; '%1x' is copied
            // as text with the value substituted.
            if (closed && placeholder(i + 1, number, length) && i + 1 + length == j)
            {
                out += L"?" + std::to_wstring(number);
            }
            else
            {
                out += L'\'';
                for (size_t k = i + 1; k < bodyEnd;)
                {
                    // Inside a literal '%%' is one '%', so a LIKE pattern written '%%/' reaches
                    // SQL as '%/'.
                    if (text[k] == L'%' && k + 1 < bodyEnd && text[k + 1] == L'%')
                    {
                        out += L'%';
                        k += 2;
                        continue;
                    }
                    // The length check keeps a placeholder's digits inside the literal before
                    // substituting its value.
                    if (placeholder(k, number, length) && k + length <= bodyEnd)
                    {
                        if (valuesInText)
                            *valuesInText = true;
                        for (wchar_t v : value(number))
                        {
                            out += v;
                            // Quotes in a value are doubled so it cannot end the literal: the
                            // value O'Neil is written as O''Neil.
                            if (v == L'\'')
                                out += L'\'';
                        }
                        k += length;
                        continue;
                    }
                    out += text[k++];
                }
                if (closed)
                    out += L'\'';
            }
            // After an unterminated literal nothing is left to scan.
            i = closed ? j + 1 : n;
            continue;
        }
        if (c == L'"' || c == L'[' || c == L'`')
        {
            // A quoted identifier is copied as written.
            const wchar_t close = c == L'[' ? L']' : c;
            // Quoted identifiers are copied unchanged, placeholders inside them included; an
            // unclosed one runs to the end of the text.
            size_t j = text.find(close, i + 1);
            j = j == std::wstring::npos ? n : j + 1;
            out.append(text, i, j - i);
            i = j;
            continue;
        }
        if (c == L'-' && i + 1 < n && text[i + 1] == L'-')
        {
            // A line comment is copied as written up to its newline, which the next pass copies; a
            // placeholder in a comment is not replaced.
            size_t j = text.find(L'\n', i);
            j = j == std::wstring::npos ? n : j;
            out.append(text, i, j - i);
            i = j;
            continue;
        }
        if (c == L'/' && i + 1 < n && text[i + 1] == L'*')
        {
            size_t j = text.find(L"*/", i + 2);
            j = j == std::wstring::npos ? n : j + 2;
            out.append(text, i, j - i);
            i = j;
            continue;
        }
        // A '%' followed by neither '%' nor a digit from 1 to 9 falls through and is copied as
        // itself.
        if (c == L'%')
        {
            unsigned number = 0;
            size_t length = 0;
            if (i + 1 < n && text[i + 1] == L'%')
            {
                out += L'%';
                i += 2;
                continue;
            }
            if (placeholder(i, number, length))
            {
                // A value never becomes SQL text: outside a literal it stands as a parameter too.
                out += L"?" + std::to_wstring(number);
                i += length;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return Utf8FromWide(out);
}

// ---------------------------------------------------------------------------------------------
// Result sets

CTavFlowSeek::CResultSet::CResultSet() : m_done(true, false) {}

// The set never owns a statement: Fill copies every cell out of SQLite, so the set outlives the
// statement it was filled from.
CTavFlowSeek::CResultSet::~CResultSet() = default;

// A name keeps the position of its first Bind, which fixes the column order of each row; binding
// it again only replaces the format and clears the value.
void CTavFlowSeek::CResultSet::Bind(const wchar_t* name, const wchar_t* format)
{
    if (m_row.find(name) == m_row.end())
        m_names.push_back(name);
    m_row[name] = SEARCH_VALUE(format, Variant());
}

// Copies the whole result into memory: each bound name is matched case-insensitively to a result
// column, then every row's cells are stored until the row or byte limit. NextRow converts them
// later.
CStatus CTavFlowSeek::CResultSet::Fill(sqlite3_stmt* stmt, size_t maxRows, size_t maxBytes)
{
    // Sets m_done on every return, including the missing-column error, so a NextRow waiting on the
    // set is released.
    struct Completion
    {
        CEvent& done;
        ~Completion() { done.Set(); }
    } completion{m_done};

    const int count = sqlite3_column_count(stmt);
    std::vector<int> source(m_names.size(), -1);
    m_types.assign(m_names.size(), CT_FROM_VALUE);
    for (size_t j = 0; j < m_names.size(); ++j)
    {
        for (int i = 0; i < count; ++i)
        {
            const char* columnName = sqlite3_column_name(stmt, i);
            if (columnName && EqualsNoCase(WideFromUtf8(columnName), m_names[j]))
            {
                source[j] = i;
                m_types[j] = TypeFromDeclaration(sqlite3_column_decltype(stmt, i));
                break;
            }
        }
        // A bound name that no result column carries fails the fill with
        // EVT_CATALOGUE_COLUMN_MISSING before any row is read.
        if (source[j] < 0)
            return new (std::nothrow) CErrorMessage(THIS_MODULE, __LINE__, EVT_CATALOGUE_COLUMN_MISSING,
                                                    {std::wstring(m_names[j])});
    }

    // Cells are kept flat in bound order; m_rows holds each row's first cell, so column j of row r
    // is m_cells[m_rows[r] + j].
    m_cells.clear();
    m_rows.clear();
    m_next = 0;
    m_bytes = 0;
    CStatus status;
    for (;;)
    {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
        {
            status = DatabaseError(__LINE__, sqlite3_db_handle(stmt));
            break;
        }
        // Checked when one more row arrives: with a limit of 100, exactly 100 rows succeed and a
        // 101st fails the whole query.
        if (m_rows.size() >= maxRows)
        {
            status = CatalogueError(__LINE__, FormatW(L"the query returned more than %u rows", (unsigned)maxRows));
            break;
        }
        m_rows.push_back(m_cells.size());
        for (size_t j = 0; j < source.size(); ++j)
        {
            Cell cell;
            const int i = source[j];
            cell.storage = sqlite3_column_type(stmt, i);
            switch (cell.storage)
            {
            case SQLITE_INTEGER:
                cell.integer = sqlite3_column_int64(stmt, i);
                break;
            case SQLITE_FLOAT:
                cell.real = sqlite3_column_double(stmt, i);
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB:
            {
                const void* bytes = cell.storage == SQLITE_TEXT ? (const void*)sqlite3_column_text(stmt, i)
                                                                : sqlite3_column_blob(stmt, i);
                // A NULL pointer from an empty blob is copied as zero bytes.
                cell.text.assign((const char*)bytes, bytes ? sqlite3_column_bytes(stmt, i) : 0);
                break;
            }
            default:
                break;
            }
            // Text columns read numbers as the database writes them.
            if (m_types[j] == CT_WSTR && (cell.storage == SQLITE_INTEGER || cell.storage == SQLITE_FLOAT))
            {
                const unsigned char* t = sqlite3_column_text(stmt, i);
                cell.text = t ? (const char*)t : "";
                cell.storage = SQLITE_TEXT;
            }
            // Counts each cell's size plus its text bytes, and per row the m_rows entry, so both
            // many rows and large texts reach maxBytes.
            m_bytes += sizeof(Cell) + cell.text.size();
            m_cells.push_back(std::move(cell));
        }
        m_bytes += sizeof(size_t);
        if (m_bytes > maxBytes)
        {
            status = CatalogueError(__LINE__, FormatW(L"the query returned more than %llu bytes",
                                                      (unsigned long long)maxBytes));
            break;
        }
    }
    if (!status.IsOK())
    {
        // Given back at once: a failed query keeps no memory.
        std::vector<Cell>().swap(m_cells);
        std::vector<size_t>().swap(m_rows);
        m_bytes = 0;
    }
    return status;
}

namespace
{
// A cell's value as a number: integral (with its integer) or not (with its real). False when it is no number.
bool CellNumber(const CTavFlowSeek::Cell& cell, bool& integral, int64_t& integer, double& real)
{
    // Text is accepted when all of it is one number after leading blanks, with trailing blanks
    // allowed: " 12 " is the integer 12, "12abc" is no number.
    switch (cell.storage)
    {
    case SQLITE_INTEGER:
        integral = true;
        integer = cell.integer;
        real = (double)cell.integer;
        return true;
    case SQLITE_FLOAT:
        real = cell.real;
        // An integral real must lie in [-2^63, 2^63) so that the cast to int64_t below is defined.
        integral = std::isfinite(real) && std::floor(real) == real && real >= -9223372036854775808.0 &&
                   real < 9223372036854775808.0;
        integer = integral ? (int64_t)real : 0;
        return true;
    case SQLITE_TEXT:
    {
        const char* s = cell.text.c_str();
        while (isspace((unsigned char)*s))
            ++s;
        if (!*s)
            return false;
        char* end = nullptr;
        errno = 0;
        // strtoll sets errno on overflow; such a text is then read again as a real.
        long long v = strtoll(s, &end, 10);
        const char* rest = end;
        while (isspace((unsigned char)*rest))
            ++rest;
        if (end != s && !*rest && errno == 0)
        {
            integral = true;
            integer = v;
            real = (double)v;
            return true;
        }
        errno = 0;
        // "1e3" stops strtoll at 'e', reads here as 1000.0 and is classed integral by the
        // recursive call; "99999999999999999999" reads as 1e20, outside int64, and stays a real.
        double d = strtod(s, &end);
        rest = end;
        while (isspace((unsigned char)*rest))
            ++rest;
        if (end == s || *rest)
            return false;
        CTavFlowSeek::Cell asReal;
        asReal.storage = SQLITE_FLOAT;
        asReal.real = d;
        return CellNumber(asReal, integral, integer, real);
    }
    default:
        return false;
    }
}

// "YYYY-MM-DD HH:MM:SS" (a fraction, a 'T' separator or a date alone also read) into seconds since 1970,
// the fields taken as local time.
bool TimestampSeconds(const std::string& text, int64_t& seconds)
{
    // Seven fields is a full date and time, three a date alone (midnight); "YYYY-MM-DD
    // HH:MM:SS.fff" also gives seven since sscanf stops before the fraction, while a date followed
    // by a separator and no time gives four and is refused.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = ' ';
    int fields = sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d", &y, &mo, &d, &sep, &h, &mi, &s);
    if (fields != 3 && fields != 7)
        return false;
    if (fields == 7 && sep != ' ' && sep != 'T')
        return false;
    // Ranges only per field: a 31st day passes in any month and mktime carries it over; second 60
    // allows a leap second.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
        return false;
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // -1 lets mktime decide whether daylight saving applies to that local time.
    t.tm_isdst = -1;
    time_t value = mktime(&t);
    seconds = (int64_t)value;
    return true;
}
}  // namespace

CStatus CTavFlowSeek::CResultSet::ConvertCell(size_t column, const Cell& cell, Variant& value)
{
    // NULL becomes an empty variant whatever the column's type.
    if (cell.storage == SQLITE_NULL)
    {
        value.Clear();
        return CStatus();
    }
    int type = m_types[column];
    // Without a declared type the value's storage class decides: integers as 64-bit, reals as
    // double, text as a string, anything else as an unknown type, which ends in the
    // unsupported-type error.
    if (type == CT_FROM_VALUE)
        type = cell.storage == SQLITE_INTEGER ? CT_I8
               : cell.storage == SQLITE_FLOAT ? CT_R8
               : cell.storage == SQLITE_TEXT  ? CT_WSTR
                                              : CT_IUNKNOWN;

    DWORD status = DBSTATUS_S_OK;
    bool integral = false;
    int64_t i = 0;
    double d = 0;
    // Fails non-integral numbers with CANTCONVERTVALUE and integers outside [lo, hi] with
    // DATAOVERFLOW: "300" for a TINYINT column is an overflow, "1.5" a failed conversion.
    auto inRange = [&](int64_t lo, int64_t hi) {
        if (!integral)
        {
            status = DBSTATUS_E_CANTCONVERTVALUE;
            return false;
        }
        if (i < lo || i > hi)
        {
            status = DBSTATUS_E_DATAOVERFLOW;
            return false;
        }
        return true;
    };

    switch (type)
    {
    case CT_WSTR:
        value = Variant(WideFromUtf8(cell.text));
        return CStatus();
    case CT_DBTIMESTAMP:
    {
        int64_t seconds = 0;
        // A timestamp must be text that TimestampSeconds reads; an integer stored in a DATETIME
        // column fails the conversion.
        if (cell.storage != SQLITE_TEXT || !TimestampSeconds(cell.text, seconds))
        {
            status = DBSTATUS_E_CANTCONVERTVALUE;
            break;
        }
        const wchar_t* format = m_row[m_names[column]].first;
        // A binding format "time_t" asks for the seconds since 1970 as a number; any other format
        // is passed to wcsftime, and none means "%c".
        if (format && wcscmp(format, L"time_t") == 0)
        {
            value = Variant::FromI8(seconds);
            return CStatus();
        }
        if (!format || !*format)
            format = L"%c";
        time_t t = (time_t)seconds;
        struct tm local = {};
        wchar_t buffer[128];
        size_t length = 0;
        // wcsftime gives 0 when the text does not fit the 128 characters, and the value is then an
        // empty text.
        if (localtime_r(&t, &local))
            length = wcsftime(buffer, sizeof(buffer) / sizeof(buffer[0]), format, &local);
        value = Variant(std::wstring(buffer, length));
        return CStatus();
    }
    case CT_I2: case CT_I4: case CT_R4: case CT_R8: case CT_CY: case CT_BOOL: case CT_I1: case CT_UI1:
    case CT_UI2: case CT_UI4: case CT_I8: case CT_UI8: case CT_NUMERIC:
        if (!CellNumber(cell, integral, i, d))
        {
            status = DBSTATUS_E_CANTCONVERTVALUE;
            break;
        }
        switch (type)
        {
        case CT_I2:
            if (inRange(INT16_MIN, INT16_MAX))
                value = Variant::FromI2((int16_t)i);
            break;
        case CT_I4:
            if (inRange(INT32_MIN, INT32_MAX))
                value = Variant::FromI4((int32_t)i);
            break;
        case CT_I1:
            if (inRange(INT8_MIN, INT8_MAX))
                value = Variant::FromI1((int8_t)i);
            break;
        case CT_UI1:
            if (inRange(0, UINT8_MAX))
                value = Variant::FromUI1((uint8_t)i);
            break;
        case CT_UI2:
            if (inRange(0, UINT16_MAX))
                value = Variant::FromUI2((uint16_t)i);
            break;
        case CT_UI4:
            if (inRange(0, UINT32_MAX))
                value = Variant::FromUI4((uint32_t)i);
            break;
        case CT_I8:
            if (inRange(INT64_MIN, INT64_MAX))
                value = Variant::FromI8(i);
            break;
        case CT_UI8:
            // The upper bound is INT64_MAX because the cell holds a signed 64-bit integer.
            if (inRange(0, INT64_MAX))
                value = Variant::FromUI8((uint64_t)i);
            break;
        case CT_BOOL:
            // Any non-zero number is true: "0.5" gives true, "0" false.
            value = Variant::FromBool(integral ? i != 0 : d != 0.0);
            break;
        case CT_R4:
            value = Variant::FromR4((float)d);
            break;
        case CT_R8:
            value = Variant::FromR8(d);
            break;
        case CT_CY:
        {
            // Currency is scaled by 10000: 1.23456 becomes 12346. Whole numbers within range are
            // multiplied exactly instead, avoiding double rounding.
            double scaled = std::round(d * 10000.0);
            if (integral && i >= INT64_MIN / 10000 && i <= INT64_MAX / 10000)
                value = Variant::FromCurrency(i * 10000);
            else if (scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0)
                value = Variant::FromCurrency((int64_t)scaled);
            else
                status = DBSTATUS_E_DATAOVERFLOW;
            break;
        }
        case CT_NUMERIC:
            // Whole numbers as 64-bit integers (signed only when negative); others keep their fraction.
            if (integral)
                value = i < 0 ? Variant::FromI8(i) : Variant::FromUI8((uint64_t)i);
            else
                value = Variant::FromR8(d);
            break;
        }
        break;
    default:
        // A declared type with no conversion here fails the row, its type code in hexadecimal.
        return new (std::nothrow) CErrorMessage(THIS_MODULE, __LINE__, EVT_COLUMN_TYPE_UNSUPPORTED,
                                                {FormatW(L"0x%X", (unsigned)type)});
    }
    if (status != DBSTATUS_S_OK)
        return CErrorGenDBSTATUS(THIS_MODULE, __LINE__, [](DWORD s) { return std::wstring(StatusName(s)); })(status);
    return CStatus();
}

// Waits until the set is filled or completed, then converts the next row's cells into the bound
// values. A failing conversion returns at once with hasRow already true and later columns of that
// row unconverted.
CStatus CTavFlowSeek::CResultSet::NextRow(bool& hasRow)
{
    hasRow = false;
    if (m_done.Wait(INFINITE) != WAIT_OBJECT_0)
        return LAST_OS_ERROR();
    if (m_next >= m_rows.size())
        return CStatus();
    hasRow = true;
    const size_t first = m_rows[m_next++];
    for (size_t j = 0; j < m_names.size(); ++j)
    {
        CStatus status = ConvertCell(j, m_cells[first + j], m_row[m_names[j]].second);
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

SEARCH_COLUMN_NAMES CTavFlowSeek::CResultSet::GetColumns() { return m_names; }

SEARCH_ROW CTavFlowSeek::CResultSet::GetRow() { return m_row; }

// ---------------------------------------------------------------------------------------------
// The provider

// One read-only connection of the search pool. Its budget outlives it (declared first).
struct CTavFlowSeek::SearchSlot
{
    // SearchSlot's members are destroyed in reverse order after the destructor body closes db, so
    // the budget's storage is released last.
    SearchSlot(unsigned long long tempLimit, const std::string& folder) : temp(tempLimit, folder) {}
    ~SearchSlot()
    {
        if (db)
            sqlite3_close_v2(db);
    }

    CTempBudgetVfs temp;
    // Context of the connection's authorizer: table is set when the slot opens, schema anew for
    // each search.
    SearchAuthority authority;
    sqlite3* db = nullptr;
    bool busy = false;                    // pool lock
    bool runaway = false;                 // pool lock: its search runs past RUNAWAY_MS
    std::atomic<bool> interrupted{false}; // set by Close while a search uses it
};

CTavFlowSeek::CTavFlowSeek() = default;

// Takes the instance lock like every other public call, so Close never runs beside a catalogue
// operation.
CTavFlowSeek::~CTavFlowSeek()
{
    CAutoLock lock(m_lock);
    Close();
}

// Called with m_lock held. Cached statements are finalised first, since they belong to the
// catalogue session closed below; clearing m_searchReady makes NeedSession fail from now on.
void CTavFlowSeek::Close()
{
    for (auto& entry : m_statements)
        sqlite3_finalize(entry.second);
    m_statements.clear();
    m_searchReady.store(false);
    std::vector<std::unique_ptr<SearchSlot>> slots;
    {
        // Running searches are stopped, waiting ones let go; every one has returned afterwards.
        std::unique_lock<std::mutex> pool(m_poolLock);
        // A closed pool makes TakeSearchSlot refuse, including a slot being opened meanwhile.
        m_poolOpen = false;
        for (auto& slot : m_slots)
            if (slot->busy)
            {
                slot->interrupted.store(true);
                sqlite3_interrupt(slot->db);
            }
        m_poolChanged.notify_all();
        // The wait releases m_poolLock so running searches can end and EndSearch decrement the
        // count. No new search is counted meanwhile: Search counts itself under m_lock, which the
        // caller of Close holds.
        m_poolChanged.wait(pool, [this] { return m_searchesInFlight == 0; });
        slots.swap(m_slots);
    }
    // The search connections first: the catalogue session closes last, so it checkpoints the log.
    slots.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

unsigned CTavFlowSeek::RunawaySearches()
{
    // The number of searches now past RUNAWAY_MS whose connection the pool does not count;
    // returned under the lock for a consistent value.
    std::lock_guard<std::mutex> pool(m_poolLock);
    return m_runaways;
}

size_t CTavFlowSeek::SearchConnections()
{
    std::lock_guard<std::mutex> pool(m_poolLock);
    return m_slots.size();
}

// Drops one trailing separator and writes '\' as '/': "a\b\" gives "a/b", "a//" gives "a/", and
// "/" gives an empty path.
std::wstring CTavFlowSeek::NormalisePath(const wchar_t* path)
{
    std::wstring p = Text(path);
    if (!p.empty() && IsSeparator(p.back()))
        p.pop_back();
    for (auto& c : p)
        if (c == L'\\')
            c = L'/';
    return p;
}

// "/srv/data" gives "/srv/data/ObjectsDB.sdf", "D:\data" gives "D:\data\ObjectsDB.sdf".
std::wstring CTavFlowSeek::DatabasePath()
{
    // A POSIX folder gets a POSIX separator: a '\\' there would be part of the file name.
    const wchar_t separator = !m_dataDirectory.empty() && m_dataDirectory[0] == L'/' ? L'/' : L'\\';
    return m_dataDirectory + separator + m_params.Database();
}

// Creates every missing folder of the path, component by component; a path that exists as a file
// fails with ERROR_CANNOT_MAKE.
CStatus CTavFlowSeek::CreateDataDirectory(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? CStatus() : CStatus(OS_ERROR(ERROR_CANNOT_MAKE));

    // The root stays what it was: "/srv/x" must not become the relative "srv/x", and a POSIX
    // path keeps POSIX separators.
    std::wstring current;
    wchar_t separator = L'\\';
    // A leading double separator is kept as "\\", whatever the separators were; a path with no
    // leading separator is rebuilt with '\' between its components.
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
        current = L"\\\\";
    else if (!path.empty() && IsSeparator(path[0]))
    {
        separator = path[0];
        current.assign(1, path[0]);
    }
    const size_t rootLength = current.size();

    size_t i = 0;
    while (i < path.size())
    {
        while (i < path.size() && IsSeparator(path[i]))
            ++i;
        size_t j = i;
        while (j < path.size() && !IsSeparator(path[j]))
            ++j;
        // Reached only when nothing but separators is left, e.g. at a trailing '/'.
        if (j == i)
            break;
        // The root part is never followed by an added separator: "/srv/x" builds "/srv", then
        // "/srv/x".
        if (current.size() > rootLength)
            current += separator;
        current.append(path, i, j - i);
        i = j;

        if (GetFileAttributesW(current.c_str()) != INVALID_FILE_ATTRIBUTES)
            continue;
        if (!CreateDirectoryW(current.c_str()))
        {
            const DWORD code = GetLastError();
            // Made meanwhile by someone else: fine when it is a folder now.
            attributes = GetFileAttributesW(current.c_str());
            // Another process may create the folder between the check and the create;
            // ERROR_ALREADY_EXISTS then passes only if the path is now a folder.
            if (code != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES ||
                !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return OS_ERROR(code);
        }
    }
    return CStatus();
}

CStatus CTavFlowSeek::Configure(CXMLNode* configuration)
{
    CAutoLock lock(m_lock);
    if (!configuration)
        return HRESULT_ERROR(E_POINTER);
    std::wstring directory;
    // DataDirectory is required: reading it fails the whole configuration, and the folder is
    // created here rather than at Run.
    CStatus status = configuration->GetParameter("DataDirectory", directory);
    if (!status.IsOK())
        return status;
    m_dataDirectory = directory;
    status = CreateDataDirectory(directory);
    if (!status.IsOK())
        return status;

    typedef void (CParams::*Setter)(const std::wstring&);
    // Each key carries either a setter, a column to configure, or neither; the entry with neither
    // is the multi-valued index list.
    static const struct
    {
        const char* key;
        Setter set;
        int column;  // a column key, or -1
    } keys[] = {
        {"ObjectsDatabase", &CParams::SetDatabase, -1},
        {"ObjectsTable", &CParams::SetTable, -1},
        {"ObjectsIndexPath", &CParams::SetIndexPath, -1},
        {"ObjectsIndexObjectName", &CParams::SetIndexObjectName, -1},
        {"ObjectsIndexAssetID", &CParams::SetIndexAssetID, -1},
        {"ObjectsColumnPath", nullptr, CParams::Path},
        {"ObjectsColumnObjectName", nullptr, CParams::ObjectName},
        {"ObjectsColumnType", nullptr, CParams::Type},
        {"ObjectsColumnAssetID", nullptr, CParams::AssetID},
        {"ObjectsColumnAttributes", nullptr, CParams::Attributes},
        {"ObjectsColumnSize", nullptr, CParams::Size},
        {"ObjectsColumnCreationTime", nullptr, CParams::CreationTime},
        {"ObjectsColumnModificationTime", nullptr, CParams::ModificationTime},
        {"ObjectsSQLQueryObjectExists", &CParams::SetExistsQuery, -1},
        {"ObjectsSQLDeleteObject", &CParams::SetDeleteStatement, -1},
        {"ObjectsSQLCreateTable", &CParams::SetCreateTableStatement, -1},
        {"ObjectsSQLCreateIndex", nullptr, -1},
        {"ObjectsSQLDropTable", &CParams::SetDropTableStatement, -1},
    };
    for (const auto& key : keys)
    {
        // A key left out keeps the value already set, so a second Configure changes only what it
        // names.
        if (!configuration->ParameterExists(key.key))
            continue;
        if (!key.set && key.column < 0)
        {
            // Every value group of ObjectsSQLCreateIndex adds one index statement, in the order
            // configured.
            status = configuration->GetMultiValueParameter(key.key, [this](XMLDomNode group, const XMLMemberMap&) {
                m_params.AddIndexStatement(CXMLNode::DomText(group, true));
                return CStatus();
            });
            if (!status.IsOK())
                return status;
            continue;
        }
        std::wstring value;
        status = configuration->GetParameter(key.key, value);
        if (!status.IsOK())
            return status;
        if (key.set)
            (m_params.*key.set)(value);
        else
            m_params.SetColumn((CParams::Column)key.column, value);
    }

    // Limits of the client's searches.
    static const struct
    {
        const char* key;
        unsigned CTavFlowSeek::*value;
    } limits[] = {
        {"ObjectsQueryTimeLimit", &CTavFlowSeek::m_queryTimeLimit},
        {"ObjectsQueryRowLimit", &CTavFlowSeek::m_queryRowLimit},
        {"ObjectsQueryByteLimit", &CTavFlowSeek::m_queryByteLimit},
        {"ObjectsQueryTempLimit", &CTavFlowSeek::m_queryTempLimit},
        {"ObjectsQueryConnections", &CTavFlowSeek::m_queryConnections},
    };
    for (const auto& limit : limits)
    {
        if (!configuration->ParameterExists(limit.key))
            continue;
        unsigned value = 0;
        status = configuration->GetParameter(limit.key, value);
        if (!status.IsOK())
            return status;
        // Zero keeps the current limit, so a configured 0 never disables a limit.
        if (value)
            this->*limit.value = value;
    }
    return CStatus();
}

CStatus CTavFlowSeek::NeedSession() const
{
    // The catalogue operations require both the session and a finished Open; Close clears the flag
    // before closing anything.
    if (!m_db || !m_searchReady.load())
        return CatalogueError(__LINE__, L"the catalogue database is not open");
    return CStatus();
}

CStatus CTavFlowSeek::Execute(sqlite3* db, const std::wstring& text)
{
    char* message = nullptr;
    // sqlite3_exec runs every statement in the text in turn and stops at the first failure; its
    // message is SQLite's allocation, freed below.
    int rc = sqlite3_exec(db, Utf8FromWide(text).c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return CStatus();
    CStatus status = message ? CatalogueError(__LINE__, message) : DatabaseError(__LINE__, db);
    sqlite3_free(message);
    return status;
}

namespace
{
void RemoveDatabaseFiles(const std::wstring& file)
{
    // The journal, write-ahead log and shared-memory files go too, so no stale log is applied to a
    // new file; files that are not there are simply not deleted.
    DeleteFileW(file.c_str());
    for (const wchar_t* suffix : {L"-journal", L"-wal", L"-shm"})
        DeleteFileW((file + suffix).c_str());
}
}  // namespace

// Builds a new catalogue: drops any table of that name, creates the table and then each index in
// turn, stopping at the first failure. The handle is closed on every path, including a failed
// open.
CStatus CTavFlowSeek::Create(const std::string& file, const std::wstring& path)
{
    sqlite3* db = nullptr;
    CStatus status;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        status = DatabaseError(__LINE__, db);
    if (status.IsOK())
    {
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        Execute(db, m_params.DropTableStatement()).Ignored();
        status = Execute(db, m_params.CreateTableStatement());
        // Runs IndexStatement(0), (1), ... until an empty text or a failure.
        for (size_t i = 0; status.IsOK(); ++i)
        {
            const std::wstring& index = m_params.IndexStatement(i);
            if (index.empty())
                break;
            status = Execute(db, index);
        }
    }
    sqlite3_close_v2(db);
    if (!status.IsOK())
        RemoveDatabaseFiles(path);  // so that the next start tries anew
    return status;
}

namespace
{
// The functions a client search may call: the core scalar, aggregate, date and string functions.
// Left out: whatever reveals or changes the process (load_extension, fts3_tokenizer, the
// sqlite_* introspection), and every function of an extension (FTS, R-Tree, JSON, ...).
const char* const kSearchFunctions[] = {
    // core scalar and string functions
    "abs", "char", "coalesce", "concat", "concat_ws", "format", "glob", "hex", "ifnull", "iif", "instr",
    "length", "like", "likelihood", "likely", "lower", "ltrim", "max", "min", "nullif", "octet_length", "printf",
    "quote", "random", "randomblob", "replace", "round", "rtrim", "sign", "soundex", "substr", "substring", "trim",
    "typeof", "unhex", "unicode", "unlikely", "upper", "zeroblob",
    // aggregate functions
    "avg", "count", "group_concat", "string_agg", "sum", "total",
    // date and time functions
    "date", "time", "datetime", "julianday", "unixepoch", "strftime", "timediff",
};

// Client searches may only read the catalogue table and what the query itself defines (its
// common table expressions): no other table of the file, no schema table, no table-valued pragma,
// no change of any kind, no ATTACH, and only the functions above.
int AuthorizeSearch(void* context, int action, const char* a, const char* b, const char* database, const char*)
{
    const auto* authority = static_cast<const CTavFlowSeek::SearchAuthority*>(context);
    switch (action)
    {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        // For SQLITE_FUNCTION SQLite passes the function's name in the fourth argument.
        return CTavFlowSeek::SearchFunctionAllowed(b) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_READ:
    {
        // A read from any schema but "main", such as "temp", is refused.
        if (!a || (database && strcmp(database, "main") != 0))
            return SQLITE_DENY;
        // Matched before the schema test, because the catalogue table is itself among the file's
        // names.
        if (authority && sqlite3_stricmp(a, authority->table.c_str()) == 0)
            return SQLITE_OK;
        std::string name(a);
        for (auto& c : name)
            c = (char)tolower((unsigned char)c);
        if (name.rfind("sqlite_", 0) == 0 || name.rfind("pragma_", 0) == 0 || name == "dbstat" ||
            !authority || authority->schema.count(name))
            return SQLITE_DENY;
        return SQLITE_OK;  // a name the query defines for itself
    }
    default:
        return SQLITE_DENY;
    }
}
}  // namespace

// Case-insensitive, as SQLite treats function names: "UPPER" is allowed like "upper".
bool CTavFlowSeek::SearchFunctionAllowed(const char* name)
{
    if (!name)
        return false;
    for (const char* allowed : kSearchFunctions)
        if (sqlite3_stricmp(name, allowed) == 0)
            return true;
    return false;
}

CStatus CTavFlowSeek::SecureSearchConnection(sqlite3* db, SearchAuthority* authority)
{
    // No database may be attached, and no text or blob a search builds may exceed 16 MiB.
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, SEARCH_LENGTH_LIMIT);
    const struct
    {
        int option;
        int value;
    } settings[] = {
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
        // Two-argument fts3_tokenizer() reads and registers raw pointers.
        {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
    };
    for (const auto& setting : settings)
        if (sqlite3_db_config(db, setting.option, setting.value, nullptr) != SQLITE_OK)
            return DatabaseError(__LINE__, db);
    // Clients search all day: the catalogue's pages stay cached between searches (while the
    // file is unchanged), up to SEARCH_CACHE_KIB, instead of being read again for each one.
    // Temporary storage (an ORDER BY's sorted runs, ephemeral tables) goes to files, which the
    // connection's budget counts; in memory it would be bounded by nothing.
    CStatus status = Execute(db, FormatW(L"PRAGMA query_only=1; PRAGMA cache_size=-%u; PRAGMA temp_store=FILE; "
                                         L"PRAGMA threads=0;",
                                         SEARCH_CACHE_KIB));
    if (status.IsOK() && sqlite3_set_authorizer(db, AuthorizeSearch, authority) != SQLITE_OK)
        status = DatabaseError(__LINE__, db);
    return status;
}

// Opens an existing catalogue read-write as the session for writes, then the search pool's first
// read-only connection. Any failure ends in Close, which also closes a handle sqlite3_open_v2 may
// leave after failing.
CStatus CTavFlowSeek::Open(const std::string& file)
{
    CStatus status;
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        status = DatabaseError(__LINE__, m_db);
    if (status.IsOK())
    {
        sqlite3_busy_timeout(m_db, BUSY_TIMEOUT_MS);
        // Reading the schema refuses a file that is not a database, and leaves it as it is.
        status = Execute(m_db, L"PRAGMA synchronous=FULL; SELECT count(*) FROM sqlite_master;");
    }
    // Write-ahead log: a search reads its snapshot while the crawler, commits and deletes write
    // (with a rollback journal every commit would wait for the longest search). A file system that
    // can't keep the log leaves the journal, and writers then wait for readers up to the busy time.
    if (status.IsOK())
        status = Execute(m_db, L"PRAGMA journal_mode=WAL; SELECT count(*) FROM sqlite_master;");
    // The search pool starts with one connection, so a file it can't open fails the start.
    std::unique_ptr<SearchSlot> slot;
    if (status.IsOK())
        status = OpenSearchSlot(file, Utf8FromWide(m_params.Table()), m_queryTempLimit, slot);
    if (status.IsOK())
    {
        // Later search connections open this same file; the pool opens, and NeedSession passes,
        // only once every step has succeeded.
        m_searchFile = file;
        std::lock_guard<std::mutex> pool(m_poolLock);
        m_slots.push_back(std::move(slot));
        m_poolOpen = true;
        m_searchReady.store(true);
    }
    else
        Close();
    return status;
}

// Opens a read-only search connection with its own temporary-storage budget (a SQLite VFS named by
// temp.Name()), the resource limits and the authorizer. On failure slot is null.
CStatus CTavFlowSeek::OpenSearchSlot(const std::string& file, const std::string& table,
                                     unsigned long long tempLimit, std::unique_ptr<SearchSlot>& slot)
{
    // Temporary files beside the catalogue: its disk is the one sized for it.
    const size_t slash = file.rfind('/');
    // "/srv/data/ObjectsDB.sdf" gives "/srv/data"; a file at the root, "/ObjectsDB.sdf", gives "/"
    // rather than an empty folder; a bare file name gives ".".
    const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, std::max<size_t>(slash, 1));
    slot.reset(new (std::nothrow) SearchSlot(tempLimit, folder));
    if (!slot)
        return MEMORY_ERROR(sizeof(SearchSlot));
    sqlite3* db = nullptr;
    CStatus status;
    if (slot->temp.Name().empty())
        status = CatalogueError(__LINE__, L"the search connection's temporary storage could not be set up");
    else if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, slot->temp.Name().c_str()) != SQLITE_OK)
        status = DatabaseError(__LINE__, db);
    slot->db = db;  // closed with the slot, also when it failed
    slot->authority.table = table;
    if (status.IsOK())
    {
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        status = SecureSearchConnection(db, &slot->authority);
    }
    if (!status.IsOK())
        slot.reset();
    return status;
}

CStatus CTavFlowSeek::Run()
{
    CAutoLock lock(m_lock);
    // Closes first, so running again reopens with the settings configured since the last start.
    Close();
    if (m_dataDirectory.empty())
        return OS_ERROR(ERROR_PATH_NOT_FOUND);
    const std::wstring path = DatabasePath();
    std::string file;
    // SQLite gets the POSIX form of the path.
    if (!PosixPathFromWindows(path, file))
        return LAST_OS_ERROR();
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        const DWORD code = GetLastError();
        // Only a file that does not exist is created; any other reason the file cannot be looked
        // at fails the start unchanged.
        if (code != ERROR_FILE_NOT_FOUND)
            return OS_ERROR(code);
        CStatus status = Create(file, path);
        if (!status.IsOK())
            return status;
    }
    return Open(file);
}

// Statements of the catalogue session asked to be kept are cached by their SQL text and reused;
// cached tells the caller whether to reset the statement (cached) or finalise it.
CStatus CTavFlowSeek::Prepare(sqlite3* db, const std::string& sql, bool keep, sqlite3_stmt*& stmt, bool& cached)
{
    stmt = nullptr;
    const bool cache = keep && db == m_db;
    cached = false;
    if (cache)
    {
        auto found = m_statements.find(sql);
        if (found != m_statements.end())
        {
            stmt = found->second;
            cached = true;
            return CStatus();
        }
    }
    // A text of only comments or blanks prepares successfully but gives no statement, caught
    // below.
    if (sqlite3_prepare_v3(db, sql.c_str(), (int)sql.size(), cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt,
                           nullptr) != SQLITE_OK)
    {
        stmt = nullptr;
        return DatabaseError(__LINE__, db);
    }
    if (!stmt)
        return CatalogueError(__LINE__, L"the statement is empty");
    // The cache holds at most 64 statements; past that a statement is returned uncached and the
    // caller finalises it.
    if (cache && m_statements.size() < 64)
    {
        m_statements[sql] = stmt;
        cached = true;
    }
    return CStatus();
}

namespace
{
// Binds the values to a statement's numbered parameters (a missing value is an empty text).
CStatus BindValues(sqlite3_stmt* stmt, const std::vector<std::wstring>& values)
{
    // Every parameter is bound, a missing value as an empty text and not NULL: ListQuery's three
    // parameters take folder, folder + "/" and folder + "0".
    const int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i)
    {
        std::string value = (size_t)i <= values.size() ? Utf8FromWide(values[i - 1]) : std::string();
        // SQLITE_TRANSIENT makes SQLite copy the text, since value dies at the end of the
        // iteration.
        if (sqlite3_bind_text(stmt, i, value.data(), (int)value.size(), SQLITE_TRANSIENT) != SQLITE_OK)
            return DatabaseError(__LINE__, sqlite3_db_handle(stmt));
    }
    return CStatus();
}

// Returns a cached statement to its unbound start (uncached ones are finalised).
struct StatementUse
{
    sqlite3_stmt* stmt;
    bool cached;
    // A cached statement is reset and its bindings cleared so its next user starts unbound from
    // the first row.
    ~StatementUse()
    {
        if (!stmt)
            return;
        if (cached)
        {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
        else
            sqlite3_finalize(stmt);
    }
};
}  // namespace

// Compiles the template, prepares it, binds the values, then either fills the result set or steps
// the statement to its end. Every result set passed in ends complete, so NextRow never waits on it
// forever.
CStatus CTavFlowSeek::RunTemplate(const std::wstring& text, const std::vector<std::wstring>& values,
                                  CResultSet* results)
{
    sqlite3_stmt* stmt = nullptr;
    bool cached = false, valuesInText = false;
    const std::string sql = CompileTemplate(text, values, &valuesInText);
    // A text that holds its values is not worth keeping.
    CStatus status = Prepare(m_db, sql, !valuesInText, stmt, cached);
    if (status.IsOK())
    {
        StatementUse use{stmt, cached};
        status = BindValues(stmt, values);
        if (status.IsOK())
        {
            // StatementUse resets or finalises the statement after Fill has read every row, since
            // the return value is evaluated before the destructor runs.
            if (results)
                return results->Fill(stmt, m_queryRowLimit, m_queryByteLimit);
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            {
            }
            return rc == SQLITE_DONE ? CStatus() : CStatus(DatabaseError(__LINE__, m_db));
        }
    }
    // A failure before Fill must complete the set itself, as Fill's own completion never ran.
    if (results)
        results->Complete();
    return status;
}

CStatus CTavFlowSeek::RunStatement(const std::wstring& text, const std::vector<std::wstring>& values)
{
    return RunTemplate(text, values, nullptr);
}

CStatus CTavFlowSeek::RunQuery(CResultSet& results, const std::wstring& text, const std::vector<std::wstring>& values)
{
    return RunTemplate(text, values, &results);
}

// False both when the object is absent and on failure; status tells the two apart.
bool CTavFlowSeek::ObjectExists(const wchar_t* path, const wchar_t* name, CStatus& status)
{
    CAutoLock lock(m_lock);
    status = NeedSession();
    if (!status.IsOK())
        return false;
    CResultSet results;
    results.Bind(m_params.ColumnName(CParams::ObjectName).c_str(), nullptr);
    status = RunQuery(results, m_params.ExistsQuery(), {NormalisePath(path), Text(name)});
    bool hasRow = false;
    if (status.IsOK())
        status = results.NextRow(hasRow);
    return status.IsOK() && hasRow;
}

CStatus CTavFlowSeek::RemoveObject(const wchar_t* fullPath)
{
    CAutoLock lock(m_lock);
    CStatus status = NeedSession();
    if (!status.IsOK())
        return status;
    std::wstring p = Text(fullPath);
    for (auto& c : p)
        if (c == L'\\')
            c = L'/';
    // Split at the last separator: "a\b\c.txt" deletes path "a/b", name "c.txt". A path with no
    // separator names no catalogued object and succeeds without deleting.
    size_t slash = p.rfind(L'/');
    if (slash == std::wstring::npos)
        return CStatus();
    return RunStatement(m_params.DeleteStatement(), {p.substr(0, slash), p.substr(slash + 1)});
}

CStatus CTavFlowSeek::NewResultSet(CSearchResults*& results, const SEARCH_BINDINGS& columns, CResultSet*& set)
{
    // Replaces the caller's previous results object; the new set is owned through results even
    // when it is returned already completed.
    delete results;
    results = set = new (std::nothrow) CResultSet();
    if (!set)
        return MEMORY_ERROR(sizeof(CResultSet));
    for (const auto& column : columns)
        set->Bind(column.first, column.second);
    CStatus status = NeedSession();
    // A set that cannot run is completed at once, without rows, so its NextRow returns no row
    // instead of waiting.
    if (!status.IsOK())
        set->Complete();  // a set that can't run is complete at once, without rows
    return status;
}

CStatus CTavFlowSeek::ListObjects(const wchar_t* path, CSearchResults*& results)
{
    CAutoLock lock(m_lock);
    CResultSet* set = nullptr;
    CStatus status = NewResultSet(results, {{m_params.ColumnName(CParams::Path).c_str(), nullptr}}, set);
    if (!status.IsOK())
        return status;
    // The listed folder is written like the stored paths, so rows in "a\b\" are found as "a/b".
    const std::wstring folder = NormalisePath(path);
    return RunQuery(*set, m_params.ListQuery(), {folder, folder + L"/", folder + L"0"});
}

namespace
{
// Stops a client search once its time is up or the provider closes, and moves it out of the
// pool's count once it has run RUNAWAY_MS.
struct SearchClock
{
    ULONGLONG deadline;
    const std::atomic<bool>* interrupted;
    bool expired;
    ULONGLONG runawayAt;  // GetTickCount64 when it becomes a runaway; 0 once it is one
    std::function<bool()> becomeRunaway;
    bool refused;         // too many runaways already: stopped
};

// Called by SQLite every 1000 virtual machine instructions; a non-zero return interrupts the
// statement. The runaway step runs once, as runawayAt is then 0.
int SearchProgress(void* context)
{
    auto* clock = static_cast<SearchClock*>(context);
    const ULONGLONG now = GetTickCount64();
    if (now >= clock->deadline)
        clock->expired = true;
    if (clock->runawayAt && now >= clock->runawayAt)
    {
        clock->runawayAt = 0;
        clock->refused = !clock->becomeRunaway();
    }
    return clock->expired || clock->refused || clock->interrupted->load() ? 1 : 0;
}
}  // namespace

// Runs a client's SQL on a pooled read-only connection. The instance lock covers only the snapshot
// of settings and schema and the in-flight count; waiting for a connection and running the query
// happen without it, and EndSearch always balances the count.
CStatus CTavFlowSeek::Search(const wchar_t* query, const SEARCH_COLUMNS& columns, CSearchResults*& results)
{
    SEARCH_BINDINGS bindings;
    for (const auto& column : columns)
        bindings.emplace_back(column.first.c_str(), column.second.c_str());
    CResultSet* set = nullptr;
    std::set<std::string> schema;
    unsigned timeLimit = 0, rowLimit = 0, byteLimit = 0, connections = 0;
    unsigned long long tempLimit = 0;
    std::string file, table;
    CStatus status;
    {
        // The instance lock only for a snapshot of the schema and the settings: the query itself
        // runs on a connection of the search pool, so the catalogue's users never wait for it.
        CAutoLock lock(m_lock);
        status = NewResultSet(results, bindings, set);
        if (!status.IsOK())
            return status;
        timeLimit = m_queryTimeLimit;
        rowLimit = m_queryRowLimit;
        byteLimit = m_queryByteLimit;
        tempLimit = m_queryTempLimit;
        connections = m_queryConnections;
        file = m_searchFile;
        table = Utf8FromWide(m_params.Table());

        // Every name the file defines, so that only the catalogue table among them can be read.
        sqlite3_stmt* names = nullptr;
        bool cached = false;
        // The file's names are read on the catalogue session, which has no authorizer, and handed
        // to the search connection's authorizer.
        status = Prepare(m_db, "SELECT lower(name) FROM sqlite_master;", true, names, cached);
        if (status.IsOK())
        {
            StatementUse use{names, cached};
            int rc;
            while ((rc = sqlite3_step(names)) == SQLITE_ROW)
                if (const unsigned char* name = sqlite3_column_text(names, 0))
                    schema.insert((const char*)name);
            if (rc != SQLITE_DONE)
                status = DatabaseError(__LINE__, m_db);
        }
        if (!status.IsOK())
        {
            set->Complete();
            return status;
        }
        // Counted before the instance lock goes: Close (which holds it) waits for this search.
        std::lock_guard<std::mutex> pool(m_poolLock);
        ++m_searchesInFlight;
    }

    // The time limit covers the wait for a connection too.
    const ULONGLONG deadline = GetTickCount64() + (ULONGLONG)timeLimit * 1000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimit);
    SearchSlot* slot = nullptr;
    status = TakeSearchSlot(file, table, connections, tempLimit, until, timeLimit, slot);
    if (status.IsOK())
    {
        slot->authority.schema = std::move(schema);
        status = RunSearch(*slot, query, *set, rowLimit, byteLimit, deadline, timeLimit, connections);
    }
    else
        set->Complete();
    EndSearch(slot, connections);
    return status;
}

// Reuses any idle connection; otherwise opens a new one while the connections not counted as
// runaways, plus those being opened, stay below the limit; otherwise waits until the deadline and
// looks once more before failing.
CStatus CTavFlowSeek::TakeSearchSlot(const std::string& file, const std::string& table, unsigned connections,
                                     unsigned long long tempLimit, std::chrono::steady_clock::time_point deadline,
                                     unsigned timeLimit, SearchSlot*& slot)
{
    std::unique_lock<std::mutex> pool(m_poolLock);
    bool timedOut = false;  // looked once more after the wait ran out
    for (;;)
    {
        if (!m_poolOpen)
            return CatalogueError(__LINE__, L"the catalogue database is not open");
        for (auto& free : m_slots)
            if (!free->busy)
            {
                free->busy = true;
                free->interrupted.store(false);
                // A reused connection starts with a cleared interrupt flag and a fresh temporary
                // budget.
                free->temp.Reset();
                slot = free.get();
                return CStatus();
            }
        // Runaways' connections do not count: the searches behind them get connections of their own.
        if (m_slots.size() - m_runaways + m_slotsOpening < connections)
        {
            // Opened without the lock: other searches take and give back connections meanwhile.
            ++m_slotsOpening;
            pool.unlock();
            std::unique_ptr<SearchSlot> made;
            CStatus status = OpenSearchSlot(file, table, tempLimit, made);
            pool.lock();
            --m_slotsOpening;
            // Waiters look again: the opening count fell, and the pool may hold a new connection.
            m_poolChanged.notify_all();
            // A pool closed during the open refuses the new connection, which is closed after the
            // lock is released.
            if (status.IsOK() && !m_poolOpen)
                status = CatalogueError(__LINE__, L"the catalogue database is not open");
            if (!status.IsOK())
            {
                pool.unlock();
                made.reset();
                return status;
            }
            made->busy = true;
            slot = made.get();
            m_slots.push_back(std::move(made));
            return CStatus();
        }
        if (timedOut)
            return CatalogueError(__LINE__, FormatW(L"interrupted: the query waited longer than %u seconds "
                                                    L"for one of the %u search connections",
                                                    timeLimit, connections));
        timedOut = m_poolChanged.wait_until(pool, deadline) == std::cv_status::timeout;
    }
}

// Returns the slot to the pool. A runaway that ends is counted again; if the pool then holds more
// counted connections than the limit, this one is removed: with a limit of 2 and connections A
// (runaway), B, C, A's end gives 3 - 0 > 2, and A is closed.
void CTavFlowSeek::EndSearch(SearchSlot* slot, unsigned connections)
{
    std::unique_ptr<SearchSlot> surplus;
    {
        std::lock_guard<std::mutex> pool(m_poolLock);
        if (slot)
        {
            slot->busy = false;
            if (slot->runaway)
            {
                slot->runaway = false;
                --m_runaways;
                // The pool opened another connection in its place: it keeps no more than its size.
                if (m_slots.size() - m_runaways > connections)
                {
                    auto found = std::find_if(m_slots.begin(), m_slots.end(),
                                              [slot](const std::unique_ptr<SearchSlot>& s) { return s.get() == slot; });
                    if (found != m_slots.end())
                    {
                        surplus = std::move(*found);
                        m_slots.erase(found);
                    }
                }
            }
        }
        --m_searchesInFlight;
        // Under the lock: once it is released, Close may go on and destroy the provider.
        m_poolChanged.notify_all();
    }
    // Closed without the lock (and without the provider, which may be gone by now).
    surplus.reset();
}

// At most `connections` searches may be runaways at once; a search that would exceed that is
// refused and its query interrupted.
bool CTavFlowSeek::BecomeRunaway(SearchSlot& slot, unsigned connections)
{
    std::lock_guard<std::mutex> pool(m_poolLock);
    if (m_runaways >= connections)
        return false;
    slot.runaway = true;
    ++m_runaways;
    // A search waiting for a connection may open one now.
    m_poolChanged.notify_all();
    return true;
}

CStatus CTavFlowSeek::RunSearch(SearchSlot& slot, const wchar_t* query, CResultSet& set, unsigned rowLimit,
                                unsigned byteLimit, ULONGLONG deadline, unsigned timeLimit, unsigned connections)
{
    // Clients write archive paths with either separator; the catalogue holds '/'.
    std::wstring text = Text(query);
    // Every '\' in the query becomes '/', inside string literals too.
    for (auto& c : text)
        if (c == L'\\')
            c = L'/';
    const std::string sql = Utf8FromWide(text);

    CStatus status;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(slot.db, sql.c_str(), (int)sql.size(), &stmt, &tail) != SQLITE_OK)
        status = DatabaseError(__LINE__, slot.db);
    else if (!stmt)
        status = CatalogueError(__LINE__, L"the query holds no statement");
    // One statement only: what follows it may be blank, comments or semicolons.
    while (status.IsOK() && tail && *tail)
    {
        sqlite3_stmt* extra = nullptr;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(slot.db, tail, -1, &extra, &next);
        if (rc != SQLITE_OK || extra)
        {
            sqlite3_finalize(extra);
            status = CatalogueError(__LINE__, L"a search may hold one statement only");
            break;
        }
        // A prepare that consumes nothing ends the loop rather than spinning.
        if (next == tail)
            break;
        tail = next;
    }
    // Only a read-only statement that returns columns is run as a search.
    if (status.IsOK() && (!sqlite3_stmt_readonly(stmt) || sqlite3_column_count(stmt) == 0))
        status = CatalogueError(__LINE__, L"a search may only read the catalogue");
    if (status.IsOK())
    {
        SearchClock clock{deadline, &slot.interrupted, false, GetTickCount64() + RUNAWAY_MS,
                          [&] { return BecomeRunaway(slot, connections); }, false};
        sqlite3_progress_handler(slot.db, 1000, SearchProgress, &clock);
        ++m_searchesRunning;
        status = set.Fill(stmt, rowLimit, byteLimit);
        --m_searchesRunning;
        sqlite3_progress_handler(slot.db, 0, nullptr, nullptr);
        // What stopped the query, rather than how the database reports it.
        if (slot.temp.Exceeded())
            status = CatalogueError(__LINE__, FormatW(L"the query needed more than %llu bytes of temporary storage",
                                                      slot.temp.Limit()));
        else if (clock.expired)
            status = CatalogueError(__LINE__, FormatW(L"interrupted: the query ran longer than %u seconds",
                                                      timeLimit));
        else if (clock.refused)
            status = CatalogueError(__LINE__, FormatW(L"interrupted: the query ran longer than %llu ms while %u "
                                                      L"other searches already did",
                                                      RUNAWAY_MS, connections));
        else if (slot.interrupted.load() && !status.IsOK())
            status = CatalogueError(__LINE__, L"interrupted: the catalogue was closed");
    }
    else
        set.Complete();
    sqlite3_finalize(stmt);
    return status;
}

namespace
{
// A value of a row as text.
CStatus CellText(SEARCH_ROW& row, const wchar_t* column, std::wstring& text)
{
    // Any conversion of the value to text that fails becomes an HRESULT error.
    HRESULT hr = row[column].second.ToText(text);
    return FAILED(hr) ? CStatus(HRESULT_ERROR(hr)) : CStatus();
}
}  // namespace

// Finds the path and object names for an asset ID or, without one, for a name; only rows under
// prefix + "/" are considered, and the names of one path are collected.
CStatus CTavFlowSeek::LookupObject(const wchar_t* prefix, const wchar_t* name, const wchar_t* assetId,
                                   std::wstring& path, SEARCH_NAMES& names)
{
    CAutoLock lock(m_lock);
    CStatus status = NeedSession();
    if (!status.IsOK())
        return status;
    const wchar_t* pathColumn = m_params.ColumnName(CParams::Path).c_str();
    const wchar_t* nameColumn = m_params.ColumnName(CParams::ObjectName).c_str();
    const wchar_t* typeColumn = m_params.ColumnName(CParams::Type).c_str();
    const std::wstring asset = Text(assetId);
    const std::wstring objectName = Text(name);
    CResultSet results;
    results.Bind(pathColumn, nullptr);
    results.Bind(nameColumn, nullptr);
    if (!asset.empty())
    {
        results.Bind(typeColumn, nullptr);
        status = RunQuery(results, m_params.LookupByAssetQuery(), {asset});
    }
    else
        status = RunQuery(results, m_params.LookupByNameQuery(), {objectName});
    if (!status.IsOK())
        return status;

    const std::wstring start = NormalisePath(prefix) + L"/";
    // Only a lookup by asset alone uses the type column; given both, the asset query runs but rows
    // are collected as for a name.
    const bool assetRows = !asset.empty() && objectName.empty();
    path.clear();
    names.clear();
    for (;;)
    {
        bool hasRow = false;
        status = results.NextRow(hasRow);
        if (!status.IsOK() || !hasRow)
            return status;
        SEARCH_ROW row = results.GetRow();
        std::wstring rowPath;
        status = CellText(row, pathColumn, rowPath);
        if (!status.IsOK())
            return status;
        if (rowPath.compare(0, start.size(), start) != 0)
            continue;
        if (assetRows)
        {
            std::wstring type;
            status = CellText(row, typeColumn, type);
            if (!status.IsOK())
                return status;
            // A row of type "Asset" discards what was collected and starts again from itself; a
            // row of another type that comes after names were collected ends the lookup with those
            // names.
            if (type == L"Asset")
            {
                names.clear();
                path.clear();
            }
            else if (!names.empty())
                return CStatus();
        }
        // Rows are sorted by path, so rows of other paths are skipped once the first path is
        // chosen.
        if (!path.empty() && path != rowPath)
            continue;
        std::wstring rowName;
        status = CellText(row, nameColumn, rowName);
        if (!status.IsOK())
            return status;
        path = rowPath;
        names.insert(rowName);
    }
}

// ---------------------------------------------------------------------------------------------
// Adding a row

namespace
{
std::string TimestampText(const DateParts& parts)
{
    char buffer[32];
    // Writes the same form TimestampSeconds reads back, seconds without fraction.
    snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d", parts.year, parts.month, parts.day,
             parts.hour, parts.minute, parts.second);
    return buffer;
}

// A name as a quoted SQL identifier: its quotes doubled, so no name can end it early.
std::wstring QuotedName(const std::wstring& name)
{
    // Quotes are doubled: the name a"b becomes "a""b".
    std::wstring quoted = L"\"";
    for (wchar_t c : name)
        quoted += c == L'"' ? std::wstring(L"\"\"") : std::wstring(1, c);
    return quoted + L"\"";
}

bool BindText(sqlite3_stmt* stmt, int index, const std::string& text)
{
    return sqlite3_bind_text(stmt, index, text.data(), (int)text.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool IsIntegerType(VARTYPE vt)
{
    switch (vt)
    {
    // VT_BOOL counts as an integer: it is bound as 0 or 1.
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT: case VT_BOOL:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Binds a whole number of any integer variant (an unsigned one beyond 64-bit signed goes as text).
bool BindInteger(sqlite3_stmt* stmt, int index, const Variant& v)
{
    switch (v.Type())
    {
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
    {
        // An unsigned value above INT64_MAX, e.g. 18446744073709551615, is bound as its decimal
        // text rather than wrapping negative.
        uint64_t u = v.GetUnsigned();
        if (u > (uint64_t)INT64_MAX)
            return BindText(stmt, index, std::to_string(u));
        return sqlite3_bind_int64(stmt, index, (sqlite3_int64)u) == SQLITE_OK;
    }
    case VT_BOOL:
        return sqlite3_bind_int64(stmt, index, v.GetBool() ? 1 : 0) == SQLITE_OK;
    default:
        return sqlite3_bind_int64(stmt, index, v.GetInteger()) == SQLITE_OK;
    }
}

// Binds one value converted to the column's type. A conversion that fails is its HRESULT.
HRESULT BindValue(sqlite3_stmt* stmt, int index, int type, const Variant& value, bool& bound)
{
    bound = false;
    if (value.IsEmpty() || value.IsNull())
    {
        bound = sqlite3_bind_null(stmt, index) == SQLITE_OK;
        return S_OK;
    }
    Variant v;
    HRESULT hr = S_OK;
    auto change = [&](VARTYPE to) {
        hr = value.ChangeType(to, v);
        return SUCCEEDED(hr);
    };
    // With no declared type the value keeps its own kind: integers as 64-bit (unsigned 64-bit ones
    // as CT_UI8), reals as double, dates as timestamp texts, everything else as text.
    if (type == CT_FROM_VALUE)
    {
        // No declared type: the value keeps its own kind.
        VARTYPE vt = value.Type();
        if (IsIntegerType(vt))
            type = vt == VT_UI8 ? CT_UI8 : CT_I8;
        else if (vt == VT_R4 || vt == VT_R8)
            type = CT_R8;
        else if (vt == VT_CY)
            type = CT_CY;
        else if (vt == VT_DATE)
            type = CT_DBTIMESTAMP;
        else
            type = CT_WSTR;
    }
    switch (type)
    {
    case CT_WSTR:
    {
        std::wstring text;
        hr = value.ToText(text);
        if (FAILED(hr))
            return hr;
        bound = BindText(stmt, index, Utf8FromWide(text));
        return S_OK;
    }
    case CT_I2: case CT_I4: case CT_I1: case CT_UI1: case CT_UI2: case CT_UI4: case CT_I8: case CT_UI8:
    case CT_BOOL:
    {
        static const struct
        {
            int type;
            VARTYPE vt;
        } map[] = {{CT_I2, VT_I2}, {CT_I4, VT_I4}, {CT_I1, VT_I1}, {CT_UI1, VT_UI1}, {CT_UI2, VT_UI2},
                   {CT_UI4, VT_UI4}, {CT_I8, VT_I8}, {CT_UI8, VT_UI8}, {CT_BOOL, VT_BOOL}};
        // ChangeType into the column's own variant type refuses a value out of its range, e.g.
        // 70000 for a SMALLINT column, before it is bound as a 64-bit integer.
        VARTYPE to = VT_I8;
        for (const auto& m : map)
            if (m.type == type)
                to = m.vt;
        if (!change(to))
            return hr;
        bound = BindInteger(stmt, index, v);
        return S_OK;
    }
    case CT_R4:
    case CT_R8:
        if (!change(type == CT_R4 ? VT_R4 : VT_R8))
            return hr;
        bound = sqlite3_bind_double(stmt, index, v.GetReal()) == SQLITE_OK;
        return S_OK;
    case CT_CY:
        if (!change(VT_CY))
            return hr;
        // A currency is scaled by 10000, so 12345 is bound as the real 1.2345.
        bound = sqlite3_bind_double(stmt, index, (double)v.GetInteger() / 10000.0) == SQLITE_OK;
        return S_OK;
    case CT_NUMERIC:
        // Kept exact: whole numbers as integers, a decimal text as written (the column's numeric
        // affinity stores it), any other value as a real with its fraction.
        if (IsIntegerType(value.Type()))
        {
            bound = BindInteger(stmt, index, value);
            return S_OK;
        }
        if (value.Type() == VT_BSTR)
        {
            // The conversion only checks that the text is a number; the trimmed text itself is
            // bound so no digits are lost.
            if (!change(VT_R8))
                return hr;
            std::wstring text = Trim(value.GetText());
            bound = BindText(stmt, index, Utf8FromWide(text));
            return S_OK;
        }
        if (!change(VT_R8))
            return hr;
        bound = sqlite3_bind_double(stmt, index, v.GetReal()) == SQLITE_OK;
        return S_OK;
    case CT_DBTIMESTAMP:
    {
        if (!change(VT_DATE))
            return hr;
        DateParts parts;
        // A date outside what PartsFromDate splits fails with DISP_E_OVERFLOW.
        if (!PartsFromDate(v.GetDate(), parts))
            return DISP_E_OVERFLOW;
        bound = BindText(stmt, index, TimestampText(parts));
        return S_OK;
    }
    default:
        // No conversion into this kind of column: it stays empty.
        bound = sqlite3_bind_null(stmt, index) == SQLITE_OK;
        return S_OK;
    }
}
}  // namespace

CStatus CTavFlowSeek::AddObject(const wchar_t* type, const wchar_t* path, const wchar_t* name,
                                const wchar_t* assetId, const CDirectoryWalker::FILE_INFO* info,
                                const SEARCH_PROPERTIES& properties)
{
    CAutoLock lock(m_lock);
    CStatus status = NeedSession();
    if (!status.IsOK())
        return status;
    // The path is normalised to the stored form, so "a\b\" is stored as "a/b".
    return InsertRow(Text(type), NormalisePath(path), Text(name), Text(assetId), info, properties);
}

// Inserts one row naming every column the table has now, filled from the configured columns, the
// file information and the extra properties; binding finishes before the transaction starts, so a
// value that fails to convert writes nothing.
CStatus CTavFlowSeek::InsertRow(const std::wstring& type, const std::wstring& path, const std::wstring& name,
                                const std::wstring& assetId, const CDirectoryWalker::FILE_INFO* info,
                                const SEARCH_PROPERTIES& properties)
{
    // The table's columns as the database has them now.
    sqlite3_stmt* columnsStmt = nullptr;
    bool cached = false;
    // The column list is read from the table on each insert, so columns added outside the
    // configuration also get values.
    CStatus status = Prepare(m_db, "SELECT name, type FROM pragma_table_info(?1);", true, columnsStmt, cached);
    if (!status.IsOK())
        return status;
    std::vector<std::pair<std::wstring, int>> columns;
    {
        StatementUse use{columnsStmt, cached};
        status = BindValues(columnsStmt, {m_params.Table()});
        if (!status.IsOK())
            return status;
        int rc;
        while ((rc = sqlite3_step(columnsStmt)) == SQLITE_ROW)
        {
            const unsigned char* columnName = sqlite3_column_text(columnsStmt, 0);
            columns.emplace_back(WideFromUtf8(columnName ? (const char*)columnName : ""),
                                 TypeFromDeclaration((const char*)sqlite3_column_text(columnsStmt, 1)));
        }
        if (rc != SQLITE_DONE)
            return DatabaseError(__LINE__, m_db);
    }
    if (columns.empty())
        return CatalogueError(__LINE__, L"no such table: " + m_params.Table());

    std::wstring sql = L"INSERT INTO " + QuotedName(m_params.Table()) + L" (";
    for (size_t i = 0; i < columns.size(); ++i)
        sql += (i ? L", " : L"") + QuotedName(columns[i].first);
    sql += L") VALUES (";
    for (size_t i = 0; i < columns.size(); ++i)
        sql += (i ? L", ?" : L"?") + std::to_wstring(i + 1);
    sql += L");";

    sqlite3_stmt* insert = nullptr;
    // The INSERT text depends only on the table's columns, so it is cached and reused for every
    // row while the table is unchanged.
    status = Prepare(m_db, Utf8FromWide(sql), true, insert, cached);
    if (!status.IsOK())
        return status;
    StatementUse use{insert, cached};

    const std::wstring& pathColumn = m_params.ColumnName(CParams::Path);
    const std::wstring& nameColumn = m_params.ColumnName(CParams::ObjectName);
    const std::wstring& typeColumn = m_params.ColumnName(CParams::Type);
    const std::wstring& assetColumn = m_params.ColumnName(CParams::AssetID);
    const std::wstring& attributesColumn = m_params.ColumnName(CParams::Attributes);
    const std::wstring& sizeColumn = m_params.ColumnName(CParams::Size);
    const std::wstring& createdColumn = m_params.ColumnName(CParams::CreationTime);
    const std::wstring& modifiedColumn = m_params.ColumnName(CParams::ModificationTime);
    // A column matches a configured one case-insensitively; an optional column that is not
    // configured has an empty name and matches nothing.
    auto is = [](const std::wstring& column, const std::wstring& configured) {
        return !configured.empty() && EqualsNoCase(column, configured);
    };
    for (size_t i = 0; i < columns.size(); ++i)
    {
        const std::wstring& column = columns[i].first;
        Variant value;
        if (is(column, pathColumn))
            value = Variant(path);
        else if (is(column, nameColumn))
            value = Variant(name);
        else if (is(column, typeColumn))
            value = Variant(type);
        else if (is(column, assetColumn))
        {
            // An empty asset ID is stored as NULL, the form LookupByNameQuery accepts.
            if (!assetId.empty())
                value = Variant(assetId);
        }
        else if (is(column, attributesColumn))
        {
            // Without file information the attribute, size and time columns are NULL.
            if (info)
                value = Variant::FromUI4(info->GetObjectAttributes());
        }
        else if (is(column, sizeColumn))
        {
            if (info)
                value = Variant::FromUI8(info->GetObjectSize());
        }
        else if (is(column, createdColumn))
        {
            if (info)
                value = info->GetObjectCreationTime();
        }
        else if (is(column, modifiedColumn))
        {
            if (info)
                value = info->GetObjectModificationTime();
        }
        else
        {
            // Any column not configured takes the property of that name, or NULL when there is
            // none.
            auto found = properties.find(column);
            if (found != properties.end())
                value = found->second;
        }
        bool bound = false;
        HRESULT hr = BindValue(insert, (int)i + 1, columns[i].second, value, bound);
        if (FAILED(hr))
            return HRESULT_ERROR(hr);
        if (!bound)
            return DatabaseError(__LINE__, m_db);
    }

    // One transaction per row, written through to the disk before the call returns.
    status = Execute(m_db, L"BEGIN IMMEDIATE;");
    if (!status.IsOK())
        return status;
    if (sqlite3_step(insert) != SQLITE_DONE)
        status = DatabaseError(__LINE__, m_db);
    if (status.IsOK())
        status = Execute(m_db, L"COMMIT;");
    // Any failure after BEGIN rolls back so the session is never left inside an open transaction.
    if (!status.IsOK())
        Execute(m_db, L"ROLLBACK;").Ignored();
    return status;
}
