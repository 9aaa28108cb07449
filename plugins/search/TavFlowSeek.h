// TavFlowSeek: the search catalogue of archived files and assets, kept in an SQLite database.
// One provider object per Initialise. Two locks, taken in this order:
// - the instance lock guards the catalogue session, its prepared statements and the settings;
//   every entry point holds it, a client search only while it reads the schema's names;
// - the pool lock guards the search pool: up to ObjectsQueryConnections read-only connections,
//   each used by one client search at a time and each with a temporary-storage budget of its own.
//   A search that runs longer than RUNAWAY_MS leaves the pool's count (its connection stays its
//   own until it ends), so the pool opens another for the searches behind it: runaways hold up a
//   small search by at most that long. At most ObjectsQueryConnections searches run past it at
//   once; one more is stopped there. The lock is held only to take or give back a connection or
//   to count a runaway, never while a query runs or a connection is opened, so a runaway holds up
//   neither the catalogue's writers nor other searches. Nothing takes the instance lock while
//   holding it.
// Closing the provider interrupts the searches that run and waits until they have returned.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "core/SearchDLL.h"
#include "platform/Sync.h"

struct sqlite3;
struct sqlite3_stmt;
class CXMLNode;

// Event ids raised by the provider.
constexpr DWORD EVT_CATALOGUE_STATEMENT_FAILED = 0xC0001B59;  // (database's message)
constexpr DWORD EVT_CATALOGUE_COLUMN_MISSING = 0xC0001B5A;    // (column name)
constexpr DWORD EVT_COLUMN_TYPE_UNSUPPORTED = 0xC0000BBD;     // ("0x%X" of the column type)

// Column type numbers of the catalogue (the OLE DB numbering the stored configuration speaks).
enum CatalogueType : int
{
    CT_FROM_VALUE = 0,  // no declared type: taken from each value's storage class
    CT_NULL = 1,
    CT_I2 = 2,
    CT_I4 = 3,
    CT_R4 = 4,
    CT_R8 = 5,
    CT_CY = 6,
    CT_BOOL = 11,
    CT_IUNKNOWN = 13,  // binary columns
    CT_I1 = 16,
    CT_UI1 = 17,
    CT_UI2 = 18,
    CT_UI4 = 19,
    CT_I8 = 20,
    CT_UI8 = 21,
    CT_WSTR = 130,
    CT_NUMERIC = 131,
    CT_DBTIMESTAMP = 135,
};

// Column status values a result set reports for a value.
enum : DWORD
{
    DBSTATUS_S_OK = 0,
    DBSTATUS_E_CANTCONVERTVALUE = 2,
    DBSTATUS_S_ISNULL = 3,
    DBSTATUS_E_DATAOVERFLOW = 6,
};

class CTavFlowSeek
{
public:
    // Configured names and statements; each default is built the first time it is asked for.
    class CParams
    {
    public:
        enum Column
        {
            Path,
            ObjectName,
            Type,
            AssetID,
            Attributes,
            Size,
            CreationTime,
            ModificationTime,
            ColumnCount
        };

        CParams() = default;

        // Configured values (empty: default).
        void SetDatabase(const std::wstring& v) { m_database = v; }
        void SetTable(const std::wstring& v) { m_table = v; }
        void SetIndexPath(const std::wstring& v) { m_indexPath = v; }
        void SetIndexObjectName(const std::wstring& v) { m_indexObjectName = v; }
        void SetIndexAssetID(const std::wstring& v) { m_indexAssetID = v; }
        void SetColumn(Column c, const std::wstring& v)
        {
            m_columns[c].name = v;
            m_columns[c].type.clear();
        }
        void SetExistsQuery(const std::wstring& v) { m_exists = v; }
        void SetDeleteStatement(const std::wstring& v) { m_delete = v; }
        void SetCreateTableStatement(const std::wstring& v) { m_createTable = v; }
        void AddIndexStatement(const std::wstring& v) { m_indexes.push_back(v); m_indexesConfigured = true; }
        void SetDropTableStatement(const std::wstring& v) { m_dropTable = v; }

        const std::wstring& Database();
        const std::wstring& Table();
        const std::wstring& IndexPath();
        const std::wstring& IndexObjectName();
        const std::wstring& IndexAssetID();
        // The column's name (split from its type on first use); empty for an optional column not configured.
        const std::wstring& ColumnName(Column c);
        const std::wstring& ColumnType(Column c);

        const std::wstring& ExistsQuery();
        const std::wstring& LookupByNameQuery();
        const std::wstring& LookupByAssetQuery();
        const std::wstring& ListQuery();
        const std::wstring& DeleteStatement();
        const std::wstring& CreateTableStatement();
        // Empty text past the end of the list.
        const std::wstring& IndexStatement(size_t index);
        const std::wstring& DropTableStatement();

