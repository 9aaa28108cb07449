// Plug-in libraries: one load per path per process, entry points looked up at every call.
#include "service/DLLInterface.h"

#include <cstring>
#include "core/DBInterface.h"
#include "core/XMLDocument.h"
#include "platform/Environment.h"
#include "platform/WinError.h"
#include "service/Response.h"

// Module name passed to MissingExport when Load finds no Initialise export.
static const char THIS_MODULE[] = "DLLInterface";

namespace {

// The string routine's "result out of range".
constexpr DWORD kPathTooLong = 34;

// Widens each byte to one wide character without any code-page conversion, which keeps ASCII
// export names such as "Initialise" readable in the error message.
std::wstring WideName(const char* name)
{
    return std::wstring(name, name + std::strlen(name));
}

}  // namespace

// ---- CDLLFinder --------------------------------------------------------------------------------

CDLLFinder& CDLLFinder::Instance()
{
    // Built on first call; the language runs this initialisation once even when threads race to
    // it.
    static CDLLFinder finder;
    return finder;
}

CDLLFinder::~CDLLFinder() = default;

HMODULE CDLLFinder::Find(const std::wstring& path)
{
    // The lock is held across the load itself, so two threads asking for one path load it once and
    // share one map entry.
    CAutoLock lock(m_lock);
    auto it = m_modules.find(path);
    if (it != m_modules.end())
        return it->second;
    HMODULE module = LoadModule(path);
    // A failed load is not recorded, so the next Find of that path tries to load it again.
    if (module)
        m_modules.emplace(path, module);
    return module;
}

size_t CDLLFinder::LoadedCount()
{
    CAutoLock lock(m_lock);
    return m_modules.size();
}

// ---- CDLLInterface -------------------------------------------------------------------------------

CDLLInterface::~CDLLInterface() = default;

CDLLInterface::CDLLInterface(CDLLInterface&& other) noexcept
    : m_name(std::move(other.m_name)), m_module(other.m_module), m_instance(other.m_instance)
{
    other.m_module = nullptr;
    other.m_instance = nullptr;
}

CDLLInterface& CDLLInterface::operator=(CDLLInterface&& other) noexcept
{
    // Without this check a self-move would terminate the instance and then null out its own
    // module.
    if (this != &other)
    {
        // An instance this binding still holds would otherwise never be terminated.
        if (m_module && m_instance)
            Terminate();
        m_name = std::move(other.m_name);
        m_module = other.m_module;
        m_instance = other.m_instance;
        other.m_module = nullptr;
        other.m_instance = nullptr;
    }
    return *this;
}

void CDLLInterface::Load(CStatus& status, CXMLNode* configuration, CRequest* request)
{
    // A held module ends Load even when its instance is null, so Initialise runs at most once per
    // held module.
    if (m_module)
        return;
    LoadModule(status);
    if (!m_module)
        return;
    auto* initialise = reinterpret_cast<PluginInitialiseFn*>(Export("Initialise"));
    if (!initialise)
    {
        status = MissingExport(THIS_MODULE, __LINE__, "Initialise");
        return;
    }
    // The plug-in stores its instance even when it reports a failure; Terminate still runs for it.
    initialise(configuration, request, status, &m_instance);
}

void CDLLInterface::LoadModule(CStatus& status)
{
    if (m_module)
        return;
    std::wstring path = ResolvePluginPath(m_name);
    // A resolved path of MAX_PATH characters or more fails with kPathTooLong before any load is
    // tried.
    if (path.size() >= MAX_PATH)
    {
        status = OS_ERROR(kPathTooLong);
        return;
    }
    HMODULE module = CDLLFinder::Instance().Find(path);
    if (!module)
    {
        // Read straight after Find, before any other call can replace the last error of the failed
        // load.
        DWORD code = GetLastError();
        std::wstring text = CleanMessageText(SystemErrorText(code));
        if (text.empty())
            text = CleanMessageText(LastModuleErrorText());
        // The plug-in is there but a library it needs is not: name that library.
        std::wstring missing = LastMissingDependency();
        // With ERROR_MOD_NOT_FOUND and a missing dependency named base.dll, the message text gains
        // " (base.dll)" at its end.
        if (code == ERROR_MOD_NOT_FOUND && !missing.empty())
            text += L" (" + missing + L")";
        status = MESSAGE_ERROR(EVT_PLUGIN_LOAD_FAILED, m_name.c_str(), text.c_str());
        return;
    }
    // Set only on success, so after a failure IsLoaded stays false and a later Load tries the path
    // again.
    m_module = module;
}

bool CDLLInterface::HasExport(const char* name) const
{
    return Export(name) != nullptr;
}

void CDLLInterface::Terminate()
{
    if (!m_instance)
        return;
    // Without a Terminate export the instance is kept, so GetInstance still returns it and steps
    // still receive it.
    if (auto* terminate = reinterpret_cast<PluginTerminateFn*>(Export("Terminate")))
    {
        terminate(m_instance);
        m_instance = nullptr;
    }
}

void* CDLLInterface::Export(const char* name) const
{
    // Nothing is cached, so each call looks the name up in the module again.
    return m_module ? GetModuleEntry(m_module, name) : nullptr;
}

CError* CDLLInterface::MissingExport(const char* module, DWORD line, const char* name) const
{
    std::wstring wide = WideName(name);
    return CErrorGenMessage(module, line)(EVT_PLUGIN_EXPORT_MISSING, wide.c_str(), m_name.c_str());
}

void CDLLInterface::CallStep(const char* module, DWORD line, const char* name, CStatus& status)
{
    if (auto* entry = reinterpret_cast<PluginStepFn*>(Export(name)))
        entry(m_instance, status);
    else
        status = MissingExport(module, line, name);
}

void CDLLInterface::CallSetProgress(const char* module, DWORD line, CResponse& response, CStatus& status)
{
    // The entry point is handed to the response, which makes the call itself.
    if (auto* entry = reinterpret_cast<PluginSetProgressFn*>(Export("SetProgress")))
        response.CallProgress(entry, m_instance, status);
    else
        status = MissingExport(module, line, "SetProgress");
}

CStatus CDLLInterface::FindDocumentNode(CXMLDocument& document,
                                        const std::function<CStatus(CXMLNode&, const std::wstring&, bool&)>& match,
                                        CXMLNode*& found)
{
    // Cleared first, so a failure or the absence of any match leaves found null.
    found = nullptr;
    CStatus status = document.LoadFile();
    DWORD count = 0;
    // A load failure leaves count at 0, so the loop is skipped and the load status is returned.
    if (status.IsOK())
        status = document.CountNodes(count);
    // Each step runs only while status is OK; the first failure ends the loop and is what the
    // caller gets.
    for (DWORD i = 0; status.IsOK() && i < count; ++i)
    {
        CXMLNode* node = nullptr;
        std::wstring name;
        bool matched = false;
        status = document.EnumerateNode(i, node);
        if (status.IsOK())
            status = node->GetName(name);
        if (status.IsOK())
            status = match(*node, name, matched);
        if (status.IsOK() && matched)
            found = node;
        // Stops at the first match, so later children that would also match are never examined.
        if (found)
            break;
    }
    return status;
}
