// A server plug-in named by an item of a list document (Haulwick or Protocol items with ID and DLL).
#pragma once
#include <string>
#include "service/DLLInterface.h"

class CAPIInterface : public CDLLInterface
{
public:
    CAPIInterface() = default;
    CAPIInterface(CAPIInterface&&) noexcept = default;
    CAPIInterface& operator=(CAPIInterface&&) noexcept = default;
    // Terminates the instance when a module and an instance are held.
    ~CAPIInterface() override;

    // Loads the list document of `itemName` items ("<itemName>s.xml"); the first item whose "ID"
    // equals `id` without regard to case names the library ("DLL") and is its configuration.
    // 0xC00007D1 (item, ID, item) when no item matches.
    void Load(CStatus& status, const std::wstring& itemName, const std::wstring& id, CRequest* request);
    // Only loads the library the item names (its code registers what it registers as it loads);
    // no instance is made. The same failures as Load.
    static CStatus LoadLibraryOf(const std::wstring& itemName, const std::wstring& id);

private:
    // The item of the list whose ID matches; 0xC00007D1 when none does.
    static CStatus FindItem(CXMLDocument& document, const std::wstring& itemName, const std::wstring& id,
                            CXMLNode*& found);
};
