// The work of the job kinds that move and find objects: archive, move, restore and delete,
// listings, searches and object locations. The job list, status, cancel, system status,
// shutdown, file groups and volume sets are in RequestSystem.cpp; Echo and Nothing are the
// request document's own (XMLRequest.cpp).
//
// Paths. Every archive path taken from a request or from the catalogue becomes a full path only
// through ArchiveObjectPath: '\'-separated below the archive root ("\\?\X:\"), with no '.', '..',
// drive, stream or wildcard component and no symbolic link on the way, so nothing built here
// leads out of the archive. The catalogue speaks the same paths with '/' and without the root
// ("Media/clip/a.mxf"; a file in the root is "/a.mxf", so that its folder is the empty one).
// What is then opened, listed or deleted is reached below the root without following any link
// (the platform's calls below a root), so a folder swapped for a link after the check leads
// nowhere either.
//
// Page writers (listings and searches) run under the refresh lock and the response lock; they
// report an exhausted cursor through their flag and never call AdvancePipeline themselves. The
// cursors are opened under the refresh lock too, so a status query that arrives before the
// execution only finds nothing to write yet.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>
#include "core/ArchiveJournal.h"
#include "platform/DeviceControl.h"
#include "platform/Format.h"
#include "platform/Strings.h"
#include "service/XMLRequest.h"

static const char THIS_MODULE[] = "Request";

