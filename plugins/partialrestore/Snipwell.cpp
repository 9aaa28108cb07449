/*
 * Runs the partial-restore plug-in's side of archive and restore requests. For an archive request,
 * every file that passes the extension filters gets an operation that sends an HTTP GET of
 * /indexfile?filepath=... to the configured indexer host and completes from the IndexerReport
 * answer. For a restore request, ParseXMLRequest first stores the Partial specifications by file
 * position, with -1 for all files. RestoreStage then gives each file an operation that builds a
 * ClipList document and hands it to the worker engine to be written into the request folder. At
 * commit the operation finds the clip produced in the restore folder and points the file object at
 * it. Configure must succeed before either stage, since it fills the settings and starts the
 * engine, and the transaction's atomic counters carry progress from every operation to
 * SetProgress.
 */
#include "Snipwell.h"
#include <algorithm>
#include <cwctype>
#include <new>
#include "WorkerEngine.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

// Module name given to every error this file creates.
static const char THIS_MODULE[] = "Snipwell";

namespace {

void ReplaceAll(std::wstring& text, wchar_t from, wchar_t to) { std::replace(text.begin(), text.end(), from, to); }

// Lowers each character with towlower, so the extension sets and the filter compare without regard
// to case: ".MXF" and ".mxf" are one extension.
std::wstring LowerText(std::wstring text)
{
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// A group's text: the DOM's refusal is a CErrorHRESULT.
CStatus NodeText(XMLDomNode node, std::wstring& text) { return CXMLNode::CheckedText(node, true, text); }

// A path leaving its root: operating-system error 87 naming the path.
CError* OutsideRoot(const std::wstring& path)
{
    return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_PARAMETER, path.c_str());
}

bool Exists(const std::wstring& path, DWORD& error)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        // On failure the attributes call's own error is kept, so FindIndexFile can tell a missing
        // file from, say, a refused access.
        error = GetLastError();
        return false;
    }
    // Only a plain file can be an index file.
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))
    {
        // A folder, device or reparse point is reported as not found, so FindIndexFile goes on to
        // its next probe.
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    return true;
}

// An archive path below the root: '\' separators, none leading or trailing.
std::wstring RelativeArchivePath(const std::wstring& path)
{
    // For example /media/clips/ becomes media\clips: leading and trailing separators go, inner
    // ones stay, and a path made only of separators, or an empty one, gives empty.
    std::wstring relative = path;
    ReplaceAll(relative, L'/', L'\\');
    size_t first = relative.find_first_not_of(L'\\');
    if (first == std::wstring::npos)
        return std::wstring();
    relative.erase(0, first);
    while (!relative.empty() && relative.back() == L'\\')
        relative.pop_back();
    return relative;
}

// Where the transfers keep an object's file: below its archive path (the object's own folder),
// its local folder and name. An asset's archive path is its folder.
std::wstring ArchivedPath(const std::wstring& root, CFileObject& file)
{
    // Traced: root D:\Arc\, archive path /jobs/7/, local folder sub and name x.mov give
    // D:\Arc\jobs\7\sub\x.mov, while an asset with the same archive path gives D:\Arc\jobs\7.
    const std::wstring folder = RelativeArchivePath(file.GetArchivePath());
    std::wstring path = WithTrailingSeparator(root) + folder;
    if (file.IsAsset())
        return path;
    // The separator after the folder is added only when there is a folder, so an empty archive
    // path puts the local folder or name straight after the root.
    if (!folder.empty())
        path += L'\\';
    const std::wstring localFolder = RelativeArchivePath(file.GetLocalDirectoryName());
    if (!localFolder.empty())
        path += localFolder + L'\\';
    return path + file.GetLocalFileName();
}

}  // namespace

std::wstring ConfiguredFolder(const std::wstring& folder)
{
    std::wstring result = folder;
    ReplaceAll(result, L'/', L'\\');
    if (result.empty() || result.back() != L'\\')
        result += L'\\';
    return result;
}

std::wstring SwapExtension(const std::wstring& path, const std::wstring& extension)
{
    // Only a dot inside the last name counts. With .idx, a\b.c\clip.mxf gives a\b.c\clip.idx,
    // while in a\b.c\clip the only dot is in the folder, so .idx is appended to give the same
    // a\b.c\clip.idx. The extension is used as given, dot included.
    size_t separator = path.find_last_of(L"\\/");
    size_t nameStart = separator == std::wstring::npos ? 0 : separator + 1;
    size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || dot < nameStart)
        return path + extension;
    return path.substr(0, dot) + extension;
}

// ---- CCorvaneTransaction

CCorvaneTransaction::CCorvaneTransaction(CRequest* request) : CTransaction(request) {}

CCorvaneTransaction::~CCorvaneTransaction() = default;

void CCorvaneTransaction::ProgressCallback(COperation*, DWORD percentDelta, DWORD filesDelta)
{
    // Called by each operation as it progresses: the percents from all operations are summed, and
    // SetProgress divides the sum by TotalFiles to report an average. ProgressReported, set on the
    // first call, lets a restore show its phase.
    SummedPercent.fetch_add(static_cast<int32_t>(percentDelta));
    FilesProcessed.fetch_add(filesDelta);
    ProgressReported.store(true);
}

