// The XML request grammar: the request document, its seventeen request elements, file lists,
// hashes and variables, the add-in pass, and the request's replies and follow-ups.
#include <algorithm>
#include <cstring>
#include <cstdint>
#include "platform/Format.h"
#include "platform/Strings.h"
#include "service/XMLRequest.h"
#include "service/XMLRequestEngine.h"

static const char THIS_MODULE[] = "XMLRequest";

namespace
{
// Pairs a request element's name with the request kind it selects; KindOf scans an array of these.
struct CKindName
{
    // Compared without regard to case, so "archive" and "ARCHIVE" both select the Archive kind.
    const wchar_t* name;
    int32_t kind;
};

// There are seventeen distinct names, so the order of the entries does not change any lookup. A
// name that is not listed here leaves the element as a candidate only, and ParseRequest goes on to
// the next node.
const CKindName KIND_NAMES[] = {
    {L"Archive", REQUEST_ARCHIVE},
    {L"Move", REQUEST_MOVE},
    {L"Restore", REQUEST_RESTORE},
    {L"Delete", REQUEST_DELETE},
    {L"ListObjects", REQUEST_LIST_OBJECTS},
    {L"SearchObjects", REQUEST_SEARCH_OBJECTS},
    {L"ObjectExists", REQUEST_OBJECT_EXISTS},
    {L"ObjectLocation", REQUEST_OBJECT_LOCATION},
    {L"ListJobs", REQUEST_LIST_JOBS},
    {L"ListFileGroups", REQUEST_LIST_FILE_GROUPS},
    {L"ListVolumeSets", REQUEST_LIST_VOLUME_SETS},
    {L"GetStatus", REQUEST_GET_STATUS},
    {L"CancelJob", REQUEST_CANCEL_JOB},
    {L"SystemStatus", REQUEST_SYSTEM_STATUS},
    {L"Shutdown", REQUEST_SHUTDOWN},
    {L"Echo", REQUEST_ECHO},
    {L"Nothing", REQUEST_NOTHING},
};

// Linear, case-insensitive search. For example, "echo" yields REQUEST_ECHO, while "OnResponse",
// "#comment" or any unknown name yields REQUEST_NONE. ParseRequest reads REQUEST_NONE as "not a
// request element, keep looking".
int32_t KindOf(const std::wstring& name)
{
    for (const CKindName& entry : KIND_NAMES)
        if (EqualsNoCase(name, entry.name))
            return entry.kind;
    return REQUEST_NONE;
}

// Comment and text nodes between the top-level elements are passed over. They do not become the
// candidate name and have no parameters read, but they still update the last name seen.
bool IsSkippedNode(const std::wstring& name)
{
    return EqualsNoCase(name, L"#comment") || EqualsNoCase(name, L"#text");
}

// A member's text: an attribute's value or an element's text, trimmed.
std::wstring MemberText(XMLDomNode node)
{
    return CXMLNode::DomText(node, true);
}

// Returns a pointer into the map, which is valid only while the map lives. XMLMemberMap can hold a
// name several times, as the equal_range in ParseSearchObjects shows; here find yields just one of
// those entries.
const XMLDomNode* FindMember(const XMLMemberMap& members, const wchar_t* name)
{
    auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
}

// Whether a variable name can be an element name of a reply.
bool IsElementName(const std::wstring& name)
{
    // Builds a throwaway document and asks it to create an element with the name, converted to
    // UTF-8. Whatever CreateNode refuses is taken as "not an element name".
    CXMLDocument probe("Variable");
    return !probe.CreateNode(Utf8FromWide(name).c_str()).IsFailed();
}

// Identifying texts are kept with the job as long as it is kept: a client may not make them
// as large as it likes.
bool IsIdentifier(const char* name)
{
    // Exact, case-sensitive comparison against the five parameter names whose values
    // CheckIdentifier bounds.
    for (const char* identifier : {"ExternalID", "JobID", "ArchiveGUID", "AssetName", "ServerID"})
        if (std::strcmp(name, identifier) == 0)
            return true;
    return false;
}

// An identifier past the limit is refused; the Fault names the parameter and shows the value's
// start only.
CStatus CheckIdentifier(const char* name, std::wstring& value)
{
    // Names that are not identifiers, and identifiers within MAX_IDENTIFIER_LENGTH, pass untouched
    // and get an OK status.
    if (!IsIdentifier(name) || value.size() <= CXMLRequest::MAX_IDENTIFIER_LENGTH)
        return CStatus();
    // Only the first 64 characters go into the message, followed by "...". A 5000-character
    // ExternalID therefore shows 64 characters of it.
    std::wstring shown = value.substr(0, 64) + L"...";
    // Cleared so that a caller which keeps the variable despite the error holds no oversized text.
    value.clear();
    return MESSAGE_ERROR(CXMLRequest::EVT_PARAMETER_VALUE, shown, WideFromUtf8(name));
}

// Every other text kept with the job is bounded too (0 for one without a bound of its own).
size_t TextLimit(const char* name)
{
    // Identifiers get their bound from CheckIdentifier instead, so they fall through to 0 here
    // along with any unlisted name.
    if (std::strcmp(name, "ArchivePath") == 0 || std::strcmp(name, "ServerPath") == 0)
        return CXMLRequest::MAX_ARCHIVE_PATH;
    for (const char* text : {"Query", "Result"})
        if (std::strcmp(name, text) == 0)
            return CXMLRequest::MAX_QUERY_LENGTH;
    for (const char* sheet : {"OnSubmission", "OnSuccess", "OnFailure", "OnResponse", "OnFault"})
        if (std::strcmp(name, sheet) == 0)
            return CXMLRequest::MAX_SHEET_NAME;
    return 0;
}

CStatus ReadText(CXMLNode& element, const char* name, std::wstring& value)
{
    // The three steps run in order and each runs only if the one before succeeded: read,
    // identifier bound, then text bound. CheckIdentifier and CheckLength both clear the value when
    // they refuse it.
    CStatus status = element.GetParameter(name, value);
    if (status.IsOK())
        status = CheckIdentifier(name, value);
    const size_t limit = TextLimit(name);
    if (status.IsOK() && limit != 0)
        status = CXMLRequest::CheckLength(L"parameter " + WideFromUtf8(name), value, limit);
    return status;
}

// A URL's path takes the file system's limits when the request is read: a URL of millions of path
// parts was taken as a job, and a name too long for any server reached the transfer.
CStatus CheckUrlPath(const std::wstring& url)
{
    const size_t scheme = url.find(L"://");
    if (scheme == std::wstring::npos)
        return CStatus();  // not a URL the reader takes: it says so itself
    // A URL with a host but no path has nothing here to bound.
    const size_t slash = url.find(L'/', scheme + 3);
    if (slash == std::wstring::npos)
        return CStatus();
    const size_t length = url.size() - slash - 1;
    if (length > CXMLRequest::MAX_ARCHIVE_PATH)
        return MESSAGE_ERROR(CXMLRequest::EVT_TEXT_TOO_LONG, L"path of a FileUrl", std::to_wstring(length),
                             std::to_wstring(CXMLRequest::MAX_ARCHIVE_PATH));
    // Walks the '/'-separated parts. Empty parts, from a doubled or a trailing slash, have length
    // 0 and pass. When the URL ends in '/', the last pass has start equal to the size; end then
    // becomes the size, and start moves past it, which ends the loop.
    for (size_t start = slash + 1; start <= url.size();)
    {
        size_t end = url.find(L'/', start);
        if (end == std::wstring::npos)
            end = url.size();
        if (end - start > CXMLRequest::MAX_PATH_COMPONENT)
            return MESSAGE_ERROR(CXMLRequest::EVT_TEXT_TOO_LONG, L"name in the path of a FileUrl",
                                 std::to_wstring(end - start), std::to_wstring(CXMLRequest::MAX_PATH_COMPONENT));
        start = end + 1;
    }
    return CStatus();
}

// A (column, format) pair from "Name Format": split at the first space.
std::pair<std::wstring, std::wstring> ColumnPair(const std::wstring& text)
{
    // Only the first space splits the text. "Size Integer Bytes" gives ("Size", "Integer Bytes")
    // and "Title" gives ("Title", ""). A text starting with a space gives an empty column name: "
    // Title" yields ("", "Title").
    size_t space = text.find(L' ');
    if (space == std::wstring::npos)
        return {TrimWhiteSpace(text), std::wstring()};
    return {TrimWhiteSpace(text.substr(0, space)), TrimWhiteSpace(text.substr(space + 1))};
}

// An algorithm needs a value and a value an algorithm: without a value every family would write
// the file under its final name and fail its check only after the whole transfer, and a value
// without an algorithm would never be checked at all.
CStatus CheckHashPair(const std::wstring& algorithm, const std::wstring& hash, const std::wstring& file)
{
    // Passes when both are present or both are empty, so a hash entry that carries neither passes
    // this check.
    if (algorithm.empty() == hash.empty())
        return CStatus();
    // The Message says what is missing and why: a client reads no further than that.
    const std::wstring of = L" of the FileHash" + (file.empty() ? std::wstring() : L" of " + file);
    // Example: with algorithm "MD5", no hash and file "a.mxf", the message reads "Hash of the
    // FileHash of a.mxf (its Algorithm MD5 needs one)".
    const std::wstring missing = algorithm.empty() ? L"Algorithm" + of + L" (its Hash needs one)"
                                                   : L"Hash" + of + L" (its Algorithm " + algorithm + L" needs one)";
    return MESSAGE_ERROR(CXMLRequest::EVT_ELEMENT_MISSING, missing);
}
}  // namespace

