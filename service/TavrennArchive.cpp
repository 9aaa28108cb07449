// The class-object layer and the class object of CTavrennArchive.
#include "service/TavrennArchive.h"

#include <map>
#include <mutex>
#include <new>
#include "platform/Format.h"
#include "platform/Strings.h"

// Stands in for COM on Linux with a process-wide table of registered class objects and a
// per-thread apartment counter, and supplies the CTavrennArchive object and its class factory. The
// factory enters itself in the table through Register; the table holds its own reference until the
// cookie is revoked. CoGetClassObject returns the first matching entry in cookie order, queried
// for the wanted interface. CreateInstance makes an instance with a count of 1, queries it, then
// drops that creation reference. Dispatch calls resolve names and check argument counts against
// TAVRENN_ARCHIVE_METHODS, and atomic counters track live instances and factories for LiveCount.
static const char THIS_MODULE[] = "TavrennArchive";

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ITavrennArchive = {0x6C2F8B31, 0x4D5E, 0x4A7B, {0x8F, 0x32, 0x8B, 0x9C, 0xAD, 0x1E, 0x2F, 0x30}};
const CLSID CLSID_TavrennArchive = {0x7D3A9C42, 0x5E6F, 0x4B8C, {0x9A, 0x43, 0x9C, 0xAD, 0xBE, 0x2F, 0x30, 0x41}};
const GUID LIBID_TavFlowServiceLib = {0x8E4BAD53, 0x6F70, 0x4C9D, {0xAB, 0x54, 0xAD, 0xBE, 0xCF, 0x30, 0x41, 0x52}};
const wchar_t TAVFLOW_APPID[] = L"{5B1E7A20-3C4D-4F6A-9E21-7A8B9C0D1E2F}";
const wchar_t TAVRENN_ARCHIVE_CLASS_DESCRIPTION[] = L"Tavrenn Archive Class";
const wchar_t TAVFLOW_TYPE_LIBRARY_NAME[] = L"TavFlowServiceLib";

const CTavrennArchiveMethod TAVRENN_ARCHIVE_METHODS[5] = {
    {L"Archive", 1, 6, L"Copies a file to the archive"},
    {L"Move", 2, 6, L"Moves a file to the archive (deletes the original)"},
    {L"Restore", 3, 6, L"Restores a file from the archive"},
    {L"Delete", 4, 4, L"Deletes a file in the archive"},
    {L"GetStatus", 5, 2, L"Gets the status of a running job"},
};