CStatus CCorvaneTransaction::Configure(CXMLNode* configuration)
{
    if (!configuration)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_PARAMETER);
    CXMLNode& node = *configuration;
    // Every later read runs only while status is OK, so the first failing parameter stops the rest
    // and is what Configure returns. HostName is read without the existence check that the
    // optional settings get.
    CStatus status = node.GetParameter("HostName", HostName);
    auto optionalInt = [&](const char* name, int32_t& value) {
        if (status.IsOK() && node.ParameterExists(name))
        {
            // The member's current value seeds the read and is replaced only when the read
            // succeeds, so an absent or failed setting keeps its default.
            int read = value;
            status = node.GetParameter(name, read);
            if (status.IsOK())
                value = read;
        }
    };
    if (status.IsOK() && node.ParameterExists("Port"))
    {
        unsigned short port = Port;
        status = node.GetParameter("Port", port);
        if (status.IsOK())
            Port = port;
    }
    optionalInt("ResolveTimeout", ResolveTimeout);
    optionalInt("ConnectTimeout", ConnectTimeout);
    optionalInt("SendTimeout", SendTimeout);
    optionalInt("ReceiveTimeout", ReceiveTimeout);
    optionalInt("PartnerReportTimeout", PartnerReportTimeout);
    // Applies to a configured value and to the default alike, so a zero or negative timeout is
    // never kept.
    if (PartnerReportTimeout <= 0)
        PartnerReportTimeout = DEFAULT_PARTNER_REPORT_TIMEOUT;  // a restore never waits for good
    if (status.IsOK())
        status = node.GetParameter("IndexPath", IndexPath);
    if (status.IsOK())
        status = node.GetParameter("RestorePath", RestorePath);
    if (status.IsOK())
        status = node.GetParameter("RequestPath", RequestPath);
    // Kept in configured order and spelling, duplicates included: FindIndexFile tries them in this
    // order after the plain path.
    if (status.IsOK())
        status = node.GetMultiValueParameter("PFRIndexExtension", [&](XMLDomNode group, const XMLMemberMap&) {
            std::wstring text;
            CStatus result = NodeText(group, text);
            if (result.IsOK())
                PFRIndexExtension.push_back(text);
            return result;
        });
    // Entries are lowered into sets, and duplicates collapse. They must carry their dot, as in
    // ".mov", because PassesFilter looks up the text from the last dot on.
    auto extensionSet = [&](const char* name, std::set<std::wstring>& set) {
        if (status.IsOK())
            status = node.GetMultiValueParameter(name, [&](XMLDomNode group, const XMLMemberMap&) {
                std::wstring text;
                CStatus result = NodeText(group, text);
                if (result.IsOK())
                    set.insert(LowerText(text));
                return result;
            });
    };
    extensionSet("IncludeExtension", IncludeExtension);
    extensionSet("ExcludeExtension", ExcludeExtension);
    std::wstring pattern = DEFAULT_TIME_CODE_PATTERN;
    if (status.IsOK() && node.ParameterExists("TimeCodePattern"))
        status = node.GetParameter("TimeCodePattern", pattern);
    if (status.IsOK())
    {
        try
        {
            // Compiled once here with the ECMAScript grammar; a pattern the library rejects
            // becomes EVT_TIME_CODE_PATTERN, carrying the pattern and the library's message,
            // instead of an exception.
            TimeCodePattern = std::wregex(pattern, std::regex::ECMAScript);
        }
        catch (const std::regex_error& error)
        {
            status = CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_TIME_CODE_PATTERN, pattern, WideFromUtf8(error.what()));
        }
    }
    if (status.IsOK() && node.ParameterExists("TimeCodeReplacement"))
        status = node.GetParameter("TimeCodeReplacement", TimeCodeReplacement);
    // Each member of each Parameters group becomes one pair holding its text, and an element
    // member also keeps each child's name and text. BuildRequestDocument later skips children
    // named #comment or #text and refuses any other unknown name.
    if (status.IsOK())
        status = node.GetMultiValueParameter("Parameters", [&](XMLDomNode, const XMLMemberMap& members) {
            for (const auto& member : members)
            {
                ParameterPair pair;
                pair.Name = member.first;
                CStatus result = NodeText(member.second, pair.Text);
                if (!result.IsOK())
                    return result;
                if (CXMLNode::IsElement(member.second))
                {
                    result = CXMLNode::IterateOverChildNodes(member.second, [&](const std::wstring& name, XMLDomNode child) {
                        std::wstring text;
                        CStatus childResult = NodeText(child, text);
                        if (childResult.IsOK())
                            pair.Children.emplace_back(name, text);
                        return childResult;
                    });
                    if (!result.IsOK())
                        return result;
                }
                Parameters.push_back(std::move(pair));
            }
            return CStatus();
        });
    // The engine starts in the background: a partner outage never holds up a request here.
    if (status.IsOK())
        status = CWorkerEngineImpl::Instance().Start(HostName);
    return status;
}

CStatus CCorvaneTransaction::RewriteTimeCode(const std::wstring& text, std::wstring& rewritten) const
{
    // The length limit is checked before the expression runs, and regex_match needs the whole text
    // to match. With, say, the pattern (\d\d):(\d\d):(\d\d):(\d\d) and the replacement
    // $1:$2:$3;$4, the text 01:00:10:05 is rewritten as 01:00:10;05.
    if (text.size() > MAX_TIME_CODE_LENGTH || !std::regex_match(text, TimeCodePattern))
        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_TIME_CODE_INVALID, text);
    rewritten = std::regex_replace(text, TimeCodePattern, TimeCodeReplacement);
    return CStatus();
}

