// Loading of the search provider: the library, its Initialise entry point and the instance it returns.
#pragma once
#include <string>
#include "core/Status.h"
#include "platform/Module.h"

class CXMLNode;

constexpr DWORD EVT_LIBRARY_LOAD_FAILED = 0xC0000BBE;   // (library, system message)
constexpr DWORD EVT_ENTRY_POINT_MISSING = 0xC0000BBF;   // (entry point, library)

// Default visibility and C linkage for the entry points a plug-in exports.
#ifndef TAVFLOW_PLUGIN_ENTRY
#define TAVFLOW_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))
#endif

// The file a configured plug-in name loads: "X.dll" -> "X.so", a name without extension gets ".so";
// a bare name (no folder) lies in the program folder; '\' separators become '/'.
TAVFLOW_API std::wstring ResolvePluginPath(const std::wstring& name);

class TAVFLOW_API CDBInterface
{
public:
    CDBInterface();
    // Calls the provider's Terminate when it exports one; the library stays loaded.
    virtual ~CDBInterface();
    CDBInterface(const CDBInterface&) = delete;
    CDBInterface& operator=(const CDBInterface&) = delete;

    // Loads the library (0xC0000BBE with the path and the system's text), looks up "Initialise"
    // (0xC0000BBF with "Initialise" and the path) and calls it with the configuration element;
    // its status is the result. The instance is whatever the provider stored, also on failure.
    CStatus LoadDLL(const std::wstring& path, CXMLNode* configuration);

    // Null until a provider's Initialise set it: callers test this for "no search provider".
    void* Instance() const { return m_instance; }
    const std::wstring& LibraryPath() const { return m_path; }
    bool IsLoaded() const { return m_module != nullptr; }

protected:
    // Looked up at every call, never cached; null when missing or nothing is loaded.
    void* Entry(const char* name) const;

    std::wstring m_path;
    HMODULE m_module;
    void* m_instance;
};
