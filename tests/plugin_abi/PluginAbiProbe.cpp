// A plug-in built on its own against the request header: it reaches the request only through
// the virtual operations a plug-in may call (slots 1 to 19) and the RequestType member.
#include <cstdarg>
#include "tests/plugin_abi/ProbeReport.h"

// Exports each probe with C linkage and default visibility so the test can find it by its plain
// name in the loaded module.
#define PROBE_ENTRY extern "C" __attribute__((visibility("default")))

// Builds a real va_list from its own arguments so that slot 16, vaTrace, is called as a plug-in
// would call it.
static void TraceThrough(CRequest* request, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    request->vaTrace(format, args);
    va_end(args);
}

// Reads the member straight from the object, so the result shows whether its offset agrees between
// the plug-in and the service.
PROBE_ENTRY int32_t ProbeRequestType(CRequest* request)
{
    return request->RequestType;
}

// Calls slots 1 to 19 in order, with arguments the test recognises.
PROBE_ENTRY void ProbeCallSlots(CRequest* request, CTransaction::COperation* operation, CResponse* response,
                                HANDLE file, void* out, ProbeReport* report)
{
    // Each result is copied into the report so the test can compare it with what the fake request
    // was set to return.
    report->jobID = request->GetJobID();                                             // 1
    request->Fail(CErrorNumber::OsError("Probe", 2, ERROR_NOT_READY));               // 2
    report->advance = request->AdvancePipeline();                                    // 3
    report->report = request->ReportResult(*response);                               // 4
    report->variables = request->GetJobVariables();                                  // 5
    report->connection = request->AddConnectionVariables(*response);                 // 6
    report->isAsset = request->IsAssetMetadataFile(L"ASSET.xml");                   // 7
    report->added = request->AddOperation(true, operation);                          // 8
    CStatus result = CErrorNumber::OsError("Probe", 9, ERROR_DISK_FULL);
    report->completed = request->OperationComplete(operation, &result);              // 9
    report->redispatched = request->RedispatchOperation(operation);                  // 10
    report->removed = request->RemoveOperation(operation);                           // 11
    request->OperationStarted();                                                     // 12
    // Two starts and one stop leave one operation running, which slot 14 then reports.
    request->OperationStarted();
    request->OperationStopped();                                                     // 13
    report->running = request->HasRunningOperations();                               // 14
    request->Trace(L"%s %d", L"slot", 15);                                           // 15
    TraceThrough(request, L"%s %d", L"slot", 16);                                    // 16
    report->root = request->GetArchiveRoot(report->rootPath);                        // 17
    // sizeof input is 6, counting the terminating NUL.
    static const char input[] = "input";
    report->control = request->ArchiveControl(file, 0x93054, input, sizeof input, out, 336,
                                              &report->returned);                    // 18
    report->metadata = request->CommitMetadata({operation});                         // 19
}
