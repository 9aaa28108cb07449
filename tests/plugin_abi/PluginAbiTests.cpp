// A plug-in loaded at run time calls slots 1 to 19 of a request through a CRequest pointer: each
// call lands on the intended operation with its arguments, also when the service's request class
// adds virtual operations of its own.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/Environment.h"
#include "platform/Module.h"
#include "service/Response.h"
#include "tests/plugin_abi/ProbeReport.h"
#include "tests/support/FakeRequest.h"

namespace
{
// The service's request class adds virtual operations behind the boundary's and overrides some.
class ServiceRequest : public FakeRequest
{
public:
    // These virtuals come after FakeRequest's, so the probe still reaching the right operations
    // shows the boundary's slots keep their places.
    virtual int ExtraOperation() { return 1; }
    virtual std::wstring AnotherExtra() { return L"extra"; }
    // Calls the base so the call is still recorded, then returns a prefixed ID so the test can
    // tell the override ran.
    std::wstring GetJobID() override
    {
        FakeRequest::GetJobID();
        return L"JOB-" + jobID;
    }
    // The base records the call; the ERROR_BUSY returned here in place of the base's result shows
    // that slot 19 reached the override.
    CStatus CommitMetadata(const std::vector<CTransaction::COperation*>& committed) override
    {
        FakeRequest::CommitMetadata(committed);
        return CErrorNumber::OsError("Service", 1, ERROR_BUSY);
    }
};

class PluginAbi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The probe is a separately built module that must sit in the program folder; the test
        // fails, not skips, when it is missing.
        HMODULE module = LoadModule(ProgramFolder() + L"PluginAbiProbe.so");
        ASSERT_NE(nullptr, module) << "PluginAbiProbe.so missing from the program folder";
        callSlots = reinterpret_cast<ProbeCallSlotsFn*>(GetModuleEntry(module, "ProbeCallSlots"));
        requestType = reinterpret_cast<ProbeRequestTypeFn*>(GetModuleEntry(module, "ProbeRequestType"));
        ASSERT_NE(nullptr, callSlots);
        ASSERT_NE(nullptr, requestType);
    }

    // Runs the probe against a request and checks every call and argument.
    void Probe(FakeRequest& request, const std::wstring& expectedJobID, DWORD expectedMetadataCode)
    {
        FakeTransaction transaction(&request);
        auto* operation = new FakeOperation(&transaction);
        CResponse response;
        BYTE out[336] = {};
        HANDLE file = reinterpret_cast<HANDLE>(0x1234);

        // The inputs for slots 1, 3, 5, 7 and 17 are set before the call so their results can be
        // matched. The asset name differs in case from the probe's "ASSET.xml", so isAsset is true
        // only if the comparison ignores case.
        request.jobID = L"7";
        request.assetMetadataFile = L"asset.XML";
        request.archiveRoot = L"\\\\?\\E:\\";
        request.jobVariables = {{L"a", L"1"}};
        request.advancePipelineResult = CErrorNumber::OsError("Fake", 3, ERROR_HANDLE_EOF);
        CResponse* seenReport = nullptr;
        CResponse* seenConnection = nullptr;
        // The callbacks keep the address of the response they get, so the test can check the
        // plug-in passed the same object.
        request.onReportResult = [&](CResponse& r) {
            seenReport = &r;
            return CStatus();
        };
        request.onAddConnectionVariables = [&](CResponse& r) {
            seenConnection = &r;
            return CStatus();
        };
        request.onRedispatchOperation = [](CTransaction::COperation*) { return CStatus(); };
        // Writes a marker byte into the output buffer and the full size into returned, so the test
        // can check that both arrive through the plug-in's pointers.
        request.onArchiveControl = [](HANDLE, DWORD, const void*, DWORD, void* o, DWORD, DWORD* returned) {
            static_cast<BYTE*>(o)[0] = 0x5A;
            *returned = 336;
            return CStatus();
        };

        ProbeReport report;
        callSlots(&request, operation, &response, file, out, &report);

        // There are 20 names for 19 slots because slot 12 is called twice. The ASSERT stops on any
        // mismatch, since calls below is read by position.
        const std::vector<std::string> slots = {
            "GetJobID",         "Fail",                "AdvancePipeline",     "ReportResult",
            "GetJobVariables",  "AddConnectionVariables", "IsAssetMetadataFile", "AddOperation",
            "OperationComplete", "RedispatchOperation", "RemoveOperation",     "OperationStarted",
            "OperationStarted", "OperationStopped",    "HasRunningOperations", "Trace",
            "vaTrace",          "GetArchiveRoot",      "ArchiveControl",      "CommitMetadata"};
        ASSERT_EQ(slots, request.CallNames());
        std::vector<FakeRequest::Call> calls = request.Calls();

        EXPECT_EQ(expectedJobID, report.jobID);                                 // 1
        // Up to slot 11 a call's index is its slot minus one. After the repeated OperationStarted
        // the index equals the slot, as with calls[18] for slot 18.
        EXPECT_EQ(ERROR_NOT_READY, calls[1].status.ErrorCode());               // 2
        EXPECT_STREQ("Probe", calls[1].status.ErrorModule());
        EXPECT_EQ(ERROR_HANDLE_EOF, report.advance.ErrorCode());               // 3
        EXPECT_EQ(&response, seenReport);                                      // 4
        EXPECT_EQ(request.jobVariables, report.variables);                      // 5
        EXPECT_EQ(&response, seenConnection);                                  // 6
        EXPECT_TRUE(report.isAsset);                                           // 7
        EXPECT_EQ(L"ASSET.xml", calls[6].text);
        EXPECT_EQ(operation, calls[7].operation);                              // 8
        // AddOperation's true argument is recorded as the value 1.
        EXPECT_EQ((std::vector<uint64_t>{1}), calls[7].values);
        EXPECT_EQ(operation, calls[8].operation);                              // 9
        EXPECT_EQ(ERROR_DISK_FULL, calls[8].status.ErrorCode());
        EXPECT_EQ(operation, calls[9].operation);                              // 10
        EXPECT_EQ(operation, calls[10].operation);                             // 11
        EXPECT_TRUE(report.running);                                           // 12 to 14
        // Two starts minus one stop leave one running operation.
        EXPECT_EQ(1, request.RunningCount());
        EXPECT_EQ((std::vector<std::wstring>{L"slot 15", L"slot 16"}), request.TraceLines());  // 15, 16
        EXPECT_TRUE(report.root.IsOK());                                       // 17
        EXPECT_EQ(L"\\\\?\\E:\\", report.rootPath);
        EXPECT_TRUE(report.control.IsOK());                                    // 18
        // The seven recorded ArchiveControl arguments are the handle, the code, the input pointer,
        // the input size, the output pointer, the output size and the returned pointer; the last
        // one is not compared.
        ASSERT_EQ(7u, calls[18].values.size());
        EXPECT_EQ((uint64_t)(uintptr_t)file, calls[18].values[0]);
        EXPECT_EQ(0x93054u, calls[18].values[1]);
        // The recorded input pointer is read back as text, which shows the probe's own buffer
        // arrived.
        EXPECT_EQ(std::string("input"), reinterpret_cast<const char*>(calls[18].values[2]));
        EXPECT_EQ(6u, calls[18].values[3]);
        EXPECT_EQ((uint64_t)(uintptr_t)out, calls[18].values[4]);
        EXPECT_EQ(336u, calls[18].values[5]);
        EXPECT_EQ(0x5A, out[0]);
        EXPECT_EQ(336u, report.returned);
        EXPECT_EQ(expectedMetadataCode, report.metadata.ErrorCode());          // 19
        EXPECT_EQ((std::vector<uint64_t>{(uint64_t)(uintptr_t)operation}), calls[19].values);
    }

    ProbeCallSlotsFn* callSlots = nullptr;
    ProbeRequestTypeFn* requestType = nullptr;
};

