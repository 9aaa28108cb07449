// What the probe plug-in reads back from a request, shared by the probe and its test.
#pragma once
#include <string>
#include "core/Request.h"

// What the probe read back from the request.
struct ProbeReport
{
    std::wstring jobID;
    CStatus advance;
    CStatus report;
    VARIABLE_MAP variables;
    CStatus connection;
    bool isAsset = false;
    CStatus added;
    CStatus completed;
    CStatus redispatched;
    CStatus removed;
    bool running = false;
    CStatus root;
    std::wstring rootPath;
    CStatus control;
    DWORD returned = 0;
    CStatus metadata;
};

typedef int32_t ProbeRequestTypeFn(CRequest* request);
typedef void ProbeCallSlotsFn(CRequest* request, CTransaction::COperation* operation, CResponse* response,
                              HANDLE file, void* out, ProbeReport* report);