// ---- loading --------------------------------------------------------------------------------------

CStatus CXMLRequest::LoadRequest(const void* bytes, size_t count)
{
    // A site's style sheet may rewrite other document shapes into a Request first.
    CStatus status = m_document.LoadXML(bytes, count, true, true, nullptr);
    // ParseRequest runs only on a document that loaded; a load failure is returned as it is.
    if (status.IsOK())
        status = ParseRequest();
    return status;
}

// Parses a document that is already loaded. keepDocument holds only for this call, so ParseRequest
// skips DropDocument. It is reset afterwards, so that later parses, such as those through
// LoadRequest, drop their document again.
CStatus CXMLRequest::ParseLoadedRequest(bool keepDocument)
{
    m_keepDocument = keepDocument;
    CStatus status = ParseRequest();
    m_keepDocument = false;
    return status;
}

// Echo and Nothing keep the document because ExecuteEcho copies it into the reply.
void CXMLRequest::DropDocument()
{
    if (RequestType != REQUEST_ECHO && RequestType != REQUEST_NOTHING)
        m_document.Empty();
}

// The text of a reply becomes this object's next request, loaded through the given style sheet and
// parsed into the same fields.
CStatus CXMLRequest::LoadFollowUpRequest(CResponse& response, const std::wstring& styleSheet)
{
    std::wstring text = response.GetText();
    CStatus status = m_document.LoadXML(text.c_str(), true, true, styleSheet.c_str());
    if (status.IsOK())
        status = ParseRequest();
    return status;
}

// Refuses only when an engine is set, that engine has a non-empty directory format, and the search
// provider has no instance. Without an engine, every request passes. m_search is read whenever the
// first two hold, so it must be set by then.
CStatus CXMLRequest::CheckSearchProvider()
{
    if (m_engine && !m_engine->GetDirectoryFormat().empty() && !m_search->Instance())
        return MESSAGE_ERROR(EVT_SEARCH_PROVIDER_REQUIRED);
    return CStatus();
}

// ---- the request document ---------------------------------------------------------------------------

