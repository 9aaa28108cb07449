// The work of the kinds that report on the system: the job list, status queries, cancels,
// system status, shutdown, and file-group and volume-set listings.
//
// The job-list writer runs under the response lock of its ListJobs job (CResponse::CallProgress)
// and reports an exhausted list through its flag; UpdateProgress finishes the job once the lock
// is released. GetStatus and CancelJob act on a job the engine found; the engine's pointer keeps
// that job alive until its reply has been copied.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "service/ArchiveInterface.h"
#include "service/TavFlowService.h"
#include "service/XMLRequest.h"

// Answers the system-reporting requests: it pages the engine's job list into a response, copies
// the reply of another job (cancelling it if it is still running), reports product, archive and
// connection status, and stops the service after replying. File-group and volume-set listings
// fetch a count and then fixed-size binary records through a control callback. Those records are
// decoded at fixed little-endian offsets and written as one XML element per record. The listing
// writes either every record or only the selected names, each with that entry's variables
// appended.
static const char THIS_MODULE[] = "Request";
// File groups and volume sets are the XML request's own listings.
static const char LISTING_MODULE[] = "XMLRequest";

// Reported as ProductName and ProductVersion in the system-status reply.
const wchar_t CXMLRequest::PRODUCT_NAME[] = L"Tavrenn Development Release";
const wchar_t CXMLRequest::PRODUCT_VERSION[] = L"7.03.development (03/14/19)";

