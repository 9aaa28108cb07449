// The search provider's entry points as the service calls them, and the result sets it hands out.
// Both sides are built from this header with one compiler: containers pass by reference.
#pragma once
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "core/DBInterface.h"
#include "core/DirectoryWalker.h"
#include "core/Status.h"
#include "core/Variant.h"

class CXMLNode;

// Extra catalogue values of AddObject: column name -> value.
typedef std::map<std::wstring, Variant> SEARCH_PROPERTIES;
// Names stored under an asset GUID (LookupObject).
typedef std::set<std::wstring> SEARCH_NAMES;
// Result columns of a search: (column name, format). The provider binds the very text pointers of
// the list's strings, so the list must stay unchanged while a result set made from it lives.
typedef std::list<std::pair<std::wstring, std::wstring>> SEARCH_COLUMNS;

// Column names of a result set, in bind order; each is the pointer that was bound.
typedef std::vector<const wchar_t*> SEARCH_COLUMN_NAMES;
// One value of a row: (format text pointer, value).
typedef std::pair<const wchar_t*, Variant> SEARCH_VALUE;
// One row: column-name pointer -> value. Keys compare as pointers: look values up with the
// pointers from GetColumns, never by text.
typedef std::map<const wchar_t*, SEARCH_VALUE> SEARCH_ROW;

// A cursor over the rows of one catalogue query. Made by the provider, owned and deleted by the
// caller; may be read on another thread than the one that made it (never on two at once).
class TAVFLOW_API CSearchResults
{
public:
    virtual ~CSearchResults();
    // Moves to the next row; hasRow false at the end (and for a query that failed).
    virtual CStatus NextRow(bool& hasRow) = 0;
    // A copy of the bound column names.
    virtual SEARCH_COLUMN_NAMES GetColumns() = 0;
    // A copy of the current row.
    virtual SEARCH_ROW GetRow() = 0;
    // The memory the set holds for its rows (0: not known); the service bounds what waiting
    // listings and searches hold together by it.
    virtual size_t HeldBytes() { return 0; }
};

// Entry points of the search provider, exported with C linkage under these names. Each reports
// through the status it receives (last argument) and sets it to its own result.
extern "C" {
// "Initialise": configuration element, status, where the provider stores its instance.
typedef void SearchInitialiseFn(CXMLNode* configuration, CStatus& status, void** instance);
// "Run": opens or creates the catalogue.
typedef void SearchRunFn(void* instance, CStatus& status);
// "ObjectExists": archive folder, object name.
typedef bool SearchObjectExistsFn(void* instance, const wchar_t* path, const wchar_t* name, CStatus& status);
// "AddObject": object type ("File" or "Asset"), archive folder, name, GUID or name, directory
// entry (may be null), extra column values.
typedef void SearchAddObjectFn(void* instance, const wchar_t* type, const wchar_t* path, const wchar_t* name,
                               const wchar_t* assetId, const CDirectoryWalker::FILE_INFO* info,
                               const SEARCH_PROPERTIES& properties, CStatus& status);
// "RemoveObject": full archive path of the object.
typedef void SearchRemoveObjectFn(void* instance, const wchar_t* fullPath, CStatus& status);
// "Search": client query, result columns; results is replaced (an earlier set is deleted).
typedef void SearchSearchFn(void* instance, const wchar_t* query, const SEARCH_COLUMNS& columns,
                            CSearchResults*& results, CStatus& status);
// "ListObjects": archive folder; results is replaced.
typedef void SearchListObjectsFn(void* instance, const wchar_t* path, CSearchResults*& results, CStatus& status);
// "LookupObject": archive prefix, object name, asset GUID; out archive path and the names under the GUID.
typedef void SearchLookupObjectFn(void* instance, const wchar_t* prefix, const wchar_t* name, const wchar_t* assetId,
                                  std::wstring& path, SEARCH_NAMES& names, CStatus& status);
// "Terminate" (optional).
typedef void SearchTerminateFn(void* instance);
}

// The search provider binding: one member per entry point, each looked up by name at every call.
// A missing entry point (also with nothing loaded) sets 0xC0000BBF (entry point, library path).
class TAVFLOW_API CWFSearchAPI : public CDBInterface
{
public:
    CWFSearchAPI();
    ~CWFSearchAPI() override;

    void Initialise(CXMLNode* configuration, CStatus& status, void** instance);
    void Run(void* instance, CStatus& status);
    bool ObjectExists(void* instance, const wchar_t* path, const wchar_t* name, CStatus& status);
    void AddObject(void* instance, const wchar_t* type, const wchar_t* path, const wchar_t* name,
                   const wchar_t* assetId, const CDirectoryWalker::FILE_INFO* info,
                   const SEARCH_PROPERTIES& properties, CStatus& status);
    void RemoveObject(void* instance, const wchar_t* fullPath, CStatus& status);
    void Search(void* instance, const wchar_t* query, const SEARCH_COLUMNS& columns, CSearchResults*& results,
                CStatus& status);
    void ListObjects(void* instance, const wchar_t* path, CSearchResults*& results, CStatus& status);
    void LookupObject(void* instance, const wchar_t* prefix, const wchar_t* name, const wchar_t* assetId,
                      std::wstring& path, SEARCH_NAMES& names, CStatus& status);

private:
    // The entry point, or null with 0xC0000BBF (name, library) set into status.
    void* Bind(const char* name, CStatus& status) const;
};
