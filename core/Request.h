// CRequest as code outside the request sees it: the engine, the core library's transactions, the
// transfer clients, the server plug-ins and the add-ins all act on a request through this class.
//
// The order of the virtual operations below is the boundary between deliverables: a library
// built against this header calls them by their position in the table of virtual functions.
// Slots 0 to 20 never move; new virtual operations are only ever added after the last one.
// Libraries outside the service program call slots 1 to 19 only.
//
// Add-in stages, as an add-in sees them: an add-in instance whose GetSequence answered a
// non-zero number is a stage of the request (0: no stage). Negative stages run before the
// request's own work, in ascending order, each after the previous one's transaction has
// committed; positive stages run after the request's own work has committed, and only the
// lowest positive stage ever runs. A stage runs when its PreProcess is called: it registers its
// operations with AddOperation and leaves done false, or sets done when it has nothing pending
// (a negative stage that reports done ends the request without its own work). PreProcess and
// SetProgress of one stage never run at the same time. Cleanup is called for every stage that
// ran, when the request ends. Operations registered by a stage are committed once the
// PreProcess that registered them has returned (CTransaction::Seal) and every one has completed.
#pragma once
#include <cstdarg>
#include <list>
#include <map>
#include <string>
#include <vector>
#include "core/FileObject.h"
#include "core/Status.h"
#include "core/Transaction.h"
#include "platform/Files.h"
#include "platform/WinTypes.h"

// Request and job variables: name -> value, unique names, ascending by name.
typedef std::map<std::wstring, std::wstring> VARIABLE_MAP;

// The reply of a request; the service implements it (service/Response.h).
class CResponse;

// Values of CRequest::RequestType: the request element the parser recognised (0 until then).
enum : int32_t
{
    REQUEST_NONE = 0,
    REQUEST_ARCHIVE = 1,
    REQUEST_MOVE = 2,
    REQUEST_RESTORE = 3,
    REQUEST_DELETE = 4,
    REQUEST_LIST_OBJECTS = 5,
    REQUEST_SEARCH_OBJECTS = 6,
    REQUEST_OBJECT_EXISTS = 7,
    REQUEST_OBJECT_LOCATION = 8,
    REQUEST_LIST_JOBS = 9,
    REQUEST_LIST_FILE_GROUPS = 10,
    REQUEST_LIST_VOLUME_SETS = 11,
    REQUEST_GET_STATUS = 12,
    REQUEST_CANCEL_JOB = 13,
    REQUEST_SYSTEM_STATUS = 14,
    REQUEST_SHUTDOWN = 15,
    REQUEST_ECHO = 16,
    REQUEST_NOTHING = 17,
    REQUEST_TYPE_FIRST = REQUEST_ARCHIVE,
    REQUEST_TYPE_LAST = REQUEST_NOTHING,
};

// A request element the request has no work for (the type as "%d").
constexpr DWORD EVT_UNKNOWN_REQUEST_TYPE = 0xC0000BBC;

class CRequest
{
public:
    CRequest() = default;
    CRequest(const CRequest&) = delete;
    CRequest& operator=(const CRequest&) = delete;