CStatus CCorvaneTransaction::ReadSpecification(const XMLMemberMap& members, int32_t index)
{
    PartialSpecification specification;
    for (const auto& member : members)
    {
        // Each member's text is read first, so a refusal from the DOM fails the specification
        // before the member's name is looked at.
        std::wstring text;
        CStatus status = NodeText(member.second, text);
        if (!status.IsOK())
            return status;
        const std::wstring& name = member.first;
        if (name == L"FrameRate")
            specification.FrameRate = text;
        else if (name == L"TimeIn")
            status = RewriteTimeCode(text, specification.TimeIn);
        else if (name == L"TimeOut")
            status = RewriteTimeCode(text, specification.TimeOut);
        else if (name == L"NumberVideoTracks")
            specification.NumberVideoTracks = text;
        else if (name == L"NumberAudioTracks")
            specification.NumberAudioTracks = text;
        else
            status = CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_ELEMENT_UNRECOGNISED, name);
        // Any failure, including an unrecognised member or a time code the pattern refuses,
        // returns before anything is stored, so a specification is kept whole or not at all.
        if (!status.IsOK())
            return status;
    }
    // Members that were not given stay empty. BuildRequestDocument refuses an empty TimeIn or
    // TimeOut, but first fills empty track counts from the configured Clip parameters.
    Specifications.emplace(index, specification);
    return CStatus();
}

CStatus CCorvaneTransaction::ParseXMLRequest(CXMLNode* request)
{
    // Archive and other requests, and a null request, carry no specifications, and that counts as
    // success.
    if (m_request->RequestType != REQUEST_RESTORE || !request)
        return CStatus();
    // Top-level Partial groups are stored under -1, which BuildRequestDocument applies to every
    // file. When they are present, the per-file groups are never read.
    if (request->ParameterExists("Partial"))
        return request->GetMultiValueParameter("Partial", [&](XMLDomNode, const XMLMemberMap& members) {
            return ReadSpecification(members, -1);
        });
    // Counts Asset groups and then File groups across both calls below. A group's Partial children
    // are stored under its count, and BuildRequestDocument matches that count against the position
    // RestoreStage gives each file object.
    int32_t index = 0;
    auto readGroup = [&](XMLDomNode group, const XMLMemberMap&) {
        CStatus status = CXMLNode::IterateOverChildNodes(group, [&](const std::wstring& name, XMLDomNode child) {
            // Only element children named Partial count; other nodes are passed over without
            // error.
            if (name != L"Partial" || !CXMLNode::IsElement(child))
                return CStatus();
            XMLMemberMap children;
            CStatus result = CXMLNode::IterateOverChildNodes(child, [&](const std::wstring& childName, XMLDomNode node) {
                children.emplace(childName, node);
                return CStatus();
            });
            if (result.IsOK())
                result = ReadSpecification(children, index);
            return result;
        });
        // Advanced for every group, with or without a Partial, so the count stays in step with the
        // groups' positions.
        ++index;
        return status;
    };
    CStatus status = request->GetMultiValueParameter("Asset", readGroup);
    if (status.IsOK())
        status = request->GetMultiValueParameter("File", readGroup);
    return status;
}

int32_t CCorvaneTransaction::GetSequence(int32_t sequence) const
{
    // Only sequence 0 gets a value: 50 for an archive, -50 for a restore with specifications, and
    // 0 in every other case.
    if (sequence != 0)
        return 0;
    if (m_request->RequestType == REQUEST_ARCHIVE)
        return 50;
    if (m_request->RequestType == REQUEST_RESTORE)
        return Specifications.empty() ? 0 : -50;
    return 0;
}

CStatus CCorvaneTransaction::SetProgress(CXMLDocument* progress)
{
    if (!progress)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_PARAMETER);
    CStatus status;
    // Both counters are loaded once, so the phase test and the counts written below use the same
    // values.
    const int32_t total = static_cast<int32_t>(TotalFiles.load());
    const int32_t processed = static_cast<int32_t>(FilesProcessed.load());
    // An archive always names its phase. A restore names it only after the first progress callback
    // and while files remain, so a finished restore, or one not yet started, writes no Phase.
    if (m_request->RequestType == REQUEST_ARCHIVE)
        status = progress->CreateNode("Phase").SetText(L"Generating Partial Restore Index");
    else if (m_request->RequestType == REQUEST_RESTORE && ProgressReported.load() && processed < total)
        status = progress->CreateNode("Phase").SetText(L"Processing Partial Restore");
    if (status.IsOK())
        status = progress->CreateNode("TotalFiles").SetText(static_cast<int>(total));
    if (status.IsOK())
        status = progress->CreateNode("FilesProcessed").SetText(static_cast<int>(processed));
    // The average of the summed percents, with integer division: three files at 100, 50 and 0 give
    // 150 / 3 = 50, and no files give 0 rather than a division by zero.
    if (status.IsOK())
        status = progress->CreateNode("PercentProcessed")
                     .SetText(static_cast<int>(total == 0 ? 0 : SummedPercent.load() / total));
    return status;
}

