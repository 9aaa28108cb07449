// The request of the XML protocol, from the moment its document is parsed until it is deleted:
// its kind and the values the parser read, its add-in stages, the operations of its
// transactions and its reply. It is the one request class of the service: the plug-in boundary
// (CRequest), what the engine drives (CEngineRequest) and the cursor of a file-system listing
// (CDirectoryWalker) are its bases.
//
// The code is split by concern:
//   Request.cpp        the pipeline: stages, operations, progress, cancel, failure, finish
//   XMLRequest.cpp     the request grammar, file lists, hashes, variables, replies, follow-ups
//   RequestExecute.cpp the work of the kinds that move and find objects (Execute*, page writers)
//   RequestSystem.cpp  the work of the kinds that report on the system (job list, status, ...)
//
// Lock order (outermost first): the refresh lock, the stage lock, the plug-in lock, a
// transaction's lock, the response lock, the engine's operations lock, the engine's requests
// lock, the operations lock (a leaf: nothing is called while it is held). Code that runs under
// a transaction's lock (CommitMetadata) reads the stage state from an atomic snapshot and never
// takes the stage lock.
//
// The request's own locks and what each guards:
//   m_refreshLock     one status refresh at a time (paged kinds wait for it, others only try
//                     it); the listing and search cursor (m_listingMode, m_rowsToSkip,
//                     m_rowsLeft, m_rowNameColumn, m_results) and its share of the engine's
//                     result budget (m_resultCharge)
//   m_stageLock       the add-in stages (m_stages, m_cleanupList, m_doneList); held while an
//                     add-in's PreProcess, SetProgress or Cleanup runs; a status query only
//                     tries it
//   m_pluginLock      the server plug-in binding (m_serverPlugin, m_pluginsReleased); a status
//                     query only tries it
//   m_operationsLock  leaf: m_firstListed, m_lastListed, m_unsealed, m_transactions, m_transactionWork,
//                     m_cancelDeferred
//   m_idLock          leaf: m_externalID, which the engine may clear while others read it
//   m_busyLock        leaf: m_busy, the steps and seals in progress (m_busyDone)
//   m_endLock         leaf: a failed job's end held until its undo is over (m_endHeld, m_heldEnd)
// The response has a lock of its own (CResponse), taken after the plug-in lock.
//
// State per request without a lock (atomics, each set once or only ever forward):
//   m_hasJobID         a JobID is assigned: the request is a job
//   m_failed           Fail has run: no further operations are handed out
//   m_metadataCommitted the catalogue update has run
//   m_ended            Fail or the finishing step has run: the request ends once
//   m_variablesInContent the job variables are in the response's content
//   m_stageState       mirror of the lowest stage entry, for code that may not take m_stageLock
// Values the parser fills (Priority .. ObjectsMaxCount, the On* style sheets, the selection and
// the variables) are written before submission and only read afterwards.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "core/DirectoryWalker.h"
#include "core/FileObject.h"
#include "core/Request.h"
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"
#include "service/AddInDLL.h"
#include "service/RequestEngine.h"
#include "service/Response.h"
#include "service/ServerDLL.h"

class CXMLRequestConnection;

