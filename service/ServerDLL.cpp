// Server plug-in entry points.
#include "service/ServerDLL.h"

// Forwards each server plug-in entry point to the inherited CallStep, or to CallSetProgress for
// SetProgress, passing this module's name and the calling line, plus the export's name for the
// steps or the response for SetProgress.
static const char THIS_MODULE[] = "ServerDLL";

CWFServerAPI::~CWFServerAPI() = default;

void CWFServerAPI::PreProcessArchive(CStatus& status)
{
    CallStep(THIS_MODULE, __LINE__, "PreProcessArchive", status);
}

void CWFServerAPI::PreProcessMove(CStatus& status)
{
    CallStep(THIS_MODULE, __LINE__, "PreProcessMove", status);
}

void CWFServerAPI::PreProcessRestore(CStatus& status)
{
    CallStep(THIS_MODULE, __LINE__, "PreProcessRestore", status);
}

void CWFServerAPI::SetProgress(CResponse& response, CStatus& status)
{
    CallSetProgress(THIS_MODULE, __LINE__, response, status);
}
