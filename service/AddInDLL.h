// The add-in entry points, one forwarder each.
#pragma once
#include <cstdint>
#include "service/AddInInterface.h"

class CResponse;

class CWFAddInAPI : public CAddInInterface
{
public:
    CWFAddInAPI() = default;
    CWFAddInAPI(CWFAddInAPI&&) noexcept = default;
    CWFAddInAPI& operator=(CWFAddInAPI&&) noexcept = default;
    ~CWFAddInAPI() override;

    // Each looks its export up now; a missing one sets 0xC0000BBF (export, library) and is skipped.
    void ParseXMLRequest(CXMLNode* request, CStatus& status);
    void GetSequence(int32_t* sequence, CStatus& status);
    void PreProcess(bool* done, CStatus& status);
    void Cleanup(CStatus& status);
    // SetProgress runs through the response, under its lock, into the reply's document.
    void SetProgress(CResponse& response, CStatus& status);
};