class CXMLRequest : public CRequest, public CEngineRequest, public CDirectoryWalker
{
public:
    // Event ids raised by the request and its parser.
    static constexpr DWORD EVT_ELEMENT_MISSING = 0xC00003E9;           // (element or parameter)
    static constexpr DWORD EVT_NO_REQUEST_ELEMENT = 0xC00003EA;        // (the last node read)
    static constexpr DWORD EVT_PARAMETER_VALUE = 0xC00003EC;           // (value, parameter)
    static constexpr DWORD EVT_OBJECT_NO_URL = 0xC00003EE;
    static constexpr DWORD EVT_OBJECT_NO_URL_ENTRIES = 0xC00003EF;     // (entries not recognised)
    static constexpr DWORD EVT_VARIABLE_NO_NAME = 0xC00003F0;
    static constexpr DWORD EVT_VARIABLE_DUPLICATE = 0xC00003F1;        // (name)
    static constexpr DWORD EVT_ARCHIVE_NO_FILES = 0xC00003F3;
    static constexpr DWORD EVT_RESTORE_NO_FILES = 0xC00003F4;
    static constexpr DWORD EVT_NO_MEDIA_SERVER = 0xC00003F8;
    static constexpr DWORD EVT_FILE_HASH_CONFLICT = 0xC00003F9;        // (file name)
    static constexpr DWORD EVT_SEARCH_PROVIDER_REQUIRED = 0xC000138C;
    static constexpr DWORD EVT_JOB_ENDED = 0xC000177C;
    static constexpr DWORD EVT_DUPLICATE_OPERATION = 0xC0000BB9;      // (operation identifier)
    static constexpr DWORD EVT_UNEXPECTED = 0xC0000BBD;               // (what)
    static constexpr DWORD EVT_REPLY_NAME_TOO_LONG = 0xC00007D8;      // (what, bytes, most)
    // Longest ExternalID, JobID, ArchiveGUID, AssetName or ServerID accepted, in characters;
    // a longer one is refused with EVT_PARAMETER_VALUE naming the parameter.
    static constexpr size_t MAX_IDENTIFIER_LENGTH = 1024;
    // The other texts kept with a job, in characters; a longer one is refused with
    // EVT_TEXT_TOO_LONG naming what and the limit. A path and its components take the file
    // system's limits.
    static constexpr DWORD EVT_TEXT_TOO_LONG = 0xC00003FB;     // (what, length, most)
    static constexpr DWORD EVT_TOO_MANY_ENTRIES = 0xC00003FC;  // (element, most)
    static constexpr size_t MAX_ARCHIVE_PATH = 32767;
    static constexpr size_t MAX_PATH_COMPONENT = 255;
    static constexpr size_t MAX_QUERY_LENGTH = 32767;          // Query, Result
    static constexpr size_t MAX_SHEET_NAME = 255;              // OnSubmission ... OnFault
    static constexpr size_t MAX_VARIABLE_NAME = 255;
    static constexpr size_t MAX_VARIABLE_VALUE = 32767;
    static constexpr size_t MAX_VARIABLES = 1024;              // per kind (request, job, entry)
    // EVT_TEXT_TOO_LONG when the value is longer than the limit (the value is emptied then).
    static CStatus CheckLength(const std::wstring& what, std::wstring& value, size_t limit);

    // An add-in may give one request at most this many stages.
    static constexpr int MAX_STAGES_PER_PROVIDER = 64;
    // A chain of follow-up requests ends with a Fault after this many links.
    static constexpr int MAX_FOLLOW_UP_HOPS = 16;
    static constexpr LONG DEFAULT_OBJECTS_PER_REQUEST = 256;
    // The formatted directory is at most this long (a longer one is dropped).
    static constexpr size_t MAX_DIRECTORY_NAME = 127;

    // (algorithm, hash) of one file.
    typedef std::pair<std::wstring, std::wstring> FILE_HASH;
    // Local file name -> hash, compared code unit by code unit.
    typedef std::map<std::wstring, FILE_HASH> FILE_HASHES;
    // The FileGroup or VolumeSet entries of a listing: (name, its variables), in document order.
    typedef std::list<std::pair<std::wstring, VARIABLE_MAP>> SELECTION;

    // An empty request of kind 0 for the engine, answering on the connection (none: replies go
    // nowhere). hops: how many follow-ups led to this request. fromClient: a follow-up of a
    // request whose client has gone (its own follow-ups still run).
    CXMLRequest(CRequestEngine* engine, std::shared_ptr<CXMLRequestConnection> connection, int hops = 0,
                bool fromClient = false);
    // Terminates the plug-in instances the request still holds.
    ~CXMLRequest() override;

    // ---- loading and parsing (XMLRequest.cpp) ----

