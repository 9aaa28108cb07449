// Add-in entry points.
#include "service/AddInDLL.h"

static const char THIS_MODULE[] = "AddInDLL";

CWFAddInAPI::~CWFAddInAPI() = default;

void CWFAddInAPI::ParseXMLRequest(CXMLNode* request, CStatus& status)
{
    // The export is looked up on every call. When it is found, it gets this binding's instance and
    // reports into status; when it is missing, the entry is not called.
    if (auto* entry = reinterpret_cast<PluginParseXMLRequestFn*>(Export("ParseXMLRequest")))
        entry(m_instance, request, status);
    else
        status = MissingExport(THIS_MODULE, __LINE__, "ParseXMLRequest");
}

void CWFAddInAPI::GetSequence(int32_t* sequence, CStatus& status)
{
    if (auto* entry = reinterpret_cast<PluginGetSequenceFn*>(Export("GetSequence")))
        entry(m_instance, sequence, status);
    else
        status = MissingExport(THIS_MODULE, __LINE__, "GetSequence");
}

void CWFAddInAPI::PreProcess(bool* done, CStatus& status)
{
    if (auto* entry = reinterpret_cast<PluginPreProcessFn*>(Export("PreProcess")))
        entry(m_instance, done, status);
    else
        status = MissingExport(THIS_MODULE, __LINE__, "PreProcess");
}

void CWFAddInAPI::Cleanup(CStatus& status)
{
    // Cleanup and SetProgress go through base helpers, which are handed the module name and line
    // just as MissingExport is above.
    CallStep(THIS_MODULE, __LINE__, "Cleanup", status);
}

void CWFAddInAPI::SetProgress(CResponse& response, CStatus& status)
{
    CallSetProgress(THIS_MODULE, __LINE__, response, status);
}