CStatus CXMLRequest::ParseRequest()
{
    // ParseRequest walks the nodes that CountNodes reports, in index order.
    DWORD count = 0;
    CStatus status = m_document.CountNodes(count);
    // lastName is the last node name seen, comments included. candidateName is the last element
    // whose common parameters were read. One of them names the element in the no-request error.
    std::wstring lastName, candidateName;
    bool haveCandidate = false;
    CXMLNode* requestElement = nullptr;
    // The loop ends as soon as an element sets RequestType or any step fails. Elements after the
    // request element are never read, and neither are reply sheets placed after it.
    for (DWORD i = 0; status.IsOK() && i < count && RequestType == REQUEST_NONE; ++i)
    {
        CXMLNode* node = nullptr;
        status = m_document.EnumerateNode(i, node);
        std::wstring name;
        if (status.IsOK())
            status = node->GetName(name);
        if (!status.IsOK())
            break;
        lastName = name;
        if (IsSkippedNode(name))
            continue;
        // Reply style sheets count only when they come before the request element.
        if (EqualsNoCase(name, L"OnResponse") || EqualsNoCase(name, L"OnFault"))
        {
            // The sheet name is bounded like the other sheet names and stored only if it fits.
            // CheckLength clears it on refusal, and the failing status ends the loop.
            std::wstring text;
            status = node->GetText(text);
            if (status.IsOK())
                status = CheckLength(L"element " + name, text, MAX_SHEET_NAME);
            if (status.IsOK())
                (EqualsNoCase(name, L"OnResponse") ? m_onResponse : m_onFault) = text;
            continue;
        }
        // Every other element, whether its kind is known or not, has its common parameters read.
        // An unknown element can therefore still set OnSuccess, ExternalID or variables, or fail
        // the whole request.
        haveCandidate = true;
        candidateName = name;
        status = ReadCommonParameters(*node);
        if (!status.IsOK())
            break;
        // Unknown kinds continue the loop. Variables read from them stay and accumulate with those
        // of later elements.
        int32_t kind = KindOf(name);
        if (kind == REQUEST_NONE)
            continue;
        // Kept so that the add-ins later see the same element that set the kind.
        requestElement = node;
        // Most parse functions call SetKind only after their own checks have passed.
        // ParseSelection sets the kind first.
        switch (kind)
        {
        case REQUEST_ARCHIVE:
        case REQUEST_MOVE:
        case REQUEST_RESTORE:
            status = ParseTransfer(*node, kind);
            break;
        case REQUEST_DELETE:
        case REQUEST_OBJECT_EXISTS:
        case REQUEST_OBJECT_LOCATION:
            status = ParseDelete(*node, kind);
            break;
        case REQUEST_LIST_OBJECTS:
            status = ParseListObjects(*node);
            break;
        case REQUEST_SEARCH_OBJECTS:
            status = ParseSearchObjects(*node);
            break;
        // ListJobs reads no parameters of its own beyond the common ones.
        case REQUEST_LIST_JOBS:
            status = SetKind(kind);
            if (status.IsOK())
                status = AssignJobID();
            break;
        case REQUEST_LIST_FILE_GROUPS:
            status = ParseSelection(*node, kind, L"FileGroup");
            break;
        case REQUEST_LIST_VOLUME_SETS:
            status = ParseSelection(*node, kind, L"VolumeSet");
            break;
        case REQUEST_GET_STATUS:
        case REQUEST_CANCEL_JOB:
            status = ParseJobQuery(*node, kind);
            break;
        case REQUEST_ECHO:
            m_onSubmission.clear();  // an echo makes no follow-up of its submission
            status = SetKind(kind);
            break;
        // This branch covers SystemStatus, Shutdown and Nothing, which read nothing more.
        default:
            status = SetKind(kind);
            break;
        }
    }
    // Runs even after a failure. ReadArchivePath accepted both separators, and from here on the
    // stored path uses backslashes only, so "Media/News" becomes "Media\News".
    std::replace(ArchivePath.begin(), ArchivePath.end(), L'/', L'\\');
    if (!status.IsOK())
        return status;
    // Names the last candidate element. When there was none, it names the last node seen, which
    // may be "#comment" or "OnFault".
    if (RequestType == REQUEST_NONE)
        return MESSAGE_ERROR(EVT_NO_REQUEST_ELEMENT, haveCandidate ? candidateName : lastName);
    // Add-ins run only when the request element parsed, and they see the DOM before any drop.
    status = RunAddIns(*requestElement);
    // What the request needs has been read (by the add-ins too): the document, with whatever
    // else a client put into it, is not kept with the job. Echo and Nothing answer with it.
    if (status.IsOK() && !m_keepDocument)
        DropDocument();
    return status;
}

// On refusal the value is cleared, and the message carries what was bounded, the actual length and
// the limit. A 300-character value against a limit of 255 reports "300" and "255".
CStatus CXMLRequest::CheckLength(const std::wstring& what, std::wstring& value, size_t limit)
{
    if (value.size() <= limit)
        return CStatus();
    const size_t length = value.size();
    value.clear();
    return MESSAGE_ERROR(EVT_TEXT_TOO_LONG, what, std::to_wstring(length), std::to_wstring(limit));
}

// Always OK. It returns a status only so that it chains like the other steps.
CStatus CXMLRequest::SetKind(int32_t kind)
{
    RequestType = kind;
    return CStatus();
}

// Each parameter is optional, and the first failure stops the rest. The sheet names and ExternalID
// are overwritten by every later element that carries them.
CStatus CXMLRequest::ReadCommonParameters(CXMLNode& element)
{
    CStatus status;
    if (element.ParameterExists("OnSubmission"))
        status = ReadText(element, "OnSubmission", m_onSubmission);
    if (status.IsOK() && element.ParameterExists("OnSuccess"))
        status = ReadText(element, "OnSuccess", m_onSuccess);
    if (status.IsOK() && element.ParameterExists("OnFailure"))
        status = ReadText(element, "OnFailure", m_onFailure);
    if (status.IsOK() && element.ParameterExists("ExternalID"))
    {
        std::wstring externalID;
        status = ReadText(element, "ExternalID", externalID);
        if (status.IsOK())
        {
            // m_idLock guards m_externalID, which other callers read through GetExternalID.
            std::lock_guard<std::mutex> lock(m_idLock);
            m_externalID = externalID;
        }
    }
    // Every JobVariable group is parsed into m_jobVariables. A name already present, from an
    // earlier group or an earlier element, is refused as a duplicate.
    if (status.IsOK())
        status = element.GetMultiValueParameter("JobVariable", [this](XMLDomNode group, const XMLMemberMap&) {
            return ParseVariable(group, m_jobVariables);
        });
    if (status.IsOK())
        status = element.GetMultiValueParameter("RequestVariable", [this](XMLDomNode group, const XMLMemberMap&) {
            return ParseVariable(group, m_requestVariables);
        });
    return status;
}

CStatus CXMLRequest::ReadArchivePath(CXMLNode& element)
{
    // The whole path is first bounded by MAX_ARCHIVE_PATH through ReadText.
    CStatus status = ReadText(element, "ArchivePath", ArchivePath);
    // Each component is a name of the archive's file system.
    for (size_t start = 0; status.IsOK() && start <= ArchivePath.size();)
    {
        size_t end = ArchivePath.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            end = ArchivePath.size();
        std::wstring component = ArchivePath.substr(start, end - start);
        // The component is a copy, so CheckLength clears only the copy on refusal; ArchivePath is
        // cleared explicitly below.
        status = CheckLength(L"component of the parameter ArchivePath", component, MAX_PATH_COMPONENT);
        start = end + 1;
    }
    if (!status.IsOK())
        ArchivePath.clear();
    // A folder inside the archive: nothing may lead out of the archive root.
    if (status.IsOK())
        status = CheckRelativeName(ArchivePath, true);
    return status;
}