    // Loads a received document (a matching style sheet of "Transformations" rewrites it first;
    // the root must be "Request") and parses it.
    CStatus LoadRequest(const void* bytes, size_t count);
    // Parses the document already loaded into GetDocument() the way LoadRequest loads it. With
    // keepDocument the document stays until DropDocument (the connection traces it first).
    CStatus ParseLoadedRequest(bool keepDocument = false);
    // What the request needs has been read: the document, with whatever else a client put into
    // it, is not kept with the request (Echo and Nothing answer with it).
    void DropDocument();
    // Loads the reply text turned into a request by the named style sheet, and parses it.
    CStatus LoadFollowUpRequest(CResponse& response, const std::wstring& styleSheet);
    // Reads the request document: OnResponse and OnFault, the first request element, its
    // parameters, the add-in stages.
    CStatus ParseRequest();
    // 0xC000138C while a directory format is configured and no search provider is loaded.
    CStatus CheckSearchProvider();
    // The files and assets of Archive and Move (archive true) or Restore, their hashes and the
    // media server; the one object of Delete, ObjectExists and ObjectLocation.
    CStatus ParseFileList(CXMLNode& element, bool archive);
    CStatus ParseObjectList(CXMLNode& element);
    // One variable element (Name and Select, as attributes or child elements; the children win)
    // into the map. A name that can't be an element name is refused like an empty one.
    static CStatus ParseVariable(XMLDomNode node, VARIABLE_MAP& map);
    // The Variable children of a node into a new map, appended with the name to the selection.
    static CStatus ParseVariables(XMLDomNode node, const std::wstring& name, SELECTION& selection);

    std::wstring GetOnSubmission() const { return m_onSubmission; }
    std::wstring GetOnSuccess() const { return m_onSuccess; }
    std::wstring GetOnFailure() const { return m_onFailure; }
    std::wstring GetOnResponse() const { return m_onResponse; }
    std::wstring GetOnFault() const { return m_onFault; }
    VARIABLE_MAP GetRequestVariables() const { return m_requestVariables; }
    const SELECTION& GetSelection() const { return m_selection; }
    bool HasSeveralSources() const { return m_severalSources; }
    int GetHops() const { return m_hops; }
    // The connection the request came from while it is still open to its client; null once the
    // client has gone (or for a request made without one).
    std::shared_ptr<CXMLRequestConnection> GetConnection() const;
    // Whether replies of the request would go to a client that has gone (it had a connection,
    // which has closed since).
    bool ClientGone() const;
    // Counts the request among its connection's unanswered ones until its result is reported, or
    // holds the connection busy until the follow-up at its end has been made.
    void SetUnansweredHold(std::shared_ptr<void> hold) { m_unansweredHold = std::move(hold); }
    // Holds the request's part of the request budget until its result is reported.
    void SetBudgetShare(std::shared_ptr<void> share) { m_budgetShare = std::move(share); }
    // What one file object and the operation made for it take, as a job counts them: measured
    // at about 9 KB a waiting file in the product build (the server plug-in's object is most of it).
    static constexpr ULONGLONG FILE_OBJECT_BYTES = 8192;
    CXMLDocument& GetDocument() { return m_document; }

    // ---- the pipeline (Request.cpp) ----

    // Takes the add-in binding over as a stage (sequence not 0).
    CStatus AddStage(int32_t sequence, CWFAddInAPI& binding);
    // A new job identifier from the engine: the request becomes a job.
    CStatus AssignJobID();
    // Ends the network waits of the running step (its sockets are shut down), marks the request
    // failed and fails its transaction through one of its operations, by way of the engine's
    // completion queue; a request with no operation fails at once.
    CStatus Cancel();
    // Writes the current progress or results into the response. Never waits for a step: while a
    // stage's or the server plug-in's PreProcess runs, the response keeps what was written last
    // (a job that wrote nothing yet says Waiting). The last progress of a job (last) waits up to
    // a second for a status query that writes at the same time.
    CStatus UpdateProgress(bool last = false);
    // The response brought up to date for a status query. Waits only for another query paging
    // the same listing, search or job list.
    CResponse& RefreshResponse();
    // ListObjects, SearchObjects and ListJobs: status queries page through their results.
    bool IsPagedKind() const
    {
        return RequestType == REQUEST_LIST_OBJECTS || RequestType == REQUEST_SEARCH_OBJECTS ||
               RequestType == REQUEST_LIST_JOBS;
    }
    // Adds the job variables to the response and stores the result: the response is final.
    void WriteJobVariables(const CStatus& result);
    // One step: the lowest negative stage's PreProcess, else the work of RequestType. Operations
    // registered during the step are sealed into their transactions when it returns.
    CStatus ProcessStep(bool* done);
    // The formatted directory of archive requests (empty without a DirectoryFormat).
    std::wstring GetDirectoryName();
    // Binds the server plug-in named by the server item ID or else the protocol ID. Once the
    // plug-ins are released nothing is bound again.
    CStatus LoadServerPlugin();

