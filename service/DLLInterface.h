// Binding of add-ins and server plug-ins: libraries in the program folder, loaded once per process,
// never unloaded, driven through exported entry points looked up by name at every call. The entry
// points themselves (the plug-in contract) are declared in core/PluginEntry.h.
#pragma once
#include <functional>
#include <map>
#include <string>
#include "core/PluginEntry.h"
#include "core/Status.h"
#include "platform/Module.h"
#include "platform/Sync.h"

class CXMLNode;
class CXMLDocument;
class CRequest;
class CResponse;

// The process's one table of loaded libraries: each full path is loaded once and never unloaded.
class CDLLFinder
{
public:
    static CDLLFinder& Instance();
    virtual ~CDLLFinder();

    // The module of the path (loaded now when not yet loaded); null with the last error set when
    // the library can't be loaded.
    HMODULE Find(const std::wstring& path);
    // How many libraries were loaded through the finder (for diagnostics and tests).
    size_t LoadedCount();

private:
    CDLLFinder() = default;
    std::map<std::wstring, HMODULE> m_modules;
    CCriticalSection m_lock;
};

class CDLLInterface
{
public:
    CDLLInterface() = default;
    virtual ~CDLLInterface();
    CDLLInterface(const CDLLInterface&) = delete;
    CDLLInterface& operator=(const CDLLInterface&) = delete;
    // The new object takes name, module and instance; the old one forgets module and instance.
    CDLLInterface(CDLLInterface&& other) noexcept;
    CDLLInterface& operator=(CDLLInterface&& other) noexcept;

    // Loads the library named by the binding from the program folder and calls its Initialise
    // with the configuration element and the request. Nothing happens when a module is held.
    void Load(CStatus& status, CXMLNode* configuration, CRequest* request);

    void* GetInstance() const { return m_instance; }
    bool HasExport(const char* name) const;
    // When Terminate is exported: calls it with the instance and forgets the instance. A plug-in
    // without Terminate keeps its instance (and its entry points stay usable).
    void Terminate();

    const std::wstring& GetLibraryName() const { return m_name; }
    void SetLibraryName(const std::wstring& name) { m_name = name; }
    bool IsLoaded() const { return m_module != nullptr; }

protected:
    // Loads the library named by the binding (once per process) without calling anything in it;
    // 0xC0000BBE (library, system message) when it cannot be loaded.
    void LoadModule(CStatus& status);
    // Looked up at every call; null when missing or nothing is loaded.
    void* Export(const char* name) const;
    // 0xC0000BBF (export, library) raised by the given module.
    CError* MissingExport(const char* module, DWORD line, const char* name) const;
    // Loads the document from the program folder and finds the first child of its root that
    // matches (match gets the child and its name, and may fail); found stays null when none does.
    static CStatus FindDocumentNode(CXMLDocument& document,
                                    const std::function<CStatus(CXMLNode&, const std::wstring&, bool&)>& match,
                                    CXMLNode*& found);
    // Calls the step entry point of that name (a PluginStepFn) with the instance; a missing one
    // sets MissingExport(module, line, name).
    void CallStep(const char* module, DWORD line, const char* name, CStatus& status);
    // Runs the SetProgress entry point through the response, under its lock, into the reply's
    // document; a missing one as for CallStep.
    void CallSetProgress(const char* module, DWORD line, CResponse& response, CStatus& status);

    std::wstring m_name;
    HMODULE m_module = nullptr;
    void* m_instance = nullptr;
};