// A missing parameter leaves the value as it was, keeping the field's prior value.
CStatus CXMLRequest::ReadCount(CXMLNode& element, const char* name, LONG minimum, LONG& value)
{
    if (!element.ParameterExists(name))
        return CStatus();
    int number = 0;
    CStatus status = element.GetParameter(name, number);
    if (!status.IsOK())
        return status;
    // For example, ObjectsPerRequest="0" against a minimum of 1 is refused, and the value stays
    // unchanged.
    if (number < minimum)
    {
        std::wstring text;
        // Re-read as text only for the message. If that read fails, the message shows an empty
        // value.
        element.GetParameter(name, text).Ignored();
        return MESSAGE_ERROR(EVT_PARAMETER_VALUE, text, WideFromUtf8(name));
    }
    value = number;
    return status;
}

// The steps are ordered: the search check, Priority, then ArchivePath before the file list,
// because every CFileObject is built from ArchivePath. The job ID comes only after everything has
// been accepted.
CStatus CXMLRequest::ParseTransfer(CXMLNode& element, int32_t kind)
{
    // Archive and Move name files on a media server; Restore names archived objects.
    bool archiving = kind != REQUEST_RESTORE;
    CStatus status = CheckSearchProvider();
    int priority = 0;
    if (status.IsOK())
        status = element.GetParameter("Priority", priority);
    if (status.IsOK())
    {
        Priority = priority;
        status = ReadArchivePath(element);
    }
    if (status.IsOK())
        status = ParseFileList(element, archiving);
    // An Archive, Move or Restore naming no file at all is refused, with the message matching its
    // direction.
    if (status.IsOK() && FileObjects.empty())
        status = archiving ? MESSAGE_ERROR(EVT_ARCHIVE_NO_FILES) : MESSAGE_ERROR(EVT_RESTORE_NO_FILES);
    if (status.IsOK())
        status = SetKind(kind);
    if (status.IsOK())
        status = AssignJobID();
    return status;
}

// Delete, ObjectExists and ObjectLocation: one archived object.
CStatus CXMLRequest::ParseDelete(CXMLNode& element, int32_t kind)
{
    CStatus status = CheckSearchProvider();
    // Only Delete takes a Priority and a job ID. ObjectExists and ObjectLocation read the same
    // object but get no job ID.
    if (status.IsOK() && kind == REQUEST_DELETE)
    {
        int priority = 0;
        status = element.GetParameter("Priority", priority);
        if (status.IsOK())
            Priority = priority;
    }
    if (status.IsOK())
        status = ReadArchivePath(element);
    // Exactly one object is appended, built from AssetName and ArchiveGUID.
    if (status.IsOK())
        status = ParseObjectList(element);
    if (status.IsOK())
        status = SetKind(kind);
    if (status.IsOK() && kind == REQUEST_DELETE)
        status = AssignJobID();
    return status;
}

CStatus CXMLRequest::ParseListObjects(CXMLNode& element)
{
    CStatus status = CheckSearchProvider();
    if (status.IsOK())
        status = ReadArchivePath(element);
    // ObjectsPerRequest must be at least 1 if it is given.
    if (status.IsOK())
        status = ReadCount(element, "ObjectsPerRequest", 1, ObjectsPerRequest);
    if (status.IsOK())
        status = SetKind(REQUEST_LIST_OBJECTS);
    if (status.IsOK())
        status = AssignJobID();
    return status;
}

CStatus CXMLRequest::ParseSearchObjects(CXMLNode& element)
{
    CStatus status = CheckSearchProvider();
    if (status.IsOK())
        status = ReadText(element, "Query", Query);
    if (status.IsOK())
        status = ReadCount(element, "ObjectsPerRequest", 1, ObjectsPerRequest);
    // With INT32_MIN as the minimum, any int value is accepted for the start index.
    // ObjectsMaxCount must not be negative.
    if (status.IsOK())
        status = ReadCount(element, "ObjectsStartIndex", INT32_MIN, ObjectsStartIndex);
    if (status.IsOK())
        status = ReadCount(element, "ObjectsMaxCount", 0, ObjectsMaxCount);
    // The Result column is added first, with the format "*", so it counts toward the MAX_VARIABLES
    // bound on columns.
    if (status.IsOK() && element.ParameterExists("Result"))
    {
        status = ReadText(element, "Result", RowNameColumn);
        if (status.IsOK())
            SearchColumns.emplace_back(RowNameColumn, L"*");
    }
    if (status.IsOK())
        status = element.GetMultiValueParameter("Column", [this](XMLDomNode group, const XMLMemberMap& members) {
            // Each column is kept with the job: bounded like Query, and in number.
            auto add = [this](std::wstring text) {
                CStatus added = CheckLength(L"parameter Column", text, MAX_QUERY_LENGTH);
                // The count includes the Result column. With MAX_VARIABLES columns already held,
                // the next column is refused.
                if (added.IsOK() && SearchColumns.size() >= MAX_VARIABLES)
                    added = MESSAGE_ERROR(EVT_TOO_MANY_ENTRIES, L"Column", std::to_wstring(MAX_VARIABLES));
                if (added.IsOK())
                    SearchColumns.push_back(ColumnPair(text));
                return added;
            };
            // A Column group with Name members adds one column per Name. Without any, the group's
            // own text is a single column, so <Column>Title String</Column> adds ("Title",
            // "String").
            auto names = members.equal_range(L"Name");
            if (names.first == names.second)
                return add(CXMLNode::DomText(group));
            CStatus status;
            for (auto it = names.first; status.IsOK() && it != names.second; ++it)
                status = add(CXMLNode::DomText(it->second));
            return status;
        });
    if (status.IsOK())
        status = SetKind(REQUEST_SEARCH_OBJECTS);
    if (status.IsOK())
        status = AssignJobID();
    return status;
}

// GetStatus and CancelJob: the job asked about, by ExternalID or JobID.
CStatus CXMLRequest::ParseJobQuery(CXMLNode& element, int32_t kind)
{
    CStatus status;
    // ReadCommonParameters has already read ExternalID for this element. Here the value is read
    // again into m_externalID under the lock before JobID is considered.
    if (element.ParameterExists("ExternalID"))
    {
        std::wstring externalID;
        status = ReadText(element, "ExternalID", externalID);
        if (status.IsOK())
        {
            std::lock_guard<std::mutex> lock(m_idLock);
            m_externalID = externalID;
        }
    }
    // JobID is read when it is given or when no ExternalID is known. A request naming neither gets
    // whatever GetParameter returns for a missing JobID.
    if (status.IsOK() && (element.ParameterExists("JobID") || GetExternalID().empty()))
        status = ReadText(element, "JobID", JobID);
    if (status.IsOK())
        status = SetKind(kind);
    return status;
}

