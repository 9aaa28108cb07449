// An add-in named by an AddInProvider element, configured by the Initialise element of its own document.
#pragma once
#include <string>
#include "service/DLLInterface.h"

class CAddInInterface : public CDLLInterface
{
public:
    CAddInInterface() = default;
    CAddInInterface(CAddInInterface&&) noexcept = default;
    CAddInInterface& operator=(CAddInInterface&&) noexcept = default;
    // Terminates the instance when a module and an instance are held.
    ~CAddInInterface() override;

    // Loads the document "<provider>.xml" from the program folder; its first child named exactly
    // "Initialise" configures the library "<provider>" (0xC00007D1 when there is none).
    void Load(CStatus& status, const std::wstring& provider, CRequest* request);

    // After the service's start: loads the library "<provider>" and calls its ServiceStarted
    // when it exports one (0xC0000BBE when the library cannot be loaded).
    static void ServiceStarted(CStatus& status, const std::wstring& provider);
};