    // Slot 0.
    virtual ~CRequest() = default;
    // Slot 1: the JobID once one is assigned, else empty.
    virtual std::wstring GetJobID() = 0;
    // Slot 2: ends the request as failed.
    virtual void Fail(CStatus status) = 0;
    // Slot 3: the next step of the pipeline after a transaction of the request committed.
    virtual CStatus AdvancePipeline() = 0;
    // Slot 4: sends a reply on the request's connection.
    virtual CStatus ReportResult(CResponse& response) = 0;
    // Slot 5: a copy of the job variables.
    virtual VARIABLE_MAP GetJobVariables() = 0;
    // Slot 6: writes the addresses of the request's connection into the reply.
    virtual CStatus AddConnectionVariables(CResponse& response) = 0;
    // Slot 7: the name equals the engine's AssetMetadataFile setting, without regard to case.
    virtual bool IsAssetMetadataFile(const std::wstring& name) = 0;
    // Slot 8: registers an operation; listedLast puts it behind those added without the flag.
    virtual CStatus AddOperation(bool listedLast, CTransaction::COperation* operation) = 0;
    // Slot 9: a transfer ended (called on the transfer's thread): queues the operation for its
    // completion work on an engine thread; an error result marks the request failed.
    virtual CStatus OperationComplete(CTransaction::COperation* operation, const CStatus* result) = 0;
    // Slot 10: moves the operation to its next step (unregister, Redispatch, register again).
    virtual CStatus RedispatchOperation(CTransaction::COperation* operation) = 0;
    // Slot 11: unregisters an operation; one the request does not hold is no error.
    virtual CStatus RemoveOperation(CTransaction::COperation* operation) = 0;
    // Slots 12 and 13: the running-operation count, changed atomically.
    virtual void OperationStarted() = 0;
    virtual void OperationStopped() = 0;
    // Slot 14.
    virtual bool HasRunningOperations() = 0;
    // Slots 15 and 16: one line into the engine's trace file.
    virtual void Trace(const wchar_t* format, ...) = 0;
    virtual void vaTrace(const wchar_t* format, va_list args) = 0;
    // Slot 17: the engine's archive root ("\\?\X:\").
    virtual CStatus GetArchiveRoot(std::wstring& root) = 0;
    // Slot 18: an archive control code through the engine (the archive service for
    // 0x93000..0x9319F, else the archive root's device-control call).
    virtual CStatus ArchiveControl(HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                   DWORD outLength, DWORD* returned) = 0;
    // Slot 19: the catalogue update between PrepareToCommit and Commit, with the operations of
    // the transaction that commits (their files are in place under their final names).
    virtual CStatus CommitMetadata(const std::vector<CTransaction::COperation*>& committed) = 0;
    // Slot 20: the job has ended (follow-up requests are sent here).
    virtual CStatus OnJobComplete() = 0;
    // Slots 21 to 37: the work of each request type, in RequestType order. done true: nothing
    // is pending and the request can finish at once.
    virtual CStatus ExecuteArchive(bool* done) = 0;
    virtual CStatus ExecuteMove(bool* done) = 0;
    virtual CStatus ExecuteRestore(bool* done) = 0;
    virtual CStatus ExecuteDelete(bool* done) = 0;
    virtual CStatus ExecuteListObjects(bool* done) = 0;
    virtual CStatus ExecuteSearchObjects(bool* done) = 0;
    virtual CStatus ExecuteObjectExists(bool* done) = 0;
    virtual CStatus ExecuteObjectLocation(bool* done) = 0;
    virtual CStatus ExecuteListJobs(bool* done) = 0;
    virtual CStatus ExecuteListFileGroups(bool* done) = 0;
    virtual CStatus ExecuteListVolumeSets(bool* done) = 0;
    virtual CStatus ExecuteGetStatus(bool* done) = 0;
    virtual CStatus ExecuteCancelJob(bool* done) = 0;
    virtual CStatus ExecuteSystemStatus(bool* done) = 0;
    virtual CStatus ExecuteShutdown(bool* done) = 0;
    virtual CStatus ExecuteEcho(bool* done) = 0;
    virtual CStatus ExecuteNothing(bool* done) = 0;

    // The execute operation of RequestType; a type outside 1..17 fails with 0xC0000BBC.
    CStatus ExecuteRequestType(bool* done)
    {
        switch (RequestType)
        {
        case REQUEST_ARCHIVE: return ExecuteArchive(done);
        case REQUEST_MOVE: return ExecuteMove(done);
        case REQUEST_RESTORE: return ExecuteRestore(done);
        case REQUEST_DELETE: return ExecuteDelete(done);
        case REQUEST_LIST_OBJECTS: return ExecuteListObjects(done);
        case REQUEST_SEARCH_OBJECTS: return ExecuteSearchObjects(done);
        case REQUEST_OBJECT_EXISTS: return ExecuteObjectExists(done);
        case REQUEST_OBJECT_LOCATION: return ExecuteObjectLocation(done);
        case REQUEST_LIST_JOBS: return ExecuteListJobs(done);
        case REQUEST_LIST_FILE_GROUPS: return ExecuteListFileGroups(done);
        case REQUEST_LIST_VOLUME_SETS: return ExecuteListVolumeSets(done);
        case REQUEST_GET_STATUS: return ExecuteGetStatus(done);
        case REQUEST_CANCEL_JOB: return ExecuteCancelJob(done);
        case REQUEST_SYSTEM_STATUS: return ExecuteSystemStatus(done);
        case REQUEST_SHUTDOWN: return ExecuteShutdown(done);
        case REQUEST_ECHO: return ExecuteEcho(done);
        case REQUEST_NOTHING: return ExecuteNothing(done);
        default:
        {
            std::wstring type = std::to_wstring(RequestType);
            return CErrorGenMessage("Request", __LINE__)(EVT_UNKNOWN_REQUEST_TYPE, type.c_str());
        }
        }
    }

    // Read directly by the core library and the plug-ins: keeps its form and its place as the
    // first field of the request.
    int32_t RequestType = REQUEST_NONE;

    // ---- added with the request object ---------------------------------------------------------
    // The files and assets the request names, in request order, filled by the request parser
    // before the request is submitted; server plug-ins and add-ins walk it directly. A list, so
    // that an object a plug-in holds on to never moves.
    std::list<CFileObject> FileObjects;
};

// A file of an object would be archived where the asset metadata file goes (the top of the
// object's archive folder, under the configured name, without regard to case): the metadata
// commit would write over it. Refused with 0xC0001782 naming the file; anything else passes.
constexpr DWORD EVT_METADATA_FILE_PLACE = 0xC0001782;
TAVFLOW_API CStatus CheckMetadataFilePlace(const char* module, CRequest& request, const std::wstring& folder,
                                           const std::wstring& name);
