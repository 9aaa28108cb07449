// The provider's exported entry points. Each holds the instance's lock for its whole run, since the
// service calls them from the start-up, crawler, receive and worker threads with one instance.
#include <new>
#include <type_traits>
#include "core/SearchDLL.h"
#include "plugins/search/TavFlowSeek.h"

static const char THIS_MODULE[] = "TavFlowSeekIf";

namespace
{
CTavFlowSeek* Provider(void* instance, CStatus& status)
{
    if (!instance)
        status = HRESULT_ERROR(E_POINTER);
    return static_cast<CTavFlowSeek*>(instance);
}

// No exception may cross the C boundary: running out of memory is reported like any failure.
template <typename Body>
void Guarded(CStatus& status, Body body)
{
    try
    {
        body();
    }
    catch (const std::bad_alloc&)
    {
        status = MEMORY_ERROR(0);
    }
}
}  // namespace

TAVFLOW_PLUGIN_ENTRY void Initialise(CXMLNode* configuration, CStatus& status, void** instance)
{
    CTavFlowSeek* provider = new (std::nothrow) CTavFlowSeek();
    if (!provider)
    {
        status = MEMORY_ERROR(sizeof(CTavFlowSeek));
        return;
    }
    Guarded(status, [&] { status = provider->Configure(configuration); });
    // Handed out also when the configuration failed: the caller decides what a failed status means.
    if (instance)
        *instance = provider;
    else
        delete provider;
}

TAVFLOW_PLUGIN_ENTRY void Run(void* instance, CStatus& status)
{
    CTavFlowSeek* provider = Provider(instance, status);
    if (!provider)
        return;
    CAutoLock lock(provider->Lock());
    Guarded(status, [&] { status = provider->Run(); });
}

TAVFLOW_PLUGIN_ENTRY bool ObjectExists(void* instance, const wchar_t* path, const wchar_t* name, CStatus& status)
{
    CTavFlowSeek* provider = Provider(instance, status);
    if (!provider)
        return false;
    CAutoLock lock(provider->Lock());
    bool exists = false;
    Guarded(status, [&] { exists = provider->ObjectExists(path, name, status); });
    return exists;
}

TAVFLOW_PLUGIN_ENTRY void AddObject(void* instance, const wchar_t* type, const wchar_t* path, const wchar_t* name,
                                    const wchar_t* assetId, const CDirectoryWalker::FILE_INFO* info,
                                    const SEARCH_PROPERTIES& properties, CStatus& status)
{
    CTavFlowSeek* provider = Provider(instance, status);
    if (!provider)
        return;
    CAutoLock lock(provider->Lock());
    Guarded(status, [&] { status = provider->AddObject(type, path, name, assetId, info, properties); });
}

TAVFLOW_PLUGIN_ENTRY void RemoveObject(void* instance, const wchar_t* fullPath, CStatus& status)
{
    CTavFlowSeek* provider = Provider(instance, status);
    if (!provider)
        return;
    CAutoLock lock(provider->Lock());
    Guarded(status, [&] { status = provider->RemoveObject(fullPath); });
}

TAVFLOW_PLUGIN_ENTRY void Search(void* instance, const wchar_t* query, const SEARCH_COLUMNS& columns,
                                 CSearchResults*& results, CStatus& status)
{
    CTavFlowSeek* provider = Provider(instance, status);
    if (!provider)
        return;
    // No instance lock here: the search takes it only for its schema snapshot.
    Guarded(status, [&] { status = provider->Search(query, columns, results); });
}

TAVFLOW_PLUGIN_ENTRY void ListObjects(void* instance, const wchar_t* path, CSearchResults*& results, CStatus& status)
{
    CTavFlowSeek* provider = Provider(instance, status);
    if (!provider)
        return;
    CAutoLock lock(provider->Lock());
    Guarded(status, [&] { status = provider->ListObjects(path, results); });
}

TAVFLOW_PLUGIN_ENTRY void LookupObject(void* instance, const wchar_t* prefix, const wchar_t* name,
                                       const wchar_t* assetId, std::wstring& path, SEARCH_NAMES& names,
                                       CStatus& status)
{
    CTavFlowSeek* provider = Provider(instance, status);
    if (!provider)
        return;
    CAutoLock lock(provider->Lock());
    Guarded(status, [&] { status = provider->LookupObject(prefix, name, assetId, path, names); });
}

// The exports must match the binding's view of them exactly.
static_assert(std::is_same_v<decltype(Initialise), SearchInitialiseFn>);
static_assert(std::is_same_v<decltype(Run), SearchRunFn>);
static_assert(std::is_same_v<decltype(ObjectExists), SearchObjectExistsFn>);
static_assert(std::is_same_v<decltype(AddObject), SearchAddObjectFn>);
static_assert(std::is_same_v<decltype(RemoveObject), SearchRemoveObjectFn>);
static_assert(std::is_same_v<decltype(Search), SearchSearchFn>);
static_assert(std::is_same_v<decltype(ListObjects), SearchListObjectsFn>);
static_assert(std::is_same_v<decltype(LookupObject), SearchLookupObjectFn>);