CStatus CCorvaneTransaction::PreProcess(bool* done)
{
    if (m_request->RequestType == REQUEST_ARCHIVE)
        return IndexStage(done);
    if (m_request->RequestType == REQUEST_RESTORE)
        return RestoreStage();
    // Any other request kind fails with its number in the message.
    std::wstring kind = FormatW(L"%d", m_request->RequestType);
    return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_UNEXPECTED, kind);
}

CStatus CCorvaneTransaction::Cleanup()
{
    // Stops at the first operation that fails, leaving the files of the later operations in place.
    for (CCorvaneOperation* operation : Operations)
    {
        CStatus status = operation->CleanupFiles();
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

bool CCorvaneTransaction::PassesFilter(const std::wstring& localName) const
{
    // A name without a dot passes both lists. Otherwise the text from the last dot on is lowered
    // and checked: a non-empty include set admits only its members, and the exclude set then
    // removes its own. Clip.MOV is looked up as .mov.
    size_t dot = localName.rfind(L'.');
    if (dot == std::wstring::npos)
        return true;
    std::wstring extension = LowerText(localName.substr(dot));
    if (!IncludeExtension.empty() && !IncludeExtension.count(extension))
        return false;
    return !ExcludeExtension.count(extension);
}

CStatus CCorvaneTransaction::IndexStage(bool* done)
{
    CStatus status;
    // The count taken before the loop tells whether this call added anything: done is set only
    // when every file was filtered out or skipped, and only if the caller passed a pointer.
    size_t created = Operations.size();
    for (CFileObject& file : m_request->FileObjects)
    {
        std::wstring jobId = m_request->GetJobID();
        std::wstring root;
        // The root is asked for once per file, and the first failure, from that call or from
        // adding an operation, ends the loop.
        status = m_request->GetArchiveRoot(root);
        if (status.IsOK())
            status = AddIndexOperation(file, jobId, root);
        if (!status.IsOK())
            break;
    }
    if (status.IsOK() && Operations.size() == created && done)
        *done = true;
    return status;
}

CStatus CCorvaneTransaction::AddIndexOperation(CFileObject& file, const std::wstring& jobId, const std::wstring& root)
{
    const std::wstring localName = file.GetLocalFileName();
    // Filtered-out names and the request's asset metadata files get no operation, and that is not
    // an error.
    if (!PassesFilter(localName) || m_request->IsAssetMetadataFile(localName))
        return CStatus();
    std::wstring archived = ArchivedPath(root, file);
    // Each occurrence of LONG_PATH_PREFIX is cut, searching again from the start after every cut,
    // before the path goes into the indexer's query.
    for (size_t at = archived.find(LONG_PATH_PREFIX); at != std::wstring::npos; at = archived.find(LONG_PATH_PREFIX))
        archived.erase(at, 4);

    // An archive operation has no temporary path and index -1. The job id serves as its name, and
    // the archived path is passed as the local path that the query is built from.
    auto* operation = new (std::nothrow)
        CCorvaneOperation(this, COperation::Archive, file, std::wstring(), RequestPath, archived, -1, jobId);
    if (!operation)
        return CErrorGenMemory(THIS_MODULE, __LINE__)(sizeof(CCorvaneOperation));
    operation->Host = HostName;
    operation->Port = Port;
    operation->ResolveTimeout = ResolveTimeout;
    operation->ConnectTimeout = ConnectTimeout;
    operation->SendTimeout = SendTimeout;
    operation->ReceiveTimeout = ReceiveTimeout;
    // Until the request accepts it, the operation is this function's to delete. Once added, it is
    // listed in Operations and counted in TotalFiles, the divisor for progress.
    CStatus status = m_request->AddOperation(false, operation);
    if (!status.IsOK())
    {
        delete operation;
        return status;
    }
    Operations.push_back(operation);
    TotalFiles.fetch_add(1);
    return status;
}

CStatus CCorvaneTransaction::RestoreStage()
{
    CStatus status;
    int32_t position = 0;
    for (CFileObject& file : m_request->FileObjects)
    {
        // A name is the job id, a dash and the four-digit position: job J7 at position 3 gives
        // J7-0003. The position rises only after a file succeeds, skipped metadata files included,
        // and the loop stops at the first failure, so it is always the file's index in
        // FileObjects.
        std::wstring name = FormatW(L"%s-%04ld", m_request->GetJobID().c_str(), position);
        std::wstring root;
        status = m_request->GetArchiveRoot(root);
        if (status.IsOK())
            status = AddRestoreOperation(file, position, name, root);
        if (!status.IsOK())
            break;
        ++position;
    }
    return status;
}

CStatus CCorvaneTransaction::AddRestoreOperation(CFileObject& file, int32_t position, const std::wstring& name,
                                                 const std::wstring& root)
{
    const std::wstring localName = file.GetLocalFileName();
    if (m_request->IsAssetMetadataFile(localName))
        return CStatus();
    // Every name from the request stays below the archive root.
    CStatus status = CheckRelativeName(file.GetArchivePath(), true);
    if (status.IsOK())
        status = CheckRelativeName(file.GetLocalName(), true);
    if (!status.IsOK())
        return status;
    const std::wstring source = ArchivedPath(root, file);
    // The source is built only after both names have passed, and the whole path is then checked
    // again against the root.
    if (!LiesUnderRoot(source, root))
        return OutsideRoot(source);
    status = CheckRelativeName(RestorePath, true);
    if (!status.IsOK())
        return status;
    const std::wstring restoreFolder =
        WithTrailingSeparator(root) + (RestorePath.size() && (RestorePath[0] == L'\\' || RestorePath[0] == L'/')
                                           ? RestorePath.substr(1)
                                           : RestorePath);

    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A source that cannot be read fails here with the system's own error naming the path, before
    // any operation exists.
    if (!GetFileAttributesExW(source.c_str(), &data))
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), source.c_str());
    status = KeepFileOpen(source);
    if (!status.IsOK())
        return status;

    auto* operation = new (std::nothrow)
        CCorvaneOperation(this, COperation::Restore, file, restoreFolder, RequestPath, source, position, name);
    if (!operation)
        return CErrorGenMemory(THIS_MODULE, __LINE__)(sizeof(CCorvaneOperation));
    operation->Host = HostName;
    operation->Port = Port;
    // A restore operation gets the report timeout and the restore folder but not the HTTP
    // timeouts, which only index requests use.
    operation->ReportTimeout = PartnerReportTimeout;
    operation->RestoreFolder = restoreFolder;
    bool registered = false;
    // The order is build, register with the engine, then add to the request. A document that
    // cannot be built never reaches the engine, and on any later failure the registration is
    // undone before the operation is deleted.
    status = operation->BuildRequestDocument(root);
    if (status.IsOK())
    {
        status = CWorkerEngineImpl::Instance().RegisterOperation(operation);
        registered = status.IsOK();
    }
    if (status.IsOK())
        status = m_request->AddOperation(false, operation);
    if (!status.IsOK())
    {
        if (registered)
            CWorkerEngineImpl::Instance().UnregisterOperation(operation);
        delete operation;
        return status;
    }
    Operations.push_back(operation);
    // Counted before the archive path is changed below, so if that change fails, the operation
    // stays listed and counted.
    TotalFiles.fetch_add(1);
    // The request's own restore reads from the restore folder.
    return file.SetArchivePath(RelativeArchivePath(RestorePath));
}