    CResponse& GetResponse() { return m_response; }
    CRequestEngine* GetEngine() const { return m_engine; }
    bool IsNothing() const { return RequestType == REQUEST_NOTHING; }
    bool HasJobID() const { return m_hasJobID.load(); }
    bool HasFailed() const { return m_failed.load(); }
    bool IsMetadataCommitted() const { return m_metadataCommitted.load(); }
    bool HasEnded() const { return m_ended.load(); }
    // Stage numbers pending, lowest first (0: the positive stage that runs).
    std::vector<int32_t> PendingStages();
    size_t CleanupStageCount();
    size_t DoneStageCount();

    // ---- CRequest ----
    std::wstring GetJobID() override;
    void Fail(CStatus status) override;
    CStatus AdvancePipeline() override;
    CStatus ReportResult(CResponse& response) override;
    VARIABLE_MAP GetJobVariables() override;
    CStatus AddConnectionVariables(CResponse& response) override;
    bool IsAssetMetadataFile(const std::wstring& name) override;
    CStatus AddOperation(bool listedLast, CTransaction::COperation* operation) override;
    CStatus OperationComplete(CTransaction::COperation* operation, const CStatus* result) override;
    CStatus RedispatchOperation(CTransaction::COperation* operation) override;
    CStatus RemoveOperation(CTransaction::COperation* operation) override;
    void OperationStarted() override;
    void OperationStopped() override;
    bool HasRunningOperations() override;
    void Trace(const wchar_t* format, ...) override;
    void vaTrace(const wchar_t* format, va_list args) override;
    CStatus GetArchiveRoot(std::wstring& root) override;
    CStatus ArchiveControl(HANDLE file, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                           DWORD* returned) override;
    CStatus CommitMetadata(const std::vector<CTransaction::COperation*>& committed) override;
    CStatus OnJobComplete() override;
    // The work of each kind (RequestExecute.cpp; Echo and Nothing in XMLRequest.cpp).
    CStatus ExecuteArchive(bool* done) override;
    CStatus ExecuteMove(bool* done) override;
    CStatus ExecuteRestore(bool* done) override;
    CStatus ExecuteDelete(bool* done) override;
    CStatus ExecuteListObjects(bool* done) override;
    CStatus ExecuteSearchObjects(bool* done) override;
    CStatus ExecuteObjectExists(bool* done) override;
    CStatus ExecuteObjectLocation(bool* done) override;
    CStatus ExecuteListJobs(bool* done) override;
    CStatus ExecuteListFileGroups(bool* done) override;
    CStatus ExecuteListVolumeSets(bool* done) override;
    CStatus ExecuteGetStatus(bool* done) override;
    CStatus ExecuteCancelJob(bool* done) override;
    CStatus ExecuteSystemStatus(bool* done) override;
    CStatus ExecuteShutdown(bool* done) override;
    CStatus ExecuteEcho(bool* done) override;
    CStatus ExecuteNothing(bool* done) override;

    // ---- CEngineRequest ----
    CRequest* Request() override { return this; }
    // ProcessStep for the engine's worker; a job that is done at once is final from here on.
    CStatus Process(bool* done) override;
    void GetOperations(std::vector<CTransaction::COperation*>& operations) override;
    LONG GetPriority() override { return Priority; }
    std::wstring GetExternalID() override;
    void ClearExternalID() override;
    void ReleasePlugins() override;
    CStatus ReportOwnResult() override { return ReportResult(m_response); }
    // Ends the network waits of the running step (a stop): every socket it opened is shut down.
    void CancelStep() override;
    // FILE_OBJECT_BYTES for each file object (the document is not kept with a job).
    ULONGLONG HeldBytes() override;
    CNetworkScope* StepScope() override { return &m_stepScope; }
    // A listing, search or job list whose client has gone and that no status query has read
    // for the limit fails with 0xC00007DB; its cursor and rows go.
    bool EndIfAbandoned(std::chrono::seconds limit) override;
    void CompletionWork(bool begins) override;
    void EndForStop() override;
    void ShowEnd() override;

