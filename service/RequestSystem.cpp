// The work of the kinds that report on the system: the job list, status queries, cancels,
// system status, shutdown, and file-group and volume-set listings. A kind not carried out yet
// fails cleanly with 0xC0000BBC naming the request kind (NotCarriedOut, RequestExecute.cpp).
#include "service/XMLRequest.h"

static const char THIS_MODULE[] = "Request";

CStatus CXMLRequest::ExecuteListJobs(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteListFileGroups(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteListVolumeSets(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteGetStatus(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteCancelJob(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteSystemStatus(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::ExecuteShutdown(bool*)
{
    return NotCarriedOut();
}

CStatus CXMLRequest::WriteJobListPage(CXMLDocument&, bool& exhausted)
{
    exhausted = false;
    return NotCarriedOut();
}