// ListFileGroups and ListVolumeSets: entries from FileGroup (VolumeSet) children only. These
// elements take their parameters as child elements: an attribute can carry no entry.
CStatus CXMLRequest::ParseSelection(CXMLNode& element, int32_t kind, const wchar_t* entryName)
{
    // The kind is set before any entry is read, so it stays set even if an entry fails.
    CStatus status = SetKind(kind);
    if (!status.IsOK())
        return status;
    return element.IterateOverChildNodes([this, entryName](const std::wstring& name, XMLDomNode node) -> CStatus {
        if (CXMLNode::IsAttribute(node))
            return HRESULT_ERROR(E_FAIL);  // an attribute has no attributes to look up
        // Entries match by exact, case-sensitive name. Other children, such as text, comments or
        // other elements, are passed over.
        if (!CXMLNode::IsElement(node) || name != entryName)
            return CStatus();
        std::wstring label;
        bool hasName = false, hasID = false;
        std::wstring nameAttribute, idAttribute;
        std::vector<std::wstring> childNames;
        // Collects the entry's Name and ID attributes and each Name or ID child element. Each of
        // these becomes a separate selection entry.
        CStatus walked = CXMLNode::IterateOverChildNodes(node, [&](const std::wstring& member, XMLDomNode child) {
            if (CXMLNode::IsAttribute(child))
            {
                if (member == L"Name")
                {
                    hasName = true;
                    nameAttribute = CXMLNode::DomText(child);
                }
                else if (member == L"ID")
                {
                    hasID = true;
                    idAttribute = CXMLNode::DomText(child);
                }
            }
            else if (CXMLNode::IsElement(child) && (member == L"Name" || member == L"ID"))
            {
                childNames.push_back(CXMLNode::DomText(child, true));
            }
            return CStatus();
        });
        if (!walked.IsOK())
            return walked;
        // The attributes yield at most one entry, and Name wins over ID when both are present.
        if (hasName || hasID)
        {
            walked = ParseVariables(node, hasName ? nameAttribute : idAttribute, m_selection);
            if (!walked.IsOK())
                return walked;
        }
        // Each child Name or ID adds its own entry, carrying the same Variables parsed again.
        // <FileGroup Name="A"><Name>B</Name></FileGroup> gives entries "A" and "B".
        for (const std::wstring& childName : childNames)
        {
            walked = ParseVariables(node, childName, m_selection);
            if (!walked.IsOK())
                return walked;
        }
        return CStatus();
    });
}

// ---- add-ins ----------------------------------------------------------------------------------------

CStatus CXMLRequest::RunAddIns(CXMLNode& element)
{
    // Without an engine, or without a provider table, no add-in runs.
    const CAddInProviderTable* providers = m_engine ? m_engine->GetAddInProviders() : nullptr;
    if (!providers)
        return CStatus();
    for (const auto& provider : *providers)
    {
        // Each fresh instance is asked with the previous answer (0 for the first).
        int32_t answer = 0;
        // Counts the stages this provider has added, so that a provider which keeps answering
        // nonzero is stopped.
        int stages = 0;
        for (;;)
        {
            CWFAddInAPI binding;
            CStatus status;
            // A binding is loaded afresh for every pass over the same provider, and a load failure
            // ends the whole request.
            binding.Load(status, provider.second, this);
            if (!status.IsOK())
                return status;
            int32_t sequence = 0;
            if (binding.GetInstance())
            {
                binding.ParseXMLRequest(&element, status);
                if (!status.IsOK())
                    return status;
                // Seeded with the previous answer, so each instance sees where the last one left
                // off. A binding without an instance leaves the sequence at 0, which ends this
                // provider.
                sequence = answer;
                binding.GetSequence(&sequence, status);
                if (!status.IsOK())
                    return status;
                answer = sequence;
            }
            if (sequence == 0)
                break;
            // Stages are counted before each is added, so at most MAX_STAGES_PER_PROVIDER are
            // added. Answers 3, 5, then 0 add two stages, and the third instance ends the loop.
            if (++stages > MAX_STAGES_PER_PROVIDER)
            {
                std::wstring what = FormatW(L"%s: more than %d stages", provider.second.c_str(), MAX_STAGES_PER_PROVIDER);
                return MESSAGE_ERROR(EVT_UNEXPECTED, what);
            }
            // The binding that produced the nonzero sequence is handed to AddStage with that
            // sequence.
            status = AddStage(sequence, binding);
            if (!status.IsOK())
                return status;
        }
    }
    return CStatus();
}

// ---- files, objects, hashes -------------------------------------------------------------------------

CStatus CXMLRequest::AppendFileObject(CFileObject& object)
{
    // Each object (and the operation that will move it) is held while the job waits.
    const ULONG most = m_engine ? m_engine->GetMaxRequestFiles() : CRequestEngine::DEFAULT_MAX_REQUEST_FILES;
    // Checked before the push, so the list never exceeds the limit. With a limit of 1000, the
    // 1001st object is refused.
    if (FileObjects.size() >= most)
        return MESSAGE_ERROR(EVT_REQUEST_FILES_LIMIT, std::to_wstring(most));
    // Every archive-side name stays below the archive root.
    CStatus status = object.CheckArchiveNames();
    if (status.IsOK())
        FileObjects.push_back(object);
    return status;
}

// Keeps one protocol shared by all URL objects in ProtocolID. Once sources differ,
// m_severalSources stays set, ProtocolID stays empty, and later objects are not looked at.
void CXMLRequest::ApplyProtocolRule(const CFileObject& object)
{
    if (m_severalSources)
        return;
    std::wstring protocol = object.GetProtocol(0);
    // An object with a second protocol counts as several sources on its own.
    if (!object.GetProtocol(1).empty())
    {
        m_severalSources = true;
        ProtocolID.clear();
    }
    else if (ProtocolID.empty())
    {
        ProtocolID = protocol;
    }
    else if (!EqualsNoCase(ProtocolID, protocol))
    {
        m_severalSources = true;
        ProtocolID.clear();
    }
}