// ---- CCorvaneOperation

CCorvaneOperation::CCorvaneOperation(CCorvaneTransaction* transaction, LONG opType, CFileObject& file,
                                     const std::wstring& temporaryPath, const std::wstring& requestFolder,
                                     const std::wstring& localPath, int32_t fileIndex, const std::wstring& name)
    : COperation(transaction, opType, file.GetLocalFileName().c_str(), L"", temporaryPath.c_str(), localPath.c_str()),
      m_corvane(transaction), m_file(&file), m_fileIndex(fileIndex), m_operationName(name),
      m_requestFolder(requestFolder)
{
}

CCorvaneOperation::~CCorvaneOperation()
{
    // Nothing may call into this operation once its destruction begins.
    CancelRequests();
    // Only restore operations are registered with the engine and write request files. A removal
    // failure is only logged, because a destructor cannot return it, and files that CleanupFiles
    // already removed are skipped since their paths were cleared.
    if (m_opType == Restore)
    {
        CWorkerEngineImpl::Instance().UnregisterOperation(this);
        // A job that goes without its clean-up (the service stops) withdraws its request too.
        CStatus removed = RemoveRequestFiles();
        if (!removed.IsOK())
            removed.LogEvent();
    }
}

std::wstring CCorvaneOperation::IndexRequestObject(const std::wstring& path)
{
    // The path goes out as UTF-8, with every byte outside A-Z, a-z, 0-9 and - . _ ~ written as %
    // and two capital hex digits: D:\a b gives /indexfile?filepath=D%3A%5Ca%20b.
    static const wchar_t hex[] = L"0123456789ABCDEF";
    std::wstring object = L"/indexfile?filepath=";
    for (unsigned char c : Utf8FromWide(path))
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            object += static_cast<wchar_t>(c);
        else
        {
            object += L'%';
            object += hex[c >> 4];
            object += hex[c & 15];
        }
    }
    return object;
}

CStatus CCorvaneOperation::Start()
{
    // Archive and Move both send an index request, Restore hands over to the partner, and any
    // other type fails with its number.
    switch (m_opType)
    {
    case Archive:
    case Move:
        return StartIndexRequest();
    case Restore:
        return StartRestore();
    default:
    {
        std::wstring type = FormatW(L"%d", static_cast<int>(m_opType));
        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_UNEXPECTED, type);
    }
    }
}

CStatus CCorvaneOperation::PrepareToCommit()
{
    // Only a restore has work here: finding the produced clip and pointing the file object at it.
    switch (m_opType)
    {
    case Archive:
    case Move:
        return CStatus();
    case Restore:
        return FindProducedClip();
    default:
    {
        std::wstring type = FormatW(L"%d", static_cast<int>(m_opType));
        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_UNEXPECTED, type);
    }
    }
}