namespace
{
// Replaces the engine's own state for the job list's entry of the job that is asking, so a client
// can tell its own listing job apart.
const wchar_t JOB_STATE_CURRENT[] = L"Current";

// The largest answer the archive service can give: a count that needs a larger buffer is
// refused like an allocation that failed, before anything is allocated.
constexpr uint64_t MAX_RECORD_BYTES = 16u * 1024 * 1024;

// Record fields: little-endian integers, UTF-16 texts up to their NUL or the end of the field.
uint32_t ReadU32(const BYTE* record, size_t offset)
{
    // Bytes are assembled least significant first, so 01 02 00 00 reads as 0x0201 = 513 whatever
    // the host byte order is.
    const BYTE* p = record + offset;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t ReadU64(const BYTE* record, size_t offset)
{
    // The low word comes first: the eight bytes at offset hold the low 32 bits, the next four the
    // high 32.
    return (uint64_t)ReadU32(record, offset) | (uint64_t)ReadU32(record, offset + 4) << 32;
}

int64_t ReadI64(const BYTE* record, size_t offset)
{
    // A reinterpretation of the unsigned bits, so 0xFFFFFFFFFFFFFFFF reads as -1.
    return (int64_t)ReadU64(record, offset);
}

double ReadDouble(const BYTE* record, size_t offset)
{
    // The double is rebuilt from its raw 64 bits through memcpy, so the field needs no alignment.
    uint64_t bits = ReadU64(record, offset);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool ReadBool(const BYTE* record, size_t offset)
{
    return record[offset] != 0;
}

std::wstring ReadText(const BYTE* record, size_t offset, size_t bytes)
{
    // The scan stops at the first 16-bit unit that is zero or after bytes/2 units; a 128-byte
    // field gives at most 64 characters, with or without a NUL.
    const BYTE* field = record + offset;
    size_t units = 0;
    while (units < bytes / 2 && (field[2 * units] | field[2 * units + 1]) != 0)
        ++units;
    return WideFromUtf16Le(field, units * 2);
}

// File-group record.
constexpr size_t FG_FLAGS = 16;
// The only bit of the flags word that is tested; it decides whether the flush times are written.
constexpr DWORD FG_FLAG_ARCHIVE = 2;
constexpr size_t FG_FRAGMENT_SIZE = 24;
constexpr size_t FG_INCLUDE = 34;
constexpr size_t FG_EXCLUDE = 554;
// Both the include and the exclude path fields share this size.
constexpr size_t FG_PATH_BYTES = 520;
constexpr size_t FG_READ_FLUSH = 1080;
constexpr size_t FG_WRITE_FLUSH = 1084;
constexpr size_t FG_NAME = 1088;
constexpr size_t FG_VOLUME_SET = 1216;
// Both the group's name and its volume-set name fields share this size.
constexpr size_t FG_NAME_BYTES = 128;

// Volume-set record.
constexpr size_t VS_NAME = 8;
constexpr size_t VS_IDENTITY = 136;
constexpr size_t VS_NAME_BYTES = 128;
constexpr size_t VS_REPLICAS = 264;
constexpr size_t VS_CONCURRENT = 268;
constexpr size_t VS_FRAGMENT_SIZE = 272;
constexpr size_t VS_BLOCK_SIZE = 280;
constexpr size_t VS_COMPRESSED = 284;
constexpr size_t VS_DEFERRED = 285;
constexpr size_t VS_GROUPED = 286;
constexpr size_t VS_WRITE_IF_NO_MEDIA = 287;
constexpr size_t VS_UNUSED_CAPACITY = 288;
constexpr size_t VS_NEW_VOLUME_CAPACITY = 296;
constexpr size_t VS_REPLICATION = 304;
constexpr size_t VS_PERIOD = 308;
constexpr size_t VS_REPLICATION_VOLUME = 312;
constexpr size_t VS_WRITE_ONCE = 322;
constexpr size_t VS_CAPACITY = 336;
constexpr size_t VS_NUM_VOLUMES = 344;
// Bits of the replication word. WriteVolumeSet lets Immediate win over Periodic, and checks the
// per-volume bit on its own.
constexpr DWORD REPLICATE_IMMEDIATE = 1;
constexpr DWORD REPLICATE_PERIODIC = 2;
constexpr DWORD REPLICATE_PER_VOLUME = 4;

std::wstring FlushTimeText(DWORD value)
{
    // Zero and one are words rather than numbers; any other value is written as its decimal, so
    // 300 becomes "300".
    if (value == 0)
        return L"Never";
    if (value == 1)
        return L"Immediate";
    return std::to_wstring(value);
}

// The folder of an include path of the form [\]folder\...\* (either separator).
bool IncludeFolder(const std::wstring& include, std::wstring& folder)
{
    static const std::wregex pattern(L"^[\\\\/]?(.+)[\\\\/]\\.\\.\\.[\\\\/]\\*$");
    std::wsmatch match;
    if (!std::regex_search(include, match, pattern))
        return false;
    folder = match[1].str();
    std::replace(folder.begin(), folder.end(), L'/', L'\\');
    return true;
}

CStatus NodeStatus(const CXMLNode& node)
{
    // A node that failed to be created becomes an error carrying the node's own result; otherwise
    // the status is OK.
    return node.IsFailed() ? CStatus(HResultError(LISTING_MODULE, __LINE__, node.Result())) : CStatus();
}

// One Variable element per entry under the element, as a reply carries them.
CStatus WriteVariables(CXMLNode& element, const VARIABLE_MAP& variables)
{
    CStatus status;
    // The loop stops at the first failing write. Each entry becomes Variable/<name> with the name
    // converted to UTF-8 for the element tag.
    for (auto it = variables.begin(); status.IsOK() && it != variables.end(); ++it)
    {
        std::string name = Utf8FromWide(it->first);
        status = element.CreateNode("Variable").CreateNode(name.c_str()).SetText(it->second);
    }
    return status;
}

typedef std::function<CStatus(DWORD code, void* out, DWORD outLength, DWORD* returned)> CONTROL;

// The count, then the records; count: the records the answer holds in full.
CStatus FetchRecords(const CONTROL& control, DWORD countCode, DWORD recordsCode, DWORD recordSize,
                     std::vector<BYTE>& records, size_t& count)
{
    // The caller's count is zero on every failure path. When the archive declares zero records,
    // the status is returned and the records vector is left as it was.
    count = 0;
    DWORD declared = 0;
    DWORD returned = 0;
    CStatus status = control(countCode, &declared, sizeof declared, &returned);
    if (!status.IsOK() || declared == 0)
        return status;
    // The product is taken in 64 bits, so a large declared count cannot wrap before it is checked
    // against the limit.
    const uint64_t bytes = (uint64_t)declared * recordSize;
    if (bytes > MAX_RECORD_BYTES)
        return CErrorGenMemory(LISTING_MODULE, __LINE__)((size_t)bytes);
    try
    {
        records.assign((size_t)bytes, 0);
    }
    catch (const std::bad_alloc&)
    {
        return CErrorGenMemory(LISTING_MODULE, __LINE__)((size_t)bytes);
    }
    returned = 0;
    // The cast to DWORD cannot truncate, because bytes is at most MAX_RECORD_BYTES here.
    status = control(recordsCode, records.data(), (DWORD)bytes, &returned);
    if (status.IsOK())
        count = std::min<size_t>(declared, returned / recordSize);
    return status;
}

typedef std::function<CStatus(const BYTE* record, const VARIABLE_MAP& variables, CXMLDocument& document)> RECORD_WRITER;

// Every record in the order returned, or the selected ones in selection order.
CStatus WriteListing(CResponse& response, const std::vector<BYTE>& records, size_t count, DWORD recordSize,
                     size_t nameOffset, size_t nameBytes, const CXMLRequest::SELECTION& selection, DWORD missingEvent,
                     const RECORD_WRITER& writer)
{
    CStatus status;
    if (selection.empty())
    {
        // Records written without a selection get no variables, and this empty map serves every
        // one of them.
        static const VARIABLE_MAP none;
        for (size_t i = 0; status.IsOK() && i < count; ++i)
        {
            const BYTE* record = records.data() + i * recordSize;
            // Each record is written through its own WriteContent call, and the listing stops at
            // the first record whose write fails.
            status = response.WriteContent([&](CXMLDocument& document) { return writer(record, none, document); });
        }
        return status;
    }
    std::map<std::wstring, const BYTE*> byName;
    for (size_t i = 0; i < count; ++i)
    {
        const BYTE* record = records.data() + i * recordSize;
        // With duplicate names, emplace keeps the first record, so a selection of that name always
        // gets the earliest one.
        byName.emplace(ReadText(record, nameOffset, nameBytes), record);
    }
    for (auto entry = selection.begin(); status.IsOK() && entry != selection.end(); ++entry)
    {
        auto found = byName.find(entry->first);
        // The first selected name that has no record ends the listing with the missing-name event.
        // Records written for earlier names stay in the response.
        if (found == byName.end())
            return CErrorGenMessage(LISTING_MODULE, __LINE__)(missingEvent, entry->first);
        const BYTE* record = found->second;
        const VARIABLE_MAP& variables = entry->second;
        status = response.WriteContent([&](CXMLDocument& document) { return writer(record, variables, document); });
    }
    return status;
}
}  // namespace

// ---- the job list ---------------------------------------------------------------------------------

CStatus CXMLRequest::ExecuteListJobs(bool* done)
{
    // The list is written page by page by status queries on this job.
    *done = false;
    // Leaving done false keeps the job open, so later status queries can write further pages of
    // the list.
    return CStatus();
}

CStatus CXMLRequest::WriteJobListPage(CXMLDocument& page, bool& exhausted)
{
    exhausted = false;
    if (!m_engine)
        return OS_ERROR(ERROR_NOT_READY);
    // A non-positive ObjectsPerRequest falls back to the default page size.
    const LONG limit = ObjectsPerRequest > 0 ? ObjectsPerRequest : DEFAULT_OBJECTS_PER_REQUEST;
    for (LONG written = 0; written < limit; ++written)
    {
        std::wstring state;
        // GetNextJob moves m_jobListPosition to the next job's ID, so the position carries across
        // pages. An empty position marks the end of the list.
        m_engine->GetNextJob(m_jobListPosition, state);
        if (m_jobListPosition.empty())
        {
            // This is set only when the end is reached inside a page. If exactly limit jobs
            // remain, this page stays unexhausted and the next page finds the end at once with no
            // Job elements.
            exhausted = true;
            break;
        }
        if (m_jobListPosition == JobID)
            state = JOB_STATE_CURRENT;
        CXMLNode& job = page.CreateNode("Job");
        CStatus status = job.CreateNode("ID").SetText(m_jobListPosition);
        if (status.IsOK())
            status = job.CreateNode("State").SetText(state);
        // A failed node ends the page with an error, and the Job elements already created stay in
        // it.
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

// ---- status queries and cancels -----------------------------------------------------------------------

namespace
{
// The job a GetStatus or CancelJob asks about, as the request class it is.
CStatus FindRequest(CRequestEngine* engine, const std::wstring& jobID, const std::wstring& externalID,
                    CRequestPtr& holder, CXMLRequest*& request)
{
    request = nullptr;
    if (!engine)
        return OS_ERROR(ERROR_NOT_READY);
    CStatus status = engine->FindJob(jobID, externalID, holder);
    if (!status.IsOK())
        return status;
    // The engine's pointer is kept in the holder, so the raw pointer handed back stays valid as
    // long as the caller keeps holder.
    request = dynamic_cast<CXMLRequest*>(holder.get());
    if (!request)
        return MESSAGE_ERROR(CXMLRequest::EVT_UNEXPECTED, std::wstring(L"a job of another request class"));
    return status;
}
}  // namespace

CStatus CXMLRequest::ExecuteGetStatus(bool* done)
{
    *done = true;
    CRequestPtr holder;
    CXMLRequest* job = nullptr;
    CStatus status = FindRequest(m_engine, JobID, GetExternalID(), holder, job);
    if (!status.IsOK())
        return status;
    // Only a copy of the other job's refreshed reply is kept; holder goes out of scope after the
    // copy.
    m_response.CopyFrom(job->RefreshResponse());
    return status;
}

CStatus CXMLRequest::ExecuteCancelJob(bool* done)
{
    *done = true;
    CRequestPtr holder;
    CXMLRequest* job = nullptr;
    CStatus status = FindRequest(m_engine, JobID, GetExternalID(), holder, job);
    if (!status.IsOK())
        return status;
    CResponse& response = job->RefreshResponse();
    // The reply shows the job as it was before the cancel takes effect.
    m_response.CopyFrom(response);
    // A job whose reply is already final is not cancelled, and the call still succeeds with that
    // reply. A failing Cancel becomes this request's result even though the copy was already made.
    if (!response.IsFinal())
        status = job->Cancel();
    return status;
}

// ---- system status and shutdown ---------------------------------------------------------------------

CStatus CXMLRequest::ExecuteSystemStatus(bool* done)
{
    *done = true;
    std::wstring root;
    // If the archive root cannot be read, no element is written at all. Its value is added only
    // after the archive check, so ArchiveRoot follows ArchiveStatus.
    CStatus status = GetArchiveRoot(root);
    if (status.IsOK())
        status = m_response.AddElement("ProductName", PRODUCT_NAME);
    if (status.IsOK())
        status = m_response.AddElement("ProductVersion", PRODUCT_VERSION);
    if (status.IsOK())
    {
        // Only whether the archive answers matters; its silence is reported, not logged.
        // On the stack: no heap block per request for an answer only checked for success.
        BYTE information[ARCHIVE_INFO_SIZE] = {};
        DWORD returned = 0;
        CStatus archive = ArchiveControl(INVALID_HANDLE_VALUE, TAVRENN_ARCHIVE_INFO, nullptr, 0, information,
                                         ARCHIVE_INFO_SIZE, &returned);
        if (archive.IsOK())
        {
            status = m_response.AddElement("ArchiveStatus", L"OnLine");
        }
        else
        {
            // The archive's error is consumed here and does not fail the request. ArchiveError is
            // written before ArchiveStatus.
            archive.Ignored();
            status = m_response.AddElement("ArchiveError", archive.ErrorMessage());
            if (status.IsOK())
                status = m_response.AddElement("ArchiveStatus", L"Offline");
        }
    }
    if (status.IsOK())
        status = m_response.AddElement("ArchiveRoot", root);
    if (status.IsOK())
        status = AddConnectionVariables(m_response);
    // Job variables are written only if every element before them succeeded.
    if (status.IsOK())
        WriteJobVariables(status);
    return status;
}

CStatus CXMLRequest::ExecuteShutdown(bool* done)
{
    *done = true;
    // The client has its answer before the service starts to close connections.
    CResponse early;
    // A separate, already successful response is reported, so the client's answer does not wait on
    // anything this request still holds.
    early.SetResult(CStatus());
    CStatus status = ReportResult(early);
    if (status.IsOK())
        status = RequestServiceStop();
    return status;
}

// ---- file groups and volume sets --------------------------------------------------------------------

CStatus CXMLRequest::ExecuteListFileGroups(bool* done)
{
    *done = true;
    if (!m_engine)
        return OS_ERROR(ERROR_NOT_READY);
    // A listing without groups still answers with an (empty) Response.
    CStatus status = m_response.WriteContent([](CXMLDocument&) { return CStatus(); });
    if (!status.IsOK())
        return status;
    // The lambda captures the engine pointer by value, so later changes to m_engine do not affect
    // the control calls of this listing.
    CRequestEngine* engine = m_engine;
    CONTROL control = [engine](DWORD code, void* out, DWORD outLength, DWORD* returned) {
        return engine->DeviceControl(INVALID_HANDLE_VALUE, code, nullptr, 0, out, outLength, returned);
    };
    std::vector<BYTE> records;
    size_t count = 0;
    status = FetchRecords(control, TAVRENN_FILE_GROUP_COUNT, TAVRENN_FILE_GROUPS, FILE_GROUP_RECORD_SIZE, records,
                          count);
    if (!status.IsOK())
        return status;
    return WriteListing(m_response, records, count, FILE_GROUP_RECORD_SIZE, FG_NAME, FG_NAME_BYTES, m_selection,
                        EVT_FILE_GROUP_NOT_FOUND,
                        [this](const BYTE* record, const VARIABLE_MAP& variables, CXMLDocument& document) {
                            return WriteFileGroup(record, variables, document);
                        });
}

CStatus CXMLRequest::ExecuteListVolumeSets(bool* done)
{
    *done = true;
    if (!m_engine)
        return OS_ERROR(ERROR_NOT_READY);
    CStatus status = m_response.WriteContent([](CXMLDocument&) { return CStatus(); });
    if (!status.IsOK())
        return status;
    // Volume sets are read from the archive service through this request, whereas file groups are
    // read through the engine's device control.
    CONTROL control = [this](DWORD code, void* out, DWORD outLength, DWORD* returned) {
        return ArchiveControl(INVALID_HANDLE_VALUE, code, nullptr, 0, out, outLength, returned);
    };
    std::vector<BYTE> records;
    size_t count = 0;
    status = FetchRecords(control, TAVRENN_VOLUME_SET_COUNT, TAVRENN_VOLUME_SETS, VOLUME_SET_RECORD_SIZE, records,
                          count);
    if (!status.IsOK())
        return status;
    return WriteListing(m_response, records, count, VOLUME_SET_RECORD_SIZE, VS_NAME, VS_NAME_BYTES, m_selection,
                        EVT_VOLUME_SET_NOT_FOUND,
                        [this](const BYTE* record, const VARIABLE_MAP& variables, CXMLDocument& document) {
                            return WriteVolumeSet(record, variables, document);
                        });
}

CStatus CXMLRequest::WriteFileGroup(const BYTE* record, const VARIABLE_MAP& variables, CXMLDocument& document)
{
    // Free space of the folder the group stores ("\Media\...\*"), or of the whole archive ("*").
    const std::wstring include = ReadText(record, FG_INCLUDE, FG_PATH_BYTES);
    std::wstring folder;
    // Only an exact "*" means the whole archive. Any other include that IncludeFolder rejects gets
    // no FreeSpace element rather than an error.
    const bool wholeArchive = include == L"*";
    bool hasFreeSpace = false;
    ULONGLONG freeSpace = 0;
    if (wholeArchive || IncludeFolder(include, folder))
    {
        std::wstring path;
        CStatus status = GetArchiveRoot(path);
        if (!status.IsOK())
            return status;
        // The path is the archive root followed by the folder and a backslash. For example, an
        // include of "\Media\...\*" queries the root plus "Media\".
        if (!wholeArchive)
            path += folder + L"\\";
        // The free-space query runs before the FileGroup element is created, so a failure returns
        // without leaving a partial group in the document.
        if (!GetDiskFreeSpaceExW(path.c_str(), &freeSpace, nullptr, nullptr))
            return CErrorNumber::OsError(LISTING_MODULE, __LINE__, GetLastError());
        hasFreeSpace = true;
    }

    const bool archives = (ReadU32(record, FG_FLAGS) & FG_FLAG_ARCHIVE) != 0;
    CXMLNode& group = document.CreateNode("FileGroup");
    CStatus status = NodeStatus(group);
    if (status.IsOK())
        status = group.CreateNode("Name").SetText(ReadText(record, FG_NAME, FG_NAME_BYTES));
    if (status.IsOK())
        status = group.CreateNode("Archive").SetText(archives);
    if (status.IsOK())
        status = group.CreateNode("FragmentSize").SetText((long long)ReadI64(record, FG_FRAGMENT_SIZE));
    if (status.IsOK())
        status = group.CreateNode("IncludePath").SetText(include);
    if (status.IsOK())
        status = group.CreateNode("ExcludePath").SetText(ReadText(record, FG_EXCLUDE, FG_PATH_BYTES));
    // Read and write flush times are written only for groups whose flags have the archive bit set.
    if (status.IsOK() && archives)
    {
        status = group.CreateNode("ReadFlushTime").SetText(FlushTimeText(ReadU32(record, FG_READ_FLUSH)));
        if (status.IsOK())
            status = group.CreateNode("WriteFlushTime").SetText(FlushTimeText(ReadU32(record, FG_WRITE_FLUSH)));
    }
    if (status.IsOK())
        status = group.CreateNode("VolumeSet").SetText(ReadText(record, FG_VOLUME_SET, FG_NAME_BYTES));
    if (status.IsOK() && hasFreeSpace)
        status = group.CreateNode("FreeSpace").SetText((unsigned long long)freeSpace);
    if (status.IsOK())
        status = WriteVariables(group, variables);
    return status;
}

CStatus CXMLRequest::WriteVolumeSet(const BYTE* record, const VARIABLE_MAP& variables, CXMLDocument& document)
{
    const DWORD replicas = ReadU32(record, VS_REPLICAS);
    CXMLNode& set = document.CreateNode("VolumeSet");
    CStatus status = NodeStatus(set);
    if (status.IsOK())
        status = set.CreateNode("Name").SetText(ReadText(record, VS_NAME, VS_NAME_BYTES));
    if (status.IsOK())
        status = set.CreateNode("Identity").SetText(ReadText(record, VS_IDENTITY, VS_NAME_BYTES));
    if (status.IsOK())
        status = set.CreateNode("MediaReplicas").SetText((unsigned long)replicas);
    if (status.IsOK())
        status = set.CreateNode("ConcurrentWrites").SetText((unsigned long)ReadU32(record, VS_CONCURRENT));
    if (status.IsOK() && replicas > 1)
    {
        const DWORD flags = ReadU32(record, VS_REPLICATION);
        CXMLNode& strategy = set.CreateNode("ReplicationStrategy");
        status = NodeStatus(strategy);
        // Immediate takes precedence over Periodic. With flags 3 only the text "Immediate" is
        // written, while flags 6 gives a Periodic child carrying the period and a Volume child
        // carrying the per-volume amount.
        if (status.IsOK() && (flags & REPLICATE_IMMEDIATE))
            status = strategy.SetText(L"Immediate");
        else if (status.IsOK() && (flags & REPLICATE_PERIODIC))
            status = strategy.CreateNode("Periodic").SetText((unsigned long)ReadU32(record, VS_PERIOD));
        // The per-volume bit is checked independently of the other two, so a Volume child can sit
        // beside either the Immediate text or a Periodic child.
        if (status.IsOK() && (flags & REPLICATE_PER_VOLUME))
            status = strategy.CreateNode("Volume").SetText((long long)ReadI64(record, VS_REPLICATION_VOLUME));
    }
    if (status.IsOK())
        status = set.CreateNode("FragmentSize").SetText((unsigned long long)ReadU64(record, VS_FRAGMENT_SIZE));
    if (status.IsOK())
        status = set.CreateNode("PhysicalBlockSize").SetText((unsigned long)ReadU32(record, VS_BLOCK_SIZE));
    if (status.IsOK())
        status = set.CreateNode("Compressed").SetText(ReadBool(record, VS_COMPRESSED));
    if (status.IsOK())
        status = set.CreateNode("Deferred").SetText(ReadBool(record, VS_DEFERRED));
    if (status.IsOK())
        status = set.CreateNode("GroupedReplicas").SetText(ReadBool(record, VS_GROUPED));
    if (status.IsOK())
        status = set.CreateNode("WriteIfNoMediaAvailable").SetText(ReadBool(record, VS_WRITE_IF_NO_MEDIA));
    if (status.IsOK())
        status = set.CreateNode("UnusedCapacity").SetText(ReadDouble(record, VS_UNUSED_CAPACITY));
    if (status.IsOK())
        status = set.CreateNode("NewVolumeCapacity").SetText(ReadDouble(record, VS_NEW_VOLUME_CAPACITY));
    if (status.IsOK())
        status = set.CreateNode("WriteOnce").SetText(ReadBool(record, VS_WRITE_ONCE));
    if (status.IsOK())
        status = set.CreateNode("Capacity").SetText((unsigned long long)ReadU64(record, VS_CAPACITY));
    if (status.IsOK())
        status = set.CreateNode("NumVolumes").SetText((unsigned long)ReadU32(record, VS_NUM_VOLUMES));
    if (status.IsOK())
        status = WriteVariables(set, variables);
    return status;
}