CStatus CXMLRequest::ParseFileList(CXMLNode& element, bool archive)
{
    CStatus status;
    std::wstring assetName, guid;
    const bool hasAssetName = element.ParameterExists("AssetName");
    const bool hasGuid = element.ParameterExists("ArchiveGUID");
    // The identifiers are read first, so that a GUID can supply the asset name before the file
    // objects are built.
    if (hasAssetName)
        status = ReadText(element, "AssetName", assetName);
    if (status.IsOK() && hasGuid)
        status = ReadText(element, "ArchiveGUID", guid);
    if (!status.IsOK())
        return status;

    // Only a GUID without an AssetName is looked up, and only when the search provider has an
    // instance. A lookup that finds more or fewer than one name leaves the asset name empty.
    if (hasGuid && !hasAssetName && m_search->Instance())
    {
        std::wstring path;
        SEARCH_NAMES names;
        m_search->LookupObject(m_search->Instance(), ArchivePath.c_str(), L"", guid.c_str(), path, names, status);
        if (!status.IsOK())
            return status;
        if (names.size() == 1)
            assetName = *names.begin();
    }

    // Archive and Move pass the directory name to their objects. Restore builds its objects with
    // an empty one.
    const std::wstring directory = archive ? GetDirectoryName() : std::wstring();
    const bool hasFileName = element.ParameterExists("FileName");
    // With neither an asset name nor FileName entries, ServerPath is optional, and the files come
    // only from Asset and File entries.
    if (assetName.empty() && !hasFileName)
    {
        if (element.ParameterExists("ServerPath"))
            status = ReadText(element, "ServerPath", ServerPath);
    }
    else
    {
        status = ReadText(element, "ServerPath", ServerPath);
        // The asset object is built for an explicit AssetName, or for a looked-up one when no
        // FileName is given. It is appended before any FileName entry, so it is the list's front
        // object.
        if (status.IsOK() && (hasAssetName || !hasFileName))
        {
            CFileObject asset(*m_search, ArchivePath, directory);
            status = asset.AddServerPath(ServerPath, assetName, true);
            if (status.IsOK() && hasGuid)
                status = asset.AddArchiveGUID(guid, archive);
            std::wstring text;
            if (status.IsOK() && element.ParameterExists("ArchiveFileName"))
            {
                status = ReadText(element, "ArchiveFileName", text);
                if (status.IsOK())
                    status = asset.SetLocalName(text);
            }
            if (status.IsOK() && element.ParameterExists("ServerFileName"))
            {
                status = ReadText(element, "ServerFileName", text);
                if (status.IsOK())
                    asset.SetRemoteName(text);
            }
            if (status.IsOK())
                status = element.GetMultiValueParameter("SearchMetadata", [this, &asset](XMLDomNode group, const XMLMemberMap&) {
                    VARIABLE_MAP columns;
                    // Each SearchMetadata group's Column children become name and value pairs
                    // through ParseVariable. A duplicate column name in one group is refused
                    // there.
                    CStatus read = CXMLNode::IterateOverChildNodes(group, [&columns](const std::wstring& name, XMLDomNode child) {
                        if (CXMLNode::IsElement(child) && name == L"Column")
                            return ParseVariable(child, columns);
                        return CStatus();
                    });
                    for (auto it = columns.begin(); read.IsOK() && it != columns.end(); ++it)
                        read = asset.AddSearchMetadata(Utf8FromWide(it->first), it->second);
                    return read;
                });
            if (status.IsOK())
                status = AppendFileObject(asset);
        }
        if (status.IsOK())
            status = element.GetMultiValueParameter("FileName", [&](XMLDomNode group, const XMLMemberMap& members) {
                // Each FileName entry carries the request's GUID only when one was given.
                return ParseFileNameEntry(group, members, hasGuid ? guid : std::wstring(), archive);
            });
    }
    // Entries are read in this order: asset, FileName, Asset, then File, followed by the per-file
    // hashes.
    if (status.IsOK())
        status = element.GetMultiValueParameter("Asset", [&](XMLDomNode, const XMLMemberMap& members) {
            return ParseAssetEntry(members, true, archive);
        });
    if (status.IsOK())
        status = element.GetMultiValueParameter("File", [&](XMLDomNode, const XMLMemberMap& members) {
            return ParseAssetEntry(members, false, archive);
        });
    if (status.IsOK())
        status = element.GetMultiValueParameter("FileHash", [&](XMLDomNode group, const XMLMemberMap& members) {
            return ParseFileHashEntry(group, members);
        });
    if (status.IsOK())
    {
        // Without a ServerID, the files must share one protocol. Mixed or missing protocols make
        // ProtocolID empty and are refused.
        if (element.ParameterExists("ServerID"))
            status = ReadText(element, "ServerID", ServerItemID);
        else if (ProtocolID.empty())
            status = MESSAGE_ERROR(EVT_NO_MEDIA_SERVER);  // neither a media server nor one protocol
    }
    return status;
}

CStatus CXMLRequest::ParseFileNameEntry(XMLDomNode group, const XMLMemberMap& members, const std::wstring& guid,
                                        bool archive)
{
    CFileObject object(*m_search, ArchivePath, archive ? GetDirectoryName() : std::wstring());
    const XMLDomNode* fileNameMember = FindMember(members, L"FileName");
    // The name comes from a FileName member or, failing that, from the group's own text, trimmed.
    std::wstring fileName = fileNameMember ? MemberText(*fileNameMember) : CXMLNode::DomText(group, true);
    CStatus status = object.AddServerPath(ServerPath, fileName, false);
    if (status.IsOK() && !guid.empty())
        status = object.AddArchiveGUID(guid, archive);
    if (status.IsOK())
        if (const XMLDomNode* member = FindMember(members, L"ArchiveFileName"))
            status = object.SetLocalName(MemberText(*member));
    if (status.IsOK())
        if (const XMLDomNode* member = FindMember(members, L"ServerFileName"))
            object.SetRemoteName(MemberText(*member));
    // This applies only when the front object is the asset built in ParseFileList. A restore, or a
    // list without an asset, adds no essence metadata.
    if (status.IsOK() && !FileObjects.empty() && FileObjects.front().IsAsset())
    {
        // The asset lists this file among its essence files: (folder, name) of its local name.
        std::wstring local = object.GetLocalName();
        // For example, "clips/a/b.wav" becomes "clips\a\b.wav", giving folder "clips\a" and name
        // "b.wav". A bare "b.wav" gives an empty folder.
        std::replace(local.begin(), local.end(), L'/', L'\\');
        size_t separator = local.rfind(L'\\');
        std::wstring folder = separator == std::wstring::npos ? std::wstring() : local.substr(0, separator);
        std::wstring name = separator == std::wstring::npos ? local : local.substr(separator + 1);
        status = FileObjects.front().AddEssenceFileMetadata(folder, name);
    }
    if (status.IsOK())
        status = AppendFileObject(object);
    return status;
}