CStatus CCorvaneOperation::StartIndexRequest()
{
    // Clearing the body and the completed flag lets a restarted operation collect and report a
    // fresh answer.
    m_body.clear();
    m_completed = false;
    CStatus status = Connect(Host.c_str(), Port);
    if (status.IsOK())
        status = SendHTTPRequest(nullptr, IndexRequestObject(m_localPath).c_str(), 0, ResolveTimeout, ConnectTimeout,
                                 SendTimeout, ReceiveTimeout);
    return status;
}

void CCorvaneOperation::CompleteOnce(const CStatus& result)
{
    // Whichever comes first, the parsed answer, an over-long answer or a request error, completes
    // the operation, and every later one is dropped.
    if (m_completed)
        return;
    m_completed = true;
    // The completion's own failure is the request's to report.
    COperation::CompletionCallback(this, result).Ignored();
}

CStatus CCorvaneOperation::OnResponseData(const BYTE* data, DWORD length)
{
    if (m_completed)
        return CStatus();
    if (data)
    {
        // Checked before appending, so the body never grows past MAX_INDEXER_ANSWER.
        if (m_body.size() + length > MAX_INDEXER_ANSWER)
        {
            CStatus tooLong = CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INSUFFICIENT_BUFFER, Host.c_str());
            tooLong.LogEvent();
            CompleteOnce(tooLong);
            return tooLong;  // ends the transfer; the operation has completed already
        }
        m_body.append(reinterpret_cast<const char*>(data), length);
        return CStatus();
    }
    // A null data pointer marks the end of the answer, and only then is the whole collected body
    // loaded.
    CXMLDocument answer("IndexerReport");
    // Set before LoadXML so that it governs this load.
    answer.RefuseDocumentType();
    CStatus result = answer.LoadXML(m_body.data(), m_body.size(), true, false, nullptr);
    std::wstring value;
    if (result.IsOK())
        result = answer.GetAttribute("IndexResult", value);
    // Any IndexResult other than exactly Succeeded fails, naming the operation and the value; a
    // malformed body or a missing attribute fails from the load or the lookup.
    if (result.IsOK() && value != L"Succeeded")
        result = CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_INDEX_FAILED, m_name, value);
    // LogEvent is called on the result in either case, before it completes the operation.
    result.LogEvent();
    CompleteOnce(result);
    // The operation has its result: the web client must not report it a second time.
    return CStatus();
}

// A request error that comes after the answer has completed the operation is dropped by
// CompleteOnce.
void CCorvaneOperation::OnRequestError(CStatus error) { CompleteOnce(error); }

CStatus CCorvaneOperation::FindIndexFile(const std::wstring& archiveRoot, std::wstring& found)
{
    const std::wstring indexRoot = ConfiguredFolder(m_corvane->IndexPath);
    // Traced: archive root D:\Arc, local path D:\Arc\jobs\x.mov and IndexPath E:/idx give the
    // index root E:\idx\, the rest jobs\x.mov and the base E:\idx\jobs\x.mov; with the extension
    // .pfr, the next probe is E:\idx\jobs\x.pfr. A local path no longer than the root gives an
    // empty rest.
    std::wstring rest = m_localPath.size() > archiveRoot.size() ? m_localPath.substr(archiveRoot.size()) : L"";
    while (!rest.empty() && rest[0] == L'\\')
        rest.erase(0, 1);
    const std::wstring base = indexRoot + rest;
    std::vector<std::wstring> probes{base};
    for (const auto& extension : m_corvane->PFRIndexExtension)
        probes.push_back(SwapExtension(base, extension));
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (const auto& probe : probes)
    {
        // A probe that leaves the index root ends the search at once with an error.
        if (!LiesUnderRoot(probe, indexRoot))
            return OutsideRoot(probe);
        if (Exists(probe, error))
        {
            found = probe;
            return CStatus();
        }
    }
    // error holds the failure of the last probe that missed. Only a missing file or path reads as
    // a missing index file; any other code, such as access denied, is reported as it is.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_INDEX_FILE_MISSING, m_name);
    return CErrorNumber::OsError(THIS_MODULE, __LINE__, error, m_localPath.c_str());
}

