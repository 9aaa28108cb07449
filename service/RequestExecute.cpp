// The work of the job kinds that move and find objects: archive, move, restore and delete,
// listings, searches and object locations. A kind not carried out yet fails cleanly with
// 0xC0000BBC naming the request kind, so every request still gets its Fault. The job list,
// status, cancel, system status, shutdown, file groups and volume sets are in RequestSystem.cpp;
// Echo and Nothing are the request document's own (XMLRequest.cpp).
//
// Helpers the bodies build on (Request.cpp): LoadServerPlugin binds the server plug-in (never
// after ReleasePlugins); the server plug-in's entry points are called with m_pluginLock held;
// GetDirectoryName; WriteJobVariables; RefreshResponse and Cancel on a job that
// CRequestEngine::FindJob returned; the page writers report an exhausted cursor through their
// flag and never call AdvancePipeline themselves (UpdateProgress does, after the response lock).
#include "platform/Format.h"
#include "service/XMLRequest.h"

static const char THIS_MODULE[] = "Request";

CStatus CXMLRequest::NotCarriedOut()
{
    std::wstring type = FormatW(L"%d", RequestType);
    return MESSAGE_ERROR(EVT_UNKNOWN_REQUEST_TYPE, type);
}

CStatus CXMLRequest::ExecuteArchive(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteMove(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteRestore(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteDelete(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteListObjects(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteSearchObjects(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteObjectExists(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteObjectLocation(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::WriteListingPage(CXMLDocument&, bool& exhausted)
{
    exhausted = false;
    return NotCarriedOut();
}

CStatus CXMLRequest::WriteSearchPage(CXMLDocument&, bool& exhausted)
{
    exhausted = false;
    return NotCarriedOut();
}