CStatus CXMLRequest::ParseAssetEntry(const XMLMemberMap& members, bool asset, bool archive)
{
    CFileObject object(*m_search, ArchivePath, archive ? GetDirectoryName() : std::wstring());
    std::wstring unrecognised;
    CStatus status;
    // Members come in ascending name order.
    for (auto it = members.begin(); status.IsOK() && it != members.end(); ++it)
    {
        const std::wstring& name = it->first;
        std::wstring text = MemberText(it->second);
        if (name == L"FileUrl")
        {
            // The path bounds are checked before the URL is parsed, so an oversized URL never
            // reaches ParseURLW.
            status = CheckUrlPath(text);
            if (status.IsOK())
                status = object.ParseURLW(text.c_str(), asset);
        }
        else if (name == L"ArchiveFileName")
            status = object.SetLocalName(text);
        else if (name == L"ArchivePath")
            status = object.SetArchivePrefix(text.c_str());
        else if (name == L"ArchiveGUID")
        {
            status = CheckIdentifier("ArchiveGUID", text);
            if (status.IsOK())
                status = object.AddArchiveGUID(text, archive);
        }
        else if (name == L"ServerFileName")
            object.SetRemoteName(text);
        else if (name == L"SearchMetadata")
        {
            VARIABLE_MAP columns;
            status = CXMLNode::IterateOverChildNodes(it->second, [&columns](const std::wstring& child, XMLDomNode node) {
                if (CXMLNode::IsElement(node) && child == L"Column")
                    return ParseVariable(node, columns);
                return CStatus();
            });
            for (auto column = columns.begin(); status.IsOK() && column != columns.end(); ++column)
                status = object.AddSearchMetadata(Utf8FromWide(column->first), column->second);
        }
        else if (name == L"FileHash")
        {
            std::wstring algorithm, hash;
            status = CXMLNode::IterateOverChildNodes(it->second, [&](const std::wstring& child, XMLDomNode node) {
                if (child == L"Algorithm")
                    algorithm = CXMLNode::DomText(node, true);
                else if (child == L"Hash")
                    hash = CXMLNode::DomText(node, true);
                return CStatus();
            });
            // The hash pair is checked against the object's name as it stands at this point in the
            // walk.
            if (status.IsOK())
                status = CheckHashPair(algorithm, hash, object.GetObjectName());
            if (status.IsOK())
                object.SetFileHash(algorithm.c_str(), hash.c_str());
        }
        else
        {
            // Unknown member names are collected only for the message. When the entry has a URL,
            // they are passed over without notice.
            if (!unrecognised.empty())
                unrecognised += L", ";
            unrecognised += name;
        }
    }
    if (!status.IsOK())
        return status;
    // An entry without a URL is refused. If it had members that were not understood, the message
    // lists them, for example "Path, Url".
    if (!object.IsURL())
        return unrecognised.empty() ? MESSAGE_ERROR(EVT_OBJECT_NO_URL) : MESSAGE_ERROR(EVT_OBJECT_NO_URL_ENTRIES, unrecognised);
    status = AppendFileObject(object);
    // Only Asset and File entries take part in the shared-protocol rule.
    if (status.IsOK())
        ApplyProtocolRule(FileObjects.back());
    return status;
}

CStatus CXMLRequest::ParseFileHashEntry(XMLDomNode group, const XMLMemberMap& members)
{
    const XMLDomNode* algorithm = FindMember(members, L"Algorithm");
    // Algorithm is required, and a Hash must come with it through CheckHashPair.
    if (!algorithm)
        return MESSAGE_ERROR(EVT_ELEMENT_MISSING, L"Algorithm");
    const XMLDomNode* fileName = FindMember(members, L"FileName");
    const XMLDomNode* hash = FindMember(members, L"Hash");
    // The hash comes from a Hash member or else from the group's own text.
    FILE_HASH entry(MemberText(*algorithm), hash ? MemberText(*hash) : CXMLNode::DomText(group, true));
    // Without a FileName, the key is the empty name, for a hash not tied to a named file.
    std::wstring name = fileName ? MemberText(*fileName) : std::wstring();
    CStatus status = CheckHashPair(entry.first, entry.second, name);
    if (!status.IsOK())
        return status;
    auto inserted = FileHashes.emplace(name, entry);
    // Repeating an identical pair for a name is accepted. A different pair for the same name is
    // refused as a conflict.
    if (!inserted.second && inserted.first->second != entry)
        return MESSAGE_ERROR(EVT_FILE_HASH_CONFLICT, name);
    return CStatus();
}

CStatus CXMLRequest::ParseObjectList(CXMLNode& element)
{
    CFileObject object(*m_search, ArchivePath, std::wstring());
    CStatus status;
    // The text is reused for both parameters. With neither given, an object with neither is still
    // appended, subject to AppendFileObject's checks.
    std::wstring text;
    if (element.ParameterExists("AssetName"))
    {
        status = ReadText(element, "AssetName", text);
        if (status.IsOK())
            status = object.AddAssetName(text);
    }
    if (status.IsOK() && element.ParameterExists("ArchiveGUID"))
    {
        status = ReadText(element, "ArchiveGUID", text);
        if (status.IsOK())
            status = object.AddArchiveGUID(text, false);
    }
    if (status.IsOK())
        status = AppendFileObject(object);
    return status;
}

// ---- variables ----------------------------------------------------------------------------------------

CStatus CXMLRequest::ParseVariable(XMLDomNode node, VARIABLE_MAP& map)
{
    std::wstring name, value;
    std::wstring childName, childValue;
    bool hasChildName = false, hasChildValue = false;
    // Attributes first, then child elements, which win.
    CStatus status = CXMLNode::IterateOverChildNodes(node, [&](const std::wstring& member, XMLDomNode child) {
        bool attribute = CXMLNode::IsAttribute(child);
        if (member == L"Name")
        {
            if (attribute)
                name = CXMLNode::DomText(child);
            else if (CXMLNode::IsElement(child))
            {
                hasChildName = true;
                childName = CXMLNode::DomText(child);
            }
        }
        else if (member == L"Select")
        {
            if (attribute)
                value = CXMLNode::DomText(child);
            else if (CXMLNode::IsElement(child))
            {
                hasChildValue = true;
                childValue = CXMLNode::DomText(child);
            }
        }
        return CStatus();
    });
    if (!status.IsOK())
        return status;
    if (hasChildName)
        name = childName;
    if (hasChildValue)
        value = childValue;
    // Trimmed before any check, so a name of only spaces is empty below.
    name = TrimWhiteSpace(name);
    value = TrimWhiteSpace(value);
    // Kept with the job and copied into its replies: bounded like the other texts.
    status = CheckLength(L"name of a variable", name, MAX_VARIABLE_NAME);
    if (status.IsOK())
        status = CheckLength(L"value of the variable " + name, value, MAX_VARIABLE_VALUE);
    if (!status.IsOK())
        return status;
    // The name becomes an element of replies: one that can't be is refused here, so the
    // request still gets its Fault.
    if (name.empty())
        return MESSAGE_ERROR(EVT_VARIABLE_NO_NAME);
    if (!IsElementName(name))
        return MESSAGE_ERROR(EVT_PARAMETER_VALUE, name, L"Name of a variable (an XML element name)");
    // A full map refuses new names. A name it already holds goes on to emplace and is reported as
    // a duplicate instead.
    if (map.size() >= MAX_VARIABLES && !map.count(name))
        return MESSAGE_ERROR(EVT_TOO_MANY_ENTRIES, L"Variable", std::to_wstring(MAX_VARIABLES));
    if (!map.emplace(name, value).second)
        return MESSAGE_ERROR(EVT_VARIABLE_DUPLICATE, name);
    return CStatus();
}

