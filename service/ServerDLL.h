// The server plug-in entry points, one forwarder each.
#pragma once
#include "service/APIInterface.h"

class CResponse;

class CWFServerAPI : public CAPIInterface
{
public:
    CWFServerAPI() = default;
    CWFServerAPI(CWFServerAPI&&) noexcept = default;
    CWFServerAPI& operator=(CWFServerAPI&&) noexcept = default;
    ~CWFServerAPI() override;

    // Each looks its export up now; a missing one sets 0xC0000BBF (export, library) and is skipped.
    void PreProcessArchive(CStatus& status);
    void PreProcessMove(CStatus& status);
    void PreProcessRestore(CStatus& status);
    // SetProgress runs through the response, under its lock, into the reply's document.
    void SetProgress(CResponse& response, CStatus& status);
};