CStatus CCorvaneOperation::BuildRequestDocument(const std::wstring& archiveRoot)
{
    CStatus status = Initialise();
    if (!status.IsOK())
        return status;
    status = m_document.SetAttribute("version", L"2.0");
    if (!status.IsOK())
        return status;
    CXMLNode& clipList = m_document.CreateNode("ClipList");
    if (clipList.IsFailed())
        return HResultError(THIS_MODULE, __LINE__, clipList.Result());

    std::vector<const PartialSpecification*> specifications;
    // Specifications for all files come first, then the file's own. When the operation's own index
    // is -1, a second pass would repeat the first, so the loop stops after one.
    for (int32_t key : {-1, m_fileIndex})
    {
        auto range = m_corvane->Specifications.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            specifications.push_back(&it->second);
        if (m_fileIndex == -1)
            break;
    }
    std::wstring frameRate;
    for (const PartialSpecification* specification : specifications)
    {
        // The frame rate carries across specifications: a non-empty one from a later specification
        // replaces it, and the configured FrameRate parameter fills it only while it is still
        // empty.
        if (!specification->FrameRate.empty())
            frameRate = specification->FrameRate;
        // Track counts are per specification; an empty one is filled from the children of the
        // configured Clip parameters.
        std::wstring video = specification->NumberVideoTracks;
        std::wstring audio = specification->NumberAudioTracks;
        for (const ParameterPair& pair : m_corvane->Parameters)
        {
            if (pair.Name == L"FrameRate")
            {
                if (frameRate.empty())
                    frameRate = pair.Text;
            }
            else if (pair.Name == L"Clip")
            {
                for (const auto& child : pair.Children)
                {
                    // Comment and text children are passed over. Any other child name besides the
                    // two track counts, or any parameter besides FrameRate and Clip, fails the
                    // whole document.
                    if (child.first == L"#comment" || child.first == L"#text")
                        continue;
                    if (child.first == L"NumberVideoTracks")
                    {
                        if (video.empty())
                            video = child.second;
                    }
                    else if (child.first == L"NumberAudioTracks")
                    {
                        if (audio.empty())
                            audio = child.second;
                    }
                    else
                        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_ELEMENT_UNRECOGNISED, child.first);
                }
            }
            else
                return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_ELEMENT_UNRECOGNISED, pair.Name);
        }
        // Each specification adds one Clip with the operation name as both UID and Title, and
        // FindIndexFile runs again for every clip.
        CXMLNode& clip = clipList.CreateNode("Clip");
        status = clip.CreateNode("UID").SetText(m_operationName);
        if (status.IsOK())
            status = clip.CreateNode("Title").SetText(m_operationName);
        std::wstring indexFile;
        if (status.IsOK())
            status = FindIndexFile(archiveRoot, indexFile);
        if (status.IsOK())
            status = clip.CreateNode("File").SetText(indexFile);
        const std::pair<const char*, const std::wstring*> values[] = {{"Start", &specification->TimeIn},
                                                                       {"End", &specification->TimeOut},
                                                                       {"NumberVideoTracks", &video},
                                                                       {"NumberAudioTracks", &audio}};
        for (const auto& value : values)
        {
            if (!status.IsOK())
                break;
            // An empty Start, End or track count fails, naming the element.
            if (value.second->empty())
                status = CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_EDL_VALUE_EMPTY, WideFromUtf8(value.first));
            else
                // Text, never markup: SetText escapes whatever the request carried.
                status = clip.CreateNode(value.first).SetText(*value.second);
        }
        if (!status.IsOK())
            return status;
    }
    // With no specifications the loop never runs, so frameRate stays empty and the document fails
    // here.
    if (frameRate.empty())
        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_EDL_VALUE_EMPTY, L"FrameRate");
    return m_document.CreateNode("FrameRate").SetText(frameRate);
}

CStatus CCorvaneOperation::StartRestore()
{
    // Runs on the scheduler's thread: it never waits for the partner.
    bool deferred = false;
    CStatus status = CWorkerEngineImpl::Instance().StartHandOver(this, deferred);
    // When the engine defers, nothing is written now and its status is returned; otherwise the
    // request file is written at once.
    return status.IsOK() && !deferred ? HandOver() : status;
}

CStatus CCorvaneOperation::HandOver()
{
    CStatus status = WriteRequestFileLocked();
    // The engine hears of the hand-over only after the request file is in place.
    if (status.IsOK())
        CWorkerEngineImpl::Instance().HandedOver(this);
    return status;
}

CStatus CCorvaneOperation::WriteRequestFileLocked()
{
    // m_filesLock keeps this write and RemoveRequestFiles from working on the two recorded paths
    // at the same time.
    std::lock_guard<std::mutex> files(m_filesLock);
    const std::wstring folder = ConfiguredFolder(m_requestFolder);
    CStatus status = CheckRelativeName(m_operationName);
    if (!status.IsOK())
        return status;
    // An operation named J7-0003 writes J7-0003.XML.tmp in the configured request folder and
    // renames it to J7-0003.XML.
    const std::wstring target = folder + m_operationName + L".XML";
    const std::wstring temporary = target + L".tmp";
    if (!LiesUnderRoot(target, folder) || !LiesUnderRoot(temporary, folder))
        return OutsideRoot(target);
    // An existing request file is someone else's: fail, and leave it to them.
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)
    {
        // The path is cleared so that RemoveRequestFiles never deletes the file found here.
        m_requestFilePath.clear();
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_FILE_EXISTS, target.c_str());
    }
    const std::string text = Utf8FromWide(static_cast<const wchar_t*>(m_document));
    // CREATE_NEW fails when a temporary file of this name already exists, rather than writing into
    // it.
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
    {
        m_requestFilePath.clear();
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), temporary.c_str());
    }
    // Recorded as soon as the file exists, so that a later removal still finds it if anything
    // below fails and it cannot be deleted.
    m_temporaryFilePath = temporary;
    DWORD written = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written) || !FlushFileBuffers(file))
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), temporary.c_str());
    // Closing is always attempted, but its failure counts only when the write and flush succeeded,
    // so the first error is the one reported.
    if (!CloseHandle(file) && status.IsOK())
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), temporary.c_str());
    // The partner sees the document only whole: the rename never replaces an existing file.
    if (status.IsOK() && !MoveFileW(temporary.c_str(), target.c_str()))
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), target.c_str());
    if (!status.IsOK())
    {
        // The temporary path is forgotten only when its deletion worked, so RemoveRequestFiles
        // tries again for a file left behind.
        if (DeleteFileW(temporary.c_str()))
            m_temporaryFilePath.clear();
        m_requestFilePath.clear();
        return status;
    }
    m_temporaryFilePath.clear();
    m_requestFilePath = target;
    // At this point the temporary file is gone and the request file is the operation's to remove.
    m_handedToPartner = true;
    return status;
}