// Data1 is padded to 8 hex digits, Data2 and Data3 to 4, and each Data4 byte to 2, with a hyphen
// after the second byte; %X gives upper case, so Data1 0x1A prints as "0000001A".
std::wstring GuidText(const GUID& g)
{
    return FormatW(L"{%8.8X-%4.4X-%4.4X-%2.2X%2.2X-%2.2X%2.2X%2.2X%2.2X%2.2X%2.2X}", g.Data1, g.Data2, g.Data3,
                   g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// ---- the layer ------------------------------------------------------------------------------------

namespace {

// Marks an unresolved name; the method ids in the table run from 1 to 5, so -1 never matches one.
constexpr DISPID DISPID_UNKNOWN = -1;

// count is the nesting depth of successful CoInitializeEx calls on this thread, and model is the
// one the first call chose; being thread_local, each thread starts at zero.
struct Apartment
{
    int count = 0;
    DWORD model = 0;
};
thread_local Apartment t_apartment;

struct Registration
{
    CLSID clsid;
    IUnknown* object;
    DWORD context;
};

struct ClassTable
{
    std::mutex lock;
    std::map<DWORD, Registration> entries;  // by cookie, so the first registration comes first
    DWORD nextCookie = 1;
};

// A function-local static is built on first use, and C++ makes that first construction happen once
// even when threads race for it.
ClassTable& Table()
{
    static ClassTable table;
    return table;
}

// Raised in the constructors and lowered in the destructors, so they read the number of objects
// not yet deleted.
std::atomic<LONG> g_liveObjects{0};
std::atomic<LONG> g_liveFactories{0};

}  // namespace

HRESULT CoInitializeEx(void*, DWORD model)
{
    Apartment& a = t_apartment;
    // A repeat call with the same model only deepens the nesting: two multithreaded calls give
    // S_OK, then S_FALSE, leaving count at 2. A different model fails without counting, so that
    // failure must not be balanced by CoUninitialize.
    if (a.count > 0)
    {
        if (a.model != model)
            return RPC_E_CHANGED_MODE;
        ++a.count;
        return S_FALSE;
    }
    a.count = 1;
    a.model = model;
    return S_OK;
}

void CoUninitialize()
{
    // Calls beyond the number of initialisations are ignored rather than driving the count below
    // zero.
    if (t_apartment.count > 0)
        --t_apartment.count;
}

HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* object, DWORD context, DWORD, DWORD* cookie)
{
    if (!object || !cookie)
        return E_INVALIDARG;
    ClassTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    DWORD id = table.nextCookie++;
    // After 0xFFFFFFFF the counter wraps to 0, which is skipped because the factory treats cookie
    // 0 as not registered.
    if (table.nextCookie == 0)
        table.nextCookie = 1;
    // The table's own reference, given up only by CoRevokeClassObject.
    object->AddRef();
    table.entries[id] = Registration{clsid, object, context};
    *cookie = id;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    IUnknown* object = nullptr;
    {
        ClassTable& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.entries.find(cookie);
        if (it == table.entries.end())
            return CO_E_OBJNOTREG;
        object = it->second.object;
        table.entries.erase(it);
    }
    // Released outside the lock: the last release may run the object's destructor.
    object->Release();
    return S_OK;
}

HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, const IID& iid, void** object)
{
    if (!object)
        return E_INVALIDARG;
    *object = nullptr;
    IUnknown* found = nullptr;
    {
        ClassTable& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        // The map iterates in cookie order, so the earliest matching registration wins. Contexts
        // match on any shared bit: an entry registered with 0x4 is found for a request of 0x5.
        for (auto& [cookie, entry] : table.entries)
        {
            if (entry.clsid == clsid && (entry.context & context) != 0)
            {
                found = entry.object;
                found->AddRef();
                break;
            }
        }
    }
    if (!found)
        return REGDB_E_CLASSNOTREG;
    HRESULT hr = found->QueryInterface(iid, object);
    found->Release();
    return hr;
}

// ---- the object -----------------------------------------------------------------------------------

CTavrennArchiveImpl::CTavrennArchiveImpl()
{
    ++g_liveObjects;
}

CTavrennArchiveImpl::~CTavrennArchiveImpl()
{
    --g_liveObjects;
}

LONG CTavrennArchiveImpl::LiveCount()
{
    return g_liveObjects.load();
}

