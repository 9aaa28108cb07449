// Server plug-in entry points.
#include "service/ServerDLL.h"

#include "service/Response.h"

static const char THIS_MODULE[] = "ServerDLL";

CWFServerAPI::~CWFServerAPI() = default;

void CWFServerAPI::PreProcessArchive(CStatus& status)
{
    if (auto* entry = reinterpret_cast<PluginStepFn*>(Export("PreProcessArchive")))
        entry(m_instance, status);
    else
        status = MissingExport(THIS_MODULE, __LINE__, "PreProcessArchive");
}

void CWFServerAPI::PreProcessMove(CStatus& status)
{
    if (auto* entry = reinterpret_cast<PluginStepFn*>(Export("PreProcessMove")))
        entry(m_instance, status);
    else
        status = MissingExport(THIS_MODULE, __LINE__, "PreProcessMove");
}

void CWFServerAPI::PreProcessRestore(CStatus& status)
{
    if (auto* entry = reinterpret_cast<PluginStepFn*>(Export("PreProcessRestore")))
        entry(m_instance, status);
    else
        status = MissingExport(THIS_MODULE, __LINE__, "PreProcessRestore");
}

void CWFServerAPI::SetProgress(CResponse& response, CStatus& status)
{
    if (auto* entry = reinterpret_cast<PluginSetProgressFn*>(Export("SetProgress")))
        response.CallProgress(entry, m_instance, status);
    else
        status = MissingExport(THIS_MODULE, __LINE__, "SetProgress");
}