    // ---- values the parser fills before the request is submitted; read-only afterwards ----
    LONG Priority = 0;
    // The job's identifier once assigned; for GetStatus and CancelJob the job asked about.
    std::wstring JobID;
    std::wstring ServerItemID;
    std::wstring ProtocolID;
    std::wstring ServerPath;
    // '/' already turned into '\' once parsed.
    std::wstring ArchivePath;
    FILE_HASHES FileHashes;
    std::wstring Query;
    // SearchObjects: the column whose value names each row element, and the result columns.
    std::wstring RowNameColumn;
    SEARCH_COLUMNS SearchColumns;
    LONG ObjectsPerRequest = DEFAULT_OBJECTS_PER_REQUEST;
    LONG ObjectsStartIndex = 0;
    LONG ObjectsMaxCount = 0;

protected:
    // ---- state of the execution (RequestExecute.cpp) ----
    // The page writers of status queries on a listing, a search and a job list; exhausted: the
    // cursor has run out (the caller finishes the job once the response lock is released).
    CStatus WriteListingPage(CXMLDocument& page, bool& exhausted);
    CStatus WriteSearchPage(CXMLDocument& page, bool& exhausted);
    CStatus WriteJobListPage(CXMLDocument& page, bool& exhausted);

    std::wstring m_directoryName;      // formatted once, on first use
    std::wstring m_jobListPosition;    // ListJobs: the JobID last written
    std::wstring m_listingRoot;        // archive root + ArchivePath
    ULONGLONG m_deletedBytes = 0;
    DWORD m_deletedFiles = 0;
    std::unique_ptr<CSearchResults> m_results;

    // The server plug-in binding; used under m_pluginLock only.
    CWFServerAPI m_serverPlugin;
    std::mutex m_pluginLock;
    bool m_pluginsReleased = false;

    // The job's last progress found a status query writing: it waits for it (a second at most,
    // counted from the return of this call). Nothing here; a test's request shows the moment.
    virtual void LastProgressWaits() {}

private:
    enum StageState : int
    {
        StagesEmpty,     // nothing pending
        StageNegative,   // the lowest stage runs before the request's own work
        StageRunning,    // a positive stage has run (sequence 0)
        StagePositive,   // only positive stages wait
    };
    typedef std::multimap<int32_t, CWFAddInAPI> STAGE_TABLE;

    // Pipeline helpers (Request.cpp).
    void RetireStage(STAGE_TABLE::iterator entry);
    void UpdateStageState();
    CStatus RunCleanupPass(const CStatus& result);
    void CleanupAll();
    // The files that archive and move operations put in place, outside the assets' folders, into
    // the catalogue as the crawler adds them (Request.cpp).
    CStatus CatalogueCommittedFiles(const std::wstring& root, const std::wstring& metadataFile,
                                    const std::vector<std::wstring>& assetFolders,
                                    const std::vector<CTransaction::COperation*>& committed);
    CStatus SealRegistered();
    // Work that may commit or roll back a transaction of the request (a seal, an operation's
    // completion) begins or ends. Until it has ended the job reads Working, and a cancel that
    // finds it leaves the job's end to it: the job ends once its rollback has.
    void BeginTransactionWork();
    void EndTransactionWork();
    CStatus RunPage(int32_t kind);
    // A status query found the step busy: the response keeps its progress, or says Waiting.
    void KeepLastProgress();
    // Fail of a job: the failure waits in m_heldEnd and the reply says Working until ShowEnd.
    void HoldEnd(const CStatus& failure);
    // The listing or search cursor (m_refreshLock held): the memory it holds; the engine's
    // result budget taken for it (0xC00007D9 past MaxHeldResultBytes, and the cursor is closed);
    // closing it gives that back.
    ULONGLONG CursorBytes();
    CStatus ChargeCursor();
    void CloseCursor();
    void ReleaseCursorCharge();
    struct CBusy;

