// Add-ins: the library named after the provider, configured by its own document.
#include "service/AddInInterface.h"

#include "core/XMLDocument.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "AddInInterface";

CAddInInterface::~CAddInInterface()
{
    if (m_module && m_instance)
        Terminate();
}

void CAddInInterface::Load(CStatus& status, const std::wstring& provider, CRequest* request)
{
    // An add-in already loaded is left as it is, and status is not touched.
    if (m_module)
        return;
    std::string root = Utf8FromWide(provider);
    CXMLDocument document(root.c_str());
    CXMLNode* initialise = nullptr;
    status = FindDocumentNode(
        document,
        [](CXMLNode&, const std::wstring& name, bool& matched) {
            // The match is exact and case-sensitive on the name alone, and the predicate never
            // fails, so after an OK walk a null node means no Initialise element.
            matched = name == L"Initialise";
            return CStatus();
        },
        initialise);
    if (!status.IsOK())
        return;
    if (!initialise)
    {
        status = MESSAGE_ERROR(EVT_PLUGIN_NOT_CONFIGURED, provider.c_str(), L"Initialise", provider.c_str());
        return;
    }
    // m_name is set only once the document has an Initialise element.
    m_name = provider;
    CDLLInterface::Load(status, initialise, request);
}

void CAddInInterface::ServiceStarted(CStatus& status, const std::wstring& provider)
{
    // A throwaway binding: only LoadModule runs on it.
    CAddInInterface binding;
    binding.m_name = provider;
    binding.LoadModule(status);
    // A library that could not be loaded ends the call with LoadModule's status. A library with no
    // ServiceStarted export is not an error.
    if (!binding.m_module)
        return;
    if (auto* started = reinterpret_cast<PluginServiceStartedFn*>(binding.Export("ServiceStarted")))
        started(status);
}
