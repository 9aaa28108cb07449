// Server plug-ins: the library named by the list item whose ID matches.
#include "service/APIInterface.h"

#include "core/XMLDocument.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "APIInterface";

CAPIInterface::~CAPIInterface()
{
    if (m_module && m_instance)
        Terminate();
}

void CAPIInterface::Load(CStatus& status, const std::wstring& itemName, const std::wstring& id, CRequest* request)
{
    std::string item = Utf8FromWide(itemName);
    CXMLDocument document(item.c_str(), true);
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
        if (name != itemName)
            continue;
        std::wstring itemId;
        status = node->GetParameter("ID", itemId);
        if (!status.IsOK())
            return;
        if (!EqualsNoCase(itemId, id))
            continue;
        if (!m_module)
        {
            std::wstring library;
            status = node->GetParameter("DLL", library);
            if (!status.IsOK())
                return;
            m_name = library;
            CDLLInterface::Load(status, node, request);
        }
        return;
    }
    status = MESSAGE_ERROR(EVT_PLUGIN_NOT_CONFIGURED, itemName.c_str(), id.c_str(), itemName.c_str());
}
