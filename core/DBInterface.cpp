// Loading of the search provider.
#include "core/DBInterface.h"

#include "core/SearchDLL.h"
#include "platform/Environment.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/WinError.h"

static const char THIS_MODULE[] = "DBInterface";

namespace {

bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail)
{
    // The size check comes first so that the tail view starts inside the text; with a tail longer
    // than the text the answer is false without any comparison.
    return text.size() >= tail.size() && EqualsNoCase(std::wstring_view(text).substr(text.size() - tail.size()), tail);
}

}  // namespace

std::wstring ResolvePluginPath(const std::wstring& name)
{
    if (name.empty())
        return name;
    std::wstring path = name;
    // A drive path goes through the drive mapping; everything else only changes separators.
    if (path.size() >= 2 && path[1] == L':')
    {
        std::string posix;
        // When the drive mapping gives no POSIX path, the name keeps its drive form and only has
        // its separators changed below.
        if (PosixPathFromWindows(path, posix))
            path = WideFromUtf8(posix);
    }
    for (wchar_t& c : path)
        if (c == L'\\')
            c = L'/';
    // Only the last component decides the extension, so a dot in a folder name does not count. For
    // example, "lib\\Search.DLL" becomes "lib/Search.DLL", its leaf ends in ".dll" in any case and
    // the path becomes "lib/Search.so", while "search" becomes "search.so".
    size_t slash = path.rfind(L'/');
    std::wstring leaf = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (EndsWithNoCase(leaf, L".dll"))
        path.replace(path.size() - 4, 4, L".so");
    else if (leaf.find(L'.') == std::wstring::npos)
        path += L".so";
    // The path is never empty here because an empty name returned early. Any path not starting
    // with '/' is joined directly onto ProgramFolder().
    if (path[0] != L'/')
        path = ProgramFolder() + path;
    return path;
}

CDBInterface::CDBInterface() : m_module(nullptr), m_instance(nullptr) {}

CDBInterface::~CDBInterface()
{
    // Terminate is only looked for when a provider both loaded and stored an instance. When it
    // does not export one, m_instance keeps its value.
    if (m_module && m_instance)
    {
        if (auto* terminate = reinterpret_cast<SearchTerminateFn*>(GetModuleEntry(m_module, "Terminate")))
        {
            terminate(m_instance);
            m_instance = nullptr;
        }
    }
}

void* CDBInterface::Entry(const char* name) const
{
    if (!m_module)
        return nullptr;
    return GetModuleEntry(m_module, name);
}

CStatus CDBInterface::LoadDLL(const std::wstring& path, CXMLNode* configuration)
{
    HMODULE module = LoadModule(ResolvePluginPath(path));
    if (!module)
    {
        // The error code is read before any other call can replace it. When the system has no text
        // for it, the module loader's own text is used instead.
        DWORD code = GetLastError();
        std::wstring text = CleanMessageText(SystemErrorText(code));
        if (text.empty())
            text = CleanMessageText(LastModuleErrorText());
        return MESSAGE_ERROR(EVT_LIBRARY_LOAD_FAILED, path.c_str(), text.c_str());
    }
    // Path and module are kept before the entry point is looked up, so IsLoaded is true even when
    // Initialise is missing and the library stays loaded.
    m_path = path;
    m_module = module;
    auto* initialise = reinterpret_cast<SearchInitialiseFn*>(GetModuleEntry(module, "Initialise"));
    if (!initialise)
        return MESSAGE_ERROR(EVT_ENTRY_POINT_MISSING, L"Initialise", m_path.c_str());
    CStatus status;
    // The provider reports through the status it is given and stores its instance through the
    // pointer. Whatever it left in either is returned as is.
    initialise(configuration, status, &m_instance);
    return status;
}
