// Server plug-ins: the library named by the list item whose ID matches.
#include "service/APIInterface.h"

#include "core/XMLDocument.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "APIInterface";

// FindDocumentNode calls the predicate for each node it visits. Nodes with another name are passed
// over with an OK status. For a node named exactly itemName, the status of reading its ID is
// handed back, and matched is set only when that read worked and the ID equals id ignoring case,
// so "abc" matches "ABC".
CStatus CAPIInterface::FindItem(CXMLDocument& document, const std::wstring& itemName, const std::wstring& id,
                                CXMLNode*& found)
{
    CStatus status = FindDocumentNode(
        document,
        [&](CXMLNode& node, const std::wstring& name, bool& matched) {
            if (name != itemName)
                return CStatus();
            std::wstring itemId;
            CStatus read = node.GetParameter("ID", itemId);
            matched = read.IsOK() && EqualsNoCase(itemId, id);
            return read;
        },
        found);
    // A walk that succeeded without a match becomes the not-configured error, whose arguments are
    // the item name, the ID and the item name again.
    if (status.IsOK() && !found)
        status = MESSAGE_ERROR(EVT_PLUGIN_NOT_CONFIGURED, itemName.c_str(), id.c_str(), itemName.c_str());
    return status;
}

CAPIInterface::~CAPIInterface()
{
    // Terminate runs only when both a loaded module and an instance are held.
    if (m_module && m_instance)
        Terminate();
}

void CAPIInterface::Load(CStatus& status, const std::wstring& itemName, const std::wstring& id, CRequest* request)
{
    std::string item = Utf8FromWide(itemName);
    CXMLDocument document(item.c_str(), true);
    CXMLNode* found = nullptr;
    status = FindItem(document, itemName, id, found);
    if (!status.IsOK())
        return;
    // The item is looked up even when a module is already held, so an unknown ID still fails; a
    // module already held is never replaced.
    if (m_module)
        return;
    std::wstring library;
    status = found->GetParameter("DLL", library);
    if (!status.IsOK())
        return;
    // m_name is set before the base Load so that it works on the library this item names, with the
    // item as its configuration.
    m_name = library;
    CDLLInterface::Load(status, found, request);
}

CStatus CAPIInterface::LoadLibraryOf(const std::wstring& itemName, const std::wstring& id)
{
    std::string item = Utf8FromWide(itemName);
    CXMLDocument document(item.c_str(), true);
    CXMLNode* found = nullptr;
    CStatus status = FindItem(document, itemName, id, found);
    if (!status.IsOK())
        return status;
    std::wstring library;
    status = found->GetParameter("DLL", library);
    if (!status.IsOK())
        return status;
    // A throwaway binding: only LoadModule runs on it, and only its status is returned.
    CAPIInterface binding;
    binding.m_name = library;
    CStatus loaded;
    binding.LoadModule(loaded);
    return loaded;
}