    private:
        struct ColumnSetting
        {
            std::wstring name;
            std::wstring type;
        };
        std::wstring m_database, m_table, m_indexPath, m_indexObjectName, m_indexAssetID;
        ColumnSetting m_columns[ColumnCount];
        std::wstring m_exists, m_lookupName, m_lookupAsset, m_list, m_delete, m_createTable, m_dropTable;
        std::vector<std::wstring> m_indexes;
        bool m_indexesConfigured = false;
        const std::wstring m_empty;
    };

    // One value of a row as read from the database, before conversion.
    struct Cell
    {
        int storage = 0;  // SQLite storage class (SQLITE_INTEGER ... SQLITE_NULL)
        int64_t integer = 0;
        double real = 0.0;
        std::string text;  // UTF-8 text, or the bytes of a blob
    };

    // The rows of one query, read into memory when the query ran, so no statement stays open
    // while the service pages through them on later status queries.
    class CResultSet : public CSearchResults
    {
    public:
        CResultSet();
        ~CResultSet() override;

        // Binding the same name pointer twice keeps one column (with the later format).
        void Bind(const wchar_t* name, const wchar_t* format);
        // Maps the bound columns onto the statement's columns and reads every row (more than maxRows
        // rows or maxBytes bytes held fails the query); always sets the completion event. A failed
        // query leaves no rows.
        CStatus Fill(sqlite3_stmt* stmt, size_t maxRows, size_t maxBytes);
        // Marks the set complete without rows (a query that could not run).
        void Complete() { m_done.Set(); }

        CStatus NextRow(bool& hasRow) override;
        SEARCH_COLUMN_NAMES GetColumns() override;
        SEARCH_ROW GetRow() override;

        size_t RowCount() const { return m_rows.size(); }
        // The memory the rows take: the values' bytes and each value's own record.
        size_t ByteCount() const { return m_bytes; }
        size_t HeldBytes() override { return m_bytes; }

    private:
        CStatus ConvertCell(size_t column, const Cell& cell, Variant& value);

        SEARCH_ROW m_row;
        SEARCH_COLUMN_NAMES m_names;
        CEvent m_done;
        std::vector<int> m_types;      // per bound column: its catalogue type
        std::vector<Cell> m_cells;     // rows * bound columns
        std::vector<size_t> m_rows;    // start of each row in m_cells
        size_t m_next = 0;
        size_t m_bytes = 0;
    };

    // What a client search may read: the catalogue table, and no other name of the file's schema.
    struct SearchAuthority
    {
        std::string table;
        std::set<std::string> schema;  // lower-case names of tables, views, indexes and triggers
    };

    CTavFlowSeek();
    virtual ~CTavFlowSeek();
    CTavFlowSeek(const CTavFlowSeek&) = delete;
    CTavFlowSeek& operator=(const CTavFlowSeek&) = delete;

    // Reads DataDirectory, creates it, then reads the other keys.
    CStatus Configure(CXMLNode* configuration);
    CStatus Run();
    bool ObjectExists(const wchar_t* path, const wchar_t* name, CStatus& status);
    CStatus AddObject(const wchar_t* type, const wchar_t* path, const wchar_t* name, const wchar_t* assetId,
                      const CDirectoryWalker::FILE_INFO* info, const SEARCH_PROPERTIES& properties);
    CStatus RemoveObject(const wchar_t* fullPath);
    CStatus Search(const wchar_t* query, const SEARCH_COLUMNS& columns, CSearchResults*& results);
    CStatus ListObjects(const wchar_t* path, CSearchResults*& results);
    CStatus LookupObject(const wchar_t* prefix, const wchar_t* name, const wchar_t* assetId, std::wstring& path,
                         SEARCH_NAMES& names);

    CCriticalSection& Lock() { return m_lock; }
    CParams& Params() { return m_params; }
    const std::wstring& DataDirectory() const { return m_dataDirectory; }
    // DataDirectory, a separator ('/' for a POSIX folder, else '\\') and the database file name.
    std::wstring DatabasePath();
    unsigned QueryTimeLimit() const { return m_queryTimeLimit; }
    unsigned QueryRowLimit() const { return m_queryRowLimit; }
    unsigned QueryByteLimit() const { return m_queryByteLimit; }
    unsigned QueryTempLimit() const { return m_queryTempLimit; }
    unsigned QueryConnections() const { return m_queryConnections; }
    // Client searches whose query is running now, and those of them past RUNAWAY_MS.
    unsigned SearchesRunning() const { return m_searchesRunning.load(); }
    unsigned RunawaySearches();
    // A search running this long no longer counts against the pool.
    static constexpr ULONGLONG RUNAWAY_MS = 1000;
    // Connections of the search pool open now.
    size_t SearchConnections();

