// The class object of the automation class CTavrennArchive, and the small class-object layer it
// is registered with. Linux has no COM: the layer keeps the process's table of registered class
// objects (register with a cookie, revoke, look up by class id) and the per-thread apartment
// initialisation, which is all the service asks of it.
//
// The interface ITavrennArchive mirrors the XML requests, but its methods do nothing and report
// success: clients use the XML request protocol for real work.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include "core/Status.h"
#include "platform/WinTypes.h"

// ---- identifiers --------------------------------------------------------------------------------

struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;

inline bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::equal(a.Data4, a.Data4 + 8, b.Data4);
}
inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::wstring GuidText(const GUID& guid);

extern const IID IID_IUnknown;        // {00000000-0000-0000-C000-000000000046}
extern const IID IID_IClassFactory;   // {00000001-0000-0000-C000-000000000046}
extern const IID IID_IDispatch;       // {00020400-0000-0000-C000-000000000046}
extern const IID IID_ITavrennArchive; // {6C2F8B31-4D5E-4A7B-8F32-8B9CAD1E2F30}
extern const CLSID CLSID_TavrennArchive;  // {7D3A9C42-5E6F-4B8C-9A43-9CADBE2F3041}
extern const GUID LIBID_TavFlowServiceLib; // {8E4BAD53-6F70-4C9D-AB54-ADBECF304152}, version 1.0
// The service's application id.
extern const wchar_t TAVFLOW_APPID[];  // "{5B1E7A20-3C4D-4F6A-9E21-7A8B9C0D1E2F}"
extern const wchar_t TAVRENN_ARCHIVE_CLASS_DESCRIPTION[];  // "Tavrenn Archive Class"
extern const wchar_t TAVFLOW_TYPE_LIBRARY_NAME[];          // "TavFlowServiceLib"

// ---- result codes and flags of the layer ---------------------------------------------------------

constexpr HRESULT CO_E_OBJNOTREG = (HRESULT)0x800401FB;
constexpr HRESULT REGDB_E_CLASSNOTREG = (HRESULT)0x80040154;
constexpr HRESULT RPC_E_CHANGED_MODE = (HRESULT)0x80010106;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

typedef wchar_t* BSTR;
typedef LONG DISPID;
typedef DWORD LCID;

// ---- interfaces ---------------------------------------------------------------------------------

class IUnknown
{
public:
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class IClassFactory : public IUnknown
{
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

// No type library exists here; the dispatch methods answer from the class's own method table.
class ITypeInfo;
struct DISPPARAMS
{
    void* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

class IDispatch : public IUnknown
{
public:
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(const IID& iid, const wchar_t** names, UINT count, LCID locale, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, const IID& iid, LCID locale, WORD flags, DISPPARAMS* params, void* result,
                           void* exception, UINT* argumentError) = 0;
};

class ITavrennArchive : public IDispatch
{
public:
    // Copies a file to the archive.
    virtual HRESULT Archive(LONG priority, BSTR assetName, BSTR serverID, BSTR serverPath, BSTR archivePath,
                            BSTR* jobID) = 0;
    // Moves a file to the archive (deletes the original).
    virtual HRESULT Move(LONG priority, BSTR assetName, BSTR serverID, BSTR serverPath, BSTR archivePath,
                         BSTR* jobID) = 0;
    // Restores a file from the archive.
    virtual HRESULT Restore(LONG priority, BSTR assetName, BSTR serverID, BSTR serverPath, BSTR archivePath,
                            BSTR* jobID) = 0;
    // Deletes a file in the archive.
    virtual HRESULT Delete(LONG priority, BSTR assetName, BSTR archivePath, BSTR* jobID) = 0;
    // Gets the status of a running job.
    virtual HRESULT GetStatus(BSTR jobID, BSTR* status) = 0;
};

// ---- the layer ------------------------------------------------------------------------------------

// Per-thread initialisation: S_OK the first time on a thread, S_FALSE when already initialised
// (each success is balanced by CoUninitialize); RPC_E_CHANGED_MODE for another threading model.
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();
// The process's class-object table. Registering keeps a reference until the cookie is revoked;
// a null object or cookie pointer is E_INVALIDARG; an unknown cookie CO_E_OBJNOTREG.
HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
// The registered class object for clsid (first registration wins), queried for iid;
// REGDB_E_CLASSNOTREG when none is registered.
HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, const IID& iid, void** object);

// ---- the class ------------------------------------------------------------------------------------

// One instance of CTavrennArchive: every method succeeds and touches nothing.
class CTavrennArchiveImpl : public ITavrennArchive
{
public:
    CTavrennArchiveImpl();

    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // One type description (the class's method table).
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(const IID& iid, const wchar_t** names, UINT count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID id, const IID& iid, LCID locale, WORD flags, DISPPARAMS* params, void* result,
                   void* exception, UINT* argumentError) override;

    HRESULT Archive(LONG priority, BSTR assetName, BSTR serverID, BSTR serverPath, BSTR archivePath,
                    BSTR* jobID) override;
    HRESULT Move(LONG priority, BSTR assetName, BSTR serverID, BSTR serverPath, BSTR archivePath,
                 BSTR* jobID) override;
    HRESULT Restore(LONG priority, BSTR assetName, BSTR serverID, BSTR serverPath, BSTR archivePath,
                    BSTR* jobID) override;
    HRESULT Delete(LONG priority, BSTR assetName, BSTR archivePath, BSTR* jobID) override;
    HRESULT GetStatus(BSTR jobID, BSTR* status) override;

    // Instances alive in the process (tests).
    static LONG LiveCount();

private:
    ~CTavrennArchiveImpl() override;
    std::atomic<LONG> m_references{1};
};

// The class factory. Made with a reference count of 1, which its creator owns and gives up with
// Release; registering it adds the table's reference until it is revoked.
class CTavrennArchiveFactory : public IClassFactory
{
public:
    CTavrennArchiveFactory();

    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // CLASS_E_NOAGGREGATION with an outer object; E_OUTOFMEMORY when the object cannot be made;
    // else the object's answer to iid.
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;
    // Always E_FAIL.
    HRESULT LockServer(BOOL lock) override;

    // Registers the factory for CLSID_TavrennArchive (local server, multiple use) and keeps the
    // cookie; a failure is an HRESULT error. Nothing when already registered.
    CStatus Register();
    // Revokes the registration when a cookie is held; on success the cookie becomes 0.
    void Revoke();
    DWORD Cookie() const { return m_cookie; }

    static LONG LiveCount();

private:
    ~CTavrennArchiveFactory() override;
    std::atomic<DWORD> m_cookie{0};
    std::atomic<LONG> m_references{1};
};

// The type library's descriptions of the interface methods, in DISPID order (1 to 5).
struct CTavrennArchiveMethod
{
    const wchar_t* name;
    DISPID id;
    UINT parameters;
    const wchar_t* help;
};
extern const CTavrennArchiveMethod TAVRENN_ARCHIVE_METHODS[5];