CStatus CXMLRequest::ParseVariables(XMLDomNode node, const std::wstring& name, SELECTION& selection)
{
    // Collected in a fresh map. A failing Variable leaves the selection unchanged, while an entry
    // with no Variables is still appended.
    VARIABLE_MAP variables;
    CStatus status = CXMLNode::IterateOverChildNodes(node, [&variables](const std::wstring& member, XMLDomNode child) {
        if (CXMLNode::IsElement(child) && member == L"Variable")
            return ParseVariable(child, variables);
        return CStatus();
    });
    if (status.IsOK())
        selection.emplace_back(name, std::move(variables));
    return status;
}

VARIABLE_MAP CXMLRequest::GetJobVariables()
{
    // Returns a copy, so callers never hold a reference into m_jobVariables.
    return m_jobVariables;
}

ULONGLONG CXMLRequest::HeldBytes()
{
    // An estimate: a fixed FILE_OBJECT_BYTES per object. Ten objects count as ten times that,
    // whatever the objects actually hold.
    return FILE_OBJECT_BYTES * FileObjects.size();
}

// ---- Echo and Nothing -------------------------------------------------------------------------------

CStatus CXMLRequest::ExecuteEcho(bool* done)
{
    CStatus status = m_response.InsertDocument(m_document);
    // The reply holds the copy: the document goes before the reply's text is made.
    m_document.Empty();
    // done must not be null. It is set only when the insert succeeded.
    if (status.IsOK())
        *done = true;
    return status;
}

CStatus CXMLRequest::ExecuteNothing(bool* done)
{
    // Nothing answers just as Echo does, with the request document itself.
    return ExecuteEcho(done);
}

// ---- replies ------------------------------------------------------------------------------------------

std::shared_ptr<CXMLRequestConnection> CXMLRequest::GetConnection() const
{
    // A connection that is gone, or no longer open, both yield null.
    std::shared_ptr<CXMLRequestConnection> connection = m_connection.lock();
    return connection && connection->IsOpen() ? connection : nullptr;
}

bool CXMLRequest::ClientGone() const
{
    // Requests not from a client never count as gone.
    return m_fromClient && !GetConnection();
}

CStatus CXMLRequest::ReportResult(CResponse& response)
{
    // A request that wrote nothing still answers: a final reply holding its success.
    if (response.GetContentKind() == CResponse::None)
        response.SetResult(CStatus());
    // Locked without the open check that GetConnection makes, so a connection that is closed but
    // still alive is still sent to.
    std::shared_ptr<CXMLRequestConnection> connection = m_connection.lock();
    // With no connection, the holds are still released and the request reports OK.
    if (!connection)
    {
        m_unansweredHold.reset();
        m_budgetShare.reset();
        return CStatus();  // the client has gone: its result is dropped
    }
    // Called before any send here, so whatever the connection does for this request in that call
    // comes before the final reply.
    connection->WaitForSubmissionReply(this);
    CStatus status;
    try
    {
        // A copy is passed, so no send can change m_requestVariables through its argument.
        VARIABLE_MAP variables = m_requestVariables;
        status = !response.GetResult().IsOK()
                     ? connection->SendFault(m_onFault, variables, response)
                     : connection->SendResponse(m_onSuccess, m_onResponse, variables, response, m_hops);
    }
    catch (const std::bad_alloc&)
    {
        // The reply could not be made (a reply style sheet, a follow-up): a Fault says so.
        status = OutOfMemoryError();
        // If sending the error also runs out of memory, the status stays the out-of-memory error.
        try
        {
            status = connection->SendError(status);
        }
        catch (const std::bad_alloc&)
        {
        }
    }
    // Answered: the connection may read its next document, and what the request took of the
    // request budget goes back.
    m_unansweredHold.reset();
    m_budgetShare.reset();
    return status;
}

CStatus CXMLRequest::AddConnectionVariables(CResponse& response)
{
    std::shared_ptr<CXMLRequestConnection> connection = m_connection.lock();
    // No connection means nothing is added, with an OK status.
    return connection ? connection->AddConnectionVariables(response) : CStatus();
}

CStatus CXMLRequest::OnJobComplete()
{
    // Whatever follows, the job owes its connection nothing more once this returns.
    std::shared_ptr<void> laterReply = std::move(m_unansweredHold);
    std::wstring followUp;
    const bool failed = !m_response.GetResult().IsOK();
    using FollowUpOf = CXMLRequestConnection::FollowUpOf;
    const FollowUpOf of = failed ? FollowUpOf::JobFailed : FollowUpOf::JobSucceeded;
    // A failure follows up only when OnFailure is set, and only then adds the job's variables to
    // the response. A success follows up with OnSuccess.
    if (failed)
    {
        if (!m_onFailure.empty())
        {
            // The sheet sees the job's variables once more, with the failure.
            CStatus status = m_response.AddVariables(m_jobVariables);
            if (!status.IsOK())
                return status;
            followUp = m_onFailure;
        }
    }
    else
    {
        followUp = m_onSuccess;
    }
    // No sheet, or a request not from a client, means no follow-up.
    if (followUp.empty() || !m_fromClient)
        return CStatus();  // the result waits for status queries
    std::shared_ptr<CXMLRequestConnection> connection = m_connection.lock();
    if (!connection)
    {
        // The client has gone: the follow-up still runs, and its replies go nowhere.
        auto* engine = dynamic_cast<CXMLRequestEngine*>(m_engine);
        return engine ? CXMLRequestConnection::SubmitFollowUp(*engine, nullptr, followUp, m_requestVariables,
                                                              m_response, m_hops, of)
                      : CStatus();
    }
    // Waits on the connection first, as ReportResult does, then sends with the follow-up sheet and
    // the follow-up kind.
    connection->WaitForSubmissionReply(this);
    return connection->SendResponse(followUp, m_onResponse, m_requestVariables, m_response, m_hops, of);
}