CStatus FindCutClip(const std::wstring& folder, const std::wstring& name, std::wstring& found)
{
    found.clear();
    CStatus status = CheckRelativeName(name);
    if (!status.IsOK())
        return status;
    // For the name J7-0003 the search is J7-0003.* in the folder: J7-0003.mxf is taken, while
    // J7-0003.XML and J7-0003.XML.tmp are passed over in any letter case.
    const std::wstring pattern = folder + name + L".*";
    const std::wstring ownRequest = name + L".XML";
    const std::wstring ownTemporary = ownRequest + L".tmp";
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), pattern.c_str());
    std::wstring first;
    do
    {
        std::wstring entry = data.cFileName;
        // A site whose request folder is the restore folder: never take the request document.
        if (EqualsNoCase(entry, ownRequest) || EqualsNoCase(entry, ownTemporary))
            continue;
        // Folders, devices and reparse points are passed over, and the first remaining entry, in
        // the order the search returns them, is taken.
        if (data.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        first = entry;
        break;
    } while (FindNextFileW(find, &data));
    // The search handle is closed before any result is returned.
    FindClose(find);
    if (first.empty())
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_FILE_NOT_FOUND, pattern.c_str());
    // The entry found is checked as a name of its own and against the folder before it is given
    // back.
    status = CheckRelativeName(first);
    if (!status.IsOK())
        return status;
    if (!LiesUnderRoot(folder + first, folder))
        return OutsideRoot(folder + first);
    found = first;
    return CStatus();
}

CStatus RemoveCutClip(const std::wstring& restoreFolder, const std::wstring& name)
{
    const std::wstring folder = WithTrailingSeparator(restoreFolder);
    std::wstring found;
    // The clip is found again from scratch, with the same skips that FindProducedClip uses.
    CStatus status = FindCutClip(folder, name, found);
    if (!status.IsOK())
        return status;
    // Looked at again below the folder without following anything: a name swapped for a link
    // or a folder since the search is left alone.
    DWORD attributes = GetFileAttributesBeneathW(folder.c_str(), found.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), (folder + found).c_str());
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_FILE_NOT_FOUND, (folder + found).c_str());
    if (!DeleteFileBeneathW(folder.c_str(), found.c_str()))
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), (folder + found).c_str());
    return CStatus();
}

CStatus CCorvaneOperation::FindProducedClip()
{
    // The restore folder is used when one is set; otherwise the operation's temporary path.
    const std::wstring folder = WithTrailingSeparator(RestoreFolder.empty() ? m_temporaryPath : RestoreFolder);
    std::wstring found;
    CStatus status = FindCutClip(folder, m_operationName, found);
    if (!status.IsOK())
        return status;
    // Recorded so that CleanupFiles later deletes this clip.
    m_producedPath = folder + found;
    // The request's own restore then reads the clip: the restore folder holds it by its name.
    status = m_file->SetLocalName(found);
    if (status.IsOK())
        status = m_file->SetArchivePath(RelativeArchivePath(m_corvane->RestorePath));
    return status;
}

CStatus CCorvaneOperation::CleanupFiles()
{
    {
        // The lock is released before RemoveRequestFiles, which takes the same non-recursive mutex
        // itself, and a failed clip removal returns without touching the request files.
        std::lock_guard<std::mutex> files(m_filesLock);
        CStatus status = RemoveProducedClip();
        if (!status.IsOK())
            return status;
    }
    return RemoveRequestFiles();
}

CStatus CCorvaneOperation::RemoveProducedClip()
{
    // Runs while CleanupFiles holds m_filesLock. The path is cleared only after a deletion that
    // worked, so a failure leaves it for the next try and a second cleanup deletes nothing.
    if (!m_producedPath.empty())
    {
        const std::wstring folder = WithTrailingSeparator(RestoreFolder.empty() ? m_temporaryPath : RestoreFolder);
        if (!LiesUnderRoot(m_producedPath, folder))
            return OutsideRoot(m_producedPath);
        if (!DeleteFileW(m_producedPath.c_str()))
            return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), m_producedPath.c_str());
        m_producedPath.clear();
    }
    return CStatus();
}

CStatus CCorvaneOperation::RemoveRequestFiles()
{
    std::lock_guard<std::mutex> files(m_filesLock);
    const std::wstring requestFolder = ConfiguredFolder(m_requestFolder);
    // Both recorded paths are handled, request file first, then the temporary file. Empty ones
    // were never written or are already removed, which is why a cleanup followed by the
    // destructor's call does nothing the second time.
    for (std::wstring* path : {&m_requestFilePath, &m_temporaryFilePath})
    {
        if (path->empty())
            continue;
        if (!LiesUnderRoot(*path, requestFolder))
            return OutsideRoot(*path);
        // A request the partner took away is gone as well as one deleted here.
        if (!DeleteFileW(path->c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path->c_str());
        // Cleared once deleted or already absent; a failure returns at once, leaving this path and
        // any after it recorded.
        path->clear();
    }
    return CStatus();
}