HRESULT CTavrennArchiveImpl::QueryInterface(const IID& iid, void** object)
{
    if (!object)
        return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_ITavrennArchive)
    {
        *object = static_cast<ITavrennArchive*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CTavrennArchiveImpl::AddRef()
{
    return static_cast<ULONG>(++m_references);
}

ULONG CTavrennArchiveImpl::Release()
{
    // The count after the decrement is returned; once it reaches 0 the object is deleted and the
    // caller must not use it.
    LONG count = --m_references;
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

HRESULT CTavrennArchiveImpl::GetTypeInfoCount(UINT* count)
{
    if (!count)
        return E_INVALIDARG;
    *count = 1;
    return S_OK;
}

HRESULT CTavrennArchiveImpl::GetTypeInfo(UINT index, LCID, ITypeInfo** info)
{
    if (!info)
        return E_INVALIDARG;
    *info = nullptr;
    // There is no type library to load the description from.
    return index == 0 ? E_NOTIMPL : DISP_E_BADINDEX;
}

HRESULT CTavrennArchiveImpl::GetIDsOfNames(const IID&, const wchar_t** names, UINT count, LCID, DISPID* ids)
{
    if (!names || !ids || count == 0)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    // Only names[0], the method name, is looked up, without regard to case: "getstatus" resolves
    // to 5.
    ids[0] = DISPID_UNKNOWN;
    for (const CTavrennArchiveMethod& method : TAVRENN_ARCHIVE_METHODS)
        if (names[0] && EqualsNoCase(std::wstring_view(names[0]), method.name))
            ids[0] = method.id;
    if (ids[0] == DISPID_UNKNOWN)
        hr = DISP_E_UNKNOWNNAME;
    // Parameter names are not described.
    for (UINT i = 1; i < count; ++i)
    {
        // Even when the method name resolved, any further name makes the call return
        // DISP_E_UNKNOWNNAME, while ids[0] keeps the method's id.
        ids[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CTavrennArchiveImpl::Invoke(DISPID id, const IID&, LCID, WORD, DISPPARAMS* params, void*, void*, UINT*)
{
    for (const CTavrennArchiveMethod& method : TAVRENN_ARCHIVE_METHODS)
    {
        if (method.id != id)
            continue;
        // The positional argument count must equal the table's parameters exactly: Delete, with 4,
        // refuses a call with 6 arguments.
        if (!params || params->cArgs != method.parameters)
            return DISP_E_BADPARAMCOUNT;
        return S_OK;  // every method is a stub
    }
    return DISP_E_MEMBERNOTFOUND;
}

HRESULT CTavrennArchiveImpl::Archive(LONG, BSTR, BSTR, BSTR, BSTR, BSTR*)
{
    return S_OK;
}

HRESULT CTavrennArchiveImpl::Move(LONG, BSTR, BSTR, BSTR, BSTR, BSTR*)
{
    return S_OK;
}

HRESULT CTavrennArchiveImpl::Restore(LONG, BSTR, BSTR, BSTR, BSTR, BSTR*)
{
    return S_OK;
}

HRESULT CTavrennArchiveImpl::Delete(LONG, BSTR, BSTR, BSTR*)
{
    return S_OK;
}

HRESULT CTavrennArchiveImpl::GetStatus(BSTR, BSTR*)
{
    return S_OK;
}

// ---- the factory ----------------------------------------------------------------------------------

CTavrennArchiveFactory::CTavrennArchiveFactory()
{
    ++g_liveFactories;
}

CTavrennArchiveFactory::~CTavrennArchiveFactory()
{
    --g_liveFactories;
}

LONG CTavrennArchiveFactory::LiveCount()
{
    return g_liveFactories.load();
}

HRESULT CTavrennArchiveFactory::QueryInterface(const IID& iid, void** object)
{
    if (!object)
        return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IClassFactory)
    {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CTavrennArchiveFactory::AddRef()
{
    return static_cast<ULONG>(++m_references);
}

ULONG CTavrennArchiveFactory::Release()
{
    LONG count = --m_references;
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

HRESULT CTavrennArchiveFactory::CreateInstance(IUnknown* outer, const IID& iid, void** object)
{
    // The out pointer is cleared first, so every failure path leaves it null.
    if (object)
        *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    // The nothrow form turns an allocation failure into E_OUTOFMEMORY instead of an exception.
    CTavrennArchiveImpl* instance = new (std::nothrow) CTavrennArchiveImpl();
    if (!instance)
        return E_OUTOFMEMORY;
    HRESULT hr = instance->QueryInterface(iid, object);
    instance->Release();  // the creation reference; a failed query frees the object here
    return hr;
}

HRESULT CTavrennArchiveFactory::LockServer(BOOL)
{
    return E_FAIL;
}

CStatus CTavrennArchiveFactory::Register()
{
    // A held cookie means the factory is already in the table, so a second Register adds no second
    // entry or reference.
    if (m_cookie != 0)
        return CStatus();
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(CLSID_TavrennArchive, static_cast<IClassFactory*>(this), CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr))
        return HRESULT_ERROR(hr);
    // The cookie is stored only after the table accepted the factory, so a failed Register leaves
    // it at 0.
    m_cookie = cookie;
    return CStatus();
}

void CTavrennArchiveFactory::Revoke()
{
    // The cookie is cleared first: the table's release may be the last one and free this object.
    DWORD cookie = m_cookie.exchange(0);
    // On failure the cookie is put back so a later Revoke can try again; the table fails only for
    // a cookie it does not hold.
    if (cookie != 0 && FAILED(CoRevokeClassObject(cookie)))
        m_cookie = cookie;
}