    // Grammar helpers (XMLRequest.cpp).
    CStatus ReadCommonParameters(CXMLNode& element);
    CStatus ParseTransfer(CXMLNode& element, int32_t kind);
    CStatus ParseDelete(CXMLNode& element, int32_t kind);
    CStatus ParseListObjects(CXMLNode& element);
    CStatus ParseSearchObjects(CXMLNode& element);
    CStatus ParseJobQuery(CXMLNode& element, int32_t kind);
    CStatus ParseSelection(CXMLNode& element, int32_t kind, const wchar_t* entryName);
    CStatus ReadArchivePath(CXMLNode& element);
    CStatus ReadCount(CXMLNode& element, const char* name, LONG minimum, LONG& value);
    CStatus RunAddIns(CXMLNode& element);
    CStatus SetKind(int32_t kind);
    CStatus ParseFileNameEntry(XMLDomNode group, const XMLMemberMap& members, const std::wstring& guid, bool archive);
    CStatus ParseAssetEntry(const XMLMemberMap& members, bool asset, bool archive);
    CStatus ParseFileHashEntry(XMLDomNode group, const XMLMemberMap& members);
    CStatus AppendFileObject(CFileObject& object);
    void ApplyProtocolRule(const CFileObject& object);

    CRequestEngine* const m_engine;
    CWFSearchAPI m_noSearch;   // stands in when the engine has no search provider
    CWFSearchAPI* const m_search;

    // ExternalID may be emptied by the engine while others read it.
    mutable std::mutex m_idLock;
    std::wstring m_externalID;

    CResponse m_response;

    // Operations: the first-listed and the last-listed set, and the transactions to seal once
    // the step that registered them has returned. Guarded by m_operationsLock (a leaf).
    std::mutex m_operationsLock;
    std::set<CTransaction::COperation*> m_firstListed;
    std::set<CTransaction::COperation*> m_lastListed;
    std::vector<CTransaction*> m_unsealed;
    // Every transaction that registered an operation (its plug-in keeps it until ReleasePlugins):
    // a stop ends them without walking the operations of a large job.
    std::vector<CTransaction*> m_transactions;
    // Seals and completions running now, and a cancel waiting for them to end the job.
    int m_transactionWork = 0;
    bool m_cancelDeferred = false;

    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_hasJobID{false};
    std::atomic<bool> m_metadataCommitted{false};
    // Fail or the finishing step has run: the request ends once.
    std::atomic<bool> m_ended{false};
    // A job's failure kept from its reply until its undo is over (HoldEnd, ShowEnd); a leaf lock.
    std::mutex m_endLock;
    bool m_endHeld = false;
    CStatus m_heldEnd;
    // The job variables are in the content since it was last rewritten by a progress writer.
    std::atomic<bool> m_variablesInContent{false};

    // Add-in stages, guarded by m_stageLock (held while an add-in's PreProcess, SetProgress or
    // Cleanup runs); m_stageState mirrors the lowest entry for code that may not take the lock.
    CCriticalSection m_stageLock;
    STAGE_TABLE m_stages;
    std::list<CWFAddInAPI> m_cleanupList;
    std::list<CWFAddInAPI> m_doneList;
    // The lowest stage's PreProcess succeeded and it has not been retired: what it made is
    // cleaned up also when the request fails.
    bool m_stageRan = false;
    std::atomic<int> m_stageState{StagesEmpty};

    // Status queries refresh one at a time.
    std::mutex m_refreshLock;
    // When a status query last reached the job, or the request was made (steady clock ticks).
    std::atomic<int64_t> m_lastRefresh{0};
    // The engine's result budget this request's cursor holds (m_refreshLock).
    ULONGLONG m_resultCharge = 0;

    // The sockets the running step opens (a plug-in asking its server): a cancel or a stop shuts
    // them down, so the step's waits end at once.
    CNetworkScope m_stepScope;
    std::atomic<bool> m_cancelled{false};

    // Steps and seals in progress: the plug-ins (and the transactions they own) are released
    // only once they are over.
    std::mutex m_busyLock;
    std::condition_variable m_busyDone;
    int m_busy = 0;

    // ---- the XML side ----
    std::wstring m_onSubmission;
    std::wstring m_onSuccess;
    std::wstring m_onFailure;
    std::wstring m_onResponse;
    std::wstring m_onFault;
    SELECTION m_selection;
    VARIABLE_MAP m_requestVariables;
    VARIABLE_MAP m_jobVariables;
    bool m_severalSources = false;
    // Held weakly: a request kept for status queries does not keep its client's socket open.
    std::weak_ptr<CXMLRequestConnection> m_connection;
    // The request came from a client (a connection was given), or follows up one that has gone.
    bool m_fromClient = false;
    std::shared_ptr<void> m_unansweredHold;  // see SetUnansweredHold
    std::shared_ptr<void> m_budgetShare;     // see SetBudgetShare
    bool m_keepDocument = false;             // see ParseLoadedRequest
    const int m_hops;
    CXMLDocument m_document{"Request"};