// With the plain fake, the job ID comes back unchanged and CommitMetadata succeeds with code 0.
TEST_F(PluginAbi, SlotsOneToNineteenReachTheirOperations)
{
    FakeRequest request;
    Probe(request, L"7", 0);
}

TEST_F(PluginAbi, SlotsStayWhenTheServiceRequestAddsVirtualOperations)
{
    // With the subclass, the overrides' results come back through the same slots.
    ServiceRequest request;
    Probe(request, L"JOB-7", ERROR_BUSY);
    EXPECT_EQ(1, request.ExtraOperation());
}

TEST_F(PluginAbi, PluginReadsRequestTypeFromTheObject)
{
    // Each value stored in the object is read back unchanged by the plug-in.
    for (int32_t type : {REQUEST_NONE, REQUEST_ARCHIVE, REQUEST_RESTORE, REQUEST_NOTHING})
    {
        ServiceRequest request;
        request.RequestType = type;
        EXPECT_EQ(type, requestType(&request));
    }
}

// ---- slot 20 + RequestType ----------------------------------------------------------------------------

TEST(RequestInterfaceTypes, EachTypeRunsItsExecuteOperation)
{
    // The table is read as names[type - 1], so it lists the Execute operations in request-type
    // order starting at type 1.
    const char* names[] = {"ExecuteArchive",        "ExecuteMove",           "ExecuteRestore",
                           "ExecuteDelete",         "ExecuteListObjects",    "ExecuteSearchObjects",
                           "ExecuteObjectExists",   "ExecuteObjectLocation", "ExecuteListJobs",
                           "ExecuteListFileGroups", "ExecuteListVolumeSets", "ExecuteGetStatus",
                           "ExecuteCancelJob",      "ExecuteSystemStatus",   "ExecuteShutdown",
                           "ExecuteEcho",           "ExecuteNothing"};
    for (int32_t type = REQUEST_TYPE_FIRST; type <= REQUEST_TYPE_LAST; ++type)
    {
        FakeRequest request;
        request.RequestType = type;
        // The callback sets done to false where the caller started it at true, which proves
        // ExecuteRequestType passes the caller's flag through. Each type must reach exactly one
        // Execute operation, recorded with the type as its only value.
        request.onExecute = [](int32_t, bool* done) {
            *done = false;
            return CStatus();
        };
        bool done = true;
        EXPECT_TRUE(request.ExecuteRequestType(&done).IsOK());
        EXPECT_FALSE(done);
        ASSERT_EQ((std::vector<std::string>{names[type - 1]}), request.CallNames()) << type;
        EXPECT_EQ((std::vector<uint64_t>{(uint64_t)type}), request.Calls()[0].values);
    }
}

TEST(RequestInterfaceTypes, TypeOutsideTheTableFails)
{
    // 0, -1 and 18, which is one past the 17 names above, lie outside the table. Each one fails
    // with EVT_UNKNOWN_REQUEST_TYPE from module "Request", gives the type as its first parameter
    // text, and dispatches nothing.
    for (int32_t type : {0, 18, -1})
    {
        FakeRequest request;
        request.RequestType = type;
        bool done = false;
        CStatus status = request.ExecuteRequestType(&done);
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(EVT_UNKNOWN_REQUEST_TYPE, status.ErrorEvent());
        EXPECT_STREQ("Request", status.ErrorModule());
        ASSERT_GE(status.Error()->ParamCount(), 1u);
        EXPECT_EQ(std::to_wstring(type), status.Error()->Param(0));
        EXPECT_TRUE(request.Calls().empty());
    }
}
}  // namespace
