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
    if (m_module)
        return;
    std::string root = Utf8FromWide(provider);
    CXMLDocument document(root.c_str());
    status = document.LoadFile();
    if (!status.IsOK())
        return;
    DWORD count = 0;
    status = document.CountNodes(count);
    if (!status.IsOK())
        return;
    for (DWORD i = 0; i < count; ++i)
    {
        CXMLNode* node = nullptr;
        std::wstring name;
        status = document.EnumerateNode(i, node);
        if (status.IsOK())
            status = node->GetName(name);
        if (!status.IsOK())
            return;
        if (name == L"Initialise")
        {
            m_name = provider;
            CDLLInterface::Load(status, node, request);
            return;
        }
    }
    status = MESSAGE_ERROR(EVT_PLUGIN_NOT_CONFIGURED, provider.c_str(), L"Initialise", provider.c_str());
}