    // ---- State of the job list, status and file-group replies (RequestSystem.cpp) ----
public:
    static constexpr DWORD EVT_FILE_GROUP_NOT_FOUND = 0xC00007D2;  // (name)
    static constexpr DWORD EVT_VOLUME_SET_NOT_FOUND = 0xC00007D3;  // (name)
    // Records as the archive file system returns them.
    static constexpr DWORD FILE_GROUP_RECORD_SIZE = 1344;
    static constexpr DWORD VOLUME_SET_RECORD_SIZE = 352;
    // What SystemStatus reports as the product.
    static const wchar_t PRODUCT_NAME[];     // "Tavrenn Development Release"
    static const wchar_t PRODUCT_VERSION[];  // "7.03.development (03/14/19)"

    // One FileGroup (VolumeSet) element for a record, with the selection entry's variables,
    // appended to the document's root.
    CStatus WriteFileGroup(const BYTE* record, const VARIABLE_MAP& variables, CXMLDocument& document);
    CStatus WriteVolumeSet(const BYTE* record, const VARIABLE_MAP& variables, CXMLDocument& document);
    // ---- end of the job list, status and file-group state ----

    // ---- Execution state of archive, delete, listing and search (RequestExecute.cpp) ----
public:
    // Volumes holding an object's files: volume number -> online.
    typedef std::map<ULONGLONG, bool> VOLUME_SET;

    // Archive and Move: archive identifiers need an asset metadata file; with a directory format
    // the archive path is one name.
    CStatus ValidateArchiveTarget();
    // Hands each file object its hash from FileHashes (one unnamed hash fits a single file).
    CStatus ApplyFileHashes();
    // ObjectExists (not detailed) and ObjectLocation (detailed): one Object element per object,
    // in the final reply.
    CStatus LocateObjects(bool detailed);
    // One Object element for the entry in the find record, named `name` in `directory` below the
    // archive root `root` (what it opens is reached below the root without following links).
    CStatus WriteObject(const std::wstring& root, const std::wstring& directory, const std::wstring& name,
                        bool detailed, CXMLDocument& document);
    // Adds the archive volumes that hold the data of the open file.
    CStatus CollectFileVolumes(HANDLE file, VOLUME_SET& volumes);

private:
    enum ListingMode : int
    {
        ListingNone,       // no cursor opened yet
        ListingFiles,      // the find handle pages through the listing root
        ListingCatalogue,  // m_results holds the paths of the listed folder's objects
    };
    // The server plug-in's PreProcess entry under the plug-in lock; done when it registered
    // nothing, since no operation would ever finish the job.
    CStatus RunServerStep(void (CWFServerAPI::*step)(CStatus&), bool* done);
    CStatus DeleteObject(const std::wstring& root, CFileObject& object);
    CStatus DeleteOneFile(const std::wstring& root, const std::wstring& path);
    CStatus DeleteTree(const std::wstring& root, const std::wstring& path);
    // The catalogue row of a deleted file, when a search provider is loaded.
    CStatus RemoveCatalogueRow(const std::wstring& root, const std::wstring& path);
    void WriteDeleteProgress();
    CStatus WriteFileListingPage(CXMLDocument& page, bool& exhausted);
    CStatus WriteCatalogueListingPage(CXMLDocument& page, bool& exhausted);
    // One row: as text into values when given (see CXMLDocument::ValuesText), else as nodes.
    // names: the UTF-8 element name of each column (columns in bind order).
    CStatus WriteSearchRow(CXMLDocument& page, const SEARCH_COLUMN_NAMES& columns, const std::vector<std::string>& names,
                           std::string* values);

    // Cursor state; set by the execution and read by the page writers, both under m_refreshLock.
    int m_listingMode = ListingNone;
    LONG m_rowsToSkip = 0;             // search rows still to pass over
    LONG m_rowsLeft = 0;               // search rows still allowed (0: no limit)
    const wchar_t* m_rowNameColumn = nullptr;  // the bound name of the Result column
    // ---- end of the execution state of archive, delete, listing and search ----
};