namespace
{
constexpr DWORD EVT_FILE_HASH_MISSING = 0xC00003FA;          // (local file name)
constexpr DWORD EVT_NO_SEARCH_PROVIDER = 0xC000138B;
constexpr DWORD EVT_NO_ASSET_METADATA_FILE = 0xC000177D;
constexpr DWORD EVT_ARCHIVE_PATH_EMPTY = 0xC000177E;
constexpr DWORD EVT_ARCHIVE_PATH_NESTED = 0xC000177F;        // (ArchivePath)

// Record sizes of the archive file system's answers.
constexpr DWORD FILE_IDENTITY_SIZE = 48;
constexpr DWORD EXTENT_COUNT_SIZE = 24;
constexpr DWORD EXTENT_SIZE = 32;
constexpr DWORD VOLUME_RECORD_SIZE = 336;
constexpr DWORD MEDIUM_RECORD_SIZE = 504;
constexpr DWORD MEDIUM_NAME_OFFSET = 8;
constexpr DWORD MEDIUM_NAME_CHARS = 200;
// More media than this on one volume is no answer of a real archive (Windows' ERROR_INVALID_DATA).
constexpr DWORD MAX_VOLUME_MEDIA = 4096;
constexpr DWORD ANSWER_INVALID = 13;
// Opens of ObjectLocation: no data access, flags and attributes as the archive expects them.
constexpr DWORD LOCATE_FLAGS = FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NORMAL;
const wchar_t LONG_PATH_PREFIX[] = L"\\\\?\\";

// A Delete's failure on a file or folder, named in the Fault's Message as the event names it
// ("System error 5 on Media\a.mxf: Access is denied."): a client shows the Message, and may
// never look at the Object attribute.
class CNamedFailure : public CErrorNumber
{
public:
    CNamedFailure(const CStatus& failure, const std::wstring& object)
        : CErrorNumber(failure.ErrorClass(), failure.ErrorModule(), failure.ErrorLine(), EVT_SYSTEM_ERROR_OBJECT,
                       failure.ErrorCode(), object.c_str())
    {
    }
    // The system's own text stays the event's second insert.
    std::wstring Param(unsigned i) const override { return i == 1 ? CErrorNumber::Message() : CErrorNumber::Param(i); }
    std::wstring Message() const override
    {
        return CErrorMessage(Module().c_str(), Line(), Event(), {Param(0), Param(1), Param(2)}).Message();
    }
};

CStatus NamedInMessage(const CStatus& failure)
{
    const auto* error = dynamic_cast<const CErrorNumber*>(failure.Error());
    if (!error || dynamic_cast<const CNamedFailure*>(error) || error->Event() != EVT_SYSTEM_ERROR_OBJECT)
        return failure;
    CError* named = new (std::nothrow) CNamedFailure(failure, error->Param(2));
    return named ? CStatus(named) : failure;
}

DWORD ReadU32(const BYTE* bytes, size_t offset)
{
    DWORD value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

ULONGLONG ReadU64(const BYTE* bytes, size_t offset)
{
    ULONGLONG value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// A UTF-16LE text of a fixed field, up to its first NUL.
std::wstring FieldText(const BYTE* field, size_t chars)
{
    size_t length = 0;
    while (length < chars && (field[2 * length] != 0 || field[2 * length + 1] != 0))
        ++length;
    return WideFromUtf16Le(field, 2 * length);
}

// A relative archive path in the one form of this file: '\'-separated, without leading,
// trailing or doubled separators.
std::wstring NormaliseRelative(const std::wstring& path)
{
    std::wstring out;
    out.reserve(path.size());
    for (wchar_t c : path)
    {
        if (c == L'/')
            c = L'\\';
        if (c == L'\\' && (out.empty() || out.back() == L'\\'))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == L'\\')
        out.pop_back();
    return out;
}

std::wstring WithSeparator(const std::wstring& folder)
{
    return !folder.empty() && folder.back() == L'\\' ? folder : folder + L'\\';
}

// The full path of an archive path below the root. Refused (87, the archive path) when it could
// lead out: a '.', '..', drive, stream or wildcard component, or a symbolic link as any of its
// components (a link leads wherever it points). The root itself is no object unless allowRoot.
// A component that does not exist ends the look: the caller's own query reports it.
CStatus ArchiveObjectPath(const std::wstring& root, const std::wstring& archivePath, bool allowRoot, std::wstring& full)
{
    CStatus status = CheckRelativeName(archivePath, true);
    if (!status.IsOK())
        return status;
    const std::wstring relative = NormaliseRelative(archivePath);
    const std::wstring base = WithSeparator(root);
    if (relative.empty())
    {
        if (!allowRoot)
            return OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, archivePath.c_str());
        full = base;
        return CStatus();
    }
    for (size_t end = 0; end != std::wstring::npos;)
    {
        end = relative.find(L'\\', end + 1);
        DWORD attributes = GetFileAttributesBeneathW(root.c_str(), relative.substr(0, end).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            break;
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, archivePath.c_str());
    }
    full = base + relative;
    return CStatus();
}

// The part of a full path below the archive root, for the calls below a root. A path that does
// not lie there stays whole, and no call below a root takes it ("?" is no name).
std::wstring BelowRoot(const std::wstring& root, const std::wstring& path)
{
    std::wstring relative;
    return CDirectoryWalker::RelativeBelow(root, path, relative) ? relative : path;
}

// The catalogue's form of a full path below the root (RemoveObject splits it at its last '/').
std::wstring CataloguePath(const std::wstring& root, const std::wstring& path)
{
    const std::wstring base = WithSeparator(root);
    std::wstring relative = path.compare(0, base.size(), base) == 0 ? path.substr(base.size()) : path;
    std::replace(relative.begin(), relative.end(), L'\\', L'/');
    if (relative.find(L'/') == std::wstring::npos)
        relative.insert(0, 1, L'/');
    return relative;
}

// The folder and the last name of a full path.
void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name)
{
    size_t cut = path.rfind(L'\\');
    folder = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
    name = cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Whether a folder is an asset named `name`. A folder is never the asset of an empty name: on
// Linux the lookup of "<folder>\.*" would find any hidden file, where Windows finds "." first.
CStatus IsAssetFolder(const std::wstring& root, const std::wstring& metadataFile, const std::wstring& folder,
                      const std::wstring& name, bool& asset)
{
    asset = false;
    if (name.empty())
        return CStatus();
    return CDirectoryWalker::IsObjectAnAsset(metadataFile, folder, name, asset, root);
}

// Handles opened while an object is looked at or deleted; whatever is still held is closed.
struct CHeldFile
{
    std::wstring path;
    HANDLE handle;
};
class CHeldFiles
{
public:
    CHeldFiles() = default;
    CHeldFiles(const CHeldFiles&) = delete;
    CHeldFiles& operator=(const CHeldFiles&) = delete;
    ~CHeldFiles()
    {
        for (CHeldFile& file : files)
            Close(file).Ignored();
    }
    static CStatus Close(CHeldFile& file)
    {
        HANDLE handle = file.handle;
        file.handle = INVALID_HANDLE_VALUE;
        if (handle != INVALID_HANDLE_VALUE && !CloseHandle(handle))
            return LAST_OS_ERROR();
        return CStatus();
    }
    std::vector<CHeldFile> files;
};

struct CDeleteTotals
{
    ULONGLONG bytes;
    DWORD files;
};

void WriteDeleteTotals(void* instance, CXMLDocument* page, CStatus& status)
{
    const auto* totals = static_cast<const CDeleteTotals*>(instance);
    status = page->CreateNode("TotalBytes").SetText((unsigned long long)totals->bytes);
    if (status.IsOK())
        status = page->CreateNode("TotalFiles").SetText((unsigned long)totals->files);
}
}  // namespace

// ---- Archive, Move, Restore ---------------------------------------------------------------------

CStatus CXMLRequest::ExecuteArchive(bool* done)
{
    CStatus status = ValidateArchiveTarget();
    if (status.IsOK())
        status = LoadServerPlugin();
    if (status.IsOK())
        status = ApplyFileHashes();
    if (status.IsOK())
        status = RunServerStep(&CWFServerAPI::PreProcessArchive, done);
    return status;
}

CStatus CXMLRequest::ExecuteMove(bool* done)
{
    CStatus status = ValidateArchiveTarget();
    if (status.IsOK())
        status = LoadServerPlugin();
    if (status.IsOK())
        status = ApplyFileHashes();
    if (status.IsOK())
        status = RunServerStep(&CWFServerAPI::PreProcessMove, done);
    return status;
}

CStatus CXMLRequest::ExecuteRestore(bool* done)
{
    CStatus status = LoadServerPlugin();
    if (status.IsOK())
        status = RunServerStep(&CWFServerAPI::PreProcessRestore, done);
    return status;
}

CStatus CXMLRequest::RunServerStep(void (CWFServerAPI::*step)(CStatus&), bool* done)
{
    CStatus status;
    {
        std::lock_guard<std::mutex> lock(m_pluginLock);
        if (m_pluginsReleased)
            return MESSAGE_ERROR(EVT_JOB_ENDED);
        (m_serverPlugin.*step)(status);
    }
    if (status.IsOK())
    {
        // Nothing registered means nothing will ever commit: the job is over now.
        std::lock_guard<std::mutex> lock(m_operationsLock);
        if (m_unsealed.empty() && m_firstListed.empty() && m_lastListed.empty())
            *done = true;
    }
    return status;
}

CStatus CXMLRequest::ValidateArchiveTarget()
{
    const std::wstring metadataFile = m_engine ? m_engine->GetAssetMetadataFile() : std::wstring();
    for (const CFileObject& object : FileObjects)
        if (!object.GetArchiveGUID().empty() && metadataFile.empty())
            return MESSAGE_ERROR(EVT_NO_ASSET_METADATA_FILE);
    const std::wstring format = m_engine ? m_engine->GetDirectoryFormat() : std::wstring();
    if (!format.empty())
    {
        if (ArchivePath.empty())
            return MESSAGE_ERROR(EVT_ARCHIVE_PATH_EMPTY);
        if (ArchivePath.find(L'\\') != std::wstring::npos)
            return MESSAGE_ERROR(EVT_ARCHIVE_PATH_NESTED, ArchivePath);
    }
    return CStatus();
}

CStatus CXMLRequest::ApplyFileHashes()
{
    if (FileHashes.empty())
        return CStatus();
    for (CFileObject& object : FileObjects)
    {
        const std::wstring name = object.GetLocalFileName();
        auto entry = FileHashes.find(name);
        if (entry == FileHashes.end())
        {
            // One file and one hash without a name belong together.
            if (FileObjects.size() == 1 && FileHashes.size() == 1 && FileHashes.begin()->first.empty())
                entry = FileHashes.begin();
            else
                return MESSAGE_ERROR(EVT_FILE_HASH_MISSING, name);
        }
        object.SetFileHash(entry->second.first.c_str(), entry->second.second.c_str());
    }
    return CStatus();
}

// ---- Delete -------------------------------------------------------------------------------------

CStatus CXMLRequest::ExecuteDelete(bool* done)
{
    // Over when this returns, failed or not. The result is written once, by the request's end:
    // until then a status query sees the totals as progress, never Complete.
    *done = true;
    std::wstring root;
    CStatus status = GetArchiveRoot(root);
    for (auto object = FileObjects.begin(); status.IsOK() && object != FileObjects.end(); ++object)
    {
        status = NamedInMessage(DeleteObject(root, *object));
        if (status.IsOK())
            WriteDeleteProgress();
    }
    return status;
}

CStatus CXMLRequest::DeleteObject(const std::wstring& root, CFileObject& object)
{
    std::wstring local = object.GetLocalName();
    std::wstring archivePath = object.GetArchivePath();
    bool whole = false;
    if (local == WHOLE_FOLDER_NAME)
    {
        // "*" names the folder of the archive path itself.
        whole = true;
        local.clear();
        std::wstring folder, name;
        SplitPath(NormaliseRelative(archivePath), folder, name);
        if (name == WHOLE_FOLDER_NAME)
            archivePath = folder;
    }
    std::wstring path;
    CStatus status = ArchiveObjectPath(root, archivePath, false, path);
    if (!status.IsOK())
        return status;

    // Links are never followed: the attributes are those of the name itself.
    const std::wstring relative = BelowRoot(root, path);
    DWORD attributes = GetFileAttributesBeneathW(root.c_str(), relative.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return LAST_OS_ERROR_OBJ(relative.c_str());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return DeleteOneFile(root, path);

    if (!whole && local.find_first_of(L"\\/") == std::wstring::npos)
    {
        const std::wstring metadataFile = m_engine ? m_engine->GetAssetMetadataFile() : std::wstring();
        status = IsAssetFolder(root, metadataFile, path, local, whole);
        if (!status.IsOK())
            return status;
    }
    if (whole)
        return DeleteTree(root, path);
    // Any other folder goes only when it is empty; the catalogue holds no folders.
    RunJobStepSeam(L"rmdir", path);
    if (!RemoveDirectoryBeneathW(root.c_str(), relative.c_str()))
        return LAST_OS_ERROR_OBJ(relative.c_str());
    return CStatus();
}

CStatus CXMLRequest::DeleteOneFile(const std::wstring& root, const std::wstring& path)
{
    // Opened for deletion first, as Windows deletes: a file another opener holds stays. A file
    // that can't go is named (its folder refuses, or it is immutable).
    CHeldFiles held;
    const std::wstring relative = BelowRoot(root, path);
    HANDLE handle = CreateFileBeneathW(root.c_str(), relative.c_str(), DELETE, FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR_OBJ(relative.c_str());
    held.files.push_back({path, handle});
    ULONGLONG size = 0;
    if (!GetFileSizeEx(handle, &size))
        return LAST_OS_ERROR_OBJ(relative.c_str());
    RunJobStepSeam(L"delete", path);
    if (!MayDeleteBeneathW(root.c_str(), relative.c_str()) || !DeleteFileBeneathW(root.c_str(), relative.c_str()))
        return LAST_OS_ERROR_OBJ(relative.c_str());
    CStatus status = CHeldFiles::Close(held.files.back());
    if (!status.IsOK())
        return status;
    ++m_deletedFiles;
    m_deletedBytes += size;
    return RemoveCatalogueRow(root, path);
}

CStatus CXMLRequest::DeleteTree(const std::wstring& root, const std::wstring& path)
{
    // Every file of the tree is opened for deletion, and every file and folder is found
    // removable, before the first one goes: nothing is deleted while any of them is in use or
    // can't go (its folder refuses, or it is immutable). Folders go last, the deepest first.
    std::vector<std::wstring> folders{path};
    CHeldFiles held;
    CDirectoryWalker walker;
    walker.ReportLinks(true);
    walker.ConfineTo(root);
    auto mayGo = [&root](const std::wstring& entry) -> CStatus {
        const std::wstring relative = BelowRoot(root, entry);
        return MayDeleteBeneathW(root.c_str(), relative.c_str()) ? CStatus() : LAST_OS_ERROR_OBJ(relative.c_str());
    };
    CStatus status = mayGo(path);
    if (status.IsOK())
        status = walker.WalkTree(
            path, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
            [&](const std::wstring& folder, const std::wstring& name, const FILE_INFO& info) -> CStatus {
                const std::wstring file = folder + name;
                if (info.GetObjectAttributes() & FILE_ATTRIBUTE_REPARSE_POINT)
                {
                    // A link is removed as itself; opening it would open what it points to.
                    held.files.push_back({file, INVALID_HANDLE_VALUE});
                    return mayGo(file);
                }
                const std::wstring relative = BelowRoot(root, file);
                HANDLE handle =
                    CreateFileBeneathW(root.c_str(), relative.c_str(), DELETE, FILE_SHARE_DELETE, OPEN_EXISTING, 0);
                if (handle == INVALID_HANDLE_VALUE)
                    return LAST_OS_ERROR_OBJ(relative.c_str());
                held.files.push_back({file, handle});
                return mayGo(file);
            },
            [&](const std::wstring& folder, const std::wstring& name, const FILE_INFO&) -> CStatus {
                folders.push_back(folder + name);
                return mayGo(folders.back());
            });

    for (auto file = held.files.begin(); status.IsOK() && file != held.files.end(); ++file)
    {
        const std::wstring relative = BelowRoot(root, file->path);
        ULONGLONG size = 0;
        if (file->handle != INVALID_HANDLE_VALUE && !GetFileSizeEx(file->handle, &size))
        {
            status = LAST_OS_ERROR_OBJ(relative.c_str());
            break;
        }
        RunJobStepSeam(L"delete", file->path);
        if (!DeleteFileBeneathW(root.c_str(), relative.c_str()))
        {
            status = LAST_OS_ERROR_OBJ(relative.c_str());
            break;
        }
        ++m_deletedFiles;
        m_deletedBytes += size;
        status = RemoveCatalogueRow(root, file->path);
        CStatus closed = CHeldFiles::Close(*file);
        if (status.IsOK())
            status = closed;
    }
    if (!status.IsOK())
        return status;  // the files still held are closed, not deleted
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
    {
        const std::wstring relative = BelowRoot(root, *folder);
        RunJobStepSeam(L"rmdir", *folder);
        if (!RemoveDirectoryBeneathW(root.c_str(), relative.c_str()))
            return LAST_OS_ERROR_OBJ(relative.c_str());
    }
    return CStatus();
}

CStatus CXMLRequest::RemoveCatalogueRow(const std::wstring& root, const std::wstring& path)
{
    CStatus status;
    if (m_search->Instance())
        m_search->RemoveObject(m_search->Instance(), CataloguePath(root, path).c_str(), status);
    return status;
}

void CXMLRequest::WriteDeleteProgress()
{
    CDeleteTotals totals{m_deletedBytes, m_deletedFiles};
    // One rewrite at a time with status queries, which add the job variables to each rewrite.
    std::lock_guard<std::mutex> lock(m_refreshLock);
    m_variablesInContent.store(false);
    CStatus status;
    m_response.CallProgress(WriteDeleteTotals, &totals, status);
    if (!status.IsOK())
        status.LogEvent();
}

// ---- ListObjects --------------------------------------------------------------------------------

CStatus CXMLRequest::ExecuteListObjects(bool*)
{
    // Not done: the listing writer finishes the job when its cursor runs out. While waiting
    // listings and searches hold the whole result budget, no further one starts.
    CStatus status = m_engine ? m_engine->TakeResultBytes(0) : CStatus();
    if (!status.IsOK())
        return status;
    std::wstring root;
    status = GetArchiveRoot(root);
    std::wstring listingRoot;
    if (status.IsOK())
        status = ArchiveObjectPath(root, ArchivePath, true, listingRoot);
    if (!status.IsOK())
        return status;
    const std::wstring relative = NormaliseRelative(ArchivePath);
    const std::wstring format = m_engine ? m_engine->GetDirectoryFormat() : std::wstring();
    std::wstring folder = listingRoot;
    while (!folder.empty() && folder.back() == L'\\')
        folder.pop_back();

    if (relative.empty() || format.empty())
    {
        std::lock_guard<std::mutex> lock(m_refreshLock);
        m_listingRoot = folder;
        ConfineTo(root);
        status = FindFirst(WithSeparator(listingRoot) + L"*");
        // An empty folder has no first entry (Windows would show "." there): nothing to list.
        if (!status.IsOK() && status.ErrorCode() != ERROR_FILE_NOT_FOUND)
            return status;
        m_listingMode = ListingFiles;
        return ChargeCursor();
    }
    if (!m_search->Instance())
        return MESSAGE_ERROR(EVT_NO_SEARCH_PROVIDER);
    CSearchResults* results = nullptr;
    m_search->ListObjects(m_search->Instance(), relative.c_str(), results, status);
    std::lock_guard<std::mutex> lock(m_refreshLock);
    m_listingRoot = folder;
    m_results.reset(results);
    if (status.IsOK())
        m_listingMode = ListingCatalogue;
    if (status.IsOK())
        status = ChargeCursor();
    return status;
}

CStatus CXMLRequest::WriteListingPage(CXMLDocument& page, bool& exhausted)
{
    exhausted = false;
    switch (m_listingMode)
    {
    case ListingFiles: return WriteFileListingPage(page, exhausted);
    case ListingCatalogue: return WriteCatalogueListingPage(page, exhausted);
    default: return CStatus();  // the cursor is not open (yet)
    }
}

CStatus CXMLRequest::WriteFileListingPage(CXMLDocument& page, bool& exhausted)
{
    LONG written = 0;
    while (written < ObjectsPerRequest)
    {
        if (!HasFind())
        {
            m_listingMode = ListingNone;
            exhausted = true;
            return CStatus();
        }
        const std::wstring name = m_findData.cFileName;
        // Links are never listed: one would show what lies outside the archive as its file.
        if (name != L"." && name != L".." &&
            !(m_findData.GetObjectAttributes() &
              (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT)))
        {
            CStatus status = WriteObject(ConfineRoot(), m_listingRoot, name, false, page);
            if (!status.IsOK())
                return status;  // this entry starts the next page
            ++written;
        }
        bool more = false;
        CStatus status = FindNext(more);
        if (!status.IsOK())
        {
            CloseFind();
            return status;
        }
        if (!more)
            CloseFind();
    }
    if (!HasFind())
    {
        m_listingMode = ListingNone;
        exhausted = true;
    }
    return CStatus();
}

CStatus CXMLRequest::WriteCatalogueListingPage(CXMLDocument& page, bool& exhausted)
{
    std::wstring root;
    CStatus status = GetArchiveRoot(root);
    if (!status.IsOK())
        return status;
    const SEARCH_COLUMN_NAMES columns = m_results->GetColumns();
    LONG written = 0;
    while (written < ObjectsPerRequest)
    {
        bool hasRow = false;
        if (!columns.empty())
        {
            status = m_results->NextRow(hasRow);
            if (!status.IsOK())
                return status;
        }
        if (!hasRow)
        {
            m_results.reset();
            m_listingMode = ListingNone;
            exhausted = true;
            return CStatus();
        }
        const SEARCH_ROW row = m_results->GetRow();
        auto value = row.find(columns.front());
        std::wstring text;
        HRESULT hr = value == row.end() ? S_OK : value->second.second.ToText(text);
        if (FAILED(hr))
            return HRESULT_ERROR(hr);

        // A row whose object is gone (or that would lead out of the archive) is passed over.
        std::wstring path;
        CStatus located = ArchiveObjectPath(root, text, false, path);
        if (located.IsOK())
        {
            WIN32_FIND_DATAW data;
            HANDLE find = FindFirstFileBeneathW(root.c_str(), BelowRoot(root, path).c_str(), &data);
            if (find == INVALID_HANDLE_VALUE)
                located = LAST_OS_ERROR();
            else
            {
                FindClose(find);
                m_findData = FILE_INFO(data);
            }
        }
        if (!located.IsOK())
        {
            CStatus skipped = OS_ERROR_OBJ(located.ErrorCode(), text.c_str());
            skipped.LogEvent();
            continue;
        }
        // What the file-system listing of the folder leaves out, this one does too.
        if (m_findData.GetObjectAttributes() & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
            continue;
        std::wstring folder, name;
        SplitPath(path, folder, name);
        status = WriteObject(root, folder, name, false, page);
        if (!status.IsOK())
            return status;
        ++written;
    }
    return CStatus();
}

// ---- SearchObjects ------------------------------------------------------------------------------

CStatus CXMLRequest::ExecuteSearchObjects(bool*)
{
    // Not done: the search writer finishes the job when the rows run out.
    if (!m_search->Instance())
        return MESSAGE_ERROR(EVT_NO_SEARCH_PROVIDER);
    CStatus status = m_engine ? m_engine->TakeResultBytes(0) : CStatus();
    if (!status.IsOK())
        return status;
    // The query runs before the cursor is shown to status queries, which wait for nothing meanwhile.
    CSearchResults* results = nullptr;
    m_search->Search(m_search->Instance(), Query.c_str(), SearchColumns, results, status);
    std::lock_guard<std::mutex> lock(m_refreshLock);
    m_results.reset(results);
    m_rowsToSkip = ObjectsStartIndex;
    m_rowsLeft = ObjectsMaxCount;
    // The provider binds the very text of each column: the Result column is the pair the parser
    // made for it (its format "*"), known by that pointer.
    m_rowNameColumn = nullptr;
    if (!RowNameColumn.empty())
        for (const auto& column : SearchColumns)
            if (column.first == RowNameColumn && column.second == L"*")
            {
                m_rowNameColumn = column.first.c_str();
                break;
            }
    if (!status.IsOK())
        m_results.reset();  // a failed search pages nothing
    else
        status = ChargeCursor();
    return status;
}

namespace
{
// The longest element name a reply carries: what XML parsers read back in their default mode
// (libxml2's limit), so no client loses a row to a name its parser refuses.
constexpr size_t REPLY_NAME_BYTES = 50000;

CStatus CheckNameLength(const std::wstring& what, const std::string& utf8)
{
    if (utf8.size() <= REPLY_NAME_BYTES)
        return CStatus();
    return MESSAGE_ERROR(CXMLRequest::EVT_REPLY_NAME_TOO_LONG, what, std::to_wstring(utf8.size()),
                         std::to_wstring(REPLY_NAME_BYTES));
}

// The UTF-8 a text node set from the wide text holds (before characters XML can't carry go).
std::string StoredUtf8(const std::wstring& text)
{
    return Utf8FromWide(std::wstring_view(text.c_str()));
}
}  // namespace

CStatus CXMLRequest::WriteSearchPage(CXMLDocument& page, bool& exhausted)
{
    exhausted = false;
    if (!m_results)
        return CStatus();  // the search has not run (yet)
    // The column names once a page. Rows go into the page as text unless a name would make the
    // node path fail: that path then reports it as before.
    const SEARCH_COLUMN_NAMES columns = m_results->GetColumns();
    std::vector<std::string> names(columns.size());
    bool asText = true;
    for (size_t i = 0; i < columns.size(); ++i)
    {
        if (columns[i] == m_rowNameColumn)
            continue;
        names[i] = Utf8FromWide(CMessageArg(columns[i]).Text());
        if (names[i].size() > REPLY_NAME_BYTES || !CXMLDocument::IsPlainName(names[i]))
            asText = false;
    }
    std::string* values = asText ? page.ValuesText() : nullptr;
    LONG written = 0;
    bool finished = false;
    while (!finished && written < ObjectsPerRequest)
    {
        bool hasRow = false;
        CStatus status = m_results->NextRow(hasRow);
        if (!status.IsOK())
            return status;
        if (!hasRow)
        {
            finished = true;
            break;
        }
        if (m_rowsToSkip > 0)
        {
            --m_rowsToSkip;
            continue;
        }
        status = WriteSearchRow(page, columns, names, values);
        if (!status.IsOK())
        {
            m_results.reset();  // the job fails with it: its rows are given back now
            return status;
        }
        ++written;
        if (m_rowsLeft != 0 && --m_rowsLeft == 0)
            finished = true;
    }
    if (finished)
    {
        m_results.reset();
        exhausted = true;
    }
    return CStatus();
}

CStatus CXMLRequest::WriteSearchRow(CXMLDocument& page, const SEARCH_COLUMN_NAMES& columns,
                                    const std::vector<std::string>& names, std::string* values)
{
    const SEARCH_ROW row = m_results->GetRow();
    std::string elementName = "Result";
    if (m_rowNameColumn)
    {
        auto value = row.find(m_rowNameColumn);
        if (value != row.end())
        {
            std::wstring text;
            HRESULT hr = value->second.second.ToText(text);
            if (FAILED(hr))
                return HRESULT_ERROR(hr);
            elementName = Utf8FromWide(text);
            CStatus status = CheckNameLength(L"the row name", elementName);
            if (!status.IsOK())
                return status;
        }
    }
    // Each value of the row but its name, as text, in the columns' bind order.
    auto eachValue = [&](auto write) -> CStatus {
        for (size_t i = 0; i < columns.size(); ++i)
        {
            if (columns[i] == m_rowNameColumn)
                continue;
            auto value = row.find(columns[i]);
            if (value == row.end())
                continue;
            std::wstring text;
            HRESULT hr = value->second.second.ToText(text);
            if (FAILED(hr))
                return HRESULT_ERROR(hr);
            CStatus status = write(i, text);
            if (!status.IsOK())
                return status;
        }
        return CStatus();
    };
    if (values && CXMLDocument::IsPlainName(elementName))
    {
        // What the nodes would serialise to. A row without values would be an empty element,
        // which the reply leaves out: such a row goes the node way.
        const size_t start = values->size();
        values->append(1, '<').append(elementName).append(1, '>');
        bool any = false;
        CStatus status = eachValue([&](size_t i, const std::wstring& text) {
            values->append(1, '<').append(names[i]).append(1, '>');
            CXMLDocument::AppendEscapedText(*values, StoredUtf8(text));
            values->append("</", 2).append(names[i]).append(1, '>');
            any = true;
            return CStatus();
        });
        if (status.IsOK() && any)
        {
            values->append("</", 2).append(elementName).append(1, '>');
            return status;
        }
        values->resize(start);
        if (!status.IsOK())
            return status;
    }
    CXMLNode& element = page.CreateNode(elementName.c_str());
    if (element.IsFailed())
        return HRESULT_ERROR(element.Result());
    // The row is keyed by name pointer: the bind order of the columns is the order of the reply.
    return eachValue([&](size_t i, const std::wstring& text) {
        CStatus status = CheckNameLength(L"the column name", names[i]);
        if (status.IsOK())
            status = element.CreateNode(names[i].c_str()).SetText(text);
        return status;
    });
}

// ---- ObjectExists, ObjectLocation ---------------------------------------------------------------

CStatus CXMLRequest::ExecuteObjectExists(bool* done)
{
    *done = true;
    return LocateObjects(false);
}

CStatus CXMLRequest::ExecuteObjectLocation(bool* done)
{
    *done = true;
    return LocateObjects(true);
}

CStatus CXMLRequest::LocateObjects(bool detailed)
{
    std::wstring root;
    CStatus status = GetArchiveRoot(root);
    for (auto object = FileObjects.begin(); status.IsOK() && object != FileObjects.end(); ++object)
    {
        std::wstring path;
        status = ArchiveObjectPath(root, object->GetArchivePath(), false, path);
        if (!status.IsOK())
            break;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileBeneathW(root.c_str(), BelowRoot(root, path).c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
        {
            status = LAST_OS_ERROR();
            break;
        }
        FindClose(find);
        // A FIFO, socket or device is no archived object: never reported as a file.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
        {
            status = OS_ERROR(ERROR_ACCESS_DENIED);
            break;
        }
        m_findData = FILE_INFO(data);
        // The object is the path's last name: the GUID or local name, unless the catalogue
        // resolved the object to the folder that holds it.
        std::wstring folder, name;
        SplitPath(path, folder, name);
        status = m_response.WriteFinalContent(
            [&](CXMLDocument& content) { return WriteObject(root, folder, name, detailed, content); });
    }
    return status;
}

CStatus CXMLRequest::WriteObject(const std::wstring& root, const std::wstring& directory, const std::wstring& name,
                                 bool detailed, CXMLDocument& document)
{
    // The entry written keeps its record: the walks below have walkers of their own.
    const FILE_INFO entry = m_findData;
    const std::wstring path = directory + L"\\" + name;
    const std::wstring metadataFile = m_engine ? m_engine->GetAssetMetadataFile() : std::wstring();
    const bool isFolder = entry.IsDirectory();
    bool asset = false;
    CStatus status;
    if (isFolder)
        status = IsAssetFolder(root, metadataFile, path, name, asset);
    if (!status.IsOK())
        return status;

    bool online = true;
    bool nearline = true;
    CHeldFiles held;
    if (detailed && (asset || !isFolder))
    {
        auto open = [&held, &online, &root](const std::wstring& file, bool offline) -> CStatus {
            HANDLE handle = CreateFileBeneathW(root.c_str(), BelowRoot(root, file).c_str(), 0, FILE_SHARE_READ,
                                               OPEN_EXISTING, LOCATE_FLAGS);
            if (handle == INVALID_HANDLE_VALUE)
                return LAST_OS_ERROR();
            held.files.push_back({file, handle});
            if (offline)
                online = false;
            return CStatus();
        };
        if (asset)
        {
            CDirectoryWalker walker;
            walker.ConfineTo(root);
            status = walker.WalkTree(path, [&](const std::wstring& folder, const std::wstring& file,
                                               const FILE_INFO& info) -> CStatus {
                // A link holds no archived data, and opening it would open what it points to.
                if (info.GetObjectAttributes() & FILE_ATTRIBUTE_REPARSE_POINT)
                    return CStatus();
                return open(folder + file, info.IsOffline());
            });
        }
        else
        {
            status = open(path, entry.IsOffline());
        }
        if (!status.IsOK())
            return status;
    }
    if (entry.IsOffline())
        online = false;

    CXMLNode& object = document.CreateNode("Object");
    status = object.CreateNode("Type").SetText(!isFolder ? L"File" : asset ? L"Asset" : L"Directory");
    if (status.IsOK())
        status = object.CreateNode("Name").SetText(name);

    VOLUME_SET volumes;
    for (auto file = held.files.begin(); status.IsOK() && file != held.files.end(); ++file)
    {
        std::wstring folder, fileName;
        SplitPath(file->path, folder, fileName);
        if (!EqualsNoCase(fileName, metadataFile))
        {
            std::wstring shown = file->path;
            if (shown.compare(0, 4, LONG_PATH_PREFIX) == 0)
                shown.erase(0, 4);
            status = object.CreateNode("File").SetText(shown);
            if (status.IsOK())
                status = CollectFileVolumes(file->handle, volumes);
        }
        CStatus closed = CHeldFiles::Close(*file);
        if (status.IsOK())
            status = closed;
    }

    for (auto volume = volumes.begin(); status.IsOK() && volume != volumes.end(); ++volume)
    {
        BYTE record[VOLUME_RECORD_SIZE] = {};
        DWORD returned = 0;
        ULONGLONG number = volume->first;
        status = ArchiveControl(INVALID_HANDLE_VALUE, TAVRENN_VOLUME, &number, sizeof number, record, sizeof record,
                                &returned);
        if (!status.IsOK())
            break;
        const DWORD count = ReadU32(record, 264);
        ULONGLONG set = ReadU64(record, 0);
        std::wstring names;
        if (count > MAX_VOLUME_MEDIA)
        {
            status = OS_ERROR(ANSWER_INVALID);
            break;
        }
        if (count != 0)
        {
            const size_t size = (size_t)count * MEDIUM_RECORD_SIZE;
            std::vector<BYTE> media;
            try
            {
                media.resize(size);
            }
            catch (const std::bad_alloc&)
            {
                status = MEMORY_ERROR((DWORD)size);
                break;
            }
            status = ArchiveControl(INVALID_HANDLE_VALUE, TAVRENN_VOLUME_MEDIA, &set, sizeof set, media.data(),
                                    (DWORD)size, &returned);
            if (!status.IsOK())
                break;
            for (DWORD i = 0; i < count; ++i)
            {
                if (i)
                    names += L'/';
                names += FieldText(media.data() + i * MEDIUM_RECORD_SIZE + MEDIUM_NAME_OFFSET, MEDIUM_NAME_CHARS);
            }
        }
        CXMLNode& element = object.CreateNode("Volume");
        status = element.CreateNode("Name").SetText(names);
        if (status.IsOK())
            status = element.CreateNode("Status").SetText(volume->second ? L"Online" : L"Offline");
        if (!volume->second)
            nearline = false;
    }

    if (status.IsOK())
        status = object.CreateNode("Status").SetText(online ? L"Online" : nearline ? L"Nearline" : L"Offline");
    return status;
}

CStatus CXMLRequest::CollectFileVolumes(HANDLE file, VOLUME_SET& volumes)
{
    BYTE identity[FILE_IDENTITY_SIZE] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(file, FSCTL_TAVRENN_FILE_IDENTITY, nullptr, 0, identity, sizeof identity, &returned))
        return LAST_OS_ERROR();
    const DWORD id[2] = {ReadU32(identity, 32), ReadU32(identity, 36)};
    BYTE counts[EXTENT_COUNT_SIZE] = {};
    if (!DeviceIoControl(file, FSCTL_TAVRENN_EXTENT_COUNT, id, sizeof id, counts, sizeof counts, &returned))
        return LAST_OS_ERROR();
    const DWORD extents = ReadU32(counts, 0);
    for (DWORD i = 0; i < extents; ++i)
    {
        DWORD in[3] = {i, id[0], id[1]};
        BYTE extent[EXTENT_SIZE] = {};
        if (!DeviceIoControl(file, FSCTL_TAVRENN_EXTENT, in, sizeof in, extent, sizeof extent, &returned))
            return LAST_OS_ERROR();
        if (extent[0] & 0x02)
        {
            // Redirected: asked again under the word the answer names.
            in[2] = ReadU32(extent, 24);
            std::memset(extent, 0, sizeof extent);
            if (!DeviceIoControl(file, FSCTL_TAVRENN_EXTENT, in, sizeof in, extent, sizeof extent, &returned))
                return LAST_OS_ERROR();
        }
        const DWORD keys[3] = {ReadU32(extent, 4), ReadU32(extent, 8), ReadU32(extent, 12)};
        if (keys[2] == 0)
            continue;  // on the disk only
        BYTE record[VOLUME_RECORD_SIZE] = {};
        CStatus asked =
            ArchiveControl(INVALID_HANDLE_VALUE, TAVRENN_MEDIA_VOLUME, keys, sizeof keys, record, sizeof record, &returned);
        if (asked.IsOK())
            volumes.emplace(ReadU64(record, 0), record[297] != 0);
        // A medium the archive can't place is left out of the location.
    }
    return CStatus();
}
