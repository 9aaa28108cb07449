// The search provider's entry points, looked up by name at every call.
#include "core/SearchDLL.h"

#include <cstring>
#include "platform/Module.h"

static const char THIS_MODULE[] = "SearchDLL";

CSearchResults::~CSearchResults() = default;

CWFSearchAPI::CWFSearchAPI() = default;

CWFSearchAPI::~CWFSearchAPI() = default;

// Asks Entry for the exported name. Status is written only on a miss, so on success the caller's
// status stays until the entry point assigns its own. The char name is widened one character at a
// time, which carries plain ASCII names over unchanged.
void* CWFSearchAPI::Bind(const char* name, CStatus& status) const
{
    void* entry = Entry(name);
    if (!entry)
    {
        std::wstring wide(name, name + strlen(name));
        status = MESSAGE_ERROR(EVT_ENTRY_POINT_MISSING, wide.c_str(), m_path.c_str());
    }
    return entry;
}

void CWFSearchAPI::Initialise(CXMLNode* configuration, CStatus& status, void** instance)
{
    // Each wrapper below follows this pattern: it calls the entry point when it binds, and
    // otherwise leaves the binding error in status and calls nothing.
    if (auto* entry = reinterpret_cast<SearchInitialiseFn*>(Bind("Initialise", status)))
        entry(configuration, status, instance);
}

void CWFSearchAPI::Run(void* instance, CStatus& status)
{
    if (auto* entry = reinterpret_cast<SearchRunFn*>(Bind("Run", status)))
        entry(instance, status);
}

bool CWFSearchAPI::ObjectExists(void* instance, const wchar_t* path, const wchar_t* name, CStatus& status)
{
    if (auto* entry = reinterpret_cast<SearchObjectExistsFn*>(Bind("ObjectExists", status)))
        return entry(instance, path, name, status);
    // An unbound provider also answers false, so only the status tells a missing object from a
    // missing entry point.
    return false;
}

void CWFSearchAPI::AddObject(void* instance, const wchar_t* type, const wchar_t* path, const wchar_t* name,
                             const wchar_t* assetId, const CDirectoryWalker::FILE_INFO* info,
                             const SEARCH_PROPERTIES& properties, CStatus& status)
{
    if (auto* entry = reinterpret_cast<SearchAddObjectFn*>(Bind("AddObject", status)))
        entry(instance, type, path, name, assetId, info, properties, status);
}

void CWFSearchAPI::RemoveObject(void* instance, const wchar_t* fullPath, CStatus& status)
{
    if (auto* entry = reinterpret_cast<SearchRemoveObjectFn*>(Bind("RemoveObject", status)))
        entry(instance, fullPath, status);
}

void CWFSearchAPI::Search(void* instance, const wchar_t* query, const SEARCH_COLUMNS& columns,
                          CSearchResults*& results, CStatus& status)
{
    // results is handed on by reference for the provider to replace; when Search can't be bound,
    // it is left as it was.
    if (auto* entry = reinterpret_cast<SearchSearchFn*>(Bind("Search", status)))
        entry(instance, query, columns, results, status);
}

void CWFSearchAPI::ListObjects(void* instance, const wchar_t* path, CSearchResults*& results, CStatus& status)
{
    if (auto* entry = reinterpret_cast<SearchListObjectsFn*>(Bind("ListObjects", status)))
        entry(instance, path, results, status);
}

void CWFSearchAPI::LookupObject(void* instance, const wchar_t* prefix, const wchar_t* name, const wchar_t* assetId,
                                std::wstring& path, SEARCH_NAMES& names, CStatus& status)
{
    // path and names are written only by the provider; an unbound LookupObject leaves both as they
    // were.
    if (auto* entry = reinterpret_cast<SearchLookupObjectFn*>(Bind("LookupObject", status)))
        entry(instance, prefix, name, assetId, path, names, status);
}