    // Creates every missing level of a folder path; a leading root ("/", "\\server") is kept.
    static CStatus CreateDataDirectory(const std::wstring& path);
    // Drops one trailing separator, then turns '\' into '/'.
    static std::wstring NormalisePath(const wchar_t* path);
    // Makes a connection fit for client text: read-only use, no attached databases, no extension
    // loading, no FTS3 tokenizer pointers, a length limit, temporary storage in files (counted
    // when the connection was opened through a CTempBudgetVfs), and the authorizer that lets a
    // query read the authority's table and call only the functions of an allow-list. The
    // authority must outlive the connection.
    static CStatus SecureSearchConnection(sqlite3* db, SearchAuthority* authority);
    // Whether a client search may call the SQL function of that name (any letter case).
    static bool SearchFunctionAllowed(const char* name);
    // Catalogue type of a declared column type ("NVARCHAR(256)" -> 130); CT_FROM_VALUE when unknown.
    static int TypeFromDeclaration(const char* declared);
    // The SQL text of a statement template and the values it binds: a placeholder that forms a
    // whole literal ('%1') or stands alone becomes the parameter ?N; one inside a longer literal
    // gets the value with its quotes doubled; "%%" becomes '%'.
    // valuesInText tells whether any value was written into the text.
    static std::string CompileTemplate(const std::wstring& text, const std::vector<std::wstring>& values,
                                       bool* valuesInText = nullptr);

private:
    struct SearchSlot;

    CStatus Open(const std::string& file);
    CStatus Create(const std::string& file, const std::wstring& path);
    void Close();
    // Statements of the catalogue session are kept prepared (cached tells so; others are the caller's to finalise).
    CStatus Prepare(sqlite3* db, const std::string& sql, bool keep, sqlite3_stmt*& stmt, bool& cached);
    // Runs a statement template with its values; the rows go to the result set when one is given
    // (which is complete, without rows, when the statement can't run).
    CStatus RunTemplate(const std::wstring& text, const std::vector<std::wstring>& values, CResultSet* results);
    CStatus RunStatement(const std::wstring& text, const std::vector<std::wstring>& values);
    CStatus RunQuery(CResultSet& results, const std::wstring& text, const std::vector<std::wstring>& values);
    // (column name, format) pairs of a result set, as the caller's text pointers.
    typedef std::vector<std::pair<const wchar_t*, const wchar_t*>> SEARCH_BINDINGS;
    // The caller's earlier result set gives way to a new one with these columns bound; without a
    // catalogue session it fails and the set is complete at once.
    CStatus NewResultSet(CSearchResults*& results, const SEARCH_BINDINGS& columns, CResultSet*& set);
    static CStatus Execute(sqlite3* db, const std::wstring& text);
    CStatus InsertRow(const std::wstring& type, const std::wstring& path, const std::wstring& name,
                      const std::wstring& assetId, const CDirectoryWalker::FILE_INFO* info,
                      const SEARCH_PROPERTIES& properties);
    CStatus NeedSession() const;
    // A new connection of the search pool (no lock held: it reads the file).
    static CStatus OpenSearchSlot(const std::string& file, const std::string& table, unsigned long long tempLimit,
                                  std::unique_ptr<SearchSlot>& slot);
    // A free connection of the pool, or a new one while the pool has room; waits for one until the
    // deadline. The caller is counted in m_searchesInFlight.
    CStatus TakeSearchSlot(const std::string& file, const std::string& table, unsigned connections,
                           unsigned long long tempLimit, std::chrono::steady_clock::time_point deadline,
                           unsigned timeLimit, SearchSlot*& slot);
    // Gives the connection (when one was taken) back and ends the caller's count: the caller's
    // last use of the provider. A runaway's connection is closed when the pool holds more than
    // its size of others.
    void EndSearch(SearchSlot* slot, unsigned connections);
    CStatus RunSearch(SearchSlot& slot, const wchar_t* query, CResultSet& set, unsigned rowLimit, unsigned byteLimit,
                      ULONGLONG deadline, unsigned timeLimit, unsigned connections);
    // The search on the slot has run RUNAWAY_MS: it leaves the pool's count, unless as many
    // runaways as the pool has connections run already (false: it is to stop).
    bool BecomeRunaway(SearchSlot& slot, unsigned connections);

    CCriticalSection m_lock;
    CParams m_params;
    std::wstring m_dataDirectory;
    unsigned m_queryTimeLimit = 30;     // seconds a client search may run
    unsigned m_queryRowLimit = 100000;  // rows a result set may hold
    unsigned m_queryByteLimit = 64u * 1024 * 1024;  // bytes a result set may hold
    unsigned m_queryTempLimit = 64u * 1024 * 1024;  // bytes of temporary files one search may hold
    unsigned m_queryConnections = 4;    // read-only connections that run searches at once
    sqlite3* m_db = nullptr;            // the catalogue session
    std::string m_searchFile;           // the file the search pool opens (instance lock)
    std::atomic<bool> m_searchReady{false};
    std::mutex m_poolLock;              // after m_lock: the fields below
    std::condition_variable m_poolChanged;
    std::vector<std::unique_ptr<SearchSlot>> m_slots;
    bool m_poolOpen = false;
    unsigned m_slotsOpening = 0;
    unsigned m_runaways = 0;            // busy slots whose search runs past RUNAWAY_MS
    unsigned m_searchesInFlight = 0;    // searches past their schema snapshot; Close waits for them
    std::atomic<unsigned> m_searchesRunning{0};
    std::map<std::string, sqlite3_stmt*> m_statements;  // prepared statements of the catalogue session
};
